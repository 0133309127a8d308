#include "module/frame_text.h"

#include <cstdio>

#include "link/frame.h"
#include "module/encodings.h"
#include "module/link_text.h"
#include "module/registers.h"

namespace vx340 {
namespace {

unsigned Be16(const uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

std::string Range(unsigned first, unsigned last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "–" + std::to_string(last);
}

std::string BlockText(unsigned start, unsigned count) {
  const unsigned last = start + count - 1;
  if (start == block::kMonitorStatus.start && count == block::kMonitorStatus.count) {
    return "状态块 31–48（通道1–9、计数、继电器）";
  }
  if (start == 0 && count == 16) return "表头 0–15（型号、保护倒计时）";
  if (start == 16 && count == 16) return "参数 16–31（通讯参数、波特率、型号名称）";
  if (start == reg::kRuleBase && count >= 3 && last <= reg::kRuleBase + 3 * kRelayCount - 1) {
    const unsigned relays = count / 3;  // whole triples
    return "继电器规则 " + Range(start, last) + "（继电器1–" + std::to_string(relays) + "）";
  }
  if (count == 1) {
    const std::string name = RegisterName(start);
    return "寄存器 " + std::to_string(start) + (name.empty() ? "" : "（" + name + "）");
  }
  return "寄存器 " + Range(start, last);
}

std::string WriteText(unsigned reg, unsigned value) {
  std::string name = RegisterName(reg);
  std::string shown = std::to_string(value);
  if (reg == reg::kMaintenance) {
    name = "维护";
    shown = value == kCommandFactoryDefaults ? "恢复出厂默认值"
            : value == kCommandZeroCalibration ? "校准清0"
                                               : "解锁值";
  } else if (reg == reg::kSwitchOnMask || reg == reg::kSwitchOffMask) {
    shown = RelayMaskText(value & 0xFF);
  } else if (reg == reg::kCountdown) {
    shown += " 秒";
  } else if (reg == reg::kCommWord) {
    const CommSettings c = DecodeCommWord(static_cast<uint16_t>(value), 0, -1);
    static const char* kParity[] = {"无校验", "奇校验", "偶校验", "校验3"};
    shown = "地址" + std::to_string(c.address) + "、" + kParity[c.parityIndex & 3];
  } else if (reg == reg::kBaudWord) {
    shown = std::to_string(value * 100);
  } else if (reg >= reg::kRuleBase && reg < reg::kRuleBase + 3 * kRelayCount && (reg - reg::kRuleBase) % 3 == 0) {
    const RuleFields f = DecodeRuleWord(static_cast<uint16_t>(value));
    char text[96];
    std::snprintf(text, sizeof text, "功能%u、%s、延时%u.%u秒", f.function,
                  f.channel == 0 ? "计数" : ("通道" + std::to_string(f.channel)).c_str(), f.delay / 10, f.delay % 10);
    shown = text;
  }
  return (name.empty() ? "寄存器" : name) + " " + std::to_string(reg) + " = " + shown;
}

}  // namespace

std::string RegisterName(unsigned reg) {
  if (reg == reg::kModelNumber) return "型号/维护";
  if (reg == reg::kCountdown) return "保护倒计时";
  if (reg == reg::kCommWord) return "通讯参数";
  if (reg == reg::kBaudWord) return "波特率";
  if (reg >= reg::kModelName && reg < reg::kModelName + reg::kModelNameRegisters) return "型号名称";
  if (reg == reg::kSwitchOnMask) return "继电器接通";
  if (reg == reg::kSwitchOffMask) return "继电器断开";
  if (reg == reg::kRelayState) return "继电器状态";
  if (reg >= reg::kChannel1 && reg < reg::kChannel1 + reg::kChannelCount) {
    return "通道" + std::to_string(reg - reg::kChannel1 + 1);
  }
  if (reg == reg::kCounter) return "计数";
  if (reg >= reg::kRuleBase && reg < reg::kRuleBase + 3 * kRelayCount) {
    const unsigned k = (reg - reg::kRuleBase) / 3 + 1;
    static const char* kPart[] = {"规则", "上限", "下限"};
    return "继电器" + std::to_string(k) + kPart[(reg - reg::kRuleBase) % 3];
  }
  return "";
}

std::string FunctionName(uint8_t function) {
  switch (function) {
    case 1: return "读线圈";
    case 2: return "读离散输入";
    case 3: return "读保持寄存器";
    case 4: return "读输入寄存器";
    case 5: return "写单个线圈";
    case 6: return "写单个寄存器";
    case 15: return "写多个线圈";
    case 16: return "写多个寄存器";
    case 17: return "报告从站ID";
    case 23: return "读写多个寄存器";
    default: return "功能" + std::to_string(function);
  }
}

std::string RelayMaskText(unsigned mask) {
  if (mask == 0) return "无";
  std::string text = "继电器";
  bool first = true;
  for (int k = 1; k <= 8; ++k) {
    if (!((mask >> (k - 1)) & 1u)) continue;
    if (!first) text += "、";
    text += std::to_string(k);
    first = false;
  }
  return text;
}

bool IsUnlockWrite(const uint8_t* frame, size_t n) {
  if (n < 6 || frame[1] != kFunctionWriteSingle || Be16(frame + 2) != reg::kMaintenance) return false;
  const unsigned value = Be16(frame + 4);
  return value != kCommandFactoryDefaults && value != kCommandZeroCalibration;
}

std::string FrameHex(const uint8_t* frame, size_t n) {
  const bool hide = IsUnlockWrite(frame, n);
  std::string out;
  out.reserve(n * 3);
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    if (hide && i >= 4 && i < 8) {
      out += "**";
      continue;
    }
    std::snprintf(b, sizeof b, "%02X", frame[i]);
    out += b;
  }
  return out;
}

std::string DescribeRequest(const uint8_t* frame, size_t n) {
  if (n < 2) return "残帧";
  const uint8_t function = frame[1];
  if (n >= 8 && !FrameCrcMatches(frame, 6) && (function == 3 || function == 6)) return "CRC错误的请求";
  if (function == kFunctionReadHolding && n >= 6) {
    const unsigned count = Be16(frame + 4);
    if (count == 0) return "读 0 个寄存器";
    return "读 " + BlockText(Be16(frame + 2), count);
  }
  if (function == kFunctionWriteSingle && n >= 6) return "写 " + WriteText(Be16(frame + 2), Be16(frame + 4));
  if (function & 0x80) return "异常 " + FunctionName(function & 0x7F);
  if ((function >= 1 && function <= 4) && n >= 6) {
    const unsigned start = Be16(frame + 2);
    const unsigned count = Be16(frame + 4);
    return FunctionName(function) + " " + (count == 0 ? std::to_string(start) : Range(start, start + count - 1));
  }
  if (function == 5 && n >= 6) {
    return FunctionName(function) + " " + std::to_string(Be16(frame + 2)) + " = " +
           (Be16(frame + 4) == 0xFF00 ? "ON" : "OFF");
  }
  if ((function == 15 || function == 16) && n >= 6) {
    const unsigned start = Be16(frame + 2);
    const unsigned count = Be16(frame + 4);
    return FunctionName(function) + " " + (count == 0 ? std::to_string(start) : Range(start, start + count - 1));
  }
  return FunctionName(function);
}

std::string DescribeAnswer(const uint8_t* request, const uint8_t* answer, size_t n, LinkOutcome outcome,
                           uint8_t exceptionCode) {
  switch (outcome) {
    case LinkOutcome::Timeout: return "超时（无应答）";
    case LinkOutcome::PortLost: return "串口断开";
    case LinkOutcome::Cancelled: return "已取消";
    case LinkOutcome::BadCrc: return "CRC错误";
    case LinkOutcome::OtherAddress:
      return n > 0 ? "地址不符（来自地址" + std::to_string(answer[0]) + "）" : "地址不符";
    case LinkOutcome::Exception: {
      char text[16];
      std::snprintf(text, sizeof text, "异常 %02u", static_cast<unsigned>(exceptionCode));
      const std::string meaning = ExceptionMeaning(exceptionCode);
      return meaning.empty() ? std::string(text) : std::string(text) + " " + meaning;
    }
    case LinkOutcome::Rejected: {
      const size_t length = n >= 2 ? ExpectedAnswerLength(answer, n) : 0;
      if (n < 2 || (length != 0 && n < length)) return "应答不完整";
      return "应答无效（" + FunctionName(answer[1]) + "）";
    }
    case LinkOutcome::Answered: break;
  }
  if (n >= 3 && answer[1] == kFunctionReadHolding) return "应答 " + std::to_string(answer[2] / 2) + " 个寄存器";
  if (n >= 6 && answer[1] == kFunctionWriteSingle) return "应答 确认写入 " + std::to_string(Be16(answer + 2));
  if (n >= 3 && (answer[1] >= 1 && answer[1] <= 4)) {
    return "应答 " + FunctionName(answer[1]) + " " + std::to_string(answer[2]) + " 字节";
  }
  (void)request;
  return n >= 2 ? "应答 " + FunctionName(answer[1]) : "应答";
}

}  // namespace vx340
