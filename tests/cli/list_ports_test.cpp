// --list-ports on this machine: its serial ports (checked against the kernel's own view in
// /sys/class/tty) and the COM names of a temporary ports folder: a pty linked as a COM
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

// What the kernel says: tty devices on hardware (a "device" link), built-in ports only with
// a UART (type not 0).
std::set<std::string> KernelSerialPorts() {
  std::set<std::string> ports;
  std::error_code error;
  for (const fs::directory_entry &tty : fs::directory_iterator("/sys/class/tty", error)) {
    const std::string name = tty.path().filename().string();
    if (!fs::exists(tty.path() / "device")) continue;
    if (name.rfind("ttyS", 0) == 0) {
      std::string type;
      std::ifstream(tty.path() / "type") >> type;
      if (type.empty() || type == "0") continue;
    }
    ports.insert("/dev/" + name);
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
    machine_ = KernelSerialPorts();
    // The first of the machine's ports, if it has one, also under COM9: listed with both names.
    if (!machine_.empty()) ports_.Map("COM9", *machine_.begin());
  }
  PortMap ports_;
  ScriptedPeer peer_{{.answer = false}};
  std::set<std::string> machine_;
};

TEST_F(ListPorts, JsonListsTheMachinesPortsAndEveryComEntry) {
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

TEST_F(ListPorts, TextNamesTargetsAndDanglingLinks) {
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
