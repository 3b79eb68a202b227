// The words both front ends use for what went wrong: why a port could not be opened and
// what to do about it, and after "Programming error" which request failed, the link's
// verdict and what to try. The console prints them on standard error; the window puts them
// in the status line's tooltip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/port.h"
#include "upgrade/upgrade.h"

// A short explanation of a link status code (-1..-5) or request-check code (-6..-11).
const char *LinkCodeText(int32_t code);

// The code of a failed step in words, as one phrase: the link or request-check code's
// explanation (LinkCodeText), or for a version reply of the wrong length (a code of 0 or
// more) how long it was against the 5 bytes expected. What the several-port summary says
// beside "code N", in the words UpgradeFailureLines uses for one port.
std::string StepCodeText(const std::string &step, int32_t code);

// Why the last port choice failed, with the device path: LastPortErrorText(), which says
// "permission denied on /dev/ttyUSB0 (is the user in the dialout group?)" and the like.
std::string PortRefusalReason();
// What the user can do about a port refused for `error`: one sentence.
std::string PortRefusalRemedy(PortError error);

// "failed step: image: REASON (first at address 0x..., line N of the HEX text); nothing
// was sent". The address and line appear when the refusal concerns one byte (sourceLine
// above 0).
std::string DescribeImageRefusal(const UpgradeFailure &failure);

// The lines that explain a failed upgrade (LastUpgradeFailure()): the failed step with its
// address and link code in words, then what to try. Without the program's name.
std::vector<std::string> UpgradeFailureLines(const UpgradeFailure &failure);
