// How long `vx340ctl scan` takes to sweep addresses 1 to 247 at 9600 baud:
// two modules on a paced simulated line (the first and the last address, so
// both header reads are in the time), every other probe a silent wait.
#include <cstdio>
#include <string>
#include <vector>

#include "common/figures.h"
#include "sim_launcher.h"

int main() {
  using vx340::bench::Figure;
  vx340::testing::SimLauncher sim;
  if (!sim.Start({"--pace", "--address", "1", "--module", "address=247"})) {
    std::fprintf(stderr, "vx340-sim did not start: %s\n", sim.err().c_str());
    return 1;
  }
  constexpr int kRounds = 3;
  std::vector<double> seconds;
  for (int round = 0; round < kRounds; ++round) {
    const vx340::testing::ProcessResult r =
        vx340::testing::RunProcess({VX340CTL_PATH, "--port", sim.pty(), "scan"}, {}, 120000);
    std::fprintf(stderr, "round %d: exit %d, %ld ms\n%s%s", round + 1, r.exitCode, r.wallMs, r.out.c_str(),
                 r.err.c_str());
    if (r.exitCode != 0 || r.out.find("\n1 9600 none") == std::string::npos ||
        r.out.find("\n247 9600 none") == std::string::npos) {
      std::fprintf(stderr, "the scan did not find both modules\n");
      return 1;
    }
    seconds.push_back(static_cast<double>(r.wallMs) / 1000.0);
  }
  Figure("commission_scan_1_247_at_9600_median", vx340::bench::Median(seconds), "s", "<= 15");
  Figure("commission_scan_1_247_at_9600_worst", vx340::bench::Percentile(seconds, 1.0), "s", "<= 15");
  return 0;
}
