// The traffic window as a person uses it while the monitor samples: real
// mouse clicks, wheel turns and key presses on its widgets (offscreen),
// delivered through the event loop, while a timer keeps running the poll
// cycle on the simulated line, so rows keep arriving through the engine's
// observers as they do in the program.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "message_recorder.h"
#include "monitor/rovan_dlg.h"
#include "sim/sim_line.h"
#include "traffic/traffic_window.h"

namespace vx340 {
namespace {

class TrafficInput : public ::testing::Test {
 protected:
  TrafficInput() : app(std::make_unique<sim::SimLine>()), line(static_cast<sim::SimLine&>(app.line())) {
    app.shared().engine.SetClock([this] { return line.clock().nowMs; });
    app.Wire(monitor);
    monitor.listPorts = nullptr;
    monitor.Create();
    monitor.Click(CRovanDlg::IDC_START);
    // One poll step every 5 ms on the fake clock: a row or so each time.
    QObject::connect(&feeder, &QTimer::timeout, [this] {
      line.clock().Advance(CRovanDlg::kPollPeriodMs);
      monitor.Timer(CRovanDlg::kPollTimer);
    });
    feeder.start(5);
  }
  ~TrafficInput() override { feeder.stop(); }

  // Opens `w` on the screen and finds its widgets.
  void Open(TrafficWindow& w) {
    window = static_cast<QWidget*>(w.widget());
    w.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    for (QPushButton* b : window->findChildren<QPushButton*>()) buttons.push_back(b);
    filter = window->findChild<QComboBox*>();
    table = window->findChild<QTableView*>();
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(table, nullptr);
  }
  QPushButton* Button(const std::string& text) {
    for (QPushButton* b : buttons) {
      if (b->text().toStdString() == text) return b;
    }
    ADD_FAILURE() << "no button " << text;
    return nullptr;
  }
  // Runs the event loop, traffic arriving, until `done` or 5 s.
  template <typename F>
  bool Until(F done) {
    return QTest::qWaitFor(done, 5000);
  }
  uint64_t Newest(TrafficWindow& w) { return w.log().rows().empty() ? 0 : w.log().rows().back().seq; }
  QScrollBar* Bar() { return table->verticalScrollBar(); }
  // Turns the wheel over the table by `notches` (positive: up, to older rows).
  void Wheel(int notches) {
    QWidget* viewport = table->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QCoreApplication::postEvent(viewport, new QWheelEvent(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches),
                                                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
    QApplication::processEvents();
  }
  std::vector<std::string> Shown(TrafficWindow& w, const QModelIndex& index) { return w.RowTexts(index.row()); }
  // The row at the top of the table's view.
  QModelIndex TopRow() { return table->indexAt(QPoint(4, 2)); }
  bool InSight(const QModelIndex& index) { return table->viewport()->rect().intersects(table->visualRect(index)); }

  testing::MessageRecorder boxes;
  CRovanApp app;
  sim::SimLine& line;
  CRovanDlg monitor{app.shared()};
  QTimer feeder;
  QWidget* window = nullptr;
  std::vector<QPushButton*> buttons;
  QComboBox* filter = nullptr;
  QTableView* table = nullptr;
};

// "暂停" freezes the table while the record goes on; "继续" shows what came
// meanwhile; "清除" starts afresh and rows come again.
TEST_F(TrafficInput, PauseResumeAndClearByClicks) {
  TrafficWindow& w = app.ShowTraffic();
  Open(w);
  ASSERT_TRUE(Until([&] { return w.RowCount() >= 10; })) << "rows arrive by themselves";

  QTest::mouseClick(Button("暂停"), Qt::LeftButton);
  EXPECT_TRUE(w.paused());
  const int frozen = w.RowCount();
  const uint64_t atPause = Newest(w);
  ASSERT_TRUE(Until([&] { return Newest(w) >= atPause + 20; }));
  QTest::qWait(300);  // a refresh's delay and more
  EXPECT_EQ(w.RowCount(), frozen);
  EXPECT_EQ(table->model()->rowCount(), frozen);

  QTest::mouseClick(Button("继续"), Qt::LeftButton);
  EXPECT_FALSE(w.paused());
  EXPECT_GE(w.RowCount(), frozen + 20);
  ASSERT_NE(Button("暂停"), nullptr);

  QTest::mouseClick(Button("清除"), Qt::LeftButton);
  EXPECT_EQ(w.RowCount(), 0);
  EXPECT_EQ(table->model()->rowCount(), 0);
  ASSERT_TRUE(Until([&] { return w.RowCount() >= 4; })) << "rows come again after clearing";
  EXPECT_LT(w.RowCount(), frozen + 20);
}

// "筛选" picked with the mouse from its list, then with the keyboard.
TEST_F(TrafficInput, FilterPickedFromItsList) {
  TrafficWindow& w = app.ShowTraffic();
  Open(w);
  ASSERT_TRUE(Until([&] { return w.RowCount() >= 10; }));

  QTest::mouseClick(filter, Qt::LeftButton);
  QAbstractItemView* list = filter->view();
  ASSERT_TRUE(Until([&] { return list->isVisible(); })) << "the list opens";
  // The list lets the release of the click that opened it pass; a person's
  // next click comes later.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  const QModelIndex sent = list->model()->index(filter->findText("发送"), 0);
  ASSERT_TRUE(sent.isValid());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(sent).center());
  EXPECT_EQ(filter->currentText().toStdString(), "发送");
  const int before = w.RowCount();
  ASSERT_TRUE(Until([&] { return w.RowCount() >= before + 5; })) << "requests keep coming under the filter";
  for (int r = 0; r < w.RowCount(); ++r) ASSERT_EQ(w.RowTexts(r)[1], "发送") << r;

