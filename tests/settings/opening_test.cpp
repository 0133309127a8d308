// Opening the settings window from the monitor: the port for the window's
// run, the failure box, and what outlives the window.
#include <cerrno>
#include <string>
#include <vector>

#include "module/language.h"

#include "settings/settings_window.h"
#include "settings_fixture.h"

namespace vx340::test {
namespace {

// Stands in for the monitor: counts the copies of its members into its
// controls.
class MonitorStandIn : public dlg::Dialog {
 public:
  MonitorStandIn() : dlg::Dialog(130) {}
  int refreshes = 0;

 protected:
  void DoDataExchange(dlg::DataExchange& dx) override {
    if (!dx.saving()) ++refreshes;
  }
};

class SettingsOpeningTest : public SettingsFixture {
 protected:
  // Runs the window the way the monitor does, with `body` standing in for
  // the user; returns whether it opened.
  bool Open(const SettingsOpening& opening, const std::function<void(SetDlg&)>& body) {
    return RunSettingsWindow(shared, opening, &monitor, [&](SetDlg& w) {
      w.SetUnlockSource([this] { return unlock; });
      w.Create();
      opened = true;
      EXPECT_EQ(shared.port.isOpen, 1);
      body(w);
      return dlg::IDOK;
    });
  }

  // Ticks the read sequence of a window the test does not own.
  void RunRead(SetDlg& w) {
    for (int i = 0; i < 3; ++i) {
      clock.Advance(static_cast<uint64_t>(w.TimerPeriod(SetDlg::kReadTimer)));
      w.Timer(SetDlg::kReadTimer);
    }
  }

