// The serial port on Windows (the Win32 communications API).
//
// A handle is a small positive integer that names an entry of a table of the ports this
// file opened; the entry holds the Windows HANDLE. A handle that is not in the table
// (PortNotOpened, -1, a closed port, any other number) fails every read and write.
//
// The port is opened without overlapped operation. The one-byte read gets its behaviour
// from the driver's read time-outs (see TimeoutsFor); the write from a write time-out
// that bounds each call, so an output queue that never drains fails instead of hanging.
#include "link/port.h"

#include "link/port_common.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "link/mode_string.h"

int32_t PortHandle = PortNotOpened;

namespace {

// Bytes taken from the driver in one ReadFile at most (see ReadPortByte).
constexpr DWORD PieceCapacity = 1024;

// What the last ReadFile brought and the codec has not taken yet, with its times. Only the
// thread that reads the port uses it.
struct Piece {
  uint8_t bytes[PieceCapacity];
  DWORD length = 0, next = 0;
  PortArrival arrival;
  std::chrono::steady_clock::time_point lastCallAt{};  // when the last ReadFile (or drop) began
};

struct OpenPort {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE claim = nullptr;  // the port's named mutex (see ClaimPort)
  std::string path;
  // The settings and time-outs found at the open, put back when the port is released: the
  // next program that opens the port finds it as it was.
  DCB settingsBefore{};
  COMMTIMEOUTS timeoutsBefore{};
  uint32_t rate = 0;  // baud, 0 when not known
  LinePace pace;
  std::shared_ptr<Piece> piece = std::make_shared<Piece>();
};

std::mutex tableMutex;
std::map<int32_t, OpenPort> openPorts;  // guarded by tableMutex
int32_t nextHandle = 1;                 // guarded by tableMutex

const char DevicePrefix[] = "\\\\.\\";  // \\.\ : the device namespace
// The COM numbers a name may carry: those the Device Manager can give a port.
constexpr int HighestComNumber = 256;

bool LookUp(int32_t port, HANDLE *out, Piece **piece = nullptr) {
  if (port < 0) return false;
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = openPorts.find(port);
  if (it == openPorts.end()) return false;
  if (out) *out = it->second.handle;
  if (piece) *piece = it->second.piece.get();
  return true;
}

// The one place where a Windows error code of an open or configuration step becomes a
// PortError. A port that another program holds gives ERROR_ACCESS_DENIED on Windows (and
// a sharing violation under some layers), so both mean Busy.
PortError ErrorFromWindows(DWORD err) {
  switch (err) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_BAD_UNIT:
  case ERROR_DEV_NOT_EXIST:
  case ERROR_BAD_NETPATH:
  case ERROR_INVALID_NAME:
    return PortError::NoSuchDevice;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_BUSY:
    return PortError::Busy;
  case ERROR_INVALID_FUNCTION:
  case ERROR_NOT_SUPPORTED:
  case ERROR_INVALID_HANDLE:
    return PortError::NotASerialPort;
  case ERROR_INVALID_PARAMETER:
    return PortError::ConfigurationRefused;
  default:
    return PortError::Other;
  }
}

std::string SystemMessage(DWORD err) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  std::string message(text, n);
  if (message.empty()) message = "error " + std::to_string(err);
  return message;
}

void NoteFailure(PortError error, const std::string &path, DWORD err = 0) {
  RecordPortError(error, path, err ? SystemMessage(err) : "");
}

// The rates every Windows serial driver names (the CBR_ values). Any other rate, the 8 of
// the port selection among them, keeps the port's current rate: many drivers refuse it,
// and the mode string that follows sets the real rate before any byte moves.
bool StandardRate(uint32_t baud) {
  static const uint32_t rates[] = {CBR_110,   CBR_300,   CBR_600,    CBR_1200,   CBR_2400,   CBR_4800,  CBR_9600,
                                   CBR_14400, CBR_19200, CBR_38400,  CBR_56000,  CBR_57600,  CBR_115200,
                                   CBR_128000, CBR_256000};
  for (uint32_t rate : rates)
    if (rate == baud) return true;
  return false;
}

// Raw line: 8N1, no flow control, DTR and RTS held off, every byte value passed unchanged
// (binary mode, no NUL stripping, no error character, no abort on a line error).
void MakeRaw(DCB &dcb, uint32_t baud) {
  if (StandardRate(baud)) dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
}

