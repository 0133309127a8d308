// The simulated module's core: frames, registers, protection, maintenance,
// communication parameters, relay rules and answer faults.
#include "sim/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "frames.h"
#include "module/encodings.h"
#include "module/registers.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::Hex;
using test::ReadRequest;
using test::WithCrc;
using test::WriteRequest;

// The tests configure this value through unlockValue and write the same value to register 0. It
// must differ from 9012, 3456 and 1234, which the maintenance cases write as commands or as a
// wrong value.
constexpr uint16_t kUnlock = 0x5A17;

// The countdown is in seconds and runs from time 0. The default of 0 leaves guarded registers
// refused even though an unlock value is configured, so tests that write them pass 60 or 600.
DeviceConfig Unlockable(uint16_t countdown = 0) {
  DeviceConfig c;
  c.unlockValue = kUnlock;
  c.countdown = countdown;
  return c;
}

// --- Frames ---------------------------------------------------------------

struct FrameCase {
  const char* name;
  Bytes request;
  Bytes answer;  // empty: no answer
};

// An exception answer sets bit 7 of the function and carries a code: 1 for the function, 2 for the
// register, 3 for the count. Registers end at 127, so two from 127 give code 2, while 126 from 0
// would fit the map and fails only for exceeding 125 in one read. A frame with a bad CRC, the
// wrong length or another module's address gets silence, not an exception.
TEST(DeviceFrames, AnswersAsModbusPrescribes) {
  const FrameCase cases[] = {
      {"read model number", ReadRequest(1, 0, 1), WithCrc({1, 3, 2, 0x01, 0x54})},
      {"read last register", ReadRequest(1, 127, 1), WithCrc({1, 3, 2, 0, 0})},
      {"another address", ReadRequest(2, 0, 1), {}},
      {"broadcast read", ReadRequest(0, 0, 1), {}},
      {"bad CRC", [] { Bytes b = ReadRequest(1, 0, 1); b[7] ^= 1; return b; }(), {}},
      {"too short", Bytes{1, 3, 0}, {}},
      {"function 4", WithCrc({1, 4, 0, 0, 0, 1}), WithCrc({1, 0x84, 1})},
      {"function 16", WithCrc({1, 16, 0, 1, 0, 1, 2, 0, 5}), WithCrc({1, 0x90, 1})},
      {"function 4 for another module", WithCrc({2, 4, 0, 0, 0, 1}), {}},
      {"count 0", ReadRequest(1, 0, 0), WithCrc({1, 0x83, 3})},
      {"count 126", ReadRequest(1, 0, 126), WithCrc({1, 0x83, 3})},
      {"beyond 127", ReadRequest(1, 127, 2), WithCrc({1, 0x83, 2})},
      {"start 128", ReadRequest(1, 128, 1), WithCrc({1, 0x83, 2})},
      {"start 0xFFFF", ReadRequest(1, 0xFFFF, 1), WithCrc({1, 0x83, 2})},
      {"write register 300", WriteRequest(1, 300, 1), WithCrc({1, 0x86, 2})},
      {"write read-only relay state", WriteRequest(1, 31, 1), WithCrc({1, 0x86, 2})},
      {"write countdown echoes", WriteRequest(1, 1, 7), WriteRequest(1, 1, 7)},
      {"function 3 of 9 bytes", WithCrc({1, 3, 0, 0, 0, 1, 0}), {}},
  };
  for (const auto& c : cases) {
    // A fresh device per row keeps a write in one case from showing in the next.
    Device d;
    EXPECT_EQ(Hex(d.Handle(c.request, 0)), Hex(c.answer)) << c.name;
  }
}

TEST(DeviceFrames, ReadsTheLongestBlock) {
  Device d;
  // Start 3 is the highest that leaves room for 125 registers, since 3 + 125 = 128. The answer is
  // 3 bytes of header, 250 of data and 2 of CRC, 255 in all.
  const Bytes a = d.Handle(ReadRequest(1, 3, 125), 0);
  ASSERT_EQ(a.size(), 255u);
  EXPECT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1));
  EXPECT_EQ(a[2], 250);
}

TEST(DeviceFrames, BroadcastWriteIsCarriedOutSilently) {
  Device d;
  EXPECT_TRUE(d.Handle(WriteRequest(0, reg::kCountdown, 42), 0).empty());
  EXPECT_EQ(d.Register(reg::kCountdown), 42);
}

// --- Registers ------------------------------------------------------------

uint16_t ReadOne(Device& d, unsigned reg, uint64_t now) {
  // Asking at the device's current address keeps this helper working after a test has moved the
  // module. Handle also brings the device's clock up to `now`, so callers need no Advance before
  // reading a timed register.
  const Bytes a = d.Handle(ReadRequest(d.address(), reg, 1), now);
  EXPECT_TRUE(AcceptReadAnswer(a.data(), a.size(), d.address())) << "register " << reg;
  // A function that returns a value cannot use ASSERT, so a bad answer is recorded above and the
  // run goes on. The size check keeps the register read inside the buffer, and 0xDEAD stands out
  // in the failure that follows a short answer.
  return a.size() >= 5 ? ReadAnswerRegister(a.data(), 0) : 0xDEAD;
}

