// The serial port on Linux and other POSIX systems (termios).
//
// A handle is the file descriptor of the open port. The per-handle read time-out lives in
// a small table of the ports this file opened; a handle that is not in it (PortNotOpened,
// -1, or any descriptor we did not open) fails every read and write.
//
// After the open the descriptor blocks on reads, with VMIN 0 and VTIME one tenth of a second:
// a read returns the bytes waiting at once, or waits for the first byte for at most that slice
// and returns as soon as it comes. A byte that comes alone thus costs one call, not a poll and
// a read. ReadPortByte waits out the last part of its time-out (less than a slice) with poll().
// WritePort writes through a second open of the device that never blocks, and waits with
// poll() for room in the output queue, so a stalled line ends the write instead of hanging it.
// DiscardPortInput asks the driver how much is waiting (FIONREAD) instead of reading until a
// read would block. A hang-up is seen at once: a read returns 0 or fails, and poll() says why.
#include "link/port.h"

#include "link/port_common.h"

#include "link/mode_string.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

int32_t PortHandle = PortNotOpened;

namespace {

// Bytes taken from the driver in one read call at most. A reply frame is at most a few hundred
// bytes on the line; a larger piece waits in the driver for the next call.
constexpr size_t PieceCapacity = 1024;

struct OpenPort {
  uint32_t readTimeoutMs = 0;
  std::string path;
  uint32_t rate = 0;  // baud, 0 when not known
  LinePace pace;
  // What the last read call brought and the codec has not taken yet, with its times.
  uint8_t piece[PieceCapacity];
  size_t pieceLength = 0, pieceNext = 0;
  PortArrival arrival;
  // When the last read call on the descriptor began (the drop of the input included).
  std::chrono::steady_clock::time_point lastCallAt{};
  int writeFd = -1;  // the same device, opened once more for writing, non-blocking
};

std::mutex tableMutex;
std::map<int, std::unique_ptr<OpenPort>> openPorts;  // guarded by tableMutex

// The record of an open port. Only the thread that reads and writes the port uses the record's
// buffer; the table's lock guards the table itself.
OpenPort *Record(int32_t port) {
  if (port < 0) return nullptr;
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = openPorts.find(port);
  return it == openPorts.end() ? nullptr : it->second.get();
}

bool LookUp(int32_t port) { return Record(port) != nullptr; }

// The one place where an errno value of an open or configuration step becomes a PortError.
PortError ErrorFromErrno(int err) {
  switch (err) {
  case ENOENT:
  case ENXIO:
  case ENODEV:
  case ENOTDIR:
  case ELOOP:
  case EIO:  // a tty without its hardware: a built-in port without a UART, a device unplugged
    return PortError::NoSuchDevice;
  case EBUSY:
  case EWOULDBLOCK:
    return PortError::Busy;
  case EACCES:
  case EPERM:
  case EROFS:
    return PortError::PermissionDenied;
  case ENOTTY:
    return PortError::NotASerialPort;
  case EINVAL:
    return PortError::ConfigurationRefused;
  default:
    return PortError::Other;
  }
}

void SetLastError(PortError error, const std::string &path, int err = 0) {
  RecordPortError(error, path, err ? std::strerror(err) : "");
}

// Each baud rate that termios can name; any other rate cannot be set through cfsetspeed.
struct Rate {
  uint32_t baud;
  speed_t speed;
};
const Rate Rates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

bool SpeedFor(uint32_t baud, speed_t &speed) {
  for (const Rate &r : Rates) {
    if (r.baud == baud) {
      speed = r.speed;
      return true;
    }
  }
  return false;
}

// The rate in baud that a termios speed stands for; 0 for B0 and unknown speeds.
uint32_t BaudOf(speed_t speed) {
  for (const Rate &r : Rates)
    if (r.speed == speed && r.baud != 0) return r.baud;
  return 0;
}

// How long one blocking read waits for its first byte (VTIME, in tenths of a second).
constexpr cc_t ReadSliceDeciseconds = 1;
constexpr auto ReadSlice = std::chrono::milliseconds(100 * ReadSliceDeciseconds);

// Raw line: every byte passes unchanged both ways, 8N1, no flow control, receiver on,
// modem status lines ignored. A read returns as soon as one byte is there, or after one
// read slice without a byte.
void MakeRaw(termios &t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | INPCK | IGNPAR);
#ifdef IUCLC
  t.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
#ifdef IMAXBEL
  t.c_iflag &= ~static_cast<tcflag_t>(IMAXBEL);
#endif
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
#ifdef CMSPAR
  t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = ReadSliceDeciseconds;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What an open changed on the device that must be put back when the port is released,
// kept per descriptor in plain arrays and atomics so that a signal handler can read it
// without a lock. Exclusive mode (TIOCEXCL) belongs to the terminal, not to our descriptor:
// left set, it keeps every later unprivileged open out for as long as anything else holds the
// device. The terminal settings (speed, raw mode, CLOCAL...) and the DTR and RTS lines also
// outlive our descriptor: a terminal or a modem program that uses the device next would find
// it as we left it.
constexpr int TrackedDescriptors = 1024;
enum LowLatencyBefore : signed char { NotChanged = 0, WasOff = 1 };
std::atomic<bool> exclusiveSet[TrackedDescriptors];
std::atomic<signed char> lowLatencyBefore[TrackedDescriptors];
// savedSettings[fd] holds the settings found at the open while settingsSaved[fd] is set.
termios savedSettings[TrackedDescriptors];
std::atomic<bool> settingsSaved[TrackedDescriptors];
int savedModemLines[TrackedDescriptors];
std::atomic<bool> modemLinesSaved[TrackedDescriptors];

bool Tracked(int fd) { return fd >= 0 && fd < TrackedDescriptors; }

// Puts back the settings and modem lines found at the open, clears exclusive mode and the
// low-latency flag we set, if we did. Async-signal-safe (ioctl and tcsetattr only).
void PutBackDeviceState(int fd) {
  if (!Tracked(fd)) return;
  if (modemLinesSaved[fd].exchange(false)) {
    const int lines = TIOCM_DTR | TIOCM_RTS;
    const int set = savedModemLines[fd] & lines, clear = ~savedModemLines[fd] & lines;
    if (set) ioctl(fd, TIOCMBIS, &set);
    if (clear) ioctl(fd, TIOCMBIC, &clear);
  }
  if (settingsSaved[fd].exchange(false)) tcsetattr(fd, TCSANOW, &savedSettings[fd]);
#ifdef __linux__
  if (lowLatencyBefore[fd].exchange(NotChanged) == WasOff) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
      serial.flags &= ~ASYNC_LOW_LATENCY;
      ioctl(fd, TIOCSSERIAL, &serial);
    }
  }