// Read time-outs that give the one-byte read its behaviour: with both the interval and the
// multiplier at MAXDWORD and a constant between 0 and MAXDWORD, a read returns a waiting
// byte at once, else the first byte that arrives, else nothing once the constant has
// passed since the call began. A time-out of 0 asks for "return at once"; the constant
// stays below MAXDWORD, where the rule no longer holds.
// Write time-outs: each write call ends after the stall limit at the latest, so a driver
// that takes nothing for that long makes WritePort fail instead of hanging.
COMMTIMEOUTS TimeoutsFor(COMMTIMEOUTS t, uint32_t readTimeoutMs) {
  t.ReadIntervalTimeout = MAXDWORD;
  if (readTimeoutMs == 0) {
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
  } else {
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = readTimeoutMs < MAXDWORD ? readTimeoutMs : MAXDWORD - 1;
  }
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = static_cast<DWORD>(CurrentWriteStallLimitMs());
  return t;
}

// Closes a handle and keeps the thread's last error as it was.
void Release(HANDLE handle) {
  DWORD saved = GetLastError();
  CloseHandle(handle);
  ::SetLastError(saved);
}

// Fails the open: releases the handle and the claim, and records why.
int32_t FailOpen(HANDLE handle, HANDLE claim, PortError error, const std::string &path, DWORD err) {
  Release(handle);
  if (claim) Release(claim);
  NoteFailure(error, path, err);
  return -1;
}

// Exclusive use among programs of this tool, whatever the serial layer does with the share
// mode: a named mutex per device, alive while a process holds the port. Some layers (Wine
// among them) let a second open of a serial device through despite share mode 0; with the
// claim a second vantor2 is still kept out, as the advisory lock does on Linux. Returns
// nullptr with *busy set when another holder has the name, nullptr with *busy clear when
// the mutex cannot be made at all (the open then goes on without it).
HANDLE ClaimPort(const std::string &path, bool *busy) {
  std::string name;
  for (char c : path) name += c == '\\' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  *busy = false;
  for (const char *scope : {"Global\\vantor2-port-", "Local\\vantor2-port-"}) {
    HANDLE claim = CreateMutexA(nullptr, FALSE, (scope + name).c_str());
    if (claim == nullptr) continue;  // no right to the global name space: try the session's
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(claim);
      *busy = true;
      return nullptr;
    }
    return claim;
  }
  return nullptr;
}

// Puts back the settings and time-outs the port had when it was opened.
void PutBack(const OpenPort &record) {
  DCB settings = record.settingsBefore;
  COMMTIMEOUTS timeouts = record.timeoutsBefore;
  SetCommState(record.handle, &settings);
  SetCommTimeouts(record.handle, &timeouts);
}

bool StartsWithDevicePrefix(const std::string &name) {
  return name.size() > std::strlen(DevicePrefix) && name.compare(0, std::strlen(DevicePrefix), DevicePrefix) == 0;
}

}  // namespace

// COM names reach the device namespace directly: there is no ports folder.
std::string PortsFolderEntry(const std::string &) { return ""; }

std::string PortDevicePath(const std::string &name, std::string *problem) {
  if (problem) problem->clear();
  if (StartsWithDevicePrefix(name)) return name;
  const int number = ComPortNumberAnyCase(name, HighestComNumber);
  if (number == 0) return "";
  // The device namespace reaches every COM port; plain "COM10" would name a file. Written in
  // upper case, so that "com5" and "COM5" compare as the one port they are.
  return DevicePrefix + ("COM" + std::to_string(number));
}

int32_t OpenComPort(const char *name, uint32_t baud, uint32_t readTimeoutMs) {
  std::string path = PortDevicePath(name ? name : "");
  if (path.empty()) {
    NoteFailure(PortError::BadName, name ? name : "");
    return -1;
  }

  bool busy = false;
  HANDLE claim = ClaimPort(path, &busy);
  if (busy) {
    NoteFailure(PortError::Busy, path);
    return -1;
  }
  // Share mode 0: exclusive use; a port another program holds fails here.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (claim) CloseHandle(claim);
    NoteFailure(ErrorFromWindows(err), path, err);
    return -1;
  }

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) return FailOpen(handle, claim, PortError::NotASerialPort, path, GetLastError());
  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(handle, &timeouts)) {
    DWORD err = GetLastError();
    return FailOpen(handle, claim, ErrorFromWindows(err), path, err);
  }
  OpenPort record;
  record.handle = handle;
  record.claim = claim;
  record.path = path;
  record.settingsBefore = dcb;
  record.timeoutsBefore = timeouts;
  record.piece->lastCallAt = std::chrono::steady_clock::now();

  MakeRaw(dcb, baud);
  if (!SetCommState(handle, &dcb)) {
    const DWORD err = GetLastError();
    PutBack(record);
    return FailOpen(handle, claim, PortError::ConfigurationRefused, path, err);
  }
  timeouts = TimeoutsFor(timeouts, readTimeoutMs);
  if (!SetCommTimeouts(handle, &timeouts)) {
    const DWORD err = GetLastError();
    PutBack(record);
    return FailOpen(handle, claim, PortError::ConfigurationRefused, path, err);
  }
  record.rate = dcb.BaudRate;

  int32_t port;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    while (nextHandle < 1 || openPorts.count(nextHandle)) nextHandle = nextHandle < 1 ? 1 : nextHandle + 1;
    port = nextHandle++;
    openPorts[port] = record;
  }
  NoteFailure(PortError::None, path);
  return port;
}

