// What the window must never do with a module that says odd things: send to
// an address no module may be reached at, take an answer that is not the
// echo of its write as done, or fill in values the module never gave.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commission/backup.h"
#include "module/registers.h"
#include "settings_fixture.h"
#include "temp_dir.h"

namespace vx340::test {
namespace {

// A module that answers at its address but whose register 16 names
// `address` in every read that covers it.
sim::SimLine::AnswerHook Register16Naming(unsigned address) {
  return [address](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
    if (request[1] != 3 || answer.size() < 5 || answer[1] != 3) return answer;
    const unsigned start = static_cast<unsigned>(request[2] << 8 | request[3]);
    const unsigned count = static_cast<unsigned>(request[4] << 8 | request[5]);
    if (start > reg::kCommWord || start + count <= reg::kCommWord) return answer;
    answer[3 + 2 * (reg::kCommWord - start)] = static_cast<uint8_t>(address);
    answer.resize(answer.size() - 2);
    sim::AppendCrc(answer);
    return answer;
  };
}

class SettingsSafetyTest : public UnlockedSettingsFixture {
 protected:
  void OpenAndRead() {
    OpenWindow();
    RunReadSequence();
    line.ClearWritten();
    questions.clear();
    questionAnswer = dlg::IDYES;
  }

  // The part of the status after the counters line.
  std::string Extra() const {
    const std::string& s = window->statusText();
    const size_t counters = s.find("收到:");
    const size_t end = s.find("\r\n", counters);
    return end == std::string::npos ? std::string() : s.substr(end + 2);
  }

  void RunChainAndReadBack() {
    RunWriteChain();
    if (window->IsTimerRunning(SetDlg::kReadTimer)) RunReadSequence();
  }

  vx340::testing::TempDir dir;
};

// A module whose register 16 names the broadcast address or a reserved one:
// the window keeps talking to the address it was opened with, says what the
// register holds, and no button sends anything anywhere else. The
// maintenance questions name where their writes go.
TEST_F(SettingsSafetyTest, RegisterNamingNoValidAddressIsNeverATarget) {
  const struct {
    const char* name;
    std::function<void()> press;
  } paths[] = {
      {"read", [this] { Press(SetDlg::kReadButton); }},
      {"write register",
       [this] {
         Type(SetDlg::kRegisterNumber, "20");
         Type(SetDlg::kData, "9");
         Press(SetDlg::kWriteRegisterButton);
       }},
      {"read register",
       [this] {
         Type(SetDlg::kRegisterNumber, "16");
         Press(SetDlg::kReadRegisterButton);
       }},
      {"relay rule", [this] { Press(SetDlg::kRuleButton); }},
      {"countdown",
       [this] {
         Type(SetDlg::kCountdown, "300");
         Press(SetDlg::kCountdownButton);
       }},
      {"communication parameters", [this] { Press(SetDlg::kCommButton); }},
      {"factory defaults", [this] { Press(SetDlg::kFactoryDefaultsButton); }},
      {"settings file",
       [this] {
         // The file gives the module a valid address and changes one limit.
         commission::ModuleSettings wanted = *window->lastRead();
         wanted.address = 1;
         wanted.rules[1].upper = 777;
         const std::string file = dir.File("wanted.json");
         std::ofstream(file) << commission::SettingsToJson(wanted, "2026-01-31T12:00:00Z");
         window->chooseFile = [file](bool) { return file; };
         window->Click(SetDlg::kLoadCommand);
         EXPECT_TRUE(window->busy());
       }},
      // Hidden in the template: no mouse reaches it.
      {"zero calibration", [this] { window->Click(SetDlg::kZeroCalibrationButton); }},
  };
  int confirmations = 0;
  for (unsigned named : {0u, 255u}) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::to_string(named) + " " + path.name);
      window.reset();
      device.SetRegister(reg::kCountdown, 600);  // factory defaults end it
      line.SetAnswerHook(Register16Naming(named));
      OpenAndRead();
      EXPECT_EQ(window->address(), 1);
      EXPECT_NE(window->statusText().find("地址:1\r\n寄存器16的地址" + std::to_string(named) + "无效\r\n"),
                std::string::npos)
          << window->statusText();
      // A file saved from it names the address the module answered at, not
      // the register's, so it loads back and moves nobody to the broadcast.
      boxes.clear();
      const std::string file = dir.File("saved.json");
      EXPECT_TRUE(window->SaveSettings(file));
      EXPECT_TRUE(boxes.empty()) << boxes.front();
      const commission::SettingsFile saved = commission::ReadSettingsFile(file);
      ASSERT_TRUE(saved.ok) << saved.error;
      EXPECT_EQ(saved.settings.address, 1u);
      path.press();
      RunChainAndReadBack();
      ASSERT_FALSE(line.written().empty());
      for (const Frame& f : line.written()) EXPECT_EQ(f[0], 1) << "frame to address " << int{f[0]};
      // The questions before a write chain name where it goes.
      for (const std::string& q : questions) {
        if (q.find("确定要") != 0 && q.find("是否写入") == std::string::npos) continue;
        ++confirmations;
        EXPECT_NE(q.find("\n发送到：地址1、9600、无校验"), std::string::npos) << q;
      }
    }
  }
  EXPECT_EQ(confirmations, 2 * 3);  // factory defaults, zero calibration, the file's writes
  // The register naming a real address again: it is used, and the warning goes.
  window.reset();
  line.SetAnswerHook({});
  OpenAndRead();
  EXPECT_EQ(window->statusText().find("寄存器16"), std::string::npos) << window->statusText();
}

