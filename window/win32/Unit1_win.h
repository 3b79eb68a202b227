// The main window TForm1 on the Windows API (the Windows window): USER32's controls and
// COMCTL32's progress bar, the message loop and the error box. What the window decides is
// in window/form/form_logic.h, shared with the Qt window (window/qt/Unit1.*); this
// file holds the Win32 glue.
//
// Everything runs on the window's one thread: the upgrade's handlers block it, and the
// status line and progress bar are redrawn on the spot while they do. Meanwhile the window
// keeps handling paint and the other messages that are not input (the system's close
// request among them, which is held until the upgrade has ended) a few times a second, so
// the desktop never takes it for hung; input and the start timer wait in the queue and are
// handled, in the order made, once the upgrade has ended.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "window/form/form_logic.h"
#include "image/hex_loader.h"
#include "upgrade/upgrade_view.h"

// The controls' identifiers (WM_COMMAND). 1 and 2 stay free: the dialog keys Enter and Esc
// send them, and the window has no default or cancel button.
enum ControlId : int {
  IdLabel1 = 101,
  IdLabel2,
  IdComboBox1,
  IdMemo1,
  IdButton14,
  IdProgressBar1,
  IdButton2,
  IdButton1,
};

// The window class, also what a test program finds the window by.
inline constexpr const wchar_t *FormClassName = L"TForm1";

// The lines of an edit control, read by index.
class TMemoLines : public MemoLines {
public:
  explicit TMemoLines(HWND memo) : memo_(memo) {}
  int LineCount() const override;
  std::string LineAt(int index) const override;

private:
  HWND memo_;
};

// The system's open-file dialog, with no title, file-type filter, start folder or default
// extension of its own.
class TOpenDialog {
public:
  // True when the user confirmed a file; its full path is then in FileName.
  bool Execute(HWND owner);
  std::wstring FileName;
};

// A timer of the window's thread. Its handler disarms it first, so it fires once per arming.
class TTimer {
public:
  static constexpr UINT_PTR Id = 1;
  void Attach(HWND owner) { owner_ = owner; }
  // Starts the interval; no effect while armed (the running interval is not restarted).
  void Arm();
  void Disarm();
  bool Armed() const { return armed_; }

private:
  HWND owner_ = nullptr;
  bool armed_ = false;
};

class TForm1 : public UpgradeView, private FormWindow {
public:
  // Sets Form1 first, then makes the window and its controls at the desktop's whole scale
  // factor, fills Memo1 with the embedded image and runs FormCreate.
  TForm1();
  ~TForm1() override;
  TForm1(const TForm1 &) = delete;
  TForm1 &operator=(const TForm1 &) = delete;

  HWND Handle = nullptr;
  // Controls, owned by the window.
  HWND ComboBox1 = nullptr;
  HWND Label1 = nullptr;
  HWND Memo1 = nullptr;
  HWND Button14 = nullptr;
  HWND ProgressBar1 = nullptr;
  HWND Button2 = nullptr;
  TOpenDialog OpenDialog1;
  TTimer Timer1;
  HWND Label2 = nullptr;
  HWND Button1 = nullptr;

  // Event handlers.
  void FormCreate();
  void ComboBox1Change();
  void Button2Click();
  void Button14Click();
  void Button1Click();
  void Timer1Timer();

  // How the upgrade sequence reports to the window.
  void ShowStatus() override;
  void SetStatusColour(StatusColour colour) override;
  void SetStatusText(const std::string &text) override;
  int GetProgress() override;
  void SetProgress(int position) override;
  void ArmStartTimer() override;
  void DisarmStartTimer() override;
  // Holds the thread for `length` and handles the messages that are not input meanwhile.
  void Pause(std::chrono::milliseconds length) override;

  // Shows the window and draws it; then the message loop until the window is closed.
  void Show();
  int Run();
  // The desktop's whole scale factor, which multiplies every position, size and font.
  int Scale() const { return scale_; }

private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Message(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void BuildControls();
  HWND MakeControl(const wchar_t *kind, const char *text, DWORD style, DWORD exStyle, ControlRect rect, int id,
                   HFONT font);
  void FitComboBoxHeight();
  void SetLabelText(HWND label, const std::string &text);
  void PortBoxChanged(bool typed);
  int SelectedPortRow() const;
  HWND PortList() const;
  void ListClosedWithoutPick();
  void DrawPortEntry(const DRAWITEMSTRUCT &item);
  RECT ControlArea(HWND control) const;
  void RedrawNow(const RECT &area);
  void RedrawStatusLine(const RECT &before);

  // Tooltips (COMCTL32's tooltip control): the status line's says why a port or an upgrade
  // failed and what to try; each entry of the port box's open list what its COM name leads
  // to, read anew each time the list opens. One tool for the status line, one per entry
  // (the entry's rectangle in the list), so that the tip follows the hovered entry.
  void MakeToolTips();
  void SetStatusToolTip(const std::string &text);
  void RefreshPortToolTips();

  // What the shared logic needs of the window.
  bool StartTimerArmed() const override { return Timer1.Armed(); }
  void ThreadReleased() override;
  void CloseNow() override;
  void ShowPortDisplay(const PortDisplay &display) override;
  // Gives ProgressBar1 the progress position when it has another.
  void ShowProgress();

  // While a handler holds the thread: handles the messages that are not input (paint, the
  // window manager's requests, posted messages), but neither input nor the timer.
  // AnswerDesktop does it when some time has passed since the last turn; AnswerDesktopNow
  // at once.
  void AnswerDesktop();
  void AnswerDesktopNow();

  int S(int pixels) const { return pixels * scale_; }

  FormLogic logic_{*this};
  HWND toolTips_ = nullptr;
  std::vector<std::wstring> portTips_;  // the entries' tooltip texts, kept while shown
  std::wstring statusTip_;
  int handledRow_ = -1;  // the entry the port choice last ran with
  int scale_ = 1;
  HFONT windowFont_ = nullptr;
  HFONT largeFont_ = nullptr;
  COLORREF statusColour_ = RGB(255, 0, 0);
  int progress_ = 0;       // the position the upgrade has set
  int progressShown_ = 0;  // the one ProgressBar1 has
  std::chrono::steady_clock::time_point desktopAnswered_{};
};

// The one main window, set at the start of its constructor and valid until the program ends.
extern TForm1 *Form1;

// The error box: the message, the application title "Vantor 2" as caption, a stop icon,
// one OK button.
void ShowErrorBox(const std::string &message);
