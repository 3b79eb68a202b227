// The result record as the program writes it against virtual devices: the image's CRC-32 is
// the figure the --hex summary prints, an interrupted record keeps how far the upgrade got,
// and --log appends whole records, one line each, also when several stations append to
// one file at once. Every record is checked with python's json module and validated
// against the installed JSON Schema (JsonLines, record_check.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "crc32.h"
#include "hex_record.h"
#include "program_run.h"
#include "record_check.h"
#include "test_support.h"
#include "virtual_device.h"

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

}  // namespace
