// The settings window's numeric field rule: blanks, an optional sign, at
// least one digit, the number ending at the first non-digit, arithmetic
// modulo 2^32. Checked against the rule written out here and against the
// ways a user edits a field (blanks before, junk after).
#include "dialog/dialog.h"
#include "fuzz/fuzz_support.h"

using namespace vx340;

namespace {

bool Blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Reference(const std::string& text, uint32_t& value) {
  size_t i = 0;
  while (i < text.size() && Blank(text[i])) ++i;
  bool minus = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) minus = text[i++] == '-';
  if (i == text.size() || !Digit(text[i])) return false;
  uint64_t v = 0;
  while (i < text.size() && Digit(text[i])) v = (v * 10 + static_cast<uint64_t>(text[i++] - '0')) & 0xFFFFFFFFu;
  value = static_cast<uint32_t>(minus ? (0x100000000ull - v) & 0xFFFFFFFFu : v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t got = 0xDEADBEEF, want = 0;
  const bool ok = dlg::ParseUnsignedField(text, got);
  FUZZ_CHECK(ok == Reference(text, want));
  if (!ok) {
    FUZZ_CHECK(got == 0xDEADBEEF);  // a failed parse leaves the member alone
    return 0;
  }
  FUZZ_CHECK(got == want);
  uint32_t again = 0;
  FUZZ_CHECK(dlg::ParseUnsignedField("  " + text, again) && again == got);
  FUZZ_CHECK(dlg::ParseUnsignedField(text + "x1", again) && again == got);
  return 0;
}
