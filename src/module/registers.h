#pragma once
#include <array>
#include <cstdint>

namespace vx340 {

// Module registers (16-bit holding registers).
namespace reg {
inline constexpr unsigned kModelNumber = 0;      // read: model number; write: maintenance command
inline constexpr unsigned kMaintenance = 0;
inline constexpr unsigned kCountdown = 1;        // protection countdown, seconds; 0 = locked
inline constexpr unsigned kCommWord = 16;
inline constexpr unsigned kBaudWord = 17;
inline constexpr unsigned kModelName = 22;       // 22 to 28, 14 bytes
inline constexpr unsigned kModelNameRegisters = 7;
inline constexpr unsigned kSwitchOnMask = 29;
inline constexpr unsigned kSwitchOffMask = 30;
inline constexpr unsigned kRelayState = 31;
inline constexpr unsigned kChannel1 = 32;        // 32 to 40: channels 1 to 9, µA, signed
inline constexpr unsigned kChannelCount = 9;
inline constexpr unsigned kCounter = 48;         // self-incrementing counter, signed
inline constexpr unsigned kRuleBase = 82;        // 82 + 3(k-1): relay k rule word, upper, lower

inline constexpr unsigned RuleWordRegister(unsigned relayIndex) { return kRuleBase + 3 * relayIndex; }
inline constexpr unsigned UpperLimitRegister(unsigned relayIndex) { return kRuleBase + 1 + 3 * relayIndex; }
inline constexpr unsigned LowerLimitRegister(unsigned relayIndex) { return kRuleBase + 2 + 3 * relayIndex; }
}  // namespace reg

// The blocks the tool reads.
struct ReadBlock {
  unsigned start;
  unsigned count;
};
namespace block {
inline constexpr ReadBlock kMonitorHeader{0, 16};
inline constexpr ReadBlock kMonitorRules{82, 16};
inline constexpr ReadBlock kMonitorStatus{31, 18};
inline constexpr ReadBlock kSettingsHeader{0, 16};
inline constexpr ReadBlock kSettingsParameters{16, 16};
inline constexpr ReadBlock kSettingsRules{82, 24};
}  // namespace block

// Maintenance command codes, written to register 0 after the unlock value.
inline constexpr uint16_t kCommandFactoryDefaults = 9012;
inline constexpr uint16_t kCommandZeroCalibration = 3456;

inline constexpr int kRelayCount = 8;           // relays with rules
inline constexpr int kSwitchableRelayCount = 4; // relays the monitor shows and switches

namespace reg {
// Registers 82 to 105: the relays' rules, three a relay.
inline constexpr bool IsRuleRegister(unsigned r) { return r >= kRuleBase && r < kRuleBase + 3 * kRelayCount; }
// Of a rule register: the relay (0 to 7) and which of its three it is.
inline constexpr unsigned RuleRelayIndex(unsigned r) { return (r - kRuleBase) / 3; }
enum class RulePart : unsigned { Word = 0, Upper = 1, Lower = 2 };
inline constexpr RulePart RulePartOf(unsigned r) { return static_cast<RulePart>((r - kRuleBase) % 3); }
// The registers a locked module (countdown 0) refuses to change.
inline constexpr bool IsProtectedRegister(unsigned r) {
  return r == kMaintenance || r == kCommWord || r == kBaudWord || IsRuleRegister(r);
}
}  // namespace reg

// Mask value for relay k (1 to 4): 1, 2, 4 or 8.
inline constexpr unsigned RelayMask(int relay) { return 1u << (relay - 1); }

}  // namespace vx340
