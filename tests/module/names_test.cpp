// The parity names every program and file shares.
#include "module/names.h"

#include <gtest/gtest.h>

namespace vx340 {
namespace {

TEST(ParityNamesTest, WordsAndIndexesAgreeBothWays) {
  for (int i = 0; i < kParityCount; ++i) {
    // ASSERT ends the test here on an empty optional, so the next line never dereferences one.
    // Index 2, for example, gives "even", which must parse back to 2.
    ASSERT_TRUE(ParityFromWord(ParityWord(i)).has_value()) << i;
    EXPECT_EQ(*ParityFromWord(ParityWord(i)), i);
  }
  EXPECT_STREQ(ParityWord(0), "none");
  EXPECT_STREQ(ParityWord(1), "odd");
  EXPECT_STREQ(ParityWord(2), "even");
  // CommWord's parity bits 3, and no selection.
  EXPECT_STREQ(ParityWord(3), "unknown");
  EXPECT_STREQ(ParityWord(-1), "unknown");
}

TEST(ParityNamesTest, OnlyTheExactWordsAreTaken) {
  // Near misses: matching is case-sensitive and trims nothing, and "unknown", the word for an
  // out-of-range index, must not turn back into one.
  for (const char* word : {"", "None", "ODD", "odd ", "e", "unknown", "all", "n"}) {
    EXPECT_FALSE(ParityFromWord(word).has_value()) << "'" << word << "'";
  }
}

TEST(ParityNamesTest, LineTextsInBothLanguages) {
  const struct {
    int index;
    const char* chinese;
    const char* english;
  } cases[] = {
      {0, "无校验", "no parity"},
      {1, "奇校验", "odd parity"},
      {2, "偶校验", "even parity"},
      {3, "校验3", "parity 3"},
  };
  // Index 3 has no name of its own, so its text carries the number, where ParityWord(3) gives only
  // "unknown".
  for (const auto& c : cases) {
    EXPECT_EQ(ParityLineText(c.index, Language::Chinese), c.chinese);
    EXPECT_EQ(ParityLineText(c.index, Language::English), c.english);
  }
  EXPECT_STREQ(kParityListTexts[0], "无") << "the lists say 无 where a line says 无校验";
}

}  // namespace
}  // namespace vx340
