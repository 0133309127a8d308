// The module finder against several simulated modules on one line: what it
// finds at which settings, stopping, a port in use, bad choices, and a find
// taken over into the main window's lists.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "dialog/dialog.h"
#include "finder/finder_window.h"
#include "link/port.h"
#include "monitor/rovan_dlg.h"
#include "sim/device.h"
#include "sim/sim_line.h"

namespace vx340 {
namespace {

// Modules on one line, each behind its own simulated line on a shared clock:
// every request reaches all of them, and a module answers only at its own
// address and line settings.
class SimBusLine : public SerialLine {
 public:
  explicit SimBusLine(const std::vector<sim::DeviceConfig>& modules) {
    for (const sim::DeviceConfig& c : modules) {
      devices_.push_back(std::make_unique<sim::Device>(c));
      lines_.push_back(std::make_unique<sim::SimLine>(*devices_.back(), clock_));
    }
  }
  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override {
    ++opens;
    OpenResult first;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const OpenResult r = lines_[i]->Open(portIndex, baud, parityIndex);
      if (i == 0) first = r;
    }
    return first;
  }
  void Close() override {
    for (auto& l : lines_) l->Close();
  }
  void SetLineOptions(const LineOptions& options) override {
    for (auto& l : lines_) l->SetLineOptions(options);
  }
  LineOptions lineOptions() const override { return lines_.front()->lineOptions(); }
  int Write(const uint8_t* bytes, size_t count) override {
    ++writes;
    int error = 0;
    for (auto& l : lines_) {
      const int e = l->Write(bytes, count);
      if (error == 0) error = e;
    }
    return error;
  }
  void Purge(PurgeSide side) override {
    for (auto& l : lines_) l->Purge(side);
  }
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) override {
    for (auto& l : lines_) {
      if (l->pendingBytes() > 0) return l->Read(buffer, max, limits);
    }
    return 0;
  }
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override {
    for (auto& l : lines_) {
      const LineRead r = l->ReadAvailable(buffer, max);
      if (r.count > 0 || r.lostError != 0) return r;
    }
    return {};
  }
  void WaitReadable(int timeoutMs) override {
    for (auto& l : lines_) {
      if (l->pendingBytes() > 0) return;
    }
    clock_.Advance(static_cast<uint64_t>(timeoutMs));
  }

  sim::FakeClock& clock() { return clock_; }
  sim::Device& device(size_t i) { return *devices_[i]; }
  sim::SimLine& line(size_t i) { return *lines_[i]; }
  int opens = 0;
  int writes = 0;

 private:
  sim::FakeClock clock_;
  std::vector<std::unique_ptr<sim::Device>> devices_;
  std::vector<std::unique_ptr<sim::SimLine>> lines_;
};

sim::DeviceConfig Module(unsigned address, int baudIndex, int parityIndex, const char* name) {
  sim::DeviceConfig c;
  c.address = address;
  c.baudIndex = baudIndex;
  c.parityIndex = parityIndex;
  c.modelName = name;
  return c;
}

class FinderTest : public ::testing::Test {
 protected:
  FinderTest()
      : bus({Module(3, 3, 0, "VX340-A"), Module(5, 5, 2, "VX340-B"), Module(12, 3, 0, "VX340-C"),
             Module(2, 8, 0, "VX340-D")}) {
    shared.port.line = &bus;
    shared.engine.SetClock([this] { return bus.clock().nowMs; });
    previous_ = dlg::SetMessageBoxHandler([this](const std::string& text, const std::string&, dlg::MessageKind) {
      boxes.push_back(text);
      return dlg::IDOK;
    });
    finder = std::make_unique<FinderWindow>(shared);
    finder->SetCurrent(1, 3, 0);  // COM2, 9600, no parity
    finder->SetAddressRange(1, 16);
  }
  ~FinderTest() override {
    finder.reset();
    dlg::SetMessageBoxHandler(std::move(previous_));
  }

  // What the event loop does while a scan runs: the engine sees time pass
  // and ends each probe by its answer or its time-out.
  void RunScan(int limit = 100000) {
    for (int i = 0; i < limit && finder->running(); ++i) {
      bus.clock().Advance(2);
      shared.engine.Pump();
    }
    ASSERT_FALSE(finder->running());
  }

