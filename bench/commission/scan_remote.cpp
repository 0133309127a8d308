// How long a sweep of addresses 1 to 247 takes where it is slower than at a
// local port: over tcp:// through ser2net in raw mode (on 127.0.0.1, in front
// of a paced simulator on a pseudo-terminal at 9600), and with --thorough at
// a local port. Two modules, at the first and the last address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "common/figures.h"
#include "sim_launcher.h"

namespace {

std::string Ser2netProgram() {
  for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}



bool BothFound(const vx340::testing::ProcessResult& r) {
  return r.exitCode == 0 && r.out.find("\n1 9600 none") != std::string::npos &&
         r.out.find("\n247 9600 none") != std::string::npos;
}

// Runs the scan, tried again while ser2net may still be closing the last
// connection (exit 1 at once).
vx340::testing::ProcessResult Scan(const std::vector<std::string>& argv) {
  vx340::testing::ProcessResult r = vx340::testing::RunProcess(argv, {}, 600000);
  for (int i = 0; r.exitCode == 1 && i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = vx340::testing::RunProcess(argv, {}, 600000);
  }
  std::fprintf(stderr, "%s: exit %d, %ld ms\n%s%s", argv.back().c_str(), r.exitCode, r.wallMs, r.out.c_str(),
               r.err.c_str());
  return r;
}

}  // namespace

int main() {
  using vx340::bench::Figure;
  vx340::testing::SimLauncher sim;
  if (!sim.Start({"--pace", "--address", "1", "--module", "address=247"})) {
    std::fprintf(stderr, "vx340-sim did not start: %s\n", sim.err().c_str());
    return 1;
  }
  int failures = 0;
  // First at the pseudo-terminal itself: ser2net's closing of it hangs the
  // simulator's line up.
  const vx340::testing::ProcessResult t = Scan({VX340CTL_PATH, "--port", sim.pty(), "scan", "--thorough"});
  if (BothFound(t)) {
    Figure("commission_scan_1_247_thorough_9600", static_cast<double>(t.wallMs) / 1000.0, "s", "-");
  } else {
    ++failures;
  }

  const std::string program = Ser2netProgram();
  if (program.empty()) {
    std::fprintf(stderr, "ser2net is not installed: no remote figure\n");
  } else {
    vx340::testing::ChildProcess server;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const uint16_t candidate = vx340::testing::FreeLoopbackPort();
      const std::string config = vx340::testing::TempPath("ser2net-" + std::to_string(candidate) + ".yaml");
      std::ofstream(config) << "connection: &module\n  accepter: tcp,127.0.0.1," << candidate
                            << "\n  connector: serialdev," << sim.pty() << ",9600n81,local\n";
      const std::string pidFile = vx340::testing::TempPath("ser2net-" + std::to_string(candidate) + ".pid");
      if (!server.Start({program, "-n", "-c", config, "-P", pidFile})) continue;
      for (int i = 0; i < 100 && !server.Ended(); ++i) {
        if (vx340::testing::LoopbackAccepting(candidate)) {
          port = candidate;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (port == 0) server.Stop(SIGTERM, 2000);
    }
    if (port == 0) {
      std::fprintf(stderr, "ser2net did not start: %s\n", server.err().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const vx340::testing::ProcessResult r =
        Scan({VX340CTL_PATH, "--port", "tcp://127.0.0.1:" + std::to_string(port), "scan"});
    if (BothFound(r)) {
      Figure("commission_scan_1_247_tcp_ser2net_9600", static_cast<double>(r.wallMs) / 1000.0, "s", "-");
    } else {
      ++failures;
    }
  }

  return failures == 0 ? 0 : 1;
}
