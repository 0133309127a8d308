// Reads per second served to a libmodbus master by vx340-sim --instant and
// by a libmodbus slave holding the same registers, both on a pty, in turns
// within the same run, each served by a process of its own. The figure is
// their ratio.
#include <modbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/figures.h"
#include "modbus_slave.h"
#include "sim/device.h"
#include "sim_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;
void Figure(const std::string& name, double value, const char* unit, const char* goal) {
  vx340::bench::Figure(name, value, unit, goal, 3);
}

// Status-block reads (registers 31 to 48) per second for `seconds`.
double ReadsPerSecond(const std::string& path, double seconds, long* failed) {
  modbus_t* ctx = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
  if (!ctx) return 0;
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 1, 0);
  if (modbus_connect(ctx) != 0) {
    modbus_free(ctx);
    return 0;
  }
  uint16_t regs[18];
  long reads = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    if (modbus_read_registers(ctx, 31, 18, regs) == 18) ++reads;
    else ++*failed;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return static_cast<double>(reads) / elapsed;
}

}  // namespace

int main() {
  // The reference slave holds what the simulated module holds at its start.
  vx340::sim::test::ModbusSlave reference(1, 128);
  if (!reference.ok()) return 1;
  vx340::sim::Device device;
  for (unsigned r = 0; r < vx340::sim::kRegisterCount; ++r) reference.registers()[r] = device.Register(r);
  // The simulator is a process of its own; so is the reference, so both
  // pay the same for being woken.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    reference.Serve();
    ::_exit(0);
  }
  vx340::testing::SimLauncher sim;
  if (!sim.Start({"--instant"}) || sim.pty().empty()) return 1;

  // Alternate so both see the same load on the shared machine; keep the best turn.
  double simBest = 0, refBest = 0;
  long simFailed = 0, refFailed = 0;
  for (int turn = 0; turn < 3; ++turn) {
    refBest = std::max(refBest, ReadsPerSecond(reference.path(), 3.0, &refFailed));
    simBest = std::max(simBest, ReadsPerSecond(sim.pty(), 3.0, &simFailed));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  Figure("sim_instant_reads_per_s", simBest, "reads/s", "-");
  Figure("libmodbus_slave_reads_per_s", refBest, "reads/s", "-");
  Figure("sim_vs_libmodbus_reads_ratio", refBest > 0 ? simBest / refBest : 0, "x", ">=1.0");
  Figure("sim_instant_failed_reads", static_cast<double>(simFailed), "reads", "0");
  Figure("libmodbus_slave_failed_reads", static_cast<double>(refFailed), "reads", "0");
  return 0;
}
