// What the port layer reads of the machine on Linux, shared by the listing of its serial
// ports (serial_devices_unix.cpp) and the COM names (com_names_unix.cpp); internal to link/.
//
// The machine is read from /sys and /dev directly (no libudev: the port layer is linked
// into every program). VANTOR2_DEVICE_ROOT, when it holds an absolute path, stands for "/"
// in that reading: ROOT/sys/class/tty, ROOT/dev/serial/by-path... and the device paths
// become ROOT/dev/ttyUSB0. The tests set it to a tree of their own so that nothing they run
// can reach the machine's serial ports; it changes nothing else.
#pragma once

#include <string>
#include <vector>

#include "link/serial_devices.h"

// Where the machine's devices are read: "/sys" and "/dev", or below VANTOR2_DEVICE_ROOT.
struct DeviceRoots {
  std::string sys;
  std::string dev;
};
DeviceRoots MachineRoots();

// The tty the kernel calls `name` (ttyUSB0) has an entry in sysfs's tty class.
bool TtyKnown(const DeviceRoots &roots, const std::string &name);

// The tty `name` is a serial port the listing holds: it sits on a device (its class entry
// has a "device" link: not a virtual terminal, a console or a pseudo-terminal), and a
// built-in port (ttyS) only when the kernel found a UART behind it (its "type" is not 0).
bool TtyIsSerialPort(const DeviceRoots &roots, const std::string &name);

// ListSerialDevices for the ttys whose kernel names begin with one of `prefixes` alone
// ("ttyUSB", "ttyACM"), so that the COM names read nothing of the others. Returns 0, or -1
// with the reason in `problem`.
int ListSerialDevicesNamed(const DeviceRoots &roots, const std::vector<std::string> &prefixes,
                           std::vector<SerialDevice> &devices, std::string &problem);

// The listing's entry for the tty `name`; false when TtyIsSerialPort says no.
bool DescribeTty(const DeviceRoots &roots, const std::string &name, SerialDevice &device);

// The USB facts of the tty `name` (usbVendor, usbProduct, usbSerial, manufacturer,
// productName, description), from the nearest USB device above it; false, and nothing
// filled in, when it is not on USB.
bool AddUsbFacts(const DeviceRoots &roots, const std::string &name, SerialDevice &device);

// "a10b" before "a9b" by text, after it by number: digit runs compare as numbers, so that
// "usb-0:2" comes before "usb-0:10".
bool NaturalLess(const std::string &a, const std::string &b);
