// The command line of vantor2-cli.
#include "cli/run/options.h"

#include <cctype>
#include <cstdio>

#include "cli/run/console_platform.h"
#include "cli/run/exit_codes.h"
#include "cli/watch/match_pattern.h"
#include "link/port.h"
#include "cli/run/printable.h"
#include "cli/records/run_identity.h"

namespace {

// Why a name or a value cannot go into a record as given ("" when it can).
std::string TextProblem(const std::string &text, size_t longest) {
  // The length counts bytes, not characters, so a name in UTF-8 reaches the limit sooner than its
  // visible length suggests.
  if (text.size() > longest) return "longer than " + std::to_string(longest) + " bytes";
  // Reading each byte as unsigned matters: where char is signed, a UTF-8 byte such as 0xC3 would
  // be negative, fall below 0x20 and be refused as a control character.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  return "";
}

}  // namespace

std::string TagProblem(const std::string &keyValue) {
  // The first '=' divides the two, so the VALUE may hold more of them: "note=a=b" gives the KEY
  // "note" and the VALUE "a=b".
  const size_t equals = keyValue.find('=');
  if (equals == std::string::npos) return "not KEY=VALUE";
  const std::string key = keyValue.substr(0, equals);
  if (key.empty()) return "the KEY is empty";
  if (key.size() > 32) return "the KEY is longer than 32 characters";
  // The empty KEY was refused above, so key[0] exists. isalpha needs the cast because a negative
  // char is outside its domain, and the 0x80 test keeps the rule to ASCII whatever the locale
  // calls a letter.
  if (!std::isalpha(static_cast<unsigned char>(key[0])) || (key[0] & 0x80) != 0)
    return "the KEY must begin with a letter";
  for (unsigned char c : key)
    if (!(c < 0x80 && (std::isalnum(c) || c == '_' || c == '-' || c == '.')))
      return "the KEY may hold only letters, digits, '_', '-' and '.'";
  // TextProblem's wording decides the verb: "holds a control character" follows "the VALUE"
  // directly, while "longer than 256 bytes" needs "is" before it. A new problem text there must
  // fit one of the two forms. An empty VALUE passes.
  if (const std::string problem = TextProblem(keyValue.substr(equals + 1), 256); !problem.empty())
    return "the VALUE " + std::string(problem.rfind("holds", 0) == 0 ? "" : "is ") + problem;
  return "";
}

