// The write chains on timer 2: what each button sends, tick by tick.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "module/encodings.h"
#include "settings_fixture.h"

namespace vx340::test {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SettingsWriteChainTest : public UnlockedSettingsFixture {
 protected:
  // The window open and read, so the guarded buttons are enabled.
  void OpenAndRead() {
    OpenWindow();
    RunReadSequence();
    ASSERT_TRUE(GuardedButtonsEnabled());
    line.ClearWritten();
    questionAnswer = dlg::IDYES;  // the maintenance commands are confirmed
  }

  // Relay 2 (index 1), function 1, channel 4, delay 25, limits 600 and 200.
  void EnterRelay2Rule() {
    window->SelectByUser(1003, 1);
    window->SelectByUser(1019, 1);
    window->SelectByUser(1020, 4);
    Type(1009, "25");
    Type(1010, "600");
    Type(1012, "200");
  }
};

struct ChainCase {
  const char* name;
  std::function<void(SetDlg&)> enter;  // fields and lists before the button
  int button;
  int period;
  // Frame sent by the button, then by each timer 2 tick until the chain stops.
  std::vector<Frame> frames;
  bool endsWithReadSequence;
};

const ChainCase kChains[] = {
    {"relay 2 rule",
     [](SetDlg& w) {
       w.SelectByUser(1003, 1);
       w.SelectByUser(1019, 1);
       w.SelectByUser(1020, 4);
       w.SetDlgItemText(1009, "25");
       w.SetDlgItemText(1010, "600");
       w.SetDlgItemText(1012, "200");
     },
     1005, 400, {WriteFrame(1, 85, 1 * 10000 + 4 * 1000 + 25), WriteFrame(1, 86, 600), WriteFrame(1, 87, 200)}, true},
    {"relay 8 rule, counter channel",
     [](SetDlg& w) {
       w.SelectByUser(1003, 7);
       w.SelectByUser(1019, 3);
       w.SelectByUser(1020, 0);
       w.SetDlgItemText(1009, "0");
       w.SetDlgItemText(1010, "65535");
       w.SetDlgItemText(1012, "1");
     },
     1005, 400, {WriteFrame(1, 103, 30000), WriteFrame(1, 104, 65535), WriteFrame(1, 105, 1)}, true},
    {"protection countdown", [](SetDlg& w) { w.SetDlgItemText(1011, "45"); }, 1022, 300,
     {WriteFrame(1, 1, 45)}, true},
    {"write register 300",
     [](SetDlg& w) {
       w.SetDlgItemText(1024, "300");
       w.SetDlgItemText(1013, "7");
     },
     1023, 300, {WriteFrame(1, 300, 7)}, true},
    {"write register 40, largest value",
     [](SetDlg& w) {
       w.SetDlgItemText(1024, "40");
       w.SetDlgItemText(1013, "65535");
     },
     1023, 300, {WriteFrame(1, 40, 65535)}, true},
    {"read register 300", [](SetDlg& w) { w.SetDlgItemText(1024, "300"); }, 1026, 300,
     {ReadFrame(1, 300, 1)}, false},
    {"read register 17", [](SetDlg& w) { w.SetDlgItemText(1024, "17"); }, 1026, 300,
     {ReadFrame(1, 17, 1)}, false},
    {"restore factory defaults", [](SetDlg&) {}, 1025, 500,
     {WriteFrame(1, 0, kUnlock), WriteFrame(1, 0, 9012)}, false},
    {"zero calibration", [](SetDlg&) {}, 1028, 500,
     {WriteFrame(1, 0, kUnlock), WriteFrame(1, 0, 3456)}, false},
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class SettingsWriteChainFramesTest : public SettingsWriteChainTest, public ::testing::WithParamInterface<ChainCase> {};

// Each chain, tick by tick: one frame per tick, no frame on the tick that
// ends it, and either a read sequence after it or silence.
TEST_P(SettingsWriteChainFramesTest, ButtonSendsItsChainTickByTick) {
  const ChainCase& c = GetParam();
  OpenAndRead();
  c.enter(*window);
  window->Click(c.button);
  ASSERT_TRUE(window->IsTimerRunning(SetDlg::kWriteTimer));
  EXPECT_EQ(window->TimerPeriod(SetDlg::kWriteTimer), c.period);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{c.frames[0]}));
  for (size_t i = 1; i < c.frames.size(); ++i) {
    Tick(SetDlg::kWriteTimer);
    EXPECT_EQ(TakeWritten(), (std::vector<Frame>{c.frames[i]})) << "tick " << i;
    EXPECT_EQ(window->TimerPeriod(SetDlg::kWriteTimer), c.period);
  }
  ASSERT_FALSE(window->IsTimerRunning(SetDlg::kReadTimer));
  Tick(SetDlg::kWriteTimer);
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
  if (c.endsWithReadSequence) {
    EXPECT_EQ(TakeWritten(), (std::vector<Frame>{ReadFrame(1, 0, 16)}));
    EXPECT_TRUE(window->IsTimerRunning(SetDlg::kReadTimer));
  } else {
    EXPECT_TRUE(TakeWritten().empty());
    EXPECT_FALSE(window->IsTimerRunning(SetDlg::kReadTimer));
  }
}

