// The machine's serial ports on Windows: the device nodes of the Ports class and those with
// the COM port interface (the setup API), each with its COM name, the name the Device Manager
// shows, its maker, its driver and, for USB adapters, the vendor and product ids and serial
// number from its instance id; merged with the registry's SERIALCOMM map, where every port
// driver enters its ports, so that a port without a device node (some virtual port drivers,
// Wine's ports) is listed too. Nothing is opened.
#include "link/serial_devices.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// clang-format off: initguid.h must come before the headers whose GUIDs it defines
#include <initguid.h>
#include <devguid.h>
// clang-format on
#include <cfgmgr32.h>
#include <setupapi.h>

#include "link/wide_text_win.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>

#include "link/usb_instance_id.h"

namespace {

// The COM port device interface (GUID_DEVINTERFACE_COMPORT); MinGW declares it only in a
// kernel-mode header.
DEFINE_GUID(ComPortInterface, 0x86e0d1e0, 0x8089, 0x11d0, 0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73);


// The text up to its first NUL (registry strings may or may not end in one).
std::wstring Terminated(const std::wstring &text) { return text.substr(0, text.find(L'\0')); }

// A text property of a device node; "" when it has none.
std::string Property(HDEVINFO set, SP_DEVINFO_DATA &node, DWORD property) {
  std::wstring value(256, L'\0');
  DWORD needed = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &node, property, nullptr, reinterpret_cast<BYTE *>(value.data()),
                                         static_cast<DWORD>(value.size() * sizeof(wchar_t)), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "";
    value.assign(needed / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &node, property, nullptr, reinterpret_cast<BYTE *>(value.data()),
                                           static_cast<DWORD>(value.size() * sizeof(wchar_t)), nullptr))
      return "";
  }
  return Utf8(Terminated(value));
}

// A text value of an open registry key; "" when it has none.
std::wstring KeyText(HKEY key, const wchar_t *name) {
  std::wstring value(256, L'\0');
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value.data()), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return L"";
  value.resize(size / sizeof(wchar_t));
  return Terminated(value);
}

// The port name a device node's driver gave it ("COM3"), from the node's "Device Parameters".
std::string PortName(HDEVINFO set, SP_DEVINFO_DATA &node) {
  HKEY key = SetupDiOpenDevRegKey(set, &node, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return "";
  const std::string name = Utf8(KeyText(key, L"PortName"));
  RegCloseKey(key);
  return name;
}

std::string InstanceId(DEVINST node) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  return CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS ? Utf8(id) : "";
}

// The USB facts of a node: from its instance id, and for one interface of a composite
// device (a CDC adapter's) the serial number from its parent, the USB device itself.
void AddUsbFacts(DEVINST node, SerialDevice &device) {
  UsbInstanceFacts facts;
  if (!ParseUsbInstanceId(InstanceId(node), facts)) return;
  device.kind = SerialDeviceKind::UsbAdapter;
  device.usbVendor = facts.vendor;
  device.usbProduct = facts.product;
  device.usbSerial = facts.serial;
  DEVINST parent = 0;
  UsbInstanceFacts parentFacts;
  if (facts.interface && CM_Get_Parent(&parent, node, 0) == CR_SUCCESS &&
      ParseUsbInstanceId(InstanceId(parent), parentFacts))
    device.usbSerial = parentFacts.serial;
}

bool IsLptName(const std::string &name) {
  return name.size() >= 3 && (name[0] | 0x20) == 'l' && (name[1] | 0x20) == 'p' && (name[2] | 0x20) == 't';
}

