// The poll cycle as a step machine, with no window, no engine and no Qt: a
// fake clock ticks every 300 ms, the test carries out the steps the cycle
// names and delivers each request's reply when a scripted module would have
// answered it.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modbus_frames.h"
#include "module/registers.h"
#include "module/rule_text.h"
#include "monitor/poll_cycle.h"

namespace vx340 {
namespace {

using testing::Bytes;
using testing::ReadAnswer;
using testing::ReadRequest;
using testing::WithCrc;
using testing::WriteRequest;

constexpr uint64_t kTickMs = 300;
constexpr int64_t kWallStart = 1'800'000'000'000;

// How a request's transaction ended, and when, from its write.
struct Reply {
  uint64_t afterMs = 50;
  TransactionResult result;
};

Reply Ended(LinkOutcome outcome, Bytes bytes = {}, uint8_t exceptionCode = 0, uint64_t afterMs = 50) {
  Reply r;
  r.afterMs = afterMs;
  r.result.outcome = outcome;
  r.result.answer = std::move(bytes);
  r.result.exceptionCode = exceptionCode;
  return r;
}
Reply Answered(Bytes bytes, uint64_t afterMs = 50) { return Ended(LinkOutcome::Answered, std::move(bytes), 0, afterMs); }
Reply Silence() { return Ended(LinkOutcome::Timeout, {}, 0, 940); }

struct Request {
  unsigned address = 0, function = 0, reg = 0, value = 0;
  bool operator==(const Request&) const = default;
};
Request Parse(const Bytes& frame) {
  if (frame.size() != 8) return {};
  return Request{frame[0], frame[1], unsigned(frame[2] << 8 | frame[3]), unsigned(frame[4] << 8 | frame[5])};
}
const Request kHeaderRead{1, 3, 0, 16};
const Request kRulesRead{1, 3, 82, 16};
const Request kStatusRead{1, 3, 31, 18};

struct Sent {
  uint64_t at;
  Bytes frame;
};

class CycleTest : public ::testing::Test {
 protected:
  CycleTest() {
    cycle.onSample = [this](const StatusSample& s) { samples.push_back(s); };
    cycle.wallClock = [this] { return kWallStart + static_cast<int64_t>(now); };
    cycle.ResetRules();
    for (int k = 1; k <= 9; ++k) registers[31 + k] = static_cast<uint16_t>(100 * k);
    registers[reg::kCounter] = 7;
    registers[31] = 0x05;  // relays 1 and 3
    for (unsigned k = 0; k < 4; ++k) {
      registers[82 + 3 * k] = static_cast<uint16_t>(0x0101 + k);
      registers[83 + 3 * k] = static_cast<uint16_t>(500 + k);
      registers[84 + 3 * k] = static_cast<uint16_t>(100 + k);
    }
  }

