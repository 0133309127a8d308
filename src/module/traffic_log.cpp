/*
 * Keeps a bounded history of link traffic with running counts, and turns both into text.
 * OnLinkEvent updates stats_, builds a row and passes it to Add, which numbers, stamps and stores
 * it and then tells the listener. Stats joins the counts with latency figures from recent samples,
 * and Hints reads the result to suggest causes of trouble. The row functions work from a
 * TrafficRow alone: RowMeaning, RowOutcome and RowHex supply the pieces that TrafficRowText and
 * TrafficRowCsv join. Old rows are dropped while their counts stay, so totals come from stats_,
 * not from rows_.
 */
#include "module/traffic_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "link/frame.h"
#include "module/frame_text.h"
#include "module/language.h"
#include "module/link_text.h"

namespace vx340 {
namespace {

// Reads a big-endian 16-bit field, so bytes 01 02 give 258. There is no length here: the caller
// must know that two bytes exist at p.
unsigned Be16(const uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

// A pause inside an answer that the windows' 10 ms gap would once have
// ended it at: the answer came in pieces.
constexpr int kPieceGapMs = 10;

// The system clock can jump when it is set, so wall times may run backwards between rows; the
// sequence number is what keeps their order.
int64_t SystemWallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Picks an existing sample by rounded rank and does not interpolate. The input must be in
// ascending order. With 10 samples, p = 0.5 gives 4.5 + 0.5 = index 5, the upper of the two middle
// ones, and p = 0.95 gives 9.05, index 9. Empty input gives -1, which no threshold in Hints can
// reach.
int Nearest(std::vector<int> sorted, double p) {
  if (sorted.empty()) return -1;
  const size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

// A field without a comma, quote or line break passes unchanged. Otherwise it is wrapped in quotes
// and inner quotes are doubled: a"b becomes "a""b".
std::string CsvQuote(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// At least one row is kept, because Add hands rows_.back() to the listener after trimming, and a
// capacity of 0 would leave nothing there.
TrafficLog::TrafficLog(size_t capacity) : capacity_(std::max<size_t>(1, capacity)), wall_(SystemWallMs) {}

// Overwrites whatever seq and wallMs the caller set. Clear leaves nextSeq_ alone, so a number is
// not used again after the log is emptied.
void TrafficLog::Add(TrafficRow row) {
  row.seq = nextSeq_++;
  row.wallMs = wall_();
  rows_.push_back(std::move(row));
  while (rows_.size() > capacity_) {
    rows_.pop_front();
    ++dropped_;
  }
  // The listener runs before Add returns and gets a reference into rows_, good only until that row
  // is dropped or the log is cleared.
  if (onRow) onRow(rows_.back());
}

void TrafficLog::OnLinkEvent(const LinkEvent& e) {
  TrafficRow row;
  row.timeMs = e.timeMs;
  stats_.network = e.network;
  switch (e.kind) {
    case LinkEvent::Kind::Request:
      ++stats_.requests;
      row.direction = TrafficDirection::Sent;
      row.bytes = e.bytes;
      break;
    case LinkEvent::Kind::Answer:
      // The verdict is finer than the engine's outcome, since it also compares the answer with the
      // request. Both are counted, and Hints draws on both tallies.
      row.verdict = JudgeAnswer(e.request.data(), e.request.size(), e.bytes.data(), e.bytes.size(), e.outcome);
      ++stats_.outcomes[static_cast<size_t>(e.outcome)];
      ++stats_.verdicts[static_cast<size_t>(row.verdict)];
      // The last wrong size replaces earlier ones, so the hint quotes the latest example beside
      // the total count. The indexes need a request of at least six bytes and an answer of at
      // least three.
      if (row.verdict == AnswerVerdict::WrongSize) {
        stats_.wrongSizeAsked = Be16(e.request.data() + 4);
        stats_.wrongSizeBytes = e.bytes[2];
      }
      if (e.outcome == LinkOutcome::Exception) {
        ++stats_.exceptions[e.exceptionCode];
        // Byte 1 of a request is its function code. Reads are tallied apart so that Hints can tell
        // an exception 3 caused by a read from one caused by a write.
        if (e.request.size() >= 2 && e.request[1] == kFunctionReadHolding) ++stats_.readExceptions[e.exceptionCode];
      }
      if (row.verdict == AnswerVerdict::Incomplete && e.pauseMs >= kPieceGapMs) {
        ++stats_.cutOffAfterPause;
        stats_.cutOffPauseMaxMs = std::max(stats_.cutOffPauseMaxMs, e.pauseMs);
      }
      // A negative latency means none was measured. A lost port or a cancelled request says
      // nothing about the module's speed, so neither enters the samples.
      if (e.latencyMs >= 0 && e.outcome != LinkOutcome::PortLost && e.outcome != LinkOutcome::Cancelled) {
        latencies_.push_back(e.latencyMs);
        if (latencies_.size() > kLatencySamples) latencies_.pop_front();
        if (e.baud != 0 && row.verdict == AnswerVerdict::Answered) {
          // 8 request characters and the module's 3.5-character pause.
          const int least = static_cast<int>(CharacterTimeUs(e.baud, e.parityIndex, e.stopBits) * 23 / 2 / 1000);
          late_.push_back(std::max(0, e.latencyMs - least));
          if (late_.size() > kLatencySamples) late_.pop_front();
        }
      }
      row.direction = TrafficDirection::Received;
      row.bytes = e.bytes;
      row.request = e.request;
      row.outcome = e.outcome;
      row.exceptionCode = e.exceptionCode;
      row.latencyMs = e.latencyMs;
      row.pauseMs = e.pauseMs;
      break;
    case LinkEvent::Kind::Stray:
      // Late is tested before echo, and only bytes that are neither count as stray. lateAnswerMs
      // is held at 0 or above because RowMeaning recognises a late answer by that sign.
      if (e.late) {
        ++stats_.lateAnswers;
        stats_.lateAnswerMaxMs = std::max(stats_.lateAnswerMaxMs, e.latenessMs);
        row.lateAnswerMs = std::max(0, e.latenessMs);
      } else if (e.echo) {
        row.echo = true;
      } else {
        stats_.strayBytes += e.bytes.size() + e.omittedBytes;
      }
      row.omittedFrames = e.omittedFrames;
      row.omittedBytes = e.omittedBytes;
      row.direction = TrafficDirection::Stray;
      row.bytes = e.bytes;
      break;
    case LinkEvent::Kind::PortLost:
      ++stats_.portLosses;
      row.direction = TrafficDirection::Event;
      row.portLost = true;
      row.outcome = LinkOutcome::PortLost;
      row.verdict = AnswerVerdict::PortLost;
      break;
    case LinkEvent::Kind::PortOpened:
      ++stats_.reopens;
      row.direction = TrafficDirection::Event;
      row.portLost = false;
      break;
  }
  Add(std::move(row));
}

// The counts run since the last Clear, but the latency figures cover only the samples still held,
// at most kLatencySamples. They are sorted on copies, because latencies_ and late_ must stay in
// arrival order for the oldest to be dropped first.
TrafficStats TrafficLog::Stats() const {
  TrafficStats s = stats_;
  std::vector<int> sorted(latencies_.begin(), latencies_.end());
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    s.latencyMin = sorted.front();
    s.latencyMax = sorted.back();
    s.latencyMedian = Nearest(sorted, 0.5);
    s.latency95 = Nearest(sorted, 0.95);
  }
  std::vector<int> late(late_.begin(), late_.end());
  std::sort(late.begin(), late.end());
  // This is -1 without samples, which keeps the hints about late answers silent.
  s.lateMedian = Nearest(late, 0.5);
  return s;
}

namespace {
std::string T(const char* chinese, const char* english) { return InTextLanguage(chinese, english); }
}  // namespace

// The groups of tests are independent, so several hints can come back together, in the order
// written here. Within a group the network case is tested first where its advice differs from that
// for a serial port.
std::vector<std::string> TrafficLog::Hints() const {
  const TrafficStats s = Stats();
  std::vector<std::string> hints;
  // Only answers that carry what was asked count as answers here.
  const uint64_t answered = s.Count(AnswerVerdict::Answered);
  const uint64_t timeouts = s.Count(LinkOutcome::Timeout);
  const uint64_t ended = s.requests;
  if (s.portLosses > 0 && s.network) {
    hints.push_back(T("连接断开 ", "Connection lost ") + std::to_string(s.portLosses) +
                    T(" 次：检查设备服务器或网关、网络，以及是否另有客户端占用它的串口",
                      " times: check the device server or gateway, the network, and whether another client holds "
                      "its serial port"));
  } else if (s.portLosses > 0) {
    hints.push_back(T("串口断开 ", "Port lost ") + std::to_string(s.portLosses) +
                    T(" 次：检查 USB 线缆、转换器和供电", " times: check the USB cable, the adapter and its power"));
  }
  // Requests are counted when sent and outcomes when they end, so one request may still be under
  // way: 5 requests with 4 time-outs pass, as 4 >= 5 - 1. Asking for at least 3 also keeps the
  // unsigned subtraction from wrapping. Lost ports help to reach the total, but at least one real
  // time-out is needed.
  if (ended >= 3 && answered == 0 && timeouts > 0 && timeouts + s.Count(LinkOutcome::PortLost) >= ended - 1) {
    if (s.network) {
      hints.push_back(T("全部超时：检查设备服务器或网关是否在线、地址和端口、网络路由，以及它的串口设置和模块地址",
                        "All timed out: check that the device server or gateway is on and reached (address, port, "
                        "route), its serial settings and the module's address"));
    } else if (s.strayBytes == 0 && s.Count(LinkOutcome::OtherAddress) == 0 && s.Count(LinkOutcome::BadCrc) == 0 &&
               s.Count(AnswerVerdict::Incomplete) == 0) {
      // Not one byte came back: nothing answers at all.
      hints.push_back(T("全部超时且没有收到任何字节：模块不在线、未上电、地址不对，或 A/B 接线有误",
                        "All timed out and not one byte came back: the module is absent or powered off, its address "
                        "is wrong, or A/B are wired wrongly"));
    } else {
      hints.push_back(T("全部超时：检查波特率、校验、地址和 A/B 接线", "All timed out: check baud rate, parity, address and A/B wiring"));
    }
  } else if (timeouts > 0 && answered > 0 && s.network) {
    hints.push_back(T("部分超时（", "Some timeouts (") + std::to_string(timeouts) +
                    T(" 次）：网络延迟变化或丢包，或模块偶尔来不及应答",
                      "): the network's delay varies or it loses packets, or the module is sometimes late"));
  } else if (timeouts > 0 && answered > 0) {
    hints.push_back(T("部分超时（", "Some timeouts (") + std::to_string(timeouts) +
                    T(" 次）：线路干扰、接触不良，或模块偶尔来不及应答",
                      "): noise on the line, a loose contact, or a module that is sometimes late"));
  }
  if (s.Count(LinkOutcome::BadCrc) > 0) hints.push_back(T("CRC 错误：检查接地和终端电阻，或波特率", "CRC errors: check grounding and termination, or the baud rate"));
  if (s.Count(AnswerVerdict::WrongSize) > 0) {
    const unsigned bytes = s.wrongSizeBytes;
    // Registers are two bytes each, so 20 bytes are reported as 10 registers, while an odd count
    // such as 7 is given in bytes.
    const std::string sent = bytes % 2 == 0
                                 ? std::to_string(bytes / 2) + T(" 个寄存器", " registers")
                                 : std::to_string(bytes) + T(" 字节", " bytes");
    hints.push_back(T("长度不符 ", "Wrong size ") + std::to_string(s.Count(AnswerVerdict::WrongSize)) +
                    T(" 次：读 ", " times: ") + std::to_string(s.wrongSizeAsked) +
                    T(" 个寄存器，模块回了 ", " registers read, the module sent ") + sent +
                    T("：型号或固件与本程序不符？", ": another model or firmware?"));
  }
  if (s.Count(AnswerVerdict::EchoDiffers) > 0) {
    hints.push_back(T("回显不符 ", "Echo differs ") + std::to_string(s.Count(AnswerVerdict::EchoDiffers)) +
                    T(" 次：模块确认的寄存器或值与写入的不同，请读回核对",
                      " times: the module confirmed another register or value than written; read it back"));
  }
  // An answer that paused inside and then stopped short is no matter of
  // rate or parity: its pieces came apart in time.
  const uint64_t invalid =
      s.Count(AnswerVerdict::Incomplete) + s.Count(AnswerVerdict::OtherFunction) + s.Count(AnswerVerdict::Invalid);
  // Answers cut off after a pause are also counted as Incomplete, so they are taken out by this
  // comparison. With 3 invalid frames of which 3 paused, only the next hint appears; with 2
  // paused, both do.
  if (invalid > s.cutOffAfterPause) {
    hints.push_back(T("帧不完整或无效：检查波特率和校验，或线路干扰", "Incomplete or invalid frames: check baud rate and parity, or noise"));
  }
  if (s.cutOffAfterPause > 0) {
    hints.push_back(T("应答中途停顿后不完整 ", "Answers cut off after a pause inside them ") + std::to_string(s.cutOffAfterPause) +
                    T(" 次（停顿最长 ", " times (the longest pause ") + std::to_string(s.cutOffPauseMaxMs) +
                    T(" ms）：USB 转换器的延迟计时器或网络转换器把应答分段送达，其余部分未在等待时间内到达",
                      " ms): a USB adapter's latency timer or a device server delivers answers in pieces, and the "
                      "rest did not come within the wait"));
  }
  if (s.Count(LinkOutcome::OtherAddress) > 0) {
    hints.push_back(T("地址不符：总线上另有设备应答，检查各模块的地址", "Wrong address: another device answers on the bus; check the modules' addresses"));
  }
  for (const auto& [code, count] : s.exceptions) {
    std::string hint = T("模块回复", "The module answered ") + ExceptionText(code);
    if (code == 2) hint += T("：请求的寄存器不存在", ": the register asked for does not exist");
    const uint64_t onReads = s.readExceptions.count(code) != 0 ? s.readExceptions.at(code) : 0;
    // The read explanation is used only if every exception 3 came from a read. A single one from
    // another function switches to the text about written values.
    if (code == 3 && onReads == count) {
      hint += T("：读取的寄存器个数或范围不被接受", ": the number or range of registers read is not accepted");
    } else if (code == 3) {
      hint += T("：写入的值超出范围，或参数保护倒计时为0", ": the value is out of range, or the write unlock countdown is 0");
    }
    hints.push_back(hint + T("（", " (") + std::to_string(count) + T(" 次）", " times)"));
  }
  // A module answers within a few ms of the pause; a USB adapter's latency
  // timer holds the first bytes back by up to 16 ms.
  // Over a network the delay is the round trip and the device server's
  // packing, never a USB adapter.
  if (s.network && s.lateMedian >= 12 && answered >= 3) {
    hints.push_back(T("应答约晚 ", "Answers about ") + std::to_string(s.lateMedian) +
                    T(" ms：网络往返和设备服务器的打包时间（见 --net-timeout-ms）",
                      " ms late: the network's round trip and the device server's packing (see --net-timeout-ms)"));
  } else if (s.lateMedian >= 12 && answered >= 3) {
    hints.push_back(T("应答约晚 ", "Answers about ") + std::to_string(s.lateMedian) +
                    T(" ms：USB 转换器的延迟计时器（见说明书）", " ms late: the USB adapter's latency timer (see the manual)"));
  }
  if (s.lateAnswers > 0 && s.network) {
    hints.push_back(T("应答晚于等待时间：", "Answers come after the wait: ") + std::to_string(s.lateAnswers) +
                    T(" 个应答在超时后才到（最晚在请求后 ", " answers came after the time-out (the latest ") +
                    std::to_string(s.lateAnswerMaxMs) +
                    T(" ms），已丢弃，未当作后续请求的应答；网络往返较长，请加大网络等待（--net-timeout-ms）",
                      " ms after its request) and were set aside, not taken for a later request; the network's round "
                      "trip is long: raise the network allowance (--net-timeout-ms)"));
  } else if (s.lateAnswers > 0) {
    hints.push_back(T("模块应答晚于等待时间：", "The module answers after the wait: ") + std::to_string(s.lateAnswers) +
                    T(" 个应答在超时后才到（最晚在请求后 ", " answers came after the time-out (the latest ") +
                    std::to_string(s.lateAnswerMaxMs) +
                    T(" ms），已丢弃，未当作后续请求的应答；请缩短模块的应答延时，或加长等待时间（vx340ctl --timeout-ms）",
                      " ms after its request) and were set aside, not taken for a later request; shorten the module's "
                      "answer delay, or raise the wait (vx340ctl --timeout-ms)"));
  }
  if (s.strayBytes > 0) {
    hints.push_back(T("收到 ", "") + std::to_string(s.strayBytes) +
                    T(" 字节不属于任何请求：迟到的应答，或总线上另有主站在轮询",
                      " bytes belonged to no request: late answers, or another master polls the bus"));
  }
  return hints;
}

// Rows, counts and samples go together, so that Stats and Hints describe only traffic logged from
// here on. The listener is not told.
void TrafficLog::Clear() {
  rows_.clear();
  dropped_ = 0;
  stats_ = TrafficStats{};
  latencies_.clear();
  late_.clear();
}

std::string DirectionWord(TrafficDirection d) {
  switch (d) {
    case TrafficDirection::Sent: return T("发送", "sent");
    case TrafficDirection::Received: return T("接收", "received");
    case TrafficDirection::Stray: return T("无主", "stray");
    case TrafficDirection::Event: return T("事件", "event");
  }
  return "";
}

namespace {

// What an ended transaction's answer means. The verdicts the engine's
// outcome does not tell say what was wrong, never "应答".
std::string AnswerMeaning(const TrafficRow& row) {
  const uint8_t* a = row.bytes.data();
  const size_t n = row.bytes.size();
  // A request shorter than six bytes counts as none, so any non-null req can be read up to its
  // value field at bytes 4 and 5.
  const uint8_t* req = row.request.size() >= 6 ? row.request.data() : nullptr;
  char text[160];
  AnswerVerdict verdict = row.verdict;
  // A row made elsewhere may lack what its verdict rests on.
  if ((verdict == AnswerVerdict::WrongSize && (req == nullptr || n < 3)) ||
      (verdict == AnswerVerdict::EchoDiffers && (req == nullptr || n < 6)) ||
      (verdict == AnswerVerdict::OtherFunction && n < 2)) {
    // Falling back to the outcome's own verdict is what lets the cases below index a and req
    // without testing lengths again.
    verdict = VerdictOf(row.outcome);
  }
  switch (verdict) {
    case AnswerVerdict::WrongSize: {
      const unsigned asked = Be16(req + 4);
      const unsigned bytes = a[2];
      if (bytes % 2 == 0) {
        // The format itself is translated, so both languages must take the same arguments in the
        // same order and types.
        std::snprintf(text, sizeof text, T("长度不符：%u 个寄存器（请求 %u 个）", "wrong size: %u registers (%u asked)").c_str(),
                      bytes / 2, asked);
      } else {
        std::snprintf(text, sizeof text,
                      T("长度不符：%u 字节数据（请求 %u 个寄存器）", "wrong size: %u data bytes (%u registers asked)").c_str(),
                      bytes, asked);
      }
      return text;
    }
    case AnswerVerdict::EchoDiffers: {
      // The unlock value stays hidden on either side.
      const bool hide = IsUnlockWrite(req, 6) || IsUnlockWrite(a, n);
      auto value = [hide](const uint8_t* f) { return hide ? std::string("**") : std::to_string(Be16(f + 4)); };
      return T("回显不符：", "echo differs: ") + std::to_string(Be16(a + 2)) + " = " + value(a) + T("（写入 ", " (written ") +
             std::to_string(Be16(req + 2)) + " = " + value(req) + T("）", ")");
    }
    case AnswerVerdict::Incomplete: {
      // The expected length is looked up only once the address and function code are there. A
      // result no greater than n tells nothing about what is lacking, so then only the received
      // count is shown.
      const size_t length = n >= 2 ? ExpectedAnswerLength(a, n) : 0;
      if (length > n) {
        std::snprintf(text, sizeof text, T("不完整：%zu 字节，应为 %zu", "incomplete: %zu of %zu bytes").c_str(), n, length);
      } else {
        std::snprintf(text, sizeof text, T("不完整：%zu 字节", "incomplete: %zu bytes").c_str(), n);
      }
      if (row.pauseMs >= kPieceGapMs) {
        return text + T("，中途停顿 ", ", a pause of ") + std::to_string(row.pauseMs) + T(" ms", " ms inside");
      }
      return text;
    }
    case AnswerVerdict::OtherFunction:
      return T("功能码不符：", "wrong function: ") + FunctionName(a[1]) +
             (req != nullptr ? T("（请求", " (asked ") + FunctionName(req[1]) + T("）", ")") : std::string());
    default:
      return DescribeAnswer(req, a, n, row.outcome, row.exceptionCode);
  }
}

}  // namespace

std::string RowMeaning(const TrafficRow& row) {
  switch (row.direction) {
    case TrafficDirection::Sent: return DescribeRequest(row.bytes.data(), row.bytes.size());
    case TrafficDirection::Received: return AnswerMeaning(row);
    case TrafficDirection::Stray:
      // The order matters: OnLinkEvent copies the omitted counts into late and echo rows too, so
      // those two must be recognised before the summary of omitted frames.
      if (row.lateAnswerMs >= 0) {
        return T("迟到的应答：请求后 ", "late answer: ") + std::to_string(row.lateAnswerMs) +
               T(" ms 才到，已超时，未当作后续请求的应答", " ms after its request, which had timed out; not taken for a later request");
      }
      if (row.echo) {
        return T("线路回声：刚发出的请求被转换器送回，已略过，不当作应答",
                 "the line's echo: the adapter gave back the request just sent; set aside, not taken as the answer");
      }
      if (row.omittedFrames > 0) {
        return T("另有 ", "") + std::to_string(row.omittedFrames) + T(" 帧（", " more frames (") +
               std::to_string(row.omittedBytes) + T(" 字节）不属于本次请求，已略过，只计数未逐一列出",
                                                    " bytes) of no request, set aside: counted, not listed one by one");
      }
      return T("不属于任何请求的 ", "") + std::to_string(row.bytes.size()) + T(" 字节", " bytes of no request");
    case TrafficDirection::Event: return row.portLost ? T("串口断开", "port lost") : T("串口重新打开", "port reopened");
  }
  return "";
}

std::string RowOutcome(const TrafficRow& row) {
  switch (row.direction) {
    case TrafficDirection::Sent: return "";
    case TrafficDirection::Received: return VerdictWord(row.verdict);
    case TrafficDirection::Stray: return T("无主", "stray");
    case TrafficDirection::Event: return row.portLost ? T("串口断开", "port lost") : T("重新打开", "reopened");
  }
  return "";
}

namespace {

struct LocalTime {
  tm fields{};
  int ms = 0;
  long offsetMinutes = 0;
};

LocalTime Local(int64_t wallMs) {
  // Floor division, so times before 1970 keep a positive millisecond part.
  int64_t seconds = wallMs / 1000;
  int64_t ms = wallMs % 1000;
  if (ms < 0) {
    // For -1500 ms, division gives -1 and remainder -500; the correction makes them -2 and 500,
    // the same instant.
    ms += 1000;
    seconds -= 1;
  }
  LocalTime t;
  const time_t when = static_cast<time_t>(seconds);
  localtime_r(&when, &t.fields);
  t.ms = static_cast<int>(ms);
  // tm_gmtoff is in seconds east of UTC, so zones west of it give negative minutes.
  t.offsetMinutes = t.fields.tm_gmtoff / 60;
  return t;
}

}  // namespace

std::string WallTimeText(int64_t wallMs) {
  const LocalTime t = Local(wallMs);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.fields.tm_year + 1900, t.fields.tm_mon + 1,
                t.fields.tm_mday, t.fields.tm_hour, t.fields.tm_min, t.fields.tm_sec, t.ms);
  return text;
}

std::string WallTimeIso(int64_t wallMs) {
  const LocalTime t = Local(wallMs);
  // The sign is printed separately, because -30 minutes divided by 60 would lose it. An offset of
  // -210 becomes 210 and prints as -03:30. The remainder by one day keeps the hours to two digits,
  // which fits zone.
  const long offset = (t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes) % (24 * 60);
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", t.offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  std::string text = WallTimeText(wallMs);
  // With a four-digit year, index 10 is the blank between date and time.
  text[10] = 'T';
  return text + zone;
}

std::string RowHex(const TrafficRow& row) {
  const uint8_t* b = row.bytes.data();
  const size_t n = row.bytes.size();
  // An answer to the unlock write hides what it echoes, whatever that is;
  // bytes of no request may hold one anywhere.
  if (row.direction == TrafficDirection::Received) return FrameHex(b, n, row.request.data(), row.request.size());
  if (row.direction == TrafficDirection::Stray) return StreamHex(b, n);
  return FrameHex(b, n);
}

std::string TrafficRowText(const TrafficRow& row) {
  char head[48];
  std::snprintf(head, sizeof head, "%10llu ms  ", static_cast<unsigned long long>(row.timeMs));
  std::string line = head + DirectionWord(row.direction) + "  ";
  if (!row.bytes.empty()) line += RowHex(row) + "  ";
  line += RowMeaning(row);
  const std::string outcome = RowOutcome(row);
  // Only received rows get the bracketed outcome; for stray and event rows it would repeat words
  // already in the line.
  if (!outcome.empty() && row.direction == TrafficDirection::Received) line += "  [" + outcome + "]";
  if (row.latencyMs >= 0) line += "  " + std::to_string(row.latencyMs) + " ms";
  return line;
}

std::string TrafficRowSavedText(const TrafficRow& row) { return WallTimeText(row.wallMs) + "  " + TrafficRowText(row); }

// The column names stay English, while the direction, meaning and outcome values below follow the
// text language.
std::string TrafficCsvHeader() { return "seq,local_time,time_ms,direction,bytes,meaning,outcome,latency_ms"; }

// The fields must keep the header's order. Meaning and outcome are free text that can hold commas,
// as in "incomplete: 5 bytes, a pause of 12 ms inside", hence the quoting. Without a latency the
// last field is left empty but its comma remains, so each row has eight fields. The caller adds
// the line end.
std::string TrafficRowCsv(const TrafficRow& row) {
  std::string line = std::to_string(row.seq) + "," + WallTimeIso(row.wallMs) + "," + std::to_string(row.timeMs) + "," +
                     DirectionWord(row.direction) + "," + RowHex(row) + "," +
                     CsvQuote(RowMeaning(row)) + "," + CsvQuote(RowOutcome(row)) + ",";
  if (row.latencyMs >= 0) line += std::to_string(row.latencyMs);
  return line;
}

}  // namespace vx340
