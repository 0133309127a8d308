// --module descriptions as the program takes them.
#include "sim/module_setup.h"

#include <gtest/gtest.h>

namespace vx340::sim {
namespace {

// Checks ParseModuleSetup, which reads comma-separated key=value text into a ModuleSetup already
// holding defaults. Defaults() supplies that starting state, and each parse gets a fresh copy, so
// a field no key names must still hold its default afterwards. An empty return means accepted.
ModuleSetup Defaults() {
  ModuleSetup s;
  // 0 is refused as an address, so finding it after a parse means nothing was written.
  s.config.address = 0;
  s.config.baudIndex = 5;  // 19200
  s.config.parityIndex = 2;
  s.config.countdown = 60;
  s.config.seed = 7;
  s.config.modelName = "DEFAULT";
  return s;
}

TEST(ModuleSetup, KeysSetTheirFieldsAndTheRestKeepTheDefaults) {
  ModuleSetup s = Defaults();
  ASSERT_EQ(ParseModuleSetup("address=3", s), "");
  EXPECT_EQ(s.config.address, 3u);
  EXPECT_EQ(s.config.baudIndex, 5);
  EXPECT_EQ(s.config.parityIndex, 2);
  EXPECT_EQ(s.config.countdown, 60);
  EXPECT_EQ(s.config.modelName, "DEFAULT");
  EXPECT_FALSE(s.faults.any());

  s = Defaults();
  // 0x11 is 17, and 14400 becomes index 4, one below the default 19200. The fault key may repeat
  // and its faults add up, whereas a second address or stop-bits is refused.
  ASSERT_EQ(ParseModuleSetup("address=0x11,baud=14400,parity=odd,name=PUMP 2,countdown=0,seed=9,fault=drop:3,"
                            "fault=badcrc:5",
                            s),
            "");
  EXPECT_EQ(s.config.address, 17u);
  EXPECT_EQ(s.config.baudIndex, 4);
  EXPECT_EQ(s.config.parityIndex, 1);
  EXPECT_EQ(s.config.modelName, "PUMP 2");
  EXPECT_EQ(s.config.countdown, 0);
  EXPECT_EQ(s.config.seed, 9u);
  EXPECT_EQ(s.faults.dropEvery, 3u);
  EXPECT_EQ(s.faults.badCrcEvery, 5u);
  EXPECT_EQ(s.config.stopBits, 1);

  s = Defaults();
  ASSERT_EQ(ParseModuleSetup("address=4,stop-bits=2", s), "");
  EXPECT_EQ(s.config.stopBits, 2);
}

TEST(ModuleSetup, BadTextIsRefusedAndChangesNothing) {
  // Gap, pieces, turnaround and hangup-after are valid faults, but they belong to the line, so a
  // single module can't take them.
  for (const char* text : {"", "address", "address=", "=3", "address=0", "address=248", "address=2,,baud=9600",
                           "address=2,", "address=2,address=3", "address=2,baud=1000", "address=2,baud=fast",
                           "address=2,parity=mark", "address=2,countdown=65536", "address=2,seed=-1",
                           "address=2,speed=9600", "address=2,fault=loud", "address=2,fault=drop:0",
                           "address=2,fault=gap:50", "address=2,fault=pieces:30", "address=2,fault=turnaround:0", "address=2,fault=hangup-after:3",
                           "Address=2", "address=2,stop-bits=3", "address=2,stop-bits=1,stop-bits=2"}) {
    ModuleSetup s = Defaults();
    EXPECT_NE(ParseModuleSetup(text, s), "") << text;
    // Many of the texts open with a valid address=2; storing keys as they are read would leave 2
    // here.
    EXPECT_EQ(s.config.address, 0u) << text;
    EXPECT_EQ(s.config.baudIndex, 5) << text;
    EXPECT_FALSE(s.faults.any()) << text;
    EXPECT_EQ(s.config.stopBits, 1) << text;
  }
}

}  // namespace
}  // namespace vx340::sim
