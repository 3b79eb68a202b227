// The line's database through ODBC: connect with a time-out, check that the records' table
// is there with its columns, insert one record keyed by its upgrade_id, and the plain
// queries of --report. Failures are return values with the reason in words; the password
// is masked in whatever the driver says.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Seconds a connection or a statement may take before it counts as failed.
inline constexpr int DatabaseTimeoutSeconds = 5;

enum class InsertOutcome {
  Committed,  // the row is in and committed
  AlreadyIn,  // a row with this upgrade_id was there already: delivered before
  Refused,    // the database refused this record's values (it would refuse it every time)
  Failed,     // no answer, or the connection went: try again later
  Unreadable, // the record is not one JSON object
};

using QueryRow = std::vector<std::optional<std::string>>;

class RecordDatabase {
public:
  RecordDatabase();
  ~RecordDatabase();
  RecordDatabase(const RecordDatabase &) = delete;
  RecordDatabase &operator=(const RecordDatabase &) = delete;

  // `driverText` is the connection string the driver gets; `secret` the password in it.
  // Returns 0, or -1 with the reason.
  int Connect(const std::string &driverText, const std::string &secret, std::string &problem);
  bool Connected() const;
  // Returns 0 when the table has every column, 1 when the table or a column is missing
  // (the reason names which), -1 when the database could not be asked.
  int CheckTable(std::string &problem);
  InsertOutcome Insert(const std::string &line, std::string &problem);
  // Several inserts in one transaction: Insert then only says Committed ("taken, to be
  // committed") or Failed, and nothing is in the table before CommitBatch returns 0. A
  // batch that failed is abandoned (rolled back) and its records sent one by one.
  int BeginBatch(std::string &problem);
  int CommitBatch(std::string &problem);
  void AbandonBatch();
  // Runs `sql` with its parameters given as text; every value comes back as text (or
  // nullopt for NULL). Returns 0, or -1 with the reason.
  int Query(const std::string &sql, const std::vector<std::string> &params, std::vector<QueryRow> &rows,
            std::string &problem);
  void Disconnect();

private:
  struct Handles;
  Handles *h_;
  std::string secret_;
};
