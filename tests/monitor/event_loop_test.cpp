// The monitor window on a real pseudo-terminal with the engine woken by the
// event loop: the loop keeps running while a request waits on a silent
// module, and an answer that comes back at once is never lost.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

#include "link/posix_serial.h"
#include "message_recorder.h"
#include "module/shared_state.h"
#include "monitor/link_waker.h"
#include "monitor/rovan_dlg.h"
#include "pty_peer.h"

namespace vx340 {
namespace {

using testing::InstantPeer;
using testing::Pty;

class WindowOnRealPty : public ::testing::Test {
 protected:
  WindowOnRealPty() {
    line.SetDeviceOverride(pty.path);
    shared.port.line = &line;
    dlg.Create();
  }
  ~WindowOnRealPty() override { shared.engine.Cancel(); }

  // Runs the event loop until no request is in flight.
  void Settle() {
    QElapsedTimer t;
    t.start();
    while (shared.engine.busy() && t.elapsed() < 3000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
  }

  testing::MessageRecorder boxes;
  Pty pty;
  PosixSerialLine line;
  SharedState shared;
  EventLoopWaker waker{shared.engine};
  CRovanDlg dlg{shared};
};

TEST_F(WindowOnRealPty, EventLoopKeepsRunningWhileASilentModuleIsPolled) {
  ASSERT_FALSE(pty.path.empty());
  dlg.Click(CRovanDlg::IDC_START);
  ASSERT_EQ(shared.port.isOpen, 1);
  // A zero-delay timer stands for everything else the loop must do:
  // repaints, menus, clicks. Its longest gap is the longest stall.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 longest = 0;
  int fired = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
    ++fired;
  });
  probe.start(0);
  QEventLoop loop;
  QTimer::singleShot(2600, &loop, &QEventLoop::quit);
  loop.exec();
  probe.stop();

  EXPECT_GT(fired, 100);
  // Before, each read blocked the loop for 940 ms.
  EXPECT_LT(longest, 250) << "the event loop stalled for " << longest << " ms";
  // Meanwhile the poll cycle ran on the window's own timer: a request every
  // 1.2 s, each ending as a time-out.
  EXPECT_GE(shared.counters.timeouts, 1u);
  EXPECT_LE(shared.counters.timeouts, 3u);
  EXPECT_EQ(shared.counters.received, 0u);
  EXPECT_EQ(shared.counters.sent, shared.counters.timeouts + (shared.engine.busy() ? 1u : 0u));
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：模块未应答（检查波特率、校验、地址和 A/B 接线）");
  // Stop reacts at once: the next tick closes the port.
  dlg.Click(CRovanDlg::IDC_START);
  dlg.Timer(CRovanDlg::kPollTimer);
  EXPECT_EQ(shared.port.isOpen, 0);
  EXPECT_FALSE(shared.engine.busy());
}

TEST_F(WindowOnRealPty, TwoHundredPollsOfAnInstantModuleLoseNoAnswer) {
  ASSERT_FALSE(pty.path.empty());
  InstantPeer peer(pty.master);
  dlg.Click(CRovanDlg::IDC_START);
  ASSERT_EQ(shared.port.isOpen, 1);
  Settle();
  // Ticks as fast as the answers allow: each send tick, then the event loop
  // until the answer is in, then the receive tick.
  for (int tick = 0; tick < 2 * 204; ++tick) {
    dlg.Timer(CRovanDlg::kPollTimer);
    Settle();
  }
  dlg.Timer(CRovanDlg::kPollTimer);
  EXPECT_EQ(shared.counters.timeouts, 0u);
  EXPECT_EQ(shared.counters.sent, 205u);
  EXPECT_EQ(shared.counters.received, 205u) << "header, rules and 203 status polls";
  EXPECT_EQ(peer.answered(), 205);
  EXPECT_EQ(dlg.phase(), PollPhase::ReadStatus);
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：正常");
}

}  // namespace
}  // namespace vx340
