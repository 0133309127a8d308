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

TEST_F(SettingsCountdownTest, TickTakesANumberTypedIntoTheField) {
  OpenCounting(30);
  Type(1011, "5");
  Tick(SetDlg::kCountdownTimer);
  EXPECT_EQ(Field(1011), "4");
  EXPECT_TRUE(GuardedButtonsEnabled());
}

TEST_F(SettingsCountdownTest, OnlyTheCountingStateCounts) {
  const struct {
    int state;
    const char* after;
  } cases[] = {{0, "10"}, {1, "9"}, {2, "10"}};
  OpenCounting(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Type(1011, "10");
    shared.countdownState = c.state;
    Tick(SetDlg::kCountdownTimer);
    EXPECT_EQ(Field(1011), c.after);
  }
}

// A field without a number raises the box on a tick; a tick arriving while
// that box is open does nothing, so boxes never pile up.
TEST_F(SettingsCountdownTest, BoxesOfTheTickNeverStack) {
  OpenCounting(30);
  Type(1011, "abc");
  int nested = 0;
  onBox = [&](const std::string&) {
    // The window's timer keeps firing while the box waits for the user.
    if (nested++ < 3) window->Timer(SetDlg::kCountdownTimer);
  };
  window->Timer(SetDlg::kCountdownTimer);
  EXPECT_EQ(boxes, (std::vector<std::string>{"请输入一个正整数。"}));
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(window->FocusedControl(), 1011);
  // The tick went on with the value it had and put it back in the field.
  EXPECT_EQ(Field(1011), "29");
  // Once the box is closed, the next tick with a bad field asks again.
  onBox = nullptr;
  Type(1011, "x");
  window->Timer(SetDlg::kCountdownTimer);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(Field(1011), "28");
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
  EXPECT_TRUE(GuardedButtonsEnabled());
  EXPECT_EQ(Field(1011), "12");
}

}  // namespace
}  // namespace vx340::test
