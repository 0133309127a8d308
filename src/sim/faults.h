#pragma once
#include <cstddef>
#include <string>

#include "sim/device.h"

namespace vx340::sim {

// Faults of the line rather than of the answer: the serving loop applies them.
struct LineFaults {
  unsigned gapMs = 0;         // silence in the middle of each answer
  unsigned piecesMs = 0;      // each answer in pieces of kPieceBytes, this far apart
  unsigned turnaroundMs = 0;  // extra delay before each answer
  long hangupAfter = -1;      // close the line after this many answers; -1 never
  bool echo = false;          // every byte from the master comes back to it as it arrives (an adapter that hears itself)
};

// A USB adapter hands on what it holds when its buffer fills or its latency
// timer runs out; 16 bytes is a common hand-on size.
inline constexpr size_t kPieceBytes = 16;

struct Faults {
  FaultPlan plan;
  LineFaults line;
};

// Adds one fault given as text (silent, drop:N, badcrc:N, wrong-address:N,
// exception:CODE, garbage:N, gap:MS, pieces:MS, turnaround:MS, hangup-after:N, echo) to
// `faults`. Returns an empty string, or what is wrong with the text.
std::string ParseFault(const std::string& text, Faults& faults);

}  // namespace vx340::sim
