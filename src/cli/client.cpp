#include "cli/client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/crc.h"

namespace vx340::cli {
namespace {

// Frames that are not the answer (another address, a bad CRC) are skipped;
// this bounds how many one exchange looks at, whatever the clock says.
constexpr int kMaxFramesPerAnswer = 64;

bool CrcAt(const uint8_t* frame, size_t covered) {
  const uint16_t crc = Crc16Modbus(frame, static_cast<uint16_t>(covered));
  return frame[covered] == static_cast<uint8_t>(crc) && frame[covered + 1] == static_cast<uint8_t>(crc >> 8);
}

// Whether the bytes in hand are the start of an answer that has more to come.
bool Incomplete(const uint8_t* frame, size_t received) {
  if (received < 2) return true;
  const size_t expected = ExpectedAnswerLength(frame, received);
  if (expected != 0) return received < expected;
  return frame[1] == kFunctionReadHolding && received < 3;  // byte count not yet in
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace

std::string ExceptionName(uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "slave device failure";
    case 5: return "acknowledge";
    case 6: return "slave device busy";
    default: return "exception " + std::to_string(code);
  }
}

ModbusClient::ModbusClient(PortState& port, unsigned address, int timeoutMs, std::function<Clock::time_point()> now)
    : port_(port), address_(address), timeoutMs_(timeoutMs), now_(std::move(now)) {}

int ModbusClient::TimeoutFor(size_t answerBytes) const {
  return timeoutMs_ > 0 ? timeoutMs_ : static_cast<int>(8 * answerBytes + 300);
}

Answer ModbusClient::Read(unsigned start, unsigned count) {
  RequestFrame request;
  BuildReadRequest(request, address_, start, count);
  return Exchange(request, 5 + 2 * static_cast<size_t>(count));
}

Answer ModbusClient::Write(unsigned reg, unsigned value) {
  RequestFrame request;
  BuildWriteRequest(request, address_, reg, value);
  return Exchange(request, RequestFrame::size());
}

Answer ModbusClient::Exchange(const RequestFrame& request, size_t answerBytes) {
  const uint8_t function = request.bytes[1];
  const uint8_t address = static_cast<uint8_t>(address_);
  // 1. Drop whatever came in before, send, count it. The purge goes before
  // the write, not after it: a module (or simulator) that answers at once
  // can have its answer in before a purge that follows the write.
  PurgeReceive(port_);
  SendRequest(port_, request);
  ++counters_.sent;

  // 2. Read frames until the answer or the deadline; skip what is not ours.
  const int totalMs = TimeoutFor(answerBytes);
  const auto deadline = now_() + std::chrono::milliseconds(totalMs);
  std::string skipped;
  int skippedCount = 0;
  ResponseBuffer buffer;
  size_t have = 0;  // bytes of our answer already in, when it stopped short
  for (int frame = 0; frame < kMaxFramesPerAnswer; ++frame) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_()).count();
    if (left <= 0) break;
    const size_t n = ReadResponse(port_, buffer.data() + have, buffer.bytes.size() - have,
                                  ReadLimits{10, static_cast<int>(left), true});
    if (n == 0) break;
    const size_t got = have + n;
    have = 0;
    const uint8_t* b = buffer.data();
    Answer answer;
    // A piece of our answer followed by a pause longer than the byte gap (a
    // USB adapter's latency timer, a stalled sender): keep it and read on
    // until the deadline; the CRC still decides.
    if (b[0] == address && got < buffer.bytes.size() && Incomplete(b, got)) {
      have = got;
      continue;
    }
    if (b[0] != address || got < 4) {
      ++skippedCount;
      skipped = got < 4 ? "a cut-off frame (" + Hex(b, got) + ")" : "an answer from address " + std::to_string(b[0]);
      continue;
    }
    if (b[1] == (function | 0x80) && got >= 5 && CrcAt(b, 3)) {
      ++counters_.received;
      answer.outcome = Outcome::Exception;
      answer.exceptionCode = b[2];
      answer.detail = ExceptionName(b[2]);
      return answer;
    }
    if (function == kFunctionReadHolding && b[1] == function) {
      if (!AcceptReadAnswer(b, got, address)) {
        ++skippedCount;
        skipped = "an answer with a bad CRC or cut off (" + Hex(b, std::min<size_t>(got, 16)) + ")";
        continue;
      }
      ++counters_.received;
      const size_t expected = answerBytes - 5;
      if (ReadAnswerByteCount(b) != expected) {
        answer.outcome = Outcome::Invalid;
        answer.detail = "the answer carries " + std::to_string(ReadAnswerByteCount(b)) + " data bytes, not " +
                        std::to_string(expected);
        return answer;
      }
      answer.outcome = Outcome::Ok;
      for (size_t i = 0; i < expected / 2; ++i) answer.registers.push_back(ReadAnswerRegister(b, i));
      return answer;
    }
    if (function == kFunctionWriteSingle && b[1] == function) {
      if (!AcceptWriteAnswer(b, got, address)) {
        ++skippedCount;
        skipped = "an echo with a bad CRC or cut off (" + Hex(b, std::min<size_t>(got, 16)) + ")";
        continue;
      }
      ++counters_.received;
      if (std::memcmp(b, request.data(), RequestFrame::size()) != 0) {
        answer.outcome = Outcome::Invalid;
        answer.detail = "the echo (" + Hex(b, 8) + ") differs from the request (" + Hex(request.data(), 8) + ")";
        return answer;
      }
      answer.outcome = Outcome::Ok;
      answer.registers.push_back(static_cast<uint16_t>(b[4] << 8 | b[5]));
      return answer;
    }
    // Another function: an answer only if its CRC says it is one frame.
    if (CrcAt(b, got - 2)) {
      ++counters_.received;
      answer.outcome = Outcome::Invalid;
      answer.detail = "the answer has function code " + std::to_string(b[1]) + " (" + Hex(b, std::min<size_t>(got, 16)) +
                      ")";
      return answer;
    }
    ++skippedCount;
    skipped = "an unreadable frame (" + Hex(b, std::min<size_t>(got, 16)) + ")";
  }
  if (have > 0) {
    ++skippedCount;
    skipped = "an incomplete answer (" + Hex(buffer.data(), std::min<size_t>(have, 16)) + (have > 16 ? " ..." : "") + ")";
  }
  ++counters_.timeouts;
  Answer answer;
  answer.outcome = Outcome::NoAnswer;
  answer.detail = "no answer from address " + std::to_string(address_) + " within " + std::to_string(totalMs) + " ms";
  if (skippedCount > 0) {
    answer.detail += " (skipped " + std::to_string(skippedCount) + " frame" + (skippedCount > 1 ? "s" : "") +
                     ", the last " + skipped + ")";
  }
  return answer;
}

}  // namespace vx340::cli
