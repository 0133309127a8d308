// The monitor window's buttons: Start/Stop looks, the split return to idle,
// the settings button's stop completion and hook, the port list's tips.
#include <gtest/gtest.h>

#include "monitor_fixture.h"

namespace vx340 {
namespace {

using testing::MonitorFixture;
using MonitorWindowTest = MonitorFixture;

// These four lists are locked and released together, so ExpectLook takes one flag for them all.
constexpr int kSerialLists[] = {CRovanDlg::IDC_PORT, CRovanDlg::IDC_BAUD, CRovanDlg::IDC_ADDRESS, CRovanDlg::IDC_PARITY};

// Checks one complete look. The relay ids must be consecutive, as they are reached by adding 0 to
// 3 to the first. Start has no flag because the same button also stops, so it must stay enabled in
// every look.
void ExpectLook(const CRovanDlg& dlg, bool listsEnabled, bool settingsEnabled, bool relaysEnabled,
                const std::string& startText) {
  for (int id : kSerialLists) EXPECT_EQ(dlg.IsControlEnabled(id), listsEnabled) << id;
  EXPECT_EQ(dlg.IsControlEnabled(CRovanDlg::IDC_SETTINGS), settingsEnabled);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(dlg.IsControlEnabled(CRovanDlg::IDC_RELAY1 + k), relaysEnabled);
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_START), startText);
  EXPECT_TRUE(dlg.IsControlEnabled(CRovanDlg::IDC_START));
}

// Stopping takes two steps: the click frees the lists and only requests the stop, then the next
// tick closes the port, ends the timer and restores the button text.
TEST_F(MonitorWindowTest, StartAndStopSwitchTheLooks) {
  SCOPED_TRACE("idle");
  ExpectLook(dlg, true, true, false, "开始采样");
  Press(CRovanDlg::IDC_START);
  {
    SCOPED_TRACE("sampling");
    ExpectLook(dlg, false, false, true, "停止");
  }
  Ticks(3);
  Press(CRovanDlg::IDC_START);
  {
    SCOPED_TRACE("stopping: controls back, button text not yet");
    ExpectLook(dlg, true, true, false, "停止");
    EXPECT_TRUE(dlg.cycle().stopRequested());
    EXPECT_EQ(shared.port.isOpen, 1);
    EXPECT_TRUE(dlg.IsTimerRunning(1));
  }
  // Taken after the stop click and before the tick, so equal values later show that the closing
  // tick itself added no traffic.
  const size_t writes = line.written().size();
  const TrafficCounters before = shared.counters;
  Tick();
  {
    SCOPED_TRACE("stopped by the next tick, which sends and reads nothing");
    ExpectLook(dlg, true, true, false, "开始采样");
    EXPECT_FALSE(dlg.cycle().stopRequested());
    EXPECT_EQ(shared.port.isOpen, 0);
    EXPECT_EQ(line.closeCount(), 1);
    EXPECT_FALSE(dlg.IsTimerRunning(1));
    EXPECT_EQ(line.written().size(), writes);
    EXPECT_EQ(shared.counters.sent, before.sent);
    // The status text holds all three counters, so this also covers received and timeouts.
    EXPECT_EQ(dlg.statusText(), Status(before.sent, before.received, before.timeouts));
  }
}

// No tick runs after the second Start click: the settings click itself must do the work the tick
// would have done. The single open counted is the one made by Start.
TEST_F(MonitorWindowTest, SettingsButtonCompletesAPendingStopWithoutAWindow) {
  Press(CRovanDlg::IDC_START);
  Ticks(2);
  Press(CRovanDlg::IDC_START);
  Press(CRovanDlg::IDC_SETTINGS);
  EXPECT_FALSE(dlg.cycle().stopRequested());
  EXPECT_EQ(shared.port.isOpen, 0);
  EXPECT_FALSE(dlg.IsTimerRunning(1));
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_START), "开始采样");
  EXPECT_EQ(line.openCount(), 1) << "no settings window yet: nothing is opened";
  EXPECT_TRUE(boxes.boxes.empty());
}

