// The words for a refused port and a failed upgrade, shared by the console and the window.
#include "upgrade/failure_text.h"

#include <cstdio>

#include "link/commands.h"

namespace {

// Text beyond 511 characters is cut, since snprintf stops at the buffer's size. The values go
// through C variable arguments, so each must match its conversion exactly: callers cast integers
// and pass const char *, not std::string, for %s.
std::string Format(const char *format, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

}  // namespace

const char *LinkCodeText(int32_t code) {
  // Each case returns a string literal, so the caller owns nothing and the pointer stays valid for
  // the whole run.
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

std::string StepCodeText(const std::string &step, int32_t code) {
  // For this step a code of 0 or more is the reply's length, which LinkCodeText would call
  // "unknown code". A code of 3 gives "the reply counted 3 bytes, 5 expected"; -2 falls through to
  // the time-out text.
  if (step == "version request" && code >= 0)
    return Format("the reply counted %d bytes, 5 expected", static_cast<int>(code));
  return LinkCodeText(code);
}

std::string PortRefusalReason() {
  std::string reason = LastPortErrorText();
  // The search keeps the hint from appearing twice when the port's own text already mentions the
  // group.
  if (LastPortError() == PortError::PermissionDenied && reason.find("dialout") == std::string::npos)
    reason += " (add the user to the dialout group)";
  return reason;
}

std::string PortRefusalRemedy(PortError error) {
  switch (error) {
  case PortError::None:
    return "";
  case PortError::BadName:
    return "Pick an entry from the list: typed text names no port.";
  case PortError::NoSuchDevice:
    return "Connect the device's adapter and choose the port again, or choose the entry whose tooltip "
           "names the adapter.";
  case PortError::Busy:
    return "Close the other program (a terminal program, another vantor2, ModemManager probing a new "
           "adapter) and choose the port again.";
  case PortError::PermissionDenied:
    return "Add the user to the dialout group (sudo adduser $USER dialout), log in again and choose the "
           "port again.";
  case PortError::NotASerialPort:
    return "Choose a COM name that leads to a serial port.";
  case PortError::ConfigurationRefused:
    return "The adapter does not take 19200 baud 8N1: try another adapter or port.";
  case PortError::MapUnreadable:
    return "Repair or remove that entry of the ports folder, then choose the port again.";
  case PortError::OwnTerminal:
    return "Choose the device's port, not the terminal this program runs in.";
  case PortError::Other:
    break;
  }
  // Reached for Other and for any value without a case above.
  return "Choose the port again, or another one.";
}

std::string DescribeImageRefusal(const UpgradeFailure &failure) {
  std::string text = "failed step: image: ";
  // The fallback matters because appending a null pointer to a std::string is undefined.
  text += failure.reason != nullptr ? failure.reason : "the image was refused";
  // A sourceLine of 0 means no single byte is to blame, as with an empty table, so no address is
  // printed. The * takes the width from the argument before the address: 0x200 prints as 0x000200,
  // 0x1000000 as 0x01000000.
  if (failure.sourceLine > 0) {
    // Six digits, as the device's addresses; eight for one that does not fit in 24 bits.
    text += Format(" (first at address 0x%0*X, line %d of the HEX text)", failure.address > 0xFFFFFF ? 8 : 6,
                   static_cast<unsigned>(failure.address), static_cast<int>(failure.sourceLine));
  }
  return text + "; nothing was sent";
}

std::vector<std::string> UpgradeFailureLines(const UpgradeFailure &failure) {
  // Must come before the std::string is built from step, which may not be null.
  if (failure.step == nullptr) return {"the upgrade did not finish"};
  const std::string step = failure.step;
  // An image refusal carries code 0 and no link code, so it leaves before the code is put into
  // words.
  if (step == "image") return {DescribeImageRefusal(failure)};
  const int code = static_cast<int>(failure.code);
  if (step == "version request") {
    // A non-negative code means something answered, but with the wrong length; a negative one
    // means no usable reply, hence the question about connection and power below.
    if (failure.code >= 0)
      return {"failed step: version request: " + StepCodeText(step, failure.code) +
              " (not the expected bootloader?); nothing was erased"};
    return {Format("failed step: version request: link code %d (%s); nothing was erased. Is the device "
                   "connected and powered, and is this its port?",
                   code, LinkCodeText(failure.code))};
  }
  std::vector<std::string> lines;
  // The index counts from 0 and the text from 1: index 2 reads "erase request 3 of 240 (address
  // 0x000280)". Both write passes take the other branch, where a data-EEPROM address appears
  // masked as sent: 0xF00080 shows as 0x000080.
  if (step == "erase request")
    lines.push_back(Format("failed step: erase request %d of %d (address 0x%06X): link code %d (%s)",
                           static_cast<int>(failure.index) + 1, static_cast<int>(EraseRequests),
                           static_cast<unsigned>(failure.address), code, LinkCodeText(failure.code)));
  else
    lines.push_back(Format("failed step: %s at address 0x%06X (image record %d): link code %d (%s)", failure.step,
                           static_cast<unsigned>(failure.address), static_cast<int>(failure.index), code,
                           LinkCodeText(failure.code)));
  // Only erase and write failures get here, when earlier requests may already have changed the
  // device's memory.
  lines.push_back("the device may hold a partial image; run the upgrade again");
  return lines;
}
