// Choosing a port in the port box: what the window shows afterwards, for sequences of
// picks and typing, with COM names linked to pseudo-terminals or to nothing.
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QTest>

#include <filesystem>
#include <ostream>
#include <variant>

#include "link/port.h"
#include "tests/window_qt/window_fixture.h"

namespace {

// Counts how often a control is shown while it lives.
class ShownCounter : public QObject {
public:
  explicit ShownCounter(QWidget *control) : control_(control) { control_->installEventFilter(this); }
  ~ShownCounter() override { control_->removeEventFilter(this); }
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Show) ++shown;
    return false;
  }
  int shown = 0;

private:
  QWidget *control_;
};

// COM1 and COM3 lead to pseudo-terminals; COM7 to a path that does not exist. No case
// picks an entry without a link: that would reach the machine's own serial ports.
struct PickEntry {
  int row;
};
struct Type {
  const char *text;
};
struct Unlink {  // COM1's link now leads nowhere
};
struct Press {  // a key that changes no text: Enter, Tab out of the box, the cursor keys
  Qt::Key key;
};
using Step = std::variant<PickEntry, Type, Unlink, Press>;

enum class Outcome { PortReady, PortFailed };

struct PortCase {
  const char *what;
  std::vector<Step> steps;
  Outcome outcome;
  int index;          // the box's selected entry afterwards
  const char *field;  // the box's text afterwards
};

const PortCase portCases[] = {
    {"an entry whose port opens", {PickEntry{0}}, Outcome::PortReady, 0, "COM1"},
    {"an entry whose port does not open", {PickEntry{6}}, Outcome::PortFailed, 6, "COM7"},
    {"a working port after a failed one", {PickEntry{6}, PickEntry{0}}, Outcome::PortReady, 0, "COM1"},
    {"a failing port after a working one", {PickEntry{0}, PickEntry{6}}, Outcome::PortFailed, 6, "COM7"},
    {"the same port twice", {PickEntry{0}, PickEntry{0}}, Outcome::PortReady, 0, "COM1"},
    {"one port then another", {PickEntry{0}, PickEntry{2}}, Outcome::PortReady, 2, "COM3"},
    {"the same entry again after its device went", {PickEntry{0}, Unlink{}, PickEntry{0}},
     Outcome::PortFailed, 0, "COM1"},
    {"typing an entry's exact name", {PickEntry{0}, Type{"COM1"}}, Outcome::PortFailed, -1, "COM1"},
    {"typing other text", {PickEntry{2}, Type{"xyz"}}, Outcome::PortFailed, -1, "xyz"},
    {"typing before any pick", {Type{"COM3"}}, Outcome::PortFailed, -1, "COM3"},
    {"a pick after typing", {Type{"junk"}, PickEntry{2}}, Outcome::PortReady, 2, "COM3"},
    // Typed text never chooses a port, not even an entry's exact name confirmed with Enter or
    // left with Tab.
    {"typing an entry's exact name and Enter", {PickEntry{0}, Type{"COM3"}, Press{Qt::Key_Return}},
     Outcome::PortFailed, -1, "COM3"},
    {"typing before any pick and Enter", {Type{"COM1"}, Press{Qt::Key_Enter}}, Outcome::PortFailed, -1, "COM1"},
    {"typing an entry's exact name and Tab", {PickEntry{2}, Type{"COM1"}, Press{Qt::Key_Tab}},
     Outcome::PortFailed, -1, "COM1"},
    {"keys that change no text keep the pick",
     {PickEntry{0}, Press{Qt::Key_Home}, Press{Qt::Key_End}, Press{Qt::Key_Left}, Press{Qt::Key_Return}},
     Outcome::PortReady, 0, "COM1"},
};

void PrintTo(const PortCase &c, std::ostream *out) { *out << c.what; }

}  // namespace

class PortChoice : public WindowFixture, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortChoice, ShowsTheOutcomeOfTheLastChange) {
  const PortCase &c = GetParam();
  const std::string com1 = OpenPty();
  const std::string com3 = OpenPty();
  LinkPort("COM1", com1);
  LinkPort("COM3", com3);
  LinkPort("COM7", Missing());
  ShowAndActivate();
  form->ComboBox1->setFocus();

  // How often a key that changes no text showed the status line: it may not flash a failure.
  int statusShownByKeys = 0;
  for (const Step &step : c.steps) {
    if (auto *pick = std::get_if<PickEntry>(&step)) Pick(pick->row);
    if (auto *type = std::get_if<Type>(&step)) TypeOver(QString::fromLatin1(type->text));
    if (std::holds_alternative<Unlink>(step)) LinkPort("COM1", Missing());
    if (auto *press = std::get_if<Press>(&step)) {
      ShownCounter counter(form->Label1);
      QTest::keyClick(QApplication::focusWidget(), press->key);
      statusShownByKeys += counter.shown;
    }
  }
  if (c.outcome == Outcome::PortReady) EXPECT_EQ(statusShownByKeys, 0);

