// The poll cycle wired into the window, tick by tick, against the simulated
// module through the engine: start-up sequence, status values, silence,
// relay commands, ignored answers and the counters, as the controls show
// them. The cycle's own cases, with no window, are in cycle_test.cpp.
#include <gtest/gtest.h>

#include "module/registers.h"
#include "module/rule_text.h"
#include "monitor_fixture.h"

namespace vx340 {
namespace {

using testing::MonitorFixture;
using testing::ReadAnswer;

class PollCycleTest : public MonitorFixture {
 protected:
  void StartSampling() {
    Press(CRovanDlg::IDC_START);
    ASSERT_EQ(shared.port.isOpen, 1);
  }
  // Start, then run the start-up sequence into the first status values.
  void StartAndSettle() {
    StartSampling();
    Ticks(5);
    ASSERT_EQ(dlg.phase(), PollPhase::ReadStatus);
  }
  // Replaces the answer to the request written next by `answer`.
  void AnswerNextWith(std::vector<uint8_t> answer) {
    const size_t next = line.written().size();
    line.SetAnswerHook([next, answer](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> real) {
      return index == next ? answer : real;
    });
  }
};

TEST_F(PollCycleTest, StartUpReadsHeaderThenRulesThenStatus) {
  StartSampling();
  // Start sent the header read at once and counted it.
  EXPECT_EQ(line.written().size(), 1u);
  EXPECT_EQ(LastWritten(), (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x10, 0x44, 0x06}));
  EXPECT_EQ(shared.counters.sent, 1u);
  EXPECT_EQ(dlg.phase(), PollPhase::ReadHeader);
  EXPECT_EQ(dlg.TimerPeriod(1), 300);
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_STATUS), "") << "the counters show from the first tick on";

  // Tick 1 reads the header answer.
  Tick();
  EXPECT_EQ(dlg.tickCount(), 1);
  EXPECT_EQ(dlg.phase(), PollPhase::ReadRules);
  EXPECT_EQ(line.written().size(), 1u);
  EXPECT_EQ(dlg.statusText(), Status(1, 1, 0));
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_STATUS), Status(1, 1, 0));

  // Tick 2 sends the rules read.
  Tick();
  EXPECT_EQ(LastRequest().function, 3u);
  EXPECT_EQ(LastRequest().reg, 82u);
  EXPECT_EQ(LastRequest().value, 16u);
  EXPECT_EQ(dlg.description(1), "保留");

  // Tick 3 fills the four rule lines from relays 1 to 4 of the module.
  Tick();
  EXPECT_EQ(dlg.phase(), PollPhase::ReadStatus);
  for (int k = 1; k <= 4; ++k) {
    const sim::FactoryRule& rule = sim::kFactoryRules[k - 1];
    EXPECT_EQ(shared.monitorRules.ruleWords[k - 1], rule.ruleWord);
    EXPECT_EQ(shared.monitorRules.upper[k - 1], rule.upper);
    EXPECT_EQ(shared.monitorRules.lower[k - 1], rule.lower);
    EXPECT_EQ(dlg.description(k), DescribeRelayRule(rule.ruleWord, rule.upper, rule.lower));
    EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_RULE1 + k - 1), dlg.description(k));
  }
  EXPECT_EQ(shared.monitorRules.ruleWords[4], 65535u) << "only relays 1 to 4 are taken over";
  for (int row = 0; row < 10; ++row) EXPECT_EQ(Value(row), "");

  // Tick 4 sends the status read, tick 5 shows the values.
  Tick();
  EXPECT_EQ(LastRequest().reg, 31u);
  EXPECT_EQ(LastRequest().value, 18u);
  Tick();
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(Value(k - 1), std::to_string(line.device().channel(k)) + " ");
  EXPECT_EQ(Value(9), std::to_string(static_cast<int16_t>(line.device().Register(reg::kCounter))) + " ");
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + k - 1), line.device().relay(k));
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_STATUS), Status(3, 3, 0));

  // From then on: one status read per two ticks.
  Ticks(4);
  EXPECT_EQ(line.written().size(), 5u);
  EXPECT_EQ(LastRequest().reg, 31u);
  EXPECT_EQ(shared.counters.received, 5u);
}

