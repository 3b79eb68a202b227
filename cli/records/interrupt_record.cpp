// The result record of an upgrade cut short by an interrupt.
#include "cli/records/interrupt_record.h"

#include <atomic>
#include <cstring>

namespace {

// Keeps a result record ready as two pieces of text with a gap between them, and fills the gap
// from plain counters when an interrupt comes. SetInterruptRecordText stores the pieces and makes
// them current, NoteInterruptProgress refreshes the counters, and ComposeInterruptRecord joins
// both in a static buffer. ClearInterruptRecord ends this, after which composing returns nullptr.
// The two sides share only the globals below, which the composing side reads without a lock.
constexpr size_t TextCapacity = 32 * 1024;
constexpr size_t ChangingCapacity = 512;  // the changing fields at their longest, with room

// Two copies of the fixed text: the one in use is never written, so a handler that runs
// while a new text is being written (on Windows it runs on a thread of its own) reads a
// whole one. A new text waits while a handler is composing.
struct FixedText {
  // Neither piece ends in a NUL; the lengths alone say where they stop.
  char head[TextCapacity];
  size_t headLength = 0;
  char tail[TextCapacity];
  size_t tailLength = 0;
};
FixedText g_texts[2];
std::atomic<int> g_current{-1};  // -1: no record kept
// Stays raised once a record has been composed, which holds back any later change of text.
std::atomic<bool> g_composing{false};
volatile int64_t g_startMillis = 0;

// These are stored one by one, so an interrupt can fall between two stores; the composing side
// therefore limits the wake-up bytes again.
volatile uint64_t g_exchanges = 0;
volatile uint64_t g_repeats = 0;
volatile uint64_t g_bytesSent = 0;
volatile uint64_t g_bytesReceived = 0;
volatile int32_t g_exchangesDone = 0;
volatile uint64_t g_wakeupBytes = 0;
const char *volatile g_passReached = nullptr;

char g_composed[2 * TextCapacity + ChangingCapacity];

// Appends without allocating.
struct Writer {
  // The next free place. No method checks for the end: the size of g_composed has to cover the
  // longest record.
  char *at;
  void Text(const char *text) { Bytes(text, std::strlen(text)); }
  void Bytes(const char *bytes, size_t length) {
    std::memcpy(at, bytes, length);
    at += length;
  }
  void Unsigned(uint64_t value) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: 305 is held as 5, 0, 3. The
    // do-while makes 0 print as "0", and 24 places hold the 20 digits of the largest value.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
  }
};

}  // namespace

void FormatUnixMillis(int64_t unixMillis, char out[25]) {
  // Days to a civil date (proleptic Gregorian), as in Howard Hinnant's days_from_civil inverse.
  int64_t days = unixMillis / 86400000;
  int64_t millis = unixMillis % 86400000;
  // Division rounds toward zero, so times before 1970 are moved to the day below: -1 ms becomes
  // day -1 with 86399999 ms, which is 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 86400000;
    --days;
  }
  // Counts days from 1 March of year 0, so that a leap day falls at the end of a year. Day 0 gives
  // z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is day 1, month 1, and year 369
  // + 1600 + 1 = 1970.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t fields[] = {year, month, day, millis / 3600000, millis / 60000 % 60, millis / 1000 % 60, millis % 1000};
  const int widths[] = {4, 2, 2, 2, 2, 2, 3};
  const char after[] = {'-', '-', 'T', ':', ':', '.', 'Z'};
  char *at = out;
  for (int i = 0; i < 7; ++i) {
    int64_t value = fields[i];
    // Filled from the right, so short values get leading zeros: month 3 becomes "03".
    for (int d = widths[i] - 1; d >= 0; --d) {
      at[d] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += widths[i];
    *at++ = after[i];
  }
  *at = '\0';
}

