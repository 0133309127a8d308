// The read sequence's step machine on its own: no window, no Qt, no engine.
// A small driver plays the event loop: timer 1 ticks every period, scripted
// replies end their requests at a chosen time, and a reply that comes while
// its step is owed restarts the timer, as the window does.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/frame.h"
#include "link/transaction.h"
#include "modbus_frames.h"
#include "module/registers.h"
#include "settings/read_sequence.h"
#include "sim/device.h"

namespace vx340::settings {
namespace {

using Frame = std::vector<uint8_t>;
// Frames as the tools build them and a module sends them.
const auto ReadFrame = testing::ReadRequest;
using testing::ReadAnswer;



// The module's blocks: model number 340, countdown 30; register 16 names
// address 1 at 9600 without parity, the name "VX340"; rule k is k+1, 100+k,
// 200+k.
std::vector<uint16_t> HeaderRegisters(uint16_t countdown = 30) {
  std::vector<uint16_t> r(16, 0);
  r[0] = 340;
  r[1] = countdown;
  return r;
}

std::vector<uint16_t> ParameterRegisters(uint16_t commWord = 0x0104, uint16_t baudWord = 96) {
  std::vector<uint16_t> r(16, 0);
  r[0] = commWord;
  r[1] = baudWord;
  r[6] = 0x5658;  // "VX"
  r[7] = 0x3334;  // "34"
  r[8] = 0x3000;  // "0"
  return r;
}

std::vector<uint16_t> RuleRegisters() {
  std::vector<uint16_t> r;
  for (uint16_t k = 0; k < 8; ++k) {
    r.push_back(static_cast<uint16_t>(k + 1));
    r.push_back(static_cast<uint16_t>(100 + k));
    r.push_back(static_cast<uint16_t>(200 + k));
  }
  return r;
}

// What the line does with one request.
struct Reply {
  LinkOutcome outcome = LinkOutcome::Answered;
  Frame answer;             // with Answered (and what a refused answer held)
  uint64_t afterMs = 20;    // from the request; silence ends at the policy's total
};

Reply Answer(const std::vector<uint16_t>& registers, uint8_t address = 1) {
  return Reply{LinkOutcome::Answered, ReadAnswer(address, registers), 20};
}
Reply Silence() { return Reply{LinkOutcome::Timeout, {}, 0}; }
Reply Lost() { return Reply{LinkOutcome::PortLost, {}, 5}; }

Reply ModuleAnswer(size_t index) {
  switch (index) {
    case 0: return Answer(HeaderRegisters());
    case 1: return Answer(ParameterRegisters());
    default: return Answer(RuleRegisters());
  }
}

class Driver {
 public:
  // Replies for the requests in order; past the script, the module answers.
  std::deque<Reply> script;
  SettingsReader reader;
  uint64_t nowMs = 0;
  std::vector<std::pair<uint64_t, Frame>> sent;  // when, what
  std::vector<ReadStepReport> steps;
  size_t requests = 0;

  bool Start(unsigned address = 1, int baudIndex = 3) {
    const std::optional<StepRequest> first = reader.Start(address, baudIndex, 0);
    if (!first) return false;
    Send(*first);
    nextTickMs_ = nowMs + static_cast<uint64_t>(reader.periodMs());
    return true;
  }

  // Moves the clock a millisecond at a time until the sequence ends or
  // `limitMs` pass: a tick first, then what the line delivers.
  void Run(uint64_t limitMs = 5000) {
    const uint64_t end = nowMs + limitMs;
    while (reader.running() && nowMs < end) {
      ++nowMs;
      if (nowMs == nextTickMs_) {
        Act(reader.Tick(nowMs));
        nextTickMs_ += static_cast<uint64_t>(reader.periodMs());
      }
      if (open_ && open_->second <= nowMs) {
        TransactionResult r = std::move(open_->first);
        open_.reset();
        r.endMs = nowMs;
        const ReadAction action = reader.OnReply(r);
        const bool stepped = action.step.has_value();
        Act(action);
        if (stepped) nextTickMs_ = nowMs + static_cast<uint64_t>(reader.periodMs());
      }
    }
  }

  std::vector<Frame> Frames() const {
    std::vector<Frame> frames;
    for (const auto& s : sent) frames.push_back(s.second);
    return frames;
  }
  std::vector<uint64_t> Times() const {
    std::vector<uint64_t> times;
    for (const auto& s : sent) times.push_back(s.first);
    return times;
  }
  bool lineOpen() const { return open_.has_value(); }

 private:
  void Act(const ReadAction& action) {
    if (action.step) steps.push_back(*action.step);
    if (action.send) Send(*action.send);
  }

