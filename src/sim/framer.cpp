#include "sim/framer.h"

#include <algorithm>

#include "link/frame.h"
#include "sim/device.h"

namespace vx340::sim {

uint64_t CharTimeNs(uint32_t baud, int parityIndex, int stopBits) {
  const uint64_t bits = (parityIndex == 0 ? 10 : 11) + (stopBits == 2 ? 1 : 0);
  return baud == 0 ? 0 : bits * 1000000000ull / baud;
}

void RequestFramer::SetLine(uint32_t baud, int parityIndex, int stopBits) {
  charNs_ = CharTimeNs(baud, parityIndex, stopBits);
}

void RequestFramer::Emit(size_t from, size_t to) {
  Frame f;
  f.bytes.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(from), bytes_.begin() + static_cast<std::ptrdiff_t>(to));
  f.firstByteNs = times_[from];
  f.lastByteNs = times_[to - 1];
  f.wireEndNs = wireEnds_[to - 1];
  // Errors are only ever behind cleanFrom_, and every frame starts at 0 or
  // ends at the last byte: one index tells for both.
  f.characterError = cleanFrom_ > from;
  if (complete_.size() == kMaxQueuedFrames) complete_.pop_front();
  complete_.push_back(std::move(f));
}

void RequestFramer::Clear() {
  bytes_.clear();
  times_.clear();
  wireEnds_.clear();
  cleanFrom_ = 0;
  overlong_ = false;
}

void RequestFramer::Feed(const uint8_t* bytes, size_t n, uint64_t nowNs) {
  for (size_t k = 0; k < n; ++k) Take(bytes[k], false, nowNs);
}

void RequestFramer::Feed(const std::vector<ReceivedChar>& chars, uint64_t nowNs) {
  for (const ReceivedChar& c : chars) Take(c.value, c.error, nowNs);
}

void RequestFramer::Take(uint8_t byte, bool error, uint64_t nowNs) {
  // Silence before this byte ends whatever was held.
  if (!bytes_.empty() && nowNs - times_.back() >= silenceNs()) Poll(nowNs);
  bytes_.push_back(byte);
  times_.push_back(nowNs);
  wireNs_ = std::max(wireNs_, nowNs) + charNs_;
  wireEnds_.push_back(wireNs_);
  if (error) cleanFrom_ = bytes_.size();
  if (bytes_.size() > kMaxRequestBytes) {
    // No request is this long. Keep only what could still end in one.
    const size_t drop = bytes_.size() - 7;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(drop));
    wireEnds_.erase(wireEnds_.begin(), wireEnds_.begin() + static_cast<std::ptrdiff_t>(drop));
    cleanFrom_ = cleanFrom_ > drop ? cleanFrom_ - drop : 0;
    droppedNoise_ += drop;
    overlong_ = true;
    // Noise faster than the wire (a pty flood) must not hold answers back
    // for the time that wire would have needed to carry it.
    wireNs_ = std::min(wireNs_, nowNs + charNs_);
  }
  if (bytes_.size() < 8) return;
  // Does a good fixed-length request end with this byte?
  const size_t at = bytes_.size() - 8;
  const uint8_t* f = bytes_.data() + at;
  if (at < cleanFrom_ || (f[1] != kFunctionReadHolding && f[1] != kFunctionWriteSingle) || !CrcOk(f, 8)) return;
  // What came before it is either a frame of its own (another function
  // with a good CRC) or garbage to drop.
  if (at >= 4 && cleanFrom_ == 0 && !overlong_ && CrcOk(bytes_.data(), at)) Emit(0, at);
  Emit(at, bytes_.size());
  Clear();
}

void RequestFramer::Poll(uint64_t nowNs) {
  if (bytes_.empty() || nowNs - times_.back() < silenceNs()) return;
  if (overlong_) {
    droppedNoise_ += bytes_.size();
  } else {
    Emit(0, bytes_.size());
  }
  Clear();
}

std::optional<uint64_t> RequestFramer::SilenceDeadline() const {
  if (bytes_.empty()) return std::nullopt;
  return times_.back() + silenceNs();
}

bool RequestFramer::Next(Frame& out) {
  if (complete_.empty()) return false;
  out = std::move(complete_.front());
  complete_.pop_front();
  return true;
}

}  // namespace vx340::sim
