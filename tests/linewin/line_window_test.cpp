// The line window ("总线监视") on real widgets, offscreen, against simulated
// modules sharing one line (sim::BusLine, wire time on a fake clock): the
// table fills, a silent module goes offline alone, a relay command asks and
// then goes out before the next poll, the recording holds every module's
// samples with their address, and the window and the monitor never sample
// the line at the same time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "finder/finder_window.h"
#include "linewin/line_window.h"
#include "message_recorder.h"
#include "monitor/rovan_dlg.h"
#include "poller/line_budget.h"
#include "record/recording.h"
#include "sim/bus_line.h"
#include "trend/trend_window.h"

namespace vx340 {
namespace {

std::unique_ptr<sim::BusLine> Bus(unsigned modules) {
  std::vector<sim::DeviceConfig> configs;
  for (unsigned a = 1; a <= modules; ++a) {
    sim::DeviceConfig c;
    c.address = a;
    c.seed = a;
    c.modelName = "VX340-" + std::to_string(a);
    configs.push_back(c);
  }
  return std::make_unique<sim::BusLine>(configs);
}

// A real click: through the window, as the platform delivers it.
void UserClick(QWidget* w, Qt::MouseButton button = Qt::LeftButton, QPoint at = {}) {
  QWidget* top = w->window();
  if (at.isNull()) at = w->rect().center();
  QTest::mouseClick(top->windowHandle(), button, {}, w->mapTo(top, at));
}
void UserKey(QWidget* top, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  top->activateWindow();
  QApplication::setActiveWindow(top);
  QTest::keyClick(top->windowHandle(), key, modifiers);
}
// Replaces the text of a field as a person does: click, select all, type.
void UserType(QLineEdit* field, const QString& text) {
  UserClick(field);
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Delete);
  QTest::keyClicks(field, text);
}

QPushButton* ButtonNamed(QWidget* window, const char* text) {
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (b->text() == QString::fromUtf8(text)) return b;
  }
  return nullptr;
}

