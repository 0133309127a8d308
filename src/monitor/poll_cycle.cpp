#include "monitor/poll_cycle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "module/decoders.h"
#include "module/registers.h"
#include "module/rule_text.h"

namespace vx340 {
namespace {

std::string Format(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

int64_t SystemWallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PollCycle::PollCycle(TrafficCounters& counters, MonitorRuleTable& rules) : counters_(counters), rules_(rules) {}

void PollCycle::ResetRules() {
  rules_.ruleWords.fill(65535);
  for (size_t k = 0; k < 4; ++k) model_.rules[k] = DescribeRelayRule(rules_.ruleWords[k], rules_.upper[k], rules_.lower[k]);
}

void PollCycle::Start(const PollLine& line) {
  line_ = line;
  sampling_ = true;
  stopRequested_ = false;
  counters_ = TrafficCounters{};
  lost_ = false;
  reopenPreparing_ = false;
  silenceHeard_ = false;
  model_.lateAnswers = 0;
  model_.lateAnswerMs = -1;
  model_.link = LinkLook::Waiting;
  // Tick 1 takes the answer to this header read.
  StartOver();
}

void PollCycle::StartOver() {
  phase_ = PollPhase::ReadHeader;
  tick_ = 0;
  BuildReadRequest(request_, line_.address, block::kMonitorHeader.start, block::kMonitorHeader.count);
  SendRequest();
}

void PollCycle::RequestStop() { stopRequested_ = true; }

void PollCycle::Stop() {
  sampling_ = false;
  stopRequested_ = false;
  awaiting_ = false;
  reply_.reset();
  receiveOwed_ = false;
  lost_ = false;
  reopenPreparing_ = false;
  model_.link = LinkLook::Idle;
  step_ = PollStep{};
}

void PollCycle::SetRelay(int relay, bool on) {
  if (relay < 1 || relay > 4) return;
  // Assigned, not combined: a second click before the next send replaces it.
  if (on) {
    pendingOn_ = static_cast<int>(RelayMask(relay));
  } else {
    pendingOff_ = static_cast<int>(RelayMask(relay));
  }
  // The box shows what was asked until the module's state is read again.
  model_.relays[static_cast<size_t>(relay - 1)] = on ? RelayLook::On : RelayLook::Off;
}

void PollCycle::Tick(uint64_t now, const OwedAnswer& owed) {
  if (!sampling_) return;
  model_.lateAnswers = owed.lateAnswers;
  model_.lateAnswerMs = owed.maxLatenessMs;
  // The stopping tick sends and reads nothing.
  if (stopRequested_) {
    step_ = PollStep{};
    step_.kind = PollStep::Kind::Stop;
    return;
  }
  // Once a second the same port is opened again; a remote line that is
  // connecting is looked at every tick.
  if (lost_) {
    if (reopenPreparing_ || now - lastReopenMs_ >= kReopenEveryMs) {
      step_ = PollStep{};
      step_.kind = PollStep::Kind::Reopen;
    }
    return;
  }
  // A tick that finds the request still open sends nothing: the receive
  // step is done when the reply (or its time-out) comes, and the send after
  // it waits for the tick after that.
  if (awaiting_) {
    if (tick_ % 2 == 0 && !receiveOwed_) {
      ++tick_;
      receiveOwed_ = true;
    }
    return;
  }
  // A send tick while an answer that timed out may still come waits for
  // it: sent now, that answer would land inside this request's wait.
  if (tick_ % 2 == 1 && owed.owed) {
    std::optional<uint64_t> due = owed.dueMs;
    if (!due && owed.heardOutOnce && !silenceHeard_) due = owed.sinceMs + 2 * static_cast<uint64_t>(WindowPolicy(kReadMax).totalMs);
    if (due && now < *due) return;
    if (due && !owed.dueMs) silenceHeard_ = true;
  }
  ++tick_;
  if (tick_ % 2 == 0) {
    SendStep();
  } else {
    ReceiveStep(now);
  }
}

bool PollCycle::OnReply(const TransactionResult& result, uint64_t now) {
  if (!awaiting_) return false;
  awaiting_ = false;
  reply_ = result;
  if (!receiveOwed_) return false;
  receiveOwed_ = false;
  ReceiveStep(now);
  return true;
}

void PollCycle::SendStep() {
  // A pending relay command goes first, switch-on before switch-off.
  if (pendingOn_ != 0) {
    phase_ = PollPhase::SwitchOn;
  } else if (pendingOff_ != 0) {
    phase_ = PollPhase::SwitchOff;
  }
  const unsigned address = line_.address;
  switch (phase_) {
    case PollPhase::ReadStatus:
      BuildReadRequest(request_, address, block::kMonitorStatus.start, block::kMonitorStatus.count);
      break;
    case PollPhase::ReadRules:
      BuildReadRequest(request_, address, block::kMonitorRules.start, block::kMonitorRules.count);
      break;
    case PollPhase::ReadHeader:
      BuildReadRequest(request_, address, block::kMonitorHeader.start, block::kMonitorHeader.count);
      break;
    case PollPhase::SwitchOn:
      // The mask is used up by this send, whatever its answer.
      BuildWriteRequest(request_, address, reg::kSwitchOnMask, static_cast<unsigned>(pendingOn_) & 0xFFu);
      pendingOn_ = 0;
      break;
    case PollPhase::SwitchOff:
      BuildWriteRequest(request_, address, reg::kSwitchOffMask, static_cast<unsigned>(pendingOff_) & 0xFFu);
      pendingOff_ = 0;
      break;
  }
  SendRequest();
}

void PollCycle::SendRequest() {
  reply_.reset();
  receiveOwed_ = false;
  step_ = PollStep{};
  step_.kind = PollStep::Kind::Send;
  step_.request.assign(request_.bytes.begin(), request_.bytes.end());
  step_.policy = WindowPolicy(kReadMax);
  step_.maxBytes = kReadMax;
  const bool command = phase_ == PollPhase::SwitchOn || phase_ == PollPhase::SwitchOff;
  step_.priority = command ? RequestPriority::Command : RequestPriority::Poll;
}

void PollCycle::OnSent() {
  if (step_.kind != PollStep::Kind::Send) return;
  step_ = PollStep{};
  ++counters_.sent;
  awaiting_ = true;
}

void PollCycle::OnSendFailed(bool lineLost, uint64_t now) {
  if (step_.kind != PollStep::Kind::Send) return;
  step_ = PollStep{};
  // Otherwise no reply comes, and the receive tick takes that as silence.
  if (lineLost) EnterLineLost(now);
}

void PollCycle::OnLineLost(uint64_t now) {
  if (sampling_ && !lost_) EnterLineLost(now);
}

void PollCycle::EnterLineLost(uint64_t now) {
  // The plot and the recording show the loss as a gap.
  if (!lost_) Emit(LinkOutcome::PortLost, nullptr, now);
  lost_ = true;
  awaiting_ = false;
  receiveOwed_ = false;
  reply_.reset();
  model_.link = LinkLook::PortLost;
  BlankValues();
  phase_ = PollPhase::ReadHeader;
  lastReopenMs_ = now;
  reopenPreparing_ = false;
  step_ = PollStep{};
}

void PollCycle::OnReopen(ReopenResult result, uint64_t now) {
  if (step_.kind != PollStep::Kind::Reopen) return;
  step_ = PollStep{};
  // A connection under way keeps the second counted from its first try.
  if (!reopenPreparing_) lastReopenMs_ = now;
  reopenPreparing_ = result == ReopenResult::Preparing;
  if (result != ReopenResult::Opened) return;
  lost_ = false;
  model_.link = LinkLook::Waiting;
  // The cycle starts over from the header read, as after Start.
  StartOver();
}

// The values are no longer known: "- " and relays unknown.
void PollCycle::BlankValues() {
  for (std::string& v : model_.values) v = "- ";
  model_.relays.fill(RelayLook::Unknown);
}

void PollCycle::ReceiveStep(uint64_t now) {
  // The transaction has ended; none ended (the send failed): silence.
  const TransactionResult result = reply_ ? *reply_ : TransactionResult{};
  reply_.reset();
  switch (result.outcome) {
    case LinkOutcome::PortLost:
      // Not silence: nothing is counted, and the port is reopened.
      EnterLineLost(now);
      return;
    case LinkOutcome::Cancelled:
      return;
    case LinkOutcome::Timeout:
      // Silence: count it, blank the values and start over from the header.
      ++counters_.timeouts;
      BlankValues();
      phase_ = PollPhase::ReadHeader;
      model_.link = LinkLook::NoAnswer;
      Emit(LinkOutcome::Timeout, nullptr, now);
      return;
    case LinkOutcome::Exception:
      model_.link = LinkLook::Exception;
      model_.exceptionCode = result.exceptionCode;
      break;
    case LinkOutcome::Answered:
      silenceHeard_ = false;
      break;
    default:
      model_.link = LinkLook::BadAnswer;
      model_.lastBad = result.outcome;
      model_.lastFault = result.fault;
      break;
  }
  const PollPhase asked = phase_;
  const std::optional<StatusBlock> status = TakeAnswer(result.answer);
  if (asked != PollPhase::ReadStatus) return;
  if (status) {
    Emit(LinkOutcome::Answered, &*status, now);
  } else {
    // A status read that brought no values leaves none looking fresh, and
    // is a gap in the plot, too.
    BlankValues();
    Emit(result.outcome == LinkOutcome::Answered ? LinkOutcome::Rejected : result.outcome, nullptr, now);
  }
}

// What an answer that came means, by its bytes; the status block when it
// brought the values.
std::optional<StatusBlock> PollCycle::TakeAnswer(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  const size_t received = std::min(bytes.size(), response_.bytes.size());
  std::copy_n(bytes.begin(), received, response_.bytes.begin());
  const uint8_t* answer = response_.data();
  // The link's one acceptance rule, judged against the request.
  const AnswerCheck check = CheckAnswer(request_.data(), request_.bytes.size(), answer, received);
  // A relay command is done only by its own echo: back to status.
  if (request_.bytes[1] == kFunctionWriteSingle) {
    if (check.accepted()) {
      phase_ = PollPhase::ReadStatus;
      ++counters_.received;
      model_.link = LinkLook::Answering;
    } else if (check.fault == AnswerFault::NotEcho) {
      // A sound frame, but not this command's echo: the switch is not confirmed.
      model_.link = LinkLook::BadAnswer;
      model_.lastBad = LinkOutcome::Rejected;
      model_.lastFault = AnswerFault::NotEcho;
    }
    return std::nullopt;
  }
  // A read answer, by the phase it answers. One of the wrong size is still
  // the module's answer (counted), but brings no values; anything else is
  // ignored.
  if (!check.accepted() && check.fault != AnswerFault::WrongSize) return std::nullopt;
  ++counters_.received;
  model_.link = LinkLook::Answering;
  const size_t byteCount = ReadAnswerByteCount(answer);
  const std::vector<uint16_t> registers = AnswerRegisters(answer, received);
  // A whole answer that is not the block asked for says so.
  const size_t asked = static_cast<size_t>(request_.bytes[4]) << 8 | request_.bytes[5];
  if (check.fault == AnswerFault::WrongSize) {
    model_.link = LinkLook::WrongSize;
    model_.registersGot = byteCount / 2;
    model_.registersAsked = asked;
  }
  switch (phase_) {
    case PollPhase::ReadStatus:
      if (byteCount == 2 * block::kMonitorStatus.count) {
        const StatusBlock status = DecodeStatusBlock(registers.data());
        for (size_t row = 0; row < 9; ++row) model_.values[row] = Format("%d ", status.channels[row]);
        model_.values[9] = Format("%d ", status.counter);
        // While a command is pending the boxes show what the user clicked.
        if (pendingOn_ == 0 && pendingOff_ == 0) {
          for (int k = 1; k <= 4; ++k) {
            model_.relays[static_cast<size_t>(k - 1)] = status.relay(k) ? RelayLook::On : RelayLook::Off;
          }
        }
        return status;
      }
      break;
    case PollPhase::ReadRules:
      phase_ = PollPhase::ReadStatus;
      if (byteCount == 2 * block::kMonitorRules.count) {
        const std::vector<RelayRule> rules = DecodeRuleTriples(registers.data(), 4);
        for (size_t k = 0; k < 4; ++k) {
          rules_.ruleWords[k] = rules[k].word;
          rules_.upper[k] = rules[k].upper;
          rules_.lower[k] = rules[k].lower;
          model_.rules[k] = DescribeRelayRule(rules_.ruleWords[k], rules_.upper[k], rules_.lower[k]);
        }
      }
      break;
    case PollPhase::ReadHeader:
      phase_ = PollPhase::ReadRules;  // validated only; the content is not used
      break;
    case PollPhase::SwitchOn:
    case PollPhase::SwitchOff:
      phase_ = PollPhase::ReadHeader;
      break;
  }
  return std::nullopt;
}

void PollCycle::Emit(LinkOutcome outcome, const StatusBlock* status, uint64_t now) {
  if (!onSample) return;
  StatusSample sample;
  sample.monoMs = now;
  sample.wallMs = wallClock ? wallClock() : SystemWallMs();
  sample.outcome = outcome;
  if (status != nullptr) sample.status = *status;
  onSample(sample);
}

}  // namespace vx340
