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

namespace vx340 {
namespace {

using testing::Bytes;
using testing::ReadAnswer;
using testing::ReadRequest;

// A line whose answers arrive at scripted times after each write. The Nth
// write gets reactions[N]: pieces, each `delayMs` after the write. A delay
// of -1 makes the piece arrive inside Write() itself, before it returns.
class ScriptLine : public SerialLine {
 public:
  struct Piece {
    int delayMs;
    Bytes bytes;
  };
  uint64_t nowMs = 0;
  std::vector<std::vector<Piece>> reactions;
  std::vector<std::string> calls;
  std::vector<Bytes> written;
  // Land() looks only at the front, so a script must queue pieces in arrival order; one due
  // earlier than a piece already queued would wait behind it.
  std::deque<std::pair<uint64_t, Bytes>> coming;  // arrival time, bytes
  Bytes arrived;
  bool lostAtEnd = false;  // after what is coming, the line hangs up
  uint64_t lostAtMs = UINT64_MAX;

  OpenResult Open(int, uint32_t, int) override {
    OpenResult r;
    r.ok = true;
    return r;
  }
  void Close() override { calls.push_back("close"); }
  int Write(const uint8_t* b, size_t n) override {
    calls.push_back("write");
    if (nowMs >= lostAtMs) return EIO;
    written.emplace_back(b, b + n);
    const size_t index = written.size() - 1;
    if (index < reactions.size()) {
      for (const Piece& p : reactions[index]) {
        // Straight into `arrived`, past the clock: a receive purge made after the write would wipe
        // these bytes and lose the answer.
        if (p.delayMs < 0) {
          arrived.insert(arrived.end(), p.bytes.begin(), p.bytes.end());
        } else {
          coming.emplace_back(nowMs + static_cast<uint64_t>(p.delayMs), p.bytes);
        }
      }
    }
    return 0;
  }
  void Purge(PurgeSide side) override {
    calls.push_back(side == PurgeSide::Receive ? "purge rx" : "purge tx");
    // Bytes already due belong to the input being purged, so they land first. Pieces with a later
    // arrival time stay in `coming` and survive.
    Land();
    if (side == PurgeSide::Receive) arrived.clear();
  }
  size_t Read(uint8_t*, size_t, const ReadLimits&) override { return 0; }
  void Land() {
    while (!coming.empty() && coming.front().first <= nowMs) {
      arrived.insert(arrived.end(), coming.front().second.begin(), coming.front().second.end());
      coming.pop_front();
    }
  }
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override {
    Land();
    LineRead r;
    r.count = std::min(max, arrived.size());
    std::copy_n(arrived.begin(), r.count, buffer);
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<long>(r.count));
    // The loss shows only on an empty read, so bytes that came before the hang-up are handed out
    // first.
    if (r.count == 0 && nowMs >= lostAtMs) r.lostError = EIO;
    return r;
  }
  // Moves the clock instead of sleeping, to the earliest of the timeout, the next arrival and the
  // loss: with a piece due at 3, a wait of 940 from 0 stops at 3. Waiting data or a lost line
  // returns at once and leaves the time alone.
  void WaitReadable(int timeoutMs) override {
    Land();
    if (!arrived.empty() || nowMs >= lostAtMs) return;
    uint64_t until = nowMs + static_cast<uint64_t>(std::max(0, timeoutMs));
    if (!coming.empty()) until = std::min(until, coming.front().first);
    if (lostAtMs < until) until = lostAtMs;
    nowMs = until;
  }
};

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

// The event-loop driver is told what to watch and when to wake.
struct FakeWaker : LinkWaker {
  int fd = -1;
  // Starts at -2 because the engine passes -1 when it wants no wake-up; a field never set can then
  // be told apart.
  int wakeIn = -2;
  void Watch(int f) override { fd = f; }
  void WakeIn(int ms) override { wakeIn = ms; }
};

// WakeIn() takes a wait from now, unlike NextDeadline(). The two bytes at 3 replace the long wait
// by a gap of 10, so the unfinished answer is closed at 13.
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
  EXPECT_FALSE(engine.busy());
  EXPECT_EQ(waker.wakeIn, -1);
  // `waker` dies before the fixture's engine, so the engine must let go of it here.
  engine.SetWaker(nullptr);
}

}  // namespace
}  // namespace vx340
