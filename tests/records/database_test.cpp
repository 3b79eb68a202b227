// --log odbc:... against a real PostgreSQL 15 server (started once for the suite) and a
// SQLite file, with upgrades run by the built program against virtual devices on ptys:
// every port's record lands once, whoever sends it; what the database cannot take waits in
// the spool and is sent once, later; a missing table stops the run before anything is
// sent; no password is shown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/records/database_server.h"
#include "cli/records/record_database.h"
#include "cli/records/spool.h"
#include "image/embedded_image.h"
#include "image/hex_loader.h"
#include "image/image_table.h"
#include "link/port.h"
#include "tests/cli/program_run.h"
#include "tests/support/record_check.h"
#include "tests/upgrade/test_support.h"
#include "devsim/virtual_device.h"

using namespace testsupport;
using namespace clitest;
using namespace recordstest;

namespace {

DatabaseServer *g_server = nullptr;
std::string g_serverProblem;

class ServerEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    g_server = new DatabaseServer;
    g_serverProblem = g_server->Start();
  }
  void TearDown() override {
    g_server->Remove();
    delete g_server;
    g_server = nullptr;
  }
};

const ::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class DatabaseLog : public ::testing::Test {
protected:
  void SetUp() override {
    ImageTable.RecordCount = 0;
    ASSERT_EQ(LoadImageFromMemo(EmbeddedImageMemo{}), 0);
    // The spool goes in a state folder of the test's own.
    state_ = ports_.root() + "/state";
    setenv("XDG_STATE_HOME", state_.c_str(), 1);
  }
  void TearDown() override {
    SelectPort("");
    if (g_server != nullptr && g_serverProblem.empty()) {
      g_server->Resume();  // a test that stopped it leaves it running for the next
      g_server->Psql("TRUNCATE vantor2_results");
    }
  }
  bool ServerUp() {
    if (!g_serverProblem.empty()) ADD_FAILURE() << "no PostgreSQL server: " << g_serverProblem;
    return g_serverProblem.empty();
  }

  devsim::VirtualDevice &AddDevice(const std::string &name, devsim::Options options = {}) {
    devices_.push_back(std::make_unique<devsim::VirtualDevice>(options));
    devsim::VirtualDevice &device = *devices_.back();
    EXPECT_TRUE(device.Start()) << device.Error();
    ports_.Map(name, device.PortPath());
    return device;
  }
  static int WrongBytes(const devsim::VirtualDevice &device) {
    int wrong = 0;
    CompareImageWithMemory(device.ProgramMemory(), device.Eeprom(), wrong);
    return wrong;
  }

  // The records in the table, and how many rows each port has.
  std::vector<std::string> TableRecords() const {
    return SplitLines(g_server->Psql("SELECT record FROM vantor2_results ORDER BY port, start_time"));
  }
  std::map<std::string, int> RowsByPort() const {
    std::map<std::string, int> rows;
    for (const std::string &line : SplitLines(g_server->Psql("SELECT port || '|' || COUNT(*) FROM vantor2_results GROUP BY port"))) {
      const size_t bar = line.rfind('|');
      rows[line.substr(0, bar)] = std::stoi(line.substr(bar + 1));
    }
    return rows;
  }
  // The records waiting in the spool (every spool file of the state folder).
  std::vector<std::string> Spooled() const {
    std::vector<std::string> lines;
    std::error_code ignored;
    if (!std::filesystem::exists(state_ + "/vantor2")) return lines;
    for (const auto &entry : std::filesystem::directory_iterator(state_ + "/vantor2", ignored)) {
      if (entry.path().string().find(".spool.jsonl") == std::string::npos) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      for (const std::string &line : SplitLines(text.str())) lines.push_back(line);
    }
    return lines;
  }
  // The JSON result lines the run wrote on stdout.
  static std::vector<std::string> ResultLines(const std::string &out) {
    std::vector<std::string> results;
    for (const std::string &line : SplitLines(out))
      if (line.find("\"event\":\"result\"") != std::string::npos) results.push_back(line);
    return results;
  }
  static std::string Joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
  }

  PortMap ports_;
  std::string state_;
  std::vector<std::unique_ptr<devsim::VirtualDevice>> devices_;
};

