#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace vx340::sim::test {

// The real vx340-sim program, started for a test.
class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts it with these arguments (and extra environment entries NAME=VALUE,
  // VX340_UNLOCK cleared unless given) and reads the first line of its
  // standard output. False when it exits before printing one.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Runs it to its end; returns the exit status (-1 on a signal).
  int Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

  // Sends a signal and waits up to 5 s for the end; returns the exit status,
  // -1 on a signal, -2 when it did not end.
  int Stop(int signal);
  // Waits up to `ms` for the end without a signal.
  int Wait(int ms);

  const std::string& firstLine() const { return firstLine_; }
  std::string ptyPath() const;  // from "PTY /dev/pts/N"
  std::string out() const;      // standard output so far (after the first line)
  std::string err() const;      // standard error so far
  pid_t pid() const { return pid_; }

 private:
  bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env);

  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string outPath_;
  std::string errPath_;
  std::string firstLine_;
  int status_ = -3;
};

}  // namespace vx340::sim::test
