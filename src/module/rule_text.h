#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "module/language.h"

namespace vx340 {

// The monitor's one-line description of a relay rule (UTF-8), in the text
// language unless told.
std::string DescribeRelayRule(uint32_t ruleWord, uint32_t upper, uint32_t lower);
std::string DescribeRelayRule(uint32_t ruleWord, uint32_t upper, uint32_t lower, Language language);

// The settings window's list texts for functions 0 to 6.
extern const std::array<const char*, 7> kRelayFunctionTexts;
extern const std::array<const char*, 7> kRelayFunctionTextsEnglish;
const std::array<const char*, 7>& RelayFunctionTexts(Language language);

}  // namespace vx340
