// The result record as the program writes it against virtual devices: the image's CRC-32 is
// the figure the --hex summary prints, an interrupted record keeps how far the upgrade got,
// and --log appends whole records, one line each, also when several stations append to
// one file at once. Every record is checked with python's json module and validated
// against the installed JSON Schema (JsonLines, record_check.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/crc32.h"
#include "tests/support/hex_record.h"
#include "tests/cli/program_run.h"
#include "tests/support/record_check.h"
#include "tests/support/small_disk.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;
using namespace clitest;

namespace {

std::string ReadFile(const std::string &path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

std::string Crc32Hex(const std::string &bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(Crc32(bytes)));
  return text;
}

class ResultRecord : public ::testing::Test {
protected:
  devsim::VirtualDevice &AddDevice(const std::string &name, devsim::Options options = {}) {
    devices_.push_back(std::make_unique<devsim::VirtualDevice>(options));
    devsim::VirtualDevice &device = *devices_.back();
    EXPECT_TRUE(device.Start()) << device.Error();
    ports_.Map(name, device.PortPath());
    return device;
  }
  // A small image: one program-memory block at 0x200 and one data-EEPROM block (245
  // exchanges), in a file of the test's folder.
  std::string SmallHexFile() {
    const std::string path = ports_.root() + "/small.hex";
    std::ofstream(path, std::ios::binary) << HexRecord(0x0200, {1, 2, 3, 4, 5, 6, 7, 8}) << "\n"
                                          << HexRecordText(0x04, 0, {0x00, 0xF0}) << "\n"
                                          << HexRecord(0x0080, {9, 9, 9, 9, 9, 9, 9, 9}) << "\n"
                                          << ":00000001FF\n";
    return path;
  }
  PortMap ports_;
  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices_;
};

FlatJson LastResult(const std::string &out) {
  const std::vector<FlatJson> events = JsonLines(out);
  for (auto e = events.rbegin(); e != events.rend(); ++e)
    if (JsonText(*e, "event") == "result") return *e;
  ADD_FAILURE() << "no result record in:\n" << out;
  return {};
}

// The record names the --hex file by its absolute path and gives the CRC-32 of its bytes
// as image_crc32: the figure the summary line prints and `crc32 FILE` gives (it used to be
// the table's, which matches neither). The table's and the sent blocks' figures are there
// too, each under its own name.
TEST_F(ResultRecord, ImageCrcIsTheFilesFigureThatTheSummaryPrints) {
  AddDevice("COM7");
  const std::string path = SmallHexFile();
  const std::filesystem::path relative = std::filesystem::relative(path);
  const ProgramRun run = RunProgram({"--port", "COM7", "--hex", relative.string(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(run.err, summary, std::regex("CRC-32 of the file's bytes ([0-9a-f]{8})"))) << run.err;
  const FlatJson result = LastResult(run.out);
  EXPECT_EQ(JsonText(result, "image_crc32"), summary[1].str());
  EXPECT_EQ(JsonText(result, "image_crc32"), Crc32Hex(ReadFile(path)));
  EXPECT_EQ(JsonText(result, "file_crc32"), summary[1].str());
  EXPECT_EQ(JsonNumber(result, "file_size"), static_cast<double>(std::filesystem::file_size(path)));
  EXPECT_EQ(JsonText(result, "image"), relative.string());
  // Given relative to the working folder: the absolute path, its folder's links resolved.
  EXPECT_EQ(JsonText(result, "image_source"), (std::filesystem::canonical(ports_.root()) / "small.hex").string());
  EXPECT_NE(JsonText(result, "table_crc32"), JsonText(result, "image_crc32"));
  EXPECT_EQ(JsonText(result, "pass_reached"), "closing request");
  EXPECT_EQ(JsonNumber(result, "exchanges_done"), JsonNumber(result, "planned_exchanges"));
}

// Cut short in the erase pass, the record still says how far the upgrade got: the
// exchanges, the exchanges done, the repeats, the pass and the end time, as the console's
// line does; the --log file receives the same record.
TEST_F(ResultRecord, InterruptedRecordKeepsItsCounters) {
  // The device stops answering late in the erase pass, so that the upgrade is still in that
  // pass, repeating its request, when a test slowed by the sanitizers sends the interrupt.
  devsim::Options options;
  options.faults.stopAtEraseNth = 200;
  AddDevice("COM7", options);
  const std::string log = ports_.root() + "/records.jsonl";
  RunControl control;
  control.whenOutput = [](const std::string &out, const std::string &) {
    return Contains(out, "\"pass\":\"erase\",\"pass_percent\":25") ? SIGINT : 0;
  };
  const ProgramRun run = RunProgram({"--port", "COM7", "--json", "--log", log}, control);
  ASSERT_EQ(run.exitCode, 130) << run.err;
  const FlatJson result = LastResult(run.out);
  EXPECT_EQ(JsonText(result, "result"), "Interrupted");
  ASSERT_EQ(result.at("exchanges").kind, JsonValue::Kind::Number);
  EXPECT_GE(JsonNumber(result, "exchanges_done"), 61);  // the version request and a quarter of 240 erases
  EXPECT_GE(JsonNumber(result, "exchanges"), JsonNumber(result, "exchanges_done"));
  EXPECT_EQ(JsonText(result, "pass_reached"), "erase");
  EXPECT_GT(JsonNumber(result, "bytes_sent"), 0);
  EXPECT_FALSE(JsonText(result, "bootloader_version").empty());
  EXPECT_LE(JsonText(result, "start_time"), JsonText(result, "end_time"));
  const std::string logged = ReadFile(log);
  EXPECT_EQ(recordcheck::RecordFaults(logged, true), "") << logged;
  std::string lastLine = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
  EXPECT_EQ(logged, lastLine);
}

// With several ports, every port's process appends its own record to the --log file, all
// with the run id of the invocation, while the output for people goes on as plain lines.
// Another invocation has another run id.
TEST_F(ResultRecord, LogHoldsEveryPortsRecordWithOneRunId) {
  AddDevice("COM1");
  AddDevice("COM2");
  ports_.Map("COM3", ports_.root() + "/no-such-device");
  const std::string log = ports_.root() + "/line.jsonl";
  const std::string path = SmallHexFile();
  const ProgramRun run = RunProgram({"--port", "COM1", "--port", "COM2", "--port", "COM3", "--hex", path, "--log", log});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out.find("{\""), std::string::npos) << "no JSON on stdout without --json:\n" << run.out;
  EXPECT_TRUE(Contains(run.out, "Programming Succesfull")) << run.out;
  const ProgramRun again = RunProgram({"--port", "COM3", "--log", log});
  EXPECT_EQ(again.exitCode, 2) << again.err;

  const std::string logged = ReadFile(log);
  ASSERT_EQ(recordcheck::RecordFaults(logged, true), "") << logged;
  std::map<std::string, FlatJson> byPort;
  std::istringstream lines(logged);
  std::vector<FlatJson> records;
  for (std::string line; std::getline(lines, line);) {
    FlatJson record;
    ASSERT_EQ(ParseFlatJson(line, record), 0) << line;
    records.push_back(record);
  }
  ASSERT_EQ(records.size(), 4u) << logged;
  const std::string runId = JsonText(records[0], "run_id");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(JsonText(records[i], "run_id"), runId);
    byPort[JsonText(records[i], "port")] = records[i];
  }
  EXPECT_NE(JsonText(records[3], "run_id"), runId);
  EXPECT_EQ(JsonText(byPort["COM1"], "result"), "Programming Succesfull");
  EXPECT_EQ(JsonText(byPort["COM2"], "result"), "Programming Succesfull");
  EXPECT_EQ(JsonText(byPort["COM3"], "result"), "Wrong COM Settings");
  for (const auto &[port, record] : byPort) EXPECT_EQ(JsonText(record, "file_crc32"), Crc32Hex(ReadFile(path))) << port;
}

// Stations that append to one file at the same moment leave whole lines: three
// invocations of six ports each (ports that lead nowhere, so that all eighteen processes
// write their records at once) give eighteen lines that each parse and validate, six per
// run id.
TEST_F(ResultRecord, StationsSharingOneLogLeaveWholeLines) {
  std::vector<std::string> args;
  for (int n = 1; n <= 6; ++n) {
    ports_.Map("COM" + std::to_string(n), ports_.root() + "/gone" + std::to_string(n));
    args.insert(args.end(), {"--port", "COM" + std::to_string(n)});
  }
  const std::string log = ports_.root() + "/shared.jsonl";
  args.insert(args.end(), {"--log", log});
  std::vector<ProgramRun> runs(3);
  std::vector<std::thread> stations;
  for (ProgramRun &run : runs) stations.emplace_back([&run, &args] { run = RunProgram(args); });
  for (std::thread &station : stations) station.join();
  for (const ProgramRun &run : runs) EXPECT_EQ(run.exitCode, 1) << run.err;

  const std::string logged = ReadFile(log);
  ASSERT_EQ(recordcheck::RecordFaults(logged, true), "") << logged;
  std::map<std::string, std::set<std::string>> portsByRun;
  std::istringstream lines(logged);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    FlatJson record;
    ASSERT_EQ(ParseFlatJson(line, record), 0) << line;
    portsByRun[JsonText(record, "run_id")].insert(JsonText(record, "port"));
  }
  EXPECT_EQ(count, 18);
  ASSERT_EQ(portsByRun.size(), 3u);
  for (const auto &[runId, ports] : portsByRun) EXPECT_EQ(ports.size(), 6u) << runId;
}

