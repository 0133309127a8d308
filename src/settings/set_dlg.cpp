#include "settings/set_dlg.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "link/port.h"
#include "module/decoders.h"
#include "module/encodings.h"
#include "module/link_text.h"
#include "module/registers.h"
#include "module/rule_text.h"

namespace vx340 {

namespace {

constexpr int kRelayRows = kRelayCount;

// Read sequence steps: the answer the next timer 1 tick expects.
constexpr int kReadHeader = 2;
constexpr int kReadParameters = 1;
constexpr int kReadRules = 0;

// Registers each step uses from its answer; a shorter answer carries none of
// them.
constexpr size_t kHeaderRegistersUsed = 2;                                                    // 0, 1
constexpr size_t kParameterRegistersUsed = reg::kModelName + reg::kModelNameRegisters - 16;  // 16 to 28
constexpr size_t kRuleRegistersUsed = 3 * kRelayRows;                                        // 82 to 105

constexpr uint32_t kRegisterMax = 0xFFFF;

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

// The exchange wraps a minus sign and numbers past 32 bits into range
// ("4294967297" reads as 1); the number as typed must fit too. A text with
// no number is the exchange's to report.
bool TextFits(const std::string& text, uint32_t max) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), uint64_t{max} + 1);
  }
  return value <= max && !(negative && value != 0);
}

bool IsGuarded(int id) {
  return std::find(std::begin(SetDlg::kGuardedButtons), std::end(SetDlg::kGuardedButtons), id) !=
         std::end(SetDlg::kGuardedButtons);
}

bool IsChainButton(int id) {
  return std::find(std::begin(SetDlg::kChainButtons), std::end(SetDlg::kChainButtons), id) !=
         std::end(SetDlg::kChainButtons);
}

ReadBlock BlockOfStep(int readStep) {
  switch (readStep) {
    case kReadHeader: return block::kSettingsHeader;
    case kReadParameters: return block::kSettingsParameters;
    default: return block::kSettingsRules;
  }
}

// What happened to a request, in the status line's words.
std::string OutcomeText(const TransactionResult& r) {
  switch (r.outcome) {
    case LinkOutcome::Answered: return "完成";
    case LinkOutcome::Timeout: return "未应答";
    case LinkOutcome::Exception: return ExceptionText(r.exceptionCode);
    case LinkOutcome::BadCrc:
    case LinkOutcome::OtherAddress: return "应答被拒绝：" + OutcomeWord(r.outcome);
    default: return OutcomeWord(r.outcome);
  }
}

// Registers a read sequence brings back as they were written. Register 0
// reads as the model number but takes commands, 29 and 30 are commands, 31
// is the relay state; the rest of the sequence's blocks hold what was
// written.
bool ReadBackCovers(unsigned r) {
  const bool header = r >= reg::kCountdown && r < reg::kSwitchOnMask;
  const bool rules = r >= reg::kRuleBase && r < reg::kRuleBase + 3 * kRelayRows;
  return header || rules;
}

}  // namespace

SetDlg::SetDlg(SharedState& shared, int address, int baudIndex, int parityIndex, dlg::Dialog* parent)
    : dlg::Dialog(kTemplateId, parent),
      shared_(shared),
      address_(address),
      baudIndex_(baudIndex),
      parityIndex_(parityIndex),
      unlockSource_(ReadUnlockSetting) {}

SetDlg::~SetDlg() {
  if (read_.open || write_.open) shared_.engine.Cancel();
}

