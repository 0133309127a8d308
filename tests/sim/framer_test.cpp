// Cutting requests out of the byte stream a module receives.
#include "sim/framer.h"

#include <gtest/gtest.h>

#include "frames.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::Hex;
using test::ReadRequest;
using test::WithCrc;
using test::WriteRequest;

// 10 / 9600 s is 1041666.67 ns, cut down to whole nanoseconds.
constexpr uint64_t kChar9600 = 1041666;  // 10 bits at 9600 baud, ns

// Takes the queued frames in order and leaves the queue empty, so a second call returns only what
// was completed since the first.
std::vector<Bytes> Drain(RequestFramer& f) {
  std::vector<Bytes> out;
  RequestFramer::Frame frame;
  while (f.Next(frame)) out.push_back(frame.bytes);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

TEST(Framer, CharacterTimeCountsTheParityBit) {
  // Start, eight data and stop bits make 10; odd or even parity adds an eleventh: 11 / 9600 s is
  // 1145833 ns.
  EXPECT_EQ(CharTimeNs(9600, 0), kChar9600);
  EXPECT_EQ(CharTimeNs(9600, 2), 1145833u);
  EXPECT_EQ(CharTimeNs(115200, 1), 95486u);
}

// A stream with the frames expected from it; bytes in neither list must vanish, as garbage
// directly before a good request does.
struct StreamCase {
  const char* name;
  Bytes stream;              // arrives in one piece at time 0
  std::vector<Bytes> atOnce; // complete without waiting
  std::vector<Bytes> later;  // complete after 3.5 characters of silence
};

TEST(Framer, CutsRequestsOutOfOneBurst) {
  const Bytes read = ReadRequest(1, 31, 18);
  const Bytes write = WriteRequest(1, 29, 1);
  const Bytes f4 = WithCrc({1, 4, 0, 0, 0, 1});
  const StreamCase cases[] = {
      {"one read", read, {read}, {}},
      {"two requests back to back", Cat({read, write}), {read, write}, {}},
      {"garbage before a request", Cat({Bytes{0xFF, 0x00, 0x13}, read}), {read}, {}},
      {"long garbage before a request", Cat({Bytes(40, 0x55), write}), {write}, {}},
      {"other function then a read", Cat({f4, read}), {f4, read}, {}},
      {"other function alone waits for silence", f4, {}, {f4}},
      {"cut-off request waits for silence", Bytes(read.begin(), read.begin() + 5), {}, {Bytes(read.begin(), read.begin() + 5)}},
      {"request with a bad CRC waits for silence", [&] { Bytes b = read; b[6] ^= 1; return b; }(), {},
       {[&] { Bytes b = read; b[6] ^= 1; return b; }()}},
  };
  for (const auto& c : cases) {
    RequestFramer f(9600, 0);
    f.Feed(c.stream.data(), c.stream.size(), 1000);
    auto got = Drain(f);
    ASSERT_EQ(got.size(), c.atOnce.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Hex(got[i]), Hex(c.atOnce[i])) << c.name;
    // Not a moment before 3.5 characters of silence.
    f.Poll(1000 + kChar9600 * 7 / 2 - 1);
    EXPECT_TRUE(Drain(f).empty()) << c.name;
    // The silence counts from the feed time, 1000 ns, even for a burst: 3.5 * 1041666 is 3645831,
    // so the leftover is cut at 3646831 and not 1 ns earlier.
    f.Poll(1000 + kChar9600 * 7 / 2);
    got = Drain(f);
    ASSERT_EQ(got.size(), c.later.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Hex(got[i]), Hex(c.later[i])) << c.name;
  }
}

TEST(Framer, RequestSpreadOverTheWireKeepsItsFirstByteTime) {
  const Bytes read = ReadRequest(1, 0, 16);
  RequestFramer f(9600, 0);
  // One byte per character time: no gap reaches 3.5 characters, so the eight bytes stay one
  // request whose last byte comes at 5000 + 7 * 1041666.
  for (size_t i = 0; i < read.size(); ++i) f.Feed(&read[i], 1, 5000 + i * kChar9600);
  RequestFramer::Frame frame;
  ASSERT_TRUE(f.Next(frame));
  EXPECT_EQ(Hex(frame.bytes), Hex(read));
  EXPECT_EQ(frame.firstByteNs, 5000u);
  EXPECT_EQ(frame.lastByteNs, 5000u + 7 * kChar9600);
}

TEST(Framer, SilenceInsideARequestSplitsIt) {
  const Bytes read = ReadRequest(1, 0, 16);
  RequestFramer f(9600, 0);
  f.Feed(read.data(), 4, 0);
  EXPECT_EQ(f.SilenceDeadline().value_or(0), kChar9600 * 7 / 2);
  // Four character times after the first half is past the 3.5 limit, and no Poll comes between, so
  // Feed itself has to cut the old bytes off before it adds the new ones.
  f.Feed(read.data() + 4, 4, kChar9600 * 4);
  f.Poll(kChar9600 * 8);
  const auto got = Drain(f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 4u);
  EXPECT_EQ(got[1].size(), 4u);
}

TEST(Framer, GarbageThenSilenceThenRequest) {
  const Bytes write = WriteRequest(7, 1, 30);
  RequestFramer f(115200, 0);
  // The junk looks like the start of a write to module 7, so only the silence tells it from the
  // request that follows: 10 ms against about 0.3 ms for 3.5 characters at 115200 baud.
  const Bytes junk{0x07, 0x06, 0x00};
  f.Feed(junk.data(), junk.size(), 0);
  f.Feed(write.data(), write.size(), 10000000);  // 10 ms later
  const auto got = Drain(f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Hex(got[0]), Hex(junk));
  EXPECT_EQ(Hex(got[1]), Hex(write));
  EXPECT_FALSE(f.SilenceDeadline());
}

// Marks characters as received with an error without altering their values; each index must be
// below the byte count.
std::vector<ReceivedChar> Chars(const Bytes& bytes, std::initializer_list<size_t> errorsAt = {}) {
  std::vector<ReceivedChar> chars;
  for (uint8_t b : bytes) chars.push_back(ReceivedChar{b, false});
  for (size_t i : errorsAt) chars[i].error = true;
  return chars;
}

TEST(Framer, ACharacterErrorKeepsARequestFromBeingTaken) {
  const Bytes read = ReadRequest(1, 31, 18);
  RequestFramer f(9600, 0);
  f.Feed(Chars(read, {3}), 0);
  RequestFramer::Frame frame;
  EXPECT_FALSE(f.Next(frame));  // a good CRC, but not a good request
  // Silence still hands the bytes over, with the error flag set, so the receiver can tell them
  // from a good request.
  f.Poll(kChar9600 * 4);
  ASSERT_TRUE(f.Next(frame));
  EXPECT_EQ(Hex(frame.bytes), Hex(read));
  EXPECT_TRUE(frame.characterError);
}

TEST(Framer, NoiseDoesNotCostTheRequestRightAfterIt) {
  const Bytes read = ReadRequest(2, 0, 16);
  RequestFramer f(19200, 0);
  f.Feed(Chars({0x00, 0xFE, 0x80, 0x7F, 0x00}, {0, 2, 4}), 0);
  f.Feed(Chars(read), 1000);  // no silence in between
  RequestFramer::Frame frame;
  ASSERT_TRUE(f.Next(frame));
  EXPECT_EQ(Hex(frame.bytes), Hex(read));
  // The errors belong to the noise, which was dropped; they must not stick to the request.
  EXPECT_FALSE(frame.characterError);
  EXPECT_FALSE(f.Next(frame));
  EXPECT_FALSE(f.SilenceDeadline());
}

TEST(Framer, TheSecondRequestOfABurstEndsOnTheWireAfterTheFirst) {
  const Bytes burst = Cat({ReadRequest(1, 0, 1), ReadRequest(2, 0, 1)});
  RequestFramer f(9600, 0);
  f.Feed(burst.data(), burst.size(), 5000);
  const auto frames = [&] {
    std::vector<RequestFramer::Frame> out(2);
    EXPECT_TRUE(f.Next(out[0]) && f.Next(out[1]));
    return out;
  }();
  // Both requests arrive at 5000 ns but cannot have been sent at once: eight characters each, the
  // second starting where the first ends.
  EXPECT_EQ(frames[0].wireEndNs, 5000 + 8 * kChar9600);
  EXPECT_EQ(frames[1].wireEndNs, 5000 + 16 * kChar9600);
  // Bytes that come slower than the wire end where they came.
  f.Feed(burst.data(), 1, 100 * kChar9600);
  f.Poll(200 * kChar9600);
  RequestFramer::Frame lone;
  ASSERT_TRUE(f.Next(lone));
  // The earlier burst ended long before, so the end is the arrival time plus this byte's own
  // character.
  EXPECT_EQ(lone.wireEndNs, 101 * kChar9600);
}

TEST(Framer, MoreThan256BytesWithoutSilenceAreNoise) {
  RequestFramer f(9600, 0);
  // A "read" of 300 bytes with a good CRC is still no request.
  Bytes longRead = ReadRequest(1, 0, 1);
  longRead.resize(6);  // without its CRC, so no request ends at byte 8
  longRead.resize(298, 0x55);
  AppendCrc(longRead);
  f.Feed(longRead.data(), longRead.size(), 0);
  f.Poll(kChar9600 * 4);
  // Silence after an overlong run gives no frame, and nothing of it stays held.
  EXPECT_TRUE(Drain(f).empty());
  EXPECT_EQ(f.heldBytes(), 0u);
  // 256 bytes is still a frame the module gets to see (and refuse).
  Bytes longest(254, 0x01);
  AppendCrc(longest);
  f.Feed(longest.data(), longest.size(), kChar9600 * 10);
  f.Poll(kChar9600 * 20);
  EXPECT_EQ(Drain(f).size(), 1u);
}

TEST(Framer, AFloodStaysBoundedAndTheRequestAfterItIsTaken) {
  RequestFramer f(9600, 0);
  const Bytes noise(64 * 1024, 0xA5);
  for (int block = 0; block < 64; ++block) {  // 4 MB at one instant
    f.Feed(noise.data(), noise.size(), 1000);
    // Time stands still here, so silence cannot empty the buffer; the length limit alone has to.
    ASSERT_LE(f.heldBytes(), RequestFramer::kMaxRequestBytes);
  }
  const Bytes read = ReadRequest(1, 31, 18);
  f.Feed(read.data(), read.size(), 2000);  // no silence in between
  const auto got = Drain(f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Hex(got[0]), Hex(read));
  // 64 blocks of 65536 bytes are 4194304; at most 256 may be missing from the count.
  EXPECT_GE(f.droppedNoiseBytes(), 4u * 1024 * 1024 - 256);
}

TEST(Framer, QueuedFramesAreBounded) {
  RequestFramer f(9600, 0);
  const Bytes read = ReadRequest(1, 0, 1);
  // Nobody calls Next, so 1000 complete requests pile up and the queue has to stop at its limit.
  for (int k = 0; k < 1000; ++k) f.Feed(read.data(), read.size(), static_cast<uint64_t>(k));
  EXPECT_EQ(f.queuedFrames(), RequestFramer::kMaxQueuedFrames);
}

}  // namespace
}  // namespace vx340::sim
