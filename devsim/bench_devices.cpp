// Many virtual devices on a few event loops: each device is a small state machine (firmware,
// hand-over, bootloader) over the shared device model, with a queue of bytes to send that
// its loop writes as their times come, every byte that is due in one call.

#include "devsim/bench_devices.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "devsim/device_model.h"
#include "devsim/frame.h"

namespace devsim {

namespace {

using Clock = std::chrono::steady_clock;

// The tool's read time-out: a frame that stops for longer than this is abandoned.
constexpr auto InterByteTimeout = std::chrono::milliseconds(280);

enum class Mode { Firmware, Handover, Bootloader };

struct Line {
  explicit Line(uint64_t seed) : memory(seed) {}

  int master = -1, slave = -1;
  std::string path;
  Mode mode = Mode::Firmware;
  WakeUpMatcher wakeUp;
  FrameReceiver rx;
  DeviceMemory memory;  // guarded by Impl::mu
  uint32_t requests = 0;
  bool closingAnswered = false;
  uint64_t bytesSent = 0;              // guarded by Impl::mu
  Clock::time_point firstByteAt{};     // guarded by Impl::mu

  Clock::time_point handoverEnd{}, lastArrival{}, rxLine{};
  // What is still to be written: out[sent..]. out[sent] is due at nextDue, each further
  // byte one byte time later; txLine is when the last byte written was due.
  std::vector<uint8_t> out;
  size_t sent = 0;
  size_t closingEnd = 0;  // when not 0: the closing request's reply ends at this index
  size_t replyEnd = 0;    // when not 0: the bootloader's reply ends at this index
  Clock::time_point nextDue{}, txLine{}, retryAt{};
  Clock::time_point replyWrittenAt{};  // the last reply's end, while no request has come since
  Clock::time_point closingAt{};       // guarded by Impl::mu