void CloseComPort(int32_t port) {
  OpenPort record;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = openPorts.find(port);
    if (it == openPorts.end()) return;
    record = it->second;
    openPorts.erase(it);
  }
  PutBack(record);
  CloseHandle(record.handle);
  if (record.claim) CloseHandle(record.claim);
}

// Exclusive use ends with the process on Windows; the settings and time-outs outlive the
// handle in the driver and are put back. The console's interrupt handler runs on a thread
// of its own, where these calls are allowed.
void RestorePortForExit(int32_t port) {
  OpenPort record;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = openPorts.find(port);
    if (it == openPorts.end()) return;
    record = it->second;
  }
  PutBack(record);
}

bool DiscardPortInput(int32_t port, uint32_t *dropped) {
  if (dropped) *dropped = 0;
  HANDLE handle;
  Piece *piece = nullptr;
  if (!LookUp(port, &handle, &piece)) return false;
  // The bytes the codec has not taken yet, then what the driver holds. Before most requests
  // nothing is waiting: one call that says so, and no purge.
  const DWORD buffered = piece->length - piece->next;
  piece->length = piece->next = 0;
  piece->lastCallAt = std::chrono::steady_clock::now();
  DWORD errors = 0;
  COMSTAT status{};
  const bool known = ClearCommError(handle, &errors, &status) != 0;
  if (dropped) *dropped = buffered + (known ? status.cbInQue : 0);
  if (known && status.cbInQue == 0) return true;
  return PurgeComm(handle, PURGE_RXCLEAR) != 0;
}

uint32_t PortLineRate(int32_t port) {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = openPorts.find(port);
  return it == openPorts.end() ? 0 : it->second.rate;
}

LinePace GetPortLinePace(int32_t port) {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = openPorts.find(port);
  return it == openPorts.end() ? LinePace{} : it->second.pace;
}

void SetPortLinePace(int32_t port, const LinePace &pace) {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = openPorts.find(port);
  if (it != openPorts.end()) it->second.pace = pace;
}

bool ApplyModeString(int32_t port, const char *mode) {
  HANDLE handle;
  if (!mode || !LookUp(port, &handle)) return false;
  ModeString parsed;
  if (!ParseModeString(mode, parsed)) return false;

  DCB before{};
  before.DCBlength = sizeof before;
  if (!GetCommState(handle, &before)) return false;
  // The platform's conversion, over the current settings, from the checked fields only.
  DCB dcb = before;
  const std::string text = std::to_string(parsed.baud) + "," + parsed.parity + "," +
                           std::to_string(parsed.dataBits) + "," + parsed.stopBits;
  if (!BuildCommDCBA(text.c_str(), &dcb)) return false;
  if (!SetCommState(handle, &dcb)) return false;

  // A driver may take part of the settings without saying so: read them back, and put the
  // earlier ones back when they differ, so a refused mode string changes nothing.
  DCB check{};
  check.DCBlength = sizeof check;
  if (!GetCommState(handle, &check) || check.BaudRate != dcb.BaudRate || check.ByteSize != dcb.ByteSize ||
      check.Parity != dcb.Parity || check.StopBits != dcb.StopBits) {
    SetCommState(handle, &before);
    return false;
  }
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = openPorts.find(port);
  if (it != openPorts.end()) it->second.rate = check.BaudRate;
  return true;
}