// Three ports in one run: each port's record is in the table once, the very line the run
// wrote, valid against the schema, with its own upgrade_id; the spool is empty after.
TEST_F(DatabaseLog, RecordsOfSeveralPortsLandOnceEach) {
  if (!ServerUp()) return;
  devsim::VirtualDevice &a = AddDevice("COM1");
  devsim::VirtualDevice &b = AddDevice("COM2");
  ports_.Map("COM3", ports_.root() + "/no-such-device");
  const ProgramRun run = RunProgram({"--port", "COM1", "--port", "COM2", "--port", "COM3", "--json", "--log",
                                     g_server->LogArgument()});
  EXPECT_EQ(run.exitCode, 1) << run.err;  // COM3 leads nowhere
  EXPECT_EQ(WrongBytes(a), 0);
  EXPECT_EQ(WrongBytes(b), 0);
  const std::map<std::string, int> expected{{"COM1", 1}, {"COM2", 1}, {"COM3", 1}};
  EXPECT_EQ(RowsByPort(), expected);
  std::vector<std::string> stored = TableRecords(), written = ResultLines(run.out);
  std::sort(stored.begin(), stored.end());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(stored, written);
  EXPECT_EQ(recordcheck::RecordFaults(Joined(stored), true), "");
  EXPECT_EQ(g_server->Psql("SELECT COUNT(DISTINCT upgrade_id) FROM vantor2_results"), "3\n");
  EXPECT_EQ(g_server->Psql("SELECT COUNT(*) FROM vantor2_results WHERE ok AND result = 'Programming Succesfull' "
                           "AND pass_reached = 'closing request' AND end_time >= start_time"),
            "2\n");
  EXPECT_TRUE(Spooled().empty());
  EXPECT_FALSE(Contains(run.out + run.err, "Records:")) << run.err;

  // --report gives the same figures from the table as from a JSON Lines file of the same
  // records, read by python's json; a window after the run holds none.
  const std::string file = ports_.root() + "/records.jsonl";
  std::ofstream(file) << Joined(stored);
  const ProgramRun fromTable = RunProgram({"--report", "--json", "--since", "2000-01-01", "--log", g_server->LogArgument()});
  const ProgramRun fromFile = RunProgram({"--report", "--json", "--since", "2000-01-01", "--log", file});
  EXPECT_EQ(fromTable.exitCode, 0) << fromTable.err;
  EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
  std::ofstream(file + ".table") << fromTable.out;
  std::ofstream(file + ".file") << fromFile.out;
  const std::string compare = std::string(VANTOR2_SYSTEM_PYTHON) + " -c \"import json,sys; a=json.load(open(sys.argv[1])); "
      "b=json.load(open(sys.argv[2])); assert a==b, (a,b); assert a['upgrades']==3 and a['succeeded']==2, a; "
      "assert a['by_port']==[{'port':p,'upgrades':1,'succeeded':int(p!='COM3')} for p in ('COM1','COM2','COM3')], a; "
      "assert [f['result'] for f in a['failures']]==['Wrong COM Settings'], a; "
      "assert 0 < a['median_duration_s'] < 60, a\" '" + file + ".table' '" + file + ".file' 2>&1";
  int status = -1;
  const std::string said = Capture(compare, &status);
  EXPECT_EQ(status, 0) << said << fromTable.out << fromFile.out;
  const ProgramRun later = RunProgram({"--report", "--json", "--since", "2999-01-01", "--log", g_server->LogArgument()});
  EXPECT_TRUE(Contains(later.out, "\"upgrades\":0,")) << later.out;
}

// Two runs of four ports at once share the spool and the table: eight rows, one per port.
TEST_F(DatabaseLog, TwoRunsOfFourPortsAtOnce) {
  if (!ServerUp()) return;
  std::vector<devsim::VirtualDevice *> devices;
  for (int i = 1; i <= 8; ++i) devices.push_back(&AddDevice("COM" + std::to_string(i)));
  ProgramRun first, second;
  const std::string log = g_server->LogArgument();
  std::thread other([&] {
    first = RunProgram({"--port", "COM1", "--port", "COM2", "--port", "COM3", "--port", "COM4", "--log", log});
  });
  second = RunProgram({"--port", "COM5", "--port", "COM6", "--port", "COM7", "--port", "COM8", "--log", log});
  other.join();
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(second.exitCode, 0) << second.err;
  for (devsim::VirtualDevice *device : devices) EXPECT_EQ(WrongBytes(*device), 0);
  std::map<std::string, int> expected;
  for (int i = 1; i <= 8; ++i) expected["COM" + std::to_string(i)] = 1;
  EXPECT_EQ(RowsByPort(), expected);
  EXPECT_EQ(recordcheck::RecordFaults(Joined(TableRecords()), true), "");
  EXPECT_TRUE(Spooled().empty());
}

