// COM names on Windows: the system's own. A name reaches the device namespace directly
// (PortDevicePath in port_win.cpp); whether a device is behind it, the system's DOS device
// table tells (QueryDosDevice), e.g. "\Device\Serial0" for a built-in port or
// "\Device\VCP0" for an FTDI adapter. What the device is called, for the user, the setup
// API's node of the Ports class that holds the name ("USB Serial Port (COM3)").
#include "link/com_names.h"

#include "link/port.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// clang-format off: initguid.h must come before the headers whose GUIDs it defines
#include <initguid.h>
#include <devguid.h>
// clang-format on
#include <setupapi.h>

#include "link/wide_text_win.h"

#include <cwchar>
#include <cwctype>
#include <string_view>

namespace {

// The system's name of the device behind "COMn", "" when there is none.
std::string DosDeviceTarget(const std::string &name) {
  char target[512] = {};
  if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) return "";
  return target;  // the first of the NUL-separated names
}


bool SameName(std::wstring_view a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (towupper(a[i]) != towupper(static_cast<wchar_t>(static_cast<unsigned char>(b[i])))) return false;
  return true;
}

// The name the Device Manager shows for the present device whose port is `name` (its
// FriendlyName, else its description); "" when no node of the Ports class holds the name.
std::string DeviceManagerName(const std::string &name) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return "";
  std::string found;
  SP_DEVINFO_DATA node{};
  node.cbSize = sizeof node;
  for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInfo(set, i, &node); ++i) {
    HKEY key = SetupDiOpenDevRegKey(set, &node, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    wchar_t port[64] = {};
    DWORD size = sizeof port - sizeof(wchar_t);
    DWORD type = 0;
    const bool named = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(port), &size) ==
                           ERROR_SUCCESS &&
                       type == REG_SZ;
    RegCloseKey(key);
    if (!named || !SameName(std::wstring_view(port, wcsnlen(port, 63)), name)) continue;
    for (DWORD property : {static_cast<DWORD>(SPDRP_FRIENDLYNAME), static_cast<DWORD>(SPDRP_DEVICEDESC)}) {
      wchar_t text[256] = {};
      if (SetupDiGetDeviceRegistryPropertyW(set, &node, property, nullptr, reinterpret_cast<BYTE *>(text),
                                            sizeof text - sizeof(wchar_t), nullptr)) {
        found = Utf8(text);
        if (!found.empty()) break;
      }
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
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
  ComNameTarget target = ResolveComName(name);
  switch (target.kind) {
  case ComNameKind::NotAName: return "not a port name";
  case ComNameKind::Nothing: return "nothing connected";
  default: break;
  }
  // The device's own name where the system has a node for it, else the kernel's.
  if (target.kind == ComNameKind::Adapter) {
    const std::string shown = DeviceManagerName(name);
    if (!shown.empty()) target.description = shown;
  }
  return target.description.empty() ? target.device : target.device + " - " + target.description;
}
