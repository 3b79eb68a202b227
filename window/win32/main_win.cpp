// vantor2.exe: the window that installs the embedded firmware in a Vantor device.
// Takes no command-line arguments (whatever is given is ignored) and ends with exit code 0
// in every case.
#include "window/win32/Unit1_win.h"

#include <exception>

#include "link/port.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  try {
    TForm1 window;  // sets Form1, builds the controls, loads the embedded image
    window.Show();
    window.Run();
  } catch (const std::exception &error) {
    ShowErrorBox(error.what());
  } catch (...) {
    ShowErrorBox("Unknown error");
  }
  Form1 = nullptr;
  CloseComPort(PortHandle);
  return 0;
}
