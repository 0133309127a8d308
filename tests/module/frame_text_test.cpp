// Frames in the module's words: every request and answer kind the tools send
// or meet, exceptions, generic Modbus frames, cut and corrupted frames; and
// the traffic record built from the engine's events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/frame.h"
#include "modbus_frames.h"
#include "module/decoders.h"
#include "module/frame_text.h"
#include "module/link_text.h"
#include "module/traffic_log.h"

namespace vx340 {
namespace {

using testing::Bytes;
using testing::WithCrc;

// Both helpers fix the module address at 1, so the expected hex in the tests below begins with 01.
Bytes Read(unsigned start, unsigned count) { return testing::ReadRequest(1, start, count); }
Bytes Write(unsigned reg, unsigned value) { return testing::WriteRequest(1, reg, value); }

// A request frame, CRC included where the case needs one, and the exact sentence expected for it.
struct RequestCase {
  Bytes frame;
  std::string text;
};

TEST(FrameText, RequestsInTheModulesWords) {
  // Some expected texts are worked out from the numbers. Relay masks use bit 0 for relay 1, so 5
  // is relays 1 and 3. Rules start at register 82 with three registers per relay, so 85, 86 and 87
  // are relay 2's rule, upper and lower limit. A rule word is read by decimal digits: 14025 is
  // function 1, channel 4, delay 025 tenths, or 2.5 s. Sixteen registers from 82 hold five whole
  // relays and one register of the sixth, and only the whole ones are named.
  const RequestCase cases[] = {
      {Read(31, 18), "读 状态块 31–48（通道1–9、计数、继电器）"},
      {Read(0, 16), "读 表头 0–15（型号、保护倒计时）"},
      {Read(16, 16), "读 参数 16–31（通讯参数、波特率、型号名称）"},
      {Read(82, 16), "读 继电器规则 82–97（继电器1–5）"},
      {Read(82, 24), "读 继电器规则 82–105（继电器1–8）"},
      {Read(44, 1), "读 寄存器 44"},
      {Read(34, 1), "读 寄存器 34（通道3）"},
      {Read(86, 1), "读 寄存器 86（继电器2上限）"},
      {Read(200, 4), "读 寄存器 200–203"},
      {Write(29, 2), "写 继电器接通 29 = 继电器2"},
      {Write(30, 5), "写 继电器断开 30 = 继电器1、3"},
      {Write(29, 0), "写 继电器接通 29 = 无"},
      {Write(1, 30), "写 保护倒计时 1 = 30 秒"},
      {Write(16, 0x0517), "写 通讯参数 16 = 地址5、偶校验"},
      {Write(17, 576), "写 波特率 17 = 57600"},
      {Write(85, 14025), "写 继电器2规则 85 = 功能1、通道4、延时2.5秒"},
      {Write(82, 20000), "写 继电器1规则 82 = 功能2、计数、延时0.0秒"},
      {Write(86, 600), "写 继电器2上限 86 = 600"},
      {Write(87, 200), "写 继电器2下限 87 = 200"},
      {Write(0, 9012), "写 维护 0 = 恢复出厂默认值"},
      {Write(0, 3456), "写 维护 0 = 校准清0"},
      {Write(0, 4321), "写 维护 0 = 解锁值"},
      {Write(300, 7), "写 寄存器 300 = 7"},
      // Generic Modbus.
      {WithCrc({5, 4, 0, 0, 0, 10}), "读输入寄存器 0–9"},
      {WithCrc({5, 1, 0, 16, 0, 8}), "读线圈 16–23"},
      {WithCrc({5, 5, 0, 3, 0xFF, 0}), "写单个线圈 3 = ON"},
      {WithCrc({5, 16, 0, 100, 0, 2, 4, 0, 1, 0, 2}), "写多个寄存器 100–101"},
      {WithCrc({5, 43, 14, 1, 0}), "功能0x2B"},  // in hex, as the frame shows it
      // Cut and corrupted.
      {Bytes{1}, "残帧"},
      {[] {
         Bytes b = Read(31, 18);
         // Flips one bit in the CRC's last byte. Length, address and function stay valid, so only
         // the CRC check can tell this frame from the good one.
         b.back() ^= 1;
         return b;
       }(),
       "CRC错误的请求"},
  };
  for (const RequestCase& c : cases) {
    // On a mismatch the frame's hex is printed, which identifies the failing row of the table.
    EXPECT_EQ(DescribeRequest(c.frame.data(), c.frame.size()), c.text) << FrameHex(c.frame.data(), c.frame.size());
  }
}

// The outcome and exception code are given beside the bytes because DescribeAnswer receives them
// as arguments, as it would from an event.
struct AnswerCase {
  Bytes answer;
  LinkOutcome outcome;
  uint8_t code;
  std::string text;
};

TEST(FrameText, AnswersAndOutcomes) {
  // Every case is described against this one read request, even the write confirmation, whose text
  // therefore follows the answer's own function code. The first answer holds just the byte count
  // 36, with no data, and still reads as 18 registers. Exception 09 has no wording, so its number
  // stands alone.
  const Bytes request = Read(31, 18);
  const AnswerCase cases[] = {
      {WithCrc(Bytes{1, 3, 36}), LinkOutcome::Answered, 0, "应答 18 个寄存器"},
      {Write(29, 2), LinkOutcome::Answered, 0, "应答 确认写入 29"},
      {WithCrc({1, 0x83, 3}), LinkOutcome::Exception, 3, "异常 03 非法数据值"},
      {WithCrc({1, 0x83, 2}), LinkOutcome::Exception, 2, "异常 02 非法数据地址"},
      {WithCrc({1, 0x83, 9}), LinkOutcome::Exception, 9, "异常 09"},
      {{}, LinkOutcome::Timeout, 0, "超时（无应答）"},
      {{1, 3, 36, 0}, LinkOutcome::Rejected, 0, "应答不完整"},
      {WithCrc({1, 4, 2, 0, 0}), LinkOutcome::Rejected, 0, "应答无效（读输入寄存器）"},
      {{1, 3, 2, 0, 0, 0, 0}, LinkOutcome::BadCrc, 0, "CRC错误"},
      {WithCrc({7, 3, 2, 0, 0}), LinkOutcome::OtherAddress, 0, "地址不符（来自地址7）"},
      {{}, LinkOutcome::PortLost, 0, "串口断开"},
  };
  for (const AnswerCase& c : cases) {
    // The timeout and lost-port cases pass an empty vector, whose data() may be null, together
    // with size 0.
    EXPECT_EQ(DescribeAnswer(request.data(), c.answer.data(), c.answer.size(), c.outcome, c.code), c.text);
  }
}

TEST(FrameText, UnlockValueNeverShows) {
  const Bytes unlock = Write(0, 4321);
  EXPECT_TRUE(IsUnlockWrite(unlock.data(), unlock.size()));
  // The CRC is masked along with the value, because it is computed over the value and would let it
  // be worked out.
  EXPECT_EQ(FrameHex(unlock.data(), unlock.size()), "01 06 00 00 ** ** ** **");
  // Another value written to the same register stays visible, so masking depends on the value and
  // not on the register alone.
  const Bytes command = Write(0, 9012);
  EXPECT_FALSE(IsUnlockWrite(command.data(), command.size()));
  // Passing a length of 4 limits the hex to the first four bytes.
  EXPECT_EQ(FrameHex(command.data(), 4), "01 06 00 00");
}

TEST(Decoders, StatusBlockAndRuleTriples) {
  // Eighteen registers as read from 31: index 0 holds the relay bits, 1 to 9 the channels and 17
  // the counter. 0x0A sets bits 1 and 3, hence relays 2 and 4. Channels and counter are signed
  // 16-bit: 0xFFF6 is 65526 − 65536 = −10.
  std::vector<uint16_t> regs(18, 0);
  regs[0] = 0x0A;          // relays 2 and 4
  regs[1] = 0xFFF6;        // channel 1: -10
  regs[9] = 1234;          // channel 9
  regs[17] = 0x8000;       // counter
  const StatusBlock s = DecodeStatusBlock(regs.data());
  // relay() counts from 1, whereas channels[] is indexed from 0, so channel 9 is channels[8].
  EXPECT_FALSE(s.relay(1));
  EXPECT_TRUE(s.relay(2));
  EXPECT_TRUE(s.relay(4));
  EXPECT_EQ(s.channels[0], -10);
  EXPECT_EQ(s.channels[8], 1234);
  EXPECT_EQ(s.counter, -32768);
  const uint16_t triples[] = {14025, 600, 200, 65535, 0, 0};
  // The second argument counts triples, not registers: 2 here means six words. The delay comes
  // back in tenths of a second, 25 for 2.5 s, and the raw word is kept beside the decoded fields.
  const auto rules = DecodeRuleTriples(triples, 2);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].fields.function, 1u);
  EXPECT_EQ(rules[0].fields.channel, 4u);
  EXPECT_EQ(rules[0].fields.delay, 25u);
  EXPECT_EQ(rules[0].upper, 600);
  EXPECT_EQ(rules[1].word, 65535);
  const Bytes answer = WithCrc({1, 3, 4, 0, 1, 0xFF, 0xFF});
  // Registers arrive high byte first: 00 01 gives 1, FF FF gives 0xFFFF.
  EXPECT_EQ(AnswerRegisters(answer.data(), answer.size()), (std::vector<uint16_t>{1, 0xFFFF}));
  // Five bytes do contain the whole first register, yet the result is empty: a cut answer yields
  // no partial list.
  EXPECT_TRUE(AnswerRegisters(answer.data(), 5).empty()) << "cut off";
}

