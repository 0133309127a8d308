#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace vx340 {

// The monitor's one-line description of a relay rule (UTF-8).
std::string DescribeRelayRule(uint32_t ruleWord, uint32_t upper, uint32_t lower);

// The settings window's list texts for functions 0 to 6.
extern const std::array<const char*, 7> kRelayFunctionTexts;

}  // namespace vx340
