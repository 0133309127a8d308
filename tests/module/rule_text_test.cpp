/*
 * Compares the text that DescribeRelayRule returns with a table of expected strings, using one
 * parameterized test. The match is exact, so even a changed space or punctuation mark fails a row.
 * The rows cover the four functions that have a text, the reserved ones, limits in either order
 * and the rounding of the delay.
 */
#include "module/rule_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../link/case_name.h"

namespace vx340 {
namespace {

struct RuleTextCase {
  const char* what;
  // Passed on in this order; upper may be smaller than lower.
  uint32_t ruleWord, upper, lower;
  std::string text;
};

class RuleTextTest : public ::testing::TestWithParam<RuleTextCase> {};

TEST_P(RuleTextTest, DescribesTheRule) {
  const RuleTextCase& c = GetParam();
  EXPECT_EQ(DescribeRelayRule(c.ruleWord, c.upper, c.lower), c.text) << c.what;
}

// The decimal digits of a rule word are function, channel and a three-digit delay: 23050 is
// function 2, channel 3, delay 50, shown as (50 + 4) / 10 = 5 seconds. Channel 0 is the counter.
// The smaller limit is printed first whichever argument holds it.
INSTANTIATE_TEST_SUITE_P(
    RuleTextTest, RuleTextTest,
    ::testing::Values(
        RuleTextCase{"the word the monitor starts with", 65535, 0, 0, "保留"},
        RuleTextCase{"counter, function 0", 0, 500, 100,
                     "关联自增加寄存器； 断开条件:100<采样值<500，否则接通；延时约0秒"},
        RuleTextCase{"limits reordered", 23050, 100, 800, "关联输入通道3； 采样值<100断开,采样值>800接通；延时约5秒"},
        RuleTextCase{"lower register holds the larger number", 23050, 800, 100,
                     "关联输入通道3； 采样值<100断开,采样值>800接通；延时约5秒"},
        RuleTextCase{"function 1", 11006, 20, 10, "关联输入通道1； 接通条件:10<采样值<20，否则断开；延时约1秒"},
        RuleTextCase{"function 3, channel 9, delay 999", 39999, 65535, 0,
                     "关联输入通道9； 采样值<0接通,采样值>65535断开；延时约100秒"},
        RuleTextCase{"function 2 on the counter", 20000, 7, 7,
                     "关联自增加寄存器； 采样值<7断开,采样值>7接通；延时约0秒"},
        // Seconds are rounded: (delay + 4) / 10.
        RuleTextCase{"delay 5 is 0 seconds", 1005, 2, 1, "关联输入通道1； 断开条件:1<采样值<2，否则接通；延时约0秒"},
        RuleTextCase{"delay 6 is 1 second", 1006, 2, 1, "关联输入通道1； 断开条件:1<采样值<2，否则接通；延时约1秒"},
        RuleTextCase{"delay 15 is 1 second", 1015, 2, 1, "关联输入通道1； 断开条件:1<采样值<2，否则接通；延时约1秒"},
        RuleTextCase{"delay 16 is 2 seconds", 1016, 2, 1, "关联输入通道1； 断开条件:1<采样值<2，否则接通；延时约2秒"},
        RuleTextCase{"delay 999 is 100 seconds", 9999, 2, 1,
                     "关联输入通道9； 断开条件:1<采样值<2，否则接通；延时约100秒"},
        // Functions 4 to 6 are reserved, whatever channel and limits.
        RuleTextCase{"40000", 40000, 500, 100, "保留"},
        RuleTextCase{"function 4 with channel and delay", 43050, 1, 2, "保留"},
        RuleTextCase{"function 5", 59999, 0, 65535, "保留"}, RuleTextCase{"function 6", 60000, 100, 100, "保留"}),
    test::CaseName());

}  // namespace
}  // namespace vx340
