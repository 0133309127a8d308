// Time from the start of the program's process to the first paint of the
// monitor window (offscreen), median of several fresh processes.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "common/figures.h"
#include "dialog/dialog_qt.h"
#include "link/posix_serial.h"
#include "monitor/rovan_dlg.h"

namespace {

// Milliseconds since this process was started, from the kernel's record
// (field 22 of /proc/self/stat, in clock ticks since boot).
double MsSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long startTicks = 0;
  rest >> startTicks;
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double nowMs = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
  return nowMs - static_cast<double>(startTicks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class FirstPaint : public QObject {
 public:
  double ms = -1;
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && ms < 0) {
      ms = MsSinceProcessStart();
      // The first paint can come before the event loop runs (inside show()).
      QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    }
    return QObject::eventFilter(object, event);
  }
};

// One start as the program does it: Qt, the application object, the monitor
// window built from its template and shown.
int Child(int argc, char** argv) {
  QApplication qt(argc, argv);
  vx340::CRovanApp app(std::make_unique<vx340::PosixSerialLine>());
  vx340::CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.Create();
  FirstPaint probe;
  vx340::dlg::Window(monitor)->installEventFilter(&probe);
  vx340::dlg::Window(monitor)->show();
  QApplication::exec();
  std::printf("%.3f\n", probe.ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return Child(argc, argv);

  std::vector<double> samples;
  for (int run = 0; run < 15; ++run) {
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execl("/proc/self/exe", argv[0], "--child", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char buffer[64] = {};
    const ssize_t n = read(out[0], buffer, sizeof buffer - 1);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    if (n > 0) samples.push_back(std::atof(buffer));
  }
  if (samples.empty()) return 1;
  std::fprintf(stderr, "runs: %zu\n", samples.size());
  vx340::bench::Figure("monitor start: process start to first shown window, median", vx340::bench::Median(samples),
                       "ms", "< 500", 1);
  vx340::bench::Figure("monitor start: process start to first shown window, worst", vx340::bench::Percentile(samples, 1.0),
                       "ms", "-", 1);
  return 0;
}
