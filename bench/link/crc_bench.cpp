// CRC-16/MODBUS throughput. Google Benchmark measures; its table goes to
// standard error and the figures to standard output for bench/run.
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/figures.h"
#include "link/crc.h"

namespace {

// The generator's seed is fixed, so each run checksums the same bytes and timings can be compared
// between runs. Each byte is the low 8 bits of one 32-bit draw.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(1234);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The buffer is filled before the timed loop, so only the CRC call is measured, and DoNotOptimize
// keeps its unused result from being dropped. The length is narrowed to 16 bits, so `size` must
// stay at or below 65535: 65536 would checksum 0 bytes while still being counted in full.
void CrcOf(benchmark::State& state, size_t size) {
  const std::vector<uint8_t> data = RandomBytes(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vx340::Crc16Modbus(data.data(), static_cast<uint16_t>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  // One item is one whole CRC, which lets main turn items per second into time per call.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Keeps the console table and remembers each run's rates.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  FigureReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes in the log

  struct Rates {
    double bytesPerSecond = 0;
    double itemsPerSecond = 0;
  };
  std::map<std::string, Rates> rates;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A failed run leaves no entry in `rates`, so main prints no figure for it.
      if (run.error_occurred) continue;
      Rates r;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) r.bytesPerSecond = it->second;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) r.itemsPerSecond = it->second;
      // The key is the bare registered name, such as crc16/53, without the minimum-time suffix of
      // the full run name; main's lookups depend on that. A later run with the same name replaces
      // the earlier one.
      rates[run.run_name.function_name] = r;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // 8 bytes: a request; 53: the longest answer the tool reads (24 registers);
  // 4096: the routine's raw speed.
  const std::vector<std::pair<std::string, size_t>> sizes{{"crc16/8", 8}, {"crc16/53", 53}, {"crc16/4096", 4096}};
  for (const auto& [name, size] : sizes) {
    benchmark::RegisterBenchmark(name.c_str(), CrcOf, size)->MinTime(0.3);
  }
  // Benchmark flags are taken from the command line here, so a filter can leave sizes out; hence
  // each lookup below checks for a missing entry.
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  using vx340::bench::Figure;
  if (auto it = reporter.rates.find("crc16/4096"); it != reporter.rates.end()) {
    Figure("link: CRC throughput, 4096-byte blocks", it->second.bytesPerSecond / 1e6, "MB/s");
  }
  if (auto it = reporter.rates.find("crc16/53"); it != reporter.rates.end()) {
    // Calls per second inverted to nanoseconds per call: 20,000,000 per second gives 50 ns.
    Figure("link: CRC of a 53-byte answer", 1e9 / it->second.itemsPerSecond, "ns");
  }
  if (auto it = reporter.rates.find("crc16/8"); it != reporter.rates.end()) {
    Figure("link: CRC of an 8-byte request", 1e9 / it->second.itemsPerSecond, "ns");
  }
  return 0;
}
