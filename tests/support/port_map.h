// A temporary $XDG_CONFIG_HOME whose vantor2/ports/ maps COM names to device paths, so
// that tests reach pseudo-terminals by COM name and never the machine's own serial ports.
// Sets the variable for this process while it lives; puts the old value back and removes
// the folder when it goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class PortMap {
public:
  PortMap() {
    char pattern[] = "/tmp/vantor2-test-XXXXXX";
    if (mkdtemp(pattern)) root_ = pattern;
    std::error_code ignored;
    std::filesystem::create_directories(PortsDir(), ignored);
    if (const char *old = getenv("XDG_CONFIG_HOME")) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  ~PortMap() {
    if (oldXdg_) setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  PortMap(const PortMap &) = delete;
  PortMap &operator=(const PortMap &) = delete;

  // The temporary config folder; a place for other scratch files of the test too.
  const std::string &root() const { return root_; }
  std::string PortsDir() const { return root_ + "/vantor2/ports"; }
  std::string Entry(const std::string &name) const { return PortsDir() + "/" + name; }
  // Links the COM name to the target, replacing an earlier link of that name.
  void Map(const std::string &name, const std::string &target) const {
    std::error_code ignored;
    std::filesystem::remove(Entry(name), ignored);
    std::filesystem::create_symlink(target, Entry(name), ignored);
  }

private:
  std::string root_;
  std::optional<std::string> oldXdg_;
};

}  // namespace testsupport
