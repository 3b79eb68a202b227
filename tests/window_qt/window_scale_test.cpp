// The window on a screen the desktop scales: the factors handed to Qt in the environment
// are made whole before the application object reads them, and the window is drawn at
// that factor in proportion.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <cmath>

#include "window/qt/Unit1.h"
#include "tests/window_qt/window_fixture.h"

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

namespace {

// Root mean square difference of two pictures of the same size, 0 (same) to 1, over the
// red, green and blue channels.
double Difference(const QImage &a, const QImage &b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) sum += d * d;
    }
  }
  return std::sqrt(sum / (3.0 * x.width() * x.height())) / 255.0;
}

}  // namespace

// The window as a screen scaled by the expected factor shows it: its layout in logical
// pixels is the table's (WindowFacts checks every control at that factor), it is drawn in
// that many screen pixels per unit, and the picture brought back to one pixel per unit is
// the window drawn at one pixel per unit, closer to it than that picture moved by a pixel.
class ScaledWindow : public WindowFixture {};

TEST_F(ScaledWindow, IsDrawnAtTheWholeFactorInProportion) {
  LinkPort("COM1", Missing());  // a failed pick shows both red texts
  ShowAndActivate();
  Pick(0);
  ASSERT_TRUE(form->Label2->isVisible());
  const double scale = ExpectedScale();
  EXPECT_EQ(form->devicePixelRatio(), scale);
  EXPECT_EQ(form->size(), QSize(ClientWidth, ClientHeight));

  const QImage scaled = form->grab().toImage();
  ASSERT_EQ(scaled.size(), QSize(ClientWidth, ClientHeight) * scale);
  QImage plain(ClientWidth, ClientHeight, QImage::Format_RGB32);
  plain.setDevicePixelRatio(1);
  form->render(&plain);

  const QImage back = scaled.scaled(plain.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QImage moved(plain.size(), QImage::Format_RGB32);
  moved.fill(plain.pixel(0, 0));
  {
    QPainter painter(&moved);
    painter.drawImage(1, 0, plain);
  }
  const double distance = Difference(back, plain), limit = Difference(moved, plain);
  EXPECT_LT(distance, limit) << "scale " << scale;
  RecordProperty("difference", QString::number(distance).toStdString());
  RecordProperty("limit", QString::number(limit).toStdString());
}
