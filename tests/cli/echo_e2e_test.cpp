// vx340ctl behind a line that hears itself, as many 2-wire RS-485 adapters
// do: vx340-sim --fault echo gives every request byte back as it arrives,
// before its module's answer. A write is confirmed only by that answer; the
// simulator's trace shows what really went over the line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim_launcher.h"

namespace {

using Args = std::vector<std::string>;
using vx340::testing::ProcessResult;
using vx340::testing::SimLauncher;

class EchoEndToEnd : public ::testing::Test {
 protected:
  // At 4800 baud a request and the 3.5 characters after it take 24 ms: an
  // echo that a busy machine's scheduler holds back still comes within it.
  void Start(const Args& args) {
    Args all = {"--trace", "--baud", "4800"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(sim_.Start(all, {"VX340_UNLOCK=4321"})) << sim_.err();
  }
  ProcessResult Ctl(const Args& args, const vx340::testing::EnvChanges& env = {}) {
    Args argv = {VX340CTL_PATH, "--port", sim_.pty(), "--baud", "4800"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vx340::testing::RunProcess(argv, env, 30000);
  }
  // The requests the module heard so far, as their bytes ("RX" lines of its trace).
  std::vector<std::string> Heard() const {
    std::vector<std::string> frames;
    std::istringstream in(sim_.err());
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string time, dir;
      words >> time >> dir;
      if (dir.rfind("RX", 0) != 0) continue;
      std::string rest;
      std::getline(words, rest);
      frames.push_back(rest.substr(0, rest.find("  (")));
    }
    return frames;
  }

  SimLauncher sim_;
};

const Args kSetRule = {"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600",
                       "--lower", "200"};

TEST_F(EchoEndToEnd, WritesAreConfirmedOnlyByTheModulesAnswers) {
  Start({"--fault", "echo", "--countdown", "60", "--unlock", "4321"});
  ProcessResult r = Ctl({"write", "100", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "100 5\n");
  // Three writes, each waiting for the module's own answer, then the read-back.
  r = Ctl({"--json", "set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600",
           "--lower", "200"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = Ctl({"read", "85", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "85 14025\n86 600\n87 200\n");
  r = Ctl({"relay", "1", "on"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "relay 1: on\n");
  // A restore writes and reads back through the same echo.
  const std::string file = vx340::testing::TempPath("echo.json");
  ASSERT_EQ(Ctl({"backup", file}).exitCode, 0);
  ASSERT_EQ(Ctl({"write", "86", "700"}).exitCode, 0);
  r = Ctl({"restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Ctl({"read", "86"}).out, "86 600\n");
  // The trace names the echo for what it is.
  r = Ctl({"--trace", "write", "100", "6"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("线路回声"), std::string::npos) << r.err;
}

TEST_F(EchoEndToEnd, AWriteWhoseOnlyAnswerIsTheEchoIsATimeOut) {
  struct Case {
    const char* name;
    Args sim;
    Args ctl;
  } cases[] = {
      {"silent module", {"--fault", "echo", "--fault", "silent", "--countdown", "60"}, {}},
      {"no module at the address", {"--fault", "echo", "--countdown", "60"}, {"--address", "9"}},
      {"echo said on", {"--fault", "echo", "--fault", "silent", "--countdown", "60"}, {"--echo", "on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.Stop();
    Start(c.sim);
    for (const Args& command : {Args{"write", "100", "5"}, kSetRule, Args{"relay", "1", "on"}}) {
      Args args = c.ctl;
      args.insert(args.end(), command.begin(), command.end());
      const ProcessResult r = Ctl(args);
      EXPECT_EQ(r.exitCode, 3) << command[0] << ": " << r.out << r.err;
      EXPECT_EQ(r.out, "") << command[0];
    }
  }
  // Told the line does not echo, the client takes the echo as it always did.
  const ProcessResult off = Ctl({"--echo", "off", "write", "100", "5"});
  EXPECT_EQ(off.exitCode, 0) << off.err;
}

TEST_F(EchoEndToEnd, TheFramesSentAreTheSameWithAndWithoutTheEcho) {
  std::vector<std::vector<std::string>> heard;
  for (const Args& fault : {Args{}, Args{"--fault", "echo"}}) {
    sim_.Stop();
    Args args = fault;
    args.insert(args.end(), {"--countdown", "60"});
    Start(args);
    for (const Args& command : {kSetRule, Args{"relay", "3", "on"}, Args{"status"}}) {
      const ProcessResult r = Ctl(command);
      ASSERT_EQ(r.exitCode, 0) << command[0] << ": " << r.err;
    }
    heard.push_back(Heard());
  }
  EXPECT_FALSE(heard[0].empty());
  EXPECT_EQ(heard[0], heard[1]);
}

TEST_F(EchoEndToEnd, BadEchoWordIsUsageAndSendsNothing) {
  Start({"--fault", "echo"});
  const ProcessResult r = Ctl({"--echo", "maybe", "write", "100", "5"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--echo"), std::string::npos) << r.err;
  EXPECT_TRUE(Heard().empty());
}

}  // namespace