std::string ChainName(const ::testing::TestParamInfo<ChainCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != 0; ++p) {
    const char ch = *p;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) name += ch;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Chains, SettingsWriteChainFramesTest, ::testing::ValuesIn(kChains), ChainName);

TEST_F(SettingsWriteChainTest, RelayRuleReachesTheModuleAndTheTable) {
  OpenAndRead();
  EnterRelay2Rule();
  window->Click(1005);
  RunWriteChain();
  RunReadSequence();
  EXPECT_EQ(device.Register(85), 14025);
  EXPECT_EQ(device.Register(86), 600);
  EXPECT_EQ(device.Register(87), 200);
  EXPECT_EQ(window->ListGetItemText(1021, 1, 2), "14025 ");
  EXPECT_EQ(window->ListGetItemText(1021, 1, 4), "600 ");
  EXPECT_EQ(window->ListGetItemText(1021, 1, 6), "200 ");
  EXPECT_EQ(window->ComboGetCurSel(1003), 1);
  EXPECT_EQ(Field(1009), "25");
  EXPECT_TRUE(EndsWith(window->statusText(), "完成"));
  // Three writes and three reads, all answered.
  EXPECT_EQ(shared.counters.sent, 3u + 3u + 3u);
  EXPECT_EQ(shared.counters.received, 3u + 3u + 3u);
}

// The rule and both limits are the ones on screen when the button was
// pressed, even if another relay is chosen while the chain runs.
TEST_F(SettingsWriteChainTest, RelayChosenDuringTheChainDoesNotGetTheLimits) {
  OpenAndRead();
  EnterRelay2Rule();
  window->Click(1005);
  window->SelectByUser(1003, 4);  // relay 5: loads its stored limits into the fields
  ASSERT_EQ(Field(1010), std::to_string(sim::kFactoryRules[4].upper));
  Tick(SetDlg::kWriteTimer);
  window->SelectByUser(1003, 6);
  Tick(SetDlg::kWriteTimer);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 85, 14025), WriteFrame(1, 86, 600), WriteFrame(1, 87, 200)}));
  EXPECT_EQ(device.Register(86), 600);
  EXPECT_EQ(device.Register(87), 200);
}

TEST_F(SettingsWriteChainTest, RelayRuleWithoutAChannelWritesNothing) {
  OpenAndRead();
  EnterRelay2Rule();
  window->ComboSetCurSel(1020, -1);
  window->Click(1005);
  EXPECT_TRUE(line.written().empty());
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
}

TEST_F(SettingsWriteChainTest, LargestDelayIsWritten) {
  OpenAndRead();
  EnterRelay2Rule();
  Type(1009, "999");
  window->Click(1005);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 85, 14999)}));
  EXPECT_EQ(Field(1009), "999");
}

