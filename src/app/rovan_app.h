#pragma once
#include <memory>

#include "module/shared_state.h"

namespace vx340 {

class CRovanDlg;
class EventLoopWaker;
class SerialLine;
class TrafficWindow;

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

  // Connects the monitor window's hooks (settings, About, port tips) the way
  // InitInstance does; tools and tests that build the window themselves use it.
  void Wire(CRovanDlg& monitor);

  SharedState& shared() { return shared_; }
  SerialLine& line() { return *line_; }
  // Shows the traffic window, made on first use; it then records until the
  // program ends, shown or not.
  TrafficWindow& ShowTraffic();
  TrafficWindow* traffic() { return traffic_.get(); }

 private:
  std::unique_ptr<SerialLine> line_;
  SharedState shared_;
  // Wakes the engine from the event loop; made with the first window.
  std::unique_ptr<EventLoopWaker> waker_;
  std::unique_ptr<TrafficWindow> traffic_;
};

}  // namespace vx340
