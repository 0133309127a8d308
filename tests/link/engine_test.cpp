// The engine over a scripted line and a fake clock: the order of purge and
// write, answers that arrive early, late or in pieces, stray bytes, port
// loss, observers, and the blocking driver.
#include "link/engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "link/frame.h"
#include "modbus_frames.h"
#include "script_line.h"

namespace vx340 {
namespace {

using testing::Bytes;
using testing::ReadAnswer;
using testing::ReadRequest;
using testing::WriteRequest;
using testing::ScriptLine;

struct Recorder : LinkObserver {
  std::vector<LinkEvent> events;
  void OnLinkEvent(const LinkEvent& e) override { events.push_back(e); }
  size_t Count(LinkEvent::Kind kind) const {
    size_t n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
  }
};

// Engine and line share one clock, `line.nowMs`, so a blocking Transact() runs through its whole
// window without real waiting. The port is marked open by hand instead of through Open(). `engine`
// comes last because it is built on `port` and must be destroyed first.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    port.line = &line;
    port.isOpen = 1;
    engine.SetClock([this] { return line.nowMs; });
  }
  ScriptLine line;
  PortState port;
  LinkEngine engine{port};
};

const Bytes kRead = ReadRequest(1, 31, 2);
const Bytes kAnswer = ReadAnswer(1, {0x0102, 0x0304});

TEST_F(EngineTest, PurgesBeforeWritingSoAnAnswerThatBeatsTheWriteIsKept) {
  line.reactions = {{{-1, kAnswer}}};
  const TransactionResult r = engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.answer, kAnswer);
  EXPECT_EQ(line.calls, (std::vector<std::string>{"purge rx", "write"}));
}

// Two bytes come at 3 ms and the rest at 8. The pause of 5 ms must not end the answer, and the
// latency of 3 runs to the first byte, not the last. The empty second reaction uses up the full
// window.
TEST_F(EngineTest, AnswerInPiecesAndSilence) {
  line.reactions = {{{3, Bytes(kAnswer.begin(), kAnswer.begin() + 2)}, {8, Bytes(kAnswer.begin() + 2, kAnswer.end())}},
                    {}};
  TransactionResult r = engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.latencyMs, 3);
  const uint64_t before = line.nowMs;
  r = engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(r.outcome, LinkOutcome::Timeout);
  EXPECT_EQ(line.nowMs - before, 940u);
}

// The first request gives up at 940 and the clock moves to 960, past the arrival at 950. The
// second request therefore starts with old bytes waiting and must get only the answer due at 965.
TEST_F(EngineTest, LateAnswerIsNotTakenByTheNextRequest) {
  Recorder rec;
  engine.Attach(&rec);
  const Bytes second = ReadAnswer(1, {0xAAAA, 0xBBBB});
  // The first answer comes 950 ms late, after its transaction has ended.
  line.reactions = {{{950, kAnswer}}, {{5, second}}};
  TransactionResult r = engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(r.outcome, LinkOutcome::Timeout);
  line.nowMs += 20;  // the late answer lands between the two requests
  r = engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.answer, second);
  EXPECT_EQ(engine.strayBytes(), kAnswer.size()) << "read out and reported, not taken";
  EXPECT_EQ(rec.Count(LinkEvent::Kind::Stray), 1u);
}

// Begin() only starts the exchange; each Pump() handles what is due at the current time and
// returns. NextDeadline() is a point on the engine's clock, not a wait, and equals 940 because the
// request began at 0.
TEST_F(EngineTest, EventDrivenBeginAndPump) {
  line.reactions = {{{4, kAnswer}}};
  std::vector<LinkOutcome> outcomes;
  ASSERT_TRUE(engine.Begin(kRead, WindowPolicy(80), 80, [&](const TransactionResult& r) { outcomes.push_back(r.outcome); }));
  EXPECT_TRUE(engine.busy());
  EXPECT_FALSE(engine.Begin(kRead, WindowPolicy(80), 80, nullptr)) << "one transaction at a time";
  engine.Pump();
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(engine.NextDeadline(), 940u);
  line.nowMs = 4;
  engine.Pump();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], LinkOutcome::Answered);
  EXPECT_FALSE(engine.busy());
  EXPECT_EQ(line.written.size(), 1u);
}

