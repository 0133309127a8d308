#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace vx340 {

inline constexpr uint8_t kFunctionReadHolding = 3;
inline constexpr uint8_t kFunctionWriteSingle = 6;
// No Modbus RTU frame is longer: address, PDU of at most 253 bytes, CRC.
inline constexpr size_t kMaxRtuFrameBytes = 256;

// The 8-byte request every window rewrites in place for each request.
struct RequestFrame {
  std::array<uint8_t, 8> bytes{};
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return 8; }
};

// One read's worth of answer. 256 bytes hold the longest Modbus RTU frame,
// so no decoder can index past the end whatever byte count an answer claims.
struct ResponseBuffer {
  std::array<uint8_t, 256> bytes{};
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  uint8_t operator[](size_t i) const { return bytes[i]; }
};

// Builders take every field modulo its width (low 16 bits, low 8 for address).
void BuildReadRequest(RequestFrame& frame, unsigned address, unsigned start, unsigned count);
void BuildWriteRequest(RequestFrame& frame, unsigned address, unsigned reg, unsigned value);

// Whether the two bytes after the first `covered` bytes are their
// CRC-16/MODBUS, low-order byte first. The one CRC check of every answer.
bool FrameCrcMatches(const uint8_t* frame, size_t covered);

// Read answer (function 3) from `address`: function byte 3, the claimed byte
// count fits what was received, and the CRC over address..data matches.
bool AcceptReadAnswer(const uint8_t* buffer, size_t received, unsigned address);

// Write answer (function 6) from `address`: a whole 8-byte frame with a good
// CRC. A corrupted echo is never a success; whether it is the echo of its
// request is CheckAnswer's (transaction.h) to say.
bool AcceptWriteAnswer(const uint8_t* buffer, size_t received, unsigned address);

// Number of data bytes an accepted read answer carries (byte 2).
inline size_t ReadAnswerByteCount(const uint8_t* buffer) { return buffer[2]; }

// Register i (from 0) of an accepted read answer.
inline uint16_t ReadAnswerRegister(const uint8_t* buffer, size_t i) {
  return static_cast<uint16_t>(buffer[3 + 2 * i] << 8 | buffer[4 + 2 * i]);
}

// Total length of the answer whose first `received` bytes are given, once it
// can be told from them (0 while it cannot): 5 + N for a read, 8 for a write
// echo, 5 for an exception. Lets a reader stop at a complete answer.
size_t ExpectedAnswerLength(const uint8_t* buffer, size_t received);

}  // namespace vx340