#endif
  if (exclusiveSet[fd].exchange(false)) ioctl(fd, TIOCNXCL);
}

// The write descriptor of an open in progress, closed unless the open succeeds.
struct WriteSide {
  int fd = -1;
  ~WriteSide() {
    if (fd >= 0) close(fd);
  }
  int Take() {
    const int taken = fd;
    fd = -1;
    return taken;
  }
};

// Undoes what a successful or partial open holds and keeps errno as it was.
void Release(int fd) {
  int saved = errno;
  PutBackDeviceState(fd);
  flock(fd, LOCK_UN);
  close(fd);
  errno = saved;
}

}  // namespace

int32_t OpenComPort(const char *name, uint32_t baud, uint32_t readTimeoutMs) {
  std::string problem;
  std::string path = PortDevicePath(name ? name : "", &problem);
  if (!problem.empty()) {
    RecordPortError(PortError::MapUnreadable, name ? name : "", problem);
    return -1;
  }
  if (path.empty()) {
    SetLastError(PortError::BadName, name ? name : "");
    return -1;
  }

  // O_NONBLOCK: a port whose driver waits for carrier must not hold up the open.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    SetLastError(ErrorFromErrno(err), path, err);
    return -1;
  }
  if (!isatty(fd)) {
    close(fd);
    SetLastError(PortError::NotASerialPort, path);
    return -1;
  }
  // The terminal this program runs in (/dev/tty, or its /dev/pts/N by name) is the user's own
  // screen and keyboard, never a device to upgrade.
  const pid_t session = tcgetsid(fd);
  if (session != -1 && session == getsid(0)) {
    close(fd);
    SetLastError(PortError::OwnTerminal, path);
    return -1;
  }
  // Exclusive use. TIOCEXCL keeps other (unprivileged) openers out; the advisory lock
  // also keeps out other instances of this tool running as root, which TIOCEXCL lets in.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    SetLastError(err == EWOULDBLOCK ? PortError::Busy : ErrorFromErrno(err), path, err);
    return -1;
  }
  // Writes go through a second open of the same device, non-blocking for good, so that the
  // reads' descriptor can block (see the top of this file) and neither needs its flags changed
  // per call. It is opened before exclusive mode keeps every further open out, and must be the
  // very device the first open reached: on Linux it is opened through the first descriptor
  // itself, so that a path changed in between cannot lead it to another device.
