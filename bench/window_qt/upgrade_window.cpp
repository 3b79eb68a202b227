// The programming half driven through the window's view, against the virtual device paced
// at 19200 baud: its wall time against the line-time limit, once as the start timer runs
// it (the window answers the desktop now and then while it holds the thread) and once
// with the window only redrawing its status line and bar. Rounds alternate; prints
// figures (medians, and the cost of one turn for the desktop), asserts nothing. Runs on
// Qt's offscreen platform unless QT_QPA_PLATFORM names another.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "window/qt/Unit1.h"
#include "link/commands.h"
#include "bench/upgrade/line_time.h"
#include "bench/median.h"
#include "link/port.h"
#include "upgrade/upgrade.h"
#include "devsim/virtual_device.h"

namespace {

constexpr uint32_t Baud = 19200;
constexpr int Rounds = 5;

// One programming half: wall time and the tool's own delay against the line time.
struct Timing {
  double ratio = 0;      // wall time / line time; 0 when the half failed
  double toolShare = 0;  // the tool's own delay / line time
};

// Wakes the device with one wake-up line, then times the programming half, run by
// `half` through the window.
template <typename Half>
Timing TimedHalf(TForm1 &form, Half half) {
  devsim::Options options;
  options.baud = Baud;
  devsim::VirtualDevice device(options);
  if (!device.Start()) {
    std::fprintf(stderr, "device: %s\n", device.Error().c_str());
    return {};
  }
  SelectPort(device.PortPath());
  if (PortHandle < 0) return {};
  SendFlashRequest();
  for (int i = 0; i < 500 && !device.InBootloader(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the firmware's answer pass
  QCoreApplication::processEvents();

  const auto before = device.Transcript();
  const double since = before.empty() ? 0 : before.back().seconds;
  const auto start = std::chrono::steady_clock::now();
  half(form);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool ok = form.Label1->text() == QString::fromLatin1(ProgrammingSuccessText);
  device.WaitForClosingRequest(3000);
  const std::vector<devsim::Event> transcript = device.Transcript();
  const double lineSeconds = bench::CountLineBytes(transcript, since).Seconds(Baud);
  SelectPort("");
  if (!ok) return {};
  return {seconds / lineSeconds, bench::ToolDelaySeconds(transcript, since, Baud) / lineSeconds};
}

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  PrepareStartUp();
  TApplication app(argc, argv);
  ConfigureApplication(app);
  TForm1 form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;

  // As the start timer runs it: the window answers the desktop while it holds the thread.
  auto answering = [](TForm1 &window) {
    window.ArmStartTimer();
    window.Timer1Timer();
  };
  // The same half with the window as its view, but not held as a handler of the window:
  // the status line and bar are redrawn and nothing else is handled (as before the window
  // answered the desktop).
  auto redrawOnly = [](TForm1 &window) {
    window.ArmStartTimer();
    OnStartTimer();
  };
  // Each turn for the desktop wakes the event dispatcher at least once.
  long wakes = 0;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, [&wakes] { ++wakes; });
  std::vector<double> withAnswers, without, toolWithAnswers, toolWithout;
  long wakesAnswering = 0, wakesRedrawOnly = 0;
  for (int round = 0; round < Rounds; ++round) {
    wakes = 0;
    const Timing plain = TimedHalf(form, redrawOnly);
    wakesRedrawOnly += wakes;
    wakes = 0;
    const Timing answered = TimedHalf(form, answering);
    wakesAnswering += wakes;
    if (plain.ratio == 0 || answered.ratio == 0) {
      std::printf("a run did not succeed\n");
      return 1;
    }
    without.push_back(plain.ratio);
    withAnswers.push_back(answered.ratio);
    toolWithout.push_back(plain.toolShare);
    toolWithAnswers.push_back(answered.toolShare);
    std::printf("round %d: ratio wall / line limit  redraw only %.4f  answering the desktop %.4f"
                "  (tool's own delay %.2f %% / %.2f %%)\n",
                round + 1, plain.ratio, answered.ratio, plain.toolShare * 100, answered.toolShare * 100);
    std::fflush(stdout);
  }
  const double a = Median(without), b = Median(withAnswers);
  const double ta = Median(toolWithout), tb = Median(toolWithAnswers);
  std::printf("\npaced at %u baud, programming half through the window (median of %d rounds):\n", Baud, Rounds);
  std::printf("  redraw only             ratio %.4f  tool's own delay %.2f %% of the limit\n", a, ta * 100);
  std::printf("  answering the desktop   ratio %.4f  tool's own delay %.2f %% of the limit\n", b, tb * 100);
  std::printf("  difference              %+.2f %% of the limit in the ratio, %+.2f %% in the tool's own delay"
              " (goal within 0.5 %%)\n",
              (b - a) * 100, (tb - ta) * 100);

  // What one turn for the desktop costs when nothing is pending, as most turns find it.
  constexpr int Turns = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < Turns; ++i)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::X11ExcludeTimers, 20);
  const double turnSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / Turns;
  std::printf("  one turn for the desktop with nothing pending: %.1f us; at most one per 50 ms of the half,\n"
              "  i.e. at most %.3f %% of its time\n",
              turnSeconds * 1e6, turnSeconds / 0.050 * 100);
  std::printf("  dispatcher wake-ups per half (device set-up included): %ld answering, %ld redraw only\n",
              wakesAnswering / Rounds, wakesRedrawOnly / Rounds);
  return 0;
}
