// The line option words: --rs485 / VX340_RS485, --stop-bits /
// VX340_STOP_BITS and --echo / the service's `echo`. A refusal says why in
// one line; a mode it takes writes back to words that read the same.
#include <string>

#include "fuzz/fuzz_support.h"
#include "link/echo.h"
#include "link/line_options.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (const std::optional<Rs485Mode> mode = ParseRs485Mode(text, error)) {
    FUZZ_CHECK(mode->delayBeforeMs <= kMaxRs485DelayMs && mode->delayAfterMs <= kMaxRs485DelayMs);
    const std::string words = Rs485ModeText(*mode);
    std::string again;
    const std::optional<Rs485Mode> back = ParseRs485Mode(words, again);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *mode);
    FUZZ_CHECK(Rs485ModeText(*back) == words);
  } else {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
  }
  error.clear();
  if (const std::optional<int> stop = ParseStopBits(text, error)) {
    FUZZ_CHECK(*stop == 1 || *stop == 2);
  } else {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
  }
  if (const std::optional<EchoMode> echo = ParseEchoMode(text)) {
    FUZZ_CHECK(text == EchoModeName(*echo));
  }
  return 0;
}
