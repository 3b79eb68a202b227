// Who wrote a result record: the tool and its version, the machine, and the run. A run id
// is shared by every port of one invocation (the several-port runner hands its own to each
// port's process), so that a line's records can be grouped by invocation. One
// implementation file per platform for the host name and the random bytes:
// run_identity_unix.cpp, run_identity_win.cpp.
#pragma once

#include <string>

inline constexpr const char *ToolName = "vantor2-cli";

// The tool's version, as --version prints it.
const char *ToolVersion();

// The machine's host name; "" when the system does not say.
std::string HostName();

// A new run id: 32 lower-case hex digits from the system's random source. Returns "" when
// that source fails.
std::string NewRunId();

// Whether `text` has the form of a run id (what --run-id accepts).
bool IsRunId(const std::string &text);