TEST_F(SettingsSafetyTest, MaintenanceQuestionsNameWhereTheyGo) {
  // The port at 19200 and even parity; the module hears it whatever it holds.
  line.SetCheckLineSettings(false);
  device.SetRegister(reg::kCommWord, EncodeCommWord(1, 5, 2, {}).commWord);
  OpenWindow(1, 5, 2);
  RunReadSequence();
  line.ClearWritten();
  questionAnswer = dlg::IDNO;
  Press(SetDlg::kFactoryDefaultsButton);
  window->Click(SetDlg::kZeroCalibrationButton);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0], SetDlg::MaintenanceQuestion(SetDlg::kWriteFactoryDefaults) + "\n发送到：地址1、19200、偶校验");
  EXPECT_EQ(questions[1], SetDlg::MaintenanceQuestion(SetDlg::kWriteZeroCalibration) + "\n发送到：地址1、19200、偶校验");
  EXPECT_TRUE(line.written().empty());
}

// A whole frame with a good CRC that differs from the write in its register
// or value confirms nothing: not counted as received, named at the end of
// the chain, and a countdown write so answered does not start the count.
TEST_F(SettingsSafetyTest, WriteAnswerThatIsNotTheEchoIsNotConfirmed) {
  const struct {
    const char* name;
    size_t byte;  // of the echo, changed
  } cases[] = {{"register high byte", 2}, {"register low byte", 3}, {"value high byte", 4}, {"value low byte", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.SetAnswerHook({});
    OpenAndRead();
    line.SetAnswerHook([&c](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      if (request[1] != 6 || answer.size() != 8) return answer;
      answer[c.byte] ^= 0x01;
      answer.resize(6);
      sim::AppendCrc(answer);
      return answer;
    });
    const TrafficCounters was = shared.counters;
    Type(SetDlg::kRegisterNumber, "84");
    Type(SetDlg::kData, "9");
    Press(SetDlg::kWriteRegisterButton);
    Tick(SetDlg::kWriteTimer);
    EXPECT_EQ(Extra(), "应答被拒绝：回显与请求不符");
    EXPECT_EQ(shared.counters.received, was.received);
    RunReadSequence();
    EXPECT_EQ(Extra(), "寄存器84 写入9 应答被拒绝：回显与请求不符 读回9");
  }
}

TEST_F(SettingsSafetyTest, CountdownWriteWithAWrongEchoStartsNoCount) {
  window.reset();
  device.SetRegister(reg::kCountdown, 0);
  OpenAndRead();
  ASSERT_TRUE(GuardedButtonsDisabled());
  line.SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
    if (request[1] != 6) return answer;
    answer[5] ^= 0x02;
    answer.resize(6);
    sim::AppendCrc(answer);
    return answer;
  });
  Type(SetDlg::kCountdown, "30");
  Press(SetDlg::kCountdownButton);
  Tick(SetDlg::kWriteTimer);
  EXPECT_EQ(shared.countdownState, 2);  // still waiting for an acknowledgement
  EXPECT_EQ(Extra(), "应答被拒绝：回显与请求不符");
}

