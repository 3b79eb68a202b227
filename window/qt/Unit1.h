// The main window TForm1 on Qt (the Linux window) and the start-up steps that main() and
// the start-up benchmark share. What the window decides is in window/form/form_logic.h, shared with
// the Windows window (window/win32/Unit1_win.*); this file holds the Qt glue.
//
// The window holds the port list, the status line, the progress bar and the "Upgrade
// software" button; three controls (Memo1 with the embedded image's text, the "open"
// button and the program-pass button) lie below the client area and are never seen.
// Everything runs on the window's one thread: the upgrade handlers block it, and the
// status line and progress bar are redrawn on the spot while they do. Meanwhile the window
// keeps answering the desktop (its liveness ping, expose events) a few times a second, but
// handles no input and no timer until the upgrade has ended; a close request made during
// an upgrade is carried out once the upgrade has ended.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <chrono>
#include <string>

#include "window/form/form_logic.h"
#include "image/hex_loader.h"
#include "upgrade/upgrade_view.h"

class QComboBox;
class QFileDialog;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

// The lines of a memo control, read by index, one text block per line.
class TMemoLines : public MemoLines {
public:
  explicit TMemoLines(const QPlainTextEdit *memo) : memo_(memo) {}
  int LineCount() const override;
  std::string LineAt(int index) const override;

private:
  const QPlainTextEdit *memo_;
};

class TForm1 : public QWidget, public UpgradeView, private FormWindow {
  Q_OBJECT

public:
  // Sets Form1 to the new window first, then builds the controls, fills Memo1 with the
  // embedded image and runs FormCreate.
  explicit TForm1(QWidget *parent = nullptr);
  ~TForm1() override;

  // Controls, owned by the window.
  QComboBox *ComboBox1;
  QLabel *Label1;
  QPlainTextEdit *Memo1;
  QPushButton *Button14;
  QProgressBar *ProgressBar1;
  QPushButton *Button2;
  QFileDialog *OpenDialog1;  // made once the event loop runs (CreateOpenDialog)
  QTimer *Timer1;
  QLabel *Label2;
  QPushButton *Button1;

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
  // Holds the thread for `length` and answers the desktop meanwhile.
  void Pause(std::chrono::milliseconds length) override;

  // From the press of "Upgrade software" until the programming half has returned (the
  // start timer armed counts), or while the program-pass button's pass runs.
  bool UpgradeUnderWay() const { return logic_.UpgradeUnderWay(); }

protected:
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  // A close request during an upgrade is held and carried out when the upgrade ends.
  void closeEvent(QCloseEvent *event) override;

private:
  void BuildControls();
  void CreateOpenDialog();
  void WirePortList();
  void PortListSignalled();
  void PortFieldEdited(const QString &typed);
  void RefreshPortToolTips();
  void RedrawNow(QWidget *control, const QRect &before);

  // What the shared logic needs of the window. While an upgrade's handler holds the
  // thread, the window watches every event of the application and refuses drag and drop.
  bool StartTimerArmed() const override;
  void ThreadHeld() override;
  void ThreadReleased() override;
  void CloseNow() override;
  void ShowPortDisplay(const PortDisplay &display) override;
  // While a handler holds the thread: lets the toolkit handle window-system events other
  // than input, and posted events, but no timer. AnswerDesktop does it when some time has
  // passed since the last turn; AnswerDesktopNow at once.
  void AnswerDesktop();
  void AnswerDesktopNow();

  FormLogic logic_{*this};
  QElapsedTimer sinceDesktopAnswered_;
  bool openDialogQueued_ = false;
};

// The one main window, set at the start of its constructor and valid until the program ends.
extern TForm1 *Form1;

// The toolkit's error box: the message, the application title as caption, a stop icon,
// one OK button.
void ShowErrorBox(const QString &message);

// The application object: an error (std::exception) escaping an event handler is shown in
// the error box, and the program goes on with the next event.
class TApplication : public QApplication {
public:
  TApplication(int &argc, char **argv);
  bool notify(QObject *receiver, QEvent *event) override;
};

// Before the application object exists: the window follows the desktop's scale factor,
// rounded to a whole one (1 on an ordinary screen, 2 on a doubled one), so its layout in
// logical pixels is the same on every screen and its lines stay crisp.
void PrepareStartUp();
// A list of scale factors as Qt reads them from QT_SCALE_FACTOR ("1.5") or
// QT_SCREEN_SCALE_FACTORS ("1.25;2" or "DP-1=1.5;HDMI-1=1"), each factor rounded to a
// whole one, at least 1; an entry that holds no positive number is left as it is.
QByteArray WholeScaleFactors(const QByteArray &factors);
// After it exists: the application title and the window icon.
void ConfigureApplication(QApplication &app);
// The window icon, 32 x 32 in 16 colours on a transparent ground.
QIcon WindowIcon();
