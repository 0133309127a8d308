#include "sim_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

extern char** environ;

namespace vx340::testing {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Spawns `argv` with stdout and stderr on pipes; stdin is /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges, int& out, int& err) {
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0) return -1;
  if (::pipe2(e, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);

  std::map<std::string, std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string kv(*p);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& change : envChanges) {
    if (!change.empty() && change[0] == '-') {
      env.erase(change.substr(1));
    } else {
      const size_t eq = change.find('=');
      env[change.substr(0, eq)] = eq == std::string::npos ? "" : change.substr(eq + 1);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  ::close(e[1]);
  out = o[0];
  err = e[0];
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  ::fcntl(err, F_SETFL, O_NONBLOCK);
  return pid;
}

void Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

SimProgram::SimProgram(const std::string& link, const std::vector<std::string>& args) {
  std::vector<std::string> argv{VX340_SIM_PROGRAM, "--link", link};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, {}, out_, err_);
  if (pid_ < 0) return;
  std::string out;
  const auto start = Clock::now();
  while (MsSince(start) < 10000) {
    pollfd p{out_, POLLIN, 0};
    ::poll(&p, 1, 100);
    Drain(out_, out);
    const size_t at = out.find("PTY ");
    const size_t end = out.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) {
      pty_ = out.substr(at + 4, end - at - 4);
      return;
    }
    if (p.revents & POLLHUP) break;
  }
}

SimProgram::~SimProgram() { Stop(); }

bool SimProgram::WaitExit(int ms) {
  if (pid_ < 0) return true;
  const auto start = Clock::now();
  while (MsSince(start) < ms) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    pollfd p{err_, POLLIN, 0};
    ::poll(&p, 1, 20);  // waiting for another process, not for a timer
    Drain(err_, errText_);
  }
  return false;
}

int SimProgram::Stop() {
  int result = 0;
  if (pid_ >= 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool done = false;
    for (int i = 0; i < 300 && !done; ++i) {
      done = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!done) ::usleep(10000);
    }
    if (!done) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      result = -1;
    } else {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) {
    Drain(err_, errText_);
    ::close(err_);
  }
  out_ = err_ = -1;
  return result;
}

std::string SimProgram::Errors() {
  if (err_ >= 0) Drain(err_, errText_);
  return errText_;
}

ProcessResult RunClient(const std::vector<std::string>& args, const std::vector<std::string>& env, int limitMs) {
  ProcessResult r;
  std::vector<std::string> argv{VX340_CTL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  int out = -1, err = -1;
  const auto start = Clock::now();
  const pid_t pid = Spawn(argv, env, out, err);
  if (pid < 0) return r;
  int status = 0;
  bool done = false;
  while (!done) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    ::poll(p, 2, 20);
    Drain(out, r.out);
    Drain(err, r.err);
    done = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!done && MsSince(start) > limitMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      done = true;
    }
  }
  r.wallMs = MsSince(start);
  Drain(out, r.out);
  Drain(err, r.err);
  ::close(out);
  ::close(err);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

BackgroundClient::BackgroundClient(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{VX340_CTL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, env, out_, err_);
  if (pid_ < 0) ended_ = true;
}

BackgroundClient::~BackgroundClient() { Finish(0); }

void BackgroundClient::Collect(int waitMs) {
  if (out_ < 0) return;
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  ::poll(p, 2, waitMs);  // waiting for the other process's output
  Drain(out_, result_.out);
  Drain(err_, result_.err);
  if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
}

bool BackgroundClient::WaitForLines(size_t lines, int limitMs) {
  const auto start = Clock::now();
  while (MsSince(start) <= limitMs) {
    Collect(20);
    size_t n = 0;
    for (char ch : result_.out) n += ch == '\n';
    if (n >= lines) return true;
    if (ended_) return false;
  }
  return false;
}

ProcessResult BackgroundClient::Finish(int limitMs) {
  const auto start = Clock::now();
  while (!ended_ && MsSince(start) < limitMs) Collect(20);
  if (!ended_ && pid_ >= 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    ended_ = true;
    status_ = -1;
  }
  if (out_ >= 0) {
    Drain(out_, result_.out);
    Drain(err_, result_.err);
    ::close(out_);
    ::close(err_);
    out_ = err_ = -1;
    result_.exitCode = status_ != -1 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  return result_;
}

std::string TempPath(const std::string& name) {
  // One private folder per test program, removed when it ends.
  struct Folder {
    std::string path;
    Folder() {
      char tmpl[] = "/tmp/vx340-reliability-XXXXXX";
      const char* made = ::mkdtemp(tmpl);
      path = made ? made : "/tmp";
    }
    ~Folder() {
      std::error_code ec;
      if (path != "/tmp") std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path + "/" + name;
}

}  // namespace vx340::testing
