// Shared by the two start-up probes: the time since the driver started the process until
// the window's first paint is done, printed in milliseconds; then the probe quits. The
// window's own paint event comes before its controls are drawn, so the time is taken once
// the event loop is back after that paint: the whole window, controls and all, is drawn.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>

inline double MillisecondsSinceSpawn() {
  const char *start = std::getenv("VANTOR2_BENCH_T0_NS");  // CLOCK_MONOTONIC at the spawn
  if (!start) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return static_cast<double>(ns - std::atoll(start)) / 1e6;
}

class FirstPaint : public QObject {
public:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (!done_ && event->type() == QEvent::Paint) {
      done_ = true;
      QTimer::singleShot(0, [] {
        std::printf("%.3f\n", MillisecondsSinceSpawn());
        std::fflush(stdout);
        QCoreApplication::quit();
      });
    }
    return QObject::eventFilter(watched, event);
  }

private:
  bool done_ = false;
};