  std::vector<std::vector<std::string>> Table() const {
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < finder->RowCount(); ++r) rows.push_back(finder->RowTexts(r));
    return rows;
  }

  SimBusLine bus;
  SharedState shared;
  std::unique_ptr<FinderWindow> finder;
  std::vector<std::string> boxes;

 private:
  dlg::MessageBoxHandler previous_;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(FinderTest, FindsTheModulesAtTheSettingsItIsGiven) {
  // Every simulated module has the same model number.
  const std::string n = std::to_string(bus.device(0).Register(0));
  const struct {
    const char* name;
    FinderWindow::BaudChoice baud;
    const char* list;
    FinderWindow::ParityChoice parity;
    bool firstOnly;
    Rows rows;
  } cases[] = {
      {"current settings", FinderWindow::BaudChoice::Current, "", FinderWindow::ParityChoice::Current, false,
       {{"3", "9600", "无", "VX340-A", n}, {"12", "9600", "无", "VX340-C", n}}},
      {"a list, every parity", FinderWindow::BaudChoice::List, "19200, 9600", FinderWindow::ParityChoice::All, false,
       {{"3", "9600", "无", "VX340-A", n},
        {"12", "9600", "无", "VX340-C", n},
        {"5", "19200", "偶校验", "VX340-B", n}}},
      {"every rate, no parity", FinderWindow::BaudChoice::All, "", FinderWindow::ParityChoice::Current, false,
       {{"3", "9600", "无", "VX340-A", n},
        {"12", "9600", "无", "VX340-C", n},
        {"2", "115200", "无", "VX340-D", n}}},
      {"stop at the first", FinderWindow::BaudChoice::List, "9600", FinderWindow::ParityChoice::All, true,
       {{"3", "9600", "无", "VX340-A", n}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finder->SetBaudChoice(c.baud);
    finder->SetBaudList(c.list);
    finder->SetParityChoice(c.parity);
    finder->SetFirstOnly(c.firstOnly);
    ASSERT_TRUE(finder->Start());
    EXPECT_EQ(finder->StartText(), "停止");
    RunScan();
    EXPECT_EQ(Table(), c.rows);
    EXPECT_EQ(finder->StartText(), "开始查找");
    EXPECT_EQ(finder->ProgressPercent(), c.firstOnly ? finder->ProgressPercent() : 100);
    EXPECT_NE(finder->StatusText().find("找到 " + std::to_string(c.rows.size()) + " 个模块"), std::string::npos)
        << finder->StatusText();
    // The scan gives the port back.
    EXPECT_EQ(shared.port.isOpen, 0);
    EXPECT_FALSE(shared.engine.busy());
    EXPECT_EQ(bus.line(0).lastOpen().portIndex, 1);
    EXPECT_TRUE(boxes.empty());
  }
}

// The finder opens with the window program's line options: a module at two
// stop bits is found only on a line at two (VX340_STOP_BITS=2), where a
// module at one, which takes the second stop bit for idle line, is found too.
TEST(FinderStopBits, SearchesAtTheLinesStopBits) {
  sim::DeviceConfig twoStopBits = Module(4, 3, 0, "VX340-8N2");
  twoStopBits.stopBits = 2;
  SimBusLine bus({Module(3, 3, 0, "VX340-8N1"), twoStopBits});
  SharedState shared;
  shared.port.line = &bus;
  shared.engine.SetClock([&bus] { return bus.clock().nowMs; });
  FinderWindow finder(shared);
  finder.SetCurrent(0, 3, 0);
  finder.SetAddressRange(1, 8);
  const std::string n = std::to_string(bus.device(0).Register(0));
  for (const int bits : {1, 2}) {
    SCOPED_TRACE(bits);
    LineOptions options;
    options.stopBits = bits;
    bus.SetLineOptions(options);
    ASSERT_TRUE(finder.Start());
    for (int i = 0; i < 100000 && finder.running(); ++i) {
      bus.clock().Advance(2);
      shared.engine.Pump();
    }
    ASSERT_FALSE(finder.running());
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < finder.RowCount(); ++r) rows.push_back(finder.RowTexts(r));
    if (bits == 1) {
      EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"3", "9600", "无", "VX340-8N1", n}}));
    } else {
      EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"3", "9600", "无", "VX340-8N1", n},
                                                             {"4", "9600", "无", "VX340-8N2", n}}));
    }
    EXPECT_EQ(bus.line(1).lastOpen().stopBits, bits);
  }
}

