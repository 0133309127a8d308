// The in-process line: how the link layer sees the simulated module.
#include "sim/sim_line.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "frames.h"
#include "link/port.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::Hex;
using test::ReadRequest;
using test::WriteRequest;

// Drives the simulated module through the same port functions as the tool, with no real device and
// no waiting. Requests go out through `port`, and `line` lets a test inspect or disturb what
// happens.
class SimLineTest : public ::testing::Test {
 protected:
  SimLineTest() { port.line = &line; }

  void Open(uint32_t baud = 9600, int parity = 0) { ASSERT_TRUE(OpenPort(port, 0, baud, parity).ok); }
  void Send(const Bytes& b) {
    RequestFrame f;
    // The copy checks no length: `b` must fit in the frame.
    std::copy(b.begin(), b.end(), f.bytes.begin());
    SendRequest(port, f);
  }
  Bytes Receive(size_t max = 80) {
    Bytes buf(256);
    // The buffer shrinks to the bytes read, so an empty result means a time-out. `max` must not
    // exceed the 256 bytes allocated.
    buf.resize(ReadResponse(port, buf.data(), max));
    return buf;
  }

  // Declared before `port`, which points to it, so it is destroyed later.
  SimLine line;
  PortState port;
};

TEST_F(SimLineTest, PurgeRightAfterTheWriteKeepsItsAnswer) {
  Open();
  Send(ReadRequest(1, 31, 18));
  PurgeReceive(port);
  const Bytes a = Receive();
  EXPECT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1));
  EXPECT_EQ(a.size(), 41u);
}

TEST_F(SimLineTest, PurgeDropsAnswersNobodyRead) {
  Open();
  Send(WriteRequest(1, 29, 1));  // the monitor's relay command, never read
  Send(ReadRequest(1, 31, 18));
  // Of the two answers waiting, just the one to the latest request may survive. If the 8-byte echo
  // were kept, it would come first and the read would not match.
  PurgeReceive(port);
  const Bytes a = Receive();
  EXPECT_EQ(a.size(), 41u);
  EXPECT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1));
}

TEST_F(SimLineTest, WithoutPurgeEarlierAnswersComeFirst) {
  Open();
  Send(WriteRequest(1, 1, 5));  // the settings window does not purge after writes
  Send(ReadRequest(1, 1, 1));
  ReadLimits whole{10, 300, true};
  Bytes buf(256);
  // There is room for 80 bytes, yet the read must stop at the end of the echo: answers stay apart
  // even when both are waiting.
  size_t n = line.Read(buf.data(), 80, whole);
  EXPECT_EQ(Hex(Bytes(buf.begin(), buf.begin() + n)), Hex(WriteRequest(1, 1, 5)));
  n = line.Read(buf.data(), 80, whole);
  EXPECT_TRUE(AcceptReadAnswer(buf.data(), n, 1));
  EXPECT_EQ(line.Read(buf.data(), 80, whole), 0u);
}

TEST_F(SimLineTest, ReadReturnsAtOnceAndSplitsAtMax) {
  Open();
  EXPECT_TRUE(Receive().empty());  // nothing sent: a time-out, at once
  Send(ReadRequest(1, 0, 16));     // 37-byte answer
  // 16 registers make 3 + 32 + 2 = 37 bytes; a read of 20 leaves 17, and the next call continues
  // there.
  EXPECT_EQ(Receive(20).size(), 20u);
  EXPECT_EQ(Receive(20).size(), 17u);
  EXPECT_TRUE(Receive().empty());
}

TEST_F(SimLineTest, RecordsFramesAndOpens) {
  line.FailOpen(EBUSY);
  const OpenResult failed = OpenPort(port, 4, 19200, 2);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, EBUSY);
  EXPECT_EQ(port.isOpen, 0);
  Send(ReadRequest(1, 0, 16));  // closed: nothing goes out
  EXPECT_TRUE(line.written().empty());
  // An error set by FailOpen stays until 0 clears it.
  line.FailOpen(0);
  ASSERT_TRUE(OpenPort(port, 2, 4800, 1).ok);
  EXPECT_EQ(line.lastOpen().portIndex, 2);
  EXPECT_EQ(line.lastOpen().baud, 4800u);
  EXPECT_EQ(line.lastOpen().parityIndex, 1);
  // The failed attempt counts as well.
  EXPECT_EQ(line.openCount(), 2);
  line.SetCheckLineSettings(false);
  Send(ReadRequest(1, 0, 16));
  Send(WriteRequest(1, 30, 4));
  ASSERT_EQ(line.written().size(), 2u);
  EXPECT_EQ(Hex(line.written()[0]), "01 03 00 00 00 10 44 06");
  EXPECT_EQ(Hex(line.written()[1]), Hex(WriteRequest(1, 30, 4)));
  ClosePort(port);
  EXPECT_EQ(line.closeCount(), 1);
  EXPECT_FALSE(line.isOpen());
}