  TForm1 &f = *form;
  EXPECT_EQ(f.ComboBox1->currentIndex(), c.index);
  EXPECT_EQ(f.ComboBox1->currentText(), QString::fromLatin1(c.field));
  EXPECT_EQ(f.ComboBox1->count(), 11);  // typed text never becomes an entry
  if (c.outcome == Outcome::PortReady) {
    EXPECT_GE(PortHandle, 0);
    EXPECT_FALSE(f.Label1->isVisible());
    EXPECT_FALSE(f.Label2->isVisible());
    EXPECT_TRUE(f.Button2->isVisible());
  } else {
    EXPECT_EQ(PortHandle, -1);
    EXPECT_TRUE(f.Label1->isVisible());
    EXPECT_EQ(f.Label1->text(), QStringLiteral("Wrong COM Settings"));
    EXPECT_EQ(f.Label1->size(), f.Label1->sizeHint());
    EXPECT_EQ(StatusLineColour(), QColor(255, 0, 0));  // no upgrade has set another colour
    EXPECT_TRUE(f.Label2->isVisible());
    EXPECT_EQ(f.Label2->text(), QStringLiteral("Change COM"));
    EXPECT_FALSE(f.Button2->isVisible());
    EXPECT_TRUE(f.Label1->toolTip().contains(QStringLiteral(".\n"))) << f.Label1->toolTip().toStdString();
  }

  // Only the port of the last change may be held: every other one is free for another
  // program at once.
  for (const std::string &path : {com1, com3}) {
    const bool held = c.outcome == Outcome::PortReady &&
                      path == (c.index == 0 ? com1 : com3);
    const int32_t other = OpenComPort(path.c_str(), 19200, 280);
    EXPECT_EQ(other >= 0, !held) << path;
    CloseComPort(other);
  }
}

// Each entry of the port list names in its tooltip what it leads to, read anew each time
// the list opens; the entries' texts and order stay.
class PortEntries : public WindowFixture {};

TEST_F(PortEntries, TooltipsNameWhatEachEntryLeadsTo) {
  const std::string pty = OpenPty();
  LinkPort("COM3", pty);
  LinkPort("COM7", Missing());
  ports_->AddBuiltIn(0, true);
  const auto canonical = [](const std::string &path) { return std::filesystem::canonical(path).string(); };
  const auto tipsNow = [&] {
    form->ComboBox1->showPopup();
    std::vector<std::string> tips;
    for (int row = 0; row < form->ComboBox1->count(); ++row) {
      EXPECT_EQ(form->ComboBox1->itemText(row), QStringLiteral("COM%1").arg(row + 1));
      tips.push_back(form->ComboBox1->itemData(row, Qt::ToolTipRole).toString().toStdString());
    }
    form->ComboBox1->hidePopup();
    return tips;
  };
  ShowAndActivate();
  std::vector<std::string> tips = tipsNow();
  ASSERT_EQ(tips.size(), 11u);
  EXPECT_EQ(tips[0], canonical(ports_->Node("ttyS0")) + " - built-in serial port");
  EXPECT_EQ(tips[1], "nothing connected");
  EXPECT_EQ(tips[2], pty + " - pseudo-terminal (through " + ports_->Entry("COM3") + " -> " + pty + ")");
  EXPECT_EQ(tips[6], "nothing connected (through " + ports_->Entry("COM7") + " -> " + Missing() + ")");
  EXPECT_EQ(tips[10], "nothing connected");

  // An adapter plugged in while the window is open shows the next time the list opens.
  ports_->AddAdapter("ttyUSB0", "1-1", {"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3"},
                     "pci-0000:00:14.0-usb-0:1:1.0-port0");
  tips = tipsNow();
  EXPECT_EQ(tips[1], canonical(ports_->Node("ttyUSB0")) + " - FTDI FT232R USB UART, serial A1B2C3");
  EXPECT_EQ(tips[3], "nothing connected");
  EXPECT_EQ(form->ComboBox1->currentIndex(), -1);  // looking changes no choice
  EXPECT_EQ(form->ComboBox1->currentText(), QStringLiteral("Port Select"));
}

// Keys typed while the list is open choose nothing: the port picked before stays open and no
// other is touched, until an entry is picked.
TEST_F(PortEntries, KeysTypedIntoTheOpenListChooseNothing) {
  const std::string com1 = OpenPty();
  const std::string com3 = OpenPty();
  LinkPort("COM1", com1);
  LinkPort("COM3", com3);
  ShowAndActivate();
  form->ComboBox1->setFocus();
  Pick(0);
  ASSERT_GE(PortHandle, 0);
  const int32_t picked = PortHandle;
  form->ComboBox1->showPopup();
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("COM3"));
  EXPECT_EQ(PortHandle, picked);
  EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
  EXPECT_TRUE(form->Button2->isVisible());
  const int32_t other = OpenComPort(com3.c_str(), 19200, 280);
  EXPECT_GE(other, 0) << "COM3 is held";
  CloseComPort(other);
  form->ComboBox1->hidePopup();
  EXPECT_EQ(PortHandle, picked);
}

INSTANTIATE_TEST_SUITE_P(Window, PortChoice, ::testing::ValuesIn(portCases),
                         [](const ::testing::TestParamInfo<PortCase> &info) {
                           std::string name;
                           for (const char *p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });
