// One upgrade of one port.
#include "cli/run/single_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "link/codec.h"
#include "link/commands.h"
#include "cli/run/console_platform.h"
#include "cli/run/console_view.h"
#include "cli/listing/dry_run.h"
#include "cli/run/exit_codes.h"
#include "cli/run/failure_report.h"
#include "upgrade/failure_text.h"
#include "upgrade/headless_view.h"
#include "cli/run/image_load.h"
#include "cli/records/interrupt_record.h"
#include "cli/records/json_events.h"
#include "cli/run/link_log.h"
#include "link/port.h"
#include "cli/run/port_remedy.h"
#include "cli/listing/preflight.h"
#include "cli/run/printable.h"
#include "cli/records/record_log.h"
#include "cli/records/database_log.h"
#include "cli/records/run_identity.h"
#include "link/serial_devices.h"
#include "upgrade/start_timer.h"
#include "upgrade/upgrade.h"

namespace {

const char InterruptMessage[] =
    "vantor2-cli: interrupted; the device may hold a partial image, run the upgrade again\n";
// Before the first byte goes to the device.
const char NothingSentMessage[] = "vantor2-cli: interrupted before anything was sent; nothing was sent\n";

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point from) {
  return std::chrono::duration<double>(SteadyClock::now() - from).count();
}

// The name of the stretch before the first request: the wake-up lines.
constexpr const char *PassBeforeRequestsName = "wake-up";

// The view the sequence reports to and the link's trace in one: it counts the exchanges
// that end, works out the progress from them and passes everything on to the sinks. It also
// keeps the interrupt's record up to date: how far the upgrade is at every exchange, and
// through `passChanged` the record's text whenever a new pass is reached (the bootloader's
// version reply is known from the erase pass on).
class UpgradeTracker : public HeadlessUpgradeView, public LinkTrace {
public:
  UpgradeTracker(const UpgradePlan &plan, std::vector<RunSink *> sinks, std::FILE *verbose, std::string port,
                 std::function<void(const char *)> passChanged)
      : plan_(plan), sinks_(std::move(sinks)), verbose_(verbose), port_(std::move(port)),
        passChanged_(std::move(passChanged)) {}

  void SetStatusText(const std::string &text) override {
    // The outcome is shown: an interrupt from here on is held back for good, so that what
    // the port says and records is that outcome, not "Interrupted" beside it. (After
    // success only the closing request follows, whose reply is not examined.)
    if (text == ProgrammingSuccessText || text == ProgrammingErrorText) HoldInterruptsUntilHandled();
    HeadlessUpgradeView::SetStatusText(text);
    for (RunSink *sink : sinks_) sink->Status(text, SecondsSince(started_));
  }
  void SetProgress(int position) override {
    HeadlessUpgradeView::SetProgress(position);
    if (position == 0) started_ = SteadyClock::now();
  }
  void DisarmStartTimer() override {
    HeadlessUpgradeView::DisarmStartTimer();
    programmingStarted_ = SteadyClock::now();  // the timer's handler runs the programming half
    wakeupBytes_ = GetLinkCounters().bytesSent;  // everything sent before it: the wake-up lines
    wakeupEnded_ = true;
  }
  void ArmStartTimer() override {
    HeadlessUpgradeView::ArmStartTimer();  // with every wake-up line
    if (passReached_ == nullptr) Reach(PassBeforeRequestsName);
    NoteInterruptProgress(GetLinkCounters(), ended_, passReached_, WakeupBytes());
  }

  void RequestSent(const uint8_t *payload, uint16_t length, uint16_t attempt, uint32_t discarded) override {
    if (verbose_ != nullptr)
      LogRequest(verbose_, SecondsSince(started_), port_.c_str(), payload, length, attempt, discarded);
    lastExchangeRepeats_ = attempt > 1 ? lastExchangeRepeats_ + 1 : 0;
    // This request's exchange is the one after those that have ended.
    Reach(PassName(ProgressAt(plan_, ended_ + 1).pass));
    Notify();
  }
  void ReplyReceived(const uint8_t *buffer, int32_t result, const ReceiveReport &report) override {
    if (verbose_ != nullptr) LogReply(verbose_, SecondsSince(started_), port_.c_str(), buffer, result, report);
    if (result >= 0) ++ended_;
    Notify();
  }

  void QuietWaitEnded(uint32_t dropped, bool bounded) override {
    if (verbose_ != nullptr) LogQuietWait(verbose_, SecondsSince(started_), port_.c_str(), dropped, bounded);
  }

  SteadyClock::time_point Started() const { return started_; }
  // Of the bytes sent, the wake-up lines'.
  uint64_t WakeupBytes() const { return wakeupEnded_ ? wakeupBytes_ : GetLinkCounters().bytesSent; }
  int32_t ExchangesDone() const { return ended_; }
  // The pass of the last request sent, "wake-up" before the first; nullptr before anything.
  const char *PassReached() const { return passReached_; }
  // The repeats of the last exchange so far.
  uint64_t LastExchangeRepeats() const { return lastExchangeRepeats_; }

private:
  void Reach(const char *pass) {
    if (pass == passReached_) return;
    passReached_ = pass;
    if (passChanged_) passChanged_(pass);
  }

  void Notify() {
    NoteInterruptProgress(GetLinkCounters(), ended_, passReached_, WakeupBytes());
    ProgressNote note;
    note.figures = ProgressAt(plan_, ended_);
    note.elapsedSeconds = SecondsSince(started_);
    note.repeats = GetLinkCounters().repeats;
    if (ended_ > 0 && programmingStarted_ != SteadyClock::time_point{})
      note.leftSeconds = SecondsSince(programmingStarted_) * (plan_.exchanges - ended_) / ended_;
    for (RunSink *sink : sinks_) sink->Progress(note);
  }

  const UpgradePlan &plan_;
  const std::vector<RunSink *> sinks_;
  std::FILE *verbose_;
  const std::string port_;
  SteadyClock::time_point started_ = SteadyClock::now();
  SteadyClock::time_point programmingStarted_{};
  std::function<void(const char *)> passChanged_;
  int32_t ended_ = 0;
  uint64_t lastExchangeRepeats_ = 0;
  uint64_t wakeupBytes_ = 0;
  bool wakeupEnded_ = false;
  const char *passReached_ = nullptr;
};

std::string ImageSource(const CliOptions &options) {
  return options.hexPath.empty() ? "built-in" : options.hexPath;
}

// The adapter behind the device, as the system lists its serial ports: looked up for that one
// device, not by listing them all.
void FindReportAdapter(RunReport &report) {
  std::string ignored;
  report.adapterKnown = FindSerialDevice(report.device, report.adapter, ignored) == 1;
}

int64_t UnixMillis(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// Writes the port's result record: to stdout with --json, and to the --log file, which is
// then flushed to the disk. A record the log could not take is said on stderr; the exit
// code stays the upgrade's.
void WriteRecord(const RunReport &report, JsonEvents *json) {
  if (json != nullptr) json->Finished(report);
  if (!RecordLogIsOpen()) return;
  std::string problem;
  if (AppendRecordLine(ResultJson(report) + "\n", problem) != 0 || CloseRecordLog(problem) != 0) {
    std::string ignored;
    CloseRecordLog(ignored);
    std::fprintf(stderr, "vantor2-cli: the result record was not written to the log: %s\n", Printable(problem).c_str());
  }
}

// Ends a report that never reached the line (image or port refused).
int Refuse(RunReport &report, const char *result, const std::string &reason, JsonEvents *json) {
  report.result = result;
  report.reason = reason;
  report.exitCode = ExitUsage;
  report.endTime = std::chrono::system_clock::now();
  report.durationSeconds = std::chrono::duration<double>(report.endTime - report.startTime).count();
  WriteRecord(report, json);
  return ExitUsage;
}

// Fills in how the upgrade ended.
void Conclude(RunReport &report, const UpgradeTracker &view, SteadyClock::time_point started) {
  report.result = view.Text();
  report.exchangesDone = view.ExchangesDone();
  report.passReached = view.PassReached();
  report.exitCode = view.Text() == ProgrammingSuccessText ? ExitSuccess : ExitProgrammingError;
  report.versionReply = LastVersionReply();
  report.counters = GetLinkCounters();
  const uint64_t failedRepeats = report.exitCode == ExitSuccess ? 0 : view.LastExchangeRepeats();
  report.lineQuality = LineQualityRemark(report.counters, failedRepeats);
  report.lineRepeats = LineQualityRepeats(report.counters, failedRepeats);
  report.wakeupBytes = view.WakeupBytes();
  const UpgradeFailure failure = LastUpgradeFailure();
  if (report.exitCode != ExitSuccess) {
    report.failedStep = failure.step;
    report.code = failure.code;
    report.index = failure.index;
    report.address = failure.address;
    // In words, as the console says it after "Programming error".
    for (const std::string &line : UpgradeFailureLines(failure))
      report.reason += (report.reason.empty() ? "" : "; ") + line;
  }
  report.endTime = std::chrono::system_clock::now();
  report.durationSeconds = SecondsSince(started);
}

}  // namespace

