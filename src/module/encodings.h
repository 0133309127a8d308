#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace vx340 {

// Index 0 to 8: 1200 ... 115200. The windows' lists hold indexes 0 to 7.
inline constexpr std::array<uint32_t, 9> BaudTable = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
inline constexpr int kListedBaudCount = 8;

// Index of a rate in BaudTable, or -1.
int BaudIndexOf(uint32_t baud);

// Parity lives in CommWord bits 4-3 as the parity index itself:
// 0 none, 1 odd (0x08), 2 even (0x10); 3 is a parity no list has.
inline constexpr unsigned kParityShift = 3;
inline constexpr unsigned kParityMask = 0x18;

struct CommWords {
  uint16_t commWord;
  uint16_t baudWord;
};

// Builds CommWord and BaudWord. For a baud index outside 0 to 8 (nothing
// selected) the previous CommWord keeps its address and baud bits and gets the
// parity bits added, and the previous BaudWord stays. A parity index outside
// 0 to 3 (nothing selected) adds no parity bits.
CommWords EncodeCommWord(unsigned address, int baudIndex, int parityIndex, CommWords previous);

struct CommSettings {
  unsigned address;
  int baudIndex;
  int parityIndex;  // 0 to 3
};

// Takes CommWord/BaudWord apart. A code-7 BaudWord that is not in the table
// leaves `previousBaudIndex`.
CommSettings DecodeCommWord(uint16_t commWord, uint16_t baudWord, int previousBaudIndex);

struct RuleFields {
  unsigned function;  // 0 to 6; 4 to 6 reserved
  unsigned channel;   // 0 = counter, 1 to 9 = input channels
  unsigned delay;     // tenths of a second, 0 to 999
};

inline constexpr unsigned kMaxDelay = 999;

// function·10000 + channel·1000 + delay, with the delay first limited to 999
// (the caller shows the limited delay) and the sum limited to 65535.
uint16_t EncodeRuleWord(unsigned function, unsigned channel, unsigned delay);
RuleFields DecodeRuleWord(uint16_t word);

// A relay's rule as stored: rule word with its upper and lower limit.
struct RelayRule {
  uint16_t word;
  RuleFields fields;
  uint16_t upper;
  uint16_t lower;
};

// The module's model name from the 14 bytes of registers 22 to 28 (line
// order): ends at the first zero byte; GBK turned into UTF-8, bytes that are
// not GBK become U+FFFD.
std::string DecodeModelName(const uint8_t* bytes14);
std::string DecodeModelNameRegisters(const uint16_t* registers7);
// GBK bytes to UTF-8 with U+FFFD for anything that is not GBK.
std::string GbkToUtf8(const uint8_t* bytes, size_t count);
// UTF-8 to GBK (for the simulator's name); characters GBK lacks become '?'.
std::string Utf8ToGbk(const std::string& text);

}  // namespace vx340
