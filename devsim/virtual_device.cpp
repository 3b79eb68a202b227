// The virtual device: one thread that owns the master side of a pseudo-terminal pair and
// plays the running firmware and the bootloader behind it.

#include "devsim/virtual_device.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "devsim/frame.h"

namespace devsim {

namespace {

using Clock = std::chrono::steady_clock;

// The tool's read time-out: a frame that stops for longer than this is abandoned, as the
// tool's receiver abandons one.
constexpr auto InterByteTimeout = std::chrono::milliseconds(280);
constexpr size_t OversizePayload = 300;

enum class Mode { Firmware, Handover, Bootloader, Closed };

std::string Hex(const uint8_t *data, size_t length, size_t limit = 24) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < length && i < limit; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
    out += buf;
  }
  if (length > limit) out += " ... (" + std::to_string(length) + " bytes)";
  return out;
}
std::string Hex(const std::vector<uint8_t> &v, size_t limit = 24) { return Hex(v.data(), v.size(), limit); }

std::string Addr(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%06X", a);
  return buf;
}


double Unit(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

void AppendHexRecord(std::string &out, uint16_t address, uint8_t type, const uint8_t *data, size_t length) {
  char buf[8];
  uint8_t sum = static_cast<uint8_t>(length + (address >> 8) + (address & 0xFF) + type);
  std::snprintf(buf, sizeof buf, ":%02X", static_cast<unsigned>(length));
  out += buf;
  std::snprintf(buf, sizeof buf, "%04X", address);
  out += buf;
  std::snprintf(buf, sizeof buf, "%02X", type);
  out += buf;
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    out += buf;
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  std::snprintf(buf, sizeof buf, "%02X\n", static_cast<uint8_t>(0x100 - sum));
  out += buf;
}

}  // namespace

struct VirtualDevice::Impl {
  explicit Impl(const Options &o)
      : opt(o), memory(o.seed), pm0(memory.program), ee0(memory.eeprom), faultRng(o.seed ^ 0x9E3779B97F4A7C15ull) {
    if (opt.baud) byteTime = std::chrono::nanoseconds(10'000'000'000ll / opt.baud);
  }

  Options opt;
  std::string path, error;
  int master = -1, slave = -1, wakeRead = -1, wakeWrite = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<Mode> mode{Mode::Firmware};
  Clock::time_point t0 = Clock::now();
  std::chrono::nanoseconds byteTime{0};

  // Shared with the snapshot accessors.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  DeviceMemory memory;                  // the older firmware derived from the seed, then the upgrade's work
  const std::vector<uint8_t> pm0, ee0;  // as it started
  std::vector<Event> events;
  Summary summary;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> other;
  bool closingAnswered = false;
  bool lineClosed = false;

  // The device thread's own state.
  std::mt19937_64 faultRng;
  FrameReceiver rx;
  WakeUpMatcher wakeUp;
  Clock::time_point wakeFirst{}, handoverEnd{}, rxLine{}, txLine{}, lastArrival{}, frameFirst{};
  Clock::time_point answerFrom{};  // paced: the arrival of what the next burst answers
  uint32_t requestNo = 0, eraseNo = 0, arrivedNo = 0, exchangeNo = 0;
  std::vector<uint8_t> lastRequest;  // the payload of the last request seen (exchanges)
  bool mute = false;  // stopped answering (stop-at-erase fault)
  // Replies of a slow exchange, written once they are due while the device goes on reading.
  struct HeldReply {
    Clock::time_point due;
    std::vector<uint8_t> payload, frame;
    std::string who, notes;
    bool closing;
  };
  std::deque<HeldReply> held;

  double Sec(Clock::time_point t) const { return std::chrono::duration<double>(t - t0).count(); }

  // Adds an event to the transcript and the summary; mu must be held.
  void PushLocked(const Event &e) {
    switch (e.kind) {
      case Event::WakeUpLine: ++summary.wakeUpLines; break;
      case Event::MalformedFrame: ++summary.malformedFrames; break;
      case Event::Reply: ++summary.repliesSent; break;
      case Event::Request: ++summary.requestsByCommand[e.bytes.empty() ? 0 : e.bytes[0]]; break;
      case Event::Note: break;
    }
    events.push_back(e);
  }

  void Record(Event::Kind kind, std::string text, std::vector<uint8_t> bytes = {}, double first = 0,
              double last = 0) {
    Event e{kind, Sec(Clock::now()), std::move(bytes), std::move(text), first, last};
    {
      std::lock_guard<std::mutex> lock(mu);
      PushLocked(e);
    }
    if (opt.onEvent) opt.onEvent(e);
  }

  // Waits until the deadline; false when the device is being stopped. One sleep, no
  // spinning: a wake-up that comes late is made up for by the paced writes, which then put
  // every byte that is due on the line in one call.
  bool WaitUntil(Clock::time_point deadline) {
    for (;;) {
      if (stopping) return false;
      const auto now = Clock::now();
      if (now >= deadline) return true;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
      timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      pollfd p{wakeRead, POLLIN, 0};
      if (ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN)) return false;
    }
  }

