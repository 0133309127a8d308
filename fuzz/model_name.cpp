// The model name of registers 22 to 28 (GBK) and the GBK/UTF-8 converters
// behind it: always valid UTF-8, ends at the first zero byte, ASCII unchanged.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "module/encodings.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> name = [&] {
    std::vector<uint8_t> v(14, 0);
    if (size > 0) std::memcpy(v.data(), data, std::min<size_t>(size, 14));
    return v;
  }();
  const std::string text = DecodeModelName(name.data());
  FUZZ_CHECK(fuzz::IsValidUtf8(text));
  FUZZ_CHECK(text.find('\0') == std::string::npos);
  FUZZ_CHECK(text.size() <= 14 * 3);
  size_t length = 0;
  while (length < 14 && name[length] != 0) ++length;
  if (std::all_of(name.begin(), name.begin() + static_cast<long>(length), [](uint8_t b) { return b < 0x80; })) {
    FUZZ_CHECK(text == std::string(name.begin(), name.begin() + static_cast<long>(length)));
  }
  // Registers hold the same bytes high byte first.
  uint16_t regs[7];
  for (int i = 0; i < 7; ++i) regs[i] = static_cast<uint16_t>(name[2 * i] << 8 | name[2 * i + 1]);
  FUZZ_CHECK(DecodeModelNameRegisters(regs) == text);

  // The converters on the whole input, whatever its length.
  const std::vector<uint8_t> all = fuzz::Exact(data, size);
  const std::string utf8 = GbkToUtf8(all.data(), all.size());
  FUZZ_CHECK(fuzz::IsValidUtf8(utf8));
  const std::string gbk = Utf8ToGbk(std::string(all.begin(), all.end()));
  FUZZ_CHECK(fuzz::IsValidUtf8(GbkToUtf8(reinterpret_cast<const uint8_t*>(gbk.data()), gbk.size())));
  // Text that came from GBK goes back to the same GBK when it had no faults.
  if (utf8.find("\xEF\xBF\xBD") == std::string::npos) {
    FUZZ_CHECK(Utf8ToGbk(utf8) == std::string(all.begin(), all.end()));
  }
  return 0;
}