bool SetDlg::OnInitDialog() {
  // 1. Base initialisation; the traffic window beside this one.
  AddContextMenuItem(kTrafficCommand, "通信记录");
  AddShortcut("Ctrl+T", kTrafficCommand);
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
  // 5. The status, and the members into every field.
  ComposeStatus("");
  UpdateData(false);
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
  guardOpen_ = false;
  RefreshButtons();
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

bool SetDlg::InRange(int id, const char* name, uint32_t value, uint32_t max) {
  if (value <= max && TextFits(GetDlgItemText(id), max)) return true;
  dlg::MessageBox(std::string(name) + " 必须在 0 到 " + std::to_string(max) + " 之间。", dlg::MessageKind::Warning);
  GotoDlgCtrl(id);
  return false;
}

void SetDlg::OnOK() {
  // Closes only when every field holds a number.
  if (!SaveFields()) return;
  if (!MayClose()) return;
  EndDialog(dlg::IDOK);
}

void SetDlg::OnCancel() {
  if (!MayClose()) return;
  EndDialog(dlg::IDCANCEL);
}

// A write chain cut short can leave a rule or the communication parameters
// half written: that is asked about. A read sequence only reads, and is
// given up without a question.
bool SetDlg::MayClose() {
  if (writing_ && !dlg::AskYesNo("参数写入尚未完成，确定要关闭窗口吗？")) return false;
  Abandon();
  return true;
}

// The request on the line is dropped with its callback; its answer, if one
// comes, is read and discarded by the engine.
void SetDlg::Abandon() {
  if (read_.open || write_.open) shared_.engine.Cancel();
  KillTimer(kReadTimer);
  KillTimer(kWriteTimer);
  read_ = Pending{};
  write_ = Pending{};
  reading_ = writing_ = false;
  verifyChain_ = false;
  chainWrites_.clear();
  RefreshButtons();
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
  // Only the status: the other fields may hold what the user is typing while
  // a sequence runs; the model's changes reach them where they are made.
  SetDlgItemText(kStatus, status_);
}

void SetDlg::ShowNumber(int id, uint32_t value) { SetDlgItemText(id, std::to_string(value)); }

void SetDlg::UpdateSetButtons() {
  guardOpen_ = countdown_ != 0;
  if (guardOpen_) shared_.countdownState = 1;
  RefreshButtons();
}

// One sequence or chain at a time: its buttons wait until it has ended.
void SetDlg::RefreshButtons() {
  const bool idle = !busy();
  for (int id : kChainButtons) EnableControl(id, idle && (!IsGuarded(id) || guardOpen_));
}

void SetDlg::OnCommand(int id) {
  // A click that was on its way when the buttons were disabled.
  if (busy() && IsChainButton(id)) return;
  switch (id) {
    case kReadButton: Read(); break;
    case kCommButton: OnCommParameters(); break;
    case kCountdownButton: OnCountdownSet(); break;
    case kRuleButton: OnRelayRule(); break;
    case kWriteRegisterButton: OnWriteRegister(); break;
    case kReadRegisterButton: OnReadRegister(); break;
    case kFactoryDefaultsButton: OnMaintenance(kWriteFactoryDefaults); break;
    case kZeroCalibrationButton: OnMaintenance(kWriteZeroCalibration); break;
    case kTrafficCommand:
      if (onOpenTraffic) onOpenTraffic();
      break;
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

// ------------------------------------------------------------ the engine

bool SetDlg::Send(Pending& pending, size_t maxBytes, bool forReadTimer) {
  pending = Pending{};
  const std::vector<uint8_t> bytes(request_.bytes.begin(), request_.bytes.end());
  if (!shared_.engine.Begin(bytes, WindowPolicy(maxBytes), maxBytes,
                            [this, forReadTimer](const TransactionResult& r) { OnDone(forReadTimer, r); })) {
    return false;
  }
  pending.open = true;
  ++shared_.counters.sent;
  return true;
}

void SetDlg::OnDone(bool forReadTimer, const TransactionResult& result) {
  Pending& pending = forReadTimer ? read_ : write_;
  pending.open = false;
  if (!pending.owed) {
    pending.result = result;  // the next tick takes it
    return;
  }
  pending.owed = false;
  const int timer = forReadTimer ? kReadTimer : kWriteTimer;
  if (forReadTimer) {
    ReadStep(result);
  } else {
    WriteStep(result);
  }
  // The request the step sent gets a whole period before its tick.
  if (IsTimerRunning(timer)) SetTimer(timer, TimerPeriod(timer));
}

std::optional<TransactionResult> SetDlg::TakeResult(Pending& pending) {
  if (pending.result) {
    std::optional<TransactionResult> r = std::move(pending.result);
    pending.result.reset();
    return r;
  }
  if (std::optional<TransactionResult> r = Dropped(pending)) return r;
  if (pending.open) pending.owed = true;
  return std::nullopt;
}

// A transaction can end without its callback: the engine drops it when the
// port is closed under it, and a cancel from outside drops it too. Its step
// then runs with the port lost (or cancelled) rather than wait for ever.
std::optional<TransactionResult> SetDlg::Dropped(Pending& pending) {
  if (!pending.open || shared_.engine.busy()) return std::nullopt;
  pending.open = false;
  pending.owed = false;
  TransactionResult r;
  const bool lost = shared_.engine.portLost() || shared_.port.isOpen != 1;
  r.outcome = lost ? LinkOutcome::PortLost : LinkOutcome::Cancelled;
  r.startMs = r.endMs = shared_.engine.Now();
  return r;
}

std::string SetDlg::NotSentText() const {
  return shared_.engine.portLost() || shared_.port.isOpen != 1 ? "串口断开" : "串口忙，未发送";
}

// ------------------------------------------------------------ read sequence

void SetDlg::Read() {
  // 1. A field without a number gets the value the window keeps back.
  SaveFields();
  UpdateData(false);
  verifyChain_ = false;
  StartReadSequence();
}

void SetDlg::StartReadSequence() {
  // 2-3. Header first.
  readStep_ = kReadHeader;
  readBack_.clear();
  BuildReadRequest(request_, static_cast<unsigned>(address_), block::kSettingsHeader.start,
                   block::kSettingsHeader.count);
  if (!Send(read_, kReadMax, true)) {
    verifyChain_ = false;
    ComposeStatus(NotSentText());
    return;
  }
  reading_ = true;
  // 4. Slow lines get more time for the longest answer.
  SetTimer(kReadTimer, (baudIndex_ == 0 || baudIndex_ == 1) ? 400 : 300);
  RefreshButtons();
}

void SetDlg::OnReadTick() {
  // A step owed to the callback is its business: the callback has just run
  // it, or runs it when the answer or its time-out comes.
  const bool owed = read_.owed;
  shared_.engine.Pump();
  if (!reading_) return;
  // 1. Still open: nothing is sent, the step is owed.
  const std::optional<TransactionResult> r = owed ? Dropped(read_) : TakeResult(read_);
  if (r) ReadStep(*r);
}

void SetDlg::ReadStep(const TransactionResult& r) {
  std::string extra = OutcomeText(r);
  switch (r.outcome) {
    case LinkOutcome::Answered: {
      // 3. The byte count is not compared; a step takes only an answer that
      // holds the registers it uses.
      ++shared_.counters.received;
      const std::vector<uint16_t> registers = AnswerRegisters(r.answer.data(), r.answer.size());
      const ReadBlock b = BlockOfStep(readStep_);
      for (size_t i = 0; i < registers.size() && i < b.count; ++i) {
        readBack_[b.start + static_cast<unsigned>(i)] = ReadBack{registers[i], r.endMs};
      }
      bool took = false;
      switch (readStep_) {
        case kReadHeader: took = TakeHeader(registers); break;
        case kReadParameters: took = TakeParameters(registers); break;
        case kReadRules: took = TakeRules(registers); break;
        default: break;
      }
      if (!took) extra = "应答无效";
      break;
    }
    case LinkOutcome::Timeout:
      // 2.
      ++shared_.counters.timeouts;
      break;
    case LinkOutcome::PortLost:
    case LinkOutcome::Cancelled:
      // Nothing more can go out.
      ComposeStatus(extra);
      EndReadSequence();
      return;
    default:
      // 4. Not counted, but said.
      break;
  }
  // 5. Advance whatever happened, so the sequence always ends.
  if (readStep_ <= kReadRules) {
    ComposeStatus(verifyChain_ ? ChainReport(true) : extra);
    EndReadSequence();
    return;
  }
  ComposeStatus(extra);
  --readStep_;
  if (!SendReadStep()) {
    ComposeStatus(NotSentText());
    EndReadSequence();
  }
}

bool SetDlg::SendReadStep() {
  const ReadBlock b = BlockOfStep(readStep_);
  BuildReadRequest(request_, static_cast<unsigned>(address_), b.start, b.count);
  return Send(read_, kReadMax, true);
}

void SetDlg::EndReadSequence() {
  KillTimer(kReadTimer);
  reading_ = false;
  read_ = Pending{};
  verifyChain_ = false;
  RefreshButtons();
}

bool SetDlg::TakeHeader(const std::vector<uint16_t>& registers) {
  if (registers.size() < kHeaderRegistersUsed) return false;
  modelNumber_ = registers[reg::kModelNumber];
  countdown_ = registers[reg::kCountdown];
  // At once: the field shows the module's countdown from now on.
  ShowNumber(kCountdown, countdown_);
  UpdateSetButtons();
  return true;
}

bool SetDlg::TakeParameters(const std::vector<uint16_t>& registers) {
  if (registers.size() < kParameterRegistersUsed) return false;
  shared_.commWord = registers[reg::kCommWord - 16];
  shared_.baudWord = registers[reg::kBaudWord - 16];
  const CommSettings comm = DecodeCommWord(shared_.commWord, shared_.baudWord, baudIndex_);
  address_ = static_cast<int>(comm.address);
  parityIndex_ = comm.parityIndex;
  baudIndex_ = comm.baudIndex;
  modelText_ = "型号:" + DecodeModelNameRegisters(&registers[reg::kModelName - 16]) +
               Format("-%lld\r\n", modelNumber_);
  return true;
}

bool SetDlg::TakeRules(const std::vector<uint16_t>& registers) {
  if (registers.size() < kRuleRegistersUsed) return false;
  auto& table = shared_.settingsRules;
  for (int k = 0; k < kRelayRows; ++k) {
    const auto i = static_cast<size_t>(k);
    const unsigned r = reg::RuleWordRegister(static_cast<unsigned>(k));
    table.ruleWords[i] = registers[3 * i];
    table.upper[i] = registers[3 * i + 1];
    table.lower[i] = registers[3 * i + 2];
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
  ShowNumber(kUpper, upper_);
  ShowNumber(kLower, lower_);
  ShowNumber(kDelay, delay_);
  return true;
}

// -------------------------------------------------------------- write chains

bool SetDlg::SendWrite(unsigned reg, unsigned value) {
  BuildWriteRequest(request_, static_cast<unsigned>(address_), reg, value);
  requestIsRead_ = false;
  requestReg_ = reg & 0xFFFF;
  requestValue_ = static_cast<uint16_t>(value);
  if (Send(write_, kWriteReadMax, false)) return true;
  chainWrites_.push_back(ChainWrite{requestReg_, requestValue_, NotSentText(), shared_.engine.Now()});
  return false;
}

// The chain's first request has gone out.
void SetDlg::StartChain(int writeStep, int periodMs) {
  writing_ = true;
  writeStep_ = writeStep;
  SetTimer(kWriteTimer, periodMs);
  RefreshButtons();
}

void SetDlg::EndChain() {
  KillTimer(kWriteTimer);
  writing_ = false;
  write_ = Pending{};
  RefreshButtons();
}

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
  // Register 16 goes out on the next tick, with the word built now.
  chainCommWord_ = words.commWord;
  chainWrites_.clear();
  if (!SendWrite(reg::kBaudWord, words.baudWord)) {
    ComposeStatus(NotSentText());
    return;
  }
  StartChain(kWriteCommWord, 300);
  UpdateData(false);  // the fields show what the chain writes
}

void SetDlg::OnCountdownSet() {
  SaveFields();
  if (!InRange(kCountdown, "参数保护倒计时", countdown_, kRegisterMax)) return;
  chainWrites_.clear();
  if (!SendWrite(reg::kCountdown, countdown_)) {
    ComposeStatus(NotSentText());
    return;
  }
  StartChain(kWriteDoneThenRead, 300);
  UpdateData(false);  // the fields show what the chain writes
  // Counting starts when the module acknowledges.
  shared_.countdownState = 2;
}

void SetDlg::OnRelayRule() {
  SaveFields();
  if (!InRange(kUpper, "上限值", upper_, kRegisterMax) || !InRange(kLower, "下限值", lower_, kRegisterMax) ||
      !InRange(kDelay, "延迟", delay_, kMaxDelay)) {
    return;
  }
  const int relay = ComboGetCurSel(kRelayList);
  const int channel = ComboGetCurSel(kChannelList);
  const int function = ComboGetCurSel(kFunctionList);
  if (ValidRelay(relay)) shared_.currentRelay = relay;
  if (channel < 0 || channel > 9 || !ValidRelay(relay)) return;  // nothing selected: nothing written
  const uint16_t ruleWord =
      EncodeRuleWord(static_cast<unsigned>(function < 0 ? 0 : function), static_cast<unsigned>(channel), delay_);
  // The whole rule is taken now: the limits follow on later ticks, and a
  // relay chosen meanwhile must not get them.
  chainRelay_ = relay;
  chainUpper_ = static_cast<uint16_t>(upper_);
  chainLower_ = static_cast<uint16_t>(lower_);
  chainWrites_.clear();
  if (!SendWrite(reg::RuleWordRegister(static_cast<unsigned>(relay)), ruleWord)) {
    ComposeStatus(NotSentText());
    return;
  }
  StartChain(kWriteUpperLimit, 400);
  UpdateData(false);  // the fields show what the chain writes
}

void SetDlg::OnWriteRegister() {
  SaveFields();
  // A number past 16 bits would land on another register or value.
  if (!InRange(kRegisterNumber, "寄存器地址", registerNumber_, kRegisterMax) ||
      !InRange(kData, "数据", data_, kRegisterMax)) {
    return;
  }
  chainWrites_.clear();
  if (!SendWrite(registerNumber_, data_)) {
    ComposeStatus(NotSentText());
    return;
  }
  StartChain(kWriteDoneThenRead, 300);
  UpdateData(false);  // the fields show what the chain writes
}

void SetDlg::OnReadRegister() {
  SaveFields();
  if (!InRange(kRegisterNumber, "寄存器地址", registerNumber_, kRegisterMax)) return;
  // The full 16-bit register number, the same one a write would use.
  BuildReadRequest(request_, static_cast<unsigned>(address_), registerNumber_, 1);
  requestIsRead_ = true;
  requestReg_ = registerNumber_;
  chainWrites_.clear();
  if (!Send(write_, kWriteReadMax, false)) {
    ComposeStatus(NotSentText() + "，数据未更新");
    return;
  }
  StartChain(kWriteDoneNoRead, 300);
  UpdateData(false);  // the fields show what the chain writes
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
  chainWrites_.clear();
  if (!SendWrite(reg::kMaintenance, unlock.value)) {
    ComposeStatus(NotSentText());
    return;
  }
  StartChain(writeStep, 500);
}

void SetDlg::OnWriteTick() {
  const bool owed = write_.owed;
  shared_.engine.Pump();
  if (!writing_) return;
  // 1. Still open: nothing is sent, the step is owed.
  const std::optional<TransactionResult> r = owed ? Dropped(write_) : TakeResult(write_);
  if (r) WriteStep(*r);
}

void SetDlg::WriteStep(const TransactionResult& r) {
  // 2-3. What became of the request.
  const bool answered = r.outcome == LinkOutcome::Answered;
  if (answered) ++shared_.counters.received;
  if (r.outcome == LinkOutcome::Timeout) ++shared_.counters.timeouts;
  std::string extra = OutcomeText(r);
  if (requestIsRead_) {
    const std::vector<uint16_t> registers =
        answered ? AnswerRegisters(r.answer.data(), r.answer.size()) : std::vector<uint16_t>{};
    if (!registers.empty()) {
      data_ = registers[0];
      ShowNumber(kData, data_);
    } else {
      // The field keeps its old number (an empty one would fail every later
      // exchange); the status says it is not this register's value.
      extra = (answered ? std::string("应答无效") : extra) + "，数据未更新";
    }
  } else {
    if (answered) shared_.countdownState = 1;
    chainWrites_.push_back(ChainWrite{requestReg_, requestValue_, answered ? std::string() : extra, r.startMs});
  }
  ComposeStatus(extra);
  if (r.outcome == LinkOutcome::PortLost || r.outcome == LinkOutcome::Cancelled) {
    EndChain();
    if (!requestIsRead_) ComposeStatus(ChainReport(false));
    return;
  }
  // 4. The chain goes on whatever the answer was.
  auto next = [this](unsigned reg, unsigned value, int step) {
    if (SendWrite(reg, value)) {
      writeStep_ = step;
      return true;
    }
    EndChain();
    ComposeStatus(ChainReport(false));
    return false;
  };
  switch (writeStep_) {
    case kWriteDoneThenRead:
      EndChain();
      // The read sequence shows what the module now holds and checks it.
      verifyChain_ = true;
      StartReadSequence();
      break;
    case kWriteLowerLimit:
      next(reg::LowerLimitRegister(static_cast<unsigned>(chainRelay_)), chainLower_, kWriteDoneThenRead);
      break;
    case kWriteUpperLimit:
      next(reg::UpperLimitRegister(static_cast<unsigned>(chainRelay_)), chainUpper_, kWriteLowerLimit);
      break;
    case kWriteCommWord:
      next(reg::kCommWord, chainCommWord_, kWriteDoneThenRead);
      break;
    case kWriteDoneNoRead:
      EndChain();
      // A register read keeps its own status; the commands say how they went.
      if (!chainWrites_.empty()) ComposeStatus(ChainReport(false));
      writeStep_ = kWriteDoneThenRead;
      break;
    case kWriteZeroCalibration:
      next(reg::kMaintenance, kCommandZeroCalibration, kWriteDoneNoRead);
      break;
    case kWriteFactoryDefaults:
      if (next(reg::kMaintenance, kCommandFactoryDefaults, kWriteDoneNoRead)) {
        // Defaults end the protection: the next countdown tick locks the buttons.
        countdown_ = 0;
        ShowNumber(kCountdown, countdown_);
      }
      break;
    default:
      writeStep_ = kWriteDoneThenRead;
      break;
  }
}

std::string SetDlg::ChainReport(bool readBack) const {
  std::string lines;
  for (const ChainWrite& w : chainWrites_) {
    std::string line = "寄存器" + std::to_string(w.reg) + " 写入" + std::to_string(w.value);
    bool wrong = !w.failure.empty();
    if (wrong) line += " " + w.failure;
    if (readBack && ReadBackCovers(w.reg)) {
      const auto it = readBack_.find(w.reg);
      if (it == readBack_.end()) {
        if (!wrong) line += " 未读回";
        wrong = true;
      } else {
        bool same = it->second.value == w.value;
        if (w.reg == reg::kCountdown) {
          // The module counts its countdown down once a second meanwhile.
          const uint64_t seconds = (it->second.atMs - std::min(it->second.atMs, w.sentMs)) / 1000 + 1;
          same = it->second.value <= w.value && uint64_t{w.value} - it->second.value <= seconds;
        }
        if (wrong || !same) line += " 读回" + std::to_string(it->second.value);
        wrong = wrong || !same;
      }
    }
    if (!wrong) continue;
    if (!lines.empty()) lines += "\r\n";
    lines += line;
  }
  return lines.empty() ? "完成" : lines;
}

// ----------------------------------------------------------------- countdown

void SetDlg::OnCountdownTick() {
  shared_.engine.Pump();
  // 1.
  if (shared_.countdownState != 1) return;
  // 2. The window counts its own copy; the field follows it unless the user
  // is typing another number there, which the countdown button then writes.
  const bool fieldFollows = GetDlgItemText(kCountdown) == std::to_string(countdown_);
  if (countdown_ != 0) --countdown_;
  if (countdown_ == 0) shared_.countdownState = 0;
  UpdateSetButtons();
  if (fieldFollows) ShowNumber(kCountdown, countdown_);
}

}  // namespace vx340
