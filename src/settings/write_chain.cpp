#include "settings/write_chain.h"

#include "link/frame.h"
#include "module/registers.h"
#include "settings/answer_judge.h"

namespace vx340::settings {

namespace {

ChainItem Write(unsigned reg, uint16_t value) { return ChainItem{false, reg & 0xFFFF, value}; }

}  // namespace

ChainPlan CommParametersChain(uint16_t baudWord, uint16_t commWord) {
  // Register 16 last: the module takes the new settings with it.
  return ChainPlan{ChainKind::CommParameters, {Write(reg::kBaudWord, baudWord), Write(reg::kCommWord, commWord)}, 300,
                   ChainEnd::Follow};
}

ChainPlan RelayRuleChain(unsigned relayIndex, uint16_t ruleWord, uint16_t upper, uint16_t lower) {
  return ChainPlan{ChainKind::RelayRule,
                   {Write(reg::RuleWordRegister(relayIndex), ruleWord), Write(reg::UpperLimitRegister(relayIndex), upper),
                    Write(reg::LowerLimitRegister(relayIndex), lower)},
                   400, ChainEnd::ReadBack};
}

ChainPlan CountdownChain(uint16_t seconds) {
  return ChainPlan{ChainKind::Countdown, {Write(reg::kCountdown, seconds)}, 300, ChainEnd::ReadBack};
}

ChainPlan RegisterWriteChain(unsigned reg, uint16_t value) {
  return ChainPlan{ChainKind::RegisterWrite, {Write(reg, value)}, 300, ChainEnd::ReadBack};
}

ChainPlan RegisterReadChain(unsigned reg) {
  return ChainPlan{ChainKind::RegisterRead, {ChainItem{true, reg & 0xFFFF, 0}}, 300, ChainEnd::NoRead};
}

ChainPlan MaintenanceChain(bool factoryDefaults, uint16_t unlockValue) {
  const uint16_t command = factoryDefaults ? kCommandFactoryDefaults : kCommandZeroCalibration;
  return ChainPlan{factoryDefaults ? ChainKind::FactoryDefaults : ChainKind::ZeroCalibration,
                   {Write(reg::kMaintenance, unlockValue), Write(reg::kMaintenance, command)}, 500, ChainEnd::NoRead};
}

ChainPlan PlannedChain(const std::vector<ChainItem>& writes, bool moves) {
  return ChainPlan{ChainKind::Planned, writes, 300, moves ? ChainEnd::Follow : ChainEnd::ReadBack};
}

StepRequest SettingsWriter::Request(const ChainItem& item) const {
  RequestFrame frame;
  if (item.read) {
    BuildReadRequest(frame, address_, item.reg, 1);
  } else {
    BuildWriteRequest(frame, address_, item.reg, item.value);
  }
  StepRequest r;
  r.frame.assign(frame.bytes.begin(), frame.bytes.end());
  r.policy = WindowPolicy(kWriteReadMax);
  r.maxBytes = kWriteReadMax;
  return r;
}

std::optional<StepRequest> SettingsWriter::Start(unsigned address, ChainPlan plan) {
  Stop();
  plan_ = std::move(plan);
  position_ = 0;
  address_ = address;
  if (!ValidTarget(address) || plan_.items.empty()) return std::nullopt;
  running_ = true;
  awaiting_ = true;
  StepRequest first = Request(plan_.items[0]);
  request_ = first.frame;
  return first;
}

void SettingsWriter::Stop() {
  running_ = awaiting_ = owed_ = following_ = asking_ = false;
  parked_.reset();
}

void SettingsWriter::Ask() {
  if (!following_) return;
  following_ = false;
  asking_ = true;
}

WriteAction SettingsWriter::Tick(uint64_t) {
  WriteAction action;
  if (!running_ || asking_) return action;
  // The question left by a reply's step, on the line's idle time.
  if (following_) {
    action.follow = true;
    return action;
  }
  if (parked_) {
    const TransactionResult r = std::move(*parked_);
    parked_.reset();
    return Step(r);
  }
  // Still open: nothing is sent, the step is owed to the reply.
  if (awaiting_) owed_ = true;
  return action;
}

WriteAction SettingsWriter::OnReply(const TransactionResult& result) {
  if (!running_ || !awaiting_) return {};
  awaiting_ = false;
  TransactionResult judged = JudgeAnswer(request_, result);
  if (!owed_) {
    parked_ = std::move(judged);  // the next tick takes it
    return {};
  }
  owed_ = false;
  return Step(judged);
}

WriteAction SettingsWriter::Step(const TransactionResult& r) {
  WriteAction action;
  WriteStepReport& report = action.step.emplace();
  report.item = plan_.items[position_];
  report.result = r;
  if (r.outcome == LinkOutcome::PortLost || r.outcome == LinkOutcome::Cancelled) {
    report.cutShort = true;
    Stop();
    return action;
  }
  // The chain goes on whatever the answer was.
  if (position_ + 1 < plan_.items.size()) {
    ++position_;
    action.sendItem = plan_.items[position_];
    action.send = Request(action.sendItem);
    request_ = action.send->frame;
    awaiting_ = true;
    return action;
  }
  report.ended = true;
  if (plan_.end == ChainEnd::Follow) {
    following_ = true;  // running until the driver asks or stops
  } else {
    Stop();
  }
  return action;
}

}  // namespace vx340::settings
