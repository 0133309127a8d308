// vx340d under faults for a while (VX340_SOAK_SECONDS, default 300). Every
// five minutes the broker is restarted and the port is lost and found (the
// simulator behind the port's link ends and a new one takes its place);
// every minute 1,000 connections trickle a byte a second for 10 s into the
// Modbus TCP face and as many into the metrics page. Of the three
// simulated modules one falls silent for 20 s two minutes after each start of
// the line, one answers garbage now and then. Figures: samples lost at a
// lasting subscriber (goal 0), the service's resident memory and descriptors
// at the start and the end (goal flat), its cycle, and how soon the modules
// were sampled again after the port came back.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "common/figures.h"
#include "mosquitto_broker.h"
#include "sim_launcher.h"

namespace {

using nlohmann::json;
using namespace vx340;

double RssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int Descriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}


// `connections` clients on a port, each sending one byte a second for
// `seconds` (a trickle that never makes a whole request), then closed. Those
// the port refuses are closed by it at once.
void Trickle(uint16_t port, int connections, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    [[maybe_unused]] const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(s);
  }
  for (int t = 0; t < seconds; ++t) {
    const char byte = 0;
    for (int s : fds) [[maybe_unused]] const ssize_t n = ::send(s, &byte, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int s : fds) ::close(s);
}

}  // namespace