#ifdef __linux__
  const std::string again = "/proc/self/fd/" + std::to_string(fd);
#else
  const std::string &again = path;
#endif
  WriteSide writeSide;
  writeSide.fd = open(again.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Without /proc (a bare chroot) the path is opened again; the check below still holds it to
  // the same device node.
  if (writeSide.fd < 0 && errno == ENOENT && again != path)
    writeSide.fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat readStat {}, writeStat {};
  if (writeSide.fd < 0 || fstat(fd, &readStat) != 0 || fstat(writeSide.fd, &writeStat) != 0 ||
      readStat.st_dev != writeStat.st_dev || readStat.st_ino != writeStat.st_ino ||
      readStat.st_rdev != writeStat.st_rdev) {
    int err = writeSide.fd < 0 ? errno : 0;
    Release(fd);
    SetLastError(err ? ErrorFromErrno(err) : PortError::NoSuchDevice, path, err);
    return -1;
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    int err = errno;
    Release(fd);
    SetLastError(ErrorFromErrno(err), path, err);
    return -1;
  }
  if (Tracked(fd)) exclusiveSet[fd] = true;

  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    int err = errno;
    Release(fd);
    SetLastError(ErrorFromErrno(err), path, err);
    return -1;
  }
  if (Tracked(fd)) {
    savedSettings[fd] = t;
    settingsSaved[fd] = true;
  }
  uint32_t rate = BaudOf(cfgetospeed(&t));
  MakeRaw(t);
  // A rate termios cannot name (the 8 of the port selection among them) keeps the port's
  // current rate; the mode string that follows sets the real one before any byte moves.
  speed_t speed;
  if (SpeedFor(baud, speed)) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    rate = baud;
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    int err = errno;
    Release(fd);
    SetLastError(PortError::ConfigurationRefused, path, err);
    return -1;
  }

  // DTR and RTS held off; a pseudo-terminal has no modem lines, so failure is fine.
  int before = 0;
  if (Tracked(fd) && ioctl(fd, TIOCMGET, &before) == 0) {
    savedModemLines[fd] = before;
    modemLinesSaved[fd] = true;
  }
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &lines);

#ifdef __linux__
  // USB-serial adapters (FTDI and the like) hold received bytes for up to their latency
  // timer, 16 ms by default, before passing them on. Each exchange waits for a reply, so an
  // upgrade of 1,435 exchanges would spend about 1,435 x 16 ms = 23 s on that timer alone.
  // Low-latency mode makes the driver pass bytes on at once. Drivers that do not know it
  // (and pseudo-terminals) refuse; that is fine.
  // The flag is put back when the port is released.
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) == 0 && Tracked(fd)) lowLatencyBefore[fd] = WasOff;
  }
#endif

  // Reads block from here on (see the top of this file); the open itself must not have.
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    Release(fd);
    SetLastError(ErrorFromErrno(err), path, err);
    return -1;
  }

  auto record = std::make_unique<OpenPort>();
  record->readTimeoutMs = readTimeoutMs;
  record->writeFd = writeSide.Take();
  record->path = path;
  record->rate = rate;
  record->lastCallAt = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    openPorts[fd] = std::move(record);
  }
  SetLastError(PortError::None, path);
  return fd;
}

