// Start-up of the program's window, step by step as main() does it, up to its first paint.
#include "window/qt/Unit1.h"
#include "bench/window_qt/startup_probe.h"

int main(int argc, char **argv) {
  PrepareStartUp();
  TApplication app(argc, argv);
  ConfigureApplication(app);
  TForm1 window;
  FirstPaint probe;
  window.installEventFilter(&probe);
  window.show();
  app.exec();
  return 0;
}
