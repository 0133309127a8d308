#pragma once
// The engine's event-loop driver: the line's descriptor and the open
// transaction's next deadline are watched on the window's event loop, and
// either wakes the engine. The windows never wait on the line themselves.
#include "dialog/io_watch.h"
#include "link/engine.h"

namespace vx340 {

class EventLoopWaker : public LinkWaker {
 public:
  explicit EventLoopWaker(LinkEngine& engine) : engine_(engine) { engine_.SetWaker(this); }
  ~EventLoopWaker() override { engine_.SetWaker(nullptr); }
  EventLoopWaker(const EventLoopWaker&) = delete;
  EventLoopWaker& operator=(const EventLoopWaker&) = delete;

  void Watch(int fd) override { io_.WatchFd(fd, [this] { engine_.Pump(); }); }
  void WakeIn(int delayMs) override { io_.WakeIn(delayMs, [this] { engine_.Pump(); }); }

 private:
  LinkEngine& engine_;
  dlg::IoWatch io_;
};

}  // namespace vx340
