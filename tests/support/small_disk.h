// A small file system for a log on a full disk, for the suites that write one (the console
// program on Linux and under Wine).
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace testsupport {

// A small file system of its own (tmpfs, 16 KiB) for a log on a full disk: mounted in the
// test's folder when the test runs as root, unmounted when it goes.
class SmallDisk {
public:
  explicit SmallDisk(const std::string &path) : path_(path) {
    std::filesystem::create_directories(path_);
    mounted_ = geteuid() == 0 && mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=16k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Fills the file system up with a file of its own; returns the bytes it took.
  size_t Fill() const {
    std::FILE *file = std::fopen((path_ + "/filler").c_str(), "wb");
    if (file == nullptr) return 0;
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string chunk(256, 'x');
    size_t taken = 0;
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size()) taken += chunk.size();
    std::fclose(file);
    return taken;
  }
  void Free() const { std::filesystem::remove(path_ + "/filler"); }

private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace testsupport