// The engine must be idle before it runs the callback, or the nested Begin() would be refused as
// busy. The first answer is taken at 1; the second request, written at 1, is answered at 2.
TEST_F(EngineTest, CallbackMayBeginTheNextTransaction) {
  line.reactions = {{{1, kAnswer}}, {{1, kAnswer}}};
  int answered = 0;
  std::function<void(const TransactionResult&)> again = [&](const TransactionResult& r) {
    answered += r.outcome == LinkOutcome::Answered;
    if (answered < 2) engine.Begin(kRead, WindowPolicy(80), 80, again);
  };
  ASSERT_TRUE(engine.Begin(kRead, WindowPolicy(80), 80, again));
  for (int i = 0; i < 5; ++i) {
    line.nowMs += 1;
    engine.Pump();
  }
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(line.written.size(), 2u);
}

// Three bytes arrive at 2 and the line drops at 6, before the 10 ms gap after them could run out
// at 12. The loss must win over the partial answer.
TEST_F(EngineTest, PortLostMidAnswerEndsAsPortLostAndClosesThePort) {
  Recorder rec;
  engine.Attach(&rec);
  line.reactions = {{{2, Bytes(kAnswer.begin(), kAnswer.begin() + 3)}}};
  line.lostAtMs = 6;
  const TransactionResult r = engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(r.outcome, LinkOutcome::PortLost);
  EXPECT_EQ(r.lineError, EIO);
  EXPECT_TRUE(engine.portLost());
  EXPECT_EQ(port.isOpen, 0);
  EXPECT_EQ(rec.Count(LinkEvent::Kind::PortLost), 1u);
  // No request goes to a lost port, and nothing spins.
  EXPECT_FALSE(engine.Begin(kRead, WindowPolicy(80), 80, nullptr));
  EXPECT_EQ(engine.Transact(kRead, WindowPolicy(80), 80).outcome, LinkOutcome::PortLost);
  EXPECT_EQ(line.written.size(), 1u);
}

TEST_F(EngineTest, WriteToAVanishedDeviceIsPortLost) {
  line.lostAtMs = 0;
  const TransactionResult r = engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(r.outcome, LinkOutcome::PortLost);
  EXPECT_TRUE(engine.portLost());
}

// The answer due at 4 finds no transaction waiting, so the Pump() at 10 counts it as stray.
TEST_F(EngineTest, CancelDropsTheTransactionWithoutItsCallback) {
  line.reactions = {{{4, kAnswer}}};
  bool called = false;
  ASSERT_TRUE(engine.Begin(kRead, WindowPolicy(80), 80, [&](const TransactionResult&) { called = true; }));
  engine.Cancel();
  line.nowMs = 10;
  engine.Pump();
  EXPECT_FALSE(called);
  EXPECT_FALSE(engine.busy());
  EXPECT_EQ(engine.strayBytes(), kAnswer.size());
}

TEST_F(EngineTest, InterruptedBlockingTransactionEndsAtOnce) {
  const TransactionResult r = engine.Transact(kRead, WindowPolicy(80), 80, [] { return true; });
  EXPECT_EQ(r.outcome, LinkOutcome::Cancelled);
  EXPECT_FALSE(engine.busy());
}

// The first exchange runs from 0 to 7 and the second from there to 947, so `events[2]` is the
// second request. After Detach() a third transaction adds nothing.
TEST_F(EngineTest, ObserversSeeRequestAnswerAndOutcomeInOrder) {
  Recorder rec;
  engine.Attach(&rec);
  line.reactions = {{{7, kAnswer}}, {}};
  engine.Transact(kRead, WindowPolicy(80), 80);
  engine.Transact(kRead, WindowPolicy(80), 80);
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[0].kind, LinkEvent::Kind::Request);
  EXPECT_EQ(rec.events[0].bytes, kRead);
  EXPECT_EQ(rec.events[1].kind, LinkEvent::Kind::Answer);
  EXPECT_EQ(rec.events[1].bytes, kAnswer);
  EXPECT_EQ(rec.events[1].request, kRead);
  EXPECT_EQ(rec.events[1].latencyMs, 7);
  EXPECT_EQ(rec.events[1].timeMs, 7u);
  EXPECT_EQ(rec.events[3].outcome, LinkOutcome::Timeout);
  EXPECT_EQ(rec.events[3].timeMs, 7u + 940u);
  engine.Detach(&rec);
  engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(rec.events.size(), 4u);
}

