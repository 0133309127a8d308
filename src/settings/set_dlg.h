#pragma once
// The settings window: the module's header and communication parameters in a
// status field, the eight-relay rule table, new communication parameters,
// relay rules, the protection countdown, single registers and the two
// maintenance commands. All line traffic is paced by the window's timers:
// timer 1 the read sequence, timer 2 the write chains, timer 3 the countdown.
// The sequence and the chains are step machines (settings/read_sequence.h,
// settings/write_chain.h): the window passes their ticks and replies in,
// sends what they ask for through the shared transaction engine and shows
// what they hold. No handler waits for an answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "commission/backup.h"
#include "commission/comm_change.h"
#include "commission/scan.h"
#include "dialog/dialog.h"
#include "link/frame.h"
#include "link/serial_line.h"
#include "link/transaction.h"
#include "module/shared_state.h"
#include "module/unlock.h"
#include "settings/read_sequence.h"
#include "settings/write_chain.h"

namespace vx340 {

class SetDlg : public dlg::Dialog {
 public:
  static constexpr int kTemplateId = 130;

  // Control ids.
  static constexpr int kNewAddress = 1000;
  static constexpr int kBaudList = 1001;
  static constexpr int kParityList = 1002;
  static constexpr int kRelayList = 1003;
  static constexpr int kReadButton = 1004;
  static constexpr int kRuleButton = 1005;
  static constexpr int kStatus = 1006;
  static constexpr int kDelay = 1009;
  static constexpr int kUpper = 1010;
  static constexpr int kCountdown = 1011;
  static constexpr int kLower = 1012;
  static constexpr int kData = 1013;
  static constexpr int kCommButton = 1018;
  static constexpr int kFunctionList = 1019;
  static constexpr int kChannelList = 1020;
  static constexpr int kRuleTable = 1021;
  static constexpr int kCountdownButton = 1022;
  static constexpr int kWriteRegisterButton = 1023;
  static constexpr int kRegisterNumber = 1024;
  static constexpr int kFactoryDefaultsButton = 1025;
  static constexpr int kReadRegisterButton = 1026;
  static constexpr int kZeroCalibrationButton = 1028;
  // The answers to the reconnect question, shown only while it is asked.
  static constexpr int kReconnectButton = 1029;
  static constexpr int kStayButton = 1030;
  // The answers to the question before a new rate or parity on a line that
  // cannot follow it (a raw TCP device server, a Modbus TCP gateway).
  static constexpr int kForceButton = 1031;
  static constexpr int kNoWriteButton = 1032;
  // The right-click menu's "通信记录" (also Ctrl+T).
  static constexpr int kTrafficCommand = 32;
  // "保存配置…" (Ctrl+S) and "载入配置…" (Ctrl+O).
  static constexpr int kSaveCommand = 36;
  static constexpr int kLoadCommand = 37;

  // Timer ids and periods.
  static constexpr int kReadTimer = 1;
  static constexpr int kWriteTimer = 2;
  static constexpr int kCountdownTimer = 3;

  // Most bytes a read step (timer 1) and a timer 2 step take of an answer.
  static constexpr size_t kReadMax = settings::kReadMax;
  static constexpr size_t kWriteReadMax = settings::kWriteReadMax;

  // The maintenance commands, for MaintenanceQuestion.
  enum WriteStep : int {
    kWriteZeroCalibration = 5,
    kWriteFactoryDefaults = 6,
  };

  // The window talks to `address` on the port in `shared`, which the caller
  // has opened; baud and parity index are what the monitor uses.
  SetDlg(SharedState& shared, int address, int baudIndex, int parityIndex, dlg::Dialog* parent = nullptr);
  // Gives up a request still on the line, so its answer reaches no dead window.
  ~SetDlg() override;

  // Where the maintenance commands take their unlock value from; the
  // VX340_UNLOCK setting unless replaced.
  // Set by whoever opens the window: shows the traffic window.
  std::function<void()> onOpenTraffic;

  // Where a module that has been given new communication parameters can be
  // reached: its address and the line settings.
  struct LineChoice {
    int address = 1;
    int baudIndex = 3;
    int parityIndex = 0;
    bool operator==(const LineChoice&) const = default;
  };
  // The port the window runs on (COM1 = 0), for reconnecting after new
  // communication parameters; -1 (unknown) offers no reconnect.
  void SetPortIndex(int portIndex) { portIndex_ = portIndex; }
  // The settings the window reconnected to after new communication
  // parameters, for the monitor's lists; none if it never did.
  const std::optional<LineChoice>& followed() const { return followed_; }
  // "模块现为 地址5、19200、偶校验".
  static std::string WhereText(const LineChoice& where);

