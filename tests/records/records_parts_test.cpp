// The parts of --log odbc:... that need no database: the connection string (the password
// never shown, never taken from the command line), the record's fields as the columns take
// them, and the program's column list against each shipped SQL file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli/records/connection_string.h"
#include "cli/records/record_columns.h"
#include "cli/records/record_fields.h"
#include "cli/records/record_report.h"

namespace {

// The cases pin down how a key and its value are delimited. The key is matched whatever its case
// and with spaces around it. A value in braces runs to its closing brace, with }} inside standing
// for one }, so the semicolon in {a;b}}c} does not end the password and leave "b}}c}" on show.
// PWDFILE is a key of its own, and its path stays readable.
TEST(ConnectionText, PasswordsAreMaskedWhereverTheyStand) {
  const struct {
    const char *given, *shown;
  } cases[] = {
      {"DSN=line;UID=op;PWD=s3cret", "DSN=line;UID=op;PWD=***"},
      {"DSN=line;pwd={a;b}}c};UID=op", "DSN=line;pwd=***;UID=op"},
      {"Driver={PostgreSQL Unicode};Password=s3cret", "Driver={PostgreSQL Unicode};Password=***"},
      {"DSN=line; PWD = s3cret ;", "DSN=line; PWD =***;"},
      {"PWD=s3cret", "PWD=***"},
      {"DSN=line;PWDFILE=/etc/line.pw", "DSN=line;PWDFILE=/etc/line.pw"},
  };
  for (const auto &c : cases) EXPECT_EQ(MaskedConnection(c.given), c.shown) << c.given;
}

TEST(ConnectionText, ThePasswordComesFromAFileOrTheEnvironmentNeverTheString) {
  char folder[] = "/tmp/vantor2-conn-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/pw";
  // The password is the file's first line without its \r\n. Its semicolon and brace make the
  // driver's string quote it: the value goes in braces and the } is doubled, which gives
  // PWD={from;file}}}.
  std::ofstream(file) << "from;file}\r\nsecond line\n";
  setenv("VANTOR2_PARTS_PW", "from-env", 1);
  const struct {
    std::string given;
    int result;
    std::string driver, password;
  } cases[] = {
      {"DSN=line;PWDFILE=" + file, 0, "DSN=line;PWD={from;file}}};", "from;file}"},
      {"DSN=line;UID=op;PWDENV=VANTOR2_PARTS_PW", 0, "DSN=line;UID=op;PWD=from-env;", "from-env"},
      {"DSN=line", 0, "DSN=line;", ""},
      {"DSN=line;PWD=s3cret", -1, "", ""},
      {"DSN=line;password={s3cret}", -1, "", ""},
      {"DSN=line;PWDFILE=" + std::string(folder) + "/none", -1, "", ""},
      {"DSN=line;PWDENV=VANTOR2_PARTS_NOT_SET", -1, "", ""},
      {"DSN=line;UID={op", -1, "", ""},
  };
  for (const auto &c : cases) {
    std::string driver, password, problem;
    EXPECT_EQ(DriverConnection(c.given, driver, password, problem), c.result) << c.given;
    // A refused string has no output to compare, so its row leaves both texts empty. What counts
    // is that a reason is given and that it does not repeat the password it refuses.
    if (c.result != 0) {
      EXPECT_FALSE(problem.empty());
      EXPECT_EQ(problem.find("s3cret"), std::string::npos) << problem;
      continue;
    }
    EXPECT_EQ(driver, c.driver) << c.given;
    EXPECT_EQ(password, c.password) << c.given;
  }
  // The variable has to outlast the loop, since DriverConnection looks it up on each call; it is
  // removed here so that later tests in this process do not inherit it.
  unsetenv("VANTOR2_PARTS_PW");
  EXPECT_EQ(MaskSecret("driver said: login for op with from-env failed", "from-env"),
            "driver said: login for op with *** failed");
  // The secret "x" does occur in "expired", yet the message comes back whole: masking so short a
  // secret would cut up ordinary words and hide nothing useful.
  EXPECT_EQ(MaskSecret("timeout expired", "x"), "timeout expired");
  std::remove(file.c_str());
  // rmdir takes an empty folder, so the password file has to go first.
  rmdir(folder);
}

TEST(RecordText, FieldsAreReadAsTheColumnsTakeThem) {
  const std::string line =
      R"({"event":"result","port":"CO\u004d1 \"x\"","ok":true,"code":null,"duration_s":3.25,)"
      R"("tags":{"line":"A","shift":"2"},"list":[1,{"a":[]}],"upgrade_id":"0123456789abcdef0123456789abcdef"})"
      "\n";
  RecordFields fields;
  // The line break that ends a record is accepted here, while other text after the closing brace,
  // as in the bad lines below, makes the read fail.
  ASSERT_EQ(ReadRecordFields(line, fields), 0);
  ASSERT_NE(fields.Find("port"), nullptr);
  EXPECT_EQ(fields.Find("port")->text, "COM1 \"x\"");
  EXPECT_EQ(fields.Find("ok")->kind, RecordField::Kind::Bool);
  EXPECT_TRUE(fields.Find("ok")->boolean);
  // A field that is present with null is still found, with a kind of its own, so it can be told
  // from a field the record lacks.
  EXPECT_EQ(fields.Find("code")->kind, RecordField::Kind::Null);
  EXPECT_EQ(fields.Find("duration_s")->text, "3.25");
  EXPECT_EQ(fields.Find("tags")->kind, RecordField::Kind::Json);
  // A nested object is kept as its JSON text, not split into fields.
  EXPECT_EQ(fields.Find("tags")->text, R"({"line":"A","shift":"2"})");
  EXPECT_EQ(RecordKey(line, fields), "0123456789abcdef0123456789abcdef");

