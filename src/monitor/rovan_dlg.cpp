#include "monitor/rovan_dlg.h"

#include <cstdio>

#include "link/port.h"
#include "module/encodings.h"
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

int CRovanDlg::PortIndex() const { return ComboGetCurSel(IDC_PORT); }
int CRovanDlg::BaudIndex() const { return ComboGetCurSel(IDC_BAUD); }
int CRovanDlg::ParityIndex() const { return ComboGetCurSel(IDC_PARITY); }
unsigned CRovanDlg::Address() const { return static_cast<unsigned>(ComboGetCurSel(IDC_ADDRESS) + 1); }

bool CRovanDlg::OnInitDialog() {
  // 1. Base initialisation; the About item and the icons. Where the window
  // menu belongs to the window manager (Linux), the item goes into the
  // window's context menu, with F1 as its key.
  dlg::Dialog::OnInitDialog();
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
    ListInsertItem(IDC_VALUES, row, Format("通道%d", row + 1));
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
      tip = PortName(binding.number) + ": 未绑定设备（可用环境变量 " + PortSettingName(binding.number) + " 指定）";
    } else {
      tip = PortName(binding.number) + " = " + binding.device;
      if (!binding.byIdName.empty()) tip += " (" + binding.byIdName + ")";
      if (binding.fromSetting) tip += "，由 " + PortSettingName(binding.number) + " 指定";
    }
    ComboSetItemTip(IDC_PORT, binding.number - 1, tip);
  }
}

void CRovanDlg::OnStartStop() {
  // 1.
  UpdateData(true);
  if (shared_.port.isOpen == 1) {
    // 2. Sampling: ask the poll cycle to stop; the button keeps "停止"
    // until the stopping tick.
    RequestStop();
    SetSamplingLook(false);
    RefreshPortTips();
  } else {
    // 3.
    Start();
  }
}

bool CRovanDlg::OpenPortFromLists() {
  const int baudIndex = BaudIndex();
  const uint32_t baud = baudIndex >= 0 && baudIndex < static_cast<int>(BaudTable.size()) ? BaudTable[baudIndex] : 9600;
  if (!OpenPort(shared_.port, PortIndex(), baud, ParityIndex()).ok) {
    dlg::MessageBox("串口打开失败！", dlg::MessageKind::Warning);
    return false;
  }
  return true;
}

void CRovanDlg::Start() {
  // 1-2. Open the chosen port; a failure has shown its box and changes nothing.
  if (!OpenPortFromLists()) return;
  // 3. The sampling look.
  SetDlgItemText(IDC_START, "停止");
  SetSamplingLook(true);
  // 4.
  shared_.stopRequested = false;
  shared_.counters = TrafficCounters{};
  phase_ = PollPhase::ReadHeader;
  tick_ = 0;
  // 5. The header read goes out now; tick 1 reads its answer.
  BuildReadRequest(request_, Address(), block::kMonitorHeader.start, block::kMonitorHeader.count);
  SendRequest(shared_.port, request_);
  PurgeReceive(shared_.port);
  ++shared_.counters.sent;
  // 6.
  SetTimer(kPollTimer, kPollPeriodMs);
}

void CRovanDlg::RequestStop() { shared_.stopRequested = true; }

void CRovanDlg::CompleteStop() {
  shared_.stopRequested = false;
  ClosePort(shared_.port);
  KillTimer(kPollTimer);
  SetDlgItemText(IDC_START, "开始采样");
}

void CRovanDlg::OnSettings() {
  // A stop still pending is completed first, so the poll cycle never runs
  // while the settings window has the port.
  if (shared_.stopRequested) CompleteStop();
  if (!onOpenSettings) return;
  UpdateData(true);
  onOpenSettings(*this);
  // The window has returned (or never opened): the port goes back to closed.
  ClosePort(shared_.port);
  UpdateData(false);
}

void CRovanDlg::OnRelayBox(int relay) {
  UpdateData(true);
  // Assigned, not combined: a second click before the next send replaces it.
  if (GetCheck(IDC_RELAY1 + relay - 1)) {
    shared_.pendingOnMask = static_cast<int>(RelayMask(relay));
  } else {
    shared_.pendingOffMask = static_cast<int>(RelayMask(relay));
  }
}

void CRovanDlg::OnTimer(int id) {
  // 1.
  UpdateData(true);
  // 2. Only timer 1 drives the cycle.
  if (id == kPollTimer) {
    if (shared_.stopRequested) {
      // 3. The stopping tick sends and reads nothing.
      CompleteStop();
    } else {
      // 4. Even ticks send, odd ticks read the answer to the last send.
      ++tick_;
      if (tick_ % 2 == 0) {
        SendStep();
      } else {
        ReceiveStep();
      }
    }
  }
  // 7.
  EndOfTick();
}