// "彻底扫描（较慢）", ticked with the mouse: every probe of an empty range
// waits its 650 ms (slaves that swallow the frame after a request for
// another address need it); unticked, a search that finds nothing says the
// option exists.
TEST_F(FinderTest, TheThoroughBoxGivesEachProbeItsPause) {
  auto* window = static_cast<QWidget*>(finder->widget());
  finder->Show();
  auto* box = window->findChild<QCheckBox*>("thorough");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "彻底扫描（较慢）");
  QPushButton* start = nullptr;
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (b->text() == QString::fromUtf8("开始查找")) start = b;
  }
  ASSERT_NE(start, nullptr);
  finder->SetAddressRange(20, 23);  // nobody there
  const struct {
    bool tick;
    bool slow;
    bool hint;
  } cases[] = {{false, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick);
    if (box->isChecked() != c.tick) QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
    ASSERT_EQ(box->isChecked(), c.tick);
    const uint64_t began = bus.clock().nowMs;
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(finder->running());
    RunScan();
    const uint64_t tookMs = bus.clock().nowMs - began;
    EXPECT_EQ(tookMs >= 4 * 650, c.slow) << tookMs;
    EXPECT_EQ(finder->StatusText().find("彻底扫描") != std::string::npos, c.hint) << finder->StatusText();
  }
}

// Behind an adapter that hears itself: the scan runs with the finder's own
// echo choice and gives the line its setting back when it ends.
TEST_F(FinderTest, ScansThroughAnEchoingLine) {
  const std::string n = std::to_string(bus.device(0).Register(0));
  bus.line(0).SetEcho(true);
  shared.port.echo = EchoMode::Off;  // the windows' setting (VX340_ECHO=off)
  for (const EchoMode mode : {EchoMode::Auto, EchoMode::On}) {
    SCOPED_TRACE(EchoModeName(mode));
    finder->SetEcho(mode);
    ASSERT_TRUE(finder->Start());
    RunScan();
    EXPECT_EQ(Table(), (Rows{{"3", "9600", "无", "VX340-A", n}, {"12", "9600", "无", "VX340-C", n}}));
    EXPECT_EQ(shared.port.echo, EchoMode::Off);
  }
}

// Stopping gives up the probe on the line at once; what was found stays.
TEST_F(FinderTest, StopKeepsTheFindsAndFreesThePort) {
  finder->SetBaudChoice(FinderWindow::BaudChoice::All);
  finder->SetParityChoice(FinderWindow::ParityChoice::All);
  ASSERT_TRUE(finder->Start());
  for (int i = 0; i < 100000 && finder->RowCount() < 2; ++i) {
    bus.clock().Advance(2);
    shared.engine.Pump();
  }
  ASSERT_EQ(finder->RowCount(), 2);
  EXPECT_LT(finder->ProgressPercent(), 100);
  finder->Stop();
  EXPECT_FALSE(finder->running());
  EXPECT_FALSE(shared.engine.busy());
  EXPECT_EQ(shared.port.isOpen, 0);
  EXPECT_EQ(finder->RowCount(), 2);
  EXPECT_EQ(finder->StatusText().rfind("已停止", 0), 0u) << finder->StatusText();
  // Nothing more goes out.
  const int writes = bus.writes;
  bus.clock().Advance(5000);
  shared.engine.Pump();
  EXPECT_EQ(bus.writes, writes);
}

