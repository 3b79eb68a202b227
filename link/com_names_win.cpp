// COM names on Windows: the system's own. A name reaches the device namespace directly
// (PortDevicePath in port_win.cpp); whether a device is behind it, the system's DOS device
// table tells (QueryDosDevice), e.g. "\Device\Serial0" for a built-in port or
// "\Device\VCP0" for an FTDI adapter.
#include "link/com_names.h"

#include "link/port.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// The system's name of the device behind "COMn", "" when there is none.
std::string DosDeviceTarget(const std::string &name) {
  char target[512] = {};
  if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) return "";
  return target;  // the first of the NUL-separated names
}

}  // namespace

ComNameTarget ResolveComName(const std::string &name) {
  ComNameTarget target;
  target.path = PortDevicePath(name);
  if (target.path.empty()) return target;
  if (target.path == name) {
    target.kind = ComNameKind::Path;
    target.device = name;
    return target;
  }
  const std::string device = DosDeviceTarget(name);
  if (device.empty()) {
    target.kind = ComNameKind::Nothing;
    return target;
  }
  target.kind = ComNameKind::Adapter;
  target.device = target.path;
  target.description = device;
  return target;
}

std::string ComNameSummary(const std::string &name) {
  const ComNameTarget target = ResolveComName(name);
  switch (target.kind) {
  case ComNameKind::NotAName: return "not a port name";
  case ComNameKind::Nothing: return "nothing connected";
  default: break;
  }
  return target.description.empty() ? target.device : target.device + " - " + target.description;
}
