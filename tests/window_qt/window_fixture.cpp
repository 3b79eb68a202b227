/*
 * Builds and tears down one window per test and drives it with the widget calls and key presses a
 * user would cause. The open port and the image table are globals that outlive a window, so both
 * ends of a test reset the port and the start also empties the table. Pseudo-terminals made during
 * a test stay open until teardown.
 */
#include "tests/window_qt/window_fixture.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QPalette>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "image/image_table.h"
#include "link/port.h"
#include "upgrade/upgrade.h"


void WindowFixture::SetUp() {
  // Each window starts from the program's start state: no port chosen, an empty table
  // that FormCreate fills.
  if (PortHandle >= 0) CloseComPort(PortHandle);
  PortHandle = PortNotOpened;
  ImageTable.RecordCount = 0;

  // The map comes before the form, so the names are already redirected when the window starts.
  ports_ = std::make_unique<testsupport::PortMap>();
  ASSERT_FALSE(ports_->root().empty());

  form = std::make_unique<TForm1>();
}

void WindowFixture::TearDown() {
  // The window goes first, then the port it may have opened, and only then the terminals and links
  // beneath them.
  form.reset();
  if (PortHandle >= 0) CloseComPort(PortHandle);
  PortHandle = PortNotOpened;
  for (int fd : ptySlaves_) close(fd);
  for (int fd : ptyMasters_) close(fd);
  ports_.reset();
}

std::string WindowFixture::OpenPty() {
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    // The failure is recorded, and the caller still gets a path it can link, one that does not
    // open.
    return Missing();
  }
  termios raw{};
  tcgetattr(slave, &raw);
  // Raw mode stops echo, line buffering and newline translation, so bytes cross unchanged.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  ptyMasters_.push_back(master);
  ptySlaves_.push_back(slave);  // keeps the line up while the tool opens and closes its end
  return name;
}

void WindowFixture::Pick(int row) {
  QComboBox *box = form->ComboBox1;
  box->showPopup();
  QAbstractItemView *list = box->view();
  list->setCurrentIndex(list->model()->index(row, 0));
  // Enter in the open list makes the box treat the row as a user's choice; row 0 is COM1.
  QTest::keyClick(list, Qt::Key_Return);
  if (box->view()->isVisible()) box->hidePopup();
}

void WindowFixture::TypeOver(const QString &text) {
  QComboBox *box = form->ComboBox1;
  // Selecting everything first makes the typed text replace the old text, not join it.
  QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(box, text);
}

QColor WindowFixture::StatusLineColour() const {
  return form->Label1->palette().color(QPalette::WindowText);
}

// A failed ASSERT leaves only this function; the calling test runs on.
void WindowFixture::ShowAndActivate() {
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  QApplication::setActiveWindow(form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
}

double WindowFixture::ExpectedScale() {
  bool ok = false;
  const double scale = qEnvironmentVariable("VANTOR2_EXPECTED_SCALE").toDouble(&ok);
  // An unset or non-numeric variable leaves ok false and gives 1.
  return ok ? scale : 1.0;
}
