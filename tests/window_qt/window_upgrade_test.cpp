// Upgrades started from the window against the virtual device on a pseudo-terminal, and
// the two hidden buttons: "open" (load a HEX file) and the program-pass button.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <QAbstractEventDispatcher>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPaintEvent>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "link/commands.h"
#include "image/embedded_image.h"
#include "image/regular_file.h"
#include "tests/support/hex_record.h"
#include "image/image_table.h"
#include "link/port.h"
#include "upgrade/upgrade.h"
#include "devsim/virtual_device.h"
#include "tests/window_qt/window_fixture.h"

namespace {

const QColor StatusRed(255, 0, 0);
const QColor StatusBlue(0, 0, 255);

// Program memory as the embedded image has it (0xFF where the image has no byte).
std::vector<uint8_t> ImageProgramMemory() {
  std::vector<uint8_t> memory(devsim::ProgramMemorySize, 0xFF);
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    if (r.Address < devsim::ProgramMemorySize) memory[r.Address] = static_cast<uint8_t>(r.Value);
  }
  return memory;
}

}  // namespace

class WindowUpgrade : public WindowFixture {
protected:
  // Starts the device, links COM1 to it and picks COM1 in the port box.
  void Connect(devsim::Options options) {
    device = std::make_unique<devsim::VirtualDevice>(options);
    ASSERT_TRUE(device->Start()) << device->Error();
    LinkPort("COM1", device->PortPath());
    LinkPort("COM7", Missing());
    ShowAndActivate();
    Pick(0);
    ASSERT_TRUE(form->Button2->isVisible());
  }
  // Presses "Upgrade software" and lets the event loop run the start timer's handler.
  void Upgrade() {
    QTest::mouseClick(form->Button2, Qt::LeftButton);  // holds the thread for the wake-up half
    EXPECT_TRUE(form->Timer1->isActive());
    EXPECT_EQ(form->Label1->text(), QString::fromLatin1(ProgrammingText));
    EXPECT_EQ(StatusLineColour(), StatusBlue);
    const QString success = QString::fromLatin1(ProgrammingSuccessText);
    const QString error = QString::fromLatin1(ProgrammingErrorText);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return form->Label1->text() == success || form->Label1->text() == error; }, 90000));
    EXPECT_FALSE(form->Timer1->isActive());
  }
  void TearDown() override {
    if (PortHandle >= 0) CloseComPort(PortHandle);
    PortHandle = PortNotOpened;
    device.reset();
    WindowFixture::TearDown();
  }

  std::unique_ptr<devsim::VirtualDevice> device;
};

TEST_F(WindowUpgrade, WholeUpgradeFromTheButtonEndsInBlueSuccess) {
  devsim::Options options;
  Connect(options);
  const std::vector<uint8_t> expected = ImageProgramMemory();
  Upgrade();

  EXPECT_TRUE(form->Label1->isVisible());
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Programming Succesfull"));
  EXPECT_EQ(StatusLineColour(), StatusBlue);
  EXPECT_EQ(form->ProgressBar1->value(), 2400);
  EXPECT_EQ(form->Label1->toolTip(), QString());  // nothing to explain
  ASSERT_TRUE(device->WaitForClosingRequest(5000));
  const devsim::Summary summary = device->GetSummary();
  EXPECT_EQ(summary.requestsByCommand[0x00], 1u);  // the timer ran the programming half once
  EXPECT_EQ(summary.requestsByCommand[0x03], 240u);
  EXPECT_EQ(summary.requestsByCommand[0x02], 1177u);
  EXPECT_EQ(summary.requestsByCommand[0x05], 16u);
  EXPECT_EQ(summary.requestsByCommand[0x06], 1u);
  const std::vector<uint8_t> memory = device->ProgramMemory();
  EXPECT_TRUE(std::equal(memory.begin() + 0x200, memory.begin() + 0x2630, expected.begin() + 0x200))
      << "program memory 0x200..0x262F differs from the image";

  // A failed open afterwards keeps the colour the upgrade left.
  Pick(6);
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Wrong COM Settings"));
  EXPECT_EQ(StatusLineColour(), StatusBlue);
  EXPECT_TRUE(form->Label2->isVisible());
  EXPECT_FALSE(form->Button2->isVisible());
  EXPECT_EQ(form->ProgressBar1->value(), 2400);  // port choice leaves the bar alone
}

