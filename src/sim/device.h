#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vx340::sim {

// The simulated module: a Modbus RTU slave with the VX340 register map. Pure
// logic: it gets the bytes of one request and the time, and returns the
// answer bytes. Time only moves through its inputs (Handle/Advance), so tests
// step it without sleeping. Time 0 is when the module was switched on.

inline constexpr unsigned kRegisterCount = 128;  // registers 0 to 127 exist
inline constexpr unsigned kMaxReadCount = 125;   // Modbus limit for function 3
inline constexpr uint16_t kModelNumber = 340;
inline constexpr uint64_t kTickMs = 100;         // counter, channels and rules step every 100 ms
inline constexpr uint64_t kUnlockWindowMs = 2000;  // command code must follow the unlock within 2 s

// Modbus exception codes the module answers with.
inline constexpr uint8_t kIllegalFunction = 1;
inline constexpr uint8_t kIllegalDataAddress = 2;
inline constexpr uint8_t kIllegalDataValue = 3;

struct DeviceConfig {
  unsigned address = 1;          // 1 to 247
  int baudIndex = 3;             // BaudTable index, 3 = 9600
  int parityIndex = 0;           // 0 none, 1 odd, 2 even
  int stopBits = 1;              // 1 or 2: the module's own, no register holds it
  std::optional<uint16_t> unlockValue;  // none: maintenance commands are refused
  uint16_t countdown = 0;        // initial protection countdown, seconds
  uint32_t seed = 1;             // channel waves and noise, garbage answers
  std::string modelName = "VX340-SIM";  // UTF-8; stored as GBK, at most 14 bytes
};

// Answer-level faults, all combinable. "Every Nth" counts from the first
// request addressed to this module (broadcasts and frames for other
// addresses do not count); 0 switches a fault off.
struct FaultPlan {
  bool silent = false;               // hears nothing, does nothing, answers nothing
  unsigned dropEvery = 0;            // every Nth request is lost: not executed, not answered
  unsigned badCrcEvery = 0;          // every Nth answer goes out with a corrupted CRC
  unsigned wrongAddressEvery = 0;    // every Nth answer carries another address (valid CRC)
  std::optional<uint8_t> exception;  // every request is refused with this exception code
  unsigned garbageEvery = 0;         // every Nth answer is replaced by random bytes
  // After this many requests to it the module falls silent (a power cut),
  // for silentForMs (0: for good), then answers again.
  unsigned silentAfter = 0;
  unsigned silentForMs = 0;

  bool any() const {
    return silent || dropEvery || badCrcEvery || wrongAddressEvery || exception || garbageEvery || silentAfter;
  }
};

// What an answer-level fault did to the last request (for traces and tests).
enum class FaultApplied { None, Silent, Dropped, BadCrc, WrongAddress, Exception, Garbage };

// The factory relay rules: rule word, upper limit, lower limit per relay.
struct FactoryRule {
  uint16_t ruleWord;
  uint16_t upper;
  uint16_t lower;
};
extern const std::array<FactoryRule, 8> kFactoryRules;

class Device {
 public:
  explicit Device(DeviceConfig config = {});

  // Handles one request that arrived complete at `nowMs` (the module first
  // catches up to that time). Returns the answer bytes, empty for none: bad
  // CRC, another address, a broadcast (writes are still carried out), or a
  // fault that withholds it.
  std::vector<uint8_t> Handle(const uint8_t* request, size_t n, uint64_t nowMs);
  std::vector<uint8_t> Handle(const std::vector<uint8_t>& request, uint64_t nowMs) {
    return Handle(request.data(), request.size(), nowMs);
  }

  // Steps the counter, channels, relay rules and countdown up to `nowMs`.
  // Earlier times than already reached change nothing.
  void Advance(uint64_t nowMs);
  uint64_t now() const { return nowMs_; }

  // Direct register access for tests; bypasses protection and side effects
  // (writing 1 does restart the once-a-second countdown from now, though).
  uint16_t Register(unsigned reg) const;
  void SetRegister(unsigned reg, uint16_t value);

  // The communication parameters in force: a CommWord write changes them
  // once its echo has been produced.
  unsigned address() const { return address_; }
  int baudIndex() const { return baudIndex_; }
  uint32_t baud() const;
  int parityIndex() const { return parityIndex_; }
  int stopBits() const { return config_.stopBits; }

  // Relay k (1 to 8) on?
  bool relay(int k) const { return (relayState_ >> (k - 1)) & 1u; }
  // Channel k (1 to 9) as it reads now, µA.
  int16_t channel(int k) const { return static_cast<int16_t>(regs_[31 + k]); }
  // Holds channel k (1 to 9) at a value (zero calibration aside) until
  // unpinned, so tests can lead a rule through its limits. Takes effect at
  // the next 100 ms step.
  void PinChannel(int k, int32_t rawMicroamps);
  void UnpinChannel(int k);

  void SetFaults(const FaultPlan& plan) { faults_ = plan; }
  const FaultPlan& faults() const { return faults_; }
  FaultApplied lastFault() const { return lastFault_; }
  // Requests addressed to this module so far (what the fault counters count).
  uint64_t requestCount() const { return requestCount_; }

  const DeviceConfig& config() const { return config_; }

 private:
  struct RuleState {
    bool output = false;     // what the rule itself last switched the relay to
    int pending = -1;        // state the condition asks for, -1 none
    uint64_t heldSince = 0;  // tick at which `pending` was first seen
  };

  std::vector<uint8_t> Execute(const uint8_t* request, size_t n, bool broadcast);
  std::vector<uint8_t> Read(const uint8_t* request);
  std::vector<uint8_t> Write(const uint8_t* request, bool broadcast);
  // Returns 0 when accepted, else the exception code.
  uint8_t WriteRegister(unsigned reg, uint16_t value);
  uint8_t Maintenance(uint16_t value);
  uint8_t WriteCommWord(uint16_t value);
  void FactoryDefaults();
  void Tick();
  void UpdateChannels();
  void EvaluateRules();
  void StoreCommWords();
  int32_t RawChannel(int k, uint64_t tick) const;
  std::vector<uint8_t> ApplyFaults(std::vector<uint8_t> answer);

  DeviceConfig config_;
  std::array<uint16_t, kRegisterCount> regs_{};
  unsigned address_;
  int baudIndex_;
  int parityIndex_;
  uint16_t relayState_ = 0;
  std::array<RuleState, 8> rules_{};
  bool calibrated_ = false;  // zero calibration done: inputs at rest
  std::array<double, 9> phase_{};
  std::array<std::optional<int32_t>, 9> pinned_{};
  uint64_t nowMs_ = 0;
  uint64_t tick_ = 0;             // ticks done; tick t happens at t·100 ms
  uint64_t nextCountdownMs_ = 0;  // when the countdown next drops by one
  std::optional<uint64_t> unlockedAtMs_;
  FaultPlan faults_;
  FaultApplied lastFault_ = FaultApplied::None;
  uint64_t requestCount_ = 0;
  uint64_t answerCount_ = 0;
  std::optional<uint64_t> silentSinceMs_;  // silent-after: when it fell silent
  std::mt19937 garbageRng_;
};

// A Modbus exception answer: address, function | 0x80, code, CRC.
std::vector<uint8_t> ExceptionAnswer(uint8_t address, uint8_t function, uint8_t code);
// Appends the CRC of the bytes so far, low byte first.
void AppendCrc(std::vector<uint8_t>& frame);
// Whether the last two bytes are the CRC of the ones before.
bool CrcOk(const uint8_t* frame, size_t n);

}  // namespace vx340::sim
