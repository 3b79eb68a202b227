// Several ports in one run.
#include "cli/ports/multi_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/ports/child_process.h"
#include "cli/run/console_platform.h"
#include "cli/run/console_view.h"
#include "cli/run/exit_codes.h"
#include "upgrade/upgrade_fit.h"
#include "cli/records/image_digest.h"
#include "cli/run/image_load.h"
#include "upgrade/failure_text.h"
#include "cli/records/json_events.h"
#include "cli/records/json_text.h"
#include "cli/run/printable.h"
#include "cli/records/record_log.h"
#include "cli/records/database_log.h"
#include "cli/records/run_identity.h"
#include "cli/records/run_report.h"
#include "link/serial_devices.h"
#include "upgrade/upgrade.h"
#include "cli/watch/watch_devices.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int WaitSliceMs = 200;
constexpr auto RedrawInterval = std::chrono::milliseconds(250);
constexpr int BarWidth = 12;
constexpr size_t NameColumn = 24;
constexpr size_t LongestLine = 64 * 1024;  // a child's event line is far shorter

UpgradePass PassFromName(const std::string &name) {
  for (UpgradePass pass : {UpgradePass::Version, UpgradePass::Erase, UpgradePass::ProgramMemory,
                           UpgradePass::DataEeprom, UpgradePass::Closing})
    if (name == PassName(pass)) return pass;
  return UpgradePass::Version;
}

// What the parent knows of one port.
struct PortState {
  std::string port;
  std::string pending;         // received bytes not yet a whole line
  bool haveProgress = false;
  ProgressNote progress;
  std::string status;          // the last status text
  bool haveResult = false;
  FlatJson result;
  int exitCode = -1;
  bool ended = false;          // the child has ended and was waited for
  std::string startProblem;    // the child could not be started
  bool cutShort = false;       // stopped by an interrupt before it ended
  bool neverStarted = false;   // the run was interrupted before this port's process was started
  PlainLinePacer pacer;        // plain lines
  bool settled = false;        // a watch: its last line is shown for good, it has no bar any more
  bool recordWritten = false;  // a result record was written for it in its process's place
};

// The run's one image, as every port must install it, and what a record written by this
// process carries.
struct RunFacts {
  bool fromFile = false;
  std::string fileCrc;  // eight hex digits
  RunIdentity identity;
  ImageFacts image;
  std::chrono::system_clock::time_point startTime;
};

// The result record of a port whose process wrote none (it could not be started, it ended
// without a word, or an interrupt stopped it first): what this process knows of the port
// and the run; the counters are not known.
std::string PortRecord(const PortState &state, const RunFacts &run, const char *result, const std::string &reason,
                       int exitCode) {
  RunReport report;
  report.identity = run.identity;
  report.upgradeId = NewRunId();
  report.port = state.port;
  report.device = PortDevice(state.port);
  // Looked up when the record is made: a device the watch saw plugged in after its start
  // is there too.
  std::string ignored;
  report.adapterKnown = FindSerialDevice(report.device, report.adapter, ignored) == 1;
  report.image = run.image;
  report.result = result;
  report.reason = reason;
  report.countersKnown = false;
  report.startTime = run.startTime;
  report.endTime = std::chrono::system_clock::now();
  report.durationSeconds = std::chrono::duration<double>(report.endTime - report.startTime).count();
  report.exitCode = exitCode;
  return ResultJson(report);
}

// A record this process writes: to stdout with --json, and to the --log file.
void WriteRecord(const std::string &record, bool json) {
  if (json) std::fprintf(stdout, "%s\n", record.c_str());
  std::string problem;
  if (AppendRecordLine(record + "\n", problem) != 0)
    std::fprintf(stderr, "vantor2-cli: a result record was not written to the log: %s\n", Printable(problem).c_str());
}

// Whether the port's result record names an image other than the run's: a child that
// installed anything but the bytes the first process read and checked.
bool OtherImage(const PortState &state, const RunFacts &run) {
  return state.haveResult && run.fromFile && JsonText(state.result, "file_crc32") != run.fileCrc;
}

