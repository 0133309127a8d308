// The traffic window beside the monitor sampling the simulated module: rows
// appear decoded as the poll cycle runs, time-outs and exceptions show with
// their outcome, the filter, pause, clear and save work, and the window
// opens from the monitor's menu and Ctrl+T.
#include <gtest/gtest.h>

#include <QDialog>
#include <QShortcut>
#include <QWidget>
#include <fstream>
#include <sstream>
#include <string>

#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "message_recorder.h"
#include "monitor/rovan_dlg.h"
#include "settings/set_dlg.h"
#include "settings/settings_window.h"
#include "sim/sim_line.h"
#include "traffic/traffic_window.h"

namespace vx340 {
namespace {

class TrafficWindowTest : public ::testing::Test {
 protected:
  // The app owns the simulated line and `line` refers to it. The engine reads that line's clock,
  // so latencies and time-outs depend on how far a test moves it and not on real time.
  TrafficWindowTest() : app(std::make_unique<sim::SimLine>()), line(static_cast<sim::SimLine&>(app.line())) {
    app.shared().engine.SetClock([this] { return line.clock().nowMs; });
    app.Wire(monitor);
    monitor.listPorts = nullptr;
    monitor.Create();
  }
  // The clock moves first and the timer handler is then called by hand, so a request sent in one
  // tick meets its answer in the next.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      line.clock().Advance(CRovanDlg::kPollPeriodMs);
      monitor.Timer(CRovanDlg::kPollTimer);
    }
  }
  std::vector<std::string> Row(TrafficWindow& w, int row) { return w.RowTexts(row); }

  // Members are built in this order and destroyed in reverse: line needs app, monitor uses its
  // shared state, and boxes outlives both.
  testing::MessageRecorder boxes;
  CRovanApp app;
  sim::SimLine& line;
  CRovanDlg monitor{app.shared()};
};

TEST_F(TrafficWindowTest, RowsAppearDecodedWhileTheMonitorSamples) {
  monitor.Click(CRovanDlg::kTrafficCommand);
  ASSERT_NE(app.traffic(), nullptr);
  TrafficWindow& w = *app.traffic();
  EXPECT_TRUE(w.IsVisible());
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(5);  // header, rules, status
  w.Refresh();
  // Three exchanges of two rows each: requests at 0, 2 and 4, answers at 1, 3 and 5.
  ASSERT_EQ(w.RowCount(), 6);
  EXPECT_EQ(Row(w, 0)[1], "发送");
  // Module 1, function 3, start 0, 0x0010 = 16 registers, then the CRC with its low byte first.
  EXPECT_EQ(Row(w, 0)[2], "01 03 00 00 00 10 44 06");
  EXPECT_EQ(Row(w, 0)[3], "读 表头 0–15（型号、保护倒计时）");
  EXPECT_EQ(Row(w, 1)[1], "接收");
  EXPECT_EQ(Row(w, 1)[3], "应答 16 个寄存器");
  EXPECT_EQ(Row(w, 1)[4], "应答");
  EXPECT_EQ(Row(w, 1)[5], "300") << "latency on the fake clock: answered at the next tick";
  EXPECT_EQ(Row(w, 4)[3], "读 状态块 31–48（通道1–9、计数、继电器）");
  EXPECT_EQ(Row(w, 5)[3], "应答 18 个寄存器");
  EXPECT_FALSE(w.TimeTip(0).empty());

  // A relay click and a silent stretch show up with their meaning.
  monitor.Click(CRovanDlg::IDC_RELAY1 + 1);
  Ticks(2);
  sim::FaultPlan silent;
  silent.silent = true;
  line.device().SetFaults(silent);
  Ticks(6);
  w.Refresh();
  // How many rows the relay click and the silence add is not fixed here, so any row may match.
  bool sawSwitch = false, sawTimeout = false;
  for (int r = 0; r < w.RowCount(); ++r) {
    sawSwitch = sawSwitch || Row(w, r)[3] == "写 继电器接通 29 = 继电器2";
    sawTimeout = sawTimeout || Row(w, r)[4] == "超时";
  }
  EXPECT_TRUE(sawSwitch);
  EXPECT_TRUE(sawTimeout);
  EXPECT_NE(w.DiagnosticsText().find("超时 1"), std::string::npos) << w.DiagnosticsText();

  // Filter: time-outs only.
  w.SetFilter(TrafficWindow::Filter::Timeout);
  // No Refresh is called: SetFilter has to redraw the table itself. The one row left is the
  // time-out counted in the diagnostics above.
  ASSERT_EQ(w.RowCount(), 1);
  EXPECT_EQ(Row(w, 0)[3], "超时（无应答）");
  w.SetFilter(TrafficWindow::Filter::All);

  // Pause freezes the table; the record goes on and shows on resume.
  const int before = w.RowCount();
  w.SetPaused(true);
  // A default plan ends the silence, so there is new traffic for the record to take while the
  // table is held.
  line.device().SetFaults(sim::FaultPlan{});
  Ticks(6);
  w.Refresh();
  EXPECT_EQ(w.RowCount(), before);
  w.SetPaused(false);
  EXPECT_GT(w.RowCount(), before);

  w.Clear();
  EXPECT_EQ(w.RowCount(), 0);
}

