// The serial ports the machine has, as the operating system knows them: what a technician
// needs to tell them apart. One implementation file per platform, chosen in CMake:
// serial_devices_udev.cpp (Linux, through libudev), serial_devices_win.cpp.
#pragma once

#include <string>
#include <vector>

struct SerialDevice {
  std::string path;          // e.g. /dev/ttyUSB0
  std::string stableName;    // e.g. /dev/serial/by-id/usb-FTDI_..., "" when there is none
  std::string driver;        // e.g. ftdi_sio, cdc_acm, serial8250; "" when unknown
  std::string usbVendor;     // four hex digits, "" for a port that is not on USB
  std::string usbProduct;
  std::string usbSerial;
  std::string description;   // the maker's and product's names, where the device gives them
};

// Fills `devices` with every serial port of the machine, sorted by path. Built-in ports
// are listed only where a UART is really there. Returns 0, or -1 with the reason in
// `problem`.
int ListSerialDevices(std::vector<SerialDevice> &devices, std::string &problem);
