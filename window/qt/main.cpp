// vantor2: the window that installs the embedded firmware in a Vantor device.
// Takes no command-line arguments (whatever is given is ignored, Qt's own options too) and
// ends with exit code 0 in every case.
#include <exception>

#include "window/qt/Unit1.h"
#include "link/port.h"

int main(int argc, char **argv) {
  PrepareStartUp();
  // The window acts on no command-line argument, Qt's own options (-platform, -style,
  // -reverse...) included: the application object sees the program name alone. The
  // platform is chosen through QT_QPA_PLATFORM.
  char *programOnly[] = {argc > 0 ? argv[0] : const_cast<char *>("vantor2"), nullptr};
  int programArgc = 1;
  try {
    TApplication app(programArgc, programOnly);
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
    CloseComPort(PortHandle);  // leaves the device's exclusive mode and flags as found
  } catch (...) {
    // Without an application object there is no error box to show it in.
  }
  return 0;
}