TEST_F(SimLineTest, ModuleHearsNothingOnOtherLineSettings) {
  Open(19200, 0);
  Send(ReadRequest(1, 0, 1));
  EXPECT_TRUE(Receive().empty());
  // A second Open without a close changes the settings. Here the rate is right and only the parity
  // differs, which is enough for silence.
  Open(9600, 2);
  Send(ReadRequest(1, 0, 1));
  EXPECT_TRUE(Receive().empty());
  Open(9600, 0);
  Send(ReadRequest(1, 0, 1));
  EXPECT_EQ(Receive().size(), 7u);
}

TEST_F(SimLineTest, FollowsTheModuleToNewParameters) {
  line.device().SetRegister(1, 60);
  Open();
  // 192 stands for 19200 baud; it takes effect with the write to register 16, whose high byte 0x03
  // is the new address.
  Send(WriteRequest(1, 17, 192));
  EXPECT_EQ(Hex(Receive(20)), Hex(WriteRequest(1, 17, 192)));
  Send(WriteRequest(1, 16, 0x0306));
  EXPECT_EQ(Hex(Receive(20)), Hex(WriteRequest(1, 16, 0x0306)));  // the echo still arrives
  // Old address and old rate: the module has moved on and must not answer.
  Send(ReadRequest(1, 0, 16));
  EXPECT_TRUE(Receive().empty());
  Open(19200, 0);
  Send(ReadRequest(3, 0, 16));
  const Bytes a = Receive();
  EXPECT_TRUE(AcceptReadAnswer(a.data(), a.size(), 3));
}

TEST_F(SimLineTest, AnswerHookDropsOrCorruptsChosenAnswers) {
  line.SetAnswerHook([](size_t index, const Bytes&, Bytes answer) {
    // `index` counts from 0. An empty result means that nothing is sent; flipping the last byte
    // spoils the CRC but keeps the length.
    if (index == 1) return Bytes{};
    if (index == 2) answer.back() ^= 0xFF;
    return answer;
  });
  Open();
  for (int i = 0; i < 4; ++i) {
    Send(ReadRequest(1, 31, 18));
    PurgeReceive(port);
    const Bytes a = Receive();
    const bool accepted = AcceptReadAnswer(a.data(), a.size(), 1);
    EXPECT_EQ(a.empty(), i == 1) << i;
    EXPECT_EQ(accepted, i == 0 || i == 3) << i;
  }
}

TEST_F(SimLineTest, DeviceRunsOnTheFakeClock) {
  Open();
  line.clock().Advance(2550);
  Send(ReadRequest(1, 48, 1));
  const Bytes a = Receive();
  ASSERT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1));
  // Register 48 counts tenths of a second and drops the remainder: 2550 ms give 25.
  EXPECT_EQ(ReadAnswerRegister(a.data(), 0), 25);
}

TEST(SimLineShared, UsesTheTestsDeviceAndClock) {
  DeviceConfig cfg;
  cfg.address = 9;
  Device device(cfg);
  FakeClock clock;
  SimLine line(device, clock);
  PortState port;
  port.line = &line;
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  // The device takes the time from the test's clock when it handles the request, as the check of
  // now() shows.
  clock.nowMs = 1000;
  RequestFrame f;
  BuildWriteRequest(f, 9, 1, 12);
  SendRequest(port, f);
  EXPECT_EQ(device.Register(1), 12);
  EXPECT_EQ(device.now(), 1000u);
  // The echo was never read, so it is still waiting when the port closes.
  ClosePort(port);
  EXPECT_EQ(line.pendingBytes(), 0u);  // closing drops what was on its way
}

}  // namespace
}  // namespace vx340::sim
