// What a station's watch decides, whatever finds the devices.
#include "cli/watch/watch_rules.h"

#include <cctype>
#include <cstring>
#include <map>

namespace {

// The <cctype> functions take a value from 0 to 255 or EOF, and a plain char from 0x80 up may be
// negative. The same conversion lets ReadSet compare range ends as 0 to 255.
unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

char Lower(char c) { return static_cast<char>(std::tolower(Byte(c))); }

// Whether `c` is of the named class ("digit" of [:digit:]); an unknown name holds nothing.
bool InClass(const std::string &name, unsigned char c) {
  static const struct {
    const char *name;
    int (*test)(int);
  } classes[] = {{"alnum", std::isalnum}, {"alpha", std::isalpha}, {"blank", std::isblank}, {"cntrl", std::iscntrl},
                 {"digit", std::isdigit}, {"graph", std::isgraph}, {"lower", std::islower}, {"print", std::isprint},
                 {"punct", std::ispunct}, {"space", std::isspace}, {"upper", std::isupper}, {"xdigit", std::isxdigit}};
  for (const auto &known : classes)
    if (name == known.name) return known.test(c) != 0;
  return false;
}

// Reads the set that begins after the '[' at `at`: whether `c` is in it, and where the
// pattern goes on after its ']'. False when the set never closes (the '[' is then an
// ordinary character, as fnmatch takes it).
bool ReadSet(const std::string &pattern, size_t at, unsigned char c, bool &member, size_t &after) {
  size_t k = at;
  bool negated = false;
  if (k < pattern.size() && (pattern[k] == '!' || pattern[k] == '^')) {
    negated = true;
    ++k;
  }
  bool in = false;
  // A ']' in first place, also right after '!' or '^', is a member and not the end: "[]a]" holds
  // ']' and 'a'.
  bool first = true;
  while (k < pattern.size()) {
    if (pattern[k] == ']' && !first) {
      // Negation is applied once, at the close: with "[!a-c]" and 'b', in and negated are both
      // true, so member is false.
      member = in != negated;
      after = k + 1;
      return true;
    }
    first = false;
    int low;  // one character, or the start of a range
    if (pattern[k] == '[' && k + 1 < pattern.size() &&
        (pattern[k + 1] == ':' || pattern[k + 1] == '.' || pattern[k + 1] == '=')) {
      const char mark = pattern[k + 1];
      const size_t end = pattern.find(std::string(1, mark) + "]", k + 2);
      // An unfinished "[:", "[." or "[=" leaves the whole set unclosed, so the caller takes the
      // outer '[' literally.
      if (end == std::string::npos) return false;
      const std::string inside = pattern.substr(k + 2, end - k - 2);
      k = end + 2;
      if (mark == ':') {
        in = in || InClass(inside, c);
        // A class cannot begin a range: in "[[:digit:]-z]" the '-' and the 'z' are members of
        // their own.
        continue;
      }
      if (inside.size() != 1) continue;  // a collating element of several characters: none here
      low = Byte(inside[0]);
    } else if (pattern[k] == '\\' && k + 1 < pattern.size()) {
      low = Byte(pattern[k + 1]);
      k += 2;
    } else {
      low = Byte(pattern[k]);
      ++k;
    }
    // A range low-high, unless the '-' is the set's last character.
    if (k + 1 < pattern.size() && pattern[k] == '-' && pattern[k + 1] != ']') {
      size_t h = k + 1;
      int high;
      if (pattern[h] == '\\' && h + 1 < pattern.size()) {
        high = Byte(pattern[h + 1]);
        h += 2;
      } else if (pattern[h] == '[' && h + 1 < pattern.size() && (pattern[h + 1] == '.' || pattern[h + 1] == '=')) {
        const char mark = pattern[h + 1];
        const size_t end = pattern.find(std::string(1, mark) + "]", h + 2);
        if (end == std::string::npos) return false;
        const std::string inside = pattern.substr(h + 2, end - h - 2);
        // -1 marks a high end that is not a single character; such a range holds nothing, but is
        // still stepped over.
        high = inside.size() == 1 ? Byte(inside[0]) : -1;
        h = end + 2;
      } else {
        high = Byte(pattern[h]);
        ++h;
      }
      in = in || (high >= 0 && c >= low && c <= high);
      // The high end is used up and cannot begin another range: "[a-c-e]" holds a to c, '-' and
      // 'e'.
      k = h;
      continue;
    }
    in = in || c == low;
  }
  return false;
}

// Matches pattern from p against text from t, to the end of both. Each element except '*' takes
// exactly one character; a run of '*' recurses for what follows it.
bool MatchFrom(const std::string &pattern, size_t p, const std::string &text, size_t t) {
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      // Tries each length for the star, from none up to the whole rest, hence the <=. For "a*b" on
      // "aab", the 'b' fails at index 1 and matches at index 2.
      for (size_t from = t; from <= text.size(); ++from)
        if (MatchFrom(pattern, p, text, from)) return true;
      return false;
    }
    // Tested only after the '*' branch, since a star may still match nothing at the end of the
    // text.
    if (t == text.size()) return false;
    if (c == '?') {
      ++p;
      ++t;
      continue;
    }
    if (c == '[') {
      bool member = false;
      size_t after = 0;
      if (ReadSet(pattern, p + 1, Byte(text[t]), member, after)) {
        if (!member) return false;
        p = after;
        ++t;
        continue;
      }
      // A set that never closes: the '[' stands for itself.
    }
    char literal = c;
    // A backslash that ends the pattern has nothing to escape and matches itself.
    if (c == '\\' && p + 1 < pattern.size()) literal = pattern[++p];
    if (literal != text[t]) return false;
    ++p;
    ++t;
  }
  // Text left over is a mismatch: "tty" does not match "ttyUSB0", "tty*" does.
  return t == text.size();
}

}  // namespace

