#pragma once
// The settings window: the module's header and communication parameters in a
// status field, the eight-relay rule table, new communication parameters,
// relay rules, the protection countdown, single registers and the two
// maintenance commands. All line traffic is paced by the window's timers:
// timer 1 the read sequence, timer 2 the write chains, timer 3 the countdown.
#include <cstdint>
#include <functional>
#include <string>

#include "dialog/dialog.h"
#include "link/frame.h"
#include "module/shared_state.h"
#include "module/unlock.h"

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

  // Timer ids and periods.
  static constexpr int kReadTimer = 1;
  static constexpr int kWriteTimer = 2;
  static constexpr int kCountdownTimer = 3;

  // Most bytes a read step (timer 1) and a timer 2 step take of an answer.
  static constexpr size_t kReadMax = 80;
  static constexpr size_t kWriteReadMax = 20;

  // Where the next timer 2 tick goes after it has read the answer.
  enum WriteStep : int {
    kWriteDoneThenRead = 0,
    kWriteLowerLimit = 1,
    kWriteUpperLimit = 2,
    kWriteCommWord = 3,
    kWriteDoneNoRead = 4,
    kWriteZeroCalibration = 5,
    kWriteFactoryDefaults = 6,
  };

  // The window talks to `address` on the port in `shared`, which the caller
  // has opened; baud and parity index are what the monitor uses.
  SetDlg(SharedState& shared, int address, int baudIndex, int parityIndex, dlg::Dialog* parent = nullptr);

  // Where the maintenance commands take their unlock value from; the
  // VX340_UNLOCK setting unless replaced.
  using UnlockSource = std::function<UnlockSetting()>;
  void SetUnlockSource(UnlockSource source) { unlockSource_ = std::move(source); }

  // Builds the status text from the members and shows it.
  void ComposeStatus(const std::string& extra);
  // Enables the guarded buttons while the countdown is not 0.
  void UpdateSetButtons();

  // State, for the window's users and tests.
  int address() const { return address_; }
  int baudIndex() const { return baudIndex_; }
  int parityIndex() const { return parityIndex_; }
  int modelNumber() const { return modelNumber_; }
  const std::string& modelText() const { return modelText_; }
  const std::string& statusText() const { return status_; }
  uint32_t upper() const { return upper_; }
  uint32_t lower() const { return lower_; }
  uint32_t delay() const { return delay_; }
  uint32_t countdown() const { return countdown_; }
  uint32_t data() const { return data_; }
  uint32_t registerNumber() const { return registerNumber_; }
  int readStep() const { return readStep_; }
  int writeStep() const { return writeStep_; }

  // The buttons that guard parameter changes.
  static constexpr int kGuardedButtons[4] = {kRuleButton, kCommButton, kFactoryDefaultsButton, kZeroCalibrationButton};

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(dlg::DataExchange& dx) override;
  void OnCommand(int id) override;
  void OnSelChange(int id) override;
  void OnTimer(int id) override;
  void OnOK() override;

 private:
  // Controls into members, marking the exchange so that the countdown tick
  // stays out while its message box is open.
  bool SaveFields();

  // Read sequence.
  void Read();
  void OnReadTick();
  void SendReadStep();
  void TakeHeader(size_t registers);
  void TakeParameters(size_t registers);
  void TakeRules(size_t registers);
  void SelectRelay(int relay);

  // Write chains.
  void OnWriteTick();
  void OnCommParameters();
  void OnCountdownSet();
  void OnRelayRule();
  void OnWriteRegister();
  void OnReadRegister();
  void OnMaintenance(int writeStep);
  void SendWrite(unsigned reg, unsigned value);
  void StartWriteTimer(int periodMs);

  void OnCountdownTick();

  SharedState& shared_;

  // Members exchanged with the controls or shown in the status.
  int address_;
  int baudIndex_;
  int parityIndex_;
  std::string modelText_;
  int modelNumber_ = 0;
  std::string status_;
  uint32_t upper_ = 0;
  uint32_t lower_ = 0;
  uint32_t delay_ = 0;
  uint32_t countdown_ = 0;
  uint32_t data_ = 0;
  uint32_t registerNumber_ = 48;

  int readStep_ = 0;
  int writeStep_ = 0;

  // What the running write chain still has to write. Taken when its button
  // is pressed, so a selection changed during the chain cannot redirect it.
  int chainRelay_ = 0;
  uint16_t chainUpper_ = 0;
  uint16_t chainLower_ = 0;
  uint16_t chainCommWord_ = 0;

  RequestFrame request_;
  ResponseBuffer response_;

  int exchangeDepth_ = 0;
  UnlockSource unlockSource_;
};

}  // namespace vx340