namespace {

// Returns the exit code so that a caller can print and leave in one statement, `return
// Usage(...)`. The text is printed before the call returns, which is why callers may pass c_str()
// of a temporary string.
int Usage(const char *problem) {
  std::fprintf(stderr, "vantor2-cli: %s\nUsage: vantor2-cli --port NAME [--hex FILE]  (see --help)\n", problem);
  return ExitUsage;
}

// Takes "--name VALUE" or "--name=VALUE". Returns false for a different option.
bool TakeValue(const std::string &name, int argc, char **argv, int &i, std::string &value, bool &missing) {
  // The name must match whole or be followed directly by '=', so "--hex-from-stdin" is not taken
  // for "--hex" and the order of the tests in ParseOptions does not matter for such names.
  const std::string arg = argv[i];
  if (arg == name) {
    if (i + 1 >= argc) {
      // True with `missing` set means the option was recognised but nothing follows it; the caller
      // then names the option in its message instead of calling it an unknown argument.
      missing = true;
      return true;
    }
    // Moves the caller's loop index too, so the value is not read again as an option of its own.
    value = argv[++i];
    return true;
  }
  if (arg.rfind(name + "=", 0) == 0) {
    // "--port=" yields an empty value without setting `missing`, so callers for which empty is
    // wrong test for it separately.
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// The options without a value.
bool TakeFlag(const std::string &arg, CliOptions &options) {
  // Pairs each name with the member it sets; a further plain flag needs only a row here and its
  // field in CliOptions.
  const struct {
    const char *name;
    bool CliOptions::*flag;
  } flags[] = {{"--json", &CliOptions::json},       {"--dry-run", &CliOptions::dryRun},
               {"--quiet", &CliOptions::quiet},     {"--verbose", &CliOptions::verbose},
               {"--list-ports", &CliOptions::listPorts}, {"--watch", &CliOptions::watch}};
  for (const auto &f : flags) {
    if (arg != f.name) continue;
    options.*f.flag = true;
    return true;
  }
  return false;
}

// Eight hex digits.
bool ParseCrc32(const std::string &text, uint32_t &crc) {
  // Exactly eight digits fill the 32 bits, so the shifts below lose nothing and a shortened
  // checksum is refused rather than padded.
  if (text.size() != 8) return false;
  crc = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    // Each digit pushes the earlier ones up four bits: "00000a1f" ends as 0xA1F. After a bad digit
    // `crc` keeps a partial value, so it counts only when the result is true.
    crc = crc << 4 | digit;
  }
  return true;
}

// What the options ask for together, once all are read.
int CheckCombination(const CliOptions &options) {
  // The modes are settled in turn: report, port listing and watch each return from their own
  // branch, so the rules further down apply only to an upgrade or dry run on named ports.
  if (options.quiet && options.verbose) return Usage("--quiet and --verbose exclude each other");
  if (!options.since.empty() && !options.report) return Usage("--since goes with --report");
  if (options.report) {
    // A report reads records; it upgrades nothing.
    if (options.logPath.empty()) return Usage("--report reads the records of --log FILE or --log odbc:CONNECTION");
    if (!options.ports.empty() || options.dryRun || !options.hexPath.empty() || options.hexFromStdin ||
        options.watch || !options.matches.empty() || options.listPorts || !options.runId.empty())
      return Usage("--report takes only --log, --since and --json");
    return 0;
  }
  if (options.listPorts) {
    if (!options.ports.empty() || options.dryRun || !options.hexPath.empty() || options.hexFromStdin ||
        options.watch || !options.matches.empty() || !options.logPath.empty() || !options.runId.empty() ||
        !options.station.empty() || !options.tags.empty())
      return Usage("--list-ports takes no other option");
    return 0;
  }
  if (options.dryRun && !options.logPath.empty()) return Usage("--log records upgrades; --dry-run makes none");
  if (options.dryRun && (!options.station.empty() || !options.tags.empty()))
    return Usage("--station and --tag go into the records of upgrades; --dry-run makes none");
  // Patterns select among devices as they appear; ports named with --port are not filtered by
  // them.
  if (!options.matches.empty() && !options.watch) return Usage("--match goes with --watch");
  if (options.watch) {
    // The devices come as they are plugged: no port is named, and there is no plan to print.
    if (!options.ports.empty()) return Usage("--watch takes no --port: it upgrades the devices that appear");
    if (options.dryRun) return Usage("--watch and --dry-run exclude each other");
    if (options.hexFromStdin) return Usage("--hex-from-stdin is internal: it goes with --hex and one --port");
    return 0;
  }
  if (options.hexFromStdin) {
    // Only the several-port runner gives it, to a child with one port and a pipe as its input.
    if (options.hexPath.empty() || options.ports.size() != 1 || options.dryRun)
      return Usage("--hex-from-stdin is internal: it goes with --hex and one --port");
    // The image's bytes are expected on standard input, and a terminal there would leave the run
    // waiting for someone to type them.
    if (StdinIsTerminal()) return Usage("--hex-from-stdin is internal: standard input is a terminal, not an image");
  }
  // A dry run needs no port; given ports, it opens each and closes it again (a preflight).
  if (options.ports.empty() && !options.dryRun) return Usage("--port NAME is required");
  // One port under two spellings ("com5" and "COM5" on Windows) is given twice too. Each name
  // is mapped to its device once: a station's hundred ports are ten thousand pairs.
  std::vector<std::string> paths;
  paths.reserve(options.ports.size());
  for (const std::string &port : options.ports) paths.push_back(PortDevicePath(port));
  // Compares each port with those before it. An empty path is not taken as equal to another empty
  // one, so such names are refused only when their spelling is identical.
  for (size_t i = 0; i < options.ports.size(); ++i)
    for (size_t k = 0; k < i; ++k)
      if (options.ports[i] == options.ports[k] || (!paths[i].empty() && paths[i] == paths[k]))
        return Usage(("port " + Printable(options.ports[i]) + " is given twice").c_str());
  return 0;
}

}  // namespace

// Each argument is offered to the options in turn; the branch that takes it either continues the
// loop or returns an error, so the end of the body is reached only by an argument nobody took.
// Rules for one value are checked here, rules between options in CheckCombination after the loop,
// which makes the order of the options on the command line irrelevant to those.
int ParseOptions(int argc, char **argv, CliOptions &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns without CheckCombination, so help works beside options that would not go together;
    // an error in an earlier argument has already ended the reading.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return 0;
    }
    if (arg == "--version") {
      options.version = true;
      return 0;
    }
    if (TakeFlag(arg, options)) continue;
    // Fresh for each argument and shared by the TakeValue calls below, of which at most one can
    // set it.
    bool missing = false;
    std::string port;
    if (TakeValue("--port", argc, argv, i, port, missing)) {
      if (missing || port.empty())
        return Usage(("--port needs a port name (" + std::string(PortNameForms()) + ")").c_str());
      options.ports.push_back(port);
      continue;
    }
    std::string crc;
    if (TakeValue("--hex-from-stdin", argc, argv, i, crc, missing)) {
      if (missing || !ParseCrc32(crc, options.hexCrc32))
        return Usage("--hex-from-stdin needs the CRC-32 of the bytes, eight hex digits");
      // Set only after the checksum has parsed, so the flag implies a complete hexCrc32.
      options.hexFromStdin = true;
      continue;
    }
    std::string pattern;
    if (TakeValue("--match", argc, argv, i, pattern, missing)) {
      if (missing || pattern.empty())
        return Usage("--match needs a name pattern or a USB vendor:product");
      // A pattern that cannot match as written would leave every device alone, silently.
      if (const std::string problem = MatchPatternProblem(pattern); !problem.empty())
        return Usage(("--match pattern '" + Printable(pattern) + "' is malformed: " + problem).c_str());
      options.matches.push_back(pattern);
      continue;
    }
    if (arg == "--report") {
      options.report = true;
      continue;
    }
    std::string since;
    if (TakeValue("--since", argc, argv, i, since, missing)) {
      if (missing || since.empty()) return Usage("--since needs a span (24h, 7d) or a UTC date or time");
      options.since = since;
      continue;
    }
    std::string station;
    if (TakeValue("--station", argc, argv, i, station, missing)) {
      if (missing || station.empty()) return Usage("--station needs the station's name");
      if (const std::string problem = TextProblem(station, 256); !problem.empty())
        return Usage(("--station '" + Printable(station) + "': " + problem).c_str());
      // An empty name was refused above, so a non-empty field can only come from an earlier
      // --station.
      if (!options.station.empty()) return Usage("--station is given twice; a run has one station");
      options.station = station;
      continue;
    }
    std::string tag;
    if (TakeValue("--tag", argc, argv, i, tag, missing)) {
      if (missing) return Usage("--tag needs KEY=VALUE");
      if (const std::string problem = TagProblem(tag); !problem.empty())
        return Usage(("--tag '" + Printable(tag) + "': " + problem).c_str());
      // TagProblem has made sure there is an '='. For "lot=A7" the key is "lot", and the value
      // starts at 3 + 1, past the '='.
      const std::string key = tag.substr(0, tag.find('='));
      if (options.tags.count(key) != 0) return Usage(("--tag " + key + " is given twice").c_str());
      options.tags[key] = tag.substr(key.size() + 1);
      continue;
    }
    std::string log;
    if (TakeValue("--log", argc, argv, i, log, missing)) {
      if (missing || log.empty()) return Usage("--log needs a file name or odbc:CONNECTION");
      options.logPath = log;
      continue;
    }
    std::string runId;
    if (TakeValue("--run-id", argc, argv, i, runId, missing)) {
      if (missing || !IsRunId(runId)) return Usage("--run-id is internal: it takes 32 lower-case hex digits");
      options.runId = runId;
      continue;
    }
    std::string file;
    if (TakeValue("--hex", argc, argv, i, file, missing)) {
      if (missing || file.empty()) return Usage("--hex needs a file name");
      // One image per run: a second --hex would silently replace the first, and a line
      // station would install the file that happened to come last.
      if (!options.hexPath.empty())
        return Usage(("--hex is given twice (" + Printable(options.hexPath) + " and " + Printable(file) +
                      "); one run installs one image")
                         .c_str());
      options.hexPath = file;
      continue;
    }
    return Usage(("unknown argument '" + arg + "'").c_str());
  }
  return CheckCombination(options);
}

