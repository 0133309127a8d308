/*
 * Walks a byte string once and copies it into a new one, writing visible escapes for what could
 * break a line or steer a terminal. Utf8At decodes the character at the current index, Hidden
 * judges its code point, and PrintableText chooses between escape and copy. The index moves one
 * byte past a malformed sequence and the whole length past a good one, so each pass advances.
 */
#include "module/printable.h"

#include <cstdint>

namespace vx340 {
namespace {

// Length of the UTF-8 sequence at `i` and its code point; 0 when the bytes
// there are no well-formed sequence.
size_t Utf8At(std::string_view s, size_t i, uint32_t& code) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t length;
  uint32_t min;
  if (b < 0x80) {
    code = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2, min = 0x80, code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, min = 0x800, code = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, min = 0x10000, code = b & 0x07u;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    code = code << 6 | (c & 0x3Fu);
  }
  // The lead byte alone does not exclude overlong forms: E0 80 80 decodes to 0, below min 0x800,
  // and is refused here, so its bytes come out as \xNN.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool Hidden(uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string PrintableText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t code = 0;
    const size_t length = Utf8At(text, i, code);
    if (length == 0 || (length == 1 && (b < 0x20 || b == 0x7F))) {
      if (b == '\r') out += "\\r";
      else if (b == '\n') out += "\\n";
      else if (b == '\t') out += "\\t";
      else out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      ++i;
    } else if (Hidden(code)) {
      out += {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace vx340
