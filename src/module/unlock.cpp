/*
 * Turns the text of an environment variable into a 16-bit value or a message saying why there is
 * none. The environment read feeds the setting parser, which leaves digits and range to the strict
 * number parser.
 */
#include "module/unlock.h"

#include <cstdlib>

namespace vx340 {

std::optional<uint32_t> ParseSettingNumber(const std::string& text, uint32_t max) {
  size_t i = 0;
  int base = 10;
  // A bare "0x" is too short for this branch, so it is read as decimal and refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // Without this, empty text would skip the loop and return 0.
  if (i >= text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checking after each digit keeps value within 32 bits, so the next multiplication cannot
    // overflow; with max 65535, "65536" passes at 6553 and is refused at 65536.
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

UnlockSetting ParseUnlockSetting(const std::optional<std::string>& text) {
  UnlockSetting s;
  if (!text) {
    s.state = UnlockSetting::State::NotSet;
    s.message = std::string("the unlock value is not set: set ") + kUnlockSettingName +
                " to the module's unlock value (0 to 65535, decimal or 0x hex)";
    return s;
  }
  const auto value = ParseSettingNumber(*text, 65535);
  if (!value) {
    s.state = UnlockSetting::State::Bad;
    s.message = std::string(kUnlockSettingName) + " is not a number from 0 to 65535 (decimal or 0x hex)";
    return s;
  }
  s.state = UnlockSetting::State::Set;
  s.value = static_cast<uint16_t>(*value);
  return s;
}

UnlockSetting ReadUnlockSetting() {
  const char* v = std::getenv(kUnlockSettingName);
  // A variable that is set but empty becomes Bad, not NotSet.
  return ParseUnlockSetting(v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace vx340
