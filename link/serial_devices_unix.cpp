// The machine's serial ports on Linux, read from sysfs's tty class and /dev/serial (see
// serial_devices_unix.h for where): the tty devices that sit on real hardware, with the
// USB facts of their adapter, their driver and their stable /dev/serial names.
#include "link/serial_devices.h"

#include "link/serial_devices_unix.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path &path) {
  std::error_code error;
  return fs::exists(path, error);
}

fs::path ClassEntry(const DeviceRoots &roots, const std::string &name) {
  return fs::path(roots.sys) / "class/tty" / name;
}

// A sysfs attribute as the kernel gives it, without its line end; "" when it cannot be read.
std::string Attribute(const fs::path &path) {
  std::ifstream in(path);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

// The value of one KEY=value line of a sysfs uevent file; "" when it has none.
std::string UeventValue(const fs::path &path, const std::string &key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// The device node of the tty `name`: /dev and the name the kernel gives it (a '!' in a sysfs
// name is a '/' in /dev).
std::string DeviceNode(const DeviceRoots &roots, const std::string &name) {
  std::string node = UeventValue(ClassEntry(roots, name) / "uevent", "DEVNAME");
  if (node.empty()) {
    node = name;
    std::replace(node.begin(), node.end(), '!', '/');
  }
  return roots.dev + "/" + node;
}

// The devices above the tty's own device, nearest first, up to sysfs's root.
template <typename Visit> void Ancestors(const DeviceRoots &roots, const std::string &name, Visit visit) {
  std::error_code error;
  const fs::path sys = fs::canonical(roots.sys, error);
  if (error) return;
  fs::path dir = fs::canonical(ClassEntry(roots, name) / "device", error);
  if (error) return;
  for (; dir.has_relative_path() && dir != sys; dir = dir.parent_path())
    if (visit(dir)) return;
}

// The driver of the hardware the tty sits on: its device's, or the nearest ancestor's.
std::string DriverOf(const DeviceRoots &roots, const std::string &name) {
  std::string driver;
  Ancestors(roots, name, [&](const fs::path &dir) {
    std::error_code error;
    const fs::path target = fs::read_symlink(dir / "driver", error);
    if (error) return false;
    driver = target.filename().string();
    return true;
  });
  return driver;
}

// The names in a /dev/serial folder, by the kernel name of the device they lead to
// ("ttyUSB0"): the first one in natural order, as a path.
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
    if (found == names.end() || NaturalLess(name, fs::path(found->second).filename().string()))
      names[device] = it->path().string();
  }
  return names;
}

struct StableFolders {
  std::map<std::string, std::string> byId, byPath;
};

StableFolders ReadStableFolders(const DeviceRoots &roots) {
  return StableFolders{StableNames(fs::path(roots.dev) / "serial/by-id"),
                       StableNames(fs::path(roots.dev) / "serial/by-path")};
}

bool Describe(const DeviceRoots &roots, const std::string &name, const StableFolders &folders, SerialDevice &device) {
  if (!TtyIsSerialPort(roots, name)) return false;
  device = SerialDevice{};
  device.path = DeviceNode(roots, name);
  const std::string kernelName = fs::path(device.path).filename().string();
  if (auto id = folders.byId.find(kernelName); id != folders.byId.end()) device.stableName = id->second;
  if (auto at = folders.byPath.find(kernelName); at != folders.byPath.end()) device.locationName = at->second;
  device.driver = DriverOf(roots, name);
  if (AddUsbFacts(roots, name, device)) device.kind = SerialDeviceKind::UsbAdapter;
  else if (name.rfind("ttyS", 0) == 0) device.kind = SerialDeviceKind::BuiltIn;
  return true;
}

}  // namespace

DeviceRoots MachineRoots() {
  std::string base;
  const char *root = std::getenv("VANTOR2_DEVICE_ROOT");
  if (root && root[0] == '/') base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return DeviceRoots{base + "/sys", base + "/dev"};
}

bool TtyKnown(const DeviceRoots &roots, const std::string &name) {
  return !name.empty() && Exists(ClassEntry(roots, name));
}

