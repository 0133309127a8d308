#include "module/frame_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "link/frame.h"
#include "module/encodings.h"
#include "module/language.h"
#include "module/link_text.h"
#include "module/names.h"
#include "module/registers.h"

namespace vx340 {
namespace {

// High byte first, the order Modbus uses for register numbers, counts and values: 01 2C gives 300.
// The CRC travels low byte first, so this doesn't suit it. The caller checks that two bytes are
// there.
unsigned Be16(const uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

std::string T(const char* chinese, const char* english) { return InTextLanguage(chinese, english); }

// Both ends are included; a single register prints as "44", not "44–44".
std::string Range(unsigned first, unsigned last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "–" + std::to_string(last);
}

// Needs a count of at least 1: with 0, `last` would wrap below `start`, so DescribeRequest handles
// that case beforehand. Known blocks are matched by exact start and count; a read that differs by
// one register falls through to the plain register range.
std::string BlockText(unsigned start, unsigned count) {
  const unsigned last = start + count - 1;
  if (start == block::kMonitorStatus.start && count == block::kMonitorStatus.count) {
    return T("状态块 31–48（通道1–9、计数、继电器）", "status block 31–48 (inputs 1–9, counter, relays)");
  }
  if (start == 0 && count == 16) return T("表头 0–15（型号、保护倒计时）", "header 0–15 (model, write unlock countdown)");
  if (start == 16 && count == 16) return T("参数 16–31（通讯参数、波特率、型号名称）", "parameters 16–31 (line settings, baud rate, model name)");
  // Only reads that begin at the first rule word and stay within the 24 rule registers (82 to 105)
  // count as rules. A read of 16 from 82 ends at 97 and holds 16 / 3 = 5 whole triples, so it says
  // relays 1–5, although 97 is already the rule word of relay 6.
  if (start == reg::kRuleBase && count >= 3 && last <= reg::kRuleBase + 3 * kRelayCount - 1) {
    const unsigned relays = count / 3;  // whole triples
    return T("继电器规则 ", "relay rules ") + Range(start, last) + T("（继电器1–", " (relays 1–") + std::to_string(relays) +
           T("）", ")");
  }
  if (count == 1) {
    const std::string name = RegisterName(start);
    return T("寄存器 ", "register ") + std::to_string(start) +
           (name.empty() ? "" : T("（", " (") + name + T("）", ")"));
  }
  return T("寄存器 ", "registers ") + Range(start, last);
}

std::string WriteText(unsigned reg, unsigned value) {
  std::string name = RegisterName(reg);
  std::string shown = std::to_string(value);
  if (reg == reg::kMaintenance) {
    name = T("维护", "maintenance");
    shown = value == kCommandFactoryDefaults ? T("恢复出厂默认值", "factory defaults")
            : value == kCommandZeroCalibration ? T("校准清0", "zero calibration")
                                               : T("解锁值", "unlock value");
  } else if (reg == reg::kSwitchOnMask || reg == reg::kSwitchOffMask) {
    shown = RelayMaskText(value & 0xFF);
  } else if (reg == reg::kCountdown) {
    shown += T(" 秒", " s");
  } else if (reg == reg::kCommWord) {
    const CommSettings c = DecodeCommWord(static_cast<uint16_t>(value), 0, -1);
    shown = T("地址", "address ") + std::to_string(c.address) + T("、", ", ") + ParityLineText(c.parityIndex);
  } else if (reg == reg::kBaudWord) {
    shown = std::to_string(value * 100);
  } else if (reg::IsRuleRegister(reg) && reg::RulePartOf(reg) == reg::RulePart::Word) {
    const RuleFields f = DecodeRuleWord(static_cast<uint16_t>(value));
    char text[96];
    const std::string channel =
        f.channel == 0 ? T("计数", "counter") : T("通道", "input ") + std::to_string(f.channel);
    std::snprintf(text, sizeof text, T("功能%u、%s、延时%u.%u秒", "function %u, %s, delay %u.%u s").c_str(), f.function,
                  channel.c_str(), f.delay / 10, f.delay % 10);
    shown = text;
  }
  return (name.empty() ? T("寄存器", "register") : name) + " " + std::to_string(reg) + " = " + shown;
}

}  // namespace

std::string RegisterName(unsigned reg) {
  if (reg == reg::kModelNumber) return T("型号/维护", "model/maintenance");
  if (reg == reg::kCountdown) return T("保护倒计时", "write unlock countdown");
  if (reg == reg::kCommWord) return T("通讯参数", "line settings");
  if (reg == reg::kBaudWord) return T("波特率", "baud rate");
  if (reg >= reg::kModelName && reg < reg::kModelName + reg::kModelNameRegisters) return T("型号名称", "model name");
  if (reg == reg::kSwitchOnMask) return T("继电器接通", "relays on");
  if (reg == reg::kSwitchOffMask) return T("继电器断开", "relays off");
  if (reg == reg::kRelayState) return T("继电器状态", "relay state");
  if (reg >= reg::kChannel1 && reg < reg::kChannel1 + reg::kChannelCount) {
    return T("通道", "input ") + std::to_string(reg - reg::kChannel1 + 1);
  }
  if (reg == reg::kCounter) return T("计数", "counter");
  if (reg::IsRuleRegister(reg)) {
    const unsigned k = reg::RuleRelayIndex(reg) + 1;
    static const char* kPart[] = {"规则", "上限", "下限"};
    static const char* kPartEnglish[] = {" rule", " upper", " lower"};
    const auto part = static_cast<unsigned>(reg::RulePartOf(reg));
    return T("继电器", "relay ") + std::to_string(k) + T(kPart[part], kPartEnglish[part]);
  }
  return "";
}

std::string FunctionName(uint8_t function) {
  switch (function) {
    case 1: return T("读线圈", "read coils");
    case 2: return T("读离散输入", "read discrete inputs");
    case 3: return T("读保持寄存器", "read holding registers");
    case 4: return T("读输入寄存器", "read input registers");
    case 5: return T("写单个线圈", "write single coil");
    case 6: return T("写单个寄存器", "write single register");
    case 15: return T("写多个线圈", "write multiple coils");
    case 16: return T("写多个寄存器", "write multiple registers");
    case 17: return T("报告从站ID", "report slave ID");
    case 23: return T("读写多个寄存器", "read/write multiple registers");
    default: {
      // In hex, as the frames are shown: an exception's 0x90 is 16 | 0x80.
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", function);
      return T("功能", "function ") + code;
    }
  }
}

// Bit 0 is relay 1. Mask 5 has bits 0 and 2 set, which gives relays 1 and 3. Bits above the eighth
// are not looked at.
std::string RelayMaskText(unsigned mask) {
  if (mask == 0) return T("无", "none");
  std::string text = T("继电器", "relays ");
  bool first = true;
  for (int k = 1; k <= 8; ++k) {
    if (!((mask >> (k - 1)) & 1u)) continue;
    if (!first) text += T("、", ", ");
    text += std::to_string(k);
    first = false;
  }
  return text;
}

bool IsUnlockWrite(const uint8_t* frame, size_t n) {
  if (frame == nullptr || n < 5 || frame[1] != kFunctionWriteSingle || frame[2] != 0 || frame[3] != 0) return false;
  if (n == 5) return true;
  const unsigned value = Be16(frame + 4);
  return value != kCommandFactoryDefaults && value != kCommandZeroCalibration;
}

bool HidesUnlockByte(const uint8_t* frame, size_t n, size_t i, const uint8_t* request, size_t requestN) {
  if (i < 4 || i >= 8 || i >= n) return false;
  if (IsUnlockWrite(frame, n)) return true;
  return n >= 2 && frame[1] == kFunctionWriteSingle && IsUnlockWrite(request, requestN);
}

namespace {

void AppendHex(std::string& out, uint8_t b, bool hide) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!out.empty()) out += ' ';
  if (hide) {
    out += "**";
  } else {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
}

}  // namespace

std::string FrameHex(const uint8_t* frame, size_t n, const uint8_t* request, size_t requestN) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) AppendHex(out, frame[i], HidesUnlockByte(frame, n, i, request, requestN));
  return out;
}

