// The monitor window sampling a module whose COM1 is a remote line: the
// setting VX340_COM1=tcp://... reaches the port list's tip and the line, and
// the poll cycle runs on the event loop as it does on a tty.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include "link/port_line.h"
#include "message_recorder.h"
#include "module/shared_state.h"
#include "monitor/link_waker.h"
#include "monitor/rovan_dlg.h"
#include "sim_launcher.h"
#include "tcp_peer.h"

namespace vx340 {
namespace {

PortEnvironment Com1Is(const std::string& address) {
  PortEnvironment env;
  env.devRoot = env.sysRoot = "/nonexistent";
  env.probeDevices = false;
  env.setting = [address](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM1") return address;
    return std::nullopt;
  };
  return env;
}

class WindowOnRemoteLine : public ::testing::Test {
 protected:
  void Open(const std::string& address, NetworkOptions network = {}) {
    env = Com1Is(address);
    line = std::make_unique<PortLine>(env, network);
    shared.port.line = line.get();
    dlg.listPorts = [this] { return ListPortBindings(env); };
    dlg.Create();
  }
  ~WindowOnRemoteLine() override { shared.engine.Cancel(); }

  // The window retries once a second; a test moves its clock on by `skew`
  // instead of waiting.
  void SkewableClock() {
    const auto start = std::chrono::steady_clock::now();
    shared.engine.SetClock([this, start] {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return static_cast<uint64_t>(ms.count()) + 1000 + skew;
    });
  }

  // Ticks of the poll timer, each followed by the event loop until the
  // request in flight has ended.
  void Run(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      dlg.Timer(CRovanDlg::kPollTimer);
      QElapsedTimer t;
      t.start();
      while (shared.engine.busy() && t.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      }
    }
  }

