// The three-step read sequence on timer 1: header, parameters, rules.
#include <string>
#include <vector>

#include "module/encodings.h"
#include "module/registers.h"
#include "settings_fixture.h"

namespace vx340::test {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SettingsReadSequenceTest : public SettingsFixture {};

TEST_F(SettingsReadSequenceTest, FullSequenceFillsAllEightRowsAndEndsWithDone) {
  OpenWindow();
  RunReadSequence();
  EXPECT_EQ(line.written(), (std::vector<Frame>{ReadFrame(1, 0, 16), ReadFrame(1, 16, 16), ReadFrame(1, 82, 24)}));
  EXPECT_EQ(shared.counters.sent, 3u);
  EXPECT_EQ(shared.counters.received, 3u);
  EXPECT_EQ(shared.counters.timeouts, 0u);
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const unsigned r = 82 + 3 * static_cast<unsigned>(k);
    const sim::FactoryRule& rule = sim::kFactoryRules[static_cast<size_t>(k)];
    EXPECT_EQ(window->ListGetItemText(1021, k, 2), std::to_string(rule.ruleWord) + " ");
    EXPECT_EQ(window->ListGetItemText(1021, k, 4), std::to_string(rule.upper) + " ");
    EXPECT_EQ(window->ListGetItemText(1021, k, 6), std::to_string(rule.lower) + " ");
    EXPECT_EQ(shared.settingsRules.ruleWords[static_cast<size_t>(k)], rule.ruleWord);
    EXPECT_EQ(shared.settingsRules.upper[static_cast<size_t>(k)], rule.upper);
    EXPECT_EQ(shared.settingsRules.lower[static_cast<size_t>(k)], rule.lower);
    EXPECT_NE(window->ListGetItemText(1021, k, 1).find("(0x"), std::string::npos) << r;
  }
  EXPECT_EQ(window->ListGetItemText(1021, 0, 1), "82(0x52)");
  EXPECT_EQ(window->ListGetItemText(1021, 0, 3), "83(0x53)");
  EXPECT_EQ(window->ListGetItemText(1021, 0, 5), "84(0x54)");
  EXPECT_EQ(window->ListGetItemText(1021, 7, 1), "103(0x67)");
  EXPECT_EQ(window->ListGetItemText(1021, 7, 3), "104(0x68)");
  EXPECT_EQ(window->ListGetItemText(1021, 7, 5), "105(0x69)");
  EXPECT_EQ(window->statusText(),
            "型号:VX340-SIM-340\r\n地址:1\r\n波特率:9600\r\n校验:无\r\n发送:3  收到:3\r\n完成");
  EXPECT_EQ(shared.commWord, device.Register(16));
  EXPECT_EQ(shared.baudWord, device.Register(17));
}

TEST_F(SettingsReadSequenceTest, TimerPeriodIsLongerOnSlowLines) {
  const struct {
    int baudIndex;
    int period;
  } cases[] = {{0, 400}, {1, 400}, {2, 300}, {3, 300}, {7, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baudIndex);
    window.reset();
    line.Close();
    OpenWindow(1, c.baudIndex, 0);
    EXPECT_EQ(window->TimerPeriod(SetDlg::kReadTimer), c.period);
  }
}