// The order of the listing: COM names by number, then any other names.
struct PortOrder {
  static int Number(const std::string &name) {
    if (name.size() < 4 || (name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm')
      return INT_MAX;
    int number = 0;
    for (size_t i = 3; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9' || number > 100000) return INT_MAX;
      number = number * 10 + (name[i] - '0');
    }
    return number;
  }
  bool operator()(const std::string &a, const std::string &b) const {
    const int na = Number(a), nb = Number(b);
    return na != nb ? na < nb : a < b;
  }
};
using PortMap = std::map<std::string, SerialDevice, PortOrder>;

SerialDevice &Entry(PortMap &ports, const std::string &name) {
  SerialDevice &device = ports[name];
  device.comName = name;
  device.path = "\\\\.\\" + name;
  return device;
}

// Adds the ports of one setup-API set: the Ports class, or the devices with the COM port
// interface. Returns 0, or -1 when the set cannot be had.
int AddSetupDevices(const GUID &guid, DWORD flags, PortMap &ports, std::string &problem) {
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    problem = "the setup API lists no devices (Windows error " + std::to_string(GetLastError()) + ")";
    return -1;
  }
  SP_DEVINFO_DATA node{};
  node.cbSize = sizeof node;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &node); ++i) {
    const std::string name = PortName(set, node);
    if (name.empty() || IsLptName(name)) continue;  // the Ports class holds printer ports too
    SerialDevice &device = Entry(ports, name);
    device.description = Property(set, node, SPDRP_FRIENDLYNAME);
    if (device.description.empty()) device.description = Property(set, node, SPDRP_DEVICEDESC);
    device.manufacturer = Property(set, node, SPDRP_MFG);
    device.productName = Property(set, node, SPDRP_DEVICEDESC);
    device.driver = Property(set, node, SPDRP_SERVICE);
    AddUsbFacts(node.DevInst, device);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// Adds every port of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (kernel device name -> COM name) that
// the setup API did not list. A machine without serial ports may have no such key.
int AddSerialCommMap(PortMap &ports, std::string &problem) {
  HKEY key;
  const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return 0;
  if (opened != ERROR_SUCCESS) {
    problem = "cannot read HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM (Windows error " + std::to_string(opened) + ")";
    return -1;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t kernelName[256];
    DWORD nameLength = 256;
    wchar_t comName[256] = {};
    DWORD size = sizeof comName - sizeof(wchar_t);
    DWORD type = 0;
    const LONG read =
        RegEnumValueW(key, i, kernelName, &nameLength, nullptr, &type, reinterpret_cast<BYTE *>(comName), &size);
    if (read == ERROR_NO_MORE_ITEMS) break;
    if (read != ERROR_SUCCESS || type != REG_SZ) continue;  // too long to be a port's, or not text
    const std::string name = Utf8(Terminated(std::wstring(comName, size / sizeof(wchar_t))));
    if (!name.empty() && ports.count(name) == 0) Entry(ports, name);
  }
  RegCloseKey(key);
  return 0;
}

}  // namespace

int ListSerialDevices(std::vector<SerialDevice> &devices, std::string &problem) {
  devices.clear();
  PortMap ports;
  std::string classProblem, interfaceProblem, mapProblem;
  const int classListed = AddSetupDevices(GUID_DEVCLASS_PORTS, 0, ports, classProblem);
  const int interfaceListed = AddSetupDevices(ComPortInterface, DIGCF_DEVICEINTERFACE, ports, interfaceProblem);
  const int mapListed = AddSerialCommMap(ports, mapProblem);
  for (auto &[name, device] : ports) devices.push_back(device);
  // What the other sources saw is listed all the same; the problem says what may be missing.
  for (const std::string *part : {&classProblem, &interfaceProblem, &mapProblem}) {
    if (part->empty()) continue;
    if (!problem.empty()) problem += "; ";
    problem += *part;
  }
  return classListed == 0 && interfaceListed == 0 && mapListed == 0 ? 0 : -1;
}

bool SerialDevicesHaveStableNames() { return false; }

int FindSerialDevice(const std::string &path, SerialDevice &device, std::string &problem) {
  // The system's own lists are short here: the one listing, then the port by its path in any
  // letter case (\\.\com3 is \\.\COM3).
  std::vector<SerialDevice> devices;
  if (ListSerialDevices(devices, problem) != 0) return -1;
  const auto same = [](const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  for (const SerialDevice &candidate : devices) {
    if (path.empty() || !same(candidate.path, path)) continue;
    device = candidate;
    return 1;
  }
  return 0;
}