TEST_F(PollCycleTest, SilenceBlanksValuesAndRestartsFromTheHeader) {
  StartAndSettle();
  line.device().SetRegister(reg::kRelayState, 0x0F);
  Ticks(2);
  EXPECT_TRUE(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + 3));
  sim::FaultPlan silent;
  silent.silent = true;
  line.device().SetFaults(silent);
  Tick();  // sends
  const size_t writes = line.written().size();
  Tick();  // the receive tick finds the request still waiting: it does nothing
  EXPECT_EQ(shared.counters.timeouts, 0u);
  EXPECT_EQ(dlg.model().link, LinkLook::Answering);
  Tick();  // nor does the next one send
  EXPECT_EQ(line.written().size(), writes);
  Elapse(340);  // 940 ms after the request the read ends empty
  EXPECT_EQ(shared.counters.timeouts, 1u);
  EXPECT_EQ(dlg.phase(), PollPhase::ReadHeader);
  for (int row = 0; row < 10; ++row) EXPECT_EQ(Value(row), "- ");
  for (int k = 0; k < 4; ++k) {
    EXPECT_FALSE(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + k));
    EXPECT_EQ(dlg.GetCheckState(CRovanDlg::IDC_RELAY1 + k), dlg::CheckState::Unknown) << "not known to be off";
  }
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：模块未应答（检查波特率、校验、地址和 A/B 接线）");
  // A silent module: one request and one time-out every 1.2 s, received
  // stands still.
  for (int cycle = 0; cycle < 3; ++cycle) {
    Ticks(3);
    Elapse(340);
  }
  EXPECT_EQ(shared.counters.timeouts, 4u);
  EXPECT_EQ(shared.counters.received, 4u);
  EXPECT_EQ(dlg.statusText(), Status(8, 4, 4));
  // Sampling goes on: the module answers again and the cycle starts over.
  line.device().SetFaults(sim::FaultPlan{});
  Tick();
  EXPECT_EQ(LastRequest().reg, 0u) << "header read after a time-out";
  Ticks(5);
  EXPECT_EQ(dlg.phase(), PollPhase::ReadStatus);
  EXPECT_NE(Value(0), "- ");
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：正常");
}

TEST_F(PollCycleTest, TimerMessagesOfOtherIdsOnlyRefreshTheCounters) {
  StartSampling();
  Tick(2);
  EXPECT_EQ(dlg.tickCount(), 0);
  EXPECT_EQ(line.written().size(), 1u);
  EXPECT_EQ(dlg.statusText(), Status(1, 0, 0));
}

TEST_F(PollCycleTest, RelayClickBeforeTheSendTickTakesItAndLastClickWins) {
  StartAndSettle();
  Press(CRovanDlg::IDC_RELAY1 + 1);  // relay 2 on
  Press(CRovanDlg::IDC_RELAY1 + 2);  // relay 3 on: replaces relay 2
  EXPECT_EQ(dlg.cycle().pendingOnMask(), 4);
  Tick();
  EXPECT_EQ(dlg.phase(), PollPhase::SwitchOn);
  EXPECT_EQ(LastRequest().function, 6u);
  EXPECT_EQ(LastRequest().reg, 29u);
  EXPECT_EQ(LastRequest().value, 4u);
  EXPECT_EQ(dlg.cycle().pendingOnMask(), 0);
  Tick();  // the echo sends the cycle back to the status read
  EXPECT_EQ(dlg.phase(), PollPhase::ReadStatus);
  EXPECT_TRUE(line.device().relay(3));
  EXPECT_FALSE(line.device().relay(2));
  Tick();
  EXPECT_EQ(LastRequest().reg, 31u);
}