bool SetInterruptRecordText(const std::string &record, int64_t startUnixMillis) {
  // The marker is a control character, which JsonQuote escapes, so a quoted value in the record
  // can't be taken for it.
  const std::string marker = std::string("\"exchanges\":") + ChangingFieldsMarker;
  const size_t at = record.find(marker);
  if (at == std::string::npos) return false;
  const size_t headLength = at;
  const size_t tailLength = record.size() - at - marker.size();
  // Checked before anything is written, so a refusal leaves the kept record whole. The extra 1 is
  // for the line feed.
  if (headLength > TextCapacity || tailLength + 1 > TextCapacity) return false;
  while (g_composing.load()) {
    // A handler is writing the record and ends the process: nothing left to do.
  }
  // Takes the copy not in use: 1 when 0 is current, otherwise 0, also when no record is kept.
  const int next = g_current.load() == 0 ? 1 : 0;
  FixedText &text = g_texts[next];
  std::memcpy(text.head, record.data(), headLength);
  text.headLength = headLength;
  std::memcpy(text.tail, record.data() + at + marker.size(), tailLength);
  text.tail[tailLength] = '\n';
  text.tailLength = tailLength + 1;
  g_startMillis = startUnixMillis;
  // Comes last: until this store a handler still finds the earlier text, and after it the new one
  // is complete.
  g_current.store(next);
  return true;
}

void ClearInterruptRecord() { g_current.store(-1); }

void NoteInterruptProgress(const LinkCounters &counters, int32_t exchangesDone, const char *passReached,
                           uint64_t wakeupBytes) {
  // Limited to the bytes sent, because the difference of the two is written as an unsigned number.
  g_wakeupBytes = wakeupBytes < counters.bytesSent ? wakeupBytes : counters.bytesSent;
  g_exchanges = counters.exchanges;
  g_repeats = counters.repeats;
  g_bytesSent = counters.bytesSent;
  g_bytesReceived = counters.bytesReceived;
  g_exchangesDone = exchangesDone;
  g_passReached = passReached;
}

const char *ComposeInterruptRecord(int64_t nowUnixMillis, size_t &length) {
  // Raised before g_current is read, so a text about to be replaced is held while it is copied.
  g_composing.store(true);
  const int current = g_current.load();
  if (current < 0) {
    g_composing.store(false);
    return nullptr;
  }
  const FixedText &text = g_texts[current];
  Writer w{g_composed};
  w.Bytes(text.head, text.headLength);
  w.Text("\"exchanges\":");
  w.Unsigned(g_exchanges);
  w.Text(",\"exchanges_done\":");
  // A negative count would turn into a huge unsigned number, so it is written as 0.
  w.Unsigned(static_cast<uint64_t>(g_exchangesDone < 0 ? 0 : g_exchangesDone));
  w.Text(",\"repeats\":");
  w.Unsigned(g_repeats);
  w.Text(",\"bytes_sent\":");
  w.Unsigned(g_bytesSent);
  w.Text(",\"bytes_received\":");
  w.Unsigned(g_bytesReceived);
  // Taken into locals once, so that the two parts add up: 1000 sent with 40 for wake-up leaves 960
  // for frames.
  const uint64_t sent = g_bytesSent, wakeup = g_wakeupBytes < sent ? g_wakeupBytes : sent;
  w.Text(",\"wake_up_bytes_sent\":");
  w.Unsigned(wakeup);
  w.Text(",\"frame_bytes_sent\":");
  w.Unsigned(sent - wakeup);
  w.Text(",\"line_repeats\":");
  w.Unsigned(g_repeats);
  w.Text(",\"pass_reached\":");
  if (const char *pass = g_passReached) {
    w.Text("\"");
    // Copied without JSON escaping, so a pass name must not contain quotes or backslashes.
    w.Text(pass);
    w.Text("\"");
  } else {
    w.Text("null");
  }
  char time[25];
  FormatUnixMillis(nowUnixMillis, time);
  w.Text(",\"end_time\":\"");
  w.Text(time);
  w.Text("\",\"duration_s\":");
  int64_t millis = nowUnixMillis - g_startMillis;
  // The clock may have been set back during the upgrade; the duration is then 0.
  if (millis < 0) millis = 0;
  w.Unsigned(static_cast<uint64_t>(millis / 1000));
  // Three decimals, as JsonObject writes a double: 12345 ms becomes "12" and ".345".
  const char fraction[5] = {'.', static_cast<char>('0' + millis / 100 % 10), static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10), '\0'};
  w.Text(fraction);
  w.Bytes(text.tail, text.tailLength);
  // The caller needs the length, since no NUL is written after the record.
  length = static_cast<size_t>(w.at - g_composed);
  return g_composed;
}
