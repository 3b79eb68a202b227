// vantor2.exe: the window that installs the embedded firmware in a Vantor device.
// Takes no command-line arguments (whatever is given is ignored) and ends with exit code 0
// in every case.
#include "Unit1_win.h"

#include <commctrl.h>

#include <exception>

#include "port.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // The progress bar is COMCTL32's (version 6, through the program's manifest).
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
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
