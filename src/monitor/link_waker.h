#pragma once
// The engine's event-loop driver: the line's descriptor and the open
// transaction's next deadline are watched on the window's event loop, and
// either wakes the engine. The windows never wait on the line themselves.
#include <functional>

#include "dialog/io_watch.h"
#include "link/engine.h"

namespace vx340 {

class EventLoopWaker : public LinkWaker {
 public:
  explicit EventLoopWaker(LinkEngine& engine) : engine_(engine) { engine_.SetWaker(this); }
  ~EventLoopWaker() override { engine_.SetWaker(nullptr); }
  EventLoopWaker(const EventLoopWaker&) = delete;
  EventLoopWaker& operator=(const EventLoopWaker&) = delete;

  void Watch(int fd) override { io_.WatchFd(fd, [this] { Pump(); }); }
  void WakeIn(int delayMs) override { io_.WakeIn(delayMs, [this] { Pump(); }); }

  // Runs after every pump: a driver above the line owner (the line poller)
  // acts on the replies that pump ended.
  std::function<void()> afterPump;

 private:
  void Pump() {
    engine_.Pump();
    if (afterPump) afterPump();
  }

  LinkEngine& engine_;
  dlg::IoWatch io_;
};

}  // namespace vx340