  // Asks for the file to save to (true) or load from (false); empty:
  // cancelled. Set by whoever opens the window (a file dialog).
  std::function<std::string(bool save)> chooseFile;
  // "保存配置…": the module's settings as last read completely, as a file.
  // False, with a box, when nothing complete was read or the file cannot be
  // written.
  bool SaveSettings(const std::string& path);
  // "载入配置…": reads the file (a bad one is refused with a box and nothing
  // is written), shows what differs, and after a yes writes only that, the
  // communication settings only after a yes of their own, then reads the
  // module back and compares. True when a write chain started.
  bool LoadSettings(const std::string& path);
  // The module's settings from the last read sequence that brought in all
  // three blocks.
  const std::optional<commission::ModuleSettings>& lastRead() const { return lastRead_; }
  // What the module's protection countdown has left now, as far as the last
  // read tells (its value less the seconds since, rounded up); 0 without one.
  uint16_t KnownCountdown() const;

  using UnlockSource = std::function<UnlockSetting()>;
  void SetUnlockSource(UnlockSource source) { unlockSource_ = std::move(source); }

  // Builds the status text from the members and shows it.
  void ComposeStatus(const std::string& extra);
  // Opens the guard while the countdown is not 0 and sets the buttons.
  void UpdateSetButtons();

  // State, for the window's users and tests.
  int address() const { return address_; }
  int baudIndex() const { return baudIndex_; }
  int parityIndex() const { return parityIndex_; }
  int modelNumber() const { return reader_.model().header ? reader_.model().header->modelNumber : 0; }
  const std::string& modelText() const { return modelText_; }
  const std::string& statusText() const { return status_; }
  uint32_t upper() const { return upper_; }
  uint32_t lower() const { return lower_; }
  uint32_t delay() const { return delay_; }
  uint32_t countdown() const { return countdown_; }
  uint32_t data() const { return data_; }
  uint32_t registerNumber() const { return registerNumber_; }
  // The read sequence's step: 2 header, 1 parameters, 0 rules.
  int readStep() const { return 2 - static_cast<int>(reader_.block()); }
  // The read sequence and what the module last said.
  const settings::SettingsReader& reader() const { return reader_; }
  // The running write chain, if any.
  const settings::SettingsWriter& writer() const { return writer_; }
  // A read sequence or a write chain is running.
  // Also while the new address is checked, the module is looked for after
  // new communication parameters, or the fixed-line question waits.
  bool busy() const { return reader_.running() || writer_.running() || probe_ != nullptr || askingForce_; }
  // The question before a new rate on a line that cannot follow it waits.
  bool askingForce() const { return askingForce_; }

  // The question asked before a maintenance command (kWriteFactoryDefaults or
  // kWriteZeroCalibration) is
  // sent; no answer sends nothing. The window adds where it goes.
  static std::string MaintenanceQuestion(int writeStep);

  // Addresses the window sends to: 0 is the broadcast every module obeys,
  // 248 to 255 are reserved.
  static bool ValidAddress(long long address) { return address >= 1 && address <= 247; }
  // Why a port did not open, in the interface language (the link layer
  // words its reasons in English).
  static std::string OpenFailureText(const OpenResult& result);
  // A system error (errno) in the interface language.
  static std::string SystemErrorText(int error);
  // A file name typed without an extension gets ".json".
  static std::string WithJsonExtension(const std::string& path);

  // The buttons that guard parameter changes.
  static constexpr int kGuardedButtons[4] = {kRuleButton, kCommButton, kFactoryDefaultsButton, kZeroCalibrationButton};
  // The buttons that start a read sequence or a write chain; disabled while
  // one runs.
  static constexpr int kChainButtons[8] = {kReadButton,          kRuleButton,          kCommButton,
                                           kCountdownButton,     kWriteRegisterButton, kReadRegisterButton,
                                           kFactoryDefaultsButton, kZeroCalibrationButton};

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(dlg::DataExchange& dx) override;
  void OnCommand(int id) override;
  void OnSelChange(int id) override;
  void OnTimer(int id) override;
  void OnOK() override;
  void OnCancel() override;

 private:
  // A write of the running chain, for the report at its end.
  struct ChainWrite {
    unsigned reg = 0;
    uint16_t value = 0;
    std::string failure;  // empty: the module echoed it
    uint64_t sentMs = 0;
  };

  bool SaveFields() { return UpdateData(true); }
  void ShowNumber(int id, uint32_t value);
  // A member out of its field's range: the box names the field and the
  // range, the field takes the focus.
  bool InRange(int id, const char* name, uint32_t value, uint32_t max);
  void RefreshButtons();
  // Asks before a running write chain is given up; true: close, with
  // whatever runs given up.
  bool MayClose();
  void Abandon();

  // A request of the read sequence (timer 1) or a write chain goes out.
  bool SendStep(const settings::StepRequest& request, bool forReadTimer);
  // What a transaction that ended without its callback came to (the port
  // closed under it, a cancel from outside).
  TransactionResult DroppedResult() const;
  std::string NotSentText() const;
  // "地址1、9600、无校验": where a request of the window goes now.
  std::string TargetText() const;

  // Read sequence: reader_ paces it; the window sends what it asks for and
  // shows what it holds.
  void Read();
  void StartReadSequence();
  void OnReadTick();
  void OnReadDone(const TransactionResult& result);
  void ActOnRead(const settings::ReadAction& action);
  void ShowReadStep(const settings::ReadStepReport& step);
  void EndReadSequence();
  // "未读取：…" with the blocks the sequence did not bring in.
  std::string MissedText() const;
  // A block the step took, into the fields, the shared state and the table.
  void ShowHeader();
  void ShowParameters();
  void ShowRules();
  void SelectRelay(int relay);

