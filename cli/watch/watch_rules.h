// What a station's watch decides, whatever finds the devices: which device is new, whether
// it matches a --match pattern, and which have gone. The platform's watch (watch_linux.cpp,
// watch_win.cpp) only says which names it sees now and what leads where; the decisions are
// the same on every platform.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/watch/watch_devices.h"

// One name under which a device shows, as a scan found it.
struct SeenName {
  std::string port;  // what the upgrade takes as --port
  std::string key;   // the device it leads to; "" when it leads nowhere
  int rank = 0;      // the lower, the more it is the name to show for its device
};

// What a device's --match patterns are read against.
struct DeviceFacts {
  std::vector<std::string> names;  // matched with the shell patterns: by-id names, the device's description
  std::string usbId;               // "vvvv:pppp" in lower case; "" when it is not on USB
};

// Whether a --match pattern names a USB vendor and product ("0403:6001": four hex digits
// each) rather than a name pattern.
bool IsUsbIdPattern(const std::string &pattern);

// Whether `text` matches the shell wildcard pattern as fnmatch without flags reads it: '*'
// any run of characters ('/' too), '?' one character, '[...]' a set ('!' or '^' negates;
// ranges, classes such as [:digit:], [.c.] and [=c=]), '\' makes the next one stand for
// itself. Byte by byte.
bool WildcardMatches(const std::string &pattern, const std::string &text);

// Whether a device with `facts` is one of those asked for: no patterns, or any one matches.
bool DeviceMatches(const std::vector<std::string> &patterns, const DeviceFacts &facts);

// The devices present, from one scan to the next.
class DevicePresence {
public:
  // The devices present when the watch starts: noted, never reported.
  void Begin(const std::vector<SeenName> &seen);
  size_t Count() const { return present_.size(); }
  bool Present(const std::string &key) const { return present_.count(key) != 0; }

  // The names seen now against the devices before: each device whose key was not present
  // appears once, under its best-ranked name (the first seen among equals), into `appeared` when
  // it matches and into `passed` when not (`factsOf` is asked only for new devices, and only
  // when there are patterns); a device no name leads to any more has gone.
  void Update(const std::vector<SeenName> &seen, const std::vector<std::string> &patterns,
              const std::function<DeviceFacts(const std::string &key)> &factsOf, std::vector<AppearedDevice> &appeared,
              std::vector<PassedDevice> &passed);

private:
  std::set<std::string> present_;
};
