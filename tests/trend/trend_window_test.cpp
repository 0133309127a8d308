// The trend window on real widgets (offscreen) beside the monitor sampling
// the simulated module on a fake clock: the series follow the monitor's
// values, silence shows as a gap, a chosen relay's limits are drawn, spans,
// zoom, pause and the cursor work, recordings open in windows of their own,
// and the plot saves as PNG.
#include "trend/trend_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QChartView>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QShortcut>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "message_recorder.h"
#include "monitor/rovan_dlg.h"
#include "record/recorder.h"
#include "record/recording.h"
#include "sim/sim_line.h"
#include "temp_dir.h"

namespace vx340 {
namespace {

// Plot times in these tests are this base plus fake milliseconds, both for live sampling and for
// the recordings written by hand, so expected edges can be given exactly.
constexpr int64_t kWall = 1777858200000;  // the monitor's wall clock at fake time 0

// Members are built in declaration order: the message recorder first, then the app, then the
// reference to its line, then the monitor, which needs the app's shared state. They are destroyed
// in reverse, so the monitor goes before the app it was built from. Reordering them would break
// one or the other.
class TrendWindowTest : public ::testing::Test {
 protected:
  // The app takes the simulated line over, and the fixture keeps only a reference to it. The cast
  // is unchecked and holds because the line passed in is a SimLine. The engine's clock and the
  // monitor's wall clock both read the line's clock, so real time never enters the sample times.
  TrendWindowTest() : app(std::make_unique<sim::SimLine>()), line(static_cast<sim::SimLine&>(app.line())) {
    app.shared().engine.SetClock([this] { return line.clock().nowMs; });
    app.Wire(monitor);
    monitor.listPorts = nullptr;
    monitor.wallClock = [this] { return kWall + static_cast<int64_t>(line.clock().nowMs); };
    monitor.Create();
  }
  // The timer is called by hand after the clock moves on, so tick n of an answering module runs at
  // n * 300 ms. Values come on every second tick, which gives the 600 ms between samples that the
  // tests count on.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      line.clock().Advance(CRovanDlg::kPollPeriodMs);
      monitor.Timer(CRovanDlg::kPollTimer);
    }
  }
  // Each call installs a fresh fault plan, so Silent(false) also clears any other fault set on the
  // device before.
  void Silent(bool silent) {
    sim::FaultPlan plan;
    plan.silent = silent;
    line.device().SetFaults(plan);
  }
  // The monitor's value column, as a number.
  int Shown(int row) const { return std::atoi(monitor.ListGetItemText(CRovanDlg::IDC_VALUES, row, 2).c_str()); }
  // The window is opened only after the ticks, so what it shows was collected without it. Refresh
  // is called by hand to bring the drawing up to date before a test looks at it. The app keeps the
  // window; callers get a reference only.
  TrendWindow& Sampled(int ticks) {
    monitor.Click(CRovanDlg::IDC_START);
    Ticks(ticks);
    TrendWindow& w = app.ShowTrend();
    w.Refresh();
    return w;
  }

  testing::MessageRecorder boxes;
  CRovanApp app;
  sim::SimLine& line;
  CRovanDlg monitor{app.shared()};
};

// Hiding the window before the shortcut fires makes both halves count: the pointer must stay the
// same, and the window must become visible again.
TEST_F(TrendWindowTest, OpensFromTheMenuAndCtrlGOncePerProgram) {
  monitor.Click(CRovanDlg::kTrendCommand);
  ASSERT_NE(app.trend(), nullptr);
  TrendWindow* first = app.trend();
  EXPECT_TRUE(first->IsVisible());
  EXPECT_EQ(first->Title(), "趋势图");
  first->Hide();
  auto shortcuts = dlg::Window(monitor)->findChildren<QShortcut*>();
  // Exactly one shortcut may remain after the filter: with two on the same key in one window, Qt
  // reports the key as ambiguous and does not emit activated.
  shortcuts.removeIf([](QShortcut* s) { return s->key() != QKeySequence("Ctrl+G"); });
  ASSERT_EQ(shortcuts.size(), 1);
  // Emitting the signal directly spares the test a real key press, which would depend on the
  // window being active.
  emit shortcuts[0]->activated();
  EXPECT_EQ(app.trend(), first) << "one trend window per program";
  EXPECT_TRUE(first->IsVisible());
}

