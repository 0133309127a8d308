// New communication parameters from the settings window: the window says
// where the module is now, asks in its status whether to follow it there
// (answered with a click on one of its own buttons), and the monitor's lists
// take the new settings over when the window closes.
#include <gtest/gtest.h>

#include <QDialog>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"
#include "module/encodings.h"
#include "monitor/rovan_dlg.h"
#include "settings/set_dlg.h"
#include "sim/device.h"
#include "sim/sim_line.h"

namespace vx340 {
namespace {

// A click as the window system delivers it, at the control's middle.
void UserClick(QWidget* w) {
  QWidget* top = w->window();
  QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
}

sim::DeviceConfig UnlockedModule() {
  sim::DeviceConfig c;
  c.address = 1;
  c.baudIndex = 3;
  c.parityIndex = 0;
  c.countdown = 600;  // parameters may be changed
  return c;
}

class FollowModuleTest : public ::testing::Test {
 protected:
  FollowModuleTest() : app(std::make_unique<sim::SimLine>(UnlockedModule())) {
    app.shared().engine.SetClock([this] { return line().clock().nowMs; });
    previous_ = dlg::SetMessageBoxHandler([this](const std::string& text, const std::string&, dlg::MessageKind kind) {
      if (kind != dlg::MessageKind::Question) {
        boxes.push_back(text);
        return dlg::IDOK;
      }
      questions.push_back(text);
      return answer;
    });
  }
  ~FollowModuleTest() override { dlg::SetMessageBoxHandler(std::move(previous_)); }

  sim::SimLine& line() { return static_cast<sim::SimLine&>(app.line()); }

  // Ticks timer `id` of `w` until it stops, moving the line's clock by its
  // period each time (no event loop runs).
  void RunTimer(SetDlg& w, int id, int limit = 16) {
    for (int i = 0; i < limit && w.IsTimerRunning(id); ++i) {
      app.shared().engine.Pump();
      line().clock().Advance(static_cast<uint64_t>(w.TimerPeriod(id)));
      w.Timer(id);
    }
    ASSERT_FALSE(w.IsTimerRunning(id)) << "timer " << id;
  }

  CRovanApp app;
  std::vector<std::string> boxes;
  std::vector<std::string> questions;
  int answer = dlg::IDNO;  // to any question a box would ask

