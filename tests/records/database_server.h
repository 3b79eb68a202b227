// A real PostgreSQL 15 server for the suite, started once: initdb in a temporary folder as
// the unprivileged user nobody (initdb refuses root), listening only on a Unix socket in
// that folder; the odbc-postgresql and libsqliteodbc drivers registered through a
// temporary odbcinst.ini ($ODBCSYSINI); the shipped SQL file applied with psql.
#pragma once

#include <string>

namespace recordstest {

class DatabaseServer {
public:
  // Returns "" once the server runs with the database "line" and its table, else why not.
  std::string Start();
  std::string Resume();    // starts it again after Stop() or Kill()
  void Stop();             // a clean shutdown
  void Kill();             // an immediate shutdown, as a crash
  void Remove();           // stops it and removes the folder
  // psql's unaligned, tuples-only output of `sql` on `database`; "" on error (with `ok` false).
  std::string Psql(const std::string &sql, bool *ok = nullptr, const std::string &database = "line") const;
  const std::string &Folder() const { return folder_; }
  // The server's settings beyond the socket: the tests need no flush to the disk.
  std::string settings = "-c fsync=off";
  std::string PasswordFile() const { return folder_ + "/password"; }
  // The --log argument for the database `database` with the password from `passwordFile`.
  std::string LogArgument(const std::string &database = "line", const std::string &passwordFile = "") const;

private:
  std::string AsServerUser(const std::string &command) const;
  std::string folder_;
};

// Runs `command` with /bin/sh; its standard output, and the exit status in `status`.
std::string Capture(const std::string &command, int *status = nullptr);

}  // namespace recordstest
