// The trend window's controls used as a person uses them: clicks, keys and
// the wheel on the real widgets (offscreen), through the event loop, while
// the monitor keeps sampling the simulated module from a timer. And the
// window's own cost: left alone it works nothing out again; a new sample
// costs one redraw with each axis set at most once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QValueAxis>
#include <QWheelEvent>
#include <QWidget>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "message_recorder.h"
#include "monitor/rovan_dlg.h"
#include "record/recording.h"
#include "sim/sim_line.h"
#include "special_files.h"
#include "temp_dir.h"
#include "trend/trend_window.h"

namespace vx340 {
namespace {

// The wall time at which the fake clock stands at zero; the fixture adds the fake milliseconds to
// it.
constexpr int64_t kWall = 1777858200000;

QWidget* Widget(TrendWindow& w) { return static_cast<QWidget*>(w.widget()); }

// Finds a child by its exact visible text, or gives null. A button that changes its text can only
// be found by the one it shows now, so tests look it up once and keep the pointer.
template <typename T>
T* Find(TrendWindow& w, const char* text) {
  for (T* child : Widget(w)->findChildren<T*>()) {
    if (child->text() == QString::fromUtf8(text)) return child;
  }
  return nullptr;
}

QChartView* View(TrendWindow& w) { return Widget(w)->findChild<QChartView*>(); }

// Counts the range changes of each value axis.
struct AxisSets {
  explicit AxisSets(TrendWindow& w) {
    for (QAbstractAxis* axis : View(w)->chart()->axes(Qt::Vertical)) {
      auto* value = qobject_cast<QValueAxis*>(axis);
      if (value == nullptr) continue;
      // An axis that does not change still has its entry.
      count[value] = 0;
      connections.push_back(
          QObject::connect(value, &QValueAxis::rangeChanged, [this, value](qreal, qreal) { ++count[value]; }));
    }
  }
  int Most() const {
    int most = 0;
    for (const auto& [axis, n] : count) most = std::max(most, n);
    return most;
  }
  int Total() const {
    int total = 0;
    for (const auto& [axis, n] : count) total += n;
    return total;
  }
  // The connected functions hold a pointer to this object, while the axes live on with the window.
  // Without the disconnect, the next range change would write into a counter that is gone.
  ~AxisSets() {
    for (const auto& c : connections) QObject::disconnect(c);
  }
  // The connections point at this very object, so a copy would count nothing and disconnect the
  // original's.
  AxisSets(const AxisSets&) = delete;
  AxisSets& operator=(const AxisSets&) = delete;
  std::map<QValueAxis*, int> count;
  std::vector<QMetaObject::Connection> connections;
};

// A recording of noisy values over the whole range, as `vx340 --plot`
// shows one: the axes' labels change width between ranges.
RecordingRead NoisyRecording(int samples) {
  RecordingRead r;
  uint32_t seed = 1;
  for (int i = 0; i < samples; ++i) {
    StatusSample s{static_cast<uint64_t>(i) * 600, kWall + i * 600LL, LinkOutcome::Answered, std::nullopt};
    // Samples 199, 399 and so on are time-outs without a status, so the recording has gaps too.
    if (i % 200 == 199) {
      s.outcome = LinkOutcome::Timeout;
    } else {
      StatusBlock b;
      for (auto& c : b.channels) {
        seed = seed * 1103515245u + 12345u;
        // The low eight bits are dropped because they vary least in this kind of generator. The
        // remainder runs from 0 to 20050 and is made signed before the 50 is taken off, which
        // gives -50 to 20000 and fits the 16 bits.
        c = static_cast<int16_t>(static_cast<int>((seed >> 8) % 20051) - 50);
      }
      b.counter = static_cast<int16_t>(i % 30000);
      s.status = b;
    }
    r.samples.push_back(s);
  }
  return r;
}

class TrendControlsTest : public ::testing::Test {
 protected:
  // The line is handed over to the app, and the reference is then taken back from the app. That is
  // why `app` has to be declared before `line`.
  TrendControlsTest() : app(std::make_unique<sim::SimLine>()), line(static_cast<sim::SimLine&>(app.line())) {
    // The engine, the monitor's wall time and the ticks all go by the one fake clock. Monotonic
    // and wall time therefore move together, and how fast the test runs does not change the
    // samples' times.
    app.shared().engine.SetClock([this] { return line.clock().nowMs; });
    app.Wire(monitor);
    monitor.listPorts = nullptr;
    monitor.wallClock = [this] { return kWall + static_cast<int64_t>(line.clock().nowMs); };
    // The hooks above are set first, so whatever the window does while it is created already uses
    // them.
    monitor.Create();
    // The poll cycle on the fake clock: a sample per two ticks, as fast as
    // the event loop runs the feed.
    QObject::connect(&feed, &QTimer::timeout, [this] { Ticks(2); });
    // This is real time: each 5 ms the event loop may run two ticks, however much fake time those
    // stand for.
    feed.setInterval(5);
  }
  // The feed's function uses the monitor and the line, so it is stopped before the members go.
  ~TrendControlsTest() override { feed.stop(); }

  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      // The clock moves before the tick, so the monitor sees a full poll period gone by when its
      // timer is served.
      line.clock().Advance(CRovanDlg::kPollPeriodMs);
      monitor.Timer(CRovanDlg::kPollTimer);
    }
  }
  // Sampling for `ticks`, then the trend window shown at a known size.
  TrendWindow& Open(int ticks) {
    monitor.Click(CRovanDlg::IDC_START);
    // Starting the monitor also starts its own timer. Left running, it would add samples in the
    // quiet stretches where a test counts redraws.
    monitor.KillTimer(CRovanDlg::kPollTimer);  // the feed ticks it
    Ticks(ticks);
    TrendWindow& w = app.ShowTrend();
    Widget(w)->resize(1100, 660);
    // Lets the event loop lay the chart out at the new size; positions worked out from the plot
    // area before that would be wrong.
    QTest::qWait(50);
    return w;
  }
  // Lets samples come in through the event loop for `ms`.
  void Feed(TrendWindow& w, int ms) {
    feed.start();
    QTest::qWait(ms);
    // The feed stops before the refresh, so no sample can come in between and tests may compare
    // the view's end with the newest stored sample.
    feed.stop();
    w.Refresh();  // the window's 500 ms intake, without waiting for it
  }
  QPoint PlotMiddle(TrendWindow& w) {
    QWidget* viewport = View(w)->viewport();
    return {viewport->width() / 2, viewport->height() / 2};
  }
  // Where on the chart view's viewport the time `ms` is, half-way up.
  QPoint PlotAt(TrendWindow& w, int64_t ms) {
    QChartView* view = View(w);
    const QRectF area = view->chart()->plotArea();
    const double x = area.left() + static_cast<double>(ms - w.viewStart()) /
                                       static_cast<double>(w.viewEnd() - w.viewStart()) * area.width();
    // The plot area is in the chart's coordinates and mouse events are in the viewport's, so the
    // point goes through the scene in between.
    return view->mapFromScene(view->chart()->mapToScene(QPointF(x, area.center().y())));
  }

