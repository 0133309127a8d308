#pragma once
// What happened on the line, in the windows' words.
#include <cstdint>
#include <string>

#include "link/transaction.h"
#include "module/language.h"

namespace vx340 {

// Each in the text language unless told.

// "非法数据值" for 3; "" for codes without a standard meaning.
std::string ExceptionMeaning(uint8_t code, Language language = TextLanguage());
// "异常03 非法数据值"; "异常09" when the code has no standard meaning.
std::string ExceptionText(uint8_t code, Language language = TextLanguage());
// One word per outcome: "应答", "超时", "CRC错误", "异常", "地址不符",
// "应答无效", "串口断开", "已取消".
std::string OutcomeWord(LinkOutcome outcome, Language language = TextLanguage());

}  // namespace vx340
