// Several ports in one run, against virtual devices on ptys: every port's result, the
// summary and the exit code, JSON results a database can take, the display on a pipe and
// on a terminal, and an interrupt that stops every child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "tests/support/hex_record.h"
#include "cli/records/image_digest.h"
#include "image/image_table.h"
#include "link/port.h"
#include "tests/cli/program_run.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;
using namespace clitest;

namespace {

// The fields every result object carries.
const std::vector<std::string> ResultFields{
    "event",        "port",         "device",          "image",          "image_records", "image_runs",
    "program_blocks", "eeprom_blocks", "image_crc32",  "file_crc32",     "bootloader_version", "result", "ok",
    "failed_step",  "code",         "reason",          "line_quality",   "planned_exchanges", "exchanges",
    "repeats",      "bytes_sent",   "bytes_received",  "start_time",     "end_time",      "duration_s",
    "exit_code"};

class ManyPorts : public ::testing::Test {
protected:
  void SetUp() override {
    ImageTable.RecordCount = 0;
    ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  }
  void TearDown() override { SelectPort(""); }

  devsim::VirtualDevice &AddDevice(const std::string &name, devsim::Options options) {
    devices_.push_back(std::make_unique<devsim::VirtualDevice>(options));
    devsim::VirtualDevice &device = *devices_.back();
    EXPECT_TRUE(device.Start()) << device.Error();
    ports_.Map(name, device.PortPath());
    return device;
  }

  // Program memory 0x200..0x262F and EEPROM 0x80..0xFF hold the image's bytes.
  static int WrongBytes(const devsim::VirtualDevice &device) {
    int wrong = 0;
    CompareImageWithMemory(device.ProgramMemory(), device.Eeprom(), wrong);
    return wrong;
  }

