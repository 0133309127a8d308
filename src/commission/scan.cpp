#include "commission/scan.h"

#include <algorithm>

#include "commission/address.h"
#include "link/frame.h"
#include "module/decoders.h"
#include "module/encodings.h"
#include "module/names.h"
#include "module/registers.h"

namespace vx340::commission {

std::string LineSettingText(const LineSetting& line) {
  return std::to_string(line.baud) + " " + ParityWord(line.parityIndex);
}

std::vector<uint32_t> ScanBaudOrder() {
  // Factory 9600 first, then the rates installers pick most; 14400 is in the
  // module's table but in no list, so it comes last.
  return {9600, 19200, 115200, 38400, 57600, 4800, 2400, 1200, 14400};
}

std::vector<int> ScanParityOrder() { return {0, 2, 1}; }

std::vector<LineSetting> LineSettings(const std::vector<uint32_t>& bauds, const std::vector<int>& parities) {
  std::vector<LineSetting> lines;
  for (int parity : parities) {
    for (uint32_t baud : bauds) lines.push_back(LineSetting{baud, parity});
  }
  return lines;
}

ScanPlan DefaultScanPlan() {
  ScanPlan plan;
  for (unsigned a = 1; a <= 247; ++a) plan.addresses.push_back(a);
  plan.lines = {LineSetting{9600, 0}};
  return plan;
}

TimeoutPolicy ProbePolicy(const LineSetting& line, size_t answerBytes, int turnaroundMs) {
  return ClientPolicy(line.baud, line.parityIndex, answerBytes, turnaroundMs);
}

Scanner::Scanner(ScanPlan plan) : plan_(std::move(plan)) {
  // A probe of address 0 is a broadcast: refused before anything is sent.
  for (unsigned a : plan_.addresses) {
    if (const std::string why = AddressRefusal(a); !why.empty()) {
      failed_ = true;
      error_ = "the scan cannot probe " + why + "; it tries 1 to 247 only";
      break;
    }
  }
  Prepare();
}

bool Scanner::done() const {
  return stopped_ || failed_ || lineIndex_ >= plan_.lines.size() || plan_.addresses.empty();
}

double Scanner::Progress() const {
  const size_t planned = probesPlanned();
  if (planned == 0 || done()) return 1.0;
  return static_cast<double>(probesDone_) / static_cast<double>(planned);
}

void Scanner::Stop() {
  // A module that answered keeps its place even when its header read is cut.
  if (readingHeader_) Keep(pending_);
  readingHeader_ = false;
  stopped_ = true;
  Prepare();
}

void Scanner::Keep(const ScanFind& find) {
  // The same module heard again at the parity it was already reported at.
  for (const ScanFind& f : finds_) {
    if (f.address == find.address && f.line == find.line) return;
  }
  finds_.push_back(find);
}

const ScanStep& Scanner::Next() { return step_; }

void Scanner::Prepare() {
  step_ = ScanStep{};
  if (done()) return;
  const LineSetting& line = plan_.lines[lineIndex_];
  step_.line = line;
  if (!lineSet_) {
    step_.kind = ScanStep::Kind::SetLine;
    return;
  }
  step_.kind = ScanStep::Kind::Send;
  RequestFrame frame;
  if (readingHeader_) {
    const ScanFind& find = pending_;
    step_.address = find.address;
    BuildReadRequest(frame, find.address, kHeaderRegister, kHeaderCount);
    step_.answerBytes = 5 + 2 * kHeaderCount;
  } else {
    step_.address = plan_.addresses[addressIndex_];
    BuildReadRequest(frame, step_.address, kProbeRegister, 1);
    step_.answerBytes = 5 + 2;
  }
  step_.request.assign(frame.bytes.begin(), frame.bytes.end());
  step_.policy = ProbePolicy(line, step_.answerBytes, plan_.turnaroundMs);
  // A longer wait still ends at the answer. The thorough pause is for the
  // probes only: after a find the bus has heard an answer.
  int least = plan_.minProbeMs;
  if (plan_.thorough && !readingHeader_) least = std::max(least, kThoroughProbeMs);
  if (plan_.gateway) {
    // Until the gateway has been heard answering for an absent unit, its own
    // wait is not known: allow the usual one.
    least = std::max(least, gatewayMissMs_ < 0 ? kGatewayProbeMs : std::min(kGatewayProbeMs, 2 * gatewayMissMs_ + 100));
  }
  step_.policy.totalMs = std::max(step_.policy.totalMs, least);
}

void Scanner::OnLineSet(bool ok, const std::string& error) {
  if (step_.kind != ScanStep::Kind::SetLine) return;
  if (!ok) {
    failed_ = true;
    error_ = "cannot set the port to " + LineSettingText(step_.line) + (error.empty() ? "" : ": " + error);
  } else {
    lineSet_ = true;
  }
  Prepare();
}

void Scanner::OnOutcome(const TransactionResult& result) {
  if (step_.kind != ScanStep::Kind::Send) return;
  if (readingHeader_) {
    // The header is for the report only: a failed read keeps the find.
    readingHeader_ = false;
    ScanFind& find = pending_;
    if (result.outcome == LinkOutcome::Answered) {
      const std::vector<uint16_t> regs = AnswerRegisters(result.answer.data(), result.answer.size());
      if (regs.size() == kHeaderCount) {
        find.model = DecodeModelNameRegisters(&regs[kNameRegister - kHeaderRegister]);
        find.modelKnown = true;
        const CommSettings own = DecodeCommWord(regs[reg::kCommWord - kHeaderRegister],
                                                regs[reg::kBaudWord - kHeaderRegister], -1);
        const bool sameRate = own.baudIndex >= 0 && BaudTable[static_cast<size_t>(own.baudIndex)] == find.line.baud;
        find.ownAddress = own.address;
        find.ownBaud = own.baudIndex >= 0 ? BaudTable[static_cast<size_t>(own.baudIndex)] : 0;
        find.ownParity = own.parityIndex;
        if (sameRate && own.address == find.address && own.parityIndex <= 2 && own.parityIndex != find.line.parityIndex) {
          find.line.parityIndex = own.parityIndex;
        }
      }
    }
    Keep(find);
    Ended(result);
  } else {
    ++probesDone_;
    // Anything whole from this address is a module: an exception answer too,
    // except a Modbus TCP gateway's own 0x0A (path unavailable) and 0x0B
    // (target failed to respond), which say that no module answered there.
    const bool gatewayMiss = result.outcome == LinkOutcome::Exception &&
                             (result.exceptionCode == 0x0A || result.exceptionCode == 0x0B);
    const bool answered =
        result.outcome == LinkOutcome::Answered || (result.outcome == LinkOutcome::Exception && !gatewayMiss);
    if (gatewayMiss && result.latencyMs >= 0) gatewayMissMs_ = std::max(gatewayMissMs_, result.latencyMs);
    const bool garbled = plan_.countGarbled && !answered && !gatewayMiss &&
                         result.outcome != LinkOutcome::PortLost && result.outcome != LinkOutcome::Cancelled &&
                         (!result.answer.empty() || result.skippedFrames > 0);
    if (garbled) {
      ScanFind find;
      find.address = step_.address;
      find.line = step_.line;
      find.answeredAt = step_.line;
      find.garbled = true;
      Keep(find);
    } else if (answered) {
      ScanFind find;
      find.address = step_.address;
      find.line = step_.line;
      find.answeredAt = step_.line;
      find.exception = result.outcome == LinkOutcome::Exception;
      if (!find.exception) {
        const std::vector<uint16_t> regs = AnswerRegisters(result.answer.data(), result.answer.size());
        if (!regs.empty()) find.modelNumber = regs.front();
      }
      // Listed once its header is in, so the list only ever grows.
      if (plan_.readHeader && !find.exception) {
        pending_ = find;
        readingHeader_ = true;
      } else {
        Keep(find);
      }
    }
    Ended(result);
  }
  // The header read of a find happens at its own setting, before moving on.
  if (!readingHeader_) {
    if (plan_.firstOnly && !finds_.empty()) {
      lineIndex_ = plan_.lines.size();  // finished, not stopped
    } else if (++addressIndex_ >= plan_.addresses.size()) {
      addressIndex_ = 0;
      ++lineIndex_;
      lineSet_ = false;
    }
  }
  Prepare();
}

void Scanner::Ended(const TransactionResult& result) {
  if (result.outcome == LinkOutcome::PortLost) {
    failed_ = true;
    error_ = "the port was lost" + (result.detail.empty() ? "" : ": " + result.detail);
  } else if (result.outcome == LinkOutcome::Cancelled) {
    stopped_ = true;
  }
  if (failed_ || stopped_) {
    if (readingHeader_) Keep(pending_);
    readingHeader_ = false;
  }
}

}  // namespace vx340::commission
