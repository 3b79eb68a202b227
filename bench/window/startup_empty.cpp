// Start-up of an empty Qt window up to its first paint: the yardstick.
#include <QApplication>
#include <QWidget>

#include "startup_probe.h"

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(249, 104);
  FirstPaint probe;
  window.installEventFilter(&probe);
  window.show();
  app.exec();
  return 0;
}
