// The table the result records go into: its name and its columns, one per top-level field
// of the record, plus the whole record as text. The shipped SQL files create it.
#pragma once

#include <string>
#include <vector>

inline constexpr const char *RecordTable = "vantor2_results";

struct RecordColumn {
  enum class Kind { Text, Integer, Number, Boolean, Time, Json, Record } kind;
  const char *name;
};

// Every column, the key (upgrade_id) first and the whole record last.
const std::vector<RecordColumn> &RecordColumns();

// The SQL files that create the table, one per database, as installed beside the program.
const char *RecordTableSqlFiles();
// Where the SQL files are installed (for messages).
std::string RecordSqlFolder();