  filter->setFocus();
  QTest::keyClick(filter, Qt::Key_Home);
  EXPECT_EQ(filter->currentText().toStdString(), "全部");
  bool both = false;
  ASSERT_TRUE(Until([&] {
    both = w.RowCount() > 1 && w.RowTexts(w.RowCount() - 1)[1] != w.RowTexts(w.RowCount() - 2)[1];
    return both;
  })) << "requests and answers again";
}

// A clicked row stays selected and in sight while rows keep arriving and the
// oldest drop off the record's front.
TEST_F(TrafficInput, SelectedRowStaysPutWhileRowsArrive) {
  TrafficWindow w(app.shared().engine, 300);
  Open(w);
  ASSERT_TRUE(Until([&] { return w.log().dropped() > 0; })) << "the record is full";
  const QModelIndex middle = table->indexAt(table->viewport()->rect().center());
  ASSERT_TRUE(middle.isValid());
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(middle).center());
  const QModelIndexList picked = table->selectionModel()->selectedRows();
  ASSERT_EQ(picked.size(), 1);
  const std::vector<std::string> texts = Shown(w, picked.front());
  const uint64_t dropped = w.log().dropped();
  ASSERT_TRUE(Until([&] { return w.log().dropped() >= dropped + 40; }));
  QTest::qWait(300);
  const QModelIndexList still = table->selectionModel()->selectedRows();
  ASSERT_EQ(still.size(), 1);
  EXPECT_EQ(Shown(w, still.front()), texts) << "the same row, not its old place";
  EXPECT_TRUE(InSight(still.front()));
}

// The wheel scrolls back; the view then stays on what it shows while rows
// arrive and drop off; scrolled to the end it follows new rows again.
TEST_F(TrafficInput, WheelScrollsAndTheViewHoldsStill) {
  TrafficWindow w(app.shared().engine, 300);
  Open(w);
  ASSERT_TRUE(Until([&] { return w.log().dropped() > 0; }));
  QTest::qWait(300);
  ASSERT_EQ(Bar()->value(), Bar()->maximum()) << "following the newest rows";

  Wheel(3);
  ASSERT_LT(Bar()->value(), Bar()->maximum()) << "the wheel scrolled back";
  const std::vector<std::string> top = Shown(w, TopRow());
  const uint64_t dropped = w.log().dropped();
  ASSERT_TRUE(Until([&] { return w.log().dropped() >= dropped + 20; }));
  QTest::qWait(300);
  EXPECT_EQ(Shown(w, TopRow()), top) << "the view holds still";

  for (int i = 0; i < 100 && Bar()->value() < Bar()->maximum(); ++i) Wheel(-3);
  ASSERT_EQ(Bar()->value(), Bar()->maximum());
  const uint64_t newest = Newest(w);
  ASSERT_TRUE(Until([&] { return Newest(w) >= newest + 20; }));
  QTest::qWait(300);
  EXPECT_EQ(Bar()->value(), Bar()->maximum()) << "following again";
  EXPECT_TRUE(InSight(table->model()->index(w.RowCount() - 1, 0))) << "the newest row is in sight";
}

// "保存…" asks for a name without stopping anything: rows keep arriving while
// the dialog is open; the typed name is written.
TEST_F(TrafficInput, SaveAsksForANameWhileTrafficGoesOn) {
  TrafficWindow& w = app.ShowTraffic();
  Open(w);
  ASSERT_TRUE(Until([&] { return w.RowCount() >= 10; }));
  const std::string path = ::testing::TempDir() + "/saved-by-hand.csv";
  std::remove(path.c_str());

  QTest::mouseClick(Button("保存…"), Qt::LeftButton);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(Until([&] {
    dialog = window->findChild<QFileDialog*>();
    return dialog != nullptr && dialog->isVisible();
  }));
  const uint64_t opened = Newest(w);
  ASSERT_TRUE(Until([&] { return Newest(w) >= opened + 20; })) << "the line goes on while the dialog is open";
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(name, QString::fromStdString(path));
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_TRUE(Until([&] { return w.SaveStatus() == "已保存：saved-by-hand.csv"; })) << w.SaveStatus();

  std::ifstream in(path);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "seq,local_time,time_ms,direction,bytes,meaning,outcome,latency_ms");
  size_t rows = 0, statusReads = 0;
  for (std::string row; std::getline(in, row);) {
    ++rows;
    statusReads += row.find(",发送,01 03 00 1F 00 12 ") != std::string::npos;
  }
  EXPECT_GE(rows, static_cast<size_t>(opened)) << "every row up to the save";
  EXPECT_GT(statusReads, 0u);
}

// The window manager's close hides the window; the record goes on, and the
// window opened again shows everything that came meanwhile.
TEST_F(TrafficInput, ClosedByTheWindowManagerAndOpenedAgain) {
  TrafficWindow& w = app.ShowTraffic();
  Open(w);
  ASSERT_TRUE(Until([&] { return w.RowCount() >= 4; }));
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(w.IsVisible());
  const int shown = w.RowCount();
  const uint64_t closed = Newest(w);
  ASSERT_TRUE(Until([&] { return Newest(w) >= closed + 20; })) << "recording goes on";
  QTest::qWait(300);
  EXPECT_EQ(w.RowCount(), shown) << "a closed window takes nothing in";

  EXPECT_EQ(&app.ShowTraffic(), &w);
  EXPECT_TRUE(w.IsVisible());
  EXPECT_EQ(static_cast<uint64_t>(w.RowCount()), w.log().rows().size()) << "all rows, at once";
}

}  // namespace
}  // namespace vx340
