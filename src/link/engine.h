#pragma once
// The transaction engine: the one place that writes requests to the port and
// collects answers. Windows start a transaction and get its outcome in a
// callback (Begin); the client runs one to its end (Transact). Either way the
// receive side is emptied before the request goes out, so an answer that
// beats the write's return is kept, and bytes that come while no transaction
// is open are read, reported and dropped, never taken for the next answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link/port.h"
#include "link/transaction.h"

namespace vx340 {

// Milliseconds of the monotonic clock.
uint64_t MonotonicMs();

// Something on the line, as observers see it.
struct LinkEvent {
  enum class Kind : uint8_t {
    Request,   // a request written (bytes)
    Answer,    // a transaction ended (bytes: the answer, request: its request)
    Stray,     // bytes outside any transaction, or set aside as not ours
    PortLost,  // the device hung up or failed (lineError)
    PortOpened,  // a lost port opened again
  };
  Kind kind = Kind::Request;
  uint64_t timeMs = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> request;
  LinkOutcome outcome = LinkOutcome::Answered;
  uint8_t exceptionCode = 0;
  int latencyMs = -1;
  int lineError = 0;
  // The line's settings when it happened (0: not known).
  uint32_t baud = 0;
  int parityIndex = 0;
};

class LinkObserver {
 public:
  virtual ~LinkObserver() = default;
  virtual void OnLinkEvent(const LinkEvent& event) = 0;
};

// Where the event-loop driver asks to be woken; it calls LinkEngine::Pump().
class LinkWaker {
 public:
  virtual ~LinkWaker() = default;
  // Pump when `fd` has input or fails; -1 stops watching.
  virtual void Watch(int fd) = 0;
  // Pump once, `delayMs` from now; a negative delay cancels.
  virtual void WakeIn(int delayMs) = 0;
};

class LinkEngine {
 public:
  using Clock = std::function<uint64_t()>;
  using Done = std::function<void(const TransactionResult&)>;

  explicit LinkEngine(PortState& port);
  ~LinkEngine();
  LinkEngine(const LinkEngine&) = delete;
  LinkEngine& operator=(const LinkEngine&) = delete;

  // The clock the deadlines go by (the line's fake clock in tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  uint64_t Now() const { return clock_(); }
  // The event loop that wakes the engine; none: the owner pumps.
  void SetWaker(LinkWaker* waker);
  void Attach(LinkObserver* observer);
  void Detach(LinkObserver* observer);

  // Empties the receive side, writes `request` and returns at once; `done`
  // runs from Pump() when the transaction ends. Returns false, writing
  // nothing, while the port is closed or lost or a transaction is open, and
  // when the write finds the device gone (then portLost() is true).
  bool Begin(const std::vector<uint8_t>& request, const TimeoutPolicy& policy, size_t maxBytes, Done done);
  // Takes in what has arrived and acts on passed deadlines; may end the open
  // transaction and run its callback. Cheap when there is nothing to do.
  void Pump();
  bool busy() const { return tx_ != nullptr; }
  // The open transaction's next deadline.
  std::optional<uint64_t> NextDeadline() const;
  // Drops the open transaction without its callback and stops watching the
  // line (stop, close, before the port is closed).
  void Cancel();

  // Runs one transaction to its end on this thread, waiting on the line.
  // `interrupted` is asked after every wait; true ends it as Cancelled.
  TransactionResult Transact(const std::vector<uint8_t>& request, const TimeoutPolicy& policy, size_t maxBytes = 256,
                             const std::function<bool()>& interrupted = {});

  // The device hung up or failed; the engine has closed the port. Cleared
  // when the owner has opened it again.
  bool portLost() const { return lost_; }
  int lostError() const { return lostError_; }
  void ClearLost();

  // The one way to open the line: drops any open transaction, opens the
  // port and, when that worked, clears the lost mark, so a window opened on
  // a port that came back never reports it gone.
  OpenResult OpenLine(int portIndex, uint32_t baud, int parityIndex);

  // Bytes read while no transaction was open, since the engine was made.
  uint64_t strayBytes() const { return strayBytes_; }

 private:
  void MarkLost(int error);
  void Emit(LinkEvent event);
  void EmitStray(const uint8_t* bytes, size_t n);
  void Finish();
  void Schedule();

  PortState& port_;
  Clock clock_;
  LinkWaker* waker_ = nullptr;
  int watchedFd_ = -1;
  std::vector<LinkObserver*> observers_;
  std::unique_ptr<Transaction> tx_;
  Done done_;
  bool lost_ = false;
  int lostError_ = 0;
  uint64_t strayBytes_ = 0;
  bool pumping_ = false;
};

}  // namespace vx340