// Behind an adapter that hears itself, a relay command's echo is no
// answer: the module's own answer counts, and without it the command is a
// time-out, not a success.
TEST_F(PollCycleTest, RelayCommandThroughAnEchoingLineCountsOnlyTheModulesAnswer) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "module answers" : "module silent on writes");
    line.SetEcho(true);
    line.SetAnswerHook([answered](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
      return request[1] == 6 && !answered ? std::vector<uint8_t>{} : a;
    });
    StartAndSettle();
    const TrafficCounters before = shared.counters;
    const int relay = answered ? 3 : 4;
    Press(CRovanDlg::IDC_RELAY1 + relay - 1);  // switch it on
    Tick();
    EXPECT_EQ(LastRequest().reg, 29u);
    // A silent module: the wait runs out first, from the echo taken in at
    // the receive tick.
    Ticks(answered ? 1 : 5);
    EXPECT_TRUE(line.device().relay(relay));
    EXPECT_EQ(shared.counters.received - before.received, answered ? 1u : 0u);
    EXPECT_EQ(shared.counters.timeouts - before.timeouts, answered ? 0u : 1u);
    EXPECT_EQ(dlg.phase(), answered ? PollPhase::ReadStatus : PollPhase::ReadHeader);
    Press(CRovanDlg::IDC_START);
    Tick();
  }
}

TEST_F(PollCycleTest, UntickingSendsSwitchOffForThatRelayOnly) {
  StartAndSettle();
  line.device().SetRegister(reg::kRelayState, 0x02);
  Ticks(2);
  ASSERT_TRUE(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + 1));
  Press(CRovanDlg::IDC_RELAY1 + 1);
  EXPECT_EQ(dlg.cycle().pendingOffMask(), 2);
  EXPECT_EQ(dlg.cycle().pendingOnMask(), 0);
  Tick();
  EXPECT_EQ(LastRequest().reg, 30u);
  EXPECT_EQ(LastRequest().value, 2u);
}

TEST_F(PollCycleTest, BothMasksPendingSwitchOnGoesFirstThenOff) {
  StartAndSettle();
  line.device().SetRegister(reg::kRelayState, 0x01);
  Ticks(2);
  Press(CRovanDlg::IDC_RELAY1);      // untick relay 1: off mask 1
  Press(CRovanDlg::IDC_RELAY1 + 3);  // tick relay 4: on mask 8
  Tick();
  EXPECT_EQ(LastRequest().reg, 29u);
  EXPECT_EQ(LastRequest().value, 8u);
  Tick();
  // A status answer cannot come now, but the boxes keep the clicks anyway.
  EXPECT_FALSE(dlg.GetCheck(CRovanDlg::IDC_RELAY1));
  EXPECT_TRUE(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + 3));
  Tick();
  EXPECT_EQ(LastRequest().reg, 30u);
  EXPECT_EQ(LastRequest().value, 1u);
  Tick();
  Tick();
  EXPECT_EQ(LastRequest().reg, 31u) << "only then a status read";
  Tick();
  EXPECT_FALSE(dlg.GetCheck(CRovanDlg::IDC_RELAY1));
  EXPECT_TRUE(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + 3));
}

TEST_F(PollCycleTest, PendingCommandKeepsTheBoxesButValuesUpdate) {
  StartAndSettle();
  line.device().SetRegister(reg::kRelayState, 0x00);
  Tick();  // status read goes out
  line.device().SetRegister(reg::kRelayState, 0x00);
  Press(CRovanDlg::IDC_RELAY1 + 2);  // clicked between send and receive
  Tick();
  EXPECT_TRUE(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + 2)) << "shows what the user clicked";
  EXPECT_EQ(Value(0), std::to_string(line.device().channel(1)) + " ");
}

