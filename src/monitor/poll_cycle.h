#pragma once
// The monitor's poll cycle as a step machine: header, rules, then status
// reads, one request per two 300 ms ticks, relay commands first. It owns no
// port, no timer and no clock; the window feeds it ticks, the engine's
// replies and the user's clicks, carries out the step it names, and shows
// its model. No Qt here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/line_owner.h"
#include "link/port.h"
#include "link/transaction.h"
#include "module/shared_state.h"
#include "record/status_sample.h"

namespace vx340 {

// The request in flight; the receive step reads the answer by it.
enum class PollPhase : uint8_t {
  ReadStatus = 0,  // registers 31 to 48
  ReadRules = 1,   // registers 82 to 97
  ReadHeader = 2,  // registers 0 to 15
  SwitchOn = 4,    // register 29 <- the pending switch-on mask
  SwitchOff = 5,   // register 30 <- the pending switch-off mask
};

// The state of the line at a glance, from the last transaction's outcome.
enum class LinkLook : uint8_t {
  Idle,       // not sampling
  Waiting,    // sampling, no answer yet
  Answering,  // the last answer was accepted
  NoAnswer,   // the last request timed out
  Exception,  // the module answered with an exception
  BadAnswer,  // a bad CRC, another address, a cut-off or foreign frame
  WrongSize,  // a whole answer, but not the registers asked for
  PortLost,   // the device is gone; reopened once a second
};

// A relay as last known: read from the module, clicked by the user, or not
// known since the module stopped answering.
enum class RelayLook : uint8_t { Off, On, Unknown };

// What the module last said, as the window shows it.
struct MonitorModel {
  std::array<std::string, 10> values;  // channels 1 to 9, the counter: "" never read, "- " not current, "%d "
  std::array<RelayLook, 4> relays{};
  std::array<std::string, 4> rules;    // the rule lines of relays 1 to 4
  LinkLook link = LinkLook::Idle;
  LinkOutcome lastBad = LinkOutcome::Answered;  // with BadAnswer
  AnswerFault lastFault = AnswerFault::None;    // with BadAnswer: what was wrong, where known
  uint8_t exceptionCode = 0;                    // with Exception
  size_t registersGot = 0, registersAsked = 0;  // with WrongSize
  // Answers that came after their request's time-out and were set aside,
  // and the latest of them after its request; with NoAnswer the link line
  // names the module as slower than the wait.
  uint64_t lateAnswers = 0;
  int lateAnswerMs = -1;
};

// What the line knows of an answer that timed out and may still come (the
// engine's owesAnswer and late-answer figures), given with every tick.
struct OwedAnswer {
  bool owed = false;
  uint64_t sinceMs = 0;               // the owed request's write
  std::optional<uint64_t> dueMs;      // a module known to answer late: by then
  bool heardOutOnce = true;           // the line keeps wire time: hearing out tells
  uint64_t lateAnswers = 0;
  int maxLatenessMs = -1;
};

// The line sampling runs on, taken at Start and kept for every request and
// every reopening.
struct PollLine {
  unsigned address = 1;
  int portIndex = 0;
  uint32_t baud = 9600;
  int parityIndex = 0;
};

// What the driver does now.
struct PollStep {
  enum class Kind : uint8_t {
    None,    // nothing until the next tick or reply
    Send,    // begin `request` with `policy`, taking at most `maxBytes`; report OnSent or OnSendFailed
    Reopen,  // open line() again; report OnReopen
    Stop,    // the stopping tick: close the port, stop the timer, then Stop()
  };
  Kind kind = Kind::None;
  std::vector<uint8_t> request;
  TimeoutPolicy policy;
  size_t maxBytes = 0;
  // A relay command goes before any poll on the line owner.
  RequestPriority priority = RequestPriority::Poll;
};

enum class ReopenResult : uint8_t {
  Preparing,  // a remote line is connecting on its own thread: asked again next tick
  Failed,     // the device is still gone: tried again a second later
  Opened,     // the port is open again
};

class PollCycle {
 public:
  static constexpr size_t kReadMax = 80;
  static constexpr uint64_t kReopenEveryMs = 1000;

