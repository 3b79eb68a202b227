// The console's parts that need no port: progress counted in exchanges, the JSON writer
// and reader, the image's CRC-32, the line-quality remark, the UTC time stamps and the USB
// facts in a Windows device instance id.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run/console_view.h"
#include "cli/run/help_text.h"
#include "image/crc32.h"
#include "cli/records/image_digest.h"
#include "cli/records/json_text.h"
#include "cli/watch/match_pattern.h"
#include "cli/watch/watch_rules.h"
#include "cli/run/printable.h"
#include "cli/run/progress.h"
#include "cli/records/run_report.h"
#include "tests/upgrade/test_support.h"
#include "upgrade/upgrade.h"
#include "link/usb_instance_id.h"

using namespace testsupport;

namespace {

// ---------------------------------------------------------------------------------------
// Progress: (table, exchanges ended) -> pass, pass percentage, whole percentage.
struct ProgressCase {
  const char *name;
  std::vector<Byte> table;
  int32_t exchangesDone;
  UpgradePass pass;
  int32_t passPercent;
  int32_t percent;
};

void PrintTo(const ProgressCase &c, std::ostream *out) { *out << c.name; }

// Two program-memory blocks (0x200, 0x208), 64 blank runs below 0x200 that send nothing,
// and one blank data-EEPROM block (sent by the data-EEPROM pass only): 1 + 240 + 2 + 1 + 1
// = 245 exchanges.
std::vector<Byte> SmallImage() {
  return Join({Consecutive(0x000, 512, 0x11), Consecutive(0x200, 16, 0x22), Blank(0xF00080, 8)});
}

const std::vector<ProgressCase> &ProgressCases() {
  static const std::vector<ProgressCase> cases{
      {"BeforeAnyExchange", SmallImage(), 0, UpgradePass::Version, 0, 0},
      {"VersionReplied", SmallImage(), 1, UpgradePass::Version, 100, 0},
      {"FirstErase", SmallImage(), 2, UpgradePass::Erase, 0, 0},
      {"HalfTheErases", SmallImage(), 121, UpgradePass::Erase, 50, 49},
      {"LastErase", SmallImage(), 241, UpgradePass::Erase, 100, 98},
      // The 64 runs below 0x200 send nothing and so count for nothing: the first block's
      // reply is half the pass.
      {"FirstBlock", SmallImage(), 242, UpgradePass::ProgramMemory, 50, 98},
      {"SecondBlock", SmallImage(), 243, UpgradePass::ProgramMemory, 100, 99},
      {"EepromBlock", SmallImage(), 244, UpgradePass::DataEeprom, 100, 99},
      {"ClosingReply", SmallImage(), 245, UpgradePass::Closing, 100, 100},
      {"BeyondTheEnd", SmallImage(), 300, UpgradePass::Closing, 100, 100},
      // An image without data-EEPROM blocks goes from program memory straight to closing.
      {"NoEepromBlockLastWrite", Consecutive(0x200, 8, 0x44), 242, UpgradePass::ProgramMemory, 100, 99},
      {"NoEepromBlockClosing", Consecutive(0x200, 8, 0x44), 243, UpgradePass::Closing, 100, 100},
      // An empty table: the erases and the closing request only.
      {"EmptyTableErases", {}, 200, UpgradePass::Erase, 82, 82},
      {"EmptyTableClosing", {}, 242, UpgradePass::Closing, 100, 100},
  };
  return cases;
}

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, CountsExchangesNotRuns) {
  const ProgressCase &c = GetParam();
  TableGuard guard;
  FillTable(c.table);
  const UpgradePlan plan = PlanUpgrade();
  const ProgressFigures f = ProgressAt(plan, c.exchangesDone);
  EXPECT_EQ(f.pass, c.pass) << PassName(f.pass);
  EXPECT_EQ(f.passPercent, c.passPercent);
  EXPECT_EQ(f.percent, c.percent);
  EXPECT_LE(f.exchangesDone, plan.exchanges);
}

