#pragma once
// The monitor window: serial settings, Start/Stop, the channel values, the
// relay rule lines and relay boxes, and the poll cycle behind them.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "link/frame.h"
#include "link/port_binding.h"
#include "link/transaction.h"
#include "module/shared_state.h"
#include "record/status_sample.h"

namespace vx340 {

// The request in flight; the receive step reads the answer by it.
enum class PollPhase : uint8_t {
  ReadStatus = 0,  // registers 31 to 48
  ReadRules = 1,   // registers 82 to 97
  ReadHeader = 2,  // registers 0 to 15
  SwitchOn = 4,    // register 29 <- pendingOnMask
  SwitchOff = 5,   // register 30 <- pendingOffMask
};

// The state of the line at a glance, from the last transaction's outcome.
enum class LinkLook : uint8_t {
  Idle,       // not sampling
  Waiting,    // sampling, no answer yet
  Answering,  // the last answer was accepted
  NoAnswer,   // the last request timed out
  Exception,  // the module answered with an exception
  BadAnswer,  // a bad CRC, another address, a cut-off or foreign frame
  WrongSize,  // a whole answer, but not the registers asked for
  PortLost,   // the device is gone; reopened once a second
};

// What the window shows of the module, kept here and pushed to the controls
// at the end of each step, never read back from them.
struct MonitorModel {
  std::array<std::string, 10> values;  // value column: "" never read, "- " unknown, "%d "
  std::array<dlg::CheckState, 4> relays{};
  LinkLook link = LinkLook::Idle;
  LinkOutcome lastBad = LinkOutcome::Answered;  // with BadAnswer
  uint8_t exceptionCode = 0;                    // with Exception
  size_t registersGot = 0, registersAsked = 0;  // with WrongSize
};

class CRovanDlg : public dlg::Dialog {
 public:
  static constexpr int IDD = 102;
  static constexpr int IDC_PORT = 1000;
  static constexpr int IDC_BAUD = 1001;
  static constexpr int IDC_ADDRESS = 1002;
  static constexpr int IDC_PARITY = 1003;
  static constexpr int IDC_START = 1004;
  static constexpr int IDC_SETTINGS = 1005;
  static constexpr int IDC_STATUS = 1006;
  static constexpr int IDC_LINK = 1007;  // the line's state in words
  static constexpr int IDC_VALUES = 1008;
  static constexpr int IDC_RULE1 = 1010;   // 1010 to 1013: relays 1 to 4
  static constexpr int IDC_RELAY1 = 1014;  // 1014 to 1017: relays 1 to 4
  static constexpr int kPollTimer = 1;
  static constexpr int kPollPeriodMs = 300;
  static constexpr int kAboutCommand = 16;  // the About item's command id
  static constexpr int kTrafficCommand = 32;  // "通信记录", Ctrl+T
  static constexpr int kTrendCommand = 33;    // "趋势图", Ctrl+G
  static constexpr int kRecordCommand = 34;   // "开始记录…" / "停止记录", Ctrl+R
  static constexpr int kFinderCommand = 35;   // "查找模块…", Ctrl+F
  static constexpr size_t kReadMax = 80;
  static constexpr int kReopenEveryMs = 1000;

  explicit CRovanDlg(SharedState& shared, dlg::Dialog* parent = nullptr);
  ~CRovanDlg() override;

  // Set by the application. Runs the settings window; called by button 1005
  // after a pending stop has been completed and the controls copied into
  // the members. The hook gives the window Address(), BaudIndex() and
  // ParityIndex(), opens the port with OpenPortFromLists() and runs the
  // window if that worked; the monitor then closes the port and copies its
  // members back into its controls. Empty: the button only completes a stop.
  std::function<void(CRovanDlg&)> onOpenSettings;
  // Set by the application: shows the About box.
  std::function<void()> onAbout;
  // Set by the application: shows the traffic window.
  std::function<void()> onOpenTraffic;
  // Set by the application: shows the trend window.
  std::function<void()> onOpenTrend;
  // Set by the application: shows the module finder.
  std::function<void()> onOpenFinder;
  // Set by the application: starts a recording (asking for its file) or
  // stops the one running; `isRecording` says which the item offers.
  std::function<void()> onToggleRecord;
  std::function<bool()> isRecording;
  // Set by the application: every status poll's end while sampling, with
  // the values of a status answer, or without them for a time-out (in any
  // phase), a failed status read or a lost port.
  std::function<void(const StatusSample&)> onSample;
  // The wall clock samples are stamped with, ms since 1970; empty: the
  // system's. Tests and tools pin it.
  std::function<int64_t()> wallClock;
  // Set by the application: what COM1 to COM16 are bound to now, for the tips
  // of the port list. Empty: the list has no tips.
  std::function<std::vector<PortBinding>()> listPorts;

