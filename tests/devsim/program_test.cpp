// The vantor2-devsim program, run as built.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/devsim/tool_side.h"

using namespace toolside;
namespace fs = std::filesystem;

// Spawns the built simulator as a child process and judges it from outside: exit code, stdout,
// stderr, the symbolic link it makes and the hex file it dumps. Program owns the child and the
// read end of its stdout pipe, while the fixture owns a temporary folder that also receives
// stderr. Tests that talk to the device first read the printed path, which shows the port exists,
// then open a Line on it, send the wake-up text and exchange frames. Wait comes last, since it
// reaps the child.
extern char **environ;

namespace {

// A run of the program with its stdout on a pipe (stderr goes to a file for messages).
class Program {
public:
  explicit Program(const std::vector<std::string> &args, const fs::path &errFile) {
    int out[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copy made on descriptor 1
    // does not inherit the flag and survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{DEVSIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of `all`, so that vector must be complete before they
    // are taken and must outlive the spawn.
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its write end; otherwise the pipe would never report end of file and
    // ReadAll would run to its time-out.
    close(out[1]);
    out_ = out[0];
  }
  // Covers a test that stops early or a Wait that timed out: a child not yet reaped is killed,
  // then collected so that no zombie stays.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  // One line of stdout, waiting up to timeoutMs.
  std::string ReadLine(int timeoutMs = 5000) {
    std::string l;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return l;
      char c;
      // Reading one byte at a time leaves whatever follows the newline in the pipe for a later
      // read. At a time-out or end of file the partial line is returned.
      if (read(out_, &c, 1) != 1 || c == '\n') return l;
      l += c;
    }
  }
  // Everything up to the end of stdout.
  std::string ReadAll(int timeoutMs = 5000) {
    std::string all;
    // The deadline covers the whole read, so a child that keeps printing cannot extend it.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return all;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return all;
      all.append(buf, static_cast<size_t>(n));
    }
  }

  // The exit code, or -1 when it did not end in time (it is then killed).
  int Wait(int timeoutMs = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      // pid_ stays set here, which leaves the killing to the destructor.
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the number may belong to another process, so the destructor must not signal it.
    pid_ = -1;
    // Death by a signal is told apart from an ordinary exit: SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Needs a child that is running and not yet waited for: with pid_ at -1, kill would address
  // every process it may signal.
  void Signal(int sig) { kill(pid_, sig); }

private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vantor2-devsim-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Stderr() const {
    std::ifstream in(dir / "stderr");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Starts the program and returns the device path it prints.
  std::string Launch(std::unique_ptr<Program> &p, const std::vector<std::string> &args) {
    // The stderr file is truncated at every start, so Stderr() speaks of the latest run only.
    p = std::make_unique<Program>(args, dir / "stderr");
    EXPECT_TRUE(p->started());
    const std::string first = p->ReadLine();
    const std::string prefix = "vantor2-devsim: device on ";
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first << Stderr();
    return first.size() > prefix.size() ? first.substr(prefix.size()) : "";
  }
  fs::path dir;
};

struct ExitCase {
  const char *name;
  std::vector<std::string> args;  // "@" stands for the test's temporary folder
  int code;
  const char *output;             // expected in stdout (code 0) or stderr
};

// GoogleTest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class ProgramExit : public ProgramTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ProgramExit, ExitsWithTheRightCode) {
  const ExitCase &c = GetParam();
  std::ofstream(dir / "plain-file") << "keep me\n";
  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (const size_t at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir.string());
    args.push_back(a);
  }
  Program p(args, dir / "stderr");
  ASSERT_TRUE(p.started());
  // Draining stdout before waiting keeps a child with long output from blocking on a full pipe.
  const std::string out = p.ReadAll();
  EXPECT_EQ(p.Wait(), c.code) << out << Stderr();
  EXPECT_NE((c.code == 0 ? out : Stderr()).find(c.output), std::string::npos) << out << Stderr();
  // A refused link never touches what is there.
  std::ifstream kept(dir / "plain-file");
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
}

