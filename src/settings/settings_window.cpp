#include "settings/settings_window.h"

#include "link/port.h"
#include "module/encodings.h"
#include "settings/set_dlg.h"

namespace vx340 {

bool RunSettingsWindow(SharedState& shared, const SettingsOpening& opening, dlg::Dialog* monitor,
                       const SettingsRunner& run) {
  // 2-3. The window for this handler's duration, with the monitor's line.
  SetDlg window(shared, opening.address, opening.baudIndex, opening.parityIndex, monitor);
  window.onOpenTraffic = opening.openTraffic;
  window.SetPortIndex(opening.portIndex);
  window.chooseFile = opening.chooseFile;
  // 4.
  const bool listedBaud = opening.baudIndex >= 0 && opening.baudIndex < static_cast<int>(BaudTable.size());
  const uint32_t baud = BaudTable[listedBaud ? static_cast<size_t>(opening.baudIndex) : 3];
  const OpenResult opened = shared.line.Open(opening.portIndex, baud, opening.parityIndex);
  if (!opened.ok) {
    dlg::MessageBox("串口打开失败！", dlg::MessageKind::Warning, SetDlg::OpenFailureText(opened));
    return false;
  }
  // 5.
  if (run) {
    run(window);
  } else {
    window.DoModal();
  }
  // 6. The monitor takes over where the window followed the module to.
  ClosePort(shared.port);
  if (const auto& moved = window.followed(); moved && opening.moduleMoved) {
    opening.moduleMoved(moved->address, moved->baudIndex, moved->parityIndex);
  }
  if (monitor != nullptr) monitor->UpdateData(false);
  return true;
}

}  // namespace vx340
