#pragma once
// vx340-sim as a child process on a pseudo-terminal, reachable through a
// symlink like a port binding (VX340_COM1=<link>), and vx340ctl runs.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vx340::testing {

class SimProgram {
 public:
  // Starts vx340-sim with `args` plus --link `link`; waits for its PTY line.
  SimProgram(const std::string& link, const std::vector<std::string>& args);
  ~SimProgram();
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  bool started() const { return !pty_.empty(); }
  const std::string& pty() const { return pty_; }
  // Waits up to `ms` for the program to end by itself (a hang-up fault).
  bool WaitExit(int ms);
  // SIGTERM and wait; returns the exit status (-1 if it had to be killed).
  int Stop();
  // What the program wrote on standard error so far (its trace).
  std::string Errors();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pty_;
  std::string errText_;
};

struct ProcessResult {
  int exitCode = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
  long wallMs = 0;
};

// Runs vx340ctl with `args`; `env` changes our environment for it
// ("NAME=value" sets, "-NAME" removes). Killed after `limitMs`.
ProcessResult RunClient(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        int limitMs = 20000);

// vx340ctl running in the background while the test does other things.
class BackgroundClient {
 public:
  BackgroundClient(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~BackgroundClient();
  BackgroundClient(const BackgroundClient&) = delete;
  BackgroundClient& operator=(const BackgroundClient&) = delete;
  // Waits until its standard output holds `lines` lines (or it ended).
  bool WaitForLines(size_t lines, int limitMs);
  // Waits for it to end (killing it after `limitMs`) and returns all it said.
  ProcessResult Finish(int limitMs);

 private:
  void Collect(int waitMs);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  ProcessResult result_;
  bool ended_ = false;
  int status_ = 0;
};

// A fresh path for a symlink in a private temporary folder.
std::string TempPath(const std::string& name);

}  // namespace vx340::testing
