// --dry-run: what an upgrade of the loaded image would put on the line, worked out without
// opening or sending anything.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli/records/run_report.h"

struct LinePlan {
  ImageFacts image;
  int32_t wakeUpLines = 0;
  uint64_t wakeUpBytes = 0;
  double wakeUpSeconds = 0;      // the ten lines with their pauses
  uint64_t bytesSent = 0;        // request frames, escapes included (no repeats)
  uint64_t bytesReceived = 0;    // reply frames, as the bootloader's usual replies
  double lineSeconds = 0;        // both directions at 19200 baud, 10 bits a byte
};

// The plan for the image in ImageTable. Requests are framed exactly as the link frames
// them. Replies are counted as the bootloader gives them: four payload bytes for the
// version request, two (the command and a status byte) for every other request; a
// bootloader that answers with more, or whose version reply holds bytes the frame
// escapes, makes the real figure a little larger.
LinePlan PlanLine(const RunImage &image);

// The plan for people. `portsFollow`: the preflight of the given ports comes next (they
// are opened, but nothing is sent).
void PrintLinePlan(std::FILE *out, const LinePlan &plan, bool portsFollow);
// The plan as one JSON object ("event": "plan").
void PrintLinePlanJson(std::FILE *out, const LinePlan &plan);
