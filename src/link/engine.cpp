#include "link/engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vx340 {

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

LinkEngine::LinkEngine(PortState& port) : port_(port), clock_(MonotonicMs) {}

LinkEngine::~LinkEngine() {
  if (waker_ != nullptr) {
    waker_->WakeIn(-1);
    waker_->Watch(-1);
  }
}

void LinkEngine::SetWaker(LinkWaker* waker) {
  // The old waker is silenced before it is replaced. Resetting watchedFd_ makes the next Begin
  // register the descriptor with the new one.
  if (waker_ != nullptr) {
    waker_->WakeIn(-1);
    waker_->Watch(-1);
  }
  waker_ = waker;
  watchedFd_ = -1;
}

void LinkEngine::Attach(LinkObserver* observer) {
  if (observer != nullptr && std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void LinkEngine::Detach(LinkObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void LinkEngine::Emit(LinkEvent event) {
  event.baud = port_.baud;
  event.parityIndex = port_.parityIndex;
  event.stopBits = port_.stopBits;
  event.network = port_.line != nullptr && port_.line->NetworkAllowanceMs().has_value();
  // Observers may detach themselves while being told.
  const std::vector<LinkObserver*> now = observers_;
  for (LinkObserver* o : now) {
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) o->OnLinkEvent(event);
  }
}

void LinkEngine::EmitStray(const uint8_t* bytes, size_t n, int latenessMs, uint64_t atMs, bool echo) {
  if (n == 0 || observers_.empty()) return;
  LinkEvent e;
  e.kind = LinkEvent::Kind::Stray;
  e.timeMs = atMs != 0 ? atMs : Now();
  e.bytes.assign(bytes, bytes + n);
  e.late = latenessMs >= 0;
  e.latenessMs = latenessMs;
  e.echo = echo;
  Emit(std::move(e));
}

void LinkEngine::CountLate(uint64_t firstByteMs) {
  if (!owedSinceMs_) return;
  const uint64_t since = *owedSinceMs_;
  lastLatenessMs_ = static_cast<int>(firstByteMs > since ? firstByteMs - since : 0);
  maxLatenessMs_ = std::max(maxLatenessMs_, lastLatenessMs_);
  ++lateAnswers_;
  // One answer per request: what comes after it is not this one's.
  owedSinceMs_.reset();
}

std::optional<uint64_t> LinkEngine::OwedAnswerDueMs() const {
  if (!owedSinceMs_ || maxLatenessMs_ < 0) return std::nullopt;
  return *owedSinceMs_ + static_cast<uint64_t>(maxLatenessMs_) + kLateMarginMs;
}

uint32_t LinkEngine::CharacterUs(const TimeoutPolicy& policy) const {
  if (policy.characterUs != 0) return policy.characterUs;
  return port_.baud != 0 ? CharacterTimeUs(port_.baud, port_.parityIndex, port_.stopBits) : 0;
}

bool LinkEngine::Begin(const std::vector<uint8_t>& request, const TimeoutPolicy& policy, size_t maxBytes, Done done) {
  if (tx_ != nullptr || lost_ || port_.isOpen != 1 || port_.line == nullptr) return false;
  // Whatever came in before belongs to no request: read it out (and report
  // it) rather than let a purge hide it, then purge what is still buffered.
  Pump();
  if (lost_ || port_.isOpen != 1) return false;
  port_.line->Purge(PurgeSide::Receive);
  ReportSetAside();
  const uint64_t writeBegun = Now();
  const int error = port_.line->Write(request.data(), request.size());
  if (error != 0) {
    MarkLost(error);
    return false;
  }
  ++writes_;
  const std::optional<int> allowance = port_.line->NetworkAllowanceMs();
  TimeoutPolicy effective = allowance ? NetworkPolicy(policy, *allowance) : policy;
  if (!allowance) effective.characterUs = CharacterUs(policy);
  tx_ = std::make_unique<Transaction>(request, effective, maxBytes);
  tx_->Start(Now());
  writeBegunMs_ = writeBegun;
  earliestUs_ = effective.characterUs != 0 ? EarliestAnswerUs(request.size(), effective.characterUs) : 0;
  // The last request's answer may still come: where the wire can tell, it
  // must not pass for this one's. Not right after a request that set a late
  // answer aside and then heard nothing: that may have been its own answer
  // on a line faster than its wire, and drops in a row could go on for ever.
  owedAtBegin_ = owedSinceMs_.has_value();
  if (owedSinceMs_ && earliestUs_ != 0 && !fasterThanWire_ && !owedAfterLate_ && port_.line->KeepsWireTime() &&
      owedBaud_ == port_.baud && owedParity_ == port_.parityIndex) {
    tx_->SetLateBound(writeBegun, earliestUs_, owedRequest_);
  } else if (owedSinceMs_ && allowance && !owedAfterLate_) {
    // A raw network stream: an answer sooner than the network can bring
    // one back is the owed request's.
    if (const std::optional<int> earliest = port_.line->EarliestAnswerMs(); earliest && *earliest > 0) {
      tx_->SetLateBound(writeBegun, static_cast<uint32_t>(*earliest) * 1000, owedRequest_);
    }
  }
  // The line's echo: where the wire keeps its time, bytes that come while
  // the request is still on it, or within the 3.5 characters after it, are
  // the echo (no answer can begin sooner; the echo comes through the
  // adapter a little after the wire); elsewhere a write's echo
  // cannot be told from its answer until the line has shown it echoes.
  const bool wireTimed = earliestUs_ != 0 && !fasterThanWire_ && port_.line->KeepsWireTime();
  EchoMode echo = port_.echo;
  if (echo == EchoMode::Auto && lineEchoes_) echo = EchoMode::On;
  if (echo == EchoMode::Auto && !wireTimed && request.size() >= 2 && request[1] == kFunctionWriteSingle) {
    echo = EchoMode::Off;
  }
  tx_->SetEcho(echo, writeBegun, wireTimed ? earliestUs_ : 0);
  done_ = std::move(done);
  if (!observers_.empty()) {
    LinkEvent e;
    e.kind = LinkEvent::Kind::Request;
    e.timeMs = tx_->result().startMs;
    e.bytes = request;
    Emit(std::move(e));
  }
  if (waker_ != nullptr) {
    const int fd = port_.line->PollFd();
    if (fd != watchedFd_) {
      waker_->Watch(fd);
      watchedFd_ = fd;
    }
  }
  Schedule();
  return true;
}

void LinkEngine::Pump() {
  if (pumping_) return;
  pumping_ = true;
  if (port_.isOpen != 1 || port_.line == nullptr) {
    if (tx_ != nullptr) {
      tx_.reset();
      done_ = nullptr;
    }
    if (waker_ != nullptr && watchedFd_ != -1) {
      waker_->Watch(-1);
      watchedFd_ = -1;
    }
    pumping_ = false;
    return;
  }
  uint8_t buffer[256];
  // Bounded: a line that never stops delivering cannot hold the loop.
  for (int round = 0; round < 64; ++round) {
    const LineRead r = port_.line->ReadAvailable(buffer, sizeof buffer);
    if (r.count > 0) {
      const uint64_t now = Now();
      size_t taken = 0;
      if (tx_ != nullptr && !tx_->done()) taken = tx_->OnBytes(buffer, r.count, now);
      if (taken < r.count) {
        strayBytes_ += r.count - taken;
        // With no request open, the answer of one that timed out is late.
        int lateness = -1;
        if (tx_ == nullptr && owedSinceMs_ && buffer[taken] == owedRequest_[0]) {
          CountLate(now);
          lateness = lastLatenessMs_;
        }
        EmitStray(buffer + taken, r.count - taken, lateness);
      }
    }
    ReportSetAside();
    if (r.lostError != 0) {
      MarkLost(r.lostError);
      break;
    }
    if (r.count < sizeof buffer) break;
  }
  if (tx_ != nullptr) {
    tx_->OnTime(Now());
    if (tx_->done()) Finish();
  }
  Schedule();
  pumping_ = false;
}

void LinkEngine::ReportSetAside() {
  // Answers the line itself kept from the reader (another transaction id,
  // what a purge dropped): reported, and counted late when they are the
  // owed request's.
  for (const auto& frame : port_.line->TakeSetAside()) {
    if (frame.empty()) continue;
    strayBytes_ += frame.size();
    int lateness = -1;
    if (owedSinceMs_ && frame[0] == owedRequest_[0]) {
      CountLate(Now());
      lateness = lastLatenessMs_;
    }
    EmitStray(frame.data(), frame.size(), lateness);
  }
}

void LinkEngine::Finish() {
  std::unique_ptr<Transaction> tx = std::move(tx_);
  Done done = std::move(done_);
  done_ = nullptr;
  const TransactionResult& result = tx->result();
  struct Late {
    Transaction::LateFrame frame;
    int latenessMs;
  };
  std::vector<Late> late;
  for (auto& frame : tx->TakeLate()) {
    int lateness = -1;
    if (owedSinceMs_) {
      CountLate(frame.atMs);
      lateness = lastLatenessMs_;
    }
    late.push_back(Late{std::move(frame), lateness});
  }
  // A line that answers sooner than its wire allows has no timing to go by.
  // Judged only where nothing was owed: an answer taken then is no late one.
  if (!owedAtBegin_ && result.outcome == LinkOutcome::Answered && earliestUs_ != 0 && result.latencyMs >= 0) {
    const uint64_t first = result.startMs + static_cast<uint64_t>(result.latencyMs);
    if (first < writeBegunMs_ || (first - writeBegunMs_ + 1) * 1000 <= earliestUs_) fasterThanWire_ = true;
  }
  if (result.answer.empty() && (result.outcome == LinkOutcome::Timeout || result.outcome == LinkOutcome::OtherAddress)) {
    owedSinceMs_ = result.startMs;
    owedRequest_ = tx->request();
    owedBaud_ = port_.baud;
    owedParity_ = port_.parityIndex;
    owedAfterLate_ = result.lateFrames > 0;
  } else {
    owedSinceMs_.reset();
  }
  if (tx->echoHeard()) lineEchoes_ = true;
  const Transaction::LateFrame echo = tx->TakeEcho();
  if (!observers_.empty()) {
    EmitStray(echo.bytes.data(), echo.bytes.size(), -1, echo.atMs, true);
    for (const Late& l : late) EmitStray(l.frame.bytes.data(), l.frame.bytes.size(), l.latenessMs, l.frame.atMs);
    for (const auto& frame : tx->TakeSkipped()) EmitStray(frame.data(), frame.size());
    if (tx->unkeptFrames() > 0) {
      LinkEvent e;
      e.kind = LinkEvent::Kind::Stray;
      e.timeMs = tx->result().endMs;
      e.omittedFrames = tx->unkeptFrames();
      e.omittedBytes = tx->unkeptBytes();
      Emit(std::move(e));
    }
    const TransactionResult& r = tx->result();
    // A bad-CRC frame from our address that nothing better followed is the
    // answer, shown once, when it came; otherwise it was set aside.
    const std::vector<uint8_t>& badCrc = tx->badCrcFrame();
    const bool badCrcAnswer = r.outcome == LinkOutcome::BadCrc && r.answer.empty() && !badCrc.empty();
    if (!badCrcAnswer) EmitStray(badCrc.data(), badCrc.size());
    LinkEvent e;
    e.kind = LinkEvent::Kind::Answer;
    e.timeMs = badCrcAnswer ? tx->badCrcAtMs() : r.endMs;
    e.bytes = badCrcAnswer ? badCrc : r.answer;
    e.request = tx->request();
    e.outcome = r.outcome;
    e.exceptionCode = r.exceptionCode;
    e.latencyMs = r.latencyMs;
    e.pauseMs = r.longestPauseMs;
    e.lineError = r.lineError;
    Emit(std::move(e));
  }
  // The callback may begin the next transaction.
  const bool wasPumping = pumping_;
  pumping_ = false;
  if (done) done(tx->result());
  pumping_ = wasPumping;
}

void LinkEngine::Schedule() {
  if (waker_ == nullptr) return;
  const std::optional<uint64_t> deadline = NextDeadline();
  if (!deadline) {
    waker_->WakeIn(-1);
    return;
  }
  const uint64_t now = Now();
  // The comparison keeps the unsigned subtraction from wrapping: deadline 1500 at time 1200 gives
  // 300 ms, at time 1600 it gives 0, a wake at once.
  waker_->WakeIn(*deadline > now ? static_cast<int>(*deadline - now) : 0);
}

std::optional<uint64_t> LinkEngine::NextDeadline() const {
  if (tx_ == nullptr) return std::nullopt;
  return tx_->NextDeadline();
}

void LinkEngine::Cancel() {
  tx_.reset();
  done_ = nullptr;
  owedSinceMs_.reset();
  if (waker_ != nullptr) {
    waker_->WakeIn(-1);
    if (watchedFd_ != -1) waker_->Watch(-1);
  }
  watchedFd_ = -1;
}

OpenResult LinkEngine::OpenLine(int portIndex, uint32_t baud, int parityIndex) {
  Cancel();
  fasterThanWire_ = false;
  lineEchoes_ = false;
  OpenResult opened = OpenPort(port_, portIndex, baud, parityIndex);
  if (opened.ok) ClearLost();
  return opened;
}

void LinkEngine::ClearLost() {
  const bool was = lost_;
  lost_ = false;
  lostError_ = 0;
  if (was && !observers_.empty()) {
    LinkEvent e;
    e.kind = LinkEvent::Kind::PortOpened;
    e.timeMs = Now();
    Emit(std::move(e));
  }
}

// The order matters: lost_ is set before anyone is told, so a Begin from an observer or callback
// is refused, and watching stops before the descriptor is closed.
void LinkEngine::MarkLost(int error) {
  lost_ = true;
  lostError_ = error;
  if (waker_ != nullptr && watchedFd_ != -1) waker_->Watch(-1);
  watchedFd_ = -1;
  // Release the device at once, so it can come back under the same name.
  ClosePort(port_);
  if (!observers_.empty()) {
    LinkEvent e;
    e.kind = LinkEvent::Kind::PortLost;
    e.timeMs = Now();
    e.lineError = error;
    Emit(std::move(e));
  }
  if (tx_ != nullptr) {
    tx_->OnLineLost(error, Now());
    Finish();
  }
}

void LinkEngine::Listen(int ms, const std::function<bool()>& interrupted) {
  if (tx_ != nullptr) return;
  const uint64_t until = Now() + static_cast<uint64_t>(std::max(0, ms));
  while (tx_ == nullptr && port_.isOpen == 1 && port_.line != nullptr && !lost_) {
    const uint64_t now = Now();
    if (now >= until || (interrupted && interrupted())) break;
    port_.line->WaitReadable(static_cast<int>(until - now));
    Pump();
  }
}

TransactionResult LinkEngine::Transact(const std::vector<uint8_t>& request, const TimeoutPolicy& policy,
                                       size_t maxBytes, const std::function<bool()>& interrupted) {
  TransactionResult result;
  bool ended = false;
  const bool lostBefore = lost_;
  // The callback writes to locals by reference, so it must not outlive this call. Each early exit
  // from the loop has had done_ cleared, by Cancel or by Pump.
  if (!Begin(request, policy, maxBytes, [&](const TransactionResult& r) {
        result = r;
        ended = true;
      })) {
    if (ended) return result;  // the write found the device gone
    result.outcome = lost_ || lostBefore || port_.isOpen != 1 ? LinkOutcome::PortLost : LinkOutcome::Cancelled;
    result.lineError = lostError_;
    result.detail = port_.isOpen != 1 && !lost_ ? "the port is not open" : "the port was lost";
    result.startMs = result.endMs = Now();
    return result;
  }
  while (!ended) {
    if (interrupted && interrupted()) {
      result = TransactionResult{};
      result.outcome = LinkOutcome::Cancelled;
      result.detail = "interrupted";
      // The start time is read before Cancel, which destroys the transaction holding it.
      result.startMs = tx_ != nullptr ? tx_->result().startMs : Now();
      result.endMs = Now();
      Cancel();
      return result;
    }
    const std::optional<uint64_t> deadline = NextDeadline();
    const uint64_t now = Now();
    // A deadline already due gives a wait of 0, so Pump runs at once and can end the transaction.
    const int wait = deadline && *deadline > now ? static_cast<int>(*deadline - now) : 0;
    if (port_.isOpen == 1 && port_.line != nullptr) port_.line->WaitReadable(wait);
    Pump();
    if (!ended && tx_ == nullptr) {
      // The port was closed under the transaction.
      result.outcome = LinkOutcome::PortLost;
      result.detail = "the port was closed";
      return result;
    }
  }
  return result;
}

}  // namespace vx340
