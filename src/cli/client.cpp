#include "cli/client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commission/address.h"
#include "module/decoders.h"
#include "module/frame_text.h"
#include "module/link_text.h"

namespace vx340::cli {
namespace {

// The longest Modbus RTU frame: room for an answer behind foreign frames.
constexpr size_t kMaxAnswerBytes = 256;

// An answer from our address that stopped short of its own length.
bool CutOff(const std::vector<uint8_t>& answer) {
  // A length of 0 gives nothing to compare with, so then just the three-byte minimum counts. An
  // empty answer is cut off too.
  const size_t length = ExpectedAnswerLength(answer.data(), answer.size());
  return answer.size() < 3 || (length != 0 && answer.size() < length);
}

}  // namespace

std::string ExceptionName(uint8_t code) {
  // The windows' names, so a gateway's 0A/0B reads the same everywhere.
  const std::string meaning = ExceptionMeaning(code, Language::English);
  return meaning.empty() ? "exception " + std::to_string(code) : meaning;
}

// engine_ takes port_ and sentCounter_ takes counters_, so the class must go on declaring those
// two first: members are initialised in declaration order.
ModbusClient::ModbusClient(SerialLine* line, unsigned address, uint32_t baud, int parityIndex, int timeoutMs,
                           LinkEngine::Clock clock)
    : address_(address), baud_(baud), parityIndex_(parityIndex), timeoutMs_(timeoutMs),
      engine_(port_), sentCounter_(counters_) {
  port_.line = line;
  engine_.SetClock(std::move(clock));
  engine_.Attach(&sentCounter_);
}

ModbusClient::~ModbusClient() {
  engine_.Detach(&sentCounter_);
  owner_.Drop();
  ClosePort(port_);
}

OpenResult ModbusClient::Open(int portIndex) {
  return owner_.Open(portIndex, baud_, parityIndex_);
}

TimeoutPolicy ModbusClient::PolicyFor(size_t answerBytes) const {
  const int stopBits = port_.line != nullptr ? port_.line->lineOptions().stopBits : 1;
  return ClientPolicy(baud_, parityIndex_, answerBytes, 300, timeoutMs_, stopBits);
}

int ModbusClient::WaitMs(size_t answerBytes) const {
  int ms = PolicyFor(answerBytes).totalMs;
  if (port_.line != nullptr) {
    if (const auto allowance = port_.line->NetworkAllowanceMs()) ms += std::max(0, *allowance);
  }
  return ms;
}

Answer ModbusClient::Read(unsigned start, unsigned count) {
  RequestFrame request;
  BuildReadRequest(request, address_, start, count);
  // Address, function code, byte count and two CRC bytes make 5, plus two per register: 18
  // registers give 41 bytes.
  return Exchange(request, 5 + 2 * static_cast<size_t>(count));
}

Answer ModbusClient::Write(unsigned reg, unsigned value) {
  RequestFrame request;
  BuildWriteRequest(request, address_, reg, value);
  return Exchange(request, RequestFrame::size());
}

Answer ModbusClient::Exchange(const RequestFrame& request, size_t answerBytes) {
  Answer answer;
  // A stop asked for between two requests sends nothing more.
  if (interrupted_ && interrupted_()) {
    answer.outcome = Outcome::Interrupted;
    answer.detail = "interrupted before the request was sent";
    return answer;
  }
  // The last guard before the line: a broadcast would be obeyed by every
  // module and answered by none.
  if (const std::string why = commission::AddressRefusal(address_); !why.empty()) {
    answer.outcome = Outcome::Refused;
    answer.detail = why + "; nothing was sent";
    return answer;
  }
  const TimeoutPolicy policy = PolicyFor(answerBytes);
  const uint64_t requestsBefore = sentCounter_.requests;
  const ReplyPtr reply = owner_.Transact(
      {std::vector<uint8_t>(request.bytes.begin(), request.bytes.end()), policy, kMaxAnswerBytes,
       RequestPriority::Command, {}},
      interrupted_);
  const TransactionResult& r = reply->result();
  answer.sent = sentCounter_.requests != requestsBefore;
  answer.link = r.outcome;
  const std::string within =
      " from address " + std::to_string(address_) + " within " + std::to_string(policy.totalMs) + " ms";
  switch (r.outcome) {
    case LinkOutcome::PortLost:
      answer.outcome = Outcome::PortLost;
      answer.lineError = r.lineError;
      answer.detail = r.lineError != 0 ? LineLostText(r.lineError) : r.detail;
      return answer;
    case LinkOutcome::Cancelled:
      answer.outcome = Outcome::Interrupted;
      answer.detail = answer.sent ? "interrupted while waiting for the answer" : "interrupted before the request was sent";
      return answer;
    case LinkOutcome::Exception:
      ++counters_.received;
      answer.outcome = Outcome::Exception;
      answer.exceptionCode = r.exceptionCode;
      answer.detail = ExceptionName(r.exceptionCode);
      return answer;
    case LinkOutcome::Rejected:
      if (!CutOff(r.answer)) {
        // A whole frame from our address with another function code.
        ++counters_.received;
        answer.outcome = Outcome::Invalid;
        answer.detail = r.detail;
        return answer;
      }
      [[fallthrough]];
    case LinkOutcome::Timeout:
    case LinkOutcome::BadCrc:
    case LinkOutcome::OtherAddress:
      ++counters_.timeouts;
      answer.outcome = Outcome::NoAnswer;
      if (r.answer.empty()) {
        answer.detail = r.detail;
      } else if (r.outcome == LinkOutcome::Rejected) {
        const size_t shown = std::min<size_t>(r.answer.size(), 16);
        answer.detail = "no complete answer" + within + ": an incomplete answer (" +
                        FrameHex(r.answer.data(), shown, request.bytes.data(), request.bytes.size()) +
                        (r.answer.size() > shown ? " ..." : "") + ")";
      } else {
        answer.detail = "no valid answer" + within + ": " + r.detail;
      }
      return answer;
    case LinkOutcome::Answered: break;
  }

  ++counters_.received;
  const uint8_t* b = r.answer.data();
  // The engine's frame is sound; whether it answers this request is the
  // request-aware rule's to say (a read of the wrong size, a write answer
  // that is not the echo).
  if (!r.accepted()) {
    answer.outcome = Outcome::Invalid;
    answer.detail = r.detail;
    return answer;
  }
  if (request.bytes[1] == kFunctionWriteSingle) {
    answer.outcome = Outcome::Ok;
    answer.registers.push_back(static_cast<uint16_t>(b[4] << 8 | b[5]));
    return answer;
  }
  answer.outcome = Outcome::Ok;
  answer.registers = AnswerRegisters(b, r.answer.size());
  return answer;
}

}  // namespace vx340::cli