  void Start(unsigned address = 1) {
    cycle.Start(PollLine{address, 2, 19200, 1});
    Carry();
  }
  // Start, then the start-up sequence into the first status values.
  void StartAndSettle() {
    Start();
    Ticks(5);
    ASSERT_EQ(cycle.phase(), PollPhase::ReadStatus);
    ASSERT_EQ(cycle.model().values[0], "100 ");
  }
  void Tick() {
    Advance(kTickMs);
    cycle.Tick(now);
    Carry();
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  // Time passes; a reply that falls due meanwhile ends its transaction then.
  void Advance(uint64_t ms) {
    const uint64_t until = now + ms;
    if (due_ && due_->first <= until) {
      now = due_->first;
      const TransactionResult result = due_->second;
      due_.reset();
      tookAtReply.push_back(cycle.OnReply(result, now));
    }
    now = until;
  }
  // The window's part: carry out steps until there is none.
  void Carry() {
    for (;;) {
      const PollStep& step = cycle.Next();
      switch (step.kind) {
        case PollStep::Kind::None:
          return;
        case PollStep::Kind::Stop:
          ++stops;
          due_.reset();  // the engine drops the open transaction
          cycle.Stop();
          return;
        case PollStep::Kind::Reopen:
          reopenedAt.push_back(now);
          cycle.OnReopen(reopenAs, now);
          break;
        case PollStep::Kind::Send: {
          EXPECT_FALSE(due_) << "a request sent while another is open";
          EXPECT_EQ(step.maxBytes, 80u);
          EXPECT_EQ(step.policy.totalMs, 940);
          EXPECT_EQ(step.policy.intervalMs, 10);
          if (failSend) {
            failSend.reset();
            cycle.OnSendFailed(lostOnFail, now);
            break;
          }
          sent.push_back(Sent{now, step.request});
          const Reply reply = Respond(sent.size() - 1, step.request);
          cycle.OnSent();
          TransactionResult result = reply.result;
          result.startMs = now;
          result.endMs = now + reply.afterMs;
          due_.emplace(result.endMs, result);
          break;
        }
      }
    }
  }
  Reply Respond(size_t index, const Bytes& request) {
    if (script) {
      if (std::optional<Reply> r = script(index, request)) return *r;
    }
    return Module(request);
  }
  // The module at address 1: reads answered from `registers`, writes with
  // their echo, after 50 ms.
  Reply Module(const Bytes& request) {
    const Request q = Parse(request);
    if (silent || q.address != 1) return Silence();
    if (q.function == 6) {
      if (q.reg == reg::kSwitchOnMask) registers[31] |= static_cast<uint16_t>(q.value);
      if (q.reg == reg::kSwitchOffMask) registers[31] &= static_cast<uint16_t>(~q.value);
      return Answered(request);
    }
    return Answered(ReadAnswer(1, std::vector<uint16_t>(registers.begin() + q.reg, registers.begin() + q.reg + q.value)));
  }
  // The next request is answered with `reply`.
  void ReplyNextWith(Reply reply) {
    const size_t next = sent.size();
    script = [next, reply](size_t index, const Bytes&) -> std::optional<Reply> {
      if (index == next) return reply;
      return std::nullopt;
    };
  }

  Request Last() const { return sent.empty() ? Request{} : Parse(sent.back().frame); }
  std::vector<uint64_t> SendTimes() const {
    std::vector<uint64_t> times;
    for (const Sent& s : sent) times.push_back(s.at);
    return times;
  }
  bool AllValues(const std::string& text) const {
    for (const std::string& v : cycle.model().values) {
      if (v != text) return false;
    }
    return true;
  }
  bool AllRelays(RelayLook look) const {
    for (RelayLook r : cycle.model().relays) {
      if (r != look) return false;
    }
    return true;
  }

  TrafficCounters counters;
  MonitorRuleTable rules;
  PollCycle cycle{counters, rules};
  uint64_t now = 0;
  std::array<uint16_t, 106> registers{};
  bool silent = false;
  std::function<std::optional<Reply>(size_t, const Bytes&)> script;
  std::optional<bool> failSend;  // the next Begin fails
  bool lostOnFail = true;
  ReopenResult reopenAs = ReopenResult::Opened;
  std::vector<Sent> sent;
  std::vector<StatusSample> samples;
  std::vector<uint64_t> reopenedAt;
  int stops = 0;
  std::vector<bool> tookAtReply;  // what OnReply said, reply by reply

 private:
  std::optional<std::pair<uint64_t, TransactionResult>> due_;
};

TEST_F(CycleTest, StartUpReadsHeaderThenRulesThenStatusEvery600Ms) {
  Start();
  // The header read goes out at Start, counted.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x10, 0x44, 0x06}));
  EXPECT_EQ(counters.sent, 1u);
  EXPECT_EQ(cycle.model().link, LinkLook::Waiting);
  EXPECT_TRUE(AllValues("")) << "nothing read yet";
  for (const std::string& rule : cycle.model().rules) EXPECT_EQ(rule, DescribeRelayRule(65535, 0, 0));

  Tick();  // 300: the header answer
  EXPECT_EQ(cycle.phase(), PollPhase::ReadRules);
  EXPECT_EQ(counters.received, 1u);
  EXPECT_EQ(cycle.model().link, LinkLook::Answering);
  Tick();  // 600: the rules read
  EXPECT_EQ(Last(), kRulesRead);
  Tick();  // 900: the rule lines of relays 1 to 4
  EXPECT_EQ(cycle.phase(), PollPhase::ReadStatus);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(rules.ruleWords[k], 0x0101u + k);
    EXPECT_EQ(rules.upper[k], 500u + k);
    EXPECT_EQ(rules.lower[k], 100u + k);
    EXPECT_EQ(cycle.model().rules[k], DescribeRelayRule(0x0101 + k, 500 + k, 100 + k));
  }
  EXPECT_EQ(rules.ruleWords[4], 65535u) << "only relays 1 to 4 are taken over";
  EXPECT_TRUE(samples.empty()) << "no status poll has ended yet";
  Tick();  // 1200: the status read
  EXPECT_EQ(Last(), kStatusRead);
  Tick();  // 1500: the values
  for (size_t row = 0; row < 9; ++row) EXPECT_EQ(cycle.model().values[row], std::to_string(100 * (row + 1)) + " ");
  EXPECT_EQ(cycle.model().values[9], "7 ");
  EXPECT_EQ(cycle.model().relays, (std::array<RelayLook, 4>{RelayLook::On, RelayLook::Off, RelayLook::On, RelayLook::Off}));
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].outcome, LinkOutcome::Answered);
  EXPECT_EQ(samples[0].monoMs, 1500u);
  EXPECT_EQ(samples[0].wallMs, kWallStart + 1500);
  ASSERT_TRUE(samples[0].status.has_value());
  EXPECT_EQ(samples[0].status->channels[8], 900);
  EXPECT_EQ(samples[0].status->relayBits, 0x05u);