  // The order of the members matters. The monitor is built from the app's shared part and the feed
  // drives the monitor, so they are made in this order and taken down in reverse.
  testing::MessageRecorder boxes;
  CRovanApp app;
  sim::SimLine& line;
  CRovanDlg monitor{app.shared()};
  QTimer feed;
};

TEST_F(TrendControlsTest, ARecordingLeftOpenIsNotWorkedOutAgain) {
  // Before, every redraw set each axis twice and the layout that followed
  // queued the next redraw: a core busy for good.
  TrendWindow w(NoisyRecording(6000), "夜班.csv");
  w.Show();
  Widget(w)->resize(1100, 660);
  // Showing and sizing the window cause redraws of their own; they must be over before the count
  // is read.
  QTest::qWait(200);
  const int before = w.redrawCount();
  AxisSets sets(w);
  QTest::qWait(1000);
  EXPECT_EQ(w.redrawCount() - before, 0) << "redraws in a second of nothing happening";
  EXPECT_EQ(sets.Total(), 0);

  // A new size is one more redraw (two at most, when the labels then move
  // the plot area), and quiet again.
  Widget(w)->resize(900, 560);
  // Waits for the resize to arrive first. Otherwise the quiet checked below could be the time
  // before anything had happened.
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.redrawCount() > before; }, 5000));
  QTest::qWait(300);
  EXPECT_LE(w.redrawCount() - before, 3);
  const int resized = w.redrawCount();
  QTest::qWait(500);
  EXPECT_EQ(w.redrawCount(), resized);
}

