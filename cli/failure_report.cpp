// What the console says after "Programming error".
#include "failure_report.h"

#include <cstdio>
#include <string>

#include "commands.h"
#include "image_refusal.h"
#include "upgrade.h"

namespace {

constexpr int EraseRequests = 240;

}  // namespace

const char *LinkCodeText(int32_t code) {
  switch (code) {
  case -1: return "a read or write on the port failed; line closed or device unplugged?";
  case -2: return "no byte arrived within the read time-out";
  case -3: return "the reply was longer than 256 bytes";
  case -4: return "the reply's checksum was wrong";
  case -5: return "no valid reply in any attempt";
  case BlockBadCommand: return "invalid request: unknown command";
  case BlockSizeBelowUnit: return "invalid request: block size below unit size";
  case BlockTooLong: return "invalid request: more than 250 data bytes";
  case BlockNotMultiple: return "invalid request: data length not a multiple of the block size";
  case BlockUnitZero: return "invalid request: unit size 0";
  case BlockUnitTooLarge: return "invalid request: unit size above 2";
  default: return "unknown code";
  }
}

void ReportFailure() {
  const UpgradeFailure failure = LastUpgradeFailure();
  if (failure.step == nullptr) {
    std::fprintf(stderr, "vantor2-cli: the upgrade did not finish\n");
    return;
  }
  const std::string step = failure.step;
  if (step == "image") {
    std::fprintf(stderr, "vantor2-cli: %s\n", DescribeImageRefusal(failure).c_str());
    return;
  }
  if (step == "version request") {
    if (failure.code >= 0)
      std::fprintf(stderr,
                   "vantor2-cli: failed step: version request: the reply counted %d bytes, 5 expected "
                   "(not the expected bootloader?); nothing was erased\n",
                   static_cast<int>(failure.code));
    else
      std::fprintf(stderr,
                   "vantor2-cli: failed step: version request: link code %d (%s); nothing was erased. "
                   "Is the device connected and powered, and is this its port?\n",
                   static_cast<int>(failure.code), LinkCodeText(failure.code));
    return;
  }
  if (step == "erase request")
    std::fprintf(stderr, "vantor2-cli: failed step: erase request %d of %d (address 0x%06X): link code %d (%s)\n",
                 static_cast<int>(failure.index) + 1, EraseRequests, static_cast<unsigned>(failure.address),
                 static_cast<int>(failure.code), LinkCodeText(failure.code));
  else
    std::fprintf(stderr, "vantor2-cli: failed step: %s at address 0x%06X (image record %d): link code %d (%s)\n",
                 failure.step, static_cast<unsigned>(failure.address), static_cast<int>(failure.index),
                 static_cast<int>(failure.code), LinkCodeText(failure.code));
  std::fprintf(stderr, "vantor2-cli: the device may hold a partial image; run the upgrade again\n");
}
