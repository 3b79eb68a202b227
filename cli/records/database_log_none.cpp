// --log odbc:... in a build without ODBC: refused before anything is sent.
#include "cli/records/database_log.h"

bool IsDatabaseLog(const std::string &logSpec) { return logSpec.rfind(DatabaseLogPrefix, 0) == 0; }
void SetDatabaseLogRunnerChild(bool) {}
int OpenDatabaseLog(const std::string &, std::string &, std::string &problem) {
  problem = "this vantor2-cli was built without ODBC, so --log odbc:... cannot be used; give --log a file";
  return -1;
}
void SendDatabaseLog() {}
std::string DatabaseLogSummary() { return ""; }
void StartSpoolRetries() {}
void StopSpoolRetries() {}
std::string SpoolPathFor(const std::string &) { return ""; }
