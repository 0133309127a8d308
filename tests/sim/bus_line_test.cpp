// Several simulated modules behind one in-process line, with the wire's time.
#include "sim/bus_line.h"

#include <gtest/gtest.h>

#include "frames.h"
#include "module/encodings.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::ReadRequest;

std::vector<DeviceConfig> Two(uint32_t baud) {
  std::vector<DeviceConfig> c(2);
  c[0].address = 1;
  c[1].address = 2;
  for (auto& m : c) m.baudIndex = BaudIndexOf(baud);
  return c;
}

// Reads until `n` bytes have come or the line stays quiet for `quietMs`;
// returns the time (ns) the first and the last byte came.
struct Heard {
  Bytes bytes;
  uint64_t firstNs = 0;
  uint64_t lastNs = 0;
};
Heard Collect(BusLine& line, size_t n, int quietMs = 100) {
  Heard h;
  uint8_t buf[256];
  while (h.bytes.size() < n) {
    const uint64_t before = line.nowNs();
    line.WaitReadable(quietMs);
    const LineRead r = line.ReadAvailable(buf, sizeof buf);
    if (r.count == 0 && line.nowNs() >= before + uint64_t(quietMs) * 1000000u) break;
    if (r.count > 0 && h.bytes.empty()) h.firstNs = line.nowNs();
    if (r.count > 0) h.lastNs = line.nowNs();
    h.bytes.insert(h.bytes.end(), buf, buf + r.count);
  }
  return h;
}

TEST(BusLine, OnlyTheAddressedModuleAnswersAfterTheRequestAndThreePointFiveCharacters) {
  for (uint32_t baud : {9600u, 115200u}) {
    SCOPED_TRACE(baud);
    BusLine line(Two(baud));
    ASSERT_TRUE(line.Open(0, baud, 0).ok);
    line.Advance(5'000'000);
    const uint64_t writeNs = line.nowNs();
    const Bytes request = ReadRequest(2, 31, 18);
    ASSERT_EQ(line.Write(request.data(), request.size()), 0);
    const Heard h = Collect(line, 41);
    ASSERT_EQ(h.bytes.size(), 41u);
    EXPECT_EQ(h.bytes[0], 2);
    const uint64_t charNs = CharTimeNs(baud, 0);
    // The first byte has left the wire 8 + 3.5 + 1 characters after the write.
    EXPECT_EQ(h.firstNs, writeNs + 8 * charNs + charNs * 7 / 2 + charNs);
    EXPECT_EQ(h.lastNs, writeNs + 8 * charNs + charNs * 7 / 2 + 41 * charNs);
    EXPECT_EQ(line.answersSent().count(1), 0u);
    EXPECT_EQ(line.answersSent().at(2), 1u);
    ASSERT_EQ(line.written().size(), 1u);
    EXPECT_EQ(line.written()[0].atNs, writeNs);
  }
}

TEST(BusLine, SilentAndLateModulesAndAPurgeThatKeepsTheAnswerOnTheWire) {
  BusLine line(Two(9600));
  ASSERT_TRUE(line.Open(0, 9600, 0).ok);
  const Bytes toOne = ReadRequest(1, 31, 18);
  const Bytes toTwo = ReadRequest(2, 31, 18);

  line.SetSilent(1, true);
  line.Write(toOne.data(), toOne.size());
  const uint64_t before = line.nowNs();
  line.WaitReadable(300);
  EXPECT_EQ(line.nowNs(), before + 300'000'000u);  // nothing came: the wait ran out
  uint8_t buf[64];
  EXPECT_EQ(line.ReadAvailable(buf, sizeof buf).count, 0u);

  line.SetLateMs(2, 400);
  const uint64_t writeNs = line.nowNs();
  line.Write(toTwo.data(), toTwo.size());
  line.Purge(PurgeSide::Receive);  // the answer is still to come: kept
  const Heard h = Collect(line, 41, 1000);
  ASSERT_EQ(h.bytes.size(), 41u);
  EXPECT_GE(h.firstNs, writeNs + 400'000'000u);

  // Bytes that have arrived are dropped by a purge.
  line.SetLateMs(2, 0);
  line.Write(toTwo.data(), toTwo.size());
  line.Advance(100'000'000);
  line.Purge(PurgeSide::Receive);
  EXPECT_EQ(line.ReadAvailable(buf, sizeof buf).count, 0u);

  // A hook answers in the module's place.
  line.SetAnswerHook([](unsigned address, Bytes) { return test::WithCrc({static_cast<uint8_t>(address), 0x83, 2}); });
  line.Write(toTwo.data(), toTwo.size());
  EXPECT_EQ(Collect(line, 5).bytes, test::WithCrc({2, 0x83, 2}));
}

}  // namespace
}  // namespace vx340::sim
