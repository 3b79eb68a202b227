// JSON text for the machine-readable output.
#include "cli/records/json_text.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8Length(const std::string &text, size_t i) {
  // char may be signed; without the cast a lead byte such as 0xE2 would compare as negative.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t code = 0;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character; above 0xF4 the code would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, which then reads the following bytes without looking at the end.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The smallest code each length may carry, indexed by length. E0 80 AF decodes to 0x2F, which is
  // below 0x800, so it is refused as overlong.
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Splits the code into groups of six bits from the top: U+20AC becomes E2 82 AC. It doesn't refuse
// surrogates; Escape does that before calling.
void AppendUtf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads one JSON object from front to back with a single position, at_. The int methods return 0
// or -1, and after a -1 the position is left where reading stopped, so a failure ends the whole
// parse. Only a reference to the text is kept, so the text must outlive the reader.
class Reader {
public:
  explicit Reader(const std::string &text) : text_(text) {}

  int Object(FlatJson &out) {
    // Old content goes even if parsing fails; after a failure `out` may hold the fields read up to
    // that point.
    out.clear();
    Blank();
    if (!Take('{')) return -1;
    Blank();
    if (Take('}')) return End();
    for (;;) {
      std::string key;
      Blank();
      if (String(key) != 0) return -1;
      Blank();
      if (!Take(':')) return -1;
      Blank();
      JsonValue value;
      if (Value(value) != 0) return -1;
      // When a key occurs twice the last value stays.
      out[key] = value;
      Blank();
      if (Take('}')) return End();
      // After a comma the loop asks for a key, so a comma right before the closing brace fails.
      if (!Take(',')) return -1;
    }
  }

private:
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool TakeWord(const char *word) {
    const std::string w = word;
    // compare stops at the end of the text, so a word cut short simply doesn't match. Only the
    // word itself is checked: in "nullx" the x is refused by the next Take.
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  void Blank() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  int End() {
    Blank();
    // Only blanks may follow the closing brace; a second object on the same text is an error.
    return at_ == text_.size() ? 0 : -1;
  }

  int Hex4(uint32_t &code) {
    // All four digits must be there before any is read. Each one shifts the earlier ones up by
    // four bits, so "20AC" gives 0x20AC.
    if (at_ + 4 > text_.size()) return -1;
    code = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<uint32_t>(c - 'A' + 10);
      else return -1;
    }
    return 0;
  }

  // Called with the backslash already taken; appends the character that the escape stands for.
  int Escape(std::string &out) {
    if (at_ >= text_.size()) return -1;
    const char c = text_[at_++];
    switch (c) {
    case '"': out += '"'; return 0;
    case '\\': out += '\\'; return 0;
    case '/': out += '/'; return 0;
    case 'b': out += '\b'; return 0;
    case 'f': out += '\f'; return 0;
    case 'n': out += '\n'; return 0;
    case 'r': out += '\r'; return 0;
    case 't': out += '\t'; return 0;
    case 'u': break;
    default: return -1;
    }
    uint32_t code = 0;
    if (Hex4(code) != 0) return -1;
    if (code >= 0xD800 && code <= 0xDBFF) {  // a surrogate pair
      uint32_t low = 0;
      if (!TakeWord("\\u") || Hex4(low) != 0 || low < 0xDC00 || low > 0xDFFF) return -1;
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      // A low half without a high one before it has no UTF-8 form.
      return -1;
    }
    AppendUtf8(out, code);
    return 0;
  }