// Answers that come after their request's time-out, at 9600 baud 8N1: a
// request and 3.5 characters take 11.98 ms on the wire, so a frame whose
// first byte comes 10 ms or less after the next write cannot be that
// request's answer.
struct LateCase {
  std::string name;
  TimeoutPolicy policy;
  std::vector<Bytes> requests;
  std::vector<std::vector<ScriptLine::Piece>> reactions;
  std::vector<LinkOutcome> outcomes;  // one per request
  Bytes lastAnswer;                   // what the last request took
  uint64_t late = 0;
  int maxLatenessMs = -1;
  int listenBeforeLastMs = 0;  // the client listens to the line before the last request
};

class LateAnswers : public EngineTest, public ::testing::WithParamInterface<LateCase> {};

const Bytes kOther = ReadAnswer(1, {0xAAAA, 0xBBBB});
const Bytes kWrite = WriteRequest(1, 29, 2);

TEST_P(LateAnswers, AreNeverTakenByTheNextRequestWhereTheWireTells) {
  const LateCase& c = GetParam();
  port.baud = 9600;
  port.parityIndex = 0;
  Recorder rec;
  engine.Attach(&rec);
  line.reactions = c.reactions;
  TransactionResult r;
  for (size_t i = 0; i < c.requests.size(); ++i) {
    if (i + 1 == c.requests.size()) engine.Listen(c.listenBeforeLastMs);
    r = engine.Transact(c.requests[i], c.policy, 256);
    EXPECT_EQ(OutcomeName(r.outcome), std::string(OutcomeName(c.outcomes[i]))) << "request " << i << ": " << r.detail;
  }
  EXPECT_EQ(r.answer, c.lastAnswer);
  EXPECT_EQ(engine.lateAnswers(), c.late);
  EXPECT_EQ(engine.maxLatenessMs(), c.maxLatenessMs);
  size_t lateEvents = 0;
  for (const auto& e : rec.events) {
    if (e.kind != LinkEvent::Kind::Stray || !e.late) continue;
    ++lateEvents;
    EXPECT_GE(e.latenessMs, 0);
    EXPECT_LE(e.latenessMs, c.maxLatenessMs);
  }
  EXPECT_EQ(lateEvents, c.late) << "observers are told of each late answer";
}

const TimeoutPolicy kWindow = WindowPolicy(80);
const TimeoutPolicy kClient = ClientPolicy(9600, 0, 9);