// How a port ended, in words: the result text and what it needs said with it.
std::string ResultText(const PortState &state, const RunFacts &run) {
  if (state.neverStarted) return std::string(InterruptedText) + " (not started; nothing was sent)";
  if (!state.startProblem.empty()) return "Not started (" + state.startProblem + ")";
  if (state.cutShort && (!state.haveResult || JsonText(state.result, "result").empty())) return InterruptedText;
  if (OtherImage(state, run))
    return JsonText(state.result, "result") + " with another image (file CRC-32 " +
           JsonText(state.result, "file_crc32") + ", not " + run.fileCrc + ")";
  if (!state.haveResult) {
    const std::string how = state.exitCode >= 128 ? "signal " + std::to_string(state.exitCode - 128)
                                                   : "exit code " + std::to_string(state.exitCode);
    return "No result (the upgrade process ended with " + how + ")";
  }
  const FlatJson &r = state.result;
  std::string text = JsonText(r, "result");
  const std::string step = JsonText(r, "failed_step");
  const std::string reason = JsonText(r, "reason");
  if (text == InterruptedText) {  // the reason only says whether anything was sent
    if (reason == InterruptedBeforeSendingReason) return text + " (nothing was sent)";
    if (reason == NotStartedReason) return text + " (not started; nothing was sent)";
    return text;
  }
  if (!step.empty()) {
    // The code in words, as a one-port run names it.
    const int32_t code = static_cast<int32_t>(JsonNumber(r, "code"));
    text += " (" + step + ", code " + std::to_string(code) + ": " + StepCodeText(step, code) + ")";
  }
  else if (!reason.empty()) text += " (" + reason + ")";
  const std::string quality = JsonText(r, "line_quality");
  if (!quality.empty()) text += "; " + quality;
  return text;
}

class ManyPortsView {
public:
  ManyPortsView(std::FILE *out, bool terminal, bool quiet, size_t width, int columns, const RunFacts &run)
      : out_(out), terminal_(terminal), quiet_(quiet), width_(width), columns_(columns), run_(run) {}

  // The port's event, as a person sees it.
  void Event(PortState &state, const FlatJson &event) {
    const std::string kind = JsonText(event, "event");
    if (kind == "status") Status(state, JsonText(event, "text"));
    if (kind == "progress") PlainProgress(state);
    if (kind == "result" && !terminal_ && !quiet_) PlainResult(state);
  }

  // Follows the terminal's width (of stderr when `useStderr`) as its window is resized.
  // Needs WatchTerminalSize.
  void FollowTerminalWidth(bool useStderr) {
    followWidth_ = true;
    widthFromStderr_ = useStderr;
  }

  // Redraws the bar lines of the ports not settled on a terminal (at most four times a
  // second unless forced, or the terminal's width has changed).
  void Redraw(const std::vector<PortState> &states, bool force) {
    if (!terminal_ || quiet_) return;
    bool resized = false;
    if (followWidth_ && TerminalSizeChanged()) {
      const int columns = TerminalColumns(widthFromStderr_);
      resized = columns != columns_;
      columns_ = columns;
    }
    const auto now = SteadyClock::now();
    if (!force && !resized && drawn_ && now - lastDraw_ < RedrawInterval) return;
    // Back to the first bar line; after a resize everything below it is cleared too, as the
    // old lines may have been rewrapped at the new width.
    if (drawnLines_ > 0) std::fprintf(out_, resized ? "\033[%zuA\r\033[J" : "\033[%zuA", drawnLines_);
    size_t lines = 0;
    for (const PortState &state : states) {
      if (state.settled) continue;
      std::fprintf(out_, "\r%s\033[K\n", FitToColumns(BarLine(state), columns_).c_str());
      ++lines;
    }
    if (lines < drawnLines_) std::fputs("\033[J", out_);  // bars of ports settled meanwhile
    std::fflush(out_);
    drawn_ = true;
    drawnLines_ = lines;
    lastDraw_ = now;
  }

  // A line that stays, in a watch: on a terminal it goes where the bars were, and the bars
  // are drawn again below it at the next redraw.
  void Note(const std::string &line) {
    if (terminal_ && drawnLines_ > 0) std::fprintf(out_, "\033[%zuA\033[J", drawnLines_);
    drawnLines_ = 0;
    std::fprintf(out_, "%s\n", terminal_ ? FitToColumns(line, columns_).c_str() : line.c_str());
    std::fflush(out_);
  }

