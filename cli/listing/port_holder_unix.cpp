// Which processes hold a serial device open, from /proc: the descriptors of the user's own
// processes (every process's for root), and the advisory locks /proc/locks lists for
// everyone (another vantor2 locks the ports it opens).
#include "cli/listing/port_holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/run/printable.h"

namespace {

// Processes named at most; the rest are counted.
constexpr size_t kNamedAtMost = 4;

bool AllDigits(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Processes with a descriptor open on the character device `rdev`, among those whose
// descriptors this process may look at.
void ByDescriptors(dev_t rdev, pid_t self, std::set<long> &pids) {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent *entry = readdir(proc)) {
    if (!AllDigits(entry->d_name)) continue;
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    if (pid == self) continue;
    const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
    DIR *fds = opendir(fdFolder.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone
    while (const dirent *fd = readdir(fds)) {
      if (!AllDigits(fd->d_name)) continue;
      struct stat target{};
      if (stat((fdFolder + "/" + fd->d_name).c_str(), &target) != 0) continue;
      if (S_ISCHR(target.st_mode) && target.st_rdev == rdev) {
        pids.insert(pid);
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
}

// Processes holding a lock on the device node (its file system and inode), as /proc/locks
// lists them: "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF".
void ByLocks(const struct stat &node, pid_t self, std::set<long> &pids) {
  std::ifstream locks("/proc/locks");
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(node.st_dev), minor(node.st_dev),
                static_cast<unsigned long long>(node.st_ino));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") fields >> kind;  // a waiter, listed under the lock it waits for
    if (!(fields >> mode >> access >> pid >> file)) continue;
    if (file != wanted) continue;
    const long holder = std::strtol(pid.c_str(), nullptr, 10);
    if (holder > 0 && holder != self) pids.insert(holder);
  }
}

std::string ProcessName(long pid) {
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  return name.empty() ? std::string("a process") : Printable(name);
}

}  // namespace

std::string PortHolders(const std::string &device) {
  struct stat node{};
  if (device.empty() || stat(device.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return "";
  const pid_t self = getpid();
  std::set<long> pids;
  ByDescriptors(node.st_rdev, self, pids);
  ByLocks(node, self, pids);
  std::string text;
  size_t named = 0;
  for (const long pid : pids) {
    if (named == kNamedAtMost) {
      char rest[48];
      std::snprintf(rest, sizeof rest, " and %zu more", pids.size() - named);
      text += rest;
      break;
    }
    if (named > 0) text += ", ";
    text += ProcessName(pid) + " (process " + std::to_string(pid) + ")";
    ++named;
  }
  return text;
}
