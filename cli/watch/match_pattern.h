// The form of a --match pattern: a shell wildcard pattern (fnmatch) for /dev/serial/by-id
// names. A pattern that fnmatch cannot read as meant - a bracket expression that never
// closes, a backslash with nothing after it - would match no device, and a station would
// leave every adapter alone all day without a word; such a pattern is refused instead.
#pragma once

#include <string>

// "" when `pattern` is well formed; otherwise what is wrong with it, as a phrase
// ("the '[' at position 1 opens a set of characters that is never closed with ']'").
std::string MatchPatternProblem(const std::string &pattern);