// ----------------------------------------------------------- traffic record

LinkEvent Sent(uint64_t t, Bytes b) {
  LinkEvent e;
  e.kind = LinkEvent::Kind::Request;
  e.timeMs = t;
  e.bytes = std::move(b);
  return e;
}

// Builds the event that closes a request, carrying the request along with the answer. Callers pass
// a latency of −1 where nothing came back.
LinkEvent Ended(uint64_t t, Bytes request, Bytes answer, LinkOutcome o, int latency, uint8_t code = 0) {
  LinkEvent e;
  e.baud = 9600;  // the least latency: 11.5 characters, 11 ms
  e.kind = LinkEvent::Kind::Answer;
  e.timeMs = t;
  e.request = std::move(request);
  e.bytes = std::move(answer);
  e.outcome = o;
  e.latencyMs = latency;
  e.exceptionCode = code;
  return e;
}

TEST(TrafficLog, KeepsTheLastFramesAndCountsEverything) {
  // Room for four rows while three exchanges make six, so the first two are dropped and the oldest
  // row left has seq 3. The statistics still count all three requests, so they do not depend on
  // the rows kept.
  TrafficLog log(4);
  // A fixed clock makes wallMs predictable.
  log.SetWallClock([] { return int64_t{1700000000000}; });
  const Bytes req = Read(31, 18);
  for (int i = 0; i < 3; ++i) {
    log.OnLinkEvent(Sent(100 * i, req));
    // Latencies are 5, 6 and 7 ms, giving the minimum, median and maximum checked below.
    log.OnLinkEvent(Ended(100 * i + 5, req, testing::ReadAnswer(1, std::vector<uint16_t>(18)), LinkOutcome::Answered, 5 + i));
  }
  ASSERT_EQ(log.rows().size(), 4u);
  EXPECT_EQ(log.dropped(), 2u);
  EXPECT_EQ(log.rows().front().seq, 3u);
  EXPECT_EQ(log.rows().back().wallMs, 1700000000000);
  const TrafficStats s = log.Stats();
  EXPECT_EQ(s.requests, 3u);
  EXPECT_EQ(s.Count(LinkOutcome::Answered), 3u);
  EXPECT_EQ(s.latencyMin, 5);
  EXPECT_EQ(s.latencyMedian, 6);
  EXPECT_EQ(s.latencyMax, 7);
  EXPECT_TRUE(log.Hints().empty()) << "5 to 7 ms is as soon as 9600 baud allows";
  log.Clear();
  EXPECT_TRUE(log.rows().empty());
  // Clear resets the statistics as well as the rows.
  EXPECT_EQ(log.Stats().requests, 0u);
}

