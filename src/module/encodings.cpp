#include "module/encodings.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace vx340 {

int BaudIndexOf(uint32_t baud) {
  for (size_t i = 0; i < BaudTable.size(); ++i) {
    if (BaudTable[i] == baud) return static_cast<int>(i);
  }
  return -1;
}

CommWords EncodeCommWord(unsigned address, int baudIndex, int parityIndex, CommWords previous) {
  // Only a parity index 0 to 3 has bits; no selection (-1) or anything past
  // the list adds none rather than a parity nobody chose.
  const uint16_t parityBits = parityIndex >= 0 && parityIndex <= 3
                                  ? static_cast<uint16_t>(static_cast<unsigned>(parityIndex) << kParityShift)
                                  : 0;
  if (baudIndex < 0 || baudIndex > 8) {
    return CommWords{static_cast<uint16_t>(previous.commWord | parityBits), previous.baudWord};
  }
  const unsigned baudCode = baudIndex <= 5 ? static_cast<unsigned>(baudIndex) + 1 : 7;
  const uint16_t comm = static_cast<uint16_t>(((address & 0xFF) << 8) | parityBits | baudCode);
  return CommWords{comm, static_cast<uint16_t>(BaudTable[baudIndex] / 100)};
}

CommSettings DecodeCommWord(uint16_t commWord, uint16_t baudWord, int previousBaudIndex) {
  CommSettings s{};
  s.address = commWord >> 8;
  s.parityIndex = static_cast<int>((commWord & kParityMask) >> kParityShift);
  switch (commWord & 0x7) {
    case 1: s.baudIndex = 0; break;
    case 2: s.baudIndex = 1; break;
    case 3: s.baudIndex = 2; break;
    case 5: s.baudIndex = 4; break;
    case 6: s.baudIndex = 5; break;
    case 7: s.baudIndex = BaudIndexOf(static_cast<uint32_t>(baudWord) * 100); break;
    default: s.baudIndex = 3; break;  // 0 and 4: 9600
  }
  if (s.baudIndex < 0) s.baudIndex = previousBaudIndex;
  return s;
}

uint16_t EncodeRuleWord(unsigned function, unsigned channel, unsigned delay) {
  if (delay > kMaxDelay) delay = kMaxDelay;
  const uint64_t sum = uint64_t{function} * 10000 + uint64_t{channel} * 1000 + delay;
  return sum > 65535 ? 65535 : static_cast<uint16_t>(sum);
}

RuleFields DecodeRuleWord(uint16_t word) {
  return RuleFields{word / 10000u, (word % 10000u) / 1000u, word % 1000u};
}

namespace {

// Opening an iconv handle costs far more than converting a model name, so
// each thread keeps one per direction.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Appends the converted bytes; a sequence with no counterpart becomes
  // `replacement` and `skip` bytes (at least one) are stepped over.
  void Append(const uint8_t* bytes, size_t count, const char* replacement, size_t skip, std::string& out) {
    if (!ok()) {
      // No converter: keep ASCII, replace the rest.
      for (size_t i = 0; i < count; ++i) {
        if (bytes[i] < 0x80) out.push_back(static_cast<char>(bytes[i]));
        else out += replacement;
      }
      return;
    }
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    size_t inLeft = count;
    char chunk[256];
    while (inLeft > 0) {
      char* o = chunk;
      size_t oLeft = sizeof chunk;
      const size_t r = iconv(cd_, &in, &inLeft, &o, &oLeft);
      out.append(chunk, static_cast<size_t>(o - chunk));
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a cut-off sequence): replace and step over it.
      out += replacement;
      const size_t step = std::min(inLeft, skip == 0 ? size_t{1} : skip);
      in += step;
      inLeft -= step;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // Back to the initial shift state for the next piece.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string GbkToUtf8(const uint8_t* bytes, size_t count) {
  thread_local Converter converter("UTF-8", "GBK");
  std::string out;
  converter.Append(bytes, count, "\xEF\xBF\xBD", 1, out);
  return out;
}

std::string Utf8ToGbk(const std::string& text) {
  // Step over a whole UTF-8 character when it has no GBK form.
  thread_local Converter converter("GBK", "UTF-8");
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    if (p[i] >= 0xF0) len = 4;
    else if (p[i] >= 0xE0) len = 3;
    else if (p[i] >= 0xC0) len = 2;
    len = std::min(len, text.size() - i);
    converter.Append(p + i, len, "?", len, out);
    i += len;
  }
  return out;
}

std::string DecodeModelName(const uint8_t* bytes14) {
  size_t length = 0;
  while (length < 14 && bytes14[length] != 0) ++length;
  return GbkToUtf8(bytes14, length);
}

std::string DecodeModelNameRegisters(const uint16_t* registers7) {
  uint8_t bytes[14];
  for (int i = 0; i < 7; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(registers7[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(registers7[i]);
  }
  return DecodeModelName(bytes);
}

}  // namespace vx340