TEST_F(TrafficWindowTest, ExceptionsAndHintsInTheDiagnostics) {
  TrafficWindow& w = app.ShowTraffic();
  sim::FaultPlan refuse;
  // The module answers with exception code 2 from the first request on, because the fault is set
  // before the sampling starts.
  refuse.exception = 2;
  line.device().SetFaults(refuse);
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(6);
  w.Refresh();
  bool sawException = false;
  for (int r = 0; r < w.RowCount(); ++r) sawException = sawException || Row(w, r)[3] == "异常 02 非法数据地址";
  EXPECT_TRUE(sawException);
  const std::string d = w.DiagnosticsText();
  EXPECT_NE(d.find("异常码:  异常02 非法数据地址 ×"), std::string::npos) << d;
  EXPECT_NE(d.find("模块回复异常02 非法数据地址：请求的寄存器不存在"), std::string::npos) << d;
}

TEST_F(TrafficWindowTest, SavesTextAndCsv) {
  TrafficWindow& w = app.ShowTraffic();
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(3);
  const std::string dir = ::testing::TempDir();
  ASSERT_TRUE(w.Save(dir + "/traffic.csv"));
  std::ifstream csv(dir + "/traffic.csv");
  std::string header, first;
  std::getline(csv, header);
  std::getline(csv, first);
  EXPECT_EQ(header, "seq,time_ms,wall_ms,direction,bytes,meaning,outcome,latency_ms");
  // The two commas at the end are an empty outcome and latency: a request has neither. The search
  // starts at the direction because the wall-clock time before it varies.
  EXPECT_NE(first.find(",发送,01 03 00 00 00 10 44 06,读 表头 0–15（型号、保护倒计时）,,"), std::string::npos) << first;
  ASSERT_TRUE(w.Save(dir + "/traffic.txt"));
  std::stringstream text;
  text << std::ifstream(dir + "/traffic.txt").rdbuf();
  EXPECT_NE(text.str().find("应答 16 个寄存器  [应答]"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("请求 2"), std::string::npos) << "the diagnostics close the text file";
  std::string error;
  // The folder does not exist: Save must return false and put the reason in `error`, which callers
  // may leave out as above.
  EXPECT_FALSE(w.Save(dir + "/no/such/folder/x.csv", &error));
  EXPECT_NE(error.find("cannot be written"), std::string::npos);
}

TEST_F(TrafficWindowTest, OpensFromCtrlTAndKeepsOneWindow) {
  const auto shortcuts = dlg::Window(monitor)->findChildren<QShortcut*>();
  QShortcut* ctrlT = nullptr;
  for (QShortcut* s : shortcuts) {
    if (s->key() == QKeySequence(Qt::CTRL | Qt::Key_T)) ctrlT = s;
  }
  ASSERT_NE(ctrlT, nullptr);
  // Emitting the signal stands for the key press and needs no focus or event loop.
  emit ctrlT->activated();
  ASSERT_NE(app.traffic(), nullptr);
  TrafficWindow* first = app.traffic();
  first->Hide();
  emit ctrlT->activated();
  // The window was hidden, not destroyed, so the second Ctrl+T must bring back the same object.
  EXPECT_EQ(app.traffic(), first);
  EXPECT_TRUE(first->IsVisible());
  EXPECT_EQ(static_cast<QWidget*>(first->widget())->windowTitle().toStdString(), "通信记录");
}

TEST_F(TrafficWindowTest, SettingsWindowOpensItFromItsMenuToo) {
  bool shownDuringTheRun = false;
  // RunSettingsWindow hands its dialog to this callback, which plays the user and ends with
  // IDCANCEL.
  auto run = [&](SetDlg& settings) {
    settings.Create();
    EXPECT_EQ(settings.ContextMenuTexts(), (std::vector<std::string>{"通信记录", "保存配置…", "载入配置…"}));
    settings.Click(SetDlg::kTrafficCommand);
    shownDuringTheRun = app.traffic() != nullptr && app.traffic()->IsVisible();
    line.clock().Advance(300);
    settings.Timer(SetDlg::kReadTimer);  // the header's answer; the parameters read goes out
    return dlg::IDCANCEL;
  };
  SettingsOpening opening;
  opening.openTraffic = [this] { app.ShowTraffic(); };
  ASSERT_TRUE(RunSettingsWindow(app.shared(), opening, &monitor, run));
  EXPECT_TRUE(shownDuringTheRun);
  // From its opening on, the record holds the window's read sequence.
  app.traffic()->Refresh();
  ASSERT_GE(app.traffic()->RowCount(), 2);
  // The header request went out before the record began, so its answer comes first with no request
  // above it.
  EXPECT_EQ(app.traffic()->RowTexts(0)[3], "应答 16 个寄存器");
  EXPECT_EQ(app.traffic()->RowTexts(1)[3], "读 参数 16–31（通讯参数、波特率、型号名称）");
}

TEST(TrafficRecord, OldestRowsDropOffAtTheCapacity) {
  PortState port;
  LinkEngine engine(port);
  TrafficWindow w(engine, 10);
  LinkEvent e;
  e.kind = LinkEvent::Kind::Stray;
  e.bytes = {1};
  for (int i = 0; i < 25; ++i) {
    e.timeMs = static_cast<uint64_t>(i);
    w.log().OnLinkEvent(e);
    // Drawing at i = 0, 7, 14 and 21 makes the table follow a record that is already dropping
    // rows, as it is full from i = 9 on.
    if (i % 7 == 0) w.Refresh();
  }
  w.Refresh();
  EXPECT_EQ(w.RowCount(), 10);
  // Of the 25 events stamped 0 to 24, the last ten are kept: 15 to 24.
  EXPECT_EQ(w.RowTexts(0)[0], "15");
  EXPECT_EQ(w.RowTexts(9)[0], "24");
}

}  // namespace
}  // namespace vx340
