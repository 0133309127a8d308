/*
 * Turns one textual fault setting into a field of the caller's `Faults`, either in the
 * answer-level plan or in the line settings. Flags without a value are handled first; the rest go
 * through a table that holds each name's range and error wording. A call sets one field and leaves
 * the others alone, so repeated calls combine faults, and a repeated name overwrites its earlier
 * value. Rejected text changes nothing.
 */
#include "sim/faults.h"

#include <optional>

#include "module/unlock.h"

namespace vx340::sim {

std::string ParseFault(const std::string& text, Faults& faults) {
  const size_t colon = text.find(':');
  // Without a colon, `colon` is npos and substr takes the whole text as the name.
  const std::string name = text.substr(0, colon);
  const bool hasValue = colon != std::string::npos;
  const std::string valueText = hasValue ? text.substr(colon + 1) : std::string();
  if (name == "silent") {
    if (hasValue) return "fault 'silent' takes no value";
    faults.plan.silent = true;
    return {};
  }
  if (name == "echo") {
    if (hasValue) return "fault 'echo' takes no value";
    faults.line.echo = true;
    return {};
  }
  struct Kind {
    const char* name;
    uint32_t min;
    uint32_t max;
    const char* what;
  };
  // A minimum of 1 rejects `drop:0`, since 0 in the plan means off. `turnaround` and
  // `hangup-after` accept 0.
  static const Kind kinds[] = {
      {"drop", 1, 1000000, "N, every Nth request"},
      {"badcrc", 1, 1000000, "N, every Nth answer"},
      {"wrong-address", 1, 1000000, "N, every Nth answer"},
      {"garbage", 1, 1000000, "N, every Nth answer"},
      {"exception", 1, 255, "an exception code from 1 to 255"},
      {"gap", 1, 60000, "milliseconds, 1 to 60000"},
      {"pieces", 1, 60000, "milliseconds, 1 to 60000"},
      {"turnaround", 0, 60000, "milliseconds, 0 to 60000"},
      {"hangup-after", 0, 1000000000, "N, a number of answers"},
      {"silent-after", 1, 1000000000, "N, a number of requests"},
      {"silent-for", 1, 3600000, "milliseconds, 1 to 3600000"},
  };
  for (const Kind& k : kinds) {
    if (name != k.name) continue;
    // A missing value becomes nullopt, so `drop` alone gets the same message as a number below the
    // minimum.
    const std::optional<uint32_t> v = hasValue ? ParseSettingNumber(valueText, k.max) : std::nullopt;
    if (!v || *v < k.min) return "fault '" + name + "' needs " + k.what + " (" + name + ":VALUE)";
    if (name == "drop") faults.plan.dropEvery = *v;
    if (name == "badcrc") faults.plan.badCrcEvery = *v;
    if (name == "wrong-address") faults.plan.wrongAddressEvery = *v;
    if (name == "garbage") faults.plan.garbageEvery = *v;
    // The table's maximum of 255 keeps this cast from truncating.
    if (name == "exception") faults.plan.exception = static_cast<uint8_t>(*v);
    if (name == "gap") faults.line.gapMs = *v;
    if (name == "pieces") faults.line.piecesMs = *v;
    if (name == "turnaround") faults.line.turnaroundMs = *v;
    if (name == "hangup-after") faults.line.hangupAfter = static_cast<long>(*v);
    if (name == "silent-after") faults.plan.silentAfter = *v;
    if (name == "silent-for") faults.plan.silentForMs = *v;
    return {};
  }
  return "unknown fault '" + name +
         "' (silent, drop:N, badcrc:N, wrong-address:N, exception:CODE, gap:MS, pieces:MS, turnaround:MS, garbage:N, "
         "hangup-after:N, silent-after:N, silent-for:MS, echo)";
}

}  // namespace vx340::sim