// The server down before a run: the upgrade goes on and succeeds, its records wait in the
// spool and the summary says so; the next run, with the server back, sends them first, and
// a record already in the table (sent again) makes no second row.
TEST_F(DatabaseLog, ServerStoppedBeforeARunThenBack) {
  if (!ServerUp()) return;
  devsim::VirtualDevice &a = AddDevice("COM1");
  AddDevice("COM2");
  const std::string log = g_server->LogArgument();
  g_server->Stop();
  const ProgramRun down = RunProgram({"--port", "COM1", "--port", "COM2", "--log", log});
  EXPECT_EQ(down.exitCode, 0) << down.err;
  EXPECT_EQ(WrongBytes(a), 0);
  EXPECT_TRUE(Contains(down.err, "cannot be reached now")) << down.err;
  EXPECT_TRUE(Contains(down.out, "Records: 2 records not sent to the database")) << down.out;
  const std::vector<std::string> waiting = Spooled();
  ASSERT_EQ(waiting.size(), 2u) << down.err;
  EXPECT_EQ(recordcheck::RecordFaults(Joined(waiting), true), "");
  EXPECT_TRUE(Contains(down.err, state_ + "/vantor2/")) << "the spool's path is named: " << down.err;

  ASSERT_EQ(g_server->Resume(), "");
  const ProgramRun back = RunProgram({"--port", "COM1", "--log", log});
  EXPECT_EQ(back.exitCode, 0) << back.err;
  EXPECT_TRUE(Contains(back.err, "2 result records kept in the spool")) << back.err;
  EXPECT_EQ(RowsByPort(), (std::map<std::string, int>{{"COM1", 2}, {"COM2", 1}}));
  EXPECT_TRUE(Spooled().empty());

  // One of them back in the spool, as a process that died after the commit would leave it.
  std::filesystem::path spool;
  for (const auto &entry : std::filesystem::directory_iterator(state_ + "/vantor2"))
    if (entry.path().string().find(".spool.jsonl") != std::string::npos) spool = entry.path();
  std::ofstream(spool, std::ios::app) << waiting[0] << "\n";
  const ProgramRun again = RunProgram({"--port", "COM2", "--log", log});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(RowsByPort(), (std::map<std::string, int>{{"COM1", 2}, {"COM2", 2}}));
  EXPECT_EQ(g_server->Psql("SELECT COUNT(*) - COUNT(DISTINCT record) FROM vantor2_results"), "0\n");
  EXPECT_TRUE(Spooled().empty());
}

// The server killed while three ports are upgraded (once the first port, one that leads
// nowhere, has its result): no upgrade is disturbed, nothing is lost, and once the server
// is back each port's record is in the table exactly once.
TEST_F(DatabaseLog, ServerKilledDuringASeveralPortRun) {
  if (!ServerUp()) return;
  ports_.Map("COM1", ports_.root() + "/no-such-device");
  devsim::VirtualDevice &b = AddDevice("COM2");
  devsim::VirtualDevice &c = AddDevice("COM3");
  const std::string log = g_server->LogArgument();
  RunControl control;
  bool killed = false;
  control.whenOutput = [&](const std::string &out, const std::string &) {
    if (!killed && Contains(out, "\"event\":\"result\"")) {
      g_server->Kill();
      killed = true;
    }
    return 0;
  };
  const ProgramRun run = RunProgram({"--port", "COM1", "--port", "COM2", "--port", "COM3", "--json", "--log", log},
                                    control);
  ASSERT_TRUE(killed);
  EXPECT_EQ(run.exitCode, 1) << run.err;  // COM1's failure alone
  EXPECT_EQ(WrongBytes(b), 0);
  EXPECT_EQ(WrongBytes(c), 0);
  EXPECT_GE(Spooled().size(), 2u) << run.err;
  EXPECT_TRUE(Contains(run.err, "Records: ")) << run.err;  // the summary (on stderr with --json)

  ASSERT_EQ(g_server->Resume(), "");
  ports_.Map("COM4", ports_.root() + "/no-such-device");
  const ProgramRun next = RunProgram({"--port", "COM4", "--log", log});
  EXPECT_EQ(next.exitCode, 2) << next.err;
  EXPECT_EQ(RowsByPort(), (std::map<std::string, int>{{"COM1", 1}, {"COM2", 1}, {"COM3", 1}, {"COM4", 1}}));
  EXPECT_TRUE(Spooled().empty());
  std::vector<std::string> written = ResultLines(run.out);
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(recordcheck::RecordFaults(Joined(TableRecords()), true), "");
}

