/*
 * Builds the 8-byte read and write requests and checks the answers to them. A reader can ask
 * ExpectedAnswerLength when to stop, then let an Accept function judge the bytes; each tests the
 * received length before it indexes the buffer.
 */
#include "link/frame.h"

#include "link/crc.h"

namespace vx340 {
namespace {

// Both fields go high byte first, so 0x0102 becomes 01 02, while the CRC over these six bytes goes
// low byte first.
void Fill(RequestFrame& frame, unsigned address, uint8_t function, unsigned a, unsigned b) {
  auto& f = frame.bytes;
  f[0] = static_cast<uint8_t>(address);
  f[1] = function;
  f[2] = static_cast<uint8_t>(a >> 8);
  f[3] = static_cast<uint8_t>(a);
  f[4] = static_cast<uint8_t>(b >> 8);
  f[5] = static_cast<uint8_t>(b);
  const uint16_t crc = Crc16Modbus(f.data(), 6);
  f[6] = static_cast<uint8_t>(crc);
  f[7] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace

// The caller must hold at least covered + 2 bytes, as no length is checked here.
bool FrameCrcMatches(const uint8_t* frame, size_t covered) {
  const uint16_t crc = Crc16Modbus(frame, static_cast<uint16_t>(covered));
  return frame[covered] == static_cast<uint8_t>(crc) && frame[covered + 1] == static_cast<uint8_t>(crc >> 8);
}

void BuildReadRequest(RequestFrame& frame, unsigned address, unsigned start, unsigned count) {
  Fill(frame, address, kFunctionReadHolding, start, count);
}

void BuildWriteRequest(RequestFrame& frame, unsigned address, unsigned reg, unsigned value) {
  Fill(frame, address, kFunctionWriteSingle, reg, value);
}

bool AcceptReadAnswer(const uint8_t* buffer, size_t received, unsigned address) {
  if (received < 5) return false;
  if (buffer[0] != static_cast<uint8_t>(address) || buffer[1] != kFunctionReadHolding) return false;
  const size_t n = buffer[2];
  // Address, function, count and CRC add 5 bytes: a count of 4 needs 9, with the CRC over the
  // first 7. Extra bytes are tolerated.
  if (n + 5 > received) return false;
  return FrameCrcMatches(buffer, n + 3);
}

bool AcceptWriteAnswer(const uint8_t* buffer, size_t received, unsigned address) {
  if (received < 8) return false;
  if (buffer[0] != static_cast<uint8_t>(address) || buffer[1] != kFunctionWriteSingle) return false;
  return FrameCrcMatches(buffer, 6);
}

size_t ExpectedAnswerLength(const uint8_t* buffer, size_t received) {
  if (received < 2) return 0;
  // The exception bit is tested first, because 0x83 equals neither function code below.
  if (buffer[1] & 0x80) return 5;
  if (buffer[1] == kFunctionWriteSingle) return 8;
  if (buffer[1] == kFunctionReadHolding) return received < 3 ? 0 : 5 + static_cast<size_t>(buffer[2]);
  return 0;
}

}  // namespace vx340
