#pragma once
// What one RS-485 line allows: the wire time of the poller's requests and
// answers at the line's rate and parity. Pure arithmetic, no line.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx340::poller {

// Module think time and the master's whole-millisecond clock, per request:
// the silence the poller holds after an answer is rounded up to whole
// milliseconds and one more, so it is never shorter than 3.5 characters.
inline constexpr int kTurnaroundAllowanceMs = 2;

// Bytes of one status read's answer (registers 31 to 48): address,
// function, byte count, 36 data bytes, CRC.
inline constexpr size_t kStatusAnswerBytes = 5 + 2 * 18;

// One request and its answer on the wire, in microseconds:
//   request + 3.5 characters (the module may answer only then)
//   + answer + 3.5 characters (the next frame may start only then)
//   + the turnaround allowance.
uint32_t ExchangeWireUs(size_t requestBytes, size_t answerBytes, uint32_t baud, int parityIndex,
                        int allowanceMs = kTurnaroundAllowanceMs);

// 3.5 characters at this rate and parity, in microseconds.
uint32_t SilenceUs(uint32_t baud, int parityIndex);

// The silence the poller holds after an answer before its next write, in
// whole milliseconds of a clock that counts whole milliseconds: 3.5
// characters rounded up, and one more, since the answer's end is known only
// to the millisecond.
int SilenceHoldMs(uint32_t baud, int parityIndex);

struct LineBudget {
  uint32_t baud = 0;
  int parityIndex = 0;
  size_t modules = 0;
  uint32_t characterUs = 0;
  uint32_t silenceUs = 0;   // 3.5 characters
  uint32_t statusPollUs = 0;  // one status read (ExchangeWireUs)
  uint64_t cycleUs = 0;       // every module's status read once
  // The shortest cycle in whole milliseconds (rounded up).
  uint64_t cycleMs() const { return (cycleUs + 999) / 1000; }
};

LineBudget BudgetFor(uint32_t baud, int parityIndex, size_t modules, int allowanceMs = kTurnaroundAllowanceMs);

// "10 modules at 9600 baud: 603 ms per cycle", in the text language.
std::string BudgetText(const LineBudget& budget);

// The warning when an asked period is shorter than the line allows; empty
// when it is not (or the period is 0: as fast as the line allows).
std::string PeriodWarning(const LineBudget& budget, uint32_t periodMs);

}  // namespace vx340::poller
