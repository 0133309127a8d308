#pragma once
// New communication settings without losing the module: whether the line
// can follow a new rate at all, a check that the new address is free, and
// where the module really answers afterwards. Both are scans (scan.h) with
// small plans, so the client drives them with Transact and a window with
// Begin/Pump; what they found is judged here.
#include <cstdint>
#include <string>
#include <vector>

#include "commission/scan.h"
#include "link/port_name.h"

namespace vx340::commission {

// A line whose rate and parity the program cannot set: a device server in raw
// mode or a Modbus TCP gateway keeps its serial port at the rate set in it
// (RFC 2217 sets it from here, a local port is ours).
bool LineRateFixed(PortKind kind);

// Why a new rate or parity is refused on such a line, and what to do, in
// English: "tcp://127.0.0.1:4001 is a raw TCP line: the device server's
// serial port stays at 9600 none, so after the change the module could not
// be reached through it. Change the rate and parity in the device server's
// port settings along with the module's, or use an rfc2217:// port; --force
// writes anyway".
std::string FixedRateRefusal(PortKind kind, const std::string& portText, const LineSetting& line);

// One change of communication settings: from where the module answers now to
// where it is told to go.
struct CommMove {
  unsigned fromAddress = 1;
  LineSetting fromLine;
  unsigned toAddress = 1;
  LineSetting toLine;
  // The line can be set to another rate and parity.
  bool lineFollows = true;
  bool changesLine() const { return !(fromLine == toLine); }
};

// The probe that the target address is free, before anything is written:
// the new address at the line in use and, where the line follows, at the new
// settings. Empty addresses when the address does not change (nothing to check).
ScanPlan TargetCheckPlan(const CommMove& move);
// After the check: the find at the target, if something answered.
const ScanFind* TargetTaken(const std::vector<ScanFind>& finds);

// Where the module is looked for after the writes, first found first: the
// new address at the new settings, the old address at the old settings, then
// the new address at the old and the old at the new. On a line that cannot
// follow, only the line's own settings. A header read after the find tells
// what the module's registers say.
ScanPlan LocatePlan(const CommMove& move);

struct Located {
  enum class Verdict : uint8_t {
    Moved,     // answers at the new address and settings, and its registers say so
    Kept,      // still answers at the old address and settings
    Elsewhere, // answers, but at neither (part of the change taken)
    Unreached, // the line cannot follow and the module no longer answers on it: presumably at the new settings
    Lost,      // nowhere it was looked for
  };
  Verdict verdict = Verdict::Lost;
  unsigned address = 0;  // where it answered (Moved, Kept, Elsewhere)
  LineSetting line;
  bool headerRead = false;      // its registers 16 to 28 came in after the probe
  bool registersAgree = false;  // its registers 16 and 17 name where it answered
  // What the registers say (with a find whose header was read).
  unsigned ownAddress = 0;
  uint32_t ownBaud = 0;
  int ownParity = -1;
  std::string model;
  uint16_t modelNumber = 0;
};
Located JudgeLocate(const CommMove& move, const std::vector<ScanFind>& finds);

}  // namespace vx340::commission