TEST_F(TrendControlsTest, LiveWindowRedrawsOncePerNewSampleAndNotWhileNoneCome) {
  TrendWindow& w = Open(20);
  // The span box is the first combo box in the window and the limits box the second. value() gives
  // null when there is none, which the next line catches.
  QComboBox* span = Widget(w)->findChildren<QComboBox*>().value(0);
  ASSERT_NE(span, nullptr);
  span->setFocus();
  // An arrow key changes a closed combo box directly, so no list has to be opened. The minute is
  // the entry just above the one chosen at the start.
  QTest::keyClick(span, Qt::Key_Up);  // "1 分钟": every sample moves the plot
  ASSERT_EQ(w.span(), TrendWindow::Span::Minute);
  QTest::qWait(100);

  // No samples (the monitor's timer is the test's): two of the window's own
  // intake ticks and nothing to draw.
  const int idle = w.redrawCount();
  AxisSets sets(w);
  QTest::qWait(1200);
  EXPECT_EQ(w.redrawCount(), idle);
  EXPECT_EQ(sets.Total(), 0);

  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const size_t drawn = w.drawn().samples;
    const int start = w.redrawCount();
    // A fresh counter for each round, since the limit of one change per axis is meant for a single
    // sample.
    AxisSets one(w);
    Ticks(2);  // one sample
    // The window's intake timer takes it in; then nothing more happens.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.redrawCount() > start; }, 5000));
    // Longer than the 500 ms between intake ticks, so at least one more tick passes and a needless
    // second redraw would show in the count.
    QTest::qWait(600);
    EXPECT_EQ(w.redrawCount() - start, 1);
    EXPECT_LE(one.Most(), 1) << "each axis set once at most";
    EXPECT_GE(w.drawn().samples, drawn);
  }
}

TEST_F(TrendControlsTest, PauseBecomesContinueAndBackWhileSamplesComeIn) {
  TrendWindow& w = Open(20);
  // The button is looked up while it still says "pause"; the same button later says "continue",
  // and the pointer serves for both.
  QPushButton* pause = Find<QPushButton>(w, "暂停");
  ASSERT_NE(pause, nullptr);
  QTest::mouseClick(pause, Qt::LeftButton);
  EXPECT_EQ(pause->text(), QString::fromUtf8("继续"));
  EXPECT_TRUE(w.paused());
  const size_t drawn = w.drawn().samples;
  const size_t stored = w.data().size();
  // Feed also calls Refresh, so the pause has to hold against an explicit refresh and not only
  // against the window's timer.
  Feed(w, 100);
  EXPECT_GT(w.data().size(), stored) << "still collected";
  EXPECT_EQ(w.drawn().samples, drawn) << "but not drawn";
  QTest::mouseClick(pause, Qt::LeftButton);
  EXPECT_EQ(pause->text(), QString::fromUtf8("暂停"));
  EXPECT_FALSE(w.paused());
  // No refresh comes between the click and this check: continuing brings the view up to the newest
  // sample by itself.
  EXPECT_EQ(w.viewEnd(), w.data().back().xMs) << "caught up at once";
}

