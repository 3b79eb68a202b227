// What the main window decides, whatever toolkit draws it: the port choice and the display
// it leads to, the tooltips that say what each port entry leads to and why a port or an
// upgrade failed, the chosen name followed through a re-plug (port_follow.h), which routine each
// handler runs, the thread held by the upgrade's handlers and a close request held until
// the upgrade has ended, the port box's handler run once per user action, and the whole
// scale factor. The Qt window (Unit1.*) and the Windows window
// (window/win32/Unit1_win.*) each own one FormLogic and hold only their toolkit's glue.
#pragma once

#include <string>

#include "link/com_names.h"
#include "window/form/form_description.h"
#include "image/hex_loader.h"

// The whole scale factor of a desktop at `dpi` dots per inch: dpi / 96 rounded to the
// nearest whole number (halves up), at least 1. 96 and 120 dpi give 1, 144 and 192 give 2.
int WholeScaleFactor(int dpi);

// What the window shows after a port choice. The status line's colour never changes here.
struct PortDisplay {
  bool statusShown;         // Label1
  const char *statusText;   // Label1's new text; nullptr leaves it (and its tooltip) as it is
  bool hintShown;           // Label2
  bool upgradeButtonShown;  // Button2
  std::string statusToolTip = "";  // with a new text: Label1's tooltip, why and what to do
};

// What the logic needs of the window it serves.
class FormWindow {
public:
  virtual ~FormWindow() = default;
  // Whether Timer1 is armed.
  virtual bool StartTimerArmed() const = 0;
  // The first of the upgrade's handlers starts holding the thread; the last has returned.
  virtual void ThreadHeld() {}
  virtual void ThreadReleased() {}
  // Carries out a close request held during an upgrade: closes the window.
  virtual void CloseNow() = 0;
  // Shows the outcome of a port choice the logic made itself (see Button2Click), as the
  // window shows that of ComboBox1Change.
  virtual void ShowPortDisplay(const PortDisplay &display) = 0;
};

class FormLogic {
public:
  explicit FormLogic(FormWindow &window) : window_(window) {}
  FormLogic(const FormLogic &) = delete;
  FormLogic &operator=(const FormLogic &) = delete;

  // FormCreate: the memo's lines into ImageTable; the result is not examined.
  void FormCreate(const MemoLines &memo);

  // ComboBox1Change: gives up the port chosen before and opens the port of the list entry
  // selected now (row 0..10, COM1..COM11; any other row, as when the user has typed into the
  // field, names no port and fails), then says what the window shows. A failure comes with
  // the status line's tooltip: the reason in the console's words and what to do.
  PortDisplay ComboBox1Change(int selectedRow);

  // The tooltip of the port list's entry `row`: what the name leads to on this machine
  // ("/dev/ttyUSB0 - FTDI FT232R USB UART, serial A1B2C3", "nothing connected"). For the
  // entry whose port is open, when the name now leads elsewhere, it names the device in
  // use first.
  std::string PortEntryToolTip(int row) const;
  // The status line's tooltip to go with a text the upgrade shows: after "Programming error"
  // which request failed, the link's verdict and what to try; "" for every other text.
  std::string StatusToolTip(const std::string &statusText) const;

  // The port box reports its changes through several signals for one user action (a pick
  // from the list changes the field's text and the selection, then reports the pick).
  // PortBoxInput marks the start of a user action on the box (a key, a click, a wheel turn);
  // PortBoxChanged says whether a change report runs ComboBox1Change: the first within an
  // action does, a later one only when the selection or the text differ from what the
  // handler last saw. Changes outside any user action each run it once.
  void PortBoxInput();
  bool PortBoxChanged(int selectedRow, const std::string &text);

  // The entry a change of the port box leaves selected for ComboBox1Change: the one the box
  // reports, except when the user's typing changed the field's text (`typed`): then none,
  // whether the list is open or closed, and even when the text is an entry's exact name.
  // Typed text never chooses a port: each typed change gives up the port chosen before and
  // shows "Wrong COM Settings" (the status line's tooltip says to pick an entry), and Enter
  // in the field or leaving it chooses nothing either. The window clears its box's selection
  // to match; only a pick from the list (a click, the arrow keys, Enter on an entry of the
  // open list) chooses a port.
  static int PortBoxEntry(int reportedRow, bool typed) { return typed ? -1 : reportedRow; }

  // The upgrade's handlers: Button2Click runs OnUpgradeButton, Timer1Timer OnStartTimer and
  // Button1Click OnProgramPassButton, each holding the window's thread until it returns. An
  // error escaping one still releases the thread and then goes on to the caller (the
  // window's error box).
  // Before the upgrade, Button2Click looks up the chosen name again (see port_follow.h):
  // when it leads to another device node of the kind chosen, or the line held has gone
  // away (the adapter was unplugged and plugged in again, the device behind the link
  // started anew), it runs the port choice for the entry selected now (`selectedRow`) as if
  // the user had chosen it again, and has the window show its outcome; the upgrade starts
  // only when that open succeeds. When the name leads nowhere, or to a device of another
  // kind than the one chosen, the port is given up and the window shows "Wrong COM
  // Settings" with the reason.
  void Button2Click(int selectedRow);
  void Timer1Timer();
  void Button1Click();

  // Button14Click, once the open-file dialog has given a file (a path in the encoding that
  // LoadImageFromFile takes): loads it after what the table holds; the result is not
  // examined.
  void FileChosen(const std::string &path);

  // A close request (the close box, Alt+F4): true when the window closes now; during an
  // upgrade false, and the window's CloseNow runs once the upgrade has ended.
  bool CloseRequested();

  // A handler of the upgrade holds the thread.
  bool Holding() const { return holding_ > 0; }
  // From the press of "Upgrade software" until the programming half has returned (the
  // start timer armed counts), or while the program-pass button's pass runs.
  bool UpgradeUnderWay() const { return holding_ > 0 || window_.StartTimerArmed(); }

private:
  bool FollowChosenPortOnPress(int selectedRow);
  void HoldThreadFor(void (*handler)());
  void ReleaseThread();

  FormWindow &window_;
  // What the entry chosen last led to when its port opened; row -1 while no port is open.
  int chosenRow_ = -1;
  ComNameTarget chosen_;
  int holding_ = 0;
  bool closeHeld_ = false;
  bool ranForThisAction_ = false;
  int handledRow_ = -2;
  std::string handledText_;
};
