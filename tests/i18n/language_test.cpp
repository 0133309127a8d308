// Which language the programs speak, and the module's texts in English.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/options.h"
#include "module/language.h"
#include "module/link_text.h"
#include "module/rule_text.h"

namespace vx340 {
namespace {

// Checks how the choice between Chinese and English is made from environment variables, from a
// short code and from the window program's arguments, mostly by running tables of inputs and
// expected results. The later tests compare the module's texts with fixed strings, either passing
// a language explicitly or relying on the shared default that SetTextLanguage changes. The test
// that changes this default finishes by selecting Chinese.
struct EnvironmentCase {
  const char* what;
  std::map<std::string, std::string> env;
  Language expected;
};

// LC_ALL, LC_MESSAGES and LANG are tried in that order, and the first non-empty one decides alone:
// LC_MESSAGES=fr_FR with LANG=en_US gives Chinese, not a further search for English.
TEST(LanguageTest, FollowsTheFirstSetLocaleVariable) {
  const EnvironmentCase cases[] = {
      {"nothing set", {}, Language::Chinese},
      {"LANG English", {{"LANG", "en_US.UTF-8"}}, Language::English},
      {"LANG Chinese", {{"LANG", "zh_CN.UTF-8"}}, Language::Chinese},
      {"LANG German: not ours, Chinese", {{"LANG", "de_DE.UTF-8"}}, Language::Chinese},
      {"C locale is not English", {{"LANG", "C.UTF-8"}}, Language::Chinese},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "en_GB"}, {"LANG", "zh_CN.UTF-8"}}, Language::English},
      {"LC_ALL before LC_MESSAGES", {{"LC_ALL", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US"}}, Language::Chinese},
      {"empty LC_ALL is passed over", {{"LC_ALL", ""}, {"LANG", "en"}}, Language::English},
      {"a set non-English LC_MESSAGES wins over an English LANG", {{"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}},
       Language::Chinese},
  };
  for (const EnvironmentCase& c : cases) {
    // Stands in for getenv, so the real environment cannot affect the result; null means unset,
    // which differs from set but empty.
    const Language got = LanguageFromEnvironment([&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(LanguageTest, NamesOfTheLangOption) {
  EXPECT_EQ(LanguageFromName("en"), Language::English);
  EXPECT_EQ(LanguageFromName("zh"), Language::Chinese);
  // Names are case-sensitive, and an unknown one yields no value instead of falling back to
  // Chinese.
  EXPECT_FALSE(LanguageFromName("EN").has_value());
  EXPECT_FALSE(LanguageFromName("").has_value());
}

TEST(LanguageTest, LangOptionOfTheWindowProgram) {
  struct Case {
    std::vector<std::string> args;
    AppOptions::Action action;
    std::string lang;
  };
  const Case cases[] = {
      {{}, AppOptions::Action::Run, ""},
      {{"--lang", "en"}, AppOptions::Action::Run, "en"},
      {{"--lang=zh"}, AppOptions::Action::Run, "zh"},
      {{"--lang", "fr"}, AppOptions::Action::Error, ""},
      {{"--lang"}, AppOptions::Action::Error, ""},
      {{"--lang", "en", "--plot", "x.csv"}, AppOptions::Action::Plot, "en"},
  };
  for (const Case& c : cases) {
    const AppOptions o = ParseAppOptions(c.args, false);
    EXPECT_EQ(o.action, c.action) << testing::PrintToString(c.args);
    // After an error only the action is compared; the language is left unspecified.
    if (c.action != AppOptions::Action::Error) {
      EXPECT_EQ(o.language, c.lang) << testing::PrintToString(c.args);
    }
  }
}

struct RuleCase {
  uint32_t word, upper, lower;
  const char* english;
};

// In these rows the word reads as decimal digits: 23050 is comparison 2, input 3 and delay 050 in
// tenths of a second, so 5 s. Delays are rounded, 006 to 1 s and 999 to 100 s.
TEST(LanguageTest, RuleDescriptionsInEnglish) {
  const RuleCase cases[] = {
      {65535, 0, 0, "Reserved"},
      {0, 500, 100, "Counter; off when 100<value<500, else on; delay about 0 s"},
      {11006, 20, 10, "Input 1; on when 10<value<20, else off; delay about 1 s"},
      {23050, 800, 100, "Input 3; value<100 off, value>800 on; delay about 5 s"},
      {39999, 65535, 0, "Input 9; value<0 on, value>65535 off; delay about 100 s"},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(DescribeRelayRule(c.word, c.upper, c.lower, Language::English), c.english) << c.word;
  }
}

TEST(LanguageTest, TextLanguageChoosesTheDefault) {
  SetTextLanguage(Language::English);
  EXPECT_EQ(DescribeRelayRule(0, 500, 100), DescribeRelayRule(0, 500, 100, Language::English));
  EXPECT_EQ(ExceptionText(3), "exception 03 illegal data value");
  EXPECT_EQ(RelayFunctionTexts(TextLanguage())[4], std::string("4:Reserved"));
  // The calls below repeat earlier ones without a language argument, so only the default can
  // change their text.
  SetTextLanguage(Language::Chinese);
  EXPECT_EQ(DescribeRelayRule(0, 500, 100), "关联自增加寄存器； 断开条件:100<采样值<500，否则接通；延时约0秒");
  EXPECT_EQ(ExceptionText(3), "异常03 非法数据值");
  EXPECT_EQ(OutcomeWord(LinkOutcome::BadCrc), "CRC错误");
}

// Every English word list has an entry wherever the Chinese one has.
TEST(LanguageTest, EveryOutcomeAndExceptionHasAnEnglishWord) {
  // Relies on Cancelled being the last outcome and on the values running from 0 without gaps.
  for (int o = 0; o <= static_cast<int>(LinkOutcome::Cancelled); ++o) {
    const auto outcome = static_cast<LinkOutcome>(o);
    EXPECT_NE(OutcomeWord(outcome, Language::English), "?") << o;
  }
  // An int counter is needed because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    const bool chinese = !ExceptionMeaning(static_cast<uint8_t>(code), Language::Chinese).empty();
    const bool english = !ExceptionMeaning(static_cast<uint8_t>(code), Language::English).empty();
    EXPECT_EQ(chinese, english) << code;
  }
}

}  // namespace
}  // namespace vx340
