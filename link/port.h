// The serial port of the bootloader link: open and configure a named port, a one-byte
// read with a time-out, a blocking write, and the process-wide PortHandle.
//
// The interface is portable; each platform has its own implementation file chosen in
// CMake (port_unix.cpp on Linux and other POSIX systems).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The process-wide handle of the port in use. Three states:
//   PortNotOpened  no port has been chosen since start (names no descriptor at all)
//   -1             the last open or configuration failed
//   anything else  the open, configured port
// Only SelectPort writes it; the command routines and the upgrade passes read it.
inline constexpr int32_t PortNotOpened = -2;
extern int32_t PortHandle;

// Opens the named port for exclusive use, raw 8N1 without flow control, with the given
// baud rate and a read time-out of readTimeoutMs per one-byte read. Returns the handle,
// or -1 when any step failed (the port is then released again; LastPortError says why).
// On Linux: exclusive means TIOCEXCL plus a non-blocking flock on the open device, so a
// second open fails even for root and even within one process. A rate that termios cannot
// set (the 8 that SelectPort passes, or any non-standard rate) keeps the port's current
// rate and the open still succeeds. DTR and RTS are dropped where the driver has them.
// Nothing is flushed.
int32_t OpenComPort(const char *name, uint32_t baud, uint32_t readTimeoutMs);

// Releases a port that OpenComPort opened and leaves the device as it was found: its
// exclusive mode cleared and the driver's low-latency flag put back to its earlier value.
// Does nothing for PortNotOpened or -1.
void CloseComPort(int32_t port);

// For a handler that ends the process at once (Ctrl-C, SIGTERM): puts back what the open
// changed on the device (exclusive mode, low-latency flag) without closing or locking
// anything. Async-signal-safe; does nothing for a handle that holds no open port.
void RestorePortForExit(int32_t port);

// Whether the line an open port holds has gone away since the open: it hung up (an adapter
// unplugged, the far end of a pseudo-terminal closed), or the path it was opened by now
// leads to another device node or to none (an adapter plugged in again, a virtual device
// started again behind the same link). Such a port fails every read and write for good;
// only a new open reaches the device again. False for a handle that holds no open port.
// On Windows the line counts as gone when the driver refuses ClearCommError on the handle
// (the device was removed) or when the path, opened once more for exclusive use, opens:
// then another device answers to it, since the one held would refuse a second open (where a
// layer lets a second open in, as Wine does, the two handles' final paths tell).
bool PortLineGone(int32_t port);

// Whether the open port is the device `path` leads to now, with its line up: false once the
// line has hung up, when `path` leads to another device node or to none, and for a handle
// that holds no open port. The same tests as PortLineGone, against a path of the caller's
// (what a port name leads to now, which may differ from the path the port was opened by).
bool PortStillAt(int32_t port, const std::string &path);

// Drops every byte received on the port and not yet read, in the driver and in the port's own
// buffer: replies of an earlier, cut-off upgrade or of an earlier request that would otherwise
// be taken as answers to the next one. Returns false for a handle that holds no open port or
// when the driver refuses; `dropped` (when given) gets the number of bytes that were waiting.
bool DiscardPortInput(int32_t port, uint32_t *dropped = nullptr);

// The line's rate in baud as the port runs it (what the last mode string or open set); 0
// when it is not known (a rate the platform could not set, a handle that holds no port).
uint32_t PortLineRate(int32_t port);

// What the link learns of the line behind an open port while it stays open (see Transact):
// how many replies in a row came at the pace of a real serial line, and whether the device has
// shown that it answers faster than the line's rate could carry (a native USB device, a bridge
// that buffers), after which no frame is judged by its time. Kept with the port so that it
// starts afresh with every open; a handle that holds no open port has none.
struct LinePace {
  uint16_t pacedReplies = 0;
  bool fasterThanLine = false;
};
LinePace GetPortLinePace(int32_t port);
void SetPortLinePace(int32_t port, const LinePace &pace);

// Applies a mode string such as "19200,N,8,1" (baud, parity N/E/O/M/S, data bits 5..8,
// stop bits 1/1.5/2) to an open port. Returns false when the string does not parse or
// the port refuses it.
// On Linux: exactly four comma-separated fields, blanks around them and either letter case
// allowed; the baud rate must be one termios names; mark and space parity need CMSPAR;
// 1.5 stop bits is taken as two (CSTOPB, which UARTs give as 1.5 at five data bits). Flow
// control is switched off, DTR and RTS are left as they are. When the driver takes only part
// of the settings (a pseudo-terminal keeps 8 bits without parity), the earlier settings are
// put back and the result is false.
bool ApplyModeString(int32_t port, const char *mode);

