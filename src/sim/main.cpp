// vx340-sim: simulated VX340 modules on a pseudo-terminal or a serial device.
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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/line_options.h"
#include "link/port_holders.h"
#include "link/posix_serial.h"
#include "module/encodings.h"
#include "module/names.h"
#include "module/printable.h"
#include "module/unlock.h"
#include "sim/bus.h"
#include "sim/device.h"
#include "sim/faults.h"
#include "sim/listen.h"
#include "sim/module_setup.h"
#include "sim/serve.h"

namespace {

// Shared by the signal handler and the serving code, which gets it by reference. Serve tests it at
// the head of each pass of its loop.
std::atomic<bool> g_stop{false};

// Only raises the flag. Serve then returns in the ordinary way, so main's locals are destroyed and
// the LinkGuards take their symlinks away, which an exit from the handler would skip.
void OnSignal(int) { g_stop.store(true); }

// Besides heading each message, this is compared with the names of port holders in MakeLink, so it
// has to stay the name under which another running simulator is found.
const char* kProgram = "vx340-sim";

// Messages quote names from outside (paths, the arguments): escaped, so
// they stay one line and cannot drive the terminal.
int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, vx340::PrintableText(message).c_str());
  return 2;
}

std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The symlink --link made, removed at exit only while it is still the one
// we made: ours, and pointing at our pty.
struct LinkGuard {
  std::string path;
  std::string target;
  ~LinkGuard() {
    if (path.empty()) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return;
    if (LinkTarget(path) == target) ::unlink(path.c_str());
  }
};

// "/dev/pts/N": what our links point at.
bool IsPtyPath(const std::string& target) {
  const std::string prefix = "/dev/pts/";
  return target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0 &&
         target.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Makes `path` a symlink to `target`. Something already there is replaced
// only when it is provably a link an earlier run of ours left: a symlink of
// this user to a pseudo-terminal that no simulator serves. Anything else
// (a file, someone else's link, a link elsewhere) is refused: in a folder
// others can write to, it may be a trap. Returns an empty string or what
// went wrong.
std::string MakeLink(const std::string& path, const std::string& target, LinkGuard& guard) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return path + ": exists and is not a symlink; remove it or choose another path";
    const std::string old = LinkTarget(path);
    if (st.st_uid != ::geteuid()) {
      return path + ": a symlink of another user (uid " + std::to_string(st.st_uid) + ", to " + old +
             ") is already there; it is not replaced: choose another path, best in a folder only you can write to";
    }
    if (!IsPtyPath(old)) {
      return path + ": a symlink to " + old +
             " is already there, not one a simulator made; it is not replaced: remove it or choose another path";
    }
    // Only another simulator counts: pty numbers are reused, so a link a
    // crashed run left behind may now lead to some terminal's pty.
    auto servers = vx340::FindPtyMasterHolders(path, static_cast<int>(::getpid()));
    std::erase_if(servers, [](const vx340::PortHolder& h) { return h.name != kProgram; });
    if (!servers.empty()) {
      return path + ": in use: the line it leads to (" + old + ") is " + vx340::HoldersText(servers) +
             "; stop that program or choose another path";
    }
    ::unlink(path.c_str());  // a stale link from an earlier run
  }
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    const int e = errno;
    if (e == EEXIST) return path + ": something was put there meanwhile; it is not replaced: choose another path";
    return path + ": " + std::strerror(e);
  }
  guard.path = path;
  guard.target = target;
  return {};
}

// A new pseudo-terminal in raw mode at these settings: a slave in cooked mode
// would echo bytes back and turn carriage returns into line feeds.
bool OpenRawPty(int& master, int& slave, std::string& name, uint32_t baud, int parityIndex, int stopBits) {
  termios raw{};
  ::cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  char slaveName[PATH_MAX] = {};
  if (::openpty(&master, &slave, slaveName, &raw, nullptr) != 0) return false;
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  vx340::ApplyLineSettings(slave, baud, parityIndex, stopBits);
  name = slaveName;
  return true;
}

