// Fault schedules from a seed or from bytes.
#include "tests/simulation/fault_schedule.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t UpgradeExchanges = 1435;
constexpr uint32_t CopiesReach = UpgradeExchanges + UpgradeExchanges / 4;  // repeats included

// splitmix64: small, fast, and the same on every machine.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
  bool Chance(uint32_t inThousand) { return Below(1000) < inThousand; }
};

// The size a fault of this kind takes, from a draw.
uint32_t AmountFor(Fault kind, uint32_t draw) {
  switch (kind) {
  case Fault::LateReply:
    // Dense near the read time-out, where late and lost meet, up to the limit.
    return draw % 2 ? 250 + draw / 2 % 100 : draw / 2 % (LateReplyLimitMs + 1);
  case Fault::DuplicateReply: return draw % (DuplicateGapLimit + 1);
  case Fault::NoiseBeforeReply: return 1 + draw % 40;
  case Fault::SlowReplyBytes: return 1 + draw % 270;
  default: return 0;
  }
}

Fault KindFor(uint32_t draw) {
  // Weighted towards the faults of an ordinary poor line; the run-ending ones are rare.
  static const Fault table[] = {
      Fault::LoseRequest,      Fault::LoseRequest,    Fault::DamageRequest,  Fault::DamageRequest,
      Fault::LoseReply,        Fault::LoseReply,      Fault::DamageReply,    Fault::DamageReply,
      Fault::LateReply,        Fault::LateReply,      Fault::LateReply,      Fault::DuplicateReply,
      Fault::DuplicateReply,   Fault::DuplicateReply, Fault::NoiseBeforeReply, Fault::NoiseBeforeReply,
      Fault::SlowReplyBytes,   Fault::SlowReplyBytes, Fault::ResetToFirmware, Fault::LineGone,
  };
  return table[draw % (sizeof table / sizeof table[0])];
}

void Add(FaultSchedule &s, uint32_t copy, Fault kind, uint32_t draw, uint32_t choice) {
  s.copies[copy] = CopyFault{kind, AmountFor(kind, draw), choice};
}

}  // namespace

const char *FaultName(Fault fault) {
  switch (fault) {
  case Fault::LoseRequest: return "request lost";
  case Fault::DamageRequest: return "request damaged";
  case Fault::LoseReply: return "reply lost";
  case Fault::DamageReply: return "reply damaged";
  case Fault::LateReply: return "reply late";
  case Fault::DuplicateReply: return "reply sent twice";
  case Fault::NoiseBeforeReply: return "noise before the reply";
  case Fault::SlowReplyBytes: return "reply bytes slow";
  case Fault::ResetToFirmware: return "device back in its firmware";
  case Fault::LineGone: return "line gone";
  }
  return "?";
}

std::string FaultSchedule::Describe() const {
  std::string text = std::string(timedLine ? "line at 19200 baud" : "line that delivers at once");
  if (delivery == Delivery::Pieces) text += " in pieces";
  if (lateReadsPerThousand) text += ", tool late before " + std::to_string(lateReadsPerThousand) + "/1000 reads";
  text += ", " + std::to_string(FaultCount()) + " faults";
  size_t shown = 0;
  for (const auto &[copy, fault] : copies) {
    if (shown++ == 8) {
      text += "; ...";
      break;
    }
    text += "; copy " + std::to_string(copy) + ": " + FaultName(fault.kind);
    if (fault.amount) text += " (" + std::to_string(fault.amount) + ")";
  }
  for (const auto &[exchange, ms] : slowExchanges)
    text += "; exchange " + std::to_string(exchange) + " slow by " + std::to_string(ms) + " ms";
  return text;
}

FaultSchedule ScheduleFromSeed(uint64_t seed) {
  FaultSchedule s;
  s.seed = seed;
  Random random{seed};
  s.timedLine = random.Chance(700);
  s.firmwareAnswers = random.Chance(800);
  const bool dense = random.Chance(500);
  if (dense) {
    // A few in a hundred copies; run-ending faults at most once.
    const uint32_t perThousand = 5 + random.Below(40);
    bool ended = false;
    for (uint32_t copy = 1; copy <= CopiesReach; ++copy) {
      if (!random.Chance(perThousand)) continue;
      Fault kind = KindFor(static_cast<uint32_t>(random.Next()));
      if (kind == Fault::ResetToFirmware || kind == Fault::LineGone) {
        if (ended || !random.Chance(100)) kind = Fault::LoseReply;
        ended = true;
      }
      Add(s, copy, kind, static_cast<uint32_t>(random.Next()), static_cast<uint32_t>(random.Next()));
    }
  } else {
    const uint32_t count = 1 + random.Below(6);
    for (uint32_t i = 0; i < count; ++i) {
      // Often close together, where one fault meets the next.
      const uint32_t copy = i > 0 && random.Chance(500) && !s.copies.empty()
                                ? s.copies.rbegin()->first + 1 + random.Below(3)
                                : 1 + random.Below(CopiesReach);
      Add(s, copy, KindFor(static_cast<uint32_t>(random.Next())), static_cast<uint32_t>(random.Next()),
          static_cast<uint32_t>(random.Next()));
    }
  }
  const uint32_t slow = random.Chance(300) ? 1 + random.Below(3) : 0;
  for (uint32_t i = 0; i < slow; ++i)
    s.slowExchanges[1 + random.Below(UpgradeExchanges)] = random.Below(SlowExchangeLimitMs + 1);
  // The tool's own machine, drawn apart so that a seed keeps the faults it had: how its port
  // hands over bytes, how often the system holds it up, and clean schedules (no fault at all)
  // among them, where the properties say most about the tool's timing.
  Random machine{seed ^ 0x6D616368696E6521ull};
  s.delivery = machine.Chance(400) ? Delivery::Pieces : Delivery::AsTheyCome;
  s.lateReadsPerThousand = machine.Chance(500) ? 1 + machine.Below(machine.Chance(300) ? 300 : 30) : 0;
  if (machine.Chance(100)) {
    s.copies.clear();
    s.slowExchanges.clear();
  }
  return s;
}

FaultSchedule ScheduleFromBytes(const uint8_t *data, size_t size) {
  FaultSchedule s;
  size_t at = 0;
  const auto byte = [&]() -> uint32_t { return at < size ? data[at++] : 0; };
  const uint32_t flags = byte();
  s.timedLine = flags & 1;
  s.firmwareAnswers = flags & 2;
  s.delivery = flags & 4 ? Delivery::Pieces : Delivery::AsTheyCome;
  s.lateReadsPerThousand = flags >> 3 & 1 ? (flags >> 4) * 20 + 1 : 0;
  // Then faults: a gap to the previous copy (a small one is likely), a kind, an amount.
  uint32_t copy = 0;
  while (at + 4 <= size && s.FaultCount() < 200) {
    const uint32_t gap = byte();
    const uint32_t kind = byte();
    const uint32_t low = byte();
    const uint32_t draw = low | byte() << 8;
    copy += gap < 128 ? 1 + gap % 4 : 1 + (gap - 128) * 12;
    if (kind >= 250) {
      s.slowExchanges[std::min(copy, UpgradeExchanges)] = draw % (SlowExchangeLimitMs + 1);
      continue;
    }
    Add(s, copy, static_cast<Fault>(kind % FaultKinds), draw * 2654435761u, draw);
  }
  return s;
}

}  // namespace sim
