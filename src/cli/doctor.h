#pragma once
// doctor: the line check. It sends status and header reads (function 3
// only, never a write), records every byte with its arrival time in its own
// read loop, tries the other rates and parities when nothing answers, and
// names what it found (commission/doctor.h).
#include "cli/commands.h"
#include "cli/options.h"

namespace vx340::cli {

// kExitOk: nothing wrong found; kExitNoAnswer: no valid answer at the given
// settings (silent, other settings, garbled throughout); kExitModule: the
// module answers, but something on the line needs fixing.
int Doctor(const Invocation& inv, RunContext& ctx);

}  // namespace vx340::cli
