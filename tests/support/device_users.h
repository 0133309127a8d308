#pragma once
// Other users of a device, for the tests of what a failed open says: a
// program that holds it without a lock, and a user without the rights to it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace vx340::testing {

// A child process that keeps `path` open without a lock, as a terminal
// program or a modem manager does, until the holder goes. It keeps nothing
// else of the test's open (a pty's master side would make it the line's
// other end rather than a competitor).
class DeviceHolder {
 public:
  explicit DeviceHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1]) ::close(fd);
      }
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
      const char ok = fd >= 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~DeviceHolder() { Release(); }
  DeviceHolder(const DeviceHolder&) = delete;
  DeviceHolder& operator=(const DeviceHolder&) = delete;

  // Whether the child has the device open.
  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    holding_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Runs `f` without root's rights and returns what it returned: as root in a
// child that has become nobody (root passes every permission check), else
// here. nullopt when the rights cannot be dropped.
inline std::optional<std::string> WithoutRootRights(const std::function<std::string()>& f) {
  if (::geteuid() != 0) return f();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    std::string report = "\x01";  // could not drop the rights
    if (::setresgid(65534, 65534, 65534) == 0 && ::setgroups(0, nullptr) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      report = "\x02" + f();
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (report.empty() || report[0] != '\x02') return std::nullopt;
  return report.substr(1);
}

}  // namespace vx340::testing
