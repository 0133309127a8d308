// vx340d as a plant runs it: ten simulated modules on a pty at a 600 ms
// period, the real mosquitto on 127.0.0.1. Figures: the service's CPU and
// resident memory, the time from a sample's answer to its arrival at a
// subscriber, and how fast a spool of a ten-minute outage is replayed.
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/figures.h"
#include "link/engine.h"
#include "mosquitto_broker.h"
#include "service/publisher.h"
#include "sim_launcher.h"

namespace {

using nlohmann::json;
using namespace vx340;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// utime + stime of a process, in clock ticks.
double CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return utime + stime;
}

double RssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int Live() {
  testing::SimLauncher sim;
  std::vector<std::string> args = {"--pace", "--baud", "19200", "--address", "1"};
  for (int a = 2; a <= 10; ++a) {
    args.push_back("--module");
    args.push_back("address=" + std::to_string(a));
  }
  if (!sim.Start(args)) {
    std::fprintf(stderr, "the simulator did not start: %s\n", sim.err().c_str());
    return 1;
  }
  testing::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  testing::MqttProbe probe;
  if (!probe.Connect(broker.port(), "vx340/bench/+/samples", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string config = testing::TempPath("bench-vx340d.toml");
  {
    std::ofstream c(config);
    c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker.port() << "\n[spool]\ndir = \""
      << testing::TempPath("bench-spool") << "\"\n[[line]]\nname = \"bench\"\nport = \"" << sim.pty()
      << "\"\nbaud = 19200\nmodules = \"1-10\"\nperiod_ms = 600\n";
  }
  testing::ChildProcess daemon;
  if (!daemon.Start({VX340D_PATH, "--config", config})) return 1;
  // Settled: every module read once, discovery sent.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  probe.Clear();
  const double ticks0 = CpuTicks(daemon.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  // The sample's time is taken when its answer is handled; the probe stamps
  // its arrival on its own thread.
  std::vector<double> latencies;
  for (const testing::ReceivedMessage& m : probe.messages()) {
    const json j = json::parse(m.payload, nullptr, false);
    if (j.is_object() && j.contains("time_ms")) {
      latencies.push_back(static_cast<double>(m.arrivedWallMs - j["time_ms"].get<int64_t>()));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = (CpuTicks(daemon.pid()) - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds * 100.0;
  const double rss = RssMb(daemon.pid());
  daemon.Stop();
  bench::Figure("vx340d 10 modules 600 ms: CPU", cpu, "% of a core", "< 1");
  bench::Figure("vx340d 10 modules 600 ms: resident memory", rss, "MB", "< 30");
  bench::Figure("vx340d answer to subscriber (median)", bench::Median(latencies), "ms", "< 5");
  bench::Figure("vx340d answer to subscriber (99th percentile)", bench::Percentile(latencies, 0.99), "ms", "< 5");
  bench::Figure("vx340d samples per second published", static_cast<double>(latencies.size()) / seconds, "1/s", "-");
  return 0;
}

// A ten-minute outage of ten modules at 600 ms: 10,000 samples in the
// spool, then the broker comes; the time until the spool is empty.
int Replay() {
  testing::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) return 1;
  service::MqttConfig config;
  config.port = broker.port();
  auto spool = service::Spool::Open(testing::TempPath("bench-replay"), 64ull << 20, &error);
  if (!spool) return 1;
  service::Publisher filler("bench", config, std::move(spool), nullptr);
  StatusSample s;
  s.status = StatusBlock{};
  for (int i = 0; i < 10000; ++i) {
    s.wallMs = WallMs() - 600000 + i * 60;
    filler.OnSample(static_cast<unsigned>(1 + i % 10), s, service::Health::Answering);
  }
  filler.Stop();
  auto again = service::Spool::Open(testing::TempPath("bench-replay"), 64ull << 20, &error);
  auto link = std::make_unique<service::MqttLink>(config, "vx340d-bench-replay", service::MqttWill{}, "");
  if (!link->Start(&error)) return 1;
  service::Publisher p("bench", config, std::move(again), std::move(link));
  const auto t0 = std::chrono::steady_clock::now();
  while (p.spool().pending() > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120)) {
    pollfd fd{p.eventFd(), POLLIN, 0};
    ::poll(&fd, 1, 10);
    p.Pump(MonotonicMs());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bench::Figure("vx340d spool replay of a 10-minute outage (10,000 samples)", 10000.0 / seconds, "samples/s",
                ">= 5000", 0);
  return 0;
}

}  // namespace

int main() {
  const int live = Live();
  const int replay = Replay();
  return live != 0 || replay != 0 ? 1 : 0;
}
