#include "settings/answer_judge.h"

#include <algorithm>

#include "link/frame.h"

namespace vx340::settings {

TransactionResult JudgeAnswer(const std::vector<uint8_t>& request, TransactionResult r) {
  if (request.size() < RequestFrame::size()) return r;
  const std::vector<uint8_t>& a = r.answer;
  // A whole write answer from our address with a good CRC that is not the
  // echo: named as such, whatever the engine called it.
  const bool write = request[1] == kFunctionWriteSingle;
  if (write && a.size() >= RequestFrame::size() && a[0] == request[0] && a[1] == kFunctionWriteSingle &&
      FrameCrcMatches(a.data(), RequestFrame::size() - 2) &&
      !std::equal(request.begin(), request.end(), a.begin())) {
    r.outcome = LinkOutcome::Rejected;
    r.detail = kEchoDiffers;
    return r;
  }
  if (r.outcome != LinkOutcome::Answered) return r;
  uint8_t code = 0;
  const LinkOutcome outcome = ClassifyAnswer(request.data(), a.data(), a.size(), &code);
  if (outcome != LinkOutcome::Answered) {
    r.outcome = outcome;
    r.exceptionCode = code;
    return r;
  }
  if (write && (a.size() < request.size() || !std::equal(request.begin(), request.end(), a.begin()))) {
    r.outcome = LinkOutcome::Rejected;
    r.detail = kEchoDiffers;
  }
  return r;
}

}  // namespace vx340::settings
