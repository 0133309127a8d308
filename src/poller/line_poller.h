#pragma once
// The line poller: several modules on one RS-485 line, polled in turn for
// their status over the line owner, with a person's commands first. A
// module that stops answering is set aside and probed on a budget, so one
// dead module never stalls the line. No Qt: driven by Pump() on the
// engine's clock (a fake one in tests), or by Run() on the calling thread.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/engine.h"
#include "link/line_owner.h"
#include "link/port.h"
#include "link/transaction.h"
#include "module/decoders.h"
#include "module/encodings.h"
#include "poller/line_budget.h"

namespace vx340::poller {

// A module is degraded after a failed poll among its last kDegradedWindow
// polls, offline after kOfflineAfter silent polls in a row, and, while
// offline, probed once every kProbeEveryCycles cycles.
inline constexpr int kDegradedWindow = 10;
inline constexpr int kOfflineAfter = 3;
inline constexpr int kProbeEveryCycles = 10;

struct PollerOptions {
  uint32_t baud = 9600;
  int parityIndex = 0;
  // The asked cycle period; 0: as fast as the line allows.
  uint32_t periodMs = 0;
  // The client's wait: wire time + turnaroundMs (ClientPolicy), or
  // fixedTimeoutMs when above 0. A network line adds its allowance.
  int turnaroundMs = 300;
  int fixedTimeoutMs = 0;
  int degradedWindow = kDegradedWindow;  // 1 to 64
  int offlineAfter = kOfflineAfter;
  int probeEveryCycles = kProbeEveryCycles;
  int allowanceMs = kTurnaroundAllowanceMs;  // of the line-time budget
  // After this many cycles no poll starts (done() then says so); 0: no end.
  // Commands still go out.
  uint64_t cycleLimit = 0;
};

enum class Health : uint8_t {
  Unknown,    // not polled yet
  Answering,  // no failure in the recent polls
  Degraded,   // some recent polls failed, it still answers
  Offline,    // several polls in a row cost the whole wait: probed on a budget
};
const char* HealthName(Health health);  // "unknown", "answering", "degraded", "offline"

// What a module last said, and how it has been answering.
struct ModuleModel {
  unsigned address = 0;
  Health health = Health::Unknown;
  // The last accepted status answer (registers 31 to 48).
  bool haveStatus = false;
  StatusBlock status;
  // The same answer's 18 register values, and when it came (engine clock, ms).
  std::array<uint16_t, 18> statusRegisters{};
  uint64_t statusAtMs = 0;
  bool fresh = false;  // the last status poll brought these values
  // Header (registers 0 to 15), name (22 to 28), rules (82 to 97, relays 1 to 4).
  bool haveHeader = false;
  uint16_t modelNumber = 0;
  uint16_t countdown = 0;
  bool haveName = false;
  std::string modelName;  // UTF-8
  bool haveRules = false;
  std::array<RelayRule, 4> rules{};
  // Engine clock, ms: the last accepted answer of any read; nullopt: none.
  std::optional<uint64_t> lastAnswerMs;
  int64_t lastAnswerWallMs = 0;  // the same on the wall clock, ms since 1970
  // Counts: status polls (samples) and all reads (requests) with their ends.
  uint64_t samples = 0;
  uint64_t requests = 0;
  uint64_t answered = 0;    // accepted
  uint64_t timeouts = 0;    // silent
  uint64_t badAnswers = 0;  // bad CRC, cut off, wrong size, other function or address
  uint64_t exceptions = 0;
  uint64_t probes = 0;      // reads sent while offline
  uint64_t lateAnswers = 0; // answers that came after their time-out, set aside
  int maxLatenessMs = -1;
  LinkOutcome lastOutcome = LinkOutcome::Timeout;
  AnswerFault lastFault = AnswerFault::Nothing;
  uint8_t lastException = 0;
  // Request written to the first answer byte, accepted answers only.
  int lastLatencyMs = -1;
  double meanLatencyMs = 0;
  int maxLatencyMs = -1;
  // The longest time between two fresh status samples, ms.
  uint64_t longestGapMs = 0;
  int silentInARow = 0;
};

// One status poll's end.
struct SampleEvent {
  unsigned address = 0;
  int64_t wallMs = 0;      // wall clock, ms since 1970
  uint64_t elapsedMs = 0;  // since Start, engine clock
  LinkOutcome outcome = LinkOutcome::Timeout;  // by the request-aware rule
  const char* outcomeName = "";                // OutcomeName(outcome)
  AnswerFault fault = AnswerFault::Nothing;
  uint8_t exceptionCode = 0;
  bool fresh = false;  // `values` came with this answer
  StatusBlock values;
  int latencyMs = -1;
  bool probe = false;  // sent while the module was offline
};

struct HealthEvent {
  unsigned address = 0;
  Health from = Health::Unknown;
  Health to = Health::Unknown;
  uint64_t elapsedMs = 0;
};

// A command's end: confirmed only by its echo.
struct CommandResult {
  uint64_t id = 0;
  unsigned address = 0;
  unsigned reg = 0;
  uint16_t value = 0;
  LinkOutcome outcome = LinkOutcome::Cancelled;  // by the request-aware rule
  AnswerFault fault = AnswerFault::Nothing;
  uint8_t exceptionCode = 0;
  bool confirmed = false;  // the module echoed the write
  bool written = false;    // it went on the line
};

// An arbitrary read's end (ReadRegisters): the registers only when accepted.
struct ReadResult {
  unsigned address = 0;
  unsigned start = 0;
  unsigned count = 0;
  LinkOutcome outcome = LinkOutcome::Cancelled;  // by the request-aware rule
  AnswerFault fault = AnswerFault::Nothing;
  uint8_t exceptionCode = 0;
  bool accepted = false;
  bool written = false;
  std::vector<uint16_t> registers;
};

struct CycleStats {
  uint64_t cycles = 0;  // cycles completed
  uint64_t lastMs = 0;  // start to start
  double meanMs = 0;
  uint64_t maxMs = 0;
};

struct PollerCallbacks {
  std::function<void(const SampleEvent&)> onSample;
  std::function<void(const HealthEvent&)> onHealth;
};

class LinePoller : public LinkObserver {
 public:
  using WallClock = std::function<int64_t()>;
  using CommandDone = std::function<void(const CommandResult&)>;
  using ReadDone = std::function<void(const ReadResult&)>;

