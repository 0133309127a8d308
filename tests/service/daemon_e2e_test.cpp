// vx340d as a plant runs it: simulated modules on a pseudo-terminal, the
// real mosquitto on 127.0.0.1, and a subscriber that sees what the plant's
// systems would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "mosquitto_broker.h"
#include "sim_launcher.h"

namespace vx340 {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::MosquittoBroker;
using testing::MqttProbe;
using testing::ReceivedMessage;
using testing::SimLauncher;

// Starts the real vx340d as a child process between simulated modules and a mosquitto broker and
// judges it by its MQTT messages, its stderr, its exit codes and the simulator's trace. A test
// starts the modules, then the broker, then writes the configuration, because that needs the
// pseudo-terminal's path and the broker's port. A probe that must see the first messages
// subscribes before the daemon starts. Since the processes run on their own, tests wait for a
// condition with a time limit, or sleep through several 600 ms cycles with the function below.
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed";
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Modules 1 to 3 and nothing at 4.
  void StartModules() {
    ASSERT_TRUE(sim.Start({"--pace", "--trace", "--address", "1", "--module", "address=2", "--module", "address=3"}))
        << sim.err();
  }

  // The extra keys go in before [spool], while [mqtt] is still the open table. Module 4 is listed
  // though nothing answers there, which gives the tests an offline module. The stream closes on
  // return, so the file is complete when the daemon reads it.
  std::string WriteConfig(const std::string& extraMqtt = {}) {
    const std::string path = testing::TempPath(name + ".toml");
    std::ofstream c(path);
    c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker.port() << "\nkeepalive_s = 5\n" << extraMqtt
      << "[spool]\ndir = \"" << testing::TempPath(name + "-spool") << "\"\n"
      << "[[line]]\nname = \"bench\"\nport = \"" << sim.pty() << "\"\nbaud = 9600\nparity = \"none\"\n"
      << "modules = [1, 2, 3, 4]\nperiod_ms = 600\n";
    return path;
  }

  bool StartDaemon(ChildProcess& daemon, const std::string& config) {
    return daemon.Start({VX340D_PATH, "--config", config});
  }

  // Keeps the order of arrival, so back() of the result is the latest message on the topic.
  static std::vector<ReceivedMessage> On(const std::vector<ReceivedMessage>& all, const std::string& topic) {
    std::vector<ReceivedMessage> out;
    for (const ReceivedMessage& m : all) {
      if (m.topic == topic) out.push_back(m);
    }
    return out;
  }

  std::string name;
  SimLauncher sim;
  MosquittoBroker broker;
};

