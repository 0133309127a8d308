#include <csignal>
#include <ctime>
#include <iostream>

#include "cli/commands.h"
#include "link/posix_serial.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// nanosleep returns early on Ctrl-C, which is what the monitor wants.
void Sleep(std::chrono::milliseconds d) {
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000L};
  ::nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  vx340::PosixSerialLine line;
  vx340::cli::RunContext context;
  context.line = &line;
  context.useDevice = [&line](const std::string& device) { line.SetDeviceOverride(device); };
  context.out = &std::cout;
  context.err = &std::cerr;
  context.sleep = Sleep;
  context.stopRequested = [] { return g_stop != 0; };
  context.unlock = vx340::ReadUnlockSetting();
  return vx340::cli::Main(std::vector<std::string>(argv + 1, argv + argc), context);
}