// Ticks 5 to 15 in steps of two give six samples and five intervals, hence 5 * 600 ms between the
// first and last point. The newest falls on tick 15, at 4500 ms. Series and monitor rows share one
// index, which is why Shown(s) can be compared directly.
TEST_F(TrendWindowTest, SeriesFollowTheMonitorsValuesFromTheStartOfSampling) {
  // Values come on ticks 5, 7, ..., 15: six samples, before the window opened.
  TrendWindow& w = Sampled(15);
  EXPECT_EQ(w.data().size(), 6u);
  for (int s = 0; s < kTrendSeries; ++s) {
    SCOPED_TRACE(s);
    const auto runs = w.drawn().Runs(s);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 6u);
    EXPECT_EQ(runs[0].back().y, Shown(s)) << "the last point is what the monitor shows";
    EXPECT_EQ(runs[0].back().x - runs[0].front().x, 5 * 600) << "one sample per 600 ms";
  }
  EXPECT_EQ(w.viewEnd(), kWall + 15 * 300) << "following: the newest sample at the right edge";
}

// The gap reaches from the last answered sample to the first one after the silence, so both of its
// ends carry values. That is why the loop below uses strict bounds, and why the cursor reads
// channel values at the gap's start but none at its middle.
TEST_F(TrendWindowTest, SilenceIsAGapNotZeros) {
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(15);
  Silent(true);
  Ticks(12);
  Silent(false);
  Ticks(20);
  TrendWindow& w = app.ShowTrend();
  w.Refresh();
  ASSERT_EQ(w.drawn().gaps.size(), 1u);
  const auto [from, to] = w.drawn().gaps[0];
  for (int s = 0; s < kTrendSeries; ++s) {
    SCOPED_TRACE(s);
    const auto runs = w.drawn().Runs(s);
    ASSERT_EQ(runs.size(), 2u) << "the line stops and starts again";
    EXPECT_EQ(runs[0].back().x, from);
    EXPECT_EQ(runs[1].front().x, to);
  }
  for (size_t i = 0; i < w.data().size(); ++i) {
    const TrendPoint& p = w.data()[i];
    if (p.xMs > from && p.xMs < to) {
      EXPECT_FALSE(p.valid()) << "only time-outs inside the gap";
    }
  }
  w.SetCursor((from + to) / 2);
  EXPECT_NE(w.CursorText().find("无数值（模块未应答）"), std::string::npos) << w.CursorText();
  w.SetCursor(from);
  EXPECT_NE(w.CursorText().find("通道1 "), std::string::npos) << w.CursorText();
}

// Relays are counted from 1, as in the text, and series from 0. Relay 4 watches series 8, shown as
// channel 9, so the series can't be worked out from the relay number.
struct LimitCase {
  int relay;
  int series;
  int upper;
  int lower;
  const char* text;
};

// The fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class TrendLimitTest : public TrendWindowTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TrendLimitTest, ChosenRelaysLimitsAreDrawnOnItsChannel) {
  // The simulator's factory rules, read by the monitor on tick 3.
  TrendWindow& w = Sampled(9);
  const LimitCase& c = GetParam();
  w.SetLimitRelay(c.relay);
  const TrendWindow::Limits limits = w.DrawnLimits();
  ASSERT_TRUE(limits.shown);
  EXPECT_EQ(limits.series, c.series);
  EXPECT_EQ(limits.upper, c.upper);
  EXPECT_EQ(limits.lower, c.lower);
  EXPECT_EQ(w.LimitText(), c.text);
  // The range is compared with inequalities, since the axis may reach beyond the limits to take in
  // the values too.
  const auto range = w.ChannelAxisRange();
  EXPECT_LE(range.first, c.lower);
  EXPECT_GE(range.second, c.upper) << "the axis takes the limits in";
}

INSTANTIATE_TEST_SUITE_P(FactoryRules, TrendLimitTest,
                         ::testing::Values(LimitCase{1, 0, 16000, 8000, "继电器1 关联通道1：上限 16000，下限 8000"},
                                           LimitCase{2, 1, 14000, 6000, "继电器2 关联通道2：上限 14000，下限 6000"},
                                           LimitCase{3, 2, 15000, 9000, "继电器3 关联通道3：上限 15000，下限 9000"},
                                           LimitCase{4, 8, 1000, 0, "继电器4 关联通道9：上限 1000，下限 0"}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           // Names the cases Relay1 to Relay4 instead of the default indexes 0 to
                           // 3, so a failure shows the relay number. The names must be unique and
                           // free of spaces and punctuation.
                           return "Relay" + std::to_string(info.param.relay);
                         });