  // A port of a watch that has ended: its result as a line that stays, where the lines
  // before have not said it all (plain lines name the status texts and the refusals).
  void Settle(PortState &state) {
    state.settled = true;
    const std::string text = ResultText(state, run_);
    const std::string result = JsonText(state.result, "result");
    const bool saidAlready = state.haveResult && text == state.status &&
                             (result == ProgrammingSuccessText || result == ProgrammingErrorText);
    const bool refusalSaid = state.haveResult && result != ProgrammingSuccessText && result != ProgrammingErrorText;
    if (!terminal_ && !quiet_ && (saidAlready || refusalSaid)) return;
    Note(Name(state) + "  " + Printable(text));
  }

  // The port's name in a column of one width; a long one (a /dev/serial/by-id path) shows
  // its end, where adapters differ.
  std::string Name(const PortState &state) const {
    std::string name = Printable(state.port);
    if (name.size() > NameColumn) name = "..." + name.substr(name.size() - (NameColumn - 3));
    name.resize(std::min(width_, NameColumn), ' ');
    return name;
  }

private:
  void Status(PortState &state, const std::string &text) {
    state.status = text;
    if (terminal_ || quiet_) return;
    std::fprintf(out_, "%s  %s\n", Name(state).c_str(), Printable(text).c_str());
    std::fflush(out_);
  }

  // A plain line at each quarter of each pass, and at least every 10 s.
  void PlainProgress(PortState &state) {
    if (terminal_ || quiet_ || !state.haveProgress || !state.pacer.Due(state.progress)) return;
    std::fprintf(out_, "%s  [%7.1f s] %s\n", Name(state).c_str(), state.progress.elapsedSeconds,
                 FormatProgressFigures(state.progress).c_str());
    std::fflush(out_);
  }

  // The result when no status text said it (the port or the image refused), and the
  // line-quality remark.
  void PlainResult(const PortState &state) {
    const std::string result = JsonText(state.result, "result");
    if (result != ProgrammingSuccessText && result != ProgrammingErrorText)
      std::fprintf(out_, "%s  %s\n", Name(state).c_str(), Printable(ResultText(state, run_)).c_str());
    const std::string quality = JsonText(state.result, "line_quality");
    if (!quality.empty()) std::fprintf(out_, "%s  %s\n", Name(state).c_str(), Printable(quality).c_str());
    std::fflush(out_);
  }

  std::string BarLine(const PortState &state) const {
    if (state.haveResult || state.ended || !state.startProblem.empty())
      return Name(state) + "  " + Printable(ResultText(state, run_));
    if (!state.haveProgress) return Name(state) + "  " + (state.status.empty() ? "starting" : "waking the bootloader");
    return FitBarLine(Name(state) + "  ", state.progress, columns_, BarWidth);
  }

  std::FILE *out_;
  const bool terminal_;
  const bool quiet_;
  const size_t width_;
  int columns_;
  bool followWidth_ = false;
  bool widthFromStderr_ = false;
  const RunFacts &run_;
  bool drawn_ = false;
  size_t drawnLines_ = 0;
  SteadyClock::time_point lastDraw_{};
};

// Takes one event line of a child: notes what it says and shows it.
void TakeLine(PortState &state, const std::string &line, ManyPortsView &view, bool forward) {
  FlatJson event;
  if (ParseFlatJson(line, event) != 0) return;  // not an event: ignored
  if (forward) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
  const std::string kind = JsonText(event, "event");
  if (kind == "progress") {
    ProgressNote &note = state.progress;
    note.figures.percent = static_cast<int32_t>(JsonNumber(event, "percent"));
    note.figures.passPercent = static_cast<int32_t>(JsonNumber(event, "pass_percent"));
    note.figures.exchangesDone = static_cast<int32_t>(JsonNumber(event, "exchanges_done"));
    note.figures.pass = PassFromName(JsonText(event, "pass"));
    note.repeats = static_cast<uint64_t>(JsonNumber(event, "repeats"));
    note.elapsedSeconds = JsonNumber(event, "elapsed_s");
    note.leftSeconds = JsonNumber(event, "left_s", -1);
    state.haveProgress = true;
  }
  if (kind == "result") {
    state.result = event;
    state.haveResult = true;
  }
  view.Event(state, event);
}

