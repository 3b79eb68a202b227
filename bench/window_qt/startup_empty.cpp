// Start-up of an empty Qt window up to its first paint: the yardstick. With --with-text
// the window holds one label, so the figure includes loading the desktop's fonts.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

#include "bench/window_qt/startup_probe.h"

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(249, 104);
  if (argc > 1 && std::strcmp(argv[1], "--with-text") == 0) new QLabel(QStringLiteral("Port Select"), &window);
  FirstPaint probe;
  window.installEventFilter(&probe);
  window.show();
  app.exec();
  return 0;
}
