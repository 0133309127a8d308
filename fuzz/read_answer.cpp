// Read answers (function 3) as they come off the line: the acceptance rule,
// the byte count, the registers and the decoders the windows feed them to.
// Input: byte 0 is the polled address, the rest is what the read returned.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "link/frame.h"
#include "module/encodings.h"
#include "module/rule_text.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned address = data[0];
  const std::vector<uint8_t> answer = fuzz::Exact(data + 1, size - 1);
  const size_t received = answer.size();

  // The rule, written out independently.
  bool expected = received >= 5 && answer[0] == address && answer[1] == kFunctionReadHolding;
  if (expected) expected = size_t{answer[2]} + 5 <= received && fuzz::CrcAt(answer.data(), answer[2] + 3);
  const bool accepted = AcceptReadAnswer(answer.data(), received, address);
  FUZZ_CHECK(accepted == expected);
  // Exception answers and write echoes are never read answers.
  if (received >= 2 && (answer[1] & 0x80)) FUZZ_CHECK(!accepted);
  if (!accepted) return 0;

  const size_t n = ReadAnswerByteCount(answer.data());
  FUZZ_CHECK(n == answer[2]);
  FUZZ_CHECK(ExpectedAnswerLength(answer.data(), received) == n + 5);
  // Every register the answer carries decodes from the bytes it carries.
  std::vector<uint16_t> regs;
  for (size_t i = 0; i < n / 2; ++i) {
    regs.push_back(ReadAnswerRegister(answer.data(), i));
    FUZZ_CHECK(regs.back() == (answer[3 + 2 * i] << 8 | answer[4 + 2 * i]));
  }

  // The same answer in a window's receive buffer (reads take at most 80 bytes).
  ResponseBuffer buffer;
  const size_t kept = std::min<size_t>(received, 80);
  std::memcpy(buffer.data(), answer.data(), kept);
  if (n + 5 <= kept) FUZZ_CHECK(AcceptReadAnswer(buffer.data(), kept, address));

  // Status block: 18 registers, channels 32..40 and the counter as signed.
  if (n == 36) {
    for (size_t i = 1; i <= 9; ++i) {
      const int value = static_cast<int16_t>(regs[i]);
      FUZZ_CHECK(value >= -32768 && value <= 32767);
    }
  }
  // Monitor rules block (16 registers) and settings rules block (24).
  if (n == 32 || n == 48) {
    const size_t relays = n == 32 ? 4 : 8;
    for (size_t k = 0; k < relays; ++k) {
      const RuleFields rule = DecodeRuleWord(regs[3 * k]);
      FUZZ_CHECK(rule.function <= 6 && rule.channel <= 9 && rule.delay <= 999);
      const std::string text = DescribeRelayRule(regs[3 * k], regs[3 * k + 1], regs[3 * k + 2]);
      FUZZ_CHECK(!text.empty() && fuzz::IsValidUtf8(text));
      if (rule.function <= 3) {
        FUZZ_CHECK(EncodeRuleWord(rule.function, rule.channel, rule.delay) == regs[3 * k]);
      }
    }
  }
  // Settings parameters block: CommWord, BaudWord and the model name.
  if (n >= 26) {
    const CommSettings s = DecodeCommWord(regs[0], regs[1], 3);
    FUZZ_CHECK(s.address == (regs[0] >> 8u));
    FUZZ_CHECK(s.parityIndex >= 0 && s.parityIndex <= 3);
    FUZZ_CHECK(s.baudIndex >= 0 && s.baudIndex <= 8);
    const std::string name = DecodeModelNameRegisters(&regs[6]);
    FUZZ_CHECK(fuzz::IsValidUtf8(name));
  }
  return 0;
}
