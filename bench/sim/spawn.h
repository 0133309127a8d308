/*
 * Runs the simulator as a child process for the lifetime of one object, and prints results as
 * tab-separated lines. The constructor blocks until the child's first output line arrives and
 * keeps the terminal path from it; the destructor terminates and reaps the child. Callers check
 * ok() before using pty(), which stays empty after any failed start.
 */
#pragma once
// Starts vx340-sim for a benchmark and reads its "PTY /dev/pts/N" line.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace vx340::sim::bench {

class SimRun {
 public:
  explicit SimRun(std::vector<std::string> args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    std::vector<std::string> store{VX340_SIM_PATH};
    store.insert(store.end(), args.begin(), args.end());
    // These pointers borrow the strings in store, so it must be complete before this loop and
    // outlive the spawn call.
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1 /* O_WRONLY */, 0);
    const int rc = posix_spawn(&pid_, VX340_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
      ::close(pipeFds[0]);
      // Keeps the destructor from signalling a process that was never started.
      pid_ = -1;
      return;
    }
    // With the parent's write end closed, a child that exits early ends this read instead of
    // hanging it.
    std::string line;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipeFds[0]);
    if (line.rfind("PTY ", 0) == 0) pty_ = line.substr(4);
  }
  ~SimRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SimRun(const SimRun&) = delete;
  SimRun& operator=(const SimRun&) = delete;

  bool ok() const { return !pty_.empty(); }
  const std::string& pty() const { return pty_; }

 private:
  pid_t pid_ = -1;
  std::string pty_;
};

inline void Figure(const std::string& name, double value, const char* unit, const char* goal) {
  std::printf("FIGURE\t%s\t%.3f\t%s\t%s\n", name.c_str(), value, unit, goal);
  std::fflush(stdout);
}

}  // namespace vx340::sim::bench
