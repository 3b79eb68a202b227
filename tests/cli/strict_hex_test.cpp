// vantor2-cli --hex against the virtual device: files the tool would read differently from
// what they say are refused before the port is opened (exit 2, the device sees nothing, the
// message names the line and the reason); files with only wrong checksums or no end record,
// the device's own image among them, install with warnings and a summary line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "image/crc32.h"
#include "cli/run/hex_file.h"
#include "tests/support/hex_record.h"
#include "image/image_table.h"
#include "image/regular_file.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace clitest;
using namespace testsupport;

namespace {

// One record with a correct checksum, with its line end.
std::string Rec(uint8_t type, uint16_t offset, const std::vector<uint8_t> &data) {
  return testsupport::HexRecordText(type, offset, data) + "\n";
}

// Data records at 0x0200 on: eight bytes each, values from 0x40 on.
std::vector<uint8_t> Bytes(int count) {
  std::vector<uint8_t> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint8_t>(0x40 + i));
  return v;
}
const std::string Block0 = Rec(0x00, 0x0200, Bytes(8));
const std::string Block1 = Rec(0x00, 0x0208, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8});
const std::string Upper0 = Rec(0x04, 0, {0x00, 0x00});
const std::string End = ":00000001FF\n";

std::string WrongChecksum(std::string record) {
  record[record.size() - 2] = record[record.size() - 2] == '0' ? '1' : '0';
  return record;
}

// Unreadable: a file the program may not read (it runs as nobody when the test is root).
// Huge: a sparse file one byte above the limit of what the tool reads.
enum class Kind { File, Fifo, Directory, CharacterDevice, FirmwareFile, Unreadable, Huge };

struct StrictCase {
  const char *name;
  Kind kind;
  std::string text;  // Kind::File
  int exitCode;
  std::vector<std::string> errHas;  // "@" stands for the file's path
  std::vector<std::string> outHas;
};

void PrintTo(const StrictCase &c, std::ostream *os) { *os << c.name; }

