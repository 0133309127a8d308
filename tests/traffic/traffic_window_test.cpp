// The traffic window beside the monitor sampling the simulated module: rows
// appear decoded as the poll cycle runs, time-outs, exceptions and answers of
// the wrong size show as what they are, the filter, pause, clear and save
// work (saved rows carry their local date and time), and the window opens
// from the monitor's menu and Ctrl+T.
#include <gtest/gtest.h>
#include <unistd.h>

#include "shared_folder.h"

#include <QDialog>
#include <QShortcut>
#include <QWidget>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "fixed_zone.h"
#include "message_recorder.h"
#include "modbus_frames.h"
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

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each saved row carries the wall-clock date and time it was recorded at, to
// the millisecond, in local time (CSV: with its UTC offset), beside the
// monotonic time the window shows. The fake wall clock crosses midnight and
// the year between rows.
TEST_F(TrafficWindowTest, SavedRowsCarryTheirLocalDateAndTime) {
  testing::FixedZone zone;  // UTC+8
  TrafficWindow& w = app.ShowTraffic();
  int64_t wall = 1798732799900;  // 2026-12-31 23:59:59.900 +08:00
  w.log().SetWallClock([&wall] {
    const int64_t now = wall;
    wall += 150;
    return now;
  });
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(3);
  ASSERT_EQ(w.log().rows().size(), 4u);
  const std::string dir = ::testing::TempDir();

  ASSERT_TRUE(w.Save(dir + "/traffic.csv"));
  const auto csv = Lines(dir + "/traffic.csv");
  ASSERT_EQ(csv.size(), 5u);
  EXPECT_EQ(csv[0], "seq,local_time,time_ms,direction,bytes,meaning,outcome,latency_ms");
  const char* const times[] = {"2026-12-31T23:59:59.900+08:00", "2027-01-01T00:00:00.050+08:00",
                               "2027-01-01T00:00:00.200+08:00", "2027-01-01T00:00:00.350+08:00"};
  for (size_t i = 0; i < 4; ++i) {
    const std::string start = std::to_string(i + 1) + "," + times[i] + "," + std::to_string(w.log().rows()[i].timeMs) + ",";
    EXPECT_EQ(csv[i + 1].substr(0, start.size()), start) << csv[i + 1];
  }
  EXPECT_EQ(csv[1].substr(csv[1].find(",发送,")), ",发送,01 03 00 00 00 10 44 06,读 表头 0–15（型号、保护倒计时）,,");

  ASSERT_TRUE(w.Save(dir + "/traffic.txt"));
  const auto text = Lines(dir + "/traffic.txt");
  ASSERT_GE(text.size(), 7u);
  EXPECT_EQ(text[0], "时间为本地时间，UTC+08:00");
  const char* const local[] = {"2026-12-31 23:59:59.900", "2027-01-01 00:00:00.050", "2027-01-01 00:00:00.200",
                               "2027-01-01 00:00:00.350"};
  for (size_t i = 0; i < 4; ++i) {
    char monotonic[32];
    std::snprintf(monotonic, sizeof monotonic, "%10llu ms",
                  static_cast<unsigned long long>(w.log().rows()[i].timeMs));
    EXPECT_EQ(text[i + 2].substr(0, 23 + 2 + 13), std::string(local[i]) + "  " + monotonic) << text[i + 2];
  }
  EXPECT_NE(text[3].find("应答 16 个寄存器  [应答]"), std::string::npos) << text[3];
  EXPECT_NE(text[7].find("请求 2"), std::string::npos) << "the diagnostics close the text file";
  w.Refresh();
  EXPECT_EQ(w.TimeTip(0), "2026-12-31 23:59:59.900") << "the time column's tip";

  std::string error;
  EXPECT_FALSE(w.Save(dir + "/no/such/folder/x.csv", &error));
  EXPECT_NE(error.find("/no/such/folder/x.csv：无法写入"), std::string::npos) << error;
}

