// The machine's serial ports on Linux, through libudev: the tty devices that sit on real
// hardware (a bus device with a driver), with the USB facts of their adapter and their
// stable /dev/serial/by-id name.
#include "cli/listing/serial_devices.h"

#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct UdevDeleter {
  void operator()(udev *u) const { udev_unref(u); }
  void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
  void operator()(udev_device *d) const { udev_device_unref(d); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string Text(const char *value) { return value ? value : ""; }

std::string Attribute(udev_device *device, const char *name) {
  return device ? Text(udev_device_get_sysattr_value(device, name)) : "";
}

// A built-in port (ttyS) is listed only when the kernel found a UART behind it: its
// "type" is not 0 (no UART).
bool IsRealPort(udev_device *tty, udev_device *parent) {
  if (parent == nullptr) return false;  // virtual terminals, ptmx, console
  const std::string name = Text(udev_device_get_sysname(tty));
  if (name.rfind("ttyS", 0) == 0) {
    const std::string type = Attribute(tty, "type");
    return !type.empty() && type != "0";
  }
  return true;
}

// The driver of the hardware the tty sits on: the parent's, or the nearest ancestor's.
std::string DriverOf(udev_device *parent) {
  for (udev_device *d = parent; d != nullptr; d = udev_device_get_parent(d)) {
    const std::string driver = Text(udev_device_get_driver(d));
    if (!driver.empty()) return driver;
  }
  return "";
}

std::string StableName(udev_device *tty) {
  for (udev_list_entry *link = udev_device_get_devlinks_list_entry(tty); link != nullptr;
       link = udev_list_entry_get_next(link)) {
    const std::string name = Text(udev_list_entry_get_name(link));
    if (name.rfind("/dev/serial/by-id/", 0) == 0) return name;
  }
  return "";
}

void AddUsbFacts(udev_device *tty, SerialDevice &device) {
  // Owned by `tty`: not unreferenced here.
  udev_device *usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (usb == nullptr) return;
  device.usbVendor = Attribute(usb, "idVendor");
  device.usbProduct = Attribute(usb, "idProduct");
  device.usbSerial = Attribute(usb, "serial");
  const std::string maker = Attribute(usb, "manufacturer");
  const std::string product = Attribute(usb, "product");
  device.description = maker.empty() ? product : product.empty() ? maker : maker + " " + product;
  device.manufacturer = maker;
  device.productName = product;
}

// The listing's entry for one tty device, false when the listing leaves it out.
bool Describe(udev_device *tty, SerialDevice &device) {
  udev_device *parent = udev_device_get_parent(tty);  // owned by tty
  const char *node = udev_device_get_devnode(tty);
  if (node == nullptr || !IsRealPort(tty, parent)) return false;
  device = SerialDevice{};
  device.path = node;
  device.stableName = StableName(tty);
  device.driver = DriverOf(parent);
  AddUsbFacts(tty, device);
  return true;
}

}  // namespace

int ListSerialDevices(std::vector<SerialDevice> &devices, std::string &problem) {
  devices.clear();
  UdevPtr<udev> context(udev_new());
  if (!context) {
    problem = "libudev could not be started";
    return -1;
  }
  UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
  if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumeration.get()) < 0) {
    problem = "libudev could not list the tty devices";
    return -1;
  }
  for (udev_list_entry *entry = udev_enumerate_get_list_entry(enumeration.get()); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    UdevPtr<udev_device> tty(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    SerialDevice device;
    if (tty && Describe(tty.get(), device)) devices.push_back(device);
  }
  std::sort(devices.begin(), devices.end(),
            [](const SerialDevice &a, const SerialDevice &b) { return a.path < b.path; });
  return 0;
}

int FindSerialDevice(const std::string &path, SerialDevice &device, std::string &problem) {
  // The device number leads straight to the device's sysfs entry (/sys/dev/char/M:N).
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  UdevPtr<udev> context(udev_new());
  if (!context) {
    problem = "libudev could not be started";
    return -1;
  }
  UdevPtr<udev_device> tty(udev_device_new_from_devnum(context.get(), 'c', st.st_rdev));
  if (!tty) return 0;  // no sysfs entry: a pseudo-terminal, for one
  const std::string subsystem = Text(udev_device_get_subsystem(tty.get()));
  SerialDevice found;
  // The listing names a port by its device node; another node for the same device is not it.
  if (subsystem != "tty" || !Describe(tty.get(), found) || found.path != path) return 0;
  device = found;
  return 1;
}

bool SerialDevicesHaveStableNames() { return true; }