  void Send(const StepRequest& request) {
    EXPECT_EQ(request.maxBytes, kReadMax);
    sent.emplace_back(nowMs, request.frame);
    Reply reply = ModuleAnswer(requests % 3);
    if (!script.empty()) {
      reply = std::move(script.front());
      script.pop_front();
    }
    ++requests;
    TransactionResult r;
    r.outcome = reply.outcome;
    r.answer = std::move(reply.answer);
    r.startMs = nowMs;
    const uint64_t after =
        reply.outcome == LinkOutcome::Timeout ? static_cast<uint64_t>(request.policy.totalMs) : reply.afterMs;
    open_.emplace(std::move(r), nowMs + after);
  }

  std::optional<std::pair<TransactionResult, uint64_t>> open_;
  uint64_t nextTickMs_ = 0;
};

const std::vector<Frame> kSequence = {ReadFrame(1, 0, 16), ReadFrame(1, 16, 16), ReadFrame(1, 82, 24)};

// The three reads one period apart, each answer taken at the tick after it
// came: 300 ms, and 400 ms at 1200 and 2400 baud.
TEST(SettingsReaderTest, ReadsTheThreeBlocksOnePeriodApart) {
  const struct {
    int baudIndex;
    uint64_t period;
  } cases[] = {{0, 400}, {1, 400}, {2, 300}, {3, 300}, {8, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baudIndex);
    Driver d;
    ASSERT_TRUE(d.Start(1, c.baudIndex));
    EXPECT_EQ(d.reader.periodMs(), static_cast<int>(c.period));
    d.Run();
    EXPECT_EQ(d.Frames(), kSequence);
    EXPECT_EQ(d.Times(), (std::vector<uint64_t>{0, c.period, 2 * c.period}));
    ASSERT_EQ(d.steps.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(d.steps[i].block, static_cast<Block>(i));
      EXPECT_TRUE(d.steps[i].taken);
      EXPECT_TRUE(d.steps[i].SaysDone());
      EXPECT_EQ(d.steps[i].ended, i == 2);
    }
    EXPECT_FALSE(d.steps[2].cutShort);
    EXPECT_EQ(d.nowMs, 3 * c.period);  // the last answer is taken at the third tick
    EXPECT_FALSE(d.reader.running());
    EXPECT_TRUE(d.reader.complete());
    EXPECT_TRUE(d.reader.missed().empty());
  }
}

TEST(SettingsReaderTest, ModelHoldsWhatTheModuleSaid) {
  Driver d;
  ASSERT_TRUE(d.Start());
  d.Run();
  const ModuleModel& m = d.reader.model();
  ASSERT_TRUE(m.header && m.parameters && m.rules);
  EXPECT_EQ(m.header->modelNumber, 340);
  EXPECT_EQ(m.header->countdown, 30);
  EXPECT_EQ(m.header->atMs, 300u);  // taken at the tick
  EXPECT_EQ(m.parameters->commWord, 0x0104);
  EXPECT_EQ(m.parameters->baudWord, 96);
  EXPECT_EQ(m.parameters->modelName, "VX340");
  EXPECT_EQ(m.parameters->comm.address, 1u);
  EXPECT_EQ(m.parameters->comm.baudIndex, 3);
  EXPECT_EQ(m.parameters->comm.parityIndex, 0);
  EXPECT_EQ(m.rules->rows[0], (RuleRow{1, 100, 200}));
  EXPECT_EQ(m.rules->rows[7], (RuleRow{8, 107, 207}));
  EXPECT_EQ(d.reader.readBack().size(), 16u + 16u + 24u);
  EXPECT_EQ(d.reader.readBack().at(1).value, 30);
  EXPECT_EQ(d.reader.readBack().at(1).atMs, 20u);  // when the answer came
  const std::optional<commission::ModuleSettings> s = d.reader.Settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model, "VX340");
  EXPECT_EQ(s->modelNumber, 340);
  EXPECT_EQ(s->countdown, 30);
  EXPECT_EQ(s->rules[3].upper, 103);
}

// A silent header: ticks within its 940 ms send nothing, the time-out runs
// the owed step at once, and the next request gets a whole period.
TEST(SettingsReaderTest, SilenceIsWaitedOutAndTheSequenceGoesOn) {
  Driver d;
  d.script = {Silence()};
  ASSERT_TRUE(d.Start());
  d.Run(899);
  EXPECT_EQ(d.sent.size(), 1u);  // ticks at 300, 600 and 900 found it open
  EXPECT_TRUE(d.reader.owed());
  d.Run();
  EXPECT_EQ(d.Frames(), kSequence);
  EXPECT_EQ(d.Times(), (std::vector<uint64_t>{0, 940, 1240}));
  EXPECT_EQ(d.nowMs, 1540u);
  ASSERT_EQ(d.steps.size(), 3u);
  EXPECT_EQ(d.steps[0].result.outcome, LinkOutcome::Timeout);
  EXPECT_FALSE(d.steps[0].SaysDone());
  EXPECT_TRUE(d.steps[2].SaysDone());
  EXPECT_EQ(d.reader.missed(), (std::vector<Block>{Block::Header}));
  EXPECT_FALSE(d.reader.complete());
  // Nothing is made up for the header that never came.
  EXPECT_FALSE(d.reader.model().header);
  EXPECT_TRUE(d.reader.model().parameters);
  EXPECT_FALSE(d.reader.Settings());
}

// What the module said last stays when a later sequence misses it; a header
// first read in a later sequence is the module's.
TEST(SettingsReaderTest, BlockMissedLaterKeepsWhatWasSaidBefore) {
  Driver d;
  d.script = {Answer(HeaderRegisters(17))};
  ASSERT_TRUE(d.Start());
  d.Run();
  ASSERT_TRUE(d.reader.model().header);
  d.script = {Silence()};
  ASSERT_TRUE(d.Start());
  d.Run();
  EXPECT_EQ(d.reader.missed(), (std::vector<Block>{Block::Header}));
  ASSERT_TRUE(d.reader.model().header);
  EXPECT_EQ(d.reader.model().header->countdown, 17);
  // The read-back is the last sequence's only: no header registers.
  EXPECT_EQ(d.reader.readBack().count(1), 0u);
  EXPECT_FALSE(d.reader.Settings());
}

TEST(SettingsReaderTest, LostPortEndsTheSequenceWithTheRestUnread) {
  const struct {
    size_t lostAt;
    std::vector<Block> missed;
  } cases[] = {
      {0, {Block::Header, Block::Parameters, Block::Rules}},
      {1, {Block::Parameters, Block::Rules}},
      {2, {Block::Rules}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lostAt);
    Driver d;
    for (size_t i = 0; i < c.lostAt; ++i) d.script.push_back(ModuleAnswer(i));
    d.script.push_back(Lost());
    ASSERT_TRUE(d.Start());
    d.Run();
    EXPECT_EQ(d.sent.size(), c.lostAt + 1);
    ASSERT_FALSE(d.steps.empty());
    const ReadStepReport& last = d.steps.back();
    EXPECT_EQ(last.block, static_cast<Block>(c.lostAt));
    EXPECT_EQ(last.result.outcome, LinkOutcome::PortLost);
    EXPECT_TRUE(last.ended);
    EXPECT_TRUE(last.cutShort);
    EXPECT_FALSE(last.taken);
    EXPECT_EQ(d.reader.missed(), c.missed);
    EXPECT_FALSE(d.reader.running());
    EXPECT_FALSE(d.reader.complete());
    // Later ticks and replies send nothing.
    EXPECT_FALSE(d.reader.Tick(d.nowMs + 300).send);
    EXPECT_FALSE(d.reader.OnReply(TransactionResult{}).step);
  }
}

// Answers the step must not take: not counted as the block, said, and the
// sequence moves on to the end. A short answer the engine accepted still
// changes nothing.
TEST(SettingsReaderTest, AnswersTheStepCannotUseChangeNothing) {
  Frame badCrc = ReadAnswer(1, HeaderRegisters());
  badCrc.back() ^= 0xFF;
  Frame otherFunction = ReadAnswer(1, HeaderRegisters());
  otherFunction[1] = 4;
  otherFunction.resize(otherFunction.size() - 2);
  sim::AppendCrc(otherFunction);
  const struct {
    const char* name;
    size_t index;  // which read of the sequence
    Reply reply;
    LinkOutcome outcome;
    ReadStepReport::Said said;
  } cases[] = {
      {"header of one register", 0, Answer({340}), LinkOutcome::Answered, ReadStepReport::Said::Unusable},
      {"parameters of 12", 1, Answer(std::vector<uint16_t>(12, 0x0203)), LinkOutcome::Answered,
       ReadStepReport::Said::Unusable},
      {"rules of 1", 2, Answer({5}), LinkOutcome::Answered, ReadStepReport::Said::Unusable},
      {"rules of 23", 2, Answer(std::vector<uint16_t>(23, 7)), LinkOutcome::Answered, ReadStepReport::Said::Unusable},
      // The engine's verdict is judged again against the request.
      {"bad CRC passed on", 0, Reply{LinkOutcome::Answered, badCrc, 20}, LinkOutcome::BadCrc,
       ReadStepReport::Said::Outcome},
      {"other function passed on", 0, Reply{LinkOutcome::Answered, otherFunction, 20}, LinkOutcome::Rejected,
       ReadStepReport::Said::Outcome},
      {"exception", 1, Reply{LinkOutcome::Exception, sim::ExceptionAnswer(1, 3, 2), 20}, LinkOutcome::Exception,
       ReadStepReport::Said::Outcome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    for (size_t i = 0; i < c.index; ++i) d.script.push_back(ModuleAnswer(i));
    d.script.push_back(c.reply);
    ASSERT_TRUE(d.Start());
    d.Run();
    EXPECT_EQ(d.Frames(), kSequence);
    EXPECT_EQ(d.Times(), (std::vector<uint64_t>{0, 300, 600}));
    ASSERT_EQ(d.steps.size(), 3u);
    const ReadStepReport& step = d.steps[c.index];
    EXPECT_EQ(step.result.outcome, c.outcome);
    EXPECT_EQ(step.said, c.said);
    EXPECT_FALSE(step.taken);
    EXPECT_FALSE(step.SaysDone());
    const Block block = static_cast<Block>(c.index);
    EXPECT_EQ(d.reader.missed(), (std::vector<Block>{block}));
    const ModuleModel& m = d.reader.model();
    EXPECT_EQ(block == Block::Header ? m.header.has_value() : block == Block::Parameters ? m.parameters.has_value()
                                                                                         : m.rules.has_value(),
              false);
    EXPECT_FALSE(d.reader.complete());
    EXPECT_FALSE(d.reader.Settings());
  }
}

// The rules are asked from the address register 16 names, unless no request
// may go there: then the sequence stays at the address it started with and
// says what the register holds.
TEST(SettingsReaderTest, RegisterSixteenNamesWhereTheRulesAreRead) {
  const struct {
    uint16_t commWord;
    unsigned rulesFrom;
    int bad;
    int parityIndex;
  } cases[] = {
      {0x0517, 5, -1, 2},
      {0x0004, 1, 0, 0},
      {0xFF04, 1, 255, 0},
      {0xF70C, 247, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commWord);
    Driver d;
    d.script = {ModuleAnswer(0), Answer(ParameterRegisters(c.commWord, 96)), Answer(RuleRegisters(), 
                static_cast<uint8_t>(c.rulesFrom))};
    ASSERT_TRUE(d.Start());
    d.Run();
    EXPECT_EQ(d.Frames().back(), ReadFrame(c.rulesFrom, 82, 24));
    EXPECT_EQ(d.reader.address(), c.rulesFrom);
    EXPECT_EQ(d.reader.badReportedAddress(), c.bad);
    EXPECT_EQ(d.reader.model().parameters->comm.parityIndex, c.parityIndex);
    EXPECT_TRUE(d.reader.complete());
  }
}

TEST(SettingsReaderTest, NoRequestToAnAddressNoModuleMayTake) {
  for (unsigned address : {0u, 248u, 255u, 256u}) {
    SCOPED_TRACE(address);
    SettingsReader reader;
    EXPECT_FALSE(reader.Start(address, 3, 0));
    EXPECT_FALSE(reader.running());
    EXPECT_FALSE(reader.Tick(300).send);
  }
}

// A request the driver could not send ends the sequence there.
TEST(SettingsReaderTest, RequestNotSentEndsTheSequence) {
  SettingsReader reader;
  ASSERT_TRUE(reader.Start(1, 3, 0));
  TransactionResult r;
  r.outcome = LinkOutcome::Answered;
  r.answer = ReadAnswer(1, HeaderRegisters());
  EXPECT_FALSE(reader.OnReply(r).step);  // parked for the tick
  const ReadAction action = reader.Tick(300);
  ASSERT_TRUE(action.step && action.send);
  EXPECT_EQ(action.send->frame, kSequence[1]);
  const ReadStepReport report = reader.OnNotSent();
  EXPECT_EQ(report.said, ReadStepReport::Said::NotSent);
  EXPECT_TRUE(report.ended && report.cutShort);
  EXPECT_EQ(reader.missed(), (std::vector<Block>{Block::Parameters, Block::Rules}));
  EXPECT_FALSE(reader.running());
  EXPECT_FALSE(reader.awaiting());
  EXPECT_TRUE(reader.model().header);
}

// Given up (the window closed): a reply that still comes runs nothing, and
// a new sequence starts from the header with nothing owed.
TEST(SettingsReaderTest, StoppedSequenceTakesNoLateReply) {
  SettingsReader reader;
  ASSERT_TRUE(reader.Start(1, 3, 0));
  reader.Tick(300);
  ASSERT_TRUE(reader.owed());
  reader.Stop();
  TransactionResult r;
  r.outcome = LinkOutcome::Answered;
  r.answer = ReadAnswer(1, HeaderRegisters());
  EXPECT_FALSE(reader.OnReply(r).step);
  EXPECT_FALSE(reader.model().header);
  const std::optional<StepRequest> first = reader.Start(1, 3, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame, kSequence[0]);
  EXPECT_FALSE(reader.owed());
  EXPECT_EQ(reader.block(), Block::Header);
}

}  // namespace
}  // namespace vx340::settings
