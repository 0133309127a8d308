// The numeric fields: how their text becomes the values the window writes,
// and what a field without a number does to a handler.
#include <QApplication>
#include <QTimer>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace vx340::test {
namespace {

class SettingsExchangeTest : public UnlockedSettingsFixture {
 protected:
  void OpenAndRead() {
    OpenWindow();
    RunReadSequence();
    line.ClearWritten();
    boxes.clear();
  }
};

// The data field's text, and the value the register write sends. A number
// past 16 bits (a leading minus wraps to one) is refused with a box and
// nothing is written, rather than cut down to another value.
TEST_F(SettingsExchangeTest, FieldTextBecomesTheValueWritten) {
  const struct {
    const char* text;
    int value;  // -1: refused
  } cases[] = {
      {"12", 12},      {"  12", 12},     {"12abc", 12},    {"\t7 8", 7},          {"+9", 9},
      {"0012", 12},    {"65535", 65535}, {"0", 0},         {"-1", -1},           {"-2", -1},
      {"65536", -1},   {"65537", -1},    {"4294967295", -1},
      {"4294967297", -1},  // the exchange wraps it to 1: the number typed is what counts
      {"-0", 0},
  };
  OpenAndRead();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    boxes.clear();
    Type(1024, "20");
    Type(1013, c.text);
    window->Click(1023);
    if (c.value < 0) {
      EXPECT_EQ(boxes, (std::vector<std::string>{"数据 必须在 0 到 65535 之间。"}));
      EXPECT_TRUE(TakeWritten().empty());
      EXPECT_FALSE(window->busy());
      continue;
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 20, static_cast<unsigned>(c.value))}));
    RunWriteChain();
    RunReadSequence();
    TakeWritten();
  }
}

// Texts without a number: the box, the focus on the field, its old value
// kept, and the handler still writes.
TEST_F(SettingsExchangeTest, FieldWithoutANumberKeepsItsOldValue) {
  const char* texts[] = {"", "abc", " ", "-", "+x", "x12"};
  OpenAndRead();
  Type(1024, "20");
  Type(1013, "321");
  window->Click(1023);
  RunWriteChain();
  RunReadSequence();
  TakeWritten();
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    boxes.clear();
    Type(1013, text);
    window->Click(1023);
    EXPECT_EQ(boxes, (std::vector<std::string>{"请输入一个正整数。"}));
    EXPECT_EQ(window->FocusedControl(), 1013);
    EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 20, 321)}));
    EXPECT_EQ(window->data(), 321u);
    RunWriteChain();
    RunReadSequence();
    TakeWritten();
  }
}

// Fields are taken in the order status, upper, delay, countdown, lower,
// data, register number: the failing one and those after it keep their
// values, the relay rule is still written with the old delay.
TEST_F(SettingsExchangeTest, LettersInTheDelayStopTheExchangeThereAndTheRuleIsStillWritten) {
  OpenAndRead();
  window->SelectByUser(1003, 1);  // relay 2: its stored rule fills the fields
  window->SelectByUser(1019, 1);
  window->SelectByUser(1020, 4);
  const uint32_t oldDelay = window->delay();
  const uint32_t oldCountdown = window->countdown();
  const uint32_t oldLower = window->lower();
  ASSERT_EQ(oldDelay, 5u);
  ASSERT_EQ(oldLower, 6000u);

  Type(1010, "500");
  Type(1009, "abc");
  Type(1011, "41");
  Type(1012, "201");
  Type(1013, "8");
  Type(1024, "21");
  window->Click(1005);
  EXPECT_EQ(boxes, (std::vector<std::string>{"请输入一个正整数。"}));
  EXPECT_EQ(window->upper(), 500u);
  EXPECT_EQ(window->delay(), oldDelay);
  EXPECT_EQ(window->countdown(), oldCountdown);
  EXPECT_EQ(window->lower(), oldLower);
  EXPECT_EQ(window->data(), 0u);
  EXPECT_EQ(window->registerNumber(), 48u);
  Tick(SetDlg::kWriteTimer);
  Tick(SetDlg::kWriteTimer);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 85, 14000 + oldDelay), WriteFrame(1, 86, 500),
                                               WriteFrame(1, 87, oldLower)}));
}

TEST_F(SettingsExchangeTest, CloseButtonWaitsForEveryFieldToHoldANumber) {
  OpenAndRead();
  Type(1012, "x");
  int result = -1;
  bool stillOpen = false;
  // The clicks happen inside the modal run; nothing waits on a clock.
  QTimer::singleShot(0, [&] {
    window->Click(1);
    stillOpen = window->IsRunning();
    Type(1012, "3");
    window->Click(1);
  });
  result = window->DoModal();
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(boxes, (std::vector<std::string>{"请输入一个正整数。"}));
  EXPECT_EQ(result, dlg::IDOK);
  EXPECT_EQ(window->lower(), 3u);
}

}  // namespace
}  // namespace vx340::test
