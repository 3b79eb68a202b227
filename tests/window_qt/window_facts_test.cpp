// The window as it stands after start-up, and the operations through which the upgrade
// reports to it.
#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFont>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "image/embedded_image.h"
#include "image/image_table.h"
#include "link/port.h"
#include "upgrade/upgrade.h"
#include "tests/window_qt/window_fixture.h"

namespace {

const QColor Red(255, 0, 0);
const QColor Blue(0, 0, 255);

QString TextOf(QWidget *w) {
  if (auto *label = qobject_cast<QLabel *>(w)) return label->text();
  if (auto *button = qobject_cast<QAbstractButton *>(w)) return button->text();
  if (auto *box = qobject_cast<QComboBox *>(w)) return box->currentText();
  return {};
}

}  // namespace

class WindowFacts : public WindowFixture {};

TEST_F(WindowFacts, StartDisplayMatchesTheWindowDescription) {
  ShowAndActivate();
  TForm1 &f = *form;

  // The window.
  EXPECT_EQ(Form1, &f);
  EXPECT_EQ(f.windowTitle(), QStringLiteral("Vantor2.5 Firmware "));
  EXPECT_EQ(QApplication::applicationName(), QStringLiteral("Vantor 2"));
  EXPECT_EQ(f.size(), QSize(249, 104));
  EXPECT_EQ(f.minimumSize(), QSize(249, 104));
  EXPECT_EQ(f.maximumSize(), QSize(249, 104));
  EXPECT_EQ(f.pos(), QPoint(580, 123));
  const Qt::WindowFlags flags = f.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::MSWindowsFixedSizeDialogHint);
  EXPECT_EQ(f.backgroundRole(), QPalette::Button);
  EXPECT_EQ(f.font().pixelSize(), 11);
  EXPECT_FALSE(f.font().bold());
  EXPECT_FALSE(f.font().italic());
  EXPECT_TRUE(f.windowIcon().availableSizes().contains(QSize(32, 32)));
  EXPECT_EQ(f.devicePixelRatio(), ExpectedScale());

  // Every control: geometry (labels: their left edge and the size of their text), text,
  // font height in pixels, shown or hidden at start.
  struct Control {
    const char *name;
    QWidget *widget;
    QRect geometry;  // an empty size: sized to its text
    QString text;
    int fontPixels;
    bool shown;
  };
  const Control controls[] = {
      {"Label1", f.Label1, QRect(16, 56, 0, 0), "---------------", 13, false},
      {"Label2", f.Label2, QRect(152, 56, 0, 0), "Change COM", 13, false},
      {"ComboBox1", f.ComboBox1, QRect(16, 16, 97, 24), "Port Select", 13, true},
      {"Memo1", f.Memo1, QRect(0, 224, 353, 89), "", 11, true},
      {"Button14", f.Button14, QRect(8, 120, 75, 25), "open", 11, true},
      {"ProgressBar1", f.ProgressBar1, QRect(8, 80, 233, 17), "", 11, true},
      {"Button2", f.Button2, QRect(136, 16, 97, 25), "Upgrade software", 11, false},
      {"Button1", f.Button1, QRect(160, 120, 75, 25), "Button1", 11, true},
  };
  for (const Control &c : controls) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.widget, nullptr);
    EXPECT_EQ(c.widget->parentWidget(), &f);
    if (c.geometry.isEmpty()) {
      EXPECT_EQ(c.widget->pos(), c.geometry.topLeft());
      EXPECT_EQ(c.widget->size(), c.widget->sizeHint());
    } else {
      EXPECT_EQ(c.widget->geometry(), c.geometry);
    }
    EXPECT_EQ(TextOf(c.widget), c.text);
    EXPECT_EQ(c.widget->font().pixelSize(), c.fontPixels);
    EXPECT_EQ(QFontInfo(c.widget->font()).pixelSize(), c.fontPixels);
    EXPECT_EQ(c.widget->isVisible(), c.shown);
    EXPECT_TRUE(c.widget->isEnabled());
  }
  // The three controls below the client area are out of sight.
  for (QWidget *hidden : {static_cast<QWidget *>(f.Memo1), static_cast<QWidget *>(f.Button14),
                          static_cast<QWidget *>(f.Button1)}) {
    EXPECT_FALSE(f.rect().intersects(hidden->geometry())) << hidden->objectName().toStdString();
    EXPECT_TRUE(hidden->visibleRegion().isEmpty()) << hidden->objectName().toStdString();
  }

  // Colours.
  EXPECT_EQ(StatusLineColour(), Red);
  EXPECT_EQ(f.Label2->palette().color(QPalette::WindowText), Red);
  EXPECT_EQ(f.Label1->backgroundRole(), QPalette::Button);
  EXPECT_TRUE(f.Label1->autoFillBackground());

  // The port list.
  QStringList entries;
  for (int i = 0; i < f.ComboBox1->count(); ++i) entries << f.ComboBox1->itemText(i);
  EXPECT_EQ(entries, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
                                  "COM8", "COM9", "COM10", "COM11"}));
  EXPECT_TRUE(f.ComboBox1->isEditable());
  EXPECT_EQ(f.ComboBox1->insertPolicy(), QComboBox::NoInsert);
  EXPECT_EQ(f.ComboBox1->currentIndex(), -1);
  EXPECT_EQ(f.ComboBox1->view()->sizeHintForRow(0), 16);

  // Progress bar, timer, dialog.
  EXPECT_EQ(f.ProgressBar1->minimum(), 0);
  EXPECT_EQ(f.ProgressBar1->maximum(), 2400);
  EXPECT_EQ(f.ProgressBar1->value(), 0);
  EXPECT_FALSE(f.ProgressBar1->isTextVisible());
  EXPECT_EQ(f.ProgressBar1->orientation(), Qt::Horizontal);
  EXPECT_EQ(f.ProgressBar1->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(f.Timer1->isActive());
  EXPECT_EQ(f.Timer1->interval(), 1000);
  EXPECT_TRUE(f.Timer1->isSingleShot());
  // The file dialog is made once the window has been drawn, and waits unseen.
  ASSERT_TRUE(QTest::qWaitFor([&f] { return f.OpenDialog1 != nullptr; }, 5000));
  EXPECT_FALSE(f.OpenDialog1->isVisible());
  EXPECT_EQ(f.OpenDialog1->fileMode(), QFileDialog::ExistingFile);

  // Focus order: Tab goes from the port box through the memo and the buttons.
  EXPECT_EQ(f.Label1->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(f.Label2->focusPolicy(), Qt::NoFocus);
  std::vector<QWidget *> chain;
  for (QWidget *w = f.ComboBox1->nextInFocusChain(); w != f.ComboBox1 && chain.size() < 200;
       w = w->nextInFocusChain()) {
    if (w->window() == &f && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() &&
        w->parentWidget() == &f)
      chain.push_back(w);
  }
  const std::vector<QWidget *> order = {f.Memo1, f.Button14, f.Button2, f.Button1};
  EXPECT_EQ(chain, order);

  // Memo1 gives back the embedded lines, whole and in order; FormCreate loaded them.
  const auto lines = EmbeddedImageLines();
  ASSERT_EQ(lines.size(), 2067u);
  const TMemoLines memo(f.Memo1);
  ASSERT_EQ(memo.LineCount(), 2067);
  for (int i = 0; i < memo.LineCount(); ++i) {
    ASSERT_EQ(memo.LineAt(i), std::string(lines[static_cast<size_t>(i)])) << "line " << i + 1;
  }
  EXPECT_EQ(f.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(ImageTable.RecordCount, 33024);
  EXPECT_EQ(ImageTable.Records[512].Address, 0x200u);
  EXPECT_EQ(ImageTable.Records[33023].Address, 0xF000FFu);

  // Nothing opened a port.
  EXPECT_EQ(PortHandle, PortNotOpened);
  EXPECT_EQ(CurrentUpgradeView(), static_cast<UpgradeView *>(&f));
}

// Every text the window shows fits its control, in the window's face, at the scale the
// suite runs at (1, and 2 in window.offscreen_scaled). The room of each text is the one
// its control leaves: a button's inside its style's frame, the port box's field left of
// its arrow (less the field's own 2-pixel margins), a label's up to the next control or the
// window's edge. And the face stays near the form's "MS Sans Serif" (widths of Wine's
// metric-compatible sserife.fon, 8 pt for 11 pixels and 10 pt for 13): within 4 % or 3
// pixels of each text's width there, so that the margins stay what the form had.
TEST_F(WindowFacts, EveryTextFitsItsControlWithTheFormsMargins) {
  ShowAndActivate();
  TForm1 &f = *form;
  const auto buttonRoom = [](QPushButton *button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.rect = button->rect();
    option.text = button->text();
    return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
  };
  const int fieldRoom = f.ComboBox1->lineEdit()->contentsRect().width() - 2 * 2;
  const int gap = 4;  // at least a blank's width between the status line and the hint
  const struct {
    QWidget *control;
    const char *text;
    int formWidth;  // in "MS Sans Serif"
    int room;
  } texts[] = {
      {f.Button2, "Upgrade software", 84, buttonRoom(f.Button2)},
      {f.Button14, "open", 24, buttonRoom(f.Button14)},
      {f.Button1, "Button1", 37, buttonRoom(f.Button1)},
      {f.ComboBox1, "Port Select", 65, fieldRoom},
      {f.ComboBox1, "COM10", 44, fieldRoom},
      {f.ComboBox1, "COM11", 44, fieldRoom},
      {f.Label1, "Wrong COM Settings", 124, Label2Rect.left - Label1Rect.left - gap},
      {f.Label1, "Programming Succesfull", 145, ClientWidth - Label1Rect.left},
      {f.Label1, "Programming error", 112, ClientWidth - Label1Rect.left},
      {f.Label2, "Change COM", 80, ClientWidth - Label2Rect.left},
  };
  for (const auto &t : texts) {
    SCOPED_TRACE(t.text);
    const int width = t.control->fontMetrics().horizontalAdvance(QString::fromLatin1(t.text));
    EXPECT_LE(width, t.room) << QFontInfo(t.control->font()).family().toStdString();
    EXPECT_LE(std::abs(width - t.formWidth), std::max(3, t.formWidth * 4 / 100))
        << QFontInfo(t.control->font()).family().toStdString() << " is " << width << " pixels wide";
  }
}

TEST_F(WindowFacts, TabWalksTheFocusOrderWhenUpgradeButtonShows) {
  LinkPort("COM1", OpenPty());
  ShowAndActivate();
  form->ComboBox1->setFocus();
  Pick(0);
  ASSERT_TRUE(form->Button2->isVisible());
  form->ComboBox1->setFocus();
  std::vector<QWidget *> visited;
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget *focus = QApplication::focusWidget();
    visited.push_back(focus && focus->parentWidget() == form->ComboBox1 ? form->ComboBox1 : focus);
  }
  const std::vector<QWidget *> order = {form->Memo1, form->Button14, form->Button2, form->Button1,
                                        form->ComboBox1};
  EXPECT_EQ(visited, order);
}

// The operations of the upgrade's view, each as the sequence uses it.
TEST_F(WindowFacts, ViewOperationsChangeTheStatusLineBarAndTimer) {
  ShowAndActivate();
  TForm1 &f = *form;

  f.ShowStatus();
  EXPECT_TRUE(f.Label1->isVisible());
  struct Status {
    StatusColour colour;
    QColor shown;
    const char *text;
  };
  for (const Status &s : {Status{clBlue, Blue, ProgrammingText}, Status{clRed, Red, ProgrammingErrorText},
                          Status{clBlue, Blue, ProgrammingSuccessText}}) {
    SCOPED_TRACE(s.text);
    f.SetStatusColour(s.colour);
    f.SetStatusText(s.text);
    EXPECT_EQ(StatusLineColour(), s.shown);
    EXPECT_EQ(f.Label1->text(), QString::fromLatin1(s.text));  // blanks kept
    EXPECT_EQ(f.Label1->pos(), QPoint(16, 56));                 // grows to the right
    EXPECT_EQ(f.Label1->size(), f.Label1->sizeHint());
  }

  // The bar holds positions at the nearer end of 0..2400.
  struct Position {
    int set, held;
  };
  for (const Position &p : {Position{0, 0}, Position{1, 1}, Position{1200, 1200}, Position{2400, 2400},
                            Position{2401, 2400}, Position{100000, 2400}, Position{-1, 0},
                            Position{-5000, 0}}) {
    f.SetProgress(1234);
    f.SetProgress(p.set);
    EXPECT_EQ(f.GetProgress(), p.held) << "set " << p.set;
    EXPECT_EQ(f.ProgressBar1->value(), p.held) << "set " << p.set;
  }

  // Arming an armed timer does not restart its interval.
  EXPECT_FALSE(f.Timer1->isActive());
  f.ArmStartTimer();
  EXPECT_TRUE(f.Timer1->isActive());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // no event loop meanwhile
  f.ArmStartTimer();
  EXPECT_TRUE(f.Timer1->isActive());
  EXPECT_LE(f.Timer1->remainingTime(), 450);
  f.DisarmStartTimer();
  EXPECT_FALSE(f.Timer1->isActive());
}

// While a handler holds the thread, each change of the status line and the bar is drawn
// at once, without the event loop.
TEST_F(WindowFacts, StatusLineAndBarAreDrawnWhileTheThreadIsHeld) {
  ShowAndActivate();
  QTest::qWait(50);
  struct PaintWatch : QObject {
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override {
      if (event->type() == QEvent::Paint) painted = true;
      return false;
    }
  };
  PaintWatch label, bar;
  form->Label1->installEventFilter(&label);
  form->ProgressBar1->installEventFilter(&bar);

  form->ShowStatus();
  form->SetStatusColour(clBlue);
  form->SetStatusText(ProgrammingText);
  EXPECT_TRUE(label.painted);
  form->SetProgress(1200);
  EXPECT_TRUE(bar.painted);

  label.painted = false;
  form->SetStatusText(ProgrammingErrorText);
  EXPECT_TRUE(label.painted);
  form->Label1->removeEventFilter(&label);
  form->ProgressBar1->removeEventFilter(&bar);
}

// An error escaping a handler goes to the error box; the program then goes on.
TEST_F(WindowFacts, ErrorEscapingAHandlerIsShownInTheErrorBox) {
  struct Throwing : QObject {
    bool event(QEvent *event) override {
      if (event->type() == QEvent::User) throw std::runtime_error("disk on fire");
      return QObject::event(event);
    }
  } thrower;
  struct Box {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool seen = false;
  } box;
  QTimer watch;  // runs inside the error box's own event loop
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, [&box, &watch] {
    auto *shown = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!shown) return;
    box = {shown->windowTitle(), shown->text(), shown->icon(), shown->standardButtons(), true};
    watch.stop();
    shown->button(QMessageBox::Ok)->click();
  });
  watch.start();
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.seen && !QApplication::activeModalWidget(); }, 10000));
  bool wentOn = false;
  QTimer::singleShot(0, [&wentOn] { wentOn = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return wentOn; }, 5000));
  ASSERT_TRUE(box.seen);
  EXPECT_EQ(box.title, QStringLiteral("Vantor 2"));
  EXPECT_EQ(box.text, QStringLiteral("disk on fire"));
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_TRUE(wentOn);
}
