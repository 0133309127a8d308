// The line poller on simulated modules that share one line, with the wire's
// time, on the line's own fake clock.
#include "poller/line_poller.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/engine.h"
#include "link/line_owner.h"
#include "module/encodings.h"
#include "module/language.h"
#include "modbus_frames.h"
#include "sim/bus_line.h"

namespace vx340::poller {
namespace {

using testing::Bytes;
using testing::WithCrc;

std::vector<sim::DeviceConfig> Modules(const std::vector<unsigned>& addresses, uint32_t baud, int parity) {
  std::vector<sim::DeviceConfig> configs;
  for (unsigned a : addresses) {
    sim::DeviceConfig c;
    c.address = a;
    c.baudIndex = BaudIndexOf(baud);
    c.parityIndex = parity;
    c.seed = a;
    c.modelName = "VX340-" + std::to_string(a);
    configs.push_back(c);
  }
  return configs;
}

// One line: the simulated modules, the engine and owner on the line's
// clock, and the poller with the modules in its list.
struct Line {
  explicit Line(const std::vector<unsigned>& addresses, uint32_t baud = 9600, int parity = 0,
                PollerOptions options = {})
      : bus(Modules(addresses, baud, parity)), poller(owner, port, WithLine(options, baud, parity)) {
    port.line = &bus;
    engine.SetClock([this] { return bus.NowMs(); });
    EXPECT_TRUE(owner.Open(0, baud, parity).ok);
    for (unsigned a : addresses) EXPECT_TRUE(poller.Add(a));
    poller.SetWallClock([this] { return 1'700'000'000'000 + static_cast<int64_t>(bus.NowMs()); });
    PollerCallbacks cb;
    cb.onSample = [this](const SampleEvent& e) { samples.push_back(e); };
    cb.onHealth = [this](const HealthEvent& e) { health.push_back(e); };
    poller.SetCallbacks(cb);
  }
  static PollerOptions WithLine(PollerOptions o, uint32_t baud, int parity) {
    o.baud = baud;
    o.parityIndex = parity;
    return o;
  }

  // Runs until `n` more cycles have completed (or a generous time passes).
  void RunCycles(uint64_t n) {
    const uint64_t target = poller.cycles().cycles + n;
    poller.RunUntil(engine.Now() + 3'600'000, [&] { return poller.cycles().cycles >= target; });
    ASSERT_GE(poller.cycles().cycles, target);
  }
  void RunMs(uint64_t ms) { poller.RunUntil(engine.Now() + ms); }

  // Requests written as (address, start register or written register, function).
  struct Req {
    unsigned address;
    unsigned function;
    unsigned reg;
    bool operator==(const Req&) const = default;
  };
  std::vector<Req> Requests(size_t from = 0) const {
    std::vector<Req> r;
    for (size_t i = from; i < bus.written().size(); ++i) {
      const auto& b = bus.written()[i].bytes;
      r.push_back(Req{b[0], b[1], static_cast<unsigned>(b[2] << 8 | b[3])});
    }
    return r;
  }
  size_t WritesTo(unsigned address, size_t from = 0) const {
    size_t n = 0;
    for (const Req& r : Requests(from)) n += r.address == address;
    return n;
  }
  std::vector<SampleEvent> SamplesOf(unsigned address) const {
    std::vector<SampleEvent> s;
    for (const auto& e : samples) {
      if (e.address == address) s.push_back(e);
    }
    return s;
  }
  const ModuleModel& Model(unsigned address) const { return *poller.Find(address); }