  // Writes bytes on the line, at line speed when paced. Returns false when the line or the
  // device went away. first/last: when the first and last byte went out. atLastByte runs
  // with mu held right after the last byte was written, so that whoever has seen that byte
  // also sees what atLastByte records.
  bool WriteRaw(const uint8_t *data, size_t length, Clock::time_point *first = nullptr,
                Clock::time_point *last = nullptr,
                const std::function<void(Clock::time_point)> &atLastByte = {}) {
    size_t done = 0;
    bool paced = false;
    // The bytes of one burst follow a fixed schedule, so late wake-ups do not add up. An
    // answer starts from the moment its request's last byte arrived, when the wait for
    // that moment has overshot by less than a byte's time.
    const auto now = Clock::now();
    const bool fromHint = answerFrom > txLine && answerFrom <= now && now - answerFrom < byteTime;
    txLine = std::max(txLine, fromHint ? answerFrom : now);
    answerFrom = {};
    // Paced: byte k of the burst is due one byte time after byte k-1, the first one byte
    // time after the burst starts. Each wake-up writes every byte that is due in one call,
    // so the line never runs faster than its rate and a late wake-up costs no extra calls.
    const Clock::time_point start = txLine;
    while (done < length) {
      size_t chunk = length - done;
      if (byteTime.count()) {
        const auto due = [&](size_t count) { return start + byteTime * static_cast<long>(count); };
        if (!paced) {
          if (!WaitUntil(due(done + 1))) return false;
          paced = true;
        }
        const auto elapsed = Clock::now() - start;
        const auto bytesDue = static_cast<size_t>(elapsed / byteTime);
        chunk = std::clamp<size_t>(bytesDue > done ? bytesDue - done : 1, 1, length - done);
      }
      const bool final = done + chunk == length;
      std::unique_lock<std::mutex> lock(mu, std::defer_lock);
      if (final && atLastByte) lock.lock();
      const ssize_t n = write(master, data + done, chunk);
      if (n > 0) {
        paced = false;
        const auto at = Clock::now();
        if (done == 0 && first) *first = at;
        done += static_cast<size_t>(n);
        if (byteTime.count()) txLine = start + byteTime * static_cast<long>(done);
        if (done == length) {
          if (last) *last = at;
          if (atLastByte) atLastByte(at);
        }
        continue;
      }
      if (lock.owns_lock()) lock.unlock();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The tool is not reading: wait for room, but stay stoppable.
        pollfd p[2] = {{master, POLLOUT, 0}, {wakeRead, POLLIN, 0}};
        if (poll(p, 2, 100) > 0 && (p[1].revents & POLLIN)) return false;
        if (stopping) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void HangUp() {
    {
      std::lock_guard<std::mutex> lock(mu);
      lineClosed = true;
    }
    cv.notify_all();
    mode = Mode::Closed;
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    master = slave = -1;
    Record(Event::Note, "line closed (hang-up)");
  }

  void EnterBootloader() {
    mode = Mode::Bootloader;
    rx.Reset();
    Record(Event::Note, "bootloader listening");
  }

  // The wake-up line matcher runs over every byte.
  bool MatchWakeUp(uint8_t b, Clock::time_point arrival) {
    if (b == static_cast<uint8_t>(WakeUpText[0])) wakeFirst = arrival;  // a line can only begin there
    return wakeUp.Push(b);
  }

  void OnWakeUpLine(Clock::time_point arrival) {
    const std::vector<uint8_t> line(WakeUpText, WakeUpText + WakeUpLength);
    const Mode m = mode;
    std::string what = "wake-up line";
    if (m == Mode::Firmware && opt.faults.ignoreWakeUp) what += " (ignored: firmware stays running)";
    if (m == Mode::Handover) what += " (dropped during the hand-over)";
    if (m == Mode::Bootloader) what += " (bootloader: dropped by its hunt)";
    Record(Event::WakeUpLine, what, line, Sec(wakeFirst), Sec(arrival));
    if (m != Mode::Firmware || opt.faults.ignoreWakeUp) return;
    if (!WaitUntil(arrival)) return;
    answerFrom = arrival;
    if (opt.firmwareAnswers) {
      const auto *text = reinterpret_cast<const uint8_t *>(FirmwareAnswerText);
      Clock::time_point first{}, last{};
      if (!WriteRaw(text, FirmwareAnswerLength, &first, &last)) return;
      Record(Event::Note, "firmware answers \"VANTX going to bootloader\"",
             std::vector<uint8_t>(text, text + FirmwareAnswerLength), Sec(first), Sec(last));
    }
    handoverEnd = Clock::now() + std::chrono::milliseconds(opt.handoverMs);
    mode = Mode::Handover;
    Record(Event::Note, "hand-over to the bootloader in " + std::to_string(opt.handoverMs) + " ms");
  }

  void OnByte(uint8_t b, Clock::time_point arrival) {
    const bool wake = MatchWakeUp(b, arrival);
    if (mode == Mode::Handover && arrival >= handoverEnd) EnterBootloader();
    if (mode != Mode::Bootloader) {
      if (wake) OnWakeUpLine(arrival);
      lastArrival = arrival;
      return;
    }
    if (wake) OnWakeUpLine(arrival);
    if (rx.FrameStarted() && arrival - lastArrival > InterByteTimeout && rx.Reset())
      Record(Event::MalformedFrame, "frame abandoned: no byte for 280 ms");
    const bool wasIn = rx.InFrame();
    const Clock::time_point previous = lastArrival;
    lastArrival = arrival;
    const auto result = rx.Push(b);
    if (!wasIn && rx.InFrame()) frameFirst = previous;  // the first byte of the start pair
    switch (result) {
      case FrameReceiver::Result::None: break;
      case FrameReceiver::Result::Frame:
        if (!WaitUntil(arrival)) return;
        answerFrom = arrival;
        OnFrame(rx.Stored(), arrival);
        break;
      case FrameReceiver::Result::BadSum:
        Record(Event::MalformedFrame, "frame with a bad checksum: " + Hex(rx.Stored()), rx.Stored(),
               Sec(frameFirst), Sec(arrival));
        break;
      case FrameReceiver::Result::Overflow:
        Record(Event::MalformedFrame, "frame longer than 256 bytes abandoned");
        break;
      case FrameReceiver::Result::Abandoned:
        Record(Event::MalformedFrame, "frame abandoned: restarted by an unescaped 0x0F");
        break;
    }
  }

  void OnFrame(const std::vector<uint8_t> &stored, Clock::time_point arrival) {
    std::vector<uint8_t> p(stored.begin(), stored.end() - (stored.empty() ? 0 : 1));
    if (p.empty()) {
      Record(Event::Note, "empty frame (no request)");
      return;
    }
    if (opt.faults.loseRequestNth != 0 && ++arrivedNo == opt.faults.loseRequestNth) {
      Record(Event::Note, "a request was lost on the line: " + Hex(p));
      return;
    }
    const uint32_t n = ++requestNo;
    if (p != lastRequest) {
      ++exchangeNo;
      lastRequest = p;
    }
    const uint8_t cmd = p[0];
    static const char *const kinds[] = {"version", "write program memory", "erase", "write EEPROM",
                                        "closing request", "third write kind", "unknown command"};
    std::string text = "request #" + std::to_string(n) + ": ";
    // The effect on memory waits until the faults below have had their say.
    RequestKind kind = RequestKind::Unknown;
    switch (cmd) {
      case 0x00: kind = RequestKind::Version; break;
      case 0x02: kind = RequestKind::WriteProgram; break;
      case 0x03: kind = RequestKind::Erase; break;
      case 0x05: kind = RequestKind::WriteEeprom; break;
      case 0x06: kind = RequestKind::Closing; break;
      case 0x07: kind = RequestKind::ThirdWrite; break;
      default: break;
    }
    const bool closing = kind == RequestKind::Closing;
    text += kinds[static_cast<int>(kind)];
    text += " " + Hex(p);
    Record(Event::Request, text, p, Sec(frameFirst), Sec(arrival));

    if (opt.faults.hangUpAfter && n >= opt.faults.hangUpAfter) {
      HangUp();
      return;
    }
    if (cmd == 0x03 && opt.faults.stopAtEraseNth && ++eraseNo >= opt.faults.stopAtEraseNth && !mute) {
      mute = true;
      Record(Event::Note, "stops answering from this erase request on");
    }
    if (mute) {
      Record(Event::Note, "not answering request #" + std::to_string(n));
      return;
    }

    std::vector<uint8_t> reply;
    std::string effect;
    bool answer = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      const RequestResult &r = memory.Handle(p.data(), p.size(), opt.faults.versionReplyLength);
      if (r.answered) reply.assign(r.reply.begin(), r.reply.begin() + static_cast<long>(r.replyLength));
      if (r.answered && r.kind == RequestKind::Erase) {
        effect = std::to_string(r.changed) + " bytes at " + Addr(r.address) + " erased";
      } else if (r.answered && r.kind == RequestKind::WriteProgram && r.outsideCount > 0) {
        const auto from = p.begin() + 5 + r.outsideIndex;
        other.emplace_back(r.outsideAt, std::vector<uint8_t>(from, from + r.outsideCount));
        effect = std::to_string(r.outsideCount) + " bytes at " + Addr(r.outsideAt) + " outside program memory, recorded";
      } else if (r.answered && r.kind == RequestKind::WriteProgram) {
        effect = std::to_string(p.size() - 5) + " bytes written at " + Addr(r.address);
      } else if (r.answered && r.kind == RequestKind::WriteEeprom) {
        effect = std::to_string(r.changed) + " EEPROM bytes written at " + Addr(r.address & 0xFF);
      }
      answer = r.answered;
    }
    if (!answer) {
      Record(Event::Note, "no reply to request #" + std::to_string(n) + " (not understood)");
      return;
    }
    if (!effect.empty()) Record(Event::Note, effect);
    SendReply(reply, n, closing, arrival);
    if (closing) {
      // Also when the reply was lost on its way: the device has done its part.
      {
        std::lock_guard<std::mutex> lock(mu);
        closingAnswered = true;
        mode = Mode::Firmware;
      }
      cv.notify_all();
      wakeUp.Reset();
      rx.Reset();
      Record(Event::Note, "firmware running again");
    }
  }

  std::vector<uint8_t> StrayBytes() {
    // Noise with lone 0x0F bytes, never two in a row, and not ending in one, so the hunt
    // drops it all.
    std::vector<uint8_t> s{0x55, 0x0F, 0x41};
    const int extra = 2 + static_cast<int>(faultRng() % 5);
    for (int i = 0; i < extra; ++i) {
      uint8_t b = static_cast<uint8_t>(faultRng());
      if (b == FrameStart) b = 0x3F;
      s.push_back(b);
    }
    s.insert(s.end(), {0x0F, 0x0D, 0x0A});
    return s;
  }

  // Writes one reply frame; its record, and for the closing request the return to the
  // firmware, take effect together with its last byte. False when the line went away.
  bool Transmit(const std::vector<uint8_t> &frame, const std::vector<uint8_t> &payload, const std::string &text,
                bool closing) {
    Clock::time_point first{}, last{};
    Event ev;
    bool sent = false;
    const std::function<void(Clock::time_point)> done = [&](Clock::time_point t) {
      ev = Event{Event::Reply, Sec(t), payload, text, Sec(first), Sec(t)};
      PushLocked(ev);
      if (closing) {
        closingAnswered = true;
        mode = Mode::Firmware;
      }
      sent = true;
    };
    const bool ok = WriteRaw(frame.data(), frame.size(), &first, &last, done);
    if (ok && sent && opt.onEvent) opt.onEvent(ev);
    return ok;
  }

  // Writes the held replies that are due.
  void SendHeldReplies() {
    while (!held.empty() && held.front().due <= Clock::now() && mode != Mode::Closed && !stopping) {
      const HeldReply reply = held.front();
      held.pop_front();
      if (!Transmit(reply.frame, reply.payload, reply.who + ": " + Hex(reply.payload) + reply.notes, reply.closing))
        return;
    }
  }

  void SendReply(std::vector<uint8_t> payload, uint32_t n, bool closing, Clock::time_point arrival) {
    const Faults &f = opt.faults;
    // Both draws happen for every reply, so the fault pattern depends on the seed only.
    const double dropDraw = Unit(faultRng), corruptDraw = Unit(faultRng);
    const std::string who = "reply to #" + std::to_string(n);
    if (f.dropReplyNth == n || (f.dropReplyRate > 0 && dropDraw < f.dropReplyRate)) {
      Record(Event::Note, who + " dropped");
      return;
    }
    std::string notes;
    const bool corrupt = f.corruptChecksumNth == n || (f.corruptChecksumRate > 0 && corruptDraw < f.corruptChecksumRate);
    if (corrupt) notes += ", wrong checksum";
    if (f.oversizeReplyNth == n) {
      for (size_t i = payload.size(); i < OversizePayload; ++i) payload.push_back(static_cast<uint8_t>(0x40 + i % 32));
      notes += ", oversize";
    }
    std::vector<uint8_t> frame = EncodeFrame(payload, corrupt ? 1 : 0);
    if (f.strayBytesNth == n) {
      auto s = StrayBytes();
      frame.insert(frame.begin(), s.begin(), s.end());
      notes += ", " + std::to_string(s.size()) + " stray bytes first";
    }
    if (f.slowExchangeNth != 0 && exchangeNo == f.slowExchangeNth) {
      // Held, so that the copies that come meanwhile are read and held in their turn. A copy
      // whose reply is also late comes that much later still, after the copies behind it.
      uint32_t ms = f.slowMs;
      notes += ", " + std::to_string(f.slowMs) + " ms after its request (slow exchange)";
      if (f.lateReplyNth == n) {
        ms += f.lateReplyMs;
        notes += ", " + std::to_string(f.lateReplyMs) + " ms late";
      }
      const HeldReply reply{arrival + std::chrono::milliseconds(ms), payload, frame, who, notes, closing};
      held.insert(std::upper_bound(held.begin(), held.end(), reply,
                                   [](const HeldReply &a, const HeldReply &b) { return a.due < b.due; }),
                  reply);
      Record(Event::Note, who + " held for " + std::to_string(ms) + " ms");
      return;
    }
    if (f.lateReplyNth == n) {
      notes += ", " + std::to_string(f.lateReplyMs) + " ms late";
      if (!WaitUntil(Clock::now() + std::chrono::milliseconds(f.lateReplyMs))) return;
    }
    Clock::time_point first{}, last{};
    Event ev;
    bool sent = false;
    // The reply's record, and for the closing request the return to the firmware, take
    // effect together with the reply's last byte.
    const std::function<void(Clock::time_point)> done = [&](Clock::time_point t) {
      ev = Event{Event::Reply, Sec(t), payload, who + ": " + Hex(payload) + notes, Sec(first), Sec(t)};
      PushLocked(ev);
      if (closing) {
        closingAnswered = true;
        mode = Mode::Firmware;
      }
      sent = true;
    };
    bool ok;
    if (f.silentMidReplyNth == n) {
      notes += ", stops halfway";
      ok = WriteRaw(frame.data(), frame.size() / 2, &first, &last, done);
    } else if (f.splitReplyNth == n) {
      notes += ", split by " + std::to_string(f.splitPauseMs) + " ms pauses";
      const size_t cut1 = std::max<size_t>(1, frame.size() / 3), cut2 = std::max(cut1 + 1, 2 * frame.size() / 3);
      Clock::time_point f2{}, l1{};
      ok = WriteRaw(frame.data(), cut1, &first, &l1) &&
           WaitUntil(Clock::now() + std::chrono::milliseconds(f.splitPauseMs)) &&
           WriteRaw(frame.data() + cut1, cut2 - cut1, &f2, &l1) &&
           WaitUntil(Clock::now() + std::chrono::milliseconds(f.splitPauseMs)) &&
           WriteRaw(frame.data() + cut2, frame.size() - cut2, &f2, &last, done);
    } else if (f.duplicateReplyNth == n && !byteTime.count()) {
      // A line without time carries the two copies together, as a real line carries two
      // frames sent back to back: one write, so that no pause of this thread can come
      // between them.
      std::vector<uint8_t> twice = frame;
      twice.insert(twice.end(), frame.begin(), frame.end());
      Event again;
      ok = WriteRaw(twice.data(), twice.size(), &first, &last, [&](Clock::time_point t) {
        done(t);
        again = Event{Event::Reply, Sec(t), payload, who + ": " + Hex(payload) + notes + ", sent again", Sec(first),
                      Sec(t)};
        PushLocked(again);
      });
      if (ok && sent && opt.onEvent) {
        opt.onEvent(ev);
        opt.onEvent(again);
      }
      return;
    } else {
      ok = WriteRaw(frame.data(), frame.size(), &first, &last, done);
    }
    if (ok && sent && opt.onEvent) opt.onEvent(ev);
    if (ok && f.duplicateReplyNth == n) Transmit(frame, payload, who + ": " + Hex(payload) + notes + ", sent again", false);
  }

  void Run() {
    // Paced bytes wait a fraction of a millisecond each; the default 50 us timer slack
    // would stretch every one of those waits.
    if (byteTime.count()) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    uint8_t buf[4096];
    while (!stopping && mode != Mode::Closed) {
      int timeout = 200;
      const auto now0 = Clock::now();
      auto until = [&](Clock::time_point t) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now0).count();
        timeout = std::clamp<int>(static_cast<int>(ms), 0, timeout);
      };
      if (mode == Mode::Handover) until(handoverEnd);
      if (mode == Mode::Bootloader && rx.FrameStarted()) until(lastArrival + InterByteTimeout + std::chrono::milliseconds(1));
      if (!held.empty()) until(held.front().due);
      pollfd p[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      const int r = poll(p, 2, timeout);
      if (r < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) break;
      SendHeldReplies();
      const auto now = Clock::now();
      if (mode == Mode::Handover && now >= handoverEnd) EnterBootloader();
      if (mode == Mode::Bootloader && rx.FrameStarted() && now - lastArrival > InterByteTimeout && rx.Reset())
        Record(Event::MalformedFrame, "frame abandoned: no byte for 280 ms");
      if (p[0].revents & POLLIN) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
          const auto readAt = Clock::now();
          for (ssize_t i = 0; i < n && mode != Mode::Closed && !stopping; ++i) {
            auto arrival = readAt;
            if (byteTime.count()) arrival = rxLine = std::max(rxLine, readAt) + byteTime;
            OnByte(buf[i], arrival);
          }
        } else if (n < 0 && errno == EIO) {
          // No one has the tool's end open at this moment; it may be opened again.
          WaitUntil(Clock::now() + std::chrono::milliseconds(20));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          Record(Event::Note, std::string("line read failed: ") + std::strerror(errno));
          break;
        }
      } else if (p[0].revents & (POLLHUP | POLLERR)) {
        // No reader on the tool's side right now; do not spin.
        WaitUntil(Clock::now() + std::chrono::milliseconds(20));
      }
    }
  }
};