// A log that cannot be opened is a usage error found before the port is touched: the
// device sees nothing, not even a wake-up line.
TEST_F(ResultRecord, LogThatCannotBeOpenedSendsNothing) {
  devsim::VirtualDevice &device = AddDevice("COM7");
  const ProgramRun run = RunProgram({"--port", "COM7", "--log", ports_.root() + "/no-such-folder/records.jsonl"});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_TRUE(Contains(run.err, "cannot open the log")) << run.err;
  EXPECT_EQ(device.GetSummary().wakeUpLines, 0u);
}

// A record the disk takes only in part is taken back: the log is cut back to where the
// record began and the warning says so, so that after space is freed the next record is a
// whole line of its own and every line of the log validates.
TEST_F(ResultRecord, RecordCutShortByAFullDiskIsTakenBack) {
  SmallDisk disk(ports_.root() + "/small");
  if (!disk.Mounted()) GTEST_SKIP() << "needs root and a tmpfs mount";
  ports_.Map("COM3", ports_.root() + "/no-such-device");  // a quick record: the port is refused
  const std::string log = ports_.root() + "/small/log.jsonl";
  ASSERT_EQ(RunProgram({"--port", "COM3", "--quiet", "--log", log}).exitCode, 2);
  const std::string record = ReadFile(log);
  ASSERT_EQ(recordcheck::RecordFaults(record, true), "") << record;
  // Copies of that record until the last page of the file has less room than a record, then
  // the rest of the disk filled: the next record fits only in part.
  std::string lines = record;
  while ((lines.size() % 4096) <= 4096 - record.size() || lines.size() % 4096 == 0) lines += record;
  std::ofstream(log, std::ios::binary) << lines;
  ASSERT_GT(disk.Fill(), 0u);
  const ProgramRun full = RunProgram({"--port", "COM3", "--quiet", "--log", log});
  EXPECT_EQ(full.exitCode, 2) << full.err;
  EXPECT_TRUE(Contains(full.err, "the result record was not written to the log")) << full.err;
  EXPECT_TRUE(Contains(full.err, "the part written was taken back")) << full.err;
  EXPECT_EQ(ReadFile(log), lines);
  disk.Free();
  const ProgramRun after = RunProgram({"--port", "COM3", "--quiet", "--log", log});
  EXPECT_EQ(after.exitCode, 2) << after.err;
  EXPECT_FALSE(Contains(after.err, "log")) << after.err;
  const std::string logged = ReadFile(log);
  EXPECT_EQ(recordcheck::RecordFaults(logged, true), "") << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), std::count(lines.begin(), lines.end(), '\n') + 1);
}

