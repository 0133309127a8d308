#pragma once
#include <cstdint>

namespace vx340 {

// CRC-16/MODBUS of `length` bytes. The low-order byte of the result goes on
// the line first, the high-order byte second.
uint16_t Crc16Modbus(const uint8_t* bytes, uint16_t length);

}  // namespace vx340