  // Write chains: writer_ paces them; the window sends what it asks for,
  // shows each step and carries out the chain's end.
  void OnWriteTick();
  void OnWriteDone(const TransactionResult& result);
  void ActOnWrite(const settings::WriteAction& action);
  void ShowWriteStep(const settings::WriteStepReport& step);
  void OnCommParameters();
  void OnCountdownSet();
  void OnRelayRule();
  void OnWriteRegister();
  void OnReadRegister();
  void OnMaintenance(int writeStep);
  // The communication chain has written register 16: says where the module
  // is now and, when it can reconnect there, asks in the window (the chain
  // waits, writer_.asking()); else reads the module.
  void FollowModule();
  // The answer to the reconnect question: reconnect at the new settings, or
  // not; then the module is read.
  void AnswerFollow(bool reconnect);
  // The reconnect question's buttons.
  void ShowFollowQuestion(bool show);
  // The new communication parameters after the fixed-line question and the
  // check that the new address is free.
  struct PendingComm {
    unsigned address = 1;
    int baudIndex = 3;
    int parityIndex = 0;
    int previousBaudIndex = 3;
    int previousParityIndex = 0;
  };
  // The port's rate and parity can be set from here (not a raw TCP device
  // server or a Modbus TCP gateway).
  bool LineFollows() const;
  // Why a new rate cannot be followed on this port, and what to do.
  std::string FixedLineText() const;
  void GoOnWithComm();
  void WriteComm();
  void AnswerForce(bool write);
  void ShowForceQuestion(bool show);
  void DropPendingComm();
  // A short scan through the engine (the new address's check, the locate
  // after new parameters), one step per timer 2 tick.
  enum class ProbeFor : uint8_t { TargetCheck, Locate };
  void StartProbe(commission::ScanPlan plan, ProbeFor what);
  void PumpProbe();
  void OnProbeDone();
  void FinishFollow(const commission::Located& where);
  commission::CommMove MoveTo(const LineChoice& target) const;
  bool StartLoadChain(const std::vector<settings::ChainItem>& writes, bool moves, const LineChoice& target);
  void TakeLastRead();
  bool StartChain(settings::ChainPlan plan);
  void EndChain();
  // What the chain did: one line per register that is not as written, or
  // "完成". With `readBack`, compared against the read sequence that followed.
  std::string ChainReport(bool readBack) const;

  void OnCountdownTick();

  SharedState& shared_;

  // Members exchanged with the controls or shown in the status.
  int address_;
  int baudIndex_;
  int parityIndex_;
  std::string modelText_;
  // The module's countdown is known (read, or echoed after the window wrote
  // it); until then the guarded buttons are not locked by a 0 nobody read.
  bool countdownRead_ = false;
  // The countdown field is empty: nothing read and nothing typed there yet.
  bool countdownBlank_ = true;
  std::string status_;
  uint32_t upper_ = 0;
  uint32_t lower_ = 0;
  uint32_t delay_ = 0;
  uint32_t countdown_ = 0;
  uint32_t data_ = 0;
  uint32_t registerNumber_ = 48;

  // The guarded buttons may be used (countdown not 0 when last looked at).
  bool guardOpen_ = false;

  settings::SettingsReader reader_;
  // The read sequence checks the chain that started it.
  bool verifyChain_ = false;

  // The running write chain, its writes taken when its button was pressed,
  // so a selection changed during the chain cannot redirect it.
  settings::SettingsWriter writer_;
  // A step runs from the engine's callback: it asks no question there.
  bool inCallback_ = false;
  std::vector<ChainWrite> chainWrites_;

  // Where a chain that moves the module sends it; what became of its
  // register 16 write.
  LineChoice chainTarget_;
  LinkOutcome commOutcome_ = LinkOutcome::Cancelled;
  // Said before the read-back report at the end of the read sequence.
  std::string chainNote_;
  int portIndex_ = -1;
  std::optional<commission::ModuleSettings> lastRead_;
  // When the header, with the countdown lastRead_ keeps, last came in
  // (engine clock, ms): the countdown has run on since then.
  uint64_t headerAtMs_ = 0;
  std::optional<LineChoice> followed_;

  std::optional<PendingComm> pendingComm_;
  // A loaded file's writes that move the module, waiting for the new
  // address's check.
  struct PendingLoad {
    std::vector<settings::ChainItem> writes;
    LineChoice target;
  };
  std::optional<PendingLoad> pendingLoad_;
  bool askingForce_ = false;
  std::unique_ptr<commission::Scanner> probe_;
  ProbeFor probeFor_ = ProbeFor::TargetCheck;
  bool probeAwaiting_ = false;
  std::optional<TransactionResult> probeResult_;
  // The line the window talks at, to go back to after a probe.
  uint32_t homeBaud_ = 9600;
  int homeParity_ = 0;

  UnlockSource unlockSource_;
};

}  // namespace vx340
