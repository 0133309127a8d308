#pragma once
// One status poll as the monitor saw it: the status block when the module
// answered it, or only the outcome when it did not. What the trend plot and
// the recording are fed with.
#include <cstdint>
#include <optional>

#include "link/transaction.h"
#include "module/decoders.h"

namespace vx340 {

struct StatusSample {
  uint64_t monoMs = 0;  // the engine's monotonic clock: spacing and order
  int64_t wallMs = 0;   // wall clock, ms since 1970 UTC: what the time reads
  LinkOutcome outcome = LinkOutcome::Answered;
  // Present only with a whole status answer; a time-out or a failed read has
  // no values at all (a gap, never zeros).
  std::optional<StatusBlock> status;
  // The module's address where a recording holds several (the line window);
  // 0: one module, the file has no address column.
  unsigned address = 0;
};

}  // namespace vx340