  // Appends to `out` without clearing it, so callers pass an empty string.
  int String(std::string &out) {
    if (!Take('"')) return -1;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return 0;
      }
      // JSON wants control characters escaped inside strings, so a raw line feed fails here.
      if (static_cast<unsigned char>(c) < 0x20) return -1;
      if (c == '\\') {
        ++at_;
        if (Escape(out) != 0) return -1;
        continue;
      }
      out += c;
      ++at_;
    }
    // The text ended before the closing quote.
    return -1;
  }

  int Number(JsonValue &value) {
    const size_t start = at_;
    Take('-');
    size_t digits = 0;
    // Gathers every character a number can contain and leaves the order to strtod: "1.5e3" gives
    // 1500, while "1-2" fails because strtod stops at the second sign.
    while (at_ < text_.size() && ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' ||
                                  text_[at_] == 'e' || text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-')) {
      ++at_;
      ++digits;
    }
    if (digits == 0) return -1;
    value.kind = JsonValue::Kind::Number;
    // The number is kept as written too, beside the double, which can't hold every long integer
    // exactly.
    value.text = text_.substr(start, at_ - start);
    char *end = nullptr;
    value.number = std::strtod(value.text.c_str(), &end);
    return (end != nullptr && *end == '\0') ? 0 : -1;
  }

  // An object whose values are all strings.
  int Strings(JsonValue &value) {
    // Value has already taken the opening brace. As each value must be a string, objects nest one
    // level at most and the reader never calls itself deeper.
    value.kind = JsonValue::Kind::Strings;
    Blank();
    if (Take('}')) return 0;
    for (;;) {
      std::string key, text;
      Blank();
      if (String(key) != 0) return -1;
      Blank();
      if (!Take(':')) return -1;
      Blank();
      if (at_ >= text_.size() || text_[at_] != '"' || String(text) != 0) return -1;
      value.strings[key] = text;
      Blank();
      if (Take('}')) return 0;
      if (!Take(',')) return -1;
    }
  }

  // The first character decides the kind. What matches nothing else goes to Number, which also
  // refuses arrays, as '[' leaves it no digits.
  int Value(JsonValue &value) {
    if (at_ >= text_.size()) return -1;
    if (Take('{')) return Strings(value);
    if (text_[at_] == '"') {
      value.kind = JsonValue::Kind::String;
      return String(value.text);
    }
    if (TakeWord("true")) {
      value.kind = JsonValue::Kind::Bool;
      value.boolean = true;
      return 0;
    }
    if (TakeWord("false")) {
      value.kind = JsonValue::Kind::Bool;
      return 0;
    }
    if (TakeWord("null")) {
      value.kind = JsonValue::Kind::Null;
      return 0;
    }
    return Number(value);
  }

  const std::string &text_;
  size_t at_ = 0;
};

}  // namespace

// Gives valid JSON for any bytes: quotes, backslashes and control characters are escaped, and good
// UTF-8 is copied unchanged.
std::string JsonQuote(const std::string &text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t length = Utf8Length(text, i); length > 0) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      // Moves on by one byte only, so what follows is judged afresh: C3 and then "A" gives U+FFFD
      // and "A".
      ++i;
    }
  }
  return out + "\"";
}

JsonObject &JsonObject::Raw(const char *key, const std::string &value) {
  // A text of one character is just the opening brace, so the first field gets no comma. The value
  // must already be JSON, and a repeated key is not noticed.
  if (text_.size() > 1) text_ += ',';
  text_ += JsonQuote(key);
  text_ += ':';
  text_ += value;
  return *this;
}

JsonObject &JsonObject::Add(const char *key, const std::string &value) { return Raw(key, JsonQuote(value)); }

// Needed for string literals: without this overload a const char * would convert to bool before
// std::string and be written as true.
JsonObject &JsonObject::Add(const char *key, const char *value) {
  return value == nullptr ? AddNull(key) : Raw(key, JsonQuote(value));
}

JsonObject &JsonObject::Add(const char *key, int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return Raw(key, text);
}

JsonObject &JsonObject::Add(const char *key, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return Raw(key, text);
}

JsonObject &JsonObject::Add(const char *key, double value) {
  if (!std::isfinite(value)) return AddNull(key);  // JSON has no NaN or infinity
  char text[64];
  // Rounded to three decimals, so 1.23456 is written as 1.235.
  std::snprintf(text, sizeof text, "%.3f", value);
  return Raw(key, text);
}

JsonObject &JsonObject::Add(const char *key, bool value) { return Raw(key, value ? "true" : "false"); }

JsonObject &JsonObject::AddNull(const char *key) { return Raw(key, "null"); }

std::string JsonStringsObject(const std::map<std::string, std::string> &strings) {
  std::string text = "{";
  // A std::map runs in key order, so equal maps give equal text.
  for (const auto &[key, value] : strings) {
    if (text.size() > 1) text += ',';
    text += JsonQuote(key) + ":" + JsonQuote(value);
  }
  return text + "}";
}

int ParseFlatJson(const std::string &text, FlatJson &out) { return Reader(text).Object(out); }

std::string JsonText(const FlatJson &object, const std::string &key, const std::string &fallback) {
  const auto found = object.find(key);
  // A value of another kind counts as missing, so a caller can't tell a null from an absent key.
  if (found == object.end() || found->second.kind != JsonValue::Kind::String) return fallback;
  return found->second.text;
}

double JsonNumber(const FlatJson &object, const std::string &key, double fallback) {
  const auto found = object.find(key);
  // A number written as a string, such as "5", is not converted and gives the fallback.
  if (found == object.end() || found->second.kind != JsonValue::Kind::Number) return fallback;
  return found->second.number;
}