// The communication chain, tick by tick: the new address is probed first,
// then register 17 and register 16 go to the old address, then the module is
// looked for (here the window has no port number to reopen, so only at the
// line it has: the new address, then the old), then the read sequence.
class SettingsCommChainTest : public SettingsWriteChainTest {
 protected:
  void RunCommChain(int address, int baudIndex, int parityIndex, const std::vector<Frame>& frames) {
    OpenAndRead();
    window->SelectByUser(1000, address - 1);
    window->SelectByUser(1001, baudIndex);
    window->SelectByUser(1002, parityIndex);
    window->Click(1018);
    ASSERT_TRUE(window->IsTimerRunning(SetDlg::kWriteTimer));
    EXPECT_EQ(window->TimerPeriod(SetDlg::kWriteTimer), 300);
    EXPECT_EQ(TakeWritten(), (std::vector<Frame>{frames[0]}));
    for (size_t i = 1; i < frames.size(); ++i) {
      Tick(SetDlg::kWriteTimer);
      EXPECT_EQ(TakeWritten(), (std::vector<Frame>{frames[i]})) << "tick " << i;
    }
    Tick(SetDlg::kWriteTimer);
    EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
    EXPECT_EQ(TakeWritten(), (std::vector<Frame>{ReadFrame(1, 0, 16)}));
    EXPECT_TRUE(window->IsTimerRunning(SetDlg::kReadTimer));
  }
};

// The communication chain, tick by tick: the new address is probed first,
// then register 17 and register 16 go to the old address, then the module is
// looked for (this window has no port number to reopen, so only at the line
// it has: the new address, then the old), then the read sequence.
TEST_F(SettingsCommChainTest, Address3At38400NoParity) {
  RunCommChain(3, 6, 0,
               {ReadFrame(3, 0, 1), WriteFrame(1, 17, 384), WriteFrame(1, 16, 0x0307), ReadFrame(3, 0, 1),
                ReadFrame(1, 0, 1)});
}

TEST_F(SettingsCommChainTest, Address200At1200Odd) {
  RunCommChain(200, 0, 1,
               {ReadFrame(200, 0, 1), WriteFrame(1, 17, 12), WriteFrame(1, 16, 200 << 8 | 0x08 | 1),
                ReadFrame(200, 0, 1), ReadFrame(1, 0, 1)});
}

TEST_F(SettingsWriteChainTest, NewCommunicationParametersGoToTheOldAddress) {
  OpenAndRead();
  window->SelectByUser(1000, 2);
  window->SelectByUser(1001, 6);
  window->SelectByUser(1002, 0);
  window->Click(1018);
  RunWriteChain();
  // The module took them; the window still talks to address 1 on the port's
  // old line settings, so the read sequence after the chain goes unanswered.
  EXPECT_EQ(device.address(), 3u);
  EXPECT_EQ(device.baud(), 38400u);
  EXPECT_EQ(window->address(), 1);
  EXPECT_EQ(line.lastOpen().baud, 9600u);
  RunReadSequence();
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{ReadFrame(3, 0, 1), WriteFrame(1, 17, 384), WriteFrame(1, 16, 0x0307),
                                               ReadFrame(3, 0, 1), ReadFrame(1, 0, 1), ReadFrame(1, 0, 16),
                                               ReadFrame(1, 16, 16), ReadFrame(1, 82, 24)}));
  // Where the window talks, not a mix of the old address and the new rate.
  EXPECT_NE(window->statusText().find("地址:1\r\n波特率:9600\r\n校验:无\r\n"), std::string::npos)
      << window->statusText();
  EXPECT_NE(window->statusText().find("模块已不在原参数下应答，应已改为 地址3、38400、无校验"), std::string::npos)
      << window->statusText();
  // Both writes were echoed; the module no longer answers at the old
  // settings, so neither could be read back.
  EXPECT_TRUE(EndsWith(window->statusText(), "\r\n寄存器17 写入384 未读回\r\n寄存器16 写入775 未读回"))
      << window->statusText();
  EXPECT_EQ(shared.commWord, 0x0307);
  EXPECT_EQ(shared.baudWord, 384);
}

