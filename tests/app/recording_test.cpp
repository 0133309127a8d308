// Recording from the monitor: Ctrl+R asks for a file and records every
// status sample, time-outs as empty rows; Ctrl+R again stops it. A disk that
// fills up mid-run stops the recording with one box while sampling goes on.
#include "record/recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <QShortcut>
#include <cerrno>
#include <filesystem>
#include <string>

#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "message_recorder.h"
#include "monitor/rovan_dlg.h"
#include "sim/sim_line.h"
#include "temp_dir.h"
#include "trend/trend_data.h"

namespace vx340 {
namespace {

// Runs the app and its monitor window on a simulated line, with the clock, the file dialog and the
// poll timer in the test's hands. Member order matters: line refers into app and monitor is built
// from app.shared(), so app has to come before both and is destroyed after them.
class AppRecordingTest : public ::testing::Test {
 protected:
  // The cast holds because the line inside app is the SimLine handed to it in the same initializer
  // list.
  AppRecordingTest() : app(std::make_unique<sim::SimLine>()), line(static_cast<sim::SimLine&>(app.line())) {
    // The engine reads the simulated clock, so its time-outs elapse only as the tests move that
    // clock.
    app.shared().engine.SetClock([this] { return line.clock().nowMs; });
    app.Wire(monitor);
    monitor.listPorts = nullptr;
    monitor.Create();
    // Takes the place of the file dialog. An empty answer counts as cancelled, and asked shows
    // whether the dialog would have come up at all.
    app.chooseRecordFile = [this] {
      ++asked;
      return answer;
    };
  }
  // Moves the clock before each call of the timer handler, so the handler sees a full poll period
  // gone by. While sampling runs undisturbed, two ticks make one status sample: 10 ticks add 5.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      line.clock().Advance(CRovanDlg::kPollPeriodMs);
      monitor.Timer(CRovanDlg::kPollTimer);
    }
  }
  // Replaces the whole fault plan, so false also clears any other fault set before.
  void Silent(bool silent) {
    sim::FaultPlan plan;
    plan.silent = silent;
    line.device().SetFaults(plan);
  }
  // Finds the shortcut by its key and fires its signal directly, which needs no focus or active
  // window. The function returns void because ASSERT_EQ leaves it with a bare return; the calling
  // test then goes on.
  void PressCtrlR() {
    auto shortcuts = dlg::Window(monitor)->findChildren<QShortcut*>();
    shortcuts.removeIf([](QShortcut* s) { return s->key() != QKeySequence("Ctrl+R"); });
    ASSERT_EQ(shortcuts.size(), 1);
    emit shortcuts[0]->activated();
  }
  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value; after a failed
  // read the caller gets whatever was parsed.
  RecordingRead Read(const std::string& path) {
    RecordingRead read;
    std::string error;
    EXPECT_TRUE(ReadRecordingFile(path, read, &error)) << error;
    return read;
  }

  testing::MessageRecorder boxes;
  testing::TempDir dir;
  CRovanApp app;
  sim::SimLine& line;
  CRovanDlg monitor{app.shared()};
  std::string answer;
  int asked = 0;
};

TEST_F(AppRecordingTest, CtrlRRecordsEverySampleUntilPressedAgain) {
  answer = dir.File("run.csv");
  EXPECT_EQ(monitor.RecordItemText(), "开始记录…");
  PressCtrlR();
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(app.recording());
  EXPECT_EQ(monitor.RecordItemText(), "停止记录");
  EXPECT_EQ(monitor.ContextMenuTexts()[2], "停止记录") << "the menu item follows";
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(15);
  Silent(true);
  Ticks(8);
  Silent(false);
  Ticks(12);
  monitor.Click(CRovanDlg::kRecordCommand);  // the menu item does the same
  EXPECT_FALSE(app.recording());
  EXPECT_EQ(monitor.RecordItemText(), "开始记录…");
  EXPECT_EQ(monitor.ContextMenuTexts()[2], "开始记录…");
  EXPECT_EQ(asked, 1) << "stopping asks nothing";

  const RecordingRead read = Read(answer);
  const TrendData& samples = app.trendData();
  // The sizes match because recording was on before the first sample and stopped after the last
  // one so far, so file and plot hold the same run.
  ASSERT_EQ(read.samples.size(), samples.size());
  size_t timeouts = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    const StatusSample s = samples.Sample(i);
    EXPECT_EQ(read.samples[i].outcome, s.outcome);
    EXPECT_EQ(read.samples[i].status.has_value(), s.status.has_value());
    if (s.status) {
      EXPECT_EQ(read.samples[i].status->channels, s.status->channels);
    }
    timeouts += s.outcome == LinkOutcome::Timeout ? 1 : 0;
  }
  // Each time-out the engine counted in this run fell on a status read, so the empty rows add up
  // to the counter; the next check makes sure the silence produced some.
  EXPECT_EQ(timeouts, app.shared().counters.timeouts);
  EXPECT_GE(timeouts, 2u);
  EXPECT_TRUE(boxes.boxes.empty());
  Ticks(10);
  EXPECT_EQ(Read(answer).samples.size(), read.samples.size()) << "nothing after the stop";
}

