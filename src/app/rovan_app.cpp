#include "app/rovan_app.h"

#include <QApplication>
#include <QIcon>

#include "app/about_dlg.h"
#include "dialog/dialog_qt.h"
#include "link/port_binding.h"
#include "link/serial_line.h"
#include "monitor/link_waker.h"
#include "monitor/rovan_dlg.h"
#include "settings/settings_window.h"
#include "traffic/traffic_window.h"

namespace vx340 {

CRovanApp::CRovanApp(std::unique_ptr<SerialLine> line) : line_(std::move(line)) { shared_.port.line = line_.get(); }

CRovanApp::~CRovanApp() {
  traffic_.reset();
  shared_.engine.Cancel();
}

TrafficWindow& CRovanApp::ShowTraffic() {
  if (traffic_ == nullptr) traffic_ = std::make_unique<TrafficWindow>(shared_.engine);
  traffic_->Show();
  return *traffic_;
}

void CRovanApp::Wire(CRovanDlg& monitor) {
  if (waker_ == nullptr) waker_ = std::make_unique<EventLoopWaker>(shared_.engine);
  monitor.onAbout = [&monitor] {
    CAboutDlg about(&monitor);
    about.DoModal();
  };
  monitor.listPorts = [] { return ListPortBindings(PortEnvironment::System()); };
  monitor.onOpenTraffic = [this] { ShowTraffic(); };
  // The monitor has completed a pending stop before; the settings window
  // runs on the port opened with the monitor's lists, closed again after.
  monitor.onOpenSettings = [this](CRovanDlg& m) {
    RunSettingsWindow(shared_,
                      SettingsOpening{m.PortIndex(), static_cast<int>(m.Address()), m.BaudIndex(), m.ParityIndex(),
                                      [this] { ShowTraffic(); }},
                      &m);
  };
}

bool CRovanApp::InitInstance() {
  // 1-3. Common controls, base initialisation and shell manager: Qt's
  // widgets need none of these.
  // 4. The registry key's name; nothing is stored under it.
  QCoreApplication::setOrganizationName(QString::fromUtf8("应用程序向导生成的本地应用程序"));
  QApplication::setWindowIcon(dlg::ResourceIcon(128));
  dlg::SetProgramName("vx340");
  // 5. The monitor window is the main window; its result does not matter.
  CRovanDlg monitor(shared_);
  Wire(monitor);
  monitor.DoModal();
  // 6.
  return false;
}

}  // namespace vx340
