#pragma once
// What happened on the line, in the windows' words.
#include <cstdint>
#include <string>

#include "link/serial_line.h"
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

// The words for an errno a window shows: "没有该文件或设备", "没有访问权限",
// ...; one without words of its own is "系统错误 71" in Chinese and the
// system's own words in English.
std::string SystemErrorText(int error, Language language = TextLanguage());

// Why a port did not open, for a window's box. In English the link's own
// reason (the client's words, the same one line); in Chinese the same said
// from the result's data: the device (and the setting that named it), the
// errno, the programs that hold a busy port. "" for a port that opened.
std::string OpenFailureText(const OpenResult& result, Language language = TextLanguage());

}  // namespace vx340
