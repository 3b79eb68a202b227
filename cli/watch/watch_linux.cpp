// Serial devices that appear, on Linux: inotify on the ports folder and on
// /dev/serial/by-id (or, while one of them does not exist, on its nearest folder that does,
// so that its creation is seen), udev's "add" and "remove" events of ttys where udev runs,
// and a rescan once a second as a fallback for what no event tells (a link whose device
// went away while the link stayed). All of it behind one epoll descriptor the runner waits on.
//
// VANTOR2_DEVICE_ROOT, when it holds an absolute path, stands for "/" as in the COM names'
// resolution (ROOT/dev/serial/by-id, ROOT/sys/class/tty); udev is then not listened to, so
// that a test's watch never reaches the machine's devices.
#include "cli/watch/watch_devices.h"

#include <libudev.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "cli/watch/watch_rules.h"
#include "link/port.h"
#include "link/serial_devices.h"

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto RescanInterval = std::chrono::milliseconds(1000);
constexpr int MostLinkHops = 32;

// Where an entry comes from; the lower, the more it is the name to show for its device.
enum class EntryKind { PortsFolder = 0, ById = 1, Udev = 2 };

struct Entry {
  EntryKind kind;
  std::string key;  // the device node it leads to; "" when it leads nowhere
};

// A folder whose entries are devices.
struct Folder {
  EntryKind kind;
  std::string path;
  int watch = -1;          // the inotify watch on the folder itself; -1 while it has none
  int ancestorWatch = -1;  // while it does not exist: the watch on its nearest existing folder
};

