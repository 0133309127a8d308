#include "sim/receiver.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace vx340::sim {
namespace {

// The parity bit a sender appends to `value`: even parity makes the number
// of ones even, odd parity odd.
int ParityBit(uint8_t value, int parityIndex) {
  const int ones = std::popcount(value) & 1;
  return parityIndex == 1 ? 1 - ones : ones;
}

// The sender's waveform. Time is counted in units of 1 / (2 · txBaud ·
// rxBaud) s, so both bit times and the receiver's half bit are whole numbers.
class Waveform {
 public:
  Waveform(const uint8_t* bytes, size_t n, CharFormat tx, CharFormat rx)
      : bytes_(bytes),
        n_(n),
        parity_(tx.parityIndex),
        bits_((tx.parityIndex == 0 ? 10 : 11) + (tx.stopBits == 2 ? 1 : 0)),
        bitUnits_(2 * uint64_t{rx.baud}),
        charUnits_(bits_ * bitUnits_) {}

  // Line level at time t: 0 low (space), 1 high (mark, also the idle line).
  int Level(uint64_t t) const {
    const uint64_t k = t / charUnits_;
    if (k >= n_) return 1;
    return Bit(k, static_cast<int>((t % charUnits_) / bitUnits_));
  }

  // The first time at or after t when the line is low.
  std::optional<uint64_t> NextLow(uint64_t t) const {
    for (uint64_t k = t / charUnits_; k < n_; ++k) {
      const uint64_t charStart = k * charUnits_;
      const int first = t > charStart ? static_cast<int>((t - charStart) / bitUnits_) : 0;
      for (int bit = first; bit < bits_; ++bit) {
        if (Bit(k, bit) == 0) return std::max(t, charStart + static_cast<uint64_t>(bit) * bitUnits_);
      }
    }
    return std::nullopt;
  }

 private:
  int Bit(uint64_t k, int bit) const {
    const uint8_t value = bytes_[k];
    if (bit == 0) return 0;                          // start bit
    if (bit <= 8) return (value >> (bit - 1)) & 1;   // data, least significant first
    if (bit == 9 && parity_ != 0) return ParityBit(value, parity_);
    return 1;                                        // stop bit
  }

  const uint8_t* bytes_;
  uint64_t n_;
  int parity_;
  int bits_;
  uint64_t bitUnits_;
  uint64_t charUnits_;
};

}  // namespace

std::vector<ReceivedChar> ReceiveAcross(const uint8_t* bytes, size_t n, CharFormat tx, CharFormat rx) {
  std::vector<ReceivedChar> out;
  if (n == 0 || tx.baud == 0 || rx.baud == 0) return out;
  const Waveform line(bytes, n, tx, rx);
  const uint64_t rxBit = 2 * uint64_t{tx.baud};
  const uint64_t half = rxBit / 2;
  uint64_t t = 0;
  while (const std::optional<uint64_t> start = line.NextLow(t)) {
    const uint64_t mid = *start + half;  // middle of the start bit
    if (line.Level(mid) != 0) {
      t = mid;  // a glitch, not a start bit
      continue;
    }
    ReceivedChar c;
    for (int i = 0; i < 8; ++i) {
      c.value = static_cast<uint8_t>(c.value | line.Level(mid + static_cast<uint64_t>(i + 1) * rxBit) << i);
    }
    int stopBit = 9;
    if (rx.parityIndex != 0) {
      c.error = line.Level(mid + 9 * rxBit) != ParityBit(c.value, rx.parityIndex);
      stopBit = 10;
    }
    uint64_t stop = mid + static_cast<uint64_t>(stopBit) * rxBit;
    if (line.Level(stop) == 0) c.error = true;  // framing error
    if (rx.stopBits == 2) {
      stop += rxBit;
      if (line.Level(stop) == 0) c.error = true;
    }
    out.push_back(c);
    t = stop;
  }
  return out;
}

}  // namespace vx340::sim