TEST_F(TrendControlsTest, ClearStartsThePlotAfresh) {
  TrendWindow& w = Open(40);
  // Sets a cursor first, so that there is one for the clearing to take away.
  QTest::mouseClick(View(w)->viewport(), Qt::LeftButton, {}, PlotMiddle(w));
  QPushButton* clear = Find<QPushButton>(w, "清除");
  ASSERT_NE(clear, nullptr);
  const size_t before = w.data().size();
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_EQ(w.drawn().samples, 0u);
  EXPECT_EQ(w.CursorText(), "") << "the cursor goes with the samples";
  // The label is found by its whole text, "samples 0, no answer 0", so finding it is the check of
  // both numbers.
  QLabel* count = Find<QLabel>(w, "样本 0，无应答 0");
  EXPECT_NE(count, nullptr) << "the count starts again";
  EXPECT_EQ(w.data().size(), before) << "the store (and a recording) keeps them";

  Feed(w, 100);
  const size_t since = w.data().size() - before;
  ASSERT_GT(since, 0u);
  EXPECT_EQ(w.drawn().samples, since);
  ASSERT_FALSE(w.drawn().points[0].empty());
  // The store keeps the old samples in front of the new ones, so the last old one is at before -
  // 1, and the first point drawn must lie after it.
  EXPECT_GT(w.drawn().points[0].front().x, w.data()[before - 1].xMs) << "nothing from before";

  testing::TempDir dir;
  // Stands in for the file dialog, which would otherwise wait for a person.
  w.chooseFile = [&](TrendWindow::FileUse) { return dir.File("since.csv"); };
  QTest::mouseClick(Find<QPushButton>(w, "保存数据…"), Qt::LeftButton);
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ReadRecordingFile(dir.File("since.csv"), read, &error)) << error;
  // Saving follows the plot and not the store: only the samples since the clearing are written.
  // Their elapsed time starts again at zero.
  EXPECT_EQ(read.samples.size(), since);
  EXPECT_EQ(read.samples[0].monoMs, 0u);
}

TEST_F(TrendControlsTest, SeriesCheckBoxesHideAndShowWhileSampling) {
  TrendWindow& w = Open(20);
  QCheckBox* counter = Find<QCheckBox>(w, "计数");
  QCheckBox* channel3 = Find<QCheckBox>(w, "通道3");
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(channel3, nullptr);
  QTest::mouseClick(counter, Qt::LeftButton);
  channel3->setFocus();
  // The space key toggles the check box that has the focus, so this one is switched by keyboard
  // and the counter's by mouse.
  QTest::keyClick(channel3, Qt::Key_Space);
  EXPECT_FALSE(w.seriesVisible(kCounterSeries));
  // Series are counted from 0, so channel 3 is series 2.
  EXPECT_FALSE(w.seriesVisible(2));
  Feed(w, 50);
  // The place is worked out after the feed, because the new samples have moved the view. One
  // second before the newest sample is still inside the plot.
  QTest::mouseClick(View(w)->viewport(), Qt::LeftButton, {}, PlotAt(w, w.data().back().xMs - 1000));
  const std::string text = w.CursorText();
  EXPECT_EQ(text.find("计数"), std::string::npos) << text;
  // A series that is shown has its name followed by a space in the read-out. Channel 4 is looked
  // for in the same way, so an empty read-out would not pass.
  EXPECT_EQ(text.find("通道3 "), std::string::npos) << text;
  EXPECT_NE(text.find("通道4 "), std::string::npos) << text;
  QTest::mouseClick(counter, Qt::LeftButton);
  EXPECT_TRUE(w.seriesVisible(kCounterSeries));
}