  // In order: nothing at all, an object left open, a trailing comma, a misspelt literal, an
  // unknown escape, text after the object, an array at the top, and an inner object that closes
  // while the outer one does not.
  for (const char *bad : {"", "{", R"({"a":1,})", R"({"a":tru})", R"({"a":"\x"})", R"({"a":1} x)", R"(["a"])",
                          R"({"a":{"b":1})"}) {
    RecordFields ignored;
    EXPECT_EQ(ReadRecordFields(bad, ignored), -1) << bad;
  }
}

// A record without an upgrade_id is keyed by its own text: the same line, the same key;
// another line, another.
TEST(RecordText, ARecordWithoutUpgradeIdIsKeyedByItsText) {
  const std::string a = R"({"event":"result","port":"COM1","end_time":"2026-01-01T00:00:00.000Z"})";
  const std::string b = R"({"event":"result","port":"COM1","end_time":"2026-01-01T00:00:00.001Z"})";
  RecordFields fa, fb;
  ASSERT_EQ(ReadRecordFields(a, fa), 0);
  ASSERT_EQ(ReadRecordFields(b, fb), 0);
  // The line break is left out of the key, so a record gets the same key whether or not its reader
  // stripped the line end.
  EXPECT_EQ(RecordKey(a, fa), RecordKey(a + "\n", fa));
  EXPECT_NE(RecordKey(a, fa), RecordKey(b, fb));
  // The derived key has the same shape as the upgrade_id in the test above, 32 lowercase hex
  // digits.
  EXPECT_TRUE(std::regex_match(RecordKey(a, fa), std::regex("[0-9a-f]{32}")));
}

// The columns the program inserts are exactly the columns each shipped SQL file creates.
TEST(RecordTableFiles, EachSqlFileHasTheColumnsTheProgramInserts) {
  std::set<std::string> program;
  for (const RecordColumn &c : RecordColumns()) program.insert(c.name);
  // A set drops repeats, so equal sizes prove that no column is listed twice.
  EXPECT_EQ(program.size(), RecordColumns().size());
  for (const char *path : {VANTOR2_POSTGRESQL_SQL, VANTOR2_SQLITE_SQL, VANTOR2_SQLSERVER_SQL}) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string sql = text.str();
    std::smatch body;
    // The body may hold no semicolon, even in an SQL comment, and its closing parenthesis must
    // start a line; otherwise the match fails.
    ASSERT_TRUE(std::regex_search(sql, body, std::regex(R"(CREATE TABLE vantor2_results \(([^;]*)\n\);)"))) << path;
    std::set<std::string> created;
    std::istringstream lines(body[1].str());
    for (std::string line; std::getline(lines, line);) {
      std::smatch name;
      // A column line is indented and starts with a lowercase name followed by a space. Lines
      // starting with capitals, such as a PRIMARY KEY clause, are passed over.
      if (std::regex_search(line, name, std::regex(R"(^\s+([a-z_0-9]+)\s)"))) created.insert(name[1]);
    }
    EXPECT_EQ(created, program) << path;
  }
}

