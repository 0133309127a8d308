// vx340d under faults for a while (VX340_SOAK_SECONDS, default 300): three
// simulated modules, one falling silent and coming back now and then, one
// answering garbage now and then; the broker restarted every minute; a
// flood of connections on the Modbus TCP face. Figures: samples lost at a
// lasting subscriber (goal 0), the service's resident memory and
// descriptors at the start and the end (goal flat), its cycle.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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


// A burst of connections to the face, each sending one byte and left open a
// moment, then closed.
void Flood(uint16_t port, int connections) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::send(s, &byte, 1, MSG_NOSIGNAL);
    }
    fds.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int s : fds) ::close(s);
}

}  // namespace

int main() {
  const char* env = std::getenv("VX340_SOAK_SECONDS");
  const int seconds = env != nullptr ? std::max(60, std::atoi(env)) : 300;
  testing::SimLauncher sim;
  if (!sim.Start({"--pace", "--baud", "19200", "--address", "1", "--module",
                  "address=2,fault=silent-after:200,fault=silent-for:20000", "--module", "address=3,fault=garbage:50"})) {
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
  const std::string spool = testing::TempPath("soak-spool");
  const std::string config = testing::TempPath("soak.toml");
  {
    std::ofstream c(config);
    c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker.port() << "\nkeepalive_s = 5\n[spool]\ndir = \"" << spool
      << "\"\n[face]\nlisten = \"127.0.0.1:" << face << "\"\n[[line]]\nname = \"soak\"\nport = \"" << sim.pty()
      << "\"\nbaud = 19200\nmodules = [1, 2, 3]\nperiod_ms = 600\n";
  }
  testing::ChildProcess daemon;
  if (!daemon.Start({VX340D_PATH, "--config", config})) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double rss0 = RssMb(daemon.pid());
  const int fds0 = Descriptors(daemon.pid());

  const auto t0 = std::chrono::steady_clock::now();
  int restarts = 0;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (s % 60 == 30) {
      broker.Stop();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      broker.Start(options, &error);
      ++restarts;
    }
    if (s % 60 == 45) Flood(face, 1000);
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
  for (const testing::ReceivedMessage& m : probe.messages()) {
    const json j = json::parse(m.payload, nullptr, false);
    if (!j.is_object() || !j.contains("seq")) continue;
    seqs.insert(j["seq"].get<uint64_t>());
    highest = std::max(highest, j["seq"].get<uint64_t>());
  }
  const double lost = static_cast<double>(highest) - static_cast<double>(seqs.size());
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
  std::fprintf(stderr, "%.1f minutes, %d broker restarts, %zu samples\n", minutes, restarts, seqs.size());
  bench::Figure("vx340d soak (" + std::to_string(seconds) + " s, broker restarted each minute, faults, face floods): samples lost",
                lost, "samples", "0", 0);
  bench::Figure("vx340d soak: resident memory at the start", rss0, "MB", "flat");
  bench::Figure("vx340d soak: resident memory at the end", rss1, "MB", "flat");
  bench::Figure("vx340d soak: descriptors at the start", fds0, "fds", "flat", 0);
  bench::Figure("vx340d soak: descriptors at the end", fds1, "fds", "flat", 0);
  bench::Figure("vx340d soak: mean cycle (3 modules at 19200, 600 ms period)", cycleMean, "ms", "600");
  return lost == 0 ? 0 : 1;
}
