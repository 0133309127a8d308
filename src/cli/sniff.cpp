#include "cli/sniff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/commands.h"
#include "link/port_binding.h"
#include "link/posix_serial.h"
#include "module/frame_text.h"
#include "module/link_text.h"
#include "module/traffic_log.h"

namespace vx340::cli {
namespace {

using json = nlohmann::ordered_json;

// Indent -1 keeps the object on one line, so each record is one line of output. Non-ASCII text is
// written as it is, and invalid UTF-8 is replaced because the library's default is to throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// High byte first: 0x01 0x2C gives 300. The caller must have checked that two bytes are there.
unsigned Be16(const uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

double Ms(uint64_t us) { return static_cast<double>(us) / 1000.0; }

// Milliseconds since the start, to the microsecond.
double SinceMs(uint64_t timeUs, uint64_t startUs) {
  // A time before the start gives 0, since the unsigned subtraction would otherwise wrap to a huge
  // number. With start 1000000 and time 1234567 the result is 234.567.
  return std::round(Ms(timeUs > startUs ? timeUs - startUs : 0) * 1000.0) / 1000.0;
}

// The request a record concerns, when it has one.
const std::vector<uint8_t>* RequestOf(const BusRecord& r) {
  // The pointer goes into the record itself, so it is valid only as long as the record. A request
  // record holds the frame in `bytes`; an answer or time-out carries the matching one in
  // `request`.
  switch (r.kind) {
    case BusRecord::Kind::Request: return &r.bytes;
    case BusRecord::Kind::Answer:
    case BusRecord::Kind::Timeout: return &r.request;
    default: return nullptr;
  }
}

// The record's bytes in hex by the tools' one rule: an unlock write's value
// and CRC as "**", in its answer whatever that echoes, and anywhere in noise.
std::string RecordHex(const BusRecord& r) {
  if (r.kind == BusRecord::Kind::Noise) return StreamHex(r.bytes.data(), r.bytes.size());
  const std::vector<uint8_t>* request = RequestOf(r);
  if (request == nullptr || request == &r.bytes) return FrameHex(r.bytes.data(), r.bytes.size());
  return FrameHex(r.bytes.data(), r.bytes.size(), request->data(), request->size());
}

// Requests go out, answers come in; a broken frame is what its length fits.
TrafficDirection Direction(const BusRecord& r) {
  switch (r.kind) {
    case BusRecord::Kind::Request: return TrafficDirection::Sent;
    case BusRecord::Kind::Broken:
      if (r.cutOff) return TrafficDirection::Received;
      return r.shape == FrameShape::Request   ? TrafficDirection::Sent
             : r.shape == FrameShape::Answer ? TrafficDirection::Received
                                              : TrafficDirection::Stray;
    case BusRecord::Kind::Noise: return TrafficDirection::Stray;
    default: return TrafficDirection::Received;
  }
}

const char* DirectionKey(const BusRecord& r) {
  // Noise has to be tested first: Direction gives Stray both for noise and for a broken frame of
  // neither shape, and only the latter should read "unknown".
  if (r.kind == BusRecord::Kind::Noise) return "noise";
  switch (Direction(r)) {
    case TrafficDirection::Sent: return "request";
    case TrafficDirection::Received: return "answer";
    default: return "unknown";
  }
}

// "不完整：20 字节，应为 41": an answer that stopped short of its length.
std::string CutOffText(const BusRecord& r) {
  const bool exception = r.bytes.size() >= 2 && (r.bytes[1] & 0x80) != 0;
  const size_t due = exception ? 5 : r.request.empty() ? 0 : AnswerLengthFor(r.request.data(), r.request.size());
  char text[96];
  if (due > r.bytes.size()) {
    std::snprintf(text, sizeof text, InTextLanguage("不完整：%zu 字节，应为 %zu", "incomplete: %zu of %zu bytes").c_str(),
                  r.bytes.size(), due);
  } else {
    std::snprintf(text, sizeof text, InTextLanguage("不完整：%zu 字节", "incomplete: %zu bytes").c_str(), r.bytes.size());
  }
  return text;
}

std::string Meaning(const BusRecord& r) {
  const uint8_t* request = r.request.empty() ? nullptr : r.request.data();
  if (r.cutOff) return CutOffText(r);
  switch (r.kind) {
    case BusRecord::Kind::Request: return DescribeRequest(r.bytes.data(), r.bytes.size());
    case BusRecord::Kind::Answer:
    case BusRecord::Kind::Timeout:
    case BusRecord::Kind::Unpaired:
      return DescribeAnswer(request, r.bytes.data(), r.bytes.size(), r.outcome, r.exceptionCode);
    case BusRecord::Kind::Broken:
      return r.shape == FrameShape::Request ? "CRC错误的请求" : DescribeAnswer(nullptr, nullptr, 0, r.outcome, 0);
    case BusRecord::Kind::Noise: return "不成帧的 " + std::to_string(r.bytes.size()) + " 字节";
  }
  return "";
}

// The outcome column: none for a request or noise.
std::string OutcomeText(const BusRecord& r) {
  switch (r.kind) {
    case BusRecord::Kind::Request:
    case BusRecord::Kind::Noise: return "";
    case BusRecord::Kind::Unpaired: return "无对应请求";
    default: return r.cutOff ? VerdictWord(AnswerVerdict::Incomplete) : OutcomeWord(r.outcome);
  }
}

const char* OutcomeKey(const BusRecord& r) {
  if (r.kind == BusRecord::Kind::Unpaired) return "unpaired";
  if (r.cutOff) return "cut off";
  return OutcomeName(r.outcome);
}

}  // namespace

OpenResult TtyListenLine::Open(const std::string& device, uint32_t baud, int parityIndex) {
  Close();
  // Two readers of one tty each get part of the bytes: a master on this
  // port would lose answers to the listener, and the listener frames. So
  // the same exclusive open as the client's own port, but read-only.
  OpenResult r;
  LineOptions options;
  options.stopBits = stopBits_;
  const int fd = OpenTty(device, O_RDONLY, baud, parityIndex, options, r);
  if (fd < 0) return r;
  fd_ = fd;
  return r;
}

// Three results are possible: bytes in `count`, a non-zero `lostError`, or neither when the wait
// ran out or a signal ended it.
LineRead TtyListenLine::Read(uint8_t* buffer, size_t max, int timeoutMs) {
  LineRead r;
  if (fd_ < 0) {
    r.lostError = EBADF;
    return r;
  }
  const int ms = std::max(0, timeoutMs);
  // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps the nanoseconds below one second, as
  // ppoll demands. A negative wait was raised to 0 because ppoll rejects negative times.
  const timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::ppoll(&p, 1, &ts, nullptr);
  if (ready < 0) {
    if (errno != EINTR) r.lostError = errno;
    return r;  // a signal: the caller looks at its stop flag
  }
  if (ready == 0) return r;
  if (p.revents & POLLNVAL) {
    r.lostError = EBADF;
    return r;
  }
  // Data is read before a hang-up is looked at, so bytes that arrive together with POLLHUP are
  // still delivered and the loss can be reported by a later call.
  if (p.revents & POLLIN) {
    const ssize_t got = ::read(fd_, buffer, max);
    if (got > 0) {
      r.count = static_cast<size_t>(got);
      return r;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      r.lostError = errno;
      return r;
    }
  }
  if (p.revents & (POLLHUP | POLLERR)) r.lostError = EIO;
  return r;
}

// Can be called repeatedly; Open and the destructor rely on that. Exclusive mode belongs to the
// terminal, not to the descriptor, so it is lifted while the descriptor is still open.
void TtyListenLine::Close() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
}

std::string SniffText(const BusRecord& r, uint64_t startUs) {
  char head[64];
  std::snprintf(head, sizeof head, "%12.3f ms  ", SinceMs(r.timeUs, startUs));
  std::string line = head;
  if (r.kind == BusRecord::Kind::Noise) {
    line += "        噪声  ";
  } else {
    char address[16];
    std::snprintf(address, sizeof address, "地址 %-3u  ", r.address());
    line += address + DirectionWord(Direction(r)) + "  ";
  }
  if (!r.bytes.empty()) line += RecordHex(r) + "  ";
  line += Meaning(r);
  const std::string outcome = OutcomeText(r);
  if (!outcome.empty()) line += "  [" + outcome + "]";
  if (r.latencyUs >= 0) {
    char latency[32];
    std::snprintf(latency, sizeof latency, "  %.1f ms", Ms(static_cast<uint64_t>(r.latencyUs)));
    line += latency;
  }
  return line;
}

std::string SniffJson(const BusRecord& r, uint64_t startUs) {
  json j;
  j["time_ms"] = SinceMs(r.timeUs, startUs);
  const bool noise = r.kind == BusRecord::Kind::Noise;
  j["address"] = noise ? json(nullptr) : json(r.address());
  j["direction"] = DirectionKey(r);
  j["bytes"] = RecordHex(r);
  const std::vector<uint8_t>& frame = r.bytes.empty() ? r.request : r.bytes;
  j["function"] = noise || frame.size() < 2 ? json(nullptr) : json(frame[1] & 0x7F);
  j["meaning"] = Meaning(r);
  if (r.kind != BusRecord::Kind::Request && !noise) {
    j["outcome"] = OutcomeKey(r);
    if (r.outcome == LinkOutcome::Exception) j["exception_code"] = r.exceptionCode;
  }
  if (r.latencyUs >= 0) j["latency_ms"] = SinceMs(static_cast<uint64_t>(r.latencyUs), 0);
  // What the request asks for, on the request and on its answer.
  if (const std::vector<uint8_t>* request = RequestOf(r); request != nullptr && request->size() >= 6) {
    const uint8_t* q = request->data();
    switch (q[1]) {
      case 1: case 2: case 3: case 4: case 15: case 16:
        j["register"] = Be16(q + 2);
        j["count"] = Be16(q + 4);
        break;
      case 5: case 6:
        j["register"] = Be16(q + 2);
        // An unlock value stays hidden, as in the hex.
        j["value"] = IsUnlockWrite(q, request->size()) ? json(nullptr) : json(Be16(q + 4));
        break;
      default: break;
    }
    if (q[1] == 16 && r.kind == BusRecord::Kind::Request && request->size() >= 9) {
      json values = json::array();
      for (size_t i = 7; i + 1 < request->size() - 2 && i < 7u + q[6]; i += 2) values.push_back(Be16(q + i));
      j["values"] = values;
    }
  }
  // The registers a read answer carries.
  const bool readAnswer = (r.kind == BusRecord::Kind::Answer && r.outcome == LinkOutcome::Answered) ||
                          (r.kind == BusRecord::Kind::Unpaired && r.outcome != LinkOutcome::Exception);
  if (readAnswer && r.bytes.size() >= 5 && (r.bytes[1] == 3 || r.bytes[1] == 4) &&
      r.bytes.size() == 5u + r.bytes[2]) {
    json values = json::array();
    for (size_t i = 3; i + 1 < r.bytes.size() - 2; i += 2) values.push_back(Be16(r.bytes.data() + i));
    j["values"] = values;
  }
  return Dump(j);
}

std::string SniffSummaryText(const BusSummary& s, uint64_t durationUs) {
  char head[160];
  std::snprintf(head, sizeof head, "summary: %llu frames, %llu CRC errors, %llu noise bytes in %.1f ms\n",
                static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.crcErrors),
                static_cast<unsigned long long>(s.noiseBytes), Ms(durationUs));
  std::string text = head;
  for (const auto& [address, c] : s.slaves) {
    text += "address " + std::to_string(address) + ": " + std::to_string(c.requests) + " requests, " +
            std::to_string(c.answers) + " answers, " + std::to_string(c.timeouts) + " time-outs, " +
            std::to_string(c.crcErrors) + " CRC errors, " + std::to_string(c.exceptions) + " exceptions, " +
            std::to_string(c.unpaired) + " unpaired answers" +
            (c.cutOff > 0 ? ", " + std::to_string(c.cutOff) + " cut-off answers" : std::string()) + "\n";
  }
  return text;
}