int RunSinglePort(const CliOptions &options) {
  const std::string &portName = options.ports.front();
  // With --json, stdout carries the events and the text for people goes to stderr.
  std::FILE *human = options.json ? stderr : stdout;
  const bool humanIsTerminal = options.json ? StderrIsTerminal() : StdoutIsTerminal();
  InstallInterruptHandler(NothingSentMessage, ExitInterrupted, !options.json && humanIsTerminal);

  RunReport report;
  report.startTime = std::chrono::system_clock::now();
  report.identity.host = HostName();
  report.identity.runId = options.runId.empty() ? NewRunId() : options.runId;
  report.identity.station = options.station;
  report.identity.tags = options.tags;
  report.upgradeId = NewRunId();
  report.port = portName;
  report.device = PortDevice(portName);
  report.image.source = ImageSource(options);
  report.image.origin = ImageOrigin(options.hexPath);
  if (!options.logPath.empty()) {
    std::string problem;
    SetDatabaseLogRunnerChild(!options.runId.empty());  // a runner's child: the runner sends what is left
    if (OpenRecordLog(options.logPath, problem) != 0) {
      std::fprintf(stderr, "vantor2-cli: %s; nothing was sent\n", Printable(problem).c_str());
      return ExitUsage;
    }
  }
  FindReportAdapter(report);
  ConsoleView console(human, humanIsTerminal, options.quiet, TerminalColumns(options.json));
  if (humanIsTerminal) {
    WatchTerminalSize();
    console.FollowTerminalWidth(options.json);
  }
  JsonEvents json(stdout);
  JsonEvents *jsonOut = options.json ? &json : nullptr;

  RunImage image;
  const std::string loadProblem = LoadImage(options, options.quiet ? nullptr : human, image);
  if (!loadProblem.empty()) {
    std::fprintf(stderr, "vantor2-cli: %s; nothing was sent\n", loadProblem.c_str());
    return Refuse(report, ImageRefusedText, loadProblem, jsonOut);
  }
  const UpgradePlan plan = PlanUpgrade();
  report.image = DescribeImage(image, plan);

  SelectPort(portName);
  if (PortHandle == -1) {
    const std::string reason = PortRefusalReason();
    std::fprintf(stderr, "vantor2-cli: Wrong COM Settings: %s. %s\n", Printable(reason).c_str(),
                 ConsolePortRemedy(LastPortError(), report.device).c_str());
    return Refuse(report, WrongComSettingsText, reason, jsonOut);
  }

  // What an interrupt writes from here on, to stdout with --json and to the log.
  const bool keepInterruptRecord = jsonOut != nullptr || RecordLogIsOpen();
  bool sending = false;  // from the first wake-up line on
  const auto keepRecord = [&](const char *) {
    if (!keepInterruptRecord) return;
    report.versionReply = LastVersionReply();
    SetInterruptRecordText(InterruptedResultJson(report, sending ? InterruptedReason : InterruptedBeforeSendingReason),
                           UnixMillis(report.startTime));
  };
  SetInterruptRecordOnStdout(jsonOut != nullptr);
  ResetLinkCounters();
  NoteInterruptProgress(GetLinkCounters(), 0, nullptr);
  keepRecord(nullptr);
  std::vector<RunSink *> sinks{&console};
  if (jsonOut != nullptr) sinks.push_back(jsonOut);
  for (RunSink *sink : sinks) sink->Started(report);

  UpgradeTracker tracker(plan, sinks, options.verbose ? stderr : nullptr, Printable(portName), keepRecord);
  SetUpgradeView(&tracker);
  SetLinkTrace(&tracker);
  // From here on an interrupt may leave a partial image: said so on stderr and in the record.
  sending = true;
  keepRecord(nullptr);
  SetInterruptMessage(InterruptMessage);
  OnUpgradeButton();
  // As the window's event loop: the timer's handler runs once the button's handler has
  // returned and the timer is due.
  RunStartTimerWhenDue(tracker.Timer());
  // The upgrade has ended: an interrupt from here on is held back for good, so that the
  // port's one record and exit code are its real result (a stop that came too late does not
  // turn it into "Interrupted").
  HoldInterruptsUntilHandled();
  SetLinkTrace(nullptr);
  SetUpgradeView(nullptr);
  CloseComPort(PortHandle);  // leaves the device's exclusive mode and flags as found
  ClearInterruptRecord();  // from here on the real result is written, never a second one

  Conclude(report, tracker, tracker.Started());
  console.Finished(report);
  if (report.exitCode != ExitSuccess) ReportFailure();
  WriteRecord(report, jsonOut);
  // A reader that went away or a full disk never stopped the upgrade; say so at the end.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    std::fprintf(stderr, "vantor2-cli: some output was lost (standard output could not be written); "
                         "the upgrade ran to its end and the exit code tells its outcome\n");
  return report.exitCode;
}

int RunDryRun(const CliOptions &options) {
  RunImage image;
  const std::string loadProblem = LoadImage(options, options.json ? stderr : stdout, image);
  if (!loadProblem.empty()) {
    std::fprintf(stderr, "vantor2-cli: %s; nothing was sent\n", loadProblem.c_str());
    return ExitUsage;
  }
  if (const int refused = RefuseUnfitRunImage(); refused != 0) return refused;
  const LinePlan plan = PlanLine(image);
  std::FILE *human = options.json ? stderr : stdout;
  if (options.json) PrintLinePlanJson(stdout, plan);
  PrintLinePlan(human, plan, !options.ports.empty());
  // With ports: a preflight of the station, each port opened and closed again.
  size_t width = 4;
  for (const std::string &port : options.ports) width = std::max(width, Printable(port).size());
  int exitCode = ExitSuccess;
  for (const std::string &port : options.ports) {
    const PortCheck check = CheckPort(port);
    if (options.json) PrintPortCheckJson(stdout, check);
    PrintPortCheck(human, check, width);
    if (!check.opens) exitCode = ExitUsage;
  }
  return exitCode;
}
