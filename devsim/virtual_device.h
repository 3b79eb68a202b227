// A virtual Vantor device on a pseudo-terminal: the running firmware, which hands over to
// the bootloader on the wake-up line, and the bootloader, which answers framed requests.
// Used in-process by the tests (it runs on a thread of its own) and by vantor2-devsim.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devsim/device_model.h"

namespace devsim {


// Faults, each reproducible from Options::seed. Counters are 1-based; 0 means off.
struct Faults {
  uint32_t dropReplyNth = 0;            // send no reply to the n-th well-formed request
  double dropReplyRate = 0;             // ... or to each with this probability
  uint32_t corruptChecksumNth = 0;      // the n-th reply carries a wrong checksum
  double corruptChecksumRate = 0;
  uint32_t lateReplyNth = 0;            // the n-th reply comes after the tool's read time-out
  uint32_t lateReplyMs = 400;           // how late
  uint32_t strayBytesNth = 0;           // stray bytes (lone 0x0F among them) before the n-th reply
  uint32_t splitReplyNth = 0;           // the n-th reply is split by pauses shorter than the time-out
  uint32_t splitPauseMs = 150;
  uint32_t silentMidReplyNth = 0;       // the n-th reply stops halfway; the bootloader then goes on
  uint32_t oversizeReplyNth = 0;        // the n-th reply holds more than 256 bytes
  uint32_t hangUpAfter = 0;             // close the line after n requests (n-th gets no reply)
  int versionReplyLength = 4;           // payload bytes of the version reply
  bool ignoreWakeUp = false;            // stay in the running firmware
  uint32_t stopAtEraseNth = 0;          // stop answering from the n-th erase request on
  uint32_t loseRequestNth = 0;          // the n-th well-formed request is lost on the line: the
                                        // device never sees it (not counted, not done, no reply)
  // An exchange is a request and the copies of it that follow it unchanged (the tool's
  // repeats); exchanges count from 1 in the order the device sees them.
  uint32_t slowExchangeNth = 0;         // every copy of the n-th exchange is answered ...
  uint32_t slowMs = 400;                // ... this long after that copy came in; the device
                                        // goes on reading meanwhile
  uint32_t duplicateReplyNth = 0;       // the reply to the n-th request is sent twice in a row
};

struct Event;

struct Options {
  uint32_t handoverMs = 100;   // from the wake-up line to the bootloader listening
  uint32_t baud = 0;           // 0: unpaced; else take 10 bits per byte at this rate
  uint64_t seed = 1;
  bool firmwareAnswers = true; // the running firmware answers the wake-up line with some text
  Faults faults;
  // Called on the device's thread for each transcript line as it happens (optional).
  std::function<void(const Event &)> onEvent;
};

// One line of the transcript.
struct Event {
  enum Kind { WakeUpLine, Request, Reply, MalformedFrame, Note } kind;
  double seconds;                 // since Start()
  std::vector<uint8_t> bytes;     // decoded payload (requests, replies), the line (wake-up)
  std::string text;               // a readable rendering
  // Requests and wake-up lines: when their first and last byte came in. Replies: when
  // their first and last byte were written. Seconds since Start(); 0 for other kinds.
  double firstByteSeconds = 0;
  double lastByteSeconds = 0;
};

struct Summary {
  uint32_t wakeUpLines = 0;
  uint32_t requestsByCommand[256] = {};
  uint32_t malformedFrames = 0;
  uint32_t repliesSent = 0;
};

class VirtualDevice {
public:
  explicit VirtualDevice(const Options &options);
  ~VirtualDevice();  // stops the thread, closes the line
  VirtualDevice(const VirtualDevice &) = delete;
  VirtualDevice &operator=(const VirtualDevice &) = delete;

  // Opens the pty pair (raw) and starts the device's thread. False (with Error()) on failure.
  bool Start();
  void Stop();
  const std::string &PortPath() const;   // the tool's end, e.g. /dev/pts/5
  const std::string &Error() const;

  // Snapshots, safe to call while the device runs.
  std::vector<uint8_t> ProgramMemory() const;   // ProgramMemorySize bytes
  std::vector<uint8_t> Eeprom() const;          // EepromSize bytes
  std::vector<uint8_t> InitialProgramMemory() const;  // the older firmware it started with
  std::vector<uint8_t> InitialEeprom() const;
  std::vector<Event> Transcript() const;
  Summary GetSummary() const;
  bool InBootloader() const;
  // Blocks until the closing request was answered or the time-out passed; true if it was.
  bool WaitForClosingRequest(int timeoutMs) const;
  // Program memory and EEPROM (at 0xF00000) as Intel HEX text.
  std::string DumpHex() const;
  // Writes outside program memory (e.g. 0xF000xx with the program-memory command), in
  // arrival order: address and data bytes. They change no memory.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> OtherWrites() const;
  // True once the line was closed by the hang-up fault (the device then stays silent).
  bool LineClosed() const;
  // The Event as one readable line, "[  12.345] text".
  static std::string FormatEvent(const Event &event);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
