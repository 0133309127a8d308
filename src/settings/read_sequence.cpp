#include "settings/read_sequence.h"

#include "link/frame.h"
#include "module/decoders.h"
#include "settings/answer_judge.h"

namespace vx340::settings {

ReadBlock BlockRegisters(Block block) {
  switch (block) {
    case Block::Header: return block::kSettingsHeader;
    case Block::Parameters: return block::kSettingsParameters;
    default: return block::kSettingsRules;
  }
}

size_t RegistersUsed(Block block) {
  switch (block) {
    case Block::Header: return 2;                                                        // 0, 1
    case Block::Parameters: return reg::kModelName + reg::kModelNameRegisters - 16;  // 16 to 28
    default: return 3 * kRelayCount;                                                   // 82 to 105
  }
}

int ReadPeriodMs(int baudIndex) { return baudIndex == 0 || baudIndex == 1 ? 400 : 300; }

std::optional<StepRequest> SettingsReader::Start(unsigned address, int baudIndex, int parityIndex) {
  (void)parityIndex;  // the reads are the same at every parity
  Stop();
  readBack_.clear();
  missed_.clear();
  finished_ = false;
  block_ = Block::Header;
  address_ = address;
  baudIndex_ = baudIndex;
  periodMs_ = ReadPeriodMs(baudIndex);
  // Whatever a register or a caller said: no request to the broadcast
  // address or a reserved one.
  if (!ValidTarget(address)) return std::nullopt;
  running_ = true;
  awaiting_ = true;
  StepRequest first = Request();
  request_ = first.frame;
  return first;
}

void SettingsReader::Stop() {
  running_ = false;
  awaiting_ = false;
  owed_ = false;
  parked_.reset();
}

StepRequest SettingsReader::Request() const {
  const ReadBlock b = BlockRegisters(block_);
  RequestFrame frame;
  BuildReadRequest(frame, address_, b.start, b.count);
  StepRequest r;
  r.frame.assign(frame.bytes.begin(), frame.bytes.end());
  r.policy = WindowPolicy(kReadMax);
  r.maxBytes = kReadMax;
  return r;
}

ReadAction SettingsReader::Tick(uint64_t nowMs) {
  if (!running_) return {};
  if (parked_) {
    const TransactionResult r = std::move(*parked_);
    parked_.reset();
    return Step(r, nowMs);
  }
  // Still open: nothing is sent, the step is owed to the reply.
  if (awaiting_) owed_ = true;
  return {};
}

ReadAction SettingsReader::OnReply(const TransactionResult& result) {
  if (!running_ || !awaiting_) return {};  // nothing of ours is open
  awaiting_ = false;
  TransactionResult judged = JudgeAnswer(request_, result);
  if (!owed_) {
    parked_ = std::move(judged);  // the next tick takes it
    return {};
  }
  owed_ = false;
  return Step(judged, result.endMs);
}

void SettingsReader::MissRest() {
  for (int b = static_cast<int>(block_); b < static_cast<int>(kBlocks); ++b) missed_.push_back(static_cast<Block>(b));
}

ReadStepReport SettingsReader::OnNotSent() {
  ReadStepReport report;
  report.block = block_;
  report.said = ReadStepReport::Said::NotSent;
  report.ended = report.cutShort = true;
  if (running_) MissRest();
  Stop();
  return report;
}

ReadAction SettingsReader::Step(const TransactionResult& r, uint64_t nowMs) {
  ReadAction action;
  ReadStepReport& report = action.step.emplace();
  report.block = block_;
  report.result = r;
  switch (r.outcome) {
    case LinkOutcome::Answered: {
      // The byte count is not compared; a step takes only an answer that
      // holds the registers it uses.
      const std::vector<uint16_t> registers = AnswerRegisters(r.answer.data(), r.answer.size());
      const ReadBlock b = BlockRegisters(block_);
      for (size_t i = 0; i < registers.size() && i < b.count; ++i) {
        readBack_[b.start + static_cast<unsigned>(i)] = RegisterRead{registers[i], r.endMs};
      }
      report.taken = Take(registers, nowMs);
      if (!report.taken) {
        report.said = ReadStepReport::Said::Unusable;
        missed_.push_back(block_);
      }
      break;
    }
    case LinkOutcome::PortLost:
    case LinkOutcome::Cancelled:
      // Nothing more can go out: this block and the ones after it stay unread.
      MissRest();
      report.ended = report.cutShort = true;
      Stop();
      return action;
    default:
      // Silence, an exception, a refused answer: said, and the sequence goes on.
      missed_.push_back(block_);
      break;
  }
  // Advance whatever happened, so the sequence always ends.
  if (block_ == Block::Rules) {
    report.ended = true;
    finished_ = true;
    Stop();
    return action;
  }
  block_ = static_cast<Block>(static_cast<int>(block_) + 1);
  action.send = Request();
  request_ = action.send->frame;
  awaiting_ = true;
  return action;
}

bool SettingsReader::Take(const std::vector<uint16_t>& registers, uint64_t nowMs) {
  if (registers.size() < RegistersUsed(block_)) return false;
  switch (block_) {
    case Block::Header:
      model_.header = ModuleModel::Header{registers[reg::kModelNumber], registers[reg::kCountdown], nowMs};
      break;
    case Block::Parameters: {
      ModuleModel::Parameters p;
      p.commWord = registers[reg::kCommWord - 16];
      p.baudWord = registers[reg::kBaudWord - 16];
      p.modelName = DecodeModelNameRegisters(&registers[reg::kModelName - 16]);
      p.comm = DecodeCommWord(p.commWord, p.baudWord, baudIndex_);
      p.atMs = nowMs;
      model_.parameters = p;
      // The module's own address is used from now on, unless it is one no
      // request may go to.
      if (ValidTarget(p.comm.address)) address_ = p.comm.address;
      break;
    }
    case Block::Rules: {
      ModuleModel::Rules rules;
      for (size_t k = 0; k < rules.rows.size(); ++k) {
        rules.rows[k] = RuleRow{registers[3 * k], registers[3 * k + 1], registers[3 * k + 2]};
      }
      rules.atMs = nowMs;
      model_.rules = rules;
      break;
    }
  }
  return true;
}

int SettingsReader::badReportedAddress() const {
  if (!model_.parameters || ValidTarget(model_.parameters->comm.address)) return -1;
  return static_cast<int>(model_.parameters->comm.address);
}

// Settings come only from a sequence that brought in all three blocks: a
// file saved from a partial read would restore registers never read.
std::optional<commission::ModuleSettings> SettingsReader::Settings() const {
  auto values = [this](const ReadBlock& b, std::vector<uint16_t>& out) {
    out.clear();
    for (unsigned i = 0; i < b.count; ++i) {
      const auto it = readBack_.find(b.start + i);
      if (it == readBack_.end()) return false;
      out.push_back(it->second.value);
    }
    return true;
  };
  std::vector<uint16_t> header, parameters, rules;
  commission::ModuleSettings settings;
  std::string error;
  if (values(block::kSettingsHeader, header) && values(block::kSettingsParameters, parameters) &&
      values(block::kSettingsRules, rules) &&
      commission::SettingsFromBlocks(header, parameters, rules, settings, error)) {
    return settings;
  }
  return std::nullopt;
}

}  // namespace vx340::settings
