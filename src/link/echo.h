#pragma once
// Whether the line hears its own transmission. Many 2-wire RS-485 adapters
// do: every request comes back to us before the module's answer, and the
// echo of a write is byte for byte what the module's answer would be.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vx340 {

enum class EchoMode : uint8_t {
  Auto,  // tell it on the line: bytes that come back while the request is still on the wire
  On,    // the request's bytes always come back first
  Off,   // nothing comes back
};

inline const char* EchoModeName(EchoMode mode) {
  switch (mode) {
    case EchoMode::Auto: return "auto";
    case EchoMode::On: return "on";
    case EchoMode::Off: return "off";
  }
  return "auto";
}

// "on", "off", "auto"; anything else: none.
inline std::optional<EchoMode> ParseEchoMode(std::string_view text) {
  if (text == "auto") return EchoMode::Auto;
  if (text == "on") return EchoMode::On;
  if (text == "off") return EchoMode::Off;
  return std::nullopt;
}

}  // namespace vx340
