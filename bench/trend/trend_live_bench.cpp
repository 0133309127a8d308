// The trend window left open, in real time:
// - CPU of the process with 24 h of samples (144,000 at 600 ms) in the store
//   and a new one every 600 ms, as sampling brings them, at the spans
//   "10 分钟" and "全部" (--seconds N each, default 25), with how often the
//   value axes were set meanwhile, and with a day's recording left open (as
//   `vx340 --plot FILE` shows it);
// - the event loop's longest stall, seen by a 1 ms timer, with the monitor,
//   traffic and trend windows open while the monitor samples a silent module
//   on a pseudo-terminal (nobody answers), the trend holding 24 h
//   (--stall-seconds N, default 25).
#include <sys/resource.h>

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QValueAxis>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "common/figures.h"
#include "link/engine.h"
#include "link/posix_serial.h"
#include "module/decoders.h"
#include "monitor/rovan_dlg.h"
#include "pty_peer.h"
#include "record/recording.h"
#include "sim/device.h"
#include "trend/trend_data.h"
#include "trend/trend_window.h"

namespace {

using vx340::bench::Figure;

constexpr uint64_t kPollMs = 600;
constexpr uint64_t kDayMs = 24ull * 3'600'000;
constexpr int64_t kWall = 1777858200000;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A sample as the monitor hands it over, from the simulated module (its
// channels wander with noise, its counter counts up): one poll in 200 timed
// out.
vx340::StatusSample Sample(uint64_t monoMs, int64_t wallMs, uint64_t n) {
  static vx340::sim::Device device;
  device.Advance(monoMs);
  vx340::StatusSample s;
  s.monoMs = monoMs;
  s.wallMs = wallMs;
  if (n % 200 == 199) {
    s.outcome = vx340::LinkOutcome::Timeout;
    return s;
  }
  uint16_t regs[vx340::kStatusRegisters];
  for (unsigned r = 0; r < vx340::kStatusRegisters; ++r) regs[r] = device.Register(31 + r);
  s.status = vx340::DecodeStatusBlock(regs);
  return s;
}

// Counts the value axes' range changes of a trend window.
struct AxisSets {
  explicit AxisSets(vx340::TrendWindow& w) {
    auto* view = static_cast<QWidget*>(w.widget())->findChild<QChartView*>();
    for (QAbstractAxis* axis : view->chart()->axes(Qt::Vertical)) {
      if (auto* value = qobject_cast<QValueAxis*>(axis)) {
        connections.push_back(QObject::connect(value, &QValueAxis::rangeChanged, [this](qreal, qreal) { ++count; }));
      }
    }
  }
  ~AxisSets() {
    for (const auto& c : connections) QObject::disconnect(c);
  }
  AxisSets(const AxisSets&) = delete;
  AxisSets& operator=(const AxisSets&) = delete;
  int count = 0;
  std::vector<QMetaObject::Connection> connections;
};

void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The trend window alone, at the size it opens with, over a day of
// samples, a sample added every 600 ms.
void LiveCpu(vx340::TrendWindow::Span span, const char* label, int seconds) {
  vx340::TrendData data;
  const uint64_t n0 = kDayMs / kPollMs;
  for (uint64_t i = 0; i < n0; ++i) data.Add(Sample(i * kPollMs, kWall + static_cast<int64_t>(i * kPollMs), i));
  vx340::TrendWindow w(data, nullptr);
  w.Show();
  w.SetSpan(span);
  RunFor(1500);  // laid out and first drawn
  AxisSets sets(w);
  uint64_t n = n0;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    data.Add(Sample(n * kPollMs, kWall + static_cast<int64_t>(n * kPollMs), n));
    ++n;
  });
  sampler.start(static_cast<int>(kPollMs));
  const double cpu = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  RunFor(seconds * 1000);
  const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
  const double share = 100.0 * (CpuSeconds() - cpu) / elapsed;
  std::fprintf(stderr, "%s: %llu samples added, %d axis range sets\n", label,
               static_cast<unsigned long long>(n - n0), sets.count);
  Figure(std::string("trend open, 24 h + live 600 ms, span ") + label + ": CPU (" + std::to_string(seconds) + " s)",
         share, "% of a core", "< 2");
  Figure(std::string("trend open, 24 h + live 600 ms, span ") + label + ": value axis sets", sets.count / elapsed,
         "1/s", "~0");
}

