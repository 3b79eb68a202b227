#include "cli/records/database_log.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/records/connection_string.h"
#include "cli/records/record_columns.h"
#include "cli/records/record_database.h"
#include "cli/records/spool.h"
#include "cli/records/spool_file.h"

namespace {

struct DatabaseLog {
  bool open = false;
  bool child = false;
  std::string connection;  // as given, after odbc:
  std::string driverText;
  std::string secret;
  std::string spoolPath;
  std::string lastFailure;  // why the last send kept records; empty when none are kept
  int keptAfterLast = 0;
  std::mutex mutex;         // one send at a time in this process
};

DatabaseLog g_db;

std::string Shown(const std::string &connection) { return "odbc:" + MaskedConnection(connection); }

int ConnectTo(RecordDatabase &db, std::string &problem) {
  return db.Connect(g_db.driverText, g_db.secret, problem);
}

// A child of a runner does not wait for a spool another process holds: its record went in
// under the lock before, so whoever holds the lock now took it later and sends that record
// too (and the runner sends what is left once every port has ended). The others wait for
// their turn.
int LockWait() { return g_db.child ? 0 : -1; }

void Say(const SpoolDelivery &outcome) {
  if (outcome.rejected > 0)
    std::fprintf(stderr, "vantor2-cli: %d result record%s refused by the database: %s\n", outcome.rejected,
                 outcome.rejected == 1 ? "" : "s", outcome.problem.c_str());
  if (outcome.kept > 0)
    std::fprintf(stderr,
                 "vantor2-cli: %d result record%s not sent to the database %s (%s); kept in the spool %s, "
                 "sent by the next run\n",
                 outcome.kept, outcome.kept == 1 ? "" : "s", Shown(g_db.connection).c_str(),
                 outcome.problem.c_str(), g_db.spoolPath.c_str());
  std::fflush(stderr);
}

}  // namespace

bool IsDatabaseLog(const std::string &logSpec) { return logSpec.rfind(DatabaseLogPrefix, 0) == 0; }

void SetDatabaseLogRunnerChild(bool child) { g_db.child = child; }

std::string SpoolPathFor(const std::string &connection) {
  // One spool per database: the records for one never go to another. Where the password
  // comes from is no part of it, so a run with the password put right sends what a run
  // with a wrong one kept.
  ConnectionString parsed;
  std::string ignored, target;
  if (ParseConnectionString(connection, parsed, ignored) != 0) target = MaskedConnection(connection);
  for (const auto &[key, value] : parsed.pairs) {
    std::string k = key;
    for (char &c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k != "pwd" && k != "password" && k != "pwdfile" && k != "pwdenv") target += k + "=" + value + ";";
  }
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : target) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/records-%016llx.spool.jsonl", static_cast<unsigned long long>(h));
  return SpoolFolder() + name;
}

