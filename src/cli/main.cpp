#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "link/port_line.h"
#include "module/language.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_stopSignals{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler counts in it");

// Written to by the handler: a sleep that starts just after the signal
// still sees it and ends at once.
int g_wake[2] = {-1, -1};

void OnStopSignal(int signal) {
  const int saved = errno;
  g_stop.store(true);
  const char byte = 1;
  if (g_wake[1] >= 0) {
    const ssize_t n = ::write(g_wake[1], &byte, 1);  // a full pipe already wakes every sleep
    static_cast<void>(n);
  }
  // A second Ctrl-C while the last row and the summary are written must
  // not cut them off: the finish never waits on the line, so only a third
  // ends a program that is somehow still stuck, at once.
  if (g_stopSignals.fetch_add(1) + 1 >= 3) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
  errno = saved;
}

// Without SA_RESTART, so a wait on the line returns with EINTR and the
// engine asks whether to go on. SIGPIPE is ignored: a reader of standard
// output that went away shows as a failed write, which ends the command
// after its summary instead of killing it mid-row.
void InstallStopHandler() {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Sleeps `d`, or less once Ctrl-C has come.
void Sleep(std::chrono::milliseconds d) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + d;
  while (!g_stop.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return;
    const timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    if (g_wake[0] >= 0) {
      pollfd p{g_wake[0], POLLIN, 0};
      ::ppoll(&p, 1, &ts, nullptr);
    } else {
      ::nanosleep(&ts, nullptr);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  InstallStopHandler();
  // Rule descriptions in text output follow the locale; the client's own
  // messages are English anyway.
  vx340::SetTextLanguage(vx340::LanguageFromEnvironment());

  vx340::PortLine line;
  vx340::cli::RunContext context;
  context.line = &line;
  context.useDevice = [&line](const std::string& device) { line.SetOverride(device); };
  context.useNetworkAllowance = [&line](int ms) {
    vx340::NetworkOptions options = line.network().options();
    // No --net-timeout-ms: the default floor, raised by the round trips
    // measured; a value given is kept as it is.
    options.adaptAllowance = ms < 0;
    options.allowanceMs = ms < 0 ? vx340::NetworkOptions{}.allowanceMs : ms;
    line.SetNetworkOptions(options);
  };
  context.useUnitId = [&line](int unit) {
    vx340::NetworkOptions options = line.network().options();
    options.unitId = unit;
    line.SetNetworkOptions(options);
  };
  context.settleLateAnswers = [&line](bool on) {
    vx340::NetworkOptions options = line.network().options();
    options.settleLateAnswers = on;
    line.SetNetworkOptions(options);
  };
  context.out = &std::cout;
  context.err = &std::cerr;
  context.sleep = Sleep;
  context.stopRequested = [] { return g_stop.load(); };
  line.SetStopRequested(context.stopRequested);
  context.unlock = vx340::ReadUnlockSetting();
  context.stdinIsTerminal = [] { return ::isatty(0) == 1; };
  context.stderrIsTerminal = [] { return ::isatty(2) == 1; };
  context.confirm = [](const std::string& question) {
    std::cerr << question << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
  };
  int rc = vx340::cli::Main(std::vector<std::string>(argv + 1, argv + argc), context);
  // Output that could not be written is no success: its reader went away.
  std::cout.flush();
  if (!std::cout && rc == vx340::cli::kExitOk) rc = vx340::cli::kExitOutputGone;
  return rc;
}
