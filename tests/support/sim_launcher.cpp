/*
 * Starts programs with posix_spawn, their output going to unlinked files instead of pipes, and
 * follows each one through a pidfd where there is one. ChildProcess keeps the state: Start fills
 * it, Ended is the one place that reaps the child and stores its status, and Wait, Stop and the
 * destructor all go through Ended. Once the child is reaped its pid is not signalled again, since
 * the number may by then belong to another process. SimLauncher adds the simulator's path and
 * environment and polls the output file for the first line; RunProcess does a whole run in one
 * call.
 */
#include "sim_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

extern char** environ;

namespace vx340::testing {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A temporary file with no name: it goes away with its last descriptor.
int AnonymousFile() {
  const std::string dir = TempDir();
  // Not every file system supports O_TMPFILE, so a named file that is unlinked at once is the
  // fallback. Both are close-on-exec: the child gets just the copies made on 1 and 2.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = dir + "/vx340-child-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

// The whole file, read by position: the child shares the descriptor's
// offset, so the parent must not move it.
std::string ReadAll(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// Through syscall(): the glibc header for these lacks C linkage in C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void PidfdSignal(int pidFd, int signal) { ::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0); }

// The map holds one value per name, so a later change replaces an earlier one: "-A" followed by
// "A=1" leaves A=1.
std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string kv(*p);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& change : changes) {
    if (!change.empty() && change[0] == '-') {
      env.erase(change.substr(1));
    } else {
      const size_t eq = change.find('=');
      env[change.substr(0, eq)] = eq == std::string::npos ? "" : change.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ChildProcess::~ChildProcess() {
  Stop(SIGTERM, 2000);
  Close();
}

void ChildProcess::Close() {
  for (int* fd : {&pidFd_, &outFd_, &errFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const EnvChanges& env) {
  // pid_ is about to be overwritten, and a child still running under the old one could then no
  // longer be reaped.
  Stop(SIGTERM, 2000);
  Close();
  pid_ = -1;
  ended_ = false;
  status_ = 0;
  if (argv.empty()) return false;
  outFd_ = AnonymousFile();
  errFd_ = AnonymousFile();
  if (outFd_ < 0 || errFd_ < 0) {
    Close();
    return false;
  }

  // posix_spawn takes writable char pointers; these copies own the text and must stay unchanged
  // until it returns.
  std::vector<std::string> argStore = argv;
  std::vector<std::string> envStore = ChildEnvironment(env);
  std::vector<char*> args, envp;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The dup2 copies drop close-on-exec, so 1 and 2 stay open in the program while outFd_ and
  // errFd_ close.
  posix_spawn_file_actions_adddup2(&actions, outFd_, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd_, 2);
  // A caller that ignores SIGPIPE or blocks SIGTERM must not pass that on:
  // the child has to stop when asked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the defaults set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Failure comes as the return value, not in errno; pid_ then stays -1 and exitCode() gives -1.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    Close();
    return false;
  }
  pid_ = pid;
  pidFd_ = PidfdOpen(pid_);  // close-on-exec by nature
  return true;
}

bool ChildProcess::Ended() {
  if (pid_ <= 0 || ended_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    ended_ = true;
    // Reaped elsewhere (SIGCHLD ignored): the status is lost, reported like a signal.
    status_ = r == pid_ ? status : SIGKILL;
    if (pidFd_ >= 0) ::close(pidFd_);
    pidFd_ = -1;
  }
  return ended_;
}

bool ChildProcess::Wait(int ms) {
  const auto start = Clock::now();
  while (!Ended()) {
    // The time left is worked out anew each round, so an interrupted poll does not lengthen the
    // wait; with ms = 0 the child is checked once.
    int wait = ms < 0 ? -1 : static_cast<int>(ms - MsSince(start));
    if (ms >= 0 && wait <= 0) return false;
    if (pidFd_ >= 0) {
      // Waiting for another process to end, not for a timer.
      pollfd p{pidFd_, POLLIN, 0};
      ::poll(&p, 1, wait);
    } else {
      ::usleep(static_cast<useconds_t>(1000 * (wait < 0 || wait > 2 ? 2 : wait)));
    }
  }
  return true;
}

int ChildProcess::Stop(int signal, int graceMs) {
  // This check reaps a child that has already ended, so no signal goes to its old pid.
  if (Ended()) return exitCode();
  if (pidFd_ >= 0) {
    PidfdSignal(pidFd_, signal);
  } else {
    ::kill(pid_, signal);
  }
  if (!Wait(graceMs)) {
    if (pidFd_ >= 0) {
      PidfdSignal(pidFd_, SIGKILL);
    } else {
      ::kill(pid_, SIGKILL);
    }
    // SIGKILL cannot be caught or ignored, so this wait has no limit.
    Wait(-1);
  }
  return exitCode();
}

int ChildProcess::exitCode() const {
  if (pid_ <= 0) return -1;
  if (!ended_) return -2;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string ChildProcess::out() const { return ReadAll(outFd_); }
std::string ChildProcess::err() const { return ReadAll(errFd_); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const EnvChanges& env, int limitMs) {
  ProcessResult r;
  const auto start = Clock::now();
  ChildProcess child;
  if (!child.Start(argv, env)) return r;
  // With no grace, Stop sends SIGKILL and still waits for the child to be reaped, so exitCode()
  // below is final.
  if (!child.Wait(limitMs)) child.Stop(SIGKILL, 0);
  r.wallMs = MsSince(start);
  r.exitCode = child.exitCode();
  r.out = child.out();
  r.err = child.err();
  return r;
}

std::string TempPath(const std::string& name) {
  struct Folder {
    std::string path;
    Folder() {
      std::string pattern = TempDir() + "/vx340-test-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  // Made at the first call and removed when static objects are destroyed at exit; later calls
  // share it, so the same name gives the same path.
  static const Folder folder;
  return (folder.path.empty() ? TempDir() : folder.path) + "/" + name;
}

const char* SimProgramPath() { return VX340_SIM_PROGRAM; }

bool SimLauncher::Start(const std::vector<std::string>& args, const EnvChanges& env) {
  firstLine_.clear();
  std::vector<std::string> argv{SimProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The removal comes first so that a VX340_UNLOCK in `env` still takes effect.
  EnvChanges changes{"-VX340_UNLOCK"};
  changes.insert(changes.end(), env.begin(), env.end());
  if (!process_.Start(argv, changes)) return false;
  const auto start = Clock::now();
  while (MsSince(start) < 10000) {
    const bool ended = process_.Ended();  // before reading: a last line is then already there
    const std::string text = process_.out();
    const size_t nl = text.find('\n');
    // A line counts once its newline is there; a half-written one is read again in the next round.
    if (nl != std::string::npos) {
      firstLine_ = text.substr(0, nl);
      return true;
    }
    if (ended) return false;
    process_.Wait(2);
  }
  return false;
}

int SimLauncher::Run(const std::vector<std::string>& args, const EnvChanges& env, int limitMs) {
  firstLine_.clear();
  std::vector<std::string> argv{SimProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvChanges changes{"-VX340_UNLOCK"};
  changes.insert(changes.end(), env.begin(), env.end());
  if (!process_.Start(argv, changes)) return -1;
  if (!process_.Wait(limitMs)) process_.Stop(SIGKILL, 0);
  const std::string text = process_.out();
  // Without a newline find gives npos, and the whole output becomes the first line, unlike in
  // Start.
  firstLine_ = text.substr(0, text.find('\n'));
  return process_.exitCode();
}

// Searching backwards from position 0 is a prefix test: "PTY /dev/pts/3" gives "/dev/pts/3".
std::string SimLauncher::pty() const { return firstLine_.rfind("PTY ", 0) == 0 ? firstLine_.substr(4) : std::string(); }

std::string SimLauncher::out() const {
  const std::string text = process_.out();
  const size_t nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

}  // namespace vx340::testing