TEST(DeviceRegisters, HeaderAndParametersAtStart) {
  Device d;
  EXPECT_EQ(ReadOne(d, 0, 0), 340);
  EXPECT_EQ(ReadOne(d, 1, 0), 0);
  EXPECT_EQ(ReadOne(d, 16, 0), 0x0104);  // address 1, 9600, no parity
  EXPECT_EQ(ReadOne(d, 17, 0), 96);
  uint16_t name[7];
  // The name takes seven registers of two bytes each, 14 bytes from register 22 on.
  for (unsigned i = 0; i < 7; ++i) name[i] = ReadOne(d, 22 + i, 0);
  EXPECT_EQ(DecodeModelNameRegisters(name), "VX340-SIM");
  for (int k = 0; k < kRelayCount; ++k) {
    EXPECT_EQ(ReadOne(d, reg::RuleWordRegister(k), 0), kFactoryRules[k].ruleWord);
    EXPECT_EQ(ReadOne(d, reg::UpperLimitRegister(k), 0), kFactoryRules[k].upper);
    EXPECT_EQ(ReadOne(d, reg::LowerLimitRegister(k), 0), kFactoryRules[k].lower);
  }
}

TEST(DeviceRegisters, ConfiguredParametersShowInCommWord) {
  DeviceConfig c;
  c.address = 17;
  c.baudIndex = 7;  // 57600: code 7 with BaudWord 576
  c.parityIndex = 2;
  Device d(c);
  // The high byte is the address, 0x10 marks even parity and the low three bits are the baud code,
  // so this is 0x1117. Code 7 does not name a rate by itself: the rate is BaudWord times 100, here
  // 57600.
  EXPECT_EQ(ReadOne(d, 16, 0), (17 << 8) | 0x10 | 7);
  EXPECT_EQ(ReadOne(d, 17, 0), 576);
  const CommSettings s = DecodeCommWord(d.Register(16), d.Register(17), -1);
  EXPECT_EQ(s.address, 17u);
  EXPECT_EQ(s.baudIndex, 7);
  EXPECT_EQ(s.parityIndex, 2);
}

TEST(DeviceRegisters, UninterpretedRegistersReadZero) {
  Device d;
  // Ten seconds let the channels and the counter move, so that a value leaking into a neighbouring
  // register has a chance to show.
  d.Advance(10000);
  const Bytes a = d.Handle(ReadRequest(1, 0, 125), 10000);
  ASSERT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1));
  for (unsigned r = 0; r < 125; ++r) {
    // These are the header, the communication words, the name, relay state with nine channels, the
    // counter, and eight rules of three registers from 82 to 105. A register that gains a meaning
    // has to be added here, or the check for zero fails.
    const bool meaningful = r <= 1 || r == 16 || r == 17 || (r >= 22 && r <= 28) || (r >= 31 && r <= 40) ||
                            r == 48 || (r >= 82 && r <= 105);
    if (!meaningful) {
      EXPECT_EQ(ReadAnswerRegister(a.data(), r), 0) << "register " << r;
    }
  }
  EXPECT_EQ(ReadOne(d, 29, 10000), 0);  // the masks are commands, not state
  EXPECT_EQ(ReadOne(d, 127, 10000), 0);
}

struct NameCase {
  const char* configured;
  const char* reads;
};

// A Chinese character takes two bytes in the registers, so the 14-byte limit can fall in its
// middle. The name is then cut before that character, which leaves 13 bytes in the last case.
TEST(DeviceRegisters, ModelNameIsGbkAndNeverEndsInHalfACharacter) {
  const NameCase cases[] = {
      {"VX340-SIM", "VX340-SIM"},
      {"测试模块VX340", "测试模块VX340"},        // 8 + 5 bytes
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMN"},    // cut at 14 bytes
      {"A模块模块模块模块", "A模块模块模块"},     // 1 + 12 bytes: the 7th character would be split
  };
  for (const auto& c : cases) {
    DeviceConfig cfg;
    cfg.modelName = c.configured;
    Device d(cfg);
    uint16_t name[7];
    for (unsigned i = 0; i < 7; ++i) name[i] = d.Register(22 + i);
    EXPECT_EQ(DecodeModelNameRegisters(name), c.reads) << c.configured;
  }
}

TEST(DeviceRegisters, CounterStepsEvery100msAndWraps) {
  Device d;
  EXPECT_EQ(ReadOne(d, 48, 99), 0);
  EXPECT_EQ(ReadOne(d, 48, 100), 1);
  EXPECT_EQ(ReadOne(d, 48, 1050), 10);
  // Setting the counter does not restart its period. The set happens at 1050 ms and the next step
  // still comes at 1100, on the device's own 100 ms grid.
  d.SetRegister(48, 65534);
  EXPECT_EQ(ReadOne(d, 48, 1100), 65535);
  EXPECT_EQ(ReadOne(d, 48, 1200), 0);
  EXPECT_EQ(ReadOne(d, 48, 1300), 1);
}

