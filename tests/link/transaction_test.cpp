// The transaction state machine, driven by hand with bytes and a fake time:
// every outcome, answers that arrive in pieces, early, late or with noise
// around them, and a line lost mid-answer.
#include "link/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "link/frame.h"
#include "modbus_frames.h"

namespace vx340 {
namespace {

using testing::Bytes;
using testing::ReadAnswer;
using testing::ReadRequest;
using testing::WithCrc;
using testing::WriteRequest;

Bytes Corrupt(Bytes b) {
  b.back() ^= 0xFF;
  return b;
}

// One piece of the script: bytes that arrive at a time (empty: only the
// time moves on).
struct Step {
  uint64_t atMs;
  Bytes bytes;
};

TransactionResult Drive(const Bytes& request, const TimeoutPolicy& policy, const std::vector<Step>& script,
                      size_t maxBytes = 80, uint64_t untilMs = 5000) {
  Transaction t(request, policy, maxBytes);
  t.Start(0);
  for (const Step& s : script) {
    if (t.done()) break;
    t.OnTime(s.atMs);
    if (t.done()) break;
    if (!s.bytes.empty()) t.OnBytes(s.bytes.data(), s.bytes.size(), s.atMs);
  }
  // Then the clock runs on, deadline by deadline, until the end.
  while (!t.done()) {
    const auto d = t.NextDeadline();
    if (!d || *d > untilMs) break;
    t.OnTime(*d);
  }
  EXPECT_TRUE(t.done());
  return t.result();
}

const Bytes kRead = ReadRequest(1, 31, 2);
const Bytes kAnswer = ReadAnswer(1, {0x0102, 0x0304});

struct OutcomeCase {
  std::string name;
  Bytes request;
  std::vector<Step> script;
  LinkOutcome outcome;
  uint8_t exceptionCode = 0;
  uint64_t endMs = 0;
};

class WindowPolicyOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(WindowPolicyOutcomes, EndWithTheirOutcomeAtTheirTime) {
  const OutcomeCase& c = GetParam();
  const TransactionResult r = Drive(c.request, WindowPolicy(80), c.script);
  EXPECT_EQ(OutcomeName(r.outcome), std::string(OutcomeName(c.outcome)));
  EXPECT_EQ(r.exceptionCode, c.exceptionCode);
  EXPECT_EQ(r.endMs, c.endMs);
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, WindowPolicyOutcomes,
    ::testing::Values(
        // A whole answer ends the transaction at once, by its length.
        OutcomeCase{"answered", kRead, {{5, kAnswer}}, LinkOutcome::Answered, 0, 5},
        // Nothing at all: 8 ms per byte of an 80-byte read + 300 ms.
        OutcomeCase{"silence", kRead, {}, LinkOutcome::Timeout, 0, 940},
        OutcomeCase{"bad_crc", kRead, {{5, Corrupt(kAnswer)}}, LinkOutcome::BadCrc, 0, 5},
        OutcomeCase{"exception", kRead, {{5, WithCrc({1, 0x83, 2})}}, LinkOutcome::Exception, 2, 5},
        OutcomeCase{"exception_bad_crc", kRead, {{5, Corrupt(WithCrc({1, 0x83, 2}))}}, LinkOutcome::BadCrc, 0, 5},
        OutcomeCase{"other_address", kRead, {{5, ReadAnswer(2, {1, 2})}}, LinkOutcome::OtherAddress, 0, 5},
        // Cut off: the rest may still come, until the total.
        OutcomeCase{"cut_off", kRead, {{5, Bytes(kAnswer.begin(), kAnswer.begin() + 4)}}, LinkOutcome::Rejected, 0,
                    940},
        // A function code with no length to go by ends at the pause.
        OutcomeCase{"other_function", kRead, {{5, WithCrc({1, 4, 2, 0, 0})}}, LinkOutcome::Rejected, 0, 15},
        OutcomeCase{"write_echo", WriteRequest(1, 29, 2), {{3, WriteRequest(1, 29, 2)}}, LinkOutcome::Answered, 0, 3},
        OutcomeCase{"write_echo_bad_crc", WriteRequest(1, 29, 2), {{3, Corrupt(WriteRequest(1, 29, 2))}},
                    LinkOutcome::BadCrc, 0, 3},
        OutcomeCase{"write_exception", WriteRequest(1, 29, 2), {{3, WithCrc({1, 0x86, 3})}}, LinkOutcome::Exception,
                    3, 3},
        // An answer that starts just before the deadline still ends by its pause.
        OutcomeCase{"late_partial", kRead, {{935, Bytes{1, 3}}}, LinkOutcome::Rejected, 0, 940}),
    [](const auto& info) { return info.param.name; });

// After a request whose answer never came, at 9600 baud 8N1 (11.98 ms for
// the request and 3.5 characters): frames that begin too soon after this
// write are that request's late answer, set aside; the wait goes on.
struct LateBoundCase {
  std::string name;
  TimeoutPolicy policy;
  std::vector<Step> script;
  LinkOutcome outcome;
  Bytes answer;
  size_t lateFrames;
  uint64_t endMs;
};

class LateBound : public ::testing::TestWithParam<LateBoundCase> {};

TEST_P(LateBound, SetsAsideWhatBeganTooSoon) {
  const LateBoundCase& c = GetParam();
  Transaction t(kRead, c.policy, 80);
  t.Start(0);
  t.SetLateBound(0, EarliestAnswerUs(8, CharacterTimeUs(9600, 0)), kRead);
  for (const Step& s : c.script) {
    if (t.done()) break;
    t.OnTime(s.atMs);
    if (!t.done() && !s.bytes.empty()) t.OnBytes(s.bytes.data(), s.bytes.size(), s.atMs);
  }
  while (!t.done() && t.NextDeadline()) t.OnTime(*t.NextDeadline());
  EXPECT_EQ(OutcomeName(t.result().outcome), std::string(OutcomeName(c.outcome))) << t.result().detail;
  EXPECT_EQ(t.result().answer, c.answer);
  EXPECT_EQ(t.result().lateFrames, c.lateFrames);
  EXPECT_EQ(t.TakeLate().size(), c.lateFrames);
  EXPECT_EQ(t.result().endMs, c.endMs);
}

const Bytes kLater = ReadAnswer(1, {0x0A0B, 0x0C0D});
const TimeoutPolicy kClient9600 = ClientPolicy(9600, 0, kAnswer.size());

INSTANTIATE_TEST_SUITE_P(
    Transaction, LateBound,
    ::testing::Values(
        LateBoundCase{"late_then_own", WindowPolicy(80), {{4, kAnswer}, {30, kLater}}, LinkOutcome::Answered, kLater, 1,
                      30},
        // 10 ms is inside the bound, 11 ms is not: a real answer that quick
        // is taken.
        LateBoundCase{"at_10_ms", WindowPolicy(80), {{10, kAnswer}}, LinkOutcome::Timeout, {}, 1, 940},
        LateBoundCase{"at_11_ms", WindowPolicy(80), {{11, kAnswer}}, LinkOutcome::Answered, kAnswer, 0, 11},
        // A cut-off late answer ends at the pause after it, not the window's read.
        LateBoundCase{"cut_off_late_answer", WindowPolicy(80), {{3, Bytes(kAnswer.begin(), kAnswer.begin() + 4)}, {40, kLater}},
                      LinkOutcome::Answered, kLater, 1, 40},
        // The client waits on for a cut-off answer of its own; not for a late one.
        LateBoundCase{"client_cut_off_late_answer", kClient9600,
                      {{3, Bytes(kAnswer.begin(), kAnswer.begin() + 4)}, {60, kLater}}, LinkOutcome::Answered, kLater,
                      1, 60},
        // The late answer and the start of ours in one read: ours is whole later.
        LateBoundCase{"late_and_own_back_to_back", WindowPolicy(80),
                      {{2, kAnswer}, {12, Bytes(kLater.begin(), kLater.begin() + 3)}, {15, Bytes(kLater.begin() + 3, kLater.end())}},
                      LinkOutcome::Answered, kLater, 1, 15},
        // An exception to the owed request is its answer too.
        LateBoundCase{"late_exception", WindowPolicy(80), {{5, WithCrc({1, 0x83, 2})}, {20, kLater}},
                      LinkOutcome::Answered, kLater, 1, 20},
        // Another function code answers neither: not set aside as late.
        LateBoundCase{"early_other_function", WindowPolicy(80), {{5, WithCrc({1, 4, 2, 0, 0})}}, LinkOutcome::Rejected,
                      WithCrc({1, 4, 2, 0, 0}), 0, 15}),
    [](const auto& info) { return info.param.name; });

// The request-aware rule: an answer must fit the request it belongs to.
struct CheckCase {
  std::string name;
  Bytes request;
  Bytes answer;
  LinkOutcome outcome;
  AnswerFault fault;
  uint8_t exceptionCode = 0;
};

class AnswerRule : public ::testing::TestWithParam<CheckCase> {};

TEST_P(AnswerRule, AcceptsOnlyAnAnswerThatFitsItsRequest) {
  const CheckCase& c = GetParam();
  const AnswerCheck check = CheckAnswer(c.request, c.answer);
  EXPECT_EQ(OutcomeName(check.outcome), std::string(OutcomeName(c.outcome)));
  EXPECT_EQ(AnswerFaultName(check.fault), std::string(AnswerFaultName(c.fault)));
  EXPECT_EQ(check.accepted(), c.fault == AnswerFault::None);
  EXPECT_EQ(check.exceptionCode, c.exceptionCode);
}

const Bytes kWrite = WriteRequest(1, 29, 2);

INSTANTIATE_TEST_SUITE_P(
    Transaction, AnswerRule,
    ::testing::Values(
        CheckCase{"read", kRead, kAnswer, LinkOutcome::Answered, AnswerFault::None},
        // A sound frame with one register too few or too many answers no
        // request for two: its values are not current.
        CheckCase{"read_short_by_a_register", kRead, ReadAnswer(1, {1}), LinkOutcome::Rejected, AnswerFault::WrongSize},
        CheckCase{"read_long_by_a_register", kRead, ReadAnswer(1, {1, 2, 3}), LinkOutcome::Rejected,
                  AnswerFault::WrongSize},
        CheckCase{"status_of_17_registers", ReadRequest(1, 31, 18), ReadAnswer(1, std::vector<uint16_t>(17, 0)),
                  LinkOutcome::Rejected, AnswerFault::WrongSize},
        CheckCase{"read_from_another_address", kRead, ReadAnswer(2, {1, 2}), LinkOutcome::OtherAddress,
                  AnswerFault::OtherAddress},
        CheckCase{"read_bad_crc", kRead, Corrupt(kAnswer), LinkOutcome::BadCrc, AnswerFault::BadCrc},
        CheckCase{"read_cut_off", kRead, Bytes(kAnswer.begin(), kAnswer.begin() + 5), LinkOutcome::Rejected,
                  AnswerFault::CutOff},
        CheckCase{"read_exception", kRead, WithCrc({1, 0x83, 2}), LinkOutcome::Exception, AnswerFault::Exception, 2},
        CheckCase{"exception_to_another_function", kRead, WithCrc({1, 0x86, 2}), LinkOutcome::Rejected,
                  AnswerFault::OtherFunction},
        // An adapter's echo of the read request is no answer to it.
        CheckCase{"read_request_echoed", kRead, kRead, LinkOutcome::BadCrc, AnswerFault::BadCrc},
        CheckCase{"write_echo", kWrite, kWrite, LinkOutcome::Answered, AnswerFault::None},
        // Whole, good CRC, address and function right: still not the echo.
        CheckCase{"write_answer_with_another_value", kWrite, WriteRequest(1, 29, 4), LinkOutcome::Rejected,
                  AnswerFault::NotEcho},
        CheckCase{"write_answer_for_another_register", kWrite, WriteRequest(1, 30, 2), LinkOutcome::Rejected,
                  AnswerFault::NotEcho},
        CheckCase{"write_echo_bad_crc", kWrite, Corrupt(kWrite), LinkOutcome::BadCrc, AnswerFault::BadCrc},
        CheckCase{"write_echo_cut_off", kWrite, Bytes(kWrite.begin(), kWrite.begin() + 6), LinkOutcome::Rejected,
                  AnswerFault::CutOff},
        CheckCase{"write_exception", kWrite, WithCrc({1, 0x86, 3}), LinkOutcome::Exception, AnswerFault::Exception, 3},
        CheckCase{"read_answer_to_a_write", kWrite, kAnswer, LinkOutcome::Rejected, AnswerFault::OtherFunction},
        CheckCase{"write_echo_to_a_read", kRead, kWrite, LinkOutcome::Rejected, AnswerFault::OtherFunction},
        CheckCase{"nothing", kRead, {}, LinkOutcome::Timeout, AnswerFault::Nothing}),
    [](const auto& info) { return info.param.name; });

TEST(Transaction, SoundFrameThatDoesNotFitItsRequestIsAnsweredButNotAccepted) {
  // The transaction's outcome keeps the frame rules; its fault says the
  // values are not this request's.
  TransactionResult r = Drive(kRead, WindowPolicy(80), {{5, ReadAnswer(1, {1})}});
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.fault, AnswerFault::WrongSize);
  EXPECT_FALSE(r.accepted());
  EXPECT_EQ(r.detail, "the answer carries 2 data bytes, not 4");
  r = Drive(kWrite, WindowPolicy(20), {{3, WriteRequest(1, 29, 4)}}, 20);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.fault, AnswerFault::NotEcho);
  EXPECT_FALSE(r.accepted());
  r = Drive(kWrite, WindowPolicy(20), {{3, kWrite}}, 20);
  EXPECT_TRUE(r.accepted());
  EXPECT_EQ(ClassifyAnswer(kWrite.data(), WriteRequest(1, 29, 4).data(), 8, nullptr), LinkOutcome::Answered)
      << "the frame rules alone";
}