// A day's recording left open, as `vx340 --plot FILE` shows it.
void RecordingCpu(int seconds) {
  vx340::RecordingRead day;
  const uint64_t n0 = kDayMs / kPollMs;
  for (uint64_t i = 0; i < n0; ++i) day.samples.push_back(Sample(i * kPollMs, kWall + static_cast<int64_t>(i * kPollMs), i));
  vx340::TrendWindow w(day, "day.csv");
  w.Show();
  RunFor(1500);
  AxisSets sets(w);
  const double cpu = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  RunFor(seconds * 1000);
  const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
  std::fprintf(stderr, "recording: %d axis range sets\n", sets.count);
  Figure("recording of 24 h left open (--plot): CPU (" + std::to_string(seconds) + " s)",
         100.0 * (CpuSeconds() - cpu) / elapsed, "% of a core", "< 2");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 25;
  int stallSeconds = 25;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--stall-seconds") == 0) stallSeconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);

  LiveCpu(vx340::TrendWindow::Span::TenMinutes, "10 min", seconds);
  LiveCpu(vx340::TrendWindow::Span::All, "all", seconds);
  RecordingCpu(seconds);

  bool ok = true;
  {  // Monitor, traffic and trend windows on a silent module.
    vx340::testing::Pty pty;
    auto line = std::make_unique<vx340::PosixSerialLine>();
    line->SetDeviceOverride(pty.path);
    vx340::CRovanApp app(std::move(line));
    // The engine's clock a day ahead, so the day before fits behind it.
    app.shared().engine.SetClock([] { return vx340::MonotonicMs() + kDayMs; });
    const uint64_t start = app.shared().engine.Now() - kDayMs;
    const int64_t wallStart = QDateTime::currentMSecsSinceEpoch() - static_cast<int64_t>(kDayMs);
    for (uint64_t i = 0; i < kDayMs / kPollMs; ++i) {
      app.OnSample(Sample(start + i * kPollMs, wallStart + static_cast<int64_t>(i * kPollMs), i));
    }
    vx340::CRovanDlg monitor(app.shared());
    app.Wire(monitor);
    monitor.listPorts = nullptr;
    monitor.Create();
    monitor.Click(vx340::CRovanDlg::IDC_START);
    app.ShowTraffic();
    app.ShowTrend();
    RunFor(1500);

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    int probes = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      longest = std::max(longest, now - last);
      last = now;
      ++probes;
    });
    const double cpu = CpuSeconds();
    probe.start(1);
    RunFor(stallSeconds * 1000);
    probe.stop();
    const double elapsed = static_cast<double>(clock.elapsed()) / 1000.0;
    const auto& c = app.shared().counters;
    std::fprintf(stderr, "silent, three windows: %d probes, %u requests, %u time-outs, %zu trend samples\n", probes,
                 c.sent, c.timeouts, app.trendData().size());
    Figure("monitor + traffic + trend (24 h), silent module: longest event loop stall (" +
               std::to_string(stallSeconds) + " s)",
           static_cast<double>(longest), "ms", "< 16", 0);
    Figure("monitor + traffic + trend (24 h), silent module: CPU", 100.0 * (CpuSeconds() - cpu) / elapsed,
           "% of a core (with the 1 ms probe)", "-");
    ok = c.timeouts > 0;
    app.shared().engine.Cancel();
  }
  return ok ? 0 : 1;
}