// Unlike the counter, the countdown takes its phase from the write. Written as 3 at 450 ms, it
// drops at 1450, 2450 and 3450, not on whole seconds of the device clock.
TEST(DeviceRegisters, CountdownDropsOnceASecondFromTheWrite) {
  Device d;
  d.Advance(450);
  ASSERT_EQ(d.Handle(WriteRequest(1, 1, 3), 450).size(), 8u);
  EXPECT_EQ(ReadOne(d, 1, 1449), 3);
  EXPECT_EQ(ReadOne(d, 1, 1450), 2);
  EXPECT_EQ(ReadOne(d, 1, 3449), 1);
  EXPECT_EQ(ReadOne(d, 1, 3450), 0);
  EXPECT_EQ(ReadOne(d, 1, 9000), 0);  // stays at 0
}

TEST(DeviceRegisters, InitialCountdownCounts) {
  // A countdown from the configuration needs no write to start; its first drop comes at 1000 ms.
  Device d(Unlockable(2));
  EXPECT_EQ(ReadOne(d, 1, 999), 2);
  EXPECT_EQ(ReadOne(d, 1, 1000), 1);
  EXPECT_EQ(ReadOne(d, 1, 2000), 0);
}

TEST(DeviceChannels, MoveInRangeWithOneGoingNegative) {
  Device d;
  std::array<int, 9> lo, hi;
  // The starting extremes lie outside the range of a 16-bit reading and on the wrong sides, so the
  // first sample replaces both. Channels count from 1 and the arrays from 0, hence k - 1 below.
  lo.fill(1 << 20);
  hi.fill(-(1 << 20));
  for (uint64_t t = 0; t <= 20 * 60 * 1000; t += 1000) {
    d.Advance(t);
    for (int k = 1; k <= 9; ++k) {
      lo[k - 1] = std::min<int>(lo[k - 1], d.channel(k));
      hi[k - 1] = std::max<int>(hi[k - 1], d.channel(k));
    }
  }
  for (int k = 1; k <= 8; ++k) {
    EXPECT_GE(lo[k - 1], 4000) << "channel " << k;
    EXPECT_LE(hi[k - 1], 20000) << "channel " << k;
    EXPECT_GT(hi[k - 1] - lo[k - 1], 2000) << "channel " << k << " hardly moves";
  }
  // Index 8 is channel 9, the one that must swing clearly to both sides of zero.
  EXPECT_LT(lo[8], -1000);
  EXPECT_GT(hi[8], 1000);
}

TEST(DeviceChannels, SameSeedSameValuesOtherSeedOthers) {
  DeviceConfig a, b, c;
  a.seed = b.seed = 7;
  c.seed = 8;
  Device da(a), db(b), dc(c);
  int differ = 0;
  // This takes 43 samples, from 0 to 29400 ms. Equal seeds must agree on each whole answer, while
  // the other seed may coincide now and then as long as at least 31 samples differ.
  for (uint64_t t = 0; t < 30000; t += 700) {
    const Bytes ra = da.Handle(ReadRequest(1, 32, 9), t);
    EXPECT_EQ(Hex(ra), Hex(db.Handle(ReadRequest(1, 32, 9), t)));
    differ += Hex(ra) != Hex(dc.Handle(ReadRequest(1, 32, 9), t));
  }
  EXPECT_GT(differ, 30);
}

TEST(DeviceChannels, ReadingsAreSignedOnTheLine) {
  Device d;
  // A pinned channel holds the given value instead of moving. On the line -1234 travels as 64302,
  // its 16-bit two's complement, and the cast in the check turns it back.
  d.PinChannel(9, -1234);
  d.Advance(100);
  const Bytes a = d.Handle(ReadRequest(1, 40, 1), 100);
  ASSERT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1));
  EXPECT_EQ(static_cast<int16_t>(ReadAnswerRegister(a.data(), 0)), -1234);
}

// --- Protection -----------------------------------------------------------

struct GuardCase {
  unsigned reg;
  uint16_t value;
  bool guarded;
};

// Each row runs on two devices, one with the countdown at 0 and one at 60. Register 1 has to stay
// writable at 0, because writing the countdown is what opens the guarded registers; the relay
// masks 29 and 30 are free as well.
TEST(DeviceProtection, GuardedWritesNeedTheCountdown) {
  const GuardCase cases[] = {
      {16, 0x0104, true}, {17, 96, true},   {82, 11005, true}, {83, 1, true}, {105, 7, true},
      {0, kUnlock, true}, {1, 30, false},   {29, 1, false},    {30, 1, false},
  };
  for (const auto& c : cases) {
    Device locked(Unlockable(0));
    const uint16_t before = locked.Register(c.reg);
    const Bytes answer = locked.Handle(WriteRequest(1, c.reg, c.value), 0);
    if (c.guarded) {
      EXPECT_EQ(Hex(answer), Hex(WithCrc({1, 0x86, 3}))) << "register " << c.reg;
      EXPECT_EQ(locked.Register(c.reg), before) << "register " << c.reg;
    } else {
      EXPECT_EQ(Hex(answer), Hex(WriteRequest(1, c.reg, c.value))) << "register " << c.reg;
    }
    Device open(Unlockable(60));
    EXPECT_EQ(Hex(open.Handle(WriteRequest(1, c.reg, c.value), 0)), Hex(WriteRequest(1, c.reg, c.value)))
        << "register " << c.reg;
  }
}

