/*
 * Exercises the scanner as a step machine that does no input or output itself: Next() shows what
 * to do, and OnLineSet() or OnOutcome() reports how it went and moves it on. Most tests let Bus
 * play the port, passing each request to simulated modules and handing the classified answer back.
 * Others feed in results by hand, to cut a scan at an exact step or to look at the wait a step
 * asks for. An address that answers is normally followed by a header read, and its find is listed
 * after that read ends. The last test covers a change of address and line settings: where to look
 * for the module, and what the finds then mean.
 */
#include "commission/scan.h"

#include "commission/comm_change.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "link/frame.h"
#include "module/encodings.h"
#include "sim/device.h"

namespace vx340::commission {
namespace {

// Takes the rate in bits per second and turns it into the table index the simulator wants. parity
// is an index too: 0 none, 1 odd, 2 even.
sim::DeviceConfig Module(unsigned address, uint32_t baud, int parity, const char* name = "VX340-SIM") {
  sim::DeviceConfig c;
  c.address = address;
  c.baudIndex = BaudIndexOf(baud);
  c.parityIndex = parity;
  c.modelName = name;
  return c;
}

// Simulated modules that answer when the port is at their settings, and a
// driver that carries out the scanner's steps as the client does.
class Bus {
 public:
  // Modules keep the order of configs, so module(i) is the one built from configs[i].
  explicit Bus(const std::vector<sim::DeviceConfig>& configs) {
    for (const auto& c : configs) modules_.push_back(std::make_unique<sim::Device>(c));
  }
  // Another setting that still gets through to a module (a UART that
  // ignores the parity bit): its requests are heard, its answers read.
  std::function<bool(const sim::Device&, const LineSetting&)> alsoHeard;
  // Ends the transaction of the probe with this index as Cancelled (Ctrl-C).
  std::optional<size_t> cancelAtSend;
  // While set, every transaction ends as PortLost and no module sees the request. A cancel due at
  // the same send takes precedence.
  bool portLost = false;

  // Runs the scan to its end and returns the number of requests sent, header reads included. That
  // is why the result can be larger than scanner.probesDone().
  size_t Run(Scanner& scanner) {
    size_t sends = 0;
    while (!scanner.done()) {
      const ScanStep& step = scanner.Next();
      // Setting the port always succeeds here and is not counted as a send. Tests of a failing
      // port call OnLineSet(false) themselves.
      if (step.kind == ScanStep::Kind::SetLine) {
        line_ = step.line;
        lineChanges.push_back(step.line);
        scanner.OnLineSet(true);
        continue;
      }
      EXPECT_EQ(step.kind, ScanStep::Kind::Send);
      // A request must go out at the setting last given to the port. This catches a scanner that
      // moves to the next setting without asking for the change.
      EXPECT_EQ(step.line, line_);
      TransactionResult r;
      r.outcome = LinkOutcome::Timeout;
      // The index counts from zero and includes header reads. With one find at address 2, sends 0
      // to 3 are address 1, address 2, its header and address 3, so index 50 is the probe of
      // address 50.
      if (cancelAtSend && *cancelAtSend == sends) {
        r.outcome = LinkOutcome::Cancelled;
      } else if (portLost) {
        r.outcome = LinkOutcome::PortLost;
      } else {
        // Each transaction takes 50 ms of simulated time, which the modules receive along with the
        // request.
        nowMs_ += 50;
        for (auto& m : modules_) {
          const bool heard = (m->baud() == line_.baud && m->parityIndex() == line_.parityIndex) ||
                             (alsoHeard && alsoHeard(*m, line_));
          if (!heard) continue;
          std::vector<uint8_t> a = m->Handle(step.request, nowMs_);
          // A module that gives no answer leaves the outcome at Timeout, so silence from all of
          // them is a timeout. If two did answer, the later one would replace the earlier, so
          // modules on one bus need different addresses.
          if (a.empty()) continue;
          r.answer = a;
          uint8_t code = 0;
          // The answer is judged against the request it belongs to, which separates a normal
          // answer from an exception and fills in the exception code.
          r.outcome = ClassifyAnswer(step.request.data(), a.data(), a.size(), &code);
          r.exceptionCode = code;
        }
      }
      ++sends;
      const double before = scanner.Progress();
      scanner.OnOutcome(r);
      // Progress may stand still, as a header read adds no probe, but it must not go back.
      EXPECT_GE(scanner.Progress(), before);
    }
    return sends;
  }