  sim::BusLine bus;
  PortState port;
  LinkEngine engine{port};
  LineOwner owner{engine};
  LinePoller poller;
  std::vector<SampleEvent> samples;
  std::vector<HealthEvent> health;
};

Bytes ExceptionAnswer(unsigned address, uint8_t function, uint8_t code) {
  return WithCrc({static_cast<uint8_t>(address), static_cast<uint8_t>(function | 0x80), code});
}

// The line-time budget ----------------------------------------------------------

TEST(LineBudget, StatusPollAndCycleAtTheLinesRates) {
  struct Case {
    uint32_t baud;
    int parity;
    size_t modules;
    uint32_t characterUs;
    uint32_t pollUs;
    uint64_t cycleMs;
    int holdMs;
  };
  // A status read: 8 + 3.5 and 41 + 3.5 characters, and the 2 ms allowance.
  const Case cases[] = {
      {1200, 0, 1, 8334, 468704, 469, 31},     {1200, 0, 10, 8334, 468704, 4688, 31},
      {1200, 0, 32, 8334, 468704, 14999, 31},  {1200, 2, 10, 9167, 515351, 5154, 34},
      {9600, 0, 1, 1042, 60352, 61, 5},        {9600, 0, 10, 1042, 60352, 604, 5},
      {9600, 0, 32, 1042, 60352, 1932, 5},     {9600, 1, 10, 1146, 66176, 662, 6},
      {115200, 0, 1, 87, 6871, 7, 2},          {115200, 0, 10, 87, 6871, 69, 2},
      {115200, 0, 32, 87, 6871, 220, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " parity " + std::to_string(c.parity) + ", " + std::to_string(c.modules));
    const LineBudget b = BudgetFor(c.baud, c.parity, c.modules);
    EXPECT_EQ(b.characterUs, c.characterUs);
    EXPECT_EQ(b.statusPollUs, c.pollUs);
    EXPECT_EQ(b.cycleMs(), c.cycleMs);
    EXPECT_EQ(SilenceHoldMs(c.baud, c.parity), c.holdMs);
    // Never shorter than 3.5 characters plus the millisecond the clock hides.
    EXPECT_GE(c.holdMs * 1000, static_cast<int>(b.silenceUs) + 1000);
  }
}

TEST(LineBudget, SaysWhenThePeriodIsShorterThanTheLineAllows) {
  SetTextLanguage(Language::English);
  const LineBudget b = BudgetFor(9600, 0, 10);
  EXPECT_EQ(BudgetText(b), "10 modules at 9600 baud: 604 ms per cycle");
  EXPECT_EQ(PeriodWarning(b, 604), "");
  EXPECT_EQ(PeriodWarning(b, 0), "");  // as fast as the line allows
  EXPECT_NE(PeriodWarning(b, 500).find("500 ms"), std::string::npos);
  SetTextLanguage(Language::Chinese);
  EXPECT_EQ(BudgetText(b), "10 个模块，9600 波特：每轮 604 ms");
  EXPECT_NE(PeriodWarning(b, 500).find("短于线路所允许的"), std::string::npos);

  Line line({1, 2, 3});
  line.poller.SetPeriodMs(100);  // the line needs 182 ms for three
  EXPECT_TRUE(line.poller.periodTooShort());
  EXPECT_FALSE(line.poller.periodWarning().empty());
  line.poller.SetPeriodMs(1000);
  EXPECT_FALSE(line.poller.periodTooShort());
}

// The module list ---------------------------------------------------------------

TEST(LinePoller, TakesAddressesOneToTwoFortySevenOnce) {
  Line line({});
  for (unsigned bad : {0u, 248u, 255u, 1000u}) EXPECT_FALSE(line.poller.Add(bad)) << bad;
  EXPECT_TRUE(line.poller.Add(1));
  EXPECT_TRUE(line.poller.Add(247));
  EXPECT_FALSE(line.poller.Add(1));
  EXPECT_EQ(line.poller.addresses(), (std::vector<unsigned>{1, 247}));
  EXPECT_TRUE(line.poller.Remove(1));
  EXPECT_FALSE(line.poller.Remove(1));
  EXPECT_EQ(line.poller.addresses(), (std::vector<unsigned>{247}));
}

// Order -----------------------------------------------------------------------------

TEST(LinePoller, ReadsHeaderNameAndRulesThenPollsInTurn) {
  Line line({3, 7, 12});
  line.poller.Start();
  line.RunCycles(3);
  using R = Line::Req;
  std::vector<R> expected;
  for (unsigned a : {3u, 7u, 12u}) {
    expected.insert(expected.end(), {R{a, 3, 0}, R{a, 3, 22}, R{a, 3, 82}, R{a, 3, 31}});
  }
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (unsigned a : {3u, 7u, 12u}) expected.push_back(R{a, 3, 31});
  }
  const auto written = line.Requests();
  ASSERT_GE(written.size(), expected.size());
  EXPECT_EQ(std::vector<R>(written.begin(), written.begin() + static_cast<long>(expected.size())), expected);

