#pragma once
// The addresses a request may go to. Address 0 is the broadcast address:
// every module on the line carries out what is sent to it, and none answers,
// so a write to it would change every module at once and nobody would know.
// 248 to 255 are reserved. Whatever a register, a file or the user names,
// only 1 to 247 reach the line.
#include <string>

namespace vx340::commission {

inline constexpr unsigned kFirstModuleAddress = 1;
inline constexpr unsigned kLastModuleAddress = 247;

inline bool IsModuleAddress(unsigned address) {
  return address >= kFirstModuleAddress && address <= kLastModuleAddress;
}

// Empty for 1 to 247; else why `address` is refused ("address 0 is the
// broadcast address, which every module on the line obeys"), for a message
// that adds what was refused.
std::string AddressRefusal(unsigned address);

}  // namespace vx340::commission
