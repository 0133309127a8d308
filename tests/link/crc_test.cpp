#include "link/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "case_name.h"

namespace vx340 {
namespace {

// Bit by bit, straight from the polynomial: 0xA001 reflected, start 0xFFFF,
// no final XOR. Shares nothing with the table-driven routine under test.
uint16_t BitwiseCrc(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

uint16_t Crc(const std::vector<uint8_t>& bytes) {
  return Crc16Modbus(bytes.data(), static_cast<uint16_t>(bytes.size()));
}

struct Vector {
  const char* what;
  std::vector<uint8_t> bytes;
  uint16_t crc;
};

class CrcVectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(CrcVectorTest, MatchesPublishedValue) {
  const Vector& v = GetParam();
  EXPECT_EQ(Crc(v.bytes), v.crc) << v.what;
  EXPECT_EQ(BitwiseCrc(v.bytes), v.crc) << v.what << " (reference)";
}

std::vector<uint8_t> Ascii(const std::string& s) { return {s.begin(), s.end()}; }

INSTANTIATE_TEST_SUITE_P(CrcTest, CrcVectorTest,
                         ::testing::Values(
                             // The catalogue check value of CRC-16/MODBUS.
                             Vector{"check string", Ascii("123456789"), 0x4B37},
                             // Read request slave 1, start 0, count 10: 01 03 00 00 00 0A C5 CD.
                             Vector{"read request", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},
                             // The read example of the Modbus application documents: 11 03 00 6B 00 03 76 87.
                             Vector{"slave 17 read", {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},
                             // Write single register 1 = 3: 01 06 00 01 00 03 98 0B.
                             Vector{"write request", {0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x0B98},
                             Vector{"nothing", {}, 0xFFFF}),
                         test::CaseName());

TEST(CrcTest, MatchesBitwiseReferenceOnRandomData) {
  std::mt19937 rng(20251015);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 300);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> data(static_cast<size_t>(length(rng)));
    for (auto& b : data) b = static_cast<uint8_t>(byte(rng));
    ASSERT_EQ(Crc(data), BitwiseCrc(data)) << "round " << round << ", " << data.size() << " bytes";
  }
}

TEST(CrcTest, EverySingleByteMatchesReference) {
  // One byte reaches every entry of both tables once.
  for (int v = 0; v < 256; ++v) {
    const std::vector<uint8_t> one{static_cast<uint8_t>(v)};
    ASSERT_EQ(Crc(one), BitwiseCrc(one)) << "byte " << v;
  }
}

TEST(CrcTest, LongestCountIsCovered) {
  // The length is a 16-bit count: 65535 bytes must all be taken.
  std::vector<uint8_t> data(65535);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(Crc(data), BitwiseCrc(data));
  data.back() ^= 0x01;
  EXPECT_EQ(Crc(data), BitwiseCrc(data));
}

TEST(CrcTest, LowByteFirstGivesZeroResidue) {
  // A frame with its CRC appended low byte first checks to 0; the other order
  // would not, so this pins down which byte goes on the line first.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> frame(6 + round % 40);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    const uint16_t crc = Crc(frame);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    ASSERT_EQ(Crc(frame), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace vx340
