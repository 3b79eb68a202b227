// vantor2: the window that installs the embedded firmware in a Vantor device.
// Takes no command-line arguments (Qt's own options aside, whatever is given is ignored)
// and ends with exit code 0 in every case.
#include <exception>

#include "Unit1.h"

int main(int argc, char **argv) {
  PrepareStartUp();
  try {
    TApplication app(argc, argv);
    ConfigureApplication(app);
    try {
      TForm1 window;  // sets Form1, builds the controls, loads the embedded image
      window.show();
      app.exec();
    } catch (const std::exception &error) {
      ShowErrorBox(QString::fromLocal8Bit(error.what()));
    } catch (...) {
      ShowErrorBox(QStringLiteral("Unknown error"));
    }
    Form1 = nullptr;
  } catch (...) {
    // Without an application object there is no error box to show it in.
  }
  return 0;
}
