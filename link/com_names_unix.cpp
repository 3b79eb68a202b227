// COM names on Linux: the ports folder, the built-in UARTs and the USB and ACM serial
// devices present, as the listing of the machine's serial ports reads them from sysfs and
// /dev/serial (serial_devices_unix.h; see com_names.h for the order).
#include "link/com_names.h"

#include "link/port.h"
#include "link/port_common.h"
#include "link/serial_devices.h"
#include "link/serial_devices_unix.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int ComNames = 11;

std::string ConfigDirectory() {
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char *home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/.config";
  return "";
}

// The kernel found a UART behind /dev/ttyS<index> (see TtyIsSerialPort).
bool UartPresent(const DeviceRoots &roots, int index) { return TtyIsSerialPort(roots, "ttyS" + std::to_string(index)); }

// Trailing spaces of a USB string are left out of the words for the user.
std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The USB facts of a tty: "FTDI FT232R USB UART, serial A1B2C3"; "USB 0403:6001" when the
// device names neither maker nor product; "" when the tty is not on USB.
std::string UsbDescription(const DeviceRoots &roots, const std::string &ttyName) {
  SerialDevice usb;
  if (!AddUsbFacts(roots, ttyName, usb)) return "";
  const std::string maker = Trimmed(usb.manufacturer), product = Trimmed(usb.productName);
  const std::string serial = Trimmed(usb.usbSerial);
  std::string text = maker.empty() ? product : product.empty() ? maker : maker + " " + product;
  if (text.empty()) text = "USB " + Trimmed(usb.usbVendor) + ":" + Trimmed(usb.usbProduct);
  if (!serial.empty()) text += ", serial " + serial;
  return text;
}

// A few words about the device node `device` (links followed).
std::string DescribeDevice(const DeviceRoots &roots, const std::string &device) {
  const std::string name = fs::path(device).filename().string();
  if (device.rfind("/dev/pts/", 0) == 0 || device.rfind(roots.dev + "/pts/", 0) == 0) return "pseudo-terminal";
  if (!TtyKnown(roots, name)) return "";
  if (name.rfind("ttyS", 0) == 0) {
    const int index = std::atoi(name.c_str() + 4);
    return UartPresent(roots, index) ? "built-in serial port" : "built-in serial port without a UART";
  }
  const std::string usb = UsbDescription(roots, name);
  return usb.empty() ? "serial port" : usb;
}

// A USB or ACM serial device present, with the name that orders it.
struct Adapter {
  std::string node;  // DEV/ttyUSB0
  int rank = 2;      // 0: ordered by its by-path name, 1: by its by-id name, 2: by its own
  std::string key;
};

// The USB and ACM serial devices of the machine's serial ports, in the order that gives
// them their COM numbers: by their /dev/serial/by-path names (the USB socket), then by-id
// names, then kernel names.
std::vector<Adapter> AdaptersPresent(const DeviceRoots &roots) {
  std::vector<SerialDevice> devices;
  std::string ignored;
  ListSerialDevicesNamed(roots, {"ttyUSB", "ttyACM"}, devices, ignored);
  std::vector<Adapter> adapters;
  for (const SerialDevice &d : devices) {
    const std::string name = fs::path(d.path).filename().string();
    if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) continue;
    Adapter a{d.path, 2, name};
    if (!d.locationName.empty()) a.rank = 0, a.key = fs::path(d.locationName).filename().string();
    else if (!d.stableName.empty()) a.rank = 1, a.key = fs::path(d.stableName).filename().string();
    adapters.push_back(a);
  }
  std::sort(adapters.begin(), adapters.end(), [](const Adapter &a, const Adapter &b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.key != b.key) return NaturalLess(a.key, b.key);
    return NaturalLess(fs::path(a.node).filename().string(), fs::path(b.node).filename().string());
  });
  return adapters;
}

// `path` with every link followed as far as it goes, for comparing two ways to one device.
std::string Followed(const std::string &path) {
  std::error_code error;
  const fs::path followed = fs::weakly_canonical(path, error);
  return error ? path : followed.string();
}

// What the ports folder holds for one COM name.
struct EntryState {
  std::string entry;    // its path; "" where there is no ports folder
  bool present = false; // the entry exists (a dangling link too)
  std::string problem;  // it cannot be examined
};