INSTANTIATE_TEST_SUITE_P(Table, Progress, ::testing::ValuesIn(ProgressCases()),
                         [](const ::testing::TestParamInfo<ProgressCase> &info) { return std::string(info.param.name); });

// Over a whole upgrade the whole figure never goes back, stays below 100 until the last
// exchange, and reaches 100 with it; every pass shows 100 at its last exchange.
TEST(ProgressWalk, RisesToOneHundredOnlyWithTheLastExchange) {
  TableGuard guard;
  FillTable(SmallImage());
  const UpgradePlan plan = PlanUpgrade();
  ASSERT_EQ(plan.exchanges, 245);
  int last = -1;
  std::vector<UpgradePass> passesAtHundred;
  for (int32_t done = 0; done <= plan.exchanges; ++done) {
    const ProgressFigures f = ProgressAt(plan, done);
    EXPECT_GE(f.percent, last) << done;
    last = f.percent;
    if (done < plan.exchanges) {
      EXPECT_LT(f.percent, 100) << done;
    }
    const ProgressFigures next = ProgressAt(plan, done + 1);
    if (f.passPercent == 100 && (next.pass != f.pass || done == plan.exchanges)) passesAtHundred.push_back(f.pass);
  }
  EXPECT_EQ(last, 100);
  const std::vector<UpgradePass> all{UpgradePass::Version, UpgradePass::Erase, UpgradePass::ProgramMemory,
                                     UpgradePass::DataEeprom, UpgradePass::Closing};
  EXPECT_EQ(passesAtHundred, all);
}

// ---------------------------------------------------------------------------------------
// Plain lines: one at each new quarter of each pass, and one at least every 10 s while
// exchanges go on, also when no quarter is reached (a slow or repeating line).
TEST(PlainLines, QuartersAndAtLeastEveryTenSeconds) {
  const struct {
    double elapsed;
    UpgradePass pass;
    int32_t passPercent;
    int32_t exchangesDone;
    bool due;
  } steps[] = {
      {0.0, UpgradePass::Version, 0, 0, false},        // nothing has ended yet
      {3.0, UpgradePass::Version, 100, 1, true},       // a pass complete
      {3.1, UpgradePass::Erase, 0, 2, false},
      {3.5, UpgradePass::Erase, 24, 58, false},
      {3.6, UpgradePass::Erase, 25, 61, true},         // first quarter
      {3.7, UpgradePass::Erase, 26, 63, false},
      {12.0, UpgradePass::Erase, 40, 97, false},
      {13.6, UpgradePass::Erase, 45, 109, true},       // 10 s since the last line
      {14.0, UpgradePass::Erase, 49, 118, false},
      {14.1, UpgradePass::Erase, 50, 121, true},       // second quarter
      {24.0, UpgradePass::Erase, 50, 121, false},      // a repeat, 9.9 s on
      {24.2, UpgradePass::Erase, 50, 121, true},       // a repeat, 10.1 s on
      {24.3, UpgradePass::Erase, 100, 241, true},      // jumps straight to the fourth quarter
      {24.4, UpgradePass::ProgramMemory, 0, 242, false},
      {24.5, UpgradePass::ProgramMemory, 25, 536, true},  // a new pass's first quarter
      {24.6, UpgradePass::ProgramMemory, 25, 537, false},
  };
  PlainLinePacer pacer;
  for (const auto &step : steps) {
    ProgressNote note;
    note.elapsedSeconds = step.elapsed;
    note.figures.pass = step.pass;
    note.figures.passPercent = step.passPercent;
    note.figures.exchangesDone = step.exchangesDone;
    EXPECT_EQ(pacer.Due(note), step.due) << step.elapsed << " s, " << PassName(step.pass) << " " << step.passPercent;
  }
}

// A bar redrawn in place must not wrap: it is cut to the terminal's width less one.
TEST(PlainLines, BarFitsTheTerminal) {
  const std::string line(100, 'x');
  const struct {
    std::string line;
    int columns;
    size_t length;
  } cases[] = {{"short", 80, 5}, {line, 80, 79}, {line, 101, 100}, {line, 200, 100}, {line, 0, 20}, {line, 5, 20}};
  for (const auto &c : cases) EXPECT_EQ(FitToColumns(c.line, c.columns).size(), c.length) << c.columns;
}

