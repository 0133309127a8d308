#pragma once
// What a frame on the line means, in this module's words: the registers a
// request reads or writes by name, what an answer carries, exceptions with
// their meaning. Frames of other function codes get generic Modbus words.
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/transaction.h"

namespace vx340 {

// "通道3" for 34, "继电器2上限" for 86, "保护倒计时" for 1; "" when unnamed.
std::string RegisterName(unsigned reg);
// "读保持寄存器" for 3; "功能65" for codes without a name.
std::string FunctionName(uint8_t function);
// "继电器2" for mask 2, "继电器1、3" for 5, "无" for 0.
std::string RelayMaskText(unsigned mask);

// A request: "读 状态块 31–48（通道1–9、计数、继电器）",
// "写 继电器接通 29 = 继电器2", "读 寄存器 44（通道…）". A write of the
// unlock value to register 0 never shows that value.
std::string DescribeRequest(const uint8_t* frame, size_t n);

// An answer to `request` (8 bytes, may be null when unknown) that ended with
// `outcome`: "应答 18 个寄存器", "应答 确认写入 29", "异常 03 非法数据值",
// "超时", "CRC错误", ...
std::string DescribeAnswer(const uint8_t* request, const uint8_t* answer, size_t n, LinkOutcome outcome,
                           uint8_t exceptionCode);

// Whether the frame writes the unlock value (register 0, not a command
// code): its value and CRC are shown as "**". A frame cut off after the
// value's first byte counts: that byte is half the value.
bool IsUnlockWrite(const uint8_t* frame, size_t n);

// The one rule every trace, log, listener, window and saved file follows:
// whether byte `i` of `frame` tells the unlock value. These are the value
// and the CRC (which gives the value away) of a write of it, and of an
// answer to `request` (may be null) that is an unlock write, whatever the
// answer echoes.
bool HidesUnlockByte(const uint8_t* frame, size_t n, size_t i, const uint8_t* request = nullptr, size_t requestN = 0);

// The bytes in hex, "01 03 00 1F"; an unlock write's value and CRC as "**"
// ("01 06 00 00 ** ** ** **"), also in an answer to one (`request`).
std::string FrameHex(const uint8_t* frame, size_t n, const uint8_t* request = nullptr, size_t requestN = 0);

// Bytes as they came off a line in pieces, not framed (an echo, noise):
// every unlock write that starts in them, or in the `before` bytes that
// came just ahead of them, is hidden.
std::string StreamHex(const uint8_t* bytes, size_t n, const uint8_t* before = nullptr, size_t beforeN = 0);

// A message that may quote frames in hex (the link's details: "the echo
// (01 06 00 00 12 34 84 BD) differs ..."): every quoted unlock write's
// value and CRC become "**".
std::string HideUnlockInText(const std::string& text);

}  // namespace vx340