TEST_F(TrendControlsTest, WheelAndBoxZoomAndFollowingComesBackByDoubleClickOrItsBox) {
  TrendWindow& w = Open(200);
  QWidget* viewport = View(w)->viewport();
  const QPoint middle = PlotMiddle(w);
  const int64_t width = w.viewEnd() - w.viewStart();
  // Two notches in and one out leave one notch in. Each is a factor of 1.25, so the view ends up
  // at width / 1.25; the 2 ms allow for rounding to whole milliseconds.
  for (int notches : {1, 1, -1}) {
    // Qt gives a wheel's turn in eighths of a degree, and one notch is 120 of them. The event goes
    // straight to the viewport, where a real one would arrive.
    QWheelEvent wheel(middle, viewport->mapToGlobal(middle), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
  }
  EXPECT_FALSE(w.following());
  EXPECT_NEAR(static_cast<double>(w.viewEnd() - w.viewStart()), width / 1.25, 2.0);
  const int64_t start = w.viewStart();
  Feed(w, 50);
  EXPECT_EQ(w.viewStart(), start) << "a zoomed view stays where it is";
  QCheckBox* follow = Find<QCheckBox>(w, "跟随最新");
  ASSERT_NE(follow, nullptr);
  EXPECT_FALSE(follow->isChecked()) << "the box says it";
  QTest::mouseClick(follow, Qt::LeftButton);
  EXPECT_TRUE(w.following());
  // Ticking the box moves the view to the newest sample at once, without waiting for another
  // sample.
  EXPECT_EQ(w.viewEnd(), w.data().back().xMs);

  // Shift+drag: a box of a fifth of the plot's width.
  const int box = View(w)->chart()->plotArea().width() / 5;
  QTest::mousePress(viewport, Qt::LeftButton, Qt::ShiftModifier, middle);
  QTest::mouseMove(viewport, middle + QPoint(box, 40));
  QTest::mouseRelease(viewport, Qt::LeftButton, Qt::ShiftModifier, middle + QPoint(box, 40));
  EXPECT_FALSE(w.following());
  // The box covers a fifth of the plot's pixels and so a fifth of the time shown. The expected
  // value starts from the first width, so it also needs the follow box to have undone the wheel's
  // zoom. The tolerance covers pixels being whole.
  EXPECT_NEAR(static_cast<double>(w.viewEnd() - w.viewStart()), width / 5.0, width / 100.0);
  Feed(w, 50);
  QTest::mouseDClick(viewport, Qt::LeftButton, {}, middle);
  EXPECT_TRUE(w.following());
  // The double click brings back the chosen span as well as the following; staying at the boxed
  // width would fail here.
  EXPECT_EQ(w.viewEnd() - w.viewStart(), width);
  EXPECT_EQ(w.viewEnd(), w.data().back().xMs);
}

TEST_F(TrendControlsTest, PlacingTheCursorKeepsTheSpanAndTheWindowsWidth) {
  TrendWindow& w = Open(200);
  QWidget* window = Widget(w);
  const int windowWidth = window->width();
  const int64_t span = w.viewEnd() - w.viewStart();
  const int64_t start = w.viewStart();
  const int redraws = w.redrawCount();
  QTest::mouseClick(View(w)->viewport(), Qt::LeftButton, {}, PlotAt(w, w.data().back().xMs - 5000));
  QTest::qWait(100);
  EXPECT_NE(w.CursorText().find("通道1 "), std::string::npos) << w.CursorText();
  EXPECT_EQ(window->width(), windowWidth) << "a long read-out must not widen the window";
  EXPECT_EQ(w.viewEnd() - w.viewStart(), span);
  EXPECT_EQ(w.viewStart(), start);
  EXPECT_EQ(w.redrawCount(), redraws) << "the cursor is drawn, nothing worked out again";
  // Samples keep coming: the span stays, the cursor stays at its time.
  const std::string text = w.CursorText();
  Feed(w, 50);
  EXPECT_EQ(w.viewEnd() - w.viewStart(), span);
  EXPECT_EQ(window->width(), windowWidth);
  EXPECT_EQ(w.CursorText(), text);
}

TEST_F(TrendControlsTest, LimitChoiceByKeyboardDrawsTheRelaysLimits) {
  TrendWindow& w = Open(20);
  QComboBox* limits = Widget(w)->findChildren<QComboBox*>().value(1);
  ASSERT_NE(limits, nullptr);
  // Entry 0 is "none", so an entry's index is the number of its relay, and one step down chooses
  // relay 1.
  ASSERT_EQ(limits->itemText(0), QString::fromUtf8("无"));
  limits->setFocus();
  QTest::keyClick(limits, Qt::Key_Down);
  EXPECT_EQ(w.limitRelay(), 1);
  // The text reads "relay 1, tied to channel 1: upper limit 16000, lower limit 8000".
  EXPECT_EQ(w.LimitText(), "继电器1 关联通道1：上限 16000，下限 8000");
  Feed(w, 50);
  EXPECT_TRUE(w.DrawnLimits().shown);
  QTest::keyClick(limits, Qt::Key_Up);
  EXPECT_EQ(w.limitRelay(), 0);
  // Choosing "none" takes the limits off the plot straight away, with no new sample needed.
  EXPECT_FALSE(w.DrawnLimits().shown);
}

TEST_F(TrendControlsTest, SaveButtonsAskForAFileAndWriteIt) {
  TrendWindow& w = Open(40);
  testing::TempDir dir;
  std::vector<TrendWindow::FileUse> asked;
  std::string answer;
  // The answer is read through a reference at each call, so setting the string decides the next
  // choice. An empty one means the dialog was cancelled.
  w.chooseFile = [&](TrendWindow::FileUse use) {
    asked.push_back(use);
    return answer;
  };
  QPushButton* png = Find<QPushButton>(w, "保存图片…");
  QPushButton* data = Find<QPushButton>(w, "保存数据…");
  ASSERT_NE(png, nullptr);
  ASSERT_NE(data, nullptr);

  QTest::mouseClick(png, Qt::LeftButton);  // cancelled
  QTest::mouseClick(data, Qt::LeftButton);
  // Cancelling is not a failure, so it must not bring up a message.
  EXPECT_TRUE(boxes.boxes.empty());

  Feed(w, 50);
  answer = dir.File("图.png");
  QTest::mouseClick(png, Qt::LeftButton);
  QImage picture(QString::fromStdString(answer));
  // A picture that cannot be loaded has width 0, so this checks that the file exists, can be read
  // and is of a sensible size.
  EXPECT_GT(picture.width(), 300);

  answer = dir.File("数据.csv");
  QTest::mouseClick(data, Qt::LeftButton);
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ReadRecordingFile(answer, read, &error)) << error;
  // Nothing was cleared in this test, so the file holds as many samples as the store.
  EXPECT_EQ(read.samples.size(), w.data().size());

  // The answer still names the CSV just saved, so that is what gets opened. It comes up in a
  // window of its own, which is why the loop goes through the top-level widgets.
  QTest::mouseClick(Find<QPushButton>(w, "打开记录…"), Qt::LeftButton);
  bool opened = false;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    opened = opened || (top->isVisible() && top->windowTitle() == QString::fromUtf8("趋势图 - 数据.csv"));
  }
  EXPECT_TRUE(opened) << "the saved data opens as a recording";

  answer = dir.File("no/such/dir/图.png");
  QTest::mouseClick(png, Qt::LeftButton);
  answer = dir.File("no/such/dir/数据.csv");
  QTest::mouseClick(data, Qt::LeftButton);
  ASSERT_EQ(boxes.boxes.size(), 2u);
  // rfind from position 0 finds the text only at the very start, so this means "begins with".
  EXPECT_EQ(boxes.boxes[0].text.rfind("保存图片失败：", 0), 0u) << boxes.boxes[0].text;
  EXPECT_EQ(boxes.boxes[1].text.rfind("保存数据失败：", 0), 0u) << boxes.boxes[1].text;
  using U = TrendWindow::FileUse;
  // The whole list in order, with the two cancelled questions in front: each click asks exactly
  // once and for its own purpose.
  EXPECT_EQ(asked, (std::vector<U>{U::SavePicture, U::SaveData, U::SavePicture, U::SaveData, U::OpenRecording,
                                   U::SavePicture, U::SaveData}));
}