// A log whose last line has no line end (left by a crash or another program) is ended
// before the next record, which is then a whole line that validates; the torn line stays
// as it was, on a line of its own. With several ports appending at once, each of their
// records is whole too.
TEST_F(ResultRecord, TornLastLineIsEndedBeforeTheNextRecord) {
  ports_.Map("COM3", ports_.root() + "/gone3");
  ports_.Map("COM4", ports_.root() + "/gone4");
  ports_.Map("COM5", ports_.root() + "/gone5");
  const std::string log = ports_.root() + "/torn.jsonl";
  const std::string torn = "{\"event\":\"result\",\"tool\":\"vantor2-cli\",\"tool_ver";
  for (const std::vector<std::string> &ports :
       {std::vector<std::string>{"COM3"}, std::vector<std::string>{"COM3", "COM4", "COM5"}}) {
    std::ofstream(log, std::ios::binary) << torn;
    std::vector<std::string> args{"--quiet", "--log", log};
    for (const std::string &port : ports) args.insert(args.end(), {"--port", port});
    const ProgramRun run = RunProgram(args);
    EXPECT_NE(run.exitCode, 0) << run.err;
    const std::string logged = ReadFile(log);
    ASSERT_EQ(logged.rfind(torn + "\n", 0), 0u) << logged;
    const std::string records = logged.substr(torn.size() + 1);
    EXPECT_EQ(recordcheck::RecordFaults(records, true), "") << logged;
    EXPECT_EQ(static_cast<size_t>(std::count(records.begin(), records.end(), '\n')), ports.size()) << logged;
  }
}

