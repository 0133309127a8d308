// vx340-screenshots [folder]: renders the monitor window sampling the
// simulated module, the same window with the module gone silent and with the
// port lost, the traffic window beside it, and the About box, to
// monitor.png, monitor-silent.png, monitor-lost.png, traffic.png and about.png
// (offscreen; default folder: the current one).
#include <QApplication>
#include <QDialog>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "app/about_dlg.h"
#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "monitor/rovan_dlg.h"
#include "sim/sim_line.h"
#include "traffic/traffic_window.h"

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
  for (const char* name : {"monitor", "monitor-silent", "traffic", "monitor-lost", "about"}) {
    std::printf("%s/%s.png\n", folder.c_str(), name);
  }
  return ok ? 0 : 1;
}