  MonitorStandIn monitor;
  bool opened = false;
};

TEST_F(SettingsOpeningTest, PortThatCannotBeOpenedShowsOneBoxAndNoWindow) {
  line.FailOpen();
  EXPECT_FALSE(Open(SettingsOpening{0, 1, 3, 0}, [](SetDlg&) {}));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "串口打开失败！");
  EXPECT_FALSE(opened);
  EXPECT_EQ(shared.port.isOpen, 0);
  EXPECT_TRUE(line.written().empty());
  EXPECT_EQ(monitor.refreshes, 0);
}

TEST_F(SettingsOpeningTest, WindowRunsOnThePortOpenedWithTheMonitorsSettings) {
  const struct {
    SettingsOpening opening;
    uint32_t baud;
  } cases[] = {
      {{0, 1, 3, 0}, 9600},
      {{1, 5, 5, 1}, 19200},
      {{15, 247, 7, 2}, 57600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    line.ClearWritten();
    opened = false;
    const int refreshes = monitor.refreshes;
    EXPECT_TRUE(Open(c.opening, [&](SetDlg& w) {
      EXPECT_EQ(w.address(), c.opening.address);
      EXPECT_EQ(w.ComboGetCurSel(1000), c.opening.address - 1);
      EXPECT_EQ(w.ComboGetCurSel(1001), c.opening.baudIndex);
      EXPECT_EQ(w.ComboGetCurSel(1002), c.opening.parityIndex);
    }));
    EXPECT_TRUE(opened);
    EXPECT_EQ(line.lastOpen().portIndex, c.opening.portIndex);
    EXPECT_EQ(line.lastOpen().baud, c.baud);
    EXPECT_EQ(line.lastOpen().parityIndex, c.opening.parityIndex);
    ASSERT_FALSE(line.written().empty());
    EXPECT_EQ(line.written()[0], ReadFrame(static_cast<unsigned>(c.opening.address), 0, 16));
    // Afterwards the port is closed and the monitor shows its own values.
    EXPECT_EQ(shared.port.isOpen, 0);
    EXPECT_FALSE(line.isOpen());
    EXPECT_EQ(monitor.refreshes, refreshes + 1);
  }
}

// The adapter went away while a window had the port, and is back: the next
// window opened reads the module as usual, not "串口断开" for every button.
TEST_F(SettingsOpeningTest, WindowAfterALostPortReadsTheModule) {
  ASSERT_TRUE(Open(SettingsOpening{0, 1, 3, 0}, [&](SetDlg& w) {
    line.SetAnswerHook([](size_t, const std::vector<uint8_t>&, std::vector<uint8_t>) { return std::vector<uint8_t>{}; });
    line.HangUp();
    RunRead(w);
    EXPECT_TRUE(shared.engine.portLost());
    EXPECT_NE(w.statusText().find("串口断开"), std::string::npos) << w.statusText();
  }));
  line.SetAnswerHook({});
  line.ClearWritten();
  ASSERT_TRUE(Open(SettingsOpening{0, 1, 3, 0}, [&](SetDlg& w) {
    EXPECT_FALSE(shared.engine.portLost());
    RunRead(w);
    EXPECT_EQ(w.modelText(), "型号:VX340-SIM-340\r\n");
    EXPECT_EQ(w.statusText().substr(w.statusText().size() - 6), "完成") << w.statusText();
    // A button works too.
    w.SetDlgItemText(SetDlg::kCountdown, "30");
    w.Click(SetDlg::kCountdownButton);
    clock.Advance(static_cast<uint64_t>(w.TimerPeriod(SetDlg::kWriteTimer)));
    w.Timer(SetDlg::kWriteTimer);
    EXPECT_NE(w.statusText().find("\r\n完成"), std::string::npos) << w.statusText();
  }));
  EXPECT_EQ(line.written(), (std::vector<Frame>{ReadFrame(1, 0, 16), ReadFrame(1, 16, 16), ReadFrame(1, 82, 24),
                                                WriteFrame(1, 1, 30), ReadFrame(1, 0, 16)}));
  EXPECT_EQ(device.Register(1), 30);
}

// Why the port did not open is said in the interface language; the link
// layer's own words are English.
TEST_F(SettingsOpeningTest, PortFailureIsSaidInTheInterfaceLanguage) {
  const struct {
    int error;
    std::string chinese;
    std::string english;
  } cases[] = {
      {ENOENT, "sim:COM1：没有该文件或设备", "sim:COM1: No such file or directory"},
      {EACCES, "sim:COM1：没有访问权限（用户须属于 dialout 组：sudo usermod -aG dialout $USER，然后重新登录）",
       "sim:COM1: Permission denied"},
      {EIO, "sim:COM1：输入输出错误", "sim:COM1: Input/output error"},
      {EPROTO, "sim:COM1：系统错误 " + std::to_string(EPROTO), "sim:COM1: Protocol error"},
  };
  for (const auto& c : cases) {
    for (const bool english : {false, true}) {
      SCOPED_TRACE(std::to_string(c.error) + (english ? " en" : " zh"));
      ASSERT_TRUE(dlg::SetLanguage(english ? "en" : "zh"));
      SetTextLanguage(english ? Language::English : Language::Chinese);
      boxes.clear();
      details.clear();
      line.FailOpen(c.error);
      EXPECT_FALSE(Open(SettingsOpening{0, 1, 3, 0}, [](SetDlg&) {}));
      ASSERT_EQ(details.size(), 1u);
      EXPECT_EQ(details[0], english ? c.english : c.chinese);
    }
  }
  ASSERT_TRUE(dlg::SetLanguage("zh"));
  SetTextLanguage(Language::Chinese);
  // A port another program holds: no English "busy" words in Chinese.
  OpenResult busy;
  busy.busy = true;
  busy.error = EBUSY;
  busy.device = "/dev/ttyVX0";
  busy.reason = "/dev/ttyVX0: busy: held by minicom (pid 12)";
  EXPECT_EQ(SetDlg::OpenFailureText(busy), "/dev/ttyVX0：串口正被其他程序使用");
}

// Counters, the rule table, the chosen relay and the communication words
// outlive the window; the counters are never reset by it.
TEST_F(SettingsOpeningTest, SharedStateOutlivesTheWindow) {
  shared.counters = TrafficCounters{100, 90, 10};
  ASSERT_TRUE(Open(SettingsOpening{0, 1, 3, 0}, [&](SetDlg& w) {
    RunRead(w);
    w.SelectByUser(1003, 5);
  }));
  EXPECT_EQ(shared.counters.sent, 103u);
  EXPECT_EQ(shared.counters.received, 93u);
  EXPECT_EQ(shared.currentRelay, 5);
  EXPECT_EQ(shared.settingsRules.ruleWords[5], sim::kFactoryRules[5].ruleWord);
  EXPECT_EQ(shared.commWord, device.Register(16));

  ASSERT_TRUE(Open(SettingsOpening{0, 1, 3, 0}, [&](SetDlg& w) {
    EXPECT_EQ(w.statusText(), "型号:\r\n地址:1\r\n波特率:9600\r\n校验:无\r\n发送:103  收到:93\r\n");
    // The table and the relay are there before the module answers...
    EXPECT_EQ(shared.settingsRules.ruleWords[5], sim::kFactoryRules[5].ruleWord);
    RunRead(w);
    // ...and the relay chosen last time is selected again.
    EXPECT_EQ(w.ComboGetCurSel(1003), 5);
    EXPECT_EQ(w.GetDlgItemText(1010), std::to_string(sim::kFactoryRules[5].upper));
  }));
}

}  // namespace
}  // namespace vx340::test
