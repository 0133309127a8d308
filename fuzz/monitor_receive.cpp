// The monitor's receive step on real widgets (offscreen): each record of the
// input is one answer as a read returns it (empty: silence), optionally with
// relay clicks before the send step. The counters must match what the
// answer was, and the window may show only values an accepted answer held.
// Input records: [flags][length][bytes]; flags bits 0-1 click relay box
// 1-4 (bit 2 set), bit 3 asks for a stop and a new start.
#include <QApplication>
#include <QCoreApplication>
#include <algorithm>
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_line.h"
#include "link/frame.h"
#include "monitor/rovan_dlg.h"

using namespace vx340;

namespace {

struct World {
  fuzz::ScriptedLine line;
  SharedState shared;
  CRovanDlg* dlg = nullptr;
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    world->shared.port.line = &world->line;
    world->shared.engine.SetClock([world] { return world->line.nowMs; });
    world->dlg = new CRovanDlg(world->shared);
    world->dlg->Create();
    return world;
  }();
  return *w;
}

std::vector<std::string> Values(CRovanDlg& d) {
  std::vector<std::string> v;
  for (int row = 0; row < 10; ++row) v.push_back(d.ListGetItemText(CRovanDlg::IDC_VALUES, row, 2));
  return v;
}
std::vector<bool> Boxes(CRovanDlg& d) {
  std::vector<bool> v;
  for (int k = 0; k < 4; ++k) v.push_back(d.GetCheck(CRovanDlg::IDC_RELAY1 + k));
  return v;
}
std::string Shown(int16_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%d ", v);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(*argc, *argv);
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  CRovanDlg& d = *w.dlg;
  if (w.shared.port.isOpen) d.CompleteStop();
  w.line.frames.clear();
  w.line.written.clear();  // the world outlives the input: keep it from growing
  d.Click(CRovanDlg::IDC_START);
  FUZZ_CHECK(w.shared.port.isOpen == 1);
  const unsigned address = d.Address();

  for (const fuzz::Record& rec : fuzz::Records(data, size)) {
    w.line.frames.push_back(rec.bytes);
    const TrafficCounters was = w.shared.counters;
    const PollPhase phase = d.phase();
    const auto valuesWere = Values(d);
    const auto boxesWere = Boxes(d);
    const bool pending = d.cycle().pendingOnMask() != 0 || d.cycle().pendingOffMask() != 0;
    w.line.nowMs += CRovanDlg::kPollPeriodMs;
    d.Timer(CRovanDlg::kPollTimer);  // receive step
    // Whatever its deadline, the transaction has ended a second later: the
    // event loop wakes the engine then.
    w.line.nowMs += 1000;
    w.shared.engine.Pump();
    FUZZ_CHECK(w.line.frames.empty());
    FUZZ_CHECK(!w.shared.engine.busy());

    // Judge only what the receive step reads: a CRC past it is never seen.
    const size_t seen = std::min(rec.bytes.size(), CRovanDlg::kReadMax);
    const std::vector<uint8_t> a(rec.bytes.begin(), rec.bytes.begin() + static_cast<long>(seen));
    const bool silent = a.empty();
    const bool ours = !silent && a[0] == address;
    // Judged against the request it answers, written out here: a write is
    // confirmed only by its own echo, byte for byte; a read only by a read
    // answer of its address, whole with a good CRC (one of the wrong size
    // still counts as the module's answer, but shows nothing).
    const RequestFrame& asked = d.requestFrame();
    const bool askedWrite = asked.bytes[1] == kFunctionWriteSingle;
    const bool echo = ours && askedWrite && a.size() >= 8 && AcceptWriteAnswer(a.data(), a.size(), address) &&
                      std::equal(asked.bytes.begin(), asked.bytes.end(), a.begin());
    const bool read = ours && !askedWrite && a.size() >= 2 && a[1] == kFunctionReadHolding &&
                      AcceptReadAnswer(a.data(), a.size(), address);
    FUZZ_CHECK(w.shared.counters.timeouts - was.timeouts == (silent ? 1u : 0u));
    FUZZ_CHECK(w.shared.counters.received - was.received == ((echo || read) ? 1u : 0u));
    FUZZ_CHECK(w.shared.counters.sent == was.sent);

    const auto values = Values(d);
    // The window shows the cycle's model and nothing else.
    for (size_t row = 0; row < values.size(); ++row) FUZZ_CHECK(values[row] == d.model().values[row]);
    if (silent) {
      for (const auto& v : values) FUZZ_CHECK(v == "- ");
      FUZZ_CHECK(d.phase() == PollPhase::ReadHeader);
    } else if (read && phase == PollPhase::ReadStatus && a[2] == 36) {
      for (int row = 0; row < 9; ++row) {
        FUZZ_CHECK(values[row] == Shown(static_cast<int16_t>(ReadAnswerRegister(a.data(), 1 + row))));
      }
      FUZZ_CHECK(values[9] == Shown(static_cast<int16_t>(ReadAnswerRegister(a.data(), 17))));
      if (!pending) {
        const auto boxes = Boxes(d);
        for (int k = 0; k < 4; ++k) FUZZ_CHECK(boxes[k] == (((a[4] >> k) & 1) != 0));
      } else {
        FUZZ_CHECK(Boxes(d) == boxesWere);
      }
    } else if (phase == PollPhase::ReadStatus) {
      // A status read that brought no values leaves none looking fresh.
      for (const auto& v : values) FUZZ_CHECK(v == "- ");
      if (!echo && !read) FUZZ_CHECK(d.phase() == phase);
    } else {
      // Nothing else changes what the list and the boxes show.
      FUZZ_CHECK(values == valuesWere);
      FUZZ_CHECK(Boxes(d) == boxesWere);
      if (!echo && !read) FUZZ_CHECK(d.phase() == phase);
    }

    if (rec.flags & 0x04) d.Click(CRovanDlg::IDC_RELAY1 + (rec.flags & 0x03));
    if (rec.flags & 0x08) {
      d.Click(CRovanDlg::IDC_START);  // stop ...
      w.line.nowMs += CRovanDlg::kPollPeriodMs;
      d.Timer(CRovanDlg::kPollTimer);  // ... completed
      FUZZ_CHECK(w.shared.port.isOpen == 0);
      d.Click(CRovanDlg::IDC_START);
      continue;
    }
    w.line.nowMs += CRovanDlg::kPollPeriodMs;
    d.Timer(CRovanDlg::kPollTimer);  // send step
    FUZZ_CHECK(w.shared.counters.sent == was.sent + 1);
  }
  // What the widgets posted, delivered as the event loop would between ticks.
  QCoreApplication::sendPostedEvents();
  return 0;
}
