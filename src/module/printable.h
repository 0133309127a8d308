#pragma once
// Text from outside (a port or file name, a module's name, a peer's bytes)
// as a message may show it: nothing in it can break the line or drive a
// terminal.
#include <string>
#include <string_view>

namespace vx340 {

// Control characters as escapes: CR, LF and tab as \r, \n, \t, the other
// C0 codes and DEL as \xNN; the C1 codes U+0080 to U+009F and the bidi
// and line separator controls as \uNNNN; bytes that are not UTF-8 (a lone
// 0x9B, the 8-bit CSI) as \xNN. Everything else, Chinese included, is kept.
// Backslashes are kept as they are, so escaping twice changes nothing.
std::string PrintableText(std::string_view text);

}  // namespace vx340
