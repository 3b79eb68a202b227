// Serial devices that appear, on Windows: not built. --watch is refused there with a clear
// line (Start's problem); a station on Windows runs vantor2-cli once per device meanwhile.
#include "cli/watch/watch_devices.h"

struct DeviceWatch::State {};

DeviceWatch::DeviceWatch() : state_(std::make_unique<State>()) {}
DeviceWatch::~DeviceWatch() = default;

int DeviceWatch::Start(const std::vector<std::string> &, std::string &problem) {
  problem = "--watch is not available on Windows in this version; run vantor2-cli --port COMn for each device";
  return -1;
}

std::string DeviceWatch::Describe() const { return ""; }
size_t DeviceWatch::PresentAtStart() const { return 0; }
int64_t DeviceWatch::Descriptor() const { return -1; }
int DeviceWatch::DueInMs() const { return 1000; }
void DeviceWatch::Check(std::vector<AppearedDevice> &, std::vector<PassedDevice> &) {}
bool DeviceWatch::Present(const std::string &) const { return false; }

