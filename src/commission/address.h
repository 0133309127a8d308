#pragma once
// The addresses a request may go to. Address 0 is the broadcast address:
// every module on the line carries out what is sent to it, and none answers,
// so a write to it would change every module at once and nobody would know.
// 248 to 255 are reserved. Whatever a register, a file or the user names,
// only 1 to 247 reach the line.
#include <string>
#include <vector>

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

// A list of module addresses as people type it: "1-10,17". Each address
// once, ranges forward, only 1 to 247. On a fault the list is empty and
// `error` says what is wrong ("'0' is not an address from 1 to 247 (address
// 0 is the broadcast address, ...)", "the range 9-3 runs backwards", "names
// address 4 twice", "names no address").
std::vector<unsigned> ParseAddressList(const std::string& text, std::string* error);

}  // namespace vx340::commission