std::string StreamHex(const uint8_t* bytes, size_t n, const uint8_t* before, size_t beforeN) {
  // The last 7 bytes before are enough: a write starting earlier has its
  // value and CRC behind it.
  const size_t keep = before != nullptr ? std::min<size_t>(beforeN, 7) : 0;
  std::vector<uint8_t> all;
  if (keep > 0) all.assign(before + (beforeN - keep), before + beforeN);
  all.insert(all.end(), bytes, bytes + n);
  std::vector<bool> hide(all.size(), false);
  for (size_t start = 0; start + 1 < all.size(); ++start) {
    const size_t left = all.size() - start;
    if (!IsUnlockWrite(all.data() + start, left)) continue;
    for (size_t i = 4; i < 8 && i < left; ++i) hide[start + i] = true;
  }
  std::string out;
  out.reserve(n * 3);
  for (size_t i = keep; i < all.size(); ++i) AppendHex(out, all[i], hide[i]);
  return out;
}

std::string HideUnlockInText(const std::string& text) {
  // A run of two-digit hex words ("01 06 00 00 12 34") is a frame.
  const auto hexDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  const auto word = [&](size_t i) {
    return i + 1 < text.size() && hexDigit(text[i]) && hexDigit(text[i + 1]) &&
           (i + 2 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 2])));
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool starts = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
    if (!starts || !word(i)) {
      out += text[i++];
      continue;
    }
    std::vector<uint8_t> bytes;
    size_t end = i;
    for (size_t j = i; word(j);) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(j, 2), nullptr, 16)));
      end = j + 2;
      if (end < text.size() && text[end] == ' ') {
        j = end + 1;
      } else {
        break;
      }
    }
    const std::string hidden = bytes.size() >= 5 ? StreamHex(bytes.data(), bytes.size()) : std::string();
    out += hidden.find("**") != std::string::npos ? hidden : text.substr(i, end - i);
    i = end;
  }
  return out;
}