// A server that takes the connection and never answers (a listening socket nobody
// accepts on): each attempt gives up after its time-out, the upgrade succeeds all the same,
// and the record waits in the spool.
TEST_F(DatabaseLog, ServerThatNeverAnswersTimesOutIntoTheSpool) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  devsim::VirtualDevice &a = AddDevice("COM1");
  setenv("VANTOR2_TEST_DB_PASSWORD", "never-used-here", 1);
  const std::string log = "odbc:Driver=PostgreSQL Unicode;Servername=127.0.0.1;Port=" +
                          std::to_string(ntohs(address.sin_port)) + ";Database=line;UID=line;PWDENV=VANTOR2_TEST_DB_PASSWORD";
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun run = RunProgram({"--port", "COM1", "--log", log});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  unsetenv("VANTOR2_TEST_DB_PASSWORD");
  close(listener);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(WrongBytes(a), 0);
  EXPECT_TRUE(Contains(run.err, "timeout expired")) << run.err;
  EXPECT_TRUE(Contains(run.err, "kept in the spool")) << run.err;
  EXPECT_EQ(Spooled().size(), 1u);
  // Two attempts (the start's check, the send after the upgrade) of a few seconds each;
  // without a time-out the run would wait as long as the socket stays.
  EXPECT_LT(seconds, 40) << run.err;
}

// No table (a database without it): exit 2, the SQL file named, nothing sent to the device.
TEST_F(DatabaseLog, MissingTableStopsTheRunBeforeAnythingIsSent) {
  if (!ServerUp()) return;
  for (const std::vector<std::string> &ports : {std::vector<std::string>{"COM1"}, {"COM1", "COM2"}}) {
    devices_.clear();
    devsim::VirtualDevice &a = AddDevice("COM1");
    AddDevice("COM2");
    std::vector<std::string> args;
    for (const std::string &port : ports) args.insert(args.end(), {"--port", port});
    args.insert(args.end(), {"--log", g_server->LogArgument("postgres")});
    const ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(Contains(run.err, "has no table vantor2_results")) << run.err;
    EXPECT_TRUE(Contains(run.err, "postgresql.sql")) << run.err;
    EXPECT_TRUE(Contains(run.err, "nothing was sent")) << run.err;
    const devsim::Summary seen = a.GetSummary();
    EXPECT_EQ(seen.wakeUpLines, 0u);
    for (uint32_t n : seen.requestsByCommand) EXPECT_EQ(n, 0u);
    EXPECT_TRUE(Spooled().empty());
  }
}

// Credentials refused: the upgrade succeeds, the message says why, the record waits in the
// spool, and the run with the right password sends it. The password is shown nowhere; one
// written into the connection string itself is refused before anything is sent.
TEST_F(DatabaseLog, WrongCredentialsSpoolAndNoPasswordShown) {
  if (!ServerUp()) return;
  devsim::VirtualDevice &a = AddDevice("COM1");
  const std::string wrong = ports_.root() + "/wrong-password";
  std::ofstream(wrong) << "not-the-Passw0rd\n";
  const ProgramRun refused = RunProgram({"--port", "COM1", "--log", g_server->LogArgument("line", wrong)});
  EXPECT_EQ(refused.exitCode, 0) << refused.err;
  EXPECT_EQ(WrongBytes(a), 0);
  EXPECT_TRUE(Contains(refused.err, "password authentication failed")) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "kept in the spool")) << refused.err;
  EXPECT_FALSE(Contains(refused.out + refused.err, "not-the-Passw0rd"));
  EXPECT_EQ(Spooled().size(), 1u);

  // The password from an environment variable this time.
  setenv("VANTOR2_TEST_DB_PASSWORD", "line-secret-4711", 1);
  const std::string byEnv = "odbc:Driver=PostgreSQL Unicode;Servername=" + g_server->Folder() +
                            ";Database=line;UID=line;PWDENV=VANTOR2_TEST_DB_PASSWORD";
  const ProgramRun right = RunProgram({"--port", "COM1", "--log", byEnv});
  unsetenv("VANTOR2_TEST_DB_PASSWORD");
  EXPECT_EQ(right.exitCode, 0) << right.err;
  EXPECT_EQ(RowsByPort(), (std::map<std::string, int>{{"COM1", 2}}));
  EXPECT_TRUE(Spooled().empty());
  EXPECT_FALSE(Contains(right.out + right.err, "line-secret-4711"));
  EXPECT_EQ(g_server->Psql("SELECT COUNT(*) FROM vantor2_results WHERE record LIKE '%line-secret%'"), "0\n");

  devices_.clear();
  devsim::VirtualDevice &b = AddDevice("COM1");
  const std::string inline_ = "odbc:Driver=PostgreSQL Unicode;Servername=" + g_server->Folder() +
                              ";Database=line;UID=line;PWD=line-secret-4711";
  const ProgramRun onCommandLine = RunProgram({"--port", "COM1", "--log", inline_});
  EXPECT_EQ(onCommandLine.exitCode, 2);
  EXPECT_TRUE(Contains(onCommandLine.err, "PWD=***")) << onCommandLine.err;
  EXPECT_FALSE(Contains(onCommandLine.out + onCommandLine.err, "line-secret-4711")) << onCommandLine.err;
  EXPECT_EQ(b.GetSummary().wakeUpLines, 0u);
}

