// The line window sampling ten modules of the simulator on one real
// pseudo-terminal at 9600 baud for 30 s (--seconds N to change), period 0 (as
// fast as the line allows): CPU time of this, the window process, as a share
// of one core, the table's redraws per second and the cycles measured.
#include <sys/resource.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "common/figures.h"
#include "dialog/dialog_qt.h"
#include "linewin/line_window.h"
#include "link/posix_serial.h"
#include "monitor/rovan_dlg.h"
#include "sim_launcher.h"

namespace {

// Adds user and system time of all threads in this process; RUSAGE_SELF leaves child processes
// out. The total runs from process start, so main subtracts two readings. For example, 1 s 500000
// us user and 0 s 250000 us system give 1.75.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  // Stopping at i + 1 < argc keeps argv[i + 1] a real argument, so a trailing --seconds without a
  // value is ignored. If the option is repeated, the last one wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  // Must come before QApplication is built, which picks its platform then. A value already set in
  // the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string link = vx340::testing::TempPath("com1");
  std::vector<std::string> args = {"--link", link};
  // Adds addresses 2 to 10 only; no argument here names address 1, which the window samples too.
  for (int a = 2; a <= 10; ++a) {
    args.push_back("--module");
    args.push_back("address=" + std::to_string(a) + ",seed=" + std::to_string(a));
  }
  vx340::testing::SimLauncher sim;
  if (!sim.Start(args)) {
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
  vx340::LineWindow& w = app.ShowLine(monitor);
  w.SetLine(0, 3, 0);
  w.SetAddresses("1-10");
  w.SetPeriodMs(0);
  if (!w.Start()) {
    std::fprintf(stderr, "COM1 (%s) did not open\n", link.c_str());
    return 1;
  }
  // The baselines are taken after Start(), so building the windows and opening the port count
  // neither as CPU time nor as redraws.
  const double cpuStart = CpuSeconds();
  const int redrawStart = w.redrawCount();
  const auto wallStart = std::chrono::steady_clock::now();
  QTimer::singleShot(seconds * 1000, &qt, [] { QCoreApplication::exit(0); });
  QApplication::exec();
  // Measured rather than taken from seconds, because the loop can end later than the timer asks.
  // With 0.6 s of CPU over 30 s the share is 2 %.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double cpu = CpuSeconds() - cpuStart;
  const vx340::poller::CycleStats cycles = w.poller()->cycles();
  uint64_t samples = 0, timeouts = 0;
  for (const auto& m : w.poller()->Snapshot()) {
    samples += m.samples;
    timeouts += m.timeouts;
  }
  std::fprintf(stderr, "%d s: %llu cycles, %llu samples, %llu time-outs; %s\n", seconds,
               static_cast<unsigned long long>(cycles.cycles), static_cast<unsigned long long>(samples),
               static_cast<unsigned long long>(timeouts), w.CycleLine().c_str());

  using vx340::bench::Figure;
  Figure("line window, 10 modules at 9600: CPU of the window process", 100.0 * cpu / wall, "% of a core", "< 2");
  Figure("line window, 10 modules at 9600: table redraws", (w.redrawCount() - redrawStart) / wall, "1/s", "<= 4");
  Figure("line window, 10 modules at 9600: mean cycle", cycles.meanMs, "ms", "below the budget, 604: a pty keeps no wire time", 1);
  Figure("line window, 10 modules at 9600: time-outs", static_cast<double>(timeouts), "count", "0", 0);
  // Only a run without a single sample fails; time-outs or a missed goal leave the exit status at
  // 0.
  return samples > 0 ? 0 : 1;
}