TEST_F(PollCycleTest, RelayClickDuringStartUpSkipsTheRulesRead) {
  StartSampling();
  Tick();  // header answer: phase ReadRules
  // Relay boxes are enabled while sampling.
  Press(CRovanDlg::IDC_RELAY1);
  Tick();
  EXPECT_EQ(LastRequest().reg, 29u);
  Tick();
  EXPECT_EQ(dlg.phase(), PollPhase::ReadStatus);
  Ticks(4);
  EXPECT_EQ(dlg.description(1), "保留") << "the rules block is not read after the echo";
}

// Counted as the module's answer, but its old numbers must not stay on
// screen under "通信：正常": they are marked not current and the link line
// says what came.
TEST_F(PollCycleTest, StatusAnswerOfTheWrongSizeCountsAndMarksTheValuesNotCurrent) {
  for (const size_t count : {size_t{17}, size_t{16}}) {
    SCOPED_TRACE(count);
    StartAndSettle();
    ASSERT_NE(Value(0), "- ");
    const uint32_t received = shared.counters.received;
    AnswerNextWith(ReadAnswer(1, std::vector<uint16_t>(count, 0x1111)));
    Tick();
    Tick();
    EXPECT_EQ(shared.counters.received, received + 1);
    for (int row = 0; row < 10; ++row) EXPECT_EQ(Value(row), "- ") << "row " << row;
    EXPECT_EQ(dlg.GetCheckState(CRovanDlg::IDC_RELAY1), dlg::CheckState::Unknown);
    EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK),
              "通信：应答长度不符（收到 " + std::to_string(count) + " 个寄存器，应为 18 个），数值未更新");
    EXPECT_EQ(dlg.phase(), PollPhase::ReadStatus);
    // The next whole answer shows values again.
    line.SetAnswerHook(nullptr);
    Ticks(2);
    EXPECT_NE(Value(0), "- ");
    EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：正常");
    Press(CRovanDlg::IDC_START);
    Tick();
  }
}

TEST_F(PollCycleTest, NegativeChannelShowsWithHyphenMinusAndOneSpace) {
  StartAndSettle();
  std::vector<uint16_t> registers(18, 0);
  registers[1] = 0xFFF6;   // channel 1
  registers[17] = 0x8000;  // counter as signed
  registers[0] = 0x05;     // relays 1 and 3
  AnswerNextWith(ReadAnswer(1, registers));
  Ticks(2);
  EXPECT_EQ(Value(0), "-10 ");
  EXPECT_EQ(Value(9), "-32768 ");
  EXPECT_TRUE(dlg.GetCheck(CRovanDlg::IDC_RELAY1));
  EXPECT_FALSE(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + 1));
  EXPECT_TRUE(dlg.GetCheck(CRovanDlg::IDC_RELAY1 + 2));
}

struct IgnoredCase {
  const char* name;
  std::vector<uint8_t> answer;
};