  bool Pending() const { return sent < out.size(); }
};

// One event loop and the lines it serves, on a thread of its own.
struct Loop {
  std::vector<Line *> lines;
  std::thread thread;
  BenchDevices::Times times;  // its own; handed out once it has stopped
};

}  // namespace

struct BenchDevices::Impl {
  Impl(int count, const BenchDevicesOptions &o) : opt(o) {
    if (opt.baud) byteTime = std::chrono::nanoseconds(10'000'000'000ll / opt.baud);
    for (int i = 0; i < count; ++i) lines.emplace_back(std::make_unique<Line>(opt.seed));
  }

  BenchDevicesOptions opt;
  std::chrono::nanoseconds byteTime{0};
  std::vector<std::unique_ptr<Line>> lines;
  std::vector<std::unique_ptr<Loop>> loops;
  std::string error;
  int wakeRead = -1, wakeWrite = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  static uint32_t Micros(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us <= 0 ? 0 : us >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
  }

  // Queues bytes to go out no earlier than `from`, after whatever is queued already.
  void Queue(Line &l, const uint8_t *data, size_t length, Clock::time_point from) {
    if (!l.Pending()) {
      l.out.clear();
      l.sent = 0;
      l.closingEnd = 0;
      l.replyEnd = 0;
      l.nextDue = std::max(l.txLine, from) + byteTime;
    }
    l.out.insert(l.out.end(), data, data + length);
  }

  void EnterBootloader(Line &l) {
    l.mode = Mode::Bootloader;
    l.rx.Reset();
  }

  void OnFrame(Line &l, Clock::time_point arrival) {
    const std::vector<uint8_t> &stored = l.rx.Stored();
    if (stored.size() < 2) return;  // an empty frame: no request
    RequestResult result;
    {
      std::lock_guard<std::mutex> lock(mu);
      result = l.memory.Handle(stored.data(), stored.size() - 1);
      ++l.requests;
    }
    if (!result.answered) return;
    const std::vector<uint8_t> payload(result.reply.begin(), result.reply.begin() + static_cast<long>(result.replyLength));
    const std::vector<uint8_t> frame = EncodeFrame(payload);
    Queue(l, frame.data(), frame.size(), arrival);
    if (result.kind == RequestKind::Closing) l.closingEnd = l.out.size();
    else l.replyEnd = l.out.size();
  }

  void OnByte(Line &l, uint8_t b, Clock::time_point arrival) {
    const bool wake = l.wakeUp.Push(b);
    if (l.mode == Mode::Handover && arrival >= l.handoverEnd) EnterBootloader(l);
    if (wake && l.mode == Mode::Firmware) {
      const auto *text = reinterpret_cast<const uint8_t *>(FirmwareAnswerText);
      Queue(l, text, FirmwareAnswerLength, arrival);
      const auto answered = l.nextDue + byteTime * static_cast<long>(l.out.size() - l.sent - 1);
      l.handoverEnd = answered + std::chrono::milliseconds(opt.handoverMs);
      l.mode = Mode::Handover;
    }
    if (l.mode != Mode::Bootloader) {
      l.lastArrival = arrival;
      return;
    }
    if (l.rx.FrameStarted() && arrival - l.lastArrival > InterByteTimeout) l.rx.Reset();
    l.lastArrival = arrival;
    if (l.rx.Push(b) == FrameReceiver::Result::Frame) OnFrame(l, arrival);
  }

  // Takes what the tool has written to the line, which the loop's wait reported at `seenAt`:
  // the bytes were there by then, however long the loop took to come to this line.
  void ReadLine(Line &l, BenchDevices::Times &times, Clock::time_point seenAt) {
    uint8_t buf[4096];
    const ssize_t n = read(l.master, buf, sizeof buf);
    if (n <= 0) return;
    if (l.replyWrittenAt != Clock::time_point{} && l.mode == Mode::Bootloader)
      times.turnaroundUs.push_back(Micros(seenAt - l.replyWrittenAt));
    l.replyWrittenAt = {};
    if (l.firstByteAt == Clock::time_point{}) {
      std::lock_guard<std::mutex> lock(mu);
      l.firstByteAt = seenAt;
    }
    for (ssize_t i = 0; i < n; ++i) {
      // A paced line delivers the bytes the tool wrote at once one byte time apart.
      auto arrival = seenAt;
      if (byteTime.count()) arrival = l.rxLine = std::max(l.rxLine, seenAt) + byteTime;
      OnByte(l, buf[i], arrival);
    }
  }

  void WriteDue(Line &l, Clock::time_point now, BenchDevices::Times &times) {
    if (!l.Pending() || now < l.nextDue || now < l.retryAt) return;
    size_t count = l.out.size() - l.sent;
    if (byteTime.count())
      count = std::min<size_t>(count, 1 + static_cast<size_t>((now - l.nextDue) / byteTime));
    const Clock::time_point at = Clock::now();
    const ssize_t n = write(l.master, l.out.data() + l.sent, count);
    if (n <= 0) {
      // The tool is not reading (its end's buffer is full): look again shortly.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        l.retryAt = now + std::chrono::milliseconds(1);
      } else {
        l.out.clear();  // the line is gone
        l.sent = 0;
      }
      return;
    }
    times.writeLateUs.push_back(Micros(at - l.nextDue));
    if (l.replyEnd != 0 && l.sent + static_cast<size_t>(n) >= l.replyEnd) {
      times.replyEndLateUs.push_back(Micros(at - (l.nextDue + byteTime * static_cast<long>(l.replyEnd - 1 - l.sent))));
      l.replyWrittenAt = Clock::now();
      l.replyEnd = 0;
    }
    l.sent += static_cast<size_t>(n);
    {
      std::lock_guard<std::mutex> lock(mu);
      l.bytesSent += static_cast<uint64_t>(n);
    }
    l.txLine = l.nextDue + byteTime * static_cast<long>(n - 1);
    l.nextDue = l.txLine + byteTime;
    if (l.closingEnd != 0 && l.sent >= l.closingEnd) {
      // The closing reply is out: the device runs its firmware again.
      {
        std::lock_guard<std::mutex> lock(mu);
        l.closingAnswered = true;
        l.closingAt = Clock::now();
      }
      cv.notify_all();
      l.closingEnd = 0;
      l.mode = Mode::Firmware;
      l.wakeUp.Reset();
      l.rx.Reset();
    }
  }

  void Run(Loop &loop) {
    const std::vector<Line *> &lines = loop.lines;
    BenchDevices::Times &times = loop.times;
    // Paced bytes are a fraction of a millisecond apart: no timer slack on the waits.
    if (byteTime.count()) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // epoll: a wake-up costs the same with one line or a hundred.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = lines.size();
    epoll_ctl(ep, EPOLL_CTL_ADD, wakeRead, &wake);
    for (size_t i = 0; i < lines.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, lines[i]->master, &e);
    }
    std::vector<epoll_event> ready(lines.size() + 1);
    while (!stopping) {
      auto now = Clock::now();
      const Clock::time_point idle = now + std::chrono::milliseconds(200);
      Clock::time_point until = idle;
      for (const auto &l : lines) {
        if (l->Pending()) until = std::min(until, std::max(l->nextDue, l->retryAt));
        if (l->mode == Mode::Handover) until = std::min(until, l->handoverEnd);
      }
      const auto left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count());
      const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      const int r = epoll_pwait2(ep, ready.data(), static_cast<int>(ready.size()), &ts, nullptr);
      if (r < 0 && errno != EINTR) break;
      ++times.wakes;
      const auto woke = Clock::now();
      if (r == 0 && until < idle && until > now) times.timerLateUs.push_back(Micros(woke - until));
      bool stop = false;
      for (int k = 0; k < r; ++k) {
        if (ready[k].data.u64 == lines.size()) stop = true;
        else if (ready[k].events & EPOLLIN) ReadLine(*lines[ready[k].data.u64], times, woke);
      }
      if (stop) break;
      now = Clock::now();
      for (Line *l : lines) {
        if (l->mode == Mode::Handover && now >= l->handoverEnd) EnterBootloader(*l);
        WriteDue(*l, now, times);
      }
      times.busyNs += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - woke).count());
    }
    close(ep);
  }
};

