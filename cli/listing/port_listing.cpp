// --list-ports.
#include "cli/listing/port_listing.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "link/com_names.h"
#include "cli/run/exit_codes.h"
#include "cli/records/json_text.h"
#include "link/port.h"
#include "link/serial_devices.h"

namespace fs = std::filesystem;

namespace {

// Lists the serial ports and where the names COM1 to COM11 lead, as text or as one JSON object per
// line. RunListPorts gathers the devices and the entries of the ports folder, then hands both to
// PrintText or PrintJson, which look up the COM names themselves while printing. Paths are
// compared only after Resolved has followed their links, so that several names of one device
// match. Where the system has no ports folder, the sections on entries and COM names are left out.
constexpr int ComNames = 11;

std::string ComName(int number) { return "COM" + std::to_string(number); }

// `path` with every link followed, or "" when it leads nowhere.
std::string Resolved(const std::string &path) {
  std::error_code error;
  // canonical needs the target to exist; given `error`, it reports a broken link there and does
  // not throw.
  const fs::path resolved = fs::canonical(path, error);
  return error ? "" : resolved.string();
}

// `resolved` must already have its links followed. An empty one would match a device whose own
// path leads nowhere, so KindOf sorts that case out first.
bool IsSerialDevice(const std::string &resolved, const std::vector<SerialDevice> &devices) {
  for (const SerialDevice &d : devices)
    if (Resolved(d.path) == resolved) return true;
  return false;
}

std::string KindOf(const std::string &resolved, const std::vector<SerialDevice> &devices) {
  if (resolved.empty()) return "dangling";
  // Asked before the file type, since a serial port is a character device too and would get the
  // vaguer name below.
  if (IsSerialDevice(resolved, devices)) return "serial port";
  if (resolved.rfind("/dev/pts/", 0) == 0) return "pseudo-terminal";
  std::error_code error;
  // If the status cannot be read, the type matches none of the cases and the answer is "other".
  switch (fs::status(resolved, error).type()) {
  case fs::file_type::character: return "character device";
  case fs::file_type::regular: return "file";
  case fs::file_type::directory: return "folder";
  default: return "other";
  }
}

// Whether COM names reach devices through the tool's ports folder (Linux). Where the system
// gives each port its COM name itself (Windows) there is no folder and no entries to list.
bool HasPortsFolder() { return !PortsFolderEntry("COM1").empty(); }

// The COM names that lead to the device: the one the system gave it, else the tool's mapping.
std::string ComNamesOf(const SerialDevice &d) { return d.comName.empty() ? ComNamesFor(d.path) : d.comName; }

// The USB facts and the device's name for people.
std::string AboutText(const SerialDevice &d) {
  // Gives for example: USB 1234:5678 serial A1 "Adapter". The serial number appears only along
  // with the vendor, and the text is empty when neither USB facts nor a description are known.
  std::string text;
  if (!d.usbVendor.empty()) {
    text = "USB " + d.usbVendor + ":" + d.usbProduct;
    if (!d.usbSerial.empty()) text += " serial " + d.usbSerial;
  }
  if (!d.description.empty()) text += (text.empty() ? "\"" : " \"") + d.description + "\"";
  return text;
}

// These words are the "kind" of the com_name events, so a program reading the JSON depends on
// them.
const char *KindName(ComNameKind kind) {
  switch (kind) {
  case ComNameKind::Link: return "link";
  case ComNameKind::Uart: return "uart";
  case ComNameKind::Adapter: return "adapter";
  case ComNameKind::Nothing: return "nothing";
  case ComNameKind::Refused: return "refused";
  case ComNameKind::Path: return "path";
  case ComNameKind::NotAName: break;
  }
  return "none";
}

void PrintText(const std::vector<SerialDevice> &devices, const std::vector<ComLink> &links) {
  std::printf("Serial ports (%zu):\n", devices.size());
  if (devices.empty()) std::printf("  none found\n");
  for (const SerialDevice &d : devices) {
    std::string line = "  " + d.path;
    if (!d.stableName.empty()) line += "  " + d.stableName;
    const std::string about = AboutText(d);
    if (!about.empty()) line += "  " + about;
    // Left out when the description already contains the maker's name, which would otherwise stand
    // on the line twice.
    if (!d.manufacturer.empty() && d.description.find(d.manufacturer) == std::string::npos)
      line += "  made by " + d.manufacturer;
    if (!d.driver.empty()) line += "  driver " + d.driver;
    const std::string com = ComNamesOf(d);
    if (!com.empty()) line += "  = " + com;
    std::printf("%s\n", line.c_str());
  }
  if (!HasPortsFolder()) {
    std::fflush(stdout);
    return;
  }
  if (links.empty()) {
    std::printf("COM names with an entry in the ports folder: none\n");
  } else {
    // The folder is taken from the first entry, which exists here because the empty list was
    // handled above.
    std::printf("COM names with an entry in the ports folder %s:\n",
                fs::path(links.front().entry).parent_path().string().c_str());
  }
  for (const ComLink &link : links) {
    // A refused name has neither target nor device, so it gets a line of its own with the reason.
    if (link.kind == "unreadable") {
      std::printf("  %s  (%s: the name is refused)\n", link.name.c_str(), link.problem.c_str());
      continue;
    }
    std::string line = "  " + link.name + "  -> " + link.target;
    // The resolved device is added only when it differs from the link's own text, as for a
    // relative target or a link to another link.
    if (!link.device.empty() && link.device != link.target) line += " = " + link.device;
    line += "  (" + (link.kind == "dangling" ? std::string("dangling: nothing there") : link.kind) + ")";
    std::printf("%s\n", line.c_str());
  }
  std::printf("COM names:\n");
  for (int n = 1; n <= ComNames; ++n)
    std::printf("  %-5s  %s\n", ComName(n).c_str(), ComNameSummary(ComName(n)).c_str());
  std::fflush(stdout);
}

void PrintJson(const std::vector<SerialDevice> &devices, const std::vector<ComLink> &links) {
  // Writes an empty string as null, so that a reader can tell a missing fact without testing for
  // "".
  const auto textOrNull = [](JsonObject &o, const char *key, const std::string &value) {
    if (value.empty()) o.AddNull(key);
    else o.Add(key, value);
  };
  for (const SerialDevice &d : devices) {
    JsonObject o;
    o.Add("event", "serial_port").Add("device", d.path);
    // On a system without stable names the key is absent altogether; null means that this one
    // device has none.
    if (SerialDevicesHaveStableNames()) textOrNull(o, "by_id", d.stableName);
    textOrNull(o, "usb_vendor", d.usbVendor);
    textOrNull(o, "usb_product", d.usbProduct);
    textOrNull(o, "usb_serial", d.usbSerial);
    textOrNull(o, "description", d.description);
    textOrNull(o, "manufacturer", d.manufacturer);
    textOrNull(o, "driver", d.driver);
    textOrNull(o, "com_names", ComNamesOf(d));
    std::printf("%s\n", o.Text().c_str());
  }
  for (const ComLink &link : links) {
    JsonObject o;
    o.Add("event", "com_link").Add("name", link.name).Add("entry", link.entry);
    textOrNull(o, "target", link.target);
    textOrNull(o, "device", link.device);
    o.Add("kind", link.kind).Add("dangling", link.kind == "dangling");
    textOrNull(o, "error", link.problem);
    std::printf("%s\n", o.Text().c_str());
  }
  // What each COM name leads to, where the names are this program's own (a ports folder,
  // then the UARTs and adapters): as in the text, not where the system gives the names.
  for (int n = 1; HasPortsFolder() && n <= ComNames; ++n) {
    const ComNameTarget target = ResolveComName(ComName(n));
    JsonObject o;
    // This "kind" says how the name was resolved and takes its words from KindName; the one in
    // com_link says what stands at the end of the link and comes from KindOf.
    o.Add("event", "com_name").Add("name", ComName(n)).Add("kind", KindName(target.kind));
    textOrNull(o, "path", target.path);
    textOrNull(o, "device", target.device);
    textOrNull(o, "description", target.description);
    textOrNull(o, "error", target.problem);
    std::printf("%s\n", o.Text().c_str());
  }
  std::fflush(stdout);
}

}  // namespace

