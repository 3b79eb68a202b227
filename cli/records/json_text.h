// JSON text for the machine-readable output: a writer of flat objects (one line each, keys
// in the order added) and a reader of such lines, for the multi-port runner that reads
// its children's events. Flat means: string, number, true/false and null values only, and
// objects whose values are all strings (a record's "tags").
#pragma once

#include <cstdint>
#include <map>
#include <string>

// `text` as a JSON string with its quotes. Control characters and the quote and backslash
// are escaped; bytes that are not UTF-8 become U+FFFD, so the result is always valid JSON.
std::string JsonQuote(const std::string &text);

// An object of strings as JSON text, keys in their order: {"lot":"A12","operator":"kim"}.
std::string JsonStringsObject(const std::map<std::string, std::string> &strings);

class JsonObject {
public:
  JsonObject &Add(const char *key, const std::string &value);
  JsonObject &Add(const char *key, const char *value);  // nullptr gives null
  JsonObject &Add(const char *key, int64_t value);
  JsonObject &Add(const char *key, uint64_t value);
  JsonObject &Add(const char *key, int32_t value) { return Add(key, static_cast<int64_t>(value)); }
  JsonObject &Add(const char *key, uint32_t value) { return Add(key, static_cast<uint64_t>(value)); }
  JsonObject &Add(const char *key, double value);  // three decimals
  JsonObject &Add(const char *key, bool value);
  JsonObject &AddNull(const char *key);
  // A value given as JSON text already (or a marker that stands for some, replaced later).
  JsonObject &AddJsonText(const char *key, const std::string &json) { return Raw(key, json); }
  // The object: "{...}" without a line end.
  std::string Text() const { return text_ + "}"; }

private:
  JsonObject &Raw(const char *key, const std::string &value);
  std::string text_ = "{";
};

// One value of a flat object as read.
struct JsonValue {
  enum class Kind { String, Number, Bool, Null, Strings } kind = Kind::Null;
  std::string text;    // the string (escapes resolved), or the number as written
  std::map<std::string, std::string> strings;  // an object of strings
  double number = 0;
  bool boolean = false;
};
using FlatJson = std::map<std::string, JsonValue>;

// Reads one flat object. Returns 0, or -1 for anything else (nested values other than an
// object of strings, arrays, trailing text, bad escapes, a truncated line); `out` is then
// unspecified.
int ParseFlatJson(const std::string &text, FlatJson &out);

// Helpers for reading a field that may be missing: the fallback when it is absent or of
// another kind.
std::string JsonText(const FlatJson &object, const std::string &key, const std::string &fallback = "");
double JsonNumber(const FlatJson &object, const std::string &key, double fallback = 0);
