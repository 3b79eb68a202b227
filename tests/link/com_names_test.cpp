// The COM names on a machine faked in a temporary tree (sysfs's tty class, device nodes,
// /dev/serial/by-path and by-id): links of the ports folder, built-in ports with and
// without a UART, USB and ACM adapters present or not, and what each name is said to lead to;
// and the listing of the machine's serial ports that they read.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/com_names.h"
#include "tests/link/link_test_support.h"
#include "link/port.h"
#include "link/serial_devices.h"
#include "tests/support/port_map.h"

using testsupport::PortMap;
using testsupport::UsbFacts;

namespace {

// The fields are vendor id, product id, manufacturer, product name and serial number, as the
// expected summaries below use them. Prolific has no serial and Nameless has neither texts nor
// serial, so the forms with missing parts are covered too.
const UsbFacts Ftdi{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3"};
const UsbFacts Prolific{"067b", "2303", "Prolific Technology Inc.", "USB-Serial Controller", ""};
const UsbFacts Nameless{"1a86", "7523", "", "", ""};
const UsbFacts Acm{"2341", "0043", "Arduino (www.arduino.cc)", "Uno", "8573"};

// The socket number sits in the middle of the name: ByPath(10) holds "0:10:1.0" and ByPath(2)
// holds "0:2:1.0". Compared as plain text, socket 10 would come before socket 2. ACM names carry
// no "-port0" ending, so a mixed set of adapters differs in more than the number.
std::string ByPath(int socket, bool acm = false) {
  return "pci-0000:00:14.0-usb-0:" + std::to_string(socket) + ":1.0" + (acm ? "" : "-port0");
}

// An expected path: "node:ttyUSB0" (a device node of the fake machine), "entry:COM3" (an
// entry of the ports folder), "" (no path).
std::string Expand(const PortMap &map, const std::string &expected) {
  // rfind with position 0 can match only at the start, which makes it a prefix test. The 5 here
  // and the 6 below are the lengths of "node:" and "entry:".
  if (expected.rfind("node:", 0) == 0) return map.Node(expected.substr(5));
  if (expected.rfind("entry:", 0) == 0) return map.Entry(expected.substr(6));
  // Text without a prefix passes through unchanged, so "" stays the expectation that a name leads
  // nowhere.
  return expected;
}

// The paths vector needs an entry for each of the eleven names, because the checking loop indexes
// it without a bounds check.
struct MappingCase {
  const char *what;
  std::function<void(const PortMap &)> arrange;
  // COM1..COM11 in order.
  std::vector<std::string> paths;
};

// Each case changes the fake machine and states the whole COM1 to COM11 table, so a name that
// moves by accident fails as well as the one the case is about.
TEST(ComNames, ResolveInTheOrderLinkUartAdapterByStableName) {
  // COM numbers start at 1 and ttyS numbers at 0, so COMn falls back to ttyS(n-1): COM1 to ttyS0,
  // COM11 to ttyS10. The node is expected even when the machine has no such port.
  const std::vector<std::string> builtIn{"node:ttyS0", "node:ttyS1", "node:ttyS2", "node:ttyS3",
                                         "node:ttyS4", "node:ttyS5", "node:ttyS6", "node:ttyS7",
                                         "node:ttyS8", "node:ttyS9", "node:ttyS10"};
  // Keys are COM numbers, not indexes: {2, "node:ttyUSB0"} replaces element 1 of a copy of the
  // fallback table. Names that are not given keep their built-in path.
  const auto with = [&](std::map<int, std::string> changes) {
    std::vector<std::string> paths = builtIn;
    for (const auto &[number, path] : changes) paths[static_cast<size_t>(number - 1)] = path;
    return paths;
  };
  const MappingCase cases[] = {
      {"nothing at all: every name falls back to its built-in port", [](const PortMap &) {}, builtIn},
      {"one adapter on a laptop is COM1",
       [](const PortMap &m) { m.AddAdapter("ttyUSB0", "1-1", Ftdi, ByPath(1), "usb-FTDI_A1B2C3-if00-port0"); },
       with({{1, "node:ttyUSB0"}})},
      {"a UART keeps its COM name; a built-in port without one does not",
       [](const PortMap &m) {
         // UARTs on ttyS0 and ttyS2 hold COM1 and COM3. The adapters fill the gaps in socket
         // order, so ttyUSB0 gets COM2 and ttyACM0 gets COM4. The ttyS1 without a UART does not
         // reserve COM2.
         m.AddBuiltIn(0, true);
         m.AddBuiltIn(1, false);
         m.AddBuiltIn(2, true);
         m.AddAdapter("ttyUSB0", "1-1", Ftdi, ByPath(1));
         m.AddAdapter("ttyACM0", "1-2", Acm, ByPath(2, true));
       },
       with({{2, "node:ttyUSB0"}, {4, "node:ttyACM0"}})},
      {"adapters in the order of their USB sockets, not of their kernel names",
       [](const PortMap &m) {
         // Sockets 10, 2 and 3 have to be compared as numbers. The order is then 2, 3, 10, which
         // gives COM1 to ttyUSB1, COM2 to ttyACM0 and COM3 to ttyUSB0.
         m.AddAdapter("ttyUSB0", "1-10", Ftdi, ByPath(10));
         m.AddAdapter("ttyUSB1", "1-2", Prolific, ByPath(2));
         m.AddAdapter("ttyACM0", "1-3", Acm, ByPath(3, true));
       },
       with({{1, "node:ttyUSB1"}, {2, "node:ttyACM0"}, {3, "node:ttyUSB0"}})},
      {"links keep their names, and an adapter a link leads to takes no second one",
       [](const PortMap &m) {
         // The path of a linked name is the entry in the ports folder itself, not what the link
         // points at, hence "entry:COM1" rather than the pts path.
         m.Map("COM1", "/dev/pts/77");
         // This link goes through the by-id name and still has to be recognised as ttyUSB0.
         // Otherwise ttyUSB0, first by socket, would also take COM2 and push ttyUSB1 on to COM4.
         m.Map("COM3", m.Machine() + "/dev/serial/by-id/usb-FTDI_A1B2C3-if00-port0");
         m.AddAdapter("ttyUSB0", "1-1", Ftdi, ByPath(1), "usb-FTDI_A1B2C3-if00-port0");
         m.AddAdapter("ttyUSB1", "1-2", Prolific, ByPath(2));
       },
       with({{1, "entry:COM1"}, {2, "node:ttyUSB1"}, {3, "entry:COM3"}})},
      {"a dangling link still holds its name",
       [](const PortMap &m) {
         // The target is never created. If the link counted as absent, the adapter would slide
         // into COM1 and programs using that name would reach another device.
         m.Map("COM1", m.root() + "/unplugged");
         m.AddAdapter("ttyUSB0", "1-1", Ftdi);
       },
       with({{1, "entry:COM1"}, {2, "node:ttyUSB0"}})},
      {"without by-path names: by-id names, then kernel names by number",
       [](const PortMap &m) {
         // None of the three has a by-path name. ttyUSB7 has a by-id name and goes first. The
         // other two are ordered by number, 2 before 10, where a text comparison would put
         // ttyUSB10 ahead of ttyUSB2.
         m.AddAdapter("ttyUSB10", "1-1", Nameless);
         m.AddAdapter("ttyUSB2", "1-2", Nameless);
         m.AddAdapter("ttyUSB7", "1-3", Prolific, "", "usb-Prolific_USB-Serial_Controller-if00-port0");
       },
       with({{1, "node:ttyUSB7"}, {2, "node:ttyUSB2"}, {3, "node:ttyUSB10"}})},
      {"more adapters than free names: the last ones get none",
       [](const PortMap &m) {
         // Links hold COM1 to COM10, which leaves COM11 as the one free name. Socket 1 wins it,
         // and the adapter in socket 2 appears under no name.
         for (int n = 1; n <= 10; ++n) m.Map("COM" + std::to_string(n), "/dev/pts/" + std::to_string(70 + n));
         m.AddAdapter("ttyUSB0", "1-1", Ftdi, ByPath(1));
         m.AddAdapter("ttyUSB1", "1-2", Prolific, ByPath(2));
       },
       {"entry:COM1", "entry:COM2", "entry:COM3", "entry:COM4", "entry:COM5", "entry:COM6", "entry:COM7",
        "entry:COM8", "entry:COM9", "entry:COM10", "node:ttyUSB0"}},
      {"a ports folder that cannot be examined refuses every name; no adapter stands in",
       [](const PortMap &m) {
         // A link that points at itself makes each lookup below it fail with a loop error, which
         // is different from an entry that is merely missing. The folder has to be removed first,
         // since create_symlink fails when the name exists. COM1 would otherwise go to ttyUSB0; an
         // unknown link might hold it, so the answer is no path.
         std::filesystem::remove_all(m.PortsDir());
         std::filesystem::create_symlink(m.PortsDir(), m.PortsDir());
         m.AddAdapter("ttyUSB0", "1-1", Ftdi, ByPath(1));
       },
       {"", "", "", "", "", "", "", "", "", "", ""}},
      {"a tty that sits on no device is no adapter",
       [](const PortMap &m) {
         // Only an empty class directory is made for ttyUSB0. It has to be skipped, so that
         // ttyACM3 gets COM1 and not COM2.
         std::filesystem::create_directories(m.Machine() + "/sys/class/tty/ttyUSB0");
         m.AddAdapter("ttyACM3", "1-4", Acm);
       },
       with({{1, "node:ttyACM3"}})},
  };
  for (const MappingCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case keeps the links and devices of one case out of the next.
    PortMap map;
    c.arrange(map);
    for (int n = 1; n <= 11; ++n) {
      const std::string name = "COM" + std::to_string(n);
      // EXPECT rather than ASSERT lets one run show all the names a change has shifted, with the
      // case and the name in the message.
      EXPECT_EQ(PortDevicePath(name), Expand(map, c.paths[static_cast<size_t>(n - 1)])) << name;
    }
  }
}

TEST(ComNames, SummariesNameTheDeviceOrSayNothingIsConnected) {
  PortMap map;
  // The UART holds COM1, so sockets 1, 2 and 3 become COM2, COM3 and COM4. The expected texts
  // below depend on that numbering.
  map.AddBuiltIn(0, true);
  map.AddAdapter("ttyUSB0", "1-1", Ftdi, ByPath(1));
  map.AddAdapter("ttyUSB1", "1-2", Nameless, ByPath(2));
  map.AddAdapter("ttyACM0", "1-3", Acm, ByPath(3, true));
  // COM8 leads to the same device as COM1. A link to a built-in port does not take away the port's
  // own name, so both summaries name ttyS0.
  map.Map("COM8", map.Machine() + "/dev/ttyS0");
  map.Map("COM9", map.root() + "/unplugged");
  // Summaries show the device with symbolic links resolved, so the expectation is resolved the
  // same way. canonical throws if the node does not exist, so it comes after the devices are
  // added.
  const std::string node0 = std::filesystem::canonical(map.Node("ttyUSB0")).string();
  const std::map<std::string, std::string> expected{
      {"COM1", std::filesystem::canonical(map.Node("ttyS0")).string() + " - built-in serial port"},
      {"COM2", node0 + " - FTDI FT232R USB UART, serial A1B2C3"},
      {"COM3", std::filesystem::canonical(map.Node("ttyUSB1")).string() + " - USB 1a86:7523"},
      {"COM4", std::filesystem::canonical(map.Node("ttyACM0")).string() + " - Arduino (www.arduino.cc) Uno, serial 8573"},
      {"COM5", "nothing connected"},
      {"COM8", std::filesystem::canonical(map.Node("ttyS0")).string() + " - built-in serial port (through " +
                   map.Entry("COM8") + " -> " + map.Machine() + "/dev/ttyS0)"},
      {"COM9", "nothing connected (through " + map.Entry("COM9") + " -> " + map.root() + "/unplugged)"},
      {"COM12", "not a port name"},
  };
  // Besides full texts, the table covers the fallbacks: a device without texts is shown by its
  // ids, an empty serial is left out, and COM12 lies beyond the last name.
  for (const auto &[name, text] : expected) EXPECT_EQ(ComNameSummary(name), text) << name;

  // The kind tells how the name was resolved, not whether a device answers: COM9 dangles and is
  // still a Link, while COM5 has neither link nor hardware and is Nothing. A path is passed
  // through as Path.
  const ComNameTarget adapter = ResolveComName("COM2");
  EXPECT_EQ(adapter.kind, ComNameKind::Adapter);
  EXPECT_EQ(ResolveComName("COM1").kind, ComNameKind::Uart);
  EXPECT_EQ(ResolveComName("COM5").kind, ComNameKind::Nothing);
  EXPECT_EQ(ResolveComName("COM9").kind, ComNameKind::Link);
  EXPECT_EQ(ResolveComName("/dev/ttyUSB0").kind, ComNameKind::Path);

  std::filesystem::remove_all(map.PortsDir());
  std::filesystem::create_symlink(map.PortsDir(), map.PortsDir());
  const std::string refused = ComNameSummary("COM1");
  // Only the beginning is compared, because the rest is the reason for the failure, whose wording
  // may differ between systems.
  EXPECT_EQ(refused.rfind("not used: cannot read " + map.Entry("COM1") + ": ", 0), 0u) << refused;
}

// A pseudo-terminal reached through a link is named as one.
TEST(ComNames, LinkedPseudoTerminalIsNamed) {
  PortMap map;
  // The pseudo-terminal has to stay open until the summary is taken, since its slave node
  // disappears with it.
  linktest::Pty pty;
  ASSERT_TRUE(pty.ok());
  map.Map("COM3", pty.slavePath());
  EXPECT_EQ(ComNameSummary("COM3"),
            pty.slavePath() + " - pseudo-terminal (through " + map.Entry("COM3") + " -> " + pty.slavePath() + ")");
}

// The listing holds the ports on hardware (a built-in port only with a UART), each with what
// sysfs and /dev/serial tell of it; the one port looked up by its device node gives the same,
// field by field, and any other path (a stable name, a port without a UART, a node that is
// not there, a pseudo-terminal) is no port of the listing.
TEST(SerialDevices, ListedAndLookedUpAlike) {
  PortMap map;
  map.AddBuiltIn(0, true);
  map.AddBuiltIn(1, false);
  map.AddAdapter("ttyUSB0", "1-2", Ftdi, ByPath(2), "usb-FTDI_A1B2C3-if00-port0");
  map.AddAdapter("ttyACM0", "1-3", Acm, ByPath(3, true));
  // A terminal with a class directory but no hardware, which must not show up in the listing.
  std::filesystem::create_directories(map.Machine() + "/sys/class/tty/tty0");
  std::vector<SerialDevice> listed;
  std::string problem;
  ASSERT_EQ(ListSerialDevices(listed, problem), 0) << problem;
  const std::string byId = map.Machine() + "/dev/serial/by-id/", byPath = map.Machine() + "/dev/serial/by-path/";
  // The rows are in the order the listing must have, by device path (ttyACM0, ttyS0, ttyUSB0),
  // which is not the order in which the devices were added.
  const struct {
    std::string path;
    SerialDeviceKind kind;
    std::string stableName, locationName, vendor, product, serial, description;
  } expected[] = {
      {map.Node("ttyACM0"), SerialDeviceKind::UsbAdapter, "", byPath + ByPath(3, true), "2341", "0043", "8573",
       "Arduino (www.arduino.cc) Uno"},
      {map.Node("ttyS0"), SerialDeviceKind::BuiltIn, "", "", "", "", "", ""},
      {map.Node("ttyUSB0"), SerialDeviceKind::UsbAdapter, byId + "usb-FTDI_A1B2C3-if00-port0", byPath + ByPath(2),
       "0403", "6001", "A1B2C3", "FTDI FT232R USB UART"},
  };
  // This has to stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(listed.size(), std::size(expected));
  for (size_t i = 0; i < listed.size(); ++i) {
    const SerialDevice &d = listed[i];
    SCOPED_TRACE(d.path);
    EXPECT_EQ(d.path, expected[i].path);
    EXPECT_EQ(d.kind, expected[i].kind);
    EXPECT_EQ(d.stableName, expected[i].stableName);
    EXPECT_EQ(d.locationName, expected[i].locationName);
    EXPECT_EQ(d.usbVendor, expected[i].vendor);
    EXPECT_EQ(d.usbProduct, expected[i].product);
    EXPECT_EQ(d.usbSerial, expected[i].serial);
    EXPECT_EQ(d.description, expected[i].description);
    SerialDevice found;
    // A lookup returns 1 when the port is found and 0 when the path is no listed port. The driver,
    // manufacturer and productName have no expected value above; they are only compared between
    // listing and lookup.
    ASSERT_EQ(FindSerialDevice(d.path, found, problem), 1);
    EXPECT_EQ(found.path, d.path);
    EXPECT_EQ(found.kind, d.kind);
    EXPECT_EQ(found.stableName, d.stableName);
    EXPECT_EQ(found.locationName, d.locationName);
    EXPECT_EQ(found.driver, d.driver);
    EXPECT_EQ(found.usbVendor, d.usbVendor);
    EXPECT_EQ(found.usbProduct, d.usbProduct);
    EXPECT_EQ(found.usbSerial, d.usbSerial);
    EXPECT_EQ(found.description, d.description);
    EXPECT_EQ(found.manufacturer, d.manufacturer);
    EXPECT_EQ(found.productName, d.productName);
  }
  linktest::Pty pty;
  ASSERT_TRUE(pty.ok());
  for (const std::string &path : {byId + "usb-FTDI_A1B2C3-if00-port0", map.Node("ttyS1"), map.Node("ttyUSB9"),
                                  map.Node("tty0"), map.Machine() + "/dev/pts/0", pty.slavePath(), std::string()}) {
    SerialDevice found;
    // The marker shows that a lookup that finds nothing leaves the caller's record alone.
    found.path = "untouched";
    EXPECT_EQ(FindSerialDevice(path, found, problem), 0) << path;
    EXPECT_EQ(found.path, "untouched") << path;
  }
}

}  // namespace