// A scan must not take the line from the monitor, and choices that make no
// plan are refused before anything is opened.
TEST_F(FinderTest, RefusesAPortInUseAndChoicesThatMakeNoPlan) {
  const struct {
    const char* name;
    std::function<void()> set;
    const char* box;
  } cases[] = {
      {"port in use",
       [this] { ASSERT_TRUE(OpenPort(shared.port, 0, 9600, 0).ok); },
       "串口正在使用中，请先停止采样再查找模块。"},
      {"range upside down", [this] { finder->SetAddressRange(20, 10); }, "地址范围无效：起始地址大于结束地址。"},
      {"rate not in the table",
       [this] {
         finder->SetBaudChoice(FinderWindow::BaudChoice::List);
         finder->SetBaudList("9600,12345");
       },
       "波特率列表无效：请填写以逗号分隔的波特率，例如 9600,19200。"},
      {"empty list",
       [this] {
         finder->SetBaudChoice(FinderWindow::BaudChoice::List);
         finder->SetBaudList(" , ");
       },
       "波特率列表无效：请填写以逗号分隔的波特率，例如 9600,19200。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosePort(shared.port);
    finder->SetAddressRange(1, 16);
    finder->SetBaudChoice(FinderWindow::BaudChoice::Current);
    boxes.clear();
    const int opens = bus.opens;
    const int writes = bus.writes;
    c.set();
    EXPECT_FALSE(finder->Start());
    EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    EXPECT_FALSE(finder->running());
    EXPECT_EQ(bus.writes, writes);
    if (std::string(c.name) != "port in use") { EXPECT_EQ(bus.opens, opens); }
  }
}

TEST_F(FinderTest, RefusesSeveralLineSettingsOnAPortBoundToTcp) {
  const char* const refused[] = {"tcp://192.0.2.7:4001", "modbus-tcp://192.0.2.7:502"};
  for (const char* address : refused) {
    SCOPED_TRACE(address);
    ASSERT_EQ(setenv("VX340_COM2", address, 1), 0);
    boxes.clear();
    const int opens = bus.opens;
    finder->SetBaudChoice(FinderWindow::BaudChoice::List);
    finder->SetBaudList("9600,19200");
    finder->SetParityChoice(FinderWindow::ParityChoice::Current);
    EXPECT_FALSE(finder->Start());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "COM2 连接的是网络地址 " + std::string(address) +
                            "，无法设置远端串口的波特率和校验：请只选一个波特率和一种校验。");
    finder->SetBaudChoice(FinderWindow::BaudChoice::Current);
    finder->SetParityChoice(FinderWindow::ParityChoice::All);
    EXPECT_FALSE(finder->Start());
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(finder->running());
    EXPECT_EQ(bus.opens, opens);
    // One setting is scanned.
    finder->SetParityChoice(FinderWindow::ParityChoice::Current);
    EXPECT_TRUE(finder->Start());
    RunScan();
    EXPECT_EQ(boxes.size(), 2u);
  }
  // rfc2217:// sets the remote line's rate and parity: every setting is tried.
  ASSERT_EQ(setenv("VX340_COM2", "rfc2217://192.0.2.7:4001", 1), 0);
  boxes.clear();
  finder->SetBaudChoice(FinderWindow::BaudChoice::List);
  finder->SetBaudList("9600,19200");
  EXPECT_TRUE(finder->Start());
  RunScan();
  EXPECT_TRUE(boxes.empty());
  ASSERT_EQ(unsetenv("VX340_COM2"), 0);
}

