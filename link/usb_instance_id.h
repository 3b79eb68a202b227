// The USB facts in a Windows device instance id, the name Windows gives a device node: the
// vendor and product ids and the serial number, where the id carries them. Plain text, so
// that every platform's tests can check it; only the Windows port listing uses it.
#pragma once

#include <string>

struct UsbInstanceFacts {
  std::string vendor;   // four hex digits, lower case as Linux writes them ("0403")
  std::string product;  // likewise
  std::string serial;   // "" when the id holds none
  bool interface = false;  // one interface of a composite device (&MI_nn): its parent holds the serial
};

// Reads `id`, e.g. "USB\VID_0403&PID_6001\A1B2C3" (the serial is the last part, unless
// Windows made that part up because the device has no serial: it then holds a '&'), or
// "FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000" (FTDI's own driver: the serial as the driver gives
// it, with the letter of the chip's port). False for an id without a vendor and product id.
bool ParseUsbInstanceId(const std::string &id, UsbInstanceFacts &facts);