TEST(DeviceProtection, RefusedWriteChangesNothing) {
  Device d;
  d.Handle(WriteRequest(1, 83, 1234), 0);
  EXPECT_EQ(d.Register(83), kFactoryRules[0].upper);
  // Once the countdown runs out, the same write is refused again.
  d.Handle(WriteRequest(1, 1, 1), 0);
  // At 500 ms the countdown still stands at 1 and the write passes. At 1000 ms it reaches 0, and
  // the attempt with 999 is refused, leaving 1234 in place.
  EXPECT_EQ(d.Handle(WriteRequest(1, 83, 1234), 500).size(), 8u);
  EXPECT_EQ(Hex(d.Handle(WriteRequest(1, 83, 999), 1000)), Hex(WithCrc({1, 0x86, 3})));
  EXPECT_EQ(d.Register(83), 1234);
}

// --- Communication parameters ---------------------------------------------

TEST(DeviceComm, NewParametersAfterTheEcho) {
  Device d(Unlockable(60));
  // BaudWord goes first because the write to CommWord is what puts the settings into force. In the
  // other order, code 7 would be applied with the old BaudWord.
  EXPECT_EQ(Hex(d.Handle(WriteRequest(1, 17, 384), 0)), Hex(WriteRequest(1, 17, 384)));
  EXPECT_EQ(d.baud(), 9600u);  // BaudWord alone changes nothing yet
  // 0x0307 means address 3, no parity and code 7, so BaudWord 384 gives 38400. The echo still
  // carries address 1, the one the request was sent to.
  EXPECT_EQ(Hex(d.Handle(WriteRequest(1, 16, 0x0307), 0)), Hex(WriteRequest(1, 16, 0x0307)));
  EXPECT_EQ(d.address(), 3u);
  EXPECT_EQ(d.baud(), 38400u);
  EXPECT_EQ(d.parityIndex(), 0);
  EXPECT_TRUE(d.Handle(ReadRequest(1, 0, 16), 10).empty());
  // Sixteen registers make an answer of 3 + 32 + 2 = 37 bytes. The answer is a temporary, and its
  // data stays valid until the end of this full expression, which covers the check.
  EXPECT_TRUE(AcceptReadAnswer(d.Handle(ReadRequest(3, 0, 16), 10).data(), 37, 3));
  EXPECT_EQ(d.Register(16), 0x0307);
}

struct CommCase {
  uint16_t baudWord;
  uint16_t commWord;
  bool accepted;
  unsigned address;
  uint32_t baud;
  int parity;
};

// For example, 0xF717 is address 247, 0x10 for even parity and code 7, which with BaudWord 1152
// gives 115200. Codes other than 7 ignore BaudWord: code 1 gives 1200 although BaudWord says 9600.
// Refused rows list the start settings, address 1 at 9600 without parity, since a refusal must
// leave them alone.
TEST(DeviceComm, CommWordDecodesOrIsRefused) {
  const CommCase cases[] = {
      {96, 0x0201, true, 2, 1200, 0},
      {96, 0x0506, true, 5, 19200, 0},
      {96, 0x0500, true, 5, 9600, 0},     // code 0 is 9600
      {96, 0x060C, true, 6, 9600, 1},     // odd: 0x08
      {96, 0x0714, true, 7, 9600, 2},     // even: 0x10
      {1152, 0xF717, true, 247, 115200, 2},
      {144, 0x0107, true, 1, 14400, 0},
      {96, 0x0004, false, 1, 9600, 0},    // address 0
      {96, 0xF804, false, 1, 9600, 0},    // address 248
      {96, 0x011C, false, 1, 9600, 0},    // parity bits 3: no such parity
  };
  for (const auto& c : cases) {
    Device d(Unlockable(60));
    d.Handle(WriteRequest(1, 17, c.baudWord), 0);
    const Bytes a = d.Handle(WriteRequest(1, 16, c.commWord), 0);
    // Acceptance is read from the length: an echo has 8 bytes, an exception 5.
    EXPECT_EQ(a.size() == 8, c.accepted) << std::hex << c.commWord;
    EXPECT_EQ(d.address(), c.address) << std::hex << c.commWord;
    EXPECT_EQ(d.baud(), c.baud) << std::hex << c.commWord;
    EXPECT_EQ(d.parityIndex(), c.parity) << std::hex << c.commWord;
  }
}

TEST(DeviceComm, BaudWordOutsideTheTableIsRefused) {
  Device d(Unlockable(60));
  // The write to BaudWord is checked by itself, before a CommWord arrives to use it, and the old
  // 96 stays.
  EXPECT_EQ(Hex(d.Handle(WriteRequest(1, 17, 100), 0)), Hex(WithCrc({1, 0x86, 3})));
  EXPECT_EQ(d.Register(17), 96);
}

// --- Maintenance ----------------------------------------------------------