// A --log that is not a regular file - a FIFO without a reader (which held open() for
// ever), a socket, a device other than /dev/null, a folder - is a usage error found before
// anything is sent, with one port and with several; /dev/null is taken.
TEST_F(ResultRecord, LogThatCanBlockOrLoseRecordsIsRefusedBeforeAnythingIsSent) {
  devsim::VirtualDevice &first = AddDevice("COM1");
  devsim::VirtualDevice &second = AddDevice("COM2");
  const std::string fifo = ports_.root() + "/log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = ports_.root() + "/log.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const std::vector<std::pair<std::string, std::string>> cases{
      {fifo, "a FIFO"}, {socketPath, "a socket"}, {"/dev/zero", "a character device"},
      {"/dev/full", "a character device"}, {ports_.root(), "a directory"}};
  for (const auto &[path, kind] : cases) {
    for (const std::vector<std::string> &ports :
         {std::vector<std::string>{"COM1"}, std::vector<std::string>{"COM1", "COM2"}}) {
      std::vector<std::string> args{"--log", path};
      for (const std::string &port : ports) args.insert(args.end(), {"--port", port});
      const ProgramRun run = RunProgram(args);
      EXPECT_EQ(run.exitCode, 2) << path << "\n" << run.err;
      EXPECT_TRUE(Contains(run.err, "is " + kind)) << path << "\n" << run.err;
      EXPECT_TRUE(Contains(run.err, "not a regular file")) << path << "\n" << run.err;
      EXPECT_TRUE(Contains(run.err, "nothing was sent")) << run.err;
    }
  }
  close(listener);
  EXPECT_EQ(first.GetSummary().wakeUpLines, 0u);
  EXPECT_EQ(second.GetSummary().wakeUpLines, 0u);
  ports_.Map("COM3", ports_.root() + "/no-such-device");
  const ProgramRun discarded = RunProgram({"--port", "COM3", "--log", "/dev/null"});
  EXPECT_EQ(discarded.exitCode, 2) << discarded.err;
  EXPECT_TRUE(Contains(discarded.err, "Wrong COM Settings")) << discarded.err;
  EXPECT_FALSE(Contains(discarded.err, "log")) << discarded.err;
}