  // From then on one status read per 600 ms.
  Ticks(4);
  EXPECT_EQ(SendTimes(), (std::vector<uint64_t>{0, 600, 1200, 1800, 2400}));
  EXPECT_EQ(Last(), kStatusRead);
  EXPECT_EQ(counters.sent, 5u);
  EXPECT_EQ(counters.received, 5u);
  EXPECT_EQ(counters.timeouts, 0u);
  EXPECT_EQ(samples.size(), 3u);
}

// A reply that ends after its receive tick is taken when it comes; the next
// request waits for the tick after that, so requests never overlap and the
// cycle slows down instead of catching up.
TEST_F(CycleTest, LateRepliesAreTakenWhenTheyComeAndTheNextSendWaitsForATick) {
  struct Case {
    uint64_t afterMs;
    std::vector<uint64_t> sends;
    bool takenAtReply;  // the receive tick had come first
  };
  const Case cases[] = {
      {50, {0, 600, 1200, 1800, 2400}, false},
      {299, {0, 600, 1200, 1800, 2400}, false},
      {301, {0, 600, 1200, 1800, 2400}, true},
      {700, {0, 900, 1800, 2700}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.afterMs);
    sent.clear();
    tookAtReply.clear();
    now = 0;
    script = [&c, this](size_t, const Bytes& request) -> std::optional<Reply> {
      Reply r = Module(request);
      r.afterMs = c.afterMs;
      return r;
    };
    Start();
    while (now < 2700) Tick();
    EXPECT_EQ(SendTimes(), c.sends);
    ASSERT_FALSE(tookAtReply.empty());
    for (bool taken : tookAtReply) EXPECT_EQ(taken, c.takenAtReply);
    EXPECT_EQ(counters.timeouts, 0u);
    EXPECT_EQ(cycle.phase(), PollPhase::ReadStatus);
    cycle.RequestStop();
    Tick();
  }
}

TEST_F(CycleTest, RelayCommandsGoFirstSwitchOnBeforeSwitchOff) {
  StartAndSettle();
  cycle.SetRelay(2, true);
  cycle.SetRelay(3, true);  // replaces relay 2's command
  cycle.SetRelay(1, false);
  EXPECT_EQ(cycle.pendingOnMask(), 4);
  EXPECT_EQ(cycle.pendingOffMask(), 1);
  EXPECT_EQ(cycle.model().relays[0], RelayLook::Off) << "the box shows the click";
  EXPECT_EQ(cycle.model().relays[2], RelayLook::On);
  Tick();
  EXPECT_EQ(Last(), (Request{1, 6, 29, 4}));
  EXPECT_EQ(cycle.phase(), PollPhase::SwitchOn);
  EXPECT_EQ(cycle.pendingOnMask(), 0);
  Tick();  // the echo
  EXPECT_EQ(cycle.phase(), PollPhase::ReadStatus);
  Tick();
  EXPECT_EQ(Last(), (Request{1, 6, 30, 1}));
  Tick();
  Tick();
  EXPECT_EQ(Last(), kStatusRead) << "only then a status read";
  Tick();
  EXPECT_EQ(cycle.model().relays, (std::array<RelayLook, 4>{RelayLook::Off, RelayLook::Off, RelayLook::On, RelayLook::Off}));
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_EQ(counters.received, 6u);
}

