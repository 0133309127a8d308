#pragma once
// What every bench_* program prints for bench/run: one line per figure,
//   FIGURE<TAB>name<TAB>value<TAB>unit<TAB>goal
// on standard output. Anything else a program prints is kept in its log.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vx340::bench {

inline void Figure(const std::string& name, double value, const std::string& unit, const std::string& goal = "-",
                   int decimals = 2) {
  std::printf("FIGURE\t%s\t%.*f\t%s\t%s\n", name.c_str(), decimals, value, unit.c_str(), goal.c_str());
  std::fflush(stdout);
}

// p from 0 to 1, nearest rank; 0 for no samples.
inline double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t rank = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

inline double Median(const std::vector<double>& samples) { return Percentile(samples, 0.5); }

}  // namespace vx340::bench