// Waits, in steps of 10 ms and at most `tries` of them, until the process is stopped in a
// write to its standard error (held there because nobody reads it); whether it got there.
bool WaitUntilWritingToStderr(pid_t pid, int tries) {
  const std::string writingToStderr = std::to_string(SYS_write) + " 0x2 ";
  for (int i = 0; i < tries; ++i) {
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(call, line);
    if (line.rfind(writingToStderr, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An interrupt that comes before the first byte goes to the device says that nothing was
// sent (not that the device may hold a partial image), with the interrupt's exit code. Made
// deterministic by holding the program at its first line to standard error (the --hex
// summary, written before the port is opened) and signalling it there.
TEST_F(ResultRecord, InterruptBeforeAnythingIsSentSaysNothingWasSent) {
  devsim::VirtualDevice &device = AddDevice("COM7");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    CliRun run;
    run.args = {"--port", "COM7", "--hex", SmallHexFile(), "--json"};
    run.whileStderrHeld = [signal](pid_t pid) {
      WaitUntilWritingToStderr(pid, 500);
      kill(pid, signal);
    };
    const CliOutcome outcome = RunCliProcess(run);
    EXPECT_EQ(outcome.exitCode, 130) << signal << "\n" << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "interrupted before anything was sent; nothing was sent")) << outcome.err;
    EXPECT_FALSE(Contains(outcome.err, "partial image")) << outcome.err;
  }
  EXPECT_EQ(device.GetSummary().wakeUpLines, 0u);
}

// Every record has its own upgrade id (the run id stays the invocation's), the station and
// the tags of the command line (the host name for a station not named), a reason in words
// for every result but success, and bytes sent split into the wake-up lines' and the frames'
// - the frames' being what the dry run's plan counts. The --log file holds the same.
TEST_F(ResultRecord, RecordsNameTheirUpgradeTheStationAndTheTags) {
  AddDevice("COM1");
  devsim::Options failing;
  failing.faults.stopAtEraseNth = 3;
  AddDevice("COM2", failing);
  const std::string hex = SmallHexFile();
  const std::string log = ports_.root() + "/tagged.jsonl";
  const ProgramRun run = RunProgram({"--port", "COM1", "--port", "COM2", "--hex", hex, "--json", "--log", log,
                                     "--station", "line 2 bench 3", "--tag", "lot=A12", "--tag", "serial=SN-0042"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  std::map<std::string, FlatJson> byPort;
  for (const FlatJson &e : JsonLines(run.out))
    if (JsonText(e, "event") == "result") byPort[JsonText(e, "port")] = e;
  ASSERT_EQ(byPort.size(), 2u) << run.out;
  const std::map<std::string, std::string> tags{{"lot", "A12"}, {"serial", "SN-0042"}};
  std::set<std::string> upgradeIds;
  for (const auto &[port, record] : byPort) {
    EXPECT_EQ(JsonText(record, "station"), "line 2 bench 3") << port;
    ASSERT_EQ(record.at("tags").kind, JsonValue::Kind::Strings) << port;
    EXPECT_EQ(record.at("tags").strings, tags) << port;
    EXPECT_TRUE(std::regex_match(JsonText(record, "upgrade_id"), std::regex("[0-9a-f]{32}"))) << port;
    upgradeIds.insert(JsonText(record, "upgrade_id"));
    EXPECT_EQ(JsonText(record, "run_id"), JsonText(byPort.begin()->second, "run_id"));
    EXPECT_NE(JsonText(record, "upgrade_id"), JsonText(record, "run_id"));
    EXPECT_EQ(JsonNumber(record, "bytes_sent"),
              JsonNumber(record, "wake_up_bytes_sent") + JsonNumber(record, "frame_bytes_sent")) << port;
  }
  EXPECT_EQ(upgradeIds.size(), 2u);
  const FlatJson &good = byPort["COM1"], &bad = byPort["COM2"];
  EXPECT_EQ(good.at("reason").kind, JsonValue::Kind::Null);
  EXPECT_EQ(JsonText(bad, "result"), "Programming error");
  EXPECT_TRUE(Contains(JsonText(bad, "reason"), "failed step: erase request 3 of 240")) << JsonText(bad, "reason");
  EXPECT_TRUE(Contains(JsonText(bad, "reason"), "run the upgrade again")) << JsonText(bad, "reason");
  EXPECT_EQ(JsonNumber(good, "line_repeats"), 0);
  EXPECT_FALSE(good.at("poor_line").boolean);
  // What the plan says of the same image: the frames' bytes without the wake-up lines.
  const ProgramRun plan = RunProgram({"--dry-run", "--hex", hex, "--json"});
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  const std::vector<FlatJson> planned = JsonLines(plan.out);
  ASSERT_FALSE(planned.empty());
  EXPECT_EQ(JsonNumber(good, "frame_bytes_sent"), JsonNumber(planned[0], "bytes_sent"));
  EXPECT_EQ(JsonNumber(good, "wake_up_bytes_sent"), JsonNumber(planned[0], "wake_up_bytes"));
  const std::string logged = ReadFile(log);
  EXPECT_EQ(recordcheck::RecordFaults(logged, true), "") << logged;
  EXPECT_TRUE(Contains(logged, "\"tags\":{\"lot\":\"A12\",\"serial\":\"SN-0042\"}")) << logged;

  // One port, no --station: the host name; a refused port's record says why too.
  ports_.Map("COM3", ports_.root() + "/no-such-device");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const ProgramRun one = RunProgram({"--port", "COM3", "--json"});
  const FlatJson refused = LastResult(one.out);
  EXPECT_EQ(JsonText(refused, "station"), host);
  EXPECT_TRUE(refused.at("tags").strings.empty());
  EXPECT_FALSE(JsonText(refused, "reason").empty());
}

// A --tag or --station the records could not carry as given is a usage error naming it,
// before anything is sent.
TEST_F(ResultRecord, BadTagsAndStationsAreUsageErrors) {
  devsim::VirtualDevice &device = AddDevice("COM1");
  const std::vector<std::vector<std::string>> cases{
      {"--tag", "lot"},          {"--tag", "=A12"},           {"--tag", "9lot=A12"},
      {"--tag", "lot number=1"}, {"--tag", "lot=A\n12"},      {"--tag", "lot=A", "--tag", "lot=B"},
      {"--tag", "l\xC3\xb6t=1"}, {"--tag", std::string(33, 'k') + "=1"}, {"--tag", "lot=" + std::string(257, 'v')},
      {"--station", ""},         {"--station", "a\tb"},       {"--station", "a", "--station", "b"},
      {"--tag"}};
  for (std::vector<std::string> args : cases) {
    const std::string shown = args.size() > 1 ? args[1] : args[0];
    args.insert(args.begin(), {"--port", "COM1"});
    const ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exitCode, 2) << shown << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, "--tag") || Contains(run.err, "--station")) << run.err;
  }
  EXPECT_EQ(device.GetSummary().wakeUpLines, 0u);
}

