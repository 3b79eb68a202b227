#include "cli/records/spool.h"

#include <algorithm>
#include <vector>

#include "cli/records/record_database.h"
#include "cli/records/spool_file.h"

namespace {

// The complete lines of `content`; a last line without its end (a record cut short by a
// crash) is left out and kept as it is in `tail`.
std::vector<std::string> Lines(const std::string &content, std::string &tail) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = content.find('\n'); end != std::string::npos; end = content.find('\n', start)) {
    if (end > start) lines.push_back(content.substr(start, end + 1 - start));
    start = end + 1;
  }
  tail = content.substr(start);
  return lines;
}

}  // namespace

int SendSpool(const std::string &path, RecordDatabase &db,
              const std::function<int(RecordDatabase &, std::string &)> &connect, int lockWaitMs,
              SpoolDelivery &outcome) {
  outcome = {};
  SpoolFile spool;
  if (spool.Open(path, outcome.problem) != 0) return -1;
  const int locked = spool.Lock(lockWaitMs, outcome.problem);
  if (locked < 0) return -1;
  if (locked == 1) {
    outcome.busy = true;
    return 0;
  }
  std::string content, tail;
  if (spool.ReadAll(content, outcome.problem) != 0) return -1;
  // A rewrite cut short leaves its copy of the waiting records in SPOOL.keep: they are sent
  // too (a record sent twice is still one row).
  const std::string keepPath = path + ".keep", rejectedPath = path + ".rejected";
  std::string kept;
  const bool haveKeep = ReadWholeFile(keepPath, kept) == 0;
  std::vector<std::string> lines = Lines(kept + content, tail);
  if (lines.empty()) {
    if (haveKeep) RemoveFile(keepPath);
    return 0;
  }
  std::vector<std::string> waiting;
  if (!db.Connected() && connect(db, outcome.problem) != 0) {
    waiting = lines;
  } else {
    // In batches of one transaction each (a commit per record would take the server's
    // flush to the disk every time); a batch the database did not take whole is sent again
    // record by record, which finds the ones it has already and sets aside the ones it refuses.
    constexpr size_t Batch = 200;
    bool stopped = false;
    for (size_t first = 0; first < lines.size() && !stopped; first += Batch) {
      const size_t end = std::min(lines.size(), first + Batch);
      std::string why;
      if (end - first > 1 && db.BeginBatch(why) == 0) {
        bool whole = true;
        for (size_t i = first; i < end && whole; ++i) whole = db.Insert(lines[i], why) == InsertOutcome::Committed;
        if (whole && db.CommitBatch(why) == 0) {
          outcome.sent += static_cast<int>(end - first);
          continue;
        }
        // A failed commit has rolled back already; whether a record is in is found below.
        if (!whole) db.AbandonBatch();
      }
      for (size_t i = first; i < end; ++i) {
        switch (db.Insert(lines[i], why)) {
          case InsertOutcome::Committed: ++outcome.sent; continue;
          case InsertOutcome::AlreadyIn: ++outcome.alreadyIn; continue;
          case InsertOutcome::Refused:
          case InsertOutcome::Unreadable: {
            std::string ignored;
            if (AppendToFile(rejectedPath, lines[i], true, ignored) != 0) {
              waiting.push_back(lines[i]);
              continue;
            }
            ++outcome.rejected;
            outcome.problem = "a record the database refused was moved to " + rejectedPath + ": " + why;
            continue;
          }
          case InsertOutcome::Failed: break;
        }
        outcome.problem = why;
        waiting.insert(waiting.end(), lines.begin() + static_cast<long>(i), lines.end());
        stopped = true;
        break;
      }
    }
  }
  outcome.kept = static_cast<int>(waiting.size());
  if (outcome.kept == static_cast<int>(lines.size()) && !haveKeep) return 0;  // nothing left the spool
  std::string rest;
  for (const std::string &line : waiting) rest += line;
  rest += tail;
  // The waiting records are first put in SPOOL.keep, so a rewrite cut short loses none.
  std::string problem;
  if (!rest.empty()) {
    const std::string fresh = keepPath + ".new";
    RemoveFile(fresh);
    if (AppendToFile(fresh, rest, true, problem) != 0 || RenameFile(fresh, keepPath, problem) != 0) {
      outcome.problem = problem;
      return -1;
    }
  }
  if (spool.Replace(rest, problem) != 0) {
    outcome.problem = problem;
    return -1;
  }
  RemoveFile(keepPath);
  return 0;
}
