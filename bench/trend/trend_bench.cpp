// The trend plot after a day: 24 h of the simulated module's status samples
// at one per 600 ms (144,000 samples, with scattered time-outs and a
// ten-minute silence) fed straight into the plot's store with the trend
// window open, not in real time. Reports the memory this costs (growth of
// the resident set), the time to redraw the window at each span, and what
// recording costs per sample.
#include <unistd.h>

#include <QApplication>
#include <QChartView>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/figures.h"
#include "module/decoders.h"
#include "record/recorder.h"
#include "record/recording.h"
#include "sim/device.h"
#include "trend/trend_data.h"
#include "trend/trend_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident memory now, from /proc/self/statm.
double RssMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

constexpr uint64_t kPollMs = 600;
constexpr size_t kSamples = 24 * 3600 * 1000 / kPollMs;  // 144,000

// A day of the simulated module, one status sample per poll. One poll in
// 200 times out, and the module is silent from hour 13 for ten minutes.
std::vector<vx340::StatusSample> SimulatedDay() {
  vx340::sim::Device device;
  std::vector<vx340::StatusSample> day;
  day.reserve(kSamples);
  const int64_t wall = 1777858200000;
  std::srand(7);
  for (size_t i = 0; i < kSamples; ++i) {
    const uint64_t t = i * kPollMs;
    device.Advance(t);
    vx340::StatusSample s;
    s.monoMs = t;
    s.wallMs = wall + static_cast<int64_t>(t);
    const bool silence = t >= 13 * 3'600'000ull && t < 13 * 3'600'000ull + 600'000;
    if (silence || std::rand() % 200 == 0) {
      s.outcome = vx340::LinkOutcome::Timeout;
    } else {
      uint16_t regs[vx340::kStatusRegisters];
      for (unsigned r = 0; r < vx340::kStatusRegisters; ++r) regs[r] = device.Register(31 + r);
      s.status = vx340::DecodeStatusBlock(regs);
    }
    day.push_back(s);
  }
  return day;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  using vx340::bench::Figure;

  const std::vector<vx340::StatusSample> day = SimulatedDay();

  // Memory: the store and the open window, from before the first sample to
  // after the window has drawn the whole day.
  vx340::MonitorRuleTable rules;
  rules.ruleWords.fill(65535);
  rules.ruleWords[0] = 1010;
  rules.upper[0] = 16000;
  rules.lower[0] = 8000;
  const double rssBefore = RssMegabytes();
  vx340::TrendData data;
  vx340::TrendWindow window(data, &rules);
  auto* widget = static_cast<QWidget*>(window.widget());
  widget->resize(1280, 720);
  window.Show();
  window.SetLimitRelay(1);
  QApplication::processEvents();
  const auto feedStart = Clock::now();
  for (const vx340::StatusSample& s : day) data.Add(s);
  const double feedMs = Ms(Clock::now() - feedStart);
  window.SetSpan(vx340::TrendWindow::Span::All);
  window.Refresh();
  QApplication::processEvents();

  // A redraw: working out what is drawn, then painting the chart view.
  auto* view = widget->findChild<QChartView*>();
  QImage canvas(view->size(), QImage::Format_ARGB32_Premultiplied);
  auto redraw = [&] {
    const auto start = Clock::now();
    window.Redraw();
    QPainter painter(&canvas);
    view->render(&painter);
    painter.end();
    return Ms(Clock::now() - start);
  };
  struct SpanRun {
    vx340::TrendWindow::Span span;
    const char* name;
  } spans[] = {{vx340::TrendWindow::Span::All, "24 h"},
               {vx340::TrendWindow::Span::Hour, "1 h"},
               {vx340::TrendWindow::Span::TenMinutes, "10 min"},
               {vx340::TrendWindow::Span::Minute, "1 min"}};
  std::vector<double> allSpanTimes;
  for (const SpanRun& run : spans) {
    window.SetSpan(run.span);
    QApplication::processEvents();
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) times.push_back(redraw());
    std::fprintf(stderr, "%s: %zu samples in range, decimated %d, median %.2f ms, max %.2f ms\n", run.name,
                 window.drawn().samples, window.drawn().decimated ? 1 : 0, vx340::bench::Median(times),
                 *std::max_element(times.begin(), times.end()));
    Figure(std::string("trend: redraw after 24 h, span ") + run.name + ", median of 15", vx340::bench::Median(times),
           "ms", "< 50");
    if (run.span == vx340::TrendWindow::Span::All) allSpanTimes = times;
  }
  Figure("trend: redraw after 24 h, span 24 h, worst of 15",
         *std::max_element(allSpanTimes.begin(), allSpanTimes.end()), "ms", "< 50");

  // Zooming and panning with the whole day in the store: each step redraws.
  window.SetSpan(vx340::TrendWindow::Span::All);
  std::vector<double> zoomTimes;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    window.ZoomTime(0.7, (window.viewStart() + window.viewEnd()) / 2);
    QPainter painter(&canvas);
    view->render(&painter);
    zoomTimes.push_back(Ms(Clock::now() - start));
  }
  Figure("trend: one zoom step with the mouse after 24 h, median of 10", vx340::bench::Median(zoomTimes), "ms", "< 50");

  // The decimation alone over the whole day.
  std::vector<double> decimate;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    const vx340::TrendView v = data.Decimate(data[0].xMs, data.back().xMs, 1200);
    decimate.push_back(Ms(Clock::now() - start));
    if (v.points[0].empty()) return 1;
  }
  Figure("trend: min/max per column over 144,000 samples x 10 series", vx340::bench::Median(decimate), "ms", "-");

  const double rssAfter = RssMegabytes();
  std::fprintf(stderr, "fed %zu samples in %.1f ms; RSS %.1f MB -> %.1f MB\n", day.size(), feedMs, rssBefore, rssAfter);
  Figure("trend: memory growth, window open with 24 h of samples", rssAfter - rssBefore, "MB", "< 150", 1);
  Figure("trend: store per sample", static_cast<double>(sizeof(vx340::TrendPoint)), "bytes", "-", 0);

  // Recording: each sample's row with its own write(), and the syncs every
  // 2 s of sample time (one in four samples at 600 ms).
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("vx340-bench-trend-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(folder);
  {
    vx340::Recorder::Io noSync{{}, [](int) { return 0; }};
    vx340::Recorder recorder(noSync);
    if (!recorder.Open(folder + "/day.csv", true)) {
      std::fprintf(stderr, "%s\n", recorder.error().c_str());
      return 1;
    }
    const auto start = Clock::now();
    for (const vx340::StatusSample& s : day) recorder.Add(s);
    const double us = Ms(Clock::now() - start) * 1000.0 / static_cast<double>(day.size());
    Figure("recording: per sample, row and write() (144,000 samples)", us, "us", "-");
    std::fprintf(stderr, "a day's recording: %.1f MB\n",
                 static_cast<double>(std::filesystem::file_size(folder + "/day.csv")) / (1024.0 * 1024.0));
  }
  {
    vx340::Recorder recorder;
    if (!recorder.Open(folder + "/synced.csv", true)) return 1;
    const size_t n = 2000;
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) recorder.Add(day[i]);
    const double us = Ms(Clock::now() - start) * 1000.0 / static_cast<double>(n);
    Figure("recording: per sample with its share of fsync (2,000 samples)", us, "us", "-");
    std::fprintf(stderr, "%llu syncs for %zu rows\n", static_cast<unsigned long long>(recorder.syncs()), n);
  }
  {
    std::vector<double> rows;
    const auto start = Clock::now();
    size_t bytes = 0;
    for (const vx340::StatusSample& s : day) bytes += vx340::RecordingCsvRow(s, 0).size();
    Figure("recording: per sample, the CSV row alone",
           Ms(Clock::now() - start) * 1000.0 / static_cast<double>(day.size()), "us", "-", 3);
    if (bytes == 0) return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
