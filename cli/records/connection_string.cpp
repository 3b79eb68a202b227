/*
 * Splits an ODBC connection string into key and value pairs, builds from them the text a driver
 * receives, and hides passwords in text meant for display. DriverConnection runs the parser first,
 * then copies ordinary pairs through and turns a password source into a final PWD pair. The
 * masking functions scan the raw text on their own, so they also work on strings the parser
 * rejects. The functions share no state: results go into the caller's arguments, and failures
 * return -1 with a reason.
 */
#include "cli/records/connection_string.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// A value as the driver reads it: in braces when it holds a ; or starts with {.
std::string Quoted(const std::string &value) {
  // A leading space also forces braces, because an unbraced value loses it when read back. Inside
  // braces each } is doubled, so a}b becomes {a}}b}.
  if (value.find_first_of(";{}") == std::string::npos && (value.empty() || !std::isspace(static_cast<unsigned char>(value[0]))))
    return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

std::string ConnectionString::Get(const std::string &key) const {
  // The first of several equal keys wins. A missing key and an empty value both give an empty
  // string.
  for (const auto &[k, v] : pairs)
    if (Lower(k) == Lower(key)) return v;
  return "";
}

int ParseConnectionString(const std::string &text, ConnectionString &out, std::string &problem) {
  // Pairs from an earlier call are dropped; after a failure, those read before the bad part
  // remain.
  out.pairs.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ';' || std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const size_t eq = text.find('=', i);
    if (eq == std::string::npos) {
      problem = "the connection string has a part without '=' (" + MaskedConnection(text.substr(i)) + ")";
      return -1;
    }
    std::string key = Trim(text.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '{') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '}') {
          // A doubled } is one literal character and a single one ends the value, so {a;b}}c}
          // reads as a;b}c.
          if (i + 1 < text.size() && text[i + 1] == '}') {
            value += '}';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) {
        problem = "the connection string's value of " + key + " has no closing '}'";
        return -1;
      }
    } else {
      // Only the first = splits a part, so a=b=c gives the value b=c.
      const size_t end = text.find(';', i);
      value = Trim(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? text.size() : end;
    }
    if (key.empty()) {
      problem = "the connection string has a value without a key";
      return -1;
    }
    out.pairs.emplace_back(key, value);
  }
  return 0;
}

std::string MaskedConnection(const std::string &text) {
  // Masked as written, whether or not the rest parses: scan for pwd= (or password=) at
  // the start of a part.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && (text[i] == ';' || std::isspace(static_cast<unsigned char>(text[i])))) ++i;
    out += text.substr(start, i - start);
    const size_t eq = text.find('=', i);
    if (eq == std::string::npos) {
      out += text.substr(i);
      break;
    }
    const std::string key = Lower(Trim(text.substr(i, eq - i)));
    out += text.substr(i, eq + 1 - i);
    i = eq + 1;
    size_t end;
    // The same brace rules as the parser, so a ; inside a braced password does not end the masking
    // early. Without a closing brace, the value runs to the end of the text.
    if (i < text.size() && text[i] == '{') {
      end = i + 1;
      while (end < text.size()) {
        if (text[end] == '}') {
          if (end + 1 < text.size() && text[end + 1] == '}') {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
    } else {
      end = text.find(';', i);
      if (end == std::string::npos) end = text.size();
    }
    // Braces go with the value: UID=a;PWD={x;y}; becomes UID=a;PWD=***;.
    out += (key == "pwd" || key == "password") ? "***" : text.substr(i, end - i);
    i = end;
  }
  return out;
}

std::string MaskSecret(const std::string &text, const std::string &secret) {
  std::string out = MaskedConnection(text);
  // A password of a few characters would be found inside ordinary words ("expired"),
  // spoiling the message and telling its letters; drivers do not repeat passwords anyway.
  if (secret.size() < 4) return out;
  // Searching resumes after the three asterisks just written, so the loop ends even when the
  // secret itself consists of asterisks.
  for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
    out.replace(at, secret.size(), "***");
  return out;
}

int DriverConnection(const std::string &text, std::string &driverText, std::string &password, std::string &problem) {
  ConnectionString parsed;
  if (ParseConnectionString(text, parsed, problem) != 0) return -1;
  // Cleared only once parsing succeeds; a parse failure leaves both outputs as the caller passed
  // them.
  password.clear();
  driverText.clear();
  for (const auto &[key, value] : parsed.pairs) {
    const std::string k = Lower(key);
    if (k == "pwd" || k == "password") {
      problem = "the connection string holds the password itself, which would be on the command line for "
                "anyone to see; give PWDFILE=path (a file only you can read) or PWDENV=NAME (an environment "
                "variable), or keep it in the DSN's own configuration";
      return -1;
    }
    if (k == "pwdfile") {
      std::ifstream file(value, std::ios::binary);
      if (!file) {
        problem = "cannot read the password file " + value + " that PWDFILE names";
        return -1;
      }
      std::getline(file, password);
      // The file is opened in binary mode, so a Windows line end leaves a \r that would become
      // part of the password.
      if (!password.empty() && password.back() == '\r') password.pop_back();
      continue;
    }
    if (k == "pwdenv") {
      const char *v = std::getenv(value.c_str());
      if (v == nullptr) {
        problem = "the environment variable " + value + " that PWDENV names is not set";
        return -1;
      }
      password = v;
      continue;
    }
    // Parsing removed the braces, so they are put back where the value needs them.
    driverText += key + "=" + Quoted(value) + ";";
  }
  // A named source that yields an empty password still produces PWD=;. With no source, PWD is left
  // out and the DSN's own configuration can supply it.
  if (!password.empty() || !parsed.Get("pwdfile").empty() || !parsed.Get("pwdenv").empty())
    driverText += "PWD=" + Quoted(password) + ";";
  return 0;
}
