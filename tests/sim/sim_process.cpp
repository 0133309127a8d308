/*
 * Runs the simulator as a child process and gives tests its exit status and output. Spawn sends
 * both output streams to temporary files; Start then polls for the first full line and leaves the
 * child running, while Run waits for its end. status_ is shared by them all: -3 marks a child not
 * yet reaped. Wait returns -2 on a time-out and -1 for a child ended by a signal.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vx340::sim::test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkstemp only reserves a unique name. Its empty file stays beside the suffixed one, so the
// destructor strips the suffix and removes both.
std::string TempPath(const char* what) {
  char pattern[] = "/tmp/vx340-sim-test-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd >= 0) ::close(fd);
  return std::string(pattern) + "." + what;
}

}  // namespace

SimProcess::~SimProcess() {
  if (pid_ > 0 && status_ == -3) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (const auto& p : {outPath_, errPath_}) {
    if (!p.empty()) {
      ::unlink(p.c_str());
      ::unlink(p.substr(0, p.rfind('.')).c_str());
    }
  }
}

bool SimProcess::Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  outPath_ = TempPath("out");
  errPath_ = TempPath("err");
  std::vector<std::string> argStore{VX340_SIM_PATH};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore, which must be complete by now: growing it later could move
  // the strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    // A value from the caller's environment would change the results, so only `env` can supply
    // one.
    if (std::strncmp(*e, "VX340_UNLOCK=", 13) != 0) envStore.emplace_back(*e);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&pid_, VX340_SIM_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  status_ = -3;
  return rc == 0;
}

bool SimProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (!Spawn(args, env)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = ReadFile(outPath_);
    const size_t nl = out.find('\n');
    if (nl != std::string::npos) {
      firstLine_ = out.substr(0, nl);
      return true;
    }
    // A look without waiting: -2 means that the child still runs.
    if (Wait(0) != -2) return false;  // ended without a line
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int SimProcess::Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (!Spawn(args, env)) return -1;
  const int status = Wait(10000);
  const std::string out = ReadFile(outPath_);
  firstLine_ = out.substr(0, out.find('\n'));
  return status;
}

int SimProcess::Wait(int ms) {
  // A child can be reaped only once; later calls get the stored status.
  if (status_ != -3) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    // Tested after waitpid, so even ms = 0 collects a child that has ended.
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int SimProcess::Stop(int signal) {
  // After reaping, the pid may belong to another process.
  if (status_ == -3) ::kill(pid_, signal);
  return Wait(5000);
}

std::string SimProcess::ptyPath() const {
  return firstLine_.rfind("PTY ", 0) == 0 ? firstLine_.substr(4) : std::string();
}

std::string SimProcess::out() const {
  const std::string all = ReadFile(outPath_);
  const size_t nl = all.find('\n');
  return nl == std::string::npos ? std::string() : all.substr(nl + 1);
}

std::string SimProcess::err() const { return ReadFile(errPath_); }

}  // namespace vx340::sim::test
