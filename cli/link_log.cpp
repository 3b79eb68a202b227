// The --verbose log of the link.
#include "link_log.h"

#include <string>

#include "failure_report.h"

namespace {

// Prints each request and reply of the link as one line of time, port and hex bytes, with Hex
// making the dump for both directions.
std::string Hex(const uint8_t *bytes, size_t length) {
  std::string text;
  text.reserve(length * 3);
  char byte[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

}  // namespace

void LogRequest(std::FILE *out, double seconds, const char *port, const uint8_t *payload, uint16_t length,
                uint16_t attempt) {
  std::fprintf(out, "%9.3f %s > %s", seconds, port, Hex(payload, length).c_str());
  // A first attempt carries no note, so any "(attempt" in the log marks a repeat.
  if (attempt > 1) std::fprintf(out, "  (attempt %u)", static_cast<unsigned>(attempt));
  std::fprintf(out, "\n");
}

void LogReply(std::FILE *out, double seconds, const char *port, const uint8_t *buffer, int32_t result) {
  // Zero or more is the number of bytes to dump from `buffer`; a negative result is a link code,
  // and `buffer` is not read.
  if (result >= 0) {
    std::fprintf(out, "%9.3f %s < %s\n", seconds, port, Hex(buffer, static_cast<size_t>(result)).c_str());
    return;
  }
  std::fprintf(out, "%9.3f %s < no reply: %s (%d)\n", seconds, port, LinkCodeText(result), static_cast<int>(result));
}
