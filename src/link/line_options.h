#pragma once
// The words of the line options: --rs485 and --stop-bits on the command
// lines, VX340_RS485 and VX340_STOP_BITS for the window. No Qt.
#include <optional>
#include <string>

#include "link/serial_line.h"

namespace vx340 {

// The longest RTS delay the kernel keeps (it cuts larger ones to this).
inline constexpr uint32_t kMaxRs485DelayMs = 100;

// "[rts-on-send|rts-after-send][,delay-before=MS][,delay-after=MS][,rx-during-tx]"
// in any order; "" is rts-on-send with no delays. nullopt with `error`
// naming the part that is wrong.
std::optional<Rs485Mode> ParseRs485Mode(const std::string& text, std::string& error);
// The same words back ("rts-on-send,delay-after=2").
std::string Rs485ModeText(const Rs485Mode& mode);

// "1" or "2".
std::optional<int> ParseStopBits(const std::string& text, std::string& error);

// "ENOTTY" for ENOTTY; "errno N" for one without a name here.
std::string ErrnoName(int error);

// Why a port is refused RS-485 mode, in English for the client: "RS-485 mode
// refused by DEVICE: the system's words (ENOTTY): what to do".
std::string Rs485RefusalReason(const std::string& device, int error);

// The window's settings names.
inline constexpr const char* kRs485SettingName = "VX340_RS485";
inline constexpr const char* kStopBitsSettingName = "VX340_STOP_BITS";

}  // namespace vx340
