#pragma once
// One decoder per register block the tools read, shared by the windows, the
// client and the simulator.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/encodings.h"
#include "module/registers.h"

namespace vx340 {

// Registers 31 to 48: relay state, channels 1 to 9 (µA), the counter.
struct StatusBlock {
  uint16_t relayBits = 0;             // register 31; bit k-1 is relay k
  std::array<int16_t, 9> channels{};  // registers 32 to 40, signed
  int16_t counter = 0;                // register 48, signed
  bool relay(int k) const { return ((relayBits >> (k - 1)) & 1u) != 0; }
};

inline constexpr size_t kStatusRegisters = block::kMonitorStatus.count;  // 18

// `registers` holds the 18 values of registers 31 to 48.
StatusBlock DecodeStatusBlock(const uint16_t* registers);

// A rule triple (rule word, upper, lower) as stored from register 82 + 3k.
RelayRule DecodeRelayRule(uint16_t word, uint16_t upper, uint16_t lower);
// `count` triples from `registers` (3 values each, from register 82 on).
std::vector<RelayRule> DecodeRuleTriples(const uint16_t* registers, size_t count);

// The register values of an accepted read answer (its byte count / 2).
std::vector<uint16_t> AnswerRegisters(const uint8_t* answer, size_t received);

}  // namespace vx340
