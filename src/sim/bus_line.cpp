#include "sim/bus_line.h"

#include <algorithm>
#include <cerrno>

#include "sim/framer.h"

namespace vx340::sim {

BusLine::BusLine(const std::vector<DeviceConfig>& modules) : bus_(modules) {}

OpenResult BusLine::Open(int, uint32_t baud, int parityIndex) {
  format_ = CharFormat{baud, parityIndex};
  open_ = true;
  OpenResult r;
  r.ok = true;
  return r;
}

void BusLine::Close() {
  open_ = false;
  arrived_.clear();
}

int BusLine::Write(const uint8_t* bytes, size_t count) {
  if (!open_) return EIO;
  RunBus(nowNs_);
  written_.push_back(Written{std::vector<uint8_t>(bytes, bytes + count), nowNs_});
  // Every module hears the request; the framer gives it its wire time.
  bus_.Hear(bytes, count, LineFormat{format_, false}, nowNs_);
  busNs_ = std::max(busNs_, nowNs_);
  return 0;
}

void BusLine::Purge(PurgeSide side) {
  if (side != PurgeSide::Receive) return;
  RunBus(nowNs_);
  Land();
  arrived_.clear();
}

size_t BusLine::Read(uint8_t* buffer, size_t max, const ReadLimits&) {
  return ReadAvailable(buffer, max).count;
}

LineRead BusLine::ReadAvailable(uint8_t* buffer, size_t max) {
  RunBus(nowNs_);
  Land();
  LineRead r;
  if (!open_) return r;
  r.count = std::min(max, arrived_.size());
  std::copy_n(arrived_.begin(), r.count, buffer);
  arrived_.erase(arrived_.begin(), arrived_.begin() + static_cast<long>(r.count));
  return r;
}

void BusLine::WaitReadable(int timeoutMs) {
  const uint64_t target = nowNs_ + static_cast<uint64_t>(std::max(0, timeoutMs)) * 1000000u;
  RunBus(nowNs_);
  Land();
  for (int guard = 0; arrived_.empty() && guard < 100000; ++guard) {
    std::optional<uint64_t> next;
    if (!coming_.empty()) next = coming_.front().first;
    if (const auto wake = bus_.NextWakeNs()) {
      const uint64_t w = std::max(*wake, nowNs_ + 1);
      next = next ? std::min(*next, w) : w;
    }
    if (!next || *next > target) {
      nowNs_ = target;
      RunBus(nowNs_);
      Land();
      return;
    }
    nowNs_ = std::max(nowNs_, *next);
    RunBus(nowNs_);
    Land();
  }
}

void BusLine::Advance(uint64_t ns) {
  nowNs_ += ns;
  RunBus(nowNs_);
  Land();
}

void BusLine::RunBus(uint64_t untilNs) {
  for (int guard = 0; guard < 100000; ++guard) {
    const auto wake = bus_.NextWakeNs();
    if (!wake) return;
    const uint64_t t = std::max(*wake, busNs_);
    if (t > untilNs) return;
    busNs_ = t;
    bus_.Poll(t);
    bool took = false;
    while (const auto answer = bus_.TakeDue(t)) {
      took = true;
      const unsigned address = answer->address;
      std::vector<uint8_t> bytes = answer->bytes;
      if (silent_[address]) bytes.clear();
      if (hook_ && !bytes.empty()) bytes = hook_(address, std::move(bytes));
      const uint64_t charNs = CharTimeNs(answer->format.baud, answer->format.parityIndex);
      const uint64_t start = t + lateNs_[address];
      for (size_t i = 0; i < bytes.size(); ++i) {
        const uint64_t at = start + (i + 1) * charNs;
        // In order of arrival: a late answer may come after a later request's.
        const auto pos = std::upper_bound(coming_.begin(), coming_.end(), at,
                                          [](uint64_t v, const auto& e) { return v < e.first; });
        coming_.insert(pos, {at, bytes[i]});
      }
      if (!bytes.empty()) ++answersSent_[address];
      bus_.Transmitted(*answer, bytes.empty() ? t : start + bytes.size() * charNs);
      bus_.Poll(t);
    }
    if (!took) {
      // Nothing fell due at t: the next wake lies beyond it, or nothing moves.
      const auto again = bus_.NextWakeNs();
      if (!again || *again <= t) return;
    }
  }
}

void BusLine::Land() {
  while (!coming_.empty() && coming_.front().first <= nowNs_) {
    if (open_) arrived_.push_back(coming_.front().second);
    coming_.pop_front();
  }
}

}  // namespace vx340::sim
