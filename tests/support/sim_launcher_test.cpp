// The launcher itself: the simulator is ready when Start returns, children
// stop when asked (or are killed after the bound), output never stalls a
// child, and nothing is left behind: no zombie, no descriptor, no link.
#include "sim_launcher.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

namespace vx340::testing {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// True when `pid` is no child of ours any more (reaped, not a zombie).
bool Reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Polls `text()` until it holds `what`; the simulator writes its banner
// right after its first line.
template <typename F>
bool Eventually(F text, const std::string& what) {
  const auto start = Clock::now();
  while (MsSince(start) < 5000) {
    if (text().find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SimLauncher, SimulatorIsReadyWithItsLinkAndLeavesNothingBehind) {
  const int before = OpenDescriptors();
  const std::string link = TempPath("ready-link");
  pid_t pid = -1;
  {
    SimLauncher sim;
    ASSERT_TRUE(sim.Start({"--link", link})) << sim.err();
    pid = sim.pid();
    EXPECT_EQ(sim.firstLine().rfind("PTY /dev/pts/", 0), 0u) << sim.firstLine();
    char target[PATH_MAX] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << "the link is there on return";
    EXPECT_EQ(std::string(target), sim.pty());
    EXPECT_EQ(sim.exitCode(), -2);  // running
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_TRUE(Reaped(pid));
  }
  EXPECT_NE(::access(link.c_str(), F_OK), 0);
  EXPECT_EQ(OpenDescriptors(), before);

  // Left running: the destructor stops it the same way.
  {
    SimLauncher sim;
    ASSERT_TRUE(sim.Start({"--link", link}));
    pid = sim.pid();
  }
  EXPECT_TRUE(Reaped(pid));
  EXPECT_NE(::access(link.c_str(), F_OK), 0) << "stopped with SIGTERM, so it removed its link";
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SimLauncher, ProgramThatEndsAtOnceIsNotWaitedFor) {
  SimLauncher sim;
  const auto start = Clock::now();
  EXPECT_FALSE(sim.Start({"--bogus"}));
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(sim.exitCode(), 2);
  EXPECT_EQ(sim.err().rfind("vx340-sim: ", 0), 0u) << sim.err();
  EXPECT_TRUE(Reaped(sim.pid()));
}

TEST(SimLauncher, UnlockValueOfTheCallerIsNotPassedOn) {
  ::setenv("VX340_UNLOCK", "0x1234", 1);
  SimLauncher without, with;
  ASSERT_TRUE(without.Start({}));
  ASSERT_TRUE(with.Start({}, {"VX340_UNLOCK=0x1234"}));
  ::unsetenv("VX340_UNLOCK");
  EXPECT_TRUE(Eventually([&] { return without.err(); }, "maintenance refused")) << without.err();
  EXPECT_TRUE(Eventually([&] { return with.err(); }, "unlock value set")) << with.err();
}

TEST(ChildProcess, ChildIgnoringTheSignalIsKilledAfterTheBound) {
  ChildProcess child;
  // The ignored SIGTERM survives the exec, so sleep itself ignores it.
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}));
  ASSERT_TRUE(Eventually([&] { return child.out(); }, "ready"));
  const auto start = Clock::now();
  EXPECT_EQ(child.Stop(SIGTERM, 300), -1);
  const long ms = MsSince(start);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(Reaped(child.pid()));
}

TEST(ChildProcess, SignalsTheCallerIgnoresStillStopTheChild) {
  struct sigaction old{};
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  ChildProcess child;
  const bool started = child.Start({"/bin/sleep", "30"});
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(started);
  const auto start = Clock::now();
  EXPECT_EQ(child.Stop(SIGTERM, 10000), -1);
  EXPECT_LT(MsSince(start), 5000) << "SIGTERM did not end it";
}

TEST(ChildProcess, ChildWritingALotNeverStallsAndEverythingIsKept) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x >&2; echo done"}));
  // Nobody reads while it writes: a pipe would fill up after 64 KiB.
  ASSERT_TRUE(child.Wait(20000));
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_EQ(child.out(), "done\n");
  EXPECT_EQ(child.err(), std::string(1000000, 'x'));
}

TEST(ChildProcess, RunAppliesEnvironmentChangesAndReportsTheExit) {
  ::setenv("VX340_LAUNCHER_B", "inherited", 1);
  ::setenv("VX340_LAUNCHER_C", "inherited", 1);
  const ProcessResult r = RunProcess(
      {"/bin/sh", "-c", "echo \"$VX340_LAUNCHER_A|${VX340_LAUNCHER_B-unset}|$VX340_LAUNCHER_C\"; exit 3"},
      {"VX340_LAUNCHER_A=set", "-VX340_LAUNCHER_B"});
  ::unsetenv("VX340_LAUNCHER_B");
  ::unsetenv("VX340_LAUNCHER_C");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "set|unset|inherited\n");

  // Over its limit: killed, reported as ended by a signal.
  const ProcessResult slow = RunProcess({"/bin/sleep", "30"}, {}, 200);
  EXPECT_EQ(slow.exitCode, -1);
  EXPECT_LT(slow.wallMs, 5000);

  EXPECT_EQ(RunProcess({"/nonexistent/program"}).exitCode, -1);
}

}  // namespace
}  // namespace vx340::testing