bool IsUsbIdPattern(const std::string &pattern) {
  // The length is tested first, so that index 4 exists.
  if (pattern.size() != 9 || pattern[4] != ':') return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (i != 4 && !std::isxdigit(Byte(pattern[i]))) return false;
  return true;
}

bool WildcardMatches(const std::string &pattern, const std::string &text) { return MatchFrom(pattern, 0, text, 0); }

bool DeviceMatches(const std::vector<std::string> &patterns, const DeviceFacts &facts) {
  if (patterns.empty()) return true;
  for (const std::string &pattern : patterns) {
    if (IsUsbIdPattern(pattern)) {
      std::string lower = pattern;
      for (char &c : lower) c = Lower(c);
      if (!facts.usbId.empty() && facts.usbId == lower) return true;
      // A pattern in USB id form is compared with the id alone, never with the names.
      continue;
    }
    for (const std::string &name : facts.names)
      if (WildcardMatches(pattern, name)) return true;
  }
  return false;
}

void DevicePresence::Begin(const std::vector<SeenName> &seen) {
  present_.clear();
  for (const SeenName &name : seen)
    if (!name.key.empty()) present_.insert(name.key);
}

void DevicePresence::Update(const std::vector<SeenName> &seen, const std::vector<std::string> &patterns,
                            const std::function<DeviceFacts(const std::string &key)> &factsOf,
                            std::vector<AppearedDevice> &appeared, std::vector<PassedDevice> &passed) {
  // The pointers lead into seen, so they hold for this call only. The map's order makes new
  // devices come out sorted by key.
  std::map<std::string, const SeenName *> named;  // key -> the name to show for it
  for (const SeenName &name : seen) {
    if (name.key.empty()) continue;
    auto found = named.find(name.key);
    if (found == named.end() || name.rank < found->second->rank) named[name.key] = &name;
  }
  std::set<std::string> now;
  for (const auto &[key, name] : named) {
    // Noted before the patterns are consulted, so a device that was passed over is not reported
    // again at the next scan.
    now.insert(key);
    if (present_.count(key) != 0) continue;
    if (patterns.empty() || DeviceMatches(patterns, factsOf(key))) appeared.push_back(AppearedDevice{name->port, key});
    else passed.push_back(PassedDevice{name->port});
  }
  // Replacing the whole set drops the keys not seen this time; a device that returns in a later
  // scan then counts as new.
  present_ = std::move(now);
}
