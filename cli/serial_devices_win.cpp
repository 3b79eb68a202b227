// The machine's serial ports on Windows: not there yet.
#include "serial_devices.h"

int ListSerialDevices(std::vector<SerialDevice> &devices, std::string &problem) {
  devices.clear();
  problem = "listing the serial ports is not supported on Windows yet";
  return -1;
}
