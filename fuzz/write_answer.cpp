// Write echoes (function 6): the acceptance rule against one written out
// here, and its relation to the read rule. Input: byte 0 is the address, the
// rest is what the read returned.
#include "fuzz/fuzz_support.h"
#include "link/frame.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned address = data[0];
  const std::vector<uint8_t> answer = fuzz::Exact(data + 1, size - 1);
  const size_t received = answer.size();

  const bool expected = received >= 8 && answer[0] == address && answer[1] == kFunctionWriteSingle &&
                        fuzz::CrcAt(answer.data(), 6);
  const bool accepted = AcceptWriteAnswer(answer.data(), received, address);
  FUZZ_CHECK(accepted == expected);
  if (received >= 2 && (answer[1] & 0x80)) FUZZ_CHECK(!accepted);
  // One answer is never both a write echo and a read answer.
  if (accepted) FUZZ_CHECK(!AcceptReadAnswer(answer.data(), received, address));
  if (accepted) FUZZ_CHECK(ExpectedAnswerLength(answer.data(), received) == 8);

  // An accepted echo is exactly what the builder would send for its fields.
  if (accepted) {
    RequestFrame frame;
    BuildWriteRequest(frame, address, static_cast<unsigned>(answer[2] << 8 | answer[3]),
                      static_cast<unsigned>(answer[4] << 8 | answer[5]));
    for (size_t i = 0; i < 8; ++i) FUZZ_CHECK(frame.bytes[i] == answer[i]);
  }
  return 0;
}