TEST(DeviceMaintenance, FactoryDefaultsRestoreEverything) {
  Device d(Unlockable(600));
  d.Handle(WriteRequest(1, 17, 192), 0);
  d.Handle(WriteRequest(1, 16, 0x0516), 0);  // address 5, 19200, even
  // The writes below go to address 5. If the change had failed, the device would ignore them in
  // silence, so the test stops here.
  ASSERT_EQ(d.address(), 5u);
  // Register 85 is the rule word of relay 2, three registers after that of relay 1 at 82.
  d.Handle(WriteRequest(5, 85, 3456), 0);
  d.Handle(WriteRequest(5, 29, 0x80), 0);
  ASSERT_TRUE(d.relay(8));
  EXPECT_EQ(Hex(d.Handle(WriteRequest(5, 0, kUnlock), 100)), Hex(WriteRequest(5, 0, kUnlock)));
  // The command arrives 500 ms after the unlock. Its echo still comes from address 5, although the
  // device is at address 1 by the time Handle returns.
  EXPECT_EQ(Hex(d.Handle(WriteRequest(5, 0, 9012), 600)), Hex(WriteRequest(5, 0, 9012)));
  EXPECT_EQ(d.address(), 1u);
  EXPECT_EQ(d.baud(), 9600u);
  EXPECT_EQ(d.parityIndex(), 0);
  EXPECT_EQ(d.Register(16), 0x0104);
  EXPECT_EQ(d.Register(17), 96);
  // The reset also clears the countdown, which had nearly 600 seconds left, so guarded registers
  // are closed again afterwards.
  EXPECT_EQ(d.Register(1), 0);
  EXPECT_EQ(d.Register(85), kFactoryRules[1].ruleWord);
  EXPECT_FALSE(d.relay(8));
  EXPECT_TRUE(d.Handle(ReadRequest(5, 0, 1), 700).empty());
  EXPECT_EQ(ReadOne(d, 0, 700), 340);
}

TEST(DeviceMaintenance, ZeroCalibrationBringsChannelsToZero) {
  Device d(Unlockable(600));
  d.Advance(5000);
  d.Handle(WriteRequest(1, 0, kUnlock), 5000);
  d.Handle(WriteRequest(1, 0, 3456), 5500);
  // Sampling for almost a minute shows that the zero holds while time runs on, with at most 20
  // counts of movement either way.
  for (uint64_t t = 5500; t < 60000; t += 3700) {
    const Bytes a = d.Handle(ReadRequest(1, 32, 9), t);
    ASSERT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1));
    for (unsigned k = 0; k < 9; ++k) {
      EXPECT_LE(std::abs(static_cast<int16_t>(ReadAnswerRegister(a.data(), k))), 20) << "channel " << k + 1;
    }
  }
  // Factory defaults bring the inputs back.
  d.Handle(WriteRequest(1, 0, kUnlock), 60000);
  // The countdown of 600 seconds is still running at 60.5 seconds; a shorter one, such as 60,
  // would have closed register 0 before this command.
  d.Handle(WriteRequest(1, 0, 9012), 60500);
  d.Advance(61000);
  EXPECT_GT(d.channel(1), 4000);
}

struct MaintenanceCase {
  const char* name;
  std::optional<uint16_t> unlockConfigured;
  std::vector<std::pair<uint16_t, uint64_t>> writes;  // value, time
  // One entry for each write: true expects the echo, false the exception with code 3.
  std::vector<bool> echoed;
};

// An unlock is good for one following write within 2000 ms, that limit included. A wrong value
// uses it up too: after 1234 at 100 ms, the valid command at 200 ms is refused.
TEST(DeviceMaintenance, CommandNeedsAFreshUnlock) {
  const MaintenanceCase cases[] = {
      {"no unlock value configured", std::nullopt, {{kUnlock, 0}, {9012, 500}}, {false, false}},
      {"command without unlock", kUnlock, {{9012, 0}, {3456, 500}}, {false, false}},
      {"unlock, command after 2 s", kUnlock, {{kUnlock, 0}, {9012, 2000}}, {true, true}},
      {"unlock, command too late", kUnlock, {{kUnlock, 0}, {9012, 2001}}, {true, false}},
      {"wrong value spends the unlock", kUnlock, {{kUnlock, 0}, {1234, 100}, {9012, 200}}, {true, false, false}},
      {"unlock is used once", kUnlock, {{kUnlock, 0}, {3456, 100}, {3456, 200}}, {true, true, false}},
  };
  for (const auto& c : cases) {
    DeviceConfig cfg;
    cfg.unlockValue = c.unlockConfigured;
    // The protection must be open for the length of the case. A closed register 0 answers with the
    // same code 3, so a refusal could not otherwise be put down to the unlock.
    cfg.countdown = 60;
    Device d(cfg);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const auto [value, at] = c.writes[i];
      const Bytes a = d.Handle(WriteRequest(1, 0, value), at);
      const Bytes expected = c.echoed[i] ? WriteRequest(1, 0, value) : WithCrc({1, 0x86, 3});
      EXPECT_EQ(Hex(a), Hex(expected)) << c.name << ", write " << i;
    }
  }
}

// --- Relay rules ----------------------------------------------------------