std::vector<StrictCase> Cases() {
  std::string cut = Block0 + Block1;
  cut.resize(Block0.size() + 20);
  std::string nul = Block0 + Block1 + End;
  nul[Block0.size() + 12] = '\0';
  const std::vector<std::string> sent{"nothing was sent"};
  const auto refusal = [&](std::string where) { return std::vector<std::string>{where, "nothing was sent"}; };
  return {
      {"OddByteCount", Kind::File, Block0 + Rec(0x00, 0x0208, Bytes(3)) + End, 2,
       refusal("@, line 2: the record holds an odd number of data bytes (3)"), {}},
      {"TwoExtendedRecordsInARow", Kind::File, Upper0 + Rec(0x04, 0, {0x00, 0x01}) + Block0 + End, 2,
       refusal("@, line 2: this line follows the extended linear address record of line 1"), {}},
      {"ExtendedRecordThenEnd", Kind::File, Block0 + Upper0 + End, 2,
       refusal("@, line 3: this line follows the extended linear address record of line 2 but is an end-of-file"),
       {}},
      {"DataAt0x30000", Kind::File, Block0 + Rec(0x04, 0, {0x00, 0x03}) + Rec(0x00, 0, Bytes(8)) + End, 2,
       refusal("@, line 3: the record's data starts at 0x030000"), {}},
      {"ExtendedSegmentRecord", Kind::File, Rec(0x02, 0, {0x10, 0x00}) + Block0 + End, 2,
       refusal("@, line 1: an extended segment address record"), {}},
      {"CutInTheMiddleOfALine", Kind::File, cut, 2, refusal("@, line 2: the file ends inside this record"), {}},
      {"NulInALine", Kind::File, nul, 2, refusal("@, line 2: the line holds a NUL byte at column 13"), {}},
      {"Fifo", Kind::Fifo, "", 2, refusal("@ is a FIFO (named pipe), not a regular file"), {}},
      {"Directory", Kind::Directory, "", 2, refusal("@ is a directory, not a regular file"), {}},
      {"CharacterDevice", Kind::CharacterDevice, "", 2, refusal("@ is a character device, not a regular file"), {}},
      {"Unreadable", Kind::Unreadable, Block0 + End, 2, refusal("cannot read @: Permission denied"), {}},
      {"Huge", Kind::Huge, "", 2, refusal("@ is larger than 32 MiB"), {}},
      {"NoDataAtAll", Kind::File, Upper0 + Rec(0x00, 0x0200, {}) + End, 2, refusal("@: the file holds no data bytes"), {}},
      {"WrongChecksumOnly", Kind::File, Block0 + WrongChecksum(Block1) + End, 0,
       {"warning: @: 1 of 3 records have a checksum that does not match their bytes (the first on line 2)"},
       {"@: 3 records (2 data), 16 data bytes at 0x000200-0x00020F; CRC-32 of the file's bytes", "warnings: 1",
        "Programming Succesfull"}},
      {"NoEndRecord", Kind::File, Block0 + Block1, 0, {"warning: @ has no end-of-file record"},
       {"@: 2 records (2 data), 16 data bytes at 0x000200-0x00020F", "warnings: 1", "Programming Succesfull"}},
      {"TheEmbeddedImagesOwnFile", Kind::FirmwareFile, "", 0,
       {"warning: @: 573 of 2067 records have a checksum", "warning: @ has no end-of-file record",
        "warning: @: 512 data bytes at 0x000000-0x0001FF lie below 0x200, the bootloader's area, which the upgrade "
        "never writes (all of them 0xFF)",
        "warning: @: 128 data bytes at 0xF00000-0xF0007F lie in 0xF00000-0xF0007F, the lower half of the data "
        "EEPROM, which the data-EEPROM pass never writes (52 of them not 0xFF)"},
       {"@: 2067 records (2064 data), 33024 data bytes at 0x000000-0x007FFF, 0xF00000-0xF000FF", "warnings: 4",
        "Programming Succesfull"}},
      // Installed, but the data EEPROM's lower half only as program-memory writes, which this
      // device does not store: said, with the count and range.
      {"DataInTheLowerEepromHalf", Kind::File,
       Block0 + Rec(0x04, 0, {0x00, 0xF0}) + Rec(0x00, 0x0000, std::vector<uint8_t>(8, 0xFF)) +
           Rec(0x00, 0x0010, Bytes(8)) + Rec(0x00, 0x0080, Bytes(8)) + End,
       0,
       {"warning: @: 16 data bytes at 0xF00000-0xF00017 lie in 0xF00000-0xF0007F, the lower half of the data "
        "EEPROM, which the data-EEPROM pass never writes (8 of them not 0xFF); the program-memory pass sends their "
        "blocks that are not all 0xFF as program-memory writes at 0xF000xx, which a bootloader that keeps this half "
        "for the device's own data does not store"},
       {"warnings: 1", "Programming Succesfull"}},
      {"DataInTheUpperEepromHalfOnly", Kind::File, Block0 + Rec(0x04, 0, {0x00, 0xF0}) + Rec(0x00, 0x0080, Bytes(8)) + End,
       0, {}, {"Programming Succesfull"}},
      // Installed, but not the bytes below 0x200: said, with their count and range.
      {"DataBelow200", Kind::File, Rec(0x00, 0x0100, Bytes(8)) + Rec(0x00, 0x01F8, {0xFF, 0xFF, 0x01, 0xFF}) + Block0 + End,
       0,
       {"warning: @: 12 data bytes at 0x000100-0x0001FB lie below 0x200, the bootloader's area, which the upgrade "
        "never writes (9 of them not 0xFF); the device keeps what it holds there"},
       {"@: 4 records (3 data), 20 data bytes at 0x000100-0x000107, 0x0001F8-0x0001FB, 0x000200-0x000207",
        "warnings: 1",
        "Programming Succesfull"}},
  };
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes a text's data records carry, by address (the cases' files are plain).
std::map<uint32_t, uint8_t> DataBytes(const std::string &text) {
  std::map<uint32_t, uint8_t> bytes;
  uint32_t upper = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    const auto byteAt = [&](size_t k) { return static_cast<uint32_t>(std::stoul(line.substr(1 + 2 * k, 2), nullptr, 16)); };
    const uint32_t count = byteAt(0), offset = byteAt(1) << 8 | byteAt(2), type = byteAt(3);
    if (type == 4) upper = (byteAt(4) << 8 | byteAt(5)) << 16;
    if (type != 0) continue;
    for (uint32_t k = 0; k < count; ++k) bytes[upper + offset + k] = static_cast<uint8_t>(byteAt(4 + k));
  }
  return bytes;
}