TEST_F(Daemon, PublishesTheLineWithDiscoveryRelaysAndALastWill) {
  StartModules();
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  MqttProbe probe;
  ASSERT_TRUE(probe.Connect(broker.port(), "#", &error)) << error;
  ChildProcess daemon;
  ASSERT_TRUE(StartDaemon(daemon, WriteConfig()));

  // Every module that answers: state, samples, online, 15 configs; the
  // silent one offline within two cycles.
  ASSERT_TRUE(probe.WaitFor(15000, [](const auto& m) {
    // Three answering modules with 15 discovery configs each make 45. rfind with position 0 tests
    // for a prefix.
    size_t configs = 0;
    for (const ReceivedMessage& r : m) configs += r.topic.rfind("homeassistant/", 0) == 0;
    return configs >= 45;
  })) << daemon.err();
  ASSERT_TRUE(probe.WaitFor(5000, [](const auto& m) {
    for (const ReceivedMessage& r : m) {
      // The first availability message for module 4 decides: had it been anything but offline, the
      // wait would run out.
      if (r.topic == "vx340/bench/4/availability") return r.payload == "offline";
    }
    return false;
  })) << daemon.err();
  const auto all = probe.messages();
  std::set<std::string> uniqueIds;
  std::map<unsigned, size_t> configsPerModule;
  for (const ReceivedMessage& r : all) {
    if (r.topic.rfind("homeassistant/", 0) != 0) continue;
    const json c = json::parse(r.payload);
    uniqueIds.insert(c["unique_id"].get<std::string>());
    // The first 12 characters of the identifier are a prefix and the rest is the module's address.
    // Counting messages here and ids in the set catches different faults: a config sent twice
    // raises a module to 16 while the set stays at 45.
    ++configsPerModule[std::stoul(c["device"]["identifiers"][0].get<std::string>().substr(12))];
  }
  EXPECT_EQ(uniqueIds.size(), 45u);
  EXPECT_EQ(configsPerModule, (std::map<unsigned, size_t>{{1, 15}, {2, 15}, {3, 15}}));
  for (unsigned a : {1u, 2u, 3u}) {
    const std::string base = "vx340/bench/" + std::to_string(a);
    ASSERT_FALSE(On(all, base + "/state").empty()) << base;
    const json state = json::parse(On(all, base + "/state").back().payload);
    EXPECT_EQ(state["address"], a);
    EXPECT_EQ(state["channels_ua"].size(), 9u);
    EXPECT_EQ(On(all, base + "/availability").back().payload, "online");
    EXPECT_FALSE(On(all, base + "/samples").empty());
  }
  EXPECT_EQ(On(all, "vx340/bench/status").back().payload, "online");

  // A relay switched from the broker; the state published for it is what
  // register 31 says afterwards, the same as the next state's relays.
  ASSERT_TRUE(probe.Publish("vx340/bench/2/relay/4/set", "ON"));
  // Long enough for about four cycles of 600 ms, so a state polled after the write is in.
  SleepMs(2500);
  {
    const auto after = probe.messages();
    const auto states = On(after, "vx340/bench/2/state");
    const auto relay = On(after, "vx340/bench/2/relay/4/state");
    ASSERT_FALSE(states.empty());
    ASSERT_FALSE(relay.empty());
    const json last = json::parse(states.back().payload);
    // Relay 4 is index 3. The two messages are compared with each other, not with ON; that the
    // command went out is checked on the wire below.
    EXPECT_EQ(last["relays"][3], relay.back().payload) << "the switch shows what the module reads back";
  }
  // The frame for relay 4: address 2, function 6 (write one register), register 0x001D = 29, value
  // 0x0008, which is bit 3.
  EXPECT_NE(sim.err().find("02 06 00 1D 00 08"), std::string::npos) << "the switch-on never reached module 2";

  // Killed without a word: the broker says offline for it.
  probe.Clear();
  // SIGKILL leaves the daemon no chance to sign off, so the offline message has to be the will the
  // broker holds for it. The probe was cleared first so that earlier messages cannot satisfy the
  // wait.
  daemon.Stop(SIGKILL, 1000);
  EXPECT_TRUE(probe.WaitFor(15000, [](const auto& m) {
    for (const ReceivedMessage& r : m) {
      if (r.topic == "vx340/bench/status" && r.payload == "offline") return true;
    }
    return false;
  })) << "no last will";
}

TEST_F(Daemon, AWrongPasswordIsNamedAndNeverShown) {
  StartModules();
  std::string error;
  ASSERT_TRUE(broker.Start({"plant", "right-one", nullptr}, &error)) << error;
  const std::string passwordFile = testing::TempPath(name + ".password");
  {
    std::ofstream p(passwordFile);
    p << "wrong-one\n";
  }
  ::chmod(passwordFile.c_str(), 0600);
  ChildProcess daemon;
  ASSERT_TRUE(StartDaemon(daemon, WriteConfig("username = \"plant\"\npassword_file = \"" + passwordFile + "\"\n")));
  for (int waited = 0; waited < 10000 && daemon.err().find("password") == std::string::npos; waited += 100) SleepMs(100);
  daemon.Stop();
  EXPECT_NE(daemon.err().find("refused the user name or password"), std::string::npos) << daemon.err();
  EXPECT_EQ(daemon.err().find("wrong-one"), std::string::npos) << "the password was shown";
}

