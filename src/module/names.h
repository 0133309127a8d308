#pragma once
// The names of the parities, one table for every program and file: the
// parity index is 0 none, 1 odd, 2 even (CommWord's 3 is a parity no list has).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "module/language.h"

namespace vx340 {

inline constexpr int kParityCount = 3;

// The client's options, the simulator's, the settings file's and the scan
// report's words: "none", "odd", "even"; "unknown" for any other index.
const char* ParityWord(int parityIndex);
// The index a word names; nullopt for anything but "none", "odd", "even".
std::optional<int> ParityFromWord(std::string_view word);

// The windows' parity lists, in list order (the dialog templates hold the
// same items): the Chinese source texts, translated where they are shown.
inline constexpr std::array<const char*, kParityCount> kParityListTexts = {"无", "奇校验", "偶校验"};
// The parity within a line's description ("地址5、19200、偶校验").
inline constexpr std::array<const char*, kParityCount> kParityLineTexts = {"无校验", "奇校验", "偶校验"};

// kParityLineTexts in the text language, and "校验3" / "parity 3" for the
// index no list has.
std::string ParityLineText(int parityIndex, Language language = TextLanguage());

}  // namespace vx340