// Outcome of a one-byte read.
enum class PortRead { Byte, NoByte, Failed };

// Reads one byte: returns a waiting byte at once, else waits up to the port's read
// time-out (counted from the start of this call) for one, and returns it as soon as it comes,
// without waiting for more. NoByte after the time-out; Failed at once for a failing read, a
// hang-up or end of file, and for a handle that holds no open port.
// The port takes from the driver, in one call, everything it holds (a piece), and hands the
// bytes out one by one from memory; a byte already received, in the driver or in that buffer,
// comes back at once.
PortRead ReadPortByte(int32_t port, uint8_t &byte);

// When the byte ReadPortByte returned last reached the tool. Every byte of a piece shares the
// piece's times, which a reader that runs late cannot make earlier than they were:
//   readAt      the read call that brought the piece had returned: the byte had come;
//   notBefore   the read call before that one (or the drop of the input) began: it had not;
//   bytesAfter  bytes of the same piece after this one (they came after it, before readAt).
struct PortArrival {
  std::chrono::steady_clock::time_point notBefore{}, readAt{};
  uint32_t bytesAfter = 0;
};
PortArrival LastPortArrival(int32_t port);

// Writes the bytes and returns when the driver has taken them: the count written, or -1
// on failure (also for a handle that holds no open port).
//
// A driver that takes no byte for WriteStallLimitMs (an output queue that never drains: a
// wedged adapter, a pseudo-terminal nobody reads) makes the write fail with -1 instead of
// hanging the tool. A working line at 19200 baud empties a full queue long before that.
inline constexpr int WriteStallLimitMs = 5000;
int32_t WritePort(int32_t port, const uint8_t *data, size_t length);

// The stall limit WritePort applies: WriteStallLimitMs unless SetWriteStallLimitMs changed it.
// A test that makes a line stall on purpose sets a short limit, so that it sees the write
// give up without waiting the product's full limit; 0 or less puts the default back. It
// counts for ports opened after the call (on Windows it is the port's write time-out, set
// at the open).
void SetWriteStallLimitMs(int ms);
int CurrentWriteStallLimitMs();

// Why the last OpenComPort failed, for front ends that explain it to the user.
enum class PortError {
  None,
  BadName,
  NoSuchDevice,
  Busy,
  PermissionDenied,
  NotASerialPort,
  ConfigurationRefused,
  MapUnreadable,  // the entry of a COM name in the ports folder could not be read
  OwnTerminal,    // the terminal this program runs in
  Other
};
PortError LastPortError();
// A short English description of LastPortError(), with the device path it concerned.
std::string LastPortErrorText();

// Maps a port name to the device path OpenComPort opens. On Linux "COM1".."COM11" as
// com_names.h describes (the link of that name in $XDG_CONFIG_HOME/vantor2/ports/, default
// ~/.config/vantor2/ports/, else the built-in port /dev/ttySn when a UART is behind it, else
// a USB or ACM serial device present, else /dev/ttySn all the same); a name that begins
// with '/' stands as it is. Every other name (the empty one included) gives an empty path.
// When the entry in the ports folder cannot be examined (a folder without permission, a
// loop of links) the path is empty and `problem` (when given) says why.
// On Windows: "COM1".."COM256" in any letter case to \\.\COMn (the device namespace, upper
// case), a name that begins with \\.\ stands as it is; there is no ports folder.
std::string PortDevicePath(const std::string &name, std::string *problem = nullptr);
// The port names this platform takes, for a message that refuses one, e.g. "COM1 to COM11,
// or a device path beginning with /".
const char *PortNameForms();
// The path a COM name's entry in the ports folder has, whether or not it exists; "" for any
// other name and where the platform has no ports folder.
std::string PortsFolderEntry(const std::string &name);

// The port half of choosing an entry in the port list: releases the open port, opens the
// named one at rate 8 and 280 ms, stores the result in PortHandle and, on success, applies
// "19200,N,8,1" before any byte moves.
void SelectPort(const std::string &name);
