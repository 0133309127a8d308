/*
 * Checks how the VX340_UNLOCK setting becomes either a 16-bit number or a state and message that
 * say why there is none. A table feeds absent, valid and malformed texts to the parser, while two
 * plain tests try the number parser with other maxima and read the real environment. The
 * environment test changes state of the whole process and puts it back at the end.
 */
#include "module/unlock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "../link/case_name.h"

namespace vx340 {
namespace {

using State = UnlockSetting::State;

struct UnlockCase {
  const char* what;
  // nullopt means the variable does not exist (NotSet); an empty string means it exists without a
  // number (Bad).
  std::optional<std::string> text;
  State state;
  // Compared only when state is Set; elsewhere the 0 is a filler.
  uint16_t value;
};

class UnlockTest : public ::testing::TestWithParam<UnlockCase> {};

TEST_P(UnlockTest, ParsesTheSetting) {
  const UnlockCase& c = GetParam();
  const UnlockSetting s = ParseUnlockSetting(c.text);
  EXPECT_EQ(s.state, c.state) << c.what;
  EXPECT_EQ(s.ok(), c.state == State::Set) << c.what;
  if (c.state == State::Set) {
    EXPECT_EQ(s.value, c.value) << c.what;
  } else {
    // Whoever shows the message must be able to tell the user what to set.
    EXPECT_NE(s.message.find("VX340_UNLOCK"), std::string::npos) << c.what << ": " << s.message;
  }
}

// The whole text must be a number. 65536 and 0x10000 would both become 0 if cut to 16 bits, so the
// range has to be checked before narrowing.
INSTANTIATE_TEST_SUITE_P(
    UnlockTest, UnlockTest,
    ::testing::Values(
        UnlockCase{"missing", std::nullopt, State::NotSet, 0}, UnlockCase{"zero", "0", State::Set, 0},
        UnlockCase{"decimal", "1234", State::Set, 1234}, UnlockCase{"largest", "65535", State::Set, 65535},
        UnlockCase{"leading zeros are decimal, not octal", "010", State::Set, 10},
        UnlockCase{"hex", "0x1f2E", State::Set, 0x1F2E}, UnlockCase{"hex upper X", "0XFFFF", State::Set, 0xFFFF},
        UnlockCase{"hex zero", "0x0", State::Set, 0}, UnlockCase{"one past the largest", "65536", State::Bad, 0},
        UnlockCase{"hex past the largest", "0x10000", State::Bad, 0},
        UnlockCase{"far too large", "99999999999999999999999", State::Bad, 0}, UnlockCase{"empty", "", State::Bad, 0},
        UnlockCase{"hex prefix only", "0x", State::Bad, 0}, UnlockCase{"negative", "-1", State::Bad, 0},
        UnlockCase{"plus sign", "+5", State::Bad, 0}, UnlockCase{"leading space", " 12", State::Bad, 0},
        UnlockCase{"trailing space", "12 ", State::Bad, 0}, UnlockCase{"trailing junk", "12abc", State::Bad, 0},
        UnlockCase{"hex digits without prefix", "ff", State::Bad, 0},
        UnlockCase{"bad hex digit", "0x12g", State::Bad, 0}, UnlockCase{"fraction", "1.5", State::Bad, 0}),
    test::CaseName());

TEST(UnlockTest, SettingNumberRespectsItsMaximum) {
  EXPECT_EQ(ParseSettingNumber("255", 255), std::optional<uint32_t>(255));
  EXPECT_EQ(ParseSettingNumber("256", 255), std::nullopt);
  EXPECT_EQ(ParseSettingNumber("0xFFFFFFFF", 0xFFFFFFFFu), std::optional<uint32_t>(0xFFFFFFFFu));
  // This is 2^32, which would wrap to 0 in a uint32_t and then pass the maximum.
  EXPECT_EQ(ParseSettingNumber("4294967296", 0xFFFFFFFFu), std::nullopt);
}

TEST(UnlockTest, ReadsTheEnvironment) {
  const char* saved = ::getenv("VX340_UNLOCK");
  // Copied because the pointer from getenv may be invalid once the variable is changed.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("VX340_UNLOCK");
  EXPECT_EQ(ReadUnlockSetting().state, State::NotSet);
  ::setenv("VX340_UNLOCK", "0x5A5A", 1);
  const UnlockSetting s = ReadUnlockSetting();
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.value, 0x5A5A);
  ::setenv("VX340_UNLOCK", "secret", 1);
  EXPECT_EQ(ReadUnlockSetting().state, State::Bad);
  // Tells unset from set but empty. The checks above are EXPECT, so their failures still reach
  // this.
  if (keep)
    ::setenv("VX340_UNLOCK", keep->c_str(), 1);
  else
    ::unsetenv("VX340_UNLOCK");
}

}  // namespace
}  // namespace vx340
