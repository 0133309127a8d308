#pragma once
// "查找模块": finds modules on the line when their address or line settings
// are not known. The scan runs on the shared transaction engine one probe at
// a time (the engine's callback starts the next), so the window and the
// event loop never wait on the line. No Qt type here.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commission/scan.h"
#include "module/shared_state.h"

namespace vx340 {

class FinderWindow {
 public:
  // Which rates a scan tries.
  enum class BaudChoice { Current, List, All };
  // Which parities a scan tries.
  enum class ParityChoice { Current, All };

  // Uses the port and engine of `shared`. `parentWidget` (a QWidget*, may
  // be null): the window is modal to it, so nothing else takes the port
  // while a scan runs.
  explicit FinderWindow(SharedState& shared, void* parentWidget = nullptr);
  // Stops a scan still running.
  ~FinderWindow();
  FinderWindow(const FinderWindow&) = delete;
  FinderWindow& operator=(const FinderWindow&) = delete;

  void Show();
  void Hide();
  bool IsVisible() const;

  // The main window's choices: where "当前" points and what the lists show.
  void SetCurrent(int portIndex, int baudIndex, int parityIndex);
  // The user's choices, as the controls hold them.
  void SetPort(int portIndex);
  void SetAddressRange(unsigned first, unsigned last);
  void SetBaudChoice(BaudChoice choice);
  void SetBaudList(const std::string& text);  // "9600,19200": rates with "列表"
  void SetParityChoice(ParityChoice choice);
  // Whether the scan's line hears its own requests; from the line's own
  // setting (VX340_ECHO) until changed, and only for the scan.
  void SetEcho(EchoMode mode);
  void SetFirstOnly(bool firstOnly);

  // The plan the controls describe; false (with a reason in `error`) when
  // the range or the list of rates is not valid.
  bool Plan(commission::ScanPlan& plan, std::string& error) const;

  // "开始查找": opens the port and starts the scan. False, with a box, when
  // the plan is not valid or the port is in use.
  bool Start();
  // "停止": gives up the probe on the line; the finds so far stay.
  void Stop();
  bool running() const;

  // What the window shows.
  int ProgressPercent() const;
  std::string StatusText() const;
  const std::vector<commission::ScanFind>& Finds() const;
  int RowCount() const;
  // Address, baud, parity, model, number.
  std::vector<std::string> RowTexts(int row) const;
  bool IsStartEnabled() const;
  std::string StartText() const;

  // Selects a find and uses it ("使用所选模块" or a double-click).
  void SelectRow(int row);
  bool UseSelected();
  // Given the chosen module's port, address, rate and parity: sets the main
  // window's lists. False: it could not (a rate its list does not offer).
  std::function<bool(int portIndex, unsigned address, uint32_t baud, int parityIndex)> onChoose;
  // "监视找到的模块": the finds at the line settings of the selected one (the
  // first when none is selected) go to the line window.
  std::function<void(int portIndex, const std::vector<unsigned>& addresses, uint32_t baud, int parityIndex)>
      onMonitorFinds;
  bool MonitorFinds();
  bool IsMonitorFindsEnabled() const;
  // True while the main window samples: its poll keeps its line, so a find
  // is not handed over then.
  std::function<bool()> monitorSampling;

  bool SaveScreenshot(const std::string& pngPath);
  void* widget();  // the QWidget, for tools and tests

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses "9600, 19200 115200": rates of the table, separated by commas or
// blanks, each once. False when a rate is not one of the table's or none is
// given.
bool ParseBaudList(const std::string& text, std::vector<uint32_t>& bauds);

}  // namespace vx340
