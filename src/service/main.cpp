// vx340d: the line service. Polls the modules of every configured line and
// publishes them to the plant's MQTT broker.
#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>

#include "module/file_input.h"
#include "module/language.h"
#include "module/printable.h"
#include "service/config.h"
#include "service/daemon.h"

namespace {

// Exit code 2 means the command line or the configuration is at fault; 1 means the status could
// not be shown or the service could not start.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitConfig = 2;
constexpr const char* kDefaultConfig = "/etc/vx340d/vx340d.toml";

std::atomic<bool> g_stop{false};
int g_wake[2] = {-1, -1};

// Runs in signal context, so it does no more than an atomic store and a write, with no logging or
// allocation. errno is restored because the signal may land between a failed call and the check of
// its errno.
void OnStopSignal(int) {
  const int saved = errno;
  // Set before the pipe is written, so a loop woken by the byte already finds the stop request.
  g_stop.store(true);
  const char byte = 1;
  if (g_wake[1] >= 0) {
    // A failed write on a full pipe does no harm: the pipe is readable then anyway, which is all
    // the loop needs.
    const ssize_t n = ::write(g_wake[1], &byte, 1);
    static_cast<void>(n);
  }
  errno = saved;
}

void InstallStopHandler() {
  // The pipe comes before the handlers, so the first signal already finds it. If it cannot be
  // made, both ends stay -1, and a stop is noticed when the current wait ends.
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A broker that hangs up mid-write must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
}

// Lines quote names from the configuration and the peers: escaped, one line each.
void Log(const std::string& line) { std::cerr << "vx340d: " << vx340::PrintableText(line) << std::endl; }

vx340::service::ConfigResult Load(const std::string& path) {
  vx340::service::ConfigResult r = vx340::service::LoadConfig(path);
  if (r.ok()) {
    // The file checks need a parsed configuration, so they run only after loading succeeded. A
    // fault found here also discards the configuration.
    for (const std::string& fault : vx340::service::CheckFiles(*r.config)) r.errors.push_back(path + ": " + fault);
    if (!r.errors.empty()) r.config.reset();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The log goes to the journal, read by whoever runs the plant: English.
  vx340::SetTextLanguage(vx340::Language::English);
  CLI::App app{"vx340d: polls the VX340 modules of each configured line and publishes them to an MQTT broker"};
  std::string configPath = kDefaultConfig;
  std::string checkPath;
  bool status = false;
  bool version = false;
  app.add_option("--config", configPath, std::string("the configuration file; default ") + kDefaultConfig);
  app.add_option("--check", checkPath, "checks a configuration file, names every fault, and ends");
  app.add_flag("--status", status, "shows what the running service last wrote: lines, budgets, modules' health");
  app.add_flag("--version", version, "shows the version and ends");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as a ParseError too; app.exit prints the text and returns 0 for it, so
    // asking for help is not a failure.
    return app.exit(e) == 0 ? kExitOk : kExitConfig;
  }
  // The modes are tried in a fixed order: --version needs no configuration, --check reads only the
  // file it names, and --status comes after the configuration is loaded.
  if (version) {
    std::cout << "vx340d " << VX340_VERSION << "\n";
    return kExitOk;
  }
  if (!checkPath.empty()) {
    const auto r = Load(checkPath);
    for (const std::string& e : r.errors) std::cerr << e << "\n";
    if (!r.ok()) return kExitConfig;
    size_t modules = 0;
    for (const auto& l : r.config->lines) modules += l.modules.size();
    std::cout << checkPath << ": ok: " << r.config->lines.size() << (r.config->lines.size() == 1 ? " line, " : " lines, ")
              << modules << (modules == 1 ? " module" : " modules") << "\n";
    return kExitOk;
  }
  // Also needed for --status, because the path of the status file is derived from the
  // configuration.
  const auto r = Load(configPath);
  for (const std::string& e : r.errors) std::cerr << e << "\n";
  if (!r.ok()) return kExitConfig;
  if (status) {
    const std::string statusPath = vx340::service::StatusFilePath(*r.config);
    std::string text;
    vx340::FileInputError failure;
    // The size limit for configuration files also caps how much of the status file is read.
    if (!vx340::ReadWholeFile(statusPath, vx340::service::kConfigMaxBytes, text, failure)) {
      // A file that does not exist gets its own message, since that points to a service that has
      // not run rather than to a read error.
      if (failure.problem == vx340::FileInputProblem::Unreadable && failure.systemError == ENOENT) {
        std::cerr << "vx340d: no status at " << statusPath << ": the service has not run with this configuration\n";
      } else {
        std::cerr << "vx340d: " << statusPath << ": cannot be read: " << failure.reason << "\n";
      }
      return kExitFailed;
    }
    std::string error;
    // Wall-clock time, because the status was written by another process and its ages are worked
    // out against this moment.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string shown = vx340::service::StatusText(text, now, &error);
    if (shown.empty()) {
      std::cerr << "vx340d: " << error << "\n";
      return kExitFailed;
    }
    std::cout << shown;
    return kExitOk;
  }

  // Installed before RunDaemon, so a stop signal during the start is recorded instead of killing
  // the process.
  InstallStopHandler();
  vx340::service::DaemonHooks hooks;
  hooks.stopRequested = [] { return g_stop.load(); };
  hooks.wakeFd = g_wake[0];
  hooks.log = Log;
  uint64_t watchdogUs = 0;
  // systemd gives the interval in microseconds: 30000000 becomes 30000 ms. Without a watchdog the
  // hook keeps its 0.
  if (sd_watchdog_enabled(0, &watchdogUs) > 0) hooks.watchdogMs = watchdogUs / 1000;
  // The first argument 0 keeps the notify socket in the environment, so later calls still reach
  // systemd. Started by hand, without that socket, the call does nothing.
  hooks.notify = [](const std::string& state) { sd_notify(0, state.c_str()); };
  Log("starting with " + configPath);
  const int code = vx340::service::RunDaemon(*r.config, hooks);
  Log(code == 0 ? "stopped" : "could not start");
  return code == 0 ? kExitOk : kExitFailed;
}