// An interrupt that comes once the upgrade has ended (here while the program writes the
// failure's lines to standard error, after its record) leaves the port's real result: the
// record, the exit code and the log say "Programming error", never "Interrupted" beside it.
TEST_F(ResultRecord, InterruptAfterTheUpgradeEndedKeepsItsResult) {
  devsim::Options failing;
  failing.faults.stopAtEraseNth = 2;
  AddDevice("COM7", failing);
  const std::string log = ports_.root() + "/ended.jsonl";
  CliRun run;
  run.args = {"--port", "COM7", "--json", "--quiet", "--log", log};
  bool held = false;
  run.whileStderrHeld = [&held](pid_t pid) {
    held = WaitUntilWritingToStderr(pid, 3000);
    kill(pid, SIGTERM);
  };
  const CliOutcome outcome = RunCliProcess(run);
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  const FlatJson result = LastResult(outcome.out);
  EXPECT_EQ(JsonText(result, "result"), "Programming error");
  EXPECT_FALSE(Contains(outcome.err, "interrupted")) << outcome.err;
  const std::string logged = ReadFile(log);
  EXPECT_EQ(recordcheck::RecordFaults(logged, true), "") << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_TRUE(Contains(logged, "\"result\":\"Programming error\"")) << logged;
}

// SIGTERM to a several-port run while it still reads its image (held at its first line to
// standard error, the --hex summary, before any port's process exists) ends it as an
// interrupt - exit code 130, not the system's 143 - with every port recorded as not started
// and no device touched.
TEST_F(ResultRecord, SeveralPortsSignalledBeforeAnyPortStartsEndAsInterrupted) {
  devsim::VirtualDevice &first = AddDevice("COM1");
  devsim::VirtualDevice &second = AddDevice("COM2");
  const std::string log = ports_.root() + "/early.jsonl";
  CliRun run;
  run.args = {"--port", "COM1", "--port", "COM2", "--hex", SmallHexFile(), "--json", "--log", log};
  bool held = false;
  run.whileStderrHeld = [&held](pid_t pid) {
    held = WaitUntilWritingToStderr(pid, 500);
    kill(pid, SIGTERM);
  };
  const CliOutcome outcome = RunCliProcess(run);
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome.exitCode, 130) << outcome.err;
  EXPECT_EQ(outcome.signal, 0);
  const std::vector<FlatJson> events = JsonLines(outcome.out);
  std::set<std::string> ports;
  for (const FlatJson &e : events) {
    if (JsonText(e, "event") != "result") continue;
    ports.insert(JsonText(e, "port"));
    EXPECT_EQ(JsonText(e, "result"), "Interrupted");
    EXPECT_TRUE(Contains(JsonText(e, "reason"), "nothing was sent")) << JsonText(e, "reason");
  }
  EXPECT_EQ(ports, (std::set<std::string>{"COM1", "COM2"})) << outcome.out;
  EXPECT_EQ(LinesWith(outcome.err, "not started, the run was interrupted first; nothing was sent").size(), 2u)
      << outcome.err;
  EXPECT_EQ(recordcheck::RecordFaults(ReadFile(log), true), "");
  EXPECT_EQ(first.GetSummary().wakeUpLines, 0u);
  EXPECT_EQ(second.GetSummary().wakeUpLines, 0u);
}

}  // namespace
