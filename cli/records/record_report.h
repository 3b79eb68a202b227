// --report: the upgrades of a time window, read from a --log source (a JSON Lines file or
// odbc:CONNECTION): how many, by result, by station and by port, the failure reasons and
// the median duration of the successful ones; as text, or with --json as one object. The
// database is asked with plain standard SQL (grouping and counting), so every database the
// table is shipped for answers the same.
#pragma once

#include <string>
#include <vector>

struct ReportGroup {
  std::string name;  // "" for records without one
  long long upgrades = 0;
  long long succeeded = 0;
};

struct ReportFailure {
  std::string result, step, reason;  // step and reason "" when the record has none
  long long upgrades = 0;
};

struct ReportFigures {
  std::string since;  // the window's start, ISO 8601 UTC
  long long upgrades = 0;
  long long succeeded = 0;
  std::vector<ReportGroup> byResult, byStation, byPort;  // most upgrades first
  std::vector<ReportFailure> failures;
  std::vector<double> okDurations;  // seconds, of the successful upgrades, sorted
  long long unreadable = 0;         // lines of a file that are no record
};

// The window's start from --since: "24h", "90m", "7d" back from `nowMillis`, or a UTC date
// "2026-12-01" or time "2026-12-01T08:00:00Z". Returns 0, or -1 with the reason.
int ReportSince(const std::string &text, long long nowMillis, std::string &iso, std::string &problem);

// The figures of the records in a JSON Lines file (lines that are no record are counted
// apart). Returns 0, or -1 with the reason.
int ReportFromFile(const std::string &path, const std::string &since, ReportFigures &figures, std::string &problem);
// The same from the database (--log odbc:...). Returns 0, or -1 with the reason.
int ReportFromDatabase(const std::string &logSpec, const std::string &since, ReportFigures &figures,
                       std::string &problem);

std::string ReportText(const ReportFigures &figures);
std::string ReportJson(const ReportFigures &figures);

// Sorts the groups as the report shows them: most upgrades first, then by name.
void SortReport(ReportFigures &figures);

// --report: prints the report of `logSpec` since `sinceText`. Returns the exit code.
int RunRecordReport(const std::string &logSpec, const std::string &sinceText, bool json);