// The table is indexed from 0, so entry 1 belongs to relay 2. It is edited after the last tick, so
// no later poll can read the module's own rules over these values. The limits are stored the wrong
// way round on purpose, 100 as upper and 500 as lower, to show that the window sorts them.
TEST_F(TrendWindowTest, CounterLimitsGoOnTheCounterAxisAndFollowTheRuleTable) {
  TrendWindow& w = Sampled(9);
  MonitorRuleTable& rules = app.shared().monitorRules;
  rules.ruleWords[1] = 0;  // function 0 on the counter
  rules.upper[1] = 100;
  rules.lower[1] = 500;
  w.SetLimitRelay(2);
  EXPECT_EQ(w.DrawnLimits().series, kCounterSeries);
  EXPECT_EQ(w.DrawnLimits().upper, 500) << "the larger number is the upper limit, as the rule line says";
  EXPECT_EQ(w.DrawnLimits().lower, 100);
  EXPECT_EQ(w.LimitText(), "继电器2 关联计数：上限 500，下限 100");
  EXPECT_LE(w.CounterAxisRange().first, 100);
  EXPECT_GE(w.CounterAxisRange().second, 500);
  // The monitor reads the rules again (after a time-out, say): the lines follow.
  rules.ruleWords[1] = 65535;
  // The relay is not chosen again here: Refresh alone must pick up the changed rule. Relay 2 stays
  // selected with a text but no lines, unlike relay 0, which means no choice and gives an empty
  // text.
  w.Refresh();
  EXPECT_FALSE(w.DrawnLimits().shown);
  EXPECT_EQ(w.LimitText(), "继电器2：保留，没有限值");
  w.SetLimitRelay(0);
  EXPECT_EQ(w.LimitText(), "");
}

