// Serial devices that appear, on Windows: the COM ports the system lists (the setup API's
// device nodes and the registry's SERIALCOMM map, as --list-ports reads them), read again
// when a device notification comes and once a second for what no notification tells. The
// notifications are the configuration manager's for the COM port interface
// (CM_Register_Notification, looked up when the watch starts: the program imports nothing
// for it, and a system without it has the rescan alone); each sets an event that the
// runner's wait ends on.
//
// A device is a COM name with what the system says is behind it (the DOS device table's
// target, the USB adapter's ids and serial number): the same adapter plugged again under the
// same COM name after it had gone is a device that came back.
//
// Under Wine the system's lists hold every COM name of the prefix's registry, whether a
// device is linked behind it or not, and they do not change while a program runs; what
// changes is the prefix's dosdevices folder, whose comN entries lead to the Unix devices.
// There a COM name counts only while its dosdevices entry leads to something (Wine's listing
// of the folder leaves out a link that leads nowhere); the folder is read through Wine's own
// name for it and nothing behind the entries is opened.
#include "cli/watch/watch_devices.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// clang-format off: initguid.h must come before the headers whose GUIDs it defines
#include <initguid.h>
#include <cfgmgr32.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>

#include "link/serial_devices.h"
#include "link/wide_text_win.h"
#include "cli/watch/watch_rules.h"

namespace {

// The COM port device interface (GUID_DEVINTERFACE_COMPORT); MinGW declares it only in a
// kernel-mode header.
DEFINE_GUID(WatchedComPortInterface, 0x86e0d1e0, 0x8089, 0x11d0, 0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73);

constexpr ULONGLONG RescanIntervalMs = 1000;

using RegisterNotification = CONFIGRET(WINAPI *)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using UnregisterNotification = CONFIGRET(WINAPI *)(HCMNOTIFICATION);

// A function of a system DLL, loaded from the system's folder only (never from beside the
// program or the current folder); nullptr where the system has none.
template <typename Function> Function SystemFunction(const wchar_t *module, const char *name) {
  HMODULE handle = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return handle == nullptr ? nullptr
                           : reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(handle, name)));
}

std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}


// Whether a name is COMn (n from 1 on, no leading zero), in either letter case.
bool IsComName(const std::string &name) {
  if (name.size() < 4 || Upper(name.substr(0, 3)) != "COM" || name[3] == '0') return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The system's name of the device behind a COM name ("\Device\VCP0"); "" when there is none.
std::string DosDeviceTarget(const std::string &name) {
  char target[1024] = {};
  if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) return "";
  return target;
}

// Under Wine: the Windows name of the prefix's dosdevices folder ("Z:\home\...\dosdevices");
// "" when this is not Wine or the folder cannot be named.
std::wstring WineDosDevicesFolder() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return L"";
  using DosFileName = WCHAR *(CDECL *)(const char *);
  const auto dosFileName = reinterpret_cast<DosFileName>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (dosFileName == nullptr) return L"";
  // Wine hands its Unix environment to the programs it runs: WINEPREFIX, else ~/.wine.
  std::string prefix;
  char value[4096] = {};
  const DWORD got = GetEnvironmentVariableA("WINEPREFIX", value, sizeof value);
  if (got > 0 && got < sizeof value) {
    prefix = value;
  } else {
    const DWORD home = GetEnvironmentVariableA("HOME", value, sizeof value);
    if (home == 0 || home >= sizeof value) return L"";
    prefix = std::string(value) + "/.wine";
  }
  if (prefix.empty() || prefix[0] != '/') return L"";
  WCHAR *name = dosFileName((prefix + "/dosdevices").c_str());
  if (name == nullptr) return L"";
  std::wstring folder = name;
  HeapFree(GetProcessHeap(), 0, name);
  return folder;
}

