// Upgrade benchmark: prints figures, asserts nothing.
//
// 1. Against the virtual device paced at 19200 baud: the programming half's wall time,
//    the time the bytes that crossed the line in both directions need at that rate
//    (bytes x 10 / 19200 s), and their ratio. The tool's own cost shows as the ratio's
//    excess over 1.
// 2. Against the unpaced device: the tool's turnaround per exchange, from the device's
//    last reply byte to the first byte of the next request (median, 99th percentile).
// 3. The cost of dropping the waiting input, which goes before every request.
// 4. How long a byte takes to reach a reader that waits for it on a pseudo-terminal (from the
//    write to the port's read returning it): each paced exchange has two such hand-overs that
//    no tool can shorten, the reply's last byte to the tool and the request to the device.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "link/commands.h"
#include "image/embedded_image.h"
#include "upgrade/headless_view.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "bench/raw_pty.h"
#include "bench/upgrade/line_time.h"
#include "link/port.h"
#include "upgrade/upgrade.h"
#include "devsim/virtual_device.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[index];
}

struct Run {
  bool ok = false;
  double seconds = 0;  // the programming half
  std::vector<devsim::Event> transcript;
  double halfStart = 0;  // device clock at the start of the half
};

// The median time from writing one byte into a pseudo-terminal to the port's read of the other
// end returning it, the reader having waited for about 2 ms (as a tool waits for a paced byte).
double WakeUpLatencySeconds() {
  RawPty pty;
  if (!pty.ok()) return -1;
  const int32_t port = OpenComPort(pty.slavePath.c_str(), 19200, 280);
  if (port < 0) return -1;
  std::vector<double> latencies;
  for (int i = 0; i < 400; ++i) {
    Clock::time_point written{};
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const uint8_t b = 0x55;
      written = Clock::now();
      [[maybe_unused]] ssize_t n = write(pty.master, &b, 1);
    });
    uint8_t b = 0;
    const PortRead r = ReadPortByte(port, b);
    const Clock::time_point got = Clock::now();
    writer.join();
    if (r == PortRead::Byte) latencies.push_back(std::chrono::duration<double>(got - written).count());
  }
  CloseComPort(port);
  return latencies.empty() ? -1 : Percentile(latencies, 0.5);
}

