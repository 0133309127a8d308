#pragma once
// The settings window's write chains as a step machine with no port, no
// clock and no Qt: the writes a button (or a loaded file) takes at the press,
// one per tick of the window's timer 2, and what follows them: the read
// sequence, nothing, or the question where the module went.
//
// Paced as the read sequence is (read_sequence.h): a reply that beats its
// tick is taken at the tick, a tick that finds the request open leaves the
// step to the reply. The chain goes on whatever a write's answer was; a lost
// port or a cancel ends it.
#include <cstdint>
#include <optional>
#include <vector>

#include "link/transaction.h"
#include "settings/read_sequence.h"

namespace vx340::settings {

// Most bytes a chain's step takes of an answer.
inline constexpr size_t kWriteReadMax = 20;

// One request of a chain: a write of `value` to `reg`, or a read of `reg`.
struct ChainItem {
  bool read = false;
  unsigned reg = 0;  // 0 to 65535
  uint16_t value = 0;
  bool operator==(const ChainItem&) const = default;
};

enum class ChainKind : uint8_t {
  CommParameters,   // register 17, then 16; then where the module went
  RelayRule,        // rule word, upper, lower limit; then the read sequence
  Countdown,        // register 1; then the read sequence
  RegisterWrite,    // one register; then the read sequence
  RegisterRead,     // one register read; nothing after
  FactoryDefaults,  // the unlock value, then the command; nothing after
  ZeroCalibration,  // the same with the calibration command
  Planned,          // a loaded file's writes; then the read sequence, or where the module went
};

// What comes after a chain's last reply.
enum class ChainEnd : uint8_t {
  ReadBack,  // the read sequence, checking what was written
  NoRead,    // nothing
  Follow,    // the module took new communication settings: say where it went
};

struct ChainPlan {
  ChainKind kind = ChainKind::RegisterWrite;
  std::vector<ChainItem> items;
  int periodMs = 300;
  ChainEnd end = ChainEnd::ReadBack;
};

// The chains, with the words and values taken at the press; the spacing is
// 300 ms, 400 ms for a relay rule, 500 ms for the maintenance commands.
ChainPlan CommParametersChain(uint16_t baudWord, uint16_t commWord);
ChainPlan RelayRuleChain(unsigned relayIndex, uint16_t ruleWord, uint16_t upper, uint16_t lower);
ChainPlan CountdownChain(uint16_t seconds);
ChainPlan RegisterWriteChain(unsigned reg, uint16_t value);
ChainPlan RegisterReadChain(unsigned reg);
// Factory defaults (true) or the zero calibration: the unlock value to
// register 0, then the command code.
ChainPlan MaintenanceChain(bool factoryDefaults, uint16_t unlockValue);
// `moves`: the writes give the module new communication settings.
ChainPlan PlannedChain(const std::vector<ChainItem>& writes, bool moves);

// What one step made of its reply.
struct WriteStepReport {
  ChainItem item;            // the request the reply ends
  TransactionResult result;  // judged against the request: a write only by its echo
  bool ended = false;        // it was the chain's last: the plan's end follows
  bool cutShort = false;     // the port was lost or the request cancelled: the chain is over
};

struct WriteAction {
  std::optional<WriteStepReport> step;
  std::optional<StepRequest> send;  // with the item it carries
  ChainItem sendItem;
  // The chain is at its Follow end and the tick is the time to say where the
  // module went (the line idle).
  bool follow = false;
};

class SettingsWriter {
 public:
  // Sends the plan's first item to `address`; nothing for an address no
  // request may go to or an empty plan.
  std::optional<StepRequest> Start(unsigned address, ChainPlan plan);
  // Timer 2 ticked at `nowMs`.
  WriteAction Tick(uint64_t nowMs);
  // The request's transaction ended.
  WriteAction OnReply(const TransactionResult& result);
  // At the Follow end: the reconnect question is asked; the chain waits for
  // its answer with nothing on the line.
  void Ask();
  // Over (the end carried out, a request not sent, the window closing).
  void Stop();

  bool running() const { return running_; }
  bool awaiting() const { return awaiting_; }
  bool owed() const { return owed_; }
  // At the Follow end, the question not asked yet.
  bool following() const { return following_; }
  // The reconnect question waits for its answer.
  bool asking() const { return asking_; }
  const ChainPlan& plan() const { return plan_; }
  // The index of the item out or last answered.
  size_t position() const { return position_; }

 private:
  WriteAction Step(const TransactionResult& result);
  StepRequest Request(const ChainItem& item) const;

  ChainPlan plan_;
  size_t position_ = 0;
  unsigned address_ = 1;
  std::vector<uint8_t> request_;
  std::optional<TransactionResult> parked_;
  bool running_ = false;
  bool awaiting_ = false;
  bool owed_ = false;
  bool following_ = false;
  bool asking_ = false;
};

}  // namespace vx340::settings
