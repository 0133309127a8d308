// The protection countdown on timer 3 and the buttons it guards.
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace vx340::test {
namespace {

class SettingsCountdownTest : public SettingsFixture {
 protected:
  // Open, read a module whose register 1 holds `seconds`.
  void OpenCounting(uint16_t seconds) {
    device.Advance(clock.nowMs);  // the module's second starts now
    device.SetRegister(1, seconds);
    OpenWindow();
    RunReadSequence();
  }
};

TEST_F(SettingsCountdownTest, ButtonsLockThreeTicksAfterThree) {
  OpenCounting(3);
  ASSERT_EQ(shared.countdownState, 1);
  const char* shown[] = {"2", "1", "0"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(GuardedButtonsEnabled()) << i;
    Tick(SetDlg::kCountdownTimer);
    EXPECT_EQ(Field(1011), shown[i]);
  }
  EXPECT_TRUE(GuardedButtonsDisabled());
  EXPECT_EQ(shared.countdownState, 0);
  // Idle now: further ticks change nothing.
  Type(1011, "9");
  Tick(SetDlg::kCountdownTimer);
  EXPECT_EQ(Field(1011), "9");
  for (int id : {1004, 1022, 1023, 1026}) EXPECT_TRUE(window->IsControlEnabled(id)) << id;
}

TEST_F(SettingsCountdownTest, ZeroFromTheModuleKeepsTheButtonsLocked) {
  OpenCounting(0);
  EXPECT_TRUE(GuardedButtonsDisabled());
  EXPECT_EQ(shared.countdownState, 0);
}

// The tick counts the window's own copy of the module's countdown. A number
// typed into the field is the user's until the countdown button writes it:
// the tick neither takes it nor overwrites it.
TEST_F(SettingsCountdownTest, NumberTypedIntoTheFieldWaitsForTheButton) {
  OpenCounting(30);
  Type(1011, "5");
  Tick(SetDlg::kCountdownTimer);
  EXPECT_EQ(Field(1011), "5");
  EXPECT_EQ(window->countdown(), 29u);
  EXPECT_TRUE(GuardedButtonsEnabled());
  line.ClearWritten();
  window->Click(1022);
  EXPECT_EQ(line.written(), (std::vector<Frame>{WriteFrame(1, 1, 5)}));
}

TEST_F(SettingsCountdownTest, OnlyTheCountingStateCounts) {
  const struct {
    int state;
    uint32_t after;
    const char* shown;
  } cases[] = {{0, 10, "10"}, {1, 9, "9"}, {2, 10, "10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    window.reset();
    OpenCounting(10);
    shared.countdownState = c.state;
    Tick(SetDlg::kCountdownTimer);
    EXPECT_EQ(window->countdown(), c.after);
    EXPECT_EQ(Field(1011), c.shown);
  }
}

// The tick exchanges no field, so a field without a number (one the user is
// retyping) raises no box every second.
TEST_F(SettingsCountdownTest, TickRaisesNoBoxForAFieldWithoutANumber) {
  OpenCounting(30);
  Type(1011, "abc");
  Type(1013, "");
  Tick(SetDlg::kCountdownTimer);
  Tick(SetDlg::kCountdownTimer);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(Field(1011), "abc");
  EXPECT_EQ(Field(1013), "");
  EXPECT_EQ(window->countdown(), 28u);
  // The button's exchange still says it, once.
  window->Click(1004);
  EXPECT_EQ(boxes, (std::vector<std::string>{"请输入一个正整数。"}));
}

// The countdown survives between openings; a window opened while it counts
// starts locked and counts again once its read brings the module's value.
TEST_F(SettingsCountdownTest, StateOutlivesTheWindow) {
  OpenCounting(30);
  window.reset();
  EXPECT_EQ(shared.countdownState, 1);
  device.SetRegister(1, 12);
  OpenWindow();
  EXPECT_TRUE(GuardedButtonsDisabled());
  Tick(SetDlg::kReadTimer);
  EXPECT_EQ(Field(1011), "12");
  RunReadSequence();
  EXPECT_TRUE(GuardedButtonsEnabled());
}

}  // namespace
}  // namespace vx340::test