struct RuleStep {
  int32_t value;  // channel value (counter for channel 0) from now on
  uint64_t advanceMs;
  bool on;        // relay state after the advance
};

struct RuleCase {
  const char* name;
  // Channel 0 selects the counter instead of an analog channel. The delay is in tenths of a
  // second, up to 999.
  unsigned function, channel, delay;
  uint16_t upper, lower;
  std::vector<RuleStep> steps;
};

class DeviceRules : public ::testing::TestWithParam<RuleCase> {};

// The steps share one device and one running clock, so a step starts from the relay state and
// delay the previous one left. In f0_on_outside_band, 20000 is set at 5000 ms and first seen at
// 5100. The delay of 10 tenths ends at 6100, so the relay is still off at 6000 and on at 6100.
TEST_P(DeviceRules, SwitchAfterTheDelay) {
  const RuleCase& c = GetParam();
  Device d;
  // SetRegister goes past the countdown protection, which would refuse these registers to a
  // written frame on this default device.
  d.SetRegister(reg::RuleWordRegister(0), EncodeRuleWord(c.function, c.channel, c.delay));
  d.SetRegister(reg::UpperLimitRegister(0), c.upper);
  d.SetRegister(reg::LowerLimitRegister(0), c.lower);
  uint64_t t = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const RuleStep& s = c.steps[i];
    if (c.channel == 0) {
      // The counter cannot be pinned and goes on stepping. The values in the counter case lie far
      // enough from the limits that a few steps do not carry them across.
      d.SetRegister(reg::kCounter, static_cast<uint16_t>(s.value));
    } else {
      d.PinChannel(static_cast<int>(c.channel), s.value);
    }
    t += s.advanceMs;
    d.Advance(t);
    EXPECT_EQ(d.relay(1), s.on) << "step " << i << " (value " << s.value << ", t " << t << " ms)";
    // Relay 1 is bit 0 of the state register, which must agree with relay().
    EXPECT_EQ(d.Register(reg::kRelayState) & 1, s.on ? 1 : 0);
  }
}

