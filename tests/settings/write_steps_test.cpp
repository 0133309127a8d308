// The write chains' step machine on its own: no window, no Qt, no engine.
// The driver plays the event loop as in read_steps_test.cpp: timer 2 ticks
// every period, scripted replies end their requests at a chosen time, and a
// reply that comes while its step is owed restarts the timer.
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
#include "settings/answer_judge.h"
#include "settings/write_chain.h"
#include "sim/device.h"

namespace vx340::settings {
namespace {

using Frame = std::vector<uint8_t>;
// Frames as the tools build them and a module sends them.
const auto ReadFrame = testing::ReadRequest;
const auto WriteFrame = testing::WriteRequest;



// What the line does with one request: echo it (a write) or answer it with
// one register (a read) after 20 ms, unless scripted otherwise.
struct Reply {
  enum class Kind { Module, Silence, Lost, Answer } kind = Kind::Module;
  Frame answer;  // with Answer
};

class Driver {
 public:
  std::deque<Reply> script;
  SettingsWriter writer;
  uint64_t nowMs = 0;
  std::vector<std::pair<uint64_t, Frame>> sent;
  std::vector<WriteStepReport> steps;
  int follows = 0;  // ticks at which the window would ask where the module went

  bool Start(ChainPlan plan, unsigned address = 1) {
    const std::optional<StepRequest> first = writer.Start(address, std::move(plan));
    if (!first) return false;
    Send(*first);
    nextTickMs_ = nowMs + static_cast<uint64_t>(writer.plan().periodMs);
    return true;
  }

