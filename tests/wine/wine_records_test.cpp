// vantor2-cli.exe under Wine with --log odbc:...: Wine's odbc32 hands the calls to the
// host's unixODBC and its PostgreSQL driver, so the Windows program's records reach the
// same PostgreSQL 15 server the Linux suite uses (started here, once, for this case).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <string>

#include "tests/records/database_server.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "cli/records/json_text.h"
#include "tests/upgrade/test_support.h"
#include "tests/wine/wine_fixture.h"
#include "tests/wine/wine_support.h"

using namespace winetest;

namespace {

using WineRecords = WineTest;

TEST_F(WineRecords, AnUpgradeUnderWineLandsInPostgreSQLOnce) {
  recordstest::DatabaseServer server;
  if (const std::string why = server.Start(); !why.empty()) {
    server.Remove();
    GTEST_SKIP() << "no PostgreSQL server: " << why;
  }
  ImageTable.RecordCount = 0;
  ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
  StartDevice(devsim::Options{}, 5);
  // The server's socket folder is a Linux path the host's driver reads as it is; the
  // password file is opened by the Windows program, by its Z: name.
  const std::string log = "odbc:Driver=PostgreSQL Unicode;Servername=" + server.Folder() +
                          ";Database=line;UID=line;PWDFILE=" + WindowsPath(server.PasswordFile());
  const Outcome o = RunWine(Env("VANTOR2_WIN_CLI"), {"--port", "COM5", "--json", "--log", log});
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  ASSERT_TRUE(device_->WaitForClosingRequest(2000));
  int wrong = 0;
  testsupport::CompareImageWithMemory(device_->ProgramMemory(), device_->Eeprom(), wrong);
  EXPECT_EQ(wrong, 0);
  // The table holds the result line the program wrote, once.
  std::string result;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("\"event\":\"result\"") != std::string::npos) result = line;
  }
  ASSERT_FALSE(result.empty()) << o.out;
  EXPECT_EQ(server.Psql("SELECT COUNT(*) FROM vantor2_results"), "1\n");
  EXPECT_EQ(server.Psql("SELECT record FROM vantor2_results"), result + "\n");
  FlatJson row;
  ASSERT_EQ(ParseFlatJson(result, row), 0);
  EXPECT_EQ(JsonText(row, "result"), "Programming Succesfull");
  EXPECT_EQ(server.Psql("SELECT port || ' ' || ok FROM vantor2_results"), "COM5 true\n");
  EXPECT_FALSE(Contains(o.out + o.err, "line-secret")) << o.err;
  server.Remove();
}

}  // namespace