// Takes every whole line that has come from the child.
void TakeLines(PortState &state, std::string &received, ManyPortsView &view, bool forward) {
  state.pending += received;
  received.clear();
  size_t end;
  while ((end = state.pending.find('\n')) != std::string::npos) {
    // A line ends in CR LF where the child's C runtime writes text that way (Windows).
    const size_t length = end > 0 && state.pending[end - 1] == '\r' ? end - 1 : end;
    TakeLine(state, state.pending.substr(0, length), view, forward);
    state.pending.erase(0, end + 1);
  }
  if (state.pending.size() > LongestLine) state.pending.clear();  // not an event: dropped
}

bool Succeeded(const PortState &state, const RunFacts &run) {
  return state.haveResult && state.exitCode == ExitSuccess &&
         JsonText(state.result, "result") == ProgrammingSuccessText && !OtherImage(state, run);
}

// Whether the port ended by an interrupt: stopped by this process, or its own process
// was interrupted (its record says so).
bool EndedByInterrupt(const PortState &state) {
  return state.cutShort || state.neverStarted || (state.haveResult && JsonText(state.result, "result") == InterruptedText);
}

// The table of the ports, a line of totals (each port counts once: succeeded, cut short by
// an interrupt, or failed in any other way, a port that could not be opened or started
// included) with the run's wall time, then the one image they were given.
void PrintSummary(std::FILE *out, const std::vector<PortState> &states, size_t width, const RunFacts &run,
                  const RunImage &image, double wallSeconds) {
  std::fprintf(out, "\n%-*s  %-7s  %-7s  %s\n", static_cast<int>(width), "Port", "Time", "Repeats", "Result");
  for (const PortState &state : states) {
    const double seconds = JsonNumber(state.result, "duration_s", -1);
    const double repeats = JsonNumber(state.result, "repeats", -1);
    const std::string time = seconds < 0 ? "-" : FormatClock(seconds);
    const std::string count = repeats < 0 ? "-" : std::to_string(static_cast<long long>(repeats));
    std::fprintf(out, "%-*s  %-7s  %-7s  %s\n", static_cast<int>(width), Printable(state.port).c_str(), time.c_str(),
                 count.c_str(), Printable(ResultText(state, run)).c_str());
  }
  size_t succeeded = 0, cutShort = 0;
  for (const PortState &state : states) {
    if (Succeeded(state, run)) ++succeeded;
    else if (EndedByInterrupt(state)) ++cutShort;
  }
  std::fprintf(out, "Total: %zu port%s, %zu succeeded, %zu failed, %zu cut short; wall time %s\n", states.size(),
               states.size() == 1 ? "" : "s", succeeded, states.size() - succeeded - cutShort, cutShort,
               FormatClock(wallSeconds).c_str());
  if (image.fromFile)
    std::fprintf(out, "Image: %s, CRC-32 of the file's bytes %s, read and checked once; every port was given "
                      "these bytes\n",
                 Printable(image.source).c_str(), run.fileCrc.c_str());
  else
    std::fprintf(out, "Image: the built-in image, CRC-32 %s\n", Crc32Text(run.image.textCrc32).c_str());
  if (const std::string records = DatabaseLogSummary(); !records.empty()) std::fprintf(out, "%s\n", records.c_str());
  std::fflush(out);
}

// Every port ends with a result record (with --json on stdout, and in the --log file); this
// writes one for the port when its process gave none (it could not be started, or it ended
// without a word).
void WriteMissingResult(PortState &state, const RunFacts &run, bool json) {
  if (state.haveResult || state.recordWritten || state.neverStarted) return;  // (the interrupt's own record)
  WriteRecord(PortRecord(state, run, "No result", ResultText(state, run), state.exitCode), json);
  std::fflush(stdout);
  state.recordWritten = true;
}

void WriteMissingResults(std::vector<PortState> &states, const RunFacts &run, bool json) {
  for (PortState &state : states) WriteMissingResult(state, run, json);
}

// Whether the port's process was interrupted: it said so, or it has said nothing yet.
bool CutShort(const PortState &state) {
  return !state.haveResult || JsonText(state.result, "result") == InterruptedText;
}

