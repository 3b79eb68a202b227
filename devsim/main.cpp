// vantor2-devsim: the virtual Vantor device on a pseudo-terminal, for manual runs of the
// tool against something that answers like the real device.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <type_traits>

#include "devsim/virtual_device.h"

#ifndef VANTOR2_VERSION
// Used when the build defines no version; a definition from outside must be a string literal,
// since it is printed with %s.
#define VANTOR2_VERSION "unknown"
#endif

namespace {

// The defaults in parentheses are plain text, not taken from the options structures, so a changed
// default or limit has to be carried over here by hand.
const char Usage[] =
    R"(Usage: vantor2-devsim [OPTIONS]

A virtual Vantor device on a pseudo-terminal. Prints the path of the tool's end of the
line ("vantor2-devsim: device on /dev/pts/N") and answers on it until SIGINT/SIGTERM.

The running firmware drops every byte until the wake-up line "#VANTX_FLASH" CR LF, may
answer it with "VANTX going to bootloader" CR LF, and hands over to the bootloader after
the hand-over time; bytes arriving meanwhile are dropped. The bootloader answers framed
requests with one reply frame each (payload: the command byte and a status byte 0x00):
  00 02               version: a reply of 4 payload bytes (05 04 0F 21)
  03 count addr(3)    erase: sets the count bytes from addr on to 0xFF, so an erase with
                      count 64 (0x40) erases one 64-byte row; bytes outside program
                      memory 0x0000-0x7FFF are left alone
  02 count addr data  program memory write: new = old AND data (bits can only be
                      cleared); data outside 0x0000-0x7FFF (e.g. 0xF000xx) is recorded
                      and changes nothing
  05 count addr data  EEPROM write: stores the data, address taken modulo 256
  07 ...              accepted and answered, stores nothing
  06 ...              closing request: answered, then the firmware runs again
Frames whose bytes do not add up, unknown commands and short requests get no reply.
The memory starts with an older firmware derived from the seed.

Options (N: a whole number, R: a rate 0..1; "the n-th" counts well-formed requests):
  --link PATH          also make the symbolic link PATH -> the device's path (parent
                       folders are created; an existing symlink is replaced, any other
                       file is refused); removed when the program ends
  --once               end once the closing request has been answered
  --dump FILE          write program memory and EEPROM (at 0xF00000) as Intel HEX at the end
  --verbose            print each transcript line on stderr as it happens
  --handover-ms N      time from the wake-up line to the bootloader listening (100)
  --baud N             take the time of a real line at N baud, 10 bits a byte (0: unpaced)
  --seed N             seed of the older firmware and of the rate faults (1)
  --quiet-firmware     the firmware does not answer the wake-up line
  --ignore-wakeup      stay in the running firmware (never hand over)
  --drop-nth N         send no reply to the n-th request
  --drop-rate R        ... or to each request with this probability
  --corrupt-nth N      the reply to the n-th request carries a wrong checksum
  --corrupt-rate R     ... or each reply with this probability
  --late-nth N         the reply to the n-th request comes late ...
  --late-ms N          ... by this many milliseconds (400)
  --stray-nth N        stray bytes (lone 0x0F among them) before the n-th reply
  --split-nth N        the n-th reply is split in three by pauses ...
  --split-ms N         ... of this many milliseconds (150)
  --silent-mid-nth N   the n-th reply stops halfway; the next request is answered again
  --oversize-nth N     the n-th reply holds more than 256 bytes
  --hangup-after N     close the line on the n-th request (it gets no reply); the program
                       then ends
  --version-length N   payload bytes of the version reply (4)
  --stop-at-erase N    stop answering from the n-th erase request on
  --lose-request-nth N the n-th request is lost on the line: never seen, done or answered
  --slow-exchange-nth N every copy of the n-th exchange (a request and its unchanged
                       repeats) is answered ...
  --slow-ms N          ... this many milliseconds after that copy came in (400); a
                       copy that --late-nth names comes --late-ms later still
  --duplicate-nth N    the reply to the n-th request is sent twice in a row
  --help               this text
  --version            print the version