  // `port` is the line the owner's engine runs on (for its waits and what it
  // says of itself). The owner may be shared; the poller keeps one request
  // of its own on it at a time.
  LinePoller(LineOwner& owner, PortState& port, PollerOptions options = {});
  ~LinePoller() override;
  LinePoller(const LinePoller&) = delete;
  LinePoller& operator=(const LinePoller&) = delete;

  void SetCallbacks(PollerCallbacks callbacks) { callbacks_ = std::move(callbacks); }
  void SetWallClock(WallClock clock) { wall_ = std::move(clock); }

  // Addresses 1 to 247, each once: false otherwise. A module added while
  // running is polled from the next cycle on, header and rules first.
  bool Add(unsigned address);
  // Its queued commands end as Cancelled; a reply on the line is dropped.
  bool Remove(unsigned address);
  std::vector<unsigned> addresses() const;

  // The period may change while running.
  void SetPeriodMs(uint32_t periodMs) { options_.periodMs = periodMs; }
  const PollerOptions& options() const { return options_; }

  // Starts over: every module's header and rules are read again.
  void Start();
  // Nothing more is sent; queued commands end as Cancelled (their callback
  // runs); a request already on the line ends by itself.
  void Stop();
  bool running() const { return running_; }
  // The cycle limit is reached and its last poll has been told.
  bool done() const;

  // A person's commands, before the next poll. 0: refused (an address not in
  // the list, a relay outside 1 to 4, not running); nothing is sent.
  uint64_t WriteRegister(unsigned address, unsigned reg, uint16_t value, CommandDone done);
  // Relay 1 to 4 on (register 29) or off (register 30), as the monitor does.
  uint64_t SwitchRelay(unsigned address, int relay, bool on, CommandDone done);
  // Someone else's read of `count` (1 to 125) registers from `start`, queued
  // with the commands (command priority, in order with them) but never two
  // in a row while a poll is due: a steady stream of reads leaves every other
  // slot to the cycle. 0: refused as WriteRegister is.
  uint64_t ReadRegisters(unsigned address, unsigned start, unsigned count, ReadDone done);
  size_t pendingCommands() const { return commands_.size(); }

  // The owner takes in what came; the poller then acts on what ended and
  // on passed times. Cheap when there is nothing to do.
  void Pump();
  // When Pump() has something to do (the line's deadline or the poller's).
  std::optional<uint64_t> NextDeadline() const;
  // The blocking driver: pumps and waits on the line until `untilMs` on the
  // engine's clock or `interrupted` says so.
  void RunUntil(uint64_t untilMs, const std::function<bool()>& interrupted = {});

