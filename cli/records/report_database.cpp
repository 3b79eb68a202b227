// --report from the database: plain standard SQL, grouping and counting.
#include "cli/records/record_report.h"

#include <cstdlib>

#include "cli/records/connection_string.h"
#include "cli/records/database_log.h"
#include "cli/records/record_columns.h"
#include "cli/records/record_database.h"

namespace {

// "1 when it succeeded": a CASE, which every database has (the ok column's type differs).
const std::string Succeeded = "SUM(CASE WHEN result = 'Programming Succesfull' THEN 1 ELSE 0 END)";

// A value that is absent counts as 0. atoll stops at the first character that is no digit, so a
// sum sent as "12.0" still reads as 12.
long long Count(const std::optional<std::string> &v) { return v ? std::atoll(v->c_str()) : 0; }

// The column name becomes part of the SQL text, so it must be a fixed name from the code, as the
// callers below pass; `since` is bound to the "?" instead. A NULL group gets the name "", as in
// the file's report.
int Groups(RecordDatabase &db, const std::string &column, const std::string &since, std::vector<ReportGroup> &out,
           std::string &problem) {
  std::vector<QueryRow> rows;
  if (db.Query("SELECT " + column + ", COUNT(*), " + Succeeded + " FROM " + RecordTable +
                   " WHERE start_time >= ? GROUP BY " + column,
               {since}, rows, problem) != 0)
    return -1;
  for (const QueryRow &r : rows)
    if (r.size() == 3) out.push_back({r[0].value_or(""), Count(r[1]), Count(r[2])});
  return 0;
}

}  // namespace

// Fills the same figures as ReportFromFile, with the counting left to the database. `logSpec` must
// start with DatabaseLogPrefix, which is cut off by length without a check; RunRecordReport asks
// IsDatabaseLog first.
int ReportFromDatabase(const std::string &logSpec, const std::string &since, ReportFigures &figures,
                       std::string &problem) {
  const std::string connection = logSpec.substr(std::char_traits<char>::length(DatabaseLogPrefix));
  std::string driverText, secret, why;
  if (DriverConnection(connection, driverText, secret, why) != 0) {
    problem = "--log odbc:" + MaskedConnection(connection) + ": " + why;
    return -1;
  }
  RecordDatabase db;
  if (db.Connect(driverText, secret, why) != 0) {
    problem = why;
    return -1;
  }
  figures = {};
  figures.since = since;
  std::vector<QueryRow> rows;
  // The || chain stops at the first query that fails, so `why` still holds that query's reason.
  if (Groups(db, "result", since, figures.byResult, why) != 0 || Groups(db, "station", since, figures.byStation, why) != 0 ||
      Groups(db, "port", since, figures.byPort, why) != 0 ||
      db.Query("SELECT result, failed_step, reason, COUNT(*) FROM " + std::string(RecordTable) +
                   " WHERE start_time >= ? AND result <> 'Programming Succesfull' GROUP BY result, failed_step, reason",
               {since}, rows, why) != 0) {
    problem = "the database did not answer the report's query: " + why;
    return -1;
  }
  for (const QueryRow &r : rows)
    if (r.size() == 4) figures.failures.push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or(""), Count(r[3])});
  if (db.Query("SELECT duration_s FROM " + std::string(RecordTable) +
                   " WHERE start_time >= ? AND result = 'Programming Succesfull'",
               {since}, rows, why) != 0) {
    problem = "the database did not answer the report's query: " + why;
    return -1;
  }
  for (const QueryRow &r : rows)
    if (r.size() == 1 && r[0]) figures.okDurations.push_back(std::strtod(r[0]->c_str(), nullptr));
  // Grouping puts each row of the window in exactly one result group, so these sums are the totals
  // and need no query: groups of 8 and 2 upgrades make 10.
  for (const ReportGroup &g : figures.byResult) {
    figures.upgrades += g.upgrades;
    figures.succeeded += g.succeeded;
  }
  // The queries ask for no order, so the groups and the durations for the median are sorted here.
  SortReport(figures);
  return 0;
}
