// Time from the end of a request to the first byte of its answer, with the
// module's timing: at least the request's wire time plus 3.5 characters.
// The figure is how far above that minimum the answers start.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/figures.h"
#include "link/frame.h"
#include "link/posix_serial.h"
#include "sim_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;
// Three decimals: the medians are fractions of a millisecond.
void Figure(const std::string& name, double value, const char* unit, const char* goal) {
  vx340::bench::Figure(name, value, unit, goal, 3);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

bool Measure(uint32_t baud, int samples) {
  vx340::testing::SimLauncher sim;
  if (!sim.Start({"--baud", std::to_string(baud)}) || sim.pty().empty()) return false;
  vx340::PosixSerialLine line;
  if (!line.OpenDevice(sim.pty(), baud, 0).ok) return false;
  // On a pty the 8 request bytes arrive at once: the rule's minimum counts
  // from the write.
  const double charMs = 10.0 * 1000.0 / baud;
  const double minimumMs = 8 * charMs + 3.5 * charMs;
  vx340::RequestFrame f;
  vx340::BuildReadRequest(f, 1, 0, 1);
  std::vector<double> excess;
  int lost = 0;
  for (int i = 0; i < samples + 5; ++i) {
    line.Write(f.data(), f.size());
    const auto t0 = Clock::now();
    line.Purge(vx340::PurgeSide::Receive);
    pollfd p{line.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      ++lost;
      continue;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    uint8_t buf[64];
    size_t got = 0;
    while (got < 7) {
      if (::poll(&p, 1, 200) <= 0) break;
      const ssize_t n = ::read(line.fd(), buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (i >= 5) excess.push_back(ms - minimumMs);  // the first few warm up
    ::usleep(2000);
  }
  const std::string b = std::to_string(baud);
  Figure("sim_turnaround_excess_median_" + b, Percentile(excess, 0.5), "ms", "<=1");
  Figure("sim_turnaround_excess_p95_" + b, Percentile(excess, 0.95), "ms", "<=1");
  Figure("sim_turnaround_min_" + b, Percentile(excess, 0.0), "ms", ">=0");
  Figure("sim_turnaround_lost_" + b, lost, "answers", "0");
  return true;
}

}  // namespace

int main() {
  bool ok = Measure(9600, 200);
  ok = Measure(115200, 300) && ok;
  return ok ? 0 : 1;
}