TEST(Transaction, SplitAnswerIsPutTogetherWhilePiecesComeWithinTheGap) {
  std::vector<Step> script;
  for (size_t i = 0; i < kAnswer.size(); ++i) script.push_back({10 + 9 * i, Bytes{kAnswer[i]}});
  const TransactionResult r = Drive(kRead, WindowPolicy(80), script);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.answer, kAnswer);
  EXPECT_EQ(r.latencyMs, 10);
  EXPECT_EQ(r.endMs, 10 + 9 * (kAnswer.size() - 1));
}

// Pauses inside an answer, as a USB adapter's latency timer or a device
// server makes them: the windows' read takes our answer whole whatever the
// pauses, within its total; bytes that cannot become our answer still end
// 10 ms after their last byte.
struct PauseCase {
  std::string name;
  Bytes request;
  std::vector<Step> script;
  LinkOutcome outcome;
  size_t answerBytes;  // taken as the answer
  uint64_t endMs;
  int longestPauseMs;
  size_t maxBytes = 80;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

// Pieces of `frame`, `size` bytes each, the first at `firstMs` and each next
// one `pauseMs` later.
std::vector<Step> Pieces(const Bytes& frame, size_t size, uint64_t firstMs, uint64_t pauseMs) {
  std::vector<Step> script;
  for (size_t at = 0; at < frame.size(); at += size) {
    const size_t end = std::min(frame.size(), at + size);
    script.push_back({firstMs + pauseMs * (at / size), Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                                             frame.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  return script;
}

const Bytes kStatusRead = ReadRequest(1, 31, 18);
const Bytes kStatus = ReadAnswer(1, std::vector<uint16_t>(18, 0x1234));  // 41 bytes
const Bytes kEcho = WriteRequest(1, 29, 2);

class WindowPolicyPauses : public ::testing::TestWithParam<PauseCase> {};

TEST_P(WindowPolicyPauses, TakeOurAnswerWholeAndEndAllElseAtTheGap) {
  const PauseCase& c = GetParam();
  Transaction t(c.request, WindowPolicy(c.maxBytes), c.maxBytes);
  t.Start(0);
  for (const Step& s : c.script) {
    // The clock moves on deadline by deadline up to the next piece, as the
    // engine's waker would move it; a deadline never lies in the past.
    while (!t.done() && t.NextDeadline() && *t.NextDeadline() <= s.atMs) t.OnTime(*t.NextDeadline());
    if (t.done()) break;
    t.OnTime(s.atMs);
    if (!t.done()) t.OnBytes(s.bytes.data(), s.bytes.size(), s.atMs);
  }
  for (int i = 0; i < 10 && !t.done(); ++i) {
    ASSERT_TRUE(t.NextDeadline());
    t.OnTime(*t.NextDeadline());
  }
  ASSERT_TRUE(t.done());
  const TransactionResult& r = t.result();
  EXPECT_EQ(OutcomeName(r.outcome), std::string(OutcomeName(c.outcome))) << r.detail;
  EXPECT_EQ(r.answer.size(), c.answerBytes);
  EXPECT_EQ(r.endMs, c.endMs);
  EXPECT_EQ(r.longestPauseMs, c.longestPauseMs);
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, WindowPolicyPauses,
    ::testing::Values(
        // 16-byte pieces 30 ms apart: the status answer, whole.
        PauseCase{"pieces_30ms", kStatusRead, Pieces(kStatus, 16, 5, 30), LinkOutcome::Answered, 41, 65, 30},
        // One pause in the middle, longer than the gap.
        PauseCase{"gap_70ms", kStatusRead, {{5, Bytes(kStatus.begin(), kStatus.begin() + 20)},
                                            {75, Bytes(kStatus.begin() + 20, kStatus.end())}},
                  LinkOutcome::Answered, 41, 75, 70},
        // A pause right after the address byte, before the byte count.
        PauseCase{"after_the_address", kStatusRead, {{5, Bytes{1}}, {40, Bytes(kStatus.begin() + 1, kStatus.end())}},
                  LinkOutcome::Answered, 41, 40, 35},
        PauseCase{"write_echo", kEcho, Pieces(kEcho, 4, 3, 50), LinkOutcome::Answered, 8, 53, 50, 20},
        PauseCase{"exception", kStatusRead, Pieces(WithCrc({1, 0x83, 2}), 2, 3, 30), LinkOutcome::Exception, 5, 63,
                  30},
        // Whole by its length even when its CRC then says it is spoilt.
        PauseCase{"bad_crc", kStatusRead, Pieces(Corrupt(kStatus), 16, 5, 30), LinkOutcome::BadCrc, 41, 65, 30},
        // The last piece just inside the total (8 x 80 + 300 ms) is taken.
        PauseCase{"last_piece_at_the_total", kStatusRead, {{5, Bytes(kStatus.begin(), kStatus.begin() + 16)},
                                                           {939, Bytes(kStatus.begin() + 16, kStatus.end())}},
                  LinkOutcome::Answered, 41, 939, 934},
        // The total spent: cut off, as a cut-off answer always was.
        PauseCase{"budget_exhausted", kStatusRead, {{5, Bytes(kStatus.begin(), kStatus.begin() + 16)},
                                                    {950, Bytes(kStatus.begin() + 16, kStatus.end())}},
                  LinkOutcome::Rejected, 16, 940, 0},
        // Bytes that cannot become our answer end 10 ms after their last byte.
        PauseCase{"another_address", kStatusRead, Pieces(ReadAnswer(2, std::vector<uint16_t>(18, 0)), 16, 5, 30),
                  LinkOutcome::OtherAddress, 16, 15, 0},
        PauseCase{"garbage", kStatusRead, {{5, Bytes{0x55, 0x41, 0x17}}, {40, Bytes{0x01, 0x03}}},
                  LinkOutcome::OtherAddress, 3, 15, 0},
        PauseCase{"another_function", kStatusRead, {{5, WithCrc({1, 4, 2, 0, 0})}, {40, Bytes{0, 0}}},
                  LinkOutcome::Rejected, 7, 15, 0},
        // A write's echo is no answer to a read, nor another function's
        // exception (a fragment whose last two bytes are no CRC of it).
        PauseCase{"echo_to_a_read", kStatusRead, {{5, Bytes(kEcho.begin(), kEcho.begin() + 4)}, {40, Bytes{0}}},
                  LinkOutcome::BadCrc, 4, 15, 0},
        PauseCase{"exception_to_another_function", kStatusRead, {{5, Bytes{1, 0x86}}, {40, Bytes{2}}},
                  LinkOutcome::BadCrc, 2, 15, 0},
        // Longer than the read can take: it ends at the pause as before.
        PauseCase{"longer_than_the_read", kStatusRead, {{5, Bytes{1, 3, 200, 0, 0}}, {40, Bytes{0, 0}}},
                  LinkOutcome::Rejected, 5, 15, 0},
        // Our answer held at a pause, then a byte that cannot continue it.
        PauseCase{"held_then_spoilt", kStatusRead, {{5, Bytes{1}}, {40, Bytes{4}}}, LinkOutcome::BadCrc, 2, 50, 35}),
    [](const auto& info) { return info.param.name; });

TEST(Transaction, AnswerHeldAtAPauseWaitsForTheTotalWithoutAPassedDeadline) {
  // A driver waits until the next deadline; one already passed would spin it.
  Transaction t(kStatusRead, WindowPolicy(80), 80);
  t.Start(0);
  t.OnBytes(kStatus.data(), 16, 5);
  EXPECT_EQ(t.NextDeadline(), 15u) << "the gap is looked at";
  t.OnTime(15);
  ASSERT_FALSE(t.done());
  EXPECT_EQ(t.NextDeadline(), 940u) << "then only the total";
  t.OnBytes(kStatus.data() + 16, 16, 45);
  EXPECT_EQ(t.NextDeadline(), 55u) << "each piece has its gap looked at again";
}

TEST(Transaction, ClientPolicyWaitsForTheRestOfItsAnswer) {
  const Bytes first(kAnswer.begin(), kAnswer.begin() + 3);
  const Bytes rest(kAnswer.begin() + 3, kAnswer.end());
  const TransactionResult r = Drive(kRead, ClientPolicy(9600, 0, kAnswer.size()), {{5, first}, {40, rest}});
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.answer, kAnswer);
}

TEST(Transaction, ClientPolicyCutOffAnswerHasNoPassedDeadline) {
  // A driver waits until the next deadline; one already passed would spin it.
  Transaction t(kRead, ClientPolicy(9600, 0, kAnswer.size()), 80);
  t.Start(0);
  t.OnBytes(kAnswer.data(), 3, 5);
  t.OnTime(100);
  ASSERT_FALSE(t.done());
  ASSERT_TRUE(t.NextDeadline());
  EXPECT_GT(*t.NextDeadline(), 100u);
}

TEST(Transaction, ClientPolicySetsAsideWhatIsNotItsAnswer) {
  const Bytes other = ReadAnswer(7, {9});
  const Bytes echo = kRead;  // an adapter that hears its own request
  const TransactionResult r =
      Drive(kRead, ClientPolicy(9600, 0, kAnswer.size()), {{1, echo}, {5, other}, {9, Corrupt(kAnswer)}, {30, kAnswer}});
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.answer, kAnswer);
  EXPECT_EQ(r.skippedFrames, 3u);
}

TEST(Transaction, ClientPolicyNamesWhatItSetAsideWhenNothingElseCame) {
  const auto policy = ClientPolicy(9600, 0, kAnswer.size());
  EXPECT_EQ(Drive(kRead, policy, {{5, Corrupt(kAnswer)}}).outcome, LinkOutcome::BadCrc);
  const TransactionResult other = Drive(kRead, policy, {{5, ReadAnswer(2, {1, 2})}});
  EXPECT_EQ(other.outcome, LinkOutcome::OtherAddress);
  EXPECT_NE(other.detail.find("address 2"), std::string::npos) << other.detail;
  // Noise from elsewhere with no length to go by ends at the pause.
  EXPECT_EQ(Drive(kRead, policy, {{5, Bytes{0x55, 0x41}}}).outcome, LinkOutcome::OtherAddress);
}

TEST(Transaction, ForeignFramesForTheWholeWaitAreCountedNotKept) {
  // A peer streaming another address's frames, and bad-CRC frames from
  // ours, until the wait ends: every one counted, a few kept for observers.
  const auto policy = ClientPolicy(9600, 0, kAnswer.size());
  Transaction t(kRead, policy, 256);
  t.Start(0);
  const Bytes other = ReadAnswer(7, {9});
  const Bytes bad = Corrupt(kAnswer);
  const size_t frames = 200000;
  uint64_t bytes = 0;
  for (size_t i = 0; i < frames && !t.done(); ++i) {
    const Bytes& f = i % 1000 == 500 ? bad : other;
    t.OnBytes(f.data(), f.size(), static_cast<uint64_t>(i) * static_cast<uint64_t>(policy.totalMs - 1) / frames);
    bytes += f.size();
  }
  t.OnTime(static_cast<uint64_t>(policy.totalMs));
  ASSERT_TRUE(t.done());
  const TransactionResult& r = t.result();
  EXPECT_EQ(r.outcome, LinkOutcome::BadCrc);
  EXPECT_EQ(r.skippedFrames, frames);
  EXPECT_NE(r.detail.find("skipped 200000 frames, the last a frame from address 7 (07 03 02 00 09"), std::string::npos)
      << r.detail;
  const auto kept = t.TakeSkipped();
  EXPECT_EQ(kept.size(), Transaction::kKeptFrames);
  EXPECT_EQ(kept.front(), other);
  // The last bad-CRC frame is kept apart as the answer that came.
  EXPECT_EQ(t.badCrcFrame(), bad);
  EXPECT_EQ(t.unkeptFrames(), frames - Transaction::kKeptFrames - 1);
  uint64_t keptBytes = bad.size();
  for (const Bytes& f : kept) keptBytes += f.size();
  EXPECT_EQ(t.unkeptBytes() + keptBytes, bytes);
}

TEST(Transaction, LateFramesBeyondTheKeptOnesAreCounted) {
  // Answers to the owed request, streamed inside the late bound.
  Transaction t(kRead, ClientPolicy(9600, 0, kAnswer.size()), 256);
  t.Start(0);
  t.SetLateBound(0, 50000, kRead);
  const size_t frames = 5000;
  for (size_t i = 0; i < frames; ++i) t.OnBytes(kAnswer.data(), kAnswer.size(), 1);
  t.OnBytes(kAnswer.data(), kAnswer.size(), 60);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result().outcome, LinkOutcome::Answered);
  EXPECT_EQ(t.result().lateFrames, frames);
  EXPECT_EQ(t.TakeLate().size(), Transaction::kKeptFrames);
  EXPECT_EQ(t.unkeptFrames(), frames - Transaction::kKeptFrames);
  EXPECT_EQ(t.unkeptBytes(), (frames - Transaction::kKeptFrames) * kAnswer.size());
}

// Modbus RTU's 11-bit character: no parity with 2 stop bits takes as long as
// parity with 1; parity with 2 takes 12 bits.
TEST(Transaction, SecondStopBitLengthensTheCharacter) {
  struct Case {
    uint32_t baud;
    int parity;
    int stopBits;
    uint32_t us;
  };
  for (const Case& c : {Case{9600, 0, 1, 1042}, Case{9600, 0, 2, 1146}, Case{9600, 2, 1, 1146},
                        Case{9600, 1, 2, 1250}, Case{1200, 2, 2, 10000}, Case{115200, 0, 2, 96}}) {
    EXPECT_EQ(CharacterTimeUs(c.baud, c.parity, c.stopBits), c.us) << c.baud << " " << c.parity << " " << c.stopBits;
  }
  // The client's wait grows with it: 8 + 205 characters at 1200 8N2 are
  // 1953 ms, 300 ms for the module on top.
  EXPECT_EQ(ClientPolicy(1200, 0, 205, 300, 0, 2).totalMs, 1953 + 300);
  EXPECT_EQ(ClientPolicy(1200, 0, 205, 300, 0, 2).characterUs, 9167u);
  EXPECT_EQ(ClientPolicy(1200, 0, 205, 300, 0, 1).characterUs, 8334u);
}

TEST(Transaction, ClientWaitFollowsTheLinesCharacterTime) {
  // 1200 baud 8E1: 11 bits a character, 9.17 ms. Reading 100 registers
  // needs 8 + 205 characters on the line, about 1.95 s, plus the turnaround.
  EXPECT_EQ(CharacterTimeUs(1200, 2), 9167u);
  EXPECT_EQ(CharacterTimeUs(9600, 0), 1042u);
  const TimeoutPolicy slow = ClientPolicy(1200, 2, 205);
  EXPECT_GE(slow.totalMs, 1953 + 300);
  EXPECT_LT(slow.totalMs, 1953 + 400);
  EXPECT_GE(slow.intervalMs, 32) << "3.5 characters at 1200 baud";
  EXPECT_EQ(ClientPolicy(115200, 0, 41).intervalMs, 10);
  EXPECT_EQ(ClientPolicy(9600, 0, 41, 300, 2000).totalMs, 2000);

  // The whole answer, delivered at line speed, is taken.
  const Bytes request = ReadRequest(1, 0, 100);
  const Bytes answer = ReadAnswer(1, std::vector<uint16_t>(100, 7));
  std::vector<Step> script;
  for (size_t i = 0; i < answer.size(); ++i) script.push_back({80 + (i * 9167) / 1000, Bytes{answer[i]}});
  const TransactionResult r = Drive(request, slow, script, 256);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
}

TEST(Transaction, BytesAfterTheAnswerAreNotTaken) {
  Transaction t(kRead, WindowPolicy(80), 80);
  t.Start(0);
  Bytes both = kAnswer;
  both.push_back(0xAA);
  both.push_back(0xBB);
  t.OnBytes(both.data(), both.size(), 3);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result().answer, kAnswer);
  const auto extra = t.TakeSkipped();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0], (Bytes{0xAA, 0xBB}));
  // Once done it takes nothing more.
  EXPECT_EQ(t.OnBytes(both.data(), 2, 4), 0u);
}

