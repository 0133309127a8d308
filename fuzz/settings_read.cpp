// The settings window's read steps and its single-register read on real
// widgets (offscreen), through the transaction engine. Each input is a read
// sequence (three answers) and a register read (one answer), each answer
// given to the request it follows (empty: silence). Counters must match the
// answers, the rule table, the countdown and the data field may show only
// what an accepted answer held, the status must say when the data field was
// not updated, the sequence is complete ("完成" at its end) only when every
// step took its block, and no tick may send more than the next request. The line
// answers each request with the frame scripted after it was written.
// Input records: [flags][length][bytes]; the first three answer the read
// steps, the fourth the register read.
#include <QApplication>
#include <QCoreApplication>
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_line.h"
#include "link/frame.h"
#include "link/port.h"
#include "settings/set_dlg.h"

using namespace vx340;

namespace {

struct World {
  fuzz::ScriptedLine line;
  SharedState shared;
  SetDlg* dlg = nullptr;
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    world->shared.port.line = &world->line;
    world->shared.engine.SetClock([world] { return world->line.nowMs; });
    OpenPort(world->shared.port, 0, 9600, 0);
    world->dlg = new SetDlg(world->shared, 1, 3, 0);
    world->dlg->SetUnlockSource([] { return ParseUnlockSetting(std::string("1")); });
    world->dlg->Create();
    return world;
  }();
  return *w;
}

std::vector<std::string> Table(SetDlg& d) {
  std::vector<std::string> v;
  for (int row = 0; row < 8; ++row) {
    for (int col : {2, 4, 6}) v.push_back(d.ListGetItemText(SetDlg::kRuleTable, row, col));
  }
  return v;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Ticks `timer` every 300 ms of the line's clock while `waiting` holds: one
// tick when the answer is there, more while its time-out runs. No tick sends
// more than one request.
template <typename Waiting>
void TickWhile(World& w, SetDlg& d, int timer, Waiting waiting, int limit = 8) {
  for (int ticks = 0; waiting(); ++ticks) {
    FUZZ_CHECK(ticks < limit);
    FUZZ_CHECK(d.IsTimerRunning(timer));
    const size_t written = w.line.written.size();
    w.line.nowMs += 300;
    d.Timer(timer);
    FUZZ_CHECK(w.line.written.size() <= written + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(*argc, *argv);
  World& w = TheWorld();
  // Let the opening's sequence run out, so every input starts idle.
  TickWhile(w, *w.dlg, SetDlg::kReadTimer, [&] { return w.dlg->busy(); }, 16);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  SetDlg& d = *w.dlg;
  std::vector<fuzz::Record> records = fuzz::Records(data, size);
  records.resize(4);

  FUZZ_CHECK(!d.busy());
  w.line.frames.clear();
  w.line.written.clear();  // the world outlives the input: keep it from growing
  d.Click(SetDlg::kReadButton);
  FUZZ_CHECK(d.busy());
  bool allTaken = true;
  for (int step = 0; step < 3; ++step) {
    const auto& a = records[static_cast<size_t>(step)].bytes;
    // The answer to the request just written.
    w.line.frames.push_back(a);
    const unsigned address = static_cast<unsigned>(d.address());
    const int readStep = d.readStep();
    const TrafficCounters was = w.shared.counters;
    const auto tableWas = Table(d);
    const uint32_t countdownWas = d.countdown();
    TickWhile(w, d, SetDlg::kReadTimer, [&] { return d.busy() && d.readStep() == readStep; });
    // Judge only what the step reads: a CRC past it is never seen.
    const bool accepted = !a.empty() && AcceptReadAnswer(a.data(), std::min(a.size(), SetDlg::kReadMax), address);
    FUZZ_CHECK(w.shared.counters.timeouts - was.timeouts == (a.empty() ? 1u : 0u));
    FUZZ_CHECK(w.shared.counters.received - was.received == (accepted ? 1u : 0u));
    const size_t registers = accepted ? a[2] / 2u : 0;
    // Registers each step uses: 0 and 1; 16 to 28; 82 to 105.
    const size_t used = readStep == 2 ? 2 : readStep == 1 ? 13 : 24;
    allTaken = allTaken && registers >= used;
    // The rule table changes only with an answer that holds all 24 registers.
    const auto table = Table(d);
    if (readStep == 0 && registers >= 24) {
      for (size_t i = 0; i < 24; ++i) {
        FUZZ_CHECK(table[i] == std::to_string(ReadAnswerRegister(a.data(), i)) + " ");
      }
    } else {
      FUZZ_CHECK(table == tableWas);
    }
    // The countdown comes from an answer that holds registers 0 and 1.
    if (readStep == 2 && registers >= 2) {
      FUZZ_CHECK(d.countdown() == ReadAnswerRegister(a.data(), 1));
      FUZZ_CHECK(d.GetDlgItemText(SetDlg::kCountdown) == std::to_string(d.countdown()));
    } else if (readStep == 2) {
      FUZZ_CHECK(d.countdown() == countdownWas);
    }
    if (readStep == 1) FUZZ_CHECK(fuzz::IsValidUtf8(d.modelText()));
    // "完成" only for an answer that was accepted and used.
    if (EndsWith(d.statusText(), "完成")) FUZZ_CHECK(accepted);
  }
  FUZZ_CHECK(!d.busy());
  FUZZ_CHECK(d.reader().complete() == allTaken);
  FUZZ_CHECK(EndsWith(d.statusText(), "完成") == allTaken);
  FUZZ_CHECK(!d.IsTimerRunning(SetDlg::kReadTimer));
  FUZZ_CHECK(w.line.frames.empty());
  FUZZ_CHECK(w.line.written.size() == 3);
  FUZZ_CHECK(fuzz::IsValidUtf8(d.statusText()));

  // The single-register read.
  const auto& a = records[3].bytes;
  const unsigned address = static_cast<unsigned>(d.address());
  const uint32_t dataWas = d.data();
  const TrafficCounters was = w.shared.counters;
  d.Click(SetDlg::kReadRegisterButton);
  FUZZ_CHECK(d.busy());
  w.line.frames.push_back(a);
  TickWhile(w, d, SetDlg::kWriteTimer, [&] { return d.busy(); });
  // The register read takes fewer bytes still.
  const bool accepted = !a.empty() && AcceptReadAnswer(a.data(), std::min(a.size(), SetDlg::kWriteReadMax), address);
  FUZZ_CHECK(w.shared.counters.timeouts - was.timeouts == (a.empty() ? 1u : 0u));
  FUZZ_CHECK(w.shared.counters.received - was.received == (accepted ? 1u : 0u));
  if (accepted && a[2] >= 2) {
    FUZZ_CHECK(d.data() == ReadAnswerRegister(a.data(), 0));
    FUZZ_CHECK(d.GetDlgItemText(SetDlg::kData) == std::to_string(d.data()));
    FUZZ_CHECK(EndsWith(d.statusText(), "完成"));
  } else {
    FUZZ_CHECK(d.data() == dataWas);
    FUZZ_CHECK(EndsWith(d.statusText(), "数据未更新"));
  }
  FUZZ_CHECK(w.line.written.size() == 4);
  FUZZ_CHECK(!d.IsTimerRunning(SetDlg::kWriteTimer));
  FUZZ_CHECK(fuzz::IsValidUtf8(d.statusText()));
  // What the widgets posted, delivered as the event loop would between ticks.
  QCoreApplication::sendPostedEvents();
  return 0;
}
