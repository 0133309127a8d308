#include "module/link_text.h"

#include <cstdio>

namespace vx340 {

std::string ExceptionMeaning(uint8_t code) {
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

std::string ExceptionText(uint8_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "异常%02u", static_cast<unsigned>(code));
  const std::string meaning = ExceptionMeaning(code);
  return meaning.empty() ? std::string(text) : std::string(text) + " " + meaning;
}

std::string OutcomeWord(LinkOutcome outcome) {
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
