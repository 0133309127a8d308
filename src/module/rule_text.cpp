/*
 * Describes a relay rule in one line from its three raw register values, and supplies the list
 * texts for the rule functions. DescribeRelayRule orders the limits, decodes the rule word, and
 * joins a channel part to a condition part chosen by the function number. That number is also the
 * index into the function lists, so the order of the entries carries meaning in each table.
 */
#include "module/rule_text.h"

#include <algorithm>
#include <cstdio>

#include "module/encodings.h"

namespace vx340 {

// The position must equal the function number that each text starts with; the English list below
// follows the same order.
const std::array<const char*, 7> kRelayFunctionTexts = {
    "0:报警模式，关联的输入通道值 在上限值和下限值之外时，继电器延时接通",
    "1:报警模式，关联的输入通道值 在上限值和下限值之间时，继电器延时接通",
    "2:迟滞模式，关联的输入通道值 大于上限值延时接通；小于下限值延时断开",
    "3:迟滞模式，关联的输入通道值 大于上限值延时断开；小于下限值延时接通",
    "4:保留",
    "5:保留",
    "6:保留",
};

// Short enough for the settings window's function list as it is.
const std::array<const char*, 7> kRelayFunctionTextsEnglish = {
    "0:Alarm, input outside lower..upper: relay on after the delay",
    "1:Alarm, input between lower and upper: relay on after the delay",
    "2:Hysteresis, above upper: on after delay; below lower: off",
    "3:Hysteresis, above upper: off after delay; below lower: on",
    "4:Reserved",
    "5:Reserved",
    "6:Reserved",
};

// Returns a reference to one of the two global lists, not a copy.
const std::array<const char*, 7>& RelayFunctionTexts(Language language) {
  return language == Language::English ? kRelayFunctionTextsEnglish : kRelayFunctionTexts;
}

std::string DescribeRelayRule(uint32_t ruleWord, uint32_t upper, uint32_t lower) {
  return DescribeRelayRule(ruleWord, upper, lower, TextLanguage());
}

// Only the low 16 bits of the rule word are decoded. The delay, in tenths, is rounded to whole
// seconds with an exact half going down: 15 gives 19 / 10 = 1, 16 gives 20 / 10 = 2. Functions
// above 3 must return before the format tables are indexed, as those have four entries.
std::string DescribeRelayRule(uint32_t ruleWord, uint32_t upper, uint32_t lower, Language language) {
  const bool english = language == Language::English;
  // 1. Smaller limit first, whichever register held it.
  const uint32_t low = std::min(upper, lower);
  const uint32_t high = std::max(upper, lower);
  // 2.
  const RuleFields rule = DecodeRuleWord(static_cast<uint16_t>(ruleWord));
  // 3.
  const unsigned seconds = (rule.delay + 4) / 10;
  // 4.
  if (rule.function > 3) return english ? "Reserved" : "保留";
  // 5.
  char channelPart[64];
  // Channel 0 stands for the counter, not an input.
  if (rule.channel == 0) {
    std::snprintf(channelPart, sizeof channelPart, "%s", english ? "Counter; " : "关联自增加寄存器； ");
  } else {
    std::snprintf(channelPart, sizeof channelPart, english ? "Input %d; " : "关联输入通道%d； ",
                  static_cast<int>(rule.channel));
  }
  // 6.
  static const char* const kFormats[4] = {
      "断开条件:%d<采样值<%d，否则接通；延时约%d秒",
      "接通条件:%d<采样值<%d，否则断开；延时约%d秒",
      "采样值<%d断开,采样值>%d接通；延时约%d秒",
      "采样值<%d接通,采样值>%d断开；延时约%d秒",
  };
  // Each format takes lower limit, upper limit and seconds in that order, in both languages; a
  // translation must not swap them.
  static const char* const kFormatsEnglish[4] = {
      "off when %d<value<%d, else on; delay about %d s",
      "on when %d<value<%d, else off; delay about %d s",
      "value<%d off, value>%d on; delay about %d s",
      "value<%d on, value>%d off; delay about %d s",
  };
  char condition[160];
  // Function 2 with limits 4000 and 12000 and a delay of 20 gives "value<4000 off, value>12000 on;
  // delay about 2 s".
  std::snprintf(condition, sizeof condition, (english ? kFormatsEnglish : kFormats)[rule.function], static_cast<int>(low), static_cast<int>(high),
                static_cast<int>(seconds));
  // 7.
  return std::string(channelPart) + condition;
}

}  // namespace vx340
