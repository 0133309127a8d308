#pragma once
// vx340-sim on a pseudo-terminal reachable through a symlink like a port
// binding (VX340_COM1=<link>), and vx340ctl runs, for the reliability suites.
// Both go through the shared launcher (sim_launcher.h).
#include <string>
#include <vector>

#include "sim_launcher.h"

namespace vx340::testing {

class SimProgram {
 public:
  // Starts vx340-sim with `args` plus --link `link`; waits for its PTY line.
  SimProgram(const std::string& link, const std::vector<std::string>& args);

  bool started() const { return !sim_.pty().empty(); }
  std::string pty() const { return sim_.pty(); }
  // Waits up to `ms` for the program to end by itself (a hang-up fault).
  bool WaitExit(int ms) { return sim_.Wait(ms); }
  // SIGTERM and wait; returns the exit status (-1 if it had to be killed).
  int Stop() { return sim_.Stop(SIGTERM, 3000); }
  // What the program wrote on standard error so far (its trace).
  std::string Errors() const { return sim_.err(); }

 private:
  SimLauncher sim_;
};

// Runs vx340ctl with `args`; `env` changes our environment for it
// ("NAME=value" sets, "-NAME" removes). Killed after `limitMs`.
ProcessResult RunClient(const std::vector<std::string>& args, const EnvChanges& env = {}, int limitMs = 20000);

// vx340ctl running in the background while the test does other things.
class BackgroundClient {
 public:
  BackgroundClient(const std::vector<std::string>& args, const EnvChanges& env = {});
  // Waits until its standard output holds `lines` lines (or it ended).
  bool WaitForLines(size_t lines, int limitMs);
  // Waits for it to end (killing it after `limitMs`) and returns all it said.
  ProcessResult Finish(int limitMs);

 private:
  ChildProcess process_;
};

}  // namespace vx340::testing
