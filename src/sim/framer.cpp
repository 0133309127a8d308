#include "sim/framer.h"

#include "link/frame.h"
#include "sim/device.h"

namespace vx340::sim {

uint64_t CharTimeNs(uint32_t baud, int parityIndex) {
  const uint64_t bits = parityIndex == 0 ? 10 : 11;
  return baud == 0 ? 0 : bits * 1000000000ull / baud;
}

void RequestFramer::SetLine(uint32_t baud, int parityIndex) { charNs_ = CharTimeNs(baud, parityIndex); }

void RequestFramer::Emit(size_t from, size_t to) {
  Frame f;
  f.bytes.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(from), bytes_.begin() + static_cast<std::ptrdiff_t>(to));
  f.firstByteNs = times_[from];
  f.lastByteNs = times_[to - 1];
  complete_.push_back(std::move(f));
}

void RequestFramer::Feed(const uint8_t* bytes, size_t n, uint64_t nowNs) {
  for (size_t k = 0; k < n; ++k) {
    // Silence before this byte ends whatever was held.
    if (!bytes_.empty() && nowNs - times_.back() >= silenceNs()) Poll(nowNs);
    bytes_.push_back(bytes[k]);
    times_.push_back(nowNs);
    if (bytes_.size() < 8) continue;
    // Does a good fixed-length request end with this byte?
    const size_t at = bytes_.size() - 8;
    const uint8_t* f = bytes_.data() + at;
    if ((f[1] != kFunctionReadHolding && f[1] != kFunctionWriteSingle) || !CrcOk(f, 8)) continue;
    // What came before it is either a frame of its own (another function
    // with a good CRC) or garbage to drop.
    if (at >= 4 && CrcOk(bytes_.data(), at)) Emit(0, at);
    Emit(at, bytes_.size());
    bytes_.clear();
    times_.clear();
  }
}

void RequestFramer::Poll(uint64_t nowNs) {
  if (bytes_.empty() || nowNs - times_.back() < silenceNs()) return;
  Emit(0, bytes_.size());
  bytes_.clear();
  times_.clear();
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
