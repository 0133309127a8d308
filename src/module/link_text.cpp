#include "module/link_text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "link/frame.h"

namespace vx340 {

namespace {

std::string EnglishMeaning(uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "slave device failure";
    case 5: return "acknowledge";
    case 6: return "slave device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target did not respond";
    default: return "";
  }
}

// The words of every outcome the windows show, one row per verdict in its
// order: the one table they all come from.
struct Words {
  const char* chinese;
  const char* english;
};
constexpr Words kVerdictWords[] = {
    {"应答", "answered"},         {"长度不符", "wrong size"},   {"回显不符", "echo differs"},
    {"不完整", "incomplete"},     {"功能码不符", "wrong function"}, {"应答无效", "invalid answer"},
    {"超时", "timeout"},          {"CRC错误", "CRC error"},     {"异常", "exception"},
    {"地址不符", "wrong address"}, {"串口断开", "port lost"},    {"已取消", "cancelled"},
};
static_assert(std::size(kVerdictWords) == kAnswerVerdicts);

}  // namespace

std::string ExceptionMeaning(uint8_t code, Language language) {
  if (language == Language::English) return EnglishMeaning(code);
  switch (code) {
    case 1: return "非法功能";
    case 2: return "非法数据地址";
    case 3: return "非法数据值";
    case 4: return "从站设备故障";
    case 5: return "确认";
    case 6: return "从站设备忙";
    case 8: return "存储奇偶性差错";
    case 10: return "网关路径不可用";
    case 11: return "网关目标设备未响应";
    default: return "";
  }
}

std::string ExceptionText(uint8_t code, Language language) {
  char text[24];
  std::snprintf(text, sizeof text, language == Language::English ? "exception %02u" : "异常%02u",
                static_cast<unsigned>(code));
  const std::string meaning = ExceptionMeaning(code, language);
  return meaning.empty() ? std::string(text) : std::string(text) + " " + meaning;
}

AnswerVerdict VerdictOf(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::Answered: return AnswerVerdict::Answered;
    case LinkOutcome::Timeout: return AnswerVerdict::Timeout;
    case LinkOutcome::BadCrc: return AnswerVerdict::BadCrc;
    case LinkOutcome::Exception: return AnswerVerdict::Exception;
    case LinkOutcome::OtherAddress: return AnswerVerdict::OtherAddress;
    case LinkOutcome::Rejected: return AnswerVerdict::Invalid;
    case LinkOutcome::PortLost: return AnswerVerdict::PortLost;
    case LinkOutcome::Cancelled: return AnswerVerdict::Cancelled;
  }
  return AnswerVerdict::Invalid;
}

AnswerVerdict JudgeAnswer(const uint8_t* request, size_t requestLength, const uint8_t* answer, size_t n,
                          LinkOutcome outcome) {
  const AnswerVerdict plain = VerdictOf(outcome);
  // Only a frame the engine took or refused for its shape says more.
  if (outcome != LinkOutcome::Answered && outcome != LinkOutcome::Rejected) return plain;
  if (answer == nullptr || n < 2) return outcome == LinkOutcome::Rejected ? AnswerVerdict::Incomplete : plain;
  const size_t length = ExpectedAnswerLength(answer, n);
  if ((length != 0 && n < length) || (answer[1] == kFunctionReadHolding && n < 3)) return AnswerVerdict::Incomplete;
  const uint8_t function = answer[1];
  const bool haveRequest = request != nullptr && requestLength >= 6;
  if (haveRequest && function != request[1]) return AnswerVerdict::OtherFunction;
  if (function != kFunctionReadHolding && function != kFunctionWriteSingle) {
    return outcome == LinkOutcome::Rejected ? AnswerVerdict::OtherFunction : plain;
  }
  if (!haveRequest || length == 0 || !FrameCrcMatches(answer, length - 2)) return plain;
  if (function == kFunctionReadHolding) {
    const unsigned asked = (static_cast<unsigned>(request[4]) << 8) | request[5];
    if (answer[2] != 2 * asked) return AnswerVerdict::WrongSize;
  } else if (!std::equal(answer + 2, answer + 6, request + 2)) {
    return AnswerVerdict::EchoDiffers;
  }
  return plain;
}

std::string VerdictWord(AnswerVerdict verdict, Language language) {
  const size_t i = static_cast<size_t>(verdict);
  if (i >= std::size(kVerdictWords)) return "?";
  return language == Language::English ? kVerdictWords[i].english : kVerdictWords[i].chinese;
}

std::string OutcomeWord(LinkOutcome outcome, Language language) { return VerdictWord(VerdictOf(outcome), language); }

}  // namespace vx340
