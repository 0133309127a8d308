// vx340-sim: a simulated VX340 module on a pseudo-terminal or a serial device.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "link/posix_serial.h"
#include "module/encodings.h"
#include "module/unlock.h"
#include "sim/device.h"
#include "sim/faults.h"
#include "sim/serve.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

const char* kProgram = "vx340-sim";

int Fail(const std::string& message) {
  std::string line = message;
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  return 2;
}

const char* ParityName(int p) { return p == 1 ? "odd" : p == 2 ? "even" : "none"; }

// The symlink --link made, removed at exit only while it still points at us.
struct LinkGuard {
  std::string path;
  std::string target;
  ~LinkGuard() {
    if (path.empty()) return;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) ::unlink(path.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vx340;
  CLI::App app{"Simulated VX340 module: a Modbus RTU slave on a pseudo-terminal (or a serial device), with fault injection.",
               kProgram};
  unsigned address = 1;
  uint32_t baud = 9600;
  std::string parity = "none";
  std::optional<std::string> unlockText;
  unsigned countdown = 0;
  uint32_t seed = 1;
  std::string name = "VX340-SIM";
  std::string linkPath;
  std::string devicePath;
  std::vector<std::string> faultTexts;
  sim::ServeOptions serve;

  app.set_version_flag("--version", std::string(kProgram) + " " + VX340_VERSION);
  app.add_option("--address", address, "Slave address, 1 to 247 (default 1)")->check(CLI::Range(1u, 247u));
  app.add_option("--baud", baud, "Baud rate: 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600 or 115200 (default 9600)")
      ->check([](const std::string& text) -> std::string {
        const auto v = ParseSettingNumber(text, 0xFFFFFFFFu);
        return v && BaudIndexOf(*v) >= 0 ? "" : "not a supported baud rate";
      });
  app.add_option("--parity", parity, "none, odd or even (default none)")
      ->check(CLI::IsMember({"none", "odd", "even"}));
  app.add_option("--unlock", unlockText,
                 "Unlock value for maintenance commands, 0 to 65535 (default: the VX340_UNLOCK setting; without "
                 "either, maintenance commands are refused)");
  app.add_option("--countdown", countdown, "Initial protection countdown in seconds (default 0: parameters locked)")
      ->check(CLI::Range(0u, 65535u));
  app.add_option("--seed", seed, "Seed of the channel waves and noise (default 1)");
  app.add_option("--name", name, "Model name, at most 14 GBK bytes (default VX340-SIM)");
  auto* linkOpt = app.add_option("--link", linkPath, "Also make a symlink PATH to the pseudo-terminal (removed at exit)");
  auto* deviceOpt = app.add_option("--device", devicePath, "Serve this serial device instead of a pseudo-terminal");
  linkOpt->excludes(deviceOpt);
  app.add_flag("--trace", serve.trace, "Print each request and answer as hex with a timestamp on standard error");
  app.add_flag("--pace", serve.pace, "Send answer bytes at the byte time of the baud rate, like a wire");
  app.add_flag("--instant", serve.instant,
               "Answer as soon as a request is complete, without the module's turnaround (for benchmarks)");
  app.add_option("--fault", faultTexts,
                 "Inject a fault (repeatable): silent, drop:N, badcrc:N, wrong-address:N, exception:CODE, gap:MS, "
                 "turnaround:MS, garbage:N, hangup-after:N");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(std::string(e.what()) + " (see --help)");
  }

  // Settings that CLI11 cannot check for us.
  sim::Faults faults;
  for (const auto& text : faultTexts) {
    const std::string error = sim::ParseFault(text, faults);
    if (!error.empty()) return Fail("--fault: " + error);
  }
  // The unlock value is a secret of sorts: no message repeats it.
  UnlockSetting unlock;
  if (unlockText) {
    unlock = ParseUnlockSetting(unlockText);
    if (!unlock.ok()) return Fail("--unlock is not a number from 0 to 65535 (decimal or 0x hex)");
  } else {
    unlock = ReadUnlockSetting();
    if (unlock.state == UnlockSetting::State::Bad) return Fail(unlock.message);
  }

  sim::DeviceConfig config;
  config.address = address;
  config.baudIndex = BaudIndexOf(*ParseSettingNumber(std::to_string(baud), 0xFFFFFFFFu));
  config.parityIndex = parity == "odd" ? 1 : parity == "even" ? 2 : 0;
  if (unlock.ok()) config.unlockValue = unlock.value;
  config.countdown = static_cast<uint16_t>(countdown);
  config.seed = seed;
  config.modelName = name;
  sim::Device device(config);
  device.SetFaults(faults.plan);
  serve.faults = faults.line;

  // Stop on SIGINT/SIGTERM; the signals get through only while waiting.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGINT);
  ::sigaddset(&block, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &block, nullptr);
  // Answers are timed to the character; the default 50 µs of timer slack is
  // a noticeable part of that at 115200 baud.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);

  int fd = -1;
  int slaveFd = -1;
  LinkGuard link;
  if (!devicePath.empty()) {
    fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(devicePath + ": " + std::strerror(errno));
    if (!::isatty(fd)) return Fail(devicePath + ": not a serial device");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Fail(devicePath + ": busy (another program has it open)");
    if (!ApplyLineSettings(fd, BaudTable[static_cast<size_t>(config.baudIndex)], config.parityIndex)) {
      return Fail(devicePath + ": the line refuses " + std::to_string(baud) + " baud, parity " + parity);
    }
    ::tcflush(fd, TCIOFLUSH);
    serve.realDevice = true;
    std::printf("DEVICE %s\n", devicePath.c_str());
  } else {
    // Raw from the start: a slave in cooked mode would echo our answers back to us.
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    char slaveName[PATH_MAX] = {};
    if (::openpty(&fd, &slaveFd, slaveName, &raw, nullptr) != 0) {
      return Fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC);
    // slaveFd stays open while serving: without it reads on the master fail
    // with EIO until the tool opens the slave.
    if (!linkPath.empty()) {
      struct stat st {};
      if (::lstat(linkPath.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return Fail(linkPath + ": exists and is not a symlink");
        ::unlink(linkPath.c_str());  // a stale link from an earlier run
      }
      if (::symlink(slaveName, linkPath.c_str()) != 0) return Fail(linkPath + ": " + std::strerror(errno));
      link.path = linkPath;
      link.target = slaveName;
    }
    serve.ptySlaveFd = slaveFd;
    std::printf("PTY %s\n", slaveName);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s: address %u, %u baud, parity %s, countdown %u s, maintenance %s%s\n", kProgram, address,
               baud, ParityName(config.parityIndex), countdown,
               config.unlockValue ? "unlock value set" : "refused (no unlock value: set VX340_UNLOCK or --unlock)",
               serve.instant ? ", instant answers" : "");

  const sim::ServeEnd end = sim::Serve(fd, device, serve, g_stop);
  if (slaveFd >= 0) ::close(slaveFd);
  switch (end) {
    case sim::ServeEnd::Stopped:
      ::close(fd);
      return 0;
    case sim::ServeEnd::HungUp:
      std::fprintf(stderr, "%s: line closed after %ld answers (hangup-after fault)\n", kProgram,
                   serve.faults.hangupAfter);
      return 0;
    case sim::ServeEnd::LineFailed:
      std::fprintf(stderr, "%s: the line failed: %s\n", kProgram, std::strerror(errno));
      ::close(fd);
      return 1;
  }
  return 0;
}