int main() {
  const char* env = std::getenv("VX340_SOAK_SECONDS");
  const int seconds = env != nullptr ? std::max(60, std::atoi(env)) : 300;
  const std::string link = testing::TempPath("soak-line");
  const std::vector<std::string> simArgs = {"--pace", "--baud", "19200", "--address", "1", "--link", link,
                                            "--module", "address=2,fault=silent-after:200,fault=silent-for:20000",
                                            "--module", "address=3,fault=garbage:50"};
  testing::SimLauncher sim;
  if (!sim.Start(simArgs)) {
    std::fprintf(stderr, "the simulator did not start: %s\n", sim.err().c_str());
    return 1;
  }
  testing::MosquittoBroker broker;
  testing::MosquittoBroker::Options options;
  options.persistence = true;
  std::string error;
  if (!broker.Start(options, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  testing::MqttProbe probe("vx340-soak-probe");
  if (!probe.Connect(broker.port(), "vx340/soak/+/samples", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const uint16_t face = testing::FreeLoopbackPort();
  uint16_t metrics = testing::FreeLoopbackPort();
  while (metrics == face) metrics = testing::FreeLoopbackPort();
  const std::string spool = testing::TempPath("soak-spool");
  const std::string config = testing::TempPath("soak.toml");
  {
    std::ofstream c(config);
    c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker.port() << "\nkeepalive_s = 5\n[spool]\ndir = \"" << spool
      << "\"\n[face]\nlisten = \"127.0.0.1:" << face << "\"\n[metrics]\nlisten = \"127.0.0.1:" << metrics
      << "\"\n[[line]]\nname = \"soak\"\nport = \"" << link
      << "\"\nbaud = 19200\nmodules = [1, 2, 3]\nperiod_ms = 600\n";
  }
  testing::ChildProcess daemon;
  if (!daemon.Start({VX340D_PATH, "--config", config})) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double rss0 = RssMb(daemon.pid());
  const int fds0 = Descriptors(daemon.pid());

  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&t0] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count());
  };
  int restarts = 0, floods = 0;
  std::vector<int64_t> portBack;  // wall time each new simulator was serving
  // Each event once per period, at its offset, by the clock (the events
  // themselves take seconds).
  int brokerDone = -1, portDone = -1, floodDone = -1;
  while (elapsed() < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int s = elapsed();
    if (s % 300 >= 150 && s / 300 != brokerDone) {
      brokerDone = s / 300;
      broker.Stop();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (!broker.Start(options, &error)) std::fprintf(stderr, "the broker did not start again: %s\n", error.c_str());
      ++restarts;
    }
    if (s % 300 >= 240 && s / 300 != portDone) {
      portDone = s / 300;
      sim.Stop();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (!sim.Start(simArgs)) {
        std::fprintf(stderr, "the simulator did not start again: %s\n", sim.err().c_str());
        return 1;
      }
      portBack.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
    }
    if (s % 60 >= 45 && s / 60 != floodDone) {
      floodDone = s / 60;
      std::thread onMetrics(Trickle, metrics, 1000, 10);
      Trickle(face, 1000, 10);
      onMetrics.join();
      ++floods;
    }
  }
  // Caught up: the spool empty again.
  for (int i = 0; i < 60; ++i) {
    std::ifstream in(spool + "/status.json");
    const json st = json::parse(in, nullptr, false);
    if (st.is_object() && st["lines"][0]["spooled"] == 0 && st["lines"][0]["broker"] == "connected") break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double rss1 = RssMb(daemon.pid());
  const int fds1 = Descriptors(daemon.pid());
  double cycleMean = 0;
  {
    std::ifstream in(spool + "/status.json");
    const json st = json::parse(in, nullptr, false);
    if (st.is_object()) cycleMean = st["lines"][0].value("cycle_mean_ms", 0.0);
  }
  daemon.Stop();
  std::set<uint64_t> seqs;
  uint64_t highest = 0;
  std::vector<int64_t> sampledAt;  // module 1's samples, by when they were read
  for (const testing::ReceivedMessage& m : probe.messages()) {
    const json j = json::parse(m.payload, nullptr, false);
    if (!j.is_object() || !j.contains("seq")) continue;
    seqs.insert(j["seq"].get<uint64_t>());
    highest = std::max(highest, j["seq"].get<uint64_t>());
    if (m.topic == "vx340/soak/1/samples" && j.contains("time_ms")) sampledAt.push_back(j["time_ms"].get<int64_t>());
  }
  std::sort(sampledAt.begin(), sampledAt.end());
  double backWorstS = 0;
  int backNever = 0;
  for (const int64_t back : portBack) {
    const auto first = std::upper_bound(sampledAt.begin(), sampledAt.end(), back);
    if (first == sampledAt.end()) {
      ++backNever;
      continue;
    }
    backWorstS = std::max(backWorstS, static_cast<double>(*first - back) / 1000.0);
  }
  const std::string log = daemon.err();
  int lostSaid = 0, backSaid = 0;
  for (size_t at = 0; (at = log.find(" was lost;", at)) != std::string::npos; ++at) ++lostSaid;
  for (size_t at = 0; (at = log.find(" is open again", at)) != std::string::npos; ++at) ++backSaid;
  const double lost = static_cast<double>(highest) - static_cast<double>(seqs.size());
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
  std::fprintf(stderr,
               "%.1f minutes, %d broker restarts, %zu port losses (%d said lost, %d said open again), %d floods, "
               "%zu samples\n",
               minutes, restarts, portBack.size(), lostSaid, backSaid, floods, seqs.size());
  bench::Figure("vx340d soak (" + std::to_string(seconds) +
                    " s; every 5 min the broker restarted and the port lost and found; faults; slow floods on face and metrics): samples lost",
                lost, "samples", "0", 0);
  bench::Figure("vx340d soak: samples delivered", static_cast<double>(seqs.size()), "samples", "", 0);
  bench::Figure("vx340d soak: port losses the service reopened by itself", backSaid, "of " + std::to_string(portBack.size()),
                std::to_string(portBack.size()), 0);
  bench::Figure("vx340d soak: port back to module 1 sampled again, worst", backWorstS, "s", "< 3");
  bench::Figure("vx340d soak: resident memory at the start", rss0, "MB", "flat");
  bench::Figure("vx340d soak: resident memory at the end", rss1, "MB", "flat");
  bench::Figure("vx340d soak: descriptors at the start", fds0, "fds", "flat", 0);
  bench::Figure("vx340d soak: descriptors at the end", fds1, "fds", "flat", 0);
  bench::Figure("vx340d soak: mean cycle (3 modules at 19200, 600 ms period)", cycleMean, "ms", "600");
  const bool allBack = backNever == 0 && backSaid == static_cast<int>(portBack.size());
  return lost == 0 && allBack ? 0 : 1;
}
