#include "settings/set_dlg.h"

#include <cstdio>

#include "link/port.h"
#include "module/encodings.h"
#include "module/registers.h"
#include "module/rule_text.h"

namespace vx340 {

namespace {

constexpr int kRelayRows = kRelayCount;

// Read sequence steps: the answer the next timer 1 tick expects.
constexpr int kReadHeader = 2;
constexpr int kReadParameters = 1;
constexpr int kReadRules = 0;

// Registers each step uses from its answer; a shorter answer (another
// request's answer picked up by this timer) carries none of them.
constexpr size_t kHeaderRegistersUsed = 2;                                      // 0, 1
constexpr size_t kParameterRegistersUsed = reg::kModelName + reg::kModelNameRegisters - 16;  // 16 to 28
constexpr size_t kRuleRegistersUsed = 3 * kRelayRows;                           // 82 to 105

std::string Format(const char* format, long long a) {
  char text[64];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

// "%d(0x%X)": a register number in decimal and hex.
std::string RegisterText(unsigned reg) {
  char text[32];
  std::snprintf(text, sizeof text, "%u(0x%X)", reg, reg);
  return text;
}

const char* ParityLine(int parityIndex) {
  switch (parityIndex) {
    case 0: return "校验:无\r\n";
    case 1: return "校验:奇\r\n";
    case 2: return "校验:偶\r\n";
    default: return "校验:?\r\n";  // parity bits 3: no list entry has them
  }
}

bool ValidRelay(int relay) { return relay >= 0 && relay < kRelayRows; }

}  // namespace

SetDlg::SetDlg(SharedState& shared, int address, int baudIndex, int parityIndex, dlg::Dialog* parent)
    : dlg::Dialog(kTemplateId, parent),
      shared_(shared),
      address_(address),
      baudIndex_(baudIndex),
      parityIndex_(parityIndex),
      unlockSource_(ReadUnlockSetting) {}

bool SetDlg::OnInitDialog() {
  // 1. Base initialisation: nothing more for this window.
  // 2. Lists and their selections.
  ComboResetContent(kNewAddress);
  for (int a = 1; a <= 247; ++a) ComboAddString(kNewAddress, std::to_string(a));
  if (address_ >= 1 && address_ <= 247) ComboSetCurSel(kNewAddress, address_ - 1);
  if (baudIndex_ >= 0 && baudIndex_ < ComboGetCount(kBaudList)) ComboSetCurSel(kBaudList, baudIndex_);
  if (parityIndex_ >= 0 && parityIndex_ < ComboGetCount(kParityList)) ComboSetCurSel(kParityList, parityIndex_);
  ComboSetCurSel(kRelayList, 0);
  ComboSetCurSel(kChannelList, 0);
  // 3.
  modelText_ = "型号:\r\n";
  // 4.
  ComboResetContent(kFunctionList);
  for (const char* text : kRelayFunctionTexts) ComboAddString(kFunctionList, text);
  ComboSetCurSel(kFunctionList, 0);
  // 5.
  ComposeStatus("");
  // 6. The eight-relay table.
  ListInsertColumn(kRuleTable, 0, "序号", dlg::Align::Center, 60);
  ListInsertColumn(kRuleTable, 1, "地址", dlg::Align::Right, 120);
  ListInsertColumn(kRuleTable, 2, "设置值", dlg::Align::Right, 100);
  ListInsertColumn(kRuleTable, 3, "地址", dlg::Align::Right, 120);
  ListInsertColumn(kRuleTable, 4, "上限值", dlg::Align::Right, 100);
  ListInsertColumn(kRuleTable, 5, "地址", dlg::Align::Right, 120);
  ListInsertColumn(kRuleTable, 6, "下限值", dlg::Align::Right, 100);
  for (int row = 0; row < kRelayRows; ++row) ListInsertItem(kRuleTable, row, Format("%2lld", row + 1));
  // 7.
  countdown_ = 0;
  for (int id : kGuardedButtons) EnableControl(id, false);
  // 8.
  SetTimer(kCountdownTimer, 1000);
  // 9.
  Read();
  // 10.
  return true;
}

void SetDlg::DoDataExchange(dlg::DataExchange& dx) {
  // This order decides which fields keep their old values when one fails.
  dx.Text(kStatus, status_);
  dx.UInt(kUpper, upper_);
  dx.UInt(kDelay, delay_);
  dx.UInt(kCountdown, countdown_);
  dx.UInt(kLower, lower_);
  dx.UInt(kData, data_);
  dx.UInt(kRegisterNumber, registerNumber_);
}

bool SetDlg::SaveFields() {
  ++exchangeDepth_;
  const bool ok = UpdateData(true);
  --exchangeDepth_;
  return ok;
}

void SetDlg::OnOK() {
  // Closes only when every field holds a number.
  if (SaveFields()) EndDialog(dlg::IDOK);
}

void SetDlg::ComposeStatus(const std::string& extra) {
  std::string text = modelText_;
  text += Format("地址:%lld\r\n", address_);
  if (baudIndex_ >= 0 && baudIndex_ < static_cast<int>(BaudTable.size())) {
    text += Format("波特率:%lld\r\n", BaudTable[static_cast<size_t>(baudIndex_)]);
  } else {
    text += "波特率:?\r\n";
  }
  text += ParityLine(parityIndex_);
  text += Format("发送:%lld", shared_.counters.sent);
  text += Format("  收到:%lld\r\n", shared_.counters.received);
  text += extra;
  status_ = std::move(text);
  UpdateData(false);
}

void SetDlg::UpdateSetButtons() {
  const bool unlocked = countdown_ != 0;
  if (unlocked) shared_.countdownState = 1;
  for (int id : kGuardedButtons) EnableControl(id, unlocked);
}

void SetDlg::OnCommand(int id) {
  switch (id) {
    case kReadButton: Read(); break;
    case kCommButton: OnCommParameters(); break;
    case kCountdownButton: OnCountdownSet(); break;
    case kRuleButton: OnRelayRule(); break;
    case kWriteRegisterButton: OnWriteRegister(); break;
    case kReadRegisterButton: OnReadRegister(); break;
    case kFactoryDefaultsButton: OnMaintenance(kWriteFactoryDefaults); break;
    case kZeroCalibrationButton: OnMaintenance(kWriteZeroCalibration); break;
    default: dlg::Dialog::OnCommand(id); break;
  }
}

void SetDlg::OnSelChange(int id) {
  if (id != kRelayList) return;
  // 1.
  SaveFields();
  // 2.
  const int relay = ComboGetCurSel(kRelayList);
  if (!ValidRelay(relay)) return;
  shared_.currentRelay = relay;
  // 3-5.
  SelectRelay(relay);
  // 6.
  UpdateData(false);
}

// Shows relay `relay`'s stored rule in the editor fields.
void SetDlg::SelectRelay(int relay) {
  const auto k = static_cast<size_t>(relay);
  const RuleFields rule = DecodeRuleWord(static_cast<uint16_t>(shared_.settingsRules.ruleWords[k]));
  ComboSetCurSel(kChannelList, static_cast<int>(rule.channel));
  ComboSetCurSel(kFunctionList, static_cast<int>(rule.function));
  upper_ = shared_.settingsRules.upper[k];
  lower_ = shared_.settingsRules.lower[k];
  delay_ = rule.delay;
}

void SetDlg::OnTimer(int id) {
  switch (id) {
    case kReadTimer: OnReadTick(); break;
    case kWriteTimer: OnWriteTick(); break;
    case kCountdownTimer: OnCountdownTick(); break;
    default: break;
  }
}

// ------------------------------------------------------------ read sequence

void SetDlg::Read() {
  // 1.
  SaveFields();
  // 2-3. Header first.
  readStep_ = kReadHeader;
  BuildReadRequest(request_, static_cast<unsigned>(address_), block::kSettingsHeader.start,
                   block::kSettingsHeader.count);
  SendRequest(shared_.port, request_);
  PurgeReceive(shared_.port);
  ++shared_.counters.sent;
  // 4. Slow lines get more time for the longest answer.
  SetTimer(kReadTimer, (baudIndex_ == 0 || baudIndex_ == 1) ? 400 : 300);
}

void SetDlg::OnReadTick() {
  // 1.
  const size_t n = ReadResponse(shared_.port, response_.data(), kReadMax);
  if (n == 0) {
    // 2.
    ++shared_.counters.timeouts;
    ComposeStatus("未应答");
  } else if (AcceptReadAnswer(response_.data(), n, static_cast<unsigned>(address_))) {
    // 3. Anything else is ignored (4).
    ++shared_.counters.received;
    const size_t registers = ReadAnswerByteCount(response_.data()) / 2;
    switch (readStep_) {
      case kReadHeader: TakeHeader(registers); break;
      case kReadParameters: TakeParameters(registers); break;
      case kReadRules: TakeRules(registers); break;
      default: break;
    }
  }
  // 5. Advance whatever happened, so the sequence always ends.
  if (readStep_ <= kReadRules) {
    KillTimer(kReadTimer);
    return;
  }
  --readStep_;
  SendReadStep();
}

void SetDlg::SendReadStep() {
  const ReadBlock b = readStep_ == kReadParameters ? block::kSettingsParameters : block::kSettingsRules;
  BuildReadRequest(request_, static_cast<unsigned>(address_), b.start, b.count);
  SendRequest(shared_.port, request_);
  PurgeReceive(shared_.port);
  ++shared_.counters.sent;
}

void SetDlg::TakeHeader(size_t registers) {
  if (registers < kHeaderRegistersUsed) return;
  modelNumber_ = ReadAnswerRegister(response_.data(), reg::kModelNumber);
  countdown_ = ReadAnswerRegister(response_.data(), reg::kCountdown);
  // At once: the countdown tick copies this field into the member.
  SetDlgItemText(kCountdown, std::to_string(countdown_));
  UpdateSetButtons();
}

void SetDlg::TakeParameters(size_t registers) {
  if (registers < kParameterRegistersUsed) return;
  const uint8_t* r = response_.data();
  shared_.commWord = ReadAnswerRegister(r, reg::kCommWord - 16);
  shared_.baudWord = ReadAnswerRegister(r, reg::kBaudWord - 16);
  const CommSettings comm = DecodeCommWord(shared_.commWord, shared_.baudWord, baudIndex_);
  address_ = static_cast<int>(comm.address);
  parityIndex_ = comm.parityIndex;
  baudIndex_ = comm.baudIndex;
  uint16_t name[reg::kModelNameRegisters];
  for (unsigned i = 0; i < reg::kModelNameRegisters; ++i) {
    name[i] = ReadAnswerRegister(r, reg::kModelName - 16 + i);
  }
  modelText_ = "型号:" + DecodeModelNameRegisters(name) + Format("-%lld\r\n", modelNumber_);
}

void SetDlg::TakeRules(size_t registers) {
  if (registers < kRuleRegistersUsed) return;
  auto& table = shared_.settingsRules;
  for (int k = 0; k < kRelayRows; ++k) {
    const auto i = static_cast<size_t>(k);
    const unsigned r = reg::RuleWordRegister(static_cast<unsigned>(k));
    table.ruleWords[i] = ReadAnswerRegister(response_.data(), 3 * i);
    table.upper[i] = ReadAnswerRegister(response_.data(), 3 * i + 1);
    table.lower[i] = ReadAnswerRegister(response_.data(), 3 * i + 2);
    ListSetItemText(kRuleTable, k, 1, RegisterText(r));
    ListSetItemText(kRuleTable, k, 2, Format("%lld ", table.ruleWords[i]));
    ListSetItemText(kRuleTable, k, 3, RegisterText(r + 1));
    ListSetItemText(kRuleTable, k, 4, Format("%lld ", table.upper[i]));
    ListSetItemText(kRuleTable, k, 5, RegisterText(r + 2));
    ListSetItemText(kRuleTable, k, 6, Format("%lld ", table.lower[i]));
  }
  // The relay last chosen, also from an earlier opening.
  if (!ValidRelay(shared_.currentRelay)) shared_.currentRelay = 0;
  ComboSetCurSel(kRelayList, shared_.currentRelay);
  SelectRelay(shared_.currentRelay);
  ComposeStatus("完成");
}

// -------------------------------------------------------------- write chains

void SetDlg::SendWrite(unsigned reg, unsigned value) {
  // No purge: the answer is read on the next timer 2 tick.
  BuildWriteRequest(request_, static_cast<unsigned>(address_), reg, value);
  SendRequest(shared_.port, request_);
  ++shared_.counters.sent;
}

void SetDlg::StartWriteTimer(int periodMs) { SetTimer(kWriteTimer, periodMs); }

void SetDlg::OnCommParameters() {
  SaveFields();
  // The new values become the window's; the address stays until the module
  // reports its own.
  const unsigned newAddress = static_cast<unsigned>(ComboGetCurSel(kNewAddress) + 1);
  parityIndex_ = ComboGetCurSel(kParityList);
  baudIndex_ = ComboGetCurSel(kBaudList);
  const CommWords words =
      EncodeCommWord(newAddress, baudIndex_, parityIndex_, CommWords{shared_.commWord, shared_.baudWord});
  shared_.commWord = words.commWord;
  shared_.baudWord = words.baudWord;
  // Register 16 goes out on the next tick; a read sequence running meanwhile
  // must not swap the module's old word in for it.
  chainCommWord_ = words.commWord;
  SendWrite(reg::kBaudWord, words.baudWord);
  writeStep_ = kWriteCommWord;
  StartWriteTimer(300);
}

void SetDlg::OnCountdownSet() {
  SaveFields();
  SendWrite(reg::kCountdown, countdown_);
  writeStep_ = kWriteDoneThenRead;
  StartWriteTimer(300);
  // Counting starts when the module acknowledges.
  shared_.countdownState = 2;
}

void SetDlg::OnRelayRule() {
  SaveFields();
  const int relay = ComboGetCurSel(kRelayList);
  const int channel = ComboGetCurSel(kChannelList);
  const int function = ComboGetCurSel(kFunctionList);
  if (ValidRelay(relay)) shared_.currentRelay = relay;
  if (channel < 0 || channel > 9 || !ValidRelay(relay)) return;  // nothing selected: nothing written
  if (delay_ > kMaxDelay) delay_ = kMaxDelay;  // the field shows what is written
  const uint16_t ruleWord =
      EncodeRuleWord(static_cast<unsigned>(function < 0 ? 0 : function), static_cast<unsigned>(channel), delay_);
  // The whole rule is taken now: the limits follow on later ticks, and a
  // relay chosen meanwhile must not get them.
  chainRelay_ = relay;
  chainUpper_ = static_cast<uint16_t>(upper_);
  chainLower_ = static_cast<uint16_t>(lower_);
  SendWrite(reg::RuleWordRegister(static_cast<unsigned>(relay)), ruleWord);
  writeStep_ = kWriteUpperLimit;
  StartWriteTimer(400);
  UpdateData(false);
}

void SetDlg::OnWriteRegister() {
  SaveFields();
  SendWrite(registerNumber_ & 0xFFFF, data_ & 0xFFFF);
  writeStep_ = kWriteDoneThenRead;
  StartWriteTimer(300);
}

void SetDlg::OnReadRegister() {
  SaveFields();
  // The full 16-bit register number, the same one a write would use.
  BuildReadRequest(request_, static_cast<unsigned>(address_), registerNumber_ & 0xFFFF, 1);
  SendRequest(shared_.port, request_);
  PurgeReceive(shared_.port);
  ++shared_.counters.sent;
  writeStep_ = kWriteDoneNoRead;
  StartWriteTimer(300);
}

// The command code itself is the chain's second write (write steps 5, 6).
void SetDlg::OnMaintenance(int writeStep) {
  // The unlock value is a setting with no built-in value: without it the
  // command is not started at all.
  const UnlockSetting unlock = unlockSource_ ? unlockSource_() : ReadUnlockSetting();
  if (!unlock.ok()) {
    dlg::MessageBox("维护命令需要解锁值，未发送任何命令。\n" + unlock.message, dlg::MessageKind::Warning);
    return;
  }
  SendWrite(reg::kMaintenance, unlock.value);
  writeStep_ = writeStep;
  StartWriteTimer(500);
}

void SetDlg::OnWriteTick() {
  // 1.
  const size_t n = ReadResponse(shared_.port, response_.data(), kWriteReadMax);
  const uint8_t* r = response_.data();
  if (n == 0) {
    // 2.
    ++shared_.counters.timeouts;
    ComposeStatus("未应答");
  } else if (r[0] == (static_cast<unsigned>(address_) & 0xFF)) {
    // 3.
    if (r[1] == kFunctionWriteSingle && AcceptWriteAnswer(r, n, static_cast<unsigned>(address_))) {
      ++shared_.counters.received;
      ComposeStatus("完成");
      shared_.countdownState = 1;
    } else if (r[1] == kFunctionReadHolding && AcceptReadAnswer(r, n, static_cast<unsigned>(address_)) &&
               ReadAnswerByteCount(r) >= 2) {
      ++shared_.counters.received;
      data_ = ReadAnswerRegister(r, 0);
      ComposeStatus("完成");
    }
  }
  // 4. The chain goes on whatever the answer was.
  switch (writeStep_) {
    case kWriteDoneThenRead:
      KillTimer(kWriteTimer);
      Read();
      break;
    case kWriteLowerLimit:
      SendWrite(reg::LowerLimitRegister(static_cast<unsigned>(chainRelay_)), chainLower_);
      writeStep_ = kWriteDoneThenRead;
      break;
    case kWriteUpperLimit:
      SendWrite(reg::UpperLimitRegister(static_cast<unsigned>(chainRelay_)), chainUpper_);
      writeStep_ = kWriteLowerLimit;
      break;
    case kWriteCommWord:
      SendWrite(reg::kCommWord, chainCommWord_);
      writeStep_ = kWriteDoneThenRead;
      break;
    case kWriteDoneNoRead:
      KillTimer(kWriteTimer);
      writeStep_ = kWriteDoneThenRead;
      break;
    case kWriteZeroCalibration:
      SendWrite(reg::kMaintenance, kCommandZeroCalibration);
      writeStep_ = kWriteDoneNoRead;
      break;
    case kWriteFactoryDefaults:
      SendWrite(reg::kMaintenance, kCommandFactoryDefaults);
      // Defaults end the protection: the next countdown tick locks the buttons.
      countdown_ = 0;
      UpdateData(false);
      writeStep_ = kWriteDoneNoRead;
      break;
    default:
      writeStep_ = kWriteDoneThenRead;
      break;
  }
}

// ----------------------------------------------------------------- countdown

void SetDlg::OnCountdownTick() {
  // 1.
  if (shared_.countdownState != 1) return;
  // A box from an earlier tick's exchange is still open: never stack another.
  if (exchangeDepth_ > 0) return;
  // 2.
  SaveFields();
  if (countdown_ != 0) --countdown_;
  if (countdown_ == 0) shared_.countdownState = 0;
  UpdateSetButtons();
  UpdateData(false);
}

}  // namespace vx340
