#pragma once
// A serial line whose answers are the frames a fuzz input scripts, one per
// request (an empty frame is silence), which records what was written and
// keeps its own clock for the engine to go by.
#include <algorithm>
#include <deque>
#include <vector>

#include "link/serial_line.h"

namespace vx340::fuzz {

class ScriptedLine : public SerialLine {
 public:
  std::deque<std::vector<uint8_t>> frames;
  std::vector<std::vector<uint8_t>> written;

  OpenResult Open(int, uint32_t, int) override {
    OpenResult r;
    r.ok = true;
    return r;
  }
  void Close() override {}
  // Each frame is there at the read after its write: no wire time to go by,
  // and no answer that can come late.
  bool KeepsWireTime() const override { return false; }
  int Write(const uint8_t* bytes, size_t count) override {
    written.emplace_back(bytes, bytes + count);
    pending.clear();
    taken = false;
    return 0;
  }
  // The first read after a write takes the next scripted frame (an empty
  // one: silence), whether it was scripted before the write or after it.
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override {
    if (!taken && !frames.empty()) {
      pending = std::move(frames.front());
      frames.pop_front();
      taken = true;
    }
    LineRead r;
    r.count = std::min(max, pending.size());
    std::copy_n(pending.begin(), r.count, buffer);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(r.count));
    return r;
  }
  // Silence takes no real time: the harness's engine goes by this clock.
  void WaitReadable(int timeoutMs) override {
    if (!pending.empty() || (!taken && !frames.empty())) return;
    if (timeoutMs > 0) nowMs += static_cast<uint64_t>(timeoutMs);
  }
  bool taken = true;
  std::vector<uint8_t> pending;
  uint64_t nowMs = 0;
  void Purge(PurgeSide) override {}
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits&) override {
    if (frames.empty()) return 0;
    std::vector<uint8_t> f = std::move(frames.front());
    frames.pop_front();
    const size_t n = std::min(max, f.size());
    std::copy(f.begin(), f.begin() + static_cast<long>(n), buffer);
    return n;
  }
};

// Splits input bytes into [flags][length][bytes] records.
struct Record {
  uint8_t flags;
  std::vector<uint8_t> bytes;
};
inline std::vector<Record> Records(const uint8_t* data, size_t size) {
  std::vector<Record> out;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t flags = data[pos];
    const size_t n = std::min<size_t>(data[pos + 1], size - pos - 2);
    out.push_back(Record{flags, std::vector<uint8_t>(data + pos + 2, data + pos + 2 + n)});
    pos += 2 + n;
  }
  return out;
}

}  // namespace vx340::fuzz
