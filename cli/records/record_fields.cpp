/*
 * Splits one result record, a line of JSON, into its top-level fields and finds the key of its
 * row. ReadRecordFields drives a Reader, whose methods move the shared position `i` through the
 * line and return false at the first fault. Strings are decoded, while other values are passed
 * over by Skip and kept as written. RecordKey works on the same line and its fields, and falls
 * back on a hash of the text.
 */
#include "cli/records/record_fields.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Reader {
  const std::string &s;
  size_t i = 0;

  void Space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  // On false only blanks have been passed, so the caller can try another character next, as Skip
  // does with the closing bracket and then the comma.
  bool Eat(char c) {
    Space();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // For example, U+00E9 takes two bytes: 0xC0 | 0x03 and 0x80 | 0x29, which is C3 A9.
  static void PutUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool Hex4(uint32_t &v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Appends to `out` without clearing it, so callers pass an empty string. Bytes from 0x80 up are
  // copied unchecked.
  bool String(std::string &out) {
    Space();
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      const char c = s[i++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) return false;
      const char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          // A character above U+FFFF comes as two escapes, the second directly after the first:
          // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low;
            if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
            i += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          PutUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Skips one value of any kind; false when it is not well formed.
  bool Skip(int depth) {
    // Each nesting level is a recursive call, so the limit keeps a deeply nested value from
    // exhausting the stack.
    if (depth > 32) return false;
    Space();
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '"') {
      std::string ignored;
      return String(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i;
      if (Eat(close)) return true;
      for (;;) {
        if (c == '{') {
          std::string key;
          if (!String(key) || !Eat(':')) return false;
        }
        if (!Skip(depth + 1)) return false;
        if (Eat(close)) return true;
        if (!Eat(',')) return false;
      }
    }
    const size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
           s[i] != '\r' && s[i] != '\n')
      ++i;
    const std::string word = s.substr(start, i - start);
    if (word == "true" || word == "false" || word == "null") return true;
    // The word is empty when a delimiter stands where a value should be, as after the comma in
    // [1,].
    if (word.empty()) return false;
    char *end = nullptr;
    std::strtod(word.c_str(), &end);
    return end == word.c_str() + word.size() && (word[0] == '-' || (word[0] >= '0' && word[0] <= '9'));
  }
  bool Value(RecordField &out) {
    Space();
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '"') {
      out.kind = RecordField::Kind::String;
      return String(out.text);
    }
    // The slice starts after the blanks and ends where Skip stopped, so tags stay byte for byte
    // and a long integer keeps digits that a double would round.
    const size_t start = i;
    if (!Skip(0)) return false;
    out.text = s.substr(start, i - start);
    if (c == '{' || c == '[') out.kind = RecordField::Kind::Json;
    else if (out.text == "null") out.kind = RecordField::Kind::Null;
    else if (out.text == "true" || out.text == "false") {
      out.kind = RecordField::Kind::Bool;
      out.boolean = out.text == "true";
    } else out.kind = RecordField::Kind::Number;
    return true;
  }
};

// FNV-1a over the text, 64 bits, from the given offset basis.
uint64_t Fnv1a(const std::string &text, uint64_t basis) {
  uint64_t h = basis;
  // Taken as unsigned char, since sign extension of bytes from 0x80 up would give other hashes
  // where char is signed.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace


const RecordField *RecordFields::Find(const std::string &name) const {
  // When a key occurs twice, the first one wins.
  for (const auto &[key, value] : fields)
    if (key == name) return &value;
  return nullptr;
}

int ReadRecordFields(const std::string &line, RecordFields &out) {
  out.fields.clear();
  Reader r{line};
  if (!r.Eat('{')) return -1;
  if (!r.Eat('}')) {
    for (;;) {
      std::string key;
      RecordField value;
      if (!r.String(key) || !r.Eat(':') || !r.Value(value)) return -1;
      out.fields.emplace_back(std::move(key), std::move(value));
      if (r.Eat('}')) break;
      if (!r.Eat(',')) return -1;
    }
  }
  r.Space();
  // Only blanks may follow the closing brace, so two objects on one line are refused.
  return r.i == line.size() ? 0 : -1;
}

std::string RecordKey(const std::string &line, const RecordFields &fields) {
  const RecordField *id = fields.Find("upgrade_id");
  if (id != nullptr && id->kind == RecordField::Kind::String && !id->text.empty()) return id->text;
  // Records that carry no upgrade_id (written by earlier versions) get a key
  // made from the record's text, line end left out, so a resend finds its first row.
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Two hashes of 16 hex digits and the terminating zero make 33. The format and both bases must
  // stay as they are, or a resent record would no longer match its key in the table.
  char key[33];
  std::snprintf(key, sizeof key, "%016llx%016llx",
                static_cast<unsigned long long>(Fnv1a(text, 0xcbf29ce484222325ull)),
                static_cast<unsigned long long>(Fnv1a(text, 0x84222325cbf29ce4ull)));
  return key;
}