class CliStrictHex : public ::testing::TestWithParam<StrictCase> {};

TEST_P(CliStrictHex, ExitsWithTheCodeAndSaysWhy) {
  const StrictCase &c = GetParam();
  PortMap ports;
  devsim::VirtualDevice device(devsim::Options{});
  ASSERT_TRUE(device.Start()) << device.Error();
  ports.Map("COM7", device.PortPath());

  std::string path = ports.root() + "/image.hex";
  switch (c.kind) {
  case Kind::File: std::ofstream(path, std::ios::binary) << c.text; break;
  case Kind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
  case Kind::Directory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
  case Kind::CharacterDevice: path = "/dev/null"; break;
  case Kind::FirmwareFile: path = VANTOR2_FIRMWARE_HEX; break;
  case Kind::Huge:
    std::ofstream(path, std::ios::binary) << Block0;
    ASSERT_EQ(truncate(path.c_str(), (32 << 20) + 1), 0);
    break;
  case Kind::Unreadable:
    std::ofstream(path, std::ios::binary) << c.text;
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    break;
  }
  const auto named = [&](std::string part) {
    for (size_t at; (at = part.find('@')) != std::string::npos;) part.replace(at, 1, path);
    return part;
  };

  CliRun run;
  run.args = {"--port", "COM7", "--hex", path};
  if (c.kind == Kind::Unreadable && getuid() == 0) run.user = 65534;
  const CliOutcome o = RunCliProcess(run);
  if (!o.notRun.empty()) GTEST_SKIP() << "cannot run the program as another user: " << o.notRun;
  EXPECT_EQ(o.exitCode, c.exitCode) << o.out << o.err;
  for (const std::string &part : c.errHas) EXPECT_TRUE(Contains(o.err, named(part))) << named(part) << "\n" << o.err;
  for (const std::string &part : c.outHas) EXPECT_TRUE(Contains(o.out, named(part))) << named(part) << "\n" << o.out;

  if (c.exitCode != 0) {
    // Refused before the port was opened: the device saw nothing at all.
    EXPECT_TRUE(o.out.empty()) << o.out;
    EXPECT_EQ(CountLines(o.err), 1) << o.err;
    EXPECT_TRUE(device.Transcript().empty());
    return;
  }
  const std::string text = c.kind == Kind::FirmwareFile ? ReadFile(path) : c.text;
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(text));
  EXPECT_TRUE(Contains(o.out, std::string("CRC-32 of the file's bytes ") + crc)) << o.out;
  ASSERT_TRUE(device.WaitForClosingRequest(2000));
  // Every byte the upgrade writes (program memory 0x200 on, not blank; EEPROM 0xF00080 on)
  // is in the device as the file says.
  const std::vector<uint8_t> program = device.ProgramMemory();
  const std::vector<uint8_t> eeprom = device.Eeprom();
  int compared = 0;
  // The lower half of the data EEPROM is warned about exactly when the file has data there,
  // and this device keeps what it held there.
  const std::vector<uint8_t> eepromBefore = device.InitialEeprom();
  bool lowerHalf = false;
  for (const auto &[address, value] : DataBytes(text)) {
    if (address < 0xF00000 || address > 0xF0007F) continue;
    lowerHalf = true;
    EXPECT_EQ(eeprom.at(address & 0xFF), eepromBefore.at(address & 0xFF)) << std::hex << address;
  }
  EXPECT_EQ(Contains(o.err, "lie in 0xF00000-0xF0007F"), lowerHalf) << o.err;
  for (const auto &[address, value] : DataBytes(text)) {
    if (address >= 0x200 && address < 0x2630) {
      EXPECT_EQ(program.at(address), value) << std::hex << address;
      ++compared;
    } else if (address >= 0xF00080 && address <= 0xF000FF) {
      EXPECT_EQ(eeprom.at(address & 0xFF), value) << std::hex << address;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CliStrictHex, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs of white space as one space: the README wraps its lines.
std::string OneLine(const std::string &text) {
  std::string line;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (line.empty() || line.back() == ' ')) continue;
    line += space ? ' ' : c;
  }
  return line;
}

