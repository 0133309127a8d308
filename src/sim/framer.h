#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vx340::sim {

// Wire time of one character: start bit, 8 data bits, the parity bit if
// any, one stop bit.
uint64_t CharTimeNs(uint32_t baud, int parityIndex);

// Cuts the byte stream a module receives into requests, the way a module on
// a bus must: an 8-byte function 3 or 6 frame with a good CRC is complete at
// once; anything else is complete after 3.5 character times of silence.
// Garbage in front of a good request is dropped without losing the request.
// Times are nanoseconds on any monotonic scale.
class RequestFramer {
 public:
  struct Frame {
    std::vector<uint8_t> bytes;
    uint64_t firstByteNs = 0;  // when its first byte arrived
    uint64_t lastByteNs = 0;
  };

  RequestFramer(uint32_t baud, int parityIndex) { SetLine(baud, parityIndex); }
  void SetLine(uint32_t baud, int parityIndex);

  // Bytes that arrived at `nowNs`.
  void Feed(const uint8_t* bytes, size_t n, uint64_t nowNs);
  // Time has passed: a partial frame followed by enough silence is complete.
  void Poll(uint64_t nowNs);
  // When the bytes held now become a frame by silence, if any are held.
  std::optional<uint64_t> SilenceDeadline() const;
  // Takes the oldest complete frame.
  bool Next(Frame& out);

  uint64_t charNs() const { return charNs_; }
  uint64_t silenceNs() const { return charNs_ * 7 / 2; }
  size_t heldBytes() const { return bytes_.size(); }

 private:
  void Emit(size_t from, size_t to);

  uint64_t charNs_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> times_;
  std::deque<Frame> complete_;
};

}  // namespace vx340::sim