EntryState ExamineEntry(const std::string &name) {
  EntryState state;
  state.entry = PortsFolderEntry(name);
  if (state.entry.empty()) return state;
  struct stat st {};
  // lstat: a dangling link still counts as the mapping (the open then fails).
  if (lstat(state.entry.c_str(), &st) == 0) {
    state.present = true;
  } else if (errno != ENOENT) {
    state.problem = "cannot read " + state.entry + ": " + std::strerror(errno);
  }
  return state;
}

// The adapter each free COM number gets: numbers with an entry (readable or not) or a UART
// are taken; adapters that an entry leads to already have their name.
std::map<int, Adapter> AssignAdapters(const DeviceRoots &roots) {
  std::vector<Adapter> adapters = AdaptersPresent(roots);
  if (adapters.empty()) return {};
  std::vector<int> free;
  std::vector<std::string> linked;
  for (int n = 1; n <= ComNames; ++n) {
    const EntryState state = ExamineEntry("COM" + std::to_string(n));
    if (state.present) linked.push_back(Followed(state.entry));
    if (state.present || !state.problem.empty() || UartPresent(roots, n - 1)) continue;
    free.push_back(n);
  }
  std::erase_if(adapters, [&](const Adapter &a) {
    return std::find(linked.begin(), linked.end(), Followed(a.node)) != linked.end();
  });
  std::map<int, Adapter> assigned;
  for (size_t i = 0; i < free.size() && i < adapters.size(); ++i) assigned[free[i]] = adapters[i];
  return assigned;
}

}  // namespace

std::string PortsFolderEntry(const std::string &name) {
  if (ComPortNumber(name) == 0) return "";
  const std::string dir = ConfigDirectory();
  return dir.empty() ? "" : dir + "/vantor2/ports/" + name;
}

ComNameTarget ResolveComName(const std::string &name) {
  ComNameTarget target;
  const DeviceRoots roots = MachineRoots();
  if (!name.empty() && name[0] == '/') {
    target.kind = ComNameKind::Path;
    target.path = name;
  } else if (const int number = ComPortNumber(name); number != 0) {
    const EntryState state = ExamineEntry(name);
    const std::string builtIn = roots.dev + "/ttyS" + std::to_string(number - 1);
    if (state.present) {
      target.kind = ComNameKind::Link;
      target.path = target.entry = state.entry;
    } else if (!state.problem.empty()) {
      target.kind = ComNameKind::Refused;
      target.entry = state.entry;
      target.problem = state.problem;
      return target;
    } else if (UartPresent(roots, number - 1)) {
      target.kind = ComNameKind::Uart;
      target.path = builtIn;
    } else if (auto assigned = AssignAdapters(roots); assigned.count(number) != 0) {
      target.kind = ComNameKind::Adapter;
      target.path = assigned[number].node;
    } else {
      target.kind = ComNameKind::Nothing;
      target.path = builtIn;
      return target;
    }
  } else {
    return target;
  }
  std::error_code error;
  const fs::path device = fs::canonical(target.path, error);
  if (error) return target;
  target.device = device.string();
  target.description = DescribeDevice(roots, target.device);
  return target;
}

std::string PortDevicePath(const std::string &name, std::string *problem) {
  const ComNameTarget target = ResolveComName(name);
  if (problem) *problem = target.problem;
  return target.path;
}

std::string ComNameSummary(const std::string &name) {
  const ComNameTarget target = ResolveComName(name);
  switch (target.kind) {
  case ComNameKind::NotAName:
    return "not a port name";
  case ComNameKind::Refused:
    return "not used: " + target.problem;
  case ComNameKind::Nothing:
    return "nothing connected";
  case ComNameKind::Path:
  case ComNameKind::Link:
  case ComNameKind::Uart:
  case ComNameKind::Adapter:
    break;
  }
  std::string text;
  if (target.device.empty()) {
    text = "nothing connected";
  } else {
    text = target.device;
    if (!target.description.empty()) text += " - " + target.description;
  }
  if (target.kind == ComNameKind::Link) {
    std::error_code error;
    const fs::path to = fs::read_symlink(target.entry, error);
    text += " (through " + target.entry + (error ? "" : " -> " + to.string()) + ")";
  }
  return text;
}