  PortMap ports_;
  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices_;
};

// The summary's totals line: "Total: N ports, S succeeded, F failed, C cut short; wall
// time M:SS". Fills the counts and the wall time in seconds; false when there is not
// exactly one.
bool ReadTotals(const std::string &text, int &ports, int &succeeded, int &failed, int &cutShort, int &wallSeconds) {
  const std::regex totals(R"(Total: (\d+) ports, (\d+) succeeded, (\d+) failed, (\d+) cut short; wall time (\d+):(\d\d))");
  const std::vector<std::string> lines = LinesWith(text, "Total: ");
  std::smatch m;
  if (lines.size() != 1 || !std::regex_search(lines[0], m, totals)) return false;
  ports = std::stoi(m[1]);
  succeeded = std::stoi(m[2]);
  failed = std::stoi(m[3]);
  cutShort = std::stoi(m[4]);
  wallSeconds = std::stoi(m[5]) * 60 + std::stoi(m[6]);
  return true;
}

// Two good devices, one that stops answering from its 10th erase request, and a COM name
// whose link leads nowhere.
TEST_F(ManyPorts, FourPortsEachGetTheirOwnResult) {
  devsim::VirtualDevice &good1 = AddDevice("COM1", {});
  devsim::VirtualDevice &good2 = AddDevice("COM2", {});
  devsim::Options stopping;
  stopping.faults.stopAtEraseNth = 10;
  devsim::VirtualDevice &stops = AddDevice("COM3", stopping);
  ports_.Map("COM4", ports_.root() + "/no-such-device");

  const ProgramRun run = RunProgram({"--port", "COM1", "--port", "COM2", "--port", "COM3", "--port", "COM4", "--json"});
  EXPECT_EQ(run.exitCode, 1) << run.err;

  // The image went into the good ones only.
  EXPECT_TRUE(good1.WaitForClosingRequest(2000));
  EXPECT_TRUE(good2.WaitForClosingRequest(2000));
  EXPECT_EQ(WrongBytes(good1), 0);
  EXPECT_EQ(WrongBytes(good2), 0);
  EXPECT_EQ(stops.GetSummary().requestsByCommand[0x02], 0u);

  const std::map<std::string, FlatJson> results = ResultsByPort(JsonLines(run.out));
  ASSERT_EQ(results.size(), 4u) << run.out;
  for (const auto &[port, result] : results)
    for (const std::string &field : ResultFields) EXPECT_EQ(result.count(field), 1u) << port << " lacks " << field;

  const std::regex isoUtc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::string tableCrc = Crc32Text(ImageCrc32());
  // The built-in image's figure is its HEX text's, image/firmware.hex's: what `crc32` prints.
  std::ifstream firmware(VANTOR2_FIRMWARE_HEX, std::ios::binary);
  const std::string firmwareText((std::istreambuf_iterator<char>(firmware)), std::istreambuf_iterator<char>());
  const std::string crc = Crc32Text(Crc32(firmwareText));
  const struct {
    const char *port;
    const char *result;
    int exitCode;
    const char *failedStep;
    int code;
  } expected[] = {{"COM1", "Programming Succesfull", 0, nullptr, 0},
                  {"COM2", "Programming Succesfull", 0, nullptr, 0},
                  {"COM3", "Programming error", 1, "erase request", -5},
                  {"COM4", "Wrong COM Settings", 2, nullptr, 0}};
  for (const auto &e : expected) {
    SCOPED_TRACE(e.port);
    const FlatJson &r = results.at(e.port);
    EXPECT_EQ(JsonText(r, "result"), e.result);
    EXPECT_EQ(JsonNumber(r, "exit_code"), e.exitCode);
    EXPECT_EQ(r.at("ok").boolean, e.exitCode == 0);
    EXPECT_EQ(JsonText(r, "image"), "built-in");
    EXPECT_EQ(JsonNumber(r, "image_records"), 33024);
    EXPECT_EQ(JsonNumber(r, "planned_exchanges"), 1435);
    EXPECT_EQ(JsonText(r, "image_crc32"), crc);
    EXPECT_EQ(JsonText(r, "table_crc32"), tableCrc);
    EXPECT_TRUE(std::regex_match(JsonText(r, "start_time"), isoUtc)) << JsonText(r, "start_time");
    EXPECT_TRUE(std::regex_match(JsonText(r, "end_time"), isoUtc)) << JsonText(r, "end_time");
    EXPECT_LE(JsonText(r, "start_time"), JsonText(r, "end_time"));
    if (e.failedStep != nullptr) {
      EXPECT_EQ(JsonText(r, "failed_step"), e.failedStep);
      EXPECT_EQ(JsonNumber(r, "code"), e.code);
    } else {
      EXPECT_EQ(r.at("failed_step").kind, JsonValue::Kind::Null);
    }
  }
  for (const char *port : {"COM1", "COM2"}) {
    const FlatJson &r = results.at(port);
    EXPECT_EQ(JsonNumber(r, "exchanges"), 1435) << port;
    EXPECT_EQ(JsonNumber(r, "repeats"), 0) << port;
    EXPECT_EQ(JsonText(r, "bootloader_version").substr(0, 11), "05 04 0F 21") << port;
    EXPECT_GT(JsonNumber(r, "bytes_sent"), 22000) << port;
    EXPECT_GT(JsonNumber(r, "duration_s"), 2.9) << port;  // the wake-up phase alone takes 3 s
  }
  EXPECT_EQ(JsonText(results.at("COM1"), "device"), std::filesystem::canonical(good1.PortPath()).string());
  EXPECT_TRUE(Contains(JsonText(results.at("COM4"), "reason"), "no such device")) << JsonText(results.at("COM4"), "reason");
  EXPECT_EQ(results.at("COM4").at("bootloader_version").kind, JsonValue::Kind::Null);

  // The summary, for people, on stderr with --json: one row per port.
  const auto row = [&](const std::string &port) {
    const std::vector<std::string> rows = LinesWith(run.err, port + "  ");
    return rows.empty() ? std::string() : rows.back();
  };
  EXPECT_TRUE(Contains(run.err, "Port")) << run.err;
  EXPECT_TRUE(Contains(row("COM1"), "Programming Succesfull")) << run.err;
  EXPECT_TRUE(Contains(row("COM2"), "Programming Succesfull")) << run.err;
  EXPECT_TRUE(Contains(row("COM3"), "Programming error (erase request, code -5: no valid reply in any attempt)")) << run.err;
  EXPECT_TRUE(Contains(row("COM4"), "Wrong COM Settings (no such device")) << run.err;
  // The totals: the refused port counts as failed; the run lasted as long as its longest port.
  int ports = 0, succeeded = 0, failed = 0, cutShort = 0, wall = 0;
  ASSERT_TRUE(ReadTotals(run.err, ports, succeeded, failed, cutShort, wall)) << run.err;
  EXPECT_EQ(ports, 4);
  EXPECT_EQ(succeeded, 2);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(cutShort, 0);
  double longest = 0;
  for (const auto &[port, result] : results) longest = std::max(longest, JsonNumber(result, "duration_s"));
  EXPECT_GE(wall + 1, longest) << run.err;
}

// The same as a line engineer runs it: each device a vantor2-devsim process that links
// itself as its COM name and dumps its memory as Intel HEX when it ends.
class DeviceProgram {
public:
  DeviceProgram(const std::string &link, const std::string &dump, std::vector<std::string> extra) {
    std::vector<std::string> args{VANTOR2_DEVSIM_PATH, "--link", link, "--dump", dump};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      if (!freopen("/dev/null", "w", stderr)) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::is_symlink(link); ++i) usleep(10000);
  }
  ~DeviceProgram() { Stop(); }
  // Ends the device (it writes its dump first) and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

// Bytes of the image (program memory 0x200..0x262F, EEPROM 0xF00080..0xF000FF) that the
// dump does not hold with the image's value.
int WrongBytesInDump(const std::string &dump) {
  std::map<uint32_t, uint8_t> image;
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i) {
    const ImageRecord &r = ImageTable.Records[i];
    if ((r.Address >= 0x200 && r.Address <= 0x262F) || (r.Address >= 0xF00080 && r.Address <= 0xF000FF))
      image[r.Address] = static_cast<uint8_t>(r.Value & 0xFF);
  }
  TableGuard guard;
  ImageTable.RecordCount = 0;  // the loader appends
  if (LoadImageFromFile(dump.c_str()) != 0) return -1;
  std::map<uint32_t, uint8_t> device;
  for (int32_t i = 0; i < ImageTable.RecordCount; ++i)
    device[ImageTable.Records[i].Address] = static_cast<uint8_t>(ImageTable.Records[i].Value & 0xFF);
  int wrong = 0;
  for (const auto &[address, value] : image)
    if (device.count(address) == 0 || device.at(address) != value) ++wrong;
  return wrong;
}