TEST_F(SettingsReadSequenceTest, SilenceForTheHeaderOnlyShowsNoAnswerAndGoesOn) {
  device.SetRegister(1, 17);
  OpenWindow();
  RunReadSequence();
  ASSERT_EQ(Field(1011), "17");
  // The module's countdown has changed, but its answer to the next header
  // read is lost.
  device.SetRegister(1, 5);
  line.ClearWritten();
  line.SetAnswerHook([](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> answer) {
    return index == 0 ? std::vector<uint8_t>{} : answer;
  });
  shared.counters = {};
  window->Click(1004);
  const std::string waiting = window->statusText();
  // Ticks within the header's 940 ms neither wait nor send: the step is owed
  // to the time-out.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Tick(SetDlg::kReadTimer);
    EXPECT_EQ(line.written().size(), 1u);
    EXPECT_EQ(window->readStep(), 2);
    EXPECT_EQ(window->statusText(), waiting);
    EXPECT_EQ(shared.counters.timeouts, 0u);
  }
  Tick(SetDlg::kReadTimer);
  EXPECT_TRUE(EndsWith(window->statusText(), "未应答"));
  EXPECT_EQ(shared.counters.timeouts, 1u);
  EXPECT_EQ(window->countdown(), 17u);
  EXPECT_EQ(Field(1011), "17");
  // The rule table is read again from scratch.
  shared.settingsRules = {};
  Tick(SetDlg::kReadTimer);
  Tick(SetDlg::kReadTimer);
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kReadTimer));
  EXPECT_EQ(line.written(), (std::vector<Frame>{ReadFrame(1, 0, 16), ReadFrame(1, 16, 16), ReadFrame(1, 82, 24)}));
  // The old countdown stays, and the status says its block was not read.
  EXPECT_TRUE(EndsWith(window->statusText(), "发送:3  收到:2\r\n未读取：型号和参数保护倒计时")) << window->statusText();
  EXPECT_EQ(shared.settingsRules.ruleWords[0], sim::kFactoryRules[0].ruleWord);
  EXPECT_EQ(shared.counters.received, 2u);
  EXPECT_EQ(window->countdown(), 17u);
}

// With the event loop's waker, the time-out ends the header read between
// ticks: the step runs then, and the next request gets a whole period.
TEST_F(SettingsReadSequenceTest, TimeOutBetweenTicksRunsTheOwedStepAtOnce) {
  line.SetAnswerHook([](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> answer) {
    return index == 0 ? std::vector<uint8_t>{} : answer;
  });
  OpenWindow();
  Tick(SetDlg::kReadTimer);
  ASSERT_EQ(line.written().size(), 1u);
  clock.Advance(639);  // 939 ms after the request: not yet
  shared.engine.Pump();
  EXPECT_EQ(line.written().size(), 1u);
  clock.Advance(1);
  shared.engine.Pump();
  EXPECT_EQ(line.written(), (std::vector<Frame>{ReadFrame(1, 0, 16), ReadFrame(1, 16, 16)}));
  EXPECT_TRUE(EndsWith(window->statusText(), "未应答"));
  EXPECT_EQ(shared.counters.timeouts, 1u);
  EXPECT_EQ(window->readStep(), 1);
  // The next tick takes the parameters' answer.
  Tick(SetDlg::kReadTimer);
  EXPECT_EQ(window->readStep(), 0);
  EXPECT_EQ(shared.counters.received, 1u);
}

