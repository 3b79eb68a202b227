// The one-shot start timer for front ends without a window event loop (the console, the
// tests). It keeps the window timer's rules: arming an armed timer changes nothing and
// does not restart its count; the owner runs OnStartTimer on the sequence's own thread,
// and only after the handler that armed it has returned (RunStartTimerWhenDue).
#pragma once

#include <chrono>

class StartTimer {
public:
  using Clock = std::chrono::steady_clock;

  explicit StartTimer(std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
      : interval_(interval) {}

  // Starts the count; no effect while armed.
  void Arm();
  void Disarm();
  bool Armed() const { return armed_; }
  // When the armed timer expires (the arming plus the interval).
  Clock::time_point Due() const { return armedAt_ + interval_; }
  // Blocks until the armed timer is due. Returns false at once when it is not armed.
  bool WaitUntilDue() const;

private:
  std::chrono::milliseconds interval_;
  bool armed_ = false;
  Clock::time_point armedAt_{};
};

// What the window's event loop does once a handler has returned: if the timer is armed,
// waits until it is due and runs OnStartTimer (which disarms it). Returns whether it ran.
bool RunStartTimerWhenDue(StartTimer &timer);