  sim::Device& module(size_t i) { return *modules_[i]; }
  std::vector<LineSetting> lineChanges;

 private:
  std::vector<std::unique_ptr<sim::Device>> modules_;
  // Matches no real setting, so a request sent before the first SetLine step fails the comparison
  // in Run().
  LineSetting line_{0, -1};
  uint64_t nowMs_ = 0;
};

// Fields other than these two keep their defaults. Tests that need another mode, such as firstOnly
// or gateway, set it on the returned plan.
ScanPlan Plan(std::vector<unsigned> addresses, std::vector<LineSetting> lines) {
  ScanPlan p;
  p.addresses = std::move(addresses);
  p.lines = std::move(lines);
  return p;
}

// Both ends are included, so Range(5, 8) is 5, 6, 7, 8. The result is empty when first is greater
// than last.
std::vector<unsigned> Range(unsigned first, unsigned last) {
  std::vector<unsigned> a;
  for (unsigned i = first; i <= last; ++i) a.push_back(i);
  return a;
}

TEST(ScanOrder, UsualSettingsFirstParityByParity) {
  const auto lines = LineSettings(ScanBaudOrder(), ScanParityOrder());
  // Nine rates times three parities. The rates run through completely before the parity changes,
  // so the second parity starts at index 9 and the third at 18.
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], (LineSetting{9600, 0}));
  EXPECT_EQ(lines[1], (LineSetting{19200, 0}));
  EXPECT_EQ(lines[2], (LineSetting{115200, 0}));
  EXPECT_EQ(lines[9], (LineSetting{9600, 2}));  // even before odd
  EXPECT_EQ(lines[18], (LineSetting{9600, 1}));
  // Every rate of the module's table is in the order once.
  auto bauds = ScanBaudOrder();
  // Sorted because the scan order is not ascending while the table is. Comparing both full ranges
  // also fails on a missing or repeated rate.
  std::sort(bauds.begin(), bauds.end());
  EXPECT_TRUE(std::equal(bauds.begin(), bauds.end(), BaudTable.begin(), BaudTable.end()));
}

// The 7 is the length of an answer carrying one register: address, function, byte count, two data
// bytes and two CRC bytes. The request is 8 bytes, so 15 bytes cross the line in all.
TEST(ScanOrder, ProbeWaitIsTheLineTimePlusTheTurnaround) {
  // 8 + 7 bytes of 10 bits at 9600: 15.6 ms, rounded up.
  EXPECT_EQ(ProbePolicy({9600, 0}, 7, 40).totalMs, 16 + 40);
  // 11 bits with parity at 1200: 15 × 9167 µs.
  EXPECT_EQ(ProbePolicy({1200, 2}, 7, 40).totalMs, 138 + 40);
  // 150 bits at 115200 take 1.3 ms. Rounding up gives 2, so a fast line does not lose part of its
  // wait.
  EXPECT_EQ(ProbePolicy({115200, 0}, 7, 10).totalMs, 2 + 10);
}

TEST(Scanner, FindsEveryModuleWithItsSettingsAndName) {
  Bus bus({Module(3, 9600, 0), Module(7, 19200, 2, "泵站"), Module(200, 115200, 0, "PUMP")});
  Scanner scanner(Plan(Range(1, 247), LineSettings({9600, 19200, 115200}, {0, 2})));
  const size_t sends = bus.Run(scanner);
  ASSERT_EQ(scanner.Finds().size(), 3u);
  const auto& f = scanner.Finds();
  // Finds are in the order of discovery, not of address. All rates without parity come before
  // those with even parity, so 200 at 115200 none is met before 7 at 19200 even.
  EXPECT_EQ(f[0].address, 3u);
  EXPECT_EQ(f[0].line, (LineSetting{9600, 0}));
  EXPECT_EQ(f[0].modelNumber, sim::kModelNumber);
  EXPECT_EQ(f[0].model, "VX340-SIM");
  EXPECT_EQ(f[1].address, 200u);
  EXPECT_EQ(f[1].line, (LineSetting{115200, 0}));
  EXPECT_EQ(f[1].model, "PUMP");
  EXPECT_EQ(f[2].address, 7u);
  EXPECT_EQ(f[2].line, (LineSetting{19200, 2}));
  EXPECT_EQ(f[2].model, "泵站");
  // 247 probes per setting, one header read per find; the port is set once
  // per setting.
  EXPECT_EQ(sends, 6u * 247 + 3);
  // 6 × 247 = 1482 probes. The three header reads make 1485 sends but do not count as probes.
  EXPECT_EQ(scanner.probesDone(), 6u * 247);
  EXPECT_EQ(bus.lineChanges.size(), 6u);
  EXPECT_DOUBLE_EQ(scanner.Progress(), 1.0);
  EXPECT_FALSE(scanner.stopped());
}

