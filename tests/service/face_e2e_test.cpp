// vx340d's Modbus TCP face and metrics as other programs meet them: the
// service polls simulated modules on a pseudo-terminal and publishes to the
// real mosquitto, while mbpoll, a libmodbus master and vx340ctl read through
// the face and a listener on a tap of the line watches every frame.
#include <arpa/inet.h>
#include <limits.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <cstdio>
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
using testing::RunProcess;
using testing::SimLauncher;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool HoldsOpen(pid_t pid, const std::string& device) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == device) return true;
  }
  return false;
}

// "[32]: \t18980" lines of mbpoll, its references 1-based.
std::map<int, long> MbpollValues(const std::string& out) {
  std::map<int, long> values;
  static const std::regex row(R"(\[(\d+)\]:\s+(-?\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator(); ++it) {
    values[std::stoi((*it)[1])] = std::stol((*it)[2]);
  }
  return values;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What the peer sends until it closes (or 3 s pass).
std::string ReadAll(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = ReadAll(fd);
  ::close(fd);
  return got;
}

struct Master {
  explicit Master(uint16_t port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_response_timeout(ctx, 3, 0);
    ok = modbus_connect(ctx) == 0;
  }
  ~Master() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  // The registers, or the exception (errno) of a refusal.
  std::vector<uint16_t> Read(int unit, int start, int count, int* error = nullptr) {
    modbus_set_slave(ctx, unit);
    std::vector<uint16_t> v(static_cast<size_t>(count));
    const int n = modbus_read_registers(ctx, start, count, v.data());
    if (error != nullptr) *error = n < 0 ? errno : 0;
    if (n != count) v.clear();
    return v;
  }
  int Write(int unit, int reg, uint16_t value) {
    modbus_set_slave(ctx, unit);
    return modbus_write_register(ctx, reg, value) == 1 ? 0 : errno;
  }
  modbus_t* ctx;
  bool ok = false;
};

class Face : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed";
    if (RunProcess({"/bin/sh", "-c", "command -v mbpoll"}).exitCode != 0) GTEST_SKIP() << "mbpoll is not installed";
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    tap = testing::TempPath(name + "-tap");
    // Names tell the modules apart: registers 22 to 28 never move.
    ASSERT_TRUE(sim.Start({"--pace", "--address", "1", "--name", "SIM-A", "--module", "address=2,name=SIM-B",
                           "--module", "address=3,name=SIM-C", "--tap", tap}))
        << sim.err();
    char device[PATH_MAX] = {};
    ASSERT_GT(::readlink(tap.c_str(), device, sizeof device - 1), 0);
    tapDevice = device;
    std::string error;
    ASSERT_TRUE(broker.Start(&error)) << error;
  }

  // Direct on the line, before the service owns it.
  std::vector<long> DirectRead(unsigned address, unsigned start, unsigned count) {
    const auto r = RunProcess({VX340CTL_PATH, "--port", sim.pty(), "--address", std::to_string(address), "--json",
                               "read", std::to_string(start), std::to_string(count)});
    std::vector<long> v;
    const json j = json::parse(r.out, nullptr, false);
    if (!j.is_array()) return v;
    for (const json& e : j) v.push_back(e["value"].get<long>());
    return v;
  }

  void StartDaemon(int periodMs, const std::string& extraFace = {}) {
    const std::string path = testing::TempPath(name + ".toml");
    std::ofstream c(path);
    c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker.port() << "\n"
      << "[spool]\ndir = \"" << testing::TempPath(name + "-spool") << "\"\n"
      << "[[line]]\nname = \"bench\"\nport = \"" << sim.pty() << "\"\nbaud = 9600\n"
      << "modules = [1, 2, 3, 4]\nperiod_ms = " << periodMs << "\n"
      << "[face]\nlisten = \"127.0.0.1:0\"\n" << extraFace << "[metrics]\nlisten = \"127.0.0.1:0\"\n";
    c.close();
    ASSERT_TRUE(daemon.Start({VX340D_PATH, "--config", path}));
    static const std::regex face(R"(Modbus TCP face on 127\.0\.0\.1:(\d+))");
    static const std::regex metrics(R"(metrics on http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    for (int waited = 0; waited < 10000; waited += 50) {
      const std::string err = daemon.err();
      if (std::regex_search(err, m, face)) facePort = static_cast<uint16_t>(std::stoi(m[1]));
      if (std::regex_search(err, m, metrics)) metricsPort = static_cast<uint16_t>(std::stoi(m[1]));
      if (facePort != 0 && metricsPort != 0) break;
      SleepMs(50);
    }
    ASSERT_NE(facePort, 0) << daemon.err();
    ASSERT_NE(metricsPort, 0) << daemon.err();
  }

  // Until module 4 has been found silent and 1 to 3 answer.
  void WaitForTheLine() {
    for (int waited = 0; waited < 15000; waited += 100) {
      const std::string m = HttpGet(metricsPort, "/metrics");
      if (m.find("vx340_module_up{line=\"bench\",address=\"3\"} 1") != std::string::npos &&
          m.find("vx340_module_requests_total{line=\"bench\",address=\"4\"} 0") == std::string::npos) {
        return;
      }
      SleepMs(100);
    }
    FAIL() << "the line never came up: " << daemon.err();
  }

  // `write`: the value to write, after the host as mbpoll wants it.
  std::string mbpoll(const std::vector<std::string>& args, const std::string& write = {}) {
    std::vector<std::string> argv{"/usr/bin/mbpoll", "-m", "tcp", "-1", "-o", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"127.0.0.1", "-p", std::to_string(facePort)});
    if (!write.empty()) argv.push_back(write);
    const auto r = RunProcess(argv);
    return r.out + r.err;
  }

  // A listener on the tap for `seconds`, once it holds the tap open.
  bool StartSniff(ChildProcess& sniff, int seconds) {
    if (!sniff.Start({VX340CTL_PATH, "sniff", "--port", tap, "--json", "--duration", std::to_string(seconds)})) return false;
    for (int waited = 0; waited < 3000 && !HoldsOpen(sniff.pid(), tapDevice) && !sniff.Ended(); waited += 10) SleepMs(10);
    return HoldsOpen(sniff.pid(), tapDevice);
  }

  std::string name, tap, tapDevice;
  SimLauncher sim;
  MosquittoBroker broker;
  ChildProcess daemon;
  uint16_t facePort = 0, metricsPort = 0;
};