std::vector<std::string> ChildArguments(const CliOptions &options, const std::string &port, uint32_t fileCrc32,
                                        const std::string &runId) {
  // The list has to pass the child's own ParseOptions and CheckCombination: one port, and either
  // --verbose or --quiet but not both. Options and values are separate elements.
  std::vector<std::string> args{"--port", port, "--json"};
  if (!options.hexPath.empty()) {
    char crc[16];
    // Padded to eight digits because ParseCrc32 accepts no fewer: 0xA1F is sent as "00000a1f".
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(fileCrc32));
    // The path goes along although the bytes come through the pipe, since --hex-from-stdin is
    // refused without --hex.
    args.insert(args.end(), {"--hex", options.hexPath, "--hex-from-stdin", crc});
  }
  if (options.verbose) args.push_back("--verbose");
  else args.push_back("--quiet");
  if (!runId.empty()) args.insert(args.end(), {"--run-id", runId});
  if (!options.station.empty()) args.insert(args.end(), {"--station", options.station});
  // A KEY cannot contain '=', so the child splits the joined text at the same place, even when the
  // VALUE has one.
  for (const auto &[key, value] : options.tags) args.insert(args.end(), {"--tag", key + "=" + value});
  if (!options.logPath.empty()) args.insert(args.end(), {"--log", options.logPath});
  return args;
}