INSTANTIATE_TEST_SUITE_P(
    Engine, LateAnswers,
    ::testing::Values(
        // Lands between the two requests: read out before the next write.
        LateCase{"before_the_next_write", kWindow, {kRead, kRead}, {{{950, kAnswer}}, {{12, kOther}}},
                 {LinkOutcome::Timeout, LinkOutcome::Answered}, kOther, 1, 950, 20},
        // 5 ms after the next write: still on the wire then. The second
        // request waits on for its own answer.
        LateCase{"inside_the_next_requests_wire_time", kWindow, {kRead, kRead}, {{{945, kAnswer}}, {{30, kOther}}},
                 {LinkOutcome::Timeout, LinkOutcome::Answered}, kOther, 1, 945},
        LateCase{"client_policy_too", kClient, {kRead, kRead}, {{{kClient.totalMs + 3, kAnswer}}, {{40, kOther}}},
                 {LinkOutcome::Timeout, LinkOutcome::Answered}, kOther, 1, kClient.totalMs + 3},
        // Nothing else comes: the second request times out, never takes it.
        LateCase{"and_nothing_after_it", kWindow, {kRead, kRead}, {{{945, kAnswer}}, {}},
                 {LinkOutcome::Timeout, LinkOutcome::Timeout}, {}, 1, 945},
        // The echo of a relay command that timed out is no answer to the read.
        LateCase{"echo_of_a_write", kWindow, {kWrite, kRead}, {{{942, kWrite}}, {{20, kAnswer}}},
                 {LinkOutcome::Timeout, LinkOutcome::Answered}, kAnswer, 1, 942},
        // 11 ms after the write is outside the bound: a genuine answer.
        LateCase{"genuine_just_outside_the_bound", kWindow, {kRead, kRead}, {{}, {{11, kOther}}},
                 {LinkOutcome::Timeout, LinkOutcome::Answered}, kOther, 0, -1},
        // Early, but from another address: no answer to the owed request.
        LateCase{"early_from_another_address", kWindow, {kRead, kRead}, {{}, {{3, ReadAnswer(2, {1, 2})}}},
                 {LinkOutcome::Timeout, LinkOutcome::OtherAddress}, ReadAnswer(2, {1, 2}), 0, -1},
        // After an answered request nothing is owed: no bound.
        LateCase{"nothing_owed", kWindow, {kRead, kRead}, {{{5, kAnswer}}, {{5, kOther}}},
                 {LinkOutcome::Answered, LinkOutcome::Answered}, kOther, 0, -1},
        // A peer that answered sooner than the wire allows has shown the
        // line keeps no wire time: after that nothing is set aside.
        LateCase{"line_faster_than_its_wire", kWindow, {kRead, kRead, kRead}, {{{1, kAnswer}}, {}, {{1, kOther}}},
                 {LinkOutcome::Answered, LinkOutcome::Timeout, LinkOutcome::Answered}, kOther, 0, -1},
        // An early frame set aside, then silence: the next request takes an
        // early answer again, so a peer faster than the wire cannot be shut
        // out for ever.
        LateCase{"no_second_drop_in_a_row", kWindow, {kRead, kRead, kRead}, {{}, {{2, kAnswer}}, {{2, kOther}}},
                 {LinkOutcome::Timeout, LinkOutcome::Timeout, LinkOutcome::Answered}, kOther, 1, 942},
        // ...but the early answer taken then does not make the line count as
        // faster than its wire: after the next time-out the bound holds again.
        LateCase{"bound_holds_after_the_second_drop",
                 kWindow,
                 {kRead, kRead, kRead, kRead, kRead},
                 {{}, {{2, kAnswer}}, {{2, kOther}}, {}, {{3, kAnswer}}},
                 {LinkOutcome::Timeout, LinkOutcome::Timeout, LinkOutcome::Answered, LinkOutcome::Timeout,
                  LinkOutcome::Timeout},
                 {},
                 2,
                 943}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, LateAnswersAreMeasuredFromTheirOwnRequest) {
  port.baud = 9600;
  // Requests that time out; two answers come, 950 and 1200 ms late, while
  // the client listens between requests.
  line.reactions = {{{950, kAnswer}}, {}, {{1200, kAnswer}}, {}};
  engine.Transact(kRead, WindowPolicy(80), 80);
  engine.Listen(100);
  engine.Transact(kRead, WindowPolicy(80), 80);
  engine.Transact(kRead, WindowPolicy(80), 80);
  engine.Listen(300);
  EXPECT_FALSE(engine.owesAnswer()) << "its answer came, late";
  engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(engine.lateAnswers(), 2u);
  EXPECT_EQ(engine.lastLatenessMs(), 1200);
  EXPECT_EQ(engine.maxLatenessMs(), 1200);
}

TEST_F(EngineTest, NoLateBoundWhereTheLineKeepsNoWireTime) {
  // A rate not known (baud 0): the wire cannot tell, the early frame is taken.
  line.reactions = {{}, {{3, kAnswer}}};
  engine.Transact(kRead, WindowPolicy(80), 80);
  const TransactionResult r = engine.Transact(kRead, WindowPolicy(80), 80);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(engine.lateAnswers(), 0u);
}

// The event-loop driver is told what to watch and when to wake.
// A line that hears its own requests (an RS-485 adapter), at 9600 baud 8N1:
// the request is on the wire for 8.3 ms, the echo comes back within it.
struct EchoStep {
  Bytes request;
  std::vector<ScriptLine::Piece> reaction;
  LinkOutcome outcome;
  int latencyMs;  // -1: no answer
};

struct EchoEngineCase {
  std::string name;
  EchoMode mode;
  bool wireTime;
  std::vector<EchoStep> steps;
  bool learned;   // lineEchoes() at the end
  size_t echoes;  // reported to observers as the line's echo
};

class EchoingLine : public EngineTest, public ::testing::WithParamInterface<EchoEngineCase> {};

const Bytes kWrite5 = WriteRequest(1, 100, 5);

TEST_P(EchoingLine, ConfirmsAWriteOnlyByTheModulesAnswer) {
  const EchoEngineCase& c = GetParam();
  port.baud = 9600;
  port.echo = c.mode;
  line.wireTime = c.wireTime;
  Recorder recorder;
  engine.Attach(&recorder);
  for (const EchoStep& s : c.steps) line.reactions.push_back(s.reaction);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const EchoStep& s = c.steps[i];
    const TransactionResult r = engine.Transact(s.request, ClientPolicy(9600, 0, 8), 80);
    EXPECT_EQ(OutcomeName(r.outcome), std::string(OutcomeName(s.outcome))) << "step " << i << ": " << r.detail;
    EXPECT_EQ(r.latencyMs, s.latencyMs) << "step " << i;
    line.nowMs += 1000;
  }
  EXPECT_EQ(engine.lineEchoes(), c.learned);
  // An echo is never a late answer to the request before.
  EXPECT_EQ(engine.lateAnswers(), 0u);
  size_t echoes = 0;
  for (const LinkEvent& e : recorder.events) echoes += e.kind == LinkEvent::Kind::Stray && e.echo;
  EXPECT_EQ(echoes, c.echoes);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EchoingLine,
    ::testing::Values(
        // A silent module between two live answers: the echo alone is a time-out.
        EchoEngineCase{"auto_by_its_timing",
                       EchoMode::Auto,
                       true,
                       {{kWrite5, {{1, kWrite5}, {20, kWrite5}}, LinkOutcome::Answered, 20},
                        {kWrite5, {{1, kWrite5}}, LinkOutcome::Timeout, -1},
                        {kWrite5, {{1, kWrite5}, {20, kWrite5}}, LinkOutcome::Answered, 20},
                        {kRead, {{1, kRead}, {30, kAnswer}}, LinkOutcome::Answered, 30}},
                       true, 4},
        // No wire time to go by: a write's lone copy cannot be told from its
        // answer until a read has shown the echo; from then on it is expected.
        EchoEngineCase{"auto_learns_from_a_read",
                       EchoMode::Auto,
                       false,
                       {{kWrite5, {{0, kWrite5}}, LinkOutcome::Answered, 0},
                        {kRead, {{0, kRead}, {5, kAnswer}}, LinkOutcome::Answered, 5},
                        {kWrite5, {{0, kWrite5}, {5, kWrite5}}, LinkOutcome::Answered, 5},
                        {kWrite5, {{0, kWrite5}}, LinkOutcome::Timeout, -1}},
                       true, 3},
        EchoEngineCase{"auto_on_a_line_without_echo",
                       EchoMode::Auto,
                       true,
                       {{kWrite5, {{14, kWrite5}}, LinkOutcome::Answered, 14},
                        {kRead, {{14, kAnswer}}, LinkOutcome::Answered, 14}},
                       false, 0},
        EchoEngineCase{"on_without_wire_time",
                       EchoMode::On,
                       false,
                       {{kWrite5, {{0, kWrite5}, {5, kWrite5}}, LinkOutcome::Answered, 5},
                        {kWrite5, {{0, kWrite5}}, LinkOutcome::Timeout, -1}},
                       false, 2},
        // Off: the line is said not to echo, so its echo is taken as before.
        EchoEngineCase{"off_takes_the_first_copy",
                       EchoMode::Off,
                       true,
                       {{kWrite5, {{1, kWrite5}, {20, kWrite5}}, LinkOutcome::Answered, 1}},
                       false, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, OpeningTheLineForgetsItsEcho) {
  line.wireTime = false;
  port.baud = 9600;
  line.reactions = {{{0, kRead}, {5, kAnswer}}, {{0, kWrite5}}};
  EXPECT_EQ(engine.Transact(kRead, ClientPolicy(9600, 0, kAnswer.size()), 80).outcome, LinkOutcome::Answered);
  EXPECT_TRUE(engine.lineEchoes());
  ASSERT_TRUE(engine.OpenLine(0, 9600, 0).ok);
  EXPECT_FALSE(engine.lineEchoes());
  // Another device now: its write answer is taken as before.
  EXPECT_TRUE(engine.Transact(kWrite5, ClientPolicy(9600, 0, 8), 80).accepted());
}

// The event-loop driver is told what to watch and when to wake.
struct FakeWaker : LinkWaker {
  int fd = -1;
  // Starts at -2 because the engine passes -1 when it wants no wake-up; a field never set can then
  // be told apart.
  int wakeIn = -2;
  void Watch(int f) override { fd = f; }
  void WakeIn(int ms) override { wakeIn = ms; }
};

TEST_F(EngineTest, WakerIsAskedForTheNextDeadline) {
  FakeWaker waker;
  engine.SetWaker(&waker);
  line.reactions = {{{3, Bytes{1, 3}}}};
  ASSERT_TRUE(engine.Begin(kRead, WindowPolicy(80), 80, nullptr));
  EXPECT_EQ(waker.wakeIn, 940);
  line.nowMs = 3;
  engine.Pump();
  EXPECT_EQ(waker.wakeIn, 10) << "the gap after the last byte";
  line.nowMs = 13;
  engine.Pump();
  EXPECT_TRUE(engine.busy()) << "the start of our answer waits for the rest";
  EXPECT_EQ(waker.wakeIn, 927) << "the total";
  line.nowMs = 940;
  engine.Pump();
  EXPECT_FALSE(engine.busy());
  EXPECT_EQ(waker.wakeIn, -1);
  engine.SetWaker(nullptr);
}

// An answer that a USB adapter or a device server delivers in pieces, on the
// event loop as the windows run it: taken whole, and observers see it whole
// with the pause it came with.
TEST_F(EngineTest, AnswerInPiecesWithPausesIsTakenWholeOnTheEventLoop) {
  FakeWaker waker;
  engine.SetWaker(&waker);
  Recorder rec;
  engine.Attach(&rec);
  const Bytes status = ReadAnswer(1, std::vector<uint16_t>(18, 0x0102));
  const auto piece = [&status](size_t from, size_t to) {
    return Bytes(status.begin() + static_cast<std::ptrdiff_t>(from), status.begin() + static_cast<std::ptrdiff_t>(to));
  };
  line.reactions = {{{5, piece(0, 16)}, {35, piece(16, 32)}, {65, piece(32, 41)}}};
  std::vector<TransactionResult> results;
  ASSERT_TRUE(engine.Begin(ReadRequest(1, 31, 18), WindowPolicy(80), 80,
                           [&](const TransactionResult& r) { results.push_back(r); }));
  // The driver wakes at each piece and at each deadline, as the waker asks.
  for (uint64_t t : {5u, 15u, 35u, 45u, 65u}) {
    line.nowMs = t;
    engine.Pump();
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].accepted()) << results[0].detail;
  EXPECT_EQ(results[0].answer, status);
  EXPECT_EQ(results[0].endMs, 65u);
  ASSERT_EQ(rec.Count(LinkEvent::Kind::Answer), 1u);
  EXPECT_EQ(rec.events.back().bytes, status);
  EXPECT_EQ(rec.events.back().pauseMs, 30);
  EXPECT_EQ(rec.Count(LinkEvent::Kind::Stray), 0u);
  engine.Detach(&rec);
  engine.SetWaker(nullptr);
}

}  // namespace
}  // namespace vx340