std::string SniffSummaryJson(const BusSummary& s, uint64_t durationUs) {
  json addresses = json::array();
  for (const auto& [address, c] : s.slaves) {
    addresses.push_back(json{{"address", address},
                             {"requests", c.requests},
                             {"answers", c.answers},
                             {"timeouts", c.timeouts},
                             {"crc_errors", c.crcErrors},
                             {"exceptions", c.exceptions},
                             {"unpaired", c.unpaired},
                             {"cut_off", c.cutOff}});
  }
  return Dump(json{{"summary",
                    json{{"duration_ms", SinceMs(durationUs, 0)},
                         {"frames", s.frames},
                         {"crc_errors", s.crcErrors},
                         {"noise_bytes", s.noiseBytes},
                         {"addresses", addresses}}}});
}

int Sniff(const Invocation& inv, RunContext& ctx) {
  std::ostream& out = *ctx.out;
  const auto nowUs = [&ctx] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(ctx.now().time_since_epoch()).count());
  };

  // 1. The device: a path, or what the number is bound to.
  std::string device = inv.port.device;
  const std::string portName = device.empty() ? PortName(inv.port.number) : device;
  if (device.empty()) {
    device = ResolvePort(inv.port.number, ctx.ports).device;
    if (device.empty()) {
      return ReportError(ctx, inv.json, kExitPort,
                         "cannot open " + portName + ": no serial device is bound to this number (set " +
                             PortSettingName(inv.port.number) + " to a device path)");
    }
  }
  TtyListenLine tty;
  tty.SetStopBits(inv.line.stopBits);
  ListenLine& line = ctx.listenLine != nullptr ? *ctx.listenLine : tty;
  if (ctx.stopRequested()) {
    return ReportError(ctx, inv.json, kExitInterrupted, "interrupted");
  }
  const OpenResult opened = line.Open(device, inv.baud, inv.parityIndex);
  if (!opened.ok) {
    return ReportError(ctx, inv.json, kExitPort,
                       "cannot open " + portName + ": " +
                           (opened.reason.empty() ? "the port could not be opened" : opened.reason));
  }

  // 2. Listen until the time is up or Ctrl-C.
  BusListenerConfig config;
  config.baud = inv.baud;
  config.parityIndex = inv.parityIndex;
  config.stopBits = inv.line.stopBits;
  config.answerTimeoutUs = static_cast<uint32_t>(inv.timeoutMs > 0 ? inv.timeoutMs : kSniffAnswerTimeoutMs) * 1000u;
  BusListener listener(config);
  const uint64_t start = nowUs();
  const uint64_t end = inv.durationMs > 0 ? start + inv.durationMs * 1000 : UINT64_MAX;
  const auto print = [&] {
    const std::vector<BusRecord> records = listener.TakeRecords();
    for (const BusRecord& r : records) out << (inv.json ? SniffJson(r, start) : SniffText(r, start)) << "\n";
    if (!records.empty()) out << std::flush;
  };
  int lostError = 0;
  uint8_t buffer[4096];
  for (;;) {
    if (ctx.stopRequested()) break;
    uint64_t now = nowUs();
    if (now >= end) break;
    // Wake for the listener's next deadline; at least every 200 ms for the
    // stop flag, whose signal may have come before the wait began.
    uint64_t wake = std::min(end, now + 200000);
    if (const auto due = listener.NextDeadline()) wake = std::min(wake, std::max(*due, now));
    const int waitMs = static_cast<int>((wake - now + 999) / 1000);
    const LineRead r = line.Read(buffer, sizeof buffer, waitMs);
    now = nowUs();
    if (r.count > 0) listener.Feed(buffer, r.count, now);
    listener.Tick(now);
    print();
    if (out.fail()) break;  // the reader of standard output went away
    if (r.lostError != 0) {
      lostError = r.lostError;
      break;
    }
  }
  const uint64_t stop = nowUs();
  line.Close();
  listener.Finish(stop);
  print();

  // 3. The summary, also after Ctrl-C: stopping is how a listener ends.
  out << (inv.json ? SniffSummaryJson(listener.summary(), stop - start) + "\n"
                   : SniffSummaryText(listener.summary(), stop - start))
      << std::flush;
  if (out.fail()) return kExitOutputGone;
  if (lostError != 0) {
    return ReportError(ctx, inv.json, kExitPort,
                       "sniff: " + portName + " was lost (" + LineLostText(lostError) + ")");
  }
  return kExitOk;
}

}  // namespace vx340::cli