// Answers the window must not take, each for the first read: nothing is
// counted, the status says what was wrong, and the sequence moves on.
TEST_F(SettingsReadSequenceTest, RejectedAnswersAreSaidNotCountedAndTheSequenceMovesOn) {
  const struct {
    const char* name;
    std::vector<uint8_t> (*spoil)(std::vector<uint8_t>);
    const char* status;
    // Ticks until the answer is judged: a cut-off answer's rest may still
    // come, so its read waits out its 940 ms, as for silence.
    int ticks = 1;
  } cases[] = {
      {"bad CRC", [](std::vector<uint8_t> a) { a.back() ^= 0xFF; return a; }, "应答被拒绝：CRC错误"},
      {"other address", [](std::vector<uint8_t> a) { a[0] = 2; a.resize(a.size() - 2); sim::AppendCrc(a); return a; },
       "应答被拒绝：地址不符"},
      {"exception", [](std::vector<uint8_t>) { return sim::ExceptionAnswer(1, 3, 2); }, "异常02 非法数据地址"},
      {"cut short", [](std::vector<uint8_t> a) { a.resize(20); return a; }, "应答无效", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.Close();
    shared.counters = {};
    device.SetRegister(1, 30);
    line.SetAnswerHook([&c](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> answer) {
      return index == 0 ? c.spoil(std::move(answer)) : answer;
    });
    line.ClearWritten();
    OpenWindow();
    for (int i = 0; i < c.ticks; ++i) Tick(SetDlg::kReadTimer);
    EXPECT_EQ(line.written().size(), 2u) << "the next read goes out once the answer is judged";
    EXPECT_EQ(shared.counters.received, 0u);
    EXPECT_EQ(shared.counters.timeouts, 0u);
    EXPECT_EQ(window->countdown(), 0u);  // register 1 did not get through
    EXPECT_TRUE(EndsWith(window->statusText(), std::string("发送:1  收到:0\r\n") + c.status)) << window->statusText();
    Tick(SetDlg::kReadTimer);
    Tick(SetDlg::kReadTimer);
    // Not "完成": the header never came in.
    EXPECT_TRUE(EndsWith(window->statusText(), "\r\n未读取：型号和参数保护倒计时")) << window->statusText();
    EXPECT_EQ(line.written().size(), 3u);
  }
}

TEST_F(SettingsReadSequenceTest, NonZeroCountdownEnablesTheGuardedButtonsAndCountsLocally) {
  device.SetRegister(1, 30);
  OpenWindow();
  EXPECT_TRUE(GuardedButtonsDisabled());
  Tick(SetDlg::kReadTimer);
  // The field is filled at once, before the sequence ends; the buttons wait
  // for its end.
  EXPECT_EQ(Field(1011), "30");
  EXPECT_EQ(shared.countdownState, 1);
  EXPECT_TRUE(GuardedButtonsDisabled());
  Tick(SetDlg::kReadTimer);
  Tick(SetDlg::kReadTimer);
  EXPECT_TRUE(GuardedButtonsEnabled());
  Tick(SetDlg::kCountdownTimer);
  Tick(SetDlg::kCountdownTimer);
  EXPECT_EQ(Field(1011), "28");
  EXPECT_TRUE(GuardedButtonsEnabled());
}

TEST_F(SettingsReadSequenceTest, ParametersFromTheModuleChangeAddressBaudAndParity) {
  const struct {
    uint16_t commWord;
    uint16_t baudWord;
    int address;
    const char* baudLine;
    const char* parityLine;
  } cases[] = {
      {0x0517, 576, 5, "波特率:57600\r\n", "校验:偶\r\n"},  // bits 4-3 = 2
      {0x0104, 96, 1, "波特率:9600\r\n", "校验:无\r\n"},
      {0x010E, 192, 1, "波特率:19200\r\n", "校验:奇\r\n"},
      {0x0112, 24, 1, "波特率:2400\r\n", "校验:偶\r\n"},
      {0x011F, 100, 1, "波特率:9600\r\n", "校验:?\r\n"},  // code 7 with a word not in the table keeps the index
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commWord);
    window.reset();
    line.Close();
    // The module reports these words in its parameter block.
    line.ClearWritten();
    line.SetAnswerHook([&c](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> answer) {
      if (index != 1 || answer.size() != 37) return answer;
      answer[3] = static_cast<uint8_t>(c.commWord >> 8);
      answer[4] = static_cast<uint8_t>(c.commWord);
      answer[5] = static_cast<uint8_t>(c.baudWord >> 8);
      answer[6] = static_cast<uint8_t>(c.baudWord);
      answer.resize(35);
      sim::AppendCrc(answer);
      return answer;
    });
    OpenWindow();
    Tick(SetDlg::kReadTimer);
    Tick(SetDlg::kReadTimer);
    EXPECT_EQ(window->address(), c.address);
    // The rules are asked from the address the module reported.
    EXPECT_EQ(line.written().back(), ReadFrame(static_cast<unsigned>(c.address), 82, 24));
    Tick(SetDlg::kReadTimer);
    const std::string& s = window->statusText();
    EXPECT_NE(s.find("地址:" + std::to_string(c.address) + "\r\n" + c.baudLine + c.parityLine), std::string::npos) << s;
    // The lists keep what they were given at opening.
    EXPECT_EQ(window->ComboGetCurSel(1000), 0);
    EXPECT_EQ(window->ComboGetCurSel(1001), 3);
    EXPECT_EQ(window->ComboGetCurSel(1002), 0);
    EXPECT_EQ(shared.commWord, c.commWord);
    EXPECT_EQ(shared.baudWord, c.baudWord);
  }
}

