/*
 * Checks the codecs between register words and readable settings: the CommWord and BaudWord pair
 * against address, parity and baud, the RuleWord against function, channel and delay, and GBK
 * model names against UTF-8. Parameterised tables feed one row at a time to an encoder or a
 * decoder, and fixed expected values pin the layout. Further tests chain encoder and decoder,
 * which catches two halves that disagree but not two that are wrong in the same way, so both kinds
 * are needed. The tests share constants and no mutable state, so they can run in any order.
 */
#include "module/encodings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../link/case_name.h"

namespace vx340 {
namespace {

// ---- CommWord / BaudWord ----------------------------------------------------

struct EncodeCase {
  const char* what;
  unsigned address;
  // Index into BaudTable. -1 or an index past the end means nothing is selected, and the encoder
  // then starts from the words in previous.
  int baudIndex;
  int parityIndex;
  CommWords previous;
  // Address in the high byte, parity index in bits 4-3, baud code in bits 2-0. Address 5, even
  // parity and 2400 baud give 5 << 8 | 2 << 3 | 2 = 0x0512.
  uint16_t commWord;
  // The rate divided by 100, which lets 115200 fit in 16 bits as 1152.
  uint16_t baudWord;
};

class CommWordEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// Both words are compared because 38400, 57600 and 115200 share code 7: the CommWord alone cannot
// tell them apart.
TEST_P(CommWordEncodeTest, BuildsBothWords) {
  const EncodeCase& c = GetParam();
  const CommWords w = EncodeCommWord(c.address, c.baudIndex, c.parityIndex, c.previous);
  EXPECT_EQ(w.commWord, c.commWord) << c.what;
  EXPECT_EQ(w.baudWord, c.baudWord) << c.what;
}

// With both previous words zero, a bit set in the result must come from the arguments.
constexpr CommWords kNone{0, 0};

// The rows with no baud selected also show that the address is then not applied: address 9 over
// 0x0104 still gives address 1. Parity is added on top of the old word, 0x0104 | 2 << 3 = 0x0114.
// The old words in those rows have their parity bits clear, so nothing here pins what happens when
// they are already set.
INSTANTIATE_TEST_SUITE_P(
    EncodingTest, CommWordEncodeTest,
    ::testing::Values(EncodeCase{"1200 is code 1", 1, 0, 0, kNone, 0x0101, 12},
                      EncodeCase{"9600 no parity", 1, 3, 0, kNone, 0x0104, 96},
                      EncodeCase{"14400 is code 5", 2, 4, 0, kNone, 0x0205, 144},
                      EncodeCase{"19200 is code 6", 2, 5, 0, kNone, 0x0206, 192},
                      EncodeCase{"38400 goes by BaudWord", 2, 6, 0, kNone, 0x0207, 384},
                      EncodeCase{"57600 goes by BaudWord", 1, 7, 0, kNone, 0x0107, 576},
                      EncodeCase{"115200 goes by BaudWord", 1, 8, 0, kNone, 0x0107, 1152},
                      // Parity index itself in bits 4-3.
                      EncodeCase{"odd parity is 0x08", 247, 3, 1, kNone, 0xF70C, 96},
                      EncodeCase{"even parity is 0x10", 5, 1, 2, kNone, 0x0512, 24},
                      EncodeCase{"address taken as its low byte", 0x1FF, 3, 0, kNone, 0xFF04, 96},
                      EncodeCase{"fresh words ignore the previous ones", 3, 0, 0, CommWords{0xFFFF, 1152}, 0x0301, 12},
                      // Nothing selected: the old words stay, the parity bits are added.
                      EncodeCase{"no baud selected keeps previous words", 9, -1, 0, CommWords{0x0104, 96}, 0x0104, 96},
                      EncodeCase{"no baud selected adds parity", 9, -1, 2, CommWords{0x0104, 96}, 0x0114, 96},
                      EncodeCase{"baud index past the table counts as none", 9, 9, 1, CommWords{0x0207, 576}, 0x020F,
                                 576},
                      // No parity selected must not invent parity bits.
                      EncodeCase{"no parity selected adds no bits", 1, 3, -1, kNone, 0x0104, 96},
                      EncodeCase{"parity index past the list adds no bits", 1, 3, 5, kNone, 0x0104, 96}),
    test::CaseName());

struct DecodeCase {
  const char* what;
  uint16_t commWord;
  uint16_t baudWord;
  // Handed back when code 7 comes with a BaudWord that matches no table rate: 100 would mean 10000
  // baud, so a previous index of 2 stays 2.
  int previousBaudIndex;
  unsigned address;
  int baudIndex;
  // The two bits as they stand, 0 to 3. A caller that uses this to index a list of three parities
  // has to check for 3 first.
  int parityIndex;
};

class CommWordDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CommWordDecodeTest, TakesWordsApart) {
  const DecodeCase& c = GetParam();
  const CommSettings s = DecodeCommWord(c.commWord, c.baudWord, c.previousBaudIndex);
  EXPECT_EQ(s.address, c.address) << c.what;
  EXPECT_EQ(s.baudIndex, c.baudIndex) << c.what;
  EXPECT_EQ(s.parityIndex, c.parityIndex) << c.what;
}

// Codes 1 to 6 are the table index plus one, and code 0 is taken like code 4. The rows for codes 1
// to 6 pass a previous index of 3 and expect some other index, so a decoder that merely returned
// the previous one would fail. In 0x01E4 bits 7-5 are set; without them the low byte is 0x04,
// which is 9600 with no parity.
INSTANTIATE_TEST_SUITE_P(
    EncodingTest, CommWordDecodeTest,
    ::testing::Values(DecodeCase{"0x0104: address 1, 9600, no parity", 0x0104, 0, 0, 1, 3, 0},
                      DecodeCase{"code 0 reads as 9600", 0x0100, 0, 0, 1, 3, 0},
                      DecodeCase{"code 1", 0x0101, 0, 3, 1, 0, 0}, DecodeCase{"code 2", 0x0102, 0, 3, 1, 1, 0},
                      DecodeCase{"code 3", 0x0103, 0, 3, 1, 2, 0}, DecodeCase{"code 5", 0x0105, 0, 3, 1, 4, 0},
                      DecodeCase{"code 6", 0x0106, 0, 3, 1, 5, 0},
                      DecodeCase{"code 7 with 576 is 57600", 0x0107, 576, 0, 1, 7, 0},
                      DecodeCase{"code 7 with 1152 is 115200", 0x0107, 1152, 0, 1, 8, 0},
                      DecodeCase{"code 7 with 384 is 38400", 0x0107, 384, 0, 1, 6, 0},
                      DecodeCase{"code 7 with 96 is 9600", 0x0107, 96, 0, 1, 3, 0},
                      DecodeCase{"code 7 with 100 keeps the previous index", 0x0107, 100, 2, 1, 2, 0},
                      DecodeCase{"code 7 with 0 keeps the previous index", 0x0107, 0, 5, 1, 5, 0},
                      DecodeCase{"BaudWord ignored below code 7", 0x0101, 576, 0, 1, 0, 0},
                      DecodeCase{"odd", 0x0F0C, 0, 0, 15, 3, 1}, DecodeCase{"even", 0xF714, 0, 0, 247, 3, 2},
                      DecodeCase{"both parity bits: a parity no list has", 0x011C, 0, 0, 1, 3, 3},
                      DecodeCase{"address 0 and 255 come through", 0xFF04, 0, 0, 255, 3, 0},
                      DecodeCase{"bits 7-5 are not parity", 0x01E4, 0, 0, 1, 3, 0}),
    test::CaseName());

TEST(EncodingTest, EveryListedSettingSurvivesTheRoundTrip) {
  for (unsigned address : {1u, 17u, 247u}) {
    for (int baud = 0; baud < static_cast<int>(BaudTable.size()); ++baud) {
      for (int parity = 0; parity <= 2; ++parity) {
        const CommWords w = EncodeCommWord(address, baud, parity, kNone);
        // Catches a table rate that is not a multiple of 100: the division would lose its
        // remainder and the decoder could not find the rate again.
        EXPECT_EQ(w.baudWord * 100u, BaudTable[baud]);
        // A previous index of -1 matches no expected value, so falling back to it for a code 7
        // rate shows up as a failure.
        const CommSettings s = DecodeCommWord(w.commWord, w.baudWord, -1);
        EXPECT_EQ(s.address, address);
        EXPECT_EQ(s.baudIndex, baud) << "baud index " << baud;
        EXPECT_EQ(s.parityIndex, parity) << "parity " << parity;
      }
    }
  }
}

// The lookup takes a rate in baud. 144 is the BaudWord for 14400 and must give -1, so a caller
// holding a BaudWord has to multiply by 100 first.
TEST(EncodingTest, BaudIndexOfFindsOnlyTableRates) {
  for (size_t i = 0; i < BaudTable.size(); ++i) EXPECT_EQ(BaudIndexOf(BaudTable[i]), static_cast<int>(i));
  for (uint32_t rate : {0u, 300u, 10000u, 230400u, 144u}) EXPECT_EQ(BaudIndexOf(rate), -1) << rate;
}

// ---- RuleWord -----------------------------------------------------------------

struct RuleEncodeCase {
  const char* what;
  // Wider than the digits they end up in, so rows can pass values the word has no room for.
  unsigned function, channel, delay;
  uint16_t word;
};

class RuleWordEncodeTest : public ::testing::TestWithParam<RuleEncodeCase> {};

TEST_P(RuleWordEncodeTest, Encodes) {
  const RuleEncodeCase& c = GetParam();
  EXPECT_EQ(EncodeRuleWord(c.function, c.channel, c.delay), c.word) << c.what;
}

// The word is decimal: function * 10000 + channel * 1000 + delay, so 2, 3, 50 give 23050. Delay is
// cut to 999 before the sum; otherwise 1, 2, 1000 would give 13000 and read back as channel 3. The
// sum itself stops at 65535. A function of 4000000000 times 10000 does not fit in 32 bits, so the
// limit must take effect before a product that size can wrap to a small, valid-looking word.
INSTANTIATE_TEST_SUITE_P(EncodingTest, RuleWordEncodeTest,
                         ::testing::Values(RuleEncodeCase{"all zero", 0, 0, 0, 0},
                                           RuleEncodeCase{"function 2 channel 3 delay 50", 2, 3, 50, 23050},
                                           RuleEncodeCase{"largest plain rule", 3, 9, 999, 39999},
                                           RuleEncodeCase{"reserved 6/5/535 is exactly 65535", 6, 5, 535, 65535},
                                           RuleEncodeCase{"6/5/536 passes 65535", 6, 5, 536, 65535},
                                           RuleEncodeCase{"6/9/999 sums past 65535", 6, 9, 999, 65535},
                                           RuleEncodeCase{"delay 1000 becomes 999", 1, 2, 1000, 12999},
                                           RuleEncodeCase{"huge delay becomes 999", 0, 0, 4000000000u, 999},
                                           RuleEncodeCase{"huge function is limited, not wrapped", 4000000000u, 0, 0,
                                                          65535}),
                         test::CaseName());

struct RuleDecodeCase {
  const char* what;
  uint16_t word;
  RuleFields fields;
};

class RuleWordDecodeTest : public ::testing::TestWithParam<RuleDecodeCase> {};

TEST_P(RuleWordDecodeTest, Decodes) {
  const RuleDecodeCase& c = GetParam();
  const RuleFields f = DecodeRuleWord(c.word);
  EXPECT_EQ(f.function, c.fields.function) << c.word;
  EXPECT_EQ(f.channel, c.fields.channel) << c.word;
  EXPECT_EQ(f.delay, c.fields.delay) << c.word;
}

// Decoding takes the decimal digits apart: 65535 / 10000 = 6, 65535 / 1000 % 10 = 5 and 65535 %
// 1000 = 535. 9999 and 10000 lie on either side of a carry, where function goes up by one while
// channel and delay drop to 0.
INSTANTIATE_TEST_SUITE_P(
    EncodingTest, RuleWordDecodeTest,
    ::testing::Values(RuleDecodeCase{"65535", 65535, {6, 5, 535}}, RuleDecodeCase{"0", 0, {0, 0, 0}},
                      RuleDecodeCase{"23050", 23050, {2, 3, 50}}, RuleDecodeCase{"39999", 39999, {3, 9, 999}},
                      RuleDecodeCase{"40000", 40000, {4, 0, 0}}, RuleDecodeCase{"9999", 9999, {0, 9, 999}},
                      RuleDecodeCase{"10000", 10000, {1, 0, 0}}),
    test::CaseName());

TEST(EncodingTest, LimitedDelayReadsBackAs999) {
  // The settings window shows the delay that was written: 1000 comes back 999.
  const RuleFields f = DecodeRuleWord(EncodeRuleWord(2, 4, 1000));
  // The word is 24999: the cap keeps delay inside its three digits, so function and channel come
  // back untouched.
  EXPECT_EQ(f.function, 2u);
  EXPECT_EQ(f.channel, 4u);
  EXPECT_EQ(f.delay, kMaxDelay);
}

// ---- Model name -----------------------------------------------------------------

struct NameCase {
  const char* what;
  std::vector<uint8_t> bytes;  // padded with zeros to 14
  std::string name;            // UTF-8
};

class ModelNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModelNameTest, DecodesFourteenGbkBytes) {
  const NameCase& c = GetParam();
  std::vector<uint8_t> bytes = c.bytes;
  // The decoder gets a bare pointer with no length, so all 14 bytes must exist before the call.
  // The zeros filled in here also end the shorter names.
  bytes.resize(14, 0);
  EXPECT_EQ(DecodeModelName(bytes.data()), c.name) << c.what;
  // The same bytes as they come in registers 22 to 28, high byte first.
  uint16_t registers[7];
  // 'V' (0x56) and 'X' (0x58) become 0x5658. The shift works in int, hence the cast back to 16
  // bits.
  for (int i = 0; i < 7; ++i) registers[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  EXPECT_EQ(DecodeModelNameRegisters(registers), c.name) << c.what;
}

// Copies by iterator, so zero bytes inside the string are kept. Rows with such a byte must build
// the string with an explicit length, since a plain literal would stop at the first zero.
std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// Seven Chinese characters leave no room for a terminator, so the decoder has to stop at 14 bytes
// by itself. After a bad pair only the lead byte is replaced: in 0x81 0x20 the 0x20 is read again
// and appears as a space. A lead byte followed by zero gives U+FFFD and the name still ends there,
// so the 'B' behind it is not shown.
INSTANTIATE_TEST_SUITE_P(
    EncodingTest, ModelNameTest,
    ::testing::Values(NameCase{"14 non-zero bytes give 14 characters", Text("VX340-AI9-R4-X"), "VX340-AI9-R4-X"},
                      NameCase{"a zero byte ends the name", Text(std::string("VX340\0JUNKJUNK", 14)), "VX340"},
                      NameCase{"zero first: empty name", Text(std::string("\0VX340", 6)), ""},
                      NameCase{"GBK Chinese", {0xCE, 0xC2, 0xB6, 0xC8, 0xC4, 0xA3, 0xBF, 0xE9}, "温度模块"},
                      NameCase{"seven Chinese characters fill all 14 bytes",
                               {0xCA, 0xE4, 0xC8, 0xEB, 0xCA, 0xE4, 0xB3, 0xF6, 0xBF, 0xD8, 0xD6, 0xC6, 0xC6, 0xF7},
                               "输入输出控制器"},
                      NameCase{"mixed ASCII and GBK", {'V', 'X', 0xC4, 0xA3, 0xBF, 0xE9, '1'}, "VX模块1"},
                      // Bytes that are not GBK become U+FFFD; what follows is still shown.
                      NameCase{"bad trail byte", {0x81, 0x20, 'A', 'B'}, "\xEF\xBF\xBD AB"},
                      NameCase{"0xFF is never GBK", {0xFF, 'V', 'X', '3', '4', '0'}, "\xEF\xBF\xBDVX340"},
                      NameCase{"lead byte cut off by the end of the 14 bytes",
                               {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 0xB6},
                               "ABCDEFGHIJKLM\xEF\xBF\xBD"},
                      NameCase{"lead byte cut off by a zero", {'A', 0xB6, 0x00, 'B'}, "A\xEF\xBF\xBD"},
                      NameCase{"two bad bytes in a row", {0xFF, 0xFF, 'O', 'K'}, "\xEF\xBF\xBD\xEF\xBF\xBDOK"}),
    test::CaseName());

// The replacement is per character, not per byte: the four bytes F0 9F 98 80 give a single '?'.
// The literals are split before "B" because B is a hex digit and would otherwise be read as part
// of the escape.
TEST(EncodingTest, GbkRoundTripAndMissingCharacters) {
  EXPECT_EQ(Utf8ToGbk("温度模块VX340"), std::string("\xCE\xC2\xB6\xC8\xC4\xA3\xBF\xE9VX340"));
  const std::string gbk = Utf8ToGbk("输入输出控制器");
  EXPECT_EQ(GbkToUtf8(reinterpret_cast<const uint8_t*>(gbk.data()), gbk.size()), "输入输出控制器");
  // A character GBK lacks becomes one '?', and the text goes on.
  EXPECT_EQ(Utf8ToGbk("A\xF0\x9F\x98\x80"
                      "B"),
            "A?B");
  // A stray continuation byte is not UTF-8 at all.
  EXPECT_EQ(Utf8ToGbk("A\x80"
                      "B"),
            "A?B");
  // A null pointer is accepted together with length 0.
  EXPECT_EQ(GbkToUtf8(nullptr, 0), "");
}

}  // namespace
}  // namespace vx340
