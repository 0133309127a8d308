/*
 * Turns input on a descriptor and the end of a delay into plain callbacks run from the Qt event
 * loop. A socket notifier reports the first and a single-shot precise timer the second. Both look
 * up their callback in Impl at the moment they fire, so a callback can be exchanged without
 * connecting anything again.
 */
#include "dialog/io_watch.h"

#include <QSocketNotifier>
#include <QTimer>

namespace vx340::dlg {

struct IoWatch::Impl {
  std::unique_ptr<QSocketNotifier> notifier;
  QTimer timer;
  std::function<void()> ready;
  std::function<void()> due;
};

IoWatch::IoWatch() : impl_(std::make_unique<Impl>()) {
  impl_->timer.setSingleShot(true);
  impl_->timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&impl_->timer, &QTimer::timeout, [impl = impl_.get()] {
    if (impl->due) {
      auto due = impl->due;  // the call may replace it
      due();
    }
  });
}

IoWatch::~IoWatch() = default;

void IoWatch::WatchFd(int fd, std::function<void()> ready) {
  // Watching the same descriptor again only swaps the callback and keeps the live notifier.
  if (impl_->notifier != nullptr && static_cast<int>(impl_->notifier->socket()) == fd && fd >= 0) {
    impl_->ready = std::move(ready);
    return;
  }
  impl_->notifier.reset();
  impl_->ready = std::move(ready);
  if (fd < 0) return;
  impl_->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] {
    if (impl->ready) {
      auto ready = impl->ready;
      ready();
    }
  });
}

void IoWatch::WakeIn(int delayMs, std::function<void()> due) {
  if (delayMs < 0) {
    impl_->timer.stop();
    impl_->due = nullptr;
    return;
  }
  impl_->due = std::move(due);
  impl_->timer.start(delayMs);
}

}  // namespace vx340::dlg