TEST(Transaction, ReadOfAtMostMaxBytesEndsWhenFull) {
  Transaction t(kRead, WindowPolicy(20), 20);
  t.Start(0);
  const Bytes noise(30, 0x11);
  EXPECT_EQ(t.OnBytes(noise.data(), noise.size(), 2), 20u);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.result().answer.size(), 20u);
}

TEST(Transaction, LineLostMidAnswerIsPortLostNotATimeout) {
  Transaction t(kRead, WindowPolicy(80), 80);
  t.Start(100);
  t.OnBytes(kAnswer.data(), 3, 105);
  EXPECT_FALSE(t.done());
  t.OnLineLost(5 /* EIO */, 107);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result().outcome, LinkOutcome::PortLost);
  EXPECT_EQ(t.result().lineError, 5);
  EXPECT_EQ(t.result().answer.size(), 3u);
  EXPECT_EQ(t.result().latencyMs, 5);
}

TEST(Transaction, DeadlinesAreTheGapAfterABytePassedTheTotal) {
  Transaction t(kRead, WindowPolicy(80), 80);
  t.Start(1000);
  EXPECT_EQ(t.NextDeadline(), 1940u);
  t.OnBytes(kAnswer.data(), 1, 1200);
  EXPECT_EQ(t.NextDeadline(), 1210u);
  t.OnBytes(kAnswer.data() + 1, 1, 1935);
  EXPECT_EQ(t.NextDeadline(), 1940u) << "the total still bounds it";
  t.Cancel(1936);
  EXPECT_EQ(t.result().outcome, LinkOutcome::Cancelled);
  EXPECT_FALSE(t.NextDeadline());
}

