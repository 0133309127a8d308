// The monitor as the program's main window, used as a person uses it: the
// program runs, sampling is started with a click, and the trend and traffic
// windows opened beside it take clicks, keys and close requests while the
// poll cycle goes on. Closing while sampling or recording asks first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>
#include <functional>
#include <string>
#include <vector>

#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "monitor/rovan_dlg.h"
#include "sim/sim_line.h"
#include "temp_dir.h"
#include "finder/finder_window.h"
#include "traffic/traffic_window.h"
#include "trend/trend_window.h"

namespace vx340 {
namespace {

// Input as the window system delivers it, so a window that a modal one
// blocks gets none of it (QTest's widget overloads would bypass that).
void UserClick(QWidget* w) {
  QWidget* top = w->window();
  QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
}
void UserKey(QWidget* top, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  top->activateWindow();
  QApplication::setActiveWindow(top);
  QTest::keyClick(top->windowHandle(), key, modifiers);
}
// The window manager's close button.
void UserClose(QWidget* top) {
  QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(top->windowHandle());
}

QPushButton* ButtonNamed(QWidget* window, const QString& text) {
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// The program's window run with a script of user actions: each step runs
// from the event loop after the previous one, once `wait` ms have passed
// (real time: the window's own timers drive the poll cycle).
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() : app(std::make_unique<sim::SimLine>()), line(static_cast<sim::SimLine&>(app.line())) {
    // The monitor's timers are real; the line's time follows the wall.
    timer.start();
    app.shared().engine.SetClock([this] { return static_cast<uint64_t>(timer.elapsed()); });
    line.clock().nowMs = 0;
    app.chooseRecordFile = [this] { return dir.File("run.csv"); };
    previous = dlg::SetMessageBoxHandler([this](const std::string& text, const std::string&, dlg::MessageKind kind) {
      boxes.push_back({text, kind});
      if (kind == dlg::MessageKind::Question) return answerYes ? dlg::IDYES : dlg::IDNO;
      return dlg::IDOK;
    });
  }
  ~MainWindowTest() override { dlg::SetMessageBoxHandler(previous); }

  struct Box {
    std::string text;
    dlg::MessageKind kind;
  };
  struct Step {
    int waitMs;
    std::function<void()> act;
  };

  // Runs the program (InitInstance) with `steps`; a step that is not reached
  // within `limitMs` fails the test and closes the program.
  void Run(std::vector<Step> steps, int limitMs = 15000) {
    script = std::move(steps);
    next = 0;
    QTimer::singleShot(0, &guard, [this] { Continue(); });
    QTimer::singleShot(limitMs, &guard, [this] {
      if (next < script.size()) ADD_FAILURE() << "the program did not get to step " << next;
      QWidget* w = MonitorWindow();
      answerYes = true;
      if (w != nullptr) w->close();
    });
    app.InitInstance();
  }
  void Continue() {
    if (next >= script.size()) return;
    const Step step = script[next];
    QTimer::singleShot(step.waitMs, &guard, [this, step] {
      ++next;
      step.act();
      Continue();
    });
  }
  static QDialog* MonitorWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QDialog*>(w); d != nullptr && d->isVisible() &&
                                               d->windowTitle() == QString::fromUtf8("VX340 输入输出控制器 V2025.10")) {
        return d;
      }
    }
    return nullptr;
  }
  // A key pressed in the monitor, after a click into it has made it the
  // active window (shortcuts follow the active window).
  static void KeyToMonitor(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QDialog* w = MonitorWindow();
    ASSERT_NE(w, nullptr);
    UserKey(w, key, modifiers);
  }
  // A real click on the monitor's button `id`.
  static void ClickMonitor(int id) {
    QDialog* w = MonitorWindow();
    ASSERT_NE(w, nullptr);
    QWidget* control = nullptr;
    if (id == CRovanDlg::IDC_START) control = ButtonNamed(w, QString::fromUtf8("开始采样"));
    if (id == dlg::IDOK) control = ButtonNamed(w, QString::fromUtf8("关闭此软件"));
    ASSERT_NE(control, nullptr) << "button " << id;
    UserClick(control);
  }
  bool Asked() const {
    for (const Box& b : boxes) {
      if (b.kind == dlg::MessageKind::Question) return true;
    }
    return false;
  }
  uint32_t Sent() { return app.shared().counters.sent; }

  QObject guard;  // ends the script's timers with the test
  QElapsedTimer timer;
  testing::TempDir dir;
  CRovanApp app;
  sim::SimLine& line;
  dlg::MessageBoxHandler previous;
  std::vector<Box> boxes;
  bool answerYes = false;
  std::vector<Step> script;
  size_t next = 0;
};

