/*
 * Puts exception codes and link outcomes into words, in Chinese or English. The public functions
 * hold the Chinese texts and hand English over to the two helpers, so each list exists twice and
 * has to be extended in both places. ExceptionText adds the number in front of what
 * ExceptionMeaning returns. There is no state here; the language comes in as an argument.
 */
#include "module/link_text.h"

#include <cstdio>

namespace vx340 {

namespace {

// Must cover the same codes as the Chinese switch in ExceptionMeaning, or a meaning would vanish
// in one language only.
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

std::string EnglishOutcome(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::Answered: return "answered";
    case LinkOutcome::Timeout: return "timeout";
    case LinkOutcome::BadCrc: return "CRC error";
    case LinkOutcome::Exception: return "exception";
    case LinkOutcome::OtherAddress: return "wrong address";
    case LinkOutcome::Rejected: return "invalid answer";
    case LinkOutcome::PortLost: return "port lost";
    case LinkOutcome::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new outcome isn't handled.
  return "?";
}

}  // namespace

// Codes in the gaps, such as 7 and 9, give "", which callers take as "show the number alone".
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
  // Pads to two digits, so 3 becomes "03". The longest text, "exception 255", is 13 characters and
  // fits the buffer.
  std::snprintf(text, sizeof text, language == Language::English ? "exception %02u" : "异常%02u",
                static_cast<unsigned>(code));
  const std::string meaning = ExceptionMeaning(code, language);
  return meaning.empty() ? std::string(text) : std::string(text) + " " + meaning;
}

std::string OutcomeWord(LinkOutcome outcome, Language language) {
  if (language == Language::English) return EnglishOutcome(outcome);
  switch (outcome) {
    case LinkOutcome::Answered: return "应答";
    case LinkOutcome::Timeout: return "超时";
    case LinkOutcome::BadCrc: return "CRC错误";
    case LinkOutcome::Exception: return "异常";
    case LinkOutcome::OtherAddress: return "地址不符";
    case LinkOutcome::Rejected: return "应答无效";
    case LinkOutcome::PortLost: return "串口断开";
    case LinkOutcome::Cancelled: return "已取消";
  }
  return "?";
}

}  // namespace vx340
