#pragma once
// The settings window's read sequence as a step machine with no port, no
// clock and no Qt: the header, the communication parameters with the model
// name, then the eight relay rules, one read per tick of the window's timer 1.
// The driver passes in the ticks and the replies and sends what the machine
// asks for; the machine keeps what the module last said, block by block, and
// what the status line says of each step.
//
// One step per tick. A tick that finds the reply already in takes it and asks
// for the next read; a tick that finds the request still open sends nothing
// and leaves the step to the reply, which then runs it at once (the driver
// restarts the timer, so the next request gets a whole period). The driver
// calls Tick before it lets the line deliver what it has, so a reply that
// comes during the tick runs the step it is owed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commission/backup.h"
#include "link/transaction.h"
#include "module/encodings.h"
#include "module/registers.h"

namespace vx340::settings {

// The sequence's blocks, in the order it reads them.
enum class Block : uint8_t { Header, Parameters, Rules };
inline constexpr size_t kBlocks = 3;
// The registers each block reads: 0 to 15, 16 to 31, 82 to 105.
ReadBlock BlockRegisters(Block block);

// Registers each step uses from its answer (0 and 1; 16 to 28; 82 to 105):
// a shorter answer carries none of them and changes nothing.
size_t RegistersUsed(Block block);

// Most bytes a read step takes of an answer.
inline constexpr size_t kReadMax = 80;

// Addresses a request may go to: 0 is the broadcast every module obeys, 248
// to 255 are reserved.
inline bool ValidTarget(long long address) { return address >= 1 && address <= 247; }

// The tick period: slow lines (1200 and 2400 baud, indexes 0 and 1) get more
// time for the longest answer.
int ReadPeriodMs(int baudIndex);

// A request to send now, and how long to wait for its answer.
struct StepRequest {
  std::vector<uint8_t> frame;  // 8 bytes
  TimeoutPolicy policy;
  size_t maxBytes = 0;
};

struct RuleRow {
  uint16_t ruleWord = 0;
  uint16_t upper = 0;
  uint16_t lower = 0;
  bool operator==(const RuleRow&) const = default;
};

// What the module last said, block by block; a block no sequence brought in
// is not known, and nothing of it is made up. Each keeps when it came
// (the driver's clock, ms).
struct ModuleModel {
  struct Header {
    uint16_t modelNumber = 0;  // register 0
    uint16_t countdown = 0;    // register 1, seconds left when it came
    uint64_t atMs = 0;
  };
  struct Parameters {
    uint16_t commWord = 0;  // register 16
    uint16_t baudWord = 0;  // register 17
    std::string modelName;  // registers 22 to 28, UTF-8
    // The two words taken apart; a code-7 baud word not in the table keeps
    // the baud index the sequence started with.
    CommSettings comm{};
    uint64_t atMs = 0;
  };
  struct Rules {
    std::array<RuleRow, kRelayCount> rows{};
    uint64_t atMs = 0;
  };
  std::optional<Header> header;
  std::optional<Parameters> parameters;
  std::optional<Rules> rules;
};

// A register a sequence brought in, and when.
struct RegisterRead {
  uint16_t value = 0;
  uint64_t atMs = 0;
};

// What one step made of its reply, for the status line and the window.
struct ReadStepReport {
  // What the status says of the step.
  enum class Said : uint8_t {
    Outcome,   // the reply's outcome: "完成" for an answer taken, "未应答", ...
    Unusable,  // answered, but without the registers the step uses: "应答无效"
    NotSent,   // the next request could not go out (the driver knows why)
  };
  Block block = Block::Header;
  Said said = Said::Outcome;
  TransactionResult result;  // judged against the request
  bool taken = false;        // the block went into the model
  bool ended = false;        // the sequence is over
  // Over before its last step had its reply: the port was lost, the request
  // cancelled, or a request could not be sent.
  bool cutShort = false;
  // The status leads with the step's own words; false for the one "完成" a
  // list of blocks not read takes the place of.
  bool SaysDone() const { return said == Said::Outcome && result.outcome == LinkOutcome::Answered; }
};

// What a tick or a reply came to: the step that ran, if one did, and the
// request to send now, if any.
struct ReadAction {
  std::optional<ReadStepReport> step;
  std::optional<StepRequest> send;
};

class SettingsReader {
 public:
  // A new sequence from the header, to `address` on a line at `baudIndex`
  // and `parityIndex` (BaudTable indexes; the baud index decides the period
  // and is the fallback for a baud word not in the table). Returns the
  // header read, or nothing for an address no request may go to; a
  // sequence still running is given up.
  std::optional<StepRequest> Start(unsigned address, int baudIndex, int parityIndex);
  // Timer 1 ticked at `nowMs`.
  ReadAction Tick(uint64_t nowMs);
  // The request's transaction ended (the engine's verdict; judged again
  // here against the request).
  ReadAction OnReply(const TransactionResult& result);
  // The request just asked for could not go out: the sequence ends, this
  // block and the ones after it unread. Not for the first request: a
  // sequence whose header read does not go out is Stop()ped.
  ReadStepReport OnNotSent();
  // Given up where it stands (the window closes, the first request did not
  // go out); nothing is reported.
  void Stop();

  bool running() const { return running_; }
  // A request is out and its reply has not come.
  bool awaiting() const { return awaiting_; }
  // A tick found it open: the reply runs its step.
  bool owed() const { return owed_; }
  int periodMs() const { return periodMs_; }
  // The block being read, or last read.
  Block block() const { return block_; }
  // Where the requests go: the address started with, then the one the
  // module reports in register 16 if a request may go there.
  unsigned address() const { return address_; }
  // Register 16 as last read names an address no request may go to; -1: no.
  int badReportedAddress() const;

  const ModuleModel& model() const { return model_; }
  // The blocks the running or last sequence did not bring in, in order.
  const std::vector<Block>& missed() const { return missed_; }
  // The last sequence ran to its end and brought in every block.
  bool complete() const { return !running_ && finished_ && missed_.empty(); }
  // The registers the running or last sequence brought in.
  const std::map<unsigned, RegisterRead>& readBack() const { return readBack_; }
  // The module's settings from the last sequence that brought in all three
  // blocks, as register 16 names them (address 0 to 255); none otherwise.
  std::optional<commission::ModuleSettings> Settings() const;

 private:
  ReadAction Step(const TransactionResult& result, uint64_t nowMs);
  bool Take(const std::vector<uint16_t>& registers, uint64_t nowMs);
  void MissRest();
  StepRequest Request() const;

  ModuleModel model_;
  std::map<unsigned, RegisterRead> readBack_;
  std::vector<Block> missed_;
  std::vector<uint8_t> request_;
  std::optional<TransactionResult> parked_;  // came before its tick
  Block block_ = Block::Header;
  unsigned address_ = 1;
  int baudIndex_ = 3;
  int periodMs_ = 300;
  bool running_ = false;
  bool finished_ = false;
  bool awaiting_ = false;
  bool owed_ = false;
};

}  // namespace vx340::settings
