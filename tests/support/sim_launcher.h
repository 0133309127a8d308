#pragma once
// The project's programs as child processes of a test or benchmark, above
// all vx340-sim: one way to start them, wait for them, read what they print
// and stop them, leaving no zombie and no open descriptor behind.
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vx340::testing {

// Changes to the caller's environment for a child: "NAME=value" sets a
// variable, "-NAME" removes it. Applied in order.
using EnvChanges = std::vector<std::string>;

class ChildProcess {
 public:
  ChildProcess() = default;
  // Stops a child still running (SIGTERM, then SIGKILL) and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with `argv`. Standard input is /dev/null;
  // standard output and error each go to an unlinked temporary file, so a
  // child that writes a lot never stalls on a full pipe, and nothing is left
  // on disk. Signal dispositions and the signal mask start at their defaults.
  // A child started earlier by this object is stopped first.
  bool Start(const std::vector<std::string>& argv, const EnvChanges& env = {});

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True once the child has ended (it is reaped then) or was never started.
  bool Ended();
  // Waits up to `ms` (negative: without limit) for the child to end by
  // itself; true when it has.
  bool Wait(int ms);
  // Sends `signal`, allows `graceMs` for the end, then SIGKILL. Returns exitCode().
  int Stop(int signal = SIGTERM, int graceMs = 5000);
  // The exit status once ended; -1 when a signal ended it or it never
  // started; -2 while it runs.
  int exitCode() const;

  // Everything the child has written so far.
  std::string out() const;
  std::string err() const;

 private:
  void Close();

  pid_t pid_ = -1;
  int pidFd_ = -1;  // readable once the child ends; -1 where pidfds are missing
  int outFd_ = -1;
  int errFd_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

struct ProcessResult {
  int exitCode = -1;  // -1: ended by a signal (also when killed at the limit) or not started
  std::string out;
  std::string err;
  long wallMs = 0;
};

// Runs `argv` to its end, killing it after `limitMs`, and returns what it said.
ProcessResult RunProcess(const std::vector<std::string>& argv, const EnvChanges& env = {}, int limitMs = 20000);

// A path for `name` in a temporary folder of this program's own, removed
// with everything in it when the program ends.
std::string TempPath(const std::string& name);

// The vx340-sim program of this build.
const char* SimProgramPath();

// vx340-sim as a child process. Its environment is the caller's without
// VX340_UNLOCK, so a value set in a developer's shell never reaches the
// module under test; `env` may set it again.
class SimLauncher {
 public:
  // Starts it with `args` and waits up to 10 s for its first line, "PTY
  // /dev/pts/N" or "DEVICE path". The program prints it once its line is
  // open and a --link symlink is in place, so the module answers from then
  // on. False when it ends or stays silent.
  bool Start(const std::vector<std::string>& args, const EnvChanges& env = {});
  // Runs it to its end (bad arguments, --version), killing it after
  // `limitMs`; returns its exit code.
  int Run(const std::vector<std::string>& args, const EnvChanges& env = {}, int limitMs = 10000);

  // The first line of standard output, without its newline.
  const std::string& firstLine() const { return firstLine_; }
  // The pseudo-terminal from a "PTY " first line; empty otherwise.
  std::string pty() const;
  // Standard output after the first line, and standard error, so far.
  std::string out() const;
  std::string err() const { return process_.err(); }

  bool Wait(int ms) { return process_.Wait(ms); }
  int Stop(int signal = SIGTERM, int graceMs = 5000) { return process_.Stop(signal, graceMs); }
  int exitCode() const { return process_.exitCode(); }
  pid_t pid() const { return process_.pid(); }

 private:
  ChildProcess process_;
  std::string firstLine_;
};

}  // namespace vx340::testing