TEST_F(AppRecordingTest, CancelledFileChoiceStartsNothing) {
  answer.clear();
  PressCtrlR();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(app.recording());
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(AppRecordingTest, FileThatCannotBeMadeSaysWhy) {
  answer = dir.File("gone/run.csv");
  PressCtrlR();
  EXPECT_FALSE(app.recording());
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text.rfind("无法开始记录：", 0), 0u) << boxes.boxes[0].text;
}

TEST_F(AppRecordingTest, RecordOptionRefusesAnExistingFile) {
  // vx340 --record FILE: a file already there is someone's data.
  testing::WriteAll(dir.File("run.csv"), "yesterday\n");
  // With false as second argument a file that exists is refused. Its content is compared
  // afterwards, because opening it with truncation before the check would already have lost it.
  EXPECT_FALSE(app.StartRecording(dir.File("run.csv"), false));
  EXPECT_NE(app.recordError().find("文件已存在"), std::string::npos) << app.recordError();
  EXPECT_EQ(testing::ReadAll(dir.File("run.csv")), "yesterday\n");
}

TEST_F(AppRecordingTest, RecordingStartsWithSampling) {
  ASSERT_TRUE(app.StartRecording(dir.File("run.csv"), false));
  EXPECT_EQ(app.recorder()->rows(), 0u);
  EXPECT_EQ(Read(dir.File("run.csv")).samples.size(), 0u) << "the header alone, on the disk";
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(7);
  // Seven ticks hold the opening reads and two samples, which lie two ticks apart.
  EXPECT_EQ(app.recorder()->rows(), 2u);
  app.StopRecording();
  const RecordingRead read = Read(dir.File("run.csv"));
  ASSERT_EQ(read.samples.size(), 2u);
  EXPECT_EQ(read.samples[0].monoMs, 0u) << "seconds count from the first row";
  EXPECT_EQ(read.samples[1].monoMs, 600u);
}

TEST_F(AppRecordingTest, FullDiskStopsTheRecordingOnceAndSamplingGoesOn) {
  int writes = 0;
  // The first function replaces the write call. The header is write 1 and each row one write more,
  // so rows 1 to 3 are writes 2 to 4 and the fourth row is the first to fail.
  Recorder::Io io{[&writes](int fd, const void* data, size_t size) -> ssize_t {
                    if (++writes > 4) {  // the header and three rows fit
                      // errno is set as the system call would set it, because the box takes its
                      // reason, 磁盘已满, from there.
                      errno = ENOSPC;
                      return -1;
                    }
                    return ::write(fd, data, size);
                  },
                  {}};
  const std::string path = dir.File("run.csv");
  ASSERT_TRUE(app.StartRecording(path, false, io));
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(15);
  EXPECT_FALSE(app.recording());
  EXPECT_EQ(monitor.RecordItemText(), "开始记录…");
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_NE(boxes.boxes[0].text.find("记录已停止"), std::string::npos) << boxes.boxes[0].text;
  EXPECT_NE(boxes.boxes[0].text.find("磁盘已满"), std::string::npos) << boxes.boxes[0].text;
  EXPECT_NE(boxes.boxes[0].text.find("采样继续进行"), std::string::npos) << boxes.boxes[0].text;
  const uint32_t received = app.shared().counters.received;
  const size_t plotted = app.trendData().size();
  Ticks(10);
  EXPECT_GT(app.shared().counters.received, received) << "sampling goes on";
  EXPECT_EQ(app.trendData().size(), plotted + 5) << "and the plot with it";
  EXPECT_EQ(boxes.boxes.size(), 1u) << "one box, not one per sample";
  const RecordingRead read = Read(path);
  EXPECT_EQ(read.samples.size(), 3u);
  // The failed write put no bytes in the file, so the last row is whole.
  EXPECT_FALSE(read.cutRow);
}

