/*
 * Turns the comma-separated KEY=VALUE text of one simulated module into changes to a ModuleSetup
 * the caller has already filled with defaults, so keys left out keep their values. Errors come
 * back as text and an empty string means success. The text is split first, then each piece is
 * checked and applied in order, stopping at the first error. Model names go through the same check
 * that main applies to --name.
 */
#include "sim/module_setup.h"

#include <algorithm>
#include <optional>
#include <set>

#include "module/encodings.h"
#include "module/names.h"
#include "module/unlock.h"
#include "sim/faults.h"

namespace vx340::sim {
namespace {

// Splits at commas, keeping empty pieces so that "a=1,,b=2" is refused.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t comma = text.find(',', from);
    // The piece after the last comma is added too, even when empty: "a=1," gives "a=1" and "", and
    // an empty text gives one empty piece, which the KEY=VALUE check then refuses.
    parts.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return parts;
    from = comma + 1;
  }
}

}  // namespace

std::string CheckModelName(const std::string& name) {
  const std::string gbk = Utf8ToGbk(name);
  // Characters GBK lacks (and bytes that are not UTF-8) come out as '?'.
  if (std::count(gbk.begin(), gbk.end(), '?') != std::count(name.begin(), name.end(), '?')) {
    return "the name '" + name + "' has characters that GBK cannot hold";
  }
  // The limit counts converted bytes, not characters: seven two-byte Chinese characters fill all
  // 14.
  if (gbk.size() > 14) {
    return "the name '" + name + "' is " + std::to_string(gbk.size()) + " bytes in GBK; the module holds at most 14";
  }
  return {};
}

std::string ParseModuleSetup(const std::string& text, ModuleSetup& setup) {
  // Work on a copy, so an error halfway through leaves the caller's setup untouched.
  ModuleSetup out = setup;
  std::set<std::string> seen;
  for (const std::string& part : SplitCommas(text)) {
    // Only the first '=' separates, so "name=A=B" sets the name to "A=B"; a value cannot contain a
    // comma.
    const size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == part.size()) {
      return "'" + part +
             "' is not KEY=VALUE (address=N, baud=RATE, parity=P, stop-bits=1|2, name=TEXT, countdown=S, seed=N, "
             "fault=F)";
    }
    const std::string key = part.substr(0, eq);
    const std::string value = part.substr(eq + 1);
    // Only fault may repeat.
    if (key != "fault" && !seen.insert(key).second) return "'" + key + "' is given twice";
    if (key == "address") {
      const auto v = ParseSettingNumber(value, 0xFFFFFFFFu);
      if (!v || *v < 1 || *v > 247) return "address must be 1 to 247, not '" + value + "'";
      out.config.address = *v;
    } else if (key == "baud") {
      const auto v = ParseSettingNumber(value, 0xFFFFFFFFu);
      const int index = v ? BaudIndexOf(*v) : -1;
      if (index < 0) return "baud '" + value + "' is not a supported rate (1200 to 115200 from the baud table)";
      out.config.baudIndex = index;
    } else if (key == "parity") {
      const std::optional<int> parity = ParityFromWord(value);
      if (!parity) return "parity must be none, odd or even";
      out.config.parityIndex = *parity;
    } else if (key == "stop-bits") {
      if (value != "1" && value != "2") return "stop-bits must be 1 or 2, not '" + value + "'";
      out.config.stopBits = value == "2" ? 2 : 1;
    } else if (key == "name") {
      const std::string error = CheckModelName(value);
      if (!error.empty()) return error;
      out.config.modelName = value;
    } else if (key == "countdown") {
      const auto v = ParseSettingNumber(value, 65535);
      if (!v) return "countdown must be 0 to 65535 seconds, not '" + value + "'";
      out.config.countdown = static_cast<uint16_t>(*v);
    } else if (key == "seed") {
      const auto v = ParseSettingNumber(value, 0xFFFFFFFFu);
      if (!v) return "seed must be a number from 0 to 4294967295, not '" + value + "'";
      out.config.seed = *v;
    } else if (key == "fault") {
      // Gaps, turnaround and hang-ups belong to the line, not to one module.
      const std::string name = value.substr(0, value.find(':'));
      if (name == "gap" || name == "pieces" || name == "turnaround" || name == "hangup-after") {
        return "fault '" + name + "' is a fault of the line: give it with --fault";
      }
      Faults faults;
      // Start from the plan so far, so that a repeated fault key adds to the earlier ones.
      faults.plan = out.faults;
      const std::string error = ParseFault(value, faults);
      if (!error.empty()) return error;
      out.faults = faults.plan;
    } else {
      return "unknown key '" + key + "' (address, baud, parity, stop-bits, name, countdown, seed, fault)";
    }
  }
  setup = out;
  return {};
}

}  // namespace vx340::sim
