// The monitor window sampling the simulated module over a real
// pseudo-terminal for 60 s (--seconds N to change): CPU time of this, the
// window process, as a share of one core, and its peak resident memory.
#include <sys/resource.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/rovan_app.h"
#include "common/figures.h"
#include "dialog/dialog_qt.h"
#include "link/posix_serial.h"
#include "monitor/rovan_dlg.h"
#include "sim_launcher.h"

namespace {

// User plus system time of all threads in this process so far. RUSAGE_SELF leaves child processes
// out, so the simulator's work never counts; callers subtract two readings to get an interval.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Linux reports ru_maxrss in KiB, hence one division for MB. It is a high-water mark, so start-up
// memory is included and a later drop doesn't show.
double PeakRssMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  // Qt picks its platform when QApplication is constructed, so this has to come first; a value
  // already set by the user wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string link = vx340::testing::TempPath("com1");
  vx340::testing::SimLauncher sim;
  if (!sim.Start({"--link", link})) {
    std::fprintf(stderr, "vx340-sim did not start: %s\n", sim.err().c_str());
    return 1;
  }
  qputenv("VX340_COM1", QByteArray::fromStdString(link));

  QApplication qt(argc, argv);
  vx340::CRovanApp app(std::make_unique<vx340::PosixSerialLine>());
  vx340::CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.Create();
  vx340::dlg::Window(monitor)->show();
  monitor.Click(vx340::CRovanDlg::IDC_START);
  // Checked straight after the click, before the event loop runs: without an open port the run
  // would measure an idle window.
  if (app.shared().port.isOpen != 1) {
    std::fprintf(stderr, "COM1 (%s) did not open\n", link.c_str());
    return 1;
  }
  // Both clocks start once the window is up and the port open, which keeps start-up cost out of
  // the share.
  const double cpuStart = CpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  QTimer::singleShot(seconds * 1000, &qt, [] { QCoreApplication::exit(0); });
  QApplication::exec();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double cpu = CpuSeconds() - cpuStart;
  const vx340::TrafficCounters c = app.shared().counters;
  std::fprintf(stderr, "%d s: sent %u, received %u, time-outs %u; last values row 0: %s\n", seconds, c.sent,
               c.received, c.timeouts, monitor.ListGetItemText(vx340::CRovanDlg::IDC_VALUES, 0, 2).c_str());

  using vx340::bench::Figure;
  // CPU seconds over wall seconds: 0.3 s used in a 60 s run gives 0.5 %.
  Figure("monitor sampling: CPU of the window process", 100.0 * cpu / wall, "% of a core", "< 1");
  Figure("monitor sampling: peak RSS", PeakRssMegabytes(), "MB", "< 60", 1);
  Figure("monitor sampling: answers per second", static_cast<double>(c.received) / wall, "1/s", "~1.67 (one per 600 ms)");
  Figure("monitor sampling: time-outs", c.timeouts, "count", "0", 0);
  // Only a run without a single answer fails; missed goals are just printed.
  return c.received > 0 ? 0 : 1;
}