// The line's echo of the request (an RS-485 adapter that hears itself), at
// 9600 baud 8N1: the request is 8.34 ms on the wire, so bytes read up to
// 7 ms after the write came while it was still being sent.
const Bytes kWrite100 = WriteRequest(1, 100, 5);
const uint32_t kWire9600 = 8 * CharacterTimeUs(9600, 0);

Bytes Part(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Changed(Bytes b, size_t at) {
  b[at] ^= 0x40;
  return b;
}

struct EchoCase {
  std::string name;
  EchoMode mode;
  uint32_t windowUs;  // 0: the line's timing is not known
  Bytes request;
  std::vector<Step> script;
  LinkOutcome outcome;
  Bytes answer;
  size_t echoBytes;
  int latencyMs;  // of the answer, not of the echo
};

class Echo : public ::testing::TestWithParam<EchoCase> {};

TEST_P(Echo, IsSetAsideAndNeverTakenAsTheAnswer) {
  const EchoCase& c = GetParam();
  for (const TimeoutPolicy& policy : {ClientPolicy(9600, 0, c.answer.empty() ? 8 : c.answer.size()), WindowPolicy(20)}) {
    Transaction t(c.request, policy, 80);
    t.Start(0);
    t.SetEcho(c.mode, 0, c.windowUs);
    for (const Step& s : c.script) {
      if (t.done()) break;
      t.OnTime(s.atMs);
      if (!t.done() && !s.bytes.empty()) t.OnBytes(s.bytes.data(), s.bytes.size(), s.atMs);
    }
    while (!t.done() && t.NextDeadline()) t.OnTime(*t.NextDeadline());
    const TransactionResult& r = t.result();
    const std::string where = policy.skipForeignFrames ? "client policy" : "window policy";
    EXPECT_TRUE(t.done()) << where;
    EXPECT_EQ(OutcomeName(r.outcome), std::string(OutcomeName(c.outcome))) << where << ": " << r.detail;
    EXPECT_EQ(r.answer, c.answer) << where;
    EXPECT_EQ(r.echoBytes, c.echoBytes) << where;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.latencyMs, c.latencyMs) << where;
    }
  }
}