// The limits are 8000 and 16000 unless a case says otherwise; a value is
// first seen at the next 100 ms step, so a delay of d tenths switches after
// (d + 1) · 100 ms.
INSTANTIATE_TEST_SUITE_P(
    Functions, DeviceRules,
    ::testing::Values(
        RuleCase{"f0_on_outside_band", 0, 1, 10, 16000, 8000,
                 {{12000, 5000, false}, {20000, 1000, false}, {20000, 100, true}, {12000, 1000, true},
                  {12000, 100, false}, {8000, 1100, true}, {16000, 1100, true}, {3000, 1100, true}}},
        RuleCase{"f1_on_inside_band", 1, 2, 10, 16000, 8000,
                 {{20000, 5000, false}, {12000, 1000, false}, {12000, 100, true}, {16000, 1000, true},
                  {16000, 100, false}}},
        RuleCase{"f2_on_above_off_below", 2, 3, 0, 15000, 9000,
                 {{12000, 1000, false}, {15000, 1000, false}, {15001, 100, true}, {12000, 2000, true},
                  {9000, 1000, true}, {8999, 100, false}, {12000, 2000, false}}},
        RuleCase{"f2_limits_swapped", 2, 3, 0, 9000, 15000,
                 {{12000, 1000, false}, {16000, 100, true}, {8000, 100, false}}},
        RuleCase{"f3_on_below_off_above", 3, 4, 5, 15000, 9000,
                 {{12000, 2000, false}, {8000, 500, false}, {8000, 100, true}, {12000, 3000, true},
                  {16000, 500, true}, {16000, 100, false}}},
        RuleCase{"f3_negative_channel", 3, 9, 0, 1000, 0,
                 {{2000, 1000, false}, {-500, 100, true}, {500, 1000, true}, {1500, 100, false}}},
        RuleCase{"f2_on_counter", 2, 0, 0, 40000, 30000,
                 {{35000, 500, false}, {41000, 100, true}, {100, 100, false}}},
        RuleCase{"condition_broken_restarts_delay", 1, 1, 10, 16000, 8000,
                 {{20000, 3000, false}, {12000, 800, false}, {20000, 300, false}, {12000, 1000, false},
                  {12000, 100, true}}},
        RuleCase{"longest_delay", 1, 1, 999, 16000, 8000,
                 {{20000, 1000, false}, {12000, 99900, false}, {12000, 100, true}}},
        RuleCase{"f4_does_nothing", 4, 1, 0, 16000, 8000, {{12000, 2000, false}, {20000, 2000, false}, {0, 2000, false}}},
        RuleCase{"f5_does_nothing", 5, 1, 0, 16000, 8000, {{12000, 2000, false}, {20000, 2000, false}}},
        RuleCase{"f6_does_nothing", 6, 1, 0, 16000, 8000, {{12000, 2000, false}, {20000, 2000, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceRelays, AllEightRelaysFollowTheirRules) {
  Device d;
  for (unsigned k = 0; k < 8; ++k) {
    d.SetRegister(reg::RuleWordRegister(k), EncodeRuleWord(1, k + 1, 0));
    d.SetRegister(reg::UpperLimitRegister(k), 16000);
    d.SetRegister(reg::LowerLimitRegister(k), 8000);
    d.PinChannel(static_cast<int>(k + 1), 12000);
  }
  // With delay 0 the rules switch at the first 100 ms step that sees the values, so 200 ms is
  // ample.
  d.Advance(200);
  EXPECT_EQ(d.Register(reg::kRelayState), 0xFF);
  d.PinChannel(5, 0);
  d.Advance(400);
  // Channel 5 has left its band and only relay 5 drops, which is bit 4: 0xFF without 0x10 is 0xEF.
  EXPECT_EQ(d.Register(reg::kRelayState), 0xEF);
}

// A rule drives its relay only at the moment it switches, not for as long as its condition holds.
// Between two such moments a manual command stands, however long that is.
TEST(DeviceRelays, ManualSwitchHoldsUntilTheRuleSwitches) {
  Device d;
  // Relay 2: on inside 6000-14000 on channel 2, 0.5 s.
  d.PinChannel(2, 20000);
  d.Advance(2000);
  ASSERT_FALSE(d.relay(2));
  EXPECT_EQ(Hex(d.Handle(WriteRequest(1, 29, 2), 2000)), Hex(WriteRequest(1, 29, 2)));
  d.Advance(12000);
  EXPECT_TRUE(d.relay(2));  // the rule still wants off, but has not switched
  d.PinChannel(2, 10000);
  d.Advance(14000);
  EXPECT_TRUE(d.relay(2));  // the rule switched on
  // Register 30 takes the switch-off mask, where 2 is bit 1, relay 2.
  d.Handle(WriteRequest(1, 30, 2), 14000);
  d.Advance(20000);
  EXPECT_FALSE(d.relay(2));  // manual off holds against a rule that stays on
  // The rule has to switch off first, here without visible effect, before its return to the band
  // counts as a new switch on.
  d.PinChannel(2, 20000);
  d.Advance(22000);
  EXPECT_FALSE(d.relay(2));
  d.PinChannel(2, 10000);
  d.Advance(24000);
  EXPECT_TRUE(d.relay(2));  // the rule switched again
}

TEST(DeviceRelays, MasksSwitchRelaysOneToEight) {
  Device d;
  for (unsigned k = 0; k < 8; ++k) d.SetRegister(reg::RuleWordRegister(k), 40000);  // reserved: rules idle
  d.Handle(WriteRequest(1, 29, 0x0105), 0);  // relays 1 and 3; bit 8 is no relay
  EXPECT_EQ(d.Register(31), 0x05);
  d.Handle(WriteRequest(1, 29, 0x80), 0);
  // Only set bits in a mask act. 0x80 adds relay 8 to 0x05 for 0x85, and the switch-off mask 0x01
  // then takes relay 1 out, leaving 0x84.
  d.Handle(WriteRequest(1, 30, 0x01), 0);
  EXPECT_EQ(d.Register(31), 0x84);
  const Bytes a = d.Handle(ReadRequest(1, 31, 18), 50);
  ASSERT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1));
  EXPECT_EQ(ReadAnswerRegister(a.data(), 0), 0x84);
}

TEST(DeviceRelays, FactoryRulesMoveRelaysOneToFour) {
  Device d;
  std::array<bool, 4> seenOn{}, seenOff{};
  for (uint64_t t = 0; t < 10 * 60 * 1000; t += 500) {
    d.Advance(t);
    // Each sample marks one of the two arrays, so a relay passes only if it was caught in both
    // states during the ten minutes.
    for (int k = 1; k <= 4; ++k) (d.relay(k) ? seenOn : seenOff)[static_cast<size_t>(k - 1)] = true;
  }
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(seenOn[k] && seenOff[k]) << "relay " << k + 1 << " never switches";
  }
}

// --- Answer faults ----------------------------------------------------------

enum class Outcome { None, Ok, BadCrc, WrongAddress, Exception, Garbage };

// The order matters. The empty answer goes first because the later tests index into the bytes, and
// a good answer must be taken out before BadCrc, which looks only at address, function and length.
// A frame of the right shape that was not accepted is counted as a CRC fault, and whatever fits
// nothing is garbage.
Outcome Classify(const Bytes& a, unsigned address) {
  if (a.empty()) return Outcome::None;
  if (AcceptReadAnswer(a.data(), a.size(), address)) return Outcome::Ok;
  if (a.size() == 5 && a[0] == address && a[1] == 0x83 && CrcOk(a.data(), 5)) return Outcome::Exception;
  if (a[0] == address && a[1] == 3 && a.size() == 5u + a[2]) return Outcome::BadCrc;
  if (a[0] != address && a[1] == 3 && CrcOk(a.data(), a.size())) return Outcome::WrongAddress;
  return Outcome::Garbage;
}

struct FaultCase {
  const char* name;
  FaultPlan plan;
  std::vector<Outcome> outcomes;  // for requests 1, 2, ...
};

TEST(DeviceFaults, EachFaultHitsItsRequests) {
  using O = Outcome;
  FaultPlan silent, drop3, bad2, wrong2, exc4, garbage3, dropAndBad;
  silent.silent = true;
  drop3.dropEvery = 3;
  bad2.badCrcEvery = 2;
  wrong2.wrongAddressEvery = 2;
  // Unlike the counts around it, this is the exception code to answer with, and it hits the
  // requests from the first on.
  exc4.exception = 4;
  garbage3.garbageEvery = 3;
  // Requests 2, 4 and 6 are dropped, so requests 1, 3, 5 and 7 give answers 1 to 4, of which the
  // second and fourth are spoiled.
  dropAndBad.dropEvery = 2;
  dropAndBad.badCrcEvery = 2;  // counts answers, so it hits requests 3 and 7
  const FaultCase cases[] = {
      {"none", {}, {O::Ok, O::Ok, O::Ok}},
      {"silent", silent, {O::None, O::None, O::None}},
      {"drop:3", drop3, {O::Ok, O::Ok, O::None, O::Ok, O::Ok, O::None}},
      {"badcrc:2", bad2, {O::Ok, O::BadCrc, O::Ok, O::BadCrc}},
      {"wrong-address:2", wrong2, {O::Ok, O::WrongAddress, O::Ok, O::WrongAddress}},
      {"exception:4", exc4, {O::Exception, O::Exception}},
      {"garbage:3", garbage3, {O::Ok, O::Ok, O::Garbage, O::Ok, O::Ok, O::Garbage}},
      {"drop:2 + badcrc:2", dropAndBad, {O::Ok, O::None, O::BadCrc, O::None, O::Ok, O::None, O::BadCrc}},
  };
  for (const auto& c : cases) {
    Device d;
    d.SetFaults(c.plan);
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      // Frames for other modules do not count.
      EXPECT_TRUE(d.Handle(ReadRequest(9, 0, 4), i * 10).empty());
      const Bytes a = d.Handle(ReadRequest(1, 0, 4), i * 10 + 5);
      // The casts let a failure print the outcomes as plain numbers.
      EXPECT_EQ(static_cast<int>(Classify(a, 1)), static_cast<int>(c.outcomes[i])) << c.name << ", request " << i + 1
                                                                                   << ": " << Hex(a);
      if (c.outcomes[i] == O::Garbage) {
        // Garbage keeps the length of the true answer: four registers make 3 + 8 + 2 = 13 bytes,
        // so length alone does not give it away.
        EXPECT_EQ(a.size(), 13u);
      }
      if (c.outcomes[i] == O::Exception) {
        EXPECT_EQ(a[2], 4);
      }
    }
  }
}