VirtualDevice::VirtualDevice(const Options &options) : impl_(std::make_unique<Impl>(options)) {}

VirtualDevice::~VirtualDevice() { Stop(); }

bool VirtualDevice::Start() {
  Impl &d = *impl_;
  if (d.thread.joinable() || d.master >= 0) {
    d.error = "already started";
    return false;
  }
  int m = -1, s = -1;
  if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
    d.error = std::string("openpty failed: ") + std::strerror(errno);
    return false;
  }
  termios t{};
  char name[256] = {};
  int fds[2] = {-1, -1};
  if (tcgetattr(s, &t) != 0 || (cfmakeraw(&t), tcsetattr(s, TCSANOW, &t)) != 0 ||
      ttyname_r(s, name, sizeof name) != 0 || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    d.error = std::string("setting up the pseudo-terminal failed: ") + std::strerror(errno);
    close(m);
    close(s);
    return false;
  }
  fcntl(m, F_SETFD, FD_CLOEXEC);
  fcntl(s, F_SETFD, FD_CLOEXEC);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  d.master = m;
  d.slave = s;
  d.wakeRead = fds[0];
  d.wakeWrite = fds[1];
  d.path = name;
  d.t0 = Clock::now();
  d.stopping = false;
  d.thread = std::thread([&d] { d.Run(); });
  return true;
}

