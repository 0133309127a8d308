// What keeps a chain from going wrong before and while it runs: fields out
// of range refused, one sequence or chain at a time, and closing the window
// in the middle of one.
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace vx340::test {
namespace {

class SettingsGuardTest : public UnlockedSettingsFixture {
 protected:
  void OpenAndRead() {
    OpenWindow();
    RunReadSequence();
    ASSERT_TRUE(GuardedButtonsEnabled());
    line.ClearWritten();
    boxes.clear();
  }

  bool ChainButtonsDisabled() const {
    for (int id : SetDlg::kChainButtons) {
      if (window->IsControlEnabled(id)) return false;
    }
    return true;
  }
};

// A number past its field's range is refused with a box that names the
// field and the range; the field takes the focus and nothing is sent, rather
// than a cut-down number going to another register or value.
TEST_F(SettingsGuardTest, OutOfRangeFieldsAreRefusedAndNothingIsSent) {
  const struct {
    const char* name;
    int button;
    std::vector<std::pair<int, const char*>> fields;
    const char* box;
    int focus;
  } cases[] = {
      {"register 65536", 1023, {{1024, "65536"}, {1013, "5"}}, "寄存器地址 必须在 0 到 65535 之间。", 1024},
      {"register -1", 1023, {{1024, "-1"}, {1013, "5"}}, "寄存器地址 必须在 0 到 65535 之间。", 1024},
      {"data 70000", 1023, {{1024, "20"}, {1013, "70000"}}, "数据 必须在 0 到 65535 之间。", 1013},
      {"both: the register is named", 1023, {{1024, "65536"}, {1013, "65536"}}, "寄存器地址 必须在 0 到 65535 之间。",
       1024},
      {"read register 65553", 1026, {{1024, "65553"}}, "寄存器地址 必须在 0 到 65535 之间。", 1024},
      {"upper 65536", 1005, {{1010, "65536"}, {1012, "200"}, {1009, "25"}}, "上限值 必须在 0 到 65535 之间。", 1010},
      {"lower -5", 1005, {{1010, "600"}, {1012, "-5"}, {1009, "25"}}, "下限值 必须在 0 到 65535 之间。", 1012},
      {"delay 1000", 1005, {{1010, "600"}, {1012, "200"}, {1009, "1000"}}, "延迟 必须在 0 到 999 之间。", 1009},
      {"countdown 65536", 1022, {{1011, "65536"}}, "参数保护倒计时 必须在 0 到 65535 之间。", 1011},
  };
  OpenAndRead();
  window->SelectByUser(1020, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    for (const auto& [id, text] : c.fields) Type(id, text);
    window->Click(c.button);
    EXPECT_EQ(boxes, (std::vector<std::string>{c.box}));
    EXPECT_EQ(window->FocusedControl(), c.focus);
    EXPECT_TRUE(line.written().empty());
    EXPECT_FALSE(window->busy());
    EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
    // Put right, the same button goes ahead.
    for (const auto& [id, text] : c.fields) Type(id, "21");
    boxes.clear();
    window->Click(c.button);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(line.written().size(), 1u);
    RunWriteChain();
    RunReadSequence();
    line.ClearWritten();
  }
}

// While a chain or the read sequence after it runs, every button that starts
// one is disabled; at the end the unguarded ones come back, the guarded ones
// only while the countdown runs.
TEST_F(SettingsGuardTest, ChainButtonsWaitForTheRunningChain) {
  const struct {
    const char* name;
    uint16_t countdown;
    bool guardedAfter;
  } cases[] = {{"unlocked", 600, true}, {"locked", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    device.SetRegister(1, c.countdown);
    OpenWindow();
    EXPECT_TRUE(ChainButtonsDisabled());  // the opening's read sequence
    RunReadSequence();
    line.ClearWritten();
    Type(1024, "20");
    Type(1013, "9");
    window->Click(1023);
    EXPECT_TRUE(ChainButtonsDisabled());
    Tick(SetDlg::kWriteTimer);
    ASSERT_TRUE(window->IsTimerRunning(SetDlg::kReadTimer));
    EXPECT_TRUE(ChainButtonsDisabled());
    // The countdown tick in between does not open the guarded ones early.
    Tick(SetDlg::kCountdownTimer);
    EXPECT_TRUE(ChainButtonsDisabled());
    RunReadSequence();
    for (int id : {1004, 1022, 1023, 1026}) EXPECT_TRUE(window->IsControlEnabled(id)) << id;
    EXPECT_EQ(GuardedButtonsEnabled(), c.guardedAfter);
    EXPECT_EQ(GuardedButtonsDisabled(), !c.guardedAfter);
  }
}

// Closing (Esc or "返  回") in the middle of a chain asks first. No: the
// window stays and the chain goes on. Yes: the request on the line is given
// up, and its answer reaches no one.
TEST_F(SettingsGuardTest, ClosingMidChainAsksFirst) {
  OpenAndRead();
  sim::FaultPlan silent;
  silent.silent = true;
  device.SetFaults(silent);
  Type(1024, "20");
  Type(1013, "9");
  window->Click(1023);
  ASSERT_TRUE(shared.engine.busy());
  bool stayedAfterEsc = false;
  bool stayedAfterButton = false;
  QTimer::singleShot(0, [&] {
    questionAnswer = dlg::IDNO;
    window->Click(dlg::IDCANCEL);
    stayedAfterEsc = window->IsRunning() && window->busy();
    window->Click(1);
    stayedAfterButton = window->IsRunning() && window->busy();
    questionAnswer = dlg::IDYES;
    window->Click(dlg::IDCANCEL);
  });
  const int result = window->DoModal();
  EXPECT_EQ(questions.size(), 3u);
  EXPECT_TRUE(stayedAfterEsc);
  EXPECT_TRUE(stayedAfterButton);
  EXPECT_EQ(result, dlg::IDCANCEL);
  EXPECT_FALSE(shared.engine.busy());
  EXPECT_FALSE(window->busy());
  // The time-out passes: nothing is counted or shown for the abandoned write.
  const TrafficCounters was = shared.counters;
  const std::string status = window->statusText();
  clock.Advance(1000);
  shared.engine.Pump();
  window->Timer(SetDlg::kWriteTimer);
  EXPECT_EQ(shared.counters.timeouts, was.timeouts);
  EXPECT_EQ(window->statusText(), status);
  EXPECT_EQ(line.written(), (std::vector<Frame>{WriteFrame(1, 20, 9)}));
}

TEST_F(SettingsGuardTest, AnsweringNoLetsTheChainFinishThenItClosesWithoutAsking) {
  OpenAndRead();
  Type(1024, "20");
  Type(1013, "9");
  window->Click(1023);
  int result = -1;
  bool stayed = false;
  QTimer::singleShot(0, [&] {
    questionAnswer = dlg::IDNO;
    window->Click(dlg::IDCANCEL);
    stayed = window->IsRunning();
    RunWriteChain();
    RunReadSequence();
    window->Click(1);
  });
  result = window->DoModal();
  EXPECT_TRUE(stayed);
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(result, dlg::IDOK);
  EXPECT_EQ(line.written(), (std::vector<Frame>{WriteFrame(1, 20, 9), ReadFrame(1, 0, 16), ReadFrame(1, 16, 16),
                                                ReadFrame(1, 82, 24)}));
}

// A read sequence only reads: closing during one (right after opening, say)
// asks nothing and gives up its request.
TEST_F(SettingsGuardTest, ClosingDuringAReadSequenceAsksNothing) {
  OpenWindow();
  ASSERT_TRUE(shared.engine.busy());
  window->Click(dlg::IDCANCEL);
  EXPECT_TRUE(questions.empty());
  EXPECT_FALSE(shared.engine.busy());
  EXPECT_FALSE(window->busy());
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kReadTimer));
}

// The two maintenance commands ask first. No: nothing goes on the line and
// no chain starts. Yes: the two writes go out. The unlock value shows in no
// question, box or status line, also when its write is not answered.
TEST_F(SettingsGuardTest, MaintenanceCommandsAskFirstAndNeverShowTheUnlockValue) {
  const struct {
    const char* name;
    int button;
    const char* question;
    uint16_t command;
  } cases[] = {
      {"zero calibration", 1028, "确定要校准清0吗？", 3456},
      {"factory defaults", 1025, "确定要恢复出厂默认值吗？", 9012},
  };
  const std::string secret = std::to_string(kUnlock);
  auto shows = [&secret](const std::string& text) { return text.find(secret) != std::string::npos; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.SetAnswerHook({});
    OpenAndRead();
    questions.clear();
    questionAnswer = dlg::IDNO;
    window->Click(c.button);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].rfind(c.question, 0), 0u) << questions[0];
    EXPECT_TRUE(line.written().empty());
    EXPECT_FALSE(window->busy());
    EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));

    // Yes, with the unlock write unanswered: the chain goes on and its end
    // names the write without its value.
    line.SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      return request == WriteFrame(1, 0, kUnlock) ? std::vector<uint8_t>{} : answer;
    });
    questionAnswer = dlg::IDYES;
    window->Click(c.button);
    EXPECT_EQ(questions.size(), 2u);
    RunWriteChain();
    EXPECT_EQ(line.written(), (std::vector<Frame>{WriteFrame(1, 0, kUnlock), WriteFrame(1, 0, c.command)}));
    EXPECT_NE(window->statusText().find("寄存器0 写入解锁值 未应答"), std::string::npos) << window->statusText();
    for (const std::string& text : questions) EXPECT_FALSE(shows(text)) << text;
    for (const std::string& text : boxes) EXPECT_FALSE(shows(text)) << text;
    for (int id : {1006, 1011, 1013}) EXPECT_FALSE(shows(Field(id))) << Field(id);
  }
}

// A window destroyed with a request on the line leaves no callback behind.
TEST_F(SettingsGuardTest, WindowGoneMidChainLeavesNoCallback) {
  OpenAndRead();
  sim::FaultPlan silent;
  silent.silent = true;
  device.SetFaults(silent);
  Type(1024, "20");
  Type(1013, "9");
  window->Click(1023);
  ASSERT_TRUE(shared.engine.busy());
  window.reset();
  EXPECT_FALSE(shared.engine.busy());
  const TrafficCounters was = shared.counters;
  clock.Advance(1000);
  shared.engine.Pump();
  EXPECT_EQ(shared.counters.timeouts, was.timeouts);
}

}  // namespace
}  // namespace vx340::test
