/*
 * Turns raw register values and read answers into the structures the tools use. AnswerRegisters
 * takes the values out of an answer, and the block decoders read such arrays by position without
 * checking their size.
 */
#include "module/decoders.h"

#include "link/frame.h"

namespace vx340 {

StatusBlock DecodeStatusBlock(const uint16_t* registers) {
  StatusBlock s;
  // Register numbers become indexes by subtracting the first one: register 48 is index 17.
  const unsigned base = block::kMonitorStatus.start;
  s.relayBits = registers[reg::kRelayState - base];
  for (unsigned k = 0; k < reg::kChannelCount; ++k) {
    // The cast restores the sign: 0xFFFF is -1.
    s.channels[k] = static_cast<int16_t>(registers[reg::kChannel1 + k - base]);
  }
  s.counter = static_cast<int16_t>(registers[reg::kCounter - base]);
  return s;
}

RelayRule DecodeRelayRule(uint16_t word, uint16_t upper, uint16_t lower) {
  RelayRule r{};
  r.word = word;
  r.fields = DecodeRuleWord(word);
  r.upper = upper;
  r.lower = lower;
  return r;
}

// `registers` must hold 3 * count values.
std::vector<RelayRule> DecodeRuleTriples(const uint16_t* registers, size_t count) {
  std::vector<RelayRule> rules;
  rules.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    rules.push_back(DecodeRelayRule(registers[3 * k], registers[3 * k + 1], registers[3 * k + 2]));
  }
  return rules;
}

std::vector<uint16_t> AnswerRegisters(const uint8_t* answer, size_t received) {
  std::vector<uint16_t> out;
  // Address, function, byte count and two CRC bytes are the least an answer has.
  if (received < 5) return out;
  const size_t n = ReadAnswerByteCount(answer) / 2;
  // Keeps reads within the bytes received: 18 registers need 39. The result is empty otherwise.
  if (3 + 2 * n > received) return out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(ReadAnswerRegister(answer, i));
  return out;
}

}  // namespace vx340