// A bar redrawn in place fits the terminal whole, the time left at its end, from the widest
// figures an upgrade shows (the longest pass name, many repeats, an hour's times) down to a
// narrow terminal; where there is room, it is the bar and the figures as the plain lines
// give them.
TEST(PlainLines, BarLineFitsWithTheTimeLeft) {
  ProgressNote note;
  note.figures.percent = 100;
  note.figures.pass = UpgradePass::Closing;
  note.figures.passPercent = 100;
  note.repeats = 12345;
  note.elapsedSeconds = 3599;
  for (const double left : {3599.0, -1.0}) {
    note.leftSeconds = left;
    const std::string end = left < 0 ? "left ~?" : "left ~59:59";
    for (const std::string prefix : {"", "COM11  "}) {
      EXPECT_EQ(FitBarLine(prefix, note, 200, 24), prefix + "[" + std::string(24, '#') + "] " + FormatProgressFigures(note));
      for (const int columns : {120, 100, 80, 72, 60, 50, 40, 32, 28}) {
        const std::string line = FitBarLine(prefix, note, columns, 24);
        SCOPED_TRACE(std::to_string(columns) + " columns: " + line);
        EXPECT_LT(line.size(), static_cast<size_t>(columns));
        EXPECT_EQ(line.substr(0, prefix.size()), prefix);
        ASSERT_GE(line.size(), end.size());
        EXPECT_EQ(line.substr(line.size() - end.size()), end);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// JSON: what is written reads back the same, whatever bytes a string holds, and the
// reader refuses what is not one flat object.
struct QuoteCase {
  const char *name;
  std::string text;
  std::string quoted;
  std::string readBack;
};

void PrintTo(const QuoteCase &c, std::ostream *out) { *out << c.name; }

class JsonQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(JsonQuoting, EscapesAndReadsBack) {
  const QuoteCase &c = GetParam();
  EXPECT_EQ(JsonQuote(c.text), c.quoted);
  FlatJson object;
  ASSERT_EQ(ParseFlatJson(JsonObject().Add("port", c.text).Text(), object), 0);
  EXPECT_EQ(JsonText(object, "port"), c.readBack);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonQuoting,
    ::testing::Values(QuoteCase{"Plain", "COM1", "\"COM1\"", "COM1"},
                      QuoteCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
                      QuoteCase{"ControlCharacters", std::string("t\tn\nz\0x", 7), "\"t\\u0009n\\u000az\\u0000x\"",
                                std::string("t\tn\nz\0x", 7)},
                      QuoteCase{"Utf8Kept", "/dev/serial/by-id/usb-Gr\xC3\xBC\xC3\x9F" "e", "\"/dev/serial/by-id/usb-Gr\xC3\xBC\xC3\x9F" "e\"",
                                "/dev/serial/by-id/usb-Gr\xC3\xBC\xC3\x9F" "e"},
                      QuoteCase{"BadByteReplaced", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"", "a\xEF\xBF\xBD" "b"},
                      QuoteCase{"TruncatedSequenceReplaced", "a\xC3", "\"a\xEF\xBF\xBD\"", "a\xEF\xBF\xBD"},
                      QuoteCase{"OverlongReplaced", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"",
                                "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<QuoteCase> &info) { return std::string(info.param.name); });

TEST(JsonObjectText, HoldsEveryKindOfValue) {
  const std::string text = JsonObject()
                               .Add("event", "result")
                               .Add("exchanges", static_cast<uint64_t>(1435))
                               .Add("code", static_cast<int32_t>(-5))
                               .Add("duration_s", 20.1234)
                               .Add("ok", false)
                               .AddNull("reason")
                               .Add("step", static_cast<const char *>(nullptr))
                               .Text();
  EXPECT_EQ(text, "{\"event\":\"result\",\"exchanges\":1435,\"code\":-5,\"duration_s\":20.123,\"ok\":false,"
                  "\"reason\":null,\"step\":null}");
  FlatJson object;
  ASSERT_EQ(ParseFlatJson(text, object), 0);
  EXPECT_EQ(JsonNumber(object, "exchanges"), 1435);
  EXPECT_EQ(JsonNumber(object, "code"), -5);
  EXPECT_EQ(object.at("ok").kind, JsonValue::Kind::Bool);
  EXPECT_FALSE(object.at("ok").boolean);
  EXPECT_EQ(object.at("reason").kind, JsonValue::Kind::Null);
}

TEST(JsonReader, RefusesWhatIsNotOneFlatObject) {
  const std::vector<std::string> refused{
      "", "{", "[1]", "{\"a\":1", "{\"a\":1} x", "{\"a\":{\"b\":1}}", "{\"a\":[1]}", "{\"a\":\"\\q\"}",
      "{\"a\":\"x\ny\"}", "{a:1}", "{\"a\":}", "{\"a\":1,}", "{\"a\":\"\\ud800\"}", "{\"a\":tru}", "{\"a\":1e}"};
  for (const std::string &text : refused) {
    FlatJson object;
    EXPECT_EQ(ParseFlatJson(text, object), -1) << text;
  }
  FlatJson object;
  ASSERT_EQ(ParseFlatJson(" { \"a\" : \"\\u00e9\\ud83d\\ude00\" , \"b\" : true } ", object), 0);
  EXPECT_EQ(JsonText(object, "a"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(object.at("b").boolean);
}

// ---------------------------------------------------------------------------------------
TEST(ImageCrc, IsTheCommonCrc32) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(0, check), 0xCBF43926u);
  // Continued in two pieces, the same.
  const uint32_t first = Crc32(0, std::string_view(check).substr(0, 4));
  EXPECT_EQ(Crc32(first, std::string_view(check).substr(4)), 0xCBF43926u);
  EXPECT_EQ(Crc32Text(0x0000ABCDu), "0000abcd");
}

TEST(ImageCrc, ChangesWithAnAddressOrAValue) {
  TableGuard guard;
  FillTable(Consecutive(0x200, 8, 0x10));
  const uint32_t base = ImageCrc32();
  FillTable(Consecutive(0x208, 8, 0x10));
  EXPECT_NE(ImageCrc32(), base);
  FillTable(Consecutive(0x200, 8, 0x11));
  EXPECT_NE(ImageCrc32(), base);
  FillTable(Consecutive(0x200, 8, 0x10));
  EXPECT_EQ(ImageCrc32(), base);
}

TEST(LineQuality, NamedOnlyPastOnePercentOfTheExchanges) {
  const struct {
    uint64_t exchanges, repeats;
    const char *remark;
  } cases[] = {{1435, 0, ""}, {1435, 14, ""}, {1400, 14, ""}, {1400, 15, "line quality: 15 repeats"},
               {10, 1, "line quality: 1 repeats"}, {0, 0, ""}};
  for (const auto &c : cases) {
    LinkCounters counters;
    counters.exchanges = c.exchanges;
    counters.repeats = c.repeats;
    EXPECT_EQ(LineQualityRemark(counters), c.remark) << c.exchanges << " " << c.repeats;
  }
  // A failed run: the repeats of the exchange that failed are not the line's.
  const struct {
    uint64_t exchanges, repeats, failedExchangeRepeats;
    const char *remark;
  } failed[] = {{1, 3, 3, ""}, {12, 3, 3, ""}, {200, 18, 15, "line quality: 3 repeats"}, {300, 2, 5, ""}};
  for (const auto &c : failed) {
    LinkCounters counters;
    counters.exchanges = c.exchanges;
    counters.repeats = c.repeats;
    EXPECT_EQ(LineQualityRemark(counters, c.failedExchangeRepeats), c.remark) << c.exchanges << " " << c.repeats;
  }
}

TEST(IsoUtcTime, WritesUtcWithMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point when = sys_days{year{2026} / December / 15} + hours{9} + minutes{5} + seconds{7} +
                                        milliseconds{42};
  EXPECT_EQ(IsoUtc(when), "2026-12-15T09:05:07.042Z");
  EXPECT_EQ(IsoUtc(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

// Names from outside reach a terminal with their control characters written out, so that a
// name cannot break a line or send an escape sequence; text in UTF-8 stays as it is.
TEST(PrintableText, WritesControlCharactersOut) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"COM1", "COM1"},
      {"/dev/serial/by-id/usb-FTDI_A1B2-if00", "/dev/serial/by-id/usb-FTDI_A1B2-if00"},
      {"/tmp/a\nb", "/tmp/a\\nb"},
      {"/tmp/\x1b[2J\x1b]0;title\x07", "/tmp/\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\there\r", "tab\\there\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"/dev/Ger\xc3\xa4t", "/dev/Ger\xc3\xa4t"},  // U+00E4, kept
      {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b31m"},        // U+009B, a C1 control
      {"latin1\xe4", "latin1\\xe4"},                      // not UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},                 // a sequence cut short
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
  };
  for (const auto &c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.shown;
}

// ---------------------------------------------------------------------------------------
// The instance ids Windows gives USB serial adapters, as the Windows port listing reads them.
TEST(UsbInstanceId, GivesVendorProductAndSerialWhereTheIdHasThem) {
  const struct {
    const char *id;
    bool usb;
    const char *vendor, *product, *serial;
    bool interface;
  } cases[] = {
      {"USB\\VID_0403&PID_6001\\A1B2C3D4", true, "0403", "6001", "A1B2C3D4", false},
      {"USB\\VID_10C4&PID_EA60\\0001", true, "10c4", "ea60", "0001", false},
      {"usb\\vid_1a86&pid_7523\\5&1B2C3D4&0&2", true, "1a86", "7523", "", false},  // made up by Windows
      {"FTDIBUS\\VID_0403+PID_6015+DA00XYZA\\0000", true, "0403", "6015", "DA00XYZA", false},
      {"USB\\VID_2341&PID_0043&MI_00\\6&2F3A&0&0000", true, "2341", "0043", "", true},
      {"USB\\VID_2341&PID_0043&REV_0001\\85736323838351F0A1B2", true, "2341", "0043", "85736323838351F0A1B2", false},
      {"ACPI\\PNP0501\\1", false, "", "", "", false},
      {"USB\\VID_04&PID_6001\\X", false, "", "", "", false},
      {"USB\\VID_GGGG&PID_6001\\X", false, "", "", "", false},
      {"USB\\PID_6001\\X", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    UsbInstanceFacts facts;
    EXPECT_EQ(ParseUsbInstanceId(c.id, facts), c.usb);
    EXPECT_EQ(facts.vendor, c.vendor);
    EXPECT_EQ(facts.product, c.product);
    EXPECT_EQ(facts.serial, c.serial);
    EXPECT_EQ(facts.interface, c.interface);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// --match patterns: what fnmatch reads as meant passes, a set that never closes or a
// backslash that escapes nothing is named.

TEST(MatchPattern, TellsWellFormedFromMalformed) {
  for (const std::string good : {"usb-FTDI_*", "usb-[A-Z]*", "[]ab]", "[!]]", "a\\*", "[[:digit:]]*", "?", "[^x]"})
    EXPECT_EQ(MatchPatternProblem(good), "") << good;
  const std::vector<std::pair<std::string, std::string>> bad{
      {"[", "position 1"},        {"\\", "escapes nothing"}, {"[!", "position 1"},
      {"[]", "position 1"},       {"ab[cd", "position 3"},   {"[[:alpha:]", "never closed with ']'"},
      {"[[:alpha]", "never closed with ':]'"}};
  for (const auto &[pattern, said] : bad) {
    const std::string problem = MatchPatternProblem(pattern);
    EXPECT_NE(problem.find(said), std::string::npos) << pattern << ": " << problem;
  }
}

// ---------------------------------------------------------------------------------------
// The watch's decisions: its wildcard matching read as the C library's fnmatch reads it (the
// Windows watch has no fnmatch), a device's patterns, and which device is new.

TEST(WatchWildcard, MatchesAsFnmatchDoes) {
  const std::vector<std::string> patterns{
      "usb-FTDI_*",  "usb-*-if00-port0", "*",       "",          "?",          "a?c",        "usb-[A-Z]*",
      "[!a]*",       "[^u]*",            "[]ab]*",  "[!]]",      "a\\*",     "a\\?b",    "*[[:digit:]]",
      "[[:alpha:]]", "[[:upper:][:digit:]]*",       "[a-]*",     "[-a]*",      "x[a\\]]y", "[.]",
      "*.*",         "**a**",            "*/*",     "[[.a.]]*",  "[[=u=]]sb*", "[a-c-e]",    "[z-a]",
      "USB Serial Port (COM*)",          "*(COM2?)", "*\\(*",   "[",          "ab[c",       "[[:nosuch:]]"};
  const std::vector<std::string> names{"",
                                       "a",
                                       "]",
                                       "-",
                                       "abc",
                                       "a*",
                                       "ab",
                                       "a?b",
                                       "axb",
                                       "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
                                       "usb-Prolific_USB-Serial-if00-port0",
                                       "pci-0000:00:14.0-usb-0:2:1.0",
                                       "x]y",
                                       "x\\y",
                                       "dir/name.txt",
                                       "USB Serial Port (COM21)",
                                       "USB Serial Port (COM3)",
                                       "Communications Port (COM1)",
                                       "[",
                                       "ab[c",
                                       "b",
                                       "d",
                                       "7",
                                       "A7"};
  for (const std::string &pattern : patterns)
    for (const std::string &name : names)
      EXPECT_EQ(WildcardMatches(pattern, name), fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
          << "pattern '" << pattern << "' name '" << name << "'";
}

TEST(WatchMatch, UsbIdsInEitherCaseAndNamesByPattern) {
  const DeviceFacts ftdi{{"usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"}, "0403:6001"};
  const DeviceFacts described{{"USB Serial Port (COM6)", "USB Serial Port"}, "0403:6015"};
  const DeviceFacts bare{{}, ""};
  const struct {
    std::vector<std::string> patterns;
    const DeviceFacts &facts;
    bool matches;
  } cases[] = {
      {{}, bare, true},                                   // no pattern: every device
      {{"0403:6001"}, ftdi, true},                        // the USB ids
      {{"0403:6001"}, described, false},
      {{"0403:600F"}, ftdi, false},
      {{"0403:6015"}, described, true},
      {{"0403:60aB"}, DeviceFacts{{}, "0403:60ab"}, true},  // either letter case
      {{"0403:6001"}, bare, false},                       // not on USB
      {{"usb-FTDI_*"}, ftdi, true},                       // a name pattern
      {{"usb-FTDI_*"}, described, false},
      {{"USB Serial Port*"}, described, true},            // any of the names
      {{"USB Serial Port"}, described, true},
      {{"*"}, bare, false},                               // a pattern needs a name to match
      {{"nothing*", "0403:6015"}, described, true},       // any one pattern matches
      {{"nothing*", "0403:6001"}, described, false},
      {{"0403*"}, ftdi, false},                           // a wildcard is matched with names only
  };
  for (const auto &c : cases) {
    std::string said;
    for (const std::string &p : c.patterns) said += p + " ";
    EXPECT_EQ(DeviceMatches(c.patterns, c.facts), c.matches) << said;
  }
}

// A device appears once, under its best name, while any name leads to it; when none does it
// has gone, and when one leads to it again it appears again. Facts are asked of new devices
// only.
TEST(WatchPresence, EachDeviceAppearsOncePerComing) {
  DevicePresence presence;
  presence.Begin({{"COM1", "/dev/ttyS0", 0}, {"COM2", "", 0}});
  EXPECT_EQ(presence.Count(), 1u);
  std::vector<std::string> asked;
  const auto facts = [&](const std::string &key) {
    asked.push_back(key);
    return DeviceFacts{{key == "/dev/ttyUSB0" ? "usb-FTDI_x" : "other"}, ""};
  };
  const std::vector<std::string> patterns{"usb-FTDI_*"};
  const auto step = [&](const std::vector<SeenName> &seen) {
    std::vector<AppearedDevice> appeared;
    std::vector<PassedDevice> passed;
    presence.Update(seen, patterns, facts, appeared, passed);
    std::string out;
    for (const AppearedDevice &d : appeared) out += "+" + d.port + "=" + d.key + " ";
    for (const PassedDevice &d : passed) out += "-" + d.port + " ";
    return out;
  };
  // Two names of one new adapter: it appears once, under the better-ranked name.
  EXPECT_EQ(step({{"COM1", "/dev/ttyS0", 0},
                  {"/dev/serial/by-id/usb-FTDI_x", "/dev/ttyUSB0", 1},
                  {"COM3", "/dev/ttyUSB0", 0},
                  {"/dev/ttyACM0", "/dev/ttyACM0", 2}}),
            "+COM3=/dev/ttyUSB0 -/dev/ttyACM0 ");
  EXPECT_EQ(asked, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}));
  // Still there, one name fewer: nothing new, nothing asked.
  asked.clear();
  EXPECT_EQ(step({{"COM3", "/dev/ttyUSB0", 0}, {"/dev/ttyACM0", "/dev/ttyACM0", 2}}), "");
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(presence.Present("/dev/ttyUSB0"));
  EXPECT_FALSE(presence.Present("/dev/ttyS0"));  // gone without a word
  // Its last name leads nowhere: gone; back: it appears again.
  EXPECT_EQ(step({{"COM3", "", 0}}), "");
  EXPECT_FALSE(presence.Present("/dev/ttyUSB0"));
  EXPECT_EQ(step({{"COM3", "/dev/ttyUSB0", 0}}), "+COM3=/dev/ttyUSB0 ");
  // The one present at the start, gone and back, appears too.
  EXPECT_EQ(step({{"COM3", "/dev/ttyUSB0", 0}, {"COM1", "/dev/ttyS0", 0}}), "-COM1 ");
}

// ---------------------------------------------------------------------------------------
// The one help text: each platform's program describes the same options, in the same
// order, and nothing of the other platform.

// The options the text describes, in its order: the first word of each line "  --name".
std::vector<std::string> DescribedOptions(const std::string &text) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST(HelpText, BothPlatformsDescribeTheSameOptionsEachInItsOwnWords) {
  const std::string linux = HelpTextFor(HelpPlatform::Linux);
  const std::string windows = HelpTextFor(HelpPlatform::Windows);
  const std::vector<std::string> options{"--port",   "--watch",   "--match",   "--hex",  "--dry-run",
                                         "--json",   "--log",     "--log",     "--report", "--station",
                                         "--tag",    "--quiet",   "--verbose", "--list-ports", "--help",
                                         "--version", "--hex-from-stdin", "--run-id"};
  EXPECT_EQ(DescribedOptions(linux), options) << linux;
  EXPECT_EQ(DescribedOptions(windows), options) << windows;
  for (const std::string *text : {&linux, &windows}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind('#', 0), 0u) << line;
    for (const char *both : {"Usage: vantor2-cli --port", "vantor2-cli --watch [--match PATTERN ...]", "--since",
                             "Exit codes", "Wrong COM Settings", "Programming Succesfull", "130"})
      EXPECT_NE(text->find(both), std::string::npos) << both;
  }
  for (const char *own : {"/dev", "tty", "XDG", ".config", "dialout", "group", "SIGHUP", "SIGTERM", "symbolic link",
                          "ports folder", "udev", "by-id", "vantor2-cli(1)"})
    EXPECT_EQ(windows.find(own), std::string::npos) << own;
  for (const char *own : {"Device Manager", "%ERRORLEVEL%", "PowerShell", "COM256", "\\\\.\\", "(or NUL)",
                          "console window", "Ctrl-Break"})
    EXPECT_EQ(linux.find(own), std::string::npos) << own;
  EXPECT_NE(linux.find("--port NAME"), std::string::npos);
  EXPECT_NE(windows.find("--port COMn"), std::string::npos);
}
