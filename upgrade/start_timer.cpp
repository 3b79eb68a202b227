/*
 * Times a one-shot start by sleeping on the calling thread, then running OnStartTimer there.
 */
#include "upgrade/start_timer.h"

#include <thread>

#include "upgrade/upgrade.h"

void StartTimer::Arm() {
  // Armed again after 300 ms, a 1000 ms timer still expires at 1000.
  if (armed_) return;
  armed_ = true;
  armedAt_ = Clock::now();
}

void StartTimer::Disarm() { armed_ = false; }

bool StartTimer::WaitUntilDue() const {
  if (!armed_) return false;
  std::this_thread::sleep_until(Due());
  return true;
}

bool RunStartTimerWhenDue(StartTimer &timer) {
  if (!timer.WaitUntilDue()) return false;
  OnStartTimer();
  return true;
}