// A piece in two steps that every serial layer gives alike: a one-byte ReadFile, which with the
// read time-outs of TimeoutsFor returns a waiting byte at once, else the first byte that comes,
// else none once the time-out has passed; then, when more is waiting, one ReadFile for exactly
// what ClearCommError says is there, which returns at once. (One ReadFile for a whole buffer
// should do both, but Wine's serial layer then waits out the whole time-out for the buffer to
// fill.)
PortRead ReadPortByte(int32_t port, uint8_t &byte) {
  HANDLE handle;
  Piece *piece = nullptr;
  if (!LookUp(port, &handle, &piece)) return PortRead::Failed;
  if (piece->next < piece->length) {
    byte = piece->bytes[piece->next++];
    piece->arrival.bytesAfter = piece->length - piece->next;
    return PortRead::Byte;
  }
  const auto callAt = std::chrono::steady_clock::now();
  DWORD got = 0;
  if (!ReadFile(handle, piece->bytes, 1, &got, nullptr)) {
    piece->lastCallAt = callAt;
    return PortRead::Failed;
  }
  if (got == 0) {
    piece->lastCallAt = callAt;
    return PortRead::NoByte;
  }
  DWORD errors = 0;
  COMSTAT status{};
  // What ClearCommError counts is what the piece takes; a byte it did not count came after it
  // began, and goes to the next piece.
  const auto takenAt = std::chrono::steady_clock::now();
  if (ClearCommError(handle, &errors, &status) && status.cbInQue > 0) {
    const DWORD more = status.cbInQue < PieceCapacity - 1 ? status.cbInQue : PieceCapacity - 1;
    DWORD rest = 0;
    if (ReadFile(handle, piece->bytes + 1, more, &rest, nullptr)) got += rest;
  }
  piece->arrival.notBefore = piece->lastCallAt;
  piece->arrival.readAt = std::chrono::steady_clock::now();
  piece->arrival.bytesAfter = got - 1;
  piece->length = got;
  piece->next = 1;
  piece->lastCallAt = takenAt;
  byte = piece->bytes[0];
  return PortRead::Byte;
}

PortArrival LastPortArrival(int32_t port) {
  Piece *piece = nullptr;
  if (!LookUp(port, nullptr, &piece)) return PortArrival{};
  return piece->arrival;
}

int32_t WritePort(int32_t port, const uint8_t *data, size_t length) {
  HANDLE handle;
  if (!LookUp(port, &handle)) return -1;
  if (length > static_cast<size_t>(INT32_MAX)) return -1;
  // Each call ends by its write time-out at the latest; a call that took no byte at all
  // means the driver took nothing for the stall limit: the line is stuck.
  size_t done = 0;
  while (done < length) {
    DWORD written = 0;
    if (!WriteFile(handle, data + done, static_cast<DWORD>(length - done), &written, nullptr)) return -1;
    if (written == 0) return -1;
    done += written;
  }
  return static_cast<int32_t>(done);
}

// Windows has no group to join for a serial port; access denied there means another
// program holds it (Busy).
const char *PermissionAdvice() { return ""; }

const char *PortNameForms() { return "COM1 to COM256, or a \\\\.\\ device name such as \\\\.\\COM15"; }

namespace {

// The file a handle reaches, "" where the driver does not tell (a serial port's driver on
// Windows; Wine names the pseudo-terminal behind the COM name, Z:\dev\pts\5).
std::string FinalPath(HANDLE handle) {
  char path[1024] = {};
  const DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, FILE_NAME_NORMALIZED);
  return length > 0 && length < sizeof path ? std::string(path, length) : "";
}

}  // namespace

bool PortStillAt(int32_t port, const std::string &path) {
  HANDLE handle;
  if (!LookUp(port, &handle)) return false;
  // A removed device (a USB adapter pulled) leaves a handle whose driver refuses every
  // request; a line that is there answers this one without touching the line.
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handle, &errors, &status)) return false;
  // The device held refuses a second open for exclusive use (access denied, or a sharing
  // violation under some layers). An open that succeeds reaches another device: the name
  // has been given to a new one (an adapter plugged in again, a link re-pointed), unless
  // both handles name one file (a layer that lets a second open in, as Wine does for a
  // pseudo-terminal, where the handle's final path names the terminal). One that finds
  // nothing means the name leads nowhere now.
  HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    const std::string held = FinalPath(handle), found = FinalPath(probe);
    CloseHandle(probe);
    return !held.empty() && held == found;
  }
  const DWORD err = GetLastError();
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
}

bool PortLineGone(int32_t port) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = openPorts.find(port);
    if (it == openPorts.end()) return false;
    path = it->second.path;
  }
  return !PortStillAt(port, path);
}