class LineWindowTest : public ::testing::Test {
 protected:
  explicit LineWindowTest(unsigned modules = 10) : app(Bus(modules)) {
    bus = static_cast<sim::BusLine*>(&app.line());
    app.shared().engine.SetClock([this] { return bus->NowMs(); });
    app.Wire(monitor);
    monitor.Create();
    dlg::Window(monitor)->show();
    // The monitor's line: COM2 at 9600, no parity.
    monitor.SelectLine(1, 3, 0, 1);
  }
  ~LineWindowTest() override {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // "总线监视…" from the monitor's keyboard shortcut (the context menu's item).
  LineWindow& Open() {
    UserKey(dlg::Window(monitor), Qt::Key_L, Qt::ControlModifier);
    EXPECT_NE(app.lineWindow(), nullptr) << "Ctrl+L opened no line window";
    window = static_cast<QWidget*>(app.lineWindow()->widget());
    table = static_cast<QTableWidget*>(app.lineWindow()->table());
    return *app.lineWindow();
  }
  void StartWith(const char* addresses) {
    UserType(window->findChild<QLineEdit*>("addresses"), QString::fromUtf8(addresses));
    UserClick(window->findChild<QPushButton*>("start"));
  }
  // The event loop's work while `ms` of line time pass: the line moves,
  // the engine's waker and the window's timer pump.
  void Run(uint64_t ms) {
    const uint64_t until = bus->NowMs() + ms;
    while (bus->NowMs() < until) {
      bus->Advance(500'000);
      app.shared().engine.Pump();
      app.lineWindow()->Drive();
    }
  }
  // The frames written since `from`: address, function, register.
  struct Frame {
    unsigned address, function, reg, value;
  };
  std::vector<Frame> FramesSince(size_t from) const {
    std::vector<Frame> frames;
    const auto& w = bus->written();
    for (size_t i = from; i < w.size(); ++i) {
      const auto& b = w[i].bytes;
      if (b.size() >= 6) frames.push_back({b[0], b[1], unsigned(b[2] << 8 | b[3]), unsigned(b[4] << 8 | b[5])});
    }
    return frames;
  }
  std::string TempPath() {
    char name[] = "/tmp/vx340-line-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    ::unlink(name);
    path_ = std::string(name) + ".csv";
    return path_;
  }
  bool Said(const std::string& text) const {
    for (const auto& b : boxes.boxes) {
      if (b.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::MessageRecorder boxes;
  CRovanApp app;
  CRovanDlg monitor{app.shared()};
  sim::BusLine* bus = nullptr;
  QWidget* window = nullptr;
  QTableWidget* table = nullptr;
  std::string path_;
};

TEST_F(LineWindowTest, TableFillsWithEveryModuleAndASilentOneGoesOfflineAlone) {
  LineWindow& w = Open();
  EXPECT_EQ(window->windowTitle().toStdString(), "总线监视");
  bus->SetSilent(7, true);
  StartWith("1-10");
  ASSERT_TRUE(w.running()) << (boxes.boxes.empty() ? "" : boxes.boxes.back().text);
  Run(8000);
  ASSERT_EQ(w.RowCount(), 10);
  for (int row = 0; row < 10; ++row) {
    const auto cells = w.RowTexts(row);
    const unsigned address = static_cast<unsigned>(row + 1);
    EXPECT_EQ(cells[0], std::to_string(address));
    if (address == 7) {
      EXPECT_EQ(cells[1], "-") << "a silent module has no name";
      EXPECT_EQ(cells[2], "离线");
      EXPECT_EQ(cells[3], "-");
      EXPECT_NE(cells[15], "0") << "its time-outs are counted";
      continue;
    }
    EXPECT_EQ(cells[1], "VX340-" + std::to_string(address));
    EXPECT_EQ(cells[2], "正常") << "module " << address;
    for (int c = 3; c <= 12; ++c) EXPECT_NE(cells[static_cast<size_t>(c)], "-") << "module " << address << " col " << c;
    EXPECT_EQ(cells[13].size(), 7u) << cells[13];  // "1 0 0 1": relays 1 to 4
    EXPECT_EQ(cells[15], "0");
  }
  // The budget of the ten modules and the cycle as measured.
  EXPECT_EQ(w.BudgetLine(), poller::BudgetText(w.poller()->budget()));
  EXPECT_NE(w.BudgetLine().find("10 个模块，9600 波特"), std::string::npos) << w.BudgetLine();
  EXPECT_NE(w.CycleLine().find("实测周期：上次 1"), std::string::npos) << w.CycleLine();
  // At most four redraws a line second, however many samples came.
  EXPECT_LE(w.redrawCount(), 8 * 4 + 2);
  EXPECT_GE(w.redrawCount(), 8);

  // Stopped: the port is free again and nothing changes, nothing is redrawn.
  UserClick(window->findChild<QPushButton*>("start"));
  EXPECT_FALSE(w.running());
  EXPECT_EQ(app.shared().port.isOpen, 0);
  const int redraws = w.redrawCount();
  const size_t written = bus->written().size();
  Run(3000);
  EXPECT_EQ(w.redrawCount(), redraws);
  EXPECT_EQ(bus->written().size(), written);
  EXPECT_EQ(w.RowCount(), 10) << "the table stays after a stop";
}

TEST_F(LineWindowTest, RelayCommandAsksFirstThenGoesOutBeforeTheNextPoll) {
  LineWindow& w = Open();
  StartWith("1-3");
  Run(2500);
  ASSERT_EQ(w.RowCount(), 3);
  QWidget* question = ButtonNamed(window, "发送")->parentWidget();
  auto relayItem = [&](const char* text) {
    // Right click on module 2's row, then the menu item by a click.
    const QRect cell = table->visualItemRect(table->item(1, 0));
    UserClick(table->viewport(), Qt::RightButton, cell.center());
    QMenu* menu = nullptr;
    for (QMenu* m : window->findChildren<QMenu*>()) {
      if (m->isVisible()) menu = m;
    }
    ASSERT_NE(menu, nullptr) << "no menu on a right click";
    QAction* action = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->text() == QString::fromUtf8(text)) action = a;
    }
    ASSERT_NE(action, nullptr) << text;
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    ASSERT_TRUE(question->isVisible()) << "no question before the command";
  };

  // Asked and cancelled: nothing goes out, polling went on meanwhile.
  relayItem("继电器 1 断开");
  const QString asked = question->findChild<QLabel*>()->text();
  EXPECT_EQ(asked.toStdString(), "向地址 2 发送：继电器 1 断开？");
  size_t from = bus->written().size();
  Run(2000);
  EXPECT_GT(bus->written().size(), from + 3) << "the poller stopped while the question was up";
  UserClick(ButtonNamed(window, "取消"));
  EXPECT_FALSE(question->isVisible());
  Run(500);
  for (const Frame& f : FramesSince(from)) EXPECT_EQ(f.function, 3u) << "a command went out unasked";

  // Asked and sent: the write is the next frame on the line.
  relayItem("继电器 3 接通");
  Run(700);  // polls go on while the question is shown
  from = bus->written().size();
  UserClick(ButtonNamed(window, "发送"));
  EXPECT_FALSE(question->isVisible());
  Run(2500);
  const auto frames = FramesSince(from);
  ASSERT_GE(frames.size(), 2u);
  // A poll already on the line at the click was written before it and ends
  // first; the command is the next request written.
  const Frame& command = frames[0];
  EXPECT_EQ(command.address, 2u);
  EXPECT_EQ(command.function, 6u);
  EXPECT_EQ(command.reg, 29u);
  EXPECT_EQ(command.value, 4u);
  EXPECT_EQ(w.StatusLine(), "地址 2 继电器 3 接通：已确认");
  for (size_t i = 1; i < frames.size(); ++i) {
    if (&frames[i] != &command) {
      EXPECT_EQ(frames[i].function, 3u) << "one command, sent once";
    }
  }
}

TEST_F(LineWindowTest, RecordingHasOneRowPerModuleSampleWithItsAddress) {
  LineWindow& w = Open();
  const std::string path = TempPath();
  w.chooseRecordFile = [&path] { return path; };
  UserClick(window->findChild<QPushButton*>("record"));
  ASSERT_TRUE(w.recording());
  StartWith("1-3");
  Run(2500);
  // Its rows go on without values: a gap, never zeros.
  bus->SetSilent(2, true);
  Run(3000);
  std::vector<poller::ModuleModel> models = w.poller()->Snapshot();
  UserClick(window->findChild<QPushButton*>("start"));
  UserClick(window->findChild<QPushButton*>("record"));
  EXPECT_FALSE(w.recording());

  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ReadRecordingFile(path, read, &error)) << error;
  EXPECT_TRUE(read.hasAddress);
  EXPECT_EQ(read.addresses(), (std::vector<unsigned>{1, 2, 3}));
  uint64_t total = 0;
  for (const auto& m : models) {
    total += m.samples;
    const RecordingRead one = read.OnlyModule(m.address);
    EXPECT_EQ(one.samples.size(), m.samples) << "module " << m.address;
    size_t withValues = 0;
    for (const StatusSample& s : one.samples) {
      EXPECT_EQ(s.address, m.address);
      EXPECT_EQ(s.status.has_value(), s.outcome == LinkOutcome::Answered);
      withValues += s.status.has_value() ? 1 : 0;
    }
    if (m.address == 2) {
      EXPECT_GT(withValues, 0u);
      EXPECT_LT(withValues, one.samples.size()) << "no time-out rows for the silent module";
    } else {
      EXPECT_EQ(withValues, one.samples.size());
    }
  }
  EXPECT_EQ(read.samples.size(), total);
  EXPECT_GE(total, 10u);
}

TEST_F(LineWindowTest, MonitorAndLineWindowNeverSampleTogether) {
  LineWindow& w = Open();
  StartWith("1-2");
  ASSERT_TRUE(w.running());
  Run(500);
  UserClick(ButtonNamed(dlg::Window(monitor), "开始采样"));
  EXPECT_FALSE(monitor.sampling());
  EXPECT_TRUE(Said("串口正在被总线监视使用，请先停止总线监视再开始采样。"));
  UserClick(ButtonNamed(dlg::Window(monitor), "设置参数"));
  EXPECT_TRUE(Said("串口正在被总线监视使用，请先停止总线监视再设置参数。"));
  EXPECT_TRUE(w.running()) << "the monitor took the line";

  UserClick(window->findChild<QPushButton*>("start"));
  ASSERT_FALSE(w.running());
  UserClick(ButtonNamed(dlg::Window(monitor), "开始采样"));
  ASSERT_TRUE(monitor.sampling());
  boxes.boxes.clear();
  UserClick(window->findChild<QPushButton*>("start"));
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(Said("主窗口正在采样：请先停止采样，再开始总线监视。"));
}

TEST_F(LineWindowTest, BadAddressListIsRefusedWithItsReason) {
  Open();
  for (const char* text : {"", "0", "9-3", "1,1", "1-300"}) {
    boxes.boxes.clear();
    StartWith(text);
    EXPECT_FALSE(app.lineWindow()->running()) << text;
    ASSERT_FALSE(boxes.boxes.empty()) << text;
    EXPECT_EQ(boxes.boxes.back().text.rfind("地址列表无效：", 0), 0u) << boxes.boxes.back().text;
    EXPECT_EQ(app.shared().port.isOpen, 0) << text;
  }
}

TEST_F(LineWindowTest, ActivatingARowOpensThatModulesTrend) {
  LineWindow& w = Open();
  StartWith("1-3");
  Run(3000);
  const QRect cell = table->visualItemRect(table->item(2, 0));
  QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, table->viewport()->mapTo(window, cell.center()));
  TrendWindow* trend = w.trend(3);
  ASSERT_NE(trend, nullptr) << "a double click opened no trend";
  EXPECT_TRUE(trend->IsVisible());
  EXPECT_NE(trend->Title().find("3"), std::string::npos) << trend->Title();
  EXPECT_EQ(w.trend(1), nullptr);
  const size_t before = trend->data().size();
  EXPECT_EQ(before, w.poller()->Find(3)->samples);
  Run(2000);
  EXPECT_EQ(trend->data().size(), w.poller()->Find(3)->samples) << "only module 3's samples";
  EXPECT_GT(trend->data().size(), before);

  // While it is open, the trend follows the selected row.
  UserClick(table->viewport(), Qt::LeftButton, table->visualItemRect(table->item(0, 3)).center());
  ASSERT_NE(w.trend(1), nullptr) << "selecting another row left the trend on module 3";
  EXPECT_TRUE(w.trend(1)->IsVisible());
  EXPECT_FALSE(trend->IsVisible());
  EXPECT_EQ(w.trend(1)->data().size(), w.poller()->Find(1)->samples);
}

class FinderToLineTest : public LineWindowTest {
 protected:
  FinderToLineTest() : LineWindowTest(4) {}
};

TEST_F(FinderToLineTest, FindsGoToTheLineWindowAtTheirLine) {
  FinderWindow& finder = app.ShowFinder(monitor);
  finder.SetAddressRange(1, 6);
  auto* fw = static_cast<QWidget*>(finder.widget());
  QPushButton* monitorFinds = fw->findChild<QPushButton*>("monitorFinds");
  ASSERT_NE(monitorFinds, nullptr);
  EXPECT_FALSE(monitorFinds->isEnabled()) << "nothing found yet";
  UserClick(ButtonNamed(fw, "开始查找"));
  ASSERT_TRUE(finder.running());
  EXPECT_FALSE(monitorFinds->isEnabled()) << "enabled while the scan runs";
  // The line window does not take the line from under the search.
  LineWindow& early = Open();
  UserClick(window->findChild<QPushButton*>("start"));
  EXPECT_FALSE(early.running());
  EXPECT_TRUE(Said("串口正在使用中，请等查找模块结束后再开始总线监视。"));
  EXPECT_TRUE(finder.running());
  for (int i = 0; i < 200000 && finder.running(); ++i) {
    bus->Advance(1'000'000);
    app.shared().engine.Pump();
  }
  ASSERT_FALSE(finder.running());
  ASSERT_EQ(finder.Finds().size(), 4u);
  ASSERT_TRUE(monitorFinds->isEnabled());
  UserClick(monitorFinds);
  ASSERT_NE(app.lineWindow(), nullptr);
  window = static_cast<QWidget*>(app.lineWindow()->widget());
  EXPECT_EQ(window->findChild<QLineEdit*>("addresses")->text().toStdString(), "1,2,3,4");
  UserClick(window->findChild<QPushButton*>("start"));
  ASSERT_TRUE(app.lineWindow()->running());
  Run(2000);
  EXPECT_EQ(app.lineWindow()->RowCount(), 4);
  EXPECT_EQ(app.lineWindow()->RowTexts(3)[2], "正常");
}

}  // namespace
}  // namespace vx340