  std::vector<ModuleModel> Snapshot() const;
  // Valid until the list changes (Add, Remove).
  const ModuleModel* Find(unsigned address) const;
  CycleStats cycles() const { return cycles_; }
  // The line's budget for the modules in the list, and whether the asked
  // period is shorter (then `periodWarning()` says so and cycles run as
  // fast as the line allows).
  LineBudget budget() const;
  bool periodTooShort() const { return !periodWarning().empty(); }
  std::string periodWarning() const;
  // The wait of one status read (ms), a network line's allowance included.
  int StatusWaitMs() const;

  void OnLinkEvent(const LinkEvent& event) override;

 private:
  enum class Read : uint8_t { Status, Header, Name, Rules };
  struct Module {
    ModuleModel model;
    std::vector<Read> startup;  // reads still to do before the status
    uint64_t recent = 0;        // bit i: poll i back failed
    int recentCount = 0;
    uint64_t lastFreshMs = 0;
    bool haveFresh = false;
    uint64_t latencySum = 0;
    uint64_t latencyCount = 0;
    uint64_t offlineSinceCycle = 0;
    bool silenceHeard = false;  // an owed answer of it was heard out and never came
    uint64_t serial = 0;        // tells a module removed and added again apart
  };
  struct Command {
    uint64_t id = 0;
    unsigned address = 0;
    unsigned reg = 0;
    uint16_t value = 0;
    CommandDone done;
    unsigned count = 0;  // above 0: a read of `count` registers from `reg`
    ReadDone readDone;
  };
  struct InFlight {
    bool command = false;
    Command cmd;
    unsigned address = 0;
    Read read = Read::Status;
    bool probe = false;
    uint64_t serial = 0;
    uint64_t generation = 0;
    int waitMs = 0;
    size_t answerBytes = 0;
  };

  Module* FindModule(unsigned address);
  void Step();
  bool StartNext(uint64_t now);
  bool StartPoll(uint64_t now);
  void SendCommand();
  // Whether the line must stay quiet now (the silence after an answer, an
  // owed answer heard out); sets wakeAtMs_.
  bool Hold(uint64_t now);
  void EndSlot();
  void Submit(InFlight what, std::vector<uint8_t> bytes, size_t answerBytes, RequestPriority priority);
  void OnReply(const InFlight& what, const LineReply& reply);
  void HandleRead(Module& m, const InFlight& what, const LineReply& reply);
  void Account(Module& m, const LineReply& reply, uint64_t now, int waitMs);
  void SetHealth(Module& m, Health to, uint64_t now);
  bool ProbeDue(const Module& m) const;
  TimeoutPolicy PolicyFor(size_t answerBytes) const;
  int NetworkAllowanceMs() const;
  void FinishCommand(const Command& c, const LineReply* reply);

  LineOwner& owner_;
  PortState& port_;
  PollerOptions options_;
  PollerCallbacks callbacks_;
  WallClock wall_;
  std::vector<Module> modules_;
  std::deque<Command> commands_;
  uint64_t nextCommandId_ = 1;
  bool running_ = false;
  bool lineLost_ = false;
  uint64_t startMs_ = 0;
  uint64_t generation_ = 0;  // Start() and Stop() bump it: older replies are stale

  // The request of ours on the line, and a reply that ended and is not yet
  // handled (callbacks run from Pump, never inside Submit).
  std::optional<InFlight> inFlight_;
  struct Ended {
    InFlight what;
    ReplyPtr reply;
  };
  std::deque<Ended> ended_;
  // Events of the reply being handled, told after it.
  std::deque<std::function<void()>> notes_;
  ReplyPtr current_;

  // The cycle: position in the list, its start, and the slot's module.
  size_t position_ = 0;
  bool cycleOpen_ = false;
  uint64_t cycleIndex_ = 0;
  uint64_t cycleStartMs_ = 0;
  CycleStats cycles_;
  uint64_t holdUntilMs_ = 0;  // silence after an answer, a cycle's start
  uint64_t cycleSent_ = 0;    // requests of the cycle on the line so far
  bool slotStatusDone_ = false;  // the slot's module has had its status read
  // Where Pump() next has something to do while nothing of ours is on the line.
  std::optional<uint64_t> wakeAtMs_;
  // The module whose request timed out last, while the engine owes its answer.
  unsigned owedBy_ = 0;
  int owedWaitMs_ = 0;
  size_t owedAnswerBytes_ = 0;
  uint64_t nextSerial_ = 1;
  bool stepping_ = false;
  bool readJustSent_ = false;  // the last request was a ReadRegisters(): a due poll goes next
  // Callbacks of the owner that run after the poller is gone do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vx340::poller
