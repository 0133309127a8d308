#pragma once
// "总线监视": every module of one line polled at once by the line poller,
// one table row per module. The poller runs on the window's event loop (the
// engine's waker pumps it after the line moved, a timer at its next
// deadline), so the window never waits on the line; the table is redrawn
// from the poller's snapshot at most a few times a second, and only when a
// sample or a health change came. While it samples the window owns the
// port. No Qt type here.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/shared_state.h"
#include "poller/line_poller.h"

namespace vx340 {

class EventLoopWaker;
class TrendWindow;

class LineWindow {
 public:
  // The table is redrawn at most this often.
  static constexpr uint64_t kRefreshEveryMs = 250;
  static constexpr uint32_t kDefaultPeriodMs = 1000;

  // `waker` (may be null) is the engine's event-loop driver: the window is
  // pumped after it pumps the engine. `parentWidget`: a QWidget* or null.
  LineWindow(SharedState& shared, EventLoopWaker* waker, void* parentWidget = nullptr);
  // Stops sampling and gives the port back.
  ~LineWindow();
  LineWindow(const LineWindow&) = delete;
  LineWindow& operator=(const LineWindow&) = delete;

  void Show();
  void Hide();
  bool IsVisible() const;

  // The line the window samples on, as the controls hold it (BaudTable
  // index, parity index); the address list ("1-10,17").
  void SetLine(int portIndex, int baudIndex, int parityIndex);
  void SetAddresses(const std::string& text);
  void SetPeriodMs(uint32_t periodMs);

  // "开始监视": opens the port, starts the poller. False, with a box, when the
  // address list is not valid, the monitor samples or another window has
  // the line, or the port does not open.
  bool Start();
  // "停止": nothing more is sent, the port is closed; the table stays.
  void Stop();
  bool running() const { return poller_ != nullptr && poller_->running(); }

  // What the event loop does: the poller takes in what came and acts on
  // passed times; the table is redrawn when due. Tests call it with the
  // fake clock moved on.
  void Drive();

  // The window's model: the poller's snapshot at the last redraw.
  const std::vector<poller::ModuleModel>& model() const { return model_; }
  const poller::LinePoller* poller() const { return poller_.get(); }
  int redrawCount() const { return redraws_; }
  // What the table, the budget and the cycle lines show.
  int RowCount() const;
  std::vector<std::string> RowTexts(int row) const;
  std::string BudgetLine() const;
  std::string CycleLine() const;
  std::string StatusLine() const;

  // Recording: all modules to one CSV with the address column.
  bool StartRecording(const std::string& path, bool replace);
  void StopRecording();
  bool recording() const;
  uint64_t recordedRows() const;
  // Asks for the recording's file; empty: cancelled. The save dialog by
  // default; tests replace it.
  std::function<std::string()> chooseRecordFile;

  // True while the monitor samples or the finder runs: the window does not
  // take the line then. Set by the application.
  std::function<bool()> monitorSampling;
  std::function<bool()> finderRunning;

  // The trend window of a module (a row activated); made on first use.
  TrendWindow* ShowTrend(unsigned address);
  TrendWindow* trend(unsigned address) const;

  bool SaveScreenshot(const std::string& pngPath);
  void* widget();  // the QWidget, for tools and tests
  void* table();   // the QTableWidget of the modules

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<poller::LinePoller> poller_;
  std::vector<poller::ModuleModel> model_;
  int redraws_ = 0;
};

}  // namespace vx340
