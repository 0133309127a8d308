#pragma once
// scan, backup, restore, set-comm --follow and the maintenance guard: the
// commands that move between modules and line settings.
#include "cli/commands.h"
#include "cli/options.h"

namespace vx340::cli {

// Whether RunCommission runs this invocation.
bool IsCommissionCommand(const Invocation& inv);
int RunCommission(const Invocation& inv, RunContext& ctx);

// factory-reset and zero-cal: kExitOk to go on, else the exit code after a
// refusal. Asks on a terminal; elsewhere --yes is needed.
int ConfirmMaintenance(const Invocation& inv, RunContext& ctx);

}  // namespace vx340::cli
