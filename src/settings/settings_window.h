#pragma once
// Opening the settings window from the monitor: the port is opened with the
// monitor's line settings for the window's run and closed again after it.
#include <functional>
#include <string>

#include "dialog/dialog.h"
#include "module/shared_state.h"

namespace vx340 {

class SetDlg;

// What the monitor hands over, taken from its lists after it has copied its
// controls into its members.
struct SettingsOpening {
  int portIndex = 0;   // 0 = COM1
  int address = 1;     // 1 to 247
  int baudIndex = 3;   // BaudTable index
  int parityIndex = 0; // 0 none, 1 odd, 2 even
  std::function<void()> openTraffic = {};  // the window's "通信记录"
  // Called when the window closes if it reconnected to a module given new
  // communication parameters: where the module is now, for the monitor's
  // lists.
  std::function<void(int address, int baudIndex, int parityIndex)> moduleMoved = {};
  // Asks for a settings file to save to (true) or load from (false); empty
  // answer: cancelled.
  std::function<std::string(bool save)> chooseFile = {};
};

// Runs the window; the default is its modal run. Tests drive the window
// through their own runner instead.
using SettingsRunner = std::function<int(SetDlg&)>;

// The monitor completes a pending stop first; this does the rest: opens the
// port (on failure shows "串口打开失败！" and returns false without a window),
// runs the window, closes the port and refreshes `monitor`'s controls.
bool RunSettingsWindow(SharedState& shared, const SettingsOpening& opening, dlg::Dialog* monitor = nullptr,
                       const SettingsRunner& run = {});

}  // namespace vx340