TEST(Scanner, AModuleAtARateOutsideTheListIsNotFound) {
  Bus bus({Module(3, 9600, 0), Module(4, 57600, 0)});
  Scanner scanner(Plan(Range(1, 10), LineSettings({9600, 19200}, {0})));
  bus.Run(scanner);
  ASSERT_EQ(scanner.Finds().size(), 1u);
  EXPECT_EQ(scanner.Finds()[0].address, 3u);
}

// The module hears all three parities at its rate, so it would answer three times. The first
// answer comes at none: answeredAt keeps that setting, while line has the module's own, even. The
// later answers must not add a second find.
TEST(Scanner, AModuleHeardAtTheWrongParityIsReportedOnceAtItsOwn) {
  Bus bus({Module(7, 19200, 2)});
  bus.alsoHeard = [](const sim::Device& m, const LineSetting& line) { return line.baud == m.baud(); };
  Scanner scanner(Plan(Range(5, 8), LineSettings({19200}, {0, 2, 1})));
  bus.Run(scanner);
  ASSERT_EQ(scanner.Finds().size(), 1u);
  EXPECT_EQ(scanner.Finds()[0].line, (LineSetting{19200, 2}));
  EXPECT_EQ(scanner.Finds()[0].answeredAt, (LineSetting{19200, 0}));
}

TEST(Scanner, FirstOnlyStopsAtTheFirstFindAfterItsHeader) {
  Bus bus({Module(3, 9600, 0), Module(9, 9600, 0)});
  ScanPlan plan = Plan(Range(1, 247), LineSettings({9600, 19200}, {0}));
  plan.firstOnly = true;
  Scanner scanner(plan);
  const size_t sends = bus.Run(scanner);
  ASSERT_EQ(scanner.Finds().size(), 1u);
  EXPECT_EQ(scanner.Finds()[0].model, "VX340-SIM");
  // Probes of addresses 1, 2 and 3, then the header of 3. Address 9 is never asked.
  EXPECT_EQ(sends, 3u + 1);
  // Ending at the first find is what the plan asked for, so it is no stop, and progress goes to 1
  // although most probes were left out.
  EXPECT_FALSE(scanner.stopped());
  EXPECT_DOUBLE_EQ(scanner.Progress(), 1.0);
}

