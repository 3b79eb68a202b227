// vantor2-cli.exe --list-ports under Wine, against ports the test arranges in the prefix's
// registry: device nodes as Windows keeps them (a USB adapter, one under FTDI's own driver, a
// built-in port, a printer port, a CDC interface with the COM port interface), entries of the
// SERIALCOMM map without a node, and a port Wine itself makes from HKLM\Software\Wine\Ports
// (its dosdevices link and its SERIALCOMM entry), behind which a virtual device waits.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/records/json_text.h"
#include "devsim/virtual_device.h"
#include "tests/wine/wine_fixture.h"
#include "tests/wine/wine_support.h"

using namespace winetest;

namespace {

const char PortsClass[] = "{4d36e978-e325-11ce-bfc1-08002be10318}";
const char ModemClass[] = "{4d36e96d-e325-11ce-bfc1-08002be10318}";
const char ComPortInterface[] = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
const char Enum[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\";

// A device node: its instance id (registry spelling: single backslashes), class, names and
// port name.
struct Node {
  std::string id, classGuid, friendlyName, maker, service, portName;
};

const Node Nodes[] = {
    {"USB\\VID_0403&PID_6001\\VT000021", PortsClass, "USB Serial Port (COM21)", "FTDI", "FTSER2K", "COM21"},
    {"FTDIBUS\\VID_0403+PID_6015+DA00XYZA\\0000", PortsClass, "USB Serial Port (COM22)", "FTDI", "FTSER2K", "COM22"},
    {"ACPI\\PNP0501\\VANTOR23", PortsClass, "Communications Port (COM23)", "(Standard port types)", "Serial", "COM23"},
    {"ACPI\\PNP0400\\VANTOR3", PortsClass, "Printer Port (LPT3)", "(Standard port types)", "Parport", "LPT3"},
    {"USB\\VID_2341&PID_0043&MI_00\\6&2F3A&0&0000", ModemClass, "Arduino Uno (COM25)", "Arduino LLC", "usbser",
     "COM25"},
};

std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// The CDC node's path with '#' for '\', as interface names spell it.
std::string InterfacePath() {
  std::string path = Nodes[4].id;
  for (char &c : path)
    if (c == '\\') c = '#';
  return path + "#" + ComPortInterface;
}

// The key of the CDC node's COM port interface under DeviceClasses.
std::string InterfaceKey() {
  return std::string("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses\\") +
         ComPortInterface + "\\##?#" + InterfacePath();
}

// The lasting part: the nodes, the CDC node's interface, and the port Wine is to make.
std::string NodesRegistry(const std::string &wineComPortTarget) {
  std::ostringstream reg;
  reg << "Windows Registry Editor Version 5.00\n\n";
  for (const Node &n : Nodes) {
    reg << "[" << Enum << n.id << "]\n"
        << "\"ClassGUID\"=\"" << n.classGuid << "\"\n"
        << "\"FriendlyName\"=\"" << n.friendlyName << "\"\n"
        << "\"Mfg\"=\"" << n.maker << "\"\n"
        << "\"Service\"=\"" << n.service << "\"\n\n"
        << "[" << Enum << n.id << "\\Device Parameters]\n"
        << "\"PortName\"=\"" << n.portName << "\"\n\n";
  }
  reg << "[" << InterfaceKey() << "]\n\"DeviceInstance\"=\"" << Escaped(Nodes[4].id) << "\"\n\n"
      << "[" << InterfaceKey() << "\\#]\n\"SymbolicLink\"=\"" << Escaped("\\\\?\\" + InterfacePath()) << "\"\n\n"
      << "[" << InterfaceKey() << "\\#\\Control]\n\"Linked\"=dword:00000001\n\n"
      << "[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n\"COM31\"=\"" << wineComPortTarget << "\"\n\n";
  return reg.str();
}

// The SERIALCOMM entries the port drivers would make: one for the FTDI node's port, one for a
// port without a node. The map lives as long as the session's server.
std::string SerialCommRegistry() {
  return "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
         "\"\\\\Device\\\\VCP0\"=\"COM21\"\n"
         "\"\\\\Device\\\\VantorVirtual0\"=\"COM24\"\n\n";
}

std::string CleanUpRegistry() {
  std::ostringstream reg;
  reg << "Windows Registry Editor Version 5.00\n\n";
  for (const Node &n : Nodes) reg << "[-" << Enum << n.id << "]\n\n";
  reg << "[-" << InterfaceKey() << "]\n\n"
      << "[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n\"COM31\"=-\n\n";
  return reg.str();
}

class WineListPorts : public WineTest {
protected:
  void SetUp() override {
    WineTest::SetUp();
    char pattern[] = "/tmp/vantor2-wine-list-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (session_ && session_->ok()) Import("clean-up.reg", CleanUpRegistry());
    WineTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove(Env("WINEPREFIX") + "/dosdevices/com31", ignored);  // Wine's link
    std::filesystem::remove_all(dir_);
  }

  void Import(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    const Outcome o = RunWine("regedit", {"/S", WindowsPath(dir_ + "/" + name)});
    ASSERT_EQ(o.exitCode, 0) << name << ": " << o.err;
  }

  std::string dir_;
};

std::vector<FlatJson> ListingJsonLines(const std::string &text) {
  std::vector<FlatJson> objects;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    FlatJson object;
    if (ParseFlatJson(line, object) != 0) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    objects.push_back(object);
  }
  return objects;
}

TEST_F(WineListPorts, ListsEveryPortOnceWithWhatWindowsKnowsOfIt) {
  devsim::VirtualDevice device(devsim::Options{});
  ASSERT_TRUE(device.Start()) << device.Error();
  Import("nodes.reg", NodesRegistry(device.PortPath()));
  // Wine's device manager makes the ports of Software\Wine\Ports when its server starts.
  session_.reset();
  session_ = std::make_unique<WineSession>();
  ASSERT_TRUE(session_->ok()) << session_->error();
  ASSERT_TRUE(std::filesystem::is_symlink(Env("WINEPREFIX") + "/dosdevices/com31"));
  Import("serialcomm.reg", SerialCommRegistry());

  const Outcome json = RunWine(Env("VANTOR2_WIN_CLI"), {"--list-ports", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  std::map<std::string, FlatJson> ports;
  for (const FlatJson &o : ListingJsonLines(json.out)) {
    EXPECT_EQ(JsonText(o, "event"), "serial_port") << "no ports folder on Windows";
    const std::string name = JsonText(o, "com_names");
    EXPECT_EQ(ports.count(name), 0u) << name << " listed twice";
    ports[name] = o;
    std::set<std::string> fields;
    for (const auto &[key, value] : o) fields.insert(key);
    EXPECT_EQ(fields, (std::set<std::string>{"event", "device", "usb_vendor", "usb_product", "usb_serial",
                                             "description", "manufacturer", "driver", "com_names"}))
        << name;
  }
  const struct {
    const char *com;
    const char *vendor, *product, *serial, *description, *maker, *driver;  // nullptr: null
  } expected[] = {
      {"COM21", "0403", "6001", "VT000021", "USB Serial Port (COM21)", "FTDI", "FTSER2K"},
      {"COM22", "0403", "6015", "DA00XYZA", "USB Serial Port (COM22)", "FTDI", "FTSER2K"},
      {"COM23", nullptr, nullptr, nullptr, "Communications Port (COM23)", "(Standard port types)", "Serial"},
      {"COM24", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      // (Wine knows no parent of a node made in the registry: the serial stays unknown.)
      {"COM25", "2341", "0043", nullptr, "Arduino Uno (COM25)", "Arduino LLC", "usbser"},
      {"COM31", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(e.com);
    ASSERT_EQ(ports.count(e.com), 1u) << json.out;
    const FlatJson &port = ports.at(e.com);
    EXPECT_EQ(JsonText(port, "device"), std::string("\\\\.\\") + e.com);
    const auto expectText = [&](const char *key, const char *value) {
      if (value == nullptr) EXPECT_EQ(port.at(key).kind, JsonValue::Kind::Null) << key;
      else EXPECT_EQ(JsonText(port, key), value) << key;
    };
    expectText("usb_vendor", e.vendor);
    expectText("usb_product", e.product);
    expectText("usb_serial", e.serial);
    expectText("description", e.description);
    expectText("manufacturer", e.maker);
    expectText("driver", e.driver);
  }
  EXPECT_EQ(ports.count("LPT3"), 0u) << "a printer port of the Ports class";

  const Outcome text = RunWine(Env("VANTOR2_WIN_CLI"), {"--list-ports"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "Serial ports (" + std::to_string(ports.size()) + "):")) << text.out;
  for (const std::string &line :
       {std::string("  \\\\.\\COM21  USB 0403:6001 serial VT000021 \"USB Serial Port (COM21)\"  made by FTDI  "
                    "driver FTSER2K  = COM21"),
        std::string("  \\\\.\\COM23  \"Communications Port (COM23)\"  made by (Standard port types)  driver Serial  "
                    "= COM23"),
        std::string("  \\\\.\\COM24  = COM24"), std::string("  \\\\.\\COM31  = COM31")})
    EXPECT_TRUE(Contains(text.out, line + "\r\n") || Contains(text.out, line + "\n")) << line << "\n" << text.out;
  EXPECT_FALSE(Contains(text.out, "ports folder")) << text.out;
  EXPECT_FALSE(Contains(text.out, "LPT3")) << text.out;
  // Listing opens nothing: the device behind COM31 heard no byte.
  EXPECT_EQ(device.GetSummary().wakeUpLines, 0u);
  EXPECT_TRUE(device.Transcript().empty());
}

}  // namespace
