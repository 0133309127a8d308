// Soak: thousands of poll cycles and settings read sequences against the
// simulated module, driven by their tick handlers. Whatever runs this long
// must keep its counters exact and its heap flat; the sanitized build also
// checks for leaks when the program ends.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <string>

#include "boxes.h"
#include "heap.h"
#include "link/port.h"
#include "module/shared_state.h"
#include "monitor/rovan_dlg.h"
#include "settings/set_dlg.h"
#include "sim/sim_line.h"

namespace vx340::testing {
namespace {

// Growth allowed between the first 1,000 rounds and the end. A leak of even
// a few bytes per round over 9,000 more rounds would pass it.
constexpr size_t kHeapSlack = 256 * 1024;

TEST(Soak, TenThousandPollCyclesKeepCountersExactAndHeapFlat) {
  sim::SimLine line;
  SharedState shared;
  shared.port.line = &line;
  shared.engine.SetClock([&line] { return line.clock().nowMs; });
  CRovanDlg dlg(shared);
  dlg.Create();
  dlg.Click(CRovanDlg::IDC_START);
  ASSERT_EQ(shared.port.isOpen, 1);

  // Between two timer messages the application's event loop delivers what
  // the widgets posted (repaints, layout); without it those pile up and
  // would look like growth of the window's own.
  auto tick = [&] {
    line.clock().Advance(CRovanDlg::kPollPeriodMs);
    dlg.Timer(CRovanDlg::kPollTimer);
    QCoreApplication::sendPostedEvents();
  };
  size_t heapAfterWarmUp = 0;
  size_t writtenFrames = 0;
  constexpr int kCycles = 10000;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    // Now and then a relay click, so switch commands and their echoes run
    // through the same cycle.
    if (cycle % 97 == 0) dlg.Click(CRovanDlg::IDC_RELAY1 + cycle % 4);
    tick();  // receive
    tick();  // send
    // The line's record of written frames is the test's, not the window's.
    if (line.written().size() > 100) {
      writtenFrames += line.written().size();
      line.ClearWritten();
    }
    if (cycle == 1000) heapAfterWarmUp = HeapInUse();
  }
  tick();  // the last answer
  // Counters wrap at 1,000,000; 10,001 requests stay below that.
  EXPECT_EQ(shared.counters.sent, static_cast<uint32_t>(kCycles + 1));
  EXPECT_EQ(shared.counters.received, shared.counters.sent);
  EXPECT_EQ(shared.counters.timeouts, 0u);
  EXPECT_EQ(writtenFrames + line.written().size(), static_cast<size_t>(kCycles + 1));
  EXPECT_NE(dlg.ListGetItemText(CRovanDlg::IDC_VALUES, 0, 2), "- ");
  const size_t heapAtEnd = HeapInUse();
  EXPECT_LE(heapAtEnd, heapAfterWarmUp + kHeapSlack)
      << "heap after 1,000 cycles " << heapAfterWarmUp << " bytes, after " << kCycles << ": " << heapAtEnd;
}

TEST(Soak, ThousandSettingsReadSequencesKeepCountersExactAndHeapFlat) {
  sim::SimLine line;
  SharedState shared;
  shared.port.line = &line;
  shared.engine.SetClock([&line] { return line.clock().nowMs; });
  ASSERT_TRUE(OpenPort(shared.port, 0, 9600, 0).ok);
  Boxes boxes;
  SetDlg dlg(shared, 1, 3, 0);
  dlg.Create();  // starts the first read sequence

  auto sequence = [&] {
    for (int step = 0; step < 3; ++step) {
      line.clock().Advance(300);
      dlg.Timer(SetDlg::kReadTimer);
      QCoreApplication::sendPostedEvents();
    }
  };
  sequence();
  size_t heapAfterWarmUp = 0;
  constexpr int kSequences = 1000;
  for (int i = 1; i <= kSequences; ++i) {
    // The relay selection changes what the end of each sequence fills in.
    dlg.SelectByUser(SetDlg::kRelayList, i % 8);
    dlg.Click(SetDlg::kReadButton);
    sequence();
    line.ClearWritten();
    ASSERT_FALSE(dlg.IsTimerRunning(SetDlg::kReadTimer)) << "sequence " << i;
    ASSERT_EQ(dlg.statusText().substr(dlg.statusText().size() - std::string("完成").size()), "完成")
        << "sequence " << i;
    if (i == 100) heapAfterWarmUp = HeapInUse();
  }
  const uint32_t reads = 3 * (kSequences + 1);
  EXPECT_EQ(shared.counters.sent, reads);
  EXPECT_EQ(shared.counters.received, reads);
  EXPECT_EQ(shared.counters.timeouts, 0u);
  EXPECT_TRUE(boxes.texts.empty());
  const size_t heapAtEnd = HeapInUse();
  EXPECT_LE(heapAtEnd, heapAfterWarmUp + kHeapSlack)
      << "heap after 100 sequences " << heapAfterWarmUp << " bytes, after " << kSequences << ": " << heapAtEnd;
}

}  // namespace
}  // namespace vx340::testing