TEST(Scanner, StoppedOrCancelledKeepsTheFindsSoFar) {
  struct Case {
    const char* name;
    bool byStop;  // Stop() between steps, or a Cancelled outcome (Ctrl-C in a wait)
  } cases[] = {{"stop", true}, {"cancelled", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus({Module(2, 9600, 0), Module(100, 9600, 0)});
    Scanner scanner(Plan(Range(1, 247), {{9600, 0}}));
    if (c.byStop) {
      // Drive it by hand up to address 50, then stop.
      while (!scanner.done() && scanner.probesDone() < 50) {
        // Next() has to be handled for both kinds of step here, as this loop stands in for
        // Bus::Run() to be able to stop between two steps.
        const ScanStep& step = scanner.Next();
        if (step.kind == ScanStep::Kind::SetLine) {
          scanner.OnLineSet(true);
          continue;
        }
        // Left as constructed, a result counts as no answer, which is what all addresses but 2
        // get.
        TransactionResult r;
        // True for the probe and for the header read that follows, so this find is complete before
        // the stop.
        if (step.address == 2) {
          r.outcome = LinkOutcome::Answered;
          r.answer = bus.module(0).Handle(step.request, 0);
        }
        scanner.OnOutcome(r);
      }
      scanner.Stop();
    } else {
      bus.cancelAtSend = 50;
      bus.Run(scanner);
    }
    EXPECT_TRUE(scanner.done());
    EXPECT_TRUE(scanner.stopped());
    // Next() may still be called after the end and keeps saying Done.
    EXPECT_EQ(scanner.Next().kind, ScanStep::Kind::Done);
    ASSERT_EQ(scanner.Finds().size(), 1u);
    EXPECT_EQ(scanner.Finds()[0].address, 2u);
    EXPECT_LT(scanner.probesDone(), 60u);
  }
}

// Finds() may be read while the scan runs, so an entry appears once its header read is over,
// however that ended. A cut header read must not lose a module that has already answered its
// probe.
TEST(Scanner, AFindIsListedOnceItsHeaderReadEndsAndKeptWhenThatIsCut) {
  struct Case {
    const char* name;
    std::function<void(Scanner&)> cut;  // what ends the header read
    bool stopped;
  } cases[] = {
      {"Stop() during the header read", [](Scanner& s) { s.Stop(); }, true},
      {"Ctrl-C in its wait",
       [](Scanner& s) {
         TransactionResult r;
         r.outcome = LinkOutcome::Cancelled;
         s.OnOutcome(r);
       },
       true},
      {"no answer to it",
       [](Scanner& s) {
         TransactionResult r;
         s.OnOutcome(r);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Device module(Module(1, 9600, 0));
    Scanner scanner(Plan(Range(1, 3), {{9600, 0}}));
    ASSERT_EQ(scanner.Next().kind, ScanStep::Kind::SetLine);
    scanner.OnLineSet(true);
    TransactionResult probe;
    probe.outcome = LinkOutcome::Answered;
    // Next() does not advance by itself: it can be called repeatedly, as below, and shows the same
    // step until a result is reported.
    probe.answer = module.Handle(scanner.Next().request, 0);
    scanner.OnOutcome(probe);
    EXPECT_TRUE(scanner.Finds().empty()) << "not before its header read";
    ASSERT_EQ(scanner.Next().kind, ScanStep::Kind::Send);
    // Five bytes of address, function, byte count and CRC, plus two for each header register. This
    // length tells the header read from a probe, whose answer has 7 bytes.
    EXPECT_EQ(scanner.Next().answerBytes, 5u + 2 * kHeaderCount);
    c.cut(scanner);
    ASSERT_EQ(scanner.Finds().size(), 1u);
    EXPECT_FALSE(scanner.Finds()[0].modelKnown);
    // The number came with the probe's answer, so it is there even though the header was not read.
    EXPECT_EQ(scanner.Finds()[0].modelNumber, sim::kModelNumber);
    EXPECT_EQ(scanner.stopped(), c.stopped);
    // Addresses 2 and 3 are still to be probed. A header read without an answer lets the scan go
    // on to them, while a stop or a cancel ends it at once.
    EXPECT_EQ(scanner.done(), c.stopped);
  }
}

// An exception proves that something answers at the address, but it carries no register value. The
// find is therefore marked as an exception, and no header read is tried.
TEST(Scanner, AnExceptionAnswerIsAModuleWithoutANumber) {
  Bus bus({Module(4, 9600, 0)});
  sim::FaultPlan faults;
  faults.exception = 4;
  bus.module(0).SetFaults(faults);
  Scanner scanner(Plan(Range(1, 6), {{9600, 0}}));
  const size_t sends = bus.Run(scanner);
  ASSERT_EQ(scanner.Finds().size(), 1u);
  EXPECT_TRUE(scanner.Finds()[0].exception);
  EXPECT_FALSE(scanner.Finds()[0].modelKnown);
  EXPECT_EQ(sends, 6u);  // no header read
}

TEST(Scanner, AGatewaysPathOrTargetExceptionIsNoModule) {
  // In Modbus, 0x0A means that the gateway has no path and 0x0B that the target did not respond.
  // Both come from the gateway itself, about a unit it could not reach.
  for (const uint8_t code : {uint8_t{0x0A}, uint8_t{0x0B}}) {
    Bus bus({Module(4, 9600, 0)});
    sim::FaultPlan faults;
    faults.exception = code;
    bus.module(0).SetFaults(faults);
    Scanner scanner(Plan(Range(1, 6), {{9600, 0}}));
    bus.Run(scanner);
    EXPECT_TRUE(scanner.Finds().empty()) << "exception " << int(code);
    EXPECT_TRUE(scanner.done());
  }
  // Any other exception still means something is there.
  Bus bus({Module(4, 9600, 0)});
  sim::FaultPlan faults;
  // The code right after those two, to show that the exclusion covers them alone and not
  // everything from 0x0A up.
  faults.exception = 0x0C;
  bus.module(0).SetFaults(faults);
  Scanner scanner(Plan(Range(1, 6), {{9600, 0}}));
  bus.Run(scanner);
  ASSERT_EQ(scanner.Finds().size(), 1u);
  EXPECT_EQ(scanner.Finds()[0].address, 4u);
}

TEST(Scanner, APortThatCannotBeSetOrIsLostEndsTheScan) {
  {
    Scanner scanner(Plan(Range(1, 3), {{9600, 0}, {19200, 0}}));
    ASSERT_EQ(scanner.Next().kind, ScanStep::Kind::SetLine);
    // The scan ends here and does not go on to 19200. The text given with the failure is passed on
    // in the error.
    scanner.OnLineSet(false, "busy");
    EXPECT_TRUE(scanner.done());
    EXPECT_EQ(scanner.error(), "cannot set the port to 9600 none: busy");
  }
  {
    Bus bus({});
    bus.portLost = true;
    Scanner scanner(Plan(Range(1, 3), {{9600, 0}}));
    // One send out of three addresses: after a lost port there is no further try.
    EXPECT_EQ(bus.Run(scanner), 1u);
    EXPECT_NE(scanner.error().find("lost"), std::string::npos);
  }
}

// The waits a plan asks for, step by step: a thorough scan gives every probe
// 650 ms but not the header read after a find; behind a gateway every step
// waits 1.5 s until the gateway has answered for an absent unit, then twice
// that answer's time plus 100 ms.
TEST(Scanner, ThoroughAndGatewayWaits) {
  const int plain = ProbePolicy({9600, 0}, 7, kDefaultScanTurnaroundMs).totalMs;
  // A valid answer to a one-register probe, with the value 1 × 256 + 84 = 340. The CRC is appended
  // last because it covers the bytes before it.
  const auto answered = [](unsigned address, int latencyMs) {
    TransactionResult r;
    r.outcome = LinkOutcome::Answered;
    r.latencyMs = latencyMs;
    r.answer = {static_cast<uint8_t>(address), 3, 2, 1, 84};
    sim::AppendCrc(r.answer);
    return r;
  };
  const auto gatewayMiss = [](int latencyMs) {
    TransactionResult r;
    r.outcome = LinkOutcome::Exception;
    r.exceptionCode = 0x0B;
    r.latencyMs = latencyMs;
    return r;
  };
  {
    ScanPlan plan = Plan(Range(1, 3), {{9600, 0}});
    plan.thorough = true;
    Scanner scanner(plan);
    scanner.OnLineSet(true);
    EXPECT_EQ(scanner.Next().policy.totalMs, kThoroughProbeMs);
    EXPECT_GT(kThoroughProbeMs, plain);
    scanner.OnOutcome(answered(1, 5));
    ASSERT_EQ(scanner.Next().answerBytes, 5 + 2 * kHeaderCount) << "the header read";
    EXPECT_LT(scanner.Next().policy.totalMs, kThoroughProbeMs);
  }
  {
    ScanPlan plan = Plan(Range(1, 4), {{9600, 0}});
    plan.gateway = true;
    Scanner scanner(plan);
    scanner.OnLineSet(true);
    EXPECT_EQ(scanner.Next().policy.totalMs, kGatewayProbeMs);
    scanner.OnOutcome(gatewayMiss(40));
    // 2 × 40 + 100 = 180 ms, unless the ordinary wait for this line is longer.
    EXPECT_EQ(scanner.Next().policy.totalMs, std::max(plain, 2 * 40 + 100));
    // 2 × 1000 + 100 would be 2100 ms, which the limit brings back to 1500.
    scanner.OnOutcome(gatewayMiss(1000));  // the longest so far counts, at most 1.5 s
    EXPECT_EQ(scanner.Next().policy.totalMs, kGatewayProbeMs);
  }
}

// For the check that an address is free, a garbled reply is something there.
TEST(Scanner, AGarbledReplyCountsOnlyWhereAsked) {
  for (const bool count : {false, true}) {
    ScanPlan plan = Plan({4}, {{9600, 0}});
    plan.countGarbled = count;
    // Without header reads a single result settles the one address, so the find can be checked
    // right after it.
    plan.readHeader = false;
    Scanner scanner(plan);
    scanner.OnLineSet(true);
    TransactionResult r;
    r.outcome = LinkOutcome::Timeout;
    r.skippedFrames = 1;  // a frame with a bad CRC, set aside
    scanner.OnOutcome(r);
    ASSERT_EQ(scanner.Finds().size(), count ? 1u : 0u);
    if (count) { EXPECT_TRUE(scanner.Finds()[0].garbled); }
  }
}

// Where a module is looked for after new communication settings, and what
// was found says: the plans and the verdicts.
TEST(CommMove, PlansAndVerdicts) {
  // The check before the change asks for the new address at the old and the new setting. The
  // search afterwards takes both addresses at both settings, the new ones first, and so also finds
  // a module that took over only part of the change.
  CommMove move;
  move.fromAddress = 1;
  move.fromLine = {9600, 0};
  move.toAddress = 5;
  move.toLine = {19200, 2};
  const ScanPlan check = TargetCheckPlan(move);
  EXPECT_EQ(check.addresses, (std::vector<unsigned>{5}));
  EXPECT_EQ(check.lines, (std::vector<LineSetting>{{9600, 0}, {19200, 2}}));
  const ScanPlan locate = LocatePlan(move);
  EXPECT_EQ(locate.addresses, (std::vector<unsigned>{5, 1}));
  EXPECT_EQ(locate.lines, (std::vector<LineSetting>{{19200, 2}, {9600, 0}}));
  CommMove fixed = move;
  // The port cannot change its rate in this case, so both plans are limited to the setting it
  // already has.
  fixed.lineFollows = false;
  EXPECT_EQ(TargetCheckPlan(fixed).lines, (std::vector<LineSetting>{{9600, 0}}));
  EXPECT_EQ(LocatePlan(fixed).lines, (std::vector<LineSetting>{{9600, 0}}));
  CommMove same = move;
  same.toAddress = 1;
  EXPECT_TRUE(TargetCheckPlan(same).addresses.empty()) << "nothing to check";

  // ownAddress is what the module's registers say, given separately from the address it answered
  // at so that the two can disagree.
  const auto find = [](unsigned address, LineSetting line, unsigned ownAddress) {
    ScanFind f;
    f.address = address;
    f.line = line;
    f.modelKnown = true;
    f.ownAddress = ownAddress;
    f.ownBaud = line.baud;
    f.ownParity = line.parityIndex;
    return f;
  };
  using V = Located::Verdict;
  const struct {
    const char* name;
    CommMove move;
    std::vector<ScanFind> finds;
    V verdict;
    bool agree;
  } cases[] = {
      {"moved", move, {find(5, {19200, 2}, 5)}, V::Moved, true},
      {"moved, registers name another address", move, {find(5, {19200, 2}, 7)}, V::Moved, false},
      {"kept", move, {find(1, {9600, 0}, 1)}, V::Kept, true},
      {"took the address only", move, {find(5, {9600, 0}, 5)}, V::Elsewhere, true},
      {"nowhere", move, {}, V::Lost, false},
      {"nowhere a fixed line reaches", fixed, {}, V::Unreached, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict follows from where the module answered, and the registers affect registersAgree
    // alone. With no finds, a line that can follow gives Lost. A fixed line gives Unreached, as
    // the module may be at a rate this port cannot use.
    const Located r = JudgeLocate(c.move, c.finds);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.registersAgree, c.agree);
  }
  // For a raw TCP port the refusal points to RFC 2217, which lets a client set the serial rate
  // over the network. The Modbus TCP refusal must not suggest it.
  EXPECT_NE(FixedRateRefusal(PortKind::RawTcp, "tcp://127.0.0.1:4001", {9600, 0}).find("rfc2217://"),
            std::string::npos);
  EXPECT_EQ(FixedRateRefusal(PortKind::ModbusTcp, "modbus-tcp://127.0.0.1:502", {9600, 0}).find("rfc2217://"),
            std::string::npos);
  EXPECT_TRUE(LineRateFixed(PortKind::RawTcp) && LineRateFixed(PortKind::ModbusTcp));
  EXPECT_FALSE(LineRateFixed(PortKind::Rfc2217) || LineRateFixed(PortKind::Device) || LineRateFixed(PortKind::Number));
}

}  // namespace
}  // namespace vx340::commission