// The COM names of the dosdevices folder whose entries lead to something, in capitals.
std::set<std::string> DosDevicesComNames(const std::wstring &folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = Utf8(found.cFileName);
    if (IsComName(name)) names.insert(Upper(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// One COM port as a scan found it.
struct SeenPort {
  std::string name;  // COM5
  std::string key;   // the port with what is behind it
  DeviceFacts facts;
};

}  // namespace

struct DeviceWatch::State {
  std::vector<std::string> patterns;
  std::wstring wineFolder;  // under Wine: the prefix's dosdevices folder; "" elsewhere
  HANDLE changed = nullptr;  // manual-reset: a notification came since the last Check
  std::atomic<bool> notified{false};
  HCMNOTIFICATION registration = nullptr;  // the COM port interface's notifications; nullptr: none
  std::map<std::string, SeenPort> ports;  // the last scan's, by COM name
  DevicePresence presence;
  size_t presentAtStart = 0;
  ULONGLONG lastScan = 0;

  ~State() {
    // Returns once no callback runs any more.
    if (registration != nullptr)
      SystemFunction<UnregisterNotification>(L"cfgmgr32.dll", "CM_Unregister_Notification")(registration);
    if (changed != nullptr) CloseHandle(changed);
  }

  // On a thread of the system's: a COM port came or went.
  static DWORD CALLBACK Notified(HCMNOTIFICATION, void *context, CM_NOTIFY_ACTION, PCM_NOTIFY_EVENT_DATA, DWORD) {
    auto *state = static_cast<State *>(context);
    state->notified = true;
    SetEvent(state->changed);
    return ERROR_SUCCESS;
  }

  void RegisterForNotifications() {
    const auto registerNotification = SystemFunction<RegisterNotification>(L"cfgmgr32.dll", "CM_Register_Notification");
    if (registerNotification == nullptr ||
        SystemFunction<UnregisterNotification>(L"cfgmgr32.dll", "CM_Unregister_Notification") == nullptr)
      return;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = WatchedComPortInterface;
    if (registerNotification(&filter, this, Notified, &registration) != CR_SUCCESS) registration = nullptr;
  }

  // Reads the COM ports the system has now.
  void Scan() {
    lastScan = GetTickCount64();
    std::vector<SerialDevice> devices;
    std::string problem;
    ListSerialDevices(devices, problem);  // what one source could not say, the others may
    std::map<std::string, SeenPort> fresh;
    std::map<std::string, std::string> serials;  // the USB serial numbers, by COM name
    for (const SerialDevice &device : devices) {
      if (!IsComName(device.comName)) continue;
      SeenPort &port = fresh[Upper(device.comName)];
      port.name = Upper(device.comName);
      for (const std::string *name : {&device.description, &device.productName})
        if (!name->empty() && std::find(port.facts.names.begin(), port.facts.names.end(), *name) == port.facts.names.end())
          port.facts.names.push_back(*name);
      if (!device.usbVendor.empty() && !device.usbProduct.empty())
        port.facts.usbId = Lower(device.usbVendor + ":" + device.usbProduct);
      if (!device.usbSerial.empty()) serials[port.name] = device.usbSerial;
    }
    if (!wineFolder.empty()) {
      const std::set<std::string> linked = DosDevicesComNames(wineFolder);
      for (auto it = fresh.begin(); it != fresh.end();) it = linked.count(it->first) != 0 ? std::next(it) : fresh.erase(it);
      for (const std::string &name : linked) fresh[name].name = name;
    }
    for (auto &[name, port] : fresh) {
      const std::string target = DosDeviceTarget(name);
      port.key = name + " " + (target.empty() ? "?" : target);
      if (!port.facts.usbId.empty()) port.key += " usb " + port.facts.usbId;
      if (serials.count(name) != 0) port.key += " serial " + serials[name];
    }
    ports = std::move(fresh);
  }

  std::vector<SeenName> Seen() const {
    std::vector<SeenName> seen;
    for (const auto &[name, port] : ports) seen.push_back(SeenName{port.name, port.key, 0});
    return seen;
  }

  DeviceFacts FactsOf(const std::string &key) const {
    for (const auto &[name, port] : ports)
      if (port.key == key) return port.facts;
    return {};
  }
};

DeviceWatch::DeviceWatch() : state_(std::make_unique<State>()) {}
DeviceWatch::~DeviceWatch() = default;

int DeviceWatch::Start(const std::vector<std::string> &patterns, std::string &problem) {
  State &s = *state_;
  s.patterns = patterns;
  s.wineFolder = WineDosDevicesFolder();
  s.changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s.changed == nullptr) {
    problem = "cannot watch for devices (Windows error " + std::to_string(GetLastError()) + ")";
    return -1;
  }
  // Without notifications the rescan alone finds the devices, a second later at most.
  s.RegisterForNotifications();
  s.Scan();
  s.presence.Begin(s.Seen());
  s.presentAtStart = s.presence.Count();
  return 0;
}

std::string DeviceWatch::Describe() const {
  const State &s = *state_;
  std::string text = "the COM ports (";
  if (!s.wineFolder.empty()) text += "Wine's dosdevices folder, ";
  if (s.registration != nullptr) text += "device notifications, ";
  return text + "read again every second)";
}

size_t DeviceWatch::PresentAtStart() const { return state_->presentAtStart; }

int64_t DeviceWatch::Descriptor() const { return static_cast<int64_t>(reinterpret_cast<intptr_t>(state_->changed)); }

int DeviceWatch::DueInMs() const {
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG due = state_->lastScan + RescanIntervalMs;
  return now >= due ? 0 : static_cast<int>(due - now);
}

void DeviceWatch::Check(std::vector<AppearedDevice> &appeared, std::vector<PassedDevice> &passed) {
  State &s = *state_;
  ResetEvent(s.changed);
  if (!s.notified.exchange(false) && DueInMs() > 0) return;
  s.Scan();
  s.presence.Update(s.Seen(), s.patterns, [&s](const std::string &key) { return s.FactsOf(key); }, appeared, passed);
}

bool DeviceWatch::Present(const std::string &key) const { return state_->presence.Present(key); }
