#pragma once
// "趋势图": channels 1 to 9 and the counter over time, with a check box per
// series, pause and follow, time spans, zoom and pan with the mouse, a cursor
// that reads out the values at a time, the limits of a chosen relay, gaps
// where the module did not answer, and saving as PNG. A live window shows the
// samples the application collects; a recording opens in a window of its
// own. No Qt type here.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/shared_state.h"
#include "trend/trend_data.h"

namespace vx340 {

struct RecordingRead;

class TrendWindow {
 public:
  enum class Span { Minute, TenMinutes, Hour, All };

  // A live window over `data`, which the application keeps filling; limits
  // come from `rules` (the monitor's table; null: no limits offered).
  TrendWindow(const TrendData& data, const MonitorRuleTable* rules);
  // A window over a recording read from `name` (shown in the title).
  TrendWindow(const RecordingRead& recording, const std::string& name);
  ~TrendWindow();
  TrendWindow(const TrendWindow&) = delete;
  TrendWindow& operator=(const TrendWindow&) = delete;

  // Reads the recording at `path` into a new window; null, with the reason,
  // when it cannot be read or is not a recording.
  // A recording of several modules shows one: `module` (1 to 247), else
  // the only one, else the one `chooseModule` picks (0 or none: no window,
  // `error` says which the file holds, empty when the choice was cancelled).
  using ModuleChooser = std::function<unsigned(const std::vector<unsigned>& addresses)>;
  static std::unique_ptr<TrendWindow> OpenRecording(const std::string& path, std::string* error, unsigned module = 0,
                                                    const ModuleChooser& chooseModule = {});
  // A small list to pick a module from (a modal choice, on no line); 0: cancelled.
  static unsigned AskModule(const std::vector<unsigned>& addresses);

  // Shows the window (or raises it when it is already shown).
  void Show();
  void Hide();
  bool IsVisible() const;
  std::string Title() const;
  // Another caption (a live window of one module of several).
  void SetTitle(const std::string& title);

  // Takes in the samples added since the last call and redraws when that
  // changes the plot (the window does this on its own timer; tests call it).
  void Refresh();
  // Works out what is drawn now, whatever changed (benchmarks).
  void Redraw();
  // How often the plot was worked out (tests, benchmarks): only when
  // something changed, never by itself.
  int redrawCount() const;

  // "清除": the plot starts afresh from the next sample; the samples before
  // are neither drawn nor saved by this window (a recording keeps them).
  void Clear();

  void SetSeriesVisible(int series, bool visible);
  bool seriesVisible(int series) const;
  // Paused: the plot stops where it was; samples are still collected.
  void SetPaused(bool paused);
  bool paused() const;
  // Following: the newest sample stays at the right edge.
  void SetFollow(bool follow);
  bool following() const;
  // A span shows the last minute, 10 minutes, hour or everything, following.
  void SetSpan(Span span);
  Span span() const;
  // The relay (1 to 4) whose limits are drawn; 0: none.
  void SetLimitRelay(int relay);
  int limitRelay() const;

  // The time range shown, in ms since 1970 (plot time).
  int64_t viewStart() const;
  int64_t viewEnd() const;
  // What the mouse does: a range of its own (stops following), zoom by
  // `factor` (< 1: in) around a time, pan by a time.
  void SetView(int64_t start, int64_t end);
  void ZoomTime(double factor, int64_t aroundMs);
  void Pan(int64_t deltaMs);

  // The cursor at a time and its read-out: the time and the values of the
  // shown series there, or that the module did not answer.
  void SetCursor(int64_t ms);
  void ClearCursor();
  std::string CursorText() const;

  // What is drawn now.
  const TrendView& drawn() const;
  struct Limits {
    bool shown = false;
    int series = -1;  // the series they apply to
    int upper = 0;    // the larger limit
    int lower = 0;    // the smaller limit
  };
  Limits DrawnLimits() const;
  // The line under the plot that names the relay, its series and limits.
  std::string LimitText() const;
  // The value ranges of the two axes: µA (left) and the counter (right).
  std::pair<double, double> ChannelAxisRange() const;
  std::pair<double, double> CounterAxisRange() const;

  // The plot as a PNG picture.
  bool SavePng(const std::string& path);
  // Every sample (not only what is drawn) as a recording.
  bool SaveData(const std::string& path, std::string* error);
  // "打开记录…": opens the recording in a window of its own; a file that is
  // not a recording shows why in a message box. Null then.
  TrendWindow* OpenRecordingWindow(const std::string& path);

  const TrendData& data() const;
  // Samples the window holds: those since "清除".
  size_t firstSample() const;

  // Asks for the file a button works on; empty: cancelled. The file
  // dialogs by default; tests replace them.
  enum class FileUse { OpenRecording, SaveData, SavePicture };
  std::function<std::string(FileUse)> chooseFile;
  // Picks the module of a recording of several ("打开记录…"); AskModule by
  // default, tests replace it.
  ModuleChooser chooseModule;
  bool SaveScreenshot(const std::string& pngPath);  // the whole window
  void* widget();                                   // the QWidget, for tools

  // Time spans in ms.
  static int64_t SpanMs(Span span);

 private:
  TrendWindow(std::unique_ptr<TrendData> owned, const TrendData* data, const MonitorRuleTable* rules,
              const std::string& name);
  void Build();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx340