// Each list is moved off its start selection, so a value taken from the defaults would show.
// Indexes are zero-based: baud index 7 is 57600 and address index 246 is address 247.
TEST_F(MonitorWindowTest, SettingsHookGetsTheListsAndThePortIsClosedAfter) {
  dlg.SelectByUser(CRovanDlg::IDC_PORT, 2);
  dlg.SelectByUser(CRovanDlg::IDC_BAUD, 7);
  dlg.SelectByUser(CRovanDlg::IDC_PARITY, 2);
  dlg.SelectByUser(CRovanDlg::IDC_ADDRESS, 246);
  int calls = 0;
  // The hook runs inside the button's click and leaves the port open on purpose; closing it after
  // the hook returns is the click handler's job.
  dlg.onOpenSettings = [&](CRovanDlg& monitor) {
    ++calls;
    EXPECT_FALSE(dlg.cycle().stopRequested());
    EXPECT_EQ(monitor.PortIndex(), 2);
    EXPECT_EQ(monitor.BaudIndex(), 7);
    EXPECT_EQ(monitor.ParityIndex(), 2);
    EXPECT_EQ(monitor.Address(), 247u);
    // Inside a lambda a failed ASSERT returns from the lambda only; the test goes on to the checks
    // after the click.
    ASSERT_TRUE(monitor.OpenPortFromLists());
    EXPECT_EQ(line.lastOpen().baud, 57600u);
    EXPECT_EQ(shared.port.isOpen, 1);
    // The settings window counts on the shared counters; the monitor shows
    // them again when it samples next.
    ++shared.counters.sent;
  };
  Press(CRovanDlg::IDC_SETTINGS);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(shared.port.isOpen, 0) << "closed again when the window returns";
  EXPECT_EQ(line.closeCount(), 1);
}

// The failed open must return false and show its box once, and leave the port marked closed when
// the click is over.
TEST_F(MonitorWindowTest, SettingsWithAPortThatFailsShowsOneWarning) {
  line.FailOpen();
  bool ran = false;
  dlg.onOpenSettings = [&](CRovanDlg& monitor) {
    if (monitor.OpenPortFromLists()) ran = true;
  };
  Press(CRovanDlg::IDC_SETTINGS);
  EXPECT_FALSE(ran);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, "串口打开失败！");
  EXPECT_EQ(shared.port.isOpen, 0);
}

// The settings click normally ends with the port closed, so a port still open shows that the
// disabled button did nothing to the running cycle.
TEST_F(MonitorWindowTest, SettingsButtonIsDisabledWhileSampling) {
  int calls = 0;
  dlg.onOpenSettings = [&](CRovanDlg&) { ++calls; };
  Press(CRovanDlg::IDC_START);
  Press(CRovanDlg::IDC_SETTINGS);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(shared.port.isOpen, 1);
}

// While sampling, 关闭此软件 asks first; yes stops the poll cycle (the port
// is closed) and ends the window, no leaves it sampling.
TEST_F(MonitorWindowTest, CloseButtonWhileSamplingAsksFirst) {
  // "No" has to come first: it leaves the window sampling, and the "yes" pass carries on from
  // there without pressing Start again. After "yes" the window has ended.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    std::vector<std::string> asked;
    const dlg::MessageBoxHandler previous =
        dlg::SetMessageBoxHandler([&](const std::string& text, const std::string&, dlg::MessageKind kind) {
          if (kind == dlg::MessageKind::Question) asked.push_back(text);
          return yes ? dlg::IDYES : dlg::IDNO;
        });
    if (!dlg.sampling()) Press(CRovanDlg::IDC_START);
    Ticks(2);
    Press(dlg::IDOK);
    EXPECT_EQ(asked, std::vector<std::string>{"正在采样，确定要停止采样并关闭此软件吗？"});
    EXPECT_EQ(dlg.sampling(), !yes);
    if (yes) {
      // Called only after "yes": the window has already ended, so DoModal must return its result
      // without waiting for input.
      EXPECT_EQ(dlg.DoModal(), dlg::IDOK);
      EXPECT_EQ(line.closeCount(), 1) << "the poll cycle is stopped before the window goes";
    }
    // The handler refers to this pass's locals, so it must be replaced before they go out of
    // scope.
    dlg::SetMessageBoxHandler(previous);
  }
}

// Does without the fixture, whose constructor already calls Create(): listPorts has to be set
// before that.
TEST(MonitorPortTipsTest, EachPortShowsItsDevice) {
  SharedState shared;
  CRovanDlg dlg(shared);
  dlg.listPorts = [] {
    std::vector<PortBinding> ports;
    // Port numbers start at 1 and list indexes at 0, so index 15 is COM16. The three tips cover a
    // device with the flag set, a device with a name shown in brackets, and a port with no device.
    for (int n = 1; n <= kPortCount; ++n) ports.push_back(PortBinding{n, "", "", false});
    ports[0] = PortBinding{1, "/dev/pts/7", "", true};
    ports[1] = PortBinding{2, "/dev/ttyUSB0", "usb-FTDI_FT232R-if00-port0", false};
    return ports;
  };
  dlg.Create();
  EXPECT_EQ(dlg.ComboGetItemTip(CRovanDlg::IDC_PORT, 0), "COM1 = /dev/pts/7，由 VX340_COM1 指定");
  EXPECT_EQ(dlg.ComboGetItemTip(CRovanDlg::IDC_PORT, 1), "COM2 = /dev/ttyUSB0 (usb-FTDI_FT232R-if00-port0)");
  EXPECT_EQ(dlg.ComboGetItemTip(CRovanDlg::IDC_PORT, 15), "COM16: 未绑定设备（可用环境变量 VX340_COM16 指定）");
}

}  // namespace
}  // namespace vx340