// A read sequence still running would bring the module's old CommWord in
// between the two writes; the button waits for it to end, and the chain then
// writes the word built from the lists.
TEST_F(SettingsWriteChainTest, CommButtonWaitsForTheRunningReadSequence) {
  OpenAndRead();
  window->Click(1004);
  Tick(SetDlg::kReadTimer);  // header taken, parameters asked
  window->SelectByUser(1000, 2);
  window->SelectByUser(1001, 6);
  EXPECT_FALSE(window->IsControlEnabled(1018));
  window->Click(1018);
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
  RunReadSequence();
  EXPECT_EQ(shared.commWord, 0x0104);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{ReadFrame(1, 0, 16), ReadFrame(1, 16, 16), ReadFrame(1, 82, 24)}));
  window->Click(1018);
  Tick(SetDlg::kWriteTimer);
  Tick(SetDlg::kWriteTimer);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{ReadFrame(3, 0, 1), WriteFrame(1, 17, 384), WriteFrame(1, 16, 0x0307)}));
}

TEST_F(SettingsWriteChainTest, CountdownButtonArmsTheCountdownUntilTheModuleAcknowledges) {
  OpenAndRead();
  Type(1011, "45");
  window->Click(1022);
  EXPECT_EQ(shared.countdownState, 2);
  // Armed: the countdown tick leaves the field alone.
  window->Timer(SetDlg::kCountdownTimer);
  EXPECT_EQ(Field(1011), "45");
  Tick(SetDlg::kWriteTimer);
  EXPECT_EQ(shared.countdownState, 1);
  EXPECT_EQ(device.Register(1), 45);
  window->Timer(SetDlg::kCountdownTimer);
  EXPECT_EQ(Field(1011), "44");
}

TEST_F(SettingsWriteChainTest, RegisterReadUsesAllSixteenBitsOfTheNumber) {
  const struct {
    const char* number;
    Frame request;
    const char* data;  // what the data field shows afterwards
    const char* status;
  } cases[] = {
      {"17", ReadFrame(1, 17, 1), "96", "完成"},
      // No such register: the field keeps its number, the status says it is not this register's.
      {"300", ReadFrame(1, 300, 1), "5", "异常02 非法数据地址，数据未更新"},
      {"65535", ReadFrame(1, 65535, 1), "5", "异常02 非法数据地址，数据未更新"},
  };
  OpenAndRead();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    Type(1024, c.number);
    Type(1013, "5");
    window->Click(1026);
    EXPECT_EQ(TakeWritten(), (std::vector<Frame>{c.request}));
    Tick(SetDlg::kWriteTimer);
    EXPECT_EQ(Field(1013), c.data);
    EXPECT_TRUE(StatusEndsWith(std::string("\r\n") + c.status)) << window->statusText();
    EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
    EXPECT_FALSE(window->IsTimerRunning(SetDlg::kReadTimer));
  }
}

TEST_F(SettingsWriteChainTest, RegisterWriteUsesAllSixteenBitsOfTheNumber) {
  OpenAndRead();
  Type(1024, "300");
  Type(1013, "7");
  window->Click(1023);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 300, 7)}));
  const Frame& f = WriteFrame(1, 300, 7);
  EXPECT_EQ(f[2], 0x01);
  EXPECT_EQ(f[3], 0x2C);
}

TEST_F(SettingsWriteChainTest, RestoreDefaultsZeroesTheCountdownAndReadsNothing) {
  OpenAndRead();
  device.SetRegister(85, 1);
  const uint32_t sentBefore = shared.counters.sent;
  window->Click(1025);
  Tick(SetDlg::kWriteTimer);
  EXPECT_EQ(Field(1011), "0");
  EXPECT_EQ(window->countdown(), 0u);
  Tick(SetDlg::kWriteTimer);
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kReadTimer));
  EXPECT_EQ(shared.counters.sent, sentBefore + 2);
  EXPECT_EQ(device.Register(85), sim::kFactoryRules[1].ruleWord);
  // The buttons stay enabled until the next countdown tick ends the countdown.
  EXPECT_TRUE(GuardedButtonsEnabled());
  window->Timer(SetDlg::kCountdownTimer);
  EXPECT_TRUE(GuardedButtonsDisabled());
  EXPECT_EQ(shared.countdownState, 0);
}