// After an interrupt: stops every child still running and says which ports were cut short.
// A child writes its own "Interrupted" record when stopped; those are passed on. The same
// interrupt may have reached a child before this process (a console's Ctrl-C reaches every
// process on it, a terminal's the whole process group): such a port is named too.
int StopEverything(std::vector<PortState> &states, std::vector<ChildProcess> &children,
                   std::vector<std::string> &received, ManyPortsView &view, std::FILE *out, bool json,
                   const RunFacts &run, const RunImage &image, std::FILE *human, size_t width,
                   SteadyClock::time_point started) {
  std::vector<bool> wasRunning(states.size(), false);
  for (size_t i = 0; i < states.size(); ++i) {
    wasRunning[i] = !states[i].ended;
    if (!states[i].ended) StopChild(children[i]);
  }
  for (;;) {  // until every stopped child has closed its end of the pipe
    const bool open = std::any_of(children.begin(), children.end(), [](const ChildProcess &c) { return c.output >= 0; });
    if (!open) break;
    ReadChildren(children, received, WaitSliceMs);
    for (size_t i = 0; i < states.size(); ++i) TakeLines(states[i], received[i], view, json);
  }
  for (size_t i = 0; i < states.size(); ++i) {
    PortState &state = states[i];
    if (!state.ended) {
      state.exitCode = WaitChild(children[i]);
      state.ended = true;
    }
    if (state.neverStarted) {
      std::fprintf(out, "vantor2-cli: %s: not started, the run was interrupted first; nothing was sent\n",
                   Printable(state.port).c_str());
      WriteRecord(PortRecord(state, run, InterruptedText, NotStartedReason, ExitInterrupted), json);
      state.haveResult = state.recordWritten = true;
      continue;
    }
    // Decided now that its process has ended, from what it said last: a port whose upgrade
    // ended before the stop reached it keeps its result, and only one of the two is said.
    // A port that had ended before the interrupt counts only when it ended by one.
    if (!(wasRunning[i] ? CutShort(state) : state.haveResult && CutShort(state))) continue;
    state.cutShort = true;
    // Its process's record says whether anything had been sent; without a record, exit code
    // 130 is its handler's, which keeps a record from the moment the port is open, before
    // anything goes out.
    const bool nothingSent = state.haveResult ? state.result.count("pass_reached") != 0 &&
                                                    state.result.at("pass_reached").kind == JsonValue::Kind::Null &&
                                                    JsonText(state.result, "reason") == InterruptedBeforeSendingReason
                                              : state.exitCode == ExitInterrupted;
    if (nothingSent) {
      std::fprintf(out, "vantor2-cli: %s: interrupted before anything was sent; nothing was sent\n",
                   Printable(state.port).c_str());
    } else {
      char where[120] = "";
      if (state.haveProgress)
        std::snprintf(where, sizeof where, " at %d%% (%s pass)", static_cast<int>(state.progress.figures.percent),
                      PassName(state.progress.figures.pass));
      std::fprintf(out, "vantor2-cli: %s: interrupted%s; the device may hold a partial image, run the upgrade again\n",
                   Printable(state.port).c_str(), where);
    }
    if (!state.haveResult) {  // stopped before it could say anything
      WriteRecord(PortRecord(state, run, InterruptedText, nothingSent ? InterruptedBeforeSendingReason : InterruptedReason,
                             ExitInterrupted),
                  json);
      state.haveResult = true;  // its record is written
    }
  }
  WriteMissingResults(states, run, json);  // ports that never started or ended without a word
  std::fflush(stdout);
  std::fflush(out);
  // What did get done before the interrupt, for the line's records.
  PrintSummary(human, states, width, run, image, std::chrono::duration<double>(SteadyClock::now() - started).count());
  return ExitInterrupted;
}

// Reads and checks the run's image, once, so that a bad file starts nothing, and every child
// is handed these very bytes rather than reading the file again. Returns 0, or the exit
// code after saying what is wrong.
int PrepareImage(const CliOptions &options, RunImage &image, RunFacts &run) {
  const std::string loadProblem = LoadImage(options, options.quiet ? nullptr : (options.json ? stderr : stdout), image);
  if (!loadProblem.empty()) {
    std::fprintf(stderr, "vantor2-cli: %s; nothing was sent\n", loadProblem.c_str());
    return ExitUsage;
  }
  // An image the upgrade would refuse on every port is refused once, as one port does.
  if (const int refused = RefuseUnfitRunImage(); refused != 0) return refused;
  run.startTime = std::chrono::system_clock::now();
  run.fromFile = image.fromFile;
  run.fileCrc = Crc32Text(image.fileCrc32);
  run.identity.host = HostName();
  run.identity.runId = options.runId.empty() ? NewRunId() : options.runId;
  run.identity.station = options.station;
  run.identity.tags = options.tags;
  run.image = DescribeImage(image, PlanUpgrade());
  if (!options.logPath.empty()) {
    std::string problem;
    if (OpenRecordLog(options.logPath, problem) != 0) {
      std::fprintf(stderr, "vantor2-cli: %s; nothing was sent\n", Printable(problem).c_str());
      return ExitUsage;
    }
  }
  std::string unsupported;
  if (!CanStartChildren(unsupported)) {
    std::fprintf(stderr, "vantor2-cli: %s\n", unsupported.c_str());
    return ExitUsage;
  }
  return 0;
}

}  // namespace

