// The serial ports the machine has, as the operating system knows them: what a technician
// needs to tell them apart, and what the COM names need to find their devices (com_names.h
// reads them through this). One implementation file per platform, chosen in CMake:
// serial_devices_unix.cpp (Linux: sysfs's tty class and /dev/serial, read directly, below
// VANTOR2_DEVICE_ROOT where that is set), serial_devices_win.cpp (Windows: the setup API and
// the registry's SERIALCOMM map).
#pragma once

#include <string>
#include <vector>

enum class SerialDeviceKind {
  UsbAdapter,  // a port on a USB device (a USB serial adapter, an ACM device): usb* are filled in
  BuiltIn,     // a built-in port (Linux: ttySk) with a UART behind it
  Other,       // a port on another bus (a board's own UART, ttyAMA0), or one the system says nothing of
};

struct SerialDevice {
  std::string path;          // e.g. /dev/ttyUSB0, \\.\COM3: what --port takes
  SerialDeviceKind kind = SerialDeviceKind::Other;
  std::string comName;       // the COM name the system gives the port (Windows); "" where the
                             // tool maps COM names itself (Linux)
  std::string stableName;    // e.g. /dev/serial/by-id/usb-FTDI_..., "" when there is none
  std::string locationName;  // e.g. /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 (the
                             // USB socket), "" when there is none
  std::string driver;        // e.g. ftdi_sio, cdc_acm, serial8250, FTSER2K, usbser; "" when unknown
  std::string usbVendor;     // four hex digits, "" for a port that is not on USB
  std::string usbProduct;
  std::string usbSerial;
  std::string description;   // Linux: the maker's and product's names where the device gives
                             // them; Windows: the name the Device Manager shows
  std::string manufacturer;  // the maker, where the system knows it
  std::string productName;   // Linux: the USB product string; Windows: the device's own
                             // description (before the Device Manager adds the COM name)
};

// Fills `devices` with every serial port of the machine, sorted by path (Windows: by COM
// number). Built-in ports are listed only where a UART is really there. Returns 0, or -1 with
// the reason in `problem`.
int ListSerialDevices(std::vector<SerialDevice> &devices, std::string &problem);

// The one serial port at `path`, as ListSerialDevices would list it, looked up without listing
// every port of the machine (on Linux: that device's own entries in sysfs only). Returns 1
// with `device` filled in, 0 when `path` is not a port the listing would hold (a
// pseudo-terminal, a file, nothing, another name for the port than its device node), -1
// with the reason in `problem`.
int FindSerialDevice(const std::string &path, SerialDevice &device, std::string &problem);

// Whether this platform's ports have stable names beside their device paths (Linux's
// /dev/serial/by-id): the listing has a by_id field only where they do.
bool SerialDevicesHaveStableNames();
