// The simulated line and device.
#include "tests/simulation/sim_world.h"

#include <algorithm>

namespace sim {

namespace {

constexpr auto HandoverTime = std::chrono::milliseconds(100);
constexpr auto DeviceByteTimeOut = std::chrono::milliseconds(280);  // a frame left for longer is abandoned

// A byte of noise the device may send: anything but a start byte right after another.
uint8_t NoiseByte(uint32_t &state, uint8_t previous) {
  state = state * 1103515245u + 12345u;
  uint8_t b = static_cast<uint8_t>(state >> 16);
  if (b == devsim::FrameStart && (previous == devsim::FrameStart)) b = 0x3F;
  return b;
}

// Whether these bytes hold a frame the device's check takes (then a damage did not show).
bool HoldsAGoodFrame(const std::vector<uint8_t> &bytes) {
  devsim::FrameReceiver receiver;
  for (uint8_t b : bytes)
    if (receiver.Push(b) == devsim::FrameReceiver::Result::Frame) return true;
  return false;
}

}  // namespace

World::World(const FaultSchedule &schedule, const devsim::DeviceMemory &memory)
    : schedule_(schedule), memory_(memory), lateState_(schedule.seed * 0x9E3779B97F4A7C15ull + 1),
      tickState_(schedule.seed ^ 0x7469636B73ull) {}

namespace {

uint32_t Draw(uint64_t &state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(state >> 33);
}

}  // namespace

void World::MaybeLate() {
  if (schedule_.lateReadsPerThousand == 0 || noLateThisExchange_) return;
  if (Draw(lateState_) % 1000 >= schedule_.lateReadsPerThousand) return;
  const Nanos late = std::chrono::microseconds(Draw(lateState_) % (ToolLateLimitMs * 1000 + 1));
  now_ += late;
  late_ += late;
}

Clock::time_point World::TickAtOrAfter(Clock::time_point at) {
  if (ticks_.empty()) ticks_.push_back(Clock::time_point{} + std::chrono::microseconds(Draw(tickState_) % 16000));
  while (ticks_.back() < at)
    ticks_.push_back(ticks_.back() + std::chrono::microseconds(1000 + Draw(tickState_) % (PieceTickLimitMs * 1000 - 999)));
  return *std::lower_bound(ticks_.begin(), ticks_.end(), at);
}

void World::CleanLine() {
  faults_ = false;
  if (gone_) {
    gone_ = false;
    incoming_.clear();
    busy_.clear();
    crossing_.clear();
    inFrame_ = escaped_ = false;
    startBytes_ = 0;
  }
}

// --- the tool's side

PortRead World::ReadByte(uint8_t &byte) {
  if (++calls_ > CallLimit) return PortRead::Failed;
  if (!piece_.empty()) {
    byte = piece_.front();
    piece_.pop_front();
    arrival_.bytesAfter = static_cast<uint32_t>(piece_.size());
    return PortRead::Byte;
  }
  // A read call: the system may hold the tool up before it; then it takes what has come, or
  // waits for the first byte, or for its time-out.
  ++readCalls_;
  MaybeLate();
  const Clock::time_point deadline = now_ + ReadTimeOut;
  Clock::time_point first = Clock::time_point::max();
  for (const Timed &t : incoming_)
    if (!(gone_ && t.at > goneAt_)) first = std::min(first, t.visible);
  {
    if (first <= deadline) {
      if (first > now_) {
        now_ = first;
        MaybeLate();  // woken late
      }
      for (auto it = incoming_.begin(); it != incoming_.end();) {
        if (Visible(*it, now_)) {
          piece_.push_back(it->value);
          it = incoming_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  if (!piece_.empty()) {
    // The port's read took its piece at now_, after any wait for the first byte: what came
    // later is the next piece's, which thus came after this moment.
    arrival_.notBefore = lastCallAt_;
    arrival_.readAt = now_;
    lastCallAt_ = now_;
    byte = piece_.front();
    piece_.pop_front();
    arrival_.bytesAfter = static_cast<uint32_t>(piece_.size());
    return PortRead::Byte;
  }
  if (gone_ && goneAt_ <= deadline) {
    now_ = std::max(now_, goneAt_);
    return PortRead::Failed;
  }
  now_ = deadline;
  lastCallAt_ = now_;  // nothing had come by the time-out
  return PortRead::NoByte;
}

ByteChannel::Arrival World::LastArrival() { return arrival_; }

int32_t World::Write(const uint8_t *data, uint32_t length) {
  if (++calls_ > CallLimit) return -1;
  ++writeCalls_;
  // A new exchange: the system may hold the tool up again, but not while it waits for the
  // reply to a request that follows a reply sent twice (see MaybeLate's caller in the header).
  noLateThisExchange_ = false;
  for (uint32_t i = 0; i < length; ++i)
    if (!Put(data[i])) return i == 0 ? -1 : static_cast<int32_t>(i);
  return static_cast<int32_t>(length);
}

bool World::WriteByte(uint8_t byte) {
  if (++calls_ > CallLimit) return false;
  ++writeCalls_;
  return Put(byte);
}

bool World::Put(uint8_t byte) {
  if (gone_ && now_ >= goneAt_) return false;
  Clock::time_point at = now_;
  if (schedule_.timedLine) at = toolLineFree_ = std::max(toolLineFree_, now_) + LineByteTime;
  // A request frame crosses the line whole before the device sees it, so that the line can
  // lose or damage it as a copy; anything else goes on at once.
  if (!inFrame_) {
    if (byte == devsim::FrameStart) {
      crossing_.push_back({at, at, byte});
      if (++startBytes_ == 2) inFrame_ = true;
      return true;
    }
    for (const Timed &t : crossing_) Deliver(t.value, t.at);
    crossing_.clear();
    startBytes_ = 0;
    Deliver(byte, at);
    return true;
  }
  crossing_.push_back({at, at, byte});
  if (escaped_) {
    escaped_ = false;
  } else if (byte == devsim::FrameEscape) {
    escaped_ = true;
  } else if (byte == devsim::FrameEnd) {
    FrameCrossed();
  }
  return true;
}

uint32_t World::DiscardInput() {
  ++calls_;
  ++readCalls_;
  uint32_t dropped = static_cast<uint32_t>(piece_.size());
  piece_.clear();
  lastCallAt_ = now_;
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    if (Visible(*it, now_)) {
      it = incoming_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

// --- the line, tool to device

void World::FrameCrossed() {
  inFrame_ = false;
  startBytes_ = 0;
  ++copies_;
  fault_ = nullptr;
  // A reply sent twice whose second copy the tool reads only after the fact, together, while
  // the system held it up past the time this request's own reply would take, cannot be told
  // from that reply (nor can it on a line that delivers at once, where the copies come
  // together): the tool is not held up while it waits for the request after such a reply.
  if (const auto previous = schedule_.copies.find(copies_ - 1);
      previous != schedule_.copies.end() && previous->second.kind == Fault::DuplicateReply)
    noLateThisExchange_ = true;
  if (faults_) {
    const auto it = schedule_.copies.find(copies_);
    if (it != schedule_.copies.end()) fault_ = &it->second;
  }
  std::vector<Timed> frame;
  frame.swap(crossing_);
  if (fault_ && fault_->kind == Fault::LoseRequest) return;
  if (fault_ && fault_->kind == Fault::DamageRequest) {
    // A damage the device's frame check catches: try the bytes and bits the draw points at
    // until one does (a damage that still makes a good frame is outside the schedules).
    std::vector<uint8_t> bytes;
    for (const Timed &t : frame) bytes.push_back(t.value);
    for (uint32_t attempt = 0; attempt < 64; ++attempt) {
      const uint32_t draw = fault_->choice + attempt * 2654435761u;
      const size_t index = draw % bytes.size();
      std::vector<uint8_t> damaged = bytes;
      damaged[index] ^= static_cast<uint8_t>(1u << (draw >> 8) % 8);
      if (HoldsAGoodFrame(damaged)) continue;
      frame[index].value = damaged[index];
      break;
    }
  }
  if (fault_ && fault_->kind == Fault::LineGone) {
    gone_ = true;
    goneAt_ = frame.back().at;
    return;
  }
  for (const Timed &t : frame) Deliver(t.value, t.at);
}

// --- the device

void World::Deliver(uint8_t byte, Clock::time_point at) {
  if (mode_ == Mode::Handover && at >= handoverEnd_) {
    mode_ = Mode::Bootloader;
    receiver_.Reset();
  }
  if (mode_ == Mode::Firmware) {
    if (!wakeUp_.Push(byte)) return;
    if (schedule_.firmwareAnswers) {
      const auto *text = reinterpret_cast<const uint8_t *>(devsim::FirmwareAnswerText);
      Send(std::vector<uint8_t>(text, text + devsim::FirmwareAnswerLength), at);
    }
    mode_ = Mode::Handover;
    handoverEnd_ = at + HandoverTime;
    return;
  }
  if (mode_ == Mode::Handover) return;  // dropped while the bootloader starts
  DeviceByte(byte, at);
}

void World::DeviceByte(uint8_t byte, Clock::time_point at) {
  if (receiver_.FrameStarted() && at - lastByte_ > DeviceByteTimeOut) receiver_.Reset();
  lastByte_ = at;
  if (receiver_.Push(byte) == devsim::FrameReceiver::Result::Frame) Request(receiver_.Stored(), at);
}

void World::Request(const std::vector<uint8_t> &stored, Clock::time_point at) {
  if (stored.size() < 2) return;  // an empty frame is no request
  const size_t length = stored.size() - 1;  // the payload, without its checksum byte
  if (lastRequest_.size() != length || !std::equal(lastRequest_.begin(), lastRequest_.end(), stored.begin())) {
    ++exchanges_;
    lastRequest_.assign(stored.begin(), stored.begin() + static_cast<long>(length));
  }
  const CopyFault *fault = fault_;
  if (fault && fault->kind == Fault::ResetToFirmware) {
    mode_ = Mode::Firmware;
    wakeUp_.Reset();
    receiver_.Reset();
    return;
  }
  const devsim::RequestResult &result = memory_.Handle(stored.data(), length);
  if (!result.answered) return;
  const bool closing = result.kind == devsim::RequestKind::Closing;
  std::vector<uint8_t> frame =
      devsim::EncodeFrame(std::vector<uint8_t>(result.reply.begin(), result.reply.begin() + result.replyLength));
  if (closing) {
    mode_ = Mode::Firmware;
    wakeUp_.Reset();
    receiver_.Reset();
  }

  Clock::time_point ready = at;
  if (faults_) {
    const auto slow = schedule_.slowExchanges.find(exchanges_);
    if (slow != schedule_.slowExchanges.end()) ready += std::chrono::milliseconds(slow->second);
  }
  if (!fault) {
    Send(frame, ready);
    return;
  }
  switch (fault->kind) {
  case Fault::LoseReply: return;
  case Fault::DamageReply: {
    const size_t index = fault->choice % frame.size();
    frame[index] ^= static_cast<uint8_t>(1u << (fault->choice >> 8) % 8);
    Send(frame, ready);
    return;
  }
  case Fault::LateReply: Send(frame, ready + std::chrono::milliseconds(fault->amount)); return;
  case Fault::DuplicateReply: {
    // The second copy follows the first after `amount` byte times on a line at its pace; on a
    // line that delivers at once the two come together.
    SendTwice(frame, ready, fault->amount);
    return;
  }
  case Fault::NoiseBeforeReply: {
    uint32_t state = fault->choice;
    std::vector<uint8_t> noisy;
    uint8_t previous = 0;
    for (uint32_t i = 0; i < fault->amount; ++i) noisy.push_back(previous = NoiseByte(state, previous));
    if (noisy.back() == devsim::FrameStart) noisy.back() = 0x3F;
    noisy.insert(noisy.end(), frame.begin(), frame.end());
    Send(noisy, ready);
    return;
  }
  case Fault::SlowReplyBytes: {
    std::vector<Nanos> gaps(frame.size());
    uint32_t state = fault->choice;
    for (size_t i = 1; i < gaps.size(); ++i) {
      state = state * 1103515245u + 12345u;
      gaps[i] = std::chrono::milliseconds((state >> 16) % (fault->amount + 1));
    }
    Send(frame, ready, gaps);
    return;
  }
  default: Send(frame, ready); return;
  }
}

// --- the line, device to tool

Clock::time_point World::LineFreeFor(Clock::time_point ready, Nanos length) {
  // busy_ is kept in order of start; what has ended before the tool's present is past.
  while (!busy_.empty() && busy_.front().second < now_) busy_.erase(busy_.begin());
  Clock::time_point start = ready;
  for (const auto &[from, to] : busy_) {
    if (start + length <= from) break;
    if (to > start) start = to;
  }
  const std::pair<Clock::time_point, Clock::time_point> interval{start, start + length};
  busy_.insert(std::upper_bound(busy_.begin(), busy_.end(), interval), interval);
  return start;
}

Clock::time_point World::Send(const std::vector<uint8_t> &bytes, Clock::time_point ready,
                              const std::vector<Nanos> &gaps) {
  if (bytes.empty()) return ready;
  const Nanos byteTime = schedule_.timedLine ? LineByteTime : Nanos::zero();
  Nanos length = byteTime * static_cast<int64_t>(bytes.size());
  for (const Nanos &gap : gaps) length += gap;
  Clock::time_point at = LineFreeFor(ready, length);
  for (size_t i = 0; i < bytes.size(); ++i) {
    at += byteTime + (i < gaps.size() ? gaps[i] : Nanos::zero());
    const Clock::time_point visible = schedule_.delivery == Delivery::Pieces ? TickAtOrAfter(at) : at;
    const Timed byte{at, visible, bytes[i]};
    // Bursts keep to their own stretch of the line; in order of arrival, ties in the order sent.
    auto it = std::upper_bound(incoming_.begin(), incoming_.end(), at,
                               [](Clock::time_point t, const Timed &x) { return t < x.at; });
    incoming_.insert(it, byte);
  }
  return at;
}

// The adapter hands over the two copies of a reply sent twice in one piece: they came back to
// back, and its timer's tick after the second copy brings both (as on a line that delivers at
// once); a tick between them would hold the second copy back into the next request's time.
void World::SendTwice(const std::vector<uint8_t> &frame, Clock::time_point ready, uint32_t gapBytes) {
  const Clock::time_point first = Send(frame, ready);
  const Clock::time_point second = Send(frame, schedule_.timedLine ? first + gapBytes * LineByteTime : ready);
  if (schedule_.delivery != Delivery::Pieces) return;
  const Clock::time_point together = TickAtOrAfter(second);
  for (Timed &t : incoming_)
    if (t.at >= ready && t.at <= second) t.visible = std::max(t.visible, together);
}

}  // namespace sim