int RunManyPorts(const CliOptions &options) {
  // First of all, so that an interrupt while the image is read is this run's, not the
  // system's default end (exit 143 for SIGTERM).
  InstallInterruptFlag();
  RunImage image;
  RunFacts run;
  if (const int refused = PrepareImage(options, image, run); refused != 0) return refused;
  std::FILE *human = options.json ? stderr : stdout;
  const bool terminal = options.json ? StderrIsTerminal() : StdoutIsTerminal();
  size_t width = 4;
  for (const std::string &port : options.ports) width = std::max(width, Printable(port).size());
  ManyPortsView view(human, terminal, options.quiet, width, TerminalColumns(options.json), run);
  if (terminal) {
    WatchTerminalSize();
    view.FollowTerminalWidth(options.json);
  }

  const SteadyClock::time_point started = SteadyClock::now();
  std::vector<PortState> states(options.ports.size());
  std::vector<ChildProcess> children(options.ports.size());
  std::vector<std::string> received(options.ports.size());
  for (size_t i = 0; i < states.size(); ++i) {
    states[i].port = options.ports[i];
    // No port is started once an interrupt has come; one that comes while this port's
    // process starts waits until it has (and reaches that process's own handler too when it
    // was sent to the whole group).
    InterruptsHeld starting;
    if (InterruptRequested()) {
      states[i].neverStarted = states[i].ended = true;
      continue;
    }
    if (StartChild(ChildArguments(options, options.ports[i], image.fileCrc32, run.identity.runId), options.verbose,
                   image.fromFile ? &image.fileBytes : nullptr, children[i], states[i].startProblem) == 0)
      continue;
    states[i].ended = true;  // counts as that port's failure; the others go on
  }

  for (;;) {
    const bool running = std::any_of(states.begin(), states.end(), [](const PortState &s) { return !s.ended; });
    // (An interrupt that came while the image was read or the ports started is taken
    // first: the ports not started then are named too.)
    if (running && !InterruptRequested()) ReadChildren(children, received, WaitSliceMs);
    else if (!InterruptRequested()) break;
    if (InterruptRequested()) {
      view.Redraw(states, true);
      const int code = StopEverything(states, children, received, view, stderr, options.json, run, image, human,
                                      width, started);
      std::string logProblem;
      if (CloseRecordLog(logProblem) != 0) std::fprintf(stderr, "vantor2-cli: %s\n", Printable(logProblem).c_str());
      return code;
    }
    for (size_t i = 0; i < states.size(); ++i) {
      TakeLines(states[i], received[i], view, options.json);
      if (states[i].ended || children[i].output >= 0) continue;
      states[i].exitCode = WaitChild(children[i]);  // its pipe is at its end: it has finished
      states[i].ended = true;
    }
    view.Redraw(states, false);
  }
  view.Redraw(states, true);
  WriteMissingResults(states, run, options.json);
  std::string logProblem;
  if (CloseRecordLog(logProblem) != 0)
    std::fprintf(stderr, "vantor2-cli: %s\n", Printable(logProblem).c_str());
  PrintSummary(human, states, width, run, image,
               std::chrono::duration<double>(SteadyClock::now() - started).count());
  const bool allGood =
      std::all_of(states.begin(), states.end(), [&](const PortState &state) { return Succeeded(state, run); });
  return allGood ? ExitSuccess : ExitProgrammingError;
}


