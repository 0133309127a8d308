#pragma once
// The line owner: one per open port, over the link engine. Callers queue
// requests and get one reply each; the owner puts them on the line one at a
// time, a person's command before a poll, and judges every answer by the
// request-aware rule (CheckAnswer), so no caller keeps its own. No Qt: it is
// driven by the engine's Pump() and the engine's clock (a fake one in tests).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link/engine.h"
#include "link/transaction.h"

namespace vx340 {

// Lower runs first; within a priority, first come first served.
enum class RequestPriority : uint8_t {
  Command = 0,  // a person's command (a relay switch, a parameter write)
  Poll = 1,     // the cycle's reads
};

class LineReply {
 public:
  enum class State : uint8_t { Queued, OnTheLine, Finished };

  State state() const { return state_; }
  bool finished() const { return state_ == State::Finished; }
  const std::vector<uint8_t>& request() const { return request_; }
  RequestPriority priority() const { return priority_; }
  // With Finished: the transaction as it ended (the frame rules' outcome,
  // the answer bytes, times, detail).
  const TransactionResult& result() const { return result_; }
  // The outcome by the request-aware rule: a sound frame that does not fit
  // its request (wrong size, not the echo) is Rejected.
  LinkOutcome outcome() const;
  AnswerFault fault() const { return result_.fault; }
  // The answer fits its request: its values may be used.
  bool accepted() const { return finished() && result_.accepted(); }
  // The request went on the line (false: it ended queued or unsent).
  bool written() const { return written_; }

 private:
  friend class LineOwner;
  std::vector<uint8_t> request_;
  TimeoutPolicy policy_;
  size_t maxBytes_ = 256;
  RequestPriority priority_ = RequestPriority::Poll;
  std::function<void(const LineReply&)> done_;
  uint64_t order_ = 0;
  State state_ = State::Queued;
  bool written_ = false;
  TransactionResult result_;
};

using ReplyPtr = std::shared_ptr<LineReply>;

struct LineRequest {
  std::vector<uint8_t> bytes;
  TimeoutPolicy policy;
  size_t maxBytes = 256;
  RequestPriority priority = RequestPriority::Poll;
  // Runs once, when the reply is finished (answered, timed out, lost,
  // cancelled). It may submit or cancel requests.
  std::function<void(const LineReply&)> done;
};

class LineOwner {
 public:
  explicit LineOwner(LinkEngine& engine) : engine_(engine) {}
  // Cancels what is queued or on the line, without running callbacks.
  ~LineOwner();
  LineOwner(const LineOwner&) = delete;
  LineOwner& operator=(const LineOwner&) = delete;

  // The one way to open the line: every queued request and the one on the
  // line end as Cancelled, then the engine opens the port and clears its
  // lost mark (LinkEngine::OpenLine).
  OpenResult Open(int portIndex, uint32_t baud, int parityIndex);

  // Queues a request; on an idle line it goes out at once. While the port
  // is closed or lost the reply ends at once as PortLost, nothing written.
  ReplyPtr Submit(LineRequest request);
  // For step machines that report a send at once: Submit, but false when
  // the request ended unsent on the spot (the port closed or lost); its
  // callback then does not run.
  bool Send(LineRequest request);
  // The blocking driver (the client): runs one request to its end on this
  // thread, waiting on the line (LinkEngine::Transact); `interrupted` is
  // asked after every wait. Only on an idle owner, as its one driver; a busy
  // one ends the request as Cancelled, unsent.
  ReplyPtr Transact(LineRequest request, const std::function<bool()>& interrupted = {});
  // A queued request is dropped: it ends as Cancelled and its callback
  // runs. One already on the line cannot be called back (false): it ends by
  // itself.
  bool Cancel(const ReplyPtr& reply);
  // Stop or close: the queued requests and the one on the line end as
  // Cancelled.
  void CancelAll();
  // A window stopping or going away: the same, without callbacks.
  void Drop();

  // Lets the engine take in what has arrived and act on passed deadlines;
  // a finished request lets the next go out.
  void Pump();

  size_t queued() const { return queue_.size(); }
  bool busy() const { return current_ != nullptr; }
  // Nothing queued, nothing on the line.
  bool idle() const { return current_ == nullptr && queue_.empty(); }
  std::optional<uint64_t> NextDeadline() const { return engine_.NextDeadline(); }
  LinkEngine& engine() { return engine_; }

 private:
  void Dispatch();
  void Finish(const ReplyPtr& reply, const TransactionResult& result);
  TransactionResult Ended(LinkOutcome outcome, const char* detail) const;

  LinkEngine& engine_;
  std::deque<ReplyPtr> queue_;  // in submission order
  ReplyPtr current_;
  uint64_t nextOrder_ = 0;
  bool dispatching_ = false;
};

}  // namespace vx340
