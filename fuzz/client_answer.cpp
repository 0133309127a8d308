// The client's answer handling: whatever bytes arrive, and with whatever
// pauses, a request ends with exactly one outcome, counts at most one answer,
// and an Ok result carries only register values that an accepted answer in
// the bytes really held. Input: byte 0 picks the request (bit 0: write) and
// the pause between pieces (bits 1 to 6, in ms), byte 1 the count or value,
// then pieces as [length][bytes] that arrive one after the other.
#include <algorithm>
#include <deque>

#include "cli/client.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_line.h"

using namespace vx340;

namespace {

// Hands out the pieces `gapMs` apart on its own clock, so an answer can stop
// short for longer than the byte gap and go on.
class PausedLine : public fuzz::ScriptedLine {
 public:
  std::deque<std::vector<uint8_t>> pieces;
  uint64_t gapMs = 0;

  int Write(const uint8_t* bytes, size_t count) override {
    written.emplace_back(bytes, bytes + count);
    armed_ = true;
    due_ = nowMs;
    return 0;
  }
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override {
    LineRead r;
    if (!armed_ || pieces.empty() || nowMs < due_) return r;
    std::vector<uint8_t>& piece = pieces.front();
    r.count = std::min(max, piece.size());
    std::copy_n(piece.begin(), r.count, buffer);
    piece.erase(piece.begin(), piece.begin() + static_cast<long>(r.count));
    if (piece.empty()) {
      pieces.pop_front();
      due_ = nowMs + gapMs;
    }
    return r;
  }
  void WaitReadable(int timeoutMs) override {
    if (armed_ && !pieces.empty() && nowMs >= due_) return;
    uint64_t until = nowMs + static_cast<uint64_t>(std::max(0, timeoutMs));
    if (armed_ && !pieces.empty()) until = std::min(until, due_);
    nowMs = std::max(nowMs, until);
  }

 private:
  bool armed_ = false;  // nothing arrives before the request has gone out
  uint64_t due_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool write = data[0] & 1;
  const unsigned count = 1 + data[1] % 125;
  PausedLine line;
  line.gapMs = (data[0] >> 1) & 0x3F;
  std::vector<uint8_t> stream;
  for (size_t pos = 2; pos < size;) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    line.pieces.emplace_back(data + pos + 1, data + pos + 1 + n);
    stream.insert(stream.end(), data + pos + 1, data + pos + 1 + n);
    pos += 1 + n;
  }

  cli::ModbusClient client(&line, 1, 9600, 0, 0, [&line] { return line.nowMs; });
  FUZZ_CHECK(client.Open(0).ok);
  const cli::Answer a = write ? client.Write(17, data[1]) : client.Read(0, count);
  const TrafficCounters& c = client.counters();
  FUZZ_CHECK(c.sent == 1 && line.written.size() == 1 && a.sent);
  FUZZ_CHECK(c.received + c.timeouts == 1);
  FUZZ_CHECK(a.outcome != cli::Outcome::PortLost && a.outcome != cli::Outcome::Interrupted);
  // Never past the wait the line's rate allows; after a line's echo of the
  // request (its first four bytes in the stream), the answer's wait starts
  // again from the echo's end, which came within the first wait.
  const uint64_t waitMs = static_cast<uint64_t>(client.PolicyFor(write ? 8 : 5 + 2 * count).totalMs);
  const std::vector<uint8_t>& request = line.written[0];
  const bool echoed = std::search(stream.begin(), stream.end(), request.begin(), request.begin() + 4) != stream.end();
  FUZZ_CHECK(line.nowMs <= (echoed ? 2 * waitMs : waitMs) + 1);
  if (a.outcome == cli::Outcome::NoAnswer) FUZZ_CHECK(c.timeouts == 1);
  if (a.outcome != cli::Outcome::Ok) return 0;

  // An Ok answer is a run of the bytes that arrived, accepted by the rule,
  // and its values.
  bool found = false;
  for (size_t i = 0; i < stream.size() && !found; ++i) {
    const uint8_t* at = stream.data() + i;
    const size_t left = stream.size() - i;
    if (write) {
      found = left >= 8 && std::equal(at, at + 8, line.written[0].begin()) && a.registers.size() == 1 &&
              a.registers[0] == data[1];
      continue;
    }
    if (!AcceptReadAnswer(at, left, 1) || at[2] != 2 * count) continue;
    bool same = a.registers.size() == count;
    for (size_t k = 0; same && k < count; ++k) same = a.registers[k] == ReadAnswerRegister(at, k);
    found = same;
  }
  FUZZ_CHECK(found);
  return 0;
}
