// --list-ports: the serial ports of a machine (checked against the kernel's own view in its
// sysfs tty class), on this machine and on one faked in the test's tree with built-in ports
// and USB adapters, and the COM names of a temporary ports folder: a pty linked as a COM
// name, a link that dangles, a plain file and a character device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/program_run.h"
#include "tests/upgrade/test_support.h"

using namespace testsupport;
using namespace clitest;
namespace fs = std::filesystem;

namespace {

// What the kernel says of the machine at `root` ("" for this one): tty devices on hardware
// (a "device" link), built-in ports only with a UART (type not 0).
std::set<std::string> KernelSerialPorts(const std::string &root) {
  std::set<std::string> ports;
  std::error_code error;
  for (const fs::directory_entry &tty : fs::directory_iterator(root + "/sys/class/tty", error)) {
    const std::string name = tty.path().filename().string();
    if (!fs::exists(tty.path() / "device")) continue;
    if (name.rfind("ttyS", 0) == 0) {
      std::string type;
      std::ifstream(tty.path() / "type") >> type;
      if (type.empty() || type == "0") continue;
    }
    ports.insert(root + "/dev/" + name);
  }
  return ports;
}

std::map<std::string, FlatJson> ByKey(const std::vector<FlatJson> &objects, const std::string &event,
                                      const std::string &key) {
  std::map<std::string, FlatJson> found;
  for (const FlatJson &o : objects)
    if (JsonText(o, "event") == event) found[JsonText(o, key)] = o;
  return found;
}

class ListPorts : public ::testing::Test {
protected:
  void SetUp() override {
    ports_.Map("COM2", peer_.PortPath());
    ports_.Map("COM3", ports_.root() + "/unplugged");
    std::ofstream(ports_.root() + "/notes.txt") << "not a port\n";
    ports_.Map("COM4", ports_.root() + "/notes.txt");
    ports_.Map("COM6", "/dev/null");
  }
  PortMap ports_;
  ScriptedPeer peer_{{.answer = false}};
};

// This machine, or one faked in the test's tree: a built-in port with a UART and one
// without, an FTDI adapter with its by-id name and driver, an ACM device, and a tty that
// sits on no device.
enum class Machine { Faked, ThisOne };

class ListMachinePorts : public ListPorts, public ::testing::WithParamInterface<Machine> {
protected:
  void SetUp() override {
    ListPorts::SetUp();
    std::string root = ports_.Machine();
    if (GetParam() == Machine::ThisOne) {
      unsetenv("VANTOR2_DEVICE_ROOT");  // the PortMap puts its own value back when it goes
      root.clear();
    } else {
      ports_.AddBuiltIn(0, true);
      ports_.AddBuiltIn(1, false);
      ports_.AddAdapter("ttyUSB0", "1-2", Ftdi, "pci-0000:00:14.0-usb-0:2:1.0-port0", FtdiById);
      ports_.AddAdapter("ttyACM0", "1-3", {"2341", "0043", "Arduino (www.arduino.cc)", "Uno", "8573"});
      const std::string ftdiPort = root + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0";
      fs::create_directories(root + "/sys/bus/usb-serial/drivers/ftdi_sio");
      fs::create_directory_symlink(root + "/sys/bus/usb-serial/drivers/ftdi_sio", ftdiPort + "/driver");
      fs::create_directories(root + "/sys/class/tty/tty0");
    }
    machine_ = KernelSerialPorts(root);
    // The first of the machine's ports, if it has one, also under COM9: listed with both names.
    if (!machine_.empty()) ports_.Map("COM9", *machine_.begin());
  }
  std::set<std::string> machine_;
  static inline const UsbFacts Ftdi{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3"};
  static constexpr const char *FtdiById = "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
};

INSTANTIATE_TEST_SUITE_P(Machines, ListMachinePorts, ::testing::Values(Machine::Faked, Machine::ThisOne),
                         [](const auto &info) { return info.param == Machine::Faked ? "Faked" : "ThisOne"; });

TEST_P(ListMachinePorts, JsonListsTheMachinesPortsAndEveryComEntry) {
  const ProgramRun run = RunProgram({"--list-ports", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<FlatJson> objects = JsonLines(run.out);

  const std::map<std::string, FlatJson> serial = ByKey(objects, "serial_port", "device");
  std::set<std::string> listed;
  for (const auto &[device, object] : serial) listed.insert(device);
  EXPECT_EQ(listed, machine_);
  for (const auto &[device, object] : serial)
    for (const char *field : {"by_id", "usb_vendor", "usb_product", "usb_serial", "driver", "com_names"})
      EXPECT_EQ(object.count(field), 1u) << device << " lacks " << field;
  if (!machine_.empty()) {
    EXPECT_TRUE(Contains(JsonText(serial.at(*machine_.begin()), "com_names"), "COM9"));
  }

  const std::map<std::string, FlatJson> links = ByKey(objects, "com_link", "name");
  std::set<std::string> names;
  for (const auto &[name, object] : links) names.insert(name);
  std::set<std::string> expectedNames{"COM2", "COM3", "COM4", "COM6"};
  if (!machine_.empty()) expectedNames.insert("COM9");
  EXPECT_EQ(names, expectedNames);

  const struct {
    const char *name;
    std::string target;
    const char *kind;
    bool dangling;
  } expected[] = {{"COM2", peer_.PortPath(), "pseudo-terminal", false},
                  {"COM3", ports_.root() + "/unplugged", "dangling", true},
                  {"COM4", ports_.root() + "/notes.txt", "file", false},
                  {"COM6", "/dev/null", "character device", false}};
  for (const auto &e : expected) {
    SCOPED_TRACE(e.name);
    const FlatJson &link = links.at(e.name);
    EXPECT_EQ(JsonText(link, "target"), e.target);
    EXPECT_EQ(JsonText(link, "kind"), e.kind);
    EXPECT_EQ(link.at("dangling").boolean, e.dangling);
    EXPECT_EQ(JsonText(link, "entry"), ports_.Entry(e.name));
    if (!e.dangling) {
      EXPECT_EQ(JsonText(link, "device"), fs::canonical(e.target).string());
    }
  }
  if (!machine_.empty()) {
    EXPECT_EQ(JsonText(links.at("COM9"), "kind"), "serial port");
  }
  // Listing opens nothing: the pty heard no byte.
  EXPECT_TRUE(peer_.Received().empty());
}

// What sysfs and /dev/serial tell of each port of the faked machine, field by field (null
// where they tell nothing), and the COM names that lead to it: the adapter takes the first
// free number, the ACM device, linked as COM9, no other.
class ListFakedPorts : public ListMachinePorts {};
INSTANTIATE_TEST_SUITE_P(Machines, ListFakedPorts, ::testing::Values(Machine::Faked),
                         [](const auto &) { return "Faked"; });

TEST_P(ListFakedPorts, JsonGivesWhatTheMachineTellsOfEachPort) {
  const ProgramRun run = RunProgram({"--list-ports", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::map<std::string, FlatJson> serial = ByKey(JsonLines(run.out), "serial_port", "device");
  const std::string none = "(null)";
  const struct {
    std::string device;
    std::map<std::string, std::string> fields;
  } expected[] = {
      {ports_.Node("ttyACM0"),
       {{"by_id", none}, {"usb_vendor", "2341"}, {"usb_product", "0043"}, {"usb_serial", "8573"},
        {"description", "Arduino (www.arduino.cc) Uno"}, {"manufacturer", "Arduino (www.arduino.cc)"},
        {"driver", none}, {"com_names", "COM9"}}},
      {ports_.Node("ttyS0"),
       {{"by_id", none}, {"usb_vendor", none}, {"usb_product", none}, {"usb_serial", none}, {"description", none},
        {"manufacturer", none}, {"driver", none}, {"com_names", "COM1"}}},
      {ports_.Node("ttyUSB0"),
       {{"by_id", ports_.Machine() + "/dev/serial/by-id/" + FtdiById}, {"usb_vendor", "0403"}, {"usb_product", "6001"},
        {"usb_serial", "A1B2C3"}, {"description", "FTDI FT232R USB UART"}, {"manufacturer", "FTDI"},
        {"driver", "ftdi_sio"}, {"com_names", "COM5"}}},
  };
  ASSERT_EQ(serial.size(), std::size(expected)) << run.out;
  for (const auto &e : expected) {
    SCOPED_TRACE(e.device);
    ASSERT_EQ(serial.count(e.device), 1u) << run.out;
    const FlatJson &o = serial.at(e.device);
    for (const auto &[field, value] : e.fields) {
      ASSERT_EQ(o.count(field), 1u) << field;
      const JsonValue &v = o.at(field);
      EXPECT_EQ(v.kind == JsonValue::Kind::Null ? none : v.text, value) << field;
    }
  }
}

TEST_P(ListMachinePorts, TextNamesTargetsAndDanglingLinks) {
  const ProgramRun run = RunProgram({"--list-ports"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "Serial ports (" + std::to_string(machine_.size()) + "):")) << run.out;
  for (const std::string &device : machine_) EXPECT_EQ(LinesWith(run.out, "  " + device + "  ").size(), 1u) << run.out;
  EXPECT_TRUE(Contains(run.out, ports_.PortsDir())) << run.out;
  EXPECT_TRUE(Contains(run.out, "  COM2  -> " + peer_.PortPath() + "  (pseudo-terminal)\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "  COM3  -> " + ports_.root() + "/unplugged  (dangling: nothing there)\n")) << run.out;
  const std::string linkPart = run.out.substr(0, run.out.find("COM names:\n"));  // the mapping follows
  EXPECT_TRUE(LinesWith(linkPart, "  COM1  ").empty()) << run.out;  // no entry: not among the links
}

// A ports folder that cannot be examined: every COM name is listed as refused, with why,
// instead of silently standing for the built-in port.
TEST_F(ListPorts, UnreadablePortsFolderIsReported) {
  PortMap loop;
  fs::remove_all(loop.PortsDir());
  fs::create_symlink(loop.PortsDir(), loop.PortsDir());
  const ProgramRun json = RunProgram({"--list-ports", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::map<std::string, FlatJson> links = ByKey(JsonLines(json.out), "com_link", "name");
  ASSERT_EQ(links.size(), 11u);
  for (const auto &[name, link] : links) {
    SCOPED_TRACE(name);
    EXPECT_EQ(JsonText(link, "kind"), "unreadable");
    EXPECT_EQ(JsonText(link, "entry"), loop.Entry(name));
    EXPECT_TRUE(Contains(JsonText(link, "error"), "Too many levels of symbolic links"));
    EXPECT_FALSE(link.at("dangling").boolean);
  }
  const ProgramRun text = RunProgram({"--list-ports"});
  EXPECT_TRUE(Contains(text.out, "  COM1  (cannot read " + loop.Entry("COM1"))) << text.out;
  // And an upgrade on such a name is refused before anything is opened.
  const ProgramRun upgrade = RunProgram({"--port", "COM1"});
  EXPECT_EQ(upgrade.exitCode, 2);
  EXPECT_TRUE(Contains(upgrade.err, "Wrong COM Settings: cannot read " + loop.Entry("COM1"))) << upgrade.err;
}

// What each COM name leads to under the tool's mapping, on a machine faked in the test's
// tree: a built-in port with a UART keeps COM1, the links keep theirs, and the two USB
// adapters take the free numbers from COM5 on in the order of their USB sockets. An upgrade
// on such a name opens what the listing names.
TEST_F(ListPorts, ComNamesShowTheMapping) {
  ports_.AddBuiltIn(0, true);
  ports_.AddAdapter("ttyUSB1", "1-2", {"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3"},
                    "pci-0000:00:14.0-usb-0:2:1.0-port0");
  ports_.AddAdapter("ttyUSB0", "1-9", {"067b", "2303", "Prolific", "USB-Serial Controller", ""},
                    "pci-0000:00:14.0-usb-0:9:1.0-port0");
  const ProgramRun json = RunProgram({"--list-ports", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::map<std::string, FlatJson> names = ByKey(JsonLines(json.out), "com_name", "name");
  ASSERT_EQ(names.size(), 11u);
  const struct {
    const char *name, *kind;
    std::string path, description;
  } expected[] = {
      {"COM1", "uart", ports_.Node("ttyS0"), "built-in serial port"},
      {"COM2", "link", ports_.Entry("COM2"), "pseudo-terminal"},
      {"COM3", "link", ports_.Entry("COM3"), ""},
      {"COM5", "adapter", ports_.Node("ttyUSB1"), "FTDI FT232R USB UART, serial A1B2C3"},
      {"COM7", "adapter", ports_.Node("ttyUSB0"), "Prolific USB-Serial Controller"},
      {"COM8", "nothing", ports_.Node("ttyS7"), ""},
      {"COM11", "nothing", ports_.Node("ttyS10"), ""},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(e.name);
    const FlatJson &o = names.at(e.name);
    EXPECT_EQ(JsonText(o, "kind"), e.kind);
    EXPECT_EQ(JsonText(o, "path"), e.path);
    EXPECT_EQ(JsonText(o, "description"), e.description);
  }

  const ProgramRun text = RunProgram({"--list-ports"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "COM names:\n  COM1   " + fs::canonical(ports_.Node("ttyS0")).string() +
                                     " - built-in serial port\n"))
      << text.out;
  EXPECT_TRUE(Contains(text.out, "\n  COM5   " + fs::canonical(ports_.Node("ttyUSB1")).string() +
                                     " - FTDI FT232R USB UART, serial A1B2C3\n"))
      << text.out;
  EXPECT_TRUE(Contains(text.out, "\n  COM8   nothing connected\n")) << text.out;

  // The upgrade takes the same mapping: COM5 is the adapter's node (a plain file here).
  const ProgramRun upgrade = RunProgram({"--port", "COM5"});
  EXPECT_EQ(upgrade.exitCode, 2);
  EXPECT_TRUE(Contains(upgrade.err, "Wrong COM Settings: not a serial port: " + ports_.Node("ttyUSB1"))) << upgrade.err;
}

TEST_F(ListPorts, TakesNoOtherOption) {
  const ProgramRun run = RunProgram({"--list-ports", "--port", "COM2"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(Contains(run.err, "--list-ports takes no other option")) << run.err;
}

}  // namespace
