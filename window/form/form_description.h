// The main window as both windows build it: its texts, its size and place, the port
// list's entries and each control's rectangle, all in pixels at one pixel per unit (a
// window multiplies them by its whole scale factor). The Qt window (Unit1.*) and the
// Windows window (window/win32/Unit1_win.*) read them from here.
#pragma once

// Texts.
inline constexpr const char *ApplicationTitle = "Vantor 2";
inline constexpr const char *WindowTitle = "Vantor2.5 Firmware ";  // with its trailing blank
inline constexpr const char *WrongComSettingsText = "Wrong COM Settings";
inline constexpr const char *StatusStartText = "---------------";  // 15 hyphens, never seen
inline constexpr const char *ChangeComText = "Change COM";
inline constexpr const char *PortSelectText = "Port Select";
inline constexpr const char *UpgradeButtonText = "Upgrade software";
inline constexpr const char *OpenButtonText = "open";
inline constexpr const char *ProgramPassButtonText = "Button1";

// The window.
inline constexpr int ClientWidth = 249;
inline constexpr int ClientHeight = 104;
inline constexpr int WindowLeft = 580;
inline constexpr int WindowTop = 123;
// Character heights: the window's font and the larger one of the labels and the port box.
inline constexpr int WindowFontPixels = 11;
inline constexpr int LargeFontPixels = 13;
inline constexpr int StartTimerMs = 1000;

// The port list: COM1..COM11 in this order, each entry 16 pixels high.
inline constexpr int PortEntryCount = 11;
inline constexpr int PortEntryHeight = 16;
inline constexpr const char *PortEntryNames[PortEntryCount] = {
    "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM10", "COM11"};

// A control's rectangle in the client area. The labels size themselves to their texts;
// theirs is the size of the text at start.
struct ControlRect {
  int left, top, width, height;
};
inline constexpr ControlRect Label1Rect{16, 56, 60, 16};
inline constexpr ControlRect Label2Rect{152, 56, 80, 16};
inline constexpr ControlRect ComboBox1Rect{16, 16, 97, 24};
inline constexpr ControlRect Memo1Rect{0, 224, 353, 89};  // below the client area
inline constexpr ControlRect Button14Rect{8, 120, 75, 25};  // below the client area
inline constexpr ControlRect ProgressBar1Rect{8, 80, 233, 17};
inline constexpr ControlRect Button2Rect{136, 16, 97, 25};
inline constexpr ControlRect Button1Rect{160, 120, 75, 25};  // below the client area

// The colours of the status line and the hint, RGB.
struct Rgb {
  int red, green, blue;
};
inline constexpr Rgb PureRed{255, 0, 0};
inline constexpr Rgb PureBlue{0, 0, 255};