// Without the unlock setting the maintenance buttons say what is missing and
// send nothing.
TEST_F(SettingsWriteChainTest, MaintenanceWithoutUnlockSettingSendsNothing) {
  const struct {
    const char* name;
    std::optional<std::string> setting;
  } cases[] = {{"not set", std::nullopt}, {"not a number", "abc"}, {"too large", "70000"}, {"empty", ""}};
  OpenAndRead();
  for (const auto& c : cases) {
    for (int button : {1025, 1028}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(button));
      boxes.clear();
      unlock = ParseUnlockSetting(c.setting);
      window->Click(button);
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_NE(boxes[0].find("VX340_UNLOCK"), std::string::npos) << boxes[0];
      EXPECT_TRUE(line.written().empty());
      EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
    }
  }
}

// Silence and rejected echoes: the chain goes on regardless, each step says
// what became of its request, and the end names the write whose echo failed
// (the module did take it: the read-back shows the value).
TEST_F(SettingsWriteChainTest, MissingOrRejectedEchoesDoNotStopTheChain) {
  const struct {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> spoil;
    bool silent;
    const char* said;
    // The echo's 460 ms are waited out: for silence, and for an echo cut
    // short, whose rest may still come.
    bool waits = false;
  } cases[] = {
      {"silence", [](std::vector<uint8_t>) { return std::vector<uint8_t>{}; }, true, "未应答", true},
      {"bad CRC", [](std::vector<uint8_t> a) { a[7] ^= 0x55; return a; }, false, "应答被拒绝：CRC错误"},
      {"cut short", [](std::vector<uint8_t> a) { a.resize(7); return a; }, false, "应答无效", true},
      {"exception", [](std::vector<uint8_t>) { return sim::ExceptionAnswer(1, 6, 3); }, false, "异常03 非法数据值"},
      {"other address", [](std::vector<uint8_t> a) { a[0] = 9; a.resize(6); sim::AppendCrc(a); return a; }, false,
       "应答被拒绝：地址不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.Close();
    line.SetAnswerHook({});
    OpenAndRead();
    shared.counters = TrafficCounters{3, 3, 0};
    line.SetAnswerHook([&c](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      return request == WriteFrame(1, 85, 14025) ? c.spoil(std::move(answer)) : answer;
    });
    EnterRelay2Rule();
    window->Click(1005);
    const std::string before = window->statusText();
    Tick(SetDlg::kWriteTimer);
    if (c.waits) {
      // Still within the echo's 460 ms: nothing shown, nothing sent.
      EXPECT_EQ(window->statusText(), before);
      EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 85, 14025)}));
      Tick(SetDlg::kWriteTimer);
      EXPECT_EQ(shared.counters.timeouts, c.silent ? 1u : 0u);
      EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 86, 600)}));
    } else {
      EXPECT_EQ(shared.counters.timeouts, 0u);
      EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 85, 14025), WriteFrame(1, 86, 600)}));
    }
    EXPECT_EQ(window->statusText(),
              std::string("型号:VX340-SIM-340\r\n地址:1\r\n波特率:9600\r\n校验:无\r\n发送:4  收到:3\r\n") + c.said);
    EXPECT_EQ(shared.counters.received, 3u);
    Tick(SetDlg::kWriteTimer);
    EXPECT_TRUE(EndsWith(window->statusText(), "完成"));
    EXPECT_EQ(shared.counters.received, 4u);
    RunWriteChain();
    RunReadSequence();
    EXPECT_TRUE(EndsWith(window->statusText(), std::string("\r\n寄存器85 写入14025 ") + c.said + " 读回14025"))
        << window->statusText();
  }
}

// One chain at a time: a second button waits until the first has ended.
TEST_F(SettingsWriteChainTest, SecondButtonWaitsForTheRunningChain) {
  OpenAndRead();
  EnterRelay2Rule();
  window->Click(1005);
  Type(1024, "20");
  Type(1013, "9");
  window->Click(1023);
  EXPECT_EQ(window->TimerPeriod(SetDlg::kWriteTimer), 400);
  RunWriteChain();
  RunReadSequence();
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 85, 14025), WriteFrame(1, 86, 600), WriteFrame(1, 87, 200),
                                               ReadFrame(1, 0, 16), ReadFrame(1, 16, 16), ReadFrame(1, 82, 24)}));
  window->Click(1023);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 20, 9)}));
}

}  // namespace
}  // namespace vx340::test