  // What each module said is in its model, decoded.
  for (unsigned a : {3u, 7u, 12u}) {
    const ModuleModel& m = line.Model(a);
    EXPECT_EQ(m.health, Health::Answering);
    EXPECT_TRUE(m.haveHeader && m.haveName && m.haveRules && m.haveStatus && m.fresh);
    EXPECT_EQ(m.modelName, "VX340-" + std::to_string(a));
    EXPECT_EQ(m.samples, 3u);
    EXPECT_EQ(m.answered, 6u);
    EXPECT_EQ(m.timeouts + m.badAnswers + m.exceptions, 0u);
    EXPECT_GE(m.lastLatencyMs, 0);
    ASSERT_TRUE(m.lastAnswerMs.has_value());
    EXPECT_EQ(m.lastAnswerWallMs, 1'700'000'000'000 + static_cast<int64_t>(*m.lastAnswerMs));
  }
  // The status values are the module's own registers 31 to 48.
  sim::Device& device = line.bus.bus().module(1);
  const SampleEvent last = line.SamplesOf(7).back();
  EXPECT_TRUE(last.fresh);
  EXPECT_STREQ(last.outcomeName, "answered");
  EXPECT_EQ(last.wallMs, 1'700'000'000'000 + static_cast<int64_t>(last.elapsedMs + 0));
  device.Advance(line.bus.NowMs());
  EXPECT_EQ(line.Model(7).status.counter, last.values.counter);
}

TEST(LinePoller, PacesCyclesToTheAskedPeriodAndMeasuresThem) {
  // Three modules at 9600 need 182 ms a cycle.
  Line line({1, 2, 3});
  line.poller.SetPeriodMs(500);
  line.poller.Start();
  line.RunCycles(6);
  const CycleStats paced = line.poller.cycles();
  EXPECT_EQ(paced.lastMs, 500u);
  // The first cycle's twelve reads (start-up and status) take longer.
  EXPECT_GT(paced.maxMs, 500u);
  EXPECT_LT(paced.maxMs, 12 * 61u);

  // As fast as the line allows: within the budget, and not far under it.
  line.poller.SetPeriodMs(0);
  line.RunCycles(2);
  const uint64_t budget = line.poller.budget().cycleMs();
  EXPECT_LE(line.poller.cycles().lastMs, budget);
  EXPECT_GE(line.poller.cycles().lastMs * 10, budget * 9);
}

// A cycle limit ends the polls right after the last cycle's last poll: not
// one request of a cycle more, at once and without waiting out a period.
TEST(LinePoller, CycleLimitEndsAfterTheLastCyclesLastPoll) {
  for (uint32_t period : {0u, 1000u}) {
    SCOPED_TRACE(period);
    PollerOptions options;
    options.periodMs = period;
    options.cycleLimit = 4;
    Line line({1, 2, 3}, 9600, 0, options);
    line.bus.SetSilent(3, true);
    line.poller.Start();
    EXPECT_FALSE(line.poller.done());
    line.poller.RunUntil(line.engine.Now() + 3'600'000, [&] { return line.poller.done(); });
    ASSERT_TRUE(line.poller.done());
    const uint64_t doneAt = line.engine.Now();
    std::map<unsigned, int> statusPolls;
    for (const SampleEvent& e : line.samples) ++statusPolls[e.address];
    EXPECT_EQ(statusPolls[1], 4);
    EXPECT_EQ(statusPolls[2], 4);
    // The last poll of the last cycle is the last request.
    ASSERT_FALSE(line.samples.empty());
    EXPECT_EQ(line.Requests().back().address, line.samples.back().address);
    const size_t written = line.bus.written().size();
    line.RunMs(5000);
    EXPECT_EQ(line.bus.written().size(), written);
    // Three periods between four cycles, and no fourth.
    if (period > 0) { EXPECT_LT(doneAt, 4 * period); }
  }
}

// Commands --------------------------------------------------------------------------

TEST(LinePoller, CommandsGoBeforeTheNextPollAndAreConfirmedByTheirEcho) {
  Line line({1, 2, 3});
  line.poller.SetPeriodMs(2000);
  line.poller.Start();
  line.RunCycles(1);
  line.RunMs(1000);
  // Between cycles (the line idle until the next period) and in the middle
  // of one: the command goes out next, either way.
  std::vector<CommandResult> done;
  const auto keep = [&](const CommandResult& r) { done.push_back(r); };
  const size_t before = line.bus.written().size();
  EXPECT_NE(line.poller.SwitchRelay(3, 2, true, keep), 0u);
  line.RunMs(50);
  ASSERT_EQ(line.bus.written().size(), before + 1);
  EXPECT_EQ(line.bus.written()[before].bytes, testing::WriteRequest(3, 29, 2));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].confirmed);
  EXPECT_EQ(done[0].outcome, LinkOutcome::Answered);
  EXPECT_EQ(done[0].reg, 29u);

  // Wait for the next cycle to be on the line, then ask twice.
  line.poller.RunUntil(line.engine.Now() + 5000, [&] { return line.bus.written().size() > before + 1; });
  const size_t mid = line.bus.written().size();
  EXPECT_NE(line.poller.SwitchRelay(1, 4, false, keep), 0u);
  EXPECT_NE(line.poller.WriteRegister(2, 1, 60, keep), 0u);
  line.RunMs(400);
  const auto after = line.Requests(mid);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], (Line::Req{1, 6, 30}));  // first come, first served
  EXPECT_EQ(after[1], (Line::Req{2, 6, 1}));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_TRUE(done[1].confirmed);
  EXPECT_TRUE(done[2].confirmed);

  // An answer that is not the echo confirms nothing.
  line.bus.SetAnswerHook([](unsigned, Bytes answer) {
    if (answer.size() == 8 && answer[1] == 6) answer = WithCrc({answer[0], 6, 0, 29, 0, 9});
    return answer;
  });
  EXPECT_NE(line.poller.SwitchRelay(2, 1, true, keep), 0u);
  line.RunMs(400);
  ASSERT_EQ(done.size(), 4u);
  EXPECT_FALSE(done[3].confirmed);
  EXPECT_TRUE(done[3].written);
  EXPECT_EQ(done[3].outcome, LinkOutcome::Rejected);
  EXPECT_EQ(done[3].fault, AnswerFault::NotEcho);
}

