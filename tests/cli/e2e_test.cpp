// vx340ctl as users run it: a separate process talking to vx340-sim through
// a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// getline drops the newline, and a last piece without one still counts as a line. "a\nb" and
// "a\nb\n" both give two lines and empty text gives none, so a test that cares about the final
// newline has to check for it separately.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Result {
  // Stays -1 until Finish has reaped the child.
  int exitCode = -1;
  std::string out, err;
  double cpuSeconds = 0;  // user + system time the program used
};

// Starts a program with its stdout and stderr on pipes.
struct Child {
  // A plain handle with no destructor: copies share the same process and descriptors, so exactly
  // one Finish call should take over each child.
  pid_t pid = -1;
  int out = -1, err = -1;
};

// Runs `program` by path, since execv does not search PATH. `env` is added to the inherited
// environment and wins over variables of the same name. If exec fails, the child leaves with
// _exit(127), which skips the test process's exit handlers and buffered output and reaches the
// caller as exit code 127.
Child Spawn(const std::string& program, const Args& args, const Env& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of the executed program. The dup2 copies on 1 and 2 do
  // not carry the flag, so those two survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // execv wants non-const pointers but does not change the strings. They point into `program`
    // and `args`, which stay alive until the exec.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has closed its write ends by now. If it kept them, the read ends would never report
  // end of file and Finish would wait in vain.
  return Child{pid, outPipe[0], errPipe[0]};
}

