#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/shared_state.h"
#include "record/recorder.h"
#include "trend/trend_data.h"

class QObject;
class QTimer;

namespace vx340 {

class CRovanDlg;
class SetDlg;
class EventLoopWaker;
class FinderWindow;
class LineWindow;
class SerialLine;
class TrafficWindow;
class TrendWindow;

// The application: owns the state both windows share and the serial line,
// runs the monitor window modally, and ends when it closes.
class CRovanApp {
 public:
  // `line` is the serial line the windows talk through (the tty line in the
  // program, a simulated one in tests and tools).
  explicit CRovanApp(std::unique_ptr<SerialLine> line);
  ~CRovanApp();

  // The start. Needs a QApplication. Returns false: the program ends when it returns.
  bool InitInstance();

  // Connects the monitor window's hooks (settings, About, port tips, trend,
  // recording) the way InitInstance does; tools and tests that build the
  // window themselves use it.
  void Wire(CRovanDlg& monitor);

  SharedState& shared() { return shared_; }
  SerialLine& line() { return *line_; }
  // Shows the traffic window, made on first use; it then records until the
  // program ends, shown or not.
  TrafficWindow& ShowTraffic();
  TrafficWindow* traffic() { return traffic_.get(); }
  // Shows the trend window, made on first use. It shows every sample since
  // the program started, whether it was open or not.
  TrendWindow& ShowTrend();
  TrendWindow* trend() { return trend_.get(); }
  // Shows the module finder for `monitor`, made on first use: it starts from
  // the monitor's port, rate and parity, and a chosen module goes into the
  // monitor's lists.
  FinderWindow& ShowFinder(CRovanDlg& monitor);
  FinderWindow* finder() { return finder_.get(); }
  // Shows the line window ("总线监视"), made on first use, at the monitor's
  // port, rate and parity; it refuses to start while the monitor samples or
  // the finder runs, and the monitor refuses while it samples.
  LineWindow& ShowLine(CRovanDlg& monitor);
  // The same with the finder's finds: their addresses at their line.
  LineWindow& ShowLineWith(CRovanDlg& monitor, int portIndex, const std::vector<unsigned>& addresses, uint32_t baud,
                           int parityIndex);
  LineWindow* lineWindow() { return lineWindow_.get(); }
  const TrendData& trendData() const { return trendData_; }

  // Starts recording the monitor's samples to `path`, replacing a file there
  // only when `replace` is set. False, with the reason in recordError(),
  // when the file cannot be made. `io` replaces the system calls (tests).
  bool StartRecording(const std::string& path, bool replace, Recorder::Io io = {});
  void StopRecording();
  bool recording() const { return recorder_ != nullptr; }
  const Recorder* recorder() const { return recorder_.get(); }
  const std::string& recordError() const { return recordError_; }
  // Syncs the recording when its rows are due (a timer calls this once a
  // second; tests call it with the fake clock moved on).
  void SyncRecording();
  // Asks for the file a recording goes to; empty: cancelled. The save
  // dialog by default; tests replace it.
  std::function<std::string()> chooseRecordFile;

  // Runs the settings window; empty: its modal run. Tests drive it instead.
  std::function<int(SetDlg&)> settingsRunner;

  // Every sample of the monitor: into the trend data and the recording.
  void OnSample(const StatusSample& sample);

 private:
  void ToggleRecording();
  void RecordingFailed();

  std::unique_ptr<SerialLine> line_;
  SharedState shared_;
  // Wakes the engine from the event loop; made with the first window.
  std::unique_ptr<EventLoopWaker> waker_;
  std::unique_ptr<TrafficWindow> traffic_;
  TrendData trendData_;
  std::unique_ptr<TrendWindow> trend_;
  std::unique_ptr<FinderWindow> finder_;
  // Ends the finder with its parent window; gone with the application, so
  // a parent that outlives it calls nothing.
  std::unique_ptr<QObject> finderGuard_;
  std::unique_ptr<LineWindow> lineWindow_;
  std::unique_ptr<Recorder> recorder_;
  std::string recordError_;
  std::unique_ptr<QTimer> syncTimer_;
};

}  // namespace vx340
