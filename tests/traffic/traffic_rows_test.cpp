// The traffic record's rows name what each answer came to, judged against its
// request: an answer of the wrong size, a cut-off frame, another function
// code or a write echo of something else is never called an answer, whether
// the engine took the frame (Answered) or refused it (Rejected).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus_frames.h"
#include "module/frame_text.h"
#include "module/language.h"
#include "module/link_text.h"
#include "module/traffic_log.h"

namespace vx340 {
namespace {

using testing::Bytes;
using testing::ReadAnswer;
using testing::WithCrc;

struct RowCase {
  const char* name;
  Bytes request;
  Bytes answer;
  LinkOutcome outcome;  // as the engine classified it
  uint8_t code;
  AnswerVerdict verdict;
  std::string meaning;
  std::string word;
};

TrafficRow Ended(const RowCase& c) {
  TrafficLog log;
  LinkEvent e;
  e.kind = LinkEvent::Kind::Answer;
  e.request = c.request;
  e.bytes = c.answer;
  e.outcome = c.outcome;
  e.exceptionCode = c.code;
  log.OnLinkEvent(e);
  return log.rows().back();
}

TEST(TrafficRows, EachAnswerIsNamedAsWhatItIs) {
  const Bytes status = testing::ReadRequest(1, 31, 18);
  const Bytes relay = testing::WriteRequest(1, 29, 2);
  Bytes cut = ReadAnswer(1, std::vector<uint16_t>(18));
  cut.resize(20);
  Bytes thirtyFive{1, 3, 35};
  thirtyFive.resize(3 + 35, 0);
  thirtyFive = WithCrc(thirtyFive);
  const RowCase cases[] = {
      {"the status block", status, ReadAnswer(1, std::vector<uint16_t>(18)), LinkOutcome::Answered, 0,
       AnswerVerdict::Answered, "应答 18 个寄存器", "应答"},
      // The engine today takes any sound read answer; a request-aware one refuses it.
      {"16 of 18 registers, taken", status, ReadAnswer(1, std::vector<uint16_t>(16)), LinkOutcome::Answered, 0,
       AnswerVerdict::WrongSize, "长度不符：16 个寄存器（请求 18 个）", "长度不符"},
      {"16 of 18 registers, refused", status, ReadAnswer(1, std::vector<uint16_t>(16)), LinkOutcome::Rejected, 0,
       AnswerVerdict::WrongSize, "长度不符：16 个寄存器（请求 18 个）", "长度不符"},
      {"an odd byte count", status, thirtyFive, LinkOutcome::Answered, 0, AnswerVerdict::WrongSize,
       "长度不符：35 字节数据（请求 18 个寄存器）", "长度不符"},
      {"cut off", status, cut, LinkOutcome::Rejected, 0, AnswerVerdict::Incomplete, "不完整：20 字节，应为 41",
       "不完整"},
      {"two bytes", status, {1, 3}, LinkOutcome::Rejected, 0, AnswerVerdict::Incomplete, "不完整：2 字节", "不完整"},
      {"another function", status, WithCrc({1, 4, 2, 0, 0}), LinkOutcome::Rejected, 0, AnswerVerdict::OtherFunction,
       "功能码不符：读输入寄存器（请求读保持寄存器）", "功能码不符"},
      {"a read answer to a write", relay, ReadAnswer(1, {2}), LinkOutcome::Rejected, 0, AnswerVerdict::OtherFunction,
       "功能码不符：读保持寄存器（请求写单个寄存器）", "功能码不符"},
      {"the echo", relay, relay, LinkOutcome::Answered, 0, AnswerVerdict::Answered, "应答 确认写入 29", "应答"},
      {"an echo of another value", relay, testing::WriteRequest(1, 29, 6), LinkOutcome::Answered, 0,
       AnswerVerdict::EchoDiffers, "回显不符：29 = 6（写入 29 = 2）", "回显不符"},
      {"an echo of another register", relay, testing::WriteRequest(1, 30, 2), LinkOutcome::Rejected, 0,
       AnswerVerdict::EchoDiffers, "回显不符：30 = 2（写入 29 = 2）", "回显不符"},
      {"the unlock write echoed otherwise", testing::WriteRequest(1, 0, 0x1234), testing::WriteRequest(1, 0, 0x1235),
       LinkOutcome::Answered, 0, AnswerVerdict::EchoDiffers, "回显不符：0 = **（写入 0 = **）", "回显不符"},
      {"refused with an exception", status, WithCrc({1, 0x83, 2}), LinkOutcome::Exception, 2,
       AnswerVerdict::Exception, "异常 02 非法数据地址", "异常"},
      {"a bad CRC", status, {1, 3, 2, 0, 0, 0, 0}, LinkOutcome::BadCrc, 0, AnswerVerdict::BadCrc, "CRC错误",
       "CRC错误"},
      {"another address", status, ReadAnswer(2, std::vector<uint16_t>(18)), LinkOutcome::OtherAddress, 0,
       AnswerVerdict::OtherAddress, "地址不符（来自地址2）", "地址不符"},
      {"silence", status, {}, LinkOutcome::Timeout, 0, AnswerVerdict::Timeout, "超时（无应答）", "超时"},
      {"a request unknown", {}, ReadAnswer(1, std::vector<uint16_t>(16)), LinkOutcome::Answered, 0,
       AnswerVerdict::Answered, "应答 16 个寄存器", "应答"},
  };
  for (const RowCase& c : cases) {
    const TrafficRow row = Ended(c);
    EXPECT_EQ(row.verdict, c.verdict) << c.name;
    EXPECT_EQ(RowMeaning(row), c.meaning) << c.name;
    EXPECT_EQ(RowOutcome(row), c.word) << c.name;
    if (c.verdict != AnswerVerdict::Answered) {
      EXPECT_NE(RowMeaning(row).rfind("应答", 0), 0u) << c.name << ": called an answer";
    }
  }
}

TEST(TrafficRows, TheUnlockValueNeverShowsInAnEchoOfSomethingElse) {
  TrafficLog log;
  LinkEvent e;
  e.kind = LinkEvent::Kind::Answer;
  e.request = testing::WriteRequest(1, 0, 0x1234);
  e.bytes = testing::WriteRequest(1, 0, 0x1235);
  log.OnLinkEvent(e);
  EXPECT_EQ(RowHex(log.rows().back()), "01 06 00 00 ** ** ** **");
  EXPECT_EQ(TrafficRowText(log.rows().back()).find("12 35"), std::string::npos);
}

// The words come from one table, in either language; the engine's outcomes
// keep the words the other windows show.
TEST(TrafficRows, OneTableOfWords) {
  for (size_t i = 0; i < kAnswerVerdicts; ++i) {
    const auto v = static_cast<AnswerVerdict>(i);
    EXPECT_NE(VerdictWord(v, Language::Chinese), "?") << i;
    EXPECT_NE(VerdictWord(v, Language::English), "?") << i;
  }
  EXPECT_EQ(VerdictWord(AnswerVerdict::WrongSize, Language::English), "wrong size");
  EXPECT_EQ(OutcomeWord(LinkOutcome::Rejected), "应答无效");
  EXPECT_EQ(OutcomeWord(LinkOutcome::Exception, Language::English), "exception");

  SetTextLanguage(Language::English);
  TrafficLog log;
  LinkEvent e;
  e.kind = LinkEvent::Kind::Answer;
  e.request = testing::ReadRequest(1, 31, 18);
  e.bytes = ReadAnswer(1, std::vector<uint16_t>(16));
  log.OnLinkEvent(e);
  EXPECT_EQ(RowMeaning(log.rows().back()), "wrong size: 16 registers (18 asked)");
  EXPECT_EQ(RowOutcome(log.rows().back()), "wrong size");
  const auto hints = log.Hints();
  SetTextLanguage(Language::Chinese);
  ASSERT_FALSE(hints.empty());
  EXPECT_EQ(hints.front(), "Wrong size 1 times: 18 registers read, the module sent 16 registers: another model or firmware?");
}

// Counts and hints go by the verdict: answers of the wrong size are not
// answers, so they neither hide a module that never answers properly nor
// feed the latency hint.
TEST(TrafficRows, WrongSizeAnswersAreNotCountedAsAnswers) {
  TrafficLog log;
  for (int i = 0; i < 5; ++i) {
    LinkEvent sent;
    sent.kind = LinkEvent::Kind::Request;
    sent.bytes = testing::ReadRequest(1, 31, 18);
    log.OnLinkEvent(sent);
    LinkEvent e;
    e.kind = LinkEvent::Kind::Answer;
    e.baud = 9600;
    e.request = sent.bytes;
    e.bytes = ReadAnswer(1, std::vector<uint16_t>(16));
    e.outcome = LinkOutcome::Answered;
    e.latencyMs = 40;  // late, but not an answer to judge the adapter by
    log.OnLinkEvent(e);
  }
  const TrafficStats s = log.Stats();
  EXPECT_EQ(s.Count(AnswerVerdict::Answered), 0u);
  EXPECT_EQ(s.Count(AnswerVerdict::WrongSize), 5u);
  EXPECT_EQ(s.Count(LinkOutcome::Answered), 5u) << "the engine's own counts stay as they came";
  const auto hints = log.Hints();
  ASSERT_EQ(hints.size(), 1u) << ::testing::PrintToString(hints);
  EXPECT_EQ(hints[0], "长度不符 5 次：读 18 个寄存器，模块回了 16 个寄存器：型号或固件与本程序不符？");
}

// An answer the engine set aside as late is named as such, with its
// lateness, and the hints say the module answers after the wait; other
// stray bytes stay "of no request".
TEST(TrafficRows, LateAnswersAreNamedWithTheirLateness) {
  TrafficLog log;
  LinkEvent late;
  late.kind = LinkEvent::Kind::Stray;
  late.bytes = ReadAnswer(1, std::vector<uint16_t>(18));
  late.late = true;
  late.latenessMs = 1250;
  log.OnLinkEvent(late);
  LinkEvent stray;
  stray.kind = LinkEvent::Kind::Stray;
  stray.bytes = {0x55, 0xAA};
  log.OnLinkEvent(stray);
  const std::deque<TrafficRow>& rows = log.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(RowMeaning(rows[0]), "迟到的应答：请求后 1250 ms 才到，已超时，未当作后续请求的应答");
  EXPECT_EQ(RowMeaning(rows[1]), "不属于任何请求的 2 字节");
  const TrafficStats s = log.Stats();
  EXPECT_EQ(s.lateAnswers, 1u);
  EXPECT_EQ(s.lateAnswerMaxMs, 1250);
  EXPECT_EQ(s.strayBytes, 2u) << "a late answer is no stray byte";
  const auto hints = log.Hints();
  ASSERT_EQ(hints.size(), 2u) << ::testing::PrintToString(hints);
  EXPECT_EQ(hints[0],
            "模块应答晚于等待时间：1 个应答在超时后才到（最晚在请求后 1250 ms），已丢弃，未当作后续请求的应答；"
            "请缩短模块的应答延时，或加长等待时间（vx340ctl --timeout-ms）");
}

}  // namespace
}  // namespace vx340