// Wakes the device with one wake-up line, then times the programming half alone.
Run ProgrammingHalf(uint32_t baud) {
  Run run;
  devsim::Options options;
  options.baud = baud;
  devsim::VirtualDevice device(options);
  if (!device.Start()) {
    std::fprintf(stderr, "device: %s\n", device.Error().c_str());
    return run;
  }
  SelectPort(device.PortPath());
  if (PortHandle < 0) {
    std::fprintf(stderr, "port: %s\n", LastPortErrorText().c_str());
    return run;
  }
  SendFlashRequest();
  for (int i = 0; i < 500 && !device.InBootloader(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the firmware's answer pass

  HeadlessUpgradeView view;
  SetUpgradeView(&view);
  const auto before = device.Transcript();
  run.halfStart = before.empty() ? 0 : before.back().seconds;
  const Clock::time_point start = Clock::now();
  view.ArmStartTimer();
  OnStartTimer();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SetUpgradeView(nullptr);
  run.ok = view.Text() == ProgrammingSuccessText;
  device.WaitForClosingRequest(3000);
  run.transcript = device.Transcript();
  SelectPort("");
  return run;
}

}  // namespace

int main() {
  ImageTable.RecordCount = 0;
  LoadImageFromMemo(EmbeddedImageMemo{});
  std::printf("image: %d records, %d exchanges per upgrade\n", static_cast<int>(ImageTable.RecordCount),
              static_cast<int>(PlanUpgrade().exchanges));

  // --- paced at 19200 baud
  constexpr uint32_t baud = 19200;
  const Run paced = ProgrammingHalf(baud);
  if (!paced.ok) {
    std::printf("paced run did not succeed\n");
    return 1;
  }
  const bench::LineBytes line = bench::CountLineBytes(paced.transcript, paced.halfStart);
  const size_t toDevice = line.toDevice, fromDevice = line.fromDevice;
  const int exchanges = line.exchanges;
  const double lineSeconds = line.Seconds(baud);

  // Where the time goes, per exchange: the request on the line (device clock), the
  // device's answer delay, the reply on the line, and the tool's turnaround.
  double requestSpan = 0, answerDelay = 0, replySpan = 0, toolTurnaround = 0;
  const devsim::Event *lastRequest = nullptr, *lastReply = nullptr;
  for (const devsim::Event &e : paced.transcript) {
    if (e.seconds < paced.halfStart) continue;
    if (e.kind == devsim::Event::Request) {
      requestSpan += e.lastByteSeconds - e.firstByteSeconds;
      if (lastReply) toolTurnaround += e.firstByteSeconds - lastReply->lastByteSeconds;
      lastRequest = &e;
      lastReply = nullptr;
    } else if (e.kind == devsim::Event::Reply && lastRequest) {
      answerDelay += e.firstByteSeconds - lastRequest->lastByteSeconds;
      replySpan += e.lastByteSeconds - e.firstByteSeconds;
      lastReply = &e;
    }
  }
  std::printf("\npaced at %u baud, programming half (%d exchanges):\n", baud, exchanges);
  std::printf("  bytes on the line     %zu to the device + %zu from it = %zu\n", toDevice, fromDevice,
              toDevice + fromDevice);
  std::printf("  line-time limit       %.3f s\n", lineSeconds);
  std::printf("  wall time             %.3f s\n", paced.seconds);
  std::printf("  ratio wall / limit    %.4f  (%+.2f %%; target within 2 %%)\n", paced.seconds / lineSeconds,
              (paced.seconds / lineSeconds - 1) * 100);

  const double n = exchanges > 0 ? exchanges : 1;
  std::printf("  per exchange (means, device clock): request on the line %.3f ms, device answers after %.3f ms,\n"
              "    reply on the line %.3f ms, tool turnaround %.3f ms\n",
              requestSpan / n * 1e3, answerDelay / n * 1e3, replySpan / n * 1e3, toolTurnaround / n * 1e3);
  std::printf("    ideal for the mean frame sizes: request %.3f ms, reply %.3f ms\n",
              static_cast<double>(toDevice) / n * 10e3 / baud, static_cast<double>(fromDevice) / n * 10e3 / baud);
  // The device dates a request byte one byte time after it was written, so the tool's
  // own delay is the turnaround less one byte time.
  const double byteSeconds = 10.0 / baud;
  const double toolSeconds = toolTurnaround - byteSeconds * n;
  const double pacingExcess = (answerDelay - byteSeconds * n) +
                              (replySpan - (static_cast<double>(fromDevice) - n) * byteSeconds);
  std::printf("  the tool's own delay   %.3f s in all (%.2f %% of the limit)\n", toolSeconds,
              toolSeconds / lineSeconds * 100);
  std::printf("  device pacing overrun  %.3f s in all (%.2f %% of the limit; sleep overshoot of the simulator)\n",
              pacingExcess, pacingExcess / lineSeconds * 100);

  // --- unpaced: the tool's turnaround
  const Run fast = ProgrammingHalf(0);
  if (!fast.ok) {
    std::printf("unpaced run did not succeed\n");
    return 1;
  }
  std::vector<double> turnaround;
  double lastReplyEnd = -1;
  for (const devsim::Event &e : fast.transcript) {
    if (e.seconds < fast.halfStart) continue;
    if (e.kind == devsim::Event::Reply) lastReplyEnd = e.lastByteSeconds;
    if (e.kind == devsim::Event::Request && lastReplyEnd >= 0) {
      turnaround.push_back(e.firstByteSeconds - lastReplyEnd);
      lastReplyEnd = -1;
    }
  }
  std::printf("\nunpaced, programming half: %.3f s, %zu turnarounds measured\n", fast.seconds, turnaround.size());
  std::printf("  turnaround (last reply byte -> first byte of the next request)\n");
  std::printf("    median  %8.1f us\n", Percentile(turnaround, 0.5) * 1e6);
  std::printf("    99th    %8.1f us\n", Percentile(turnaround, 0.99) * 1e6);
  std::printf("    max     %8.1f us\n", Percentile(turnaround, 1.0) * 1e6);

  // --- the drop of waiting input that goes before every request
  devsim::VirtualDevice idle(devsim::Options{});
  if (idle.Start()) {
    SelectPort(idle.PortPath());
    constexpr int calls = 20000;
    uint32_t dropped = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) DiscardPortInput(PortHandle, &dropped);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("\ndropping the waiting input before a request: %.2f us per request (%d calls), %.1f ms per "
                "upgrade of %d exchanges\n",
                seconds / calls * 1e6, calls, seconds / calls * exchanges * 1e3, exchanges);
    SelectPort("");
  }
  const double wake = WakeUpLatencySeconds();
  if (wake >= 0) {
    std::printf("\na byte to a reader that waits for it (pseudo-terminal, write -> read returns): %.1f us median;\n"
                "  two such hand-overs per exchange make %.3f s per programming half (%.2f %% of the limit)\n",
                wake * 1e6, 2 * wake * exchanges, 2 * wake * exchanges / lineSeconds * 100);
  }
  return 0;
}
