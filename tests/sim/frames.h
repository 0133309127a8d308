/*
 * Makes the byte strings the tests feed in and compare: requests come from the link layer's own
 * frame builders and are copied into plain vectors, hand-written bodies get their CRC added, and
 * bytes turn into spaced hex so that a failed comparison can be read.
 */
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "link/frame.h"
#include "sim/device.h"

namespace vx340::sim::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadRequest(unsigned address, unsigned start, unsigned count) {
  RequestFrame f;
  BuildReadRequest(f, address, start, count);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

inline Bytes WriteRequest(unsigned address, unsigned reg, unsigned value) {
  RequestFrame f;
  BuildWriteRequest(f, address, reg, value);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

// Bytes with their CRC appended.
inline Bytes WithCrc(std::initializer_list<uint8_t> body) {
  Bytes b(body);
  AppendCrc(b);
  return b;
}

inline std::string Hex(const Bytes& b) {
  std::string s;
  for (uint8_t x : b) {
    static const char* d = "0123456789ABCDEF";
    if (!s.empty()) s += ' ';
    // High half first: 0x1F gives "1F".
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

}  // namespace vx340::sim::test
