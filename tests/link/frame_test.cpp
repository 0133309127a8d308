/*
 * Checks both directions of the frame code: requests are built from field values and compared byte
 * by byte, and answers go through the accept rules, the register readers and the length
 * prediction. The expected frames come from small helpers that append a bitwise CRC, with
 * published frames as a second witness where a row holds one. Tables of cases drive most of this,
 * one check run over every row. Both accept rules see the same bytes, so a row also shows whether
 * one kind of answer could pass for the other.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "case_name.h"
#include "link/crc.h"

namespace vx340 {
namespace {

using Bytes = std::vector<uint8_t>;

// Independent of the table routine, so a wrong table cannot agree with itself.
uint16_t ReferenceCrc(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    // The low bit goes out first; when it is 1, the shifted value is XORed with the reflected
    // polynomial.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// The low byte goes first: for 01 03 00 00 00 0A the CRC is 0xCDC5, so C5 CD is appended.
Bytes WithCrc(Bytes bytes) {
  const uint16_t crc = ReferenceCrc(bytes.data(), bytes.size());
  bytes.push_back(static_cast<uint8_t>(crc));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  return bytes;
}

// Header, data and CRC take 3 + 2n + 2 bytes, so ten registers give a count byte of 20 and 25
// bytes in all. The count is a single byte, which holds up to 127 registers.
Bytes ReadAnswer(uint8_t address, const std::vector<uint16_t>& registers) {
  Bytes b{address, 3, static_cast<uint8_t>(2 * registers.size())};
  for (uint16_t r : registers) {
    b.push_back(static_cast<uint8_t>(r >> 8));
    b.push_back(static_cast<uint8_t>(r));
  }
  return WithCrc(b);
}

Bytes Echo(uint8_t address, uint16_t reg, uint16_t value) {
  return WithCrc({address, 6, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg),
                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

// Works on a copy, so the shared constants stay whole. A mask of 0 would change nothing, and an
// index past the end throws.
Bytes Flip(Bytes b, size_t index, uint8_t mask = 0x01) {
  b.at(index) ^= mask;
  return b;
}

Bytes FrameBytes(const RequestFrame& f) { return Bytes(f.bytes.begin(), f.bytes.end()); }

// ---- Builders ---------------------------------------------------------------

struct BuildCase {
  const char* what;
  bool write;
  // Wider than the fields they fill, so a row can pass values that do not fit. `a` ends up in
  // bytes 2-3 and `b` in bytes 4-5, high byte first.
  unsigned address, a, b;
  Bytes header;  // bytes 0 to 5; bytes 6-7 must be their CRC, low first
  Bytes whole;   // when a published frame exists, all 8 bytes
};

class FrameBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(FrameBuildTest, FillsFieldsHighByteFirstAndAppendsCrc) {
  const BuildCase& c = GetParam();
  RequestFrame frame;
  frame.bytes.fill(0xEE);  // a frame is rewritten in place; nothing old may survive
  if (c.write)
    BuildWriteRequest(frame, c.address, c.a, c.b);
  else
    BuildReadRequest(frame, c.address, c.a, c.b);
  const Bytes got = FrameBytes(frame);
  // The header is compared on its own first, which tells a wrong field from a wrong CRC.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), c.header) << c.what;
  EXPECT_EQ(got, WithCrc(c.header)) << c.what;
  if (!c.whole.empty()) {
    EXPECT_EQ(got, c.whole) << c.what;
  }
}

// The modulo rows keep the low bits: address 0x101 becomes 01, start 0x10052 becomes 00 52 and
// count 0x10010 becomes 00 10. In the last row 9012 is 0x2334, sent as 23 34.
INSTANTIATE_TEST_SUITE_P(
    FrameTest, FrameBuildTest,
    ::testing::Values(
        BuildCase{"read slave 1 start 0 count 10",
                  false,
                  1,
                  0,
                  10,
                  {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
                  {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
        BuildCase{"read slave 17",
                  false,
                  0x11,
                  0x6B,
                  3,
                  {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03},
                  {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
        BuildCase{"settings rules block", false, 247, 82, 24, {0xF7, 0x03, 0x00, 0x52, 0x00, 0x18}, {}},
        BuildCase{"read fields taken modulo their width",
                  false,
                  0x101,
                  0x10052,
                  0x10010,
                  {0x01, 0x03, 0x00, 0x52, 0x00, 0x10},
                  {}},
        BuildCase{"write register 1 value 3",
                  true,
                  1,
                  1,
                  3,
                  {0x01, 0x06, 0x00, 0x01, 0x00, 0x03},
                  {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
        BuildCase{"write all ones", true, 255, 0xFFFF, 0xFFFF, {0xFF, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
        BuildCase{"write fields taken modulo their width",
                  true,
                  0x200,
                  0x1001E,
                  0x30008,
                  {0x00, 0x06, 0x00, 0x1E, 0x00, 0x08},
                  {}},
        BuildCase{"address 0 as reported by a module", true, 0, 0, 9012, {0x00, 0x06, 0x00, 0x00, 0x23, 0x34}, {}}),
    test::CaseName());

// ---- Accept rules -----------------------------------------------------------

struct AcceptCase {
  const char* what;
  Bytes bytes;
  size_t received;  // bytes the read returned; the buffer may hold more
  unsigned address;
  bool readRule;
  bool writeRule;
};

// The largest size_t, which no row could mean as a real count, stands for all the bytes of the
// row.
constexpr size_t kAll = static_cast<size_t>(-1);

class AcceptRuleTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptRuleTest, AcceptsOnlyWholeAnswersFromThePolledSlave) {
  const AcceptCase& c = GetParam();
  ResponseBuffer buffer;
  buffer.bytes.fill(0);
  std::copy(c.bytes.begin(), c.bytes.end(), buffer.bytes.begin());
  const size_t received = c.received == kAll ? c.bytes.size() : c.received;
  EXPECT_EQ(AcceptReadAnswer(buffer.data(), received, c.address), c.readRule) << c.what;
  EXPECT_EQ(AcceptWriteAnswer(buffer.data(), received, c.address), c.writeRule) << c.what;
}

const Bytes kTen = ReadAnswer(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // 25 bytes
const Bytes kEcho = Echo(1, 0x0052, 23050);

// Flipping the count of 20 with 0xE0 gives 244, so the frame would need 249 bytes when 25 came.
// The exception rows carry a valid CRC, so a CRC check alone would not turn them away. An answer
// with no registers is still whole, at five bytes.
INSTANTIATE_TEST_SUITE_P(
    AcceptRuleTest, AcceptRuleTest,
    ::testing::Values(
        AcceptCase{"read answer", kTen, kAll, 1, true, false},
        AcceptCase{"read answer from slave 2 while 1 is polled", ReadAnswer(2, {1, 2}), kAll, 1, false, false},
        AcceptCase{"read answer from slave 255", ReadAnswer(255, {7}), kAll, 255, true, false},
        AcceptCase{"read answer with no registers", ReadAnswer(1, {}), kAll, 1, true, false},
        AcceptCase{"read answer with trailing noise",
                   [] {
                     Bytes b = kTen;
                     // One byte past the 25 that the count promises: the extra input is ignored
                     // and stays out of the CRC.
                     b.push_back(0x55);
                     return b;
                   }(),
                   kAll, 1, true, false},
        // The whole answer sits in the buffer but the read returned less: the
        // count decides, never what the buffer happens to hold.
        AcceptCase{"byte count claims one byte more than received", kTen, 24, 1, false, false},
        AcceptCase{"byte count claims far more than received", Flip(kTen, 2, 0xE0), kAll, 1, false, false},
        AcceptCase{"byte count claims 255 bytes",
                   [] {
                     Bytes b = kTen;
                     // A count of 255 means 260 bytes, above the 80 received; the same sum held in
                     // eight bits would wrap to 4.
                     b[2] = 255;
                     return b;
                   }(),
                   80, 1, false, false},
        AcceptCase{"read answer with bad CRC low byte", Flip(kTen, 23), kAll, 1, false, false},
        AcceptCase{"read answer with bad CRC high byte", Flip(kTen, 24), kAll, 1, false, false},
        AcceptCase{"read answer with a changed data byte", Flip(kTen, 10), kAll, 1, false, false},
        AcceptCase{"read exception 0x83", WithCrc({0x01, 0x83, 0x02}), kAll, 1, false, false},
        AcceptCase{"write exception 0x86", WithCrc({0x01, 0x86, 0x03}), kAll, 1, false, false},
        AcceptCase{"nothing received", kTen, 0, 1, false, false},
        AcceptCase{"four bytes received", kTen, 4, 1, false, false},
        AcceptCase{"write echo", kEcho, kAll, 1, false, true},
        AcceptCase{"write echo from slave 2 while 1 is polled", Echo(2, 1, 3), kAll, 1, false, false},
        AcceptCase{"write echo with trailing noise",
                   [] {
                     Bytes b = kEcho;
                     b.push_back(0);
                     return b;
                   }(),
                   kAll, 1, false, true},
        // One write rule for both windows: a corrupted echo is no success.
        AcceptCase{"write echo with bad CRC low byte", Flip(kEcho, 6), kAll, 1, false, false},
        AcceptCase{"write echo with bad CRC high byte", Flip(kEcho, 7, 0x80), kAll, 1, false, false},
        AcceptCase{"write echo with CRC bytes swapped",
                   [] {
                     Bytes b = kEcho;
                     // The right CRC value in the wrong order must fail too: byte 6 is the low
                     // half.
                     std::swap(b[6], b[7]);
                     return b;
                   }(),
                   kAll, 1, false, false},
        AcceptCase{"write echo with a changed value byte", Flip(kEcho, 5), kAll, 1, false, false},
        AcceptCase{"write echo one byte short", kEcho, 7, 1, false, false},
        AcceptCase{"write echo two bytes", kEcho, 2, 1, false, false}),
    test::CaseName());

// ---- Reading an accepted answer ---------------------------------------------

TEST(FrameTest, RegistersAreTakenHighByteFirstAtTheirOffsets) {
  // Four of the five values have halves that differ, so swapped bytes would show: 0x1234 would
  // read back as 0x3412.
  const std::vector<uint16_t> values{0x1234, 0xFFFF, 0x0001, 0x8000, 0x00FF};
  const Bytes answer = ReadAnswer(1, values);
  ASSERT_TRUE(AcceptReadAnswer(answer.data(), answer.size(), 1));
  EXPECT_EQ(ReadAnswerByteCount(answer.data()), 10u);
  // Register i sits at bytes 3 + 2i and 4 + 2i; the 0x0001 at index 2 is read from bytes 7 and 8.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(ReadAnswerRegister(answer.data(), i), values[i]) << i;
}

struct LengthCase {
  const char* what;
  Bytes bytes;
  // 0 means that the bytes so far do not settle the length.
  size_t expected;
};

class ExpectedLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ExpectedLengthTest, TellsTheWholeLengthOnceKnown) {
  const LengthCase& c = GetParam();
  EXPECT_EQ(ExpectedAnswerLength(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

// A read answer needs its third byte: 20 + 5 = 25, and 24 registers make 48 + 5 = 53. A write echo
// (8) and an exception (5) are known from the function code in the second byte. The unknown
// function stays at 0 even with three bytes.
INSTANTIATE_TEST_SUITE_P(
    FrameTest, ExpectedLengthTest,
    ::testing::Values(LengthCase{"nothing yet", {}, 0}, LengthCase{"address only", {0x01}, 0},
                      LengthCase{"read answer before its count", {0x01, 0x03}, 0},
                      LengthCase{"read answer of 10 registers", {0x01, 0x03, 20}, 25},
                      LengthCase{"read answer of 24 registers, whole", ReadAnswer(1, std::vector<uint16_t>(24)), 53},
                      LengthCase{"read answer of no registers", {0x01, 0x03, 0}, 5},
                      LengthCase{"write echo", {0x01, 0x06}, 8}, LengthCase{"read exception", {0x01, 0x83}, 5},
                      LengthCase{"write exception", {0x01, 0x86, 0x02}, 5},
                      LengthCase{"function the tool never asks for", {0x01, 0x10, 0x00}, 0}),
    test::CaseName());

}  // namespace
}  // namespace vx340
