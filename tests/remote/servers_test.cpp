// vx340ctl over TCP against real servers: vx340-sim listening in both modes
// and libmodbus's Modbus TCP server holding a register map of our making.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "delay_proxy.h"
#include "modbus_frames.h"
#include "module/encodings.h"
#include "module/registers.h"
#include "sim_launcher.h"
#include "tcp_peer.h"

namespace vx340 {
namespace {

using nlohmann::json;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SimLauncher;

// Runs the command-line client as a separate process for each step and judges it by exit code,
// JSON output and error text. Ctl puts the port ahead of the step's own arguments and sets
// VX340_UNLOCK for the run; Json expects success and parses the output. Nothing stays in the
// client between runs, so a later command sees an earlier write only through the server. One
// fixture gets its address from a simulator it starts, the other from a server thread whose
// registers the test fills and can inspect directly.
ProcessResult Ctl(const std::string& port, std::vector<std::string> args) {
  std::vector<std::string> argv{VX340CTL_PATH, "--port", port};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {"VX340_UNLOCK=1234"}, 20000);
}

// Malformed output yields a discarded value instead of a parse exception, so the exit code and
// error text are reported first.
json Json(const ProcessResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

// vx340-sim serving over TCP, raw and as a Modbus TCP gateway: the same
// module reads and writes alike through both.
class SimOverTcp : public ::testing::TestWithParam<const char*> {
 protected:
  // Port 0 lets the system pick a free port, so the address has to be read from the simulator's
  // first line; substr(7) drops the prefix "LISTEN ".
  std::string Listen(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--listen", std::string(GetParam()) + "://127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(sim_.Start(args));
    const std::string first = sim_.firstLine();
    EXPECT_EQ(first.rfind("LISTEN ", 0), 0u) << first;
    return first.substr(7);
  }
  SimLauncher sim_;
};

TEST_P(SimOverTcp, StatusAndAWriteChain) {
  const std::string port = Listen();
  const json status = Json(Ctl(port, {"--json", "status"}));
  EXPECT_EQ(status["channels"].size(), 9u);
  EXPECT_EQ(Json(Ctl(port, {"--json", "info"}))["model"], "VX340-SIM");
  // Unlock, set a rule, switch a relay: each write checked by its echo.
  EXPECT_EQ(Ctl(port, {"protect", "60"}).exitCode, 0);
  const ProcessResult rule = Ctl(port, {"set-rule", "8", "--function", "1", "--channel", "2", "--delay", "5",
                                        "--upper", "300", "--lower", "100"});
  EXPECT_EQ(rule.exitCode, 0) << rule.err;
  const json rules = Json(Ctl(port, {"--json", "rules"}));
  // Rule 8 is at index 7. Its word is 10000 for function 1, plus 2000 for channel 2, plus 5 for
  // the delay: 12005.
  EXPECT_EQ(rules[7]["rule_word"], 12005);
  EXPECT_EQ(rules[7]["upper"], 300);
  EXPECT_EQ(Ctl(port, {"relay", "3", "on"}).exitCode, 0);
  EXPECT_EQ(Json(Ctl(port, {"--json", "status"}))["relays"][2], true);
  // An exception comes through as the module's.
  const ProcessResult bad = Ctl(port, {"read", "60000"});
  // Exit code 4 stands for an exception answered by the module, as opposed to 1 for a lost port.
  EXPECT_EQ(bad.exitCode, 4);
  EXPECT_NE(bad.err.find("illegal data address"), std::string::npos) << bad.err;
}

TEST_P(SimOverTcp, DroppedConnectionIsALostPortAndReopens) {
  const std::string port = Listen({"--fault", "hangup-after:2"});
  const ProcessResult lost = Ctl(port, {"monitor", "--count", "3", "--interval", "0"});
  EXPECT_EQ(lost.exitCode, 1);
  EXPECT_NE(lost.err.find("was lost"), std::string::npos) << lost.err;
  // The server takes the next connection; --reopen goes on through it.
  const ProcessResult again = Ctl(port, {"monitor", "--count", "4", "--interval", "0", "--reopen", "--json"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  // Lost samples say so, and sampling goes on after each: the line's
  // hang-up fault may strike again on the new connection.
  const size_t lostAt = again.out.find("\"error\":\"port lost\"");
  // Must be found before going on, because the next search starts from this position to prove that
  // a good sample came after the loss.
  ASSERT_NE(lostAt, std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"channels\"", lostAt), std::string::npos) << again.out;
  // A dropped connection has to be reported as a lost port only, not as a silent module or an
  // exception.
  EXPECT_EQ(again.out.find("no answer"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("exception"), std::string::npos) << again.out;
}

// Behind a Modbus TCP gateway (the simulator's answers for an absent unit
// with exception 0x0B after waiting 1 s on its line): a scan waits for the
// gateway's answer to each probe, so the answers to later probes are not
// taken for late ones and every module is found. A new rate is refused there.
class Gateway : public SimOverTcp {};

TEST_P(Gateway, AScanFindsEveryModuleBehindIt) {
  const std::string port = Listen({"--countdown", "600", "--module", "address=5", "--module", "address=9"});
  const ProcessResult r = Ctl(port, {"--json", "scan", "--addresses", "1-12"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<int> found;
  for (const json& f : json::parse(r.out)) found.push_back(f["address"]);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<int>{1, 5, 9}));

  const ProcessResult set = Ctl(port, {"set-comm", "--new-address", "1", "--new-baud", "19200", "--new-parity", "none"});
  EXPECT_EQ(set.exitCode, 2) << set.err;
  EXPECT_NE(set.err.find("is a Modbus TCP gateway: the gateway's serial port stays at 9600 none"), std::string::npos)
      << set.err;
  // The gateway's own 0x0B for address 7 says nobody is there: free.
  const ProcessResult moved = Ctl(port, {"set-comm", "--new-address", "7", "--new-baud", "9600", "--new-parity", "none"});
  EXPECT_EQ(moved.exitCode, 0) << moved.err;
  const ProcessResult taken = Ctl(port, {"--address", "7", "set-comm", "--new-address", "5", "--new-baud", "9600",
                                         "--new-parity", "none"});
  EXPECT_EQ(taken.exitCode, 2) << taken.err;
  EXPECT_NE(taken.err.find("address 5 is taken"), std::string::npos) << taken.err;
}

INSTANTIATE_TEST_SUITE_P(Mode, Gateway, ::testing::Values("modbus-tcp"), [](const auto&) { return "ModbusTcp"; });

// Test names may not contain a hyphen, so "modbus-tcp" is mapped to a plain name.
INSTANTIATE_TEST_SUITE_P(Modes, SimOverTcp, ::testing::Values("tcp", "modbus-tcp"),
                         [](const auto& info) { return std::string(info.param) == "tcp" ? "RawTcp" : "ModbusTcp"; });

// libmodbus's Modbus TCP server in a thread, on 127.0.0.1 and a free port.
class LibmodbusServer {
 public:
  explicit LibmodbusServer(modbus_mapping_t* map) : map_(map) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~LibmodbusServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    modbus_free(ctx_);
    ::close(listener_);
  }
  std::string address() const { return "modbus-tcp://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  // Each request served counts up the counter register first, so every
  // answer carries its own request's number.
  std::atomic<bool> countRequests{false};
  // The next answer is cut off after its first 5 bytes and the connection closed.
  std::atomic<bool> dropNext{false};

 private:
  void Run() {
    while (!stop_) {
      int s = listener_;
      if (modbus_tcp_accept(ctx_, &s) < 0) return;
      modbus_set_indication_timeout(ctx_, 0, 100000);
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      while (!stop_) {
        const int n = modbus_receive(ctx_, query);
        if (n == 0) continue;
        if (n < 0) {
          if (errno == ETIMEDOUT) continue;
          break;
        }
        if (dropNext.exchange(false)) {
          const uint8_t part[5] = {query[0], query[1], 0, 0, 0};
          ::send(modbus_get_socket(ctx_), part, sizeof part, MSG_NOSIGNAL);
          break;
        }
        if (countRequests) ++map_->tab_registers[reg::kCounter];
        modbus_reply(ctx_, query, n, map_);
      }
      modbus_close(ctx_);
    }
  }

  // Not owned: the fixture frees it after the server is gone.
  modbus_mapping_t* map_;
  modbus_t* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class GatewayMap : public ::testing::Test {
 protected:
  void SetUp() override {
    // 120 holding registers, addresses 0 to 119, all zero at first.
    map_ = modbus_mapping_new(0, 0, 120, 0);
    uint16_t* r = map_->tab_registers;
    r[reg::kModelNumber] = 340;
    r[reg::kCountdown] = 45;
    const CommWords comm = EncodeCommWord(7, BaudIndexOf(19200), 2, {});
    r[reg::kCommWord] = comm.commWord;
    r[reg::kBaudWord] = comm.baudWord;
    // Two characters go into each register, high byte first: "GW" becomes 0x4757. The unused tail
    // is zero. With 15 bytes, the loop may cover at most 7 registers.
    const char name[15] = "GW-MAP-01";
    for (unsigned i = 0; i < reg::kModelNameRegisters; ++i) {
      r[reg::kModelName + i] = static_cast<uint16_t>(static_cast<uint8_t>(name[2 * i]) << 8 |
                                                     static_cast<uint8_t>(name[2 * i + 1]));
    }
    r[reg::kRelayState] = 0b0101;
    for (unsigned c = 0; c < reg::kChannelCount; ++c) r[reg::kChannel1 + c] = static_cast<uint16_t>(1000 * (c + 1));
    // Replaces the 9000 just written to channel 9. It is stored as 65286, so the client must read
    // it as signed to show -250.
    r[reg::kChannel1 + 8] = static_cast<uint16_t>(-250);
    r[reg::kCounter] = 4321;
    for (unsigned k = 0; k < 8; ++k) {
      // For k = 7 this is 10000 + 8000 + 7 = 18007: channel 8, delay 7. Different values in each
      // rule expose a mixed-up register.
      r[reg::RuleWordRegister(k)] = static_cast<uint16_t>(10000 + 1000 * (k + 1) + k);  // on-between, channel k+1
      r[reg::UpperLimitRegister(k)] = static_cast<uint16_t>(500 + k);
      r[reg::LowerLimitRegister(k)] = static_cast<uint16_t>(100 + k);
    }
    // Started only once the map is filled, because the server thread uses it without a lock.
    server_ = std::make_unique<LibmodbusServer>(map_);
  }
  void TearDown() override {
    // Joins the server thread before the map it reads is freed.
    server_.reset();
    modbus_mapping_free(map_);
  }
  modbus_mapping_t* map_ = nullptr;
  std::unique_ptr<LibmodbusServer> server_;
};

TEST_F(GatewayMap, StatusInfoAndRulesAgreeWithTheMap) {
  const std::string port = server_->address();
  const json status = Json(Ctl(port, {"--json", "--address", "7", "status"}));
  EXPECT_EQ(status["channels"], json({1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, -250}));
  EXPECT_EQ(status["counter"], 4321);
  EXPECT_EQ(status["relays"], json({true, false, true, false}));
  const json info = Json(Ctl(port, {"--json", "--address", "7", "info"}));
  EXPECT_EQ(info["model"], "GW-MAP-01");
  EXPECT_EQ(info["model_number"], 340);
  EXPECT_EQ(info["countdown"], 45);
  EXPECT_EQ(info["address"], 7);
  EXPECT_EQ(info["baud"], 19200);
  EXPECT_EQ(info["parity"], "even");
  const json rules = Json(Ctl(port, {"--json", "--address", "7", "rules"}));
  ASSERT_EQ(rules.size(), 8u);
  for (unsigned k = 0; k < 8; ++k) {
    EXPECT_EQ(rules[k]["channel"], k + 1);
    EXPECT_EQ(rules[k]["delay"], k);
    EXPECT_EQ(rules[k]["upper"], 500 + k);
    EXPECT_EQ(rules[k]["lower"], 100 + k);
  }
  // A write lands in the map.
  EXPECT_EQ(Ctl(port, {"--address", "7", "write", "1", "99"}).exitCode, 0);
  EXPECT_EQ(map_->tab_registers[1], 99);
}

TEST_F(GatewayMap, ExceptionsAndADroppedAnswer) {
  const std::string port = server_->address();
  // Starts at the map's last register, 119, and runs past its end.
  const ProcessResult outside = Ctl(port, {"read", "119", "5"});
  EXPECT_EQ(outside.exitCode, 4);
  EXPECT_NE(outside.err.find("illegal data address"), std::string::npos) << outside.err;
  // Set between runs, so it hits the first request of the next one.
  server_->dropNext = true;
  const ProcessResult dropped = Ctl(port, {"status"});
  EXPECT_EQ(dropped.exitCode, 1);
  EXPECT_NE(dropped.err.find("was lost"), std::string::npos) << dropped.err;
  // The server takes the next connection as if nothing happened.
  EXPECT_EQ(Ctl(port, {"info"}).exitCode, 0);
}

// Through a slow network with the default allowance: the first wait is the
// first-contact allowance, later ones follow the round trips measured, and
// every sample carries its own request's answer (the server counts the
// requests it served into the counter).
class SlowGateway : public GatewayMap, public ::testing::WithParamInterface<int> {};

TEST_P(SlowGateway, StatusAndMonitorTakeEachAnswerForItsOwnRequest) {
  server_->countRequests = true;
  testing::DelayProxy proxy(server_->port(), GetParam());
  const std::string port = "modbus-tcp://127.0.0.1:" + std::to_string(proxy.port());
  const json status = Json(Ctl(port, {"--json", "--address", "7", "status"}));
  EXPECT_EQ(status["counter"], 4322);
  const ProcessResult m = Ctl(port, {"--json", "--address", "7", "monitor", "--count", "4", "--interval", "0"});
  ASSERT_EQ(m.exitCode, 0) << m.err;
  std::vector<int> counters;
  std::istringstream lines(m.out);
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.contains("counter")) << line;
    counters.push_back(j["counter"]);
  }
  EXPECT_EQ(counters, (std::vector<int>{4323, 4324, 4325, 4326})) << m.out << m.err;
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, SlowGateway, ::testing::Values(800, 1200),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

using testing::Bytes;
using testing::TcpPeer;

constexpr uint8_t kIac = 0xFF, kDo = 0xFD, kWill = 0xFB;

Bytes Mbap(uint16_t id, uint8_t unit, const Bytes& pdu) {
  Bytes b{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, static_cast<uint8_t>((pdu.size() + 1) >> 8),
          static_cast<uint8_t>(pdu.size() + 1), unit};
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

Bytes StatusAnswer(uint8_t address) { return testing::ReadAnswer(address, std::vector<uint16_t>(18, 7)); }

Bytes Text(const std::string& t) { return Bytes(t.begin(), t.end()); }

// The wrong scheme for a server, and a device server's banner: the message
// names what the far end is and the scheme to use.
TEST(WrongScheme, TheMessageNamesTheRightScheme) {
  struct Case {
    const char* name;
    const char* scheme;
    TcpPeer::Script script;
    int exitCode;
    std::string says;  // "HOSTPORT" stands for 127.0.0.1 and the server's port
  };
  const Bytes telnet{kIac, kDo, 44, kIac, kWill, 3, kIac, kWill, 1};
  const Case cases[] = {
      {"telnet server on tcp", "tcp",
       [&](TcpPeer& p) {
         p.Send(telnet);
         p.AwaitClose();
       },
       3, "the server speaks Telnet: for an RFC 2217 port use rfc2217://HOSTPORT"},
      {"telnet server on modbus-tcp", "modbus-tcp",
       [&](TcpPeer& p) {
         p.Send(telnet);
         p.AwaitClose();
       },
       1, "use rfc2217://HOSTPORT"},
      {"Modbus TCP server on tcp", "tcp",
       [](TcpPeer& p) {
         const Bytes request = p.Receive(8);
         if (request.size() == 8) p.Send(Mbap(static_cast<uint16_t>(request[0] << 8 | request[1]), 1, {0x83, 0x01}));
         p.AwaitClose();
       },
       3, "the server answers in Modbus TCP frames: use modbus-tcp://HOSTPORT"},
      {"RTU server on modbus-tcp", "modbus-tcp",
       [](TcpPeer& p) {
         p.Receive(12);
         p.Send(StatusAnswer(1));
         p.AwaitClose();
       },
       1, "the server answers with Modbus RTU frames, not Modbus TCP: use tcp://HOSTPORT"},
      {"banner on tcp", "tcp",
       [](TcpPeer& p) {
         p.Send(Text("Port already in use\r\n"));
         p.CloseConnection();
       },
       1, "the device server says \"Port already in use\": another client of the device server holds its serial port"},
      {"banner on rfc2217", "rfc2217",
       [](TcpPeer& p) {
         p.Send(Text("Port already in use\r\n"));
         p.CloseConnection();
       },
       1, "another client of the device server holds its serial port"},
      {"banner after the Telnet answer on rfc2217", "rfc2217",
       [](TcpPeer& p) {
         p.Receive(15);  // the offer
         p.Send({kIac, kDo, 44});
         p.Receive(10, 2000);  // the line's settings begin
         p.Send(Text("Port already in use\r\n"));
         p.CloseConnection();
       },
       1, "another client of the device server holds its serial port"},
      {"banner on modbus-tcp", "modbus-tcp",
       [](TcpPeer& p) {
         p.Send(Text("Port already in use\r\n"));
         p.CloseConnection();
       },
       1, "another client of the device server holds its serial port"},
  };
  for (const Case& c : cases) {
    TcpPeer peer(c.script);
    const std::string hostPort = "127.0.0.1:" + std::to_string(peer.port());
    const ProcessResult r =
        Ctl(std::string(c.scheme) + "://" + hostPort, {"--net-timeout-ms", "300", "status"});
    std::string says = c.says;
    if (const size_t at = says.find("HOSTPORT"); at != std::string::npos) says.replace(at, 8, hostPort);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("reset by peer"), std::string::npos) << c.name << ": " << r.err;
  }
}

// A Modbus TCP gateway that answers for another unit or with another
// transaction id: the answer is shown in the trace, counted and named, and
// never taken for the request's.
TEST(ModbusTcpMismatch, AnswersForAnotherUnitOrIdAreNamed) {
  const auto gateway = [](int unit, int idShift) {
    return [unit, idShift](TcpPeer& p) {
      for (Bytes request = p.Receive(12); request.size() == 12; request = p.Receive(12)) {
        const uint16_t id = static_cast<uint16_t>((request[0] << 8 | request[1]) + idShift);
        const Bytes rtu = StatusAnswer(1);
        p.Send(Mbap(id, static_cast<uint8_t>(unit), Bytes(rtu.begin() + 1, rtu.end() - 2)));
      }
    };
  };
  {
    TcpPeer peer(gateway(255, 0));
    const ProcessResult r = Ctl("modbus-tcp://127.0.0.1:" + std::to_string(peer.port()),
                                {"--net-timeout-ms", "300", "--trace", "status"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("an answer for unit 255 came, not for unit 1 (1 such answer)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--unit-id 255"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FF 03 24 00 07"), std::string::npos) << "the trace shows it: " << r.err;
  }
  {
    // The gateway's own addressing: unit 255 is the module behind it.
    TcpPeer peer(gateway(255, 0));
    const ProcessResult r =
        Ctl("modbus-tcp://127.0.0.1:" + std::to_string(peer.port()), {"--unit-id", "255", "--json", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["counter"], 7);
  }
  {
    TcpPeer peer(gateway(1, 5));
    const ProcessResult r = Ctl("modbus-tcp://127.0.0.1:" + std::to_string(peer.port()),
                                {"--net-timeout-ms", "300", "--trace", "status"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("an answer with transaction id 6 (not the request's 1) was set aside (1 such answer)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("01 03 24 00 07"), std::string::npos) << "the trace shows it: " << r.err;
  }
  // --unit-id belongs to Modbus TCP alone.
  const ProcessResult usage = Ctl("tcp://127.0.0.1:1", {"--unit-id", "255", "status"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.err.find("only a modbus-tcp:// port has unit ids"), std::string::npos) << usage.err;
}

// Not a byte back through the network: the hint names the server and the
// route, not the wiring.
TEST(SilentOverTheNetwork, MonitorNamesTheServerAndTheRoute) {
  TcpPeer peer([](TcpPeer& p) { p.AwaitClose(); });
  const ProcessResult r = Ctl("tcp://127.0.0.1:" + std::to_string(peer.port()),
                              {"--net-timeout-ms", "100", "monitor", "--count", "3", "--interval", "0"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("nothing came back through the network: is the device server or gateway on and reached"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("A and B"), std::string::npos) << r.err;
}

// A raw line whose answers come later than the wait: the message points to
// the network allowance, and that allowance then takes them.
TEST(LateOverTheNetwork, TheMessagePointsToTheNetworkAllowance) {
  const auto slow = [](TcpPeer& p) {
    if (p.Receive(8).size() != 8) return;
    TcpPeer::Pause(2700);
    p.Send(StatusAnswer(1));
    p.AwaitClose();
  };
  {
    TcpPeer peer(slow);
    const ProcessResult r = Ctl("tcp://127.0.0.1:" + std::to_string(peer.port()), {"status"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("raise it with --net-timeout-ms"), std::string::npos) << r.err;
  }
  {
    TcpPeer peer(slow);
    const ProcessResult r =
        Ctl("tcp://127.0.0.1:" + std::to_string(peer.port()), {"--net-timeout-ms", "3000", "--json", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["counter"], 7);
  }
}

}  // namespace
}  // namespace vx340
