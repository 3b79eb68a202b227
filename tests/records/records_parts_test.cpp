// The parts of --log odbc:... that need no database: the connection string (the password
// never shown, never taken from the command line), the record's fields as the columns take
// them, and the program's column list against each shipped SQL file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "connection_string.h"
#include "record_columns.h"
#include "record_fields.h"

namespace {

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
    if (c.result != 0) {
      EXPECT_FALSE(problem.empty());
      EXPECT_EQ(problem.find("s3cret"), std::string::npos) << problem;
      continue;
    }
    EXPECT_EQ(driver, c.driver) << c.given;
    EXPECT_EQ(password, c.password) << c.given;
  }
  unsetenv("VANTOR2_PARTS_PW");
  EXPECT_EQ(MaskSecret("driver said: login for op with from-env failed", "from-env"),
            "driver said: login for op with *** failed");
  std::remove(file.c_str());
  rmdir(folder);
}

TEST(RecordText, FieldsAreReadAsTheColumnsTakeThem) {
  const std::string line =
      R"({"event":"result","port":"CO\u004d1 \"x\"","ok":true,"code":null,"duration_s":3.25,)"
      R"("tags":{"line":"A","shift":"2"},"list":[1,{"a":[]}],"upgrade_id":"0123456789abcdef0123456789abcdef"})"
      "\n";
  RecordFields fields;
  ASSERT_EQ(ReadRecordFields(line, fields), 0);
  ASSERT_NE(fields.Find("port"), nullptr);
  EXPECT_EQ(fields.Find("port")->text, "COM1 \"x\"");
  EXPECT_EQ(fields.Find("ok")->kind, RecordField::Kind::Bool);
  EXPECT_TRUE(fields.Find("ok")->boolean);
  EXPECT_EQ(fields.Find("code")->kind, RecordField::Kind::Null);
  EXPECT_EQ(fields.Find("duration_s")->text, "3.25");
  EXPECT_EQ(fields.Find("tags")->kind, RecordField::Kind::Json);
  EXPECT_EQ(fields.Find("tags")->text, R"({"line":"A","shift":"2"})");
  EXPECT_EQ(RecordKey(line, fields), "0123456789abcdef0123456789abcdef");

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
  EXPECT_EQ(RecordKey(a, fa), RecordKey(a + "\n", fa));
  EXPECT_NE(RecordKey(a, fa), RecordKey(b, fb));
  EXPECT_TRUE(std::regex_match(RecordKey(a, fa), std::regex("[0-9a-f]{32}")));
}

// The columns the program inserts are exactly the columns each shipped SQL file creates.
TEST(RecordTableFiles, EachSqlFileHasTheColumnsTheProgramInserts) {
  std::set<std::string> program;
  for (const RecordColumn &c : RecordColumns()) program.insert(c.name);
  EXPECT_EQ(program.size(), RecordColumns().size());
  for (const char *path : {VANTOR2_POSTGRESQL_SQL, VANTOR2_SQLITE_SQL, VANTOR2_SQLSERVER_SQL}) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string sql = text.str();
    std::smatch body;
    ASSERT_TRUE(std::regex_search(sql, body, std::regex(R"(CREATE TABLE vantor2_results \(([^;]*)\n\);)"))) << path;
    std::set<std::string> created;
    std::istringstream lines(body[1].str());
    for (std::string line; std::getline(lines, line);) {
      std::smatch name;
      if (std::regex_search(line, name, std::regex(R"(^\s+([a-z_0-9]+)\s)"))) created.insert(name[1]);
    }
    EXPECT_EQ(created, program) << path;
  }
}

}  // namespace