// A station's watch: the same children, view, records and summary as several ports, for
// the devices that appear one after another.
int RunWatch(const CliOptions &options) {
  InstallInterruptFlag();  // before anything else, as for several ports
  DeviceWatch watch;
  std::string problem;
  if (watch.Start(options.matches, problem) != 0) {
    std::fprintf(stderr, "vantor2-cli: %s\n", problem.c_str());
    return ExitUsage;
  }
  RunImage image;
  RunFacts run;
  if (const int refused = PrepareImage(options, image, run); refused != 0) return refused;
  const SteadyClock::time_point started = SteadyClock::now();
  if (InterruptRequested()) {
    std::fprintf(stderr, "vantor2-cli: interrupted before the watch began; nothing was sent\n");
    return ExitInterrupted;
  }
  std::FILE *human = options.json ? stderr : stdout;
  const bool terminal = options.json ? StderrIsTerminal() : StdoutIsTerminal();
  ManyPortsView view(human, terminal, options.quiet, NameColumn, TerminalColumns(options.json), run);
  if (terminal) {
    WatchTerminalSize();
    view.FollowTerminalWidth(options.json);
  }
  std::string matching;
  for (const std::string &pattern : options.matches) matching += (matching.empty() ? "" : " or ") + Printable(pattern);
  std::fprintf(stderr, "vantor2-cli: watching %s for serial devices%s; Ctrl-C ends\n", Printable(watch.Describe()).c_str(),
               matching.empty() ? "" : (" that match " + matching).c_str());
  if (watch.PresentAtStart() > 0)
    std::fprintf(stderr, "vantor2-cli: %zu device%s present at the start left alone (unplug and plug to upgrade)\n",
                 watch.PresentAtStart(), watch.PresentAtStart() == 1 ? "" : "s");
  std::fflush(stderr);

  StartSpoolRetries();  // --log odbc:...: records the database could not take are sent again each minute
  std::vector<PortState> states;
  std::vector<ChildProcess> children;
  std::vector<std::string> received;
  std::vector<std::string> keys;             // the device of each port's upgrade
  std::map<std::string, size_t> running;     // device -> its port's index, while upgraded
  std::set<std::string> cameBack;            // devices that went and came back while upgraded
  const auto startPort = [&](const std::string &port, const std::string &key) {
    states.emplace_back();
    children.emplace_back();
    received.emplace_back();
    keys.push_back(key);
    PortState &state = states.back();
    state.port = port;
    running[key] = states.size() - 1;
    InterruptsHeld starting;
    if (InterruptRequested()) {
      state.neverStarted = state.ended = true;
      return;
    }
    if (StartChild(ChildArguments(options, port, image.fileCrc32, run.identity.runId), options.verbose,
                   image.fromFile ? &image.fileBytes : nullptr, children.back(), state.startProblem) != 0)
      state.ended = true;  // settled below as that device's failure
  };

  for (;;) {
    ReadChildren(children, received, std::min(WaitSliceMs, watch.DueInMs()), watch.Descriptor());
    if (InterruptRequested()) break;  // no new device from here on
    std::vector<AppearedDevice> appeared;
    std::vector<PassedDevice> passed;
    watch.Check(appeared, passed);
    for (const PassedDevice &device : passed)
      if (!options.quiet) view.Note(Printable(device.port) + "  matches no --match pattern, left alone");
    for (const AppearedDevice &device : appeared) {
      // The same device back while its upgrade still runs (which fails, the line having
      // gone): upgraded again once that upgrade has ended.
      if (running.count(device.key) != 0) cameBack.insert(device.key);
      else startPort(device.port, device.key);
    }
    for (size_t i = 0; i < states.size(); ++i) {
      if (states[i].settled) continue;
      TakeLines(states[i], received[i], view, options.json);
      if (!states[i].ended && children[i].output < 0) {
        states[i].exitCode = WaitChild(children[i]);  // its pipe is at its end: it has finished
        states[i].ended = true;
      }
      if (!states[i].ended) continue;
      WriteMissingResult(states[i], run, options.json);
      view.Settle(states[i]);
      const std::string key = keys[i], port = states[i].port;
      running.erase(key);
      if (cameBack.erase(key) != 0 && watch.Present(key)) startPort(port, key);
    }
    view.Redraw(states, false);
  }
  view.Redraw(states, true);
  size_t width = 4;
  for (const PortState &state : states) width = std::max(width, Printable(state.port).size());
  StopSpoolRetries();
  StopEverything(states, children, received, view, stderr, options.json, run, image, human, width, started);
  std::string logProblem;
  if (CloseRecordLog(logProblem) != 0) std::fprintf(stderr, "vantor2-cli: %s\n", Printable(logProblem).c_str());
  return ExitInterrupted;
}