// Reads both pipes to their end, then reaps the child. `r` may hold what
// was already read from them.
Result Finish(Child c, Result r = {}) {
  // Both pipes are watched together. Reading one to its end first could deadlock with a child that
  // has filled the other and is blocked writing to it.
  pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // The 20 s start again with every poll, so they limit silence, not the whole run.
    if (::poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with nothing left in it may report POLLHUP without POLLIN. It still has to
      // be read, because the zero from read is what ends the loop.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(c.pid, &status, 0, &usage);
  // Death by signal is reported the way shells do it: SIGKILL (9) gives 137. An unhandled SIGINT
  // gives 128 + 2 = 130, the same number the program itself returns when interrupted, so the
  // signal tests look at its stderr as well. An unhandled SIGTERM would give 143.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Seconds and microseconds are summed apart: 0 s and 250000 us give 0.25.
  r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return r;
}

// Reads the child's stdout into `r.out` until `done(r.out)` or `timeout`.
bool ReadUntil(const Child& c, Result& r, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout) {
  // The deadline covers the whole call. Each round polls only for the time left, so a steady
  // trickle of output cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(r.out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Only stdout is read here. What the child writes to stderr stays in its pipe until Finish
    // collects it, and `r` must be handed to Finish so that the output read so far is kept.
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return done(r.out);
    r.out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `what` must not be empty, or
// the search would never move forward.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Blocks until the program has ended. Tests that must act while it runs use Spawn and Finish
// themselves.
Result RunCtl(const Args& args, const Env& env = {}) { return Finish(Spawn(VX340CTL_PATH, args, env)); }

// One vx340-sim on a pty for the test; stopped with SIGTERM at the end.
class Simulator {
 public:
  // Returns once the simulator has printed its first line or closed its stdout, so no sleep is
  // needed before the pty is used.
  explicit Simulator(const Args& args) {
    child_ = Spawn(VX340SIM_PATH, args, {});
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && ::read(child_.out, &c, 1) == 1) text += c;
    // Cuts off the four characters of "PTY " and the newline: "PTY /dev/pts/7\n" has 15
    // characters, and the 10 from position 4 are the path. With any other first line pty_ stays
    // empty, which is how callers see a failed start.
    if (text.rfind("PTY ", 0) == 0) pty_ = text.substr(4, text.size() - 5);
  }
  ~Simulator() {
    ::kill(child_.pid, SIGTERM);
    // Waits for the process to be gone, not just signalled. The reopen test depends on this when
    // it starts a second simulator on the same link.
    Finish(child_);
  }
  const std::string& pty() const { return pty_; }

 private:
  Child child_;
  std::string pty_;
};

// gtest builds a new fixture object for each test, so no registers, countdown or address carry
// over from one test to the next.
class CliEndToEnd : public ::testing::Test {
 protected:
  // Must come before Ctl or any use of sim_, which is null until then. The fatal assertion leaves
  // only this function, not the test that called it.
  void Start(Args simArgs = {}) {
    sim_ = std::make_unique<Simulator>(simArgs);
    ASSERT_FALSE(sim_->pty().empty()) << "vx340-sim printed no PTY line";
  }
  Result Ctl(Args args, const Env& env = {}) {
    // The port goes in front, so {"status"} becomes --port /dev/pts/7 status. Tests that need
    // another port, or none, call RunCtl instead.
    args.insert(args.begin(), {"--port", sim_->pty()});
    return RunCtl(args, env);
  }
  std::unique_ptr<Simulator> sim_;
};

// A pseudo-terminal whose other end the test holds and never answers on.
class SilentPeer {
 public:
  SilentPeer() {
    // Raw mode switches off echo, line buffering and newline translation, so binary bytes pass
    // through unchanged and at once.
    termios raw{};
    ::cfmakeraw(&raw);
    char name[256] = {};
    // On failure path_ stays empty, and the test asserts on that. The slave is kept open here too,
    // so the master sees no hangup when the program closes its own end.
    if (::openpty(&master_, &slave_, name, &raw, nullptr) == 0) path_ = name;
  }
  ~SilentPeer() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }
  // Waits until `n` bytes have come from the program: then it is waiting
  // for an answer.
  bool AwaitRequestBytes(size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t got = 0;
    while (got < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      // Short polls bring the loop back to the deadline check at least every 50 ms or so when
      // nothing arrives.
      if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[64];
      const ssize_t r = ::read(master_, buf, sizeof buf);
      if (r > 0) got += static_cast<size_t>(r);
    }
    return got >= n;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST_F(CliEndToEnd, StatusInfoRulesReadInTextAndJson) {
  Start({"--countdown", "60"});
  Result r = Ctl({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = Lines(r.out);
  // Nine channels, one counter and four relays make 14 lines: indexes 0 to 8, then 9, then 10 to
  // 13.
  ASSERT_EQ(lines.size(), 14u) << r.out;
  EXPECT_EQ(lines[0].rfind("channel 1: ", 0), 0u);
  EXPECT_EQ(lines[9].rfind("counter: ", 0), 0u);
  // The prefix ends in "o" so that both "on" and "off" match.
  EXPECT_EQ(lines[13].rfind("relay 4: o", 0), 0u);

  r = Ctl({"--json", "status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["channels"].size(), 9u);
  EXPECT_EQ(j["relays"].size(), 4u);

  // --json is given after the subcommand here and before it above; both places must work.
  r = Ctl({"info", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  j = json::parse(r.out);
  EXPECT_EQ(j["model"], "VX340-SIM");
  EXPECT_EQ(j["model_number"], 340);
  // Started at 60, the countdown may have dropped by up to nine before this read.
  EXPECT_GT(j["countdown"].get<int>(), 50);
  EXPECT_EQ(j["address"], 1);
  EXPECT_EQ(j["baud"], 9600);
  EXPECT_EQ(j["parity"], "none");

  r = Ctl({"rules"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  lines = Lines(r.out);
  // A header and eight rules, so lines[8] is rule 8. The JSON form has no header and holds eight
  // entries.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[8], "8 40000 4 0 0 0 0 保留");
  r = Ctl({"rules", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).size(), 8u);

  r = Ctl({"read", "0", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out).at(0), "0 340");
  r = Ctl({"read", "0", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(json::parse(r.out), json::parse(R"([{"register":0,"value":340}])"));
}

TEST_F(CliEndToEnd, DefaultPortIsCom1ThroughItsBinding) {
  Start();
  // RunCtl, because Ctl would add --port and bypass the default being tested.
  const Result r = RunCtl({"read", "0"}, {{"VX340_COM1", sim_->pty()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0 340\n");
  const Result ports = RunCtl({"ports"}, {{"VX340_COM1", sim_->pty()}});
  ASSERT_EQ(ports.exitCode, 0) << ports.err;
  EXPECT_EQ(Lines(ports.out).at(0), "COM1 " + sim_->pty() + " - (VX340_COM1)");
}

TEST_F(CliEndToEnd, WritesNeedTheCountdownAndAreCheckedBack) {
  Start();
  // No countdown has been set yet, so the module refuses the write. The same command must succeed
  // after protect.
  Result r = Ctl({"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600", "--lower",
                  "200"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.err.find("exception 03 (illegal data value)"), std::string::npos) << r.err;
  r = Ctl({"protect", "30"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "countdown: 30\n");
  r = Ctl({"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600", "--lower",
           "200"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = Ctl({"read", "85", "3"});
  // Register 85 packs three settings in decimal: function 1 * 10000 + channel 4 * 1000 + delay 25
  // = 14025. The limits follow in 86 and 87. A separate read process fetches them, so the values
  // come from the module and not from the memory of the writing process.
  EXPECT_EQ(r.out, "85 14025\n86 600\n87 200\n");
  // The largest value a 16-bit register can hold; ExitCodes checks that 65536 is turned down.
  r = Ctl({"write", "100", "65535"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "100 65535\n");
  r = Ctl({"relay", "1", "on"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "relay 1: on\n");
}

TEST_F(CliEndToEnd, SetCommMovesTheModule) {
  Start({"--countdown", "60"});
  Result r = Ctl({"set-comm", "--new-address", "5", "--new-baud", "9600", "--new-parity", "none"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = Ctl({"--address", "5", "read", "16"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The high byte is the new address: 5 * 256 + 4 = 1284.
  EXPECT_EQ(r.out, "16 1284\n");  // 0x0504
  // Without --address the program asks address 1, where nobody answers any more. The short timeout
  // keeps this expected failure quick.
  r = Ctl({"--timeout-ms", "100", "read", "16"});
  EXPECT_EQ(r.exitCode, 3);
}

TEST_F(CliEndToEnd, MaintenanceWithTheUnlockSetting) {
  Start({"--countdown", "60", "--unlock", "4321"});
  // The unlock value is accepted in decimal here and in hex below: 0x10E1 is 4096 + 225 = 4321.
  Result r = Ctl({"factory-reset", "--yes"}, {{"VX340_UNLOCK", "4321"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "factory defaults restored\n");
  // Factory defaults set the countdown to 0: locked again.
  r = Ctl({"zero-cal", "--yes"}, {{"VX340_UNLOCK", "0x10E1"}});
  EXPECT_EQ(r.exitCode, 4);
  ASSERT_EQ(Ctl({"protect", "60"}).exitCode, 0);
  r = Ctl({"zero-cal", "--yes"}, {{"VX340_UNLOCK", "0x10E1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "zero calibration done\n");
  // With neither --yes nor the variable passed, the command is refused as a usage error (2), not
  // by the module (4).
  r = Ctl({"zero-cal"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("VX340_UNLOCK"), std::string::npos) << r.err;
}

TEST_F(CliEndToEnd, ExitCodes) {
  Start();
  // Each row is one kind of failure: 4 when the module answers with an exception, 2 when an
  // argument is refused by the program, 3 when no answer comes. Register 300 is a valid argument
  // that the module rejects, while 126 is one more than the 125 registers a Modbus read may ask
  // for.
  struct Case {
    Args args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"read", "300"}, 4, "exception 02 (illegal data address)"},
      {{"read", "0", "126"}, 2, "COUNT"},
      {{"--address", "2", "--timeout-ms", "100", "status"}, 3, "no answer from address 2 within 100 ms"},
      {{"write", "1", "65536"}, 2, "VALUE"},
  };
  for (const Case& c : cases) {
    const Result r = Ctl(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Scripts and logs rely on one line per error, so extra output fails the test even when the
    // message is right.
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
}

TEST_F(CliEndToEnd, ExceptionFaultIsNamed) {
  Start({"--fault", "exception:4"});
  const Result r = Ctl({"status"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.err.find("exception 04 (slave device failure)"), std::string::npos) << r.err;
}

// The simulator's answer faults, each named in the CSV's outcome column as
// the window's recording names it.
TEST_F(CliEndToEnd, MonitorCsvNamesTheSimulatorsFaults) {
  const struct {
    std::vector<std::string> fault;
    const char* outcome;
  } cases[] = {
      {{}, "answered"},
      {{"--fault", "silent"}, "time-out"},
      {{"--fault", "badcrc:1"}, "bad CRC"},
      {{"--fault", "wrong-address:1"}, "other address"},
      {{"--fault", "exception:4"}, "exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    Args simArgs{"--instant"};
    simArgs.insert(simArgs.end(), c.fault.begin(), c.fault.end());
    Start(simArgs);
    const Result r = Ctl({"--timeout-ms", "200", "monitor", "--csv", "--count", "1"});
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[1].substr(lines[1].rfind(',') + 1), c.outcome) << lines[1];
  }
}

// The simulator corrupts every answer's CRC: --trace shows each once, as
// the answer with a bad CRC, when it came, not as a stray frame at the
// time-out followed by an empty row.
TEST_F(CliEndToEnd, TraceShowsABadCrcAnswerOnceWhenItCame) {
  Start({"--instant", "--fault", "badcrc:1"});
  const Result r = Ctl({"--trace", "--timeout-ms", "600", "read", "5"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;  // the request, the answer, the error
  EXPECT_NE(lines[0].find("发送  01 03 00 05 00 01"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("接收  01 03 02 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("[CRC错误]"), std::string::npos) << lines[1];
  EXPECT_LT(std::stol(lines[1]) - std::stol(lines[0]), 300) << r.err;
  EXPECT_EQ(r.err.find("无主"), std::string::npos) << r.err;
}

TEST_F(CliEndToEnd, AnswersWithAPauseInTheMiddleStillCount) {
  // The pause falls within an answer. A reader that took the silence for the end of the frame
  // would see it cut short and fail.
  Start({"--fault", "gap:30"});
  const Result r = Ctl({"read", "0", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0 340\n1 0\n");
}

TEST_F(CliEndToEnd, SilentModuleIsExitThreeWithinTheTimeout) {
  Start({"--fault", "silent"});
  const auto t0 = std::chrono::steady_clock::now();
  const Result r = Ctl({"--timeout-ms", "200", "status"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
  // Far above the 200 ms timeout, to leave room for process start on a busy machine, yet low
  // enough to catch a wait that ignores the option.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(CliEndToEnd, PortErrorsAreExitOne) {
  Start();
  Result r = RunCtl({"--port", "/dev/pts/99999", "status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot open /dev/pts/99999"), std::string::npos) << r.err;

  // Someone else holds the port.
  const int fd = ::open(sim_->pty().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open of the pty, so the program's own open conflicts with it.
  // Close-on-exec keeps the descriptor out of the child, and LOCK_NB makes a failure show at once
  // instead of hanging the test.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  r = Ctl({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
  ::close(fd);

  // A number nothing is bound to.
  r = RunCtl({"--port", "COM16", "status"}, {{"VX340_COM16", ""}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("COM16"), std::string::npos) << r.err;
}

// A module at 8N2 hears a master at 8N1 as noise: its UART looks for the
// second stop bit where the master's next start bit is. One at 8N1 takes a
// master's second stop bit for idle line.
TEST_F(CliEndToEnd, StopBitsMustSuitTheModule) {
  Start({"--stop-bits", "2"});
  Result r = Ctl({"--timeout-ms", "300", "status"});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
  r = Ctl({"--stop-bits", "2", "--json", "status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["channels"].size(), 9u) << r.out;
  // 8E1 is as long as 8N2, and still not what the module listens for.
  r = Ctl({"--parity", "even", "--timeout-ms", "300", "status"});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  // The settings file keeps the line's stop bits.
  const std::string file = ::testing::TempDir() + "vx340-8n2-backup.json";
  std::filesystem::remove(file);
  r = Ctl({"--stop-bits", "2", "backup", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::ifstream saved(file);
  EXPECT_EQ(json::parse(saved)["stop_bits"], 2);
  std::filesystem::remove(file);

  Start();
  r = Ctl({"--stop-bits", "2", "status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A pseudo-terminal has no RS-485 mode: the kernel's answer, the port and
// what to do, and not one byte on the line.
TEST(CliRs485, RefusedModeIsExitOneAndNothingIsSent) {
  SilentPeer peer;
  ASSERT_FALSE(peer.path().empty());
  const Result r = RunCtl({"--port", peer.path(), "--rs485", "rts-on-send,delay-before=1", "status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "vx340ctl: RS-485 mode refused by " + peer.path() +
                       ": Inappropriate ioctl for device (ENOTTY): USB adapters switch direction themselves; leave "
                       "--rs485 off; nothing was sent\n");
  EXPECT_FALSE(peer.AwaitRequestBytes(1, std::chrono::milliseconds(200)));
  const Result j = RunCtl({"--port", peer.path(), "--rs485", "--json", "status"});
  EXPECT_EQ(j.exitCode, 1);
  EXPECT_EQ(json::parse(j.out)["exit"], 1) << j.out;
  EXPECT_FALSE(peer.AwaitRequestBytes(1, std::chrono::milliseconds(200)));
}

TEST_F(CliEndToEnd, PermissionDeniedNamesTheDialoutGroup) {
  Start();
  Result r;
  if (::geteuid() == 0) {
    // Root opens anything: run the client as nobody, outside the tty group.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    // setpriv replaces itself with the client, so the exit code and output collected here are the
    // client's own.
    r = Finish(Spawn("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", VX340CTL_PATH, "--port", sim_->pty(),
                      "status"},
                     {}));
  } else {
    // Mode 0 shuts out even the owner, but not root, hence the other branch. The mode is put back
    // before the results are checked.
    ASSERT_EQ(::chmod(sim_->pty().c_str(), 0), 0);
    r = Ctl({"status"});
    ::chmod(sim_->pty().c_str(), 0620);
  }
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dialout"), std::string::npos) << r.err;
}

TEST_F(CliEndToEnd, MonitorReturnsAsSoonAsEachAnswerIsComplete) {
  Start({"--instant"});
  const Result r = Ctl({"monitor", "--interval", "0", "--count", "100"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  // The CSV header and 100 samples.
  ASSERT_EQ(lines.size(), 101u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(lines[i].size() - 3), ",ok") << lines[i];
  // Waiting for 10 ms of silence after each answer would put every sample at
  // least 10 ms after the one before; the median gap shrugs off stalls of a
  // busy machine.
  std::vector<long> gaps;
  // Marks that there is no earlier sample yet, so 100 samples give 99 gaps.
  long previous = -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    const long t = std::stol(lines[i].substr(0, lines[i].find(',')));
    if (previous >= 0) gaps.push_back(t - previous);
    previous = t;
  }
  std::sort(gaps.begin(), gaps.end());
  // Index 49 of the 99 sorted gaps is the median, so as many as 49 slow ones cannot fail the test.
  EXPECT_LT(gaps[gaps.size() / 2], 5) << "median gap between back-to-back reads";
}

// A module slower than the client's wait (352 ms at 9600 8N1): each answer
// comes about 510 ms after its request, before the next sample's request.
// Since no answer can come within its own wait, any sample taken as ok would
// be an earlier request's answer.
TEST_F(CliEndToEnd, MonitorNamesAModuleThatAnswersAfterTheWait) {
  Start({"--fault", "turnaround:500"});
  const Result r = Ctl({"--json", "monitor", "--interval", "800", "--count", "4"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;  // four samples, then the error
  EXPECT_EQ(json::parse(lines[4])["exit"], 3);
  int late = 0;
  for (size_t i = 0; i < 4; ++i) {
    const std::string& line = lines[i];
    const json j = json::parse(line);
    EXPECT_EQ(j.value("error", std::string()), "no answer") << line;
    if (!j.contains("late_answer_ms")) continue;
    ++late;
    EXPECT_GE(j["late_answer_ms"].get<int>(), 500) << line;
    EXPECT_LT(j["late_answer_ms"].get<int>(), 800) << line;
  }
  EXPECT_EQ(late, 3) << "the answers to samples 1 to 3, each named at the next sample";
  EXPECT_NE(r.err.find("the module answers later than the wait of 352 ms: 3 answers came after the time-out, up to 5"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("raise the wait with --timeout-ms (for example --timeout-ms "), std::string::npos) << r.err;
}

// Back to back (--interval 0), each late answer would land just inside the
// next read's wait and pass for its answer. The client hears an owed answer
// out before the next read, so no sample is "ok" with an earlier request's
// answer, and every late one is named.
TEST_F(CliEndToEnd, MonitorBackToBackNeverTakesAnEarlierAnswer) {
  Start({"--fault", "turnaround:400"});
  const Result r = Ctl({"--json", "monitor", "--interval", "0", "--count", "6"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  int late = 0;
  for (size_t i = 0; i < 6; ++i) {
    const json j = json::parse(lines[i]);
    EXPECT_FALSE(j.contains("channels")) << "sample " << i << " took an earlier request's answer: " << lines[i];
    if (j.contains("late_answer_ms")) ++late;
  }
  EXPECT_GE(late, 4) << r.out;
  EXPECT_NE(r.err.find("the module answers later than the wait of 352 ms"), std::string::npos) << r.err;
}

TEST_F(CliEndToEnd, MonitorStopsCleanlyOnCtrlC) {
  Start();
  // Started with Spawn because the test needs the pid while the program is still running.
  Child c = Spawn(VX340CTL_PATH, {"--port", sim_->pty(), "--json", "monitor", "--interval", "100"}, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(c.pid, SIGINT);
  const Result r = Finish(c);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  const auto lines = Lines(r.out);
  // About five samples fit into 500 ms at this interval; three lines are the least accepted. The
  // fatal check also guards the back() calls below against empty output.
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // Whole sample lines, then the end as JSON too: a script reading lines
  // learns why the run stopped.
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(json::parse(lines[i]).contains("channels")) << lines[i];
  EXPECT_EQ(json::parse(lines.back())["exit"], 130) << lines.back();
  EXPECT_NE(r.err.find("monitor: interrupted after"), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
}

// Ctrl-C (or SIGTERM) while the program waits for an answer that would take
// 30 s to time out: it ends at once, says so in one line and prints nothing
// that looks like a result.
TEST(CliSignals, AStopSignalEndsAWaitingCommandAtOnceWith130) {
  // `outLines` is what stdout may hold after the interruption. Only monitor has printed something
  // by then. SIGTERM must end in 130 as well, not in the 143 of an unhandled signal.
  struct Case {
    int signal;
    Args args;
    size_t outLines;
  } cases[] = {
      {SIGINT, {"read", "0", "2"}, 0},
      {SIGTERM, {"status"}, 0},
      {SIGINT, {"monitor", "--interval", "0"}, 1},  // the CSV header
      {SIGINT, {"write", "100", "1"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with signal " + std::to_string(c.signal));
    SilentPeer peer;
    ASSERT_FALSE(peer.path().empty());
    Args args{"--port", peer.path(), "--timeout-ms", "30000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child = Spawn(VX340CTL_PATH, args, {});
    // Eight bytes are a complete request: address, function, two 2-byte fields and a 2-byte CRC.
    // Signalling earlier could hit the program before it is waiting for the answer.
    ASSERT_TRUE(peer.AwaitRequestBytes(8, std::chrono::seconds(10))) << "no request came";
    // Well into the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(child.pid, c.signal);
    const Result r = Finish(child);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(r.exitCode, 130) << r.err;
    // With a 30 s answer timeout, ending within 3 s shows that the signal broke off the wait.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(Lines(r.out).size(), c.outLines) << r.out;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  }
}

// restore's file is read without waiting: a FIFO nobody writes to is
// refused at once (it used to block in its open until a signal broke it off
// with exit 2); and a stop signal while restore waits for the module is 130,
// in the JSON document too.
TEST(CliSignals, RestoreRefusesAFifoAtOnceAndAStopSignalWhileItWaitsIs130) {
  const std::string dir = ::testing::TempDir() + "vx340-restore-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    SilentPeer peer;
    const auto start = std::chrono::steady_clock::now();
    Child child = Spawn(VX340CTL_PATH, {"--json", "--port", peer.path(), "restore", fifo}, {});
    // A blocked open is ended by the signal, so the result shows which.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(child.pid, SIGTERM);
    const Result r = Finish(child);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("a FIFO (named pipe), not a regular file; nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ(json::parse(r.out)["exit"], 2) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  json rules = json::array();
  for (int k = 1; k <= 8; ++k) {
    rules.push_back({{"relay", k}, {"rule_word", 0}, {"function", 0}, {"channel", 0}, {"delay", 0}, {"upper", 0},
                     {"lower", 0}});
  }
  const std::string good = dir + "/good.json";
  std::ofstream(good) << json{{"version", 1},  {"saved", "2026-01-31T12:00:00Z"}, {"model", "VX340"},
                              {"model_number", 340}, {"address", 1}, {"baud", 9600}, {"parity", "none"},
                              {"rules", rules}}
                             .dump();
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    SilentPeer peer;
    Child child = Spawn(VX340CTL_PATH, {"--json", "--port", peer.path(), "--timeout-ms", "30000", "restore", good}, {});
    ASSERT_TRUE(peer.AwaitRequestBytes(8, std::chrono::seconds(10))) << "no request came";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(child.pid, signal);
    const Result r = Finish(child);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(json::parse(r.out)["exit"], 130) << r.out;
  }
  std::filesystem::remove_all(dir);
}

// Starts a program with its stdout and stderr in files, as `> f.csv` would.
pid_t SpawnToFiles(const std::string& program, const Args& args, const std::string& out, const std::string& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stop signals at chosen moments while `monitor --csv --interval 0` writes
// to a file: the first Ctrl-C or SIGTERM, and a second one while it is
// finishing, as a double Ctrl-C or `timeout` (which signals the program and
// its process group, so it gets two) sends them. Whatever the moment, the
// file ends with a whole last row and every row taken is in it, and the
// summary counts exactly those rows.
TEST_F(CliEndToEnd, MonitorKeepsItsLastRowAndSummaryOnStopSignals) {
  Start({"--instant"});
  const std::string dir = ::testing::TempDir();
  const std::string out = dir + "/vx340ctl_stop_" + std::to_string(::getpid()) + ".csv";
  const std::string err = out + ".err";
  struct Case {
    const char* what;
    std::vector<int> signals;
  } cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGTERM twice", {SIGTERM, SIGTERM}},
      {"Ctrl-C twice", {SIGINT, SIGINT}},
      {"SIGTERM, then Ctrl-C", {SIGTERM, SIGINT}},
  };
  // The second signal at once, or while the program is finishing: the
  // finish of a back-to-back monitor takes well under a millisecond.
  const int apartUs[] = {0, 20, 50, 100, 200, 400, 800, 3000};
  for (const Case& c : cases) {
    for (size_t k = 0; k < (c.signals.size() > 1 ? std::size(apartUs) * 2 : 2); ++k) {
      const int firstMs = k % 2 == 0 ? 0 : 40;
      const int apart = apartUs[(k / 2) % std::size(apartUs)];
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(firstMs) + " ms into the rows, " +
                   std::to_string(apart) + " µs apart");
      std::filesystem::remove(out);  // the last run's rows are not this one's
      const pid_t pid = SpawnToFiles(VX340CTL_PATH, {"--port", sim_->pty(), "monitor", "--csv", "--interval", "0"},
                                     out, err);
      // From the first rows on, however loaded the machine.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (Count(FileText(out), "\n") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(firstMs));
      for (size_t i = 0; i < c.signals.size(); ++i) {
        if (i > 0 && apart > 0) std::this_thread::sleep_for(std::chrono::microseconds(apart));
        ::kill(pid, c.signals[i]);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 130);
      const std::string csv = FileText(out);
      ASSERT_FALSE(csv.empty());
      EXPECT_EQ(csv.back(), '\n') << "the last row is cut off";
      const auto rows = Lines(csv);
      ASSERT_GE(rows.size(), 2u) << csv;
      for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(Count(rows[i], ","), 16u) << "row " << i << ": " << rows[i];
      }
      const std::string summary = "monitor: interrupted after " + std::to_string(rows.size() - 1) + " samples";
      EXPECT_NE(FileText(err).find(summary), std::string::npos) << FileText(err);
    }
  }
  std::filesystem::remove(out);
  std::filesystem::remove(err);
}

// As a user runs it: `timeout 0.5 vx340ctl monitor --csv --interval 0 > f.csv`.
TEST_F(CliEndToEnd, MonitorUnderTimeoutKeepsItsLastRowAndSummary) {
  if (::access("/usr/bin/timeout", X_OK) != 0) GTEST_SKIP() << "no timeout program";
  Start({"--instant"});
  const std::string out = ::testing::TempDir() + "/vx340ctl_timeout_" + std::to_string(::getpid()) + ".csv";
  const std::string err = out + ".err";
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const pid_t pid = SpawnToFiles("/usr/bin/timeout", {"0.5", VX340CTL_PATH, "--port", sim_->pty(), "monitor",
                                                         "--csv", "--interval", "0"},
                                   out, err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 124);  // timeout's own code for "timed out"
    const std::string csv = FileText(out);
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.back(), '\n');
    const auto rows = Lines(csv);
    ASSERT_GE(rows.size(), 1u);  // on a loaded machine the time may be up before the first row
    EXPECT_EQ(Count(rows.back(), ","), 16u) << rows.back();
    EXPECT_NE(FileText(err).find("monitor: interrupted after " + std::to_string(rows.size() - 1) + " samples"),
              std::string::npos)
        << FileText(err);
  }
  std::filesystem::remove(out);
  std::filesystem::remove(err);
}

// `vx340ctl monitor --csv | head -1`: the reader goes away. The program
// notices at its next write, ends at once and quietly (no crash, no error
// line) with 141, as a shell reports SIGPIPE, and its summary.
TEST_F(CliEndToEnd, MonitorIntoAClosedPipeEndsQuietly) {
  Start({"--instant"});
  for (const Args& format : {Args{"--csv"}, Args{"--json"}, Args{}}) {
    SCOPED_TRACE(format.empty() ? "text" : format[0]);
    Args args{"--port", sim_->pty(), "monitor", "--interval", "0"};
    args.insert(args.end(), format.begin(), format.end());
    Child c = Spawn(VX340CTL_PATH, args, {});
    Result r;
    ASSERT_TRUE(ReadUntil(c, r, [](const std::string& o) { return o.find('\n') != std::string::npos; },
                          std::chrono::seconds(10)));
    const auto closed = std::chrono::steady_clock::now();
    ::close(c.out);
    c.out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    r = Finish(c);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(3));
    EXPECT_EQ(r.exitCode, 141) << r.err;
    EXPECT_EQ(r.err.find("vx340ctl:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" samples, "), std::string::npos) << r.err;
  }
  // A one-shot command whose reader is gone is no success either.
  Child c = Spawn(VX340CTL_PATH, {"--port", sim_->pty(), "rules"}, {});
  ::close(c.out);
  c.out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const Result r = Finish(c);
  EXPECT_EQ(r.exitCode, 141) << r.err;
}

TEST_F(CliEndToEnd, MonitorExitsOneWhenThePeerClosesThePort) {
  Start({"--instant", "--fault", "hangup-after:5"});
  const Result r = Ctl({"monitor", "--interval", "0"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(Count(r.out, ",ok\n"), 5u) << r.out;
  // The header and five samples, with no "port lost" row; that row is expected in the --reopen
  // test.
  EXPECT_EQ(Count(r.out, "\n"), 6u) << r.out;
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("vx340ctl: monitor: " + sim_->pty() + " was lost ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("after 5 samples, 5 answered"), std::string::npos) << r.err;
}

// The module's adapter goes away and comes back as a new pty behind the same
// name (COM1 pinned to a symlink that the new simulator makes again).
TEST(CliReopen, MonitorWaitsForTheSamePortNameAndGoesOn) {
  // The pid keeps parallel runs apart, and clearing the directory first removes what an aborted
  // run with the same pid may have left.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("cli_reopen_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "vx340").string();
  auto first = std::make_unique<Simulator>(Args{"--instant", "--fault", "hangup-after:3", "--link", link});
  ASSERT_FALSE(first->pty().empty());

  Child c = Spawn(VX340CTL_PATH, {"monitor", "--interval", "50", "--reopen"}, {{"VX340_COM1", link}});
  // One Result goes through both ReadUntil calls and into Finish. Output is only ever appended, so
  // an offset found in r.out stays valid.
  Result r;
  ASSERT_TRUE(ReadUntil(c, r, [](const std::string& out) { return out.find(",port lost\n") != std::string::npos; },
                        std::chrono::seconds(10)))
      << r.out;
  first.reset();  // gone, and its symlink with it
  // Away for a while: the client must wait, not spin.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const size_t linesWhileAway = Count(r.out, "\n");
  Simulator second({"--instant", "--link", link});
  ASSERT_FALSE(second.pty().empty());
  // Splits the output at the loss: samples after this point can only come from the second
  // simulator, those before it from the first.
  const size_t lostAt = r.out.find(",port lost\n");
  ASSERT_TRUE(ReadUntil(
      c, r, [lostAt](const std::string& out) { return Count(out.substr(lostAt), ",ok\n") >= 3; },
      std::chrono::seconds(10)))
      << r.out;
  ::kill(c.pid, SIGINT);
  // Passing `r` keeps the output already taken from the pipe; without it the counts below would
  // cover only the tail.
  r = Finish(c, r);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_EQ(Count(r.out, ",port lost\n"), 1u) << r.out;
  // Before the loss: the header and three answered samples; then the loss.
  EXPECT_EQ(Count(r.out.substr(0, lostAt), ",ok\n"), 3u) << r.out;
  EXPECT_LE(linesWhileAway, 5u) << r.out;
  EXPECT_NE(r.err.find("COM1 was lost ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("COM1 is open again"), std::string::npos) << r.err;
  // A few dozen samples and a few tries to open: far less than spinning
  // through 2.5 s would burn.
  EXPECT_LT(r.cpuSeconds, 1.0);
  std::filesystem::remove_all(dir);
}

// The program as a bus listener: a pty whose other end the test holds,
// playing master and module; it never reads an answer of its own.
class BusPty {
 public:
  BusPty() {
    termios raw{};
    ::cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, &raw, nullptr) == 0) path_ = name;
  }
  ~BusPty() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }
  // Takes hex bytes separated by spaces and sends them in one write, so each call is one burst on
  // the line.
  void Put(const std::string& hex) {
    std::vector<uint8_t> bytes;
    std::istringstream in(hex);
    // Read as unsigned because extracting into a uint8_t would take a single character: "1F" must
    // become 31, not '1'.
    for (unsigned v; in >> std::hex >> v;) bytes.push_back(static_cast<uint8_t>(v));
    EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Whether a byte came from the program's side.
  bool Written() const {
    // Bytes become readable on the master when something is written to the slave. The 100 ms let
    // late output still show up.
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0 && (p.revents & POLLIN);
  }
  // Whether `pid` has the slave open.
  bool HeldBy(pid_t pid) const {
    // The error code keeps a /proc entry that is gone, or a descriptor closed in between, from
    // throwing; such entries do not match.
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec) == path_) return true;
    }
    return false;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST(CliSniff, ListensWithoutSendingAndCtrlCPrintsTheSummary) {
  BusPty bus;
  ASSERT_FALSE(bus.path().empty());
  Child c = Spawn(VX340CTL_PATH, {"sniff", "--port", bus.path(), "--json"}, {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bus.HeldBy(c.pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A status read and its answer, a write with its echo, in three bursts.
  bus.Put("01 03 00 1F 00 12 F4 01 01 03 24 00 01 00 02 00 03");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bus.Put("00 04 00 05 00 06 00 07 00 08 00 09 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 00 10 00 11 00 12 15 94 01 06 00");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bus.Put("1D 00 02 98 0D 01 06 00 1D 00 02 98 0D");
  Result r;
  const bool four = ReadUntil(c, r, [](const std::string& out) { return Count(out, "\n") >= 4; },
                              std::chrono::seconds(10));
  ::kill(c.pid, SIGINT);
  r = Finish(c, r);
  ASSERT_TRUE(four) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(bus.Written());
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  const json status = json::parse(lines[1]);
  EXPECT_EQ(status["direction"], "answer");
  EXPECT_EQ(status["outcome"], "answered");
  EXPECT_EQ(status["register"], 31);
  EXPECT_EQ(status["values"].size(), 18u);
  EXPECT_EQ(json::parse(lines[3])["meaning"], "应答 确认写入 29");
  EXPECT_EQ(json::parse(lines[4])["summary"]["addresses"],
            json::parse(R"([{"address":1,"requests":2,"answers":2,"timeouts":0,"crc_errors":0,"exceptions":0,"unpaired":0,"cut_off":0}])"));
}

TEST(CliProgram, VersionAndUsage) {
  Result r = RunCtl({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  // Only the prefix is compared, so a new version number does not break the test.
  EXPECT_EQ(r.out.rfind("vx340ctl ", 0), 0u) << r.out;
  r = RunCtl({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("monitor"), std::string::npos);
  EXPECT_NE(r.out.find("sniff"), std::string::npos);
  EXPECT_NE(r.out.find("--trace"), std::string::npos);
  r = RunCtl({"relay", "9", "on"});
  EXPECT_EQ(r.exitCode, 2);
  // The whole text is compared: the message must name the argument, the value given and the
  // allowed range.
  EXPECT_EQ(r.err, "vx340ctl: relay: K: '9' is not a number from 1 to 4\n");
}

}  // namespace