// Another program's reads (the service's Modbus TCP face): a steady stream
// takes at most every other slot while polls are due, and uses an idle line
// between cycles at once.
TEST(LinePoller, OthersReadsShareTheLineWithoutStarvingTheCycle) {
  Line line({1, 2, 3});
  line.poller.Start();
  line.RunCycles(1);
  const auto ignore = [](const ReadResult&) {};
  EXPECT_EQ(line.poller.ReadRegisters(9, 0, 1, ignore), 0u) << "not in the list";
  EXPECT_EQ(line.poller.ReadRegisters(2, 0, 0, ignore), 0u);
  EXPECT_EQ(line.poller.ReadRegisters(2, 0, 126, ignore), 0u);
  EXPECT_EQ(line.poller.ReadRegisters(2, 65530, 10, ignore), 0u);

  // Four reads always waiting: each one's end queues the next.
  std::vector<ReadResult> done;
  std::function<void(const ReadResult&)> again = [&](const ReadResult& r) {
    done.push_back(r);
    line.poller.ReadRegisters(2, 22, 7, again);
  };
  const size_t from = line.bus.written().size();
  const uint64_t cyclesBefore = line.poller.cycles().cycles;
  for (int i = 0; i < 4; ++i) ASSERT_NE(line.poller.ReadRegisters(2, 22, 7, again), 0u);
  line.RunCycles(10);
  const auto requests = line.Requests(from);
  size_t reads = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const bool ours = requests[i] == Line::Req{2, 3, 22};
    reads += ours;
    if (ours && i > 0) {
      EXPECT_FALSE(requests[i - 1] == (Line::Req{2, 3, 22})) << "two reads in a row at " << i;
    }
  }
  EXPECT_GE(reads, 25u) << "every other slot";
  EXPECT_GE(line.poller.cycles().cycles, cyclesBefore + 10);
  for (unsigned a : {1u, 3u}) EXPECT_TRUE(line.Model(a).fresh) << a;
  ASSERT_FALSE(done.empty());
  for (const ReadResult& r : done) {
    ASSERT_TRUE(r.accepted) << OutcomeName(r.outcome);
    ASSERT_EQ(r.registers.size(), 7u);
    EXPECT_EQ(r.registers, done.front().registers) << "the name does not move";
  }

  // Between cycles no poll is due: the reads go back to back.
  line.poller.Stop();
  Line paced({1, 2});
  paced.poller.SetPeriodMs(2000);
  paced.poller.Start();
  paced.RunCycles(1);
  paced.RunMs(500);  // the cycle done, the next one 2 s after its start
  std::vector<ReadResult> quick;
  const size_t mark = paced.bus.written().size();
  for (int i = 0; i < 3; ++i) {
    paced.poller.ReadRegisters(1, 0, 16, [&](const ReadResult& r) { quick.push_back(r); });
  }
  paced.RunMs(300);
  ASSERT_EQ(quick.size(), 3u);
  EXPECT_EQ(paced.Requests(mark), (std::vector<Line::Req>{{1, 3, 0}, {1, 3, 0}, {1, 3, 0}}));
}