void CloseComPort(int32_t port) {
  int writeFd = -1;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = openPorts.find(port);
    if (it == openPorts.end()) return;
    writeFd = it->second->writeFd;
    openPorts.erase(it);
  }
  if (writeFd >= 0) close(writeFd);
  Release(port);
}

void RestorePortForExit(int32_t port) { PutBackDeviceState(port); }

bool PortStillAt(int32_t port, const std::string &path) {
  if (!Record(port)) return false;
  // A line that hung up (an adapter unplugged, the far end of a pseudo-terminal closed)
  // stays hung up on this descriptor, even when a new device comes up under the same name.
  pollfd p{port, POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
  // A node replaced under the path (or gone from it): the open descriptor no longer is
  // what the path leads to.
  struct stat held {}, now {};
  if (fstat(port, &held) != 0 || stat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino && held.st_rdev == now.st_rdev;
}

bool PortLineGone(int32_t port) {
  const OpenPort *record = Record(port);
  return record && !PortStillAt(port, record->path);
}

bool DiscardPortInput(int32_t port, uint32_t *dropped) {
  if (dropped) *dropped = 0;
  OpenPort *record = Record(port);
  if (!record) return false;
  // The bytes the codec has not taken yet, then whatever the driver holds: read and dropped,
  // so that the count is exact and nothing else is needed when, as before most requests,
  // nothing is waiting (one call that finds nothing). A line that keeps babbling is read for
  // at most DiscardLimit bytes; what comes later is for the hunt to drop.
  constexpr size_t DiscardLimit = 65536;
  size_t count = record->pieceLength - record->pieceNext;
  record->pieceLength = record->pieceNext = 0;
  for (size_t read_ = 0; read_ < DiscardLimit;) {
    record->lastCallAt = std::chrono::steady_clock::now();
    int waiting = 0;
    if (ioctl(port, FIONREAD, &waiting) != 0 || waiting <= 0) break;
    // What FIONREAD counted is there: this read does not wait.
    ssize_t n = read(port, record->piece, std::min<size_t>(PieceCapacity, static_cast<size_t>(waiting)));
    if (n > 0) {
      count += static_cast<size_t>(n);
      read_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A line that is gone (end of file, EIO): the next read or write reports that.
    break;
  }
  if (dropped) *dropped = static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));
  return true;
}

uint32_t PortLineRate(int32_t port) {
  const OpenPort *record = Record(port);
  return record ? record->rate : 0;
}

LinePace GetPortLinePace(int32_t port) {
  OpenPort *record = Record(port);
  return record ? record->pace : LinePace{};
}

void SetPortLinePace(int32_t port, const LinePace &pace) {
  if (OpenPort *record = Record(port)) record->pace = pace;
}

bool ApplyModeString(int32_t port, const char *mode) {
  if (!mode || !LookUp(port)) return false;
  ModeString parsed;
  if (!ParseModeString(mode, parsed)) return false;

  speed_t speed;
  if (!SpeedFor(parsed.baud, speed)) return false;

  tcflag_t parity = 0;
  switch (parsed.parity) {
  case 'N': parity = 0; break;
  case 'E': parity = PARENB; break;
  case 'O': parity = PARENB | PARODD; break;
#ifdef CMSPAR
  case 'M': parity = PARENB | PARODD | CMSPAR; break;  // mark: parity bit always 1
  case 'S': parity = PARENB | CMSPAR; break;           // space: always 0
#endif
  default: return false;
  }

  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  const tcflag_t size = sizes[parsed.dataBits - 5];

  // One and a half stop bits: UARTs give 1.5 for CSTOPB at five data bits; termios has no
  // other way to ask for it, so it is taken as two.
  const tcflag_t stop = parsed.stopBits == "1" ? 0 : CSTOPB;

  termios before{};
  if (tcgetattr(port, &before) != 0) return false;
  termios t = before;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
  t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);  // no handshake letter: no flow control
#endif
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | PARMRK);
  t.c_cflag |= parity | size | stop | CREAD | CLOCAL;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(port, TCSANOW, &t) != 0) return false;

  // tcsetattr succeeds when any part was applied; read back what the driver took.
  // A driver that took only part of it (a pseudo-terminal keeps 8 bits without parity)
  // gets the settings it had back, so a refused mode string changes nothing.
  termios check{};
  const tcflag_t mask = CSIZE | PARENB | PARODD | CSTOPB
