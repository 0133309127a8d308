// The settings file reader (vx340ctl restore, the settings window's
// "载入配置…") fed with arbitrary text: it refuses with one line or returns
// settings in range (`stop_bits` 1 or 2 included), and what it takes is
// written back to a file that reads the same. Then the diff and the write
// plan against factory-like settings: never a write outside the module's
// registers.
#include <string>

#include "commission/backup.h"
#include "fuzz/fuzz_support.h"
#include "module/encodings.h"
#include "module/registers.h"

using namespace vx340;
using namespace vx340::commission;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const SettingsFile f = SettingsFromJson(text);
  if (!f.ok) {
    FUZZ_CHECK(!f.error.empty());
    FUZZ_CHECK(f.error.find('\n') == std::string::npos);
    return 0;
  }
  const ModuleSettings& s = f.settings;
  FUZZ_CHECK(s.address >= 1 && s.address <= 247);
  FUZZ_CHECK(BaudIndexOf(s.baud) >= 0);
  FUZZ_CHECK(s.parityIndex >= 0 && s.parityIndex <= 2);
  FUZZ_CHECK(s.stopBits == 1 || s.stopBits == 2);
  FUZZ_CHECK(fuzz::IsValidUtf8(s.model));

  const SettingsFile again = SettingsFromJson(SettingsToJson(s, f.saved));
  FUZZ_CHECK(again.ok);
  FUZZ_CHECK(again.settings.address == s.address && again.settings.baud == s.baud &&
             again.settings.parityIndex == s.parityIndex && again.settings.stopBits == s.stopBits &&
             again.settings.rules == s.rules);

  for (bool withComm : {false, true}) {
    const ModuleSettings current;
    const WritePlan plan = PlanWrites(Diff(current, s, withComm), s, 0);
    for (const PlannedWrite& w : plan.writes) {
      const bool rule = w.reg >= reg::kRuleBase && w.reg <= reg::LowerLimitRegister(kRelayCount - 1);
      const bool comm = w.reg == reg::kCommWord || w.reg == reg::kBaudWord;
      FUZZ_CHECK(rule || w.reg == reg::kCountdown || (withComm && comm));
    }
    FUZZ_CHECK(CompareReadBack(s, s, withComm).empty());
  }
  return 0;
}
