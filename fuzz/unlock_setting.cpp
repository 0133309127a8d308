// The VX340_UNLOCK setting: a decimal or 0x-hex number from 0 to 65535, or a
// clear refusal; compared with the rule written out here.
#include <optional>

#include "fuzz/fuzz_support.h"
#include "module/unlock.h"

using namespace vx340;

namespace {

// Works out the expected result digit by digit, without calling the parser under test. An empty
// result means the text must be refused, as for no digits, a foreign character or a value above
// max.
std::optional<uint32_t> Reference(const std::string& text, uint32_t max) {
  size_t i = 0;
  uint32_t base = 10;
  // With nothing after the prefix, "0x" stays decimal and is refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    value = value * base + d;
    // Checked after each digit, so value is at most max before the next multiplication and the
    // 64-bit sum cannot wrap, however long the text.
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const UnlockSetting s = ParseUnlockSetting(text);
  const auto ref = Reference(text, 65535);
  FUZZ_CHECK(s.ok() == ref.has_value());
  if (s.ok()) {
    FUZZ_CHECK(s.value == *ref);
  } else {
    FUZZ_CHECK(s.state == UnlockSetting::State::Bad);
    FUZZ_CHECK(s.message.find(kUnlockSettingName) != std::string::npos);
  }
  // The limits include both ends of uint32_t: 0 admits only spellings of zero, such as "000" or
  // "0x0".
  for (uint32_t max : {0u, 255u, 65535u, 4294967295u}) FUZZ_CHECK(ParseSettingNumber(text, max) == Reference(text, max));
  return 0;
}