  // Until the chain is over or waits at its Follow end.
  void Run(uint64_t limitMs = 5000) {
    const uint64_t end = nowMs + limitMs;
    while (writer.running() && !writer.asking() && follows == 0 && nowMs < end) {
      ++nowMs;
      if (nowMs == nextTickMs_) {
        const WriteAction action = writer.Tick(nowMs);
        Act(action);
        // At a tick the window asks at once; a reply's step leaves it to
        // the next tick, which says so.
        if (action.follow || writer.following()) ++follows;
        nextTickMs_ += static_cast<uint64_t>(writer.plan().periodMs);
      }
      if (open_ && open_->second <= nowMs) {
        TransactionResult r = std::move(open_->first);
        open_.reset();
        r.endMs = nowMs;
        const WriteAction action = writer.OnReply(r);
        const bool stepped = action.step.has_value();
        Act(action);
        if (stepped) nextTickMs_ = nowMs + static_cast<uint64_t>(writer.plan().periodMs);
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

 private:
  void Act(const WriteAction& action) {
    if (action.step) steps.push_back(*action.step);
    if (action.send) {
      // The item named is the one whose frame goes out.
      const Frame expected = action.sendItem.read ? ReadFrame(1, action.sendItem.reg, 1)
                                                  : WriteFrame(1, action.sendItem.reg, action.sendItem.value);
      EXPECT_EQ(action.send->frame, expected);
      Send(*action.send);
    }
  }

  void Send(const StepRequest& request) {
    EXPECT_EQ(request.maxBytes, kWriteReadMax);
    sent.emplace_back(nowMs, request.frame);
    Reply reply;
    if (!script.empty()) {
      reply = std::move(script.front());
      script.pop_front();
    }
    TransactionResult r;
    r.startMs = nowMs;
    uint64_t after = 20;
    switch (reply.kind) {
      case Reply::Kind::Module:
        r.outcome = LinkOutcome::Answered;
        if (request.frame[1] == kFunctionWriteSingle) {
          r.answer = request.frame;
        } else {
          r.answer = {request.frame[0], kFunctionReadHolding, 2, 0x12, 0x34};
          sim::AppendCrc(r.answer);
        }
        break;
      case Reply::Kind::Silence:
        r.outcome = LinkOutcome::Timeout;
        after = static_cast<uint64_t>(request.policy.totalMs);
        break;
      case Reply::Kind::Lost:
        r.outcome = LinkOutcome::PortLost;
        after = 5;
        break;
      case Reply::Kind::Answer:
        r.outcome = LinkOutcome::Answered;
        r.answer = reply.answer;
        break;
    }
    open_.emplace(std::move(r), nowMs + after);
  }

  std::optional<std::pair<TransactionResult, uint64_t>> open_;
  uint64_t nextTickMs_ = 0;
};

// Each chain's frames, one period apart, and what comes after its last reply.
TEST(SettingsWriterTest, EachChainSendsItsFramesOnePeriodApart) {
  const struct {
    const char* name;
    ChainPlan plan;
    std::vector<Frame> frames;
    uint64_t period;
    ChainEnd end;
  } cases[] = {
      {"communication parameters", CommParametersChain(192, 0x050D),
       {WriteFrame(1, 17, 192), WriteFrame(1, 16, 0x050D)}, 300, ChainEnd::Follow},
      {"relay rule", RelayRuleChain(1, 0x1234, 600, 100),
       {WriteFrame(1, 85, 0x1234), WriteFrame(1, 86, 600), WriteFrame(1, 87, 100)}, 400, ChainEnd::ReadBack},
      {"countdown", CountdownChain(600), {WriteFrame(1, 1, 600)}, 300, ChainEnd::ReadBack},
      {"register write", RegisterWriteChain(300, 65535), {WriteFrame(1, 300, 65535)}, 300, ChainEnd::ReadBack},
      {"register read", RegisterReadChain(300), {ReadFrame(1, 300, 1)}, 300, ChainEnd::NoRead},
      {"factory defaults", MaintenanceChain(true, 0x5A5A), {WriteFrame(1, 0, 0x5A5A), WriteFrame(1, 0, 9012)}, 500,
       ChainEnd::NoRead},
      {"zero calibration", MaintenanceChain(false, 7), {WriteFrame(1, 0, 7), WriteFrame(1, 0, 3456)}, 500,
       ChainEnd::NoRead},
      {"loaded file", PlannedChain({{false, 1, 10}, {false, 86, 777}}, false),
       {WriteFrame(1, 1, 10), WriteFrame(1, 86, 777)}, 300, ChainEnd::ReadBack},
      {"loaded file that moves the module", PlannedChain({{false, 17, 192}, {false, 16, 0x050D}}, true),
       {WriteFrame(1, 17, 192), WriteFrame(1, 16, 0x050D)}, 300, ChainEnd::Follow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    ASSERT_TRUE(d.Start(c.plan));
    EXPECT_EQ(d.writer.plan().periodMs, static_cast<int>(c.period));
    EXPECT_EQ(d.writer.plan().end, c.end);
    d.Run();
    EXPECT_EQ(d.Frames(), c.frames);
    std::vector<uint64_t> times;
    for (size_t i = 0; i < c.frames.size(); ++i) times.push_back(i * c.period);
    EXPECT_EQ(d.Times(), times);
    ASSERT_EQ(d.steps.size(), c.frames.size());
    for (const WriteStepReport& step : d.steps) {
      EXPECT_EQ(step.result.outcome, LinkOutcome::Answered);
      EXPECT_FALSE(step.cutShort);
    }
    EXPECT_TRUE(d.steps.back().ended);
    // The last reply is taken at the tick after it; a chain that moves the
    // module then waits there for the question.
    EXPECT_EQ(d.nowMs, c.frames.size() * c.period);
    EXPECT_EQ(d.writer.running(), c.end == ChainEnd::Follow);
    EXPECT_EQ(d.writer.following(), c.end == ChainEnd::Follow);
  }
}

// A write the module does not confirm does not stop the chain: silence is
// waited out (460 ms), an answer that is not the echo is refused as such.
TEST(SettingsWriterTest, ChainGoesOnAfterSilenceAndAWrongEcho) {
  Driver d;
  d.script = {Reply{Reply::Kind::Silence, {}}, Reply{Reply::Kind::Answer, WriteFrame(1, 86, 601)}};
  ASSERT_TRUE(d.Start(RelayRuleChain(1, 0x1234, 600, 100)));
  d.Run();
  EXPECT_EQ(d.Frames(), (std::vector<Frame>{WriteFrame(1, 85, 0x1234), WriteFrame(1, 86, 600), WriteFrame(1, 87, 100)}));
  EXPECT_EQ(d.Times(), (std::vector<uint64_t>{0, 460, 860}));
  ASSERT_EQ(d.steps.size(), 3u);
  EXPECT_EQ(d.steps[0].result.outcome, LinkOutcome::Timeout);
  EXPECT_EQ(d.steps[1].result.outcome, LinkOutcome::Rejected);
  EXPECT_EQ(d.steps[1].result.detail, kEchoDiffers);
  EXPECT_EQ(d.steps[1].item, (ChainItem{false, 86, 600}));
  EXPECT_EQ(d.steps[2].result.outcome, LinkOutcome::Answered);
  EXPECT_TRUE(d.steps[2].ended);
  EXPECT_FALSE(d.writer.running());
}

TEST(SettingsWriterTest, LostPortEndsTheChain) {
  Driver d;
  d.script = {Reply{}, Reply{Reply::Kind::Lost, {}}};
  ASSERT_TRUE(d.Start(RelayRuleChain(0, 1, 2, 3)));
  d.Run();
  EXPECT_EQ(d.sent.size(), 2u);
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_TRUE(d.steps[1].cutShort);
  EXPECT_FALSE(d.steps[1].ended);
  EXPECT_FALSE(d.writer.running());
  EXPECT_FALSE(d.writer.Tick(d.nowMs + 400).send);
}

// Register 16 unanswered (the module moved first): the time-out runs the
// owed step from the reply, so the question waits for the next tick; asked,
// the chain waits with nothing on the line until it is stopped.
TEST(SettingsWriterTest, ReconnectQuestionWaitsForATickAndThenForItsAnswer) {
  Driver d;
  d.script = {Reply{}, Reply{Reply::Kind::Silence, {}}};
  ASSERT_TRUE(d.Start(CommParametersChain(192, 0x050D)));
  d.Run();
  EXPECT_EQ(d.Times(), (std::vector<uint64_t>{0, 300}));
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[1].result.outcome, LinkOutcome::Timeout);
  EXPECT_TRUE(d.steps[1].ended);
  // The time-out at 760 ran the step; the tick a period later says ask.
  EXPECT_EQ(d.follows, 1);
  EXPECT_EQ(d.nowMs, 1060u);
  EXPECT_TRUE(d.writer.following());
  d.writer.Ask();
  EXPECT_TRUE(d.writer.asking());
  EXPECT_TRUE(d.writer.running());
  const WriteAction tick = d.writer.Tick(d.nowMs + 300);
  EXPECT_FALSE(tick.follow || tick.send || tick.step);
  EXPECT_FALSE(d.writer.awaiting());
  d.writer.Stop();
  EXPECT_FALSE(d.writer.running());
  EXPECT_FALSE(d.writer.asking());
}

TEST(SettingsWriterTest, NothingGoesToAnAddressNoModuleMayTake) {
  for (unsigned address : {0u, 248u, 255u}) {
    SCOPED_TRACE(address);
    SettingsWriter writer;
    EXPECT_FALSE(writer.Start(address, CountdownChain(10)));
    EXPECT_FALSE(writer.running());
  }
  SettingsWriter writer;
  EXPECT_FALSE(writer.Start(1, PlannedChain({}, false)));
}

}  // namespace
}  // namespace vx340::settings