// A module that falls silent after its Nth request (others' requests do
// not count) and, with a span, answers again once it has passed.
TEST(DeviceFaults, SilentAfterNRequestsForATime) {
  FaultPlan plan;
  plan.silentAfter = 2;
  plan.silentForMs = 1000;
  Device d;
  d.SetFaults(plan);
  EXPECT_FALSE(d.Handle(ReadRequest(1, 0, 1), 0).empty());
  EXPECT_TRUE(d.Handle(ReadRequest(2, 0, 1), 10).empty());  // another address
  EXPECT_FALSE(d.Handle(ReadRequest(1, 0, 1), 20).empty());
  EXPECT_TRUE(d.Handle(ReadRequest(1, 0, 1), 100).empty());  // silent from here
  EXPECT_TRUE(d.Handle(WriteRequest(1, 1, 50), 600).empty());
  EXPECT_EQ(d.Register(1), 0);  // not carried out
  EXPECT_TRUE(d.Handle(ReadRequest(1, 0, 1), 1099).empty());
  EXPECT_FALSE(d.Handle(ReadRequest(1, 0, 1), 1100).empty());  // back
  // Without a span it stays silent.
  plan.silentForMs = 0;
  Device forGood;
  forGood.SetFaults(plan);
  for (int i = 0; i < 2; ++i) forGood.Handle(ReadRequest(1, 0, 1), 0);
  EXPECT_TRUE(forGood.Handle(ReadRequest(1, 0, 1), 100000).empty());
}

TEST(DeviceFaults, LostAndRefusedRequestsAreNotCarriedOut) {
  FaultPlan silent, drop1, exc;
  silent.silent = true;
  drop1.dropEvery = 1;
  exc.exception = 4;
  for (const FaultPlan& plan : {silent, drop1, exc}) {
    Device d;
    d.SetFaults(plan);
    // The countdown register is not guarded, so only the fault can keep this write from happening.
    d.Handle(WriteRequest(1, 1, 50), 0);
    EXPECT_EQ(d.Register(1), 0);
  }
  // A corrupted answer is corrupted on the way back: the write happened.
  FaultPlan bad;
  bad.badCrcEvery = 1;
  Device d;
  d.SetFaults(bad);
  const Bytes a = d.Handle(WriteRequest(1, 1, 50), 0);
  // The master sees a failed exchange although the value is already in the register, so a failed
  // answer does not prove that the write was lost.
  EXPECT_FALSE(AcceptWriteAnswer(a.data(), a.size(), 1));
  EXPECT_EQ(d.Register(1), 50);
}

}  // namespace
}  // namespace vx340::sim