// --listen: the modules behind a TCP port.
int Listen(const std::string& text, vx340::sim::Bus& bus, const vx340::sim::ServeOptions& serve) {
  // Port 0 asks for a free port; the address syntax is otherwise the client's.
  std::string checked = text;
  const bool anyPort = checked.size() > 2 && checked.compare(checked.size() - 2, 2, ":0") == 0;
  if (anyPort) checked.back() = '1';
  vx340::ParsedPortName parsed = vx340::ParsePortName(checked);
  // A text may parse well and still name another kind of port, such as a serial one; that gets its
  // own message, while a syntax error passes on the parser's.
  if (!parsed.ok || (parsed.address.kind != vx340::PortKind::RawTcp && parsed.address.kind != vx340::PortKind::ModbusTcp)) {
    return Fail("--listen: " + (parsed.ok ? "'" + text + "' is not tcp://HOST:PORT or modbus-tcp://HOST:PORT" : parsed.error));
  }
  if (anyPort) parsed.address.port = 0;
  std::string error;
  const int rc = vx340::sim::ListenAndServe(
      parsed.address, bus, serve, g_stop,
      [](const std::string& where) {
        std::printf("LISTEN %s\n", where.c_str());
        // Standard output is block buffered when it is a pipe, so without the flush a program
        // waiting for the LISTEN line would not see it while the simulator serves.
        std::fflush(stdout);
      },
      error);
  if (!error.empty()) return Fail("--listen: " + error);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx340;
  CLI::App app{"Simulated VX340 modules: Modbus RTU slaves on one pseudo-terminal (or a serial device), with fault "
               "injection.",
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
  std::vector<std::string> moduleTexts;
  std::vector<std::string> tapPaths;
  sim::ServeOptions serve;

  app.set_version_flag("--version", std::string(kProgram) + " " + VX340_VERSION);
  app.add_option("--address", address, "Slave address of the first module, 1 to 247 (default 1)")
      ->check(CLI::Range(1u, 247u));
  app.add_option("--baud", baud,
                 "Baud rate of the first module: 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600 or 115200 "
                 "(default 9600). The pseudo-terminal starts at the first module's settings; the program on the "
                 "other end sets its own, and a module at other settings hears noise")
      ->check([](const std::string& text) -> std::string {
        const auto v = ParseSettingNumber(text, 0xFFFFFFFFu);
        return v && BaudIndexOf(*v) >= 0 ? "" : "not a supported baud rate";
      });
  app.add_option("--parity", parity, "Parity of the first module: none, odd or even (default none)")
      ->check(CLI::IsMember(std::vector<std::string>{ParityWord(0), ParityWord(1), ParityWord(2)}));
  std::string stopBitsText = "1";
  app.add_option("--stop-bits", stopBitsText,
                 "Stop bits of the first module: 1 or 2 (default 1). A module at 2 hears a master at 1 as noise; one "
                 "at 1 takes a master's second stop bit for idle line")
      ->check(CLI::IsMember(std::vector<std::string>{"1", "2"}));
  std::optional<std::string> rs485Text;
  auto* rs485Opt = app.add_option(
      "--rs485", rs485Text,
      "With --device: put the device into the kernel's RS-485 mode, RTS switching the transceiver: "
      "[rts-on-send|rts-after-send][,delay-before=MS][,delay-after=MS][,rx-during-tx]; no value: rts-on-send");
  rs485Opt->expected(0, 1)->default_str("");
  std::optional<std::string> unlockFile;
  auto* unlockOpt = app.add_option(
      "--unlock", unlockText,
      "Unlock value for maintenance commands of every module, 0 to 65535. Every user can read it in the process "
      "list: prefer VX340_UNLOCK or --unlock-file (without any of them, maintenance commands are refused)");
  app.add_option("--unlock-file", unlockFile,
                 "Read the unlock value from the first line of FILE (yours, writable by you alone; chmod 600)")
      ->type_name("FILE")
      ->excludes(unlockOpt);
  app.add_option("--countdown", countdown, "Initial protection countdown in seconds (default 0: parameters locked)")
      ->check(CLI::Range(0u, 65535u));
  app.add_option("--seed", seed, "Seed of the channel waves and noise (default 1)");
  app.add_option("--name", name, "Model name, at most 14 GBK bytes (default VX340-SIM)");
  auto* linkOpt = app.add_option("--link", linkPath, "Also make a symlink PATH to the pseudo-terminal (removed at exit)");
  auto* deviceOpt = app.add_option("--device", devicePath, "Serve this serial device instead of a pseudo-terminal");
  linkOpt->excludes(deviceOpt);
  std::string listenText;
  auto* listenOpt = app.add_option(
      "--listen", listenText,
      "Serve over TCP instead of a pseudo-terminal: tcp://HOST:PORT carries RTU frames as they are (a device server "
      "in raw mode), modbus-tcp://HOST:PORT is a Modbus TCP gateway in front of the modules; port 0 picks a free "
      "one. The first line of output is LISTEN and the address");
  listenOpt->excludes(deviceOpt)->excludes(linkOpt);
  rs485Opt->needs(deviceOpt);
  app.add_flag("--trace", serve.trace, "Print each request and answer as hex with a timestamp on standard error");
  app.add_flag("--pace", serve.pace, "Send answer bytes at the byte time of the baud rate, like a wire");
  app.add_flag("--instant", serve.instant,
               "Answer as soon as a request is complete, without the module's turnaround (for benchmarks)");
  app.add_option("--fault", faultTexts,
                 "Inject a fault (repeatable): silent, drop:N, badcrc:N, wrong-address:N, exception:CODE, garbage:N, "
                 "silent-after:N (silent after N requests to it; with silent-for:MS only that long) "
                 "(the first module's; other modules take them in --module); gap:MS, pieces:MS (16-byte pieces MS apart), "
                 "turnaround:MS, hangup-after:N (every answer on the line); echo (the line gives every request byte "
                 "back to the master as it arrives, as an RS-485 adapter that hears itself)");
  app.add_option("--module", moduleTexts,
                 "Put one more module on the line (repeatable): address=N[,baud=RATE][,parity=none|odd|even]"
                 "[,stop-bits=1|2]"
                 "[,name=TEXT][,countdown=S][,seed=N][,fault=F]... Keys left out take the values of --baud, "
                 "--parity, --name and --countdown; the seed is --seed plus the module's place on the line. Every "
                 "module hears every request, at settings other than its own as noise; only the addressed one "
                 "answers, and answers take turns")
      ->type_name("KEYS");
  app.add_option("--tap", tapPaths,
                 "Make a listen-only pseudo-terminal with a symlink PATH (repeatable): it gets a copy of every byte on "
                 "the line, requests and answers, as they happen; what is written to it is dropped")
      ->type_name("PATH");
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

  // What the process list shows of --unlock VALUE from now on: nothing.
  // (Until here it showed; hence the warning.)
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    char* value = nullptr;
    if (arg == "--unlock" && i + 1 < argc) value = argv[i + 1];
    else if (arg.rfind("--unlock=", 0) == 0) value = argv[i] + 9;
    if (value != nullptr) std::memset(value, 'x', std::strlen(value));
  }

  // Settings that CLI11 cannot check for us.
  if (const std::string error = sim::CheckModelName(name); !error.empty()) return Fail("--name: " + error);
  std::optional<Rs485Mode> rs485;
  if (rs485Text) {
    std::string error;
    rs485 = ParseRs485Mode(*rs485Text, error);
    if (!rs485) return Fail("--rs485: " + error);
  }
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
    std::fprintf(stderr, "%s: warning: %s\n", kProgram, UnlockOnCommandLineWarning().c_str());
  } else if (unlockFile) {
    unlock = ReadUnlockFile(*unlockFile);
    if (!unlock.ok()) return Fail(unlock.message);
    if (!unlock.warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, unlock.warning.c_str());
  } else {
    unlock = ReadUnlockSetting();
    if (unlock.state == UnlockSetting::State::Bad) return Fail(unlock.message);
  }

  sim::DeviceConfig config;
  config.address = address;
  config.baudIndex = BaudIndexOf(*ParseSettingNumber(std::to_string(baud), 0xFFFFFFFFu));
  config.parityIndex = ParityFromWord(parity).value_or(0);
  config.stopBits = stopBitsText == "2" ? 2 : 1;
  if (unlock.ok()) config.unlockValue = unlock.value;
  config.countdown = static_cast<uint16_t>(countdown);
  config.seed = seed;
  config.modelName = name;
  // The first module is the one the single-module options describe; every
  // --module adds one, its missing keys taken from those options.
  std::vector<sim::ModuleSetup> modules{sim::ModuleSetup{config, faults.plan}};
  std::set<unsigned> addresses{address};
  for (size_t k = 0; k < moduleTexts.size(); ++k) {
    sim::ModuleSetup setup{config, {}};
    setup.config.address = 0;
    setup.config.seed = seed + static_cast<uint32_t>(k + 1);
    const std::string error = sim::ParseModuleSetup(moduleTexts[k], setup);
    if (!error.empty()) return Fail("--module " + moduleTexts[k] + ": " + error);
    if (setup.config.address == 0) return Fail("--module " + moduleTexts[k] + ": address=N is missing");
    if (!addresses.insert(setup.config.address).second) {
      return Fail("--module " + moduleTexts[k] + ": address " + std::to_string(setup.config.address) +
                  " is taken by another module (the first module's is --address, default 1)");
    }
    modules.push_back(setup);
  }
  std::set<std::string> paths;
  if (!linkPath.empty()) paths.insert(linkPath);
  for (const auto& path : tapPaths) {
    if (!paths.insert(path).second) return Fail("--tap " + path + ": the path is used twice");
  }
  std::vector<sim::DeviceConfig> configs;
  for (const auto& m : modules) configs.push_back(m.config);
  sim::BusTiming timing;
  timing.instant = serve.instant;
  timing.extraTurnaroundNs = uint64_t{faults.line.turnaroundMs} * 1000000ull;
  sim::Bus bus(configs, timing);
  for (size_t i = 0; i < modules.size(); ++i) bus.module(i).SetFaults(modules[i].faults);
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

  if (!listenText.empty()) return Listen(listenText, bus, serve);

  int fd = -1;
  int slaveFd = -1;
  LinkGuard link;
  std::string firstLine;  // printed once everything is in place
  if (!devicePath.empty()) {
    fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(devicePath + ": " + std::strerror(errno));
    if (!::isatty(fd)) return Fail(devicePath + ": not a serial device");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Fail(devicePath + ": busy (another program has it open)");
    // Before the line settings: a device that refuses is left as it was.
    if (rs485) {
      if (const int err = ApplyRs485Mode(fd, *rs485); err != 0) {
        std::string reason = Rs485RefusalReason(devicePath, err);
        return Fail(reason + "; nothing was sent");
      }
    }
    if (!ApplyLineSettings(fd, BaudTable[static_cast<size_t>(config.baudIndex)], config.parityIndex,
                           config.stopBits)) {
      return Fail(devicePath + ": the line refuses " + std::to_string(baud) + " baud, parity " + parity);
    }
    ::tcflush(fd, TCIOFLUSH);
    serve.realDevice = true;
    firstLine = "DEVICE " + devicePath;
  } else {
    // The line starts at the first module's settings, as if the program on
    // the other end had chosen them; it changes them as it likes.
    std::string slaveName;
    if (!OpenRawPty(fd, slaveFd, slaveName, BaudTable[static_cast<size_t>(config.baudIndex)], config.parityIndex,
                    config.stopBits)) {
      return Fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    // slaveFd stays open while serving: without it reads on the master fail
    // with EIO until the tool opens the slave.
    if (!linkPath.empty()) {
      const std::string error = MakeLink(linkPath, slaveName, link);
      if (!error.empty()) return Fail(error);
    }
    serve.ptySlaveFd = slaveFd;
    firstLine = "PTY " + slaveName;
  }
  // Taps: their slave is not held, so a tap nobody listens to shows a hang-up.
  std::vector<std::unique_ptr<LinkGuard>> tapLinks;
  for (const auto& path : tapPaths) {
    int master = -1;
    int slave = -1;
    std::string tapName;
    if (!OpenRawPty(master, slave, tapName, BaudTable[static_cast<size_t>(config.baudIndex)], config.parityIndex,
                    config.stopBits)) {
      return Fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    ::close(slave);
    tapLinks.push_back(std::make_unique<LinkGuard>());
    const std::string error = MakeLink(path, tapName, *tapLinks.back());
    if (!error.empty()) return Fail(error);
    serve.taps.push_back(sim::Tap{master, tapName});
  }
  std::printf("%s\n", firstLine.c_str());
  for (const auto& tap : serve.taps) std::printf("TAP %s\n", tap.slavePath.c_str());
  std::fflush(stdout);
  const char* maintenance =
      config.unlockValue ? "unlock value set" : "refused (no unlock value: set VX340_UNLOCK or --unlock-file)";
  if (modules.size() == 1) {
    std::fprintf(stderr, "%s: address %u, %u baud, parity %s%s, countdown %u s, maintenance %s%s\n", kProgram,
                 address, baud, ParityWord(config.parityIndex), config.stopBits == 2 ? ", 2 stop bits" : "",
                 countdown, maintenance, serve.instant ? ", instant answers" : "");
  } else {
    std::fprintf(stderr, "%s: %zu modules on one line, maintenance %s%s\n", kProgram, modules.size(), maintenance,
                 serve.instant ? ", instant answers" : "");
    for (const auto& m : modules) {
      std::fprintf(stderr, "%s: module at address %u: %u baud, parity %s%s, countdown %u s\n", kProgram,
                   m.config.address, BaudTable[static_cast<size_t>(m.config.baudIndex)],
                   ParityWord(m.config.parityIndex), m.config.stopBits == 2 ? ", 2 stop bits" : "",
                   unsigned{m.config.countdown});
    }
  }

  const sim::ServeEnd end = sim::Serve(fd, bus, serve, g_stop);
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
