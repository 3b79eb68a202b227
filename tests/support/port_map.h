// A temporary $XDG_CONFIG_HOME whose vantor2/ports/ maps COM names to device paths, so
// that tests reach pseudo-terminals by COM name and never the machine's own serial ports:
// it also sets VANTOR2_DEVICE_ROOT to a machine of its own, empty at first, where a test
// can put built-in ports and USB adapters (sysfs's tty class, the device nodes as plain
// files, /dev/serial/by-path and by-id) for the COM names without a link to find.
// Sets both variables for this process while it lives; puts the old values back and
// removes the folder when it goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace testsupport {

// What sysfs tells of a USB serial adapter.
struct UsbFacts {
  std::string vendor = "0403", product = "6001";
  std::string maker, name, serial;  // "" leaves the file out
};

class PortMap {
public:
  PortMap() {
    char pattern[] = "/tmp/vantor2-test-XXXXXX";
    if (mkdtemp(pattern)) root_ = pattern;
    std::error_code ignored;
    std::filesystem::create_directories(PortsDir(), ignored);
    std::filesystem::create_directories(Machine() + "/sys/class/tty", ignored);
    std::filesystem::create_directories(Machine() + "/dev", ignored);
    Save("XDG_CONFIG_HOME", oldXdg_);
    Save("VANTOR2_DEVICE_ROOT", oldRoot_);
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    setenv("VANTOR2_DEVICE_ROOT", Machine().c_str(), 1);
  }
  ~PortMap() {
    Restore("XDG_CONFIG_HOME", oldXdg_);
    Restore("VANTOR2_DEVICE_ROOT", oldRoot_);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  PortMap(const PortMap &) = delete;
  PortMap &operator=(const PortMap &) = delete;

  // The temporary config folder; a place for other scratch files of the test too.
  const std::string &root() const { return root_; }
  std::string PortsDir() const { return root_ + "/vantor2/ports"; }
  std::string Entry(const std::string &name) const { return PortsDir() + "/" + name; }
  // Links the COM name to the target, replacing an earlier link of that name.
  void Map(const std::string &name, const std::string &target) const {
    std::error_code ignored;
    std::filesystem::remove(Entry(name), ignored);
    std::filesystem::create_symlink(target, Entry(name), ignored);
  }

  // The machine the COM names see: it stands for "/".
  std::string Machine() const { return root_ + "/machine"; }
  // A device node of that machine, e.g. Node("ttyUSB0").
  std::string Node(const std::string &tty) const { return Machine() + "/dev/" + tty; }

  // The built-in port ttyS<index>: with a UART behind it (type 4, a 16550A) or without (0).
  void AddBuiltIn(int index, bool uart) const {
    const std::string tty = "ttyS" + std::to_string(index);
    const std::string device = Machine() + "/sys/devices/platform/serial8250/tty/" + tty;
    AddTty(tty, device);
    Write(Class(tty) + "/type", uart ? "4" : "0");
  }
  // A USB serial adapter: `tty` is ttyUSBk (a usb-serial port below the interface) or
  // ttyACMk (the interface itself), `usb` the USB device's sysfs name ("1-2"); `byPath` and
  // `byId` the names of its links in /dev/serial ("" for none).
  void AddAdapter(const std::string &tty, const std::string &usb, const UsbFacts &facts,
                  const std::string &byPath = "", const std::string &byId = "") const {
    const std::string device = Machine() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + usb;
    const std::string interface = device + "/" + usb + ":1.0";
    AddTty(tty, tty.rfind("ttyACM", 0) == 0 ? interface : interface + "/" + tty);
    Write(device + "/idVendor", facts.vendor);
    Write(device + "/idProduct", facts.product);
    if (!facts.maker.empty()) Write(device + "/manufacturer", facts.maker);
    if (!facts.name.empty()) Write(device + "/product", facts.name);
    if (!facts.serial.empty()) Write(device + "/serial", facts.serial);
    std::error_code ignored;
    for (const auto &[folder, name] : {std::pair{"by-path", byPath}, std::pair{"by-id", byId}}) {
      if (name.empty()) continue;
      const std::string dir = Machine() + "/dev/serial/" + folder;
      std::filesystem::create_directories(dir, ignored);
      std::filesystem::create_symlink("../../" + tty, dir + "/" + name, ignored);
    }
  }

private:
  static void Save(const char *name, std::optional<std::string> &old) {
    if (const char *value = getenv(name)) old = value;
  }
  static void Restore(const char *name, const std::optional<std::string> &old) {
    if (old) setenv(name, old->c_str(), 1);
    else unsetenv(name);
  }
  std::string Class(const std::string &tty) const { return Machine() + "/sys/class/tty/" + tty; }
  static void Write(const std::string &path, const std::string &line) { std::ofstream(path) << line << "\n"; }
  // The tty's class entry with its "device" link, and its device node (a plain file).
  void AddTty(const std::string &tty, const std::string &device) const {
    std::error_code ignored;
    std::filesystem::create_directories(device, ignored);
    std::filesystem::create_directories(Class(tty), ignored);
    std::filesystem::create_symlink(device, Class(tty) + "/device", ignored);
    std::ofstream(Node(tty)).flush();
  }

  std::string root_;
  std::optional<std::string> oldXdg_, oldRoot_;
};

}  // namespace testsupport
