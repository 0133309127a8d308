#pragma once
#include "dialog/dialog.h"

namespace vx340 {

// The About box: template 100, no members and no handlers of its own.
class CAboutDlg : public dlg::Dialog {
 public:
  static constexpr int IDD = 100;
  explicit CAboutDlg(dlg::Dialog* parent = nullptr) : dlg::Dialog(IDD, parent) {}
};

}  // namespace vx340