TEST_F(MainWindowTest, TrendAndTrafficWindowsTakeClicksWhileTheMonitorSamples) {
  QString trendPause, trafficPause;
  int rowsBeforeClear = 0, rowsAfterClear = -1;
  uint32_t sentAtPause = 0;
  bool trendClosed = false, trafficClosed = false, finderModal = true, finderClosed = false;
  Run({
      {50, [] { ClickMonitor(CRovanDlg::IDC_START); }},
      {0, [] { KeyToMonitor(Qt::Key_G, Qt::ControlModifier); }},
      {0, [] { KeyToMonitor(Qt::Key_T, Qt::ControlModifier); }},
      {1300,
       [&] {
         ASSERT_NE(app.trend(), nullptr) << "Ctrl+G opened no trend window";
         auto* w = static_cast<QWidget*>(app.trend()->widget());
         QPushButton* pause = ButtonNamed(w, QString::fromUtf8("暂停"));
         ASSERT_NE(pause, nullptr);
         UserClick(pause);
         trendPause = pause->text();
       }},
      {0,
       [&] {
         ASSERT_NE(app.traffic(), nullptr) << "Ctrl+T opened no traffic window";
         auto* w = static_cast<QWidget*>(app.traffic()->widget());
         rowsBeforeClear = app.traffic()->RowCount();
         QPushButton* clear = ButtonNamed(w, QString::fromUtf8("清除"));
         ASSERT_NE(clear, nullptr);
         UserClick(clear);
         rowsAfterClear = app.traffic()->RowCount();
         QPushButton* pause = ButtonNamed(w, QString::fromUtf8("暂停"));
         ASSERT_NE(pause, nullptr);
         UserClick(pause);
         trafficPause = pause->text();
         sentAtPause = Sent();
       }},
      {1300,
       [&] {
         ASSERT_TRUE(app.trend() != nullptr && app.traffic() != nullptr);
         auto* trend = static_cast<QWidget*>(app.trend()->widget());
         auto* traffic = static_cast<QWidget*>(app.traffic()->widget());
         UserClose(trend);
         trendClosed = !trend->isVisible();
         UserClose(traffic);
         trafficClosed = !traffic->isVisible();
       }},
      {0, [] { KeyToMonitor(Qt::Key_F, Qt::ControlModifier); }},
      {100,
       [&] {
         ASSERT_NE(app.finder(), nullptr) << "Ctrl+F opened no finder";
         auto* finder = static_cast<QWidget*>(app.finder()->widget());
         finderModal = finder->isModal();
         UserClose(finder);
         finderClosed = !finder->isVisible();
       }},
      {0, [&] {
         answerYes = true;
         if (MonitorWindow() != nullptr) UserClose(MonitorWindow());
       }},
  });
  EXPECT_EQ(trendPause, QString::fromUtf8("继续")) << "the trend window's 暂停 took no click";
  EXPECT_GT(rowsBeforeClear, 0);
  EXPECT_EQ(rowsAfterClear, 0) << "the traffic window's 清除 took no click";
  EXPECT_EQ(trafficPause, QString::fromUtf8("继续")) << "the traffic window's 暂停 took no click";
  EXPECT_TRUE(trendClosed);
  EXPECT_TRUE(trafficClosed);
  EXPECT_FALSE(finderModal) << "the finder blocks the monitor";
  EXPECT_TRUE(finderClosed);
  // Sampling went on beside them.
  EXPECT_GT(Sent(), sentAtPause);
  EXPECT_GE(app.shared().counters.received, 2u);
}

TEST_F(MainWindowTest, EscWhileSamplingAsksAndNoKeepsSampling) {
  bool openAfterNo = false;
  uint32_t sentAfterNo = 0;
  Run({
      {50, [] { ClickMonitor(CRovanDlg::IDC_START); }},
      {400, [] { KeyToMonitor(Qt::Key_Escape); }},
      {0,
       [&] {
         openAfterNo = MonitorWindow() != nullptr;
         sentAfterNo = Sent();
       }},
      {1300, [&] {
         EXPECT_GT(Sent(), sentAfterNo) << "sampling stopped after the question";
         answerYes = true;
         KeyToMonitor(Qt::Key_Escape);
       }},
  });
  EXPECT_TRUE(Asked()) << "Esc closed the window without asking";
  EXPECT_TRUE(openAfterNo) << "no to the question closed it anyway";
  EXPECT_EQ(MonitorWindow(), nullptr);
  EXPECT_EQ(app.shared().port.isOpen, 0);
}

TEST_F(MainWindowTest, EnterNeverCloses) {
  bool openAfterEnter = false, openAfterEnterSampling = false;
  Run({
      {50, [] { KeyToMonitor(Qt::Key_Return); }},
      {0, [&] { openAfterEnter = MonitorWindow() != nullptr; }},
      {0, [] { ClickMonitor(CRovanDlg::IDC_START); }},
      // Enter on 关闭此软件 itself, focused as Tab would (Enter on the
      // focused 停止 would rightly stop sampling).
      {300,
       [] {
         QPushButton* close = ButtonNamed(MonitorWindow(), QString::fromUtf8("关闭此软件"));
         ASSERT_NE(close, nullptr);
         close->setFocus(Qt::TabFocusReason);
         KeyToMonitor(Qt::Key_Enter);
       }},
      {0, [&] { openAfterEnterSampling = MonitorWindow() != nullptr; }},
      {0, [&] {
         answerYes = true;
         ClickMonitor(dlg::IDOK);
       }},
  });
  EXPECT_TRUE(openAfterEnter);
  EXPECT_TRUE(openAfterEnterSampling);
  EXPECT_TRUE(Asked()) << "关闭此软件 while sampling did not ask";
  EXPECT_EQ(MonitorWindow(), nullptr);
}

TEST_F(MainWindowTest, IdleWindowClosesWithoutAQuestionAndRecordingAsks) {
  Run({{50, [] { UserClose(MonitorWindow()); }}});
  EXPECT_FALSE(Asked()) << "an idle window asked before closing";
  EXPECT_EQ(MonitorWindow(), nullptr);

  ASSERT_TRUE(app.StartRecording(dir.File("idle.csv"), true));
  boxes.clear();
  answerYes = false;
  bool openAfterNo = false;
  Run({{50, [] { UserClose(MonitorWindow()); }},
       {0, [&] { openAfterNo = MonitorWindow() != nullptr; }},
       {0, [&] {
          answerYes = true;
          UserClose(MonitorWindow());
        }}});
  EXPECT_TRUE(Asked()) << "closing while recording did not ask";
  EXPECT_TRUE(openAfterNo);
  EXPECT_EQ(MonitorWindow(), nullptr);
}

}  // namespace
}  // namespace vx340
