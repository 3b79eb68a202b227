// The exit codes of vantor2-cli, shared by the single-port run and the multi-port runner.
#pragma once

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitProgrammingError = 1;
inline constexpr int ExitUsage = 2;  // usage, port and file errors
inline constexpr int ExitInterrupted = 130;
