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
  // Rows the window can show; a filter picks among them. The answer filters
  // go by the row's verdict (AnswerVerdict): Answered only lets through
  // answers that carry what was asked; Rejected is an answer refused for a
  // reason its bytes do not show.
  enum class Filter {
    All, Answered, WrongSize, EchoDiffers, Incomplete, OtherFunction, Rejected, Timeout, BadCrc, Exception,
    OtherAddress, PortLost, Stray, Requests,
  };

  // Attaches its record to `engine` at once; detaches when destroyed.
  explicit TrafficWindow(LinkEngine& engine, size_t capacity = TrafficLog::kDefaultCapacity);
  ~TrafficWindow();
  TrafficWindow(const TrafficWindow&) = delete;
  TrafficWindow& operator=(const TrafficWindow&) = delete;

  // Shows the window (or raises it when it is already shown). Closing it
  // (its title bar, the window manager) hides it; the record goes on.
  void Show();
  void Hide();
  bool IsVisible() const;

  void SetPaused(bool paused);
  bool paused() const;
  void Clear();
  void SetFilter(Filter filter);
  // Takes in what the record gained since the last call. The window does
  // this itself a moment after rows arrive while it is shown (never once per
  // frame, and not at all while nothing arrives); tests may call it.
  void Refresh();

  // What the table shows now, row by row: time, direction, hex, meaning,
  // outcome, latency.
  int RowCount() const;
  std::vector<std::string> RowTexts(int row) const;
  std::string TimeTip(int row) const;
  std::string DiagnosticsText() const;

  // Writes the rows the filter lets through, each with its local date and
  // time: CSV when the name ends in ".csv", text otherwise. False (and a
  // reason) when the file cannot be written.
  bool Save(const std::string& path, std::string* error = nullptr) const;
  // What the window last said about saving ("" before the first save).
  std::string SaveStatus() const;

  TrafficLog& log();
  bool SaveScreenshot(const std::string& pngPath);
  void* widget();  // the QWidget, for tools

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx340