// SQLite through libsqliteodbc and the shipped sqlite.sql: the same records land.
TEST_F(DatabaseLog, SqliteTakesTheSameRecords) {
  const std::string file = ports_.root() + "/line.db";
  int status = -1;
  Capture("sqlite3 '" + file + "' < '" VANTOR2_SQLITE_SQL "' 2>&1", &status);
  ASSERT_EQ(status, 0) << "the shipped sqlite.sql failed";
  devsim::VirtualDevice &a = AddDevice("COM1");
  AddDevice("COM2");
  const ProgramRun run = RunProgram({"--port", "COM1", "--port", "COM2", "--json", "--log",
                                     "odbc:Driver=SQLite3;Database=" + file});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(WrongBytes(a), 0);
  std::vector<std::string> stored =
      SplitLines(Capture("sqlite3 -batch -noheader '" + file + "' 'SELECT record FROM vantor2_results'"));
  std::vector<std::string> written = ResultLines(run.out);
  std::sort(stored.begin(), stored.end());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored, written);
  EXPECT_EQ(recordcheck::RecordFaults(Joined(stored), true), "");
  EXPECT_EQ(Capture("sqlite3 -batch -noheader '" + file +
                    "' \"SELECT COUNT(*) FROM vantor2_results WHERE ok = 1 AND port IN ('COM1', 'COM2')\""),
            "2\n");
  EXPECT_TRUE(Spooled().empty());
}

// The spool sent in batches against SQLite: a record already in the table (in the middle
// of a batch), a line that is no record and a last line cut short. Every record is in the
// table once; the line that is no record is set aside in SPOOL.rejected; the cut-short
// line stays in the spool, and nothing else does.
TEST(SpoolSending, BatchesSurviveADuplicateAndABadLine) {
  char folder[] = "/tmp/vantor2-spool-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string db = std::string(folder) + "/line.db", spool = std::string(folder) + "/records.spool.jsonl";
  int status = -1;
  Capture("sqlite3 '" + db + "' < '" VANTOR2_SQLITE_SQL "' 2>&1", &status);
  ASSERT_EQ(status, 0);
  const auto record = [](int i) {
    char line[512];
    std::snprintf(line, sizeof line,
                  R"({"upgrade_id":"%032x","event":"result","tool":"vantor2-cli","tool_version":"1",)"
                  R"("port":"COM%d","result":"Programming Succesfull","ok":true,"start_time":"2026-01-01T00:00:00.000Z",)"
                  R"("end_time":"2026-01-01T00:01:00.000Z","duration_s":60.0})",
                  i, i);
    return std::string(line) + "\n";
  };
  {
    std::ofstream out(spool);
    for (int i = 0; i < 450; ++i) {
      out << record(i);
      if (i == 300) out << record(150);         // sent twice
      if (i == 10) out << "{\"port\": broken\n";  // no record
    }
    out << R"({"upgrade_id":"torn)";
  }
  RecordDatabase database;
  SpoolDelivery outcome;
  const auto connect = [&](RecordDatabase &d, std::string &problem) {
    return d.Connect("Driver=SQLite3;Database=" + db + ";", "", problem);
  };
  ASSERT_EQ(SendSpool(spool, database, connect, -1, outcome), 0) << outcome.problem;
  EXPECT_EQ(outcome.sent, 450);
  EXPECT_EQ(outcome.alreadyIn, 1);
  EXPECT_EQ(outcome.rejected, 1);
  EXPECT_EQ(outcome.kept, 0);
  database.Disconnect();
  EXPECT_EQ(Capture("sqlite3 -batch -noheader '" + db + "' 'SELECT COUNT(*), COUNT(DISTINCT upgrade_id) FROM vantor2_results'"),
            "450|450\n");
  std::stringstream left, rejected;
  left << std::ifstream(spool).rdbuf();
  rejected << std::ifstream(spool + ".rejected").rdbuf();
  EXPECT_EQ(left.str(), R"({"upgrade_id":"torn)");
  EXPECT_EQ(rejected.str(), "{\"port\": broken\n");
  EXPECT_FALSE(std::filesystem::exists(spool + ".keep"));
  std::filesystem::remove_all(folder);
}

}  // namespace