std::string DeviceRoot() {
  std::string base;
  const char *root = std::getenv("VANTOR2_DEVICE_ROOT");
  if (root && root[0] == '/') base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The device node a path leads to, links followed; "" when it leads nowhere.
std::string DeviceKey(const std::string &path) {
  std::error_code error;
  const fs::path followed = fs::canonical(path, error);
  return error ? "" : followed.string();
}

std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct UdevDeleter {
  void operator()(udev *u) const { udev_unref(u); }
  void operator()(udev_monitor *m) const { udev_monitor_unref(m); }
  void operator()(udev_device *d) const { udev_device_unref(d); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

}  // namespace

struct DeviceWatch::State {
  std::vector<std::string> patterns;
  std::string root;  // VANTOR2_DEVICE_ROOT or ""
  std::vector<Folder> folders;
  int inotify = -1;
  int epoll = -1;
  UdevPtr<udev> udevContext;
  UdevPtr<udev_monitor> monitor;
  std::map<std::string, Entry> entries;  // by the entry's path (the device node for udev's)
  DevicePresence presence;               // the devices present, by their keys
  size_t presentAtStart = 0;
  bool rewatch = false;
  SteadyClock::time_point lastScan{};

  ~State() {
    if (inotify >= 0) close(inotify);
    if (epoll >= 0) close(epoll);
  }

  // Gives every folder its watch, or its nearest existing folder one until it exists.
  void SetUpWatches() {
    for (Folder &folder : folders) {
      if (folder.ancestorWatch >= 0) {
        inotify_rm_watch(inotify, folder.ancestorWatch);  // another folder's may share it: set again below
        folder.ancestorWatch = -1;
      }
      if (folder.watch < 0)
        folder.watch = inotify_add_watch(inotify, folder.path.c_str(),
                                         IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
    for (Folder &folder : folders) {
      if (folder.watch >= 0) continue;
      for (fs::path up = fs::path(folder.path).parent_path(); !up.empty(); up = up.parent_path()) {
        folder.ancestorWatch =
            inotify_add_watch(inotify, up.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (folder.ancestorWatch >= 0 || up == up.root_path()) break;
      }
    }
  }

  // Reads every folder and re-resolves every entry.
  void Rescan() {
    lastScan = SteadyClock::now();
    std::map<std::string, Entry> fresh;
    for (const Folder &folder : folders) {
      std::error_code error;
      for (fs::directory_iterator it(folder.path, error), end; !error && it != end; it.increment(error)) {
        const std::string path = it->path().string();
        if (Counts(folder, it->path().filename().string())) fresh[path] = Entry{folder.kind, DeviceKey(path)};
      }
    }
    for (const auto &[path, entry] : entries) {
      if (entry.kind != EntryKind::Udev) continue;
      const std::string key = DeviceKey(path);
      if (!key.empty()) fresh[path] = Entry{entry.kind, key};  // a node gone without its "remove": forgotten
    }
    entries = std::move(fresh);
  }

  // Whether an entry of the folder names a device: in the ports folder only the COM names.
  static bool Counts(const Folder &folder, const std::string &name) {
    if (folder.kind == EntryKind::PortsFolder) return !PortsFolderEntry(name).empty();
    return name != "." && name != "..";
  }

  void TakeInotify(std::vector<AppearedDevice> &appeared, std::vector<PassedDevice> &passed) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(inotify, buffer, sizeof buffer);
      if (got <= 0) return;  // EAGAIN: all taken
      for (ssize_t at = 0; at < got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        TakeEvent(*event, appeared, passed);
      }
    }
  }

  void TakeEvent(const inotify_event &event, std::vector<AppearedDevice> &appeared, std::vector<PassedDevice> &passed) {
    if (event.mask & IN_Q_OVERFLOW) {
      rewatch = true;  // events were lost: read everything again
      return;
    }
    for (Folder &folder : folders) {
      if (event.wd == folder.ancestorWatch) rewatch = true;
      if (event.wd != folder.watch) continue;
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        if (event.mask & IN_MOVE_SELF) inotify_rm_watch(inotify, folder.watch);
        folder.watch = -1;
        rewatch = true;
        continue;
      }
      if (event.len == 0) continue;
      const std::string name = event.name;
      if (!Counts(folder, name)) continue;
      const std::string path = folder.path + "/" + name;
      if (event.mask & (IN_DELETE | IN_MOVED_FROM)) entries.erase(path);
      else entries[path] = Entry{folder.kind, DeviceKey(path)};
      // Each event counts on its own, so that an entry removed and made again is a device
      // that left and came back.
      UpdatePresence(appeared, passed);
    }
  }

  void TakeUdev(std::vector<AppearedDevice> &appeared, std::vector<PassedDevice> &passed) {
    if (!monitor) return;
    for (;;) {
      UdevPtr<udev_device> device(udev_monitor_receive_device(monitor.get()));
      if (!device) return;
      const char *node = udev_device_get_devnode(device.get());
      const char *action = udev_device_get_action(device.get());
      if (node == nullptr || action == nullptr) continue;
      const std::string what = action;
      if (what == "remove") {
        entries.erase(node);
      } else if (what == "add") {
        // Only ttys on hardware (a bus device behind them): not virtual terminals or ptys.
        if (udev_device_get_parent(device.get()) == nullptr) continue;
        entries[node] = Entry{EntryKind::Udev, DeviceKey(node)};
      } else {
        continue;
      }
      UpdatePresence(appeared, passed);
    }
  }

  // The devices present now against those before: the new ones appear, the missing ones
  // have gone.
  void UpdatePresence(std::vector<AppearedDevice> &appeared, std::vector<PassedDevice> &passed) {
    // Every entry anew: a link that stays while its device node went away (udev's "remove"
    // of /dev/ttyUSB0 behind a COM3 link to it) leads nowhere from that event on, so that a
    // device plugged again at once still counts as one that came back.
    for (auto &[path, entry] : entries) entry.key = DeviceKey(path);
    presence.Update(Seen(), patterns, [this](const std::string &key) { return FactsOf(key); }, appeared, passed);
  }

  // Every entry as a name of its device: COMn for the ports folder's, the path for the others.
  std::vector<SeenName> Seen() const {
    std::vector<SeenName> seen;
    for (const auto &[path, entry] : entries) {
      const std::string port = entry.kind == EntryKind::PortsFolder ? fs::path(path).filename().string() : path;
      seen.push_back(SeenName{port, entry.key, static_cast<int>(entry.kind)});
    }
    return seen;
  }

  // What --match reads of a device: its /dev/serial/by-id names and its USB ids.
  DeviceFacts FactsOf(const std::string &key) const {
    DeviceFacts facts;
    for (const auto &[path, entry] : entries) {
      if (entry.key != key) continue;
      if (entry.kind == EntryKind::ById) facts.names.push_back(fs::path(path).filename().string());
      if (facts.usbId.empty()) facts.usbId = UsbIdOf(path);
    }
    return facts;
  }

  // "vvvv:pppp" of the USB device a tty entry leads to (the device node is found on the way
  // through the links: a serial port of the machine's listing); "" when it is not on USB.
  std::string UsbIdOf(const std::string &path) const {
    std::error_code error;
    fs::path at = path;
    for (int hop = 0; hop <= MostLinkHops; ++hop) {
      SerialDevice device;
      std::string ignored;
      if (FindSerialDevice(at.string(), device, ignored) == 1)
        return device.usbVendor.empty() ? "" : Lower(device.usbVendor + ":" + device.usbProduct);
      if (!fs::is_symlink(at, error)) break;
      const fs::path target = fs::read_symlink(at, error);
      if (error) break;
      at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
    }
    return "";
  }
};

DeviceWatch::DeviceWatch() : state_(std::make_unique<State>()) {}
DeviceWatch::~DeviceWatch() = default;

int DeviceWatch::Start(const std::vector<std::string> &patterns, std::string &problem) {
  State &s = *state_;
  s.patterns = patterns;
  s.root = DeviceRoot();
  const std::string ports = fs::path(PortsFolderEntry("COM1")).parent_path().string();
  if (!ports.empty()) s.folders.push_back(Folder{EntryKind::PortsFolder, ports});
  s.folders.push_back(Folder{EntryKind::ById, s.root + "/dev/serial/by-id"});
  s.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  s.epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event readable{};
  readable.events = EPOLLIN;
  if (s.inotify < 0 || s.epoll < 0 || epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.inotify, &readable) != 0) {
    problem = "cannot watch for devices (inotify)";
    return -1;
  }
  // udev's events where udev runs, and not when a test's machine stands for the real one.
  if (s.root.empty() && access("/run/udev/control", F_OK) == 0) {
    s.udevContext.reset(udev_new());
    if (s.udevContext) s.monitor.reset(udev_monitor_new_from_netlink(s.udevContext.get(), "udev"));
    if (s.monitor && (udev_monitor_filter_add_match_subsystem_devtype(s.monitor.get(), "tty", nullptr) < 0 ||
                      udev_monitor_enable_receiving(s.monitor.get()) < 0))
      s.monitor.reset();
    if (s.monitor) {
      readable.data.fd = udev_monitor_get_fd(s.monitor.get());
      if (epoll_ctl(s.epoll, EPOLL_CTL_ADD, readable.data.fd, &readable) != 0) s.monitor.reset();
    }
  }
  s.SetUpWatches();  // before the first reading, so that nothing made meanwhile is missed
  s.Rescan();
  s.presence.Begin(s.Seen());
  s.presentAtStart = s.presence.Count();
  return 0;
}

std::string DeviceWatch::Describe() const {
  std::string text;
  for (const Folder &folder : state_->folders) text += (text.empty() ? "" : ", ") + folder.path;
  if (state_->monitor) text += ", udev";
  return text;
}

size_t DeviceWatch::PresentAtStart() const { return state_->presentAtStart; }

int64_t DeviceWatch::Descriptor() const { return state_->epoll; }

int DeviceWatch::DueInMs() const {
  const auto left = state_->lastScan + RescanInterval - SteadyClock::now();
  return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

void DeviceWatch::Check(std::vector<AppearedDevice> &appeared, std::vector<PassedDevice> &passed) {
  State &s = *state_;
  s.TakeInotify(appeared, passed);
  s.TakeUdev(appeared, passed);
  if (s.rewatch) {
    s.rewatch = false;
    s.SetUpWatches();
    s.Rescan();
  } else if (DueInMs() == 0) {
    s.Rescan();
  } else {
    return;
  }
  s.UpdatePresence(appeared, passed);
}

bool DeviceWatch::Present(const std::string &key) const { return state_->presence.Present(key); }