  // The counters and the rule table are shared with other windows.
  PollCycle(TrafficCounters& counters, MonitorRuleTable& rules);

  // Every status poll's end while sampling: with the values of a status
  // answer, or without them for a time-out (in any phase), a status read
  // that brought no values, or a lost port.
  std::function<void(const StatusSample&)> onSample;
  // Stamps the samples, ms since 1970; empty: the system's clock.
  std::function<int64_t()> wallClock;

  // All rule words "none yet" (65535): every rule line reads "保留".
  void ResetRules();

  // The port is open at `line`: counters to 0, the header read goes out now.
  void Start(const PollLine& line);
  // The next tick stops instead of polling.
  void RequestStop();
  // The stop is done (the stopping tick, or forced by the window): idle.
  void Stop();
  // A relay box clicked (relay 1 to 4): the command goes out on the next
  // send tick, a later click of the same kind replaces it.
  void SetRelay(int relay, bool on);

  // Timer 1, every 300 ms. `owed`: an answer that timed out may still come;
  // a send tick then waits for it (or its due time) rather than let it land
  // inside the next request's wait: as late as the module has been, or,
  // before any lateness is known, one more wait after its time-out, until
  // that has once found the module silent.
  void Tick(uint64_t now, const OwedAnswer& owed = {});
  // The transaction of the last send has ended. True when the receive step
  // ran now (the model may have changed); it never asks for a send, which
  // waits for a tick.
  bool OnReply(const TransactionResult& result, uint64_t now);
  // The Send step was carried out: the request is on the line.
  void OnSent();
  // The request could not be written; `lineLost`: the device is gone or
  // the port closed (then the port is reopened), otherwise no reply comes
  // and the receive tick takes that as silence.
  void OnSendFailed(bool lineLost, uint64_t now);
  // The device went away between two requests.
  void OnLineLost(uint64_t now);
  void OnReopen(ReopenResult result, uint64_t now);

  // The step to carry out now. It stays until it is reported (OnSent or
  // OnSendFailed, OnReopen, Stop); carrying out one may bring the next (a
  // reopening brings the header read), so a driver loops until None.
  const PollStep& Next() const { return step_; }

  const MonitorModel& model() const { return model_; }
  bool sampling() const { return sampling_; }
  bool stopRequested() const { return stopRequested_; }
  bool lineLost() const { return lost_; }
  const PollLine& line() const { return line_; }
  PollPhase phase() const { return phase_; }
  uint8_t tickCount() const { return tick_; }
  const RequestFrame& request() const { return request_; }
  int pendingOnMask() const { return pendingOn_; }
  int pendingOffMask() const { return pendingOff_; }
  // A request is on the line and its reply has not come.
  bool awaitingReply() const { return awaiting_; }

 private:
  void SendStep();
  void SendRequest();
  void ReceiveStep(uint64_t now);
  std::optional<StatusBlock> TakeAnswer(const std::vector<uint8_t>& bytes);
  void BlankValues();
  void EnterLineLost(uint64_t now);
  void StartOver();
  void Emit(LinkOutcome outcome, const StatusBlock* status, uint64_t now);

  TrafficCounters& counters_;
  MonitorRuleTable& rules_;
  MonitorModel model_;
  PollStep step_;
  PollLine line_;
  RequestFrame request_;
  ResponseBuffer response_;
  PollPhase phase_ = PollPhase::ReadHeader;
  // Ticks since Start, wrapping at 256: even ticks send, odd ticks take the
  // answer. A tick that finds the answer not yet in is not counted, except
  // the receive tick, which is owed to the reply.
  uint8_t tick_ = 0;
  int pendingOn_ = 0;
  int pendingOff_ = 0;
  bool sampling_ = false;
  bool stopRequested_ = false;
  bool awaiting_ = false;
  // The reply that came before its receive tick.
  std::optional<TransactionResult> reply_;
  // The receive tick came first: the reply does the receive step.
  bool receiveOwed_ = false;
  bool lost_ = false;
  // An owed answer was heard out once and never came: a silent module is
  // polled at its cadence, not held again until it answers.
  bool silenceHeard_ = false;
  uint64_t lastReopenMs_ = 0;
  bool reopenPreparing_ = false;
};

}  // namespace vx340
