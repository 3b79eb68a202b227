/*
 * Builds and prints a summary of the upgrade records from a chosen moment on. RunRecordReport
 * turns the --since text into an ISO time, has a log file or a database read into one
 * ReportFigures, and prints that as text or JSON. The reader for files is here, the one for
 * databases is ReportFromDatabase; both fill the same struct and finish with SortReport, on which
 * the median and the order of the printed groups depend. Times are kept as fixed-width UTC text,
 * so that a plain string comparison decides whether a record lies in the window.
 */
#include "cli/records/record_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cli/records/database_log.h"
#include "cli/records/json_text.h"
#include "cli/records/record_fields.h"

namespace {

// Compared whole with a record's result, so it has to match the records letter for letter. The SQL
// in ReportFromDatabase carries the same literal: changing one alone makes the two sources count
// successes differently.
constexpr const char *SuccessText = "Programming Succesfull";

// Zero padding gives each part a fixed width, which the text comparison of times relies on. For
// example 90061001 gives 1970-01-02T01:01:01.001Z; the last three digits come from the remainder,
// as the seconds drop them.
std::string IsoFromMillis(long long millis) {
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

// A missing field and a null both come back as "", so callers cannot tell them apart; the report
// shows either as having no value.
std::string Field(const RecordFields &fields, const char *name) {
  const RecordField *f = fields.Find(name);
  return f == nullptr || f->kind == RecordField::Kind::Null ? "" : f->text;
}

std::vector<ReportGroup> Groups(const std::map<std::string, ReportGroup> &groups) {
  std::vector<ReportGroup> out;
  for (const auto &[name, group] : groups) out.push_back(group);
  return out;
}

std::string Clock(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// Expects the durations in ascending order. An even count takes the mean of the middle two: 10,
// 20, 30, 50 give (20 + 30) / 2, shown as "25.0 s" in the text and 25.000 in JSON. With no
// durations it is "-" or null.
std::string Median(const std::vector<double> &sorted, bool json) {
  if (sorted.empty()) return json ? "null" : "-";
  const size_t n = sorted.size();
  const double m = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", m);
  return json ? std::string(text) : Clock(m);
}

std::string GroupsJson(const std::vector<ReportGroup> &groups, const char *key) {
  std::string out = "[";
  for (const ReportGroup &g : groups) {
    JsonObject o;
    if (g.name.empty()) o.AddNull(key);
    else o.Add(key, g.name);
    o.Add("upgrades", static_cast<int64_t>(g.upgrades)).Add("succeeded", static_cast<int64_t>(g.succeeded));
    // The text starts as "[", so a size above 1 means that an object is already in and a comma is
    // due.
    out += (out.size() > 1 ? "," : "") + o.Text();
  }
  return out + "]";
}

}  // namespace

int ReportSince(const std::string &text, long long nowMillis, std::string &iso, std::string &problem) {
  std::smatch m;
  // Six digits at most keep the product far within a long long (999999 days are about 8.6e13 ms).
  // "90m" takes 90 * 60000 = 5400000 ms from now.
  if (std::regex_match(text, m, std::regex(R"((\d{1,6})([mhd]))"))) {
    const long long count = std::stoll(m[1]);
    const long long unit = m[2] == "m" ? 60000LL : m[2] == "h" ? 3600000LL : 86400000LL;
    iso = IsoFromMillis(nowMillis - count * unit);
    return 0;
  }
  // Groups 4 and 7 wrap the optional time and the optional seconds, so the numbers themselves are
  // in 5, 6 and 8, and count as 0 when absent: "2026-12-01T08:00Z" becomes
  // 2026-12-01T08:00:00.000Z. Numbers out of range fall through to the same message as text of
  // another shape.
  if (std::regex_match(text, m, std::regex(R"((\d{4})-(\d{2})-(\d{2})(T(\d{2}):(\d{2})(:(\d{2}))?Z)?)"))) {
    const int month = std::stoi(m[2]), day = std::stoi(m[3]);
    const int hour = m[5].matched ? std::stoi(m[5]) : 0, minute = m[6].matched ? std::stoi(m[6]) : 0;
    const int second = m[8].matched ? std::stoi(m[8]) : 0;
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 60) {
      char out[40];
      std::snprintf(out, sizeof out, "%s-%02d-%02dT%02d:%02d:%02d.000Z", m[1].str().c_str(), month, day, hour, minute,
                    second);
      iso = out;
      return 0;
    }
  }
  problem = "--since takes a span back from now (90m, 24h, 7d) or a UTC date or time (2026-12-01, "
            "2026-12-01T08:00Z)";
  return -1;
}

// The names break ties, since std::sort promises no order among equal counts. The durations are
// sorted here for Median, so a reader that skips this call gets a wrong median.
void SortReport(ReportFigures &figures) {
  const auto byCount = [](const ReportGroup &a, const ReportGroup &b) {
    return a.upgrades != b.upgrades ? a.upgrades > b.upgrades : a.name < b.name;
  };
  std::sort(figures.byResult.begin(), figures.byResult.end(), byCount);
  std::sort(figures.byStation.begin(), figures.byStation.end(), byCount);
  std::sort(figures.byPort.begin(), figures.byPort.end(), byCount);
  std::sort(figures.failures.begin(), figures.failures.end(), [](const ReportFailure &a, const ReportFailure &b) {
    if (a.upgrades != b.upgrades) return a.upgrades > b.upgrades;
    return std::tie(a.result, a.step, a.reason) < std::tie(b.result, b.step, b.reason);
  });
  std::sort(figures.okDurations.begin(), figures.okDurations.end());
}

int ReportFromFile(const std::string &path, const std::string &since, ReportFigures &figures, std::string &problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = "cannot read the log " + path;
    return -1;
  }
  // Cleared after the file has opened, so a log that cannot be read leaves the caller's figures
  // untouched.
  figures = {};
  figures.since = since;
  std::map<std::string, ReportGroup> results, stations, ports;
  std::map<std::tuple<std::string, std::string, std::string>, long long> failures;
  for (std::string line; std::getline(in, line);) {
    // Binary mode keeps the "\r" of a CRLF line end, so a blank line may hold just that; it is not
    // counted as unreadable.
    if (line.empty() || line == "\r") continue;
    RecordFields fields;
    // This test comes before the one for the window, so unreadable lines are counted over the
    // whole file. A record without a start_time passes here, but its "" sorts before `since` and
    // it enters no figure.
    if (ReadRecordFields(line, fields) != 0 || Field(fields, "event") != "result") {
      ++figures.unreadable;
      continue;
    }
    // ISO 8601 UTC with milliseconds: text order is time order.
    if (Field(fields, "start_time") < since) continue;
    const std::string result = Field(fields, "result");
    const bool ok = result == SuccessText;
    ++figures.upgrades;
    figures.succeeded += ok;
    // One record counts once in each of the three maps. A name seen for the first time creates an
    // empty group, which is why the name is set here too.
    for (auto [groups, name] : {std::pair{&results, result}, std::pair{&stations, Field(fields, "station")},
                                std::pair{&ports, Field(fields, "port")}}) {
      ReportGroup &g = (*groups)[name];
      g.name = name;
      ++g.upgrades;
      g.succeeded += ok;
    }
    if (ok) figures.okDurations.push_back(std::strtod(Field(fields, "duration_s").c_str(), nullptr));
    else ++failures[{result, Field(fields, "failed_step"), Field(fields, "reason")}];
  }
  figures.byResult = Groups(results);
  figures.byStation = Groups(stations);
  figures.byPort = Groups(ports);
  for (const auto &[key, count] : failures)
    figures.failures.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), count});
  SortReport(figures);
  return 0;
}

