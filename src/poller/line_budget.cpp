/*
 * Turns a line's rate and parity into times: the silence that ends a frame, the wire time of one
 * exchange, and the shortest cycle that reads the status of a whole module list. BudgetFor gathers
 * these into a LineBudget, BudgetText puts it into words, and PeriodWarning sets an asked period
 * against it. The sums are kept in microseconds and rounded up to milliseconds at the end.
 */
#include "poller/line_budget.h"

#include <algorithm>
#include <cstdio>

#include "link/frame.h"
#include "link/transaction.h"
#include "module/language.h"

namespace vx340::poller {

// Multiplying first keeps the half character: 1041 us gives 7287 / 2 = 3643 us, while 7 / 2 taken
// first would give three characters.
uint32_t SilenceUs(uint32_t baud, int parityIndex) { return CharacterTimeUs(baud, parityIndex) * 7 / 2; }

uint32_t ExchangeWireUs(size_t requestBytes, size_t answerBytes, uint32_t baud, int parityIndex, int allowanceMs) {
  const uint32_t charUs = CharacterTimeUs(baud, parityIndex);
  // Each frame followed by the 3.5 characters of silence that end it.
  return EarliestAnswerUs(requestBytes, charUs) + EarliestAnswerUs(answerBytes, charUs) +
         static_cast<uint32_t>(std::max(0, allowanceMs)) * 1000u;
}

int SilenceHoldMs(uint32_t baud, int parityIndex) {
  // A silence of 3643 us gives 4642 / 1000 = 4, and one more makes 5 ms.
  return static_cast<int>((SilenceUs(baud, parityIndex) + 999) / 1000) + 1;
}

LineBudget BudgetFor(uint32_t baud, int parityIndex, size_t modules, int allowanceMs) {
  LineBudget b;
  b.baud = baud;
  b.parityIndex = parityIndex;
  b.modules = modules;
  b.characterUs = CharacterTimeUs(baud, parityIndex);
  b.silenceUs = SilenceUs(baud, parityIndex);
  b.statusPollUs = ExchangeWireUs(RequestFrame::size(), kStatusAnswerBytes, baud, parityIndex, allowanceMs);
  // Widened before the multiplication, so a slow line with many modules does not wrap at 32 bits.
  b.cycleUs = static_cast<uint64_t>(b.statusPollUs) * modules;
  return b;
}

std::string BudgetText(const LineBudget& budget) {
  char text[160];
  if (TextLanguage() == Language::English) {
    std::snprintf(text, sizeof text, "%zu %s at %u baud: %llu ms per cycle", budget.modules,
                  budget.modules == 1 ? "module" : "modules", budget.baud,
                  static_cast<unsigned long long>(budget.cycleMs()));
  } else {
    std::snprintf(text, sizeof text, "%zu 个模块，%u 波特：每轮 %llu ms", budget.modules, budget.baud,
                  static_cast<unsigned long long>(budget.cycleMs()));
  }
  return text;
}

std::string PeriodWarning(const LineBudget& budget, uint32_t periodMs) {
  // A period equal to the rounded-up cycle passes without a warning.
  if (periodMs == 0 || periodMs >= budget.cycleMs()) return "";
  char text[240];
  if (TextLanguage() == Language::English) {
    std::snprintf(text, sizeof text,
                  "The period of %u ms is shorter than the line allows (%s); polling as fast as the line allows",
                  periodMs, BudgetText(budget).c_str());
  } else {
    std::snprintf(text, sizeof text, "周期 %u ms 短于线路所允许的（%s），按线路允许的最快速度轮询",
                  periodMs, BudgetText(budget).c_str());
  }
  return text;
}

}  // namespace vx340::poller
