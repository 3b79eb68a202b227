// Many virtual Vantor devices in one process, for benchmarks that measure the tool and not
// the devices: each on a pseudo-terminal of its own, served by a few event loops (epoll), each
// loop on a thread of its own with up to linesPerLoop lines, each line paced at its rate. (Each
// byte a paced line sends is a write of its own, and each write hands the byte over to the
// tool's end through the kernel's work queue: one loop for 128 lines fell a millisecond and
// more behind its lines' pace, which the tool's figures then carried.) Each is the same device as VirtualDevice (the
// device model and framing of device_model.h and frame.h): the running firmware that hands
// over on the wake-up line, then the bootloader. No faults, no transcript.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

struct BenchDevicesOptions {
  uint32_t baud = 19200;      // 10 bits a byte at this rate; 0: unpaced
  uint32_t handoverMs = 100;  // from the wake-up line to the bootloader listening
  uint64_t seed = 1;          // the older firmware each device starts with
  uint32_t linesPerLoop = 32; // lines served by one event loop, each loop on a thread of its own
};

class BenchDevices {
public:
  BenchDevices(int count, const BenchDevicesOptions &options = {});
  ~BenchDevices();  // stops the loop, closes the lines
  BenchDevices(const BenchDevices &) = delete;
  BenchDevices &operator=(const BenchDevices &) = delete;

  // Opens the pty pairs (raw) and starts the loop's thread. False (with Error()) on failure.
  bool Start();
  void Stop();
  int Count() const;
  const std::string &PortPath(int index) const;  // the tool's end of device `index`
  const std::string &Error() const;

  // Snapshots, safe while the loop runs.
  std::vector<uint8_t> ProgramMemory(int index) const;
  std::vector<uint8_t> Eeprom(int index) const;
  uint32_t RequestsSeen(int index) const;  // well-formed requests, repeats included
  bool ClosingAnswered(int index) const;   // the closing request's reply is on the line
  // Bytes the device has written to its line (firmware answers and replies).
  uint64_t BytesSent(int index) const;
  // When the device read the first byte from the tool (its first wake-up line); the epoch when
  // none has come yet.
  std::chrono::steady_clock::time_point FirstByteAt(int index) const;
  // When the closing request's reply was out on the line (its last byte written); the epoch
  // when it is not yet.
  std::chrono::steady_clock::time_point ClosingAnsweredAt(int index) const;
  // Blocks until every device has answered its closing request, or the time-out passed.
  bool WaitForAllClosing(int timeoutMs) const;

  // How timely the loop and the tool were, over all the lines, in microseconds: for the
  // benchmark's account of where an exchange's time goes. Read once the loop has stopped
  // (empty while it runs).
  struct Times {
    // Per reply: how long after its last byte was due the loop wrote it (the device's own
    // lateness, which the tool cannot help).
    std::vector<uint32_t> replyEndLateUs;
    // Per write: how long after its first byte was due the loop wrote it.
    std::vector<uint32_t> writeLateUs;
    // Per reply: from the write of its last byte to the read of the next request's first
    // byte (the tool's turnaround, the pseudo-terminal's hand-over both ways included).
    std::vector<uint32_t> turnaroundUs;
    // Per wake-up of the loop by its timer: how long after the time it asked for.
    std::vector<uint32_t> timerLateUs;
    uint64_t wakes = 0;         // returns from the loops' waits
    uint64_t busyNs = 0;        // the loops' time between their waits
    uint32_t loops = 0;
  };
  Times TakeTimes();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
