/*
 * Queues requests and runs them on the engine one at a time, with current_ marking the one on the
 * line. Submit queues and Dispatch picks the next; the engine's callback leads to Finish, which
 * stores the result, runs the caller's callback and dispatches again. Callbacks may call back into
 * the owner, so queue_ and current_ are updated before a callback runs. Transact goes past the
 * queue and blocks until its request ends.
 */
#include "link/line_owner.h"

#include <algorithm>

namespace vx340 {

LinkOutcome LineReply::outcome() const {
  if (result_.outcome == LinkOutcome::Answered && result_.fault != AnswerFault::None) return LinkOutcome::Rejected;
  return result_.outcome;
}

LineOwner::~LineOwner() {
  // Callers may still hold these replies; they keep the state they had and do not become finished.
  queue_.clear();
  if (current_ != nullptr) engine_.Cancel();
  current_ = nullptr;
}

OpenResult LineOwner::Open(int portIndex, uint32_t baud, int parityIndex) {
  CancelAll();
  return engine_.OpenLine(portIndex, baud, parityIndex);
}

ReplyPtr LineOwner::Submit(LineRequest request) {
  auto reply = std::make_shared<LineReply>();
  reply->request_ = std::move(request.bytes);
  reply->policy_ = request.policy;
  reply->maxBytes_ = request.maxBytes;
  reply->priority_ = request.priority;
  reply->done_ = std::move(request.done);
  reply->order_ = nextOrder_++;
  queue_.push_back(reply);
  Dispatch();
  return reply;
}

bool LineOwner::Send(LineRequest request) {
  auto callback = std::move(request.done);
  auto returned = std::make_shared<bool>(false);
  // Submit can finish the request before it returns. The shared flag is still false then, so the
  // callback stays silent and the return value tells of the failure instead.
  request.done = [callback, returned](const LineReply& reply) {
    if (*returned && callback) callback(reply);
  };
  const ReplyPtr reply = Submit(std::move(request));
  *returned = true;
  return !(reply->finished() && !reply->written());
}

ReplyPtr LineOwner::Transact(LineRequest request, const std::function<bool()>& interrupted) {
  auto reply = std::make_shared<LineReply>();
  reply->request_ = std::move(request.bytes);
  reply->policy_ = request.policy;
  reply->maxBytes_ = request.maxBytes;
  reply->priority_ = request.priority;
  reply->done_ = std::move(request.done);
  reply->order_ = nextOrder_++;
  if (current_ != nullptr || !queue_.empty() || engine_.busy()) {
    Finish(reply, Ended(LinkOutcome::Cancelled, "the line is busy"));
    return reply;
  }
  // Marks the line as taken, so a request submitted from `interrupted` stays queued until Finish
  // dispatches it.
  current_ = reply;
  reply->state_ = LineReply::State::OnTheLine;
  const uint64_t writesBefore = engine_.writes();
  const TransactionResult result = engine_.Transact(reply->request_, reply->policy_, reply->maxBytes_, interrupted);
  reply->written_ = engine_.writes() != writesBefore;
  Finish(reply, result);
  return reply;
}

bool LineOwner::Cancel(const ReplyPtr& reply) {
  const auto it = std::find(queue_.begin(), queue_.end(), reply);
  if (it == queue_.end()) return false;
  // Erased before Finish, whose callback may change the queue and invalidate the iterator.
  queue_.erase(it);
  Finish(reply, Ended(LinkOutcome::Cancelled, "cancelled before it was sent"));
  return true;
}

void LineOwner::CancelAll() {
  std::deque<ReplyPtr> dropped;
  // Swapped out first, so a request submitted by one of the callbacks lands in the new queue and
  // is not cancelled with the old ones.
  dropped.swap(queue_);
  if (current_ != nullptr) {
    ReplyPtr onTheLine = std::move(current_);
    current_ = nullptr;
    engine_.Cancel();
    dropped.push_front(onTheLine);
  }
  for (const ReplyPtr& reply : dropped) Finish(reply, Ended(LinkOutcome::Cancelled, "cancelled"));
}

void LineOwner::Drop() {
  queue_.clear();
  if (current_ != nullptr) engine_.Cancel();
  current_ = nullptr;
}

void LineOwner::Pump() {
  engine_.Pump();
  // Needed even when no request of ours ended: Dispatch may have stopped earlier because the
  // engine was busy with another transaction.
  Dispatch();
}

void LineOwner::Dispatch() {
  // A callback run from here may submit; the loop below takes that in.
  if (dispatching_) return;
  dispatching_ = true;
  while (current_ == nullptr && !queue_.empty()) {
    // Poll 4, poll 5 and command 7 go out as 7, 4, 5.
    const auto next = std::min_element(queue_.begin(), queue_.end(), [](const ReplyPtr& a, const ReplyPtr& b) {
      return a->priority_ != b->priority_ ? a->priority_ < b->priority_ : a->order_ < b->order_;
    });
    ReplyPtr reply = *next;
    if (engine_.busy()) break;  // someone else's transaction: wait for its end
    queue_.erase(next);
    // Set before Begin, so that Finish recognises the reply and frees the line.
    current_ = reply;
    reply->state_ = LineReply::State::OnTheLine;
    const bool begun = engine_.Begin(reply->request_, reply->policy_, reply->maxBytes_,
                                     [this, reply](const TransactionResult& r) { Finish(reply, r); });
    reply->written_ = begun;
    if (!begun) {
      current_ = nullptr;
      // The nested Dispatch in Finish returns at once, and this loop goes on to the next request;
      // on a closed port it ends the whole queue this way without recursion.
      Finish(reply, Ended(LinkOutcome::PortLost, engine_.portLost() ? "the port was lost" : "the port is not open"));
    }
  }
  dispatching_ = false;
}

TransactionResult LineOwner::Ended(LinkOutcome outcome, const char* detail) const {
  TransactionResult r;
  r.outcome = outcome;
  r.detail = detail;
  r.startMs = r.endMs = engine_.Now();
  if (outcome == LinkOutcome::PortLost) r.lineError = engine_.lostError();
  r.fault = AnswerFault::Nothing;
  return r;
}

void LineOwner::Finish(const ReplyPtr& reply, const TransactionResult& result) {
  if (current_ == reply) current_ = nullptr;
  reply->result_ = result;
  reply->state_ = LineReply::State::Finished;
  // Moved out so that it runs once and whatever it captured is released when this call ends.
  std::function<void(const LineReply&)> done = std::move(reply->done_);
  reply->done_ = nullptr;
  if (done) done(*reply);
  Dispatch();
}

}  // namespace vx340
