#pragma once
// Waits for a descriptor and a time on the window's event loop, so window
// code can wait for a line without blocking the loop. No Qt type here.
#include <functional>
#include <memory>

namespace vx340::dlg {

class IoWatch {
 public:
  IoWatch();
  ~IoWatch();
  IoWatch(const IoWatch&) = delete;
  IoWatch& operator=(const IoWatch&) = delete;

  // Calls `ready` whenever `fd` has input or has failed; -1 stops watching.
  void WatchFd(int fd, std::function<void()> ready);
  // Calls `due` once, `delayMs` from now, replacing an earlier request; a
  // negative delay cancels.
  void WakeIn(int delayMs, std::function<void()> due);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx340::dlg