// The picture the documentation shows (written into the build folder; it
// is committed as docs/finder.png): a finished scan over a list of rates
// and every parity, the first find chosen.
TEST_F(FinderTest, Screenshot) {
  finder->SetAddressRange(1, 16);
  finder->SetBaudChoice(FinderWindow::BaudChoice::List);
  finder->SetBaudList("9600,19200,38400");
  finder->SetParityChoice(FinderWindow::ParityChoice::All);
  finder->Show();
  ASSERT_TRUE(finder->Start());
  RunScan();
  ASSERT_EQ(finder->RowCount(), 3);
  finder->SelectRow(0);
  std::remove(VX340_FINDER_SCREENSHOT);
  EXPECT_TRUE(finder->SaveScreenshot(VX340_FINDER_SCREENSHOT));
  std::FILE* f = std::fopen(VX340_FINDER_SCREENSHOT, "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

// A port that cannot be opened or goes away ends the search with the
// reason; the port is left closed.
TEST_F(FinderTest, PortThatFailsEndsTheSearchWithItsReason) {
  const struct {
    const char* name;
    bool failOpen;
    const char* status;
  } cases[] = {
      {"cannot open", true, "查找中止：串口打开失败"},
      {"lost mid-search", false, "查找中止：串口断开"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus.line(0).FailOpen(c.failOpen ? ENOENT : 0);
    ASSERT_TRUE(finder->Start());
    if (!c.failOpen) {
      bus.clock().Advance(2);
      shared.engine.Pump();
      bus.line(0).HangUp();
    }
    RunScan();
    EXPECT_EQ(finder->StatusText().rfind(c.status, 0), 0u) << finder->StatusText();
    EXPECT_EQ(shared.port.isOpen, 0);
    EXPECT_FALSE(shared.engine.busy());
  }
  bus.line(0).FailOpen(0);
}

TEST(BaudListTest, ParsesRatesOfTheTableOnce) {
  const struct {
    const char* text;
    bool ok;
    std::vector<uint32_t> bauds;
  } cases[] = {
      {"9600", true, {9600}},
      {"19200, 9600 115200", true, {19200, 9600, 115200}},
      {"9600,9600", true, {9600}},
      {"", false, {}},
      {"9600,abc", false, {}},
      {"9601", false, {}},
      {"99999999999999999999", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint32_t> bauds;
    EXPECT_EQ(ParseBaudList(c.text, bauds), c.ok);
    if (c.ok) { EXPECT_EQ(bauds, c.bauds); }
  }
}

// From the monitor's context menu to its lists: the finder starts from the
// monitor's port, and a chosen find sets port, rate, parity and address. A
// rate the monitor's list lacks is refused with a box.
TEST(FinderInTheApp, ChosenModuleGoesIntoTheMonitorsLists) {
  auto owned = std::make_unique<SimBusLine>(
      std::vector<sim::DeviceConfig>{Module(5, 5, 2, "VX340-B"), Module(2, 8, 0, "VX340-D")});
  SimBusLine& bus = *owned;
  CRovanApp app(std::move(owned));
  app.shared().engine.SetClock([&bus] { return bus.clock().nowMs; });
  std::vector<std::string> boxes;
  auto previous = dlg::SetMessageBoxHandler([&boxes](const std::string& text, const std::string&, dlg::MessageKind) {
    boxes.push_back(text);
    return dlg::IDOK;
  });
  {
    CRovanDlg monitor(app.shared());
    app.Wire(monitor);
    monitor.Create();
    const auto items = monitor.ContextMenuTexts();
    EXPECT_NE(std::find(items.begin(), items.end(), "查找模块…"), items.end());
    monitor.SelectByUser(CRovanDlg::IDC_PORT, 3);
    monitor.Click(CRovanDlg::kFinderCommand);
    FinderWindow* finder = app.finder();
    ASSERT_NE(finder, nullptr);
    EXPECT_TRUE(finder->IsVisible());
    finder->SetAddressRange(1, 8);
    finder->SetBaudChoice(FinderWindow::BaudChoice::List);
    finder->SetBaudList("19200,115200");
    finder->SetParityChoice(FinderWindow::ParityChoice::All);
    ASSERT_TRUE(finder->Start());
    for (int i = 0; i < 100000 && finder->running(); ++i) {
      bus.clock().Advance(2);
      app.shared().engine.Pump();
    }
    ASSERT_EQ(finder->RowCount(), 2);
    EXPECT_EQ(bus.line(0).lastOpen().portIndex, 3);

    // No parity is tried first: the module at 115200 comes first.
    finder->SelectRow(0);  // 115200: the monitor's list stops at 57600
    ASSERT_EQ(finder->RowTexts(0)[1], "115200");
    EXPECT_FALSE(finder->UseSelected());
    EXPECT_EQ(boxes, std::vector<std::string>{"主窗口的波特率列表中没有 115200，无法选用该模块。"});
    EXPECT_EQ(monitor.Address(), 1u);

    finder->SelectRow(1);
    ASSERT_EQ(finder->RowTexts(1)[0], "5");
    EXPECT_TRUE(finder->UseSelected());
    EXPECT_EQ(monitor.PortIndex(), 3);
    EXPECT_EQ(monitor.Address(), 5u);
    EXPECT_EQ(monitor.BaudIndex(), 5);
    EXPECT_EQ(monitor.ParityIndex(), 2);
  }
  EXPECT_EQ(app.finder(), nullptr);  // gone with its main window
  dlg::SetMessageBoxHandler(std::move(previous));
}

}  // namespace
}  // namespace vx340