  // The serial choices in the lists (what Start and the settings window use).
  int PortIndex() const;
  int BaudIndex() const;
  int ParityIndex() const;
  unsigned Address() const;  // address list index + 1
  // Selects a line in the lists (a port index below 0 keeps the port);
  // false, with nothing changed, when a value has no list entry or while
  // sampling (the poll keeps the line it started with).
  bool SelectLine(int portIndex, int baudIndex, int parityIndex, unsigned address);
  // OpenPort with the lists' port, BaudTable[baud index] and parity; on
  // failure shows "串口打开失败！" and returns false.
  bool OpenPortFromLists();

  // Poll cycle.
  void Start();
  void RequestStop();
  // What the stopping tick does: clear the flag, close the port, stop
  // timer 1, button text back to "开始采样".
  void CompleteStop();

  // Sampling started and not yet stopped (a stop may be pending).
  bool sampling() const { return sampling_; }
  // The line sampling started with: what every request goes to.
  unsigned pollAddress() const { return openAddress_; }

  // For tests and tools.
  PollPhase phase() const { return phase_; }
  uint8_t tickCount() const { return tick_; }
  const std::string& statusText() const { return status_; }
  const std::string& description(int relay) const { return descriptions_[relay - 1]; }
  const RequestFrame& requestFrame() const { return request_; }
  SharedState& shared() { return shared_; }
  const MonitorModel& model() const { return model_; }
  bool portLost() const { return portLost_; }
  // The words of the line's state (control 1007).
  std::string LinkText() const;
  // What the record item offers now: "开始记录…" or "停止记录".
  std::string RecordItemText() const;

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(dlg::DataExchange& dx) override;
  void OnCommand(int id) override;
  void OnTimer(int id) override;
  // 关闭此软件, Esc and the window's close: ask first while sampling or
  // recording; Enter never closes.
  void OnOK() override;
  void OnCancel() override;
  bool OnEnterKey(int id) override;

 private:
  void OnStartStop();
  void OnSettings();
  void OnRelayBox(int relay);
  void PollStep();
  void SendStep();
  bool Send();
  void OnAnswer(const TransactionResult& result);
  void ReceiveStep();
  void TakeAnswer(const std::vector<uint8_t>& answer);
  void EndOfTick();
  void BlankValues();
  void EnterPortLost();
  void TryReopen();
  void SetSamplingLook(bool sampling);
  void RefreshPortTips();
  void EmitSample(LinkOutcome outcome, const StatusBlock* status);
  void CloseAsked(int result);
  // Another window (the finder) has the line: sampling cannot start.
  bool LineTaken() const;

  SharedState& shared_;
  RequestFrame request_;
  ResponseBuffer response_;
  PollPhase phase_ = PollPhase::ReadHeader;
  uint8_t tick_ = 0;
  std::string status_;
  std::array<std::string, 4> descriptions_;
  MonitorModel model_;
  std::string linkText_;

  // The answer of the request in flight, once its transaction has ended.
  std::optional<TransactionResult> answer_;
  // The receive tick came while the transaction was still open: the
  // transaction's end does that step.
  bool receiveOwed_ = false;
  bool portLost_ = false;
  // The answer just taken was a status block with its values.
  bool statusTaken_ = false;
  uint64_t lastReopenMs_ = 0;
  bool reopenPreparing_ = false;  // a remote line is connecting meanwhile
  bool sampling_ = false;
  // The line settings sampling started with, for every request and for
  // reopening; the lists may show something else meanwhile.
  unsigned openAddress_ = 1;
  int openPort_ = 0;
  uint32_t openBaud_ = 9600;
  int openParity_ = 0;
};

}  // namespace vx340