TEST_F(WindowUpgrade, DeviceThatStaysInItsFirmwareEndsInRedError) {
  devsim::Options options;
  options.faults.ignoreWakeUp = true;
  Connect(options);
  Upgrade();

  EXPECT_TRUE(form->Label1->isVisible());
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Programming error"));
  EXPECT_EQ(StatusLineColour(), StatusRed);
  EXPECT_EQ(form->ProgressBar1->value(), 0);
  EXPECT_EQ(device->GetSummary().requestsByCommand[0x03], 0u);
  // Where the user looks: the status line's tooltip names the failed request, the link's
  // verdict and what to try.
  EXPECT_EQ(form->Label1->toolTip(),
            QStringLiteral("Failed step: version request: link code -5 (no valid reply in any attempt); nothing "
                           "was erased. Is the device connected and powered, and is this its port?"));

  Pick(6);
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Wrong COM Settings"));
  EXPECT_EQ(StatusLineColour(), StatusRed);
  EXPECT_EQ(form->Label1->toolTip(),
            QString::fromStdString("No such device " + ports_->Entry("COM7") +
                                   ".\nConnect the device's adapter and choose the port again, or choose the "
                                   "entry whose tooltip names the adapter."));
}

// "open" loads a HEX file chosen in the dialog; the program-pass button then sends that
// table's blocks as program-memory writes, with no erase, adding to the bar.
TEST_F(WindowUpgrade, OpenThenProgramPassButtonWritesTheFileAlone) {
  devsim::Options options;
  Connect(options);
  SendFlashRequest();  // the device hands over to its bootloader
  QTest::qWait(400);

  const std::string hexPath = ports_->root() + "/small.hex";
  {
    std::ofstream hex(hexPath);
    hex << ":10020000000102030405060708090A0B0C0D0E0FE8\n"
           ":10021000FFFFFFFFFFFFFFFF1011121314151617C0\n"
           ":00000001FF\n";
  }
  ImageTable.RecordCount = 0;
  auto answerDialog = [this](const QString &file) {
    QTimer::singleShot(0, form.get(), [this, file] {
      if (file.isEmpty()) {
        form->OpenDialog1->reject();
      } else {
        // As a user types the file's path into the dialog's name field and confirms.
        auto *field = form->OpenDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        field->setText(file);
        static_cast<QDialog *>(form->OpenDialog1)->accept();
      }
    });
  };
  answerDialog(QString());
  QTest::mouseClick(form->Button14, Qt::LeftButton);  // cancelled: nothing loaded
  EXPECT_EQ(ImageTable.RecordCount, 0);
  answerDialog(QString::fromStdString(hexPath));
  QTest::mouseClick(form->Button14, Qt::LeftButton);
  ASSERT_EQ(ImageTable.RecordCount, 32);

  form->SetProgress(10);
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  EXPECT_EQ(form->ProgressBar1->value(), 14);  // four runs of eight
  EXPECT_FALSE(form->Label1->isVisible());     // no status of its own

  std::vector<std::vector<uint8_t>> writes;
  for (const devsim::Event &e : device->Transcript()) {
    if (e.kind == devsim::Event::Request) writes.push_back(e.bytes);
  }
  // Three blocks are sent (the all-0xFF one is not), each as a program-memory write.
  const std::vector<std::vector<uint8_t>> expected = {
      {0x02, 0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
      {0x02, 0x01, 0x08, 0x02, 0x00, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
      {0x02, 0x01, 0x18, 0x02, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
  };
  EXPECT_EQ(writes, expected);
}

// Files the "open" button loads that would put something else on the device than they say,
// after the embedded image as in the program: data above 24 bits (0x01000000 would go out as
// 0x000000, the bootloader), a segment record after an extended linear address, and a file
// rewritten while the button reads it (by the test, once the first piece is read). "Upgrade
// software" and then the program-pass button show "Programming error" and the device hears
// nothing, not even a wake-up line.
struct OpenedFile {
  const char *name;
  std::string text;
  const char *reason;  // a part of the reason the upgrade gives
  bool rewrittenWhileRead;
};
void PrintTo(const OpenedFile &c, std::ostream *out) { *out << c.name; }

class WindowOpenRefused : public WindowUpgrade, public ::testing::WithParamInterface<OpenedFile> {};

TEST_P(WindowOpenRefused, NothingReachesTheDevice) {
  const OpenedFile &c = GetParam();
  devsim::Options options;
  Connect(options);
  const std::string hexPath = ports_->root() + "/opened.hex";
  std::ofstream(hexPath, std::ios::binary) << c.text;
  const std::string other = testsupport::FirmwareLikeText(0x22);
  if (c.rewrittenWhileRead) {
    SetRegularFileReadStep([&, rewritten = false](size_t) mutable {
      if (rewritten) return;
      rewritten = true;
      std::fstream file(hexPath, std::ios::binary | std::ios::in | std::ios::out);
      file << other;  // in place, the same length
    });
  }
  QTimer::singleShot(0, form.get(), [this, hexPath] {
    auto *field = form->OpenDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(field, nullptr);
    field->setText(QString::fromStdString(hexPath));
    static_cast<QDialog *>(form->OpenDialog1)->accept();
  });
  QTest::mouseClick(form->Button14, Qt::LeftButton);
  SetRegularFileReadStep({});

  QTest::mouseClick(form->Button2, Qt::LeftButton);
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Programming error"));
  EXPECT_EQ(StatusLineColour(), StatusRed);
  EXPECT_FALSE(form->Timer1->isActive());
  const UpgradeFailure failure = LastUpgradeFailure();
  ASSERT_NE(failure.reason, nullptr);
  EXPECT_NE(std::string(failure.reason).find(c.reason), std::string::npos) << failure.reason;

  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_NE(LastUpgradeFailure().step, nullptr);
  EXPECT_STREQ(LastUpgradeFailure().step, "image");  // the program-pass button refused it too
  QTest::qWait(300);  // anything sent would have arrived by now
  EXPECT_EQ(device->GetSummary().wakeUpLines, 0u);
  EXPECT_TRUE(device->Transcript().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, WindowOpenRefused,
    ::testing::Values(
        OpenedFile{"AddressAbove24Bits",
                   testsupport::HexRecordText(0x04, 0, {0x01, 0x00}) + "\n" +
                       testsupport::HexRecordText(0x00, 0, std::vector<uint8_t>(16, 0x00)) + "\n",
                   "24 bits", false},
        OpenedFile{"SegmentRecordAfterLinearAddress",
                   testsupport::HexRecordText(0x04, 0, {0x00, 0xF0}) + "\n" +
                       testsupport::HexRecordText(0x00, 0x0080, {1, 2}) + "\n" +
                       testsupport::HexRecordText(0x02, 0, {0, 0}) + "\n" +
                       testsupport::HexRecordText(0x00, 0x0210, {3, 4}) + "\n",
                   "extended segment address record", false},
        OpenedFile{"RewrittenWhileRead", testsupport::FirmwareLikeText(0x11), "changed while it was read", true}),
    [](const ::testing::TestParamInfo<OpenedFile> &info) { return std::string(info.param.name); });

// The port stays open between upgrades. A device that answered the first erase request only
// after the tool had given up left its replies waiting on the line; the next press of
// "Upgrade software" must not take them for its own.
TEST_F(WindowUpgrade, SecondPressAfterLateRepliesSucceeds) {
  devsim::Options options;
  options.faults.lateReplyNth = 2;
  options.faults.lateReplyMs = 1500;
  Connect(options);
  Upgrade();
  ASSERT_EQ(form->Label1->text(), QStringLiteral("Programming error"));
  QTest::qWait(800);  // the late replies arrive while nobody reads

  const std::vector<uint8_t> expected = ImageProgramMemory();
  Upgrade();
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Programming Succesfull"));
  ASSERT_TRUE(device->WaitForClosingRequest(5000));
  const std::vector<uint8_t> memory = device->ProgramMemory();
  EXPECT_TRUE(std::equal(memory.begin() + 0x200, memory.begin() + 0x2630, expected.begin() + 0x200))
      << "program memory 0x200..0x262F differs from the image";
}

// ---------------------------------------------------------------------------------------
// While an upgrade holds the thread the window answers the desktop: window-system events
// other than input and posted events (repaints among them) are handled, timers are not,
// and a close request waits until the upgrade has ended. Each case posts its work at one
// moment of the upgrade: before the press (so it arrives in the wake-up half's first
// pause) or from the device's thread at its n-th request (the programming half).

namespace {

struct Moment {
  const char *name;
  uint32_t atRequest;  // 0: posted before the press
};
void PrintTo(const Moment &moment, std::ostream *out) { *out << moment.name; }

// What the device had seen when something happened on the window's thread.
struct DeviceState {
  bool seen = false;
  uint32_t wakeUpLines = 0;
  uint32_t closingRequests = 0;
};

}  // namespace

class WindowUpgradeHeld : public WindowUpgrade, public ::testing::WithParamInterface<Moment> {
protected:
  DeviceState Now() const {
    const devsim::Summary summary = device->GetSummary();
    return {true, summary.wakeUpLines, summary.requestsByCommand[0x06]};
  }
  // Whether the half that was running at the case's moment had returned by `state`.
  bool HalfHadReturned(const DeviceState &state) const {
    return GetParam().atRequest == 0 ? state.wakeUpLines == 10 : state.closingRequests == 1;
  }
};

TEST_P(WindowUpgradeHeld, RepaintsRunWhileTimersAndCloseWaitForTheUpgrade) {
  const Moment moment = GetParam();
  RecordProperty("dispatcher", QAbstractEventDispatcher::instance()->metaObject()->className());
  QApplication::setQuitOnLastWindowClosed(false);  // the suite goes on after this window
  std::atomic<uint32_t> requests{0};
  devsim::Options options;
  DeviceState painted, timerFired, closed;
  QString closedWith;
  QTimer probe;  // started at the moment; due at once
  probe.setSingleShot(true);
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] { timerFired = Now(); });
  struct Watch : QObject {
    std::function<void(QEvent *)> seen;
    bool eventFilter(QObject *, QEvent *event) override {
      seen(event);
      return false;
    }
  } watch;
  watch.seen = [&](QEvent *event) {
    const bool whole = event->type() == QEvent::Paint &&
                       static_cast<QPaintEvent *>(event)->region().contains(form->rect());
    if (whole && !painted.seen && probe.isActive()) painted = Now();
    if (event->type() == QEvent::Hide && !closed.seen) {
      closed = Now();
      closedWith = form->Label1->text();
    }
  };
  // The work of the moment: a repaint of the whole window, a timer, a close request.
  auto work = [this, &probe] {
    probe.start();
    form->update();
    form->close();
  };
  // The reply to the request that posts the work comes in three parts 150 ms apart, so
  // the half goes on for a while after it (unpaced, the programming half is over in a
  // fraction of a second).
  options.faults.splitReplyNth = moment.atRequest;
  options.onEvent = [&](const devsim::Event &e) {
    if (e.kind != devsim::Event::Request || ++requests != moment.atRequest) return;
    QMetaObject::invokeMethod(form.get(), work, Qt::QueuedConnection);
  };
  Connect(options);
  form->installEventFilter(&watch);
  if (moment.atRequest == 0) QMetaObject::invokeMethod(form.get(), work, Qt::QueuedConnection);
  Upgrade();
  QTest::qWait(50);
  form->removeEventFilter(&watch);
  QApplication::setQuitOnLastWindowClosed(true);

  EXPECT_EQ(form->Label1->text(), QStringLiteral("Programming Succesfull"));
  ASSERT_TRUE(painted.seen) << "the repaint was not painted";
  EXPECT_FALSE(HalfHadReturned(painted)) << "painted only after the half returned";
  ASSERT_TRUE(timerFired.seen) << "the timer never fired";
  EXPECT_TRUE(HalfHadReturned(timerFired)) << "a timer fired while the half held the thread";
  ASSERT_TRUE(closed.seen) << "the close request was dropped";
  EXPECT_EQ(closed.closingRequests, 1u) << "closed before the upgrade ended";
  EXPECT_EQ(closedWith, QStringLiteral("Programming Succesfull"));
  EXPECT_FALSE(form->isVisible());
  const devsim::Summary summary = device->GetSummary();
  EXPECT_EQ(summary.requestsByCommand[0x00], 1u);
  EXPECT_EQ(summary.requestsByCommand[0x02], 1177u);
}

INSTANTIATE_TEST_SUITE_P(Moments, WindowUpgradeHeld,
                         ::testing::Values(Moment{"WakeUpHalf", 0}, Moment{"FirstErase", 2},
                                           Moment{"ProgramPass", 600}),
                         [](const ::testing::TestParamInfo<Moment> &info) { return std::string(info.param.name); });

// The wake-up lines keep their 300 ms pauses while the window answers the desktop in them:
// the press holds the thread for ten pauses, and the lines reach the device spread out.
TEST_F(WindowUpgrade, WakeUpLinesKeepTheirPauses) {
  devsim::Options options;
  Connect(options);
  const auto pressed = std::chrono::steady_clock::now();
  QTest::mouseClick(form->Button2, Qt::LeftButton);
  const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  EXPECT_GE(held, 3.0);
  EXPECT_TRUE(QTest::qWaitFor([this] { return device->WaitForClosingRequest(0); }, 90000));
  std::vector<double> lines;
  for (const devsim::Event &e : device->Transcript()) {
    if (e.kind == devsim::Event::WakeUpLine) lines.push_back(e.firstByteSeconds);
  }
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i] - lines[i - 1], 0.2) << "line " << i;
}

