#pragma once
// What happened on the line, in the windows' words.
#include <cstddef>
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

// What the answer to a request came to, as the traffic record names it: the
// engine's outcome, told apart further by the answer's bytes beside the
// request, so that an answer of the wrong size or one refused for its shape
// is never called an answer.
enum class AnswerVerdict : uint8_t {
  Answered,       // the answer the request asked for
  WrongSize,      // a whole, sound read answer with another register count
  EchoDiffers,    // a whole, sound write echo of another register or value
  Incomplete,     // cut off before its frame's end
  OtherFunction,  // a frame with another function code
  Invalid,        // refused for a reason the bytes do not show
  Timeout,
  BadCrc,
  Exception,
  OtherAddress,
  PortLost,
  Cancelled,
};
inline constexpr size_t kAnswerVerdicts = 12;

// The verdict the engine's outcome gives by itself.
AnswerVerdict VerdictOf(LinkOutcome outcome);
// The verdict on `answer` (n bytes) ending `request` (its bytes; may be
// empty) with `outcome`. Works whether or not the engine already refuses an
// answer of the wrong size: both Answered and Rejected are looked into.
AnswerVerdict JudgeAnswer(const uint8_t* request, size_t requestLength, const uint8_t* answer, size_t n,
                          LinkOutcome outcome);

// One word per verdict, from the one table of outcome words: "应答",
// "长度不符", "回显不符", "不完整", "功能码不符", "应答无效", "超时",
// "CRC错误", "异常", "地址不符", "串口断开", "已取消".
std::string VerdictWord(AnswerVerdict verdict, Language language = TextLanguage());
// The word of the engine's outcome (VerdictWord of VerdictOf): "应答",
// "超时", "CRC错误", "异常", "地址不符", "应答无效", "串口断开", "已取消".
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