void VirtualDevice::Stop() {
  Impl &d = *impl_;
  d.stopping = true;
  if (d.wakeWrite >= 0) {
    const uint8_t one = 1;
    [[maybe_unused]] ssize_t n = write(d.wakeWrite, &one, 1);
  }
  if (d.thread.joinable()) d.thread.join();
  for (int *fd : {&d.master, &d.slave, &d.wakeRead, &d.wakeWrite}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

const std::string &VirtualDevice::PortPath() const { return impl_->path; }
const std::string &VirtualDevice::Error() const { return impl_->error; }

std::vector<uint8_t> VirtualDevice::ProgramMemory() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->memory.program;
}
std::vector<uint8_t> VirtualDevice::Eeprom() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->memory.eeprom;
}
std::vector<uint8_t> VirtualDevice::InitialProgramMemory() const { return impl_->pm0; }
std::vector<uint8_t> VirtualDevice::InitialEeprom() const { return impl_->ee0; }
std::vector<Event> VirtualDevice::Transcript() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->events;
}
Summary VirtualDevice::GetSummary() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->summary;
}
bool VirtualDevice::InBootloader() const {
  std::lock_guard<std::mutex> lock(impl_->mu);  // see the mode together with the last reply
  return impl_->mode == Mode::Bootloader;
}
bool VirtualDevice::LineClosed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lineClosed;
}
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> VirtualDevice::OtherWrites() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->other;
}