// Answers that are none of ours: nothing counted, the old values marked not
// current, the phase stays and the same request goes out again.
TEST_F(PollCycleTest, ForeignExceptionAndCorruptAnswersAreIgnored) {
  std::vector<uint8_t> badCrc = ReadAnswer(1, std::vector<uint16_t>(18, 7));
  badCrc.back() ^= 0xFF;
  std::vector<uint8_t> shortClaim = ReadAnswer(1, std::vector<uint16_t>(18, 7));
  shortClaim.resize(20);
  const IgnoredCase cases[] = {
      {"another address", ReadAnswer(2, std::vector<uint16_t>(18, 7))},
      {"exception", {0x01, 0x83, 0x02, 0xC0, 0xF1}},
      {"bad crc", badCrc},
      {"byte count beyond the bytes received", shortClaim},
      {"a lone address byte", {0x01}},
  };
  for (const IgnoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartAndSettle();
    const std::string shown = Value(0);
    const TrafficCounters before = shared.counters;
    AnswerNextWith(c.answer);
    Tick();
    Tick();
    // A cut-off answer's rest may still come: it ends at the read's total,
    // 940 ms after its request, when the event loop wakes the engine.
    line.clock().Advance(940 - CRovanDlg::kPollPeriodMs);
    shared.engine.Pump();
    EXPECT_EQ(shared.counters.received, before.received);
    EXPECT_EQ(shared.counters.timeouts, before.timeouts);
    ASSERT_NE(shown, "- ");
    EXPECT_EQ(Value(0), "- ") << "an old value still looks fresh";
    EXPECT_NE(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：正常");
    EXPECT_EQ(dlg.phase(), PollPhase::ReadStatus);
    Tick();
    EXPECT_EQ(LastRequest().reg, 31u);
    // Back to idle for the next case.
    Press(CRovanDlg::IDC_START);
    Tick();
    line.SetAnswerHook(nullptr);
  }
}

// A switch command whose echo is corrupted is not taken as done: the next
// send writes the same register again, with 0 since the mask was used up.
TEST_F(PollCycleTest, CorruptedEchoIsNotAcceptedAndTheRegisterIsWrittenAgain) {
  StartAndSettle();
  Press(CRovanDlg::IDC_RELAY1 + 1);
  const size_t next = line.written().size();
  line.SetAnswerHook([next](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> answer) {
    if (index == next && answer.size() == 8) answer[7] ^= 0x55;
    return answer;
  });
  Tick();
  Tick();
  EXPECT_EQ(dlg.phase(), PollPhase::SwitchOn);
  EXPECT_EQ(shared.counters.received, 3u);
  Tick();
  EXPECT_EQ(LastRequest().reg, 29u);
  EXPECT_EQ(LastRequest().value, 0u);
  Tick();
  EXPECT_EQ(dlg.phase(), PollPhase::ReadStatus);
}

// A write answer is the request's own echo or nothing: a whole, well-formed
// write answer with another value (or register) does not confirm it.
TEST_F(PollCycleTest, WriteAnswerThatIsNotTheEchoIsNotAccepted) {
  struct Case {
    const char* name;
    size_t byte;  // the byte of the echo that differs
  };
  for (const Case c : {Case{"another value", 5}, Case{"another register", 3}}) {
    SCOPED_TRACE(c.name);
    StartAndSettle();
    Press(CRovanDlg::IDC_RELAY1 + 1);
    const size_t next = line.written().size();
    line.SetAnswerHook([next, c](size_t index, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      if (index != next) return answer;
      std::vector<uint8_t> other(request.begin(), request.begin() + 6);
      other[c.byte] ^= 0x01;
      return testing::WithCrc(other);
    });
    const uint32_t received = shared.counters.received;
    Tick();
    const PollPhase command = dlg.phase();
    ASSERT_TRUE(command == PollPhase::SwitchOn || command == PollPhase::SwitchOff);
    Tick();
    EXPECT_EQ(shared.counters.received, received) << "a write answer that is not the echo was counted";
    EXPECT_EQ(dlg.phase(), command) << "the command was taken as done";
    EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：应答无效（回显不符）")
        << "the link line must say the command's echo differed";
    Press(CRovanDlg::IDC_START);
    Tick();
    line.SetAnswerHook(nullptr);
  }
}

// The poll keeps the line it started with: what the lists show meanwhile
// (a find handed over, a selection) changes no request.
TEST_F(PollCycleTest, AddressIsTakenWhenSamplingStarts) {
  StartAndSettle();
  EXPECT_FALSE(dlg.SelectLine(-1, 5, 1, 7)) << "a running poll's line was changed";
  EXPECT_EQ(dlg.Address(), 1u);
  dlg.ComboSetCurSel(CRovanDlg::IDC_ADDRESS, 6);  // as a stray selection would
  Ticks(4);
  EXPECT_EQ(LastRequest().address, 1u);
  EXPECT_GE(shared.counters.received, 5u);
  Press(CRovanDlg::IDC_START);
  Tick();
  EXPECT_TRUE(dlg.SelectLine(-1, 5, 1, 7)) << "idle, the lists take a line again";
}

TEST_F(PollCycleTest, AddressComesFromTheListForEveryRequest) {
  dlg.SelectByUser(CRovanDlg::IDC_ADDRESS, 4);  // "5"
  StartSampling();
  EXPECT_EQ(LastRequest().address, 5u);
  Ticks(3);
  Elapse(40);
  EXPECT_EQ(shared.counters.timeouts, 1u) << "module 1 does not answer address 5";
  Tick();
  EXPECT_EQ(LastRequest().address, 5u);
  EXPECT_EQ(line.written().size(), 2u);
}

TEST_F(PollCycleTest, ChosenPortBaudAndParityAreOpened) {
  dlg.SelectByUser(CRovanDlg::IDC_PORT, 1);    // COM2
  dlg.SelectByUser(CRovanDlg::IDC_BAUD, 5);    // 19200
  dlg.SelectByUser(CRovanDlg::IDC_PARITY, 1);  // odd
  StartSampling();
  EXPECT_EQ(line.lastOpen().portIndex, 1);
  EXPECT_EQ(line.lastOpen().baud, 19200u);
  EXPECT_EQ(line.lastOpen().parityIndex, 1);
}

TEST_F(PollCycleTest, CountersAbove999999WrapToZeroAtTheEndOfTheTick) {
  StartAndSettle();
  shared.counters.sent = 999999;
  shared.counters.received = 999998;
  Tick();  // send: sent becomes 1000000, shown as 0
  EXPECT_EQ(shared.counters.sent, 0u);
  EXPECT_EQ(shared.counters.received, 999998u);
  Tick();  // receive: 999999 is shown unchanged
  EXPECT_EQ(shared.counters.received, 999999u);
  EXPECT_EQ(dlg.statusText(), Status(0, 999999, 0));
  Ticks(2);
  EXPECT_EQ(shared.counters.received, 0u);
}

TEST_F(PollCycleTest, TickCounterWrapsAt256AndKeepsTheRhythm) {
  StartAndSettle();
  Ticks(251);  // tick 256 wraps to 0: even, a send
  EXPECT_EQ(dlg.tickCount(), 0);
  EXPECT_EQ(LastRequest().reg, 31u);
  const size_t writes = line.written().size();
  Tick();
  EXPECT_EQ(line.written().size(), writes) << "tick 1 after the wrap reads";
  EXPECT_EQ(shared.counters.timeouts, 0u);
}

TEST_F(PollCycleTest, FailedOpenShowsOneWarningAndStaysIdle) {
  line.FailOpen();
  Press(CRovanDlg::IDC_START);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, "串口打开失败！");
  EXPECT_EQ(boxes.boxes[0].kind, dlg::MessageKind::Warning);
  EXPECT_EQ(boxes.boxes[0].caption, dlg::ProgramName());
  EXPECT_EQ(shared.port.isOpen, 0);
  EXPECT_FALSE(dlg.IsTimerRunning(1));
  EXPECT_TRUE(line.written().empty());
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_START), "开始采样");
  EXPECT_TRUE(dlg.IsControlEnabled(CRovanDlg::IDC_PORT));
  EXPECT_FALSE(dlg.IsControlEnabled(CRovanDlg::IDC_RELAY1));
  EXPECT_EQ(shared.counters.sent, 0u);
  // The next try, with the device back, samples.
  line.FailOpen(0);
  Press(CRovanDlg::IDC_START);
  EXPECT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(shared.port.isOpen, 1);
}

TEST_F(PollCycleTest, StartResetsTheCountersAndReopens) {
  StartAndSettle();
  Press(CRovanDlg::IDC_START);  // stop
  Tick();
  ASSERT_EQ(shared.port.isOpen, 0);
  Press(CRovanDlg::IDC_START);
  EXPECT_EQ(shared.counters.sent, 1u);
  EXPECT_EQ(shared.counters.received, 0u);
  EXPECT_EQ(dlg.phase(), PollPhase::ReadHeader);
  EXPECT_EQ(dlg.tickCount(), 0);
  EXPECT_EQ(line.openCount(), 2);
}

}  // namespace
}  // namespace vx340