// The broker goes for a minute while three modules are polled, and the
// service is restarted in the middle of it: every sample of the outage
// arrives afterwards, in order, none twice.
// Lines of the simulator's trace that are relay writes to `address` it
// received (register 29 on, 30 off).
size_t RelayWritesTo(const std::string& trace, unsigned address) {
  char on[24], off[24];
  // For address 2 these become `02 06 00 1D` and `02 06 00 1E`; 0x1D is 29 and 0x1E is 30.
  std::snprintf(on, sizeof on, "%02X 06 00 1D", address);
  std::snprintf(off, sizeof off, "%02X 06 00 1E", address);
  size_t writes = 0, from = 0;
  while (from < trace.size()) {
    size_t end = trace.find('\n', from);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(from, end - from);
    // An answer to function 6 repeats the request's bytes, so the lines the simulator sends must
    // be left out or each write would count twice.
    if (line.find("TX") == std::string::npos &&
        (line.find(on) != std::string::npos || line.find(off) != std::string::npos)) {
      ++writes;
    }
    from = end + 1;
  }
  return writes;
}

TEST_F(Daemon, AFloodOfRelayCommandsNeitherQueuesNorSlowsThePolling) {
  StartModules();
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  MqttProbe probe;
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/bench/+/samples", &error)) << error;
  ChildProcess daemon;
  ASSERT_TRUE(StartDaemon(daemon, WriteConfig()));
  ASSERT_TRUE(probe.WaitFor(15000, [](const auto& m) { return m.size() >= 6; })) << daemon.err();

  // 10,000 set messages for module 2's relays in one burst, ON and OFF.
  MqttProbe flood;
  ASSERT_TRUE(flood.Connect(broker.port(), "vx340/none", &error)) << error;
  // Taken before the burst, because writes may start while it is still being sent.
  const size_t writesBefore = RelayWritesTo(sim.err(), 2);
  for (int i = 0; i < 10000; ++i) {
    // The relay changes with each message and the state with each group of four: 0 to 3 switch
    // relays 1 to 4 on, 4 to 7 switch them off, and the last group, 9996 to 9999, ends on OFF.
    ASSERT_TRUE(flood.Publish("vx340/bench/2/relay/" + std::to_string(i % 4 + 1) + "/set", i / 4 % 2 ? "OFF" : "ON"));
  }
  // Samples received during the burst are dropped so that the count and the clock start together.
  probe.Clear();
  const auto start = std::chrono::steady_clock::now();
  SleepMs(6000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto samples = probe.messages();
  // The polling goes on at its period (600 ms a cycle of three modules and
  // a silent one): every module sampled about every cycle.
  for (unsigned a : {1u, 2u, 3u}) {
    const auto mine = On(samples, "vx340/bench/" + std::to_string(a) + "/samples");
    EXPECT_GE(static_cast<double>(mine.size()), seconds / 0.6 * 0.5) << "module " << a << ": " << mine.size()
                                                                     << " samples in " << seconds << " s";
  }
  // At most one write per relay and sample of module 2, plus the first ones.
  SleepMs(500);
  const size_t writes = RelayWritesTo(sim.err(), 2) - writesBefore;
  EXPECT_GE(writes, 1u) << "the commands never reached module 2";
  // For 6 s this allows 4 * (10 + 4) = 56 writes, far from the 10,000 commands sent, so commands
  // have to be merged or dropped.
  EXPECT_LE(writes, 4 * (static_cast<size_t>(seconds / 0.6) + 4)) << writes << " relay writes";
  EXPECT_EQ(daemon.err().find("Segmentation"), std::string::npos);
}

TEST_F(Daemon, ABrokerOutageAndARestartLoseNothing) {
  StartModules();
  std::string error;
  MosquittoBroker::Options options;
  options.persistence = true;
  ASSERT_TRUE(broker.Start(options, &error)) << error;
  // The fixed client id and the broker's persistence go together: no Connect call follows the
  // outage, so the probe has to come back as the same client for the numbering to stay whole.
  MqttProbe probe("vx340-outage-probe");
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/bench/+/samples", &error)) << error;
  const std::string config = WriteConfig();
  auto daemon = std::make_unique<ChildProcess>();
  ASSERT_TRUE(StartDaemon(*daemon, config));
  ASSERT_TRUE(probe.WaitFor(10000, [](const auto& m) { return m.size() >= 10; })) << daemon->err();

  broker.Stop();
  SleepMs(30000);
  // The service stops and starts again while the broker is still away.
  daemon->Stop(SIGTERM, 5000);
  daemon = std::make_unique<ChildProcess>();
  ASSERT_TRUE(StartDaemon(*daemon, config));
  SleepMs(30000);
  // The configuration was written once, so the broker must come back on the same port.
  ASSERT_TRUE(broker.Start(options, &error)) << error;

  // Caught up once the spool is empty again.
  const std::string statusFile = testing::TempPath(name + "-spool") + "/status.json";
  bool drained = false;
  for (int waited = 0; waited < 30000 && !drained; waited += 500) {
    SleepMs(500);
    std::ifstream in(statusFile);
    // With exceptions turned off, a missing or half-written file parses to a discarded value;
    // is_object() then keeps the loop going instead of failing.
    const json s = json::parse(in, nullptr, false);
    drained = s.is_object() && s["lines"][0]["broker"] == "connected" && s["lines"][0]["spooled"] == 0;
  }
  ASSERT_TRUE(drained) << daemon->err();
  SleepMs(1000);
  std::vector<uint64_t> seqs;
  for (const ReceivedMessage& m : probe.messages()) seqs.push_back(json::parse(m.payload)["seq"].get<uint64_t>());
  // A minute at 600 ms is 100 cycles, or 300 samples from three modules; 250 leaves room for the
  // pause of the restart.
  ASSERT_GT(seqs.size(), 250u) << "three modules, a minute at 600 ms, and then some";
  std::set<uint64_t> seen;
  for (size_t i = 0; i < seqs.size(); ++i) {
    EXPECT_TRUE(seen.insert(seqs[i]).second) << "seq " << seqs[i] << " twice";
    if (i > 0) {
      // One counter runs over all three modules of the line, and the messages are taken in order
      // of arrival, so each must be exactly one above the last, across the restart too.
      EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "a gap or a step back after seq " << seqs[i - 1];
    }
  }
  EXPECT_EQ(seqs.front(), 1u);
}

TEST_F(Daemon, CheckNamesEveryFaultAndStatusReadsTheRunningService) {
  StartModules();
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  const std::string bad = testing::TempPath(name + "-bad.toml");
  {
    std::ofstream c(bad);
    c << "[mqtt]\nport = 0\n[[line]]\nname = \"bench\"\nport = \"COM1\"\nbaud = 9601\nmodules = [0]\n";
  }
  const testing::ProcessResult checked = testing::RunProcess({VX340D_PATH, "--check", bad});
  EXPECT_EQ(checked.exitCode, 2);
  // Lines count from [mqtt] as 1, so port is 2, baud 6 and modules 7; all three must be named in
  // one run.
  for (const char* fault : {":2: [mqtt]: key `port`", ":6: line 1 (\"bench\"): key `baud`", ":7: line 1 (\"bench\"): key `modules`"}) {
    EXPECT_NE(checked.err.find(fault), std::string::npos) << fault << " in " << checked.err;
  }
  const std::string config = WriteConfig();
  const testing::ProcessResult good = testing::RunProcess({VX340D_PATH, "--check", config});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_NE(good.out.find("ok: 1 line, 4 modules"), std::string::npos) << good.out;

  ChildProcess daemon;
  ASSERT_TRUE(StartDaemon(daemon, config));
  testing::ProcessResult status;
  for (int waited = 0; waited < 10000; waited += 250) {
    SleepMs(250);
    status = testing::RunProcess({VX340D_PATH, "--config", config, "--status"});
    if (status.out.find("offline") != std::string::npos) break;
  }
  EXPECT_NE(status.out.find("line bench"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("4 modules at 9600"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("answering"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("4  offline"), std::string::npos) << status.out;
  // The client on the service's port is told the way in.
  const testing::ProcessResult busy = testing::RunProcess({VX340CTL_PATH, "--port", sim.pty(), "status"});
  EXPECT_EQ(busy.exitCode, 1);
  EXPECT_NE(busy.err.find("held by vx340d"), std::string::npos) << busy.err;
  EXPECT_NE(busy.err.find("--port modbus-tcp://"), std::string::npos) << busy.err;
  EXPECT_EQ(daemon.Stop(SIGTERM, 5000), 0) << daemon.err();
}

}  // namespace
}  // namespace vx340