// The order of the tests matters: each length check guards the bytes read after it, and the
// specific function codes come before the generic ones. A frame too short for its fields ends up
// with the function name alone.
std::string DescribeRequest(const uint8_t* frame, size_t n) {
  if (n < 2) return T("残帧", "frame fragment");
  const uint8_t function = frame[1];
  // Requests with function 3 or 6 are 8 bytes long, 6 of them before the CRC. Checking this first
  // keeps damaged bytes from being reported as a real register or value.
  if (n >= 8 && !FrameCrcMatches(frame, 6) && (function == 3 || function == 6)) return T("CRC错误的请求", "request with a CRC error");
  if (function == kFunctionReadHolding && n >= 6) {
    const unsigned count = Be16(frame + 4);
    if (count == 0) return T("读 0 个寄存器", "read 0 registers");
    return T("读 ", "read ") + BlockText(Be16(frame + 2), count);
  }
  if (function == kFunctionWriteSingle && n >= 6) return T("写 ", "write ") + WriteText(Be16(frame + 2), Be16(frame + 4));
  // The high bit marks an exception: 0x83 is an exception to function 3.
  if (function & 0x80) return T("异常 ", "exception ") + FunctionName(function & 0x7F);
  // Function 3 with enough bytes has already returned above, so this serves 1, 2 and 4. A count of
  // 0 prints just the start, as `start + count - 1` would come out below it.
  if ((function >= 1 && function <= 4) && n >= 6) {
    const unsigned start = Be16(frame + 2);
    const unsigned count = Be16(frame + 4);
    return FunctionName(function) + " " + (count == 0 ? std::to_string(start) : Range(start, start + count - 1));
  }
  if (function == 5 && n >= 6) {
    // Modbus sends 0xFF00 to switch a coil on; any other value is shown as OFF.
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

// For outcomes other than Answered the bytes are used sparingly, since they may be missing or
// damaged: only the sender's address, or the length and function code of a rejected answer.
std::string DescribeAnswer(const uint8_t* request, const uint8_t* answer, size_t n, LinkOutcome outcome,
                           uint8_t exceptionCode) {
  switch (outcome) {
    case LinkOutcome::Timeout: return T("超时（无应答）", "timeout (no answer)");
    case LinkOutcome::PortLost: return T("串口断开", "port lost");
    case LinkOutcome::Cancelled: return T("已取消", "cancelled");
    case LinkOutcome::BadCrc: return T("CRC错误", "CRC error");
    case LinkOutcome::OtherAddress:
      return n > 0 ? T("地址不符（来自地址", "wrong address (from address ") + std::to_string(answer[0]) + T("）", ")")
                   : T("地址不符", "wrong address");
    case LinkOutcome::Exception: {
      char text[24];
      std::snprintf(text, sizeof text, T("异常 %02u", "exception %02u").c_str(), static_cast<unsigned>(exceptionCode));
      const std::string meaning = ExceptionMeaning(exceptionCode);
      return meaning.empty() ? std::string(text) : std::string(text) + " " + meaning;
    }
    case LinkOutcome::Rejected: {
      // Below two bytes there is no function code to go by. An expected length of 0 sets no
      // minimum, so such an answer is called invalid rather than incomplete.
      const size_t length = n >= 2 ? ExpectedAnswerLength(answer, n) : 0;
      if (n < 2 || (length != 0 && n < length)) return T("应答不完整", "incomplete answer");
      return T("应答无效（", "invalid answer (") + FunctionName(answer[1]) + T("）", ")");
    }
    case LinkOutcome::Answered: break;
  }
  // Byte 2 is the number of data bytes, two per register: 36 means 18 registers. The other read
  // functions below show the byte count as it is, because coils are packed as bits.
  if (n >= 3 && answer[1] == kFunctionReadHolding) return T("应答 ", "answer: ") + std::to_string(answer[2] / 2) + T(" 个寄存器", " registers");
  if (n >= 6 && answer[1] == kFunctionWriteSingle) return T("应答 确认写入 ", "answer: write confirmed ") + std::to_string(Be16(answer + 2));
  if (n >= 3 && (answer[1] >= 1 && answer[1] <= 4)) {
    return T("应答 ", "answer: ") + FunctionName(answer[1]) + " " + std::to_string(answer[2]) + T(" 字节", " bytes");
  }
  (void)request;
  return n >= 2 ? T("应答 ", "answer: ") + FunctionName(answer[1]) : T("应答", "answer");
}

}  // namespace vx340
