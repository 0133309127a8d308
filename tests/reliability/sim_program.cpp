/*
 * Launches the simulator and the client as child processes for tests; a background client starts
 * in its constructor, is polled for output lines while the test goes on, and is collected by
 * Finish.
 */
#include "sim_program.h"

#include <algorithm>
#include <chrono>

namespace vx340::testing {

SimProgram::SimProgram(const std::string& link, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--link", link};
  all.insert(all.end(), args.begin(), args.end());
  sim_.Start(all);
}

ProcessResult RunClient(const std::vector<std::string>& args, const EnvChanges& env, int limitMs) {
  std::vector<std::string> argv{VX340_CTL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env, limitMs);
}

BackgroundClient::BackgroundClient(const std::vector<std::string>& args, const EnvChanges& env) {
  std::vector<std::string> argv{VX340_CTL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  process_.Start(argv, env);
}

bool BackgroundClient::WaitForLines(size_t lines, int limitMs) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const bool ended = process_.Ended();  // before reading: its last lines are then in
    const std::string out = process_.out();
    // Counts newlines in all output so far, so `lines` is a running total (3, then 11, not 8
    // more), and a last line still lacking its newline does not count.
    if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) return true;
    // Checked after the count, so even a limit of 0 looks at the output once.
    if (ended || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) return false;
    process_.Wait(5);  // returns early if it ends
  }
}

ProcessResult BackgroundClient::Finish(int limitMs) {
  if (!process_.Wait(limitMs)) process_.Stop(SIGKILL, 0);
  ProcessResult r;
  r.exitCode = process_.exitCode();
  r.out = process_.out();
  r.err = process_.err();
  return r;
}

}  // namespace vx340::testing
