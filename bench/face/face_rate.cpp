// Throughput of vx340d's Modbus TCP face on loopback: status reads answered
// from the last poll, and reads that go through the line at 9600 baud while
// the service polls three simulated modules every 600 ms.
// Prints FIGURE<TAB>name<TAB>value<TAB>unit<TAB>goal lines for bench/run.
#include <modbus.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/figures.h"
#include "mosquitto_broker.h"
#include "poller/line_budget.h"
#include "sim_launcher.h"

using namespace vx340;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Reads of `count` registers from `start` for `seconds`; how many per second.
double Rate(modbus_t* ctx, int unit, int start, int count, double seconds, size_t* failed) {
  std::vector<uint16_t> v(static_cast<size_t>(count));
  modbus_set_slave(ctx, unit);
  size_t done = 0;
  const auto t0 = Clock::now();
  while (Seconds(t0) < seconds) {
    if (modbus_read_registers(ctx, start, count, v.data()) == count) {
      ++done;
    } else {
      ++*failed;
    }
  }
  return static_cast<double>(done) / Seconds(t0);
}

}  // namespace

int main() {
  testing::SimLauncher sim;
  if (!sim.Start({"--pace", "--address", "1", "--module", "address=2", "--module", "address=3"})) {
    std::fprintf(stderr, "vx340-sim: %s\n", sim.err().c_str());
    return 1;
  }
  testing::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) {
    std::fprintf(stderr, "mosquitto: %s\n", error.c_str());
    return 1;
  }
  const std::string config = testing::TempPath("face-bench.toml");
  {
    std::ofstream c(config);
    c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker.port() << "\n[spool]\ndir = \""
      << testing::TempPath("face-bench-spool") << "\"\n[[line]]\nname = \"bench\"\nport = \"" << sim.pty()
      << "\"\nbaud = 9600\nmodules = [1, 2, 3]\nperiod_ms = 600\n[face]\nlisten = \"127.0.0.1:0\"\n";
  }
  testing::ChildProcess daemon;
  if (!daemon.Start({VX340D_PATH, "--config", config})) return 1;
  static const std::regex face(R"(Modbus TCP face on 127\.0\.0\.1:(\d+))");
  std::smatch m;
  int port = 0;
  for (int waited = 0; waited < 10000 && port == 0; waited += 50) {
    const std::string err = daemon.err();
    if (std::regex_search(err, m, face)) port = std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port == 0) {
    std::fprintf(stderr, "vx340d: %s\n", daemon.err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the first cycles

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(ctx, 3, 0);
  if (modbus_connect(ctx) != 0) return 1;
  size_t failed = 0;
  const double cached = Rate(ctx, 1, 31, 18, 3.0, &failed);
  bench::Figure("face: status reads from the cache, one client", cached, "reads/s", ">= 5000", 0);

  // Registers 22 to 28 (the name) never come from the cache.
  const double line = Rate(ctx, 2, 22, 7, 6.0, &failed);
  const double wireUs = poller::ExchangeWireUs(8, 5 + 2 * 7, 9600, 0);
  bench::Figure("face: reads through the line at 9600 (7 registers)", line, "reads/s", "-", 1);
  bench::Figure("face: the wire's limit for such reads alone", 1e6 / wireUs, "reads/s", "-", 1);
  // The polls' own share: three status reads each 600 ms.
  const double pollShare = 3 * poller::BudgetFor(9600, 0, 1).statusPollUs / 600000.0;
  bench::Figure("face: its line reads' share of the wire (by the budget)", 100.0 * line * wireUs / 1e6, "%", "-", 0);
  bench::Figure("face: the polls' share of the wire (by the budget)", 100.0 * pollShare, "%", "-", 0);
  bench::Figure("face: failed reads", static_cast<double>(failed), "reads", "0", 0);
  modbus_close(ctx);
  modbus_free(ctx);
  daemon.Stop();
  return failed == 0 ? 0 : 1;
}
