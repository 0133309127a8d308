#pragma once
// The monitor window: serial settings, Start/Stop, the channel values, the
// relay rule lines and relay boxes. The poll cycle behind them is a step
// machine (poll_cycle.h); the window feeds it ticks, replies and clicks,
// carries out what it asks for through the engine and shows its model.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "link/frame.h"
#include "link/port_binding.h"
#include "link/transaction.h"
#include "module/shared_state.h"
#include "monitor/poll_cycle.h"
#include "record/status_sample.h"

namespace vx340 {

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
  static constexpr int kLineCommand = 36;     // "总线监视…", Ctrl+L
  static constexpr size_t kReadMax = PollCycle::kReadMax;
  static constexpr int kReopenEveryMs = static_cast<int>(PollCycle::kReopenEveryMs);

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
  // Set by the application: shows the line window ("总线监视").
  std::function<void()> onOpenLine;
  // Set by the application: true while the line window samples (it owns
  // the port then).
  std::function<bool()> lineWindowSampling;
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
  bool sampling() const { return cycle_.sampling(); }
  // The line sampling started with: what every request goes to.
  unsigned pollAddress() const { return openAddress_; }

  // For tests and tools.
  const PollCycle& cycle() const { return cycle_; }
  PollPhase phase() const { return cycle_.phase(); }
  uint8_t tickCount() const { return cycle_.tickCount(); }
  const std::string& statusText() const { return status_; }
  const std::string& description(int relay) const { return descriptions_[relay - 1]; }
  const RequestFrame& requestFrame() const { return cycle_.request(); }
  SharedState& shared() { return shared_; }
  const MonitorModel& model() const { return cycle_.model(); }
  bool portLost() const { return cycle_.lineLost(); }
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
  // Carries out the cycle's steps until it has none.
  void Carry();
  void Reopen();
  void OnReply(const TransactionResult& result);
  void EndOfTick();
  void SetSamplingLook(bool sampling);
  void RefreshPortTips();
  void CloseAsked(int result);
  // Another window (the finder) has the line: sampling cannot start.
  bool LineTaken() const;

  SharedState& shared_;
  PollCycle cycle_;
  std::string status_;
  std::array<std::string, 4> descriptions_;
  std::string linkText_;
  // The line the lists named at the last open: what sampling starts with
  // (the cycle keeps it for every request and reopening; the lists may show
  // something else meanwhile).
  unsigned openAddress_ = 1;
  int openPort_ = 0;
  uint32_t openBaud_ = 9600;
  int openParity_ = 0;
  uint64_t lateBase_ = 0;  // the engine's late answers when sampling started
};

}  // namespace vx340