// "打开记录…" given a FIFO nobody writes to, /dev/zero, a folder or a link
// to one: refused at once with what it is (no wait, no endless read). A
// recording with a damaged row opens without it and says which line it was.
TEST_F(TrendControlsTest, OpenRecordingRefusesSpecialFilesAndSkipsADamagedRow) {
  TrendWindow& w = Open(5);
  testing::TempDir dir;
  std::string answer;
  w.chooseFile = [&](TrendWindow::FileUse) { return answer; };
  // Matched to the special files by index: a device, a pipe, a folder, then links to a device and
  // to a pipe. A change in the order or number of those files has to be followed here.
  const struct {
    const char* zh;
  } words[] = {{"这是一个设备，不是普通文件"}, {"这是一个管道，不是普通文件"}, {"这是一个文件夹"},
               {"这是一个设备，不是普通文件"}, {"这是一个管道，不是普通文件"}};
  const auto files = testing::MakeSpecialFiles(dir.path(), ".csv");
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    // Starts each round without boxes, so the count of one below means this file alone.
    boxes.boxes.clear();
    answer = files[i].path;
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(Find<QPushButton>(w, "打开记录…"), Qt::LeftButton);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "打开记录失败：无法读取 " + files[i].path + "：" + words[i].zh);
  }
  boxes.boxes.clear();
  const std::string row = "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,0,0,answered\n";
  answer = dir.File("damaged.csv");
  testing::WriteAll(answer, RecordingCsvHeader() + "\n" + row + row + "2026-05-04T09:30:01,1\n" + row);
  QTest::mouseClick(Find<QPushButton>(w, "打开记录…"), Qt::LeftButton);
  EXPECT_TRUE(boxes.boxes.empty());
  QLabel* count = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    // The windows of other tests or of this test's own trend may be about, so the right one is
    // picked by the file name in its title.
    if (!top->isVisible() || top->windowTitle() != QString::fromUtf8("趋势图 - damaged.csv")) continue;
    for (QLabel* label : top->findChildren<QLabel*>()) {
      if (label->text().startsWith(QString::fromUtf8("样本 "))) count = label;
    }
  }
  ASSERT_NE(count, nullptr) << "the recording opened";
  EXPECT_EQ(count->text().toStdString(), "样本 3，无应答 0，跳过损坏的行 1");
  // The label gives only the number of skipped rows; which lines they were, and why, is in its
  // tool tip.
  EXPECT_EQ(count->toolTip().toStdString(), "跳过的行：第 4 行（列数少于 17）");
}

TEST_F(TrendControlsTest, CloseRequestClosesAndTheWindowCatchesUpWhenShownAgain) {
  TrendWindow& w = Open(20);
  // close() tells whether the window accepted the request, so a window that refused to close would
  // fail here.
  EXPECT_TRUE(Widget(w)->close());
  EXPECT_FALSE(w.IsVisible());
  const int redraws = w.redrawCount();
  Feed(w, 100);
  // Feed has already asked for a refresh; this wait lets the window's own 500 ms intake time pass
  // as well. Neither may cause a redraw.
  QTest::qWait(600);
  EXPECT_EQ(w.redrawCount(), redraws) << "a closed window takes nothing in";
  monitor.Click(CRovanDlg::kTrendCommand);
  // The command shows the same window again instead of making a new one, so the reference from
  // Open is still the right one.
  EXPECT_EQ(app.trend(), &w);
  EXPECT_TRUE(w.IsVisible());
  EXPECT_EQ(w.viewEnd(), w.data().back().xMs);
}

}  // namespace
}  // namespace vx340
