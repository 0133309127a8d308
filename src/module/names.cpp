#include "module/names.h"

namespace vx340 {
namespace {
constexpr std::array<const char*, kParityCount> kWords = {"none", "odd", "even"};
constexpr std::array<const char*, kParityCount> kLineTextsEnglish = {"no parity", "odd parity", "even parity"};
}  // namespace

const char* ParityWord(int parityIndex) {
  return parityIndex >= 0 && parityIndex < kParityCount ? kWords[static_cast<size_t>(parityIndex)] : "unknown";
}

std::optional<int> ParityFromWord(std::string_view word) {
  for (int i = 0; i < kParityCount; ++i) {
    if (word == kWords[static_cast<size_t>(i)]) return i;
  }
  return std::nullopt;
}

std::string ParityLineText(int parityIndex, Language language) {
  const bool en = language == Language::English;
  if (parityIndex < 0 || parityIndex >= kParityCount) {
    return (en ? "parity " : "校验") + std::to_string(parityIndex);
  }
  const auto i = static_cast<size_t>(parityIndex);
  return en ? kLineTextsEnglish[i] : kParityLineTexts[i];
}

}  // namespace vx340