TEST_F(CycleTest, WhileACommandIsPendingStatusAnswersUpdateValuesButNotRelays) {
  StartAndSettle();
  registers[32] = 4242;
  Tick();  // the status read goes out
  cycle.SetRelay(2, true);  // clicked between send and answer
  Tick();
  EXPECT_EQ(cycle.model().values[0], "4242 ");
  EXPECT_EQ(cycle.model().relays[1], RelayLook::On) << "the module still says off";
  EXPECT_EQ(cycle.model().relays[0], RelayLook::On);
}

TEST_F(CycleTest, RelayClickDuringStartUpSkipsTheRulesRead) {
  Start();
  Tick();  // the header answer: the rules read is next
  cycle.SetRelay(1, true);
  Tick();
  EXPECT_EQ(Last(), (Request{1, 6, 29, 1}));
  Ticks(5);
  EXPECT_EQ(cycle.phase(), PollPhase::ReadStatus);
  for (const Sent& s : sent) EXPECT_NE(Parse(s.frame), kRulesRead);
  EXPECT_EQ(cycle.model().rules[0], DescribeRelayRule(65535, 0, 0));
}

TEST_F(CycleTest, SilenceCountsATimeOutAndStartsOverFromTheHeader) {
  StartAndSettle();  // at 1500
  samples.clear();
  silent = true;
  Ticks(4);  // 1800 sends the status read, 2100 owes its answer, 2400 and 2700 wait
  EXPECT_EQ(sent.back().at, 1800u);
  EXPECT_EQ(counters.timeouts, 0u);
  EXPECT_EQ(cycle.model().link, LinkLook::Answering);
  Tick();  // the time-out came at 2740; 3000 sends the header read
  EXPECT_EQ(counters.timeouts, 1u);
  EXPECT_EQ(Last(), kHeaderRead);
  EXPECT_TRUE(AllValues("- "));
  EXPECT_TRUE(AllRelays(RelayLook::Unknown)) << "not known to be off";
  EXPECT_EQ(cycle.model().link, LinkLook::NoAnswer);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].outcome, LinkOutcome::Timeout);
  EXPECT_EQ(samples[0].monoMs, 2740u);
  EXPECT_FALSE(samples[0].status.has_value()) << "a gap, never zeros";

  // A silent module: one header read and one time-out every 1.2 s.
  Ticks(8);  // to 5400
  std::vector<uint64_t> silentSends;
  for (const Sent& s : sent) {
    if (s.at < 1800) continue;
    silentSends.push_back(s.at);
    if (s.at > 1800) {
      EXPECT_EQ(Parse(s.frame), kHeaderRead);
    }
  }
  EXPECT_EQ(silentSends, (std::vector<uint64_t>{1800, 3000, 4200, 5400}));
  EXPECT_EQ(counters.timeouts, 3u);
  EXPECT_EQ(counters.received, 3u) << "received stands still";

  // The module answers again: header, rules, status.
  silent = false;
  while (cycle.model().values[0] == "- ") Tick();
  EXPECT_EQ(cycle.model().link, LinkLook::Answering);
  std::vector<Request> tail;
  for (size_t i = sent.size() - 3; i < sent.size(); ++i) tail.push_back(Parse(sent[i].frame));
  EXPECT_EQ(tail, (std::vector<Request>{kHeaderRead, kRulesRead, kStatusRead}));
}