std::string ReportText(const ReportFigures &f) {
  std::ostringstream out;
  out << "Upgrades since " << f.since << ": " << f.upgrades << ", " << f.succeeded << " succeeded, "
      << f.upgrades - f.succeeded << " not\n";
  out << "Median duration of a successful upgrade: " << Median(f.okDurations, false) << "\n";
  const auto table = [&](const char *title, const std::vector<ReportGroup> &groups, bool withOk) {
    out << "\n" << title << "\n";
    for (const ReportGroup &g : groups) {
      out << "  " << (g.name.empty() ? "(none)" : g.name) << ": " << g.upgrades;
      if (withOk) out << " (" << g.succeeded << " succeeded)";
      out << "\n";
    }
  };
  // No success count here: success is decided by the result text itself, so a result's upgrades
  // either all succeeded or none did.
  table("By result", f.byResult, false);
  table("By station", f.byStation, true);
  table("By port", f.byPort, true);
  out << "\nFailures\n";
  if (f.failures.empty()) out << "  none\n";
  for (const ReportFailure &r : f.failures) {
    out << "  " << r.upgrades << " x " << r.result;
    if (!r.step.empty()) out << ", " << r.step;
    if (!r.reason.empty()) out << ": " << r.reason;
    out << "\n";
  }
  if (f.unreadable > 0) out << "\n" << f.unreadable << " line(s) of the log are no result record\n";
  return out.str();
}

// What the text shows as "(none)" or leaves out is null here, and unreadable_lines is written even
// when it is 0.
std::string ReportJson(const ReportFigures &f) {
  JsonObject o;
  o.Add("event", "report").Add("since", f.since).Add("upgrades", static_cast<int64_t>(f.upgrades));
  o.Add("succeeded", static_cast<int64_t>(f.succeeded)).AddJsonText("median_duration_s", Median(f.okDurations, true));
  o.AddJsonText("by_result", GroupsJson(f.byResult, "result"));
  o.AddJsonText("by_station", GroupsJson(f.byStation, "station"));
  o.AddJsonText("by_port", GroupsJson(f.byPort, "port"));
  std::string failures = "[";
  for (const ReportFailure &r : f.failures) {
    JsonObject one;
    one.Add("result", r.result);
    if (r.step.empty()) one.AddNull("failed_step");
    else one.Add("failed_step", r.step);
    if (r.reason.empty()) one.AddNull("reason");
    else one.Add("reason", r.reason);
    one.Add("upgrades", static_cast<int64_t>(r.upgrades));
    failures += (failures.size() > 1 ? "," : "") + one.Text();
  }
  o.AddJsonText("failures", failures + "]");
  o.Add("unreadable_lines", static_cast<int64_t>(f.unreadable));
  return o.Text();
}

// Exits with 2 when the window or the log cannot be read, with 1 when the report cannot be flushed
// to stdout, else with 0. An empty `sinceText` means the last 24 hours.
int RunRecordReport(const std::string &logSpec, const std::string &sinceText, bool json) {
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::string since, problem;
  if (ReportSince(sinceText.empty() ? "24h" : sinceText, now, since, problem) != 0) {
    std::fprintf(stderr, "vantor2-cli: %s\n", problem.c_str());
    return 2;
  }
  ReportFigures figures;
  const int got = IsDatabaseLog(logSpec) ? ReportFromDatabase(logSpec, since, figures, problem)
                                         : ReportFromFile(logSpec, since, figures, problem);
  if (got != 0) {
    std::fprintf(stderr, "vantor2-cli: %s\n", problem.c_str());
    return 2;
  }
  const std::string text = json ? ReportJson(figures) + "\n" : ReportText(figures);
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
