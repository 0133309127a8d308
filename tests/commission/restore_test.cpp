// Restore against simulated modules: what is written, in which order, and
// that a restore cut short anywhere and run again ends with the module equal
// to the file.
#include <gtest/gtest.h>

#include "commission/backup.h"
#include "device_io.h"
#include "module/registers.h"
#include "sim/device.h"

namespace vx340::commission {
namespace {

using testing::DeviceIo;

sim::DeviceConfig At(unsigned address, int baudIndex = 3, int parity = 0, uint16_t countdown = 0) {
  sim::DeviceConfig c;
  c.address = address;
  c.baudIndex = baudIndex;
  c.parityIndex = parity;
  c.countdown = countdown;
  return c;
}

std::array<RuleRegisters, kRelayCount> Rules(const sim::Device& d) {
  std::array<RuleRegisters, kRelayCount> rules{};
  for (unsigned k = 0; k < rules.size(); ++k) {
    rules[k] = {d.Register(reg::RuleWordRegister(k)), d.Register(reg::UpperLimitRegister(k)),
                d.Register(reg::LowerLimitRegister(k))};
  }
  return rules;
}

// Another module's rules: every relay changed, so every rule register differs.
void Reconfigure(sim::Device& d) {
  for (unsigned k = 0; k < kRelayCount; ++k) {
    d.SetRegister(reg::RuleWordRegister(k), static_cast<uint16_t>(1000 * (k + 1) + 7));
    d.SetRegister(reg::UpperLimitRegister(k), static_cast<uint16_t>(500 + k));
    d.SetRegister(reg::LowerLimitRegister(k), static_cast<uint16_t>(100 + k));
  }
}

ModuleSettings Backup(sim::Device& d) {
  DeviceIo io({&d}, d.address(), LineSetting{d.baud(), d.parityIndex()});
  ModuleSettings s;
  std::string error;
  EXPECT_TRUE(ReadModuleSettings(io, s, error)) << error;
  return s;
}

TEST(Restore, OneModulesBackupMakesAnotherEqual) {
  sim::Device source(At(3));
  sim::Device target(At(5));  // locked: countdown 0
  Reconfigure(source);
  const ModuleSettings file = Backup(source);
  EXPECT_EQ(file.address, 3u);

  DeviceIo io({&source, &target}, 5, LineSetting{9600, 0});
  const RestoreReport r = Restore(io, file, {});
  ASSERT_EQ(r.result, RestoreReport::Result::Equal) << r.error;
  EXPECT_EQ(Rules(target), Rules(source));
  EXPECT_EQ(r.diffs.size(), 24u);
  ASSERT_EQ(io.writes.size(), 25u);
  EXPECT_EQ(io.writes.front(), (std::pair<unsigned, uint16_t>{reg::kCountdown, kRestoreCountdownSeconds}));
  EXPECT_EQ(target.address(), 5u) << "comm settings only when asked";

  // Again: nothing differs, nothing is written.
  io.writes.clear();
  const RestoreReport again = Restore(io, file, {});
  EXPECT_EQ(again.result, RestoreReport::Result::Equal);
  EXPECT_TRUE(again.diffs.empty());
  EXPECT_TRUE(io.writes.empty());
}

TEST(Restore, DryRunWritesNothing) {
  sim::Device source(At(3)), target(At(5));
  Reconfigure(source);
  const auto before = Rules(target);
  DeviceIo io({&target}, 5, LineSetting{9600, 0});
  const RestoreReport r = Restore(io, Backup(source), RestoreOptions{false, true});
  EXPECT_EQ(r.result, RestoreReport::Result::DryRun);
  EXPECT_EQ(r.diffs.size(), 24u);
  EXPECT_EQ(r.plan.writes.size(), 25u);
  EXPECT_TRUE(io.writes.empty());
  EXPECT_EQ(Rules(target), before);
}

TEST(Restore, WhatTheModuleDidNotKeepIsNamedRegisterByRegister) {
  sim::Device source(At(3)), target(At(5));
  source.SetRegister(reg::UpperLimitRegister(1), 1234);
  source.SetRegister(reg::LowerLimitRegister(6), 77);
  const ModuleSettings file = Backup(source);
  DeviceIo io({&target}, 5, LineSetting{9600, 0});
  // The write is echoed, but the module keeps its old upper limit.
  const uint16_t old = target.Register(reg::UpperLimitRegister(1));
  io.afterWrite = [&](unsigned r, uint16_t) {
    if (r == reg::UpperLimitRegister(1)) target.SetRegister(r, old);
  };
  const RestoreReport r = Restore(io, file, {});
  EXPECT_EQ(r.result, RestoreReport::Result::Differs);
  ASSERT_EQ(r.remaining.size(), 1u);
  EXPECT_EQ(r.remaining[0], "register 86 (relay 2 upper limit) holds " + std::to_string(old) + ", the file says 1234");
  EXPECT_EQ(target.Register(reg::LowerLimitRegister(6)), 77);
}

TEST(Restore, AWriteTheModuleRefusesEndsItNamingTheRegister) {
  sim::Device source(At(3)), target(At(5, 3, 0, 30));
  source.SetRegister(reg::UpperLimitRegister(1), 1234);
  DeviceIo io({&target}, 5, LineSetting{9600, 0});
  io.allowWrite = [&](unsigned, uint16_t) {
    target.SetRegister(reg::kCountdown, 0);  // the countdown ran out just now
    return true;
  };
  const RestoreReport r = Restore(io, Backup(source), {});
  EXPECT_EQ(r.result, RestoreReport::Result::Failed);
  EXPECT_NE(r.error.find("register 86 (relay 2 upper limit) = 1234"), std::string::npos) << r.error;
}

TEST(Restore, FailsWithoutWritingWhenTheModuleCannotBeRead) {
  sim::Device source(At(3));
  DeviceIo io({&source}, 9, LineSetting{9600, 0});  // nobody at 9
  const RestoreReport r = Restore(io, Backup(source), {});
  EXPECT_EQ(r.result, RestoreReport::Result::Failed);
  EXPECT_NE(r.error.find("read of registers 0 to 15"), std::string::npos) << r.error;
  EXPECT_TRUE(io.writes.empty());
}

// A restore stopped before each write in turn (the first, the second, ...,
// the last), then run again from where the module is: it must end equal
// every time, comm settings included.
TEST(Restore, StoppedAtAnyWriteAndRunAgainConverges) {
  struct Case {
    const char* name;
    sim::DeviceConfig target;
    uint16_t wantedBaud;  // file's rate
    int wantedParity;
    unsigned wantedAddress;
    bool withComm;
  } cases[] = {
      {"rules only, locked module", At(5), 9600, 0, 5, false},
      {"rules only, countdown running", At(5, 3, 0, 40), 9600, 0, 5, false},
      {"rules and a new address, rate and parity", At(5, 6, 0), 19200, 2, 9, true},
      // 38400 and 57600 share the CommWord's code 7: stopped between the
      // BaudWord and the CommWord, the registers claim 57600 while the
      // module still runs at 38400.
      {"rate within code 7", At(5, 6, 0), 57600, 0, 5, true},
  };
  for (const Case& c : cases) {
    sim::Device source(At(c.wantedAddress, BaudIndexOf(c.wantedBaud), c.wantedParity));
    Reconfigure(source);
    const ModuleSettings file = Backup(source);
    const LineSetting start{BaudTable[static_cast<size_t>(c.target.baudIndex)], c.target.parityIndex};

    // The whole plan, from an untouched module.
    size_t planned = 0;
    {
      sim::Device probe(c.target);
      DeviceIo io({&probe}, probe.address(), start);
      planned = Restore(io, file, RestoreOptions{c.withComm, true}).plan.writes.size();
      ASSERT_GT(planned, 1u) << c.name;
    }
    for (size_t stopAt = 0; stopAt < planned; ++stopAt) {
      SCOPED_TRACE(std::string(c.name) + ", stopped before write " + std::to_string(stopAt + 1) + " of " +
                   std::to_string(planned));
      sim::Device target(c.target);
      DeviceIo first({&target}, target.address(), start);
      size_t sent = 0;
      first.allowWrite = [&](unsigned, uint16_t) { return sent++ < stopAt; };
      const RestoreReport cut = Restore(first, file, RestoreOptions{c.withComm, false});
      ASSERT_EQ(cut.result, RestoreReport::Result::Failed);
      EXPECT_EQ(cut.writesDone, stopAt);

      // Run again where the module answers now (a user would find it there).
      DeviceIo again({&target}, target.address(), LineSetting{target.baud(), target.parityIndex()});
      again.nowMs = first.nowMs;
      const RestoreReport done = Restore(again, file, RestoreOptions{c.withComm, false});
      ASSERT_EQ(done.result, RestoreReport::Result::Equal) << done.error << " remaining: " << done.remaining.size();
      EXPECT_EQ(Rules(target), Rules(source));
      if (c.withComm) {
        EXPECT_EQ(target.address(), c.wantedAddress);
        EXPECT_EQ(target.baud(), c.wantedBaud);
        EXPECT_EQ(target.parityIndex(), c.wantedParity);
      } else {
        EXPECT_EQ(target.address(), c.target.address);
      }
    }
  }
}

}  // namespace
}  // namespace vx340::commission