// The header never came in: no model number is made up, the countdown field
// stays empty, the guarded buttons are not locked by a countdown nobody read,
// and the status says what was not read. The next read that brings the
// header in puts all of that right.
sim::SimLine::AnswerHook HeaderUnanswered() {
  return [](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> answer) {
    return index == 0 ? std::vector<uint8_t>{} : answer;
  };
}

TEST_F(SettingsSafetyTest, HeaderNeverReadIsNotMadeUp) {
  const struct {
    const char* name;
    std::function<void()> before;  // the window opens and sends the header read
    std::function<void()> after;
    const char* model;
    const char* status;
  } cases[] = {
      {"no answer",
       [this] { line.SetAnswerHook(HeaderUnanswered()); }, [] {},
       "型号:VX340-SIM-?\r\n", "发送:3  收到:2\r\n未读取：型号和参数保护倒计时"},
      {"port lost", [this] { line.SetAnswerHook(HeaderUnanswered()); }, [this] { line.HangUp(); }, "型号:\r\n",
       "发送:1  收到:0\r\n串口断开\r\n未读取：型号和参数保护倒计时、通讯参数和型号名称、继电器设置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.Close();
    line.SetAnswerHook({});
    line.ClearWritten();
    shared.engine.ClearLost();
    shared.counters = {};
    shared.countdownState = 0;
    device.SetRegister(reg::kCountdown, 0);
    c.before();
    OpenWindow();
    c.after();
    RunReadSequence();
    EXPECT_EQ(window->modelText(), c.model);
    EXPECT_TRUE(StatusEndsWith(c.status)) << window->statusText();
    EXPECT_EQ(Field(SetDlg::kCountdown), "");
    EXPECT_TRUE(GuardedButtonsEnabled());
    // A second later the countdown timer has not locked them either.
    Tick(SetDlg::kCountdownTimer);
    EXPECT_TRUE(GuardedButtonsEnabled());
    EXPECT_EQ(Field(SetDlg::kCountdown), "");
    // The empty countdown is not written as 0.
    line.ClearWritten();
    boxes.clear();
    Press(SetDlg::kCountdownButton);
    EXPECT_EQ(boxes, (std::vector<std::string>{"请输入一个正整数。"}));
    EXPECT_TRUE(line.written().empty());
    EXPECT_FALSE(window->busy());
  }
  // The module answers again: the header is the module's, and its countdown
  // of 0 locks the buttons.
  line.Close();
  line.SetAnswerHook({});
  OpenPort();
  shared.engine.ClearLost();
  Press(SetDlg::kReadButton);
  RunReadSequence();
  EXPECT_EQ(window->modelText(), "型号:VX340-SIM-340\r\n");
  EXPECT_EQ(Field(SetDlg::kCountdown), "0");
  EXPECT_TRUE(StatusEndsWith("完成")) << window->statusText();
  EXPECT_TRUE(GuardedButtonsDisabled());
}

// The module takes register 16 and moves before it answers: the echo's
// time-out ends the chain inside the engine's callback. The question where
// to reconnect comes on the next tick, with the line idle, and in the window
// itself: no box, the chain waiting with nothing on the line until the user
// clicks an answer. Closing the window meanwhile answers no.
TEST_F(SettingsSafetyTest, ReconnectQuestionIsAskedInTheWindowWithTheLineIdle) {
  const struct {
    const char* name;
    int press;  // the button the user clicks
    std::vector<Frame> frames;  // what goes out after the click
    int addressAfter;
    bool followed;
    const char* statusEnd;
  } cases[] = {
      {"reconnect", SetDlg::kReconnectButton,
       {ReadFrame(5, 0, 16), ReadFrame(5, 16, 16), ReadFrame(5, 82, 24)}, 5, true, "寄存器16 写入1284 未应答 读回1284"},
      {"stay", SetDlg::kStayButton, {ReadFrame(1, 0, 16), ReadFrame(1, 16, 16), ReadFrame(1, 82, 24)}, 1, false,
       "未读回"},
      {"close the window", 1, {}, 1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.SetAnswerHook({});
    // Each case starts from a module at address 1, 9600, no parity.
    device.SetRegister(reg::kBaudWord, 96);
    device.SetRegister(reg::kCommWord, 0x0104);
    OpenWindow();
    window->SetPortIndex(0);
    RunReadSequence();
    line.SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      return request[1] == 6 && request[3] == reg::kCommWord ? std::vector<uint8_t>{} : answer;
    });
    questions.clear();
    boxes.clear();
    window->SelectByUser(SetDlg::kNewAddress, 4);
    Press(SetDlg::kCommButton);  // address 5 probed first: free
    Tick(SetDlg::kWriteTimer);  // register 17 sent
    Tick(SetDlg::kWriteTimer);  // register 17 echoed, register 16 sent
    Tick(SetDlg::kWriteTimer);  // 300 ms of its 460: the step is owed
    clock.Advance(200);
    shared.engine.Pump();  // the time-out, from the event loop
    EXPECT_FALSE(shared.engine.busy());
    EXPECT_FALSE(window->IsControlVisible(SetDlg::kReconnectButton));
    // The module is looked for, new settings first, and found there.
    for (int i = 0; i < 8 && !window->IsControlVisible(SetDlg::kReconnectButton); ++i) Tick(SetDlg::kWriteTimer);
    line.ClearWritten();
    // Asked in the window: the status says where the module went and asks,
    // the two answers show, the chain waits with its timer stopped.
    EXPECT_TRUE(StatusEndsWith("模块现为 地址5、9600、无校验\r\n是否按新参数重新连接？"))
        << window->statusText();
    EXPECT_TRUE(window->IsControlVisible(SetDlg::kReconnectButton));
    EXPECT_TRUE(window->IsControlVisible(SetDlg::kStayButton));
    EXPECT_TRUE(window->busy());
    EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
    EXPECT_FALSE(window->IsControlEnabled(SetDlg::kReadButton));
    // However long the user takes, nothing goes on the line meanwhile.
    for (int i = 0; i < 5; ++i) {
      clock.Advance(1000);
      window->Timer(SetDlg::kCountdownTimer);
    }
    EXPECT_TRUE(line.written().empty());
    Press(c.press);
    EXPECT_FALSE(window->IsControlVisible(SetDlg::kReconnectButton));
    EXPECT_FALSE(window->IsControlVisible(SetDlg::kStayButton));
    if (window->IsTimerRunning(SetDlg::kReadTimer)) RunReadSequence();
    EXPECT_EQ(line.written(), c.frames);
    EXPECT_EQ(window->address(), c.addressAfter);
    EXPECT_EQ(window->followed().has_value(), c.followed);
    if (c.statusEnd != nullptr) {
      EXPECT_NE(window->statusText().find("模块现为 地址5、9600、无校验\r\n寄存器1"), std::string::npos)
          << window->statusText();
      EXPECT_NE(window->statusText().find(c.statusEnd), std::string::npos) << window->statusText();
      EXPECT_FALSE(window->busy());
    } else {
      // The writes were done: closing asks nothing, and the window is gone.
      EXPECT_FALSE(dlg::Window(*window)->isVisible());
    }
    EXPECT_TRUE(questions.empty()) << questions.front();
    EXPECT_TRUE(boxes.empty()) << boxes.front();
  }
}

}  // namespace
}  // namespace vx340::test
