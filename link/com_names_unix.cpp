// COM names on Linux: the ports folder, the built-in UARTs and the USB and ACM serial
// devices present, read from sysfs and /dev/serial (see com_names.h for the order).
#include "link/com_names.h"

#include "link/port.h"
#include "link/port_common.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Where the machine's devices are read: "/sys" and "/dev", or below VANTOR2_DEVICE_ROOT.
struct Roots {
  std::string sys;
  std::string dev;
};

Roots DeviceRoots() {
  std::string base;
  const char *root = std::getenv("VANTOR2_DEVICE_ROOT");
  if (root && root[0] == '/') base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Roots{base + "/sys", base + "/dev"};
}

// The first line of a small sysfs file, without its line end; "" when it cannot be read.
std::string FirstLine(const fs::path &path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool Exists(const fs::path &path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The kernel found a UART behind /dev/ttyS<index>: its tty sits on a device, and its "type"
// is not 0 (PORT_UNKNOWN, no UART).
bool UartPresent(const Roots &roots, int index) {
  const fs::path tty = fs::path(roots.sys) / "class/tty" / ("ttyS" + std::to_string(index));
  if (!Exists(tty / "device")) return false;
  const std::string type = FirstLine(tty / "type");
  return !type.empty() && type != "0";
}

// "a10b" before "a9b" by text, after it by number: digit runs compare as numbers, so that
// "usb-0:2" comes before "usb-0:10".
bool NaturalLess(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

// The USB facts of a tty in sysfs: the nearest ancestor of its device that is a USB device
// (has idVendor). "FTDI FT232R USB UART, serial A1B2C3"; "USB 0403:6001" when the device
// names neither maker nor product; "" when the tty is not on USB.
std::string UsbDescription(const Roots &roots, const std::string &ttyName) {
  std::error_code error;
  const fs::path sys = fs::canonical(roots.sys, error);
  if (error) return "";
  fs::path dir = fs::canonical(fs::path(roots.sys) / "class/tty" / ttyName / "device", error);
  if (error) return "";
  for (; dir.has_relative_path() && dir != sys; dir = dir.parent_path()) {
    if (!Exists(dir / "idVendor")) continue;
    const std::string maker = FirstLine(dir / "manufacturer");
    const std::string product = FirstLine(dir / "product");
    const std::string serial = FirstLine(dir / "serial");
    std::string text = maker.empty() ? product : product.empty() ? maker : maker + " " + product;
    if (text.empty()) text = "USB " + FirstLine(dir / "idVendor") + ":" + FirstLine(dir / "idProduct");
    if (!serial.empty()) text += ", serial " + serial;
    return text;
  }
  return "";
}

// A few words about the device node `device` (links followed).
std::string DescribeDevice(const Roots &roots, const std::string &device) {
  const std::string name = fs::path(device).filename().string();
  if (device.rfind("/dev/pts/", 0) == 0 || device.rfind(roots.dev + "/pts/", 0) == 0) return "pseudo-terminal";
  if (!Exists(fs::path(roots.sys) / "class/tty" / name)) return "";
  if (name.rfind("ttyS", 0) == 0) {
    const int index = std::atoi(name.c_str() + 4);
    return UartPresent(roots, index) ? "built-in serial port" : "built-in serial port without a UART";
  }
  const std::string usb = UsbDescription(roots, name);
  return usb.empty() ? "serial port" : usb;
}

// A USB or ACM serial device present, with the name that orders it.
struct Adapter {
  std::string name;  // ttyUSB0
  std::string node;  // DEV/ttyUSB0
  int rank = 2;      // 0: ordered by its by-path name, 1: by its by-id name, 2: by its own
  std::string key;
};

// The names in a /dev/serial folder, by the device they lead to ("ttyUSB0"): the first one
// in natural order.
std::map<std::string, std::string> StableNames(const fs::path &folder) {
  std::map<std::string, std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(it->path(), linkError);
    if (linkError) continue;
    const std::string device = target.filename().string();
    const std::string name = it->path().filename().string();
    auto found = names.find(device);
    if (found == names.end() || NaturalLess(name, found->second)) names[device] = name;
  }
  return names;
}

std::vector<Adapter> AdaptersPresent(const Roots &roots) {
  std::vector<Adapter> adapters;
  std::error_code error;
  for (fs::directory_iterator it(fs::path(roots.sys) / "class/tty", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) continue;
    if (!Exists(it->path() / "device")) continue;
    adapters.push_back(Adapter{name, roots.dev + "/" + name, 2, name});
  }
  const auto byPath = StableNames(fs::path(roots.dev) / "serial/by-path");
  const auto byId = StableNames(fs::path(roots.dev) / "serial/by-id");
  for (Adapter &a : adapters) {
    if (auto p = byPath.find(a.name); p != byPath.end()) a.rank = 0, a.key = p->second;
    else if (auto i = byId.find(a.name); i != byId.end()) a.rank = 1, a.key = i->second;
  }
  std::sort(adapters.begin(), adapters.end(), [](const Adapter &a, const Adapter &b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.key != b.key) return NaturalLess(a.key, b.key);
    return NaturalLess(a.name, b.name);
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
std::map<int, Adapter> AssignAdapters(const Roots &roots) {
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
  const Roots roots = DeviceRoots();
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
