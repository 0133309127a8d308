// ExpectedAnswerLength, which lets a reader stop at a whole answer: called on
// every prefix of the input with an exact-size copy, so a read past the
// bytes in hand shows; once it names a length, longer prefixes agree.
#include "fuzz/fuzz_support.h"
#include "link/frame.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t named = 0;
  for (size_t k = 0; k <= size; ++k) {
    const std::vector<uint8_t> prefix = fuzz::Exact(data, k);
    const size_t length = ExpectedAnswerLength(prefix.data(), k);
    if (k < 2) FUZZ_CHECK(length == 0);
    if (named != 0) FUZZ_CHECK(length == named);
    if (length != 0) {
      FUZZ_CHECK(length >= 5 && length <= 260);
      named = length;
    }
    if (k >= 2 && (data[1] & 0x80)) FUZZ_CHECK(length == 5);
    if (k >= 2 && data[1] == kFunctionWriteSingle) FUZZ_CHECK(length == 8);
    if (k >= 3 && data[1] == kFunctionReadHolding) FUZZ_CHECK(length == size_t{data[2]} + 5);
  }
  return 0;
}