// What the README says the built-in image's own file is warned about for the data EEPROM's
// lower half is the warning the console gives, word for word.
TEST(CliHexWarnings, TheBuiltInImagesLowerEepromWarningIsTheReadmes) {
  CliRun run;
  run.args = {"--dry-run", "--hex", VANTOR2_FIRMWARE_HEX};
  const CliOutcome o = RunCliProcess(run);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const std::string prefix = std::string("vantor2-cli: warning: ") + VANTOR2_FIRMWARE_HEX + ": ";
  std::string warning;
  for (size_t at = o.err.find(prefix); at != std::string::npos; at = o.err.find(prefix, at + 1)) {
    const std::string line = o.err.substr(at + prefix.size(), o.err.find('\n', at) - at - prefix.size());
    if (Contains(line, "lie in 0xF00000-0xF0007F")) warning = line;
  }
  ASSERT_FALSE(warning.empty()) << o.err;
  EXPECT_TRUE(Contains(OneLine(ReadFile(VANTOR2_README)), warning)) << warning;
}

}  // namespace

namespace {

// A --hex file that a build or a copy is still writing while the console reads it: read once
// into memory, it would hold the start of one image and the rest of another, or the start
// of a file that goes on growing. The test makes the change after the first chunk of the
// reading. The file is refused, the table left empty.
TEST(CliChangingHexFile, IsRefusedWhenItChangesWhileItIsRead) {
  const std::string first = FirmwareLikeText(0x11);
  const std::string second = FirmwareLikeText(0x22);
  ASSERT_EQ(first.size(), second.size());
  const size_t cut = first.find('\n', 70000) + 1;  // beyond the first chunk, at a line end
  PortMap scratch;
  const std::string path = scratch.root() + "/image.hex";
  const struct {
    const char *name;
    std::string before;
    std::function<void()> change;
  } cases[] = {
      {"RewrittenInPlace", first,
       [&] {
         const int fd = open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
         close(fd);
       }},
      {"GrowsAsACopyArrives", first.substr(0, cut),
       [&] { std::ofstream(path, std::ios::binary | std::ios::app) << first.substr(cut); }},
  };
  TableGuard guard;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.before;
    bool changed = false;
    SetRegularFileReadStep([&](size_t) {
      if (!changed) c.change();
      changed = true;
    });
    HexFileReport report;
    EXPECT_EQ(LoadHexFileStrictly(path, report), -1);
    SetRegularFileReadStep({});
    EXPECT_TRUE(changed);
    EXPECT_EQ(report.problem, path + " changed while it was read (a build or a copy still writing it?); run the "
                                     "upgrade again once the file is complete");
    EXPECT_EQ(ImageTable.RecordCount, 0);
  }

  // Left alone, the same file loads.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << first;
  HexFileReport report;
  EXPECT_EQ(LoadHexFileStrictly(path, report), 0) << report.problem;
  EXPECT_EQ(ImageTable.RecordCount, 0x8000 + 0x100);
}

}  // namespace