TEST(LinePoller, RefusesCommandsItCannotSendAndCancelsQueuedOnesAtStop) {
  Line line({1, 2});
  const auto ignore = [](const CommandResult&) {};
  EXPECT_EQ(line.poller.SwitchRelay(1, 1, true, ignore), 0u);  // not running
  line.poller.Start();
  EXPECT_EQ(line.poller.SwitchRelay(9, 1, true, ignore), 0u);  // not in the list
  EXPECT_EQ(line.poller.SwitchRelay(1, 0, true, ignore), 0u);
  EXPECT_EQ(line.poller.SwitchRelay(1, 5, true, ignore), 0u);
  // Both wait for the header read Start put on the line; Stop cancels them.
  std::vector<CommandResult> done;
  EXPECT_NE(line.poller.SwitchRelay(1, 1, true, [&](const CommandResult& r) { done.push_back(r); }), 0u);
  EXPECT_NE(line.poller.SwitchRelay(2, 1, true, [&](const CommandResult& r) { done.push_back(r); }), 0u);
  EXPECT_EQ(line.poller.pendingCommands(), 2u);
  line.poller.Stop();
  ASSERT_EQ(done.size(), 2u);
  for (const CommandResult& r : done) {
    EXPECT_EQ(r.outcome, LinkOutcome::Cancelled);
    EXPECT_FALSE(r.written);
    EXPECT_FALSE(r.confirmed);
  }
  EXPECT_EQ(done[0].address, 1u);
  EXPECT_EQ(line.bus.written().size(), 1u);
  const size_t written = line.bus.written().size();
  line.RunMs(2000);  // what was on the line ends; nothing more goes out
  EXPECT_EQ(line.bus.written().size(), written);
}

// A silent module -----------------------------------------------------------------------

TEST(LinePoller, SilentModuleGoesOfflineAndCostsAtMostOneTimeOutInTenCycles) {
  Line line({1, 2, 3, 4});
  line.poller.Start();
  line.RunCycles(2);
  line.bus.SetSilent(3, true);
  line.RunCycles(3);
  EXPECT_EQ(line.Model(3).health, Health::Offline);
  EXPECT_EQ(line.Model(3).timeouts, 3u);
  // Answering, degraded at the first silence, offline at the third.
  std::vector<Health> seen;
  for (const auto& e : line.health) {
    if (e.address == 3) seen.push_back(e.to);
  }
  EXPECT_EQ(seen, (std::vector<Health>{Health::Answering, Health::Degraded, Health::Offline}));

  const size_t from = line.bus.written().size();
  const uint64_t samplesBefore = line.Model(1).samples;
  const uint64_t startMs = line.engine.Now();
  line.RunCycles(100);
  EXPECT_LE(line.WritesTo(3, from), 10u);
  EXPECT_GE(line.WritesTo(3, from), 9u);
  EXPECT_EQ(line.Model(3).probes, line.WritesTo(3, from));
  EXPECT_EQ(line.Model(3).health, Health::Offline);
  // The others: a fresh sample every cycle, answering throughout.
  for (unsigned a : {1u, 2u, 4u}) {
    EXPECT_EQ(line.Model(a).health, Health::Answering) << a;
    EXPECT_EQ(line.Model(a).samples, samplesBefore + 100) << a;
    EXPECT_EQ(line.Model(a).timeouts, 0u) << a;
  }
  // In time: three answering modules' cycles plus at most a tenth of a wait each.
  const uint64_t took = line.engine.Now() - startMs;
  const uint64_t bound = 100 * BudgetFor(9600, 0, 3).cycleMs() + 10 * static_cast<uint64_t>(line.poller.StatusWaitMs());
  EXPECT_LE(took, bound);
}