// hint is compared with whole hints, while notHint is searched for inside each one.
struct HintCase {
  const char* name;
  std::vector<LinkEvent> events;
  std::string hint;     // a hint that must be among them ("": none at all)
  std::string notHint;  // a piece no hint may carry (a cause that does not fit); empty: none
};

// Each hint only where its cause fits: a network line is no USB adapter and
// has no A/B wiring of ours, a refused read is no write.
TEST(TrafficLog, HintsNameTheLikelyCause) {
  const Bytes req = Read(31, 18);
  const Bytes write = testing::WriteRequest(1, 40, 7);
  // Makes n request and answer pairs, one per second. An empty request stands for the default
  // status read. The event times stay 940 ms apart whatever latency is passed, so the latency
  // under test is the one in the event's own field.
  auto repeat = [&](int n, LinkOutcome o, Bytes answer, int latency, uint8_t code = 0, const Bytes& request = {}) {
    const Bytes& r = request.empty() ? req : request;
    std::vector<LinkEvent> v;
    for (int i = 0; i < n; ++i) {
      v.push_back(Sent(1000 * i, r));
      v.push_back(Ended(1000 * i + 940, r, answer, o, latency, code));
    }
    return v;
  };
  // Takes the events by value, so the caller's list is left alone while the copies are marked as
  // coming over a network line.
  auto remote = [](std::vector<LinkEvent> v) {
    for (LinkEvent& e : v) e.network = true;
    return v;
  };
  auto plus = [](std::vector<LinkEvent> v, const std::vector<LinkEvent>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // Answers with a pause of `pauseMs` inside them.
  auto paused = [](std::vector<LinkEvent> v, int pauseMs) {
    // Only answers carry a pause; the requests keep their default.
    for (LinkEvent& e : v) {
      if (e.kind == LinkEvent::Kind::Answer) e.pauseMs = pauseMs;
    }
    return v;
  };
  const Bytes status = testing::ReadAnswer(1, std::vector<uint16_t>(18));
  // The full answer is 41 bytes: 3 of header, 36 of data and 2 of CRC. Keeping 32 leaves it 9
  // short.
  const Bytes cutOff(status.begin(), status.begin() + 32);
  const std::string rateOrParity = "帧不完整或无效：检查波特率和校验，或线路干扰";
  // The 3 and the 30 ms in this text must match the repeat count and pause used in the
  // cut_off_after_pauses case.
  const std::string pieces =
      "应答中途停顿后不完整 3 次（停顿最长 30 ms）：USB 转换器的延迟计时器或网络转换器把应答分段送达，其余部分未在等待时间内到达";
  // Belongs to no request, so only its kind and bytes are set. The stray hint quotes its length of
  // 3.
  LinkEvent stray;
  stray.kind = LinkEvent::Kind::Stray;
  stray.bytes = {1, 2, 3};
  LinkEvent lost;
  lost.kind = LinkEvent::Kind::PortLost;
  // The same unclaimed bytes, now marked as an answer that came after its request had timed out.
  // The 1250 ms reappears in the hint as the time since the request.
  LinkEvent late = stray;
  late.late = true;
  late.latenessMs = 1250;
  const Bytes answer = testing::ReadAnswer(1, std::vector<uint16_t>(18));
  // Counts and times in the hints follow from the events. With 11 ms as the least latency at 9600
  // baud, answers at 28 ms are 17 ms late and those at 211 ms are 200 ms late. In the remote
  // late-answer case, the excluded piece would match the serial option --timeout-ms but does not
  // occur inside --net-timeout-ms.
  const HintCase cases[] = {
      {"silent", repeat(9, LinkOutcome::Timeout, {}, -1),
       "全部超时且没有收到任何字节：模块不在线、未上电、地址不对，或 A/B 接线有误", ""},
      {"silent with garbage", plus(repeat(5, LinkOutcome::Timeout, {}, -1), {stray}),
       "全部超时：检查波特率、校验、地址和 A/B 接线", ""},
      {"silent remote", remote(repeat(9, LinkOutcome::Timeout, {}, -1)),
       "全部超时：检查设备服务器或网关是否在线、地址和端口、网络路由，以及它的串口设置和模块地址", "A/B"},
      {"late", repeat(5, LinkOutcome::Answered, answer, 28), "应答约晚 17 ms：USB 转换器的延迟计时器（见说明书）", ""},
      {"late remote", remote(repeat(5, LinkOutcome::Answered, answer, 211)),
       "应答约晚 200 ms：网络往返和设备服务器的打包时间（见 --net-timeout-ms）", "USB"},
      {"some timeouts remote", remote(plus(repeat(3, LinkOutcome::Answered, answer, 20), repeat(1, LinkOutcome::Timeout, {}, -1))),
       "部分超时（1 次）：网络延迟变化或丢包，或模块偶尔来不及应答", "接触不良"},
      {"late answers remote", remote(plus(repeat(3, LinkOutcome::Timeout, {}, -1), {late})),
       "应答晚于等待时间：1 个应答在超时后才到（最晚在请求后 1250 ms），已丢弃，未当作后续请求的应答；网络往返较长，请加大网络等待（--net-timeout-ms）",
       "--timeout-ms）"},
      {"crc", repeat(2, LinkOutcome::BadCrc, {1, 3, 0, 0, 0}, 3), "CRC 错误：检查接地和终端电阻，或波特率", ""},
      {"exception", repeat(2, LinkOutcome::Exception, WithCrc({1, 0x83, 2}), 3, 2),
       "模块回复异常02 非法数据地址：请求的寄存器不存在（2 次）", ""},
      {"exception 03 on reads", repeat(2, LinkOutcome::Exception, WithCrc({1, 0x83, 3}), 3, 3),
       "模块回复" + ExceptionText(3) + "：读取的寄存器个数或范围不被接受（2 次）", "写入"},
      {"exception 03 on writes", repeat(2, LinkOutcome::Exception, WithCrc({1, 0x86, 3}), 3, 3, write),
       "模块回复" + ExceptionText(3) + "：写入的值超出范围，或参数保护倒计时为0（2 次）", ""},
      {"stray", {stray}, "收到 3 字节不属于任何请求：迟到的应答，或总线上另有主站在轮询", ""},
      {"lost", {lost}, "串口断开 1 次：检查 USB 线缆、转换器和供电", ""},
      {"lost remote", remote({lost}), "连接断开 1 次：检查设备服务器或网关、网络，以及是否另有客户端占用它的串口", "USB"},
      // Cut off with no pause inside: bytes lost on the line.
      {"cut_off", repeat(3, LinkOutcome::Rejected, cutOff, 3), rateOrParity, pieces},
      // Cut off after pauses inside: the pieces came apart in time, which
      // rate and parity do not explain.
      {"cut_off_after_pauses", paused(repeat(3, LinkOutcome::Rejected, cutOff, 3), 30), pieces, rateOrParity},
      // In pieces, but whole: nothing to say.
      {"whole_in_pieces", paused(repeat(3, LinkOutcome::Answered, status, 3), 30), "", rateOrParity},
  };
  for (const HintCase& c : cases) {
    // A new log for each case keeps counts and latencies from one case out of the hints of the
    // next.
    TrafficLog log;
    for (const LinkEvent& e : c.events) log.OnLinkEvent(e);
    const auto hints = log.Hints();
    // An empty hint means that no hint at all may appear, not that the check is skipped.
    if (c.hint.empty()) {
      EXPECT_TRUE(hints.empty()) << c.name << ": " << ::testing::PrintToString(hints);
    } else {
      EXPECT_NE(std::find(hints.begin(), hints.end(), c.hint), hints.end())
          << c.name << ": " << ::testing::PrintToString(hints);
    }
    if (!c.notHint.empty()) {
      for (const std::string& h : hints) EXPECT_EQ(h.find(c.notHint), std::string::npos) << c.name << ": " << h;
    }
  }
}

TEST(TrafficLog, CutOffRowNamesThePauseInsideIt) {
  const Bytes req = Read(31, 18);
  const Bytes status = testing::ReadAnswer(1, std::vector<uint16_t>(18));
  TrafficLog log;
  // No request event is logged first: an answer event makes a row by itself, since it carries its
  // own request.
  LinkEvent e = Ended(940, req, Bytes(status.begin(), status.begin() + 32), LinkOutcome::Rejected, 5);
  e.pauseMs = 30;
  log.OnLinkEvent(e);
  // The same event is changed and logged again. The first row still shows 30 ms below, so the log
  // keeps its own copy.
  e.pauseMs = 0;  // no pause: bytes lost
  log.OnLinkEvent(e);
  ASSERT_EQ(log.rows().size(), 2u);
  EXPECT_EQ(RowMeaning(log.rows()[0]), "不完整：32 字节，应为 41，中途停顿 30 ms");
  EXPECT_EQ(log.rows()[0].pauseMs, 30);
  // With no pause recorded, the text ends after the two byte counts.
  EXPECT_EQ(RowMeaning(log.rows()[1]), "不完整：32 字节，应为 41");
}

TEST(TrafficLog, RowsAsTextAndCsv) {
  TrafficLog log;
  log.SetWallClock([] { return int64_t{42}; });
  const Bytes req = Write(85, 14025);
  log.OnLinkEvent(Sent(1200, req));
  // The module confirms a write by echoing it, so the same frame serves as request and answer.
  log.OnLinkEvent(Ended(1212, req, req, LinkOutcome::Answered, 12));
  ASSERT_EQ(log.rows().size(), 2u);
  // 36 C9 is 14025 in hex, high byte first. The two CRC bytes are taken from the frame instead of
  // being written out here.
  EXPECT_EQ(TrafficRowText(log.rows()[0]),
            "      1200 ms  发送  01 06 00 55 36 C9 " + FrameHex(req.data() + 6, 2) +
                "  写 继电器2规则 85 = 功能1、通道4、延时2.5秒");
  EXPECT_EQ(TrafficCsvHeader(), "seq,local_time,time_ms,direction,bytes,meaning,outcome,latency_ms");
  // The local time's own column is checked in a fixed time zone with the traffic window.
  const std::string csv = TrafficRowCsv(log.rows()[1]);
  // Sequence numbers start at 1, so the answer, logged second, is 2.
  EXPECT_EQ(csv.substr(0, 2), "2,") << csv;
  const std::string rest = ",1212,接收," + FrameHex(req.data(), req.size()) + ",应答 确认写入 85,应答,12";
  // Compares only the end of the line, leaving out the local time, which depends on the time zone.
  // The min keeps the start position from wrapping below zero when the line is shorter than
  // expected, so the test fails with a message and substr does not throw.
  EXPECT_EQ(csv.substr(csv.size() - std::min(csv.size(), rest.size())), rest) << csv;
}

}  // namespace
}  // namespace vx340
