/*
 * Runs a throwaway PostgreSQL 15 server for tests by driving its command-line tools through the
 * shell. Start builds the cluster in a scratch folder, registers the ODBC drivers, launches the
 * server through Resume and loads the schema. Stop and Kill halt the server but keep its data, so
 * Resume can bring it back; Remove deletes everything. The folder path is the shared state: it
 * holds data, password file and log, and is also the socket directory clients connect to.
 */
#include "tests/records/database_server.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace recordstest {

namespace {
const char *const PgBin = "/usr/lib/postgresql/15/bin";
const char *const Password = "line-secret-4711";
}  // namespace

// Collects standard output only, so callers wanting error text add 2>&1. The status is the exit
// code, or -1 if the pipe cannot open or the shell dies from a signal.
std::string Capture(const std::string &command, int *status) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int s = pclose(pipe);
  if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

// initdb and pg_ctl refuse to run as root, hence the switch to nobody.
std::string DatabaseServer::AsServerUser(const std::string &command) const {
  return "setpriv --reuid=nobody --regid=nogroup --clear-groups " + command;
}

std::string DatabaseServer::Start() {
  if (access((std::string(PgBin) + "/initdb").c_str(), X_OK) != 0) return "PostgreSQL 15 is not installed";
  char pattern[] = "/tmp/vantor2-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "no temporary folder";
  folder_ = pattern;
  std::filesystem::create_directories(folder_ + "/data");
  // The temporary stream closes at the end of this statement, so the password is on disk before
  // initdb reads it.
  std::ofstream(PasswordFile()) << Password << "\n";
  // mkdtemp gives 0700; other users must be able to pass through to the socket. The data folder
  // stays 0700 because the server rejects wider access.
  std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  std::filesystem::permissions(folder_ + "/data", std::filesystem::perms(0700));
  if (std::system(("chown nobody:nogroup '" + folder_ + "' '" + folder_ + "/data' '" + PasswordFile() + "'").c_str()) != 0)
    return "cannot give the folder to nobody";
  int status = 0;
  const std::string said = Capture(AsServerUser(std::string(PgBin) + "/initdb -D '" + folder_ + "/data' -U line -N " +
                                                "--auth=scram-sha-256 --pwfile='" + PasswordFile() + "' 2>&1"),
                                   &status);
  if (status != 0) return "initdb failed: " + said;
  // The drivers, registered for this process and the programs it starts.
  std::ofstream(folder_ + "/odbcinst.ini") << "[PostgreSQL Unicode]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\n"
                                           << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
  std::ofstream(folder_ + "/odbc.ini") << "";
  setenv("ODBCSYSINI", folder_.c_str(), 1);
  setenv("ODBCINI", (folder_ + "/odbc.ini").c_str(), 1);
  if (std::string why = Resume(); !why.empty()) return why;
  bool ok = false;
  // The line database does not exist yet, so this connects to postgres.
  Psql("CREATE DATABASE line", &ok, "postgres");
  if (!ok) return "cannot create the database";
  Capture("PGPASSWORD='" + std::string(Password) + "' psql -X -q -v ON_ERROR_STOP=1 -h '" + folder_ +
              "' -U line -d line -f '" VANTOR2_POSTGRESQL_SQL "' 2>&1",
          &status);
  if (status != 0) return "the shipped postgresql.sql failed";
  return "";
}

// With -w, pg_ctl returns once the server is ready or 30 seconds have passed. The -l log also
// keeps the server from holding Capture's pipe open, which would block the read forever.
std::string DatabaseServer::Resume() {
  int status = 0;
  const std::string said =
      Capture(AsServerUser(std::string(PgBin) + "/pg_ctl -D '" + folder_ + "/data' -l '" + folder_ +
                           "/server.log' -w -t 30 -o \"-c listen_addresses='' -k '" + folder_ +
                           "' -c max_connections=100 " + settings + "\" start 2>&1"),
              &status);
  return status == 0 ? "" : "pg_ctl start failed: " + said;
}

void DatabaseServer::Stop() {
  Capture(AsServerUser(std::string(PgBin) + "/pg_ctl -D '" + folder_ + "/data' -m fast -w stop 2>&1"));
}

// Immediate mode skips the shutdown checkpoint, so the next Resume goes through crash recovery.
void DatabaseServer::Kill() {
  Capture(AsServerUser(std::string(PgBin) + "/pg_ctl -D '" + folder_ + "/data' -m immediate -w stop 2>&1"));
}

void DatabaseServer::Remove() {
  if (folder_.empty()) return;
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
}

// The shell expands sql inside double quotes, so it must not contain double quotes, backticks or
// dollar signs. Error text is discarded; failure shows only in ok.
std::string DatabaseServer::Psql(const std::string &sql, bool *ok, const std::string &database) const {
  int status = 0;
  const std::string out = Capture("PGPASSWORD='" + std::string(Password) + "' psql -X -A -t -v ON_ERROR_STOP=1 -h '" +
                                      folder_ + "' -U line -d " + database + " -c \"" + sql + "\" 2>/dev/null",
                                  &status);
  if (ok) *ok = status == 0;
  return out;
}

std::string DatabaseServer::LogArgument(const std::string &database, const std::string &passwordFile) const {
  return "odbc:Driver=PostgreSQL Unicode;Servername=" + folder_ + ";Database=" + database +
         ";UID=line;PWDFILE=" + (passwordFile.empty() ? PasswordFile() : passwordFile);
}

}  // namespace recordstest
