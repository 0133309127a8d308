#include "settings/set_dlg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>


#include "link/port.h"
#include "link/port_binding.h"
#include "link/port_name.h"
#include "module/printable.h"
#include "module/decoders.h"
#include "module/encodings.h"
#include "module/link_text.h"
#include "module/names.h"
#include "module/registers.h"
#include "module/rule_text.h"
#include "settings/answer_judge.h"

namespace vx340 {

namespace {

constexpr int kRelayRows = kRelayCount;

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

std::string ParityLine(int parityIndex) {
  switch (parityIndex) {
    case 0: return dlg::Tr("校验:无") + "\r\n";
    case 1: return dlg::Tr("校验:奇") + "\r\n";
    case 2: return dlg::Tr("校验:偶") + "\r\n";
    default: return dlg::Tr("校验:?") + "\r\n";  // parity bits 3: no list entry has them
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

// What the sequence calls each block when it did not come in.
std::string BlockName(settings::Block block) {
  switch (block) {
    case settings::Block::Header: return dlg::Tr("型号和参数保护倒计时");
    case settings::Block::Parameters: return dlg::Tr("通讯参数和型号名称");
    default: return dlg::Tr("继电器设置");
  }
}

// What happened to a request, in the status line's words.
std::string OutcomeText(const TransactionResult& r) {
  switch (r.outcome) {
    case LinkOutcome::Answered: return dlg::Tr("完成");
    case LinkOutcome::Rejected:
      if (r.detail == settings::kEchoDiffers) return dlg::Tr("应答被拒绝：") + dlg::Tr("回显与请求不符");
      return OutcomeWord(r.outcome);
    case LinkOutcome::Timeout: return dlg::Tr("未应答");
    case LinkOutcome::Exception: return ExceptionText(r.exceptionCode);
    case LinkOutcome::BadCrc:
    case LinkOutcome::OtherAddress: return dlg::Tr("应答被拒绝：") + OutcomeWord(r.outcome);
    default: return OutcomeWord(r.outcome);
  }
}

// Registers a read sequence brings back as they were written. Register 0
// reads as the model number but takes commands, 29 and 30 are commands, 31
// is the relay state; the rest of the sequence's blocks hold what was
// written.
bool ReadBackCovers(unsigned r) {
  const bool header = r >= reg::kCountdown && r < reg::kSwitchOnMask;
  return header || reg::IsRuleRegister(r);
}

// "地址5、19200、偶校验".
std::string LineWords(unsigned address, uint32_t baud, int parityIndex) {
  const bool listedParity = parityIndex >= 0 && parityIndex < kParityCount;
  return dlg::Arg(dlg::Tr("地址%1、%2、%3"),
                  {std::to_string(address), baud != 0 ? std::to_string(baud) : std::string("?"),
                   listedParity ? dlg::Tr(kParityLineTexts[static_cast<size_t>(parityIndex)]) : std::string("?")});
}

// What a register of a settings file holds, for the list of differences.
std::string RegisterLabel(unsigned r) {
  static const char* const kRuleParts[] = {"设置值", "上限值", "下限值"};
  if (r == reg::kCountdown) return dlg::Tr("参数保护倒计时");
  if (r == reg::kCommWord) return dlg::Tr("地址、校验和波特率代码");
  if (r == reg::kBaudWord) return dlg::Tr("波特率");
  if (reg::IsRuleRegister(r)) {
    return dlg::Tr("继电器") + std::to_string(reg::RuleRelayIndex(r) + 1) + " " +
           dlg::Tr(kRuleParts[static_cast<unsigned>(reg::RulePartOf(r))]);
  }
  return {};
}

std::string DiffLine(unsigned r, uint16_t current, uint16_t wanted) {
  return dlg::Arg(dlg::Tr("寄存器%1（%2）：%3 → %4"),
                  {std::to_string(r), RegisterLabel(r), std::to_string(current), std::to_string(wanted)});
}

// A settings file's system error in the interface language; the reader's
// own words when it names none.
std::string FileErrorText(int systemError, const std::string& reason) {
  return systemError != 0 ? SetDlg::SystemErrorText(systemError) : reason;
}

// Settings the writer refuses, in the interface language.
std::string UnsavableText(const commission::ModuleSettings& s) {
  if (!SetDlg::ValidAddress(s.address)) {
    return dlg::Arg(dlg::Tr("地址%1不是 1 到 247 之间的模块地址，配置未保存。"), {std::to_string(s.address)});
  }
  return dlg::Tr("通讯参数不是模块所用的波特率和校验，配置未保存。");
}

// The unlock value stays off the screen, as in the traffic window's hex.
std::string ShownValue(unsigned r, uint16_t value) {
  const bool command = value == kCommandFactoryDefaults || value == kCommandZeroCalibration;
  return r == reg::kMaintenance && !command ? dlg::Tr("解锁值") : std::to_string(value);
}

// The unlock setting's complaint in the interface language.
std::string UnlockProblemText(const UnlockSetting& unlock) {
  if (unlock.state == UnlockSetting::State::Bad) {
    return dlg::Arg(dlg::Tr("%1 不是 0 到 65535 之间的数（十进制或 0x 开头的十六进制）"), {kUnlockSettingName});
  }
  return dlg::Arg(dlg::Tr("未设置解锁值：请把 %1 设为模块的解锁值（0 到 65535，十进制或 0x 开头的十六进制）"),
                  {kUnlockSettingName});
}

}  // namespace

std::string SetDlg::MaintenanceQuestion(int writeStep) {
  return writeStep == kWriteFactoryDefaults
             ? "确定要恢复出厂默认值吗？\n模块的地址、通讯参数和继电器设置都将回到出厂值。"
             : "确定要校准清0吗？\n各输入通道的当前值将被当作零点。";
}

// The words are the module layer's, so a window and the port's box say the
// same in both languages.
std::string SetDlg::SystemErrorText(int error) {
  return vx340::SystemErrorText(error, dlg::English() ? Language::English : Language::Chinese);
}

std::string SetDlg::OpenFailureText(const OpenResult& result) { return vx340::OpenFailureText(result); }

std::string SetDlg::WithJsonExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (name.empty() || (dot != std::string::npos && dot > 0 && dot + 1 < name.size())) return path;
  return (!name.empty() && name.back() == '.' ? path.substr(0, path.size() - 1) : path) + ".json";
}

SetDlg::SetDlg(SharedState& shared, int address, int baudIndex, int parityIndex, dlg::Dialog* parent)
    : dlg::Dialog(kTemplateId, parent),
      shared_(shared),
      address_(address),
      baudIndex_(baudIndex),
      parityIndex_(parityIndex),
      unlockSource_(ReadUnlockSetting) {}

SetDlg::~SetDlg() {
  if (reader_.awaiting() || writer_.awaiting()) shared_.line.Drop();
}

bool SetDlg::OnInitDialog() {
  // 1. Base initialisation; the traffic window beside this one.
  AddContextMenuItem(kTrafficCommand, "通信记录");
  AddShortcut("Ctrl+T", kTrafficCommand);
  AddContextMenuItem(kSaveCommand, "保存配置…");
  AddShortcut("Ctrl+S", kSaveCommand);
  AddContextMenuItem(kLoadCommand, "载入配置…");
  AddShortcut("Ctrl+O", kLoadCommand);
  // 2. Lists and their selections.
  ComboResetContent(kNewAddress);
  for (int a = 1; a <= 247; ++a) ComboAddString(kNewAddress, std::to_string(a));
  if (address_ >= 1 && address_ <= 247) ComboSetCurSel(kNewAddress, address_ - 1);
  if (baudIndex_ >= 0 && baudIndex_ < ComboGetCount(kBaudList)) ComboSetCurSel(kBaudList, baudIndex_);
  if (parityIndex_ >= 0 && parityIndex_ < ComboGetCount(kParityList)) ComboSetCurSel(kParityList, parityIndex_);
  ComboSetCurSel(kRelayList, 0);
  ComboSetCurSel(kChannelList, 0);
  // 3.
  modelText_ = dlg::Tr("型号:") + "\r\n";
  // 4.
  ComboResetContent(kFunctionList);
  for (const char* text : RelayFunctionTexts(TextLanguage())) ComboAddString(kFunctionList, text);
  ComboSetCurSel(kFunctionList, 0);
  // 5. The status, and the members into every field.
  ComposeStatus("");
  UpdateData(false);
  // 6. The eight-relay table.
  // Headings in the shared words: the window's own "地址" is a short label.
  ListInsertColumn(kRuleTable, 0, dlg::Tr("序号"), dlg::Align::Center, 60);
  ListInsertColumn(kRuleTable, 1, dlg::Tr("地址"), dlg::Align::Right, 120);
  ListInsertColumn(kRuleTable, 2, dlg::Tr("设置值"), dlg::Align::Right, 100);
  ListInsertColumn(kRuleTable, 3, dlg::Tr("地址"), dlg::Align::Right, 120);
  ListInsertColumn(kRuleTable, 4, dlg::Tr("上限值"), dlg::Align::Right, 100);
  ListInsertColumn(kRuleTable, 5, dlg::Tr("地址"), dlg::Align::Right, 120);
  ListInsertColumn(kRuleTable, 6, dlg::Tr("下限值"), dlg::Align::Right, 100);
  for (int row = 0; row < kRelayRows; ++row) ListInsertItem(kRuleTable, row, Format("%2lld", row + 1));
  // 7. Nothing read yet: the countdown field stays empty until the header
  // comes in, and a countdown nobody read locks nothing (the buttons wait
  // for the opening's read sequence all the same).
  countdown_ = 0;
  guardOpen_ = !countdownRead_;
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
  // Empty while the module's countdown is not known; a number typed there
  // is taken like any other.
  if (!countdownBlank_) {
    dx.UInt(kCountdown, countdown_);
  } else if (!dx.saving()) {
    std::string blank;
    dx.Text(kCountdown, blank);
  } else if (!GetDlgItemText(kCountdown).empty()) {
    dx.UInt(kCountdown, countdown_);
    if (!dx.failed()) countdownBlank_ = false;
  }
  dx.UInt(kLower, lower_);
  dx.UInt(kData, data_);
  dx.UInt(kRegisterNumber, registerNumber_);
}

bool SetDlg::InRange(int id, const char* name, uint32_t value, uint32_t max) {
  if (value <= max && TextFits(GetDlgItemText(id), max)) return true;
  dlg::MessageBox(dlg::Arg(dlg::Tr("%1 必须在 0 到 %2 之间。"), {dlg::Tr(name), std::to_string(max)}),
                  dlg::MessageKind::Warning);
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
  // The writes are done while the reconnect question waits: closing
  // answers it with no.
  const bool asking = writer_.asking();
  if (asking) ShowFollowQuestion(false);
  // Nothing is written while the fixed-line question waits or the new
  // address is checked: closing gives the change up.
  if (askingForce_ || (probe_ && probeFor_ == ProbeFor::TargetCheck)) {
    ShowForceQuestion(false);
    askingForce_ = false;
  }
  if (writer_.running() && !asking && !dlg::AskYesNo("参数写入尚未完成，确定要关闭窗口吗？")) return false;
  Abandon();
  return true;
}

// The request on the line is dropped with its callback; its answer, if one
// comes, is read and discarded by the engine under the line owner.
void SetDlg::Abandon() {
  if (reader_.awaiting() || writer_.awaiting() || probeAwaiting_) shared_.line.Drop();
  probe_.reset();
  probeAwaiting_ = false;
  probeResult_.reset();
  pendingComm_.reset();
  pendingLoad_.reset();
  KillTimer(kReadTimer);
  KillTimer(kWriteTimer);
  reader_.Stop();
  writer_.Stop();
  verifyChain_ = false;
  chainWrites_.clear();
  chainNote_.clear();
  RefreshButtons();
}

void SetDlg::ComposeStatus(const std::string& extra) {
  std::string text = modelText_;
  text += Format(dlg::Tr("地址:%lld").c_str(), address_) + "\r\n";
  if (const int bad = reader_.badReportedAddress(); bad >= 0) {
    text += dlg::Arg(dlg::Tr("寄存器16的地址%1无效"), {std::to_string(bad)}) + "\r\n";
  }
  if (baudIndex_ >= 0 && baudIndex_ < static_cast<int>(BaudTable.size())) {
    text += Format(dlg::Tr("波特率:%lld").c_str(), BaudTable[static_cast<size_t>(baudIndex_)]) + "\r\n";
  } else {
    text += dlg::Tr("波特率:?") + "\r\n";
  }
  text += ParityLine(parityIndex_);
  text += Format(dlg::Tr("发送:%lld").c_str(), shared_.counters.sent);
  text += Format(dlg::Tr("  收到:%lld").c_str(), shared_.counters.received) + "\r\n";
  text += extra;
  status_ = std::move(text);
  // Only the status: the other fields may hold what the user is typing while
  // a sequence runs; the model's changes reach them where they are made.
  SetDlgItemText(kStatus, status_);
}

void SetDlg::ShowNumber(int id, uint32_t value) { SetDlgItemText(id, std::to_string(value)); }

void SetDlg::UpdateSetButtons() {
  // A countdown never read locks nothing: the module itself refuses a
  // protected write.
  guardOpen_ = countdown_ != 0 || !countdownRead_;
  if (countdown_ != 0) shared_.countdownState = 1;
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
    case kReconnectButton: AnswerFollow(true); break;
    case kStayButton: AnswerFollow(false); break;
    case kForceButton: AnswerForce(true); break;
    case kNoWriteButton: AnswerForce(false); break;
    case kTrafficCommand:
      if (onOpenTraffic) onOpenTraffic();
      break;
    case kSaveCommand:
    case kLoadCommand: {
      // A file is not loaded into the middle of a chain.
      if (id == kLoadCommand && busy()) break;
      const std::string path = chooseFile ? chooseFile(id == kSaveCommand) : std::string();
      if (path.empty()) break;
      if (id == kSaveCommand) {
        SaveSettings(WithJsonExtension(path));
      } else {
        LoadSettings(path);
      }
      break;
    }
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

// ------------------------------------------------------------ the line

bool SetDlg::SendStep(const settings::StepRequest& request, bool forReadTimer) {
  // Whatever a register or a caller said: no request to the broadcast
  // address or a reserved one.
  if (request.frame.empty() || !ValidAddress(request.frame[0])) return false;
  auto done = [this, forReadTimer](const LineReply& reply) {
    if (forReadTimer) {
      OnReadDone(reply.result());
    } else {
      OnWriteDone(reply.result());
    }
  };
  // A write is the person's command; the reads poll.
  const RequestPriority priority = forReadTimer ? RequestPriority::Poll : RequestPriority::Command;
  if (!shared_.line.Send({request.frame, request.policy, request.maxBytes, priority, done})) return false;
  ++shared_.counters.sent;
  return true;
}

TransactionResult SetDlg::DroppedResult() const {
  TransactionResult r;
  const bool lost = shared_.engine.portLost() || shared_.port.isOpen != 1;
  r.outcome = lost ? LinkOutcome::PortLost : LinkOutcome::Cancelled;
  r.startMs = r.endMs = shared_.engine.Now();
  return r;
}

std::string SetDlg::TargetText() const {
  const bool open = shared_.port.isOpen == 1;
  return LineWords(static_cast<unsigned>(address_), open ? shared_.port.baud : 0,
                   open ? shared_.port.parityIndex : -1);
}

std::string SetDlg::NotSentText() const {
  if (!ValidAddress(address_)) return dlg::Tr("地址无效，未发送");
  return shared_.engine.portLost() || shared_.port.isOpen != 1 ? dlg::Tr("串口断开") : dlg::Tr("串口忙，未发送");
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
  // Header first.
  const std::optional<settings::StepRequest> first =
      reader_.Start(static_cast<unsigned>(address_), baudIndex_, parityIndex_);
  if (!first || !SendStep(*first, true)) {
    reader_.Stop();
    verifyChain_ = false;
    ComposeStatus(NotSentText());
    return;
  }
  SetTimer(kReadTimer, reader_.periodMs());
  RefreshButtons();
}

void SetDlg::OnReadTick() {
  if (!reader_.running()) {
    shared_.line.Pump();
    return;
  }
  // The tick first: a reply already in runs its step now; a request still
  // open leaves its step to the reply, which the line may deliver next.
  ActOnRead(reader_.Tick(shared_.engine.Now()));
  shared_.line.Pump();
  // Ended without its callback (closed under it, cancelled from outside):
  // the step runs with the port lost rather than wait for ever.
  if (reader_.awaiting() && shared_.line.idle()) ActOnRead(reader_.OnReply(DroppedResult()));
}

void SetDlg::OnReadDone(const TransactionResult& result) {
  const settings::ReadAction action = reader_.OnReply(result);
  const bool stepped = action.step.has_value();
  ActOnRead(action);
  // The request the step sent gets a whole period before its tick.
  if (stepped && IsTimerRunning(kReadTimer)) SetTimer(kReadTimer, TimerPeriod(kReadTimer));
}

void SetDlg::ActOnRead(const settings::ReadAction& action) {
  if (action.step) ShowReadStep(*action.step);
  if (action.send && !SendStep(*action.send, true)) ShowReadStep(reader_.OnNotSent());
}

void SetDlg::ShowReadStep(const settings::ReadStepReport& step) {
  using Said = settings::ReadStepReport::Said;
  const TransactionResult& r = step.result;
  if (step.said != Said::NotSent) {
    // A refused answer is not counted, but said.
    if (r.outcome == LinkOutcome::Answered) ++shared_.counters.received;
    if (r.outcome == LinkOutcome::Timeout) ++shared_.counters.timeouts;
  }
  if (step.taken) {
    switch (step.block) {
      case settings::Block::Header: ShowHeader(); break;
      case settings::Block::Parameters: ShowParameters(); break;
      case settings::Block::Rules: ShowRules(); break;
    }
  }
  std::string extra;
  switch (step.said) {
    case Said::Outcome: extra = OutcomeText(r); break;
    case Said::Unusable: extra = dlg::Tr("应答无效"); break;
    case Said::NotSent: extra = NotSentText(); break;
  }
  if (!step.ended) {
    ComposeStatus(extra);
    return;
  }
  if (step.cutShort) {
    ComposeStatus(verifyChain_ ? extra : extra + "\r\n" + MissedText());
  } else {
    TakeLastRead();
    // "完成" only when every block came in; otherwise what did not.
    if (!reader_.missed().empty()) extra = (step.SaysDone() ? std::string() : extra + "\r\n") + MissedText();
    ComposeStatus(verifyChain_ ? chainNote_ + ChainReport(true) : extra);
    chainNote_.clear();
  }
  EndReadSequence();
}

std::string SetDlg::MissedText() const {
  std::string names;
  for (const settings::Block block : reader_.missed()) names += (names.empty() ? "" : dlg::Tr("、")) + BlockName(block);
  return dlg::Tr("未读取：") + names;
}

void SetDlg::EndReadSequence() {
  KillTimer(kReadTimer);
  verifyChain_ = false;
  RefreshButtons();
}

void SetDlg::ShowHeader() {
  const settings::ModuleModel::Header& header = *reader_.model().header;
  countdown_ = header.countdown;
  countdownRead_ = true;
  countdownBlank_ = false;
  // What the module held, and when: the countdown a loaded file's writes
  // are planned by.
  headerAtMs_ = header.atMs;
  if (lastRead_) lastRead_->countdown = header.countdown;
  // At once: the field shows the module's countdown from now on.
  ShowNumber(kCountdown, countdown_);
  UpdateSetButtons();
}

void SetDlg::ShowParameters() {
  const settings::ModuleModel& model = reader_.model();
  const settings::ModuleModel::Parameters& p = *model.parameters;
  shared_.commWord = p.commWord;
  shared_.baudWord = p.baudWord;
  // The module's own address is used from now on, unless it is one no
  // request may go to: then the window stays where it was opened and says
  // what the register holds.
  address_ = static_cast<int>(reader_.address());
  parityIndex_ = p.comm.parityIndex;
  baudIndex_ = p.comm.baudIndex;
  // A model number never read is not made up.
  // The name is the module's: a CR LF in it must not split the status.
  modelText_ = dlg::Tr("型号:") + PrintableText(p.modelName) +
               (model.header ? Format("-%lld", model.header->modelNumber) : std::string("-?")) + "\r\n";
}

void SetDlg::ShowRules() {
  const settings::ModuleModel::Rules& rules = *reader_.model().rules;
  auto& table = shared_.settingsRules;
  for (int k = 0; k < kRelayRows; ++k) {
    const auto i = static_cast<size_t>(k);
    const unsigned r = reg::RuleWordRegister(static_cast<unsigned>(k));
    table.ruleWords[i] = rules.rows[i].ruleWord;
    table.upper[i] = rules.rows[i].upper;
    table.lower[i] = rules.rows[i].lower;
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
}

// -------------------------------------------------------------- write chains

// The chain's first request goes out; when it cannot, the window says why
// and no chain runs.
bool SetDlg::StartChain(settings::ChainPlan plan) {
  const std::optional<settings::StepRequest> first = writer_.Start(static_cast<unsigned>(address_), std::move(plan));
  if (!first || !SendStep(*first, false)) {
    writer_.Stop();
    return false;
  }
  chainNote_.clear();
  SetTimer(kWriteTimer, writer_.plan().periodMs);
  RefreshButtons();
  return true;
}

void SetDlg::EndChain() {
  KillTimer(kWriteTimer);
  writer_.Stop();
  RefreshButtons();
}

void SetDlg::OnCommParameters() {
  SaveFields();
  // The new values become the window's; the address stays until the module
  // is found at its new one.
  const int chosen = ComboGetCurSel(kNewAddress) + 1;
  if (!ValidAddress(chosen)) {
    dlg::MessageBox("请选择新地址（1 到 247）。", dlg::MessageKind::Warning);
    GotoDlgCtrl(kNewAddress);
    return;
  }
  PendingComm pending;
  pending.address = static_cast<unsigned>(chosen);
  pending.baudIndex = ComboGetCurSel(kBaudList);
  pending.parityIndex = ComboGetCurSel(kParityList);
  pending.previousBaudIndex = baudIndex_;
  pending.previousParityIndex = parityIndex_;
  pendingComm_ = pending;
  parityIndex_ = pending.parityIndex;
  baudIndex_ = pending.baudIndex;
  // A device server in raw mode or a gateway keeps its serial port's rate:
  // asked in the window first, with nothing on the line.
  const bool listedBaud = pending.baudIndex >= 0 && pending.baudIndex < static_cast<int>(BaudTable.size());
  const bool changesLine =
      shared_.port.isOpen == 1 && ((listedBaud && BaudTable[static_cast<size_t>(pending.baudIndex)] != shared_.port.baud) ||
                                   pending.parityIndex != shared_.port.parityIndex);
  if (changesLine && !LineFollows()) {
    const std::string why = FixedLineText();
    askingForce_ = true;
    ComposeStatus(why + "\r\n" + dlg::Tr("是否仍然写入？"));
    ShowForceQuestion(true);
    RefreshButtons();
    return;
  }
  GoOnWithComm();
}

std::string SetDlg::FixedLineText() const {
  const std::string bound =
      PortEnvironment::System().setting(PortSettingName(portIndex_ + 1)).value_or(std::string());
  const ParsedPortName parsed = ParsePortName(bound);
  const std::string now = std::to_string(shared_.port.baud) + "、" +
                          dlg::Tr(kParityLineTexts[static_cast<size_t>(std::clamp(shared_.port.parityIndex, 0, 2))]);
  return parsed.address.kind == PortKind::ModbusTcp
          ? dlg::Arg(dlg::Tr("%1 连接的是 Modbus TCP 网关 %2：网关的串口保持 %3，改参数后将无法通过它与模块通讯。请在网关的端口设置中同时修改波特率和校验。"),
                     {PortName(portIndex_ + 1), bound, now})
          : dlg::Arg(dlg::Tr("%1 连接的是原始 TCP 线路 %2：设备服务器的串口保持 %3，改参数后将无法通过它与模块通讯。请在设备服务器的端口设置中同时修改波特率和校验，或改用 rfc2217:// 端口。"),
                     {PortName(portIndex_ + 1), bound, now});
}

bool SetDlg::LineFollows() const {
  if (portIndex_ < 0) return true;
  const std::optional<std::string> bound = PortEnvironment::System().setting(PortSettingName(portIndex_ + 1));
  if (!bound) return true;
  const ParsedPortName parsed = ParsePortName(*bound);
  return !(parsed.ok && commission::LineRateFixed(parsed.address.kind));
}

void SetDlg::ShowForceQuestion(bool show) {
  ShowControl(kForceButton, show);
  ShowControl(kNoWriteButton, show);
}

void SetDlg::AnswerForce(bool write) {
  if (!askingForce_) return;  // a click on its way when it was answered
  askingForce_ = false;
  ShowForceQuestion(false);
  if (write) {
    GoOnWithComm();
    return;
  }
  DropPendingComm();
  ComposeStatus(dlg::Tr("未写入任何参数"));
}

// The change given up before anything was written: the window shows where
// it still talks.
void SetDlg::DropPendingComm() {
  if (pendingComm_) {
    baudIndex_ = pendingComm_->previousBaudIndex;
    parityIndex_ = pendingComm_->previousParityIndex;
  }
  pendingComm_.reset();
  RefreshButtons();
}

commission::CommMove SetDlg::MoveTo(const LineChoice& target) const {
  commission::CommMove move;
  move.fromAddress = static_cast<unsigned>(address_);
  move.fromLine = commission::LineSetting{homeBaud_, homeParity_};
  move.toAddress = static_cast<unsigned>(target.address);
  const bool listed = target.baudIndex >= 0 && target.baudIndex < static_cast<int>(BaudTable.size());
  move.toLine = commission::LineSetting{listed ? BaudTable[static_cast<size_t>(target.baudIndex)] : homeBaud_,
                                        target.parityIndex};
  move.lineFollows = LineFollows() && portIndex_ >= 0;
  return move;
}

// Before the writes: something answering at the new address refuses them.
void SetDlg::GoOnWithComm() {
  if (!pendingComm_) return;
  homeBaud_ = shared_.port.baud;
  homeParity_ = shared_.port.parityIndex;
  if (pendingComm_->address != static_cast<unsigned>(address_) && shared_.port.isOpen == 1) {
    const commission::CommMove move =
        MoveTo(LineChoice{static_cast<int>(pendingComm_->address), pendingComm_->baudIndex, pendingComm_->parityIndex});
    ComposeStatus(dlg::Arg(dlg::Tr("正在检查新地址%1是否空闲…"), {std::to_string(pendingComm_->address)}));
    StartProbe(commission::TargetCheckPlan(move), ProbeFor::TargetCheck);
    return;
  }
  WriteComm();
}

void SetDlg::WriteComm() {
  if (!pendingComm_) return;
  const PendingComm pending = *pendingComm_;
  pendingComm_.reset();
  const CommWords words = EncodeCommWord(pending.address, pending.baudIndex, pending.parityIndex,
                                         CommWords{shared_.commWord, shared_.baudWord});
  shared_.commWord = words.commWord;
  shared_.baudWord = words.baudWord;
  // Register 16 goes out on the next tick, with the word built now.
  chainTarget_ = LineChoice{static_cast<int>(pending.address), pending.baudIndex, pending.parityIndex};
  chainWrites_.clear();
  if (!StartChain(settings::CommParametersChain(words.baudWord, words.commWord))) {
    ComposeStatus(NotSentText());
    return;
  }
  commOutcome_ = LinkOutcome::Cancelled;
  UpdateData(false);  // the fields show what the chain writes
}

// ------------------------------------------------------------ probes

namespace {
constexpr int kProbeTurnaroundMs = 200;
}  // namespace

void SetDlg::StartProbe(commission::ScanPlan plan, ProbeFor what) {
  // Within a tick of timer 2 on a serial line, so each probe takes one.
  plan.turnaroundMs = kProbeTurnaroundMs;
  const std::optional<std::string> bound =
      portIndex_ >= 0 ? PortEnvironment::System().setting(PortSettingName(portIndex_ + 1)) : std::nullopt;
  const ParsedPortName parsed = ParsePortName(bound.value_or(std::string()));
  plan.gateway = bound && parsed.ok && parsed.address.kind == PortKind::ModbusTcp;
  probe_ = std::make_unique<commission::Scanner>(std::move(plan));
  probeFor_ = what;
  probeAwaiting_ = false;
  probeResult_.reset();
  // The communication chain's own spacing: one probe per tick.
  SetTimer(kWriteTimer, 300);
  RefreshButtons();
  PumpProbe();
}

// One step at a time, each from a tick: the port is reopened only here,
// never inside the line owner's callback.
void SetDlg::PumpProbe() {
  if (!probe_) return;
  if (probeAwaiting_) return;
  if (probeResult_) {
    const TransactionResult r = *probeResult_;
    probeResult_.reset();
    probe_->OnOutcome(r);
  }
  while (!probe_->done()) {
    const commission::ScanStep& step = probe_->Next();
    if (step.kind == commission::ScanStep::Kind::SetLine) {
      bool ok = shared_.port.isOpen == 1 && shared_.port.baud == step.line.baud &&
                shared_.port.parityIndex == step.line.parityIndex;
      if (!ok && portIndex_ >= 0) ok = shared_.line.Open(portIndex_, step.line.baud, step.line.parityIndex).ok;
      probe_->OnLineSet(ok, ok ? std::string() : dlg::Tr("串口打开失败"));
      continue;
    }
    if (step.kind != commission::ScanStep::Kind::Send) break;
    probeAwaiting_ = shared_.line.Send({step.request, step.policy, kMaxRtuFrameBytes, RequestPriority::Poll,
                                        [this](const LineReply& reply) {
                                          probeAwaiting_ = false;
                                          probeResult_ = reply.result();
                                        }});
    if (!probeAwaiting_) {
      TransactionResult dropped = DroppedResult();
      probe_->OnOutcome(dropped);
      continue;
    }
    return;
  }
  OnProbeDone();
}

void SetDlg::OnProbeDone() {
  const std::vector<commission::ScanFind> finds = probe_->Finds();
  const bool failed = !probe_->error().empty() || probe_->stopped();
  const ProbeFor what = probeFor_;
  probe_.reset();
  KillTimer(kWriteTimer);
  // Back to the line the window talks at.
  if (portIndex_ >= 0 && (shared_.port.isOpen != 1 || shared_.port.baud != homeBaud_ ||
                          shared_.port.parityIndex != homeParity_)) {
    shared_.line.Open(portIndex_, homeBaud_, homeParity_);
  }
  RefreshButtons();
  if (what == ProbeFor::TargetCheck) {
    const unsigned target = pendingLoad_    ? static_cast<unsigned>(pendingLoad_->target.address)
                            : pendingComm_ ? pendingComm_->address
                                           : 0;
    std::optional<PendingLoad> load = std::move(pendingLoad_);
    pendingLoad_.reset();
    if (!failed && !commission::TargetTaken(finds) && load) {
      StartLoadChain(load->writes, true, load->target);
      return;
    }
    if (failed) {
      DropPendingComm();
      ComposeStatus(dlg::Arg(dlg::Tr("无法检查新地址%1是否空闲，未写入任何参数"), {std::to_string(target)}));
      return;
    }
    if (const commission::ScanFind* taken = commission::TargetTaken(finds)) {
      DropPendingComm();
      ComposeStatus(dlg::Arg(dlg::Tr("新地址%1已有模块应答（%2），未写入任何参数。请另选新地址。"),
                             {std::to_string(target), LineWords(target, taken->line.baud, taken->line.parityIndex)}));
      return;
    }
    WriteComm();
    return;
  }
  FinishFollow(commission::JudgeLocate(MoveTo(chainTarget_), finds));
}

void SetDlg::OnCountdownSet() {
  SaveFields();
  // An empty field holds no countdown to write; 0 would be made up.
  if (countdownBlank_) {
    dlg::MessageBox("请输入一个正整数。", dlg::MessageKind::Warning);
    GotoDlgCtrl(kCountdown);
    return;
  }
  if (!InRange(kCountdown, "参数保护倒计时", countdown_, kRegisterMax)) return;
  chainWrites_.clear();
  if (!StartChain(settings::CountdownChain(static_cast<uint16_t>(countdown_)))) {
    ComposeStatus(NotSentText());
    return;
  }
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
  chainWrites_.clear();
  if (!StartChain(settings::RelayRuleChain(static_cast<unsigned>(relay), ruleWord, static_cast<uint16_t>(upper_),
                                           static_cast<uint16_t>(lower_)))) {
    ComposeStatus(NotSentText());
    return;
  }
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
  if (!StartChain(settings::RegisterWriteChain(registerNumber_, static_cast<uint16_t>(data_)))) {
    ComposeStatus(NotSentText());
    return;
  }
  UpdateData(false);  // the fields show what the chain writes
}

void SetDlg::OnReadRegister() {
  SaveFields();
  if (!InRange(kRegisterNumber, "寄存器地址", registerNumber_, kRegisterMax)) return;
  // The full 16-bit register number, the same one a write would use.
  chainWrites_.clear();
  if (!StartChain(settings::RegisterReadChain(registerNumber_))) {
    ComposeStatus(NotSentText() + dlg::Tr("，数据未更新"));
    return;
  }
  UpdateData(false);  // the fields show what the chain writes
}

// The command code itself is the chain's second write.
void SetDlg::OnMaintenance(int writeStep) {
  // The unlock value is a setting with no built-in value: without it the
  // command is not started at all.
  const UnlockSetting unlock = unlockSource_ ? unlockSource_() : ReadUnlockSetting();
  if (!unlock.ok()) {
    dlg::MessageBox(dlg::Tr("维护命令需要解锁值，未发送任何命令。") + "\n" + UnlockProblemText(unlock),
                    dlg::MessageKind::Warning);
    return;
  }
  // Both commands change the module for good; one stray click must not.
  // The question names the module it goes to.
  if (!ValidAddress(address_)) {
    ComposeStatus(NotSentText());
    return;
  }
  if (!dlg::AskYesNo(dlg::Tr(MaintenanceQuestion(writeStep)) + "\n" +
                     dlg::Arg(dlg::Tr("发送到：%1"), {TargetText()}))) {
    return;
  }
  chainWrites_.clear();
  if (!StartChain(settings::MaintenanceChain(writeStep == kWriteFactoryDefaults, unlock.value))) {
    ComposeStatus(NotSentText());
    return;
  }
}

void SetDlg::OnWriteTick() {
  if (probe_) {
    shared_.line.Pump();
    PumpProbe();
    return;
  }
  if (!writer_.running() || writer_.asking()) {
    shared_.line.Pump();
    return;
  }
  const settings::WriteAction action = writer_.Tick(shared_.engine.Now());
  if (action.follow) {
    // The question left by a reply's step, on the line's idle time.
    shared_.line.Pump();
    FollowModule();
    return;
  }
  ActOnWrite(action);
  shared_.line.Pump();
  if (writer_.awaiting() && shared_.line.idle()) ActOnWrite(writer_.OnReply(DroppedResult()));
}

void SetDlg::OnWriteDone(const TransactionResult& result) {
  const settings::WriteAction action = writer_.OnReply(result);
  const bool stepped = action.step.has_value();
  // A step runs from the line owner's callback: it asks no question there.
  inCallback_ = true;
  ActOnWrite(action);
  inCallback_ = false;
  // The request the step sent gets a whole period before its tick.
  if (stepped && IsTimerRunning(kWriteTimer)) SetTimer(kWriteTimer, TimerPeriod(kWriteTimer));
}

void SetDlg::ActOnWrite(const settings::WriteAction& action) {
  if (action.step) ShowWriteStep(*action.step);
  if (!action.send) return;
  const settings::ChainItem& item = action.sendItem;
  if (!SendStep(*action.send, false)) {
    chainWrites_.push_back(ChainWrite{item.reg, item.value, NotSentText(), shared_.engine.Now()});
    EndChain();
    ComposeStatus(ChainReport(false));
    return;
  }
  if (writer_.plan().kind == settings::ChainKind::FactoryDefaults && item.value == kCommandFactoryDefaults) {
    // Defaults end the protection: the next countdown tick locks the buttons.
    countdown_ = 0;
    countdownRead_ = true;
    countdownBlank_ = false;
    if (lastRead_) lastRead_->countdown = 0;
    ShowNumber(kCountdown, countdown_);
  }
}

void SetDlg::ShowWriteStep(const settings::WriteStepReport& step) {
  // What became of the request.
  const TransactionResult& r = step.result;
  const settings::ChainItem& item = step.item;
  const bool answered = r.outcome == LinkOutcome::Answered;
  if (answered) ++shared_.counters.received;
  if (r.outcome == LinkOutcome::Timeout) ++shared_.counters.timeouts;
  std::string extra = OutcomeText(r);
  if (item.read) {
    const std::vector<uint16_t> registers =
        answered ? AnswerRegisters(r.answer.data(), r.answer.size()) : std::vector<uint16_t>{};
    if (!registers.empty()) {
      data_ = registers[0];
      ShowNumber(kData, data_);
    } else {
      // The field keeps its old number (an empty one would fail every later
      // exchange); the status says it is not this register's value.
      extra = (answered ? dlg::Tr("应答无效") : extra) + dlg::Tr("，数据未更新");
    }
  } else {
    if (answered) shared_.countdownState = 1;
    // The module echoed the countdown it now counts from.
    if (answered && item.reg == reg::kCountdown) countdownRead_ = true;
    if (writer_.plan().end == settings::ChainEnd::Follow && item.reg == reg::kCommWord) commOutcome_ = r.outcome;
    chainWrites_.push_back(ChainWrite{item.reg, item.value, answered ? std::string() : extra, r.startMs});
  }
  ComposeStatus(extra);
  if (step.cutShort) {
    EndChain();
    if (!item.read) ComposeStatus(ChainReport(false));
    return;
  }
  if (!step.ended) return;
  switch (writer_.plan().end) {
    case settings::ChainEnd::Follow:
      // No question inside the line owner's callback (a silent module's time-out
      // ends the chain there): the next tick asks.
      if (!inCallback_) FollowModule();
      break;
    case settings::ChainEnd::ReadBack:
      EndChain();
      // The read sequence shows what the module now holds and checks it.
      verifyChain_ = true;
      StartReadSequence();
      break;
    case settings::ChainEnd::NoRead:
      EndChain();
      // A register read keeps its own status; the commands say how they went.
      if (!chainWrites_.empty()) ComposeStatus(ChainReport(false));
      break;
  }
}

std::string SetDlg::ChainReport(bool readBack) const {
  std::string lines;
  for (const ChainWrite& w : chainWrites_) {
    std::string line = dlg::Tr("寄存器") + std::to_string(w.reg) + dlg::Tr(" 写入") + ShownValue(w.reg, w.value);
    bool wrong = !w.failure.empty();
    if (wrong) line += " " + w.failure;
    if (readBack && ReadBackCovers(w.reg)) {
      const auto it = reader_.readBack().find(w.reg);
      if (it == reader_.readBack().end()) {
        if (!wrong) line += dlg::Tr(" 未读回");
        wrong = true;
      } else {
        bool same = it->second.value == w.value;
        if (w.reg == reg::kCountdown) {
          // The module counts its countdown down once a second meanwhile.
          const uint64_t seconds = (it->second.atMs - std::min(it->second.atMs, w.sentMs)) / 1000 + 1;
          same = it->second.value <= w.value && uint64_t{w.value} - it->second.value <= seconds;
        }
        if (wrong || !same) line += dlg::Tr(" 读回") + std::to_string(it->second.value);
        wrong = wrong || !same;
      }
    }
    if (!wrong) continue;
    if (!lines.empty()) lines += "\r\n";
    lines += line;
  }
  return lines.empty() ? dlg::Tr("完成") : lines;
}

// ------------------------------------------------------- following the module

std::string SetDlg::WhereText(const LineChoice& where) {
  const bool listedBaud = where.baudIndex >= 0 && where.baudIndex < static_cast<int>(BaudTable.size());
  const bool listedParity = where.parityIndex >= 0 && where.parityIndex < kParityCount;
  return dlg::Arg(dlg::Tr("模块现为 地址%1、%2、%3"),
                  {std::to_string(where.address),
                   listedBaud ? std::to_string(BaudTable[static_cast<size_t>(where.baudIndex)]) : std::string("?"),
                   listedParity ? dlg::Tr(kParityLineTexts[static_cast<size_t>(where.parityIndex)]) : std::string("?")});
}

// The module applies new communication parameters as soon as it has taken
// register 16; from then on it answers only at the new address and line
// settings. Rather than leave the technician with a read that goes
// unanswered, the window says where the module went and offers to follow it.
void SetDlg::FollowModule() {
  chainNote_.clear();
  homeBaud_ = shared_.port.baud;
  homeParity_ = shared_.port.parityIndex;
  // An exception to register 16: the module refused it and kept its
  // settings. Anything else (an echo, silence, a spoilt echo) says nothing
  // sure: the module is looked for at the new settings, then the old.
  if (commOutcome_ == LinkOutcome::Exception || shared_.port.isOpen != 1) {
    EndChain();
    verifyChain_ = true;
    StartReadSequence();
    return;
  }
  ComposeStatus(dlg::Tr("正在查找模块…"));
  StartProbe(commission::LocatePlan(MoveTo(chainTarget_)), ProbeFor::Locate);
}

void SetDlg::FinishFollow(const commission::Located& where) {
  using V = commission::Located::Verdict;
  const LineChoice written = chainTarget_;
  // The window shows where it really talks, never a mix of old and new.
  const auto showHome = [this] {
    baudIndex_ = BaudIndexOf(shared_.port.baud);
    parityIndex_ = shared_.port.parityIndex;
  };
  if (where.verdict == V::Moved || where.verdict == V::Elsewhere) {
    const LineChoice found{static_cast<int>(where.address), BaudIndexOf(where.line.baud), where.line.parityIndex};
    chainTarget_ = found;
    const bool sameLine = found.address == address_ && where.line.baud == shared_.port.baud &&
                          found.parityIndex == shared_.port.parityIndex;
    std::string whereText = WhereText(found);
    if (where.verdict == V::Elsewhere) {
      whereText += "\r\n" + dlg::Arg(dlg::Tr("（写入的是 %1）"), {LineWords(static_cast<unsigned>(written.address),
                                                                    MoveTo(written).toLine.baud, written.parityIndex)});
    }
    if (!sameLine && found.baudIndex >= 0) {
      chainNote_ = whereText + "\r\n";
      if (portIndex_ >= 0 && ValidAddress(found.address)) {
        showHome();
        // Asked in the window, not in a box: the chain waits for the click
        // with nothing on the line and its timer stopped.
        KillTimer(kWriteTimer);
        writer_.Ask();
        ComposeStatus(whereText + "\r\n" + dlg::Tr("是否按新参数重新连接？"));
        ShowFollowQuestion(true);
        return;
      }
    }
    showHome();
    EndChain();
    verifyChain_ = true;
    StartReadSequence();
    return;
  }
  showHome();
  EndChain();
  if (where.verdict == V::Kept) {
    chainNote_ = dlg::Tr("模块未采用新参数，仍在原参数下应答") + "\r\n";
    verifyChain_ = true;
    StartReadSequence();
    return;
  }
  const commission::CommMove move = MoveTo(written);
  const std::string target = LineWords(move.toAddress, move.toLine.baud, move.toLine.parityIndex);
  // Read at the old settings all the same: the report then shows what did
  // not come back, and the note says why.
  if (where.verdict == V::Unreached && !LineFollows()) {
    chainNote_ = dlg::Arg(dlg::Tr("模块已不在原参数下应答，应已改为 %1，本线路无法改变波特率和校验：请将设备服务器的串口设为 %2，再重新连接。"),
                          {target, std::to_string(move.toLine.baud) + "、" +
                                       dlg::Tr(kParityLineTexts[static_cast<size_t>(std::clamp(move.toLine.parityIndex, 0, 2))])});
  } else if (where.verdict == V::Unreached) {
    chainNote_ = dlg::Arg(dlg::Tr("模块已不在原参数下应答，应已改为 %1"), {target});
  } else {
    chainNote_ = dlg::Arg(dlg::Tr("在新参数（%1）和原参数下均未找到模块，可用“查找模块…”查找。"), {target});
  }
  chainNote_ += "\r\n";
  verifyChain_ = true;
  StartReadSequence();
}

void SetDlg::ShowFollowQuestion(bool show) {
  ShowControl(kReconnectButton, show);
  ShowControl(kStayButton, show);
}

void SetDlg::AnswerFollow(bool reconnect) {
  if (!writer_.asking()) return;  // a click on its way when it was answered
  ShowFollowQuestion(false);
  const LineChoice target = chainTarget_;
  EndChain();
  if (reconnect) {
    const std::string where = WhereText(target);
    ComposeStatus(where);
    const OpenResult opened = shared_.line.Open(portIndex_, BaudTable[static_cast<size_t>(target.baudIndex)],
                                                      target.parityIndex);
    if (!opened.ok) {
      chainNote_.clear();
      dlg::MessageBox("串口打开失败！", dlg::MessageKind::Warning, OpenFailureText(opened));
      ComposeStatus(where + "\r\n" + dlg::Tr("串口打开失败，未读取"));
      return;
    }
    address_ = target.address;
    baudIndex_ = target.baudIndex;
    parityIndex_ = target.parityIndex;
    followed_ = target;
  } else {
    baudIndex_ = BaudIndexOf(shared_.port.baud);
    parityIndex_ = shared_.port.parityIndex;
  }
  verifyChain_ = true;
  StartReadSequence();
}

// ------------------------------------------------------ settings files

// Settings come only from a sequence that brought in all three blocks: a
// file saved from a partial read would restore registers never read.
void SetDlg::TakeLastRead() {
  std::optional<commission::ModuleSettings> settings = reader_.Settings();
  if (settings) {
    // Where the module answered, as the client's backup saves it: register
    // 16 may name an address no request can go to (0, the broadcast), and a
    // rate written without its register 16 is not in force yet.
    settings->address = static_cast<unsigned>(address_);
    if (shared_.port.isOpen == 1 && BaudIndexOf(shared_.port.baud) >= 0 && shared_.port.parityIndex >= 0 &&
        shared_.port.parityIndex <= 2) {
      settings->baud = shared_.port.baud;
      settings->parityIndex = shared_.port.parityIndex;
      settings->stopBits = shared_.port.stopBits;
    }
  }
  lastRead_ = std::move(settings);
}

bool SetDlg::SaveSettings(const std::string& path) {
  if (!lastRead_) {
    dlg::MessageBox("尚未完整读取模块的参数，无法保存配置。请先按“读  取”。", dlg::MessageKind::Warning);
    return false;
  }
  const commission::SettingsFileWrite w = commission::WriteSettingsFile(path, *lastRead_, commission::UtcNowText());
  if (!w.ok) {
    dlg::MessageBox(w.problem == commission::SettingsFileProblem::Unsavable
                        ? UnsavableText(*lastRead_)
                        : dlg::Tr("配置保存失败：") + FileErrorText(w.systemError, w.reason),
                    dlg::MessageKind::Warning, PrintableText(path));
    return false;
  }
  ComposeStatus(dlg::Tr("配置已保存"));
  return true;
}

bool SetDlg::LoadSettings(const std::string& path) {
  if (busy()) return false;
  const commission::SettingsFile file =
      commission::ReadSettingsFile(path, dlg::English() ? Language::English : Language::Chinese);
  if (!file.ok) {
    const std::string why = file.problem == commission::SettingsFileProblem::TooLarge
                                ? dlg::Tr("文件过大，不是配置文件")
                                : FileErrorText(file.systemError, file.reason);
    dlg::MessageBox(file.problem == commission::SettingsFileProblem::Invalid
                        ? dlg::Tr("配置文件无效，未写入任何参数。") + "\n" + file.reason
                        : dlg::Arg(dlg::Tr("无法读取配置文件：%1。未写入任何参数。"), {why}),
                    dlg::MessageKind::Warning, PrintableText(path));
    return false;
  }
  if (!lastRead_) {
    dlg::MessageBox("尚未完整读取模块的参数，无法与配置文件比较。请先按“读  取”。", dlg::MessageKind::Warning);
    return false;
  }
  const commission::ModuleSettings& current = *lastRead_;
  const commission::ModuleSettings& wanted = file.settings;
  // Moving the module is asked about on its own: after it, the module
  // answers only at the file's address and line settings.
  const bool commDiffers = current.address != wanted.address || current.baud != wanted.baud ||
                           current.parityIndex != wanted.parityIndex;
  // On a line that cannot follow a new rate, the question says so first.
  const bool lineFixed = commDiffers && !LineFollows() &&
                         (current.baud != wanted.baud || current.parityIndex != wanted.parityIndex);
  const bool withComm =
      commDiffers &&
      dlg::AskYesNo((lineFixed ? FixedLineText() + "\n" : std::string()) + dlg::Arg(
          dlg::Tr("配置文件的通讯参数与模块不同：\n模块：%1\n文件：%2\n是否也写入通讯参数？写入后模块将改用文件中的地址和通讯参数。"),
          {LineWords(current.address, current.baud, current.parityIndex),
           LineWords(wanted.address, wanted.baud, wanted.parityIndex)}));
  const std::vector<commission::RegisterDiff> diffs = commission::Diff(current, wanted, withComm);
  if (diffs.empty()) {
    // Translated here: in the status it is part of a longer text, which
    // has no translation of its own.
    const std::string same = commDiffers ? dlg::Tr("除通讯参数外，模块与配置文件相同，未写入任何参数。")
                                         : dlg::Tr("模块与配置文件相同，无需写入。");
    dlg::MessageBox(same, dlg::MessageKind::Information);
    ComposeStatus(same);
    return false;
  }
  // The countdown the module holds, not the field (which the user may have
  // edited); asked again after the question, which may have taken a while.
  const commission::WritePlan asked = commission::PlanWrites(diffs, wanted, KnownCountdown());
  std::string question = dlg::Arg(dlg::Tr("以下 %1 个寄存器与配置文件不同，将被写入："), {std::to_string(diffs.size())});
  for (const commission::RegisterDiff& d : diffs) question += "\n" + DiffLine(d.reg, d.current, d.wanted);
  if (asked.opensProtection) {
    question += "\n" + dlg::Arg(dlg::Tr("写入前先将参数保护倒计时设为 %1 秒。"),
                                {std::to_string(commission::kRestoreCountdownSeconds)});
  }
  question += "\n" + dlg::Arg(dlg::Tr("发送到：%1"), {TargetText()});
  question += "\n" + dlg::Tr("是否写入？");
  if (!dlg::AskYesNo(question)) return false;

  // Planned now: a countdown that ran low while the question was open is
  // opened first.
  const commission::WritePlan plan = commission::PlanWrites(diffs, wanted, KnownCountdown());
  std::vector<settings::ChainItem> writes;
  for (const commission::PlannedWrite& w : plan.writes) writes.push_back(settings::ChainItem{false, w.reg, w.value});
  chainWrites_.clear();
  const LineChoice target{static_cast<int>(wanted.address), BaudIndexOf(wanted.baud), wanted.parityIndex};
  // A new address is checked first, as the communication chain's is: the
  // writes start when nothing answers there.
  if (plan.movesModule && wanted.address != static_cast<unsigned>(address_) && shared_.port.isOpen == 1) {
    pendingLoad_ = PendingLoad{writes, target};
    homeBaud_ = shared_.port.baud;
    homeParity_ = shared_.port.parityIndex;
    ComposeStatus(dlg::Arg(dlg::Tr("正在检查新地址%1是否空闲…"), {std::to_string(wanted.address)}));
    StartProbe(commission::TargetCheckPlan(MoveTo(target)), ProbeFor::TargetCheck);
    return true;
  }
  return StartLoadChain(writes, plan.movesModule, target);
}

bool SetDlg::StartLoadChain(const std::vector<settings::ChainItem>& writes, bool moves, const LineChoice& target) {
  // A plan that moves the module is followed like the communication chain:
  // the module is looked for when the writes are done.
  if (!StartChain(settings::PlannedChain(writes, moves))) {
    ComposeStatus(NotSentText());
    return false;
  }
  if (moves) {
    commOutcome_ = LinkOutcome::Cancelled;
    chainTarget_ = target;
  }
  return true;
}

// ----------------------------------------------------------------- countdown

uint16_t SetDlg::KnownCountdown() const {
  if (!lastRead_) return 0;
  const uint64_t now = shared_.engine.Now();
  const uint64_t elapsedMs = now > headerAtMs_ ? now - headerAtMs_ : 0;
  const uint64_t elapsedS = (elapsedMs + 999) / 1000;
  return lastRead_->countdown > elapsedS ? static_cast<uint16_t>(lastRead_->countdown - elapsedS) : 0;
}

void SetDlg::OnCountdownTick() {
  shared_.line.Pump();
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