int OpenDatabaseLog(const std::string &logSpec, std::string &spoolPath, std::string &problem) {
  const std::string connection = logSpec.substr(std::char_traits<char>::length(DatabaseLogPrefix));
  std::string why;
  if (connection.empty()) {
    problem = "--log odbc: needs an ODBC connection string (odbc:DSN=line, or odbc:Driver=...;Server=...)";
    return -1;
  }
  if (DriverConnection(connection, g_db.driverText, g_db.secret, why) != 0) {
    problem = "--log " + Shown(connection) + ": " + MaskSecret(why, g_db.secret);
    return -1;
  }
  g_db.connection = connection;
  g_db.spoolPath = SpoolPathFor(connection);
  spoolPath = g_db.spoolPath;
  {
    // The spool and its folder exist from the start: the records always have a place.
    SpoolFile spool;
    if (spool.Open(g_db.spoolPath, why) != 0) {
      problem = why;
      return -1;
    }
  }
  g_db.open = true;
  if (g_db.child) return 0;
  RecordDatabase db;
  if (db.Connect(g_db.driverText, g_db.secret, why) != 0) {
    std::fprintf(stderr,
                 "vantor2-cli: the database %s cannot be reached now (%s); the result records go to the spool %s "
                 "and are sent once it answers\n",
                 Shown(connection).c_str(), why.c_str(), g_db.spoolPath.c_str());
    std::fflush(stderr);
    return 0;
  }
  const int table = db.CheckTable(why);
  if (table == 1) {
    problem = "the database " + Shown(connection) + " has no table " + RecordTable +
              " with the columns the result records need (" + why + "); create it with the SQL file for the database, " +
              RecordSqlFolder() + "/postgresql.sql, sqlserver.sql or sqlite.sql";
    return -1;
  }
  // Records kept from earlier runs go first.
  SpoolDelivery outcome;
  std::lock_guard<std::mutex> hold(g_db.mutex);
  if (table == 0 && SendSpool(g_db.spoolPath, db, ConnectTo, -1, outcome) != 0) {
    problem = outcome.problem;
    return -1;
  }
  if (outcome.sent > 0)
    std::fprintf(stderr, "vantor2-cli: %d result record%s kept in the spool %s sent to the database\n", outcome.sent,
                 outcome.sent == 1 ? "" : "s", g_db.spoolPath.c_str());
  Say(outcome);
  return 0;
}

void SendDatabaseLog() {
  if (!g_db.open) return;
  std::lock_guard<std::mutex> hold(g_db.mutex);
  RecordDatabase db;
  SpoolDelivery outcome;
  if (SendSpool(g_db.spoolPath, db, ConnectTo, LockWait(), outcome) != 0) {
    std::fprintf(stderr, "vantor2-cli: the result records were not sent to the database: %s\n",
                 outcome.problem.c_str());
    g_db.lastFailure = outcome.problem;
    g_db.keptAfterLast = -1;
    return;
  }
  g_db.lastFailure = outcome.kept > 0 ? outcome.problem : "";
  g_db.keptAfterLast = outcome.kept;
  Say(outcome);
}

std::string DatabaseLogSummary() {
  if (!g_db.open || g_db.keptAfterLast == 0) return "";
  // Formatted from whole texts (a text put together from pieces of literals is stored in
  // pieces, which spelling checkers of the package then read as words).
  const std::string count = g_db.keptAfterLast < 0 ? "The records were" : std::to_string(g_db.keptAfterLast) + " records";
  std::vector<char> text(count.size() + g_db.lastFailure.size() + g_db.spoolPath.size() + 200);
  std::snprintf(text.data(), text.size(),
                "Records: %s not sent to the database (%s); they wait in the spool %s for the next run",
                count.c_str(), g_db.lastFailure.c_str(), g_db.spoolPath.c_str());
  return text.data();
}

namespace {
std::thread g_retries;
std::mutex g_retryMutex;
std::condition_variable g_retryWake;
bool g_retryStop = false;
}  // namespace

void StartSpoolRetries() {
  if (!g_db.open || g_retries.joinable()) return;
  g_retryStop = false;
  g_retries = std::thread([] {
    std::unique_lock<std::mutex> lock(g_retryMutex);
    while (!g_retryWake.wait_for(lock, std::chrono::minutes(1), [] { return g_retryStop; })) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> hold(g_db.mutex);
        RecordDatabase db;
        SpoolDelivery outcome;
        // Never waits on another process's send: it is retried in a minute.
        if (SendSpool(g_db.spoolPath, db, ConnectTo, 0, outcome) == 0 && !outcome.busy && outcome.sent > 0)
          std::fprintf(stderr, "vantor2-cli: %d result record%s from the spool sent to the database\n", outcome.sent,
                       outcome.sent == 1 ? "" : "s");
      }
      lock.lock();
    }
  });
}

void StopSpoolRetries() {
  if (!g_retries.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(g_retryMutex);
    g_retryStop = true;
  }
  g_retryWake.notify_all();
  g_retries.join();
}
