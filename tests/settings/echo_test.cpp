// The settings window behind a line that hears itself (an RS-485 adapter
// that gives every request back ahead of the module's answer): a write is
// confirmed only by the module's own answer, never by its echo.
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace vx340::test {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SettingsEchoTest : public UnlockedSettingsFixture {
 protected:
  void SetUp() override {
    UnlockedSettingsFixture::SetUp();
    line.SetEcho(true);
  }
  // Relay 2 (index 1), function 1, channel 4, delay 25, limits 600 and 200,
  // then a click on its "设  置".
  void SetRelay2Rule() {
    window->SelectByUser(1003, 1);
    window->SelectByUser(1019, 1);
    window->SelectByUser(1020, 4);
    Type(1009, "25");
    Type(1010, "600");
    Type(1012, "200");
    Press(1005);
  }
};

TEST_F(SettingsEchoTest, RuleWritesAreConfirmedByTheModulesAnswersAfterTheEcho) {
  const struct {
    const char* name;
    EchoMode mode;
    bool writesAnswered;  // the module answers its writes
    unsigned received;    // the answers counted: 3 reads on opening, the chain, 3 reads after
    const char* said;     // the end of the status after the chain's read-back
  } cases[] = {
      {"auto, module answers", EchoMode::Auto, true, 9, "完成"},
      {"on, module answers", EchoMode::On, true, 9, "完成"},
      {"auto, writes unanswered", EchoMode::Auto, false, 6, "寄存器87 写入200 未应答 读回200"},
      {"on, writes unanswered", EchoMode::On, false, 6, "寄存器87 写入200 未应答 读回200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.Close();
    device.SetRegister(85, 0);
    shared.counters = TrafficCounters{};
    shared.port.echo = c.mode;
    line.SetAnswerHook([&c](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      return request[1] == 6 && !c.writesAnswered ? std::vector<uint8_t>{} : answer;
    });
    OpenWindow();
    RunReadSequence();
    ASSERT_TRUE(GuardedButtonsEnabled());
    // The read sequence read the module, not its echo.
    EXPECT_EQ(shared.counters.received, 3u);
    EXPECT_EQ(shared.counters.timeouts, 0u);
    line.ClearWritten();
    SetRelay2Rule();
    RunWriteChain();
    RunReadSequence();
    // The frames are the usual ones, in the usual order.
    const std::vector<Frame> written = TakeWritten();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(std::vector<Frame>(written.begin(), written.begin() + 3),
              (std::vector<Frame>{WriteFrame(1, 85, 14025), WriteFrame(1, 86, 600), WriteFrame(1, 87, 200)}));
    EXPECT_EQ(device.Register(85), 14025);
    EXPECT_EQ(window->ListGetItemText(1021, 1, 2), "14025 ");
    EXPECT_EQ(shared.counters.received, c.received);
    EXPECT_EQ(shared.counters.timeouts, c.writesAnswered ? 0u : 3u);
    EXPECT_TRUE(EndsWith(window->statusText(), c.said)) << window->statusText();
  }
}

TEST_F(SettingsEchoTest, CountdownIsArmedOnlyByTheModulesAcknowledgement) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "acknowledged" : "only echoed");
    window.reset();
    line.Close();
    line.SetAnswerHook([answered](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      return request == WriteFrame(1, 1, 30) && !answered ? std::vector<uint8_t>{} : answer;
    });
    OpenWindow();
    RunReadSequence();
    Type(1011, "30");
    Press(1022);
    EXPECT_EQ(shared.countdownState, 2);
    Tick(SetDlg::kWriteTimer);
    RunWriteChain();
    // Counting starts with the module's acknowledgement; the echo leaves it armed.
    EXPECT_EQ(shared.countdownState, answered ? 1 : 2);
    EXPECT_TRUE(EndsWith(window->statusText(), answered ? "完成" : "未应答")) << window->statusText();
  }
}

}  // namespace
}  // namespace vx340::test
