// The monitor window on a real pseudo-terminal, its engine woken by the event
// loop as in the program:
// - the event loop's longest stall while it samples a silent module and a
//   healthy one (--seconds N each, default 30), seen by a zero-delay timer;
// - answers lost in 1,000 polls (ten minutes of sampling) of a module that
//   answers the instant a request is in, ticked as fast as answers come;
// - CPU of the whole process while the port is lost (--lost-seconds N,
//   default 10);
// - the poll cycle's pace and the process's CPU with the traffic window open
//   and closed, against the instant module (--seconds N each);
// - 100 cycles of the device hanging up and coming back under the same name
//   while the window samples: recoveries, descriptors and heap afterwards.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/figures.h"
#include "link/posix_serial.h"
#include "module/shared_state.h"
#include "monitor/link_waker.h"
#include "monitor/rovan_dlg.h"
#include "pty_peer.h"
#include "traffic/traffic_window.h"

namespace {

using vx340::CRovanDlg;
using vx340::bench::Figure;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct Window {
  explicit Window(const std::string& device) {
    line.SetDeviceOverride(device);
    shared.port.line = &line;
    dlg.Create();
  }
  ~Window() { shared.engine.Cancel(); }
  vx340::PosixSerialLine line;
  vx340::SharedState shared;
  vx340::EventLoopWaker waker{shared.engine};
  CRovanDlg dlg{shared};
};

struct Stalls {
  qint64 longestMs = 0;
  int probes = 0;
};

// Runs the event loop for `ms` with a zero-delay probe timer.
Stalls RunWithProbe(int ms) {
  QElapsedTimer clock;
  clock.start();
  Stalls s;
  qint64 last = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    s.longestMs = std::max(s.longestMs, now - last);
    last = now;
    ++s.probes;
  });
  probe.start(0);
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  int lostSeconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--lost-seconds") == 0) lostSeconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  bool ok = true;

  {  // A silent module: every request waits out its time-out.
    vx340::testing::Pty pty;
    Window w(pty.path);
    w.dlg.Click(CRovanDlg::IDC_START);
    const Stalls s = RunWithProbe(seconds * 1000);
    std::fprintf(stderr, "silent: %d probes, %u requests, %u time-outs\n", s.probes, w.shared.counters.sent,
                 w.shared.counters.timeouts);
    Figure("event loop: longest stall, silent module (" + std::to_string(seconds) + " s)",
           static_cast<double>(s.longestMs), "ms", "< 16", 0);
    ok = ok && w.shared.counters.timeouts > 0;
  }
  {  // A healthy module that answers at once.
    vx340::testing::Pty pty;
    vx340::testing::InstantPeer peer(pty.master);
    Window w(pty.path);
    w.dlg.Click(CRovanDlg::IDC_START);
    const Stalls s = RunWithProbe(seconds * 1000);
    std::fprintf(stderr, "healthy: %d probes, %u requests, %u answers, %u time-outs\n", s.probes,
                 w.shared.counters.sent, w.shared.counters.received, w.shared.counters.timeouts);
    Figure("event loop: longest stall, healthy module (" + std::to_string(seconds) + " s)",
           static_cast<double>(s.longestMs), "ms", "< 16", 0);
  }
  {  // 1,000 polls of an instant module: none may lose its answer.
    vx340::testing::Pty pty;
    vx340::testing::InstantPeer peer(pty.master);
    Window w(pty.path);
    w.dlg.Click(CRovanDlg::IDC_START);
    auto settle = [&] {
      QElapsedTimer t;
      t.start();
      while (w.shared.engine.busy() && t.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      }
    };
    settle();
    while (w.shared.counters.sent < 1000) {
      w.dlg.Timer(CRovanDlg::kPollTimer);
      settle();
    }
    w.dlg.Timer(CRovanDlg::kPollTimer);
    const auto& c = w.shared.counters;
    Figure("instant module: answers lost in 1000 polls (10 min of sampling)",
           static_cast<double>(c.sent - c.received), "requests", "0", 0);
    ok = ok && c.timeouts == 0;
  }
  {  // The adapter is pulled out while sampling and does not come back.
    vx340::testing::Pty pty;
    Window w(pty.path);
    w.dlg.Click(CRovanDlg::IDC_START);
    RunWithProbe(700);
    pty.HangUp();
    pty.CloseSlave();
    RunWithProbe(700);
    const double cpu = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(lostSeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double share = 100.0 * (CpuSeconds() - cpu) / (static_cast<double>(wall.elapsed()) / 1000.0);
    std::fprintf(stderr, "lost: port lost %d, %u requests, %u time-outs\n", w.dlg.portLost() ? 1 : 0,
                 w.shared.counters.sent, w.shared.counters.timeouts);
    Figure("port lost: CPU of the window process (" + std::to_string(lostSeconds) + " s)", share, "% of a core",
           "< 1");
    ok = ok && w.dlg.portLost();
  }
  for (const bool open : {false, true}) {  // The traffic window closed, then open.
    vx340::testing::Pty pty;
    vx340::testing::InstantPeer peer(pty.master);
    Window w(pty.path);
    std::unique_ptr<vx340::TrafficWindow> traffic;
    if (open) {
      traffic = std::make_unique<vx340::TrafficWindow>(w.shared.engine);
      traffic->Show();
    }
    w.dlg.Click(CRovanDlg::IDC_START);
    const double cpu = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
    const std::string label = open ? "open" : "closed";
    Figure("traffic window " + label + ": answers per second", w.shared.counters.received / elapsed, "1/s", "~1.67");
    Figure("traffic window " + label + ": CPU of the window process", 100.0 * (CpuSeconds() - cpu) / elapsed,
           "% of a core", open ? "same as closed" : "-");
    if (open) std::fprintf(stderr, "traffic rows: %d\n", traffic->RowCount());
  }
  {  // The device comes and goes 100 times.
    const std::string link = "/tmp/vx340-bench-soak-" + std::to_string(::getpid());
    vx340::testing::ReplugDevice device(link);
    Window w(link);
    uint64_t skew = 0;  // the once-a-second retry, without waiting for it
    w.shared.engine.SetClock([&skew] { return vx340::MonotonicMs() + skew; });
    auto tick = [&] {
      w.dlg.Timer(CRovanDlg::kPollTimer);
      QElapsedTimer t;
      t.start();
      while (w.shared.engine.busy() && t.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      }
    };
    w.dlg.Click(CRovanDlg::IDC_START);
    w.dlg.KillTimer(CRovanDlg::kPollTimer);
    for (int i = 0; i < 6; ++i) tick();
    size_t fds = 0;
    size_t heap = 0;
    int recovered = 0;
    constexpr int kCycles = 100;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      device.Pull();
      for (int i = 0; i < 20 && !w.dlg.portLost(); ++i) {
        tick();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      device.Plug();
      const uint32_t received = w.shared.counters.received;
      for (int i = 0; i < 40 && w.shared.counters.received < received + 3; ++i) {
        skew += CRovanDlg::kReopenEveryMs;
        tick();
      }
      recovered += !w.dlg.portLost() && w.shared.counters.received >= received + 3;
      if (cycle == 2) {
        fds = OpenDescriptors();
        heap = mallinfo2().uordblks;
      }
    }
    Figure("port soak: cycles recovered by themselves", recovered, "of 100", "100", 0);
    Figure("port soak: descriptors gained over 98 cycles", static_cast<double>(OpenDescriptors()) - fds, "fds", "0", 0);
    Figure("port soak: heap gained over 98 cycles",
           (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap)) / 1024.0, "KB", "~0", 1);
    ok = ok && recovered == kCycles;
  }
  return ok ? 0 : 1;
}
