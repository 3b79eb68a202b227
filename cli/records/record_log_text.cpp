// What the log's two implementations say of a record that did not go in whole.
#include "cli/records/record_log.h"

std::string DescribeShortAppend(const AppendOutcome &outcome, size_t length, const std::string &errorText) {
  if (outcome.written < 0) {
    std::string text = "cannot write to the log: " + errorText;
    // A write that failed after part of the record reached the file (Windows can say so).
    if (outcome.takenBack) text += "; the part written was taken back, the log ends with its last whole record";
    return text;
  }
  std::string text = "the log took only " + std::to_string(outcome.written) + " of the record's " +
                     std::to_string(length) + " bytes (is the disk full?)";
  if (outcome.written == 0) return text;
  return text + (outcome.takenBack ? "; the part written was taken back, the log ends with its last whole record"
                                   : "; the part written could not be taken back: the log's last line is torn, and "
                                     "the next record written to it starts on a line of its own");
}