// A drag and drop is carried by window-system events that the window handles during an
// upgrade, but it cannot wait until the upgrade ends: text dropped on the port box then is
// refused, and the port stays chosen.
TEST_F(WindowUpgrade, TextDroppedOnThePortBoxDuringAnUpgradeIsRefused) {
  std::atomic<uint32_t> requests{0};
  bool accepted = true;
  QString fieldDuring;
  auto drop = [this, &accepted, &fieldDuring] {
    QLineEdit *field = form->ComboBox1->lineEdit();
    QMimeData data;
    data.setText(QStringLiteral("COM7"));
    const QPoint at = field->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(field, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(field, &dropped);
    accepted = enter.isAccepted() || dropped.isAccepted();
    fieldDuring = field->text();
  };
  devsim::Options options;
  options.faults.splitReplyNth = 300;  // the upgrade goes on for a while after the drop
  options.onEvent = [&](const devsim::Event &e) {
    if (e.kind == devsim::Event::Request && ++requests == 300)
      QMetaObject::invokeMethod(form.get(), drop, Qt::QueuedConnection);
  };
  Connect(options);
  Upgrade();
  EXPECT_FALSE(accepted);
  EXPECT_EQ(fieldDuring, QStringLiteral("COM1"));
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Programming Succesfull"));
  EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
  EXPECT_GE(PortHandle, 0);

  // Outside an upgrade the same drop goes to the field as before.
  drop();
  EXPECT_TRUE(accepted);
}
