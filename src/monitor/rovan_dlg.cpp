#include "monitor/rovan_dlg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "link/port.h"
#include "module/decoders.h"
#include "module/encodings.h"
#include "module/link_text.h"
#include "module/registers.h"
#include "module/rule_text.h"

namespace vx340 {
namespace {

constexpr int kValueColumn = 2;
constexpr int kValueRows = 10;  // channels 1 to 9 and the counter
constexpr uint32_t kCounterLimit = 999999;

std::string Format(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

CRovanDlg::CRovanDlg(SharedState& shared, dlg::Dialog* parent) : dlg::Dialog(IDD, parent), shared_(shared) {}

// No transaction may call back into a window that is gone.
CRovanDlg::~CRovanDlg() { shared_.engine.Cancel(); }

int CRovanDlg::PortIndex() const { return ComboGetCurSel(IDC_PORT); }
int CRovanDlg::BaudIndex() const { return ComboGetCurSel(IDC_BAUD); }
int CRovanDlg::ParityIndex() const { return ComboGetCurSel(IDC_PARITY); }
unsigned CRovanDlg::Address() const { return static_cast<unsigned>(ComboGetCurSel(IDC_ADDRESS) + 1); }

bool CRovanDlg::SelectLine(int portIndex, int baudIndex, int parityIndex, unsigned address) {
  if (sampling_) return false;
  auto listed = [this](int id, int index) { return index >= 0 && index < ComboGetCount(id); };
  if ((portIndex >= 0 && !listed(IDC_PORT, portIndex)) || !listed(IDC_BAUD, baudIndex) ||
      !listed(IDC_PARITY, parityIndex) || !listed(IDC_ADDRESS, static_cast<int>(address) - 1)) {
    return false;
  }
  if (portIndex >= 0) ComboSetCurSel(IDC_PORT, portIndex);
  ComboSetCurSel(IDC_BAUD, baudIndex);
  ComboSetCurSel(IDC_PARITY, parityIndex);
  ComboSetCurSel(IDC_ADDRESS, static_cast<int>(address) - 1);
  return true;
}

bool CRovanDlg::OnInitDialog() {
  // 1. Base initialisation; the About item and the icons. Where the window
  // menu belongs to the window manager (Linux), the item goes into the
  // window's context menu, with F1 as its key.
  dlg::Dialog::OnInitDialog();
  AddContextMenuItem(kTrafficCommand, "通信记录");
  AddShortcut("Ctrl+T", kTrafficCommand);
  AddContextMenuItem(kTrendCommand, "趋势图");
  AddShortcut("Ctrl+G", kTrendCommand);
  AddContextMenuItem(kRecordCommand, RecordItemText());
  AddShortcut("Ctrl+R", kRecordCommand);
  AddContextMenuItem(kFinderCommand, "查找模块…");
  AddShortcut("Ctrl+F", kFinderCommand);
  const std::string aboutText = dlg::LoadString(101);
  if (!aboutText.empty() && !AddSystemMenuItem(kAboutCommand, aboutText)) {
    AddContextMenuItem(kAboutCommand, aboutText);
    AddShortcut("F1", kAboutCommand);
  }
  SetWindowIcon("128");

  // 2. The list view's columns and rows.
  ListInsertColumn(IDC_VALUES, 0, "序号", dlg::Align::Left, 70);
  ListInsertColumn(IDC_VALUES, 1, "寄存器地址", dlg::Align::Center, 130);
  ListInsertColumn(IDC_VALUES, 2, "电流uA", dlg::Align::Right, 130);
  for (int row = 0; row < 9; ++row) {
    ListInsertItem(IDC_VALUES, row, Format(dlg::Tr("通道%d").c_str(), row + 1));
    char address[32];
    std::snprintf(address, sizeof address, "%2d (0x%X)", 32 + row, 32 + row);
    ListSetItemText(IDC_VALUES, row, 1, address);
  }
  ListInsertItem(IDC_VALUES, 9, "自增加");
  ListSetItemText(IDC_VALUES, 9, 1, "48 (0x30)");

  // 3. Addresses 1 to 247.
  for (int address = 1; address <= 247; ++address) ComboAddString(IDC_ADDRESS, std::to_string(address));
  RefreshPortTips();

  // 4. COM1, 9600, no parity, address 1.
  ComboSetCurSel(IDC_PORT, 0);
  ComboSetCurSel(IDC_BAUD, 3);
  ComboSetCurSel(IDC_PARITY, 0);
  ComboSetCurSel(IDC_ADDRESS, 0);

  // 5-6. All rule words "none yet" (65535): every line reads "保留".
  shared_.monitorRules.ruleWords.fill(65535);
  for (int k = 0; k < 4; ++k) {
    descriptions_[k] = DescribeRelayRule(shared_.monitorRules.ruleWords[k], shared_.monitorRules.upper[k],
                                         shared_.monitorRules.lower[k]);
  }
  // 7.
  UpdateData(false);
  return true;
}

void CRovanDlg::DoDataExchange(dlg::DataExchange& dx) {
  // The four lists are used as controls (by id); only the texts are members.
  dx.Text(IDC_STATUS, status_);
  for (int k = 0; k < 4; ++k) dx.Text(IDC_RULE1 + k, descriptions_[k]);
  dx.Text(IDC_LINK, linkText_);
}

void CRovanDlg::OnCommand(int id) {
  if (id == IDC_START) {
    OnStartStop();
  } else if (id == IDC_SETTINGS) {
    OnSettings();
  } else if (id >= IDC_RELAY1 && id < IDC_RELAY1 + 4) {
    OnRelayBox(id - IDC_RELAY1 + 1);
  } else if (id == kAboutCommand) {
    if (onAbout) onAbout();
  } else if (id == kTrafficCommand) {
    if (onOpenTraffic) onOpenTraffic();
  } else if (id == kTrendCommand) {
    if (onOpenTrend) onOpenTrend();
  } else if (id == kFinderCommand) {
    if (onOpenFinder) onOpenFinder();
  } else if (id == kRecordCommand) {
    if (onToggleRecord) onToggleRecord();
    SetContextMenuItemText(kRecordCommand, RecordItemText());
  } else {
    dlg::Dialog::OnCommand(id);
  }
}

void CRovanDlg::SetSamplingLook(bool sampling) {
  for (int id : {IDC_PORT, IDC_BAUD, IDC_ADDRESS, IDC_PARITY, IDC_SETTINGS}) EnableControl(id, !sampling);
  for (int k = 0; k < 4; ++k) EnableControl(IDC_RELAY1 + k, sampling);
}

void CRovanDlg::RefreshPortTips() {
  if (!listPorts) return;
  for (const PortBinding& binding : listPorts()) {
    std::string tip;
    if (binding.device.empty()) {
      tip = dlg::Arg(dlg::Tr("%1: 未绑定设备（可用环境变量 %2 指定）"),
                     {PortName(binding.number), PortSettingName(binding.number)});
    } else {
      tip = PortName(binding.number) + " = " + binding.device;
      if (!binding.byIdName.empty()) tip += " (" + binding.byIdName + ")";
      if (binding.fromSetting) tip += dlg::Arg(dlg::Tr("，由 %1 指定"), {PortSettingName(binding.number)});
    }
    ComboSetItemTip(IDC_PORT, binding.number - 1, tip);
  }
}

bool CRovanDlg::LineTaken() const { return !sampling_ && (shared_.port.isOpen == 1 || shared_.engine.busy()); }

void CRovanDlg::OnStartStop() {
  // 1.
  UpdateData(true);
  if (sampling_) {
    // 2. Sampling: ask the poll cycle to stop; the button keeps "停止"
    // until the stopping tick.
    RequestStop();
    SetSamplingLook(false);
    RefreshPortTips();
  } else if (LineTaken()) {
    dlg::Notify("串口正在被查找模块使用，请等查找结束后再开始采样。", dlg::MessageKind::Warning);
  } else {
    // 3.
    Start();
  }
}

bool CRovanDlg::OpenPortFromLists() {
  const int baudIndex = BaudIndex();
  const uint32_t baud = baudIndex >= 0 && baudIndex < static_cast<int>(BaudTable.size()) ? BaudTable[baudIndex] : 9600;
  const OpenResult opened = shared_.engine.OpenLine(PortIndex(), baud, ParityIndex());
  if (!opened.ok) {
    dlg::MessageBox("串口打开失败！", dlg::MessageKind::Warning, OpenFailureText(opened));
    return false;
  }
  openPort_ = PortIndex();
  openBaud_ = baud;
  openParity_ = ParityIndex();
  openAddress_ = Address();
  return true;
}

void CRovanDlg::Start() {
  // 1-2. Open the chosen port; a failure has shown its box and changes nothing.
  if (!OpenPortFromLists()) return;
  // 3. The sampling look.
  sampling_ = true;
  SetDlgItemText(IDC_START, "停止");
  SetSamplingLook(true);
  // 4.
  shared_.stopRequested = false;
  shared_.counters = TrafficCounters{};
  phase_ = PollPhase::ReadHeader;
  tick_ = 0;
  portLost_ = false;
  model_.link = LinkLook::Waiting;
  // 5. The header read goes out now; tick 1 reads its answer.
  BuildReadRequest(request_, openAddress_, block::kMonitorHeader.start, block::kMonitorHeader.count);
  Send();
  // 6.
  SetTimer(kPollTimer, kPollPeriodMs);
  linkText_ = LinkText();
  SetDlgItemText(IDC_LINK, linkText_);
}

void CRovanDlg::RequestStop() { shared_.stopRequested = true; }

void CRovanDlg::CompleteStop() {
  sampling_ = false;
  shared_.stopRequested = false;
  shared_.engine.Cancel();
  receiveOwed_ = false;
  answer_.reset();
  portLost_ = false;
  model_.link = LinkLook::Idle;
  linkText_.clear();
  SetDlgItemText(IDC_LINK, linkText_);
  ClosePort(shared_.port);
  if (shared_.port.line != nullptr) shared_.port.line->CancelPrepare();
  reopenPreparing_ = false;
  KillTimer(kPollTimer);
  SetDlgItemText(IDC_START, "开始采样");
}

void CRovanDlg::OnSettings() {
  // A stop still pending is completed first, so the poll cycle never runs
  // while the settings window has the port.
  if (shared_.stopRequested) CompleteStop();
  if (!onOpenSettings) return;
  if (LineTaken()) {
    dlg::Notify("串口正在被查找模块使用，请等查找结束后再设置参数。", dlg::MessageKind::Warning);
    return;
  }
  UpdateData(true);
  onOpenSettings(*this);
  // The window has returned (or never opened): the port goes back to closed.
  shared_.engine.Cancel();
  ClosePort(shared_.port);
  UpdateData(false);
}

void CRovanDlg::OnRelayBox(int relay) {
  UpdateData(true);
  // Assigned, not combined: a second click before the next send replaces it.
  const bool on = GetCheck(IDC_RELAY1 + relay - 1);
  if (on) {
    shared_.pendingOnMask = static_cast<int>(RelayMask(relay));
  } else {
    shared_.pendingOffMask = static_cast<int>(RelayMask(relay));
  }
  // The box shows what was asked until the module's state is read again.
  model_.relays[static_cast<size_t>(relay - 1)] = on ? dlg::CheckState::Checked : dlg::CheckState::Unchecked;
}

void CRovanDlg::OnTimer(int id) {
  // 1. The controls hold nothing the members lack: the model is the truth.
  // 2. Only timer 1 drives the cycle. The engine first takes in what the
  // line has delivered (its own wake-ups do this between ticks too).
  if (id == kPollTimer) {
    shared_.engine.Pump();
    // A device lost between two requests is found here, not by a send.
    if (!portLost_ && shared_.engine.portLost() && !shared_.engine.busy()) EnterPortLost();
    if (shared_.stopRequested) {
      // 3. The stopping tick sends and reads nothing.
      CompleteStop();
    } else if (portLost_) {
      TryReopen();
    } else {
      PollStep();
    }
  }
  // 7.
  EndOfTick();
}

// 4. Even ticks send, odd ticks read the answer to the last send. A tick that
// finds the request still waiting for its answer sends nothing: the read is
// done when the answer (or its time-out) comes, and sending waits for that.
void CRovanDlg::PollStep() {
  const bool receiveNext = tick_ % 2 == 0;
  if (shared_.engine.busy()) {
    if (receiveNext && !receiveOwed_) {
      ++tick_;
      receiveOwed_ = true;
    }
    return;
  }
  ++tick_;
  if (tick_ % 2 == 0) {
    SendStep();
  } else {
    ReceiveStep();
  }
}

void CRovanDlg::OnAnswer(const TransactionResult& result) {
  answer_ = result;
  if (receiveOwed_) {
    receiveOwed_ = false;
    ReceiveStep();
    EndOfTick();
  }
}

bool CRovanDlg::Send() {
  answer_.reset();
  receiveOwed_ = false;
  const std::vector<uint8_t> bytes(request_.bytes.begin(), request_.bytes.end());
  if (shared_.engine.Begin(bytes, WindowPolicy(kReadMax), kReadMax,
                           [this](const TransactionResult& r) { OnAnswer(r); })) {
    ++shared_.counters.sent;
    return true;
  }
  if (shared_.engine.portLost() || shared_.port.isOpen != 1) EnterPortLost();
  return false;
}

void CRovanDlg::SendStep() {
  // 5.1 A pending relay command goes first, switch-on before switch-off.
  if (shared_.pendingOnMask != 0) {
    phase_ = PollPhase::SwitchOn;
  } else if (shared_.pendingOffMask != 0) {
    phase_ = PollPhase::SwitchOff;
  }
  // 5.2 The request of the phase.
  const unsigned address = openAddress_;
  switch (phase_) {
    case PollPhase::ReadStatus:
      BuildReadRequest(request_, address, block::kMonitorStatus.start, block::kMonitorStatus.count);
      break;
    case PollPhase::ReadRules:
      BuildReadRequest(request_, address, block::kMonitorRules.start, block::kMonitorRules.count);
      break;
    case PollPhase::ReadHeader:
      BuildReadRequest(request_, address, block::kMonitorHeader.start, block::kMonitorHeader.count);
      break;
    case PollPhase::SwitchOn:
      BuildWriteRequest(request_, address, reg::kSwitchOnMask, static_cast<unsigned>(shared_.pendingOnMask) & 0xFFu);
      shared_.pendingOnMask = 0;
      break;
    case PollPhase::SwitchOff:
      BuildWriteRequest(request_, address, reg::kSwitchOffMask, static_cast<unsigned>(shared_.pendingOffMask) & 0xFFu);
      shared_.pendingOffMask = 0;
      break;
  }
  // 5.3
  Send();
}

// The values are no longer known: "- " and relay boxes in the "unknown" look.
void CRovanDlg::BlankValues() {
  for (std::string& v : model_.values) v = "- ";
  model_.relays.fill(dlg::CheckState::Unknown);
}

void CRovanDlg::EnterPortLost() {
  // The plot and the recording show the loss as a gap.
  if (!portLost_) EmitSample(LinkOutcome::PortLost, nullptr);
  portLost_ = true;
  receiveOwed_ = false;
  answer_.reset();
  model_.link = LinkLook::PortLost;
  BlankValues();
  phase_ = PollPhase::ReadHeader;
  lastReopenMs_ = shared_.engine.Now();
  reopenPreparing_ = false;
}

// Once a second the same COM number is opened again, found afresh, so a
// device that comes back under it (or a new one bound to it) is used.
// A remote line connects on a thread of its own meanwhile, and each tick
// looks whether it is done, so a host that does not answer never stalls the
// window.
void CRovanDlg::TryReopen() {
  const uint64_t now = shared_.engine.Now();
  SerialLine* line = shared_.port.line;
  if (!reopenPreparing_ && now - lastReopenMs_ < kReopenEveryMs) return;
  if (line != nullptr && !line->OpenPrepared(openPort_)) {
    if (!reopenPreparing_) lastReopenMs_ = now;
    line->PrepareOpen(openPort_);  // does nothing while one is under way
    reopenPreparing_ = true;
    return;
  }
  if (!reopenPreparing_) lastReopenMs_ = now;
  reopenPreparing_ = false;
  if (!shared_.engine.OpenLine(openPort_, openBaud_, openParity_).ok) return;
  portLost_ = false;
  model_.link = LinkLook::Waiting;
  // The cycle starts over from the header read, as after Start.
  phase_ = PollPhase::ReadHeader;
  tick_ = 0;
  BuildReadRequest(request_, openAddress_, block::kMonitorHeader.start, block::kMonitorHeader.count);
  Send();
}

void CRovanDlg::ReceiveStep() {
  // 6.1 The transaction has ended; nothing ended (the send failed): silence.
  const TransactionResult result = answer_ ? *answer_ : TransactionResult{};
  answer_.reset();
  switch (result.outcome) {
    case LinkOutcome::PortLost:
      // Not silence: nothing is counted, and the port is reopened.
      EnterPortLost();
      return;
    case LinkOutcome::Cancelled:
      return;
    case LinkOutcome::Timeout:
      // 6.2 Silence: count it, blank the values and start over from the header.
      ++shared_.counters.timeouts;
      BlankValues();
      phase_ = PollPhase::ReadHeader;
      model_.link = LinkLook::NoAnswer;
      EmitSample(LinkOutcome::Timeout, nullptr);
      return;
    case LinkOutcome::Exception:
      model_.link = LinkLook::Exception;
      model_.exceptionCode = result.exceptionCode;
      break;
    case LinkOutcome::Answered:
      break;
    default:
      model_.link = LinkLook::BadAnswer;
      model_.lastBad = result.outcome;
      break;
  }
  const PollPhase asked = phase_;
  statusTaken_ = false;
  TakeAnswer(result.answer);
  // A status read that brought no values leaves none looking fresh, and is
  // a gap in the plot, too.
  if (asked == PollPhase::ReadStatus && !statusTaken_) {
    BlankValues();
    EmitSample(result.outcome == LinkOutcome::Answered ? LinkOutcome::Rejected : result.outcome, nullptr);
  }
}

void CRovanDlg::EmitSample(LinkOutcome outcome, const StatusBlock* status) {
  if (!onSample) return;
  StatusSample sample;
  sample.monoMs = shared_.engine.Now();
  sample.wallMs = wallClock ? wallClock()
                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  sample.outcome = outcome;
  if (status != nullptr) sample.status = *status;
  onSample(sample);
}

void CRovanDlg::OnOK() { CloseAsked(dlg::IDOK); }
void CRovanDlg::OnCancel() { CloseAsked(dlg::IDCANCEL); }
// Only a click closes: Enter on 关闭此软件 (the default button) does nothing.
bool CRovanDlg::OnEnterKey(int id) { return id != dlg::IDOK; }

void CRovanDlg::CloseAsked(int result) {
  const bool recording = isRecording && isRecording();
  if (recording || sampling_) {
    const char* question = recording ? "正在记录，确定要停止记录并关闭此软件吗？" : "正在采样，确定要停止采样并关闭此软件吗？";
    if (!dlg::AskYesNo(question)) return;
  }
  if (sampling_) CompleteStop();
  EndDialog(result);
}

std::string CRovanDlg::RecordItemText() const {
  return isRecording && isRecording() ? "停止记录" : "开始记录…";
}

// 6.3 to 6.6: what an answer that came means, by its bytes.
void CRovanDlg::TakeAnswer(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  const size_t received = std::min(bytes.size(), response_.bytes.size());
  std::copy_n(bytes.begin(), received, response_.bytes.begin());
  const uint8_t* answer = response_.data();
  const unsigned address = openAddress_;
  // 6.3 Another slave's answer is none of ours.
  if (answer[0] != (address & 0xFFu)) return;
  // 6.4 A relay command's echo, byte for byte the request: back to status.
  if (received > 1 && answer[1] == kFunctionWriteSingle) {
    if (AcceptWriteAnswer(answer, received, address) &&
        std::equal(request_.bytes.begin(), request_.bytes.end(), answer)) {
      phase_ = PollPhase::ReadStatus;
      ++shared_.counters.received;
      model_.link = LinkLook::Answering;
    }
    return;
  }
  // 6.5 A read answer, by the phase it answers.
  if (received < 2 || answer[1] != kFunctionReadHolding || !AcceptReadAnswer(answer, received, address)) return;  // 6.6
  ++shared_.counters.received;
  model_.link = LinkLook::Answering;
  const size_t byteCount = ReadAnswerByteCount(answer);
  const std::vector<uint16_t> registers = AnswerRegisters(answer, received);
  // A whole answer that is not the block asked for says so.
  const size_t asked = static_cast<size_t>(request_.bytes[4]) << 8 | request_.bytes[5];
  if (byteCount != 2 * asked) {
    model_.link = LinkLook::WrongSize;
    model_.registersGot = byteCount / 2;
    model_.registersAsked = asked;
  }
  switch (phase_) {
    case PollPhase::ReadStatus:
      if (byteCount == 2 * block::kMonitorStatus.count) {
        const StatusBlock status = DecodeStatusBlock(registers.data());
        for (size_t row = 0; row < 9; ++row) model_.values[row] = Format("%d ", status.channels[row]);
        model_.values[9] = Format("%d ", status.counter);
        // While a command is pending the boxes show what the user clicked.
        if (shared_.pendingOnMask == 0 && shared_.pendingOffMask == 0) {
          for (int k = 1; k <= 4; ++k) {
            model_.relays[static_cast<size_t>(k - 1)] =
                status.relay(k) ? dlg::CheckState::Checked : dlg::CheckState::Unchecked;
          }
        }
        statusTaken_ = true;
        EmitSample(LinkOutcome::Answered, &status);
      }
      break;
    case PollPhase::ReadRules:
      phase_ = PollPhase::ReadStatus;
      if (byteCount == 2 * block::kMonitorRules.count) {
        MonitorRuleTable& table = shared_.monitorRules;
        const std::vector<RelayRule> rules = DecodeRuleTriples(registers.data(), 4);
        for (size_t k = 0; k < 4; ++k) {
          table.ruleWords[k] = rules[k].word;
          table.upper[k] = rules[k].upper;
          table.lower[k] = rules[k].lower;
          descriptions_[k] = DescribeRelayRule(table.ruleWords[k], table.upper[k], table.lower[k]);
        }
      }
      break;
    case PollPhase::ReadHeader:
      phase_ = PollPhase::ReadRules;  // validated only; the content is not used
      break;
    case PollPhase::SwitchOn:
    case PollPhase::SwitchOff:
      phase_ = PollPhase::ReadHeader;
      break;
  }
}

std::string CRovanDlg::LinkText() const {
  switch (model_.link) {
    case LinkLook::Idle: return "";
    case LinkLook::Waiting: return "通信：等待模块应答";
    case LinkLook::Answering: return "通信：正常";
    case LinkLook::NoAnswer: return "通信：模块未应答（检查波特率、校验、地址和 A/B 接线）";
    case LinkLook::Exception: return dlg::Tr("通信：模块回复") + ExceptionText(model_.exceptionCode);
    case LinkLook::BadAnswer: return dlg::Arg(dlg::Tr("通信：应答无效（%1）"), {OutcomeWord(model_.lastBad)});
    case LinkLook::WrongSize:
      return dlg::Arg(dlg::Tr("通信：应答长度不符（收到 %1 个寄存器，应为 %2 个），数值未更新"),
                      {std::to_string(model_.registersGot), std::to_string(model_.registersAsked)});
    case LinkLook::PortLost: return "通信：串口已断开，设备重新接入后自动恢复";
  }
  return "";
}

void CRovanDlg::EndOfTick() {
  // A recording can also stop by itself (a full disk).
  SetContextMenuItemText(kRecordCommand, RecordItemText());
  TrafficCounters& c = shared_.counters;
  for (uint32_t* counter : {&c.sent, &c.received, &c.timeouts}) {
    if (*counter > kCounterLimit) *counter = 0;
  }
  char text[128];
  const std::string format = dlg::Tr("发送:%-6d ") + "\r\n" + dlg::Tr("收到:%-6d ") + "\r\n" + dlg::Tr("超时:%-6d");
  std::snprintf(text, sizeof text, format.c_str(), static_cast<int>(c.sent), static_cast<int>(c.received),
                static_cast<int>(c.timeouts));
  status_ = text;
  linkText_ = LinkText();
  // The model into the controls; unchanged texts are left alone.
  for (int row = 0; row < kValueRows; ++row) {
    const std::string& v = model_.values[static_cast<size_t>(row)];
    if (ListGetItemText(IDC_VALUES, row, kValueColumn) != v) ListSetItemText(IDC_VALUES, row, kValueColumn, v);
  }
  for (int k = 0; k < 4; ++k) {
    const dlg::CheckState want = model_.relays[static_cast<size_t>(k)];
    if (GetCheckState(IDC_RELAY1 + k) != want) SetCheckState(IDC_RELAY1 + k, want);
  }
  UpdateData(false);
}

}  // namespace vx340