TEST(RecordReport, TheWindowStartsWhereSinceSays) {
  // A fixed midnight makes the relative windows exact: 90m back from it is 22:30 the day before. A
  // number needs its unit, a date alone means midnight UTC, and a time of day needs its Z.
  const long long now = 1766102400000LL;  // 2025-12-19T00:00:00.000Z
  const struct {
    const char *given;
    int result;
    const char *start;
  } cases[] = {
      {"24h", 0, "2025-12-18T00:00:00.000Z"},  {"90m", 0, "2025-12-18T22:30:00.000Z"},
      {"7d", 0, "2025-12-12T00:00:00.000Z"},   {"2026-01-02", 0, "2026-01-02T00:00:00.000Z"},
      {"2026-01-02T08:05Z", 0, "2026-01-02T08:05:00.000Z"}, {"2026-01-02T08:05:09Z", 0, "2026-01-02T08:05:09.000Z"},
      {"", -1, ""}, {"24", -1, ""}, {"-1h", -1, ""}, {"2026-13-01", -1, ""}, {"2026-01-02T08:05", -1, ""},
      {"yesterday", -1, ""},
  };
  for (const auto &c : cases) {
    std::string iso, problem;
    EXPECT_EQ(ReportSince(c.given, now, iso, problem), c.result) << c.given;
    if (c.result == 0) EXPECT_EQ(iso, c.start) << c.given;
  }
}

// The figures of a small log: the window, the groups, the failures and the median.
TEST(RecordReport, AFileIsCountedByResultStationAndPort) {
  char path[] = "/tmp/vantor2-report-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // station and step go into the JSON without added quotes, so a caller passes either null or a
  // string with its own quotes.
  const auto record = [](const char *port, const char *station, const char *result, const char *step, double seconds,
                         const char *start) {
    char line[512];
    std::snprintf(line, sizeof line,
                  R"({"event":"result","port":"%s","station":%s,"result":"%s","failed_step":%s,"reason":null,)"
                  R"("duration_s":%.3f,"start_time":"%s"})",
                  port, station, result, step, seconds, start);
    return std::string(line) + "\n";
  };
  std::ofstream(path) << record("COM1", R"("A")", "Programming Succesfull", "null", 30, "2026-01-02T10:00:00.000Z")
                      << record("COM2", R"("A")", "Programming error", R"("erase")", 4, "2026-01-02T10:01:00.000Z")
                      << record("COM1", R"("B")", "Programming Succesfull", "null", 10, "2026-01-02T10:02:00.000Z")
                      << record("COM1", "null", "Programming Succesfull", "null", 20, "2026-01-02T11:00:00.000Z")
                      << record("COM3", R"("B")", "Programming error", R"("erase")", 5, "2026-01-02T11:00:01.000Z")
                      << record("COM9", R"("A")", "Programming error", R"("erase")", 1, "2026-01-01T00:00:00.000Z")
                      << "not a record\n";
  ReportFigures f;
  std::string problem;
  ASSERT_EQ(ReportFromFile(path, "2026-01-02T00:00:00.000Z", f, problem), 0) << problem;
  std::remove(path);
  // Six records are written, but COM9's starts a day before the window, which leaves five.
  EXPECT_EQ(f.upgrades, 5);
  // These records carry no "ok" field, so success is told from the result text.
  EXPECT_EQ(f.succeeded, 3);
  // The broken line has no start time to hold against the window, and is counted all the same.
  EXPECT_EQ(f.unreadable, 1);
  ASSERT_EQ(f.byResult.size(), 2u);
  EXPECT_EQ(f.byResult[0].name, "Programming Succesfull");
  ASSERT_EQ(f.byPort.size(), 3u);
  EXPECT_EQ(f.byPort[0].name, "COM1");
  EXPECT_EQ(f.byPort[0].upgrades, 3);
  EXPECT_EQ(f.byPort[0].succeeded, 3);
  ASSERT_EQ(f.byStation.size(), 3u);  // A, B and none
  // The record whose station is null gets a group with an empty name, after A and B.
  EXPECT_EQ(f.byStation[2].name, "");
  // COM2 and COM3 failed at different stations but with the same result, step and reason, so they
  // form one group of two.
  ASSERT_EQ(f.failures.size(), 1u);
  EXPECT_EQ(f.failures[0].step, "erase");
  EXPECT_EQ(f.failures[0].upgrades, 2);
  // The durations come out sorted, though written as 30, 10, 20, and the failures' 4 and 5 seconds
  // are left out. The middle one gives the median of 20.0 below.
  EXPECT_EQ(f.okDurations, (std::vector<double>{10, 20, 30}));
  EXPECT_TRUE(ReportText(f).find("Median duration of a successful upgrade: 20.0 s") != std::string::npos)
      << ReportText(f);
}

}  // namespace