void CRovanDlg::SendStep() {
  // 5.1 A pending relay command goes first, switch-on before switch-off.
  if (shared_.pendingOnMask != 0) {
    phase_ = PollPhase::SwitchOn;
  } else if (shared_.pendingOffMask != 0) {
    phase_ = PollPhase::SwitchOff;
  }
  // 5.2 The request of the phase.
  const unsigned address = Address();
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
  SendRequest(shared_.port, request_);
  PurgeReceive(shared_.port);
  ++shared_.counters.sent;
}

void CRovanDlg::BlankValues() {
  for (int row = 0; row < kValueRows; ++row) ListSetItemText(IDC_VALUES, row, kValueColumn, "- ");
  for (int k = 0; k < 4; ++k) SetCheck(IDC_RELAY1 + k, false);
}

void CRovanDlg::ReceiveStep() {
  // 6.1
  const size_t received = ReadResponse(shared_.port, response_.data(), kReadMax);
  const uint8_t* answer = response_.data();
  const unsigned address = Address();
  // 6.2 Silence: count it, blank the values and start over from the header.
  if (received == 0) {
    ++shared_.counters.timeouts;
    BlankValues();
    phase_ = PollPhase::ReadHeader;
    return;
  }
  // 6.3 Another slave's answer is none of ours.
  if (answer[0] != (address & 0xFFu)) return;
  // 6.4 A relay command's echo, whole and with a good CRC: back to status.
  if (answer[1] == kFunctionWriteSingle) {
    if (AcceptWriteAnswer(answer, received, address)) {
      phase_ = PollPhase::ReadStatus;
      ++shared_.counters.received;
    }
    return;
  }
  // 6.5 A read answer, by the phase it answers.
  if (answer[1] != kFunctionReadHolding || !AcceptReadAnswer(answer, received, address)) return;  // 6.6
  ++shared_.counters.received;
  const size_t byteCount = ReadAnswerByteCount(answer);
  switch (phase_) {
    case PollPhase::ReadStatus:
      if (byteCount == 2 * block::kMonitorStatus.count) {
        // Registers 31..48: 32..40 are channels 1 to 9, 48 the counter.
        for (int row = 0; row < 9; ++row) {
          const auto value = static_cast<int16_t>(ReadAnswerRegister(answer, reg::kChannel1 - reg::kRelayState + row));
          ListSetItemText(IDC_VALUES, row, kValueColumn, Format("%d ", value));
        }
        const auto counter = static_cast<int16_t>(ReadAnswerRegister(answer, reg::kCounter - reg::kRelayState));
        ListSetItemText(IDC_VALUES, 9, kValueColumn, Format("%d ", counter));
        // While a command is pending the boxes show what the user clicked.
        if (shared_.pendingOnMask == 0 && shared_.pendingOffMask == 0) {
          const unsigned relays = ReadAnswerRegister(answer, 0) & 0xFFu;
          for (int k = 0; k < 4; ++k) SetCheck(IDC_RELAY1 + k, (relays >> k) & 1u);
        }
      }
      break;
    case PollPhase::ReadRules:
      phase_ = PollPhase::ReadStatus;
      if (byteCount == 2 * block::kMonitorRules.count) {
        MonitorRuleTable& rules = shared_.monitorRules;
        for (int k = 0; k < 4; ++k) {
          rules.ruleWords[k] = ReadAnswerRegister(answer, 3 * k);
          rules.upper[k] = ReadAnswerRegister(answer, 3 * k + 1);
          rules.lower[k] = ReadAnswerRegister(answer, 3 * k + 2);
          descriptions_[k] = DescribeRelayRule(rules.ruleWords[k], rules.upper[k], rules.lower[k]);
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

void CRovanDlg::EndOfTick() {
  TrafficCounters& c = shared_.counters;
  for (uint32_t* counter : {&c.sent, &c.received, &c.timeouts}) {
    if (*counter > kCounterLimit) *counter = 0;
  }
  char text[128];
  std::snprintf(text, sizeof text, "发送:%-6d \r\n收到:%-6d \r\n超时:%-6d", static_cast<int>(c.sent),
                static_cast<int>(c.received), static_cast<int>(c.timeouts));
  status_ = text;
  UpdateData(false);
}

}  // namespace vx340