TEST_F(SettingsReadSequenceTest, SelectedRelayShowsItsRuleWhenTheSequenceEnds) {
  shared.currentRelay = 2;  // relay 3, from an earlier opening
  OpenWindow();
  EXPECT_EQ(window->ComboGetCurSel(1003), 0);
  RunReadSequence();
  const RuleFields rule = DecodeRuleWord(sim::kFactoryRules[2].ruleWord);
  EXPECT_EQ(window->ComboGetCurSel(1003), 2);
  EXPECT_EQ(window->ComboGetCurSel(1019), static_cast<int>(rule.function));
  EXPECT_EQ(window->ComboGetCurSel(1020), static_cast<int>(rule.channel));
  EXPECT_EQ(Field(1009), std::to_string(rule.delay));
  EXPECT_EQ(Field(1010), std::to_string(sim::kFactoryRules[2].upper));
  EXPECT_EQ(Field(1012), std::to_string(sim::kFactoryRules[2].lower));
}

TEST_F(SettingsReadSequenceTest, ChoosingARelayShowsItsStoredRule) {
  OpenWindow();
  RunReadSequence();
  for (int relay : {4, 7, 0}) {
    SCOPED_TRACE(relay);
    window->SelectByUser(1003, relay);
    const sim::FactoryRule& stored = sim::kFactoryRules[static_cast<size_t>(relay)];
    const RuleFields rule = DecodeRuleWord(stored.ruleWord);
    EXPECT_EQ(shared.currentRelay, relay);
    EXPECT_EQ(window->ComboGetCurSel(1019), static_cast<int>(rule.function));
    EXPECT_EQ(window->ComboGetCurSel(1020), static_cast<int>(rule.channel));
    EXPECT_EQ(Field(1009), std::to_string(rule.delay));
    EXPECT_EQ(Field(1010), std::to_string(stored.upper));
    EXPECT_EQ(Field(1012), std::to_string(stored.lower));
  }
}

// One sequence at a time: "读  取" is disabled while one runs, and starts a new
// one from the header once it has ended.
TEST_F(SettingsReadSequenceTest, ReadButtonWaitsForTheRunningSequence) {
  OpenWindow();
  Tick(SetDlg::kReadTimer);
  line.ClearWritten();
  EXPECT_FALSE(window->IsControlEnabled(1004));
  window->Click(1004);
  EXPECT_EQ(window->readStep(), 1);
  EXPECT_TRUE(line.written().empty());
  RunReadSequence();
  EXPECT_TRUE(window->IsControlEnabled(1004));
  line.ClearWritten();
  window->Click(1004);
  EXPECT_EQ(window->readStep(), 2);
  EXPECT_EQ(line.written(), (std::vector<Frame>{ReadFrame(1, 0, 16)}));
  RunReadSequence();
  EXPECT_TRUE(EndsWith(window->statusText(), "完成"));
}

// An accepted answer that does not carry the registers a step uses changes
// nothing, rather than filling the table with what an earlier answer left
// behind, and the status does not call it done.
TEST_F(SettingsReadSequenceTest, AnswerTooShortForItsStepChangesNothing) {
  const struct {
    size_t index;  // which read of the sequence
    size_t registers;
  } cases[] = {{0, 1}, {1, 12}, {2, 1}, {2, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index * 100 + c.registers);
    window.reset();
    line.Close();
    shared.engine.Cancel();
    shared.port = PortState{&line, 0};
    shared.counters = TrafficCounters{};
    shared.settingsRules = SettingsRuleTable{};
    shared.currentRelay = 0;
    shared.commWord = shared.baudWord = 0;
    shared.countdownState = 0;
    device.SetRegister(1, 30);
    line.ClearWritten();
    line.SetAnswerHook([&c](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> answer) {
      if (index != c.index) return answer;
      return ReadAnswer(1, std::vector<uint16_t>(c.registers, 0x0203));
    });
    OpenWindow();
    RunReadSequence();
    EXPECT_EQ(shared.counters.received, 3u);  // accepted by the read-answer rule
    if (c.index == 0) {
      EXPECT_EQ(window->countdown(), 0u);
    }
    if (c.index == 1) {
      EXPECT_EQ(shared.commWord, 0);
      EXPECT_EQ(window->modelText(), "型号:\r\n");
    }
    if (c.index == 2) {
      EXPECT_EQ(window->ListGetItemText(1021, 0, 2), "");
      EXPECT_EQ(shared.settingsRules.ruleWords[0], 0u);
      EXPECT_TRUE(EndsWith(window->statusText(), "应答无效\r\n未读取：继电器设置")) << window->statusText();
    }
  }
}

}  // namespace
}  // namespace vx340::test
