// The form of a --match pattern.
#include "cli/watch/match_pattern.h"

namespace {

std::string At(size_t index) { return " at position " + std::to_string(index + 1); }

}  // namespace

std::string MatchPatternProblem(const std::string &pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) return "the '\\'" + At(i) + " ends the pattern: it escapes nothing";
      ++i;  // the escaped character stands for itself
      continue;
    }
    if (c != '[') continue;
    // A set: '!' or '^' first negates it, and a ']' right after that (or after the '[')
    // is a member, not the end.
    size_t k = i + 1;
    if (k < pattern.size() && (pattern[k] == '!' || pattern[k] == '^')) ++k;
    if (k < pattern.size() && pattern[k] == ']') ++k;
    bool closed = false;
    while (k < pattern.size()) {
      if (pattern[k] == '[' && k + 1 < pattern.size() &&
          (pattern[k + 1] == ':' || pattern[k + 1] == '.' || pattern[k + 1] == '=')) {
        // A class such as [:digit:] inside the set, which ends with the same mark and ']'.
        const std::string end = std::string(1, pattern[k + 1]) + "]";
        const size_t classEnd = pattern.find(end, k + 2);
        if (classEnd == std::string::npos)
          return "the '[" + std::string(1, pattern[k + 1]) + "'" + At(k) + " opens a class that is never closed with '" +
                 end + "'";
        k = classEnd + 2;
        continue;
      }
      if (pattern[k] == ']') {
        closed = true;
        break;
      }
      ++k;
    }
    if (!closed) return "the '['" + At(i) + " opens a set of characters that is never closed with ']'";
    i = k;
  }
  return "";
}
