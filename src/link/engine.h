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
    Stray,     // bytes outside any transaction, or set aside as not ours (late: see below)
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
  // With Answer: the longest silence between its bytes (-1: none came).
  int pauseMs = -1;
  int lineError = 0;
  // The line's settings when it happened (0: not known).
  uint32_t baud = 0;
  int parityIndex = 0;
  int stopBits = 1;
  // With Stray: the bytes are the answer to a request that timed out, come
  // after its time-out (before the next request, or too soon after it to be
  // the next one's answer). latenessMs: from that request's write to their
  // first byte.
  bool late = false;
  int latenessMs = -1;
  // The line is a remote one (its waits grow by a network allowance).
  bool network = false;
  // With Stray: the line's echo of the request (PortState::echo).
  bool echo = false;
  // With Stray and no bytes: frames a transaction set aside beyond those
  // shown one by one (Transaction::kKeptFrames), only counted.
  uint64_t omittedFrames = 0;
  uint64_t omittedBytes = 0;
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

  // Between transactions of the blocking driver: waits on the line for `ms`
  // (less once `interrupted` says so), reading what comes as it comes, so a
  // late answer is read, reported and timed when it arrives.
  void Listen(int ms, const std::function<bool()>& interrupted = {});
  // The last request timed out and its answer may still come.
  bool owesAnswer() const { return owedSinceMs_.has_value(); }
  // When a module known to answer late (a late answer was measured) should
  // have delivered the owed answer: its request's write plus the largest
  // lateness seen and a margin. Writing the next request before then would
  // put that answer inside the next request's wait. None: nothing owed, or
  // no lateness measured yet.
  std::optional<uint64_t> OwedAnswerDueMs() const;
  // The owed request's write.
  std::optional<uint64_t> owedSinceMs() const { return owedSinceMs_; }
  static constexpr int kLateMarginMs = 50;

  // The device hung up or failed; the engine has closed the port. Cleared
  // when the owner has opened it again.
  bool portLost() const { return lost_; }
  int lostError() const { return lostError_; }
  void ClearLost();

  // The one way to open the line: drops any open transaction, opens the
  // port and, when that worked, clears the lost mark, so a window opened on
  // a port that came back never reports it gone.
  OpenResult OpenLine(int portIndex, uint32_t baud, int parityIndex);

  // Requests written, since the engine was made.
  uint64_t writes() const { return writes_; }
  // Auto has heard this open line echo a request: from now on the echo is
  // expected, also where its timing cannot show it (OpenLine forgets it).
  bool lineEchoes() const { return lineEchoes_; }

  // Bytes read while no transaction was open, since the engine was made.
  uint64_t strayBytes() const { return strayBytes_; }

  // Answers that came after their request's time-out and were set aside,
  // never taken for a later request's answer: those that came before the
  // next request was written, and those whose first byte came sooner after
  // the next write than that request and 3.5 characters take on the wire.
  // The latter rule holds only where the line keeps to its rate: not on a
  // network line, nor once an answer has come sooner than the wire allows
  // (a pseudo-terminal with an instant peer; OpenLine forgets that).
  uint64_t lateAnswers() const { return lateAnswers_; }
  // From the late answer's own request's write to its first byte; -1: none.
  int lastLatenessMs() const { return lastLatenessMs_; }
  int maxLatenessMs() const { return maxLatenessMs_; }

 private:
  void MarkLost(int error);
  void Emit(LinkEvent event);
  // `atMs` 0: now.
  void EmitStray(const uint8_t* bytes, size_t n, int latenessMs = -1, uint64_t atMs = 0, bool echo = false);
  void CountLate(uint64_t firstByteMs);
  void ReportSetAside();
  uint32_t CharacterUs(const TimeoutPolicy& policy) const;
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
  uint64_t writes_ = 0;
  bool pumping_ = false;
  // The write of the last request whose answer never came (its time-out),
  // until that answer comes late or another request is answered.
  std::optional<uint64_t> owedSinceMs_;
  std::vector<uint8_t> owedRequest_;
  uint32_t owedBaud_ = 0;
  int owedParity_ = 0;
  bool owedAfterLate_ = false;    // the owed request itself set a late answer aside
  uint64_t writeBegunMs_ = 0;
  uint32_t earliestUs_ = 0;       // of the open transaction's answer; 0: not known
  bool fasterThanWire_ = false;   // an answer came sooner than the line allows
  bool lineEchoes_ = false;       // an echo was heard since the line opened
  bool owedAtBegin_ = false;      // an answer was owed when the open transaction began
  uint64_t lateAnswers_ = 0;
  int lastLatenessMs_ = -1;
  int maxLatenessMs_ = -1;
};

}  // namespace vx340
