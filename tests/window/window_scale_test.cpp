// The window on a screen the desktop scales: the factors handed to Qt in the environment
// are made whole before the application object reads them.
#include <gtest/gtest.h>

#include <QByteArray>

#include "Unit1.h"

TEST(WholeScaleFactors, RoundsEveryFactorToAWholeOneOfAtLeastOne) {
  struct Case {
    const char *given;
    const char *whole;
  };
  const Case cases[] = {
      {"1", "1"},
      {"2", "2"},
      {"1.5", "2"},             // 144 dpi: doubled, not blurred across pixels
      {"1.25", "1"},            // 120 dpi: left at one pixel per unit
      {"1.75", "2"},
      {"2.5", "3"},
      {"0.5", "1"},             // never shrunk below one pixel per unit
      {" 1.5 ", "2"},
      {"1.25;2", "1;2"},        // one factor per screen
      {"DP-1=1.5;HDMI-1=1", "DP-1=2;HDMI-1=1"},
      {"eDP-1=1.75", "eDP-1=2"},
      {"", ""},                 // nothing to round: left as Qt would read it
      {"big", "big"},
      {"0", "0"},
      {"-2", "-2"},
      {"inf", "inf"},
      {"nan", "nan"},
      {"DP-1=;2", "DP-1=;2"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(WholeScaleFactors(QByteArray(c.given)), QByteArray(c.whole)) << "given '" << c.given << "'";
  }
}