TEST(LinePoller, ModuleThatAnswersAgainIsBackAtTheNextProbeWithHeaderAndRulesReadAgain) {
  Line line({1, 2, 3});
  line.poller.Start();
  line.RunCycles(1);
  line.bus.SetSilent(2, true);
  line.RunCycles(4);
  ASSERT_EQ(line.Model(2).health, Health::Offline);
  line.bus.SetSilent(2, false);
  const size_t from = line.bus.written().size();
  // Within the probe spacing it is heard again...
  line.poller.RunUntil(line.engine.Now() + 60'000, [&] { return line.Model(2).health != Health::Offline; });
  ASSERT_NE(line.Model(2).health, Health::Offline);
  const uint64_t cycleBack = line.poller.cycles().cycles;
  EXPECT_LE(line.WritesTo(2, from), 4u);
  // ...its header, name and rules are read in the same slot, and from the
  // next cycle on it is polled every cycle.
  line.RunCycles(1);
  const auto after = line.Requests(from);
  std::vector<Line::Req> to2;
  for (const auto& r : after) {
    if (r.address == 2) to2.push_back(r);
  }
  ASSERT_GE(to2.size(), 4u);
  EXPECT_EQ(to2[0], (Line::Req{2, 3, 31}));  // the probe
  EXPECT_EQ(to2[1], (Line::Req{2, 3, 0}));
  EXPECT_EQ(to2[2], (Line::Req{2, 3, 22}));
  EXPECT_EQ(to2[3], (Line::Req{2, 3, 82}));
  const uint64_t samples = line.Model(2).samples;
  line.RunCycles(10);
  EXPECT_EQ(line.Model(2).samples, samples + 10);
  EXPECT_EQ(line.Model(2).health, Health::Answering);
  EXPECT_EQ(line.poller.cycles().cycles, cycleBack + 11);
}

// Bad answers ---------------------------------------------------------------------------

TEST(LinePoller, ExceptionsAndGarbageDegradeTheirModuleOnly) {
  Line line({1, 2, 3});
  int status3 = 0;
  line.bus.SetAnswerHook([&](unsigned address, Bytes answer) -> Bytes {
    const bool status = answer.size() == 41;
    if (address == 2 && status) return ExceptionAnswer(2, 3, 4);
    // Every other status answer of module 3 is 17 registers instead of 18.
    if (address == 3 && status && (status3++ % 2) == 1) {
      Bytes wrong(answer.begin(), answer.begin() + 3 + 34);
      wrong[2] = 34;
      return WithCrc(wrong);
    }
    return answer;
  });
  line.poller.Start();
  line.RunCycles(20);
  const ModuleModel& one = line.Model(1);
  EXPECT_EQ(one.health, Health::Answering);
  EXPECT_EQ(one.samples, 20u);
  for (const auto& s : line.SamplesOf(1)) EXPECT_TRUE(s.fresh);

  const ModuleModel& two = line.Model(2);
  EXPECT_EQ(two.health, Health::Degraded);
  EXPECT_EQ(two.exceptions, 20u);
  EXPECT_EQ(two.lastException, 4);
  EXPECT_FALSE(two.haveStatus);
  EXPECT_STREQ(line.SamplesOf(2).back().outcomeName, "exception");

  const ModuleModel& three = line.Model(3);
  EXPECT_EQ(three.health, Health::Degraded);
  EXPECT_EQ(three.badAnswers, 10u);
  EXPECT_EQ(three.lastFault, AnswerFault::WrongSize);
  EXPECT_EQ(line.SamplesOf(3).back().outcome, LinkOutcome::Rejected);
  // None of it cost a wait: every cycle stays within the line's budget.
  EXPECT_LE(line.poller.cycles().lastMs, line.poller.budget().cycleMs());
}

// Late answers ---------------------------------------------------------------------------

TEST(LinePoller, LateAnswerOfOneModuleIsNeverTakenForAnother) {
  Line line({1, 2, 3});
  line.poller.Start();
  line.RunCycles(1);
  // Module 2 now answers 450 ms late: after its 352 ms wait.
  line.bus.SetLateMs(2, 450);
  const size_t from = line.bus.written().size();
  line.RunCycles(40);
  EXPECT_GE(line.Model(2).lateAnswers, 3u);
  EXPECT_GT(line.Model(2).maxLatenessMs, line.poller.StatusWaitMs());
  EXPECT_EQ(line.Model(2).health, Health::Offline);
  // Not one of its late answers became a sample, of it or of anyone else.
  const auto two = line.SamplesOf(2);
  for (size_t i = 1; i < two.size(); ++i) EXPECT_FALSE(two[i].fresh);
  for (unsigned a : {1u, 3u}) {
    EXPECT_EQ(line.Model(a).health, Health::Answering) << a;
    EXPECT_EQ(line.Model(a).badAnswers + line.Model(a).timeouts, 0u) << a;
  }
  // No request went out while module 2's answer was still coming: each
  // request after one to module 2 waits until that answer is over.
  const auto& w = line.bus.written();
  const uint64_t lateNs = 450'000'000;
  for (size_t i = from; i + 1 < w.size(); ++i) {
    if (w[i].bytes[0] != 2) continue;
    const uint64_t answerEnd = w[i].atNs + lateNs + 41 * 1'041'667 + 8 * 1'041'667 + 3'700'000;
    EXPECT_GE(w[i + 1].atNs, answerEnd) << "request " << i;
  }
  // Probed less often than a silent one: its lateness costs more than a wait.
  EXPECT_LE(line.Model(2).probes, 3u);
}

TEST(LinePoller, LateAnswerOfTheOnlyModuleIsHeardOutBeforeItsNextRequest) {
  Line line({5});
  line.poller.Start();
  line.RunCycles(1);
  line.bus.SetLateMs(5, 400);
  line.RunCycles(3);
  const auto s = line.SamplesOf(5);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_FALSE(s[i].fresh) << i;
  EXPECT_GE(line.Model(5).lateAnswers, 1u);
  // Once it answers in time again it is taken at once.
  line.bus.SetLateMs(5, 0);
  line.poller.RunUntil(line.engine.Now() + 60'000, [&] { return line.Model(5).fresh; });
  EXPECT_TRUE(line.Model(5).fresh);
}

// The line --------------------------------------------------------------------------------

TEST(LinePoller, LostLineEndsPollsAsGapsAndStartsOverWhenOpenedAgain) {
  Line line({1, 2});
  line.poller.SetPeriodMs(1000);
  line.poller.Start();
  line.RunCycles(2);
  line.RunMs(300);  // between two cycles
  line.bus.Close();  // the device goes; the engine finds out at its next write
  line.RunMs(2000);
  ASSERT_FALSE(line.samples.empty());
  EXPECT_EQ(line.samples.back().outcome, LinkOutcome::PortLost);
  EXPECT_EQ(line.Model(1).timeouts + line.Model(2).timeouts, 0u);  // a lost port is not silence
  const size_t from = line.bus.written().size();
  ASSERT_TRUE(line.owner.Open(0, 9600, 0).ok);
  line.RunCycles(2);
  const auto after = line.Requests(from);
  ASSERT_GE(after.size(), 1u);
  EXPECT_EQ(after[0].reg, 0u);  // the header again
}

}  // namespace
}  // namespace vx340::poller

