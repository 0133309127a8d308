#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "link/frame.h"
#include "sim/receiver.h"

namespace vx340::sim {

// Wire time of one character: start bit, 8 data bits, the parity bit if
// any, the stop bits.
uint64_t CharTimeNs(uint32_t baud, int parityIndex, int stopBits = 1);

// Cuts the byte stream a module receives into requests, the way a module on
// a bus must: an 8-byte function 3 or 6 frame with a good CRC is complete at
// once; anything else is complete after 3.5 character times of silence.
// Garbage in front of a good request is dropped without losing the request.
// A character that came with a framing or parity error marks the frame it
// ends up in, and never completes a request at once. Times are nanoseconds
// on any monotonic scale. A run of more than kMaxRequestBytes without the
// silence that ends a frame is noise: it is dropped, and what is held stays
// bounded whatever arrives.
class RequestFramer {
 public:
  static constexpr size_t kMaxRequestBytes = kMaxRtuFrameBytes;
  static constexpr size_t kMaxQueuedFrames = 16;   // a module busy answering misses the rest

  struct Frame {
    std::vector<uint8_t> bytes;
    uint64_t firstByteNs = 0;  // when its first byte arrived
    uint64_t lastByteNs = 0;
    // When its last character would have left a real wire: bytes that come
    // faster than the rate allows (a burst from a pty) queue up there, so the
    // second request of a burst ends a request's wire time after the first.
    uint64_t wireEndNs = 0;
    bool characterError = false;  // a character of it came with an error
  };

  RequestFramer(uint32_t baud, int parityIndex, int stopBits = 1) { SetLine(baud, parityIndex, stopBits); }
  void SetLine(uint32_t baud, int parityIndex, int stopBits = 1);

  // Bytes that arrived at `nowNs`.
  void Feed(const uint8_t* bytes, size_t n, uint64_t nowNs);
  // Characters, some perhaps with errors, that arrived at `nowNs`.
  void Feed(const std::vector<ReceivedChar>& chars, uint64_t nowNs);
  // Time has passed: a partial frame followed by enough silence is complete.
  void Poll(uint64_t nowNs);
  // When the bytes held now become a frame by silence, if any are held.
  std::optional<uint64_t> SilenceDeadline() const;
  // Takes the oldest complete frame.
  bool Next(Frame& out);
  bool hasComplete() const { return !complete_.empty(); }

  uint64_t charNs() const { return charNs_; }
  uint64_t silenceNs() const { return charNs_ * 7 / 2; }
  size_t heldBytes() const { return bytes_.size(); }
  size_t queuedFrames() const { return complete_.size(); }
  uint64_t droppedNoiseBytes() const { return droppedNoise_; }

 private:
  void Take(uint8_t byte, bool error, uint64_t nowNs);
  void Emit(size_t from, size_t to);
  void Clear();

  uint64_t charNs_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> times_;
  std::vector<uint64_t> wireEnds_;
  uint64_t wireNs_ = 0;  // the wire is busy until then
  size_t cleanFrom_ = 0;  // the held bytes from here on came without an error
  bool overlong_ = false;  // the run held now passed kMaxRequestBytes
  std::deque<Frame> complete_;
  uint64_t droppedNoise_ = 0;
};

}  // namespace vx340::sim
