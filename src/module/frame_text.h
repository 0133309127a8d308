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
// code): its value and CRC are shown as "**".
bool IsUnlockWrite(const uint8_t* frame, size_t n);

// The bytes in hex, "01 03 00 1F"; an unlock write's value and CRC as "**".
std::string FrameHex(const uint8_t* frame, size_t n);

}  // namespace vx340
