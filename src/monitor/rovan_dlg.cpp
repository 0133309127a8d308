#include "monitor/rovan_dlg.h"

#include <chrono>
#include <cstdio>

#include "link/port.h"
#include "module/encodings.h"
#include "module/link_text.h"

namespace vx340 {
namespace {

constexpr int kValueColumn = 2;
constexpr int kValueRows = 10;  // channels 1 to 9 and the counter
constexpr uint32_t kCounterLimit = 999999;

dlg::CheckState CheckLook(RelayLook relay) {
  switch (relay) {
    case RelayLook::On: return dlg::CheckState::Checked;
    case RelayLook::Off: return dlg::CheckState::Unchecked;
    case RelayLook::Unknown: break;
  }
  return dlg::CheckState::Unknown;
}

std::string Format(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

CRovanDlg::CRovanDlg(SharedState& shared, dlg::Dialog* parent)
    : dlg::Dialog(IDD, parent), shared_(shared), cycle_(shared.counters, shared.monitorRules) {
  cycle_.onSample = [this](const StatusSample& sample) {
    if (onSample) onSample(sample);
  };
  cycle_.wallClock = [this]() -> int64_t {
    if (wallClock) return wallClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

// No transaction may call back into a window that is gone.
CRovanDlg::~CRovanDlg() { shared_.line.Drop(); }

int CRovanDlg::PortIndex() const { return ComboGetCurSel(IDC_PORT); }
int CRovanDlg::BaudIndex() const { return ComboGetCurSel(IDC_BAUD); }
int CRovanDlg::ParityIndex() const { return ComboGetCurSel(IDC_PARITY); }
unsigned CRovanDlg::Address() const { return static_cast<unsigned>(ComboGetCurSel(IDC_ADDRESS) + 1); }

bool CRovanDlg::SelectLine(int portIndex, int baudIndex, int parityIndex, unsigned address) {
  if (sampling()) return false;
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
  AddContextMenuItem(kLineCommand, "总线监视…");
  AddShortcut("Ctrl+L", kLineCommand);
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
  cycle_.ResetRules();
  descriptions_ = cycle_.model().rules;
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
  } else if (id == kLineCommand) {
    if (onOpenLine) onOpenLine();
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

bool CRovanDlg::LineTaken() const {
  return !sampling() && (shared_.port.isOpen == 1 || shared_.line.busy() || shared_.line.queued() != 0);
}

void CRovanDlg::OnStartStop() {
  // 1.
  UpdateData(true);
  if (sampling()) {
    // 2. Sampling: ask the poll cycle to stop; the button keeps "停止"
    // until the stopping tick.
    RequestStop();
    SetSamplingLook(false);
    RefreshPortTips();
  } else if (lineWindowSampling && lineWindowSampling()) {
    dlg::Notify("串口正在被总线监视使用，请先停止总线监视再开始采样。", dlg::MessageKind::Warning);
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
  const OpenResult opened = shared_.line.Open(PortIndex(), baud, ParityIndex());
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
  // 4. Counters to 0, the line kept for every request.
  lateBase_ = shared_.engine.lateAnswers();
  cycle_.Start(PollLine{openAddress_, openPort_, openBaud_, openParity_});
  // 3. The sampling look.
  SetDlgItemText(IDC_START, "停止");
  SetSamplingLook(true);
  // 5. The header read goes out now; tick 1 reads its answer.
  Carry();
  // 6.
  SetTimer(kPollTimer, kPollPeriodMs);
  linkText_ = LinkText();
  SetDlgItemText(IDC_LINK, linkText_);
}

void CRovanDlg::RequestStop() { cycle_.RequestStop(); }

void CRovanDlg::CompleteStop() {
  cycle_.Stop();
  shared_.line.Drop();
  linkText_.clear();
  SetDlgItemText(IDC_LINK, linkText_);
  ClosePort(shared_.port);
  if (shared_.port.line != nullptr) shared_.port.line->CancelPrepare();
  KillTimer(kPollTimer);
  SetDlgItemText(IDC_START, "开始采样");
}

void CRovanDlg::OnSettings() {
  // A stop still pending is completed first, so the poll cycle never runs
  // while the settings window has the port.
  if (cycle_.stopRequested()) CompleteStop();
  if (!onOpenSettings) return;
  if (lineWindowSampling && lineWindowSampling()) {
    dlg::Notify("串口正在被总线监视使用，请先停止总线监视再设置参数。", dlg::MessageKind::Warning);
    return;
  }
  if (LineTaken()) {
    dlg::Notify("串口正在被查找模块使用，请等查找结束后再设置参数。", dlg::MessageKind::Warning);
    return;
  }
  UpdateData(true);
  onOpenSettings(*this);
  // The window has returned (or never opened): the port goes back to closed.
  shared_.line.Drop();
  ClosePort(shared_.port);
  UpdateData(false);
}

void CRovanDlg::OnRelayBox(int relay) {
  UpdateData(true);
  cycle_.SetRelay(relay, GetCheck(IDC_RELAY1 + relay - 1));
}

void CRovanDlg::OnTimer(int id) {
  // 1. The controls hold nothing the members lack: the model is the truth.
  // 2. Only timer 1 drives the cycle. The engine first takes in what the
  // line has delivered (its own wake-ups do this between ticks too), which
  // may end the transaction and hand its reply to the cycle.
  if (id == kPollTimer) {
    shared_.line.Pump();
    const uint64_t now = shared_.engine.Now();
    // A device lost between two requests is found here, not by a send.
    if (shared_.engine.portLost() && !shared_.engine.busy()) cycle_.OnLineLost(now);
    // 3-6. The stopping tick, a reopening, or one step of the poll.
    const LinkEngine& engine = shared_.engine;
    OwedAnswer owed;
    owed.owed = engine.owesAnswer();
    if (owed.owed) owed.sinceMs = *engine.owedSinceMs();
    owed.dueMs = engine.OwedAnswerDueMs();
    owed.heardOutOnce = shared_.port.line != nullptr && shared_.port.line->KeepsWireTime();
    owed.lateAnswers = engine.lateAnswers() - lateBase_;
    owed.maxLatenessMs = engine.maxLatenessMs();
    cycle_.Tick(now, owed);
    Carry();
  }
  // 7.
  EndOfTick();
}

void CRovanDlg::Carry() {
  for (;;) {
    const PollStep& step = cycle_.Next();
    switch (step.kind) {
      case PollStep::Kind::None:
        return;
      case PollStep::Kind::Stop:
        CompleteStop();
        return;
      case PollStep::Kind::Reopen:
        Reopen();
        break;
      case PollStep::Kind::Send:
        if (shared_.line.Send({step.request, step.policy, step.maxBytes, step.priority,
                               [this](const LineReply& r) { OnReply(r.result()); }})) {
          cycle_.OnSent();
        } else {
          cycle_.OnSendFailed(shared_.engine.portLost() || shared_.port.isOpen != 1, shared_.engine.Now());
        }
        break;
    }
  }
}

// The same COM number, found afresh, so a device that comes back under it
// (or a new one bound to it) is used. A remote line connects on a thread of
// its own meanwhile, and each tick looks whether it is done, so a host that
// does not answer never stalls the window.
void CRovanDlg::Reopen() {
  const uint64_t now = shared_.engine.Now();
  const PollLine& line = cycle_.line();
  SerialLine* serial = shared_.port.line;
  if (serial != nullptr && !serial->OpenPrepared(line.portIndex)) {
    serial->PrepareOpen(line.portIndex);  // does nothing while one is under way
    cycle_.OnReopen(ReopenResult::Preparing, now);
    return;
  }
  const bool opened = shared_.line.Open(line.portIndex, line.baud, line.parityIndex).ok;
  cycle_.OnReopen(opened ? ReopenResult::Opened : ReopenResult::Failed, now);
}

// The line owner's callback: a reply that ends an owed receive step is shown at
// once; one that came early waits for its tick.
void CRovanDlg::OnReply(const TransactionResult& result) {
  if (cycle_.OnReply(result, shared_.engine.Now())) EndOfTick();
}

void CRovanDlg::OnOK() { CloseAsked(dlg::IDOK); }
void CRovanDlg::OnCancel() { CloseAsked(dlg::IDCANCEL); }
// Only a click closes: Enter on 关闭此软件 (the default button) does nothing.
bool CRovanDlg::OnEnterKey(int id) { return id != dlg::IDOK; }

void CRovanDlg::CloseAsked(int result) {
  const bool recording = isRecording && isRecording();
  if (recording || sampling()) {
    const char* question = recording ? "正在记录，确定要停止记录并关闭此软件吗？" : "正在采样，确定要停止采样并关闭此软件吗？";
    if (!dlg::AskYesNo(question)) return;
  }
  if (sampling()) CompleteStop();
  EndDialog(result);
}

std::string CRovanDlg::RecordItemText() const {
  return isRecording && isRecording() ? "停止记录" : "开始记录…";
}

std::string CRovanDlg::LinkText() const {
  const MonitorModel& model = cycle_.model();
  switch (model.link) {
    case LinkLook::Idle: return "";
    case LinkLook::Waiting: return "通信：等待模块应答";
    case LinkLook::Answering: return "通信：正常";
    case LinkLook::NoAnswer:
      if (model.lateAnswers > 0) {
        return dlg::Arg(dlg::Tr("通信：模块应答晚于等待时间（最晚在请求后 %1 ms），迟到的应答已丢弃；请缩短模块的应答延时"),
                        {std::to_string(model.lateAnswerMs)});
      }
      // Behind a network the wiring is the device server's side; what the
      // window can point at is the server, the network and the address.
      if (shared_.port.line != nullptr && shared_.port.line->NetworkAllowanceMs()) {
        return "通信：模块未应答（检查设备服务器、网络和地址）";
      }
      return "通信：模块未应答（检查波特率、校验、地址和 A/B 接线）";
    case LinkLook::Exception: return dlg::Tr("通信：模块回复") + ExceptionText(model.exceptionCode);
    case LinkLook::BadAnswer: {
      // The fault where it is known, so the line never reads "应答无效（应答无效）".
      AnswerVerdict verdict = VerdictOf(model.lastBad);
      if (model.lastFault == AnswerFault::NotEcho) verdict = AnswerVerdict::EchoDiffers;
      if (model.lastFault == AnswerFault::CutOff) verdict = AnswerVerdict::Incomplete;
      if (model.lastFault == AnswerFault::OtherFunction) verdict = AnswerVerdict::OtherFunction;
      return dlg::Arg(dlg::Tr("通信：应答无效（%1）"), {VerdictWord(verdict)});
    }
    case LinkLook::WrongSize:
      return dlg::Arg(dlg::Tr("通信：应答长度不符（收到 %1 个寄存器，应为 %2 个），数值未更新"),
                      {std::to_string(model.registersGot), std::to_string(model.registersAsked)});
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
  const MonitorModel& model = cycle_.model();
  descriptions_ = model.rules;
  for (int row = 0; row < kValueRows; ++row) {
    const std::string& v = model.values[static_cast<size_t>(row)];
    if (ListGetItemText(IDC_VALUES, row, kValueColumn) != v) ListSetItemText(IDC_VALUES, row, kValueColumn, v);
  }
  for (int k = 0; k < 4; ++k) {
    const dlg::CheckState want = CheckLook(model.relays[static_cast<size_t>(k)]);
    if (GetCheckState(IDC_RELAY1 + k) != want) SetCheckState(IDC_RELAY1 + k, want);
  }
  UpdateData(false);
}

}  // namespace vx340
