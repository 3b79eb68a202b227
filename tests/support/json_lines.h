// The one reader of vantor2-cli's JSON lines in the tests: every line as a flat object
// (the tool's own reader), and every line also read by python's json module with every
// result record validated against the installed JSON Schema (record_check.h). A line that
// does not parse, or a record the schema refuses, is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/records/json_text.h"
#include "tests/support/record_check.h"

namespace testsupport {

// Which lines of the text are read.
enum class LinesRead {
  All,           // the whole output of a program that has ended
  EndedSoFar,    // a stream still being written: its last line may be unfinished, left out
};

namespace jsonlines_detail {
inline std::vector<FlatJson> Parse(const std::string &text) {
  std::vector<FlatJson> objects;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    FlatJson object;
    if (ParseFlatJson(line, object) != 0) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    objects.push_back(object);
  }
  return objects;
}
}  // namespace jsonlines_detail

inline std::vector<FlatJson> JsonLines(const std::string &text, LinesRead read = LinesRead::All) {
  if (read == LinesRead::All) {
    EXPECT_EQ(recordcheck::RecordFaults(text), "") << text;
    return jsonlines_detail::Parse(text);
  }
  const std::string ended = text.substr(0, text.rfind('\n') + 1);
  {
    // A watcher reads the same stream again each time more came: the lines it has already
    // had checked are not checked again.
    static std::mutex mutex;
    static std::string checked;
    std::lock_guard<std::mutex> lock(mutex);
    const bool grown = ended.size() >= checked.size() && ended.compare(0, checked.size(), checked) == 0;
    const std::string fresh = grown ? ended.substr(checked.size()) : ended;
    if (!fresh.empty()) {
      EXPECT_EQ(recordcheck::RecordFaults(fresh), "") << fresh;
      checked = ended;
    }
  }
  return jsonlines_detail::Parse(ended);
}

// The result records among `events` by their port; a port with two results is a failure.
inline std::map<std::string, FlatJson> ResultsByPort(const std::vector<FlatJson> &events) {
  std::map<std::string, FlatJson> results;
  for (const FlatJson &e : events) {
    if (JsonText(e, "event") != "result") continue;
    EXPECT_EQ(results.count(JsonText(e, "port")), 0u) << "two results for " << JsonText(e, "port");
    results[JsonText(e, "port")] = e;
  }
  return results;
}

}  // namespace testsupport
