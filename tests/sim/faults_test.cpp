// Fault options as the program takes them.
#include "sim/faults.h"

#include <gtest/gtest.h>

namespace vx340::sim {
namespace {

// Feeds fault texts to ParseFault, which returns an empty string when it accepts one and a message
// when it refuses. Accepted texts add up in one Faults: what happens to answers goes to plan,
// while timing, echo and hangup go to line.
TEST(FaultOptions, EachKindSetsItsField) {
  Faults f;
  // The numbers all differ, so a value stored in the wrong field shows up below.
  for (const char* text : {"silent", "drop:3", "badcrc:4", "wrong-address:5", "exception:6", "garbage:7", "gap:80",
                           "pieces:30", "turnaround:90", "hangup-after:10", "echo", "silent-after:20",
                           "silent-for:3000"}) {
    EXPECT_EQ(ParseFault(text, f), "") << text;
  }
  EXPECT_TRUE(f.plan.silent);
  EXPECT_EQ(f.plan.dropEvery, 3u);
  EXPECT_EQ(f.plan.badCrcEvery, 4u);
  EXPECT_EQ(f.plan.wrongAddressEvery, 5u);
  EXPECT_EQ(f.plan.exception.value_or(0), 6);
  EXPECT_EQ(f.plan.garbageEvery, 7u);
  EXPECT_EQ(f.line.gapMs, 80u);
  EXPECT_EQ(f.line.piecesMs, 30u);
  EXPECT_EQ(f.line.turnaroundMs, 90u);
  EXPECT_EQ(f.line.hangupAfter, 10);
  EXPECT_TRUE(f.line.echo);
  EXPECT_EQ(f.plan.silentAfter, 20u);
  EXPECT_EQ(f.plan.silentForMs, 3000u);
}

TEST(FaultOptions, ZeroTurnaroundAndImmediateHangupAreValid) {
  Faults f;
  EXPECT_EQ(ParseFault("turnaround:0", f), "");
  EXPECT_EQ(ParseFault("hangup-after:0", f), "");
  // 0 is a real setting here; unset is -1.
  EXPECT_EQ(f.line.hangupAfter, 0);
  EXPECT_EQ(ParseFault("exception:0x0B", f), "");
  EXPECT_EQ(f.plan.exception.value_or(0), 11);
}

TEST(FaultOptions, BadTextIsRefusedAndChangesNothing) {
  // 99999999999 needs more than 32 bits; cut down to them it would be 1215752191 and pass for a
  // valid count.
  for (const char* text : {"", "drop", "drop:", "drop:0", "drop:x", "drop:-1", "drop:3x", "silent:1", "exception:0",
                           "exception:256", "gap:0", "gap:60001", "pieces", "pieces:0", "pieces:60001", "loud", "DROP:3",
                           "drop:99999999999", "echo:1"}) {
    // Fresh for each text, so a failure points at the text that caused it.
    Faults f;
    EXPECT_NE(ParseFault(text, f), "") << text;
    EXPECT_FALSE(f.plan.any()) << text;
    EXPECT_EQ(f.line.gapMs, 0u) << text;
    EXPECT_EQ(f.line.piecesMs, 0u) << text;
    EXPECT_EQ(f.line.hangupAfter, -1) << text;
    EXPECT_FALSE(f.line.echo) << text;
  }
}

}  // namespace
}  // namespace vx340::sim
