#pragma once
// Starts build/bin/vx340-sim on a pseudo-terminal linked under a temporary
// name, and stops it again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace vx340::bench {

inline std::string BinDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

class SimProcess {
 public:
  SimProcess() {
    char dir[] = "/tmp/vx340-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    link_ = dir_ + "/com1";
    const std::string sim = BinDir() + "/vx340-sim";
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      execl(sim.c_str(), sim.c_str(), "--link", link_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait for the link; a start-up wait in a benchmark's setup, not a measurement.
    for (int i = 0; i < 100 && !std::filesystem::exists(link_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return pid_ > 0 && std::filesystem::exists(link_); }
  const std::string& link() const { return link_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string link_;
};

}  // namespace vx340::bench
