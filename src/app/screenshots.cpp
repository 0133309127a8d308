// vx340-screenshots [folder]: renders the monitor window sampling the
// simulated module, the same window with the module gone silent and with the
// port lost, the traffic window beside it, the About box, and the trend plot
// of a few minutes' sampling with a silent stretch, to monitor.png,
// monitor-silent.png, monitor-lost.png, traffic.png, about.png and trend.png,
// and the line window sampling ten modules on one line, one of them silent,
// to line-window.png (offscreen; default folder: the current one).
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/about_dlg.h"
#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "linewin/line_window.h"
#include "monitor/rovan_dlg.h"
#include "sim/bus_line.h"
#include "sim/sim_line.h"
#include "traffic/traffic_window.h"
#include "trend/trend_window.h"

namespace {

// Five minutes of sampling with the module silent for half a minute in the
// middle, on a module of its own; relay 1's limits drawn over channel 1.
bool TrendScreenshot(const std::string& path) {
  auto line = std::make_unique<vx340::sim::SimLine>();
  vx340::sim::SimLine& sim = *line;
  vx340::CRovanApp app(std::move(line));
  app.shared().engine.SetClock([&sim] { return sim.clock().nowMs; });
  vx340::CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.listPorts = nullptr;
  // A fixed time of day, so the picture does not change with every run.
  const int64_t start = QDateTime(QDate(2026, 5, 4), QTime(9, 30, 0)).toMSecsSinceEpoch();
  monitor.wallClock = [&sim, start] { return start + static_cast<int64_t>(sim.clock().nowMs); };
  monitor.Create();
  monitor.Click(vx340::CRovanDlg::IDC_START);
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      sim.clock().Advance(12);
      app.shared().engine.Pump();
      sim.clock().Advance(vx340::CRovanDlg::kPollPeriodMs - 12);
      monitor.Timer(vx340::CRovanDlg::kPollTimer);
    }
  };
  ticks(2 * 60 * 1000 / vx340::CRovanDlg::kPollPeriodMs);
  vx340::sim::FaultPlan silent;
  silent.silent = true;
  sim.device().SetFaults(silent);
  ticks(30 * 1000 / vx340::CRovanDlg::kPollPeriodMs);
  sim.device().SetFaults(vx340::sim::FaultPlan{});
  ticks(150 * 1000 / vx340::CRovanDlg::kPollPeriodMs);

  vx340::TrendWindow& trend = app.ShowTrend();
  trend.SetSpan(vx340::TrendWindow::Span::All);
  trend.SetLimitRelay(1);
  // Fewer lines read better in a picture; the boxes show there are more.
  for (int s = 3; s < 8; ++s) trend.SetSeriesVisible(s, false);
  QApplication::processEvents();
  trend.Redraw();
  trend.SetCursor(start + 100 * 1000);
  QApplication::processEvents();
  return trend.SaveScreenshot(path);
}

// Ten modules on one line at 9600 baud, module 7 silent, after half a
// minute of line time; relay 3 of module 2 switched from the window.
bool LineScreenshot(const std::string& path) {
  std::vector<vx340::sim::DeviceConfig> modules;
  for (unsigned a = 1; a <= 10; ++a) {
    vx340::sim::DeviceConfig c;
    c.address = a;
    c.seed = a;
    c.modelName = a <= 6 ? "VX340-A" : "VX340-B";
    modules.push_back(c);
  }
  auto line = std::make_unique<vx340::sim::BusLine>(modules);
  vx340::sim::BusLine& bus = *line;
  bus.SetSilent(7, true);
  vx340::CRovanApp app(std::move(line));
  app.shared().engine.SetClock([&bus] { return bus.NowMs(); });
  vx340::CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.listPorts = nullptr;
  monitor.Create();
  vx340::LineWindow& w = app.ShowLine(monitor);
  w.SetLine(0, 3, 0);
  w.SetAddresses("1-10");
  w.SetPeriodMs(1000);
  if (!w.Start()) return false;
  auto run = [&](uint64_t ms) {
    const uint64_t until = bus.NowMs() + ms;
    while (bus.NowMs() < until) {
      bus.Advance(1'000'000);
      app.shared().engine.Pump();
      w.Drive();
    }
  };
  run(30000);
  // The last redraw came a moment ago: one more shows the newest samples.
  run(vx340::LineWindow::kRefreshEveryMs);
  QApplication::processEvents();
  return w.SaveScreenshot(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  const std::string folder = argc > 1 ? argv[1] : ".";

  auto line = std::make_unique<vx340::sim::SimLine>();
  vx340::sim::SimLine& sim = *line;
  vx340::CRovanApp app(std::move(line));
  sim.clock().Advance(20000);  // the module has been running a while: relays have switched
  app.shared().engine.SetClock([&sim] { return sim.clock().nowMs; });

  vx340::CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.listPorts = nullptr;  // this machine's ports say nothing about the picture
  monitor.Create();
  vx340::TrafficWindow& traffic = app.ShowTraffic();
  monitor.Click(vx340::CRovanDlg::IDC_START);
  // Each answer comes 12 ms after its request, as at 9600 baud; the event
  // loop would take it in then.
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      sim.clock().Advance(12);
      app.shared().engine.Pump();
      sim.clock().Advance(vx340::CRovanDlg::kPollPeriodMs - 12);
      monitor.Timer(vx340::CRovanDlg::kPollTimer);
    }
  };
  ticks(15);
  vx340::dlg::Window(monitor)->show();
  QApplication::processEvents();
  bool ok = monitor.SaveScreenshot(folder + "/monitor.png");

  // The module stops answering: values unknown, relays unknown.
  vx340::sim::FaultPlan silent;
  silent.silent = true;
  sim.device().SetFaults(silent);
  ticks(9);
  QApplication::processEvents();
  ok = monitor.SaveScreenshot(folder + "/monitor-silent.png") && ok;
  traffic.Refresh();
  QApplication::processEvents();
  ok = traffic.SaveScreenshot(folder + "/traffic.png") && ok;

  // The adapter is pulled out and not back yet.
  sim.device().SetFaults(vx340::sim::FaultPlan{});
  sim.FailOpen(ENOENT);
  sim.HangUp();
  ticks(6);
  QApplication::processEvents();
  ok = monitor.SaveScreenshot(folder + "/monitor-lost.png") && ok;

  vx340::CAboutDlg about(&monitor);
  about.Create();
  vx340::dlg::Window(about)->show();
  QApplication::processEvents();
  ok = about.SaveScreenshot(folder + "/about.png") && ok;
  ok = TrendScreenshot(folder + "/trend.png") && ok;
  ok = LineScreenshot(folder + "/line-window.png") && ok;
  for (const char* name : {"monitor", "monitor-silent", "traffic", "monitor-lost", "about", "trend", "line-window"}) {
    std::printf("%s/%s.png\n", folder.c_str(), name);
  }
  return ok ? 0 : 1;
}