  uint64_t skew = 0;
  testing::MessageRecorder boxes;
  testing::SimLauncher sim;
  PortEnvironment env;
  std::unique_ptr<PortLine> line;
  SharedState shared;
  EventLoopWaker waker{shared.engine};
  CRovanDlg dlg{shared};
};

TEST_F(WindowOnRemoteLine, SamplesThroughTcp) {
  ASSERT_TRUE(sim.Start({"--listen", "tcp://127.0.0.1:0"}));
  const std::string address = sim.firstLine().substr(7);
  // Room for a loaded machine: no answer may be late here.
  NetworkOptions network;
  network.allowanceMs = 1000;
  Open(address, network);
  EXPECT_NE(dlg.ComboGetItemTip(CRovanDlg::IDC_PORT, 0).find("COM1 = " + address), std::string::npos)
      << dlg.ComboGetItemTip(CRovanDlg::IDC_PORT, 0);
  dlg.Click(CRovanDlg::IDC_START);
  ASSERT_EQ(shared.port.isOpen, 1) << "the window could not open " << address;
  Run(12);
  EXPECT_EQ(shared.counters.timeouts, 0u);
  EXPECT_GE(shared.counters.received, 5u);
  EXPECT_LE(shared.counters.sent - shared.counters.received, 1u);  // counted on the send and receive ticks
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：正常");
  dlg.Click(CRovanDlg::IDC_START);
  dlg.Timer(CRovanDlg::kPollTimer);
  EXPECT_EQ(shared.port.isOpen, 0);
}

// A module that never answers behind a device server: the link line points
// to the server, the network and the address, not to A/B wiring the window
// cannot see.
TEST_F(WindowOnRemoteLine, SilenceNamesTheNetworkNotTheWiring) {
  testing::TcpPeer peer([](testing::TcpPeer& p) { p.AwaitClose(); });
  NetworkOptions network;
  network.allowanceMs = 100;
  network.adaptAllowance = false;
  Open("tcp://127.0.0.1:" + std::to_string(peer.port()), network);
  dlg.Click(CRovanDlg::IDC_START);
  ASSERT_EQ(shared.port.isOpen, 1);
  QElapsedTimer waited;
  waited.start();
  while (dlg.GetDlgItemText(CRovanDlg::IDC_LINK).rfind("通信：模块未应答", 0) != 0 && waited.elapsed() < 10000) {
    Run(1);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 300);
  }
  ASSERT_GE(shared.counters.timeouts, 1u);
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：模块未应答（检查设备服务器、网络和地址）");
  dlg.Click(CRovanDlg::IDC_START);
  dlg.Timer(CRovanDlg::kPollTimer);
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A device server that goes away and comes back at the same address, again
// and again: each time the window shows the lost line, does not count it as
// time-outs, and reopens by itself; descriptors end where they began.
TEST_F(WindowOnRemoteLine, AServerThatComesAndGoesIsReopenedEachTime) {
  constexpr int kCycles = 10;
  ASSERT_TRUE(sim.Start({"--listen", "tcp://127.0.0.1:0"}));
  const std::string address = sim.firstLine().substr(7);
  Open(address);
  SkewableClock();
  dlg.Click(CRovanDlg::IDC_START);
  ASSERT_EQ(shared.port.isOpen, 1);
  Run(6);
  ASSERT_GE(shared.counters.received, 3u);
  size_t fdsWarm = 0;
  std::unique_ptr<testing::SimLauncher> server;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ((server ? *server : sim).Stop(SIGTERM), 0);
    for (int i = 0; i < 20 && !dlg.portLost(); ++i) Run(1);
    ASSERT_TRUE(dlg.portLost());
    const uint32_t timeouts = shared.counters.timeouts;
    server = std::make_unique<testing::SimLauncher>();
    ASSERT_TRUE(server->Start({"--listen", address})) << "the address is free again at once";
    const uint32_t received = shared.counters.received;
    // The reconnect runs on its own thread: ticks go on until it is back.
    QElapsedTimer waited;
    waited.start();
    while (shared.counters.received < received + 3 && waited.elapsed() < 10000) {
      skew += CRovanDlg::kReopenEveryMs;
      Run(1);
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    ASSERT_FALSE(dlg.portLost());
    ASSERT_GE(shared.counters.received, received + 3) << "header, rules and status again";
    EXPECT_EQ(shared.counters.timeouts, timeouts);
    if (cycle == 2) fdsWarm = OpenDescriptors();
  }
  EXPECT_EQ(OpenDescriptors(), fdsWarm) << "a descriptor leaks per cycle";
  dlg.Click(CRovanDlg::IDC_START);
  dlg.Timer(CRovanDlg::kPollTimer);
}

// While the device server's host does not answer, the window goes on
// ticking without waiting for the connect; once the server is back, the
// window is too.
TEST_F(WindowOnRemoteLine, AHostThatDoesNotAnswerNeverStallsTheWindow) {
  ASSERT_TRUE(sim.Start({"--listen", "tcp://127.0.0.1:0"}));
  const std::string address = sim.firstLine().substr(7);
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  NetworkOptions network;
  network.connectTimeoutMs = 1500;  // a connect that waited would show in a tick
  Open(address, network);
  SkewableClock();
  dlg.Click(CRovanDlg::IDC_START);
  ASSERT_EQ(shared.port.isOpen, 1);
  Run(4);
  ASSERT_EQ(sim.Stop(SIGTERM), 0);
  for (int i = 0; i < 20 && !dlg.portLost(); ++i) Run(1);
  ASSERT_TRUE(dlg.portLost());

  auto host = std::make_unique<testing::UnansweringHost>(port);
  ASSERT_TRUE(host->ok());
  QElapsedTimer whole;
  whole.start();
  qint64 longest = 0;
  while (whole.elapsed() < 3500) {  // two connects' time-outs and more
    skew += CRovanDlg::kReopenEveryMs;
    QElapsedTimer tick;
    tick.start();
    dlg.Timer(CRovanDlg::kPollTimer);
    longest = std::max(longest, tick.elapsed());
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  EXPECT_TRUE(dlg.portLost());
  EXPECT_LT(longest, 500) << "a tick waited for the connect";
  EXPECT_EQ(shared.counters.timeouts, 0u);

  host.reset();
  testing::SimLauncher back;
  ASSERT_TRUE(back.Start({"--listen", address}));
  const uint32_t received = shared.counters.received;
  QElapsedTimer waited;
  waited.start();
  while (shared.counters.received < received + 2 && waited.elapsed() < 10000) {
    skew += CRovanDlg::kReopenEveryMs;
    Run(1);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  EXPECT_FALSE(dlg.portLost());
  EXPECT_GE(shared.counters.received, received + 2);
  dlg.Click(CRovanDlg::IDC_START);
  dlg.Timer(CRovanDlg::kPollTimer);
}

TEST_F(WindowOnRemoteLine, ServerGoneIsTheUsualOpenFailure) {
  // Nothing listens on port 1 of 127.0.0.1.
  Open("tcp://127.0.0.1:1");
  dlg.Click(CRovanDlg::IDC_START);
  EXPECT_EQ(shared.port.isOpen, 0);
  ASSERT_FALSE(boxes.boxes.empty());
  EXPECT_NE(boxes.boxes.back().text.find("串口打开失败"), std::string::npos) << boxes.boxes.back().text;
}

}  // namespace
}  // namespace vx340