#ifdef CMSPAR
                        | CMSPAR
#endif
      ;
  if (tcgetattr(port, &check) != 0 || (check.c_cflag & mask) != (t.c_cflag & mask) ||
      cfgetospeed(&check) != speed) {
    tcsetattr(port, TCSANOW, &before);
    return false;
  }
  if (OpenPort *record = Record(port)) record->rate = parsed.baud;
  return true;
}

PortRead ReadPortByte(int32_t port, uint8_t &byte) {
  OpenPort *record = Record(port);
  if (!record) return PortRead::Failed;
  if (record->pieceNext < record->pieceLength) {
    byte = record->piece[record->pieceNext++];
    record->arrival.bytesAfter = static_cast<uint32_t>(record->pieceLength - record->pieceNext);
    return PortRead::Byte;
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(record->readTimeoutMs);
  // A blocking read waits for the first byte up to one slice and returns what has come, so a
  // piece costs one call. Less than a slice before the deadline, poll() waits out the rest.
  for (;;) {
    const Clock::time_point callAt = Clock::now();
    const auto left = deadline - callAt;
    if (left < ReadSlice) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{port, POLLIN, 0};
      int r = poll(&p, 1, ms <= 0 ? 0 : static_cast<int>(ms));
      if (r < 0) {
        if (errno == EINTR) continue;
        return PortRead::Failed;
      }
      if (r == 0) {
        if (Clock::now() < deadline) continue;  // woke early: wait the rest
        return PortRead::NoByte;
      }
      if (p.revents & POLLNVAL) return PortRead::Failed;
      // Something to read, or a hang-up (with bytes still waiting, the read gets them first).
    }
    const Clock::time_point readCallAt = left < ReadSlice ? Clock::now() : callAt;
    ssize_t n = read(port, record->piece, PieceCapacity);
    if (n > 0) {
      record->arrival.notBefore = record->lastCallAt;
      record->arrival.readAt = Clock::now();
      record->lastCallAt = readCallAt;
      record->pieceLength = static_cast<size_t>(n);
      record->pieceNext = 1;
      record->arrival.bytesAfter = static_cast<uint32_t>(n - 1);
      byte = record->piece[0];
      return PortRead::Byte;
    }
    record->lastCallAt = readCallAt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return PortRead::Failed;  // EIO after a hang-up, the far end of a pseudo-terminal closed
    }
    // Nothing: the slice ended without a byte, or the line hung up (end of file). Only a
    // hang-up makes poll() report it at once.
    pollfd p{port, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return PortRead::Failed;
    if (Clock::now() >= deadline) return PortRead::NoByte;
  }
}

PortArrival LastPortArrival(int32_t port) {
  OpenPort *record = Record(port);
  return record ? record->arrival : PortArrival{};
}

int32_t WritePort(int32_t port, const uint8_t *data, size_t length) {
  const OpenPort *record = Record(port);
  if (!record) return -1;
  if (length > static_cast<size_t>(INT32_MAX)) return -1;
  // The driver must take some byte within the stall limit of the last one it took.
  const int64_t stallNs = int64_t{CurrentWriteStallLimitMs()} * 1000000;
  int64_t deadlineNs = NowNs() + stallNs;
  // The write descriptor never blocks: a full output queue is waited for with poll(), up to
  // the stall limit.
  const int fd = record->writeFd;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      deadlineNs = NowNs() + stallNs;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The output queue is full: wait for room, as a blocking write would, but not forever.
      int64_t leftNs = deadlineNs - NowNs();
      if (leftNs <= 0) return -1;  // nothing drained the queue: the line is stuck
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, static_cast<int>((leftNs + 999999) / 1000000));
      if (r < 0 && errno != EINTR) return -1;
      if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<int32_t>(done);
}

const char *PermissionAdvice() { return " (is the user in the dialout group?)"; }

const char *PortNameForms() { return "COM1 to COM11, or a device path beginning with /"; }
