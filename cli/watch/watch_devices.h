// Serial devices that appear while vantor2-cli --watch runs: what the watch runner needs of
// the operating system. One implementation file per platform, chosen in CMake:
// watch_linux.cpp (inotify on the ports folder and /dev/serial/by-id, plus udev's "add"
// and "remove" events of ttys where udev runs), watch_win.cpp (the system's COM ports, read
// again on device notifications and once a second). What they decide from what they see -
// which device is new, which matches --match - is shared (watch_rules.h).
//
// A device is the device node an entry leads to, links followed: a link COM3 in the ports
// folder, a /dev/serial/by-id name and udev's /dev/ttyUSB0 for one adapter are one device
// (on Windows: a COM name with what the system says is behind it).
// It "appears" when the first entry that leads to it comes, and is reported once; it goes
// away when the last such entry has gone (or leads nowhere any more), and a device that
// comes back afterwards appears again. Devices already present when the watch starts do not
// appear.
//
// The watch only reads folders, links and the system's lists; it opens no device. The name it hands on (COMn,
// a /dev/serial/by-id path, a device node) is opened by the upgrade's own port resolution,
// with every check that resolution makes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A device that appeared.
struct AppearedDevice {
  std::string port;  // what the upgrade takes as --port: COM3, /dev/serial/by-id/usb-..., /dev/ttyUSB0
  std::string key;   // the device node it leads to, links followed (Windows: the COM name
                     // with the system's device behind it)
};

// A device that appeared but matches no --match pattern: left alone.
struct PassedDevice {
  std::string port;
};

class DeviceWatch {
public:
  DeviceWatch();
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch &) = delete;
  DeviceWatch &operator=(const DeviceWatch &) = delete;

  // Starts watching, with the --match patterns (none: every device). Devices present now
  // are noted as present. Returns 0, or -1 with the reason in `problem` (the platform has
  // no watch, or the watch cannot be set up).
  int Start(const std::vector<std::string> &patterns, std::string &problem);

  // What is watched, for the line the runner prints once started.
  std::string Describe() const;
  // How many devices were present when the watch started.
  size_t PresentAtStart() const;

  // A descriptor that becomes readable when something changed (-1 where there is none):
  // the runner waits on it together with its children. On Windows an event's handle,
  // signalled until the next Check.
  int64_t Descriptor() const;
  // How long the runner may wait before Check is due again (the fallback rescan), in ms.
  int DueInMs() const;

  // Takes what changed since the last call (never blocks) and adds the devices that appeared
  // since, in the order they came, to `appeared`; those that match no pattern to `passed`.
  void Check(std::vector<AppearedDevice> &appeared, std::vector<PassedDevice> &passed);

  // Whether the device is present now (as of the last Check).
  bool Present(const std::string &key) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

