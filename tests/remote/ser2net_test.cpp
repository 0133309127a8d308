// The client through ser2net, the way plants bridge a serial line to the
// network: ser2net (started here with its own config, on 127.0.0.1) opens
// the pseudo-terminal a simulated module answers on, in raw TCP and in
// RFC 2217 mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "loopback_port.h"
#include "delay_proxy.h"
#include "link/network_line.h"
#include "sim_launcher.h"

namespace vx340 {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SimLauncher;

std::string Ser2netProgram() {
  for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}



class Ser2net : public ::testing::TestWithParam<bool> {
 protected:
  bool rfc2217() const { return GetParam(); }

  void SetUp() override {
    program_ = Ser2netProgram();
    if (program_.empty()) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
    ASSERT_TRUE(sim_.Start({}));
    pty_ = sim_.pty();
    ASSERT_FALSE(pty_.empty());
    // The free port may be taken by someone else before ser2net binds it:
    // then ser2net fails or never accepts, and another port is tried.
    for (int attempt = 0; attempt < 5 && !StartServer(); ++attempt) {
    }
    ASSERT_TRUE(testing::LoopbackAccepting(port_)) << server_.err();
  }

  bool StartServer() {
    port_ = testing::FreeLoopbackPort();
    const std::string config = testing::TempPath("ser2net-" + std::to_string(port_) + ".yaml");
    std::ofstream(config) << "connection: &module\n"
                          << "  accepter: " << (rfc2217() ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
                          << port_ << "\n"
                          << "  connector: serialdev," << pty_ << ",9600n81,local\n";
    const std::string pidFile = testing::TempPath("ser2net-" + std::to_string(port_) + ".pid");
    if (!server_.Start({program_, "-n", "-c", config, "-P", pidFile})) return false;
    for (int i = 0; i < 100 && !server_.Ended(); ++i) {
      if (testing::LoopbackAccepting(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server_.Stop(SIGTERM, 2000);
    return false;
  }

  std::string Port() const {
    return std::string(rfc2217() ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
  }
  ProcessResult Ctl(std::vector<std::string> args) {
    std::vector<std::string> argv{VX340CTL_PATH, "--port", Port()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv, {}, 20000);
    // ser2net takes one connection at a time and may still be closing the
    // probe's: the first call is tried again while the line cannot be
    // opened or is lost at once (exit code 1), for two seconds at most.
    for (int i = 0; firstCall_ && r.exitCode == 1 && i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = RunProcess(argv, {}, 20000);
    }
    firstCall_ = false;
    return r;
  }

  std::string program_;
  SimLauncher sim_;
  std::string pty_;
  uint16_t port_ = 0;
  ChildProcess server_;
  bool firstCall_ = true;
};

TEST_P(Ser2net, StatusAndAWriteChain) {
  const ProcessResult status = Ctl({"--json", "status"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["channels"].size(), 9u);
  EXPECT_EQ(Ctl({"protect", "60"}).exitCode, 0);
  EXPECT_EQ(Ctl({"relay", "2", "on"}).exitCode, 0);
  const ProcessResult after = Ctl({"--json", "status"});
  ASSERT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(json::parse(after.out)["relays"][1], true);
}

// Behind a slow network (a proxy holding each direction back for half the
// round trip), with the default allowance: status and monitor succeed, every
// sample is answered, and each carries its own request's answer: the
// simulator's counter (+1 every 100 ms) rises by at least half a round trip's
// worth from one sample to the next.
TEST_P(Ser2net, SlowNetworkWithTheDefaultAllowance) {
  for (const int roundTrip : {800, 1200}) {
    SCOPED_TRACE(std::to_string(roundTrip) + " ms round trip");
    testing::DelayProxy proxy(port_, roundTrip);
    const std::string port =
        std::string(rfc2217() ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(proxy.port());
    ProcessResult status = RunProcess({VX340CTL_PATH, "--port", port, "--json", "status"}, {}, 20000);
    for (int i = 0; status.exitCode == 1 && i < 20; ++i) {  // ser2net may still be closing the last connection
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = RunProcess({VX340CTL_PATH, "--port", port, "--json", "status"}, {}, 20000);
    }
    ASSERT_EQ(status.exitCode, 0) << status.err;
    ProcessResult m;
    for (int i = 0; i < 20; ++i) {
      m = RunProcess({VX340CTL_PATH, "--port", port, "--json", "monitor", "--count", "4", "--interval", "0"}, {},
                     30000);
      if (m.exitCode != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(m.exitCode, 0) << m.err;
    EXPECT_EQ(m.err.find("late"), std::string::npos) << m.err;
    std::vector<int> counters;
    std::istringstream lines(m.out);
    for (std::string line; std::getline(lines, line);) {
      const json j = json::parse(line, nullptr, false);
      ASSERT_TRUE(j.contains("counter")) << line;
      EXPECT_FALSE(j.contains("late_answer_ms")) << line;
      counters.push_back(j["counter"]);
    }
    ASSERT_EQ(counters.size(), 4u) << m.out;
    for (size_t i = 1; i < counters.size(); ++i) {
      EXPECT_GE(counters[i] - counters[i - 1], roundTrip / 200) << m.out;
    }
  }
}

// ser2net without kickolduser gives a second client its banner: the client
// says another client holds the port, never "reset".
TEST_P(Ser2net, ASecondClientIsToldThePortIsHeld) {
  // The first client: a plain connection that holds the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcessResult r = RunProcess({VX340CTL_PATH, "--port", Port(), "status"}, {}, 20000);
  ::close(holder);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("another client of the device server holds its serial port"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reset"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, Ser2net, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rfc2217" : "RawTcp"; });

class Ser2netRfc2217 : public Ser2net {};

// The rate and parity asked for over RFC 2217 are the pseudo-terminal's own
// while the connection is open. (A pseudo-terminal keeps PARODD but not PARENB, so
// odd parity is the one it shows.)
TEST_P(Ser2netRfc2217, SettingsReachThePty) {
  NetworkLine line;
  PortAddress address;
  address.kind = PortKind::Rfc2217;
  address.host = "127.0.0.1";
  address.port = port_;
  line.SetTarget(address);
  // As with the client's first call: ser2net may still be closing the probe.
  OpenResult r = line.Open(0, 19200, 1);
  for (int i = 0; !r.ok && i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = line.Open(0, 19200, 1);
  }
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(line.remoteSettings().baud, 19200u);
  const int fd = ::open(pty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
  EXPECT_TRUE(tio.c_cflag & PARODD);
  line.Close();
}

// New communication parameters: the module moves to 19200 even, and the
// tool follows it there by setting the remote port itself.
TEST_P(Ser2netRfc2217, FollowsTheModuleToItsNewRate) {
  ASSERT_EQ(Ctl({"protect", "60"}).exitCode, 0);
  const ProcessResult set = Ctl({"set-comm", "--new-address", "1", "--new-baud", "19200", "--new-parity", "even"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  const ProcessResult info = Ctl({"--json", "--baud", "19200", "--parity", "even", "info"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(json::parse(info.out)["baud"], 19200);
  // At the old settings the module hears only noise.
  EXPECT_EQ(Ctl({"info"}).exitCode, 3);
}

INSTANTIATE_TEST_SUITE_P(Mode, Ser2netRfc2217, ::testing::Values(true),
                         [](const auto&) { return "Rfc2217"; });

class Ser2netRaw : public Ser2net {};

// A device server in raw mode keeps its serial port at 9600 none whatever the
// module is told: a new rate over tcp:// is refused and nothing is written;
// with --force it is written, and the client says the module has gone where
// this line cannot reach rather than pretending it answers there.
TEST_P(Ser2netRaw, ANewRateIsRefusedWhereTheLineCannotFollow) {
  ASSERT_EQ(Ctl({"protect", "600"}).exitCode, 0);
  ProcessResult r = Ctl({"set-comm", "--new-address", "1", "--new-baud", "19200", "--new-parity", "even", "--follow"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("is a raw TCP line: the device server's serial port stays at 9600 none"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("rfc2217://"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  // Nothing was written: registers 16 and 17 as they were.
  r = Ctl({"read", "16", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "16 260\n17 96\n");  // address 1, 9600 none

  // restore --with-comm of a file at another rate: refused the same way.
  const std::string saved = testing::TempPath("ser2net-comm.json");
  ASSERT_EQ(Ctl({"backup", saved}).exitCode, 0);
  std::string text;
  {
    std::ifstream in(saved);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  text.replace(text.find("\"baud\": 9600"), 12, "\"baud\": 19200");
  std::ofstream(saved) << text;
  r = Ctl({"restore", "--with-comm", saved});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("restore: " + Port() + " is a raw TCP line"), std::string::npos) << r.err;
  r = Ctl({"read", "17"});
  EXPECT_EQ(r.out, "17 96\n") << "nothing written";

  // An address change alone needs no new rate: it goes ahead and is found.
  r = Ctl({"set-comm", "--new-address", "3", "--new-baud", "9600", "--new-parity", "none"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("the module now answers at address 3, 9600 baud, parity none"), std::string::npos) << r.out;

  r = Ctl({"--address", "3", "set-comm", "--new-address", "3", "--new-baud", "19200", "--new-parity", "even",
           "--force"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("the module no longer answers at address 3, 9600 baud, parity none, so it has presumably "
                       "moved to address 3, 19200 baud, parity even, which " +
                       Port() + " cannot reach: set the device server's serial port to 19200 even"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("scan --baud all"), std::string::npos) << "a scan of every rate is refused over tcp://";
  EXPECT_EQ(Ctl({"--address", "3", "--timeout-ms", "200", "info"}).exitCode, 3);
}

INSTANTIATE_TEST_SUITE_P(Mode, Ser2netRaw, ::testing::Values(false), [](const auto&) { return "RawTcp"; });

}  // namespace
}  // namespace vx340