const Bytes kReadAnswer2 = ReadAnswer(1, {0x0102, 0x0304});

INSTANTIATE_TEST_SUITE_P(
    Transaction, Echo,
    ::testing::Values(
        EchoCase{"write_echo_then_answer", EchoMode::Auto, kWire9600, kWrite100, {{1, kWrite100}, {20, kWrite100}},
                 LinkOutcome::Answered, kWrite100, 8, 20},
        // A silent module behind an echoing adapter: the echo confirms nothing.
        EchoCase{"write_echo_and_no_answer", EchoMode::Auto, kWire9600, kWrite100, {{1, kWrite100}},
                 LinkOutcome::Timeout, {}, 8, -1},
        EchoCase{"write_echo_split_across_reads", EchoMode::Auto, kWire9600, kWrite100,
                 {{0, Part(kWrite100, 0, 3)}, {3, Part(kWrite100, 3, 6)}, {6, Part(kWrite100, 6, 8)}, {25, kWrite100}},
                 LinkOutcome::Answered, kWrite100, 8, 25},
        // Its last bytes held back past the request's wire time (an adapter's latency).
        EchoCase{"write_echo_whose_end_comes_late", EchoMode::Auto, kWire9600, kWrite100,
                 {{2, Part(kWrite100, 0, 4)}, {9, Part(kWrite100, 4, 8)}, {25, kWrite100}}, LinkOutcome::Answered,
                 kWrite100, 8, 25},
        // Only the first five bytes came back, then the module's answer.
        EchoCase{"write_partial_echo", EchoMode::Auto, kWire9600, kWrite100,
                 {{1, Part(kWrite100, 0, 5)}, {20, kWrite100}}, LinkOutcome::Answered, kWrite100, 5, 20},
        EchoCase{"write_partial_echo_and_answer_in_one_read", EchoMode::Auto, kWire9600, kWrite100,
                 {{3, Part(kWrite100, 0, 2)}, {12, Join(Part(kWrite100, 2, 4), kWrite100)}}, LinkOutcome::Answered,
                 kWrite100, 4, 12},
        EchoCase{"write_corrupted_echo", EchoMode::Auto, kWire9600, kWrite100,
                 {{1, Changed(kWrite100, 4)}, {20, kWrite100}}, LinkOutcome::Answered, kWrite100, 8, 20},
        EchoCase{"write_corrupted_echo_and_no_answer", EchoMode::Auto, kWire9600, kWrite100,
                 {{1, Changed(kWrite100, 7)}}, LinkOutcome::Timeout, {}, 8, -1},
        // Nothing came back while the request was on the wire: the line does not echo.
        EchoCase{"write_no_echo", EchoMode::Auto, kWire9600, kWrite100, {{14, kWrite100}}, LinkOutcome::Answered,
                 kWrite100, 0, 14},
        // Off: today's line, whatever comes first is the answer.
        EchoCase{"off_takes_the_echo", EchoMode::Off, kWire9600, kWrite100, {{1, kWrite100}, {20, kWrite100}},
                 LinkOutcome::Answered, kWrite100, 0, 1},
        // On: the request's bytes are expected back first, whenever they come.
        EchoCase{"on_late_echo_then_answer", EchoMode::On, 0, kWrite100, {{15, kWrite100}, {40, kWrite100}},
                 LinkOutcome::Answered, kWrite100, 8, 40},
        EchoCase{"on_echo_and_answer_in_one_read", EchoMode::On, 0, kWrite100, {{30, Join(kWrite100, kWrite100)}},
                 LinkOutcome::Answered, kWrite100, 8, 30},
        EchoCase{"on_echo_and_no_answer", EchoMode::On, 0, kWrite100, {{15, kWrite100}}, LinkOutcome::Timeout, {},
                 8, -1},
        EchoCase{"on_partial_echo_and_answer_in_one_read", EchoMode::On, 0, kWrite100,
                 {{30, Join(Part(kWrite100, 0, 4), kWrite100)}}, LinkOutcome::Answered, kWrite100, 4, 30},
        // The answer's first bytes continue the cut-short echo as if they were its own.
        EchoCase{"on_partial_echo_that_the_answer_seems_to_continue", EchoMode::On, 0, WriteRequest(1, 0x0100, 0x0106),
                 {{30, Join(Part(WriteRequest(1, 0x0100, 0x0106), 0, 4), WriteRequest(1, 0x0100, 0x0106))}},
                 LinkOutcome::Answered, WriteRequest(1, 0x0100, 0x0106), 4, 30},
        EchoCase{"on_corrupted_late_echo", EchoMode::On, 0, kWrite100, {{15, Changed(kWrite100, 5)}, {40, kWrite100}},
                 LinkOutcome::Answered, kWrite100, 8, 40},
        // A slow echo: the answer still gets its whole wait after it.
        EchoCase{"on_echo_late_answer_within_the_grown_wait", EchoMode::On, 0, kWrite100,
                 {{250, kWrite100}, {550, kWrite100}}, LinkOutcome::Answered, kWrite100, 8, 550},
        // Reads: the echo of a read request is never its answer either.
        EchoCase{"read_echo_then_answer", EchoMode::Auto, kWire9600, kRead, {{1, kRead}, {30, kReadAnswer2}},
                 LinkOutcome::Answered, kReadAnswer2, 8, 30},
        EchoCase{"read_partial_echo", EchoMode::Auto, kWire9600, kRead, {{1, Part(kRead, 0, 3)}, {30, kReadAnswer2}},
                 LinkOutcome::Answered, kReadAnswer2, 3, 30},
        // Held back past its wire time (an adapter's latency): a read's echo shows by its content.
        EchoCase{"read_echo_that_comes_late", EchoMode::Auto, kWire9600, kRead, {{16, kRead}, {30, kReadAnswer2}},
                 LinkOutcome::Answered, kReadAnswer2, 8, 30},
        EchoCase{"read_echo_unknown_timing", EchoMode::Auto, 0, kRead, {{12, kRead}, {30, kReadAnswer2}},
                 LinkOutcome::Answered, kReadAnswer2, 8, 30},
        EchoCase{"read_partial_echo_unknown_timing", EchoMode::Auto, 0, kRead,
                 {{12, Part(kRead, 0, 6)}, {30, kReadAnswer2}}, LinkOutcome::Answered, kReadAnswer2, 6, 30},
        // An answer that carries no register matches the request's first three bytes.
        EchoCase{"read_empty_answer_unknown_timing", EchoMode::Auto, 0, kRead, {{12, WithCrc({1, 3, 0})}},
                 LinkOutcome::Answered, WithCrc({1, 3, 0}), 0, 12},
        // The answer shares the request's first two bytes: they are not an echo.
        EchoCase{"read_no_echo_unknown_timing", EchoMode::Auto, 0, kRead, {{12, kReadAnswer2}},
                 LinkOutcome::Answered, kReadAnswer2, 0, 12},
        // An answer faster than the wire allows (a pseudo-terminal's peer) is no echo.
        EchoCase{"read_answer_sooner_than_the_wire", EchoMode::Auto, kWire9600, kRead, {{0, kReadAnswer2}},
                 LinkOutcome::Answered, kReadAnswer2, 0, 0},
        EchoCase{"read_answer_sooner_than_the_wire_in_pieces", EchoMode::Auto, kWire9600, kRead,
                 {{3, Part(kReadAnswer2, 0, 2)}, {9, Part(kReadAnswer2, 2, 9)}}, LinkOutcome::Answered, kReadAnswer2,
                 0, 3},
        EchoCase{"read_exception_after_echo", EchoMode::Auto, kWire9600, kRead,
                 {{1, kRead}, {30, WithCrc({1, 0x83, 2})}}, LinkOutcome::Exception, WithCrc({1, 0x83, 2}), 8, 30}),
    [](const auto& info) { return info.param.name; });

TEST(Transaction, EchoIsKeptForObserversAndHeardOnlyUnderAuto) {
  for (EchoMode mode : {EchoMode::Auto, EchoMode::On}) {
    Transaction t(kWrite100, ClientPolicy(9600, 0, 8), 80);
    t.Start(0);
    t.SetEcho(mode, 0, kWire9600);
    t.OnBytes(kWrite100.data(), 5, 1);
    t.OnBytes(kWrite100.data() + 5, 3, 2);
    t.OnBytes(kWrite100.data(), kWrite100.size(), 20);
    ASSERT_TRUE(t.done());
    EXPECT_TRUE(t.result().accepted());
    EXPECT_FALSE(t.result().echoDiffers);
    EXPECT_EQ(t.echoHeard(), mode == EchoMode::Auto);
    const Transaction::LateFrame echo = t.TakeEcho();
    EXPECT_EQ(echo.bytes, kWrite100);
    EXPECT_EQ(echo.atMs, 1u);
  }
}

}  // namespace
}  // namespace vx340
