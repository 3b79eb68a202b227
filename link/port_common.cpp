// The portable part of the port layer: the COM name check, the last failure and its text,
// and the port selection.
#include "link/port_common.h"

#include <atomic>

namespace {

PortError lastError = PortError::None;
std::string lastErrorPath;
std::string lastErrorDetail;

// Read by the write of any thread that holds a port.
std::atomic<int> writeStallLimitMs{WriteStallLimitMs};

}  // namespace

void SetWriteStallLimitMs(int ms) { writeStallLimitMs.store(ms > 0 ? ms : WriteStallLimitMs); }

int CurrentWriteStallLimitMs() { return writeStallLimitMs.load(); }

namespace {

// The number n of "COMn" (no leading zero, nothing after the number) when it is 1..highest;
// 0 otherwise. The letters in upper case only, or in any case.
int ParseComNumber(const std::string &name, bool anyCase, int highest) {
  if (name.size() < 4 || name.size() > 6) return 0;
  for (size_t i = 0; i < 3; ++i) {
    const char c = name[i];
    if (c != "COM"[i] && (!anyCase || c != "com"[i])) return 0;
  }
  if (name[3] == '0') return 0;
  int number = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= highest ? number : 0;
}

}  // namespace

int ComPortNumber(const std::string &name) { return ParseComNumber(name, false, 11); }

int ComPortNumberAnyCase(const std::string &name, int highest) { return ParseComNumber(name, true, highest); }

void RecordPortError(PortError error, const std::string &path, const std::string &detail) {
  lastError = error;
  lastErrorPath = path;
  lastErrorDetail = detail;
}

PortError LastPortError() { return lastError; }

std::string LastPortErrorText() {
  const std::string &path = lastErrorPath;
  switch (lastError) {
  case PortError::None:
    return "";
  case PortError::BadName:
    return "\"" + path + "\" is not a port name (" + PortNameForms() + ")";
  case PortError::NoSuchDevice:
    return "no such device " + path;
  case PortError::Busy:
    return "port " + path + " is in use by another program";
  case PortError::PermissionDenied:
    return "permission denied on " + path + PermissionAdvice();
  case PortError::NotASerialPort:
    return "not a serial port: " + path;
  case PortError::ConfigurationRefused:
    return "the driver of " + path + " refused the line settings";
  case PortError::MapUnreadable:
    return lastErrorDetail + "; the port " + path + " is not used";
  case PortError::OwnTerminal:
    return path + " is the terminal this program runs in, not a device's port";
  case PortError::Other:
    break;
  }
  return "cannot open " + path + (lastErrorDetail.empty() ? "" : ": " + lastErrorDetail);
}

void SelectPort(const std::string &name) {
  CloseComPort(PortHandle);  // does nothing unless PortHandle holds an open port
  PortHandle = OpenComPort(name.c_str(), 8, 280);
  if (PortHandle != -1) ApplyModeString(PortHandle, "19200,N,8,1");  // result not examined
}