// The whole box in the interface language, the recorder's reason too.
TEST_F(AppRecordingTest, FullDiskIsSaidInEnglishInTheEnglishInterface) {
  ASSERT_TRUE(dlg::SetLanguage("en"));
  SetTextLanguage(Language::English);
  int writes = 0;
  Recorder::Io io{[&writes](int fd, const void* data, size_t size) -> ssize_t {
                    if (++writes > 2) {
                      errno = ENOSPC;
                      return -1;
                    }
                    return ::write(fd, data, size);
                  },
                  {}};
  const std::string path = dir.File("run.csv");
  // The result is kept and checked only after the language is back to Chinese: an ASSERT that left
  // the test here would leave English set for the tests that follow.
  const bool started = app.StartRecording(path, false, io);
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(10);
  ASSERT_TRUE(dlg::SetLanguage("zh"));
  SetTextLanguage(Language::Chinese);
  ASSERT_TRUE(started);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text,
            "Recording stopped: writing " + path + " failed (no space left on the disk). Sampling goes on.");
}

// The real box, not the test's handler: it is shown and the poll cycle goes
// on under it, before anyone has pressed 确定.
TEST_F(AppRecordingTest, RecordingFailureIsANoticeThatDoesNotStopSampling) {
  const dlg::MessageBoxHandler recorder = dlg::SetMessageBoxHandler(nullptr);
  // Were the box to wait for a click, this would end its wait (and fail).
  bool waited = false;
  // A waiting box runs an event loop of its own, which is where the timer gets to fire.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&waited] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      waited = true;
      modal->close();
    }
  });
  watchdog.start(2000);
  int writes = 0;
  Recorder::Io io{[&writes](int fd, const void* data, size_t size) -> ssize_t {
                    if (++writes > 1) {  // only the header fits
                      errno = ENOSPC;
                      return -1;
                    }
                    return ::write(fd, data, size);
                  },
                  {}};
  ASSERT_TRUE(app.StartRecording(dir.File("run.csv"), false, io));
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(7);
  EXPECT_FALSE(app.recording());
  QMessageBox* notice = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) notice = box;
  }
  ASSERT_NE(notice, nullptr) << "no notice says the recording stopped";
  EXPECT_NE(notice->text().toStdString().find("采样继续进行"), std::string::npos);
  EXPECT_FALSE(notice->isModal());
  const uint32_t sent = app.shared().counters.sent;
  Ticks(6);
  // Six ticks make three requests, the same pace as without a box.
  EXPECT_EQ(app.shared().counters.sent, sent + 3) << "requests stopped while the notice is up";
  EXPECT_FALSE(waited);
  notice->close();
  dlg::SetMessageBoxHandler(recorder);
}

TEST_F(AppRecordingTest, RowsReachTheDiskWhileNoSamplesCome) {
  int syncs = 0;
  Recorder::Io io{{}, [&syncs](int fd) {
                    ++syncs;
                    return ::fsync(fd);
                  }};
  ASSERT_TRUE(app.StartRecording(dir.File("run.csv"), false, io));
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(5);
  monitor.Click(CRovanDlg::IDC_START);  // stop
  Ticks(1);
  // Taken after the stop has settled, so that only SyncRecording can add to it. Exactly one sync
  // has to follow once kSyncEveryMs has passed without a new row.
  const int before = syncs;
  line.clock().Advance(Recorder::kSyncEveryMs);
  app.SyncRecording();
  EXPECT_EQ(syncs, before + 1);
}

TEST_F(AppRecordingTest, RecordingFolderRemovedMidRunStopsIt) {
  const std::string folder = dir.File("stick");
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(app.StartRecording(folder + "/run.csv", false));
  monitor.Click(CRovanDlg::IDC_START);
  Ticks(7);
  // On Linux an open file can still be written after its name is gone, so no write fails here; the
  // recorder has to notice that the path has vanished.
  std::filesystem::remove_all(folder);
  Ticks(10);
  EXPECT_FALSE(app.recording());
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_NE(boxes.boxes[0].text.find("已被删除"), std::string::npos) << boxes.boxes[0].text;
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace vx340