namespace vx340::poller {
namespace {

// Changes while running ---------------------------------------------------------------------

TEST(LinePoller, ModulesAddedAndRemovedWhileRunning) {
  Line line({1, 2, 3});
  line.poller.Start();
  line.RunCycles(1);
  // Module 2's request on the line, then it is removed: its reply is
  // dropped, the cycle goes on with module 3.
  line.poller.RunUntil(line.engine.Now() + 5000, [&] {
    return !line.bus.written().empty() && line.bus.written().back().bytes[0] == 2;
  });
  ASSERT_EQ(line.bus.written().back().bytes[0], 2);
  const size_t samples2 = line.SamplesOf(2).size();
  const size_t from = line.bus.written().size();
  EXPECT_TRUE(line.poller.Remove(2));
  EXPECT_TRUE(line.poller.Add(9));  // not simulated: silent
  line.RunCycles(2);
  EXPECT_EQ(line.SamplesOf(2).size(), samples2);
  EXPECT_EQ(line.poller.Find(2), nullptr);
  // The rest of that cycle, with the new module at its end (its header
  // first), and the next.
  std::vector<unsigned> order;
  for (const auto& r : line.Requests(from)) order.push_back(r.address);
  EXPECT_EQ(order, (std::vector<unsigned>{3, 9, 1, 3, 9, 1}));
  EXPECT_EQ(line.Requests(from)[1].reg, 0u);
  EXPECT_EQ(line.Model(9).timeouts, 2u);
  EXPECT_EQ(line.Model(3).health, Health::Answering);
}

TEST(LinePoller, CallbackThatStopsThePollerEndsTheCycleThere) {
  Line line({1, 2});
  PollerCallbacks cb;
  int seen = 0;
  cb.onSample = [&](const SampleEvent&) {
    if (++seen == 3) line.poller.Stop();
  };
  line.poller.SetCallbacks(cb);
  line.poller.Start();
  line.RunMs(5000);
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(line.poller.running());
  const size_t written = line.bus.written().size();
  line.RunMs(2000);
  EXPECT_EQ(line.bus.written().size(), written);
}

TEST(LinePoller, CallbackThatChangesTheListMidReply) {
  Line line({1, 2, 3});
  PollerCallbacks cb;
  bool changed = false;
  cb.onSample = [&](const SampleEvent& e) {
    line.samples.push_back(e);
    if (e.address == 2 && !changed) {
      changed = true;
      line.poller.Remove(2);
      for (unsigned a = 100; a < 140; ++a) line.poller.Add(a);  // the list grows under it
    }
  };
  // The first answer of module 1 (its header) makes it answering.
  cb.onHealth = [&](const HealthEvent& e) {
    if (e.address == 1 && e.from == Health::Unknown) {
      for (unsigned a = 200; a < 240; ++a) line.poller.Add(a);
    }
  };
  line.poller.SetCallbacks(cb);
  line.poller.Start();
  line.RunCycles(2);
  EXPECT_TRUE(changed);
  EXPECT_EQ(line.poller.Find(2), nullptr);
  EXPECT_EQ(line.poller.addresses().size(), 82u);
  EXPECT_TRUE(line.Model(1).haveHeader);
  EXPECT_EQ(line.Model(3).health, Health::Answering);
}

TEST(LinePoller, GoneWhileItsRequestIsOnTheLine) {
  sim::BusLine bus(Modules({1}, 9600, 0));
  PortState port;
  port.line = &bus;
  LinkEngine engine(port);
  engine.SetClock([&] { return bus.NowMs(); });
  LineOwner owner(engine);
  ASSERT_TRUE(owner.Open(0, 9600, 0).ok);
  auto poller = std::make_unique<LinePoller>(owner, port);
  poller->Add(1);
  poller->Start();
  ASSERT_TRUE(owner.busy());
  poller.reset();
  // The answer comes and the request ends with nobody to tell.
  for (int i = 0; i < 100 && owner.busy(); ++i) {
    bus.WaitReadable(10);
    owner.Pump();
  }
  EXPECT_FALSE(owner.busy());
}

}  // namespace
}  // namespace vx340::poller