BenchDevices::BenchDevices(int count, const BenchDevicesOptions &options)
    : impl_(std::make_unique<Impl>(std::max(count, 0), options)) {}

BenchDevices::~BenchDevices() { Stop(); }

bool BenchDevices::Start() {
  Impl &d = *impl_;
  if (std::any_of(d.loops.begin(), d.loops.end(), [](const auto &loop) { return loop->thread.joinable(); })) {
    d.error = "already started";
    return false;
  }
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    d.error = std::string("pipe failed: ") + std::strerror(errno);
    return false;
  }
  d.wakeRead = fds[0];
  d.wakeWrite = fds[1];
  for (auto &l : d.lines) {
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
      d.error = std::string("openpty failed: ") + std::strerror(errno);
      Stop();
      return false;
    }
    l->master = m;
    l->slave = s;  // kept open, so that the master never reads as hung up between the tool's opens
    termios t{};
    char name[256] = {};
    if (tcgetattr(s, &t) != 0 || (cfmakeraw(&t), tcsetattr(s, TCSANOW, &t)) != 0 ||
        ttyname_r(s, name, sizeof name) != 0) {
      d.error = std::string("setting up the pseudo-terminal failed: ") + std::strerror(errno);
      Stop();
      return false;
    }
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    l->path = name;
  }
  d.stopping = false;
  d.loops.clear();
  const size_t perLoop = std::max<uint32_t>(d.opt.linesPerLoop, 1);
  for (size_t first = 0; first < d.lines.size(); first += perLoop) {
    auto loop = std::make_unique<Loop>();
    for (size_t i = first; i < std::min(first + perLoop, d.lines.size()); ++i) loop->lines.push_back(d.lines[i].get());
    d.loops.push_back(std::move(loop));
  }
  for (auto &loop : d.loops) loop->thread = std::thread([&d, l = loop.get()] { d.Run(*l); });
  return true;
}

void BenchDevices::Stop() {
  Impl &d = *impl_;
  d.stopping = true;
  if (d.wakeWrite >= 0) {
    const uint8_t one = 1;
    [[maybe_unused]] ssize_t n = write(d.wakeWrite, &one, 1);
  }
  for (auto &loop : d.loops)
    if (loop->thread.joinable()) loop->thread.join();
  for (auto &l : d.lines)
    for (int *fd : {&l->master, &l->slave}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  for (int *fd : {&d.wakeRead, &d.wakeWrite}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

int BenchDevices::Count() const { return static_cast<int>(impl_->lines.size()); }
const std::string &BenchDevices::PortPath(int index) const { return impl_->lines.at(static_cast<size_t>(index))->path; }
const std::string &BenchDevices::Error() const { return impl_->error; }

std::vector<uint8_t> BenchDevices::ProgramMemory(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines.at(static_cast<size_t>(index))->memory.program;
}
std::vector<uint8_t> BenchDevices::Eeprom(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines.at(static_cast<size_t>(index))->memory.eeprom;
}
uint32_t BenchDevices::RequestsSeen(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines.at(static_cast<size_t>(index))->requests;
}
bool BenchDevices::ClosingAnswered(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines.at(static_cast<size_t>(index))->closingAnswered;
}
uint64_t BenchDevices::BytesSent(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines.at(static_cast<size_t>(index))->bytesSent;
}
std::chrono::steady_clock::time_point BenchDevices::FirstByteAt(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines.at(static_cast<size_t>(index))->firstByteAt;
}
std::chrono::steady_clock::time_point BenchDevices::ClosingAnsweredAt(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines.at(static_cast<size_t>(index))->closingAt;
}
BenchDevices::Times BenchDevices::TakeTimes() {
  Times taken;
  for (auto &loop : impl_->loops) {
    if (loop->thread.joinable()) return {};
    Times &t = loop->times;
    for (auto [to, from] : {std::pair{&taken.replyEndLateUs, &t.replyEndLateUs}, {&taken.writeLateUs, &t.writeLateUs},
                            {&taken.turnaroundUs, &t.turnaroundUs}, {&taken.timerLateUs, &t.timerLateUs}}) {
      to->insert(to->end(), from->begin(), from->end());
      from->clear();
    }
    taken.wakes += t.wakes;
    taken.busyNs += t.busyNs;
    ++taken.loops;
    t = BenchDevices::Times{};
  }
  return taken;
}
bool BenchDevices::WaitForAllClosing(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [this] {
    return std::all_of(impl_->lines.begin(), impl_->lines.end(), [](const auto &l) { return l->closingAnswered; });
  });
}

}  // namespace devsim