The summary (wake-up lines, requests by command, malformed frames, replies) goes to
stderr at the end. Exit codes: 0 done, 1 the device could not start or the dump could
not be completed, 2 bad options, a link path that cannot be made or a dump file that
cannot be written.
)";

// Accepts text only if all of it is a number no greater than max, and leaves out untouched
// otherwise. Null counts as bad input, which is how a missing option value arrives here. A leading
// minus is refused up front because strtoull would accept "-1" and wrap it to the largest value.
bool ParseUnsigned(const char *text, uint64_t max, uint64_t &out) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char *end = nullptr;
  // Base 0 takes the base from the prefix: 0x40 is 64, and 010 is octal 8.
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

bool ParseRate(const char *text, double &out) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(text, &end);
  // Written as a negated range test so that "nan" is refused too: every comparison with NaN is
  // false.
  if (errno || *end || !(v >= 0.0 && v <= 1.0)) return false;
  out = v;
  return true;
}

// Returns the exit code for bad options, so that main can report and leave in one statement.
int Bad(const std::string &message) {
  std::fprintf(stderr, "vantor2-devsim: %s\nTry 'vantor2-devsim --help'.\n", message.c_str());
  return 2;
}

// mkdir -p of the folders above path.
bool MakeParents(const std::string &path, std::string &why) {
  // The search starts at index 1 to skip the root slash. For /tmp/a/dev it creates /tmp and
  // /tmp/a; the last component is never created, as that is the link itself.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      why = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Puts the link in place in three steps: folders, removal of an old symbolic link, then the new
// link. On failure why holds the message, and folders already created stay.
bool MakeLink(const std::string &link, const std::string &target, std::string &why) {
  if (!MakeParents(link, why)) return false;
  struct stat st{};
  // lstat looks at the link itself. With stat, a link left dangling by an earlier run would seem
  // absent, and symlink, which never overwrites, would then fail.
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      why = link + " exists and is not a symbolic link; not replacing it";
      return false;
    }
    if (unlink(link.c_str()) != 0) {
      why = "cannot replace " + link + ": " + std::strerror(errno);
      return false;
    }
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    why = "cannot create the link " + link + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void RemoveLink(const std::string &link, const std::string &target) {
  char buf[4096];
  // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  buf[n] = 0;
  if (target == buf) unlink(link.c_str());  // only our own link, not one made since
}

}  // namespace

