// The line poller's measured cycle against the line's wire budget, for 1, 10
// and 32 modules at 9600 and 115200 baud on the in-process simulated bus
// (wire time, a clock of its own), all answering and with one silent. Google
// Benchmark measures what a simulated cycle costs the machine; the line
// figures go to standard output for bench/run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/figures.h"
#include "link/engine.h"
#include "link/line_owner.h"
#include "module/encodings.h"
#include "poller/line_poller.h"
#include "sim/bus_line.h"

namespace {

using namespace vx340;

constexpr uint64_t kCycles = 100;

struct Rig {
  Rig(size_t modules, uint32_t baud) : bus(Configs(modules, baud)), poller(owner, port, Options(baud)) {
    port.line = &bus;
    engine.SetClock([this] { return bus.NowMs(); });
    owner.Open(0, baud, 0);
    for (size_t i = 1; i <= modules; ++i) poller.Add(static_cast<unsigned>(i));
  }
  static std::vector<sim::DeviceConfig> Configs(size_t modules, uint32_t baud) {
    std::vector<sim::DeviceConfig> c(modules);
    for (size_t i = 0; i < modules; ++i) {
      c[i].address = static_cast<unsigned>(i + 1);
      c[i].baudIndex = BaudIndexOf(baud);
      c[i].seed = static_cast<uint32_t>(i + 1);
    }
    return c;
  }
  static poller::PollerOptions Options(uint32_t baud) {
    poller::PollerOptions o;
    o.baud = baud;
    return o;
  }
  void RunCycles(uint64_t n) {
    const uint64_t target = poller.cycles().cycles + n;
    poller.RunUntil(engine.Now() + 24ull * 3600 * 1000, [&] { return poller.cycles().cycles >= target; });
  }

  sim::BusLine bus;
  PortState port;
  LinkEngine engine{port};
  LineOwner owner{engine};
  poller::LinePoller poller;
};

struct Result {
  double cycleMs = 0;     // measured, line time
  double expectedMs = 0;  // the line-time budget for it
  double bareMs = 0;      // the same without the turnaround allowance
};
std::map<std::string, Result> results;

std::string Name(size_t modules, uint32_t baud, bool silent) {
  return std::to_string(modules) + (modules == 1 ? " module" : " modules") + " at " + std::to_string(baud) +
         (silent ? ", one silent" : "");
}

void Cycle(benchmark::State& state, size_t modules, uint32_t baud, bool silent) {
  Result r;
  for (auto _ : state) {
    Rig rig(modules, baud);
    rig.poller.Start();
    rig.RunCycles(2);  // the start-up reads
    if (silent) {
      rig.bus.SetSilent(static_cast<unsigned>(modules), true);
      rig.RunCycles(4);  // until it is offline
    }
    const uint64_t from = rig.engine.Now();
    rig.RunCycles(kCycles);
    r.cycleMs = static_cast<double>(rig.engine.Now() - from) / static_cast<double>(kCycles);
  }
  // All answering: the budget of every module's status read. One silent:
  // the others' budget (at least one slot's) and a tenth of a wait.
  const size_t answering = silent ? std::max<size_t>(1, modules - 1) : modules;
  r.expectedMs = static_cast<double>(poller::BudgetFor(baud, 0, answering).cycleUs) / 1000.0;
  r.bareMs = static_cast<double>(poller::BudgetFor(baud, 0, answering, 0).cycleUs) / 1000.0;
  if (silent) {
    const double probe = static_cast<double>(ClientPolicy(baud, 0, poller::kStatusAnswerBytes).totalMs) / 10.0;
    r.expectedMs += probe;
    r.bareMs += probe;
  }
  results[Name(modules, baud, silent)] = r;
  state.counters["line_ms_per_cycle"] = r.cycleMs;
  state.counters["budget_ms"] = r.expectedMs;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCycles));
}

}  // namespace

int main(int argc, char** argv) {
  for (uint32_t baud : {9600u, 115200u}) {
    for (size_t modules : {1u, 10u, 32u}) {
      for (bool silent : {false, true}) {
        const std::string name =
            "poller/" + std::to_string(modules) + "/" + std::to_string(baud) + (silent ? "/silent" : "");
        benchmark::RegisterBenchmark(name.c_str(), Cycle, modules, baud, silent)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  using vx340::bench::Figure;
  for (uint32_t baud : {9600u, 115200u}) {
    for (size_t modules : {1u, 10u, 32u}) {
      for (bool silent : {false, true}) {
        const auto it = results.find(Name(modules, baud, silent));
        if (it == results.end()) continue;
        const Result& r = it->second;
        char budget[96];
        std::snprintf(budget, sizeof budget, " (budget %.1f ms, bare wire %.1f ms)", r.expectedMs, r.bareMs);
        Figure("poller: cycle, " + it->first + budget, r.cycleMs, "ms");
        Figure("poller: share of the budget's rate, " + it->first, 100.0 * r.expectedMs / r.cycleMs, "%", ">= 90%", 1);
        Figure("poller: share of the bare wire's rate, " + it->first, 100.0 * r.bareMs / r.cycleMs, "%", "-", 1);
      }
    }
  }
  return 0;
}
