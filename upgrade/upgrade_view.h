// What the upgrade sequence needs of whatever shows it: the window, the console front
// end, a test's recorder.
#pragma once

#include <chrono>
#include <string>
#include <thread>

// Colours of the status text.
enum class StatusColour { Red, Blue };  // clRed (255,0,0), clBlue (0,0,255)
inline constexpr StatusColour clRed = StatusColour::Red;
inline constexpr StatusColour clBlue = StatusColour::Blue;

inline constexpr int ProgressMaximum = 2400;

class UpgradeView {
public:
  virtual ~UpgradeView() = default;
  virtual void ShowStatus() = 0;
  virtual void SetStatusColour(StatusColour colour) = 0;
  virtual void SetStatusText(const std::string &text) = 0;
  virtual int GetProgress() = 0;
  // Holds the position within 0..ProgressMaximum.
  virtual void SetProgress(int position) = 0;
  // Arms the 1000 ms start timer; arming an armed timer changes nothing. When it expires
  // the owner calls OnStartTimer on the sequence's thread, once the running handler has
  // returned.
  virtual void ArmStartTimer() = 0;
  virtual void DisarmStartTimer() = 0;
  // The pause after each wake-up line: the thread is held for `length`, with no input and
  // no timer handled. A plain sleep here; the window also answers the desktop meanwhile.
  virtual void Pause(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }
};
