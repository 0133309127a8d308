#pragma once
// Modbus RTU frames for tests: requests as the tools build them, answers as a
// module would send them, any bytes with their CRC.
#include <cstdint>
#include <vector>

#include "link/crc.h"
#include "link/frame.h"

namespace vx340::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes WithCrc(Bytes b) {
  const uint16_t crc = Crc16Modbus(b.data(), static_cast<uint16_t>(b.size()));
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

inline Bytes ReadRequest(uint8_t address, unsigned start, unsigned count) {
  RequestFrame f;
  BuildReadRequest(f, address, start, count);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

inline Bytes WriteRequest(uint8_t address, unsigned reg, unsigned value) {
  RequestFrame f;
  BuildWriteRequest(f, address, reg, value);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

inline Bytes ReadAnswer(uint8_t address, const std::vector<uint16_t>& regs) {
  Bytes b{address, 3, static_cast<uint8_t>(2 * regs.size())};
  for (uint16_t r : regs) {
    b.push_back(static_cast<uint8_t>(r >> 8));
    b.push_back(static_cast<uint8_t>(r));
  }
  return WithCrc(b);
}

}  // namespace vx340::testing