bool TtyIsSerialPort(const DeviceRoots &roots, const std::string &name) {
  if (name.empty() || !Exists(ClassEntry(roots, name) / "device")) return false;
  if (name.rfind("ttyS", 0) != 0) return true;
  const std::string type = Attribute(ClassEntry(roots, name) / "type");
  return !type.empty() && type != "0";
}

bool DescribeTty(const DeviceRoots &roots, const std::string &name, SerialDevice &device) {
  return Describe(roots, name, ReadStableFolders(roots), device);
}

bool AddUsbFacts(const DeviceRoots &roots, const std::string &name, SerialDevice &device) {
  bool found = false;
  Ancestors(roots, name, [&](const fs::path &dir) {
    if (!Exists(dir / "idVendor")) return false;
    device.usbVendor = Attribute(dir / "idVendor");
    device.usbProduct = Attribute(dir / "idProduct");
    device.usbSerial = Attribute(dir / "serial");
    device.manufacturer = Attribute(dir / "manufacturer");
    device.productName = Attribute(dir / "product");
    const std::string &maker = device.manufacturer, &product = device.productName;
    device.description = maker.empty() ? product : product.empty() ? maker : maker + " " + product;
    found = true;
    return true;
  });
  return found;
}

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

int ListSerialDevicesNamed(const DeviceRoots &roots, const std::vector<std::string> &prefixes,
                           std::vector<SerialDevice> &devices, std::string &problem) {
  devices.clear();
  const fs::path ttyClass = fs::path(roots.sys) / "class/tty";
  const auto wanted = [&](const std::string &name) {
    if (prefixes.empty()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string &p) { return name.rfind(p, 0) == 0; });
  };
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(ttyClass, error);
  for (fs::directory_iterator end; !error && it != end; it.increment(error))
    if (const std::string name = it->path().filename().string(); wanted(name)) names.push_back(name);
  if (error) {
    problem = "cannot list the tty devices in " + ttyClass.string() + ": " + error.message();
    return -1;
  }
  if (names.empty()) return 0;
  const StableFolders folders = ReadStableFolders(roots);
  for (const std::string &name : names) {
    SerialDevice device;
    if (Describe(roots, name, folders, device)) devices.push_back(device);
  }
  std::sort(devices.begin(), devices.end(),
            [](const SerialDevice &a, const SerialDevice &b) { return a.path < b.path; });
  return 0;
}

int ListSerialDevices(std::vector<SerialDevice> &devices, std::string &problem) {
  return ListSerialDevicesNamed(MachineRoots(), {}, devices, problem);
}

int FindSerialDevice(const std::string &path, SerialDevice &device, std::string &) {
  // The device node names its tty: ROOT/dev/ttyUSB0 is sysfs's ttyUSB0 (a '/' below /dev is
  // a '!' there). Only that tty's own entries are read.
  const DeviceRoots roots = MachineRoots();
  const std::string prefix = roots.dev + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return 0;
  std::string name = path.substr(prefix.size());
  if (name.rfind("pts/", 0) == 0) return 0;  // a pseudo-terminal: nothing of it in sysfs
  std::replace(name.begin(), name.end(), '/', '!');
  if (!TtyIsSerialPort(roots, name)) return 0;
  // The node is there, and where the kernel gives the tty's device number ("188:0"), it is
  // the character device of that number, not a file or another device of the same name.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  const std::string number = Attribute(ClassEntry(roots, name) / "dev");
  if (!number.empty()) {
    unsigned major = 0, minor = 0;
    if (!S_ISCHR(st.st_mode) || std::sscanf(number.c_str(), "%u:%u", &major, &minor) != 2 ||
        ::major(st.st_rdev) != major || ::minor(st.st_rdev) != minor)
      return 0;
  }
  SerialDevice found;
  // The listing names a port by its device node; another node for the same device is not it.
  if (!DescribeTty(roots, name, found) || found.path != path) return 0;
  device = found;
  return 1;
}

bool SerialDevicesHaveStableNames() { return true; }