bool VirtualDevice::WaitForClosingRequest(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [this] { return impl_->closingAnswered; });
}

std::string VirtualDevice::DumpHex() const {
  std::vector<uint8_t> pm, ee;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    pm = impl_->memory.program;
    ee = impl_->memory.eeprom;
  }
  std::string out;
  const uint8_t low[2] = {0x00, 0x00}, high[2] = {0x00, 0xF0};
  AppendHexRecord(out, 0, 0x04, low, 2);
  for (uint32_t a = 0; a < pm.size(); a += 16) AppendHexRecord(out, static_cast<uint16_t>(a), 0x00, &pm[a], 16);
  AppendHexRecord(out, 0, 0x04, high, 2);
  for (uint32_t a = 0; a < ee.size(); a += 16) AppendHexRecord(out, static_cast<uint16_t>(a), 0x00, &ee[a], 16);
  AppendHexRecord(out, 0, 0x01, nullptr, 0);
  return out;
}

std::string VirtualDevice::FormatEvent(const Event &e) {
  static const char *kinds[] = {"wake-up", "request", "reply", "malformed", "note"};
  char head[48];
  std::snprintf(head, sizeof head, "[%9.3f] %-9s ", e.seconds, kinds[e.kind]);
  return head + e.text;
}

}  // namespace devsim
