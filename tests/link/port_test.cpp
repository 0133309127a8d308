/*
 * Checks the port functions against a fake line that logs opens, closes, writes, purges and reads
 * as text, so a test can compare the exact order of calls without hardware. A PortState ties the
 * line to an isOpen flag. OpenPort sets the flag and ClosePort clears it, and the tests show that
 * sending, purging and reading reach the line only while it is set. Tests that look at one step
 * first open the port, then clear the log.
 */
#include "link/port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"

namespace vx340 {
namespace {

// Records what the port layer asks of the line, in order.
class RecordingLine : public SerialLine {
 public:
  std::vector<std::string> calls;
  bool openSucceeds = true;
  // Arguments of the latest Read, kept as numbers because the log holds only max. The limit tests
  // compare them.
  ReadLimits lastLimits;
  size_t lastMax = 0;
  std::vector<uint8_t> written;

  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override {
    calls.push_back("open " + std::to_string(portIndex) + " " + std::to_string(baud) + " " +
                    std::to_string(parityIndex));
    OpenResult r;
    r.ok = openSucceeds;
    if (!openSucceeds) r.reason = "COM3: no serial device is bound to this number";
    return r;
  }
  void Close() override { calls.push_back("close"); }
  int Write(const uint8_t* bytes, size_t count) override {
    calls.push_back("write " + std::to_string(count));
    // assign replaces the earlier content, so this holds the latest write only.
    written.assign(bytes, bytes + count);
    return 0;
  }
  LineRead ReadAvailable(uint8_t*, size_t) override { return {}; }
  void WaitReadable(int) override {}
  void Purge(PurgeSide side) override { calls.push_back(side == PurgeSide::Receive ? "purge rx" : "purge tx"); }
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) override {
    calls.push_back("read " + std::to_string(max));
    lastLimits = limits;
    lastMax = max;
    // One byte and a count of 1, so a caller that gets 1 back shows that the line's own count was
    // passed through. The buffer must have room for at least one byte.
    buffer[0] = 0x01;
    return 1;
  }
};

using Calls = std::vector<std::string>;

TEST(PortTest, OpenSetsFlagAndPurgesReceiveThenTransmit) {
  RecordingLine line;
  PortState port{&line, 0};
  const OpenResult r = OpenPort(port, 2, 19200, 2);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(port.isOpen, 1);
  EXPECT_EQ(line.calls, (Calls{"open 2 19200 2", "purge rx", "purge tx"}));
}

TEST(PortTest, OpeningAnOpenPortClosesTheOldHandleFirstEvenForTheSamePort) {
  RecordingLine line;
  PortState port{&line, 0};
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  // Drops the first open's calls, so the expectation below covers the second open alone.
  line.calls.clear();
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  EXPECT_EQ(line.calls, (Calls{"close", "open 0 9600 0", "purge rx", "purge tx"}));
}

TEST(PortTest, FailedOpenLeavesPortClosedAndTouchesNothingElse) {
  RecordingLine line;
  PortState port{&line, 0};
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  // The port is open at this point, so the failing open must still close the old handle and then
  // leave isOpen at 0, with no purge after it.
  line.openSucceeds = false;
  line.calls.clear();
  const OpenResult r = OpenPort(port, 2, 9600, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "COM3: no serial device is bound to this number");
  EXPECT_EQ(port.isOpen, 0);
  EXPECT_EQ(line.calls, (Calls{"close", "open 2 9600 0"}));
  // Closed now: a second close must not reach the line.
  line.calls.clear();
  ClosePort(port);
  EXPECT_TRUE(line.calls.empty());
}

TEST(PortTest, NoLineIsAFailedOpen) {
  // A default PortState has no line to call, so OpenPort must report the failure itself, with a
  // reason.
  PortState port;
  const OpenResult r = OpenPort(port, 0, 9600, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.reason.empty());
  EXPECT_EQ(port.isOpen, 0);
}

TEST(PortTest, CloseRuleClosesOnlyAnOpenHandle) {
  RecordingLine line;
  PortState port{&line, 0};
  ClosePort(port);
  EXPECT_TRUE(line.calls.empty());
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  line.calls.clear();
  ClosePort(port);
  // The first call cleared isOpen, so this one must add no second "close" to the log.
  ClosePort(port);
  EXPECT_EQ(line.calls, (Calls{"close"}));
  EXPECT_EQ(port.isOpen, 0);
}

TEST(PortTest, ClosedPortDoesNoInputOrOutput) {
  RecordingLine line;
  PortState port{&line, 0};
  RequestFrame frame;
  SendRequest(port, frame);
  PurgeReceive(port);
  PurgeTransmit(port);
  uint8_t buffer[80] = {};
  EXPECT_EQ(ReadResponse(port, buffer, 80), 0u);
  EXPECT_TRUE(line.calls.empty());
}

TEST(PortTest, SendRequestWritesTheWholeFrame) {
  RecordingLine line;
  PortState port{&line, 0};
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  RequestFrame frame;
  BuildReadRequest(frame, 1, 0, 10);
  SendRequest(port, frame);
  EXPECT_EQ(line.written, std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.end()));
}

struct LimitCase {
  const char* what;
  size_t max;
  // Grows with max while the interval stays 10: 80 * 8 + 300 = 940, 20 * 8 + 300 = 460, 1 * 8 +
  // 300 = 308.
  int totalMs;
};

class PortReadLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PortReadLimitTest, ReadUsesWindowTimeOuts) {
  RecordingLine line;
  PortState port{&line, 0};
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  uint8_t buffer[256] = {};
  EXPECT_EQ(ReadResponse(port, buffer, GetParam().max), 1u);
  EXPECT_EQ(line.lastMax, GetParam().max);
  EXPECT_EQ(line.lastLimits.intervalMs, 10);
  EXPECT_EQ(line.lastLimits.totalMs, GetParam().totalMs);
  EXPECT_FALSE(line.lastLimits.stopAtCompleteAnswer);
}

// 8 ms per requested byte plus 300 ms.
INSTANTIATE_TEST_SUITE_P(PortTest, PortReadLimitTest,
                         ::testing::Values(LimitCase{"max 80", 80, 940}, LimitCase{"max 20", 20, 460},
                                           LimitCase{"max 1", 1, 308}),
                         test::CaseName());

}  // namespace
}  // namespace vx340
