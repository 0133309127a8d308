#pragma once
// A serial line for engine tests whose answers arrive at scripted times
// after each write, on a fake clock its waits move on.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/serial_line.h"
#include "modbus_frames.h"

namespace vx340::testing {

// A line whose answers arrive at scripted times after each write. The Nth
// write gets reactions[N]: pieces, each `delayMs` after the write. A delay
// of -1 makes the piece arrive inside Write() itself, before it returns.
class ScriptLine : public SerialLine {
 public:
  struct Piece {
    int delayMs;
    Bytes bytes;
  };
  uint64_t nowMs = 0;
  std::vector<std::vector<Piece>> reactions;
  std::vector<std::string> calls;
  std::vector<Bytes> written;
  std::deque<std::pair<uint64_t, Bytes>> coming;  // arrival time, bytes
  Bytes arrived;
  bool lostAtEnd = false;  // after what is coming, the line hangs up
  uint64_t lostAtMs = UINT64_MAX;
  bool wireTime = true;  // KeepsWireTime()

  OpenResult Open(int, uint32_t, int) override {
    OpenResult r;
    r.ok = true;
    return r;
  }
  void Close() override { calls.push_back("close"); }
  int Write(const uint8_t* b, size_t n) override {
    calls.push_back("write");
    if (nowMs >= lostAtMs) return EIO;
    written.emplace_back(b, b + n);
    const size_t index = written.size() - 1;
    if (index < reactions.size()) {
      for (const Piece& p : reactions[index]) {
        if (p.delayMs < 0) {
          arrived.insert(arrived.end(), p.bytes.begin(), p.bytes.end());
        } else {
          coming.emplace_back(nowMs + static_cast<uint64_t>(p.delayMs), p.bytes);
        }
      }
    }
    return 0;
  }
  void Purge(PurgeSide side) override {
    calls.push_back(side == PurgeSide::Receive ? "purge rx" : "purge tx");
    Land();
    if (side == PurgeSide::Receive) arrived.clear();
  }
  size_t Read(uint8_t*, size_t, const ReadLimits&) override { return 0; }
  void Land() {
    while (!coming.empty() && coming.front().first <= nowMs) {
      arrived.insert(arrived.end(), coming.front().second.begin(), coming.front().second.end());
      coming.pop_front();
    }
  }
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override {
    Land();
    LineRead r;
    r.count = std::min(max, arrived.size());
    std::copy_n(arrived.begin(), r.count, buffer);
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<long>(r.count));
    if (r.count == 0 && nowMs >= lostAtMs) r.lostError = EIO;
    return r;
  }
  bool KeepsWireTime() const override { return wireTime; }
  void WaitReadable(int timeoutMs) override {
    Land();
    if (!arrived.empty() || nowMs >= lostAtMs) return;
    uint64_t until = nowMs + static_cast<uint64_t>(std::max(0, timeoutMs));
    if (!coming.empty()) until = std::min(until, coming.front().first);
    if (lostAtMs < until) until = lostAtMs;
    nowMs = until;
  }
};

}  // namespace vx340::testing