namespace vx340::poller {
namespace {

// A line behind a network: the engine adds its allowance to every wait.
class NetworkBus : public sim::BusLine {
 public:
  using sim::BusLine::BusLine;
  std::optional<int> NetworkAllowanceMs() const override { return 200; }
};

TEST(LinePoller, WaitsAsTheClientDoes) {
  struct Case {
    bool network;
    int fixedTimeoutMs;
    int waitMs;
  };
  // 8 + 41 bytes at 9600: 52 ms of wire and 300 ms; or the fixed wait;
  // a network line's allowance on top.
  for (const Case c : {Case{false, 0, 352}, Case{false, 1000, 1000}, Case{true, 0, 552}}) {
    SCOPED_TRACE(c.waitMs);
    std::unique_ptr<sim::BusLine> bus = c.network ? std::make_unique<NetworkBus>(Modules({}, 9600, 0))
                                                  : std::make_unique<sim::BusLine>(Modules({}, 9600, 0));
    PortState port;
    port.line = bus.get();
    LinkEngine engine(port);
    engine.SetClock([&] { return bus->NowMs(); });
    LineOwner owner(engine);
    ASSERT_TRUE(owner.Open(0, 9600, 0).ok);
    PollerOptions o;
    o.fixedTimeoutMs = c.fixedTimeoutMs;
    LinePoller poller(owner, port, o);
    EXPECT_EQ(poller.StatusWaitMs(), c.waitMs);
    // A silent module costs one wait: its first read's time-out.
    std::vector<HealthEvent> health;
    poller.SetCallbacks({{}, [&](const HealthEvent& e) { health.push_back(e); }});
    poller.Add(4);
    poller.Start();
    poller.RunUntil(engine.Now() + 5000, [&] { return !health.empty(); });
    ASSERT_FALSE(health.empty());
    EXPECT_EQ(health[0].to, Health::Degraded);
    // The header read's wait: its answer is 37 bytes, 4 ms shorter on the wire.
    EXPECT_NEAR(static_cast<double>(health[0].elapsedMs), c.fixedTimeoutMs ? 1000.0 : c.waitMs - 4.0, 1.0);
  }
}

}  // namespace
}  // namespace vx340::poller

namespace vx340::poller {
namespace {

// The budget holds on the line: cycles as fast as the line allows come out
// within it, and not far under it, at every rate and parity.
TEST(LinePoller, CyclesKeepToTheBudgetAtEveryRate) {
  struct Case {
    uint32_t baud;
    int parity;
  };
  for (const Case c : {Case{1200, 2}, Case{9600, 0}, Case{19200, 1}, Case{115200, 0}}) {
    SCOPED_TRACE(std::to_string(c.baud) + " parity " + std::to_string(c.parity));
    Line line({1, 2, 3}, c.baud, c.parity);
    line.poller.Start();
    line.RunCycles(5);
    for (unsigned a : {1u, 2u, 3u}) EXPECT_EQ(line.Model(a).health, Health::Answering) << a;
    const uint64_t budget = line.poller.budget().cycleMs();
    EXPECT_LE(line.poller.cycles().lastMs, budget);
    EXPECT_GE(line.poller.cycles().lastMs * 10, budget * 9);
  }
}

}  // namespace
}  // namespace vx340::poller