std::vector<ComLink> ListComLinks() {
  if (!HasPortsFolder()) return {};
  std::vector<SerialDevice> devices;
  // The devices only help KindOf to recognise serial ports here, so a failed listing does not stop
  // the work; RunListPorts reports the problem from its own call.
  std::string ignored;
  ListSerialDevices(devices, ignored);
  std::vector<ComLink> links;
  for (int n = 1; n <= ComNames; ++n) {
    const ComNameTarget target = ResolveComName(ComName(n));
    // A refused name is still listed, with its reason, so that the user sees why it cannot be
    // used.
    if (target.kind == ComNameKind::Refused) {
      ComLink link;
      link.name = ComName(n);
      link.entry = target.entry;
      link.kind = "unreadable";
      link.problem = target.problem;
      links.push_back(link);
      continue;
    }
    if (target.kind != ComNameKind::Link) continue;  // no entry in the ports folder
    const std::string &entry = target.entry;
    std::error_code error;
    // Looks at the entry itself and does not follow it. A link whose target is gone therefore
    // still counts as existing and is listed as dangling.
    const fs::file_status status = fs::symlink_status(entry, error);
    if (error || !fs::exists(status)) continue;
    ComLink link;
    link.name = ComName(n);
    link.entry = entry;
    // A link's target is shown as written in it, possibly relative; an entry that is no link
    // stands for itself.
    link.target = fs::is_symlink(status) ? fs::read_symlink(entry, error).string() : entry;
    link.device = Resolved(entry);
    link.kind = KindOf(link.device, devices);
    links.push_back(link);
  }
  return links;
}

std::string ComNamesFor(const std::string &devicePath) {
  const std::string device = Resolved(devicePath);
  // Without this return, names that lead nowhere would match, since they resolve to "" as well.
  if (device.empty()) return "";
  std::string names;
  for (int n = 1; n <= ComNames; ++n) {
    if (Resolved(PortDevicePath(ComName(n))) != device) continue;
    if (!names.empty()) names += ", ";
    names += ComName(n);
  }
  return names;
}

int RunListPorts(const CliOptions &options) {
  std::vector<SerialDevice> devices;
  std::string problem;
  const int listed = ListSerialDevices(devices, problem);
  // The message goes to stderr, so the JSON on stdout stays readable. Whatever was found is still
  // printed, and the exit code carries the failure.
  if (listed != 0) std::fprintf(stderr, "vantor2-cli: %s\n", problem.c_str());
  const std::vector<ComLink> links = ListComLinks();
  if (options.json) PrintJson(devices, links);
  else PrintText(devices, links);
  return listed == 0 ? ExitSuccess : ExitProgrammingError;
}
