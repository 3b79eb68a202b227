// The USB facts in a Windows device instance id.
#include "link/usb_instance_id.h"

#include <vector>

namespace {

// `text` split at every `separator`.
std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1)
    parts.push_back(text.substr(at, end - at));
  parts.push_back(text.substr(at));
  return parts;
}

bool StartsWithNoCase(const std::string &text, const char *start) {
  for (size_t i = 0; start[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != start[i]) return false;
  }
  return true;
}

// The four hex digits after "VID_" or "PID_" in `part`, in lower case; "" when they are not.
std::string HexId(const std::string &part) {
  if (part.size() != 8) return "";
  std::string id;
  for (size_t i = 4; i < 8; ++i) {
    char c = part[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    id += c;
  }
  return id;
}

// Takes the VID_, PID_ and MI_ parts of one component of the id.
void TakeIds(const std::vector<std::string> &parts, UsbInstanceFacts &facts) {
  for (const std::string &part : parts) {
    if (StartsWithNoCase(part, "VID_")) facts.vendor = HexId(part);
    else if (StartsWithNoCase(part, "PID_")) facts.product = HexId(part);
    else if (StartsWithNoCase(part, "MI_")) facts.interface = true;
  }
}

}  // namespace

bool ParseUsbInstanceId(const std::string &id, UsbInstanceFacts &facts) {
  facts = UsbInstanceFacts{};
  const std::vector<std::string> components = Split(id, '\\');
  if (components.size() < 2) return false;
  if (StartsWithNoCase(components[0], "FTDIBUS")) {
    // VID_0403+PID_6001+A1B2C3A: the serial is the third part.
    const std::vector<std::string> parts = Split(components[1], '+');
    TakeIds(parts, facts);
    if (parts.size() >= 3) facts.serial = parts[2];
  } else {
    TakeIds(Split(components[1], '&'), facts);
    if (!facts.interface && components.size() >= 3 && components[2].find('&') == std::string::npos)
      facts.serial = components[2];
  }
  if (facts.vendor.empty() || facts.product.empty()) {
    facts = UsbInstanceFacts{};
    return false;
  }
  return true;
}