TEST_F(ManyPorts, FourDeviceProgramsAtOnce) {
  const std::string root = ports_.root();
  DeviceProgram good1(ports_.Entry("COM1"), root + "/com1.hex", {"--once"});
  DeviceProgram good2(ports_.Entry("COM2"), root + "/com2.hex", {"--once"});
  DeviceProgram stops(ports_.Entry("COM3"), root + "/com3.hex", {"--stop-at-erase", "10"});
  ports_.Map("COM4", root + "/no-such-device");

  const ProgramRun run = RunProgram({"--port", "COM1", "--port", "COM2", "--port", "COM3", "--port", "COM4"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  good1.Stop();
  good2.Stop();
  stops.Stop();
  EXPECT_EQ(WrongBytesInDump(root + "/com1.hex"), 0);
  EXPECT_EQ(WrongBytesInDump(root + "/com2.hex"), 0);
  EXPECT_GT(WrongBytesInDump(root + "/com3.hex"), 0);  // erased in part, nothing written

  const size_t summary = run.out.find("\nPort ");
  ASSERT_NE(summary, std::string::npos) << run.out;
  const std::string table = run.out.substr(summary);
  const auto row = [&](const std::string &port) {
    const std::vector<std::string> rows = LinesWith(table, port + "  ");
    return rows.empty() ? std::string() : rows.front();
  };
  EXPECT_TRUE(Contains(row("COM1"), "Programming Succesfull")) << table;
  EXPECT_TRUE(Contains(row("COM2"), "Programming Succesfull")) << table;
  EXPECT_TRUE(Contains(row("COM3"), "Programming error (erase request, code -5: no valid reply in any attempt)")) << table;
  EXPECT_TRUE(Contains(row("COM4"), "Wrong COM Settings (no such device")) << table;
}

// Two good devices, the display on a pipe and on a terminal.
struct DisplayCase {
  const char *name;
  bool terminal;
};

void PrintTo(const DisplayCase &c, std::ostream *out) { *out << c.name; }

class ManyPortsDisplay : public ManyPorts, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(ManyPortsDisplay, ShowsEveryPortAndASummary) {
  AddDevice("COM1", {});
  AddDevice("COM2", {});
  RunControl control;
  control.terminal = GetParam().terminal;
  const ProgramRun run = RunProgram({"--port", "COM1", "--port", "COM2"}, control);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const size_t summary = run.out.find("\nPort ");
  ASSERT_NE(summary, std::string::npos) << run.out;
  EXPECT_EQ(LinesWith(run.out.substr(summary), "Programming Succesfull").size(), 2u) << run.out;
  const std::string before = run.out.substr(0, summary);
  if (GetParam().terminal) {
    // One line per port, redrawn in place: the cursor goes up two lines.
    EXPECT_TRUE(Contains(before, "\033[2A")) << before;
    EXPECT_TRUE(Contains(before, "\rCOM1  ")) << before;
    EXPECT_TRUE(Contains(before, "\rCOM2  ")) << before;
  } else {
    EXPECT_FALSE(Contains(run.out, "\r"));
    EXPECT_FALSE(Contains(run.out, "\033"));
    std::istringstream lines(before);
    std::string line;
    while (std::getline(lines, line))
      EXPECT_TRUE(line.rfind("COM1  ", 0) == 0 || line.rfind("COM2  ", 0) == 0) << line;
    for (const char *port : {"COM1", "COM2"}) {
      EXPECT_TRUE(Contains(before, std::string(port) + "  Programming            \n")) << before;
      EXPECT_TRUE(Contains(before, std::string(port) + "  Programming Succesfull\n")) << before;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ManyPortsDisplay,
                         ::testing::Values(DisplayCase{"Pipe", false}, DisplayCase{"Terminal", true}),
                         [](const ::testing::TestParamInfo<DisplayCase> &info) { return std::string(info.param.name); });

// An interrupt while four paced devices are being upgraded: every child stops (each port
// can be opened again), one line names each port cut short, exit code 130. A terminal's
// Ctrl-C (a Windows console's too) reaches every process at once: the interrupt may reach
// some ports' processes, which then end with their own "Interrupted" record, before the
// first process notices it; those ports are named all the same.
struct StopCase {
  const char *name;
  int signal;
  bool json;        // with --json: every port also gets an "Interrupted" result object
  int portsFirst = 0;  // the ports (COM1...) whose processes get the signal first, and end
};

// The process that upgrades `port` in a several-port run of this test (its environment has
// the test's ports folder; it alone runs with --quiet); -1 when there is none.
pid_t PortProcess(const std::string &configHome, const std::string &port) {
  const auto text = [](const std::string &path) {  // what can be read: the process may end meanwhile
    std::string read;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) read.append(chunk, static_cast<size_t>(got));
    close(fd);
    return read;
  };
  const std::string environment = std::string("XDG_CONFIG_HOME=") + configHome + '\0';
  const std::string arguments = std::string("--port\0", 7) + port + std::string("\0--json\0--quiet\0", 16);
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (text(entry.path().string() + "/cmdline").find(arguments) == std::string::npos) continue;
    if (text(entry.path().string() + "/environ").find(environment) == std::string::npos) continue;
    return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

void PrintTo(const StopCase &c, std::ostream *out) { *out << c.name; }

class ManyPortsInterrupt : public ManyPorts, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ManyPortsInterrupt, StopsEveryChild) {
  devsim::Options paced;
  paced.baud = 19200;
  const std::vector<std::string> names{"COM1", "COM2", "COM3", "COM4"};
  for (const std::string &name : names) AddDevice(name, paced);

  const StopCase &c = GetParam();
  RunControl control;
  bool portsSignalled = false;
  control.whenOutput = [&](const std::string &out, const std::string &err) {
    const std::string &human = c.json ? err : out;
    for (const std::string &name : names)
      if (!Contains(human, name + "  [")) return 0;  // until every port shows progress
    if (c.portsFirst > 0 && !portsSignalled) {
      for (int i = 0; i < c.portsFirst; ++i) {
        const pid_t port = PortProcess(ports_.root(), names[static_cast<size_t>(i)]);
        EXPECT_GT(port, 0) << names[static_cast<size_t>(i)];
        if (port > 0) kill(port, c.signal);
      }
      portsSignalled = true;
    }
    // Until the first process has taken those ports' own records (it shows their results).
    for (int i = 0; i < c.portsFirst; ++i)
      if (!Contains(human, names[static_cast<size_t>(i)] + "  Interrupted")) return 0;
    return c.signal;
  };
  std::vector<std::string> args{"--port", "COM1", "--port", "COM2", "--port", "COM3", "--port", "COM4"};
  if (c.json) args.push_back("--json");
  const ProgramRun run = RunProgram(args, control);
  EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
  EXPECT_EQ(run.signal, 0);
  const std::vector<std::string> cut = LinesWith(run.err, ": interrupted");
  EXPECT_EQ(cut.size(), 4u) << run.err;
  for (const std::string &name : names) {
    EXPECT_EQ(LinesWith(run.err, "vantor2-cli: " + name + ": interrupted").size(), 1u) << run.err;
    EXPECT_TRUE(Contains(LinesWith(run.err, name + ":").at(0), "run the upgrade again"));
  }
  // The summary still ends the run, every port in it cut short, whoever stopped it.
  const std::string &human = c.json ? run.err : run.out;
  int ports = 0, succeeded = 0, failed = 0, cutShort = 0, wall = 0;
  ASSERT_TRUE(ReadTotals(human, ports, succeeded, failed, cutShort, wall)) << human;
  EXPECT_EQ(ports, 4);
  EXPECT_EQ(succeeded, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(cutShort, 4);
  const size_t table = human.find("\nPort ");
  ASSERT_NE(table, std::string::npos) << human;
  for (const std::string &name : names)
    EXPECT_EQ(LinesWith(human.substr(table), name + "  ").size(), 1u) << human;
  for (const std::string &row : LinesWith(human.substr(table), "COM"))
    EXPECT_TRUE(Contains(row, "Interrupted")) << row;
  if (c.json) {
    const std::map<std::string, FlatJson> results = ResultsByPort(JsonLines(run.out));
    ASSERT_EQ(results.size(), 4u) << run.out;
    for (const auto &[port, result] : results) {
      EXPECT_EQ(JsonText(result, "result"), "Interrupted") << port;
      EXPECT_EQ(JsonNumber(result, "exit_code"), 130) << port;
      EXPECT_EQ(JsonText(result, "device"), std::filesystem::canonical(ports_.Entry(port)).string()) << port;
      for (const std::string &field : ResultFields) EXPECT_EQ(result.count(field), 1u) << port << " lacks " << field;
    }
  }
  // No child holds a port any more, and none got to the end.
  for (size_t i = 0; i < names.size(); ++i) {
    SelectPort(devices_[i]->PortPath());
    EXPECT_GE(PortHandle, 0) << names[i] << ": " << LastPortErrorText();
    SelectPort("");
    EXPECT_FALSE(devices_[i]->WaitForClosingRequest(0)) << names[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ManyPortsInterrupt,
                         ::testing::Values(StopCase{"Interrupt", SIGINT, false}, StopCase{"Terminate", SIGTERM, false},
                                           StopCase{"InterruptJson", SIGINT, true},
                                           StopCase{"InterruptReachingThreePortsFirst", SIGINT, false, 3},
                                           StopCase{"InterruptReachingThreePortsFirstJson", SIGINT, true, 3}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// A run signalled right after it starts, while it is still starting its ports' processes
// (SIGTERM or SIGHUP, to the run alone or to its whole process group), ends at once: every
// port Interrupted or never started, nothing said of a port but that, and no device sees more
// than the first wake-up lines of a process that was on its way already - none runs an
// upgrade that began after the signal. Twenty quick runs, each signalled at another moment,
// to catch a signal between a port process's creation and its own handler.
TEST_F(ManyPorts, SignalWhileThePortsStartStopsEveryPort) {
  std::vector<std::string> args;
  for (int n = 1; n <= 8; ++n) {
    AddDevice("COM" + std::to_string(n), {});
    args.insert(args.end(), {"--port", "COM" + std::to_string(n)});
  }
  args.push_back("--json");
  std::mt19937 random(27);
  for (int round = 0; round < 20; ++round) {
    std::vector<devsim::Summary> before;
    for (const auto &device : devices_) before.push_back(device->GetSummary());
    CliRun run;
    run.args = args;
    run.timedSignal = round % 2 == 0 ? SIGTERM : SIGHUP;
    run.signalGroup = round % 4 >= 2;
    // From the moment the run's own code holds the signals back, as a shell's Ctrl-C a moment
    // after the command started would find it: 0 to 60 ms, while it starts its ports.
    run.signalAfterItsStart = true;
    run.signalAfterMs = static_cast<int>(random() % 60);
    const CliOutcome outcome = RunCliProcess(run);
    const std::string what = "round " + std::to_string(round) + ", signal " + std::to_string(run.timedSignal) +
                             (run.signalGroup ? " to the group" : " to the run") + " after " +
                             std::to_string(run.signalAfterMs) + " ms\n" + outcome.err;
    ASSERT_EQ(outcome.exitCode, 130) << what;
    const std::map<std::string, FlatJson> results = ResultsByPort(JsonLines(outcome.out));
    ASSERT_EQ(results.size(), 8u) << what << outcome.out;
    for (const auto &[port, result] : results) {
      EXPECT_EQ(JsonText(result, "result"), "Interrupted") << port << ", " << what;
      EXPECT_FALSE(JsonText(result, "reason").empty()) << port << ", " << what;
    }
    EXPECT_FALSE(Contains(outcome.err, "Programming Succesfull")) << what;
    for (size_t i = 0; i < devices_.size(); ++i) {
      const devsim::Summary after = devices_[i]->GetSummary();
      EXPECT_LE(after.wakeUpLines - before[i].wakeUpLines, 2u) << "COM" << i + 1 << ", " << what;
      uint32_t requests = 0;
      for (int command = 0; command < 256; ++command)
        requests += after.requestsByCommand[command] - before[i].requestsByCommand[command];
      EXPECT_EQ(requests, 0u) << "COM" << i + 1 << ", " << what;
    }
    if (HasFatalFailure() || HasFailure()) break;
  }
}

// The signal that ends a port's process may be followed by another before it has gone: a
// terminal's Ctrl-C reaches the port's process and then the first process stops it too. Its
// result record is written once. Made deterministic by holding the process at its one line
// to standard error, written after the record: the second signal comes while it is held.
std::string SyscallOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  std::getline(in, line);
  return line;
}

// The signals of the process that are waiting to be handled, and those it holds back.
std::pair<uint64_t, uint64_t> PendingAndBlocked(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  uint64_t pending = 0, blocked = 0;
  for (std::string line; std::getline(in, line);) {
    const auto field = [&](const char *name) { return line.rfind(name, 0) == 0; };
    if (field("SigPnd:") || field("ShdPnd:")) pending |= std::stoull(line.substr(7), nullptr, 16);
    if (field("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  return {pending, blocked};
}

TEST_F(ManyPorts, APortProcessStoppedTwiceWritesOneRecord) {
  devsim::Options paced;
  paced.baud = 19200;
  devsim::VirtualDevice &device = AddDevice("COM1", paced);
  bool heldAtItsLine = false, secondSignalTaken = false;
  CliRun run;
  run.args = {"--port", "COM1", "--json", "--quiet"};
  run.whileStderrHeld = [&](pid_t pid) {
    const auto waitFor = [](const std::function<bool()> &done) {
      for (int i = 0; i < 3000 && !done(); ++i) usleep(10000);
      return done();
    };
    // In the erase pass, then Ctrl-C: the record goes out, the line to standard error waits.
    if (!waitFor([&] { return device.GetSummary().requestsByCommand[0x03] > 0; }))
      return;
    kill(pid, SIGINT);
    const std::string writingToStderr = std::to_string(SYS_write) + " 0x2 ";
    heldAtItsLine = waitFor([&] { return SyscallOf(pid).rfind(writingToStderr, 0) == 0; });
    if (!heldAtItsLine) return;
    kill(pid, SIGTERM);
    // Taken (its handler runs) or held back (the process ends with the first).
    const uint64_t term = uint64_t{1} << (SIGTERM - 1);
    secondSignalTaken = waitFor([&] {
      const auto [pending, blocked] = PendingAndBlocked(pid);
      return (pending & term) == 0 || (blocked & term) != 0;
    });
  };
  const CliOutcome o = RunCliProcess(run);
  ASSERT_TRUE(heldAtItsLine) << o.err;
  ASSERT_TRUE(secondSignalTaken);
  EXPECT_EQ(o.exitCode, 130) << o.err;
  const std::map<std::string, FlatJson> results = ResultsByPort(JsonLines(o.out));
  ASSERT_EQ(results.size(), 1u) << o.out;
  EXPECT_EQ(JsonText(results.at("COM1"), "result"), "Interrupted");
  EXPECT_EQ(LinesWith(o.err, "interrupted").size(), 1u) << o.err;
}

// A --hex file replaced (a new file renamed over it, as a build or a copy tool does) once
// the first process has read and checked it, while it starts the children. The children
// used to read the file again, so ports got different images, each "Succesfull". Now every
// port installs the bytes that were checked, and every result record and the summary carry
// their one CRC-32. The step is made deterministic: the first process is held at its first
// write to standard error (the summary line), after it has read the file (the test waits for
// it to close the file) and before it starts any child; the file is replaced right then.
TEST_F(ManyPorts, AFileReplacedWhileTheChildrenStartChangesNoPort) {
  const std::vector<std::string> names{"COM1", "COM2", "COM3"};
  std::vector<devsim::VirtualDevice *> devices;
  for (const std::string &name : names) devices.push_back(&AddDevice(name, {}));
  const std::string checked = FirmwareLikeText(0x11);
  const std::string path = ports_.root() + "/image.hex";
  std::ofstream(path, std::ios::binary) << checked;

  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
  bool replaced = false;
  CliRun run;
  run.args = {"--port", "COM1", "--port", "COM2", "--port", "COM3", "--hex", path, "--json"};
  run.whileStderrHeld = [&](pid_t) {
    pollfd read{watch, POLLIN, 0};
    if (poll(&read, 1, 30000) != 1) return;  // never read: the checks below fail
    std::ofstream(path + ".new", std::ios::binary) << FirmwareLikeText(0x22);
    replaced = std::rename((path + ".new").c_str(), path.c_str()) == 0;
  };
  const CliOutcome outcome = RunCliProcess(run);
  close(watch);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;

  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(checked));
  const std::map<std::string, FlatJson> results = ResultsByPort(JsonLines(outcome.out));
  ASSERT_EQ(results.size(), names.size()) << outcome.out;
  for (const auto &[port, result] : results) {
    EXPECT_EQ(JsonText(result, "result"), "Programming Succesfull") << port;
    EXPECT_EQ(JsonText(result, "file_crc32"), crc) << port;
  }
  EXPECT_EQ(LinesWith(outcome.err, std::string("CRC-32 of the file's bytes ") + crc).size(), 2u)
      << outcome.err;  // the file's summary line and the run's

  ImageTable.RecordCount = 0;  // the checked image, to compare the devices with
  std::vector<std::string> lines;
  std::istringstream text(checked);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(LoadImageFromMemo(VectorLines(lines)), 0);
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_TRUE(devices[i]->WaitForClosingRequest(2000)) << names[i];
    EXPECT_EQ(WrongBytes(*devices[i]), 0) << names[i];
  }
}

// The internal option that hands a child its image: refused from a terminal, and bytes that
// do not match the CRC-32 given are refused before the port is touched.
TEST_F(ManyPorts, TheHandedOverImageIsCheckedAgainstItsCrc) {
  devsim::VirtualDevice &device = AddDevice("COM1", {});
  const std::string path = ports_.root() + "/image.hex";
  const std::string text = FirmwareLikeText(0x11);
  std::ofstream(path, std::ios::binary) << text;
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(text));

  // From a terminal: a person typed it.
  CliRun typed;
  typed.args = {"--port", "COM1", "--hex", path, "--hex-from-stdin", crc};
  typed.terminalInput = true;
  const CliOutcome byHand = RunCliProcess(typed);
  EXPECT_EQ(byHand.exitCode, 2) << byHand.err;
  EXPECT_TRUE(Contains(byHand.err, "--hex-from-stdin is internal")) << byHand.err;

  // Other bytes than the CRC-32 says (the file itself on standard input matches it).
  const struct {
    const char *name;
    std::string input;
    int exitCode;
  } cases[] = {{"OtherBytes", FirmwareLikeText(0x22), 2}, {"CutShort", text.substr(0, 1000), 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CliRun run;
    run.args = {"--port", "COM1", "--hex", path, "--hex-from-stdin", crc};
    run.input = c.input;
    const CliOutcome outcome = RunCliProcess(run);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, std::string("not ") + crc + " as checked")) << outcome.err;
  }
  EXPECT_EQ(device.GetSummary().wakeUpLines, 0u);
}

// Refusals before anything starts: exit 2 and no device hears a byte.
TEST_F(ManyPorts, RefusalsStartNothing) {
  devsim::VirtualDevice &device = AddDevice("COM1", {});
  const std::string bad = ports_.root() + "/text.hex";
  std::ofstream(bad) << "hello\n";
  const std::vector<std::vector<std::string>> cases{
      {"--port", "COM1", "--port", "COM1"},
      {"--port", "COM1", "--port", "COM2", "--hex", bad},
      {"--port", "COM1", "--port", "COM2", "--quiet", "--verbose"},
  };
  for (const std::vector<std::string> &args : cases) {
    const ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exitCode, 2) << args.back() << "\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }

  // A file that reads well but that the upgrade refuses is refused once, as one port does
  // (exit 1), before any port's process starts.
  const std::string wide = ports_.root() + "/wide.hex";
  std::ofstream(wide) << HexRecord(0x0200, {1, 2, 3, 4, 5, 6, 7, 8}) << "\n"
                      << HexRecordText(0x04, 0, {0x01, 0x00}) << "\n"
                      << HexRecord(0x0000, {9, 9}) << "\n";
  const ProgramRun refused = RunProgram({"--port", "COM1", "--port", "COM2", "--hex", wide});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_EQ(LinesWith(refused.err, "failed step: image: this address does not fit in the 24 bits").size(), 1u)
      << refused.err;
  EXPECT_TRUE(Contains(refused.err, "(first at address 0x01000000, line 3 of the HEX text); nothing was sent"))
      << refused.err;
  EXPECT_FALSE(Contains(refused.out, "Port ")) << refused.out;  // no summary: nothing started
  EXPECT_EQ(device.GetSummary().wakeUpLines, 0u);
}

// Port names holding a newline or an escape sequence: every line of the summary still
// stands for one port, and nothing from a name reaches the terminal raw; the JSON records
// carry the names exactly.
TEST_F(ManyPorts, ControlCharactersInPortNamesAreWrittenOut) {
  const std::string newline = ports_.root() + "/a\nb";
  const std::string escape = ports_.root() + "/\x1b[2Jc";
  const ProgramRun run = RunProgram({"--port", newline, "--port", escape});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  const std::string shownNewline = ports_.root() + "/a\\nb";
  const std::string shownEscape = ports_.root() + "/\\x1b[2Jc";
  for (const std::string &shown : {shownNewline, shownEscape}) {
    const std::vector<std::string> lines = LinesWith(run.out, shown + "  ");
    ASSERT_FALSE(lines.empty()) << run.out;
    EXPECT_TRUE(Contains(lines.back(), "Wrong COM Settings")) << lines.back();
  }
  const ProgramRun json = RunProgram({"--port", newline, "--port", escape, "--json"});
  std::vector<std::string> names;
  for (const FlatJson &o : JsonLines(json.out))
    if (JsonText(o, "event") == "result") names.push_back(JsonText(o, "port"));
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{newline, escape};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
