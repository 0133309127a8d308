#pragma once
// "通信记录": every frame on the line, decoded in the module's words, with
// link diagnostics and hints beside it. A separate, non-modal window that
// can stay open beside the monitor and the settings window. No Qt type here.
#include <memory>
#include <string>
#include <vector>

#include "link/engine.h"
#include "module/traffic_log.h"

namespace vx340 {

class TrafficWindow {
 public:
  // Rows the window can show; a filter picks among them.
  enum class Filter { All, Answered, Timeout, BadCrc, Exception, OtherAddress, Rejected, PortLost, Stray, Requests };

  // Attaches its record to `engine` at once; detaches when destroyed.
  explicit TrafficWindow(LinkEngine& engine, size_t capacity = TrafficLog::kDefaultCapacity);
  ~TrafficWindow();
  TrafficWindow(const TrafficWindow&) = delete;
  TrafficWindow& operator=(const TrafficWindow&) = delete;

  // Shows the window (or raises it when it is already shown).
  void Show();
  void Hide();
  bool IsVisible() const;

  void SetPaused(bool paused);
  bool paused() const;
  void Clear();
  void SetFilter(Filter filter);
  // Takes in what the record gained since the last call (the window does
  // this on its own timer; tests call it directly).
  void Refresh();

  // What the table shows now, row by row: time, direction, hex, meaning,
  // outcome, latency.
  int RowCount() const;
  std::vector<std::string> RowTexts(int row) const;
  std::string TimeTip(int row) const;
  std::string DiagnosticsText() const;

  // Writes the rows the filter lets through: CSV when the name ends in
  // ".csv", text otherwise. False (and a reason) when the file cannot be written.
  bool Save(const std::string& path, std::string* error = nullptr) const;

  TrafficLog& log();
  bool SaveScreenshot(const std::string& pngPath);
  void* widget();  // the QWidget, for tools

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx340