INSTANTIATE_TEST_SUITE_P(
    Options, ProgramExit,
    ::testing::Values(
        ExitCase{"help", {"--help"}, 0, "count 64 (0x40) erases one 64-byte row"},
        ExitCase{"version", {"--version"}, 0, "vantor2-devsim " VANTOR2_TEST_VERSION},
        ExitCase{"unknown_option", {"--frobnicate"}, 2, "unknown option"},
        ExitCase{"missing_value", {"--drop-nth"}, 2, "--drop-nth"},
        ExitCase{"not_a_number", {"--seed", "abc"}, 2, "--seed"},
        ExitCase{"negative_number", {"--baud", "-5"}, 2, "--baud"},
        ExitCase{"rate_above_one", {"--drop-rate", "1.5"}, 2, "--drop-rate"},
        ExitCase{"value_on_a_flag", {"--once=yes"}, 2, "--once"},
        ExitCase{"link_over_a_plain_file", {"--link", "@/plain-file"}, 2, "not a symbolic link"},
        ExitCase{"link_below_a_plain_file", {"--link", "@/plain-file/port"}, 2, "cannot"},
        ExitCase{"link_in_an_unwritable_place", {"--link", "/proc/vantor2-devsim-port"}, 2, "cannot"},
        ExitCase{"dump_in_an_unwritable_place", {"--dump", "@/plain-file/out.hex"}, 2, "cannot write"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProgramTest, OnceServesAnUpgradeThroughTheLinkAndDumpsHex) {
  // Neither "ports" nor "sub" exists yet, so the program has to create the folders above its link.
  const fs::path link = dir / "ports" / "sub" / "COM3";
  const fs::path hex = dir / "out.hex";
  std::unique_ptr<Program> p;
  const std::string path = Launch(p, {"--once", "--handover-ms", "20", "--link", link.string(), "--dump", hex.string()});
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), path);

  Line line(link.string());
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Write(WakeUpLine));
  const Bytes data = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  const std::vector<Bytes> requests = {
      {0x00, 0x02},
      {0x03, 0x40, 0x00, 0x02, 0x00},
      {0x02, 0x01, 0x00, 0x02, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
      {0x05, 0x08, 0x80, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
      {0x06, 0x01, 0x00, 0x00, 0x00, 0xFF}};
  // Retries the first request until the hand-over is over, like the tool's attempts.
  bool answered = false;
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    Bytes stored;
    // Receive counts the checksum too: 5 is a four-byte payload plus its sum, and the 3 expected
    // below is two bytes plus theirs.
    answered = Receive(line.Exchange(requests[0], 300), stored) == 5;
  }
  ASSERT_TRUE(answered);
  for (size_t i = 1; i < requests.size(); ++i) {
    Bytes stored;
    EXPECT_EQ(Receive(line.Exchange(requests[i]), stored), 3) << "request " << i;
  }
  // No signal is sent and the line is still open: with --once the program must end by itself after
  // the last request.
  EXPECT_EQ(p->Wait(), 0) << Stderr();
  // symlink_status looks at the link itself; following it would report a dangling leftover as
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link removed at the end";
  EXPECT_NE(Stderr().find("summary"), std::string::npos);

  std::ifstream in(hex);
  std::stringstream text;
  text << in.rdbuf();
  std::map<uint32_t, uint8_t> mem;
  std::string why;
  ASSERT_TRUE(ParseHex(text.str(), mem, why)) << why;
  // The write request carries its address low byte first, so 00 02 00 is 0x200. The 0x05 request
  // names 0x80, and its bytes are expected at 0xF00080 in the dump. An address absent from the
  // dump reads as 0 from the map, which matches none of the data.
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(mem[0x200 + i], data[i]);
    EXPECT_EQ(mem[0xF00080 + i], data[i]);
  }
  EXPECT_EQ(mem[0x208], 0xFF) << "the rest of the erased row is blank";
}

TEST_F(ProgramTest, SignalEndsItAndAnOldLinkIsReplaced) {
  const fs::path link = dir / "COM4";
  fs::create_symlink("/dev/null", link);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::unique_ptr<Program> p;
    const std::string path = Launch(p, {"--link", link.string()});
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::read_symlink(link), path);
    p->Signal(sig);
    // Exit code 0 rather than 143 or 130 shows that the program caught the signal and ended in
    // order.
    EXPECT_EQ(p->Wait(), 0) << Stderr();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    // Puts a stale link back so the second signal's round also starts with one to replace.
    fs::create_symlink("/dev/null", link);
  }
}

TEST_F(ProgramTest, HangUpClosesTheLineAndEndsTheProgram) {
  std::unique_ptr<Program> p;
  const std::string path = Launch(p, {"--handover-ms", "0", "--hangup-after", "1"});
  Line line(path);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Write(WakeUpLine));
  bool closed = false;
  // A quiet spell merely ends the attempt with `closed` false, so the request is repeated; a
  // failed write or read sets it.
  for (int attempt = 0; attempt < 20 && !closed; ++attempt) closed = line.Exchange({0x00, 0x02}, 300).closed;
  EXPECT_TRUE(closed);
  EXPECT_EQ(p->Wait(), 0) << Stderr();
}

}  // namespace
