#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vx340 {

inline constexpr const char* kUnlockSettingName = "VX340_UNLOCK";

// The value written to register 0 ahead of a maintenance command. It has no
// built-in value: it comes from the VX340_UNLOCK setting (decimal or 0x hex,
// 0 to 65535).
struct UnlockSetting {
  enum class State { Set, NotSet, Bad } state = State::NotSet;
  uint16_t value = 0;
  std::string message;  // for NotSet and Bad: what is wrong, naming the setting
  std::string warning;  // taken, but worth saying (a file others can read)
  bool ok() const { return state == State::Set; }
};

// Parses a setting's text; nullopt text means the setting is absent.
UnlockSetting ParseUnlockSetting(const std::optional<std::string>& text);
// Reads VX340_UNLOCK from the environment.
UnlockSetting ReadUnlockSetting();

// The first line of `path` (--unlock-file). A file that is not a regular
// file, or that another user could change (writable by its group or by
// everyone, or someone else's), is refused: it could make the tool send
// another value. One others can read is taken with a warning. No message
// repeats the value.
UnlockSetting ReadUnlockFile(const std::string& path);

// What --unlock VALUE costs: the warning printed when it is used.
std::string UnlockOnCommandLineWarning();

// Strict 0..max parse of decimal or 0x-hex text, as settings are given.
std::optional<uint32_t> ParseSettingNumber(const std::string& text, uint32_t max);

}  // namespace vx340
