// A fresh window per test, with the COM names it uses mapped through a temporary
// XDG_CONFIG_HOME: a COM name links to a pseudo-terminal or to a path that does not exist.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "window/qt/Unit1.h"
#include "tests/support/port_map.h"

class WindowFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // $XDG_CONFIG_HOME/vantor2/ports/<com> -> target (replacing an earlier link).
  void LinkPort(const std::string &com, const std::string &target) { ports_->Map(com, target); }
  // A pseudo-terminal for the tool's end; returns the path of its slave.
  std::string OpenPty();
  // A path that names nothing (a link to it dangles).
  std::string Missing() const { return ports_->root() + "/no-such-device"; }

  // What a user does with the port box: pick the entry of `row` from the open list, or
  // select the field's text and type over it.
  void Pick(int row);
  void TypeOver(const QString &text);

  // The status line's colour.
  QColor StatusLineColour() const;
  // Shows the window and waits until it is exposed and active.
  void ShowAndActivate();
  // The scale factor the window should have: $VANTOR2_EXPECTED_SCALE, else 1 (the suite
  // also runs on a scaled offscreen screen, see CMakeLists.txt).
  static double ExpectedScale();

  std::unique_ptr<TForm1> form;
  std::unique_ptr<testsupport::PortMap> ports_;

private:
  std::vector<int> ptyMasters_;
  std::vector<int> ptySlaves_;
};