// Runs in a fixed order: parse the options, block the signals, open the dump file, start the
// device, publish its path, wait for a reason to end, then stop and report. The options must be
// complete before the device is constructed from them, and the link can be made only once the
// device has a path.
int main(int argc, char **argv) {
  devsim::Options opt;
  // A reference into opt, so the fault options parsed below reach the device along with the rest.
  devsim::Faults &f = opt.faults;
  std::string link, dump;
  bool once = false, verbose = false;

  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    const char *value = nullptr;
    bool inlineValue = false;
    // Splits "--baud=19200" at the first '=', so a value may itself contain one. The value points
    // into argv because name is cut short right after.
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = argv[i] + eq + 1;
      name = name.substr(0, eq);
      inlineValue = true;
    }
    // A flag takes no value: "--once=1" returns false and ends as a bad option.
    auto flag = [&](bool &target) {
      if (inlineValue) return false;
      target = true;
      return true;
    };
    // Yields the inline value or consumes the following argument by advancing i, so it may be
    // called only once per option. It gives null when the arguments have run out.
    auto next = [&]() -> const char * {
      if (inlineValue) return value;
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    // The cast narrows silently, so max has to fit the target's type. The reference is stripped
    // because decltype(target) names a reference type here.
    auto number = [&](auto &target, uint64_t max) {
      const char *v = next();
      uint64_t n = 0;
      if (!ParseUnsigned(v, max, n)) return false;
      target = static_cast<std::remove_reference_t<decltype(target)>>(n);
      return true;
    };
    auto rate = [&](double &target) { return ParseRate(next(), target); };
    bool ok = true, dummyFlag = false;
    // Arguments are handled from left to right: help ends the program with 0 before later ones are
    // looked at, but a bad option ahead of it has already ended it with 2.
    if (name == "--help") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (name == "--version") {
      std::printf("vantor2-devsim %s\n", VANTOR2_VERSION);
      return 0;
    } else if (name == "--link") {
      const char *v = next();
      ok = v && *v;
      if (ok) link = v;
    } else if (name == "--dump") {
      const char *v = next();
      ok = v && *v;
      if (ok) dump = v;
    } else if (name == "--once") ok = flag(once);
    else if (name == "--verbose") ok = flag(verbose);
    else if (name == "--quiet-firmware") {
      // This option switches something off, while flag can only set true. The dummy is there just
      // to have an inline value refused.
      ok = flag(dummyFlag);
      opt.firmwareAnswers = false;
    } else if (name == "--ignore-wakeup") ok = flag(f.ignoreWakeUp);
    else if (name == "--handover-ms") ok = number(opt.handoverMs, 600000);
    else if (name == "--baud") ok = number(opt.baud, 10000000);
    else if (name == "--seed") ok = number(opt.seed, UINT64_MAX);
    else if (name == "--drop-nth") ok = number(f.dropReplyNth, UINT32_MAX);
    else if (name == "--drop-rate") ok = rate(f.dropReplyRate);
    else if (name == "--corrupt-nth") ok = number(f.corruptChecksumNth, UINT32_MAX);
    else if (name == "--corrupt-rate") ok = rate(f.corruptChecksumRate);
    else if (name == "--late-nth") ok = number(f.lateReplyNth, UINT32_MAX);
    else if (name == "--late-ms") ok = number(f.lateReplyMs, 600000);
    else if (name == "--stray-nth") ok = number(f.strayBytesNth, UINT32_MAX);
    else if (name == "--split-nth") ok = number(f.splitReplyNth, UINT32_MAX);
    else if (name == "--split-ms") ok = number(f.splitPauseMs, 600000);
    else if (name == "--silent-mid-nth") ok = number(f.silentMidReplyNth, UINT32_MAX);
    else if (name == "--oversize-nth") ok = number(f.oversizeReplyNth, UINT32_MAX);
    else if (name == "--hangup-after") ok = number(f.hangUpAfter, UINT32_MAX);
    else if (name == "--version-length") ok = number(f.versionReplyLength, 1024);
    else if (name == "--stop-at-erase") ok = number(f.stopAtEraseNth, UINT32_MAX);
    else if (name == "--lose-request-nth") ok = number(f.loseRequestNth, UINT32_MAX);
    else if (name == "--slow-exchange-nth") ok = number(f.slowExchangeNth, UINT32_MAX);
    else if (name == "--slow-ms") ok = number(f.slowMs, 60000);
    else if (name == "--duplicate-nth") ok = number(f.duplicateReplyNth, UINT32_MAX);
    else return Bad("unknown option '" + std::string(argv[i]) + "'");
    if (!ok) return Bad("option " + name + " needs a valid value");
  }

  // SIGINT/SIGTERM are taken synchronously below; block them before the device's thread
  // starts so that it inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // A blocked signal stays pending. One that arrives while the link is being made is therefore
  // picked up by the wait loop, instead of ending the program with the link left behind.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The dump file is opened now, so that a path that cannot be written is refused at once.
  std::ofstream dumpFile;
  if (!dump.empty()) {
    // Truncation happens here, so an existing dump is emptied even if the device then fails to
    // start. The contents follow only after the device has stopped.
    dumpFile.open(dump, std::ios::binary | std::ios::trunc);
    if (!dumpFile) return Bad("cannot write the dump file " + dump + ": " + std::strerror(errno));
  }

  // Declared before the device so that it is destroyed after it: the event callback holds a
  // reference to this mutex.
  std::mutex printMutex;
  if (verbose) {
    // Has to be set before the device is constructed, since opt is handed over there.
    opt.onEvent = [&printMutex](const devsim::Event &e) {
      std::lock_guard<std::mutex> lock(printMutex);
      std::fprintf(stderr, "%s\n", devsim::VirtualDevice::FormatEvent(e).c_str());
    };
  }
  devsim::VirtualDevice device(opt);
  if (!device.Start()) {
    std::fprintf(stderr, "vantor2-devsim: %s\n", device.Error().c_str());
    return 1;
  }
  // A copy of the path, needed again after Stop to recognise the link as our own.
  const std::string path = device.PortPath();
  if (!link.empty()) {
    std::string why;
    if (!MakeLink(link, path, why)) {
      device.Stop();
      return Bad(why);
    }
  }
  {
    // Shares the mutex with the event callback, so that transcript lines do not land between these
    // two when both streams go to one terminal.
    std::lock_guard<std::mutex> lock(printMutex);
    std::printf("vantor2-devsim: device on %s\n", path.c_str());
    if (!link.empty()) std::printf("vantor2-devsim: link %s -> %s\n", link.c_str(), path.c_str());
    // Into a pipe, stdout is fully buffered; without the flush a script waiting for the path would
    // see nothing until the program ends.
    std::fflush(stdout);
  }

  // One tick is 100 ms, which bounds how long the loop takes to notice a closing request or a
  // closed line. A signal ends the wait at once.
  const timespec tick{0, 100'000'000};
  int graceTicks = -1;  // after the closing reply, give the tool time to read it
  for (;;) {
    // Minus one means that no closing request has been noticed, and testing for it keeps the
    // countdown from being restarted. Starting at 5, the loop makes five more waits, about half a
    // second, and leaves when it finds 0.
    if (once && graceTicks < 0 && device.WaitForClosingRequest(0)) graceTicks = 5;
    if (graceTicks == 0 || device.LineClosed()) break;
    if (graceTicks > 0) --graceTicks;
    // A positive result is the number of the signal taken. A time-out or an interrupted wait gives
    // -1, and the loop simply goes round again.
    if (sigtimedwait(&sigs, nullptr, &tick) > 0) break;
  }
  // Stopping comes before the dump and the summary so that both describe the device's final state.
  device.Stop();
  if (!link.empty()) RemoveLink(link, path);

  int rc = 0;
  if (!dump.empty()) {
    dumpFile << device.DumpHex();
    // Closing flushes what is still buffered, so the check has to come after it to catch a disk
    // that filled up at the last moment. The summary is printed even then, and only the exit code
    // changes.
    dumpFile.close();
    if (!dumpFile) {
      std::fprintf(stderr, "vantor2-devsim: cannot write %s\n", dump.c_str());
      rc = 1;
    }
  }
  const devsim::Summary s = device.GetSummary();
  std::string byCommand;
  // Commands never seen are left out. Twelve erases and one closing request give " 03:12 06:1",
  // the command in hexadecimal and the count in decimal.
  for (int c = 0; c < 256; ++c) {
    if (!s.requestsByCommand[c]) continue;
    char buf[32];
    std::snprintf(buf, sizeof buf, " %02X:%u", c, s.requestsByCommand[c]);
    byCommand += buf;
  }
  // Goes to stderr, so that in a normal run stdout carries just the device and link lines for a
  // script to read.
  std::fprintf(stderr,
               "vantor2-devsim: summary: %u wake-up lines, requests by command:%s, %u malformed frames, "
               "%u replies sent\n",
               s.wakeUpLines, byCommand.empty() ? " none" : byCommand.c_str(), s.malformedFrames, s.repliesSent);
  return rc;
}
