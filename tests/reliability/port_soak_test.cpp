// Ports that come and go: the device behind COM1 hangs up and comes back,
// again and again, while the window samples it and while the client monitors
// it with --reopen. Each cycle recovers by itself, and descriptors and memory
// end where they began.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "heap.h"
#include "link/engine.h"
#include "pty_peer.h"
#include "sim_program.h"
#include "window_on_pty.h"

namespace vx340::testing {
namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(PortSoak, WindowRecoversFromEveryHangUpByItself) {
  constexpr int kCycles = 20;
  const std::string link = TempPath("soak-com1");
  ReplugDevice device(link);
  WindowOnPty w(link);
  // The window retries once a second; the test moves its clock on instead
  // of waiting for that second.
  uint64_t skew = 0;
  w.shared.engine.SetClock([&skew] { return MonotonicMs() + skew; });
  w.PressStart();
  ASSERT_EQ(w.shared.port.isOpen, 1);
  for (int i = 0; i < 5; ++i) w.Tick();
  ASSERT_EQ(w.shared.counters.received, 3u);

  size_t fdsWarm = 0;
  size_t heapWarm = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    device.Pull();
    for (int i = 0; i < 20 && !w.dlg.portLost(); ++i) {
      w.Tick();
      w.RunFor(5);
    }
    ASSERT_TRUE(w.dlg.portLost());
    const uint32_t timeouts = w.shared.counters.timeouts;
    device.Plug();
    const uint32_t received = w.shared.counters.received;
    for (int i = 0; i < 40 && w.shared.counters.received < received + 3; ++i) {
      skew += CRovanDlg::kReopenEveryMs;
      w.Tick();
    }
    ASSERT_FALSE(w.dlg.portLost());
    ASSERT_GE(w.shared.counters.received, received + 3) << "header, rules and status again";
    EXPECT_EQ(w.shared.counters.timeouts, timeouts);
    if (cycle == 2) {
      fdsWarm = OpenDescriptors();
      heapWarm = HeapInUse();
    }
  }
  EXPECT_TRUE(w.AllNumbers()) << ::testing::PrintToString(w.Values());
  EXPECT_EQ(OpenDescriptors(), fdsWarm) << "a descriptor leaks per cycle";
  EXPECT_LT(HeapInUse(), heapWarm + 256 * 1024) << "the heap grows per cycle";
}

TEST(PortSoak, ClientMonitorWithReopenRecoversFromEveryHangUp) {
  constexpr int kCycles = 3;
  const std::string link = TempPath("soak-cli");
  auto sim = std::make_unique<SimProgram>(link, std::vector<std::string>{});
  ASSERT_TRUE(sim->started()) << sim->Errors();
  BackgroundClient client({"--port", "COM1", "monitor", "--reopen", "--interval", "100", "--count", "45"},
                          {"VX340_COM1=" + link});
  size_t lines = 3;
  ASSERT_TRUE(client.WaitForLines(lines, 10000));
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    sim.reset();  // the line hangs up
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sim = std::make_unique<SimProgram>(link, std::vector<std::string>{});
    ASSERT_TRUE(sim->started()) << sim->Errors();
    // Back within the one-second retry, then sampling again.
    lines += 8;
    ASSERT_TRUE(client.WaitForLines(lines, 8000)) << "cycle " << cycle;
  }
  const ProcessResult r = client.Finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("is open again"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vx340::testing
