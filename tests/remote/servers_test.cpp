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
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "module/encodings.h"
#include "module/registers.h"
#include "sim_launcher.h"

namespace vx340 {
namespace {

using nlohmann::json;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SimLauncher;

ProcessResult Ctl(const std::string& port, std::vector<std::string> args) {
  std::vector<std::string> argv{VX340CTL_PATH, "--port", port};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {"VX340_UNLOCK=1234"}, 20000);
}

json Json(const ProcessResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

// vx340-sim serving over TCP, raw and as a Modbus TCP gateway: the same
// module reads and writes alike through both.
class SimOverTcp : public ::testing::TestWithParam<const char*> {
 protected:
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
  EXPECT_EQ(rules[7]["rule_word"], 12005);
  EXPECT_EQ(rules[7]["upper"], 300);
  EXPECT_EQ(Ctl(port, {"relay", "3", "on"}).exitCode, 0);
  EXPECT_EQ(Json(Ctl(port, {"--json", "status"}))["relays"][2], true);
  // An exception comes through as the module's.
  const ProcessResult bad = Ctl(port, {"read", "60000"});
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
  ASSERT_NE(lostAt, std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"channels\"", lostAt), std::string::npos) << again.out;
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
        modbus_reply(ctx_, query, n, map_);
      }
      modbus_close(ctx_);
    }
  }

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
    map_ = modbus_mapping_new(0, 0, 120, 0);
    uint16_t* r = map_->tab_registers;
    r[reg::kModelNumber] = 340;
    r[reg::kCountdown] = 45;
    const CommWords comm = EncodeCommWord(7, BaudIndexOf(19200), 2, {});
    r[reg::kCommWord] = comm.commWord;
    r[reg::kBaudWord] = comm.baudWord;
    const char name[15] = "GW-MAP-01";
    for (unsigned i = 0; i < reg::kModelNameRegisters; ++i) {
      r[reg::kModelName + i] = static_cast<uint16_t>(static_cast<uint8_t>(name[2 * i]) << 8 |
                                                     static_cast<uint8_t>(name[2 * i + 1]));
    }
    r[reg::kRelayState] = 0b0101;
    for (unsigned c = 0; c < reg::kChannelCount; ++c) r[reg::kChannel1 + c] = static_cast<uint16_t>(1000 * (c + 1));
    r[reg::kChannel1 + 8] = static_cast<uint16_t>(-250);
    r[reg::kCounter] = 4321;
    for (unsigned k = 0; k < 8; ++k) {
      r[reg::RuleWordRegister(k)] = static_cast<uint16_t>(10000 + 1000 * (k + 1) + k);  // on-between, channel k+1
      r[reg::UpperLimitRegister(k)] = static_cast<uint16_t>(500 + k);
      r[reg::LowerLimitRegister(k)] = static_cast<uint16_t>(100 + k);
    }
    server_ = std::make_unique<LibmodbusServer>(map_);
  }
  void TearDown() override {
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
  const ProcessResult outside = Ctl(port, {"read", "119", "5"});
  EXPECT_EQ(outside.exitCode, 4);
  EXPECT_NE(outside.err.find("illegal data address"), std::string::npos) << outside.err;
  server_->dropNext = true;
  const ProcessResult dropped = Ctl(port, {"status"});
  EXPECT_EQ(dropped.exitCode, 1);
  EXPECT_NE(dropped.err.find("was lost"), std::string::npos) << dropped.err;
  // The server takes the next connection as if nothing happened.
  EXPECT_EQ(Ctl(port, {"info"}).exitCode, 0);
}

}  // namespace
}  // namespace vx340
