#include "sim/device.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "link/crc.h"
#include "link/frame.h"
#include "module/encodings.h"
#include "module/registers.h"

namespace vx340::sim {

// Relays 1 to 4 use functions 0 to 3 on different channels and delays so the
// monitor shows live rule lines; relay 8 has a reserved function.
const std::array<FactoryRule, 8> kFactoryRules = {{
    {1010, 16000, 8000},   // 0: outside 8-16 mA on channel 1, 1 s
    {12005, 14000, 6000},  // 1: inside 6-14 mA on channel 2, 0.5 s
    {23020, 15000, 9000},  // 2: hysteresis on channel 3, 2 s
    {39030, 1000, 0},      // 3: reverse hysteresis on channel 9 (goes negative), 3 s
    {10000, 65535, 32768}, // 1: counter in its upper half, at once
    {4050, 17000, 11000},  // 0: outside 11-17 mA on channel 4, 5 s
    {25100, 10000, 7000},  // 2: hysteresis on channel 5, 10 s
    {40000, 0, 0},         // 4: reserved, does nothing
}};

namespace {

// Slow waves: centre, amplitude (µA) and period (s) of channels 1 to 9.
// Channel 9 swings around zero, the others stay in the 4 to 20 mA range.
constexpr std::array<int32_t, 9> kCentre = {12000, 10000, 12000, 14000, 8000, 16000, 12000, 6000, 0};
constexpr std::array<int32_t, 9> kAmplitude = {7000, 5000, 6500, 4000, 3500, 3000, 7500, 1500, 4000};
constexpr std::array<double, 9> kPeriodS = {40, 55, 70, 90, 120, 33, 150, 60, 80};
constexpr int32_t kNoise = 12;  // ± µA

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int16_t ClampToInt16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }

}  // namespace