// A status read that brings no values leaves none looking fresh, says on
// the link line what came, and is a gap in the samples; the same read goes
// out again.
TEST_F(CycleTest, StatusReadsThatBringNoValuesMarkThemNotCurrent) {
  Bytes badCrc = ReadAnswer(1, std::vector<uint16_t>(18, 7));
  badCrc.back() ^= 0xFF;
  Bytes cutOff = ReadAnswer(1, std::vector<uint16_t>(18, 7));
  cutOff.resize(20);
  struct Case {
    const char* name;
    Reply reply;
    bool counted;
    LinkLook look;
    LinkOutcome sampled;
  };
  const Case cases[] = {
      {"17 registers", Answered(ReadAnswer(1, std::vector<uint16_t>(17, 0x1111))), true, LinkLook::WrongSize,
       LinkOutcome::Rejected},
      {"16 registers", Answered(ReadAnswer(1, std::vector<uint16_t>(16, 0x1111))), true, LinkLook::WrongSize,
       LinkOutcome::Rejected},
      {"refused", Ended(LinkOutcome::Exception, {0x01, 0x83, 0x02, 0xC0, 0xF1}, 2), false, LinkLook::Exception,
       LinkOutcome::Exception},
      {"bad crc", Ended(LinkOutcome::BadCrc, badCrc), false, LinkLook::BadAnswer, LinkOutcome::BadCrc},
      {"another address", Ended(LinkOutcome::OtherAddress, ReadAnswer(2, std::vector<uint16_t>(18, 7))), false,
       LinkLook::BadAnswer, LinkOutcome::OtherAddress},
      {"cut off", Ended(LinkOutcome::Rejected, cutOff), false, LinkLook::BadAnswer, LinkOutcome::Rejected},
      {"a lone address byte", Ended(LinkOutcome::Rejected, {0x01}), false, LinkLook::BadAnswer, LinkOutcome::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAndSettle();
    samples.clear();
    const TrafficCounters was = counters;
    ReplyNextWith(c.reply);
    Ticks(2);
    EXPECT_EQ(counters.received, was.received + (c.counted ? 1 : 0));
    EXPECT_EQ(counters.timeouts, was.timeouts);
    EXPECT_TRUE(AllValues("- ")) << "an old value still looks fresh";
    EXPECT_TRUE(AllRelays(RelayLook::Unknown));
    EXPECT_EQ(cycle.model().link, c.look);
    EXPECT_EQ(cycle.phase(), PollPhase::ReadStatus);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].outcome, c.sampled);
    EXPECT_FALSE(samples[0].status.has_value());
    Tick();
    EXPECT_EQ(Last(), kStatusRead);
    Tick();
    EXPECT_EQ(cycle.model().values[0], "100 ") << "the next whole answer shows values again";
    EXPECT_EQ(cycle.model().link, LinkLook::Answering);
    cycle.RequestStop();
    Tick();
    script = nullptr;
  }
}

TEST_F(CycleTest, TheLinkLookNamesWhatCame) {
  StartAndSettle();
  ReplyNextWith(Answered(ReadAnswer(1, std::vector<uint16_t>(17, 0))));
  Ticks(2);
  EXPECT_EQ(cycle.model().registersGot, 17u);
  EXPECT_EQ(cycle.model().registersAsked, 18u);
  ReplyNextWith(Ended(LinkOutcome::Exception, {0x01, 0x83, 0x04, 0x40, 0xF3}, 4));
  Ticks(2);
  EXPECT_EQ(cycle.model().exceptionCode, 4);
  ReplyNextWith(Ended(LinkOutcome::OtherAddress, ReadAnswer(9, std::vector<uint16_t>(18, 0))));
  Ticks(2);
  EXPECT_EQ(cycle.model().lastBad, LinkOutcome::OtherAddress);
}