 private:
  dlg::MessageBoxHandler previous_;
};

TEST_F(FollowModuleTest, WindowSaysWhereTheModuleWentAndFollowsItWhenAsked) {
  const struct {
    const char* name;
    int address, baudIndex, parityIndex;
    bool reconnect;  // the answer clicked
    bool echoLost;  // the module takes register 16 but its echo does not come back
    const char* where;
  } cases[] = {
      {"address and baud, followed", 5, 5, 2, true, false, "模块现为 地址5、19200、偶校验"},
      {"echo lost, followed", 9, 2, 1, true, true, "模块现为 地址9、4800、奇校验"},
      {"address only, not followed", 7, 3, 0, false, false, "模块现为 地址7、9600、无校验"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a module at address 1, 9600, no parity.
    line().device().SetRegister(17, 96);
    line().device().SetRegister(16, 0x0104);
    line().SetAnswerHook({});
    questions.clear();
    CRovanDlg monitor(app.shared());
    app.Wire(monitor);
    monitor.Create();
    monitor.SelectByUser(CRovanDlg::IDC_PORT, 2);

    std::string status, asked;
    int windowAddress = 0;
    app.settingsRunner = [&](SetDlg& w) {
      w.Create();
      dlg::Window(w)->show();
      RunTimer(w, SetDlg::kReadTimer);
      if (c.echoLost) {
        line().SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
          return request.size() > 3 && request[1] == 6 && request[3] == 16 ? std::vector<uint8_t>{} : a;
        });
      }
      w.SelectByUser(SetDlg::kNewAddress, c.address - 1);
      w.SelectByUser(SetDlg::kBaudList, c.baudIndex);
      w.SelectByUser(SetDlg::kParityList, c.parityIndex);
      w.Click(SetDlg::kCommButton);
      // The chain stops its timer and waits for the answer.
      RunTimer(w, SetDlg::kWriteTimer);
      asked = w.statusText();
      EXPECT_TRUE(w.busy());
      EXPECT_FALSE(w.IsTimerRunning(SetDlg::kReadTimer));
      QWidget* button = dlg::ControlWidget(w, c.reconnect ? SetDlg::kReconnectButton : SetDlg::kStayButton);
      EXPECT_TRUE(button->isVisible());
      UserClick(button);
      EXPECT_FALSE(button->isVisible());
      RunTimer(w, SetDlg::kReadTimer);
      status = w.statusText();
      windowAddress = w.address();
      return dlg::IDOK;
    };
    monitor.Click(CRovanDlg::IDC_SETTINGS);

    EXPECT_EQ(line().device().address(), static_cast<unsigned>(c.address));
    EXPECT_EQ(line().device().baud(), BaudTable[static_cast<size_t>(c.baudIndex)]);
    EXPECT_TRUE(questions.empty()) << "no box: the question is the window's own";
    EXPECT_TRUE(asked.ends_with(std::string(c.where) + "\r\n是否按新参数重新连接？")) << asked;
    EXPECT_NE(status.find(c.where), std::string::npos) << status;
    EXPECT_EQ(app.shared().port.isOpen, 0);
    if (c.reconnect) {
      // Reopened at the new settings and read there: the read-back agrees.
      EXPECT_EQ(line().lastOpen().portIndex, 2);
      EXPECT_EQ(line().lastOpen().baud, BaudTable[static_cast<size_t>(c.baudIndex)]);
      EXPECT_EQ(line().lastOpen().parityIndex, c.parityIndex);
      EXPECT_EQ(windowAddress, c.address);
      // The lost echo is named, with the module's word read back where it
      // now answers.
      const std::string word = std::to_string(line().device().Register(16));
      const std::string report = c.echoLost ? "寄存器16 写入" + word + " 未应答 读回" + word : std::string("完成");
      EXPECT_TRUE(status.ends_with(std::string(c.where) + "\r\n" + report)) << status;
      EXPECT_EQ(monitor.Address(), static_cast<unsigned>(c.address));
      EXPECT_EQ(monitor.BaudIndex(), c.baudIndex);
      EXPECT_EQ(monitor.ParityIndex(), c.parityIndex);
    } else {
      // Read at the old settings, unanswered; the monitor keeps its lists.
      EXPECT_EQ(line().lastOpen().baud, 9600u);
      EXPECT_EQ(windowAddress, 1);
      EXPECT_NE(status.find("未读回"), std::string::npos) << status;
      EXPECT_EQ(monitor.Address(), 1u);
      EXPECT_EQ(monitor.BaudIndex(), 3);
      EXPECT_EQ(monitor.ParityIndex(), 0);
    }
    EXPECT_EQ(monitor.PortIndex(), 2);
    EXPECT_TRUE(boxes.empty());
  }
}

// A module that refuses the new parameters (an exception to register 16)
// has not moved: nothing is offered, and the monitor's lists stay.
TEST_F(FollowModuleTest, RefusedParametersOfferNothing) {
  CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.Create();
  app.settingsRunner = [&](SetDlg& w) {
    w.Create();
    RunTimer(w, SetDlg::kReadTimer);
    line().SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
      return request[1] == 6 && request[3] == 16 ? sim::ExceptionAnswer(1, 6, 3) : a;
    });
    w.SelectByUser(SetDlg::kNewAddress, 4);
    w.Click(SetDlg::kCommButton);
    RunTimer(w, SetDlg::kWriteTimer);
    RunTimer(w, SetDlg::kReadTimer);
    EXPECT_EQ(w.statusText().find("模块现为"), std::string::npos) << w.statusText();
    EXPECT_FALSE(w.IsControlVisible(SetDlg::kReconnectButton));
    EXPECT_FALSE(w.IsControlVisible(SetDlg::kStayButton));
    return dlg::IDOK;
  };
  monitor.Click(CRovanDlg::IDC_SETTINGS);
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(monitor.Address(), 1u);
}

}  // namespace
}  // namespace vx340