TEST_F(Face, RealClientsReadAndWriteWhatTheModulesHold) {
  const std::vector<long> names2 = DirectRead(2, 22, 7);
  const std::vector<long> header2 = DirectRead(2, 0, 16);
  ASSERT_EQ(names2.size(), 7u);
  ASSERT_EQ(header2.size(), 16u);
  std::string error;
  MqttProbe probe;
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/bench/2/state", &error)) << error;
  StartDaemon(600);
  WaitForTheLine();

  // mbpoll counts references from 1: -r 23 is register 22.
  const std::map<int, long> viaMbpoll = MbpollValues(mbpoll({"-a", "2", "-r", "23", "-c", "7"}));
  ASSERT_EQ(viaMbpoll.size(), 7u) << mbpoll({"-a", "2", "-r", "23", "-c", "7"});
  for (int i = 0; i < 7; ++i) EXPECT_EQ(viaMbpoll.at(23 + i), names2[static_cast<size_t>(i)]) << "register " << 22 + i;

  Master master(facePort);
  ASSERT_TRUE(master.ok);
  const std::vector<uint16_t> header = master.Read(2, 0, 16);
  ASSERT_EQ(header.size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(header[i], header2[i]) << "register " << i;

  // vx340ctl through the face as a Modbus TCP gateway.
  const auto ctl = RunProcess({VX340CTL_PATH, "--port", "modbus-tcp://127.0.0.1:" + std::to_string(facePort),
                               "--address", "2", "--json", "read", "22", "7"});
  ASSERT_EQ(ctl.exitCode, 0) << ctl.out << ctl.err;
  const json viaCtl = json::parse(ctl.out);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(viaCtl[i]["value"].get<long>(), names2[i]);

  // The status block comes from the last poll: it is one of the states the
  // service published.
  const std::vector<uint16_t> status = master.Read(2, 31, 18);
  const std::map<int, long> channels = MbpollValues(mbpoll({"-a", "2", "-r", "33", "-c", "9"}));
  ASSERT_EQ(status.size(), 18u);
  ASSERT_EQ(channels.size(), 9u);
  const auto published = [&](const std::function<bool(const json&)>& match) {
    for (const ReceivedMessage& m : probe.messages()) {
      if (match(json::parse(m.payload))) return true;
    }
    return false;
  };
  EXPECT_TRUE(published([&](const json& s) {
    for (size_t k = 0; k < 9; ++k) {
      if (s["channels_ua"][k].get<int>() != static_cast<int16_t>(status[1 + k])) return false;
    }
    return s["counter"].get<int>() == static_cast<int16_t>(status[17]);
  })) << "libmodbus's status is no published sample";
  EXPECT_TRUE(published([&](const json& s) {
    for (int k = 0; k < 9; ++k) {
      if (s["channels_ua"][static_cast<size_t>(k)].get<int>() != static_cast<int16_t>(channels.at(33 + k))) return false;
    }
    return true;
  })) << "mbpoll's channels are no published sample";

  // Writes: register 0 and the protected ones refused, the relay masks
  // written and confirmed by the next status.
  EXPECT_EQ(master.Write(2, 0, 5), EMBXILADD);
  EXPECT_EQ(master.Write(2, 16, 1), EMBXILADD);
  EXPECT_EQ(master.Write(2, 82, 0), EMBXILADD);
  EXPECT_NE(mbpoll({"-a", "2", "-r", "1"}, "5").find("Illegal data address"), std::string::npos);
  EXPECT_EQ(master.Write(2, 29, 0x0008), 0) << "relay 4 on";
  SleepMs(1500);
  EXPECT_EQ(master.Read(2, 31, 1).at(0) & 0x0008, 0x0008);
  EXPECT_NE(mbpoll({"-a", "2", "-r", "31"}, "8").find("Written 1 references"), std::string::npos) << "relay 4 off";
  SleepMs(1500);
  EXPECT_EQ(master.Read(2, 31, 1).at(0) & 0x0008, 0);

  // Silent module 4, unit 9 not on the line, a function the face does not serve.
  int code = 0;
  EXPECT_TRUE(master.Read(4, 31, 18, &code).empty());
  EXPECT_EQ(code, EMBXGTAR);
  EXPECT_TRUE(master.Read(9, 31, 18, &code).empty());
  EXPECT_EQ(code, EMBXGPATH);
  std::vector<uint16_t> input(2);
  modbus_set_slave(master.ctx, 2);
  EXPECT_EQ(modbus_read_input_registers(master.ctx, 31, 2, input.data()), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  EXPECT_NE(mbpoll({"-a", "4", "-r", "32", "-c", "2"}).find("Target device failed to respond"), std::string::npos);
  EXPECT_NE(mbpoll({"-a", "9", "-r", "32", "-c", "2"}).find("Gateway path unavailable"), std::string::npos);

  // Garbage drops that client alone; beyond max_clients a connection is
  // closed at once.
  const int bad = Connect(facePort);
  const uint8_t wrongProtocol[] = {0, 1, 0, 9, 0, 6, 2, 3, 0, 31, 0, 1};
  ::send(bad, wrongProtocol, sizeof wrongProtocol, MSG_NOSIGNAL);
  EXPECT_EQ(ReadAll(bad), "") << "an answer to garbage";
  ::close(bad);
  EXPECT_EQ(master.Read(2, 22, 7).size(), 7u) << "the good client went with the bad";
  std::vector<int> idle;
  for (int i = 0; i < 7; ++i) idle.push_back(Connect(facePort));  // the master is the eighth
  SleepMs(200);
  const int ninth = Connect(facePort);
  EXPECT_EQ(ReadAll(ninth), "");
  ::close(ninth);
  EXPECT_EQ(master.Read(2, 22, 7).size(), 7u);
  for (int fd : idle) ::close(fd);

  // A client that sends and never takes its answers is dropped once they
  // pile up; the others and the polls go on.
  const int flood = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(flood, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{3, 0};
  ::setsockopt(flood, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(facePort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(flood, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst.append("\x00\x01\x00\x00\x00\x06\x02\x03\x00\x1f\x00\x12", 12);
  bool dropped = false;
  for (int i = 0; i < 2000 && !dropped; ++i) dropped = ::send(flood, burst.data(), burst.size(), MSG_NOSIGNAL) < 0;
  EXPECT_TRUE(dropped) << "a client that takes no answers was kept";
  ::close(flood);
  EXPECT_EQ(master.Read(2, 22, 7).size(), 7u);
  EXPECT_EQ(daemon.Stop(SIGTERM, 5000), 0) << daemon.err();
}

// True when the face closes `fd` within `ms` (a recv sees the end).
bool ClosedWithin(int fd, int ms) {
  timeval tv{0, 100 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  for (int waited = 0; waited < ms; waited += 100) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

// Clients that hold a place and do nothing with it: one trickling a request
// a byte a second is dropped once it has taken 5 s; an idle one gives way
// to a new connection after 10 s. Before, both kept every place for good.
TEST_F(Face, SlowAndIdleClientsGiveTheirPlacesUp) {
  StartDaemon(600, "max_clients = 2\n");
  WaitForTheLine();
  // A read of 18 registers from unit 2 whose length field says 250 bytes
  // follow: at a byte a second it would take four minutes.
  const uint8_t trickle[] = {0, 1, 0, 0, 0, 250, 2, 3, 0, 31, 0, 18};
  std::vector<int> slow{Connect(facePort), Connect(facePort)};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (size_t i = 0; i < sizeof trickle && !stop; ++i) {
      for (int fd : slow) ::send(fd, trickle + i, 1, MSG_NOSIGNAL);
      for (int t = 0; t < 10 && !stop; ++t) SleepMs(100);
    }
  });
  SleepMs(300);
  const int third = Connect(facePort);
  EXPECT_TRUE(ClosedWithin(third, 1000)) << "a third client while two trickle";
  ::close(third);
  for (int fd : slow) EXPECT_TRUE(ClosedWithin(fd, 8000)) << "a trickling client kept its place";
  stop = true;
  sender.join();
  for (int fd : slow) ::close(fd);
  {
    Master master(facePort);
    ASSERT_TRUE(master.ok);
    EXPECT_EQ(master.Read(2, 22, 7).size(), 7u);
  }
  SleepMs(300);

  // Two idle clients: a newcomer is refused at first, then takes the place
  // of the one idle longest.
  const int idleFirst = Connect(facePort);
  SleepMs(500);
  const int idleSecond = Connect(facePort);
  SleepMs(300);
  const int early = Connect(facePort);
  EXPECT_TRUE(ClosedWithin(early, 1000)) << "an idle client gave way too soon";
  ::close(early);
  SleepMs(10500);
  {
    Master master(facePort);
    ASSERT_TRUE(master.ok);
    EXPECT_EQ(master.Read(2, 22, 7).size(), 7u) << "no idle client gave way";
    EXPECT_TRUE(ClosedWithin(idleFirst, 1000)) << "not the one idle longest";
    EXPECT_FALSE(ClosedWithin(idleSecond, 300));
  }
  ::close(idleFirst);
  ::close(idleSecond);
  EXPECT_EQ(daemon.Stop(SIGTERM, 5000), 0) << daemon.err();
}

// mbpoll loops and a libmodbus master put thousands of requests through the
// face while the service polls three modules; the tap sees one frame at a
// time, each answer from the address asked, and the polls keep their pace.
TEST_F(Face, ThousandsOfRequestsShareTheLineCleanly) {
  std::vector<std::vector<long>> names;
  for (unsigned a = 1; a <= 3; ++a) names.push_back(DirectRead(a, 22, 7));
  for (const auto& n : names) ASSERT_EQ(n.size(), 7u);
  std::string error;
  MqttProbe probe;
  StartDaemon(600);
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/bench/+/samples", &error)) << error;
  WaitForTheLine();

  ChildProcess sniff;
  ASSERT_TRUE(StartSniff(sniff, 120)) << sniff.err();
  probe.Clear();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ChildProcess>> loops;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-a", "1", "-r", "32", "-c", "18"}, {"-a", "3", "-r", "33", "-c", "9"},
        {"-a", "2", "-r", "23", "-c", "7"}}) {
    auto p = std::make_unique<ChildProcess>();
    std::vector<std::string> argv{"/usr/bin/mbpoll", "-m", "tcp", "-l", "11", "-o", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"127.0.0.1", "-p", std::to_string(facePort)});
    ASSERT_TRUE(p->Start(argv));
    loops.push_back(std::move(p));
  }
  std::atomic<size_t> cached{0}, throughLine{0}, wrong{0};
  std::thread masterThread([&] {
    Master master(facePort);
    if (!master.ok) return;
    for (int i = 0; i < 2400; ++i) {
      const int unit = 1 + i % 3;
      if (i % 20 == 0) {
        const std::vector<uint16_t> v = master.Read(unit, 22, 7);
        ++throughLine;
        for (size_t k = 0; k < 7; ++k) {
          if (v.size() != 7 || v[k] != names[static_cast<size_t>(unit - 1)][k]) {
            ++wrong;
            break;
          }
        }
      } else {
        wrong += master.Read(unit, 31, 18).size() != 18;
        ++cached;
      }
    }
  });
  masterThread.join();
  SleepMs(std::max<int>(0, 8000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - t0).count())));
  size_t mbpollPolls = 0;
  for (auto& p : loops) {
    p->Stop(SIGINT, 2000);
    const std::string out = p->out() + p->err();
    EXPECT_EQ(out.find("failed"), std::string::npos) << out.substr(0, 2000);
    for (size_t at = 0; (at = out.find("-- Polling slave", at)) != std::string::npos; ++at) ++mbpollPolls;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto samples = probe.messages();
  // The service stops before the listener does, so no answer is cut off by its end.
  EXPECT_EQ(daemon.Stop(SIGTERM, 5000), 0) << daemon.err();
  SleepMs(200);
  EXPECT_EQ(sniff.Stop(SIGTERM, 5000), 0) << "sniff ends with its summary";
  std::printf("face: %zu cached reads, %zu line reads by libmodbus, %zu mbpoll polls in %.1f s\n", cached.load(),
              throughLine.load(), mbpollPolls, seconds);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(cached.load() + throughLine.load() + mbpollPolls, 2500u);
  std::map<std::string, size_t> perModule;
  for (const ReceivedMessage& m : samples) ++perModule[m.topic];
  for (unsigned a = 1; a <= 3; ++a) {
    // At 600 ms a cycle, with the face's line reads between the polls.
    EXPECT_GE(perModule["vx340/bench/" + std::to_string(a) + "/samples"], static_cast<size_t>(seconds / 0.6 * 0.6))
        << "module " << a << " was polled less while the face was busy";
  }

  json summary;
  size_t requests = 0, answers = 0;
  unsigned asked = 0;
  std::istringstream out(sniff.out());
  for (std::string text; std::getline(out, text);) {
    const json r = json::parse(text, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << text;
    if (r.contains("summary")) {
      summary = r["summary"];
      continue;
    }
    const std::string direction = r.value("direction", "");
    if (direction == "request") {
      ++requests;
      asked = r["address"].get<unsigned>();
    } else if (direction == "answer") {
      ++answers;
      EXPECT_EQ(r["address"].get<unsigned>(), asked) << text;
      // Module 4 is silent; everything else answers whole.
      EXPECT_EQ(r.value("outcome", ""), asked == 4 ? "time-out" : "answered") << text;
    } else if (!(direction == "timeout" || r.value("outcome", "") == "timeout")) {
      ADD_FAILURE() << "on the tap: " << text;
    }
  }
  ASSERT_TRUE(summary.is_object()) << sniff.out();
  EXPECT_EQ(summary.value("crc_errors", -1), 0);
  EXPECT_EQ(summary.value("noise_bytes", -1), 0);
  for (const json& a : summary["addresses"]) {
    EXPECT_EQ(a.value("unpaired", -1), 0) << a.dump();
    EXPECT_EQ(a.value("crc_errors", -1), 0) << a.dump();
    if (a.value("address", 0) != 4) {
      EXPECT_EQ(a.value("timeouts", -1), 0) << a.dump();
    }
  }
  EXPECT_GE(requests, throughLine.load()) << "the face's line reads";
  EXPECT_GE(answers + 20, requests);
}

// The exposition passes promtool; a hundred scrapes put no frame on the line.
TEST_F(Face, MetricsPassPromtoolAndScrapesSendNothing) {
  if (RunProcess({"/bin/sh", "-c", "command -v promtool"}).exitCode != 0) GTEST_SKIP() << "promtool is not installed";
  // One cycle an hour: after the first one the line is quiet.
  StartDaemon(3600000);
  WaitForTheLine();
  SleepMs(1500);
  ChildProcess sniff;
  ASSERT_TRUE(StartSniff(sniff, 4)) << sniff.err();
  std::string last;
  for (int i = 0; i < 100; ++i) {
    last = HttpGet(metricsPort, "/metrics");
    ASSERT_NE(last.find("HTTP/1.1 200 OK"), std::string::npos) << last;
  }
  ASSERT_TRUE(sniff.Wait(10000));
  size_t frames = 0;
  std::istringstream out(sniff.out());
  for (std::string text; std::getline(out, text);) frames += text.find("\"summary\"") == std::string::npos;
  EXPECT_EQ(frames, 0u) << sniff.out();

  const std::string body = last.substr(last.find("\r\n\r\n") + 4);
  const std::string file = testing::TempPath(name + ".prom");
  std::ofstream(file) << body;
  const auto check = RunProcess({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  for (const char* expected :
       {"vx340_module_up{line=\"bench\",address=\"2\"} 1", "vx340_module_up{line=\"bench\",address=\"4\"} 0",
        "vx340_module_channel_amperes{line=\"bench\",address=\"1\",channel=\"9\"}",
        "vx340_module_relay{line=\"bench\",address=\"3\",relay=\"4\"}", "vx340_module_count_reading{line=\"bench\",address=\"1\"}",
        "vx340_module_answer_age_seconds{line=\"bench\",address=\"2\"}",
        "vx340_line_requests_total{line=\"bench\",outcome=\"answered\"} 3",
        "vx340_line_latency_seconds_bucket{line=\"bench\",le=\"+Inf\"} 3", "vx340_line_cycle_seconds{line=\"bench\"}",
        "vx340_line_utilisation_ratio{line=\"bench\"}", "vx340_line_busy_seconds_total{line=\"bench\"}"}) {
    EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
  }
  EXPECT_NE(HttpGet(metricsPort, "/").find("404"), std::string::npos);
  EXPECT_EQ(daemon.Stop(SIGTERM, 5000), 0) << daemon.err();
}

}  // namespace
}  // namespace vx340