// A rules answer of the wrong size moves the cycle on, but no rule line
// takes its words.
TEST_F(CycleTest, RulesAnswerOfTheWrongSizeMovesOnWithoutTheRules) {
  script = [](size_t index, const Bytes&) -> std::optional<Reply> {
    if (index == 1) return Answered(ReadAnswer(1, std::vector<uint16_t>(15, 0x0202)));
    return std::nullopt;
  };
  Start();
  Ticks(3);
  EXPECT_EQ(counters.received, 2u);
  EXPECT_EQ(cycle.phase(), PollPhase::ReadStatus);
  EXPECT_EQ(cycle.model().link, LinkLook::WrongSize);
  EXPECT_EQ(cycle.model().registersAsked, 16u);
  EXPECT_EQ(rules.ruleWords[0], 65535u);
  EXPECT_EQ(cycle.model().rules[0], DescribeRelayRule(65535, 0, 0));
  Ticks(2);
  EXPECT_EQ(cycle.model().values[0], "100 ");
}

// A switch command is confirmed only by its own echo: a whole write answer
// with another value or register, or a corrupted echo, leaves the phase, and
// the next send writes the same register again with the used-up mask, 0.
TEST_F(CycleTest, AWriteAnswerThatIsNotTheEchoDoesNotConfirmTheCommand) {
  const Bytes echo = WriteRequest(1, reg::kSwitchOnMask, 2);
  Bytes otherValue(echo.begin(), echo.begin() + 6);
  otherValue[5] ^= 0x01;
  Bytes otherRegister(echo.begin(), echo.begin() + 6);
  otherRegister[3] ^= 0x01;
  Bytes corrupted = echo;
  corrupted[7] ^= 0x55;
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"another value", Answered(WithCrc(otherValue))},
      {"another register", Answered(WithCrc(otherRegister))},
      {"a corrupted echo", Ended(LinkOutcome::BadCrc, corrupted)},
      {"refused", Ended(LinkOutcome::Exception, {0x01, 0x86, 0x02, 0xC3, 0xA1}, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAndSettle();
    cycle.SetRelay(2, true);
    ReplyNextWith(c.reply);
    const uint32_t received = counters.received;
    Tick();
    ASSERT_EQ(Parse(sent.back().frame), (Request{1, 6, 29, 2}));
    Tick();
    EXPECT_EQ(counters.received, received) << "counted as the module's answer";
    EXPECT_EQ(cycle.phase(), PollPhase::SwitchOn) << "taken as done";
    Tick();
    EXPECT_EQ(Last(), (Request{1, 6, 29, 0}));
    Tick();  // its echo
    EXPECT_EQ(cycle.phase(), PollPhase::ReadStatus);
    cycle.RequestStop();
    Tick();
    script = nullptr;
  }
}

TEST_F(CycleTest, StopTakesTheNextTickAndSendsNothing) {
  StartAndSettle();
  Tick();  // a status read goes out
  const size_t writes = sent.size();
  cycle.RequestStop();
  EXPECT_TRUE(cycle.stopRequested());
  EXPECT_TRUE(cycle.sampling()) << "stopping, not stopped";
  Tick();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(sent.size(), writes);
  EXPECT_FALSE(cycle.sampling());
  EXPECT_FALSE(cycle.stopRequested());
  EXPECT_EQ(cycle.model().link, LinkLook::Idle);
  EXPECT_EQ(cycle.Next().kind, PollStep::Kind::None);
  // Idle, ticks and a late reply change nothing.
  const TrafficCounters was = counters;
  Ticks(4);
  EXPECT_FALSE(cycle.OnReply(Answered(ReadAnswer(1, std::vector<uint16_t>(18, 0))).result, now));
  EXPECT_EQ(sent.size(), writes);
  EXPECT_EQ(counters.received, was.received);
  EXPECT_EQ(cycle.model().values[0], "100 ");
  EXPECT_EQ(stops, 1);

  // Start again: counters from 0, the header read at once.
  Start();
  EXPECT_EQ(counters.sent, 1u);
  EXPECT_EQ(counters.received, 0u);
  EXPECT_EQ(cycle.tickCount(), 0);
  EXPECT_EQ(cycle.phase(), PollPhase::ReadHeader);
  EXPECT_EQ(Last(), kHeaderRead);
}

TEST_F(CycleTest, EveryRequestGoesToTheAddressTakenAtStart) {
  Start(5);
  EXPECT_EQ(cycle.line().address, 5u);
  EXPECT_EQ(cycle.line().baud, 19200u);
  Ticks(3);
  Advance(40);
  EXPECT_EQ(counters.timeouts, 1u) << "module 1 does not answer address 5";
  cycle.SetRelay(4, true);
  Ticks(8);
  ASSERT_GE(sent.size(), 3u);
  for (const Sent& s : sent) EXPECT_EQ(s.frame[0], 5u);
}

