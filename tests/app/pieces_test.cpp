// The program's windows as a person runs them, on the real simulator behind a
// pseudo-terminal whose answers come in pieces, as a USB adapter's latency
// timer or a device server delivers them: the traffic window opened with
// Ctrl+T, sampling started with a click on 开始采样, the monitor shows values
// and the traffic window shows every answer whole, with no hint that blames
// the line's settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "link/port_line.h"
#include "message_recorder.h"
#include "monitor/rovan_dlg.h"
#include "sim_launcher.h"
#include "traffic/traffic_window.h"

namespace vx340 {
namespace {

// Input as the window system delivers it.
void UserClick(QWidget* w) {
  QWidget* top = w->window();
  QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
}
void UserKey(QWidget* top, Qt::Key key, Qt::KeyboardModifiers modifiers) {
  top->activateWindow();
  QApplication::setActiveWindow(top);
  QTest::keyClick(top->windowHandle(), key, modifiers);
}

// COM1 is the simulator's link, as a VX340_COM1 setting would make it.
PortEnvironment Com1Is(const std::string& device) {
  PortEnvironment env;
  env.probeDevices = false;
  env.setting = [device](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM1") return device;
    return std::nullopt;
  };
  return env;
}

bool IsNumber(const std::string& v) {
  if (v.size() < 2 || v.back() != ' ') return false;
  for (size_t i = v[0] == '-' ? 1 : 0; i + 1 < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

struct LineCase {
  const char* name;
  std::vector<std::string> faults;  // vx340-sim --fault arguments
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class MonitorOnAPausingLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(MonitorOnAPausingLine, ShowsValuesAndEveryAnswerWhole) {
  const LineCase& c = GetParam();
  const std::string link = testing::TempPath(std::string("com1-") + c.name);
  std::vector<std::string> args = {"--link", link};
  for (const auto& f : c.faults) {
    args.push_back("--fault");
    args.push_back(f);
  }
  testing::SimLauncher sim;
  ASSERT_TRUE(sim.Start(args)) << sim.err();

  testing::MessageRecorder boxes;
  CRovanApp app(std::make_unique<PortLine>(Com1Is(link)));
  CRovanDlg monitor(app.shared());
  app.Wire(monitor);

  // What the windows showed once the status reads had come in (or the limit
  // passed), taken from the event loop while the monitor samples.
  bool sampled = false;
  std::vector<std::string> values;
  std::string linkText;
  std::vector<std::vector<std::string>> answers;  // the traffic window's answer rows
  std::string diagnostics;
  TrafficCounters counters;

  QObject guard;
  QTimer::singleShot(50, &guard, [&] {
    QWidget* window = dlg::Window(monitor);
    UserKey(window, Qt::Key_T, Qt::ControlModifier);
    UserClick(dlg::ControlWidget(monitor, CRovanDlg::IDC_START));
  });
  QElapsedTimer waited;
  waited.start();
  QTimer look;
  look.setInterval(100);
  QObject::connect(&look, &QTimer::timeout, &guard, [&] {
    // Header, rules and three status reads.
    const bool enough = app.shared().counters.received >= 5;
    if (!enough && waited.elapsed() < 15000) return;
    look.stop();
    sampled = enough;
    for (int row = 0; row < 10; ++row) values.push_back(monitor.ListGetItemText(CRovanDlg::IDC_VALUES, row, 2));
    linkText = monitor.GetDlgItemText(CRovanDlg::IDC_LINK);
    counters = app.shared().counters;
    if (TrafficWindow* traffic = app.traffic()) {
      traffic->Refresh();
      for (int row = 0; row < traffic->RowCount(); ++row) {
        const auto cells = traffic->RowTexts(row);
        if (cells.size() == 6 && cells[1] == "接收") answers.push_back(cells);
      }
      diagnostics = traffic->DiagnosticsText();
    }
    // Stop, then close: the stopping tick closes the port.
    UserClick(dlg::ControlWidget(monitor, CRovanDlg::IDC_START));
    QTimer::singleShot(2 * CRovanDlg::kPollPeriodMs, &guard, [&] { dlg::Window(monitor)->close(); });
  });
  look.start();
  monitor.RunAsMainWindow();

  ASSERT_TRUE(sampled) << "only " << app.shared().counters.received << " answers taken in 15 s; " << linkText;
  EXPECT_EQ(counters.timeouts, 0u);
  for (const std::string& v : values) EXPECT_TRUE(IsNumber(v)) << ::testing::PrintToString(values);
  EXPECT_EQ(linkText, "通信：正常");
  ASSERT_NE(app.traffic(), nullptr) << "Ctrl+T opened no traffic window";
  EXPECT_GE(answers.size(), 5u);
  for (const auto& row : answers) {
    EXPECT_EQ(row[4], "应答") << row[2] << "  " << row[3];
    EXPECT_EQ(row[3].find("不完整"), std::string::npos) << row[3];
  }
  // No hint blames the rate, the parity or another master (the rest of a
  // cut answer would come as bytes of no request).
  EXPECT_EQ(diagnostics.find("不完整"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("波特率"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("主站"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("无主字节 0 "), std::string::npos) << diagnostics;
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(app.shared().port.isOpen, 0);
}

INSTANTIATE_TEST_SUITE_P(App, MonitorOnAPausingLine,
                         ::testing::Values(LineCase{"pieces30", {"pieces:30"}}, LineCase{"gap30", {"gap:30"}},
                                           // 16-byte pieces 70 ms apart: a slow device server.
                                           LineCase{"pieces70", {"pieces:70"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx340
