/*
 * Polls the modules of one line in turn, with one request in flight at a time, and fits queued
 * commands in between. Step is the hub: it handles ended requests through OnReply, tells the
 * callbacks, then lets StartNext choose between waiting, a command and the next read of the cycle.
 * Submit hands a request to the line owner, whose callback merely queues the reply in ended_ for
 * Step. After Start the caller has to keep calling Pump or RunUntil. Replies are matched by
 * generation_ and the module's serial, so one from before a restart or a removal does not reach a
 * module's model.
 */
#include "poller/line_poller.h"

#include <algorithm>
#include <chrono>

#include "link/frame.h"
#include "module/registers.h"

namespace vx340::poller {

namespace {

// Holds the longest read that ReadRegisters accepts: 125 registers make 5 + 250 = 255 bytes.
constexpr size_t kMaxAnswerBytes = 256;
constexpr size_t kWriteAnswerBytes = 8;

// Five fixed bytes and two for each register: 18 registers give 41, the same as
// kStatusAnswerBytes.
size_t AnswerBytesOf(unsigned count) { return 5 + 2 * static_cast<size_t>(count); }

// Used for stamps only; waits and gaps are measured on the engine's clock, which a change of the
// system time must not disturb.
int64_t SystemWallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<uint8_t> ReadBytes(unsigned address, ReadBlock block) {
  RequestFrame f;
  BuildReadRequest(f, address, block.start, block.count);
  return {f.bytes.begin(), f.bytes.end()};
}

}  // namespace

const char* HealthName(Health health) {
  switch (health) {
    case Health::Unknown: return "unknown";
    case Health::Answering: return "answering";
    case Health::Degraded: return "degraded";
    case Health::Offline: return "offline";
  }
  // Reached only by a value that matches none of the cases.
  return "?";
}

LinePoller::LinePoller(LineOwner& owner, PortState& port, PollerOptions options)
    : owner_(owner), port_(port), options_(options), wall_(SystemWallMs) {
  // The history of good and failed requests is one 64-bit word, so the window cannot be wider.
  options_.degradedWindow = std::clamp(options_.degradedWindow, 1, 64);
  // At 0 the test silentInARow >= offlineAfter would hold even after a good answer, and every
  // module would stay offline.
  options_.offlineAfter = std::max(1, options_.offlineAfter);
  options_.probeEveryCycles = std::max(1, options_.probeEveryCycles);
  // From here on the engine reports stray bytes to OnLinkEvent, until the destructor detaches.
  owner_.engine().Attach(this);
}

LinePoller::~LinePoller() {
  owner_.engine().Detach(this);
  // A request still queued is dropped; one on the line ends by itself and
  // finds the poller gone (alive_).
  if (current_ != nullptr && current_->state() == LineReply::State::Queued) {
    // The copy keeps the reply alive during Cancel, and alive_ is reset first so that a done
    // callback run by Cancel returns before touching this object.
    const ReplyPtr r = current_;
    alive_.reset();
    owner_.Cancel(r);
  }
}

// The module list ----------------------------------------------------------

bool LinePoller::Add(unsigned address) {
  // An address outside 1 to 247 or already listed is refused. A new module goes to the end of the
  // list, so a cycle in progress still reaches it; nothing is sent until the next Step.
  if (address < 1 || address > 247 || FindModule(address) != nullptr) return false;
  Module m;
  m.model.address = address;
  m.startup = {Read::Header, Read::Name, Read::Rules};
  // An address removed and added again gets a new serial, so a reply to the old entry's request is
  // not credited to the new one.
  m.serial = nextSerial_++;
  modules_.push_back(std::move(m));
  return true;
}

// Also drops the module's queued commands, whose callbacks run before this returns. A command
// already handed to the line is left to end, and is still reported by OnReply.
bool LinePoller::Remove(unsigned address) {
  const auto it = std::find_if(modules_.begin(), modules_.end(),
                               [address](const Module& m) { return m.model.address == address; });
  if (it == modules_.end()) return false;
  const size_t index = static_cast<size_t>(it - modules_.begin());
  modules_.erase(it);
  // The cycle goes on with the module that took its place.
  if (cycleOpen_ && index < position_) {
    // Keeps position_ on the same module: at position 3, removing index 1 moves that module to
    // index 2.
    --position_;
  } else if (cycleOpen_ && index == position_) {
    // The flag belonged to the removed module; left set, it would make StartPoll skip the status
    // read of the one that moved up.
    slotStatusDone_ = false;
  }
  std::deque<Command> kept;
  std::vector<Command> dropped;
  for (Command& c : commands_) {
    if (c.address == address) {
      dropped.push_back(std::move(c));
    } else {
      kept.push_back(std::move(c));
    }
  }
  // The queue is whole again before any callback runs, since a callback may queue commands of its
  // own.
  commands_ = std::move(kept);
  for (const Command& c : dropped) FinishCommand(c, nullptr);
  if (owedBy_ == address) owedBy_ = 0;
  return true;
}

// In the order the modules were added, which is also the order they are polled in.
std::vector<unsigned> LinePoller::addresses() const {
  std::vector<unsigned> a;
  for (const Module& m : modules_) a.push_back(m.model.address);
  return a;
}

// The pointer is good only until Add or Remove changes the list.
LinePoller::Module* LinePoller::FindModule(unsigned address) {
  for (Module& m : modules_) {
    if (m.model.address == address) return &m;
  }
  return nullptr;
}

const ModuleModel* LinePoller::Find(unsigned address) const {
  for (const Module& m : modules_) {
    if (m.model.address == address) return &m.model;
  }
  return nullptr;
}

std::vector<ModuleModel> LinePoller::Snapshot() const {
  std::vector<ModuleModel> s;
  s.reserve(modules_.size());
  for (const Module& m : modules_) s.push_back(m.model);
  return s;
}

// Start and stop ------------------------------------------------------------

void LinePoller::Start() {
  // A restart ends the commands still queued through Stop. holdUntilMs_ and owedBy_ are left as
  // they are, because the line's silence and an owed answer outlast a restart.
  if (running_) Stop();
  running_ = true;
  // Replies to polls sent before this no longer match and are discarded in OnReply.
  ++generation_;
  lineLost_ = false;
  startMs_ = owner_.engine().Now();
  for (Module& m : modules_) {
    const unsigned address = m.model.address;
    const uint64_t serial = m.serial;
    // Everything learned about the module is forgotten except its address and serial.
    m = Module{};
    m.model.address = address;
    m.serial = serial;
    m.startup = {Read::Header, Read::Name, Read::Rules};
  }
  cycles_ = {};
  cycleOpen_ = false;
  cycleIndex_ = 0;
  position_ = 0;
  cycleSent_ = 0;
  slotStatusDone_ = false;
  wakeAtMs_.reset();
  Step();
}

void LinePoller::Stop() {
  if (!running_) return;
  // Cleared before the dropped commands are reported, so a callback that tries to queue another
  // gets 0 back.
  running_ = false;
  ++generation_;
  cycleOpen_ = false;
  wakeAtMs_.reset();
  std::deque<Command> dropped;
  // Swapped out first, so the loop below does not walk a queue that a callback could change.
  dropped.swap(commands_);
  for (const Command& c : dropped) FinishCommand(c, nullptr);
  // Ours, still waiting behind someone else's request: drop it.
  if (current_ != nullptr && current_->state() == LineReply::State::Queued) owner_.Cancel(current_);
}

// Commands --------------------------------------------------------------------

uint64_t LinePoller::WriteRegister(unsigned address, unsigned reg, uint16_t value, CommandDone done) {
  // A return of 0 means refused, and done is not called in that case.
  if (!running_ || FindModule(address) == nullptr || reg > 0xFFFF) return 0;
  Command c;
  c.id = nextCommandId_++;
  c.address = address;
  c.reg = reg;
  c.value = value;
  c.done = std::move(done);
  commands_.push_back(std::move(c));
  // Taken before Step, which may move the command out of the queue. Step may even finish it, so
  // done can run before the caller has the id.
  const uint64_t id = commands_.back().id;
  Step();
  return id;
}

uint64_t LinePoller::ReadRegisters(unsigned address, unsigned start, unsigned count, ReadDone done) {
  // The start and count must stay within 65536 registers: start 65535 with count 1 is taken, with
  // count 2 it is refused.
  if (!running_ || FindModule(address) == nullptr || count < 1 || count > 125 || start + count > 0x10000) return 0;
  Command c;
  c.id = nextCommandId_++;
  c.address = address;
  c.reg = start;
  // A count above 0 is what marks a command as a read in StartNext, SendCommand and FinishCommand.
  c.count = count;
  c.readDone = std::move(done);
  commands_.push_back(std::move(c));
  const uint64_t id = commands_.back().id;
  Step();
  return id;
}

uint64_t LinePoller::SwitchRelay(unsigned address, int relay, bool on, CommandDone done) {
  if (relay < 1 || relay > kSwitchableRelayCount) return 0;
  // On and off are written to two different registers, each time with this relay's mask alone, so
  // the present state need not be read first.
  return WriteRegister(address, on ? reg::kSwitchOnMask : reg::kSwitchOffMask, static_cast<uint16_t>(RelayMask(relay)),
                       std::move(done));
}

// A null reply means the command was dropped unsent, and the result keeps its default outcome. The
// callback runs directly from here, not through notes_; when that happens inside Step, a command
// it queues is picked up by the running loop.
void LinePoller::FinishCommand(const Command& c, const LineReply* reply) {
  if (c.count > 0) {
    ReadResult r;
    r.address = c.address;
    r.start = c.reg;
    r.count = c.count;
    if (reply != nullptr) {
      r.outcome = reply->outcome();
      r.fault = reply->fault();
      r.exceptionCode = reply->result().exceptionCode;
      r.accepted = reply->accepted();
      r.written = reply->written();
      // Only an accepted answer is decoded; otherwise the list of registers stays empty.
      if (r.accepted) r.registers = AnswerRegisters(reply->result().answer.data(), reply->result().answer.size());
    }
    if (c.readDone) c.readDone(r);
    return;
  }
  CommandResult r;
  r.id = c.id;
  r.address = c.address;
  r.reg = c.reg;
  r.value = c.value;
  if (reply != nullptr) {
    r.outcome = reply->outcome();
    r.fault = reply->fault();
    r.exceptionCode = reply->result().exceptionCode;
    r.confirmed = reply->accepted();
    r.written = reply->written();
  }
  if (c.done) c.done(r);
}

// Waits and the budget ----------------------------------------------------------

int LinePoller::NetworkAllowanceMs() const {
  if (port_.line == nullptr) return 0;
  const std::optional<int> a = port_.line->NetworkAllowanceMs();
  // A line that names no allowance, or a negative one, adds nothing to the wait.
  return a ? std::max(0, *a) : 0;
}

TimeoutPolicy LinePoller::PolicyFor(size_t answerBytes) const {
  // As the client does; the engine adds a network line's allowance itself.
  return ClientPolicy(options_.baud, options_.parityIndex, answerBytes, options_.turnaroundMs, options_.fixedTimeoutMs);
}

// The same sum that Submit stores as waitMs: the policy's wait plus the network allowance that the
// engine adds by itself.
int LinePoller::StatusWaitMs() const { return PolicyFor(kStatusAnswerBytes).totalMs + NetworkAllowanceMs(); }

LineBudget LinePoller::budget() const {
  return BudgetFor(options_.baud, options_.parityIndex, modules_.size(), options_.allowanceMs);
}

std::string LinePoller::periodWarning() const {
  if (modules_.empty()) return "";
  return PeriodWarning(budget(), options_.periodMs);
}

bool LinePoller::ProbeDue(const Module& m) const {
  // A module known to answer late costs its lateness on top of the wait
  // (heard out before the next request): probe it that much less often.
  const int wait = std::max(1, StatusWaitMs());
  int factor = 1;
  // A negative lateness means no late answer has been seen, and the factor stays 1.
  if (m.model.maxLatenessMs >= 0) {
    const int extra = std::max(0, m.model.maxLatenessMs + LinkEngine::kLateMarginMs - wait);
    // Rounded up to whole waits: with a wait of 100 ms and a lateness plus margin of 250 ms, extra
    // is 150 and the factor 1 + 249 / 100 = 3, so a probe every 10 cycles becomes one every 30.
    factor += (extra + wait - 1) / wait;
  }
  return cycleIndex_ >= m.offlineSinceCycle + static_cast<uint64_t>(options_.probeEveryCycles) * factor;
}

// Driving ---------------------------------------------------------------------

void LinePoller::Pump() {
  // The owner goes first, so a reply that ends here is handled by Step in the same call.
  owner_.Pump();
  Step();
}

std::optional<uint64_t> LinePoller::NextDeadline() const {
  std::optional<uint64_t> d = owner_.NextDeadline();
  // While a request is in flight the owner's deadline decides alone, since nothing new can be sent
  // before it ends.
  if (running_ && !inFlight_ && wakeAtMs_) d = d ? std::min(*d, *wakeAtMs_) : *wakeAtMs_;
  return d;
}

bool LinePoller::done() const {
  // cycleIndex_ counts cycles opened, not finished, so the last one must also have closed and its
  // replies been handled. Without a limit this stays false.
  return options_.cycleLimit != 0 && cycleIndex_ >= options_.cycleLimit && !cycleOpen_ && !inFlight_ &&
         ended_.empty();
}

void LinePoller::RunUntil(uint64_t untilMs, const std::function<bool()>& interrupted) {
  int standing = 0;
  for (;;) {
    Pump();
    const uint64_t now = owner_.engine().Now();
    if (now >= untilMs || (interrupted && interrupted())) return;
    // Without an open port there is nothing to wait on, so this can return well before untilMs.
    if (port_.line == nullptr || port_.isOpen != 1) return;
    uint64_t wait = untilMs - now;
    if (const auto d = NextDeadline()) wait = std::min(wait, *d > now ? *d - now : 0);
    // A deadline that has passed and stays: let the clock move on.
    standing = wait == 0 ? standing + 1 : 0;
    // Two rounds without waiting are let through; from the third in a row each waits 1 ms, which
    // keeps the loop from spinning.
    if (standing > 2) wait = 1;
    // Cut to a second at most, so that interrupted is asked again during a long wait.
    port_.line->WaitReadable(static_cast<int>(std::min<uint64_t>(wait, 1000)));
  }
}

void LinePoller::Step() {
  // Callbacks reach Step again through WriteRegister, ReadRegisters or Start. The inner call
  // returns at once and the outer loop takes up the new work.
  if (stepping_) return;
  stepping_ = true;
  // Bounded: each round sends a request or handles a reply.
  for (int round = 0; round < 10000; ++round) {
    if (!ended_.empty()) {
      // Taken out of the queue before it is handled, so the entry cannot be handled twice.
      Ended e = std::move(ended_.front());
      ended_.pop_front();
      OnReply(e.what, *e.reply);
      // Told once the poller's state is whole: a callback may add or remove
      // modules, queue commands or stop.
      std::deque<std::function<void()>> notes;
      // Swapped out so that a callback adding to notes_ does not disturb the loop.
      notes.swap(notes_);
      for (auto& note : notes) note();
      continue;
    }
    if (inFlight_ || !StartNext(owner_.engine().Now())) break;
  }
  stepping_ = false;
}

bool LinePoller::Hold(uint64_t now) {
  // Says whether the line must stay quiet for now, and if so leaves the time to try again in
  // wakeAtMs_ for NextDeadline. The old wake-up time is cleared first, as it may belong to a wait
  // that is over.
  wakeAtMs_.reset();
  if (now < holdUntilMs_) {
    wakeAtMs_ = holdUntilMs_;
    return true;
  }
  // After a time-out of ours the module's answer may still come: it must not
  // meet the next request on the wire, nor land in its wait. For a module
  // known to answer late, as late as it has been; otherwise one more wait,
  // once per silence (a module found silent then costs one wait per poll).
  const LinkEngine& engine = owner_.engine();
  if (owedBy_ == 0) return false;
  // The engine no longer expects the answer, so there is nothing left to hear out.
  if (!engine.owesAnswer() || !engine.owedSinceMs()) {
    owedBy_ = 0;
    return false;
  }
  Module* m = FindModule(owedBy_);
  std::optional<uint64_t> due;
  const uint64_t since = *engine.owedSinceMs();
  if (m != nullptr && m->model.maxLatenessMs >= 0) {
    due = since + static_cast<uint64_t>(m->model.maxLatenessMs) + LinkEngine::kLateMarginMs;
  } else if (m != nullptr && !m->silenceHeard && port_.line != nullptr && port_.line->KeepsWireTime()) {
    // Twice the wait, counted from the time the engine gives: since 1000 with a wait of 200 ms
    // gives 1400. On a line that does not keep wire time no such wait is made.
    due = since + 2 * static_cast<uint64_t>(std::max(0, owedWaitMs_));
  }
  if (due && now < *due) {
    wakeAtMs_ = *due;
    return true;
  }
  // Marks the extra wait as spent. Account clears the mark at the next accepted answer, so a dead
  // module does not cost double at every poll.
  if (m != nullptr && due && m->model.maxLatenessMs < 0) m->silenceHeard = true;
  owedBy_ = 0;
  return false;
}

void LinePoller::EndSlot() {
  // Past the last module, StartPoll closes the cycle.
  ++position_;
  slotStatusDone_ = false;
}

bool LinePoller::StartNext(uint64_t now) {
  // Returns true only when a request was submitted. The order matters: a lost or closed port comes
  // first, then the line's silence, and only then the choice between command and poll.
  if (!running_) return false;
  if (lineLost_) {
    // The owner opens the line again; then every module starts over.
    if (owner_.engine().portLost() || port_.isOpen != 1) return false;
    lineLost_ = false;
    for (Module& m : modules_) m.startup = {Read::Header, Read::Name, Read::Rules};
  }
  if (port_.isOpen != 1) return false;
  if (Hold(now)) return false;
  // A person's command goes before the next poll, whatever the cycle's pace;
  // someone else's read goes before it too, but not twice in a row while a
  // poll is due.
  if (!commands_.empty() && !(commands_.front().count > 0 && readJustSent_)) {
    // With two reads queued and a poll due, the order on the line is read, poll, read.
    SendCommand();
    return true;
  }
  if (StartPoll(now)) {
    readJustSent_ = false;
    return true;
  }
  // A read passed over above goes out after all when no poll is due, so it does not wait for the
  // period to end.
  if (!commands_.empty()) {
    SendCommand();
    return true;
  }
  return false;
}

void LinePoller::SendCommand() {
  Command c = std::move(commands_.front());
  commands_.pop_front();
  InFlight w;
  w.command = true;
  // Neither serial nor read is set, since OnReply reports a command without looking up its module.
  w.address = c.address;
  w.generation = generation_;
  RequestFrame f;
  size_t answerBytes = kWriteAnswerBytes;
  if (c.count > 0) {
    BuildReadRequest(f, c.address, c.reg, c.count);
    answerBytes = AnswerBytesOf(c.count);
  } else {
    BuildWriteRequest(f, c.address, c.reg, c.value);
  }
  readJustSent_ = c.count > 0;
  // Moved only now, because the frame above is built from it.
  w.cmd = std::move(c);
  Submit(std::move(w), {f.bytes.begin(), f.bytes.end()}, answerBytes, RequestPriority::Command);
}

bool LinePoller::StartPoll(uint64_t now) {
  if (modules_.empty()) return false;
  // Each pass sends, skips a slot, or opens or closes a cycle. The bound leaves room to finish one
  // cycle and walk through another, and stops the loop when every slot is skipped.
  for (size_t guard = 0; guard <= 2 * modules_.size() + 2; ++guard) {
    if (!cycleOpen_) {
      if (options_.cycleLimit != 0 && cycleIndex_ >= options_.cycleLimit) return false;
      if (cycleIndex_ > 0) {
        // Paced to the asked period (never catching up a late one); a cycle
        // that sent nothing (every module offline, no probe due) lasts as
        // long as the line's budget, so probes keep their spacing in time.
        uint64_t minimum = options_.periodMs;
        if (cycleSent_ == 0) minimum = std::max<uint64_t>(minimum, budget().cycleMs());
        if (now < cycleStartMs_ + minimum) {
          wakeAtMs_ = cycleStartMs_ + minimum;
          return false;
        }
        // The finished cycle is entered when the next one opens, so its time includes the wait for
        // the period.
        const uint64_t took = now - cycleStartMs_;
        ++cycles_.cycles;
        cycles_.lastMs = took;
        cycles_.maxMs = std::max(cycles_.maxMs, took);
        // A running mean that needs no sum: after 100 ms, a cycle of 200 ms gives 100 + (200 -
        // 100) / 2 = 150.
        cycles_.meanMs += (static_cast<double>(took) - cycles_.meanMs) / static_cast<double>(cycles_.cycles);
      }
      cycleOpen_ = true;
      ++cycleIndex_;
      cycleStartMs_ = now;
      cycleSent_ = 0;
      position_ = 0;
      slotStatusDone_ = false;
    }
    if (position_ >= modules_.size()) {
      cycleOpen_ = false;
      continue;
    }
    Module& m = modules_[position_];
    const bool offline = m.model.health == Health::Offline;
    if (offline && !ProbeDue(m)) {
      EndSlot();
      continue;
    }
    InFlight w;
    w.address = m.model.address;
    w.serial = m.serial;
    w.generation = generation_;
    w.probe = offline;
    // An offline module is asked for its status alone. One that is not offline does its start-up
    // reads first, so a new module that answers gets header, name, rules and status in its first
    // slot.
    w.read = (!offline && !m.startup.empty()) ? m.startup.front() : Read::Status;
    // The status is read once in a slot, also when start-up reads followed it.
    if (w.read == Read::Status && slotStatusDone_) {
      EndSlot();
      continue;
    }
    ReadBlock block = block::kMonitorStatus;
    switch (w.read) {
      case Read::Status: block = block::kMonitorStatus; break;
      case Read::Header: block = block::kMonitorHeader; break;
      case Read::Name: block = ReadBlock{reg::kModelName, reg::kModelNameRegisters}; break;
      case Read::Rules: block = block::kMonitorRules; break;
    }
    // The distance to the next probe is counted from this one, not from when the module fell
    // silent.
    if (offline) m.offlineSinceCycle = cycleIndex_;
    ++cycleSent_;
    Submit(std::move(w), ReadBytes(m.model.address, block), AnswerBytesOf(block.count), RequestPriority::Poll);
    return true;
  }
  return false;
}

void LinePoller::Submit(InFlight what, std::vector<uint8_t> bytes, size_t answerBytes, RequestPriority priority) {
  const TimeoutPolicy policy = PolicyFor(answerBytes);
  what.answerBytes = answerBytes;
  what.waitMs = policy.totalMs + NetworkAllowanceMs();
  // Set before the request is handed over: the owner may end it inside Submit, and the callback
  // must find inFlight_ set to clear it.
  inFlight_ = what;
  // The callback can outlive the poller, so it checks this before it touches any member.
  std::weak_ptr<int> alive = alive_;
  LineRequest request;
  request.bytes = std::move(bytes);
  request.policy = policy;
  request.maxBytes = kMaxAnswerBytes;
  request.priority = priority;
  request.done = [this, alive, what](const LineReply& reply) {
    if (alive.expired()) return;
    inFlight_.reset();
    current_.reset();
    // Only queued here, with its own copy of the reply; the handling waits for Step, outside the
    // owner's callback.
    ended_.push_back(Ended{what, std::make_shared<LineReply>(reply)});
  };
  ReplyPtr reply = owner_.Submit(std::move(request));
  // A request that has already ended is not kept, as the callback has cleared current_ and there
  // is nothing left to cancel.
  if (!reply->finished()) current_ = std::move(reply);
}

// Replies ---------------------------------------------------------------------

void LinePoller::OnReply(const InFlight& what, const LineReply& reply) {
  const TransactionResult& r = reply.result();
  if (reply.written()) {
    // The next frame waits for the silence that ends this one.
    const int hold = SilenceHoldMs(options_.baud, options_.parityIndex);
    // The later of the two times counts, in case the end lies before the start. An exchange ending
    // at 1000 with a hold of 5 ms keeps the line quiet until 1005.
    holdUntilMs_ = std::max(r.endMs, r.startMs) + static_cast<uint64_t>(hold);
  }
  if (r.outcome == LinkOutcome::Timeout) {
    // Noted for commands as well as polls, since either can leave an answer on its way for Hold to
    // wait out.
    owedBy_ = what.address;
    owedWaitMs_ = what.waitMs;
    owedAnswerBytes_ = what.answerBytes;
  }
  if (r.outcome == LinkOutcome::PortLost) lineLost_ = true;
  if (what.command) {
    // Comes before the checks below, so a command's caller is told even after a stop or after the
    // module was removed.
    FinishCommand(what.cmd, &reply);
    return;
  }
  if (what.generation != generation_) return;  // stopped since
  Module* m = FindModule(what.address);
  if (m == nullptr || m->serial != what.serial) return;  // removed since
  HandleRead(*m, what, reply);
}

void LinePoller::Account(Module& m, const LineReply& reply, uint64_t now, int waitMs) {
  ModuleModel& model = m.model;
  const TransactionResult& r = reply.result();
  const LinkOutcome outcome = reply.outcome();
  model.lastOutcome = outcome;
  model.lastFault = reply.fault();
  model.lastException = r.exceptionCode;
  // Neither outcome says anything about the module, so its counters and health stay as they were.
  if (outcome == LinkOutcome::Cancelled || outcome == LinkOutcome::PortLost) return;
  ++model.requests;
  const bool ok = reply.accepted();
  if (ok) {
    ++model.answered;
    model.lastAnswerMs = now;
    model.lastAnswerWallMs = wall_ ? wall_() : 0;
    model.silentInARow = 0;
    m.silenceHeard = false;
    // A negative latency was not measured and is left out of the mean.
    if (r.latencyMs >= 0) {
      model.lastLatencyMs = r.latencyMs;
      model.maxLatencyMs = std::max(model.maxLatencyMs, r.latencyMs);
      m.latencySum += static_cast<uint64_t>(r.latencyMs);
      ++m.latencyCount;
      model.meanLatencyMs = static_cast<double>(m.latencySum) / static_cast<double>(m.latencyCount);
    }
  } else if (outcome == LinkOutcome::Exception) {
    ++model.exceptions;
    // A refusal shows the module is there, so the silence ends, yet it still counts as a failure
    // in the history below.
    model.silentInARow = 0;
  } else if (outcome == LinkOutcome::Timeout) {
    ++model.timeouts;
    ++model.silentInARow;
  } else {
    ++model.badAnswers;
    // A bad answer that kept the wait going to its end (a bad CRC, a cut-off
    // frame) costs as much as silence and counts as such.
    const bool wholeWait = r.endMs >= r.startMs + static_cast<uint64_t>(std::max(0, waitMs));
    model.silentInARow = wholeWait ? model.silentInARow + 1 : 0;
  }
  // Shifting a 64-bit value by 64 is undefined, so the full window has its own case. A window of 4
  // gives 16 - 1 = 15, the lowest four bits.
  const uint64_t window = options_.degradedWindow >= 64 ? ~uint64_t{0} : (uint64_t{1} << options_.degradedWindow) - 1;
  // The newest request is the lowest bit, 1 for a failure. With a window of 4, one failure goes
  // 0001, 0010, 0100, 1000 and is gone at the fourth good answer, when the module stops being
  // degraded.
  m.recent = ((m.recent << 1) | (ok ? 0u : 1u)) & window;
  Health to = Health::Answering;
  // Checked first, so enough silence in a row outranks the degraded state.
  if (model.silentInARow >= options_.offlineAfter) {
    to = Health::Offline;
  } else if (m.recent != 0) {
    to = Health::Degraded;
  }
  SetHealth(m, to, now);
}

void LinePoller::SetHealth(Module& m, Health to, uint64_t now) {
  const Health from = m.model.health;
  // An unchanged state ends here, so onHealth hears of changes only.
  if (from == to) return;
  m.model.health = to;
  if (to == Health::Offline) {
    // Probed from now on; when it answers again its header and rules are read again.
    m.offlineSinceCycle = cycleIndex_;
    m.startup = {Read::Header, Read::Name, Read::Rules};
  }
  if (callbacks_.onHealth) {
    const HealthEvent e{m.model.address, from, to, now - startMs_};
    // The event is copied because it is told later, and the callback is checked again as it may
    // have been replaced by then.
    notes_.push_back([this, e] {
      if (callbacks_.onHealth) callbacks_.onHealth(e);
    });
  }
}

void LinePoller::HandleRead(Module& m, const InFlight& what, const LineReply& reply) {
  const TransactionResult& r = reply.result();
  const uint64_t now = std::max(r.endMs, owner_.engine().Now());
  // Read before Account, which may change the health; the end of the slot depends on the state
  // before this reply.
  const bool wasOffline = m.model.health == Health::Offline;
  Account(m, reply, now, what.waitMs);
  if (what.probe) ++m.model.probes;
  const LinkOutcome outcome = reply.outcome();
  const bool ok = reply.accepted();
  std::vector<uint16_t> regs;
  if (ok) regs = AnswerRegisters(r.answer.data(), r.answer.size());

  if (what.read == Read::Status) {
    ModuleModel& model = m.model;
    ++model.samples;
    // An answer of any other length is not fresh: the earlier values stay and are passed on with
    // fresh false.
    model.fresh = ok && regs.size() == kStatusRegisters;
    if (model.fresh) {
      model.status = DecodeStatusBlock(regs.data());
      std::copy(regs.begin(), regs.end(), model.statusRegisters.begin());
      model.statusAtMs = now;
      model.haveStatus = true;
      // The first fresh status has no earlier one to be measured against.
      if (m.haveFresh) model.longestGapMs = std::max(model.longestGapMs, now - m.lastFreshMs);
      m.haveFresh = true;
      m.lastFreshMs = now;
    }
    // Failed reads are reported too, with the last known values. A health change from the same
    // reply was queued by Account and is told first.
    if (callbacks_.onSample) {
      SampleEvent e;
      e.address = model.address;
      e.wallMs = wall_ ? wall_() : 0;
      e.elapsedMs = now - startMs_;
      e.outcome = outcome;
      e.outcomeName = OutcomeName(outcome);
      e.fault = reply.fault();
      e.exceptionCode = r.exceptionCode;
      e.fresh = model.fresh;
      e.values = model.status;
      e.latencyMs = r.latencyMs;
      e.probe = what.probe;
      notes_.push_back([this, e] {
        if (callbacks_.onSample) callbacks_.onSample(e);
      });
    }
    // The slot is left open, so the same module is asked again once the line works.
    if (outcome == LinkOutcome::PortLost || outcome == LinkOutcome::Cancelled) return;
    // Back from offline: its header and rules are read at once, in this slot.
    slotStatusDone_ = true;
    if (!(wasOffline && m.model.health != Health::Offline && !m.startup.empty())) EndSlot();
    return;
  }

  // A start-up read.
  if (outcome == LinkOutcome::PortLost || outcome == LinkOutcome::Cancelled) return;
  // A start-up read that failed changes none of the fields below, and values from an earlier read
  // remain.
  if (ok && !regs.empty()) {
    switch (what.read) {
      case Read::Header:
        m.model.haveHeader = true;
        m.model.modelNumber = regs[0];
        m.model.countdown = regs.size() > 1 ? regs[1] : 0;
        break;
      case Read::Name:
        if (regs.size() >= reg::kModelNameRegisters) {
          m.model.haveName = true;
          m.model.modelName = DecodeModelNameRegisters(regs.data());
        }
        break;
      case Read::Rules:
        if (regs.size() >= 12) {
          const std::vector<RelayRule> rules = DecodeRuleTriples(regs.data(), m.model.rules.size());
          std::copy(rules.begin(), rules.end(), m.model.rules.begin());
          m.model.haveRules = true;
        }
        break;
      case Read::Status: break;
    }
  }
  if (ok || outcome == LinkOutcome::Exception) {
    // Done (a module that refuses a block is not asked again until it
    // comes back); the slot goes on with the next read.
    if (!m.startup.empty() && m.startup.front() == what.read) m.startup.erase(m.startup.begin());
    // True after a recovery, where the status came first; in a normal start the slot goes on to
    // the status read.
    if (m.startup.empty() && slotStatusDone_) EndSlot();
    return;
  }
  // Silence or a bad answer: the slot ends; the read is tried next cycle.
  EndSlot();
}

// Late answers --------------------------------------------------------------------

void LinePoller::OnLinkEvent(const LinkEvent& event) {
  if (event.kind != LinkEvent::Kind::Stray || event.bytes.empty()) return;
  // Bytes outside any wait: someone is talking. The next frame waits for
  // the silence after them; after the first byte of a late answer, for the
  // rest of it (the engine stops owing it at its first byte).
  const uint64_t hold = static_cast<uint64_t>(SilenceHoldMs(options_.baud, options_.parityIndex));
  // Stray bytes can only push the hold later, not shorten one already set.
  holdUntilMs_ = std::max(holdUntilMs_, event.timeMs + hold);
  if (!event.late) return;
  // A serial Modbus frame begins with the module's address, which tells whose late answer this is.
  Module* m = FindModule(event.bytes[0]);
  if (m == nullptr) return;
  ++m->model.lateAnswers;
  // The largest lateness seen sets how long Hold waits after a time-out and how far ProbeDue
  // spreads the probes.
  m->model.maxLatenessMs = std::max(m->model.maxLatenessMs, event.latenessMs);
  if (event.bytes[0] == owedBy_ && owedAnswerBytes_ > event.bytes.size()) {
    // With 41 bytes owed, 1 received and 1041 us a character, the rest takes 41640 us, or 42 ms
    // rounded up, and the closing silence is added to that.
    const uint64_t restUs = static_cast<uint64_t>(owedAnswerBytes_ - event.bytes.size()) *
                            CharacterTimeUs(options_.baud, options_.parityIndex);
    holdUntilMs_ = std::max(holdUntilMs_, event.timeMs + (restUs + 999) / 1000 + hold);
  }
}

}  // namespace vx340::poller
