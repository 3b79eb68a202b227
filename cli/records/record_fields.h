// The top-level fields of one result record, as the database's columns take them. The
// record is read as it is written (one JSON object per line); a field whose value is an
// object or an array (the tags) is kept as its JSON text.
#pragma once

#include <string>
#include <vector>

struct RecordField {
  enum class Kind { String, Number, Bool, Null, Json } kind = Kind::Null;
  std::string text;  // the string (escapes resolved), the number as written, or the JSON text
  bool boolean = false;
};

struct RecordFields {
  std::vector<std::pair<std::string, RecordField>> fields;  // in the record's order
  const RecordField *Find(const std::string &name) const;
};

// Reads `line` (one JSON object, optionally ending in a line end). Returns 0, or -1 when it
// is not one whole object.
int ReadRecordFields(const std::string &line, RecordFields &out);

// The record's upgrade_id. A record written before records carried one is given a key
// made from its own text, so that the same record sent again is known as the same.
std::string RecordKey(const std::string &line, const RecordFields &fields);
