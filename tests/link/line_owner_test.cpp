// The line owner over the engine, on a scripted line and a fake clock:
// which request goes out when, and what each reply says.
#include "link/line_owner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "link/port.h"
#include "modbus_frames.h"
#include "script_line.h"

namespace vx340 {
namespace {

using testing::Bytes;
using testing::ReadAnswer;
using testing::ReadRequest;
using testing::ScriptLine;
using testing::WriteRequest;

constexpr auto kPoll = RequestPriority::Poll;
constexpr auto kCommand = RequestPriority::Command;

struct Submission {
  uint64_t atMs;
  Bytes request;
  RequestPriority priority;
};

struct Cancellation {
  uint64_t atMs;
  // Index into the submissions. Cancellations run before submissions within the same millisecond,
  // so atMs must be later than that submission's own; its reply does not exist before then.
  size_t submission;
  bool dropped;  // what Cancel returns
};

struct OwnerCase {
  std::string name;
  std::vector<Submission> submissions;
  // The Nth request written gets reactions[N].
  std::vector<std::vector<ScriptLine::Piece>> reactions;
  // Also fixes how many requests go out: a submission missing here must never be written.
  std::vector<size_t> wireOrder;     // submissions, in the order they were written
  std::vector<std::string> outcomes;  // per submission, by the request-aware rule
  std::vector<bool> accepted;
  std::vector<Cancellation> cancels = {};
  // The time from which the scripted line fails writes and reads; the default means it never goes.
  uint64_t lostAtMs = UINT64_MAX;
  std::vector<Bytes> answers = {};  // per submission, where given: the bytes taken
};

class LineOwnerScripts : public ::testing::TestWithParam<OwnerCase> {
 protected:
  // The port is marked open by hand, without an Open, and the engine takes its time from the
  // scripted line. Nothing here runs on real time: a time-out passes as soon as the test moves
  // nowMs.
  LineOwnerScripts() {
    port.line = &line;
    port.isOpen = 1;
    port.baud = 9600;
    engine.SetClock([this] { return line.nowMs; });
  }
  ScriptLine line;
  PortState port;
  LinkEngine engine{port};
  LineOwner owner{engine};
};

TEST_P(LineOwnerScripts, RepliesFollowTheScript) {
  const OwnerCase& c = GetParam();
  line.reactions = c.reactions;
  line.lostAtMs = c.lostAtMs;
  std::vector<ReplyPtr> replies(c.submissions.size());
  std::vector<int> calledBack(c.submissions.size(), 0);
  std::vector<bool> dropped;
  // One step per millisecond, each in the order cancel, submit, pump. Time runs on to 4000 so that
  // the longest script, with a time-out in it, is finished before the checks.
  for (uint64_t t = 0; t <= 4000; ++t) {
    line.nowMs = t;
    for (const Cancellation& x : c.cancels) {
      if (x.atMs == t) dropped.push_back(owner.Cancel(replies[x.submission]));
    }
    for (size_t i = 0; i < c.submissions.size(); ++i) {
      if (c.submissions[i].atMs != t) continue;
      LineRequest r;
      r.bytes = c.submissions[i].request;
      r.policy = WindowPolicy(80);
      r.maxBytes = 80;
      r.priority = c.submissions[i].priority;
      // Holds the counter by reference and the index by value, since `i` moves on while the
      // callback is still waiting for its reply.
      r.done = [&calledBack, i](const LineReply& reply) {
        EXPECT_TRUE(reply.finished());
        ++calledBack[i];
      };
      replies[i] = owner.Submit(std::move(r));
    }
    owner.Pump();
  }
  std::vector<Bytes> expectedWire;
  for (size_t i : c.wireOrder) expectedWire.push_back(c.submissions[i].request);
  // Compares contents, order and number in one go: an extra, missing or swapped request fails
  // here.
  EXPECT_EQ(line.written, expectedWire);
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE("submission " + std::to_string(i));
    ASSERT_TRUE(replies[i]->finished());
    EXPECT_EQ(calledBack[i], 1) << "one reply, called back once";
    EXPECT_EQ(OutcomeName(replies[i]->outcome()), c.outcomes[i]) << replies[i]->result().detail;
    EXPECT_EQ(replies[i]->accepted(), c.accepted[i]);
    if (i < c.answers.size() && !c.answers[i].empty()) {
      EXPECT_EQ(replies[i]->result().answer, c.answers[i]);
    }
  }
  // The results were gathered as time passed and these come in table order, so a case must list
  // its cancellations by time.
  std::vector<bool> expectedDropped;
  for (const Cancellation& x : c.cancels) expectedDropped.push_back(x.dropped);
  EXPECT_EQ(dropped, expectedDropped);
  EXPECT_FALSE(owner.busy());
  EXPECT_EQ(owner.queued(), 0u);
}

// The three reads and their answers have the same size, so an answer to one would fit another; the
// differing values show which answer was really taken. A write is answered by its own echo, which
// is why kOn and kOff also serve as answers below.
const Bytes kStatus = ReadRequest(1, 31, 2);
const Bytes kRules = ReadRequest(1, 82, 2);
const Bytes kHeader = ReadRequest(1, 0, 2);
const Bytes kOn = WriteRequest(1, 29, 1);
const Bytes kOff = WriteRequest(1, 30, 1);
const Bytes kStatusAnswer = ReadAnswer(1, {0x0102, 0x0304});
const Bytes kRulesAnswer = ReadAnswer(1, {0x0506, 0x0708});
const Bytes kHeaderAnswer = ReadAnswer(1, {0x0909, 0x0A0A});

// Reactions follow the order on the wire, not the order of submission. In the first case kStatus
// goes out at 0 and is answered at 20; kRules waits from 1 and kOn from 2, yet kOn is written
// next, so the wire order is 0, 2, 1 and the second reaction is kOn's echo. In the cancel case,
// submission 1 is dropped at 5 while submission 0 is on the line and stays; the second try on
// submission 1 at 30 returns false, because its reply has already ended.
INSTANTIATE_TEST_SUITE_P(
    LineOwner, LineOwnerScripts,
    ::testing::Values(
        // A command submitted while a poll is on the line goes next, before
        // the polls queued earlier.
        OwnerCase{"command_before_queued_polls",
                  {{0, kStatus, kPoll}, {1, kRules, kPoll}, {2, kOn, kCommand}},
                  {{{20, kStatusAnswer}}, {{20, kOn}}, {{20, kRulesAnswer}}},
                  {0, 2, 1},
                  {"answered", "answered", "answered"},
                  {true, true, true}},
        // Within a priority, first come first served.
        OwnerCase{"same_priority_in_order",
                  {{0, kStatus, kPoll}, {0, kRules, kPoll}, {0, kHeader, kPoll}, {1, kOn, kCommand}, {1, kOff, kCommand}},
                  {{{5, kStatusAnswer}}, {{5, kOn}}, {{5, kOff}}, {{5, kRulesAnswer}}, {{5, kHeaderAnswer}}},
                  {0, 3, 4, 1, 2},
                  {"answered", "answered", "answered", "answered", "answered"},
                  {true, true, true, true, true}},
        // A sound write answer that is not the echo of its request, and a
        // read of the wrong size: rejected, the values not taken.
        OwnerCase{"echo_of_another_value",
                  {{0, kOn, kCommand}, {0, kStatus, kPoll}},
                  {{{6, WriteRequest(1, 29, 2)}}, {{6, kStatusAnswer}}},
                  {0, 1},
                  {"rejected", "answered"},
                  {false, true}},
        OwnerCase{"read_of_the_wrong_size",
                  {{0, kStatus, kPoll}},
                  {{{6, ReadAnswer(1, {7})}}},
                  {0},
                  {"rejected"},
                  {false}},
        // The first poll's answer comes 945 ms after it, 5 ms after the
        // second poll went out: set aside, the second waits for its own.
        OwnerCase{"late_answer_not_taken_by_the_next_request",
                  {{0, kStatus, kPoll}, {0, kStatus, kPoll}},
                  {{{945, kStatusAnswer}}, {{30, kRulesAnswer}}},
                  {0, 1},
                  {"time-out", "answered"},
                  {false, true},
                  {},
                  UINT64_MAX,
                  {{}, kRulesAnswer}},
        // The device goes mid-answer: that reply is a lost port, and the
        // queued one ends so too without a byte written.
        OwnerCase{"loss_mid_answer",
                  {{0, kStatus, kPoll}, {0, kRules, kPoll}},
                  {{{2, Bytes(kStatusAnswer.begin(), kStatusAnswer.begin() + 3)}}},
                  {0},
                  {"port lost", "port lost"},
                  {false, false},
                  {},
                  6},
        // A queued request is dropped; the one on the line cannot be.
        OwnerCase{"cancel",
                  {{0, kStatus, kPoll}, {0, kRules, kPoll}, {0, kHeader, kPoll}},
                  {{{20, kStatusAnswer}}, {{20, kHeaderAnswer}}},
                  {0, 2},
                  {"answered", "cancelled", "answered"},
                  {true, false, true},
                  {{5, 1, true}, {5, 0, false}, {30, 1, false}}}),
    [](const auto& info) { return info.param.name; });

class LineOwnerTest : public ::testing::Test {
 protected:
  LineOwnerTest() {
    port.line = &line;
    port.isOpen = 1;
    port.baud = 9600;
    engine.SetClock([this] { return line.nowMs; });
  }
  // Same policy and size limit as in the scripted cases, so a test names only what it varies: the
  // request, its priority and the callback.
  ReplyPtr Submit(const Bytes& request, RequestPriority priority = kPoll, std::function<void(const LineReply&)> done = {}) {
    LineRequest r;
    r.bytes = request;
    r.policy = WindowPolicy(80);
    r.maxBytes = 80;
    r.priority = priority;
    r.done = std::move(done);
    return owner.Submit(std::move(r));
  }
  // Moves the clock first and pumps after, one millisecond at a time, so a reaction due at 50 is
  // seen in the step that reaches 50 and not in a later one.
  void RunFor(uint64_t ms) {
    for (uint64_t end = line.nowMs + ms; line.nowMs < end;) {
      ++line.nowMs;
      owner.Pump();
    }
  }
  ScriptLine line;
  PortState port;
  LinkEngine engine{port};
  LineOwner owner{engine};
};

TEST_F(LineOwnerTest, CancelAllEndsTheRequestOnTheLineAndTheQueue) {
  line.reactions = {{{50, kStatusAnswer}}};
  int called = 0;
  const ReplyPtr first = Submit(kStatus, kPoll, [&](const LineReply&) { ++called; });
  const ReplyPtr second = Submit(kRules, kPoll, [&](const LineReply&) { ++called; });
  // Stops at 10, well before the scripted answer at 50: the first request is still on the line and
  // the second still queued when both are cancelled.
  RunFor(10);
  owner.CancelAll();
  EXPECT_EQ(first->outcome(), LinkOutcome::Cancelled);
  EXPECT_EQ(second->outcome(), LinkOutcome::Cancelled);
  EXPECT_EQ(called, 2);
  EXPECT_FALSE(engine.busy());
  RunFor(100);
  EXPECT_EQ(line.written.size(), 1u) << "nothing more goes out";
  // The cancelled request was already written, so its answer still comes at 50. It must be counted
  // as stray bytes and not be given to anyone.
  EXPECT_EQ(engine.strayBytes(), kStatusAnswer.size()) << "the answer that came after is nobody's";
}

TEST_F(LineOwnerTest, CallbackMaySubmitTheNextRequest) {
  // The poll cycle's shape: each reply asks for the next read.
  line.reactions = {{{8, kStatusAnswer}}, {{8, kStatusAnswer}}, {{8, kStatusAnswer}}};
  int answered = 0;
  // The callback submits itself again from inside the call, so the owner must be ready to take a
  // request while it is still delivering a reply. It captures itself by reference and has to live
  // until RunFor is done.
  std::function<void(const LineReply&)> next = [&](const LineReply& reply) {
    answered += reply.accepted();
    if (answered < 3) Submit(kStatus, kPoll, next);
  };
  Submit(kStatus, kPoll, next);
  RunFor(100);
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(line.written.size(), 3u);
}

TEST_F(LineOwnerTest, OpenCancelsWhatIsQueuedAndClearsTheLostMark) {
  // Two bytes arrive at 2 and the line goes at 5, so the loss falls in the middle of an answer.
  line.reactions = {{{2, Bytes{1, 3}}}};
  line.lostAtMs = 5;
  const ReplyPtr lost = Submit(kStatus);
  RunFor(10);
  EXPECT_EQ(lost->outcome(), LinkOutcome::PortLost);
  EXPECT_TRUE(engine.portLost());
  // The reply is already finished when Submit returns, with no pump in between.
  EXPECT_EQ(Submit(kStatus)->outcome(), LinkOutcome::PortLost) << "nothing is written to a lost port";
  line.lostAtMs = UINT64_MAX;
  line.reactions.resize(3);
  // Index 1 belongs to the next write that succeeds: the submission to the lost port wrote nothing
  // and used up no reaction. The line must also be brought back before Open, or the new request
  // would be lost as well.
  line.reactions[1] = {{4, kStatusAnswer}};
  ASSERT_TRUE(owner.Open(0, 9600, 0).ok);
  EXPECT_FALSE(engine.portLost());
  const ReplyPtr again = Submit(kStatus);
  RunFor(10);
  EXPECT_TRUE(again->accepted());
  EXPECT_EQ(line.written.size(), 2u);
}

TEST_F(LineOwnerTest, SubmittedToAnIdleLineGoesOutAtOnce) {
  const ReplyPtr reply = Submit(kStatus);
  // No pump has run yet: Submit itself puts the request on an idle line. The command that follows
  // has to queue, since its priority does not interrupt a request already out.
  EXPECT_EQ(reply->state(), LineReply::State::OnTheLine);
  EXPECT_EQ(line.written.size(), 1u);
  const ReplyPtr queued = Submit(kOn, kCommand);
  EXPECT_EQ(queued->state(), LineReply::State::Queued);
  EXPECT_EQ(owner.queued(), 1u);
  EXPECT_TRUE(owner.busy());
}

// The step machines' way: a request that cannot go out is a send failure
// they handle themselves, with no callback behind their back.
TEST_F(LineOwnerTest, SendOnAClosedPortFailsWithoutItsCallback) {
  port.isOpen = 0;
  int called = 0;
  LineRequest r{kStatus, WindowPolicy(80), 80, kPoll, [&](const LineReply&) { ++called; }};
  // The return value is the one report of this failure; a callback on top would have the caller
  // handle it twice.
  EXPECT_FALSE(owner.Send(std::move(r)));
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(line.written.empty());
  port.isOpen = 1;
  line.reactions = {{{8, kStatusAnswer}}};
  EXPECT_TRUE(owner.Send({kStatus, WindowPolicy(80), 80, kPoll, [&](const LineReply& reply) {
                            // Adds 1 for an accepted reply and 100 for any other, so a final count
                            // of 1 proves a single call and a good answer at once.
                            called += reply.accepted() ? 1 : 100;
                          }}));
  RunFor(50);
  EXPECT_EQ(called, 1) << "a request that went out is called back once, with its answer";
}

TEST_F(LineOwnerTest, DropCallsNobodyBack) {
  line.reactions = {{{50, kStatusAnswer}}};
  int called = 0;
  Submit(kStatus, kPoll, [&](const LineReply&) { ++called; });
  Submit(kRules, kPoll, [&](const LineReply&) { ++called; });
  // The first request is on the line and the second queued. Both are forgotten without a callback,
  // unlike CancelAll, and the answer that arrives at 50 wakes nobody.
  owner.Drop();
  RunFor(100);
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(owner.idle());
  EXPECT_EQ(line.written.size(), 1u);
}

// The client's blocking way through the same owner and the same rule.
TEST_F(LineOwnerTest, TransactRunsOneRequestToItsEndAndJudgesIt) {
  // The first answer is a sound write reply carrying the value 2 where 1 was sent; the second is
  // the true echo.
  line.reactions = {{{6, WriteRequest(1, 29, 2)}}, {{6, kOn}}};
  // No RunFor is needed: while Transact blocks, the scripted line's WaitReadable moves the fake
  // clock on to the next arrival.
  const ReplyPtr notEcho = owner.Transact({kOn, WindowPolicy(8), 8, kCommand, {}});
  EXPECT_TRUE(notEcho->finished());
  EXPECT_TRUE(notEcho->written());
  EXPECT_EQ(notEcho->outcome(), LinkOutcome::Rejected);
  EXPECT_EQ(notEcho->fault(), AnswerFault::NotEcho);
  const ReplyPtr echo = owner.Transact({kOn, WindowPolicy(8), 8, kCommand, {}});
  EXPECT_TRUE(echo->accepted());
  EXPECT_EQ(line.written.size(), 2u);
}

TEST_F(LineOwnerTest, TransactOnABusyOrClosedOwnerWritesNothing) {
  Submit(kStatus);
  // A busy owner refuses at once instead of queueing, because a blocking call would otherwise have
  // to wait for someone else's request.
  const ReplyPtr busy = owner.Transact({kRules, WindowPolicy(80), 80, kCommand, {}});
  EXPECT_EQ(busy->outcome(), LinkOutcome::Cancelled);
  EXPECT_FALSE(busy->written());
  // Frees the owner first, so that the next refusal comes from the closed port and not from the
  // request still out.
  owner.Drop();
  port.isOpen = 0;
  const ReplyPtr closed = owner.Transact({kRules, WindowPolicy(80), 80, kCommand, {}});
  EXPECT_EQ(closed->outcome(), LinkOutcome::PortLost);
  EXPECT_FALSE(closed->written());
  // The one write is the Submit at the top; neither Transact added to it.
  EXPECT_EQ(line.written.size(), 1u);
}

}  // namespace
}  // namespace vx340
