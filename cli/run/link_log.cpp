// The --verbose log of the link.
#include "cli/run/link_log.h"

#include <string>

#include "upgrade/failure_text.h"

namespace {

// Writes the link's traffic as a log, one line per event: ">" marks a request, "<" a reply or its
// absence, "." the wait after a repeat. Each line starts with the time in seconds and the port, so
// the lines of different ports can be told apart. Hex renders the bytes of requests and replies
// alike, and LogReply turns to WhatHappened when there is no reply to show. No state is kept
// between calls.
std::string Hex(const uint8_t *bytes, size_t length) {
  std::string text;
  text.reserve(length * 3);
  // Room for a space, two digits and the closing null.
  char byte[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

}  // namespace

void LogRequest(std::FILE *out, double seconds, const char *port, const uint8_t *payload, uint16_t length,
                uint16_t attempt, uint32_t discarded) {
  std::fprintf(out, "%9.3f %s > %s", seconds, port, Hex(payload, length).c_str());
  // A first attempt with nothing discarded gets no note; attempt 2 with 3 discarded bytes ends in
  // "(attempt 2; 3 bytes waiting dropped)".
  if (attempt > 1 || discarded > 0) {
    std::string note;
    if (attempt > 1) note = "attempt " + std::to_string(attempt);
    if (discarded > 0)
      note += (note.empty() ? "" : "; ") + std::to_string(discarded) + " bytes waiting dropped";
    std::fprintf(out, "  (%s)", note.c_str());
  }
  std::fprintf(out, "\n");
}

namespace {

// What a receive that gave no reply saw, in words.
std::string WhatHappened(int32_t result, const ReceiveReport &report) {
  std::string text;
  if (result == -2) {
    // The first match wins, so a frame cut short is named as such even when noise was dropped too.
    if (report.huntBounded)
      text = std::to_string(report.droppedBytes) + " bytes of noise and no frame within the hunt's bound";
    else if (report.frameCutShort)
      text = "a frame was cut short: no byte for 280 ms in the middle of it";
    else if (report.bytesRead == 0)
      text = "silence, no byte within 280 ms";
    else
      text = std::to_string(report.droppedBytes) + " bytes of noise, then no byte within 280 ms";
  } else {
    text = LinkCodeText(result);
  }
  if (report.staleFrames > 0)
    text += "; " + std::to_string(report.staleFrames) + " frame(s) dropped that came too soon to answer this request";
  return text;
}

}  // namespace

void LogReply(std::FILE *out, double seconds, const char *port, const uint8_t *buffer, int32_t result,
              const ReceiveReport &report) {
  // From zero up, result is the number of reply bytes in `buffer`; below zero it is a code, and
  // `buffer` is not read.
  if (result >= 0) {
    std::fprintf(out, "%9.3f %s < %s", seconds, port, Hex(buffer, static_cast<size_t>(result)).c_str());
    if (report.droppedBytes > 0 || report.staleFrames > 0) {
      // The dropped count comes first even when it is 0: a single stale frame gives "0 bytes
      // dropped before it, 1 frame(s) too soon to be the reply".
      std::string note = std::to_string(report.droppedBytes) + " bytes dropped before it";
      if (report.staleFrames > 0) note += ", " + std::to_string(report.staleFrames) + " frame(s) too soon to be the reply";
      std::fprintf(out, "  (%s)", note.c_str());
    }
    std::fprintf(out, "\n");
    return;
  }
  std::fprintf(out, "%9.3f %s < no reply: %s (%d)\n", seconds, port, WhatHappened(result, report).c_str(),
               static_cast<int>(result));
}

void LogQuietWait(std::FILE *out, double seconds, const char *port, uint32_t dropped, bool bounded) {
  std::fprintf(out, "%9.3f %s . %s after a repeat; %u late bytes dropped\n", seconds, port,
               bounded ? "bytes still coming at the end of the wait" : "line quiet again",
               static_cast<unsigned>(dropped));
}