// A maintenance command's frames as the window's record holds them, saved
// into a folder everyone can write to, where another user has planted the
// old writer's temporary name and the target itself as links to a file of
// the victim's: the saved files hide the value, and the victim's file is
// untouched.
TEST_F(TrafficWindowTest, SavedFilesHideTheUnlockValueAndFollowNoPlantedLink) {
  TrafficWindow& w = app.ShowTraffic();
  RequestFrame unlock;
  BuildWriteRequest(unlock, 1, 0, 0xD431);
  const std::vector<uint8_t> req(unlock.bytes.begin(), unlock.bytes.end());
  std::vector<uint8_t> otherEcho = req;
  otherEcho[5] ^= 1;
  const auto event = [](LinkEvent::Kind kind, uint64_t t, std::vector<uint8_t> bytes, std::vector<uint8_t> request) {
    LinkEvent e;
    e.kind = kind;
    e.timeMs = t;
    e.bytes = std::move(bytes);
    e.request = std::move(request);
    e.latencyMs = kind == LinkEvent::Kind::Answer ? 12 : -1;
    return e;
  };
  w.log().OnLinkEvent(event(LinkEvent::Kind::Request, 100, req, {}));
  w.log().OnLinkEvent(event(LinkEvent::Kind::Answer, 112, req, req));
  w.log().OnLinkEvent(event(LinkEvent::Kind::Request, 200, req, {}));
  w.log().OnLinkEvent(event(LinkEvent::Kind::Answer, 212, otherEcho, req));
  w.log().OnLinkEvent(event(LinkEvent::Kind::Stray, 300, req, {}));
  ASSERT_EQ(w.log().rows().size(), 5u);

  testing::TestFolder dir("vx340-traffic");
  const std::string shared = dir.SharedFolder();
  const std::string victim = dir.File("victim.txt");
  testing::WriteText(victim, "the victim's notes\n", 0644);
  for (const char* name : {"traffic.csv", "traffic.txt"}) {
    SCOPED_TRACE(name);
    const std::string path = shared + "/" + name;
    for (const std::string& planted : {path, path + ".part", path + ".tmp"}) {
      ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    }
    std::string error;
    ASSERT_TRUE(w.Save(path, &error)) << error;
    EXPECT_EQ(testing::ReadText(victim), "the victim's notes\n");
    const std::string saved = testing::ReadText(path);
    EXPECT_EQ(saved.find("D4 31"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("D4 30"), std::string::npos) << saved;
    size_t hidden = 0;
    for (size_t at = saved.find("01 06 00 00 ** ** ** **"); at != std::string::npos;
         at = saved.find("01 06 00 00 ** ** ** **", at + 1)) {
      ++hidden;
    }
    EXPECT_EQ(hidden, 5u) << saved;
  }
}

// A module that sends 16 of the 18 status registers, cuts an answer short
// or answers with another function code: the rows, the filter, the counts
// and the hints name each as what it is and never as an answer.
TEST_F(TrafficWindowTest, AnswersThatDoNotFitAreNamedAsWhatTheyAre) {
  using testing::Bytes;
  int hooked = 0;
  line.SetAnswerHook([&](size_t, const Bytes& request, Bytes answer) {
    if (answer.size() != 41 || request[3] != 31) return answer;  // only the status block's
    switch (hooked++ % 3) {
      case 0: {
        Bytes sixteen(answer.begin(), answer.begin() + 3 + 32);
        sixteen[2] = 32;
        return testing::WithCrc(sixteen);
      }
      case 1: answer.resize(20); return answer;
      default: {
        Bytes other(answer.begin(), answer.end() - 2);
        other[1] = 4;
        return testing::WithCrc(other);
      }
    }
  });
  TrafficWindow& w = app.ShowTraffic();
  monitor.Click(CRovanDlg::IDC_START);
  // Header, rules, then six status answers (a cut-off one ends a tick late).
  auto statusAnswers = [&] {
    return std::count_if(w.log().rows().begin(), w.log().rows().end(), [](const TrafficRow& r) {
      return r.direction == TrafficDirection::Received && r.request.size() == 8 && r.request[3] == 31;
    });
  };
  for (int i = 0; i < 40 && statusAnswers() < 6; ++i) Ticks(1);
  w.Refresh();
  std::vector<std::vector<std::string>> status;
  for (int r = 0; r < w.RowCount(); ++r) {
    if (r > 0 && Row(w, r)[1] == "接收" && Row(w, r - 1)[3].rfind("读 状态块", 0) == 0) status.push_back(Row(w, r));
  }
  ASSERT_EQ(status.size(), 6u);
  const std::pair<std::string, std::string> expected[] = {
      {"长度不符：16 个寄存器（请求 18 个）", "长度不符"},
      {"不完整：20 字节，应为 41", "不完整"},
      {"功能码不符：读输入寄存器（请求读保持寄存器）", "功能码不符"},
  };
  for (size_t i = 0; i < status.size(); ++i) {
    EXPECT_EQ(status[i][3], expected[i % 3].first) << i;
    EXPECT_EQ(status[i][4], expected[i % 3].second) << i;
  }

  // "应答" shows the header and rules answers only.
  w.SetFilter(TrafficWindow::Filter::Answered);
  EXPECT_EQ(w.RowCount(), 2);
  w.SetFilter(TrafficWindow::Filter::WrongSize);
  EXPECT_EQ(w.RowCount(), 2);
  w.SetFilter(TrafficWindow::Filter::All);

  const std::string d = w.DiagnosticsText();
  EXPECT_NE(d.find("应答 2   超时 0"), std::string::npos) << d;
  EXPECT_NE(d.find("长度不符 2   不完整 2   功能码不符 2"), std::string::npos) << d;
  EXPECT_NE(d.find("长度不符 2 次：读 18 个寄存器，模块回了 16 个寄存器：型号或固件与本程序不符？"), std::string::npos) << d;
  EXPECT_NE(d.find("帧不完整或无效：检查波特率和校验，或线路干扰"), std::string::npos) << d;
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