// Losing the line is not silence: nothing is counted, the values are
// marked not current, one gap is sampled, and the same port is reopened
// once a second, after which the cycle starts over from the header read.
TEST_F(CycleTest, ALostLineIsReopenedOnceASecondAndStartsOverFromTheHeader) {
  enum class How { SendFails, ReplySaysLost, FoundBetweenRequests };
  for (const How how : {How::SendFails, How::ReplySaysLost, How::FoundBetweenRequests}) {
    SCOPED_TRACE(static_cast<int>(how));
    StartAndSettle();
    samples.clear();
    reopenedAt.clear();
    const TrafficCounters was = counters;
    switch (how) {
      case How::SendFails:
        failSend = true;
        lostOnFail = true;
        Tick();
        break;
      case How::ReplySaysLost:
        ReplyNextWith(Ended(LinkOutcome::PortLost));
        Ticks(2);
        break;
      case How::FoundBetweenRequests:
        Tick();
        Tick();
        samples.clear();  // the status answer's
        cycle.OnLineLost(now);
        break;
    }
    const uint64_t lostAt = now;
    EXPECT_TRUE(cycle.lineLost());
    EXPECT_EQ(cycle.model().link, LinkLook::PortLost);
    EXPECT_TRUE(AllValues("- "));
    EXPECT_TRUE(AllRelays(RelayLook::Unknown));
    EXPECT_EQ(counters.timeouts, was.timeouts);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].outcome, LinkOutcome::PortLost);
    const size_t writes = sent.size();

    reopenAs = ReopenResult::Failed;
    Ticks(8);
    cycle.OnLineLost(now);  // still gone: no second gap
    EXPECT_EQ(reopenedAt, (std::vector<uint64_t>{lostAt + 1200, lostAt + 2400}));
    EXPECT_EQ(sent.size(), writes) << "nothing is written to a lost line";
    EXPECT_EQ(samples.size(), 1u);

    reopenAs = ReopenResult::Opened;
    Ticks(4);
    EXPECT_EQ(reopenedAt.back(), lostAt + 3600);
    EXPECT_FALSE(cycle.lineLost());
    ASSERT_EQ(sent.size(), writes + 1);
    EXPECT_EQ(sent.back().at, lostAt + 3600) << "the header read goes out with the reopening";
    EXPECT_EQ(Last(), kHeaderRead);
    EXPECT_EQ(cycle.model().link, LinkLook::Waiting);
    Ticks(5);
    EXPECT_EQ(cycle.model().values[0], "100 ");
    EXPECT_EQ(counters.timeouts, was.timeouts);
    cycle.RequestStop();
    Tick();
  }
}

// A remote line connects on a thread of its own: while it does, the cycle
// asks every tick whether it is done.
TEST_F(CycleTest, AReopeningUnderWayIsAskedAboutEveryTick) {
  StartAndSettle();
  failSend = true;
  Tick();
  const uint64_t lostAt = now;
  reopenAs = ReopenResult::Preparing;
  Ticks(6);
  EXPECT_EQ(reopenedAt, (std::vector<uint64_t>{lostAt + 1200, lostAt + 1500, lostAt + 1800}));
  reopenAs = ReopenResult::Opened;
  Tick();
  EXPECT_FALSE(cycle.lineLost());
  EXPECT_EQ(Last(), kHeaderRead);
}

// A send refused while the line is still there has no reply coming: its
// receive tick takes that as silence.
TEST_F(CycleTest, ASendRefusedWithoutALostLineIsSilence) {
  StartAndSettle();
  failSend = true;
  lostOnFail = false;
  Tick();
  EXPECT_FALSE(cycle.lineLost());
  Tick();
  EXPECT_EQ(counters.timeouts, 1u);
  EXPECT_EQ(cycle.phase(), PollPhase::ReadHeader);
  Tick();
  EXPECT_EQ(Last(), kHeaderRead);
}

}  // namespace
}  // namespace vx340