// Only three minutes exist, so the ten-minute and hour views begin well before the oldest sample.
// They keep their full width instead of shrinking to the data; only All starts at the first
// sample.
TEST_F(TrendWindowTest, SpansShowTheLastMinuteTenMinutesHourOrAll) {
  TrendWindow& w = Sampled(600);  // three minutes
  const int64_t newest = w.data().back().xMs;
  const int64_t oldest = w.data()[0].xMs;
  struct {
    TrendWindow::Span span;
    int64_t start;
  } cases[] = {{TrendWindow::Span::Minute, newest - 60'000},
               {TrendWindow::Span::TenMinutes, newest - 600'000},
               {TrendWindow::Span::Hour, newest - 3'600'000},
               {TrendWindow::Span::All, oldest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(TrendWindow::SpanMs(c.span));
    w.SetSpan(c.span);
    EXPECT_TRUE(w.following());
    EXPECT_EQ(w.viewEnd(), newest);
    EXPECT_EQ(w.viewStart(), c.start);
  }
  // 60,000 ms at 600 ms a sample is 100 intervals, so 101 samples with both ends counted. A
  // neighbour before the range makes 102, still within the tolerance.
  w.SetSpan(TrendWindow::Span::Minute);
  EXPECT_NEAR(static_cast<double>(w.drawn().samples), 100, 2) << "a minute of samples, and one on each side";
}

TEST_F(TrendWindowTest, ZoomAndPanStopFollowingUntilASpanIsChosen) {
  TrendWindow& w = Sampled(400);
  w.SetSpan(TrendWindow::Span::Minute);
  const int64_t end = w.viewEnd();
  // The anchor is the middle of the one-minute view and keeps its place while the width halves:
  // from end - 60,000..end to end - 45,000..end - 15,000. The pan then moves the start to end -
  // 55,000.
  w.ZoomTime(0.5, end - 30'000);
  EXPECT_FALSE(w.following());
  EXPECT_EQ(w.viewEnd() - w.viewStart(), 30'000);
  EXPECT_EQ(w.viewStart(), end - 45'000);
  w.Pan(-10'000);
  EXPECT_EQ(w.viewStart(), end - 55'000);
  const int64_t start = w.viewStart();
  Ticks(20);
  w.Refresh();
  EXPECT_EQ(w.viewStart(), start) << "new samples do not move a zoomed view";
  w.SetSpan(TrendWindow::Span::Minute);
  EXPECT_TRUE(w.following());
  EXPECT_EQ(w.viewEnd(), w.data().back().xMs);
}

TEST_F(TrendWindowTest, PauseHoldsThePlotWhileSamplesAreStillCollected) {
  TrendWindow& w = Sampled(15);
  // With All chosen, every new sample would widen the view and raise the drawn count, so holding
  // both still proves the pause. Twenty ticks add ten samples, and resuming must draw them at
  // once, without a Refresh.
  w.SetSpan(TrendWindow::Span::All);
  w.SetPaused(true);
  const size_t drawn = w.drawn().samples;
  const int64_t end = w.viewEnd();
  Ticks(20);
  w.Refresh();
  EXPECT_EQ(w.drawn().samples, drawn);
  EXPECT_EQ(w.viewEnd(), end);
  EXPECT_EQ(w.data().size(), drawn + 10) << "collected meanwhile";
  w.SetPaused(false);
  EXPECT_EQ(w.drawn().samples, drawn + 10);
  EXPECT_GT(w.viewEnd(), end);
}

TEST_F(TrendWindowTest, CheckBoxesHideSeriesFromThePlotAndTheReadOut) {
  TrendWindow& w = Sampled(15);
  auto* window = static_cast<QWidget*>(w.widget());
  // The box is found by its label and clicked as a user would, which tests the way from box to
  // series. Setting the series by code at the end tests the way back, from series to box.
  QCheckBox* counterBox = nullptr;
  for (QCheckBox* box : window->findChildren<QCheckBox*>()) {
    if (box->text() == QString::fromUtf8("计数")) counterBox = box;
  }
  ASSERT_NE(counterBox, nullptr);
  counterBox->click();
  EXPECT_FALSE(w.seriesVisible(kCounterSeries));
  w.SetCursor(w.data().back().xMs);
  EXPECT_EQ(w.CursorText().find("计数"), std::string::npos) << w.CursorText();
  EXPECT_NE(w.CursorText().find("通道9 "), std::string::npos) << w.CursorText();
  w.SetSeriesVisible(kCounterSeries, true);
  EXPECT_TRUE(counterBox->isChecked());
}

TEST_F(TrendWindowTest, MouseZoomsPansAndPlacesTheCursor) {
  TrendWindow& w = Sampled(200);
  w.SetSpan(TrendWindow::Span::Minute);
  // The size is fixed and pending events are handled first, so the chart is laid out before pixel
  // positions are taken from its viewport.
  static_cast<QWidget*>(w.widget())->resize(1000, 600);
  QApplication::processEvents();
  auto* view = static_cast<QWidget*>(w.widget())->findChild<QChartView*>();
  ASSERT_NE(view, nullptr);
  QWidget* viewport = view->viewport();
  const QPoint middle(viewport->width() / 2, viewport->height() / 2);

  const int64_t width = w.viewEnd() - w.viewStart();
  // An angle delta of 120 is one notch of a usual wheel. It narrows the minute from 60,000 to
  // 48,000 ms, a division by 1.25; the tolerance of 2 ms leaves room for rounding.
  QWheelEvent wheel(middle, viewport->mapToGlobal(middle), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(viewport, &wheel);
  EXPECT_FALSE(w.following());
  EXPECT_NEAR(static_cast<double>(w.viewEnd() - w.viewStart()), width / 1.25, 2.0);

  const int64_t start = w.viewStart();
  QTest::mousePress(viewport, Qt::LeftButton, {}, middle);
  QTest::mouseMove(viewport, middle + QPoint(100, 0));
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, middle + QPoint(100, 0));
  EXPECT_LT(w.viewStart(), start) << "dragging to the right shows earlier samples";

  // A press and release without movement places the cursor, whereas the drag above pans. A double
  // click returns to following.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, middle);
  EXPECT_NE(w.CursorText().find("通道1 "), std::string::npos) << w.CursorText();

  QTest::mouseDClick(viewport, Qt::LeftButton, {}, middle);
  EXPECT_TRUE(w.following());
}

TEST_F(TrendWindowTest, RecordingOpensInAWindowOfItsOwn) {
  testing::TempDir dir;
  const std::string path = dir.File("夜班.csv");
  {
    // The recorder lives in a block of its own so that it is destroyed before the file is opened
    // for reading.
    Recorder r;
    ASSERT_TRUE(r.Open(path, false));
    StatusBlock b;
    for (uint64_t t = 0; t < 60; ++t) {
      b.channels.fill(static_cast<int16_t>(t));
      // One time-out in the middle leaves 30 values before it and 29 after, which gives two runs
      // and one gap while all 60 samples are kept.
      if (t == 30) {
        r.Add(StatusSample{t * 600, kWall + static_cast<int64_t>(t * 600), LinkOutcome::Timeout, std::nullopt});
      } else {
        r.Add(StatusSample{t * 600, kWall + static_cast<int64_t>(t * 600), LinkOutcome::Answered, b});
      }
    }
  }
  TrendWindow& live = app.ShowTrend();
  TrendWindow* opened = live.OpenRecordingWindow(path);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->IsVisible());
  EXPECT_EQ(opened->Title(), "趋势图 - 夜班.csv");
  EXPECT_EQ(opened->data().size(), 60u);
  EXPECT_EQ(opened->span(), TrendWindow::Span::All);
  EXPECT_EQ(opened->viewStart(), kWall);
  EXPECT_EQ(opened->drawn().Runs(0).size(), 2u);
  EXPECT_EQ(opened->drawn().gaps.size(), 1u);
  opened->SetLimitRelay(1);
  EXPECT_EQ(opened->limitRelay(), 0) << "a recording has no rule table";
  EXPECT_TRUE(boxes.boxes.empty());

  testing::WriteAll(dir.File("notes.csv"), "name,value\nx,1\n");
  // A file that is no recording gives a null window and one message. The check just before found
  // no boxes, so the one counted here comes from this call.
  EXPECT_EQ(live.OpenRecordingWindow(dir.File("notes.csv")), nullptr);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text.rfind("打开记录失败：不是记录文件", 0), 0u) << boxes.boxes[0].text;
}

TEST_F(TrendWindowTest, RecordingOfSeveralModulesShowsTheOneChosen) {
  testing::TempDir dir;
  const std::string path = dir.File("line.csv");
  {
    Recorder r;
    ASSERT_TRUE(r.Open(path, false, true));
    StatusBlock b;
    for (uint64_t t = 0; t < 30; ++t) {
      StatusSample s{t * 300, kWall + static_cast<int64_t>(t * 300), LinkOutcome::Answered, b};
      // Every third sample, starting with the first, belongs to address 5: 10 of the 30, leaving
      // 20 for address 1. Address 5 comes first in the file, yet the addresses are listed as 1, 5
      // in the messages and in the choice.
      s.address = t % 3 == 0 ? 5 : 1;
      r.Add(s);
    }
  }
  std::string error;
  auto five = TrendWindow::OpenRecording(path, &error, 5);
  ASSERT_NE(five, nullptr) << error;
  EXPECT_EQ(five->data().size(), 10u);
  EXPECT_EQ(five->Title(), "趋势图 - line.csv，地址 5");

  EXPECT_EQ(TrendWindow::OpenRecording(path, &error), nullptr) << "which module, without a choice?";
  EXPECT_EQ(error, "记录中有多个模块（地址 1, 5），请选择一个");
  EXPECT_EQ(TrendWindow::OpenRecording(path, &error, 9), nullptr);
  EXPECT_EQ(error, "记录中没有地址 9 的模块（有：1, 5）");
  std::vector<unsigned> offered;
  // Address 0 means that none was named, so the callback is asked and its answer decides which
  // samples are loaded. Without a callback the same call fails with an error, as tested above.
  auto one = TrendWindow::OpenRecording(path, &error, 0, [&offered](const std::vector<unsigned>& a) {
    offered = a;
    return 1u;
  });
  ASSERT_NE(one, nullptr) << error;
  EXPECT_EQ(offered, (std::vector<unsigned>{1, 5}));
  EXPECT_EQ(one->data().size(), 20u);

  // "打开记录…" offers the choice; cancelled, it opens nothing and says nothing.
  TrendWindow& live = app.ShowTrend();
  // Returning 0 from the callback stands for cancelling: no window, and no message box either,
  // unlike a file that can't be read.
  live.chooseModule = [](const std::vector<unsigned>&) { return 0u; };
  EXPECT_EQ(live.OpenRecordingWindow(path), nullptr);
  EXPECT_TRUE(boxes.boxes.empty());
  live.chooseModule = [](const std::vector<unsigned>&) { return 5u; };
  TrendWindow* opened = live.OpenRecordingWindow(path);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->data().size(), 10u);
}

TEST_F(TrendWindowTest, SavesThePlotAsPngAndTheSamplesAsARecording) {
  TrendWindow& w = Sampled(40);
  testing::TempDir dir;
  ASSERT_TRUE(w.SavePng(dir.File("plot.png")));
  QImage picture(QString::fromStdString(dir.File("plot.png")));
  EXPECT_FALSE(picture.isNull());
  EXPECT_GT(picture.width(), 300);

  std::string error;
  ASSERT_TRUE(w.SaveData(dir.File("data.csv"), &error)) << error;
  RecordingRead read;
  ASSERT_TRUE(ReadRecordingFile(dir.File("data.csv"), read, &error)) << error;
  ASSERT_EQ(read.samples.size(), w.data().size());
  EXPECT_EQ(read.samples.back().status->channels[0], Shown(0));
  // Values on ticks 5 to 39 make 18 samples, so the last lies 17 intervals after the first. The
  // live first sample came at 1500 ms on the fake clock, but the time read back starts at 0.
  EXPECT_EQ(read.samples.back().monoMs, 17u * 600) << "seconds from the first sample";
  EXPECT_FALSE(w.SaveData(dir.File("no/such/dir.csv"), &error));
}

}  // namespace
}  // namespace vx340
