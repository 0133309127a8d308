#pragma once
// The monitor window sampling a vx340-sim on a real pseudo-terminal: COM1 is
// bound to the simulator's link through the VX340_COM1 setting, and every
// tick is timed for wall clock and for this thread's CPU. Between ticks the
// event loop runs, as in the program, until the request in flight has its
// answer or its time-out.
#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <string>
#include <vector>

#include "link/posix_serial.h"
#include "monitor/link_waker.h"
#include "module/shared_state.h"
#include "monitor/rovan_dlg.h"

namespace vx340::testing {

inline PortEnvironment Com1At(const std::string& device) {
  PortEnvironment env;
  env.probeDevices = false;
  env.setting = [device](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM1") return device;
    return std::nullopt;
  };
  return env;
}

// CPU time of the calling thread, in microseconds.
inline long ThreadCpuUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long>(ts.tv_sec) * 1000000L + ts.tv_nsec / 1000;
}

struct TickCost {
  long wallMs = 0;
  long cpuUs = 0;
};

class WindowOnPty {
 public:
  explicit WindowOnPty(const std::string& link) : line(Com1At(link)) {
    shared.port.line = &line;
    dlg.Create();
  }

  // The test gives the ticks itself: the window's own timer is stopped, or
  // it would tick as well while the event loop runs between them.
  void PressStart() {
    dlg.Click(CRovanDlg::IDC_START);
    dlg.KillTimer(CRovanDlg::kPollTimer);
  }

  TickCost Tick() {
    const auto start = std::chrono::steady_clock::now();
    const long cpu = ThreadCpuUs();
    dlg.Timer(CRovanDlg::kPollTimer);
    TickCost c;
    c.cpuUs = ThreadCpuUs() - cpu;
    c.wallMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    total.wallMs += c.wallMs;
    total.cpuUs += c.cpuUs;
    ++ticks;
    Settle();
    return c;
  }

  // Runs the event loop until no transaction is open (at most `limitMs`).
  void Settle(int limitMs = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (shared.engine.busy() && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
  }

  // Runs the event loop for `ms` of wall time.
  void RunFor(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }

  std::vector<std::string> Values() const {
    std::vector<std::string> v;
    for (int row = 0; row < 10; ++row) v.push_back(dlg.ListGetItemText(CRovanDlg::IDC_VALUES, row, 2));
    return v;
  }
  bool AllBlank() const {
    for (const auto& v : Values()) {
      if (v != "- ") return false;
    }
    return true;
  }
  // Every row holds a number followed by one space.
  bool AllNumbers() const {
    for (const auto& v : Values()) {
      if (v.size() < 2 || v.back() != ' ') return false;
      size_t i = v[0] == '-' ? 1 : 0;
      if (i + 1 >= v.size()) return false;
      for (; i + 1 < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
      }
    }
    return true;
  }

  PosixSerialLine line;
  SharedState shared;
  EventLoopWaker waker{shared.engine};
  CRovanDlg dlg{shared};
  TickCost total;
  int ticks = 0;
};

}  // namespace vx340::testing
