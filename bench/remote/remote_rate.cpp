// Status reads per second of `vx340ctl monitor --interval 0` over the network:
// raw TCP and Modbus TCP against the same simulated module (vx340-sim
// --instant --listen), next to libmodbus's TCP master reading the same block
// (31, 18) from the same Modbus TCP server.
// Prints FIGURE<TAB>name<TAB>value<TAB>unit<TAB>goal lines for bench/run.
#include <modbus.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/figures.h"
#include "sim_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 9;
constexpr double kRoundSeconds = 1.0;

double LibmodbusTcpRate(const std::string& host, int port, double seconds) {
  modbus_t* ctx = modbus_new_tcp(host.c_str(), port);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus master: cannot connect: %s\n", modbus_strerror(errno));
    modbus_free(ctx);
    return 0;
  }
  uint16_t regs[18];
  unsigned long ok = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (modbus_read_registers(ctx, 31, 18, regs) == 18) ++ok;
  }
  const double rate = static_cast<double>(ok) / std::chrono::duration<double>(Clock::now() - start).count();
  modbus_close(ctx);
  modbus_free(ctx);
  return rate;
}

// The rate between the first and the last answered sample's own time stamps
// (ms since the start, the first column), so the program's start and the
// connection are not timed, as the libmodbus master's connect is not.
double CtlRate(const std::string& port, unsigned long count) {
  const vx340::testing::ProcessResult r = vx340::testing::RunProcess(
      {VX340CTL_PATH, "--port", port, "monitor", "--interval", "0", "--count", std::to_string(count)}, {}, 120000);
  std::fputs(r.err.c_str(), stderr);
  long first = -1, last = -1;
  unsigned long ok = 0;
  size_t at = 0;
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = r.out.substr(at, nl - at);
    if (line.size() < 3 || line.compare(line.size() - 3, 3, ",ok") != 0) continue;
    const long t = std::stol(line.substr(0, line.find(',')));
    if (first < 0) first = t;
    last = t;
    ++ok;
  }
  return ok > 1 && last > first ? static_cast<double>(ok - 1) * 1000.0 / static_cast<double>(last - first) : 0;
}

std::string Listen(vx340::testing::SimLauncher& sim, const char* scheme) {
  if (!sim.Start({"--instant", "--listen", std::string(scheme) + "://127.0.0.1:0"}) ||
      sim.firstLine().rfind("LISTEN ", 0) != 0) {
    std::fprintf(stderr, "vx340-sim did not listen: %s\n", sim.err().c_str());
    return {};
  }
  return sim.firstLine().substr(7);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  vx340::testing::SimLauncher rawSim, gatewaySim;
  const std::string raw = Listen(rawSim, "tcp");
  const std::string gateway = Listen(gatewaySim, "modbus-tcp");
  if (raw.empty() || gateway.empty()) return 1;
  const int gatewayPort = std::stoi(gateway.substr(gateway.rfind(':') + 1));

  // The machine is shared: the masters take turns in short rounds, so a
  // burst of other work hits all alike; the figures are medians over rounds.
  std::vector<double> masters, raws, mbaps, rawRatios, mbapRatios;
  for (int round = 0; round < kRounds; ++round) {
    const double master = LibmodbusTcpRate("127.0.0.1", gatewayPort, kRoundSeconds);
    const auto count = static_cast<unsigned long>(std::max(50.0, master * kRoundSeconds));
    const double overRaw = CtlRate(raw, count);
    const double overMbap = CtlRate(gateway, count);
    masters.push_back(master);
    raws.push_back(overRaw);
    mbaps.push_back(overMbap);
    rawRatios.push_back(master > 0 ? overRaw / master : 0);
    mbapRatios.push_back(master > 0 ? overMbap / master : 0);
    std::fprintf(stderr, "round %d: libmodbus TCP master %.0f reads/s, vx340ctl raw TCP %.0f, Modbus TCP %.0f\n",
                 round + 1, master, overRaw, overMbap);
  }
  using vx340::bench::Figure;
  using vx340::bench::Median;
  Figure("remote_libmodbus_tcp_master_reads_per_s", Median(masters), "reads/s");
  Figure("remote_cli_raw_tcp_reads_per_s", Median(raws), "reads/s");
  Figure("remote_cli_modbus_tcp_reads_per_s", Median(mbaps), "reads/s");
  Figure("remote_cli_raw_tcp_vs_libmodbus_tcp", Median(rawRatios), "x", ">= 1.0");
  Figure("remote_cli_modbus_tcp_vs_libmodbus_tcp", Median(mbapRatios), "x", ">= 1.0");
  return 0;
}