void AppendCrc(std::vector<uint8_t>& frame) {
  const uint16_t crc = Crc16Modbus(frame.data(), static_cast<uint16_t>(frame.size()));
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

bool CrcOk(const uint8_t* frame, size_t n) { return n >= 3 && FrameCrcMatches(frame, n - 2); }

std::vector<uint8_t> ExceptionAnswer(uint8_t address, uint8_t function, uint8_t code) {
  std::vector<uint8_t> a{address, static_cast<uint8_t>(function | 0x80), code};
  AppendCrc(a);
  return a;
}

Device::Device(DeviceConfig config)
    : config_(std::move(config)),
      address_(config_.address),
      baudIndex_(config_.baudIndex),
      parityIndex_(config_.parityIndex),
      garbageRng_(config_.seed) {
  for (size_t k = 0; k < phase_.size(); ++k) {
    const uint64_t r = SplitMix(uint64_t{config_.seed} * 16 + k);
    phase_[k] = static_cast<double>(r % 10000) / 10000.0 * 2 * std::numbers::pi;
  }
  // Model name: GBK, at most 14 bytes, never ending in half a character.
  const std::string gbk = Utf8ToGbk(config_.modelName);
  std::array<uint8_t, 14> name{};
  size_t used = 0;
  for (size_t i = 0; i < gbk.size();) {
    const size_t len = static_cast<uint8_t>(gbk[i]) >= 0x80 ? 2 : 1;
    if (used + len > name.size() || i + len > gbk.size()) break;
    for (size_t j = 0; j < len; ++j) name[used++] = static_cast<uint8_t>(gbk[i + j]);
    i += len;
  }
  for (unsigned r = 0; r < reg::kModelNameRegisters; ++r) {
    regs_[reg::kModelName + r] = static_cast<uint16_t>(name[2 * r] << 8 | name[2 * r + 1]);
  }
  regs_[reg::kModelNumber] = kModelNumber;
  regs_[reg::kCountdown] = config_.countdown;
  nextCountdownMs_ = 1000;
  for (int k = 0; k < kRelayCount; ++k) {
    regs_[reg::RuleWordRegister(k)] = kFactoryRules[k].ruleWord;
    regs_[reg::UpperLimitRegister(k)] = kFactoryRules[k].upper;
    regs_[reg::LowerLimitRegister(k)] = kFactoryRules[k].lower;
  }
  StoreCommWords();
  UpdateChannels();
}

uint32_t Device::baud() const { return BaudTable[static_cast<size_t>(baudIndex_)]; }

void Device::StoreCommWords() {
  const CommWords w = EncodeCommWord(address_, baudIndex_, parityIndex_, {});
  regs_[reg::kCommWord] = w.commWord;
  regs_[reg::kBaudWord] = w.baudWord;
}

uint16_t Device::Register(unsigned reg) const { return reg < kRegisterCount ? regs_[reg] : 0; }

void Device::SetRegister(unsigned reg, uint16_t value) {
  if (reg >= kRegisterCount) return;
  regs_[reg] = value;
  if (reg == reg::kCountdown) nextCountdownMs_ = nowMs_ + 1000;
  if (reg == reg::kRelayState) relayState_ = value & 0xFF;
  if (reg == reg::kCommWord) {
    const CommSettings s = DecodeCommWord(value, regs_[reg::kBaudWord], baudIndex_);
    address_ = s.address;
    baudIndex_ = s.baudIndex;
    parityIndex_ = s.parityIndex;
  }
  if (reg::IsRuleRegister(reg)) rules_[reg::RuleRelayIndex(reg)].pending = -1;
}

void Device::PinChannel(int k, int32_t rawMicroamps) { pinned_[static_cast<size_t>(k - 1)] = rawMicroamps; }
void Device::UnpinChannel(int k) { pinned_[static_cast<size_t>(k - 1)].reset(); }

void Device::Advance(uint64_t nowMs) {
  if (nowMs <= nowMs_) return;
  // Step in order: every 100 ms tick and every countdown second up to now.
  while (true) {
    const uint64_t nextTick = (tick_ + 1) * kTickMs;
    const bool countdownDue = regs_[reg::kCountdown] > 0 && nextCountdownMs_ <= nowMs;
    if (nextTick > nowMs && !countdownDue) break;
    if (countdownDue && nextCountdownMs_ <= nextTick) {
      nowMs_ = std::max(nowMs_, nextCountdownMs_);
      --regs_[reg::kCountdown];
      nextCountdownMs_ += 1000;
      continue;
    }
    nowMs_ = nextTick;
    ++tick_;
    Tick();
  }
  nowMs_ = nowMs;
}

void Device::Tick() {
  regs_[reg::kCounter] = static_cast<uint16_t>(regs_[reg::kCounter] + 1);
  UpdateChannels();
  EvaluateRules();
}

int32_t Device::RawChannel(int k, uint64_t tick) const {
  const size_t i = static_cast<size_t>(k - 1);
  if (pinned_[i]) return *pinned_[i];
  const uint64_t h = SplitMix((uint64_t{config_.seed} << 40) ^ (tick << 4) ^ i);
  const int32_t noise = static_cast<int32_t>(h % (2 * kNoise + 1)) - kNoise;
  if (calibrated_) return noise;
  const double t = static_cast<double>(tick) * (static_cast<double>(kTickMs) / 1000.0);
  const double wave = std::sin(2 * std::numbers::pi * t / kPeriodS[i] + phase_[i]);
  return kCentre[i] + static_cast<int32_t>(std::lround(kAmplitude[i] * wave)) + noise;
}

void Device::UpdateChannels() {
  for (int k = 1; k <= static_cast<int>(reg::kChannelCount); ++k) {
    regs_[reg::kChannel1 + static_cast<unsigned>(k - 1)] = static_cast<uint16_t>(ClampToInt16(RawChannel(k, tick_)));
  }
}

void Device::EvaluateRules() {
  for (int k = 0; k < kRelayCount; ++k) {
    RuleState& rs = rules_[static_cast<size_t>(k)];
    const RuleFields f = DecodeRuleWord(regs_[reg::RuleWordRegister(static_cast<unsigned>(k))]);
    const uint16_t a = regs_[reg::UpperLimitRegister(static_cast<unsigned>(k))];
    const uint16_t b = regs_[reg::LowerLimitRegister(static_cast<unsigned>(k))];
    const int32_t low = std::min(a, b);
    const int32_t high = std::max(a, b);
    // Channel 0 is the counter (unsigned); channels 1 to 9 are signed µA.
    const int32_t v = f.channel == 0 ? int32_t{regs_[reg::kCounter]}
                                     : int32_t{static_cast<int16_t>(regs_[reg::kChannel1 + f.channel - 1])};
    int want = -1;  // -1: the rule asks for nothing (holds)
    switch (f.function) {
      case 0: want = (low < v && v < high) ? 0 : 1; break;  // off inside the band, on outside
      case 1: want = (low < v && v < high) ? 1 : 0; break;  // on inside the band, off outside
      case 2: want = v > high ? 1 : (v < low ? 0 : -1); break;
      case 3: want = v < low ? 1 : (v > high ? 0 : -1); break;
      default: break;  // 4 to 6 reserved
    }
    if (want < 0 || want == static_cast<int>(rs.output)) {
      rs.pending = -1;
      continue;
    }
    if (rs.pending != want) {
      rs.pending = want;
      rs.heldSince = tick_;
    }
    // The condition must have held for the delay (tenths of a second).
    if (tick_ - rs.heldSince >= f.delay) {
      rs.output = want == 1;
      rs.pending = -1;
      const uint16_t bit = static_cast<uint16_t>(1u << k);
      relayState_ = rs.output ? (relayState_ | bit) : (relayState_ & ~bit);
      regs_[reg::kRelayState] = relayState_;
    }
  }
}

std::vector<uint8_t> Device::Handle(const uint8_t* request, size_t n, uint64_t nowMs) {
  Advance(nowMs);
  lastFault_ = FaultApplied::None;
  if (faults_.silent) {
    lastFault_ = FaultApplied::Silent;
    return {};
  }
  // Longer than any RTU frame: noise, whatever its CRC says.
  if (n < 4 || n > kMaxRtuFrameBytes || !CrcOk(request, n)) return {};
  const uint8_t address = request[0];
  if (address == 0) {
    // Broadcast: writes are carried out, nothing is answered.
    if (request[1] == kFunctionWriteSingle && n == 8) Execute(request, n, true);
    return {};
  }
  if (address != address_) return {};
  ++requestCount_;
  if (faults_.silentAfter != 0 && requestCount_ > faults_.silentAfter) {
    if (!silentSinceMs_) silentSinceMs_ = nowMs;
    if (faults_.silentForMs == 0 || nowMs < *silentSinceMs_ + faults_.silentForMs) {
      lastFault_ = FaultApplied::Silent;
      return {};
    }
  }
  if (faults_.dropEvery != 0 && requestCount_ % faults_.dropEvery == 0) {
    lastFault_ = FaultApplied::Dropped;
    return {};
  }
  std::vector<uint8_t> answer;
  if (faults_.exception) {
    lastFault_ = FaultApplied::Exception;
    answer = ExceptionAnswer(address, request[1], *faults_.exception);
  } else {
    answer = Execute(request, n, false);
  }
  if (answer.empty()) return answer;
  return ApplyFaults(std::move(answer));
}

std::vector<uint8_t> Device::ApplyFaults(std::vector<uint8_t> answer) {
  ++answerCount_;
  const auto due = [this](unsigned every) { return every != 0 && answerCount_ % every == 0; };
  if (due(faults_.garbageEvery)) {
    lastFault_ = FaultApplied::Garbage;
    for (auto& b : answer) b = static_cast<uint8_t>(garbageRng_());
    // Random bytes that happen to form a frame would not be garbage.
    if (CrcOk(answer.data(), answer.size())) answer.back() ^= 0xFF;
    return answer;
  }
  if (due(faults_.wrongAddressEvery)) {
    lastFault_ = FaultApplied::WrongAddress;
    answer[0] = static_cast<uint8_t>(address_ >= 247 ? 1 : address_ + 1);
    answer.resize(answer.size() - 2);
    AppendCrc(answer);
  }
  if (due(faults_.badCrcEvery)) {
    lastFault_ = FaultApplied::BadCrc;
    answer[answer.size() - 2] ^= 0xA5;
    answer[answer.size() - 1] ^= 0x5A;
  }
  return answer;
}

std::vector<uint8_t> Device::Execute(const uint8_t* request, size_t n, bool broadcast) {
  const uint8_t function = request[1];
  if (function == kFunctionReadHolding || function == kFunctionWriteSingle) {
    // Both are fixed 8-byte requests; anything else of theirs is malformed.
    if (n != 8) return {};
    return function == kFunctionReadHolding ? Read(request) : Write(request, broadcast);
  }
  return ExceptionAnswer(request[0], function, kIllegalFunction);
}

std::vector<uint8_t> Device::Read(const uint8_t* request) {
  const unsigned start = Be16(request + 2);
  const unsigned count = Be16(request + 4);
  // Modbus checks the quantity first, then the address range.
  if (count == 0 || count > kMaxReadCount) return ExceptionAnswer(request[0], request[1], kIllegalDataValue);
  if (start + count > kRegisterCount) return ExceptionAnswer(request[0], request[1], kIllegalDataAddress);
  std::vector<uint8_t> a{request[0], request[1], static_cast<uint8_t>(2 * count)};
  a.reserve(5 + 2 * count);
  for (unsigned r = start; r < start + count; ++r) {
    a.push_back(static_cast<uint8_t>(regs_[r] >> 8));
    a.push_back(static_cast<uint8_t>(regs_[r]));
  }
  AppendCrc(a);
  return a;
}

std::vector<uint8_t> Device::Write(const uint8_t* request, bool broadcast) {
  const uint8_t code = WriteRegister(Be16(request + 2), Be16(request + 4));
  if (broadcast) return {};
  if (code != 0) return ExceptionAnswer(request[0], request[1], code);
  return std::vector<uint8_t>(request, request + 8);  // the echo
}

uint8_t Device::WriteRegister(unsigned reg, uint16_t value) {
  if (reg >= kRegisterCount) return kIllegalDataAddress;
  const bool locked = regs_[reg::kCountdown] == 0;
  // 1. Always writable: the countdown and the relay masks.
  if (reg == reg::kCountdown) {
    regs_[reg] = value;
    nextCountdownMs_ = nowMs_ + 1000;
    return 0;
  }
  if (reg == reg::kSwitchOnMask || reg == reg::kSwitchOffMask) {
    // A manual switch holds until the relay's rule next switches by itself.
    const uint16_t bits = value & 0xFF;
    relayState_ = reg == reg::kSwitchOnMask ? (relayState_ | bits) : (relayState_ & ~bits);
    regs_[reg::kRelayState] = relayState_;
    return 0;
  }
  // 2. Protected: only while the countdown runs.
  if (!reg::IsProtectedRegister(reg)) return kIllegalDataAddress;  // read-only or unused
  if (locked) return kIllegalDataValue;
  if (reg == reg::kMaintenance) return Maintenance(value);
  if (reg == reg::kCommWord) return WriteCommWord(value);
  if (reg == reg::kBaudWord) {
    if (BaudIndexOf(uint32_t{value} * 100) < 0) return kIllegalDataValue;
    regs_[reg] = value;  // takes effect with the next CommWord
    return 0;
  }
  regs_[reg] = value;
  rules_[reg::RuleRelayIndex(reg)].pending = -1;  // a changed rule starts its delay afresh
  return 0;
}

uint8_t Device::WriteCommWord(uint16_t value) {
  const unsigned address = value >> 8;
  const unsigned parity = (value & kParityMask) >> kParityShift;
  if (address < 1 || address > 247 || parity > 2) return kIllegalDataValue;
  const CommSettings s = DecodeCommWord(value, regs_[reg::kBaudWord], -1);
  if (s.baudIndex < 0) return kIllegalDataValue;  // code 7 with a BaudWord not in the table
  // The echo goes out from the old settings (it is built from the request);
  // every later request must use the new ones.
  regs_[reg::kCommWord] = value;
  address_ = address;
  baudIndex_ = s.baudIndex;
  parityIndex_ = static_cast<int>(parity);
  return 0;
}

uint8_t Device::Maintenance(uint16_t value) {
  if (!config_.unlockValue) return kIllegalDataValue;
  const bool unlocked = unlockedAtMs_ && nowMs_ - *unlockedAtMs_ <= kUnlockWindowMs;
  if (unlocked && (value == kCommandFactoryDefaults || value == kCommandZeroCalibration)) {
    unlockedAtMs_.reset();
    if (value == kCommandFactoryDefaults) {
      FactoryDefaults();
    } else {
      // Calibration is done with the inputs at rest; they stay at rest
      // (noise only) until factory defaults.
      calibrated_ = true;
      UpdateChannels();
    }
    return 0;
  }
  if (value == *config_.unlockValue) {
    unlockedAtMs_ = nowMs_;
    return 0;
  }
  unlockedAtMs_.reset();  // a wrong code spends the unlock
  return kIllegalDataValue;
}

void Device::FactoryDefaults() {
  address_ = 1;
  baudIndex_ = 3;
  parityIndex_ = 0;
  StoreCommWords();
  regs_[reg::kCountdown] = 0;
  for (int k = 0; k < kRelayCount; ++k) {
    regs_[reg::RuleWordRegister(k)] = kFactoryRules[k].ruleWord;
    regs_[reg::UpperLimitRegister(k)] = kFactoryRules[k].upper;
    regs_[reg::LowerLimitRegister(k)] = kFactoryRules[k].lower;
  }
  rules_ = {};
  relayState_ = 0;
  regs_[reg::kRelayState] = 0;
  calibrated_ = false;
  UpdateChannels();
}

}  // namespace vx340::sim
