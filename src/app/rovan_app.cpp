#include "app/rovan_app.h"

#include <QApplication>
#include <QDialog>
#include <QDateTime>
#include <QFileDialog>
#include <QIcon>
#include <QTimer>
#include <algorithm>

#include "app/about_dlg.h"
#include "dialog/dialog_qt.h"
#include "finder/finder_window.h"
#include "linewin/line_window.h"
#include "link/port_binding.h"
#include "link/serial_line.h"
#include "module/encodings.h"
#include "monitor/link_waker.h"
#include "monitor/rovan_dlg.h"
#include "settings/settings_window.h"
#include "traffic/traffic_window.h"
#include "trend/trend_window.h"

namespace vx340 {

namespace {

// The file a settings window saves its module to or loads it from.
std::string ChooseSettingsFile(bool save) {
  const QString filter = QString::fromStdString(dlg::Tr("模块配置 (*.json)"));
  QWidget* parent = QApplication::activeWindow();
  if (save) {
    const QString name = QDateTime::currentDateTime().toString(
        QString::fromStdString("'" + dlg::Tr("模块配置-") + "'yyyyMMdd-HHmmss'.json'"));
    return QFileDialog::getSaveFileName(parent, QString::fromStdString(dlg::Tr("保存配置")), name, filter).toStdString();
  }
  return QFileDialog::getOpenFileName(parent, QString::fromStdString(dlg::Tr("载入配置")), QString(), filter)
      .toStdString();
}

}  // namespace

CRovanApp::CRovanApp(std::unique_ptr<SerialLine> line) : line_(std::move(line)) {
  shared_.port.line = line_.get();
  chooseRecordFile = [] {
    const QString name = QDateTime::currentDateTime().toString(
        QString::fromStdString("'" + dlg::Tr("记录-") + "'yyyyMMdd-HHmmss'.csv'"));
    return QFileDialog::getSaveFileName(QApplication::activeWindow(), QString::fromStdString(dlg::Tr("开始记录")), name,
                                        QString::fromUtf8("CSV (*.csv)"))
        .toStdString();
  };
}

CRovanApp::~CRovanApp() {
  lineWindow_.reset();
  finderGuard_.reset();
  finder_.reset();
  traffic_.reset();
  trend_.reset();
  recorder_.reset();  // its last rows go to the disk
  shared_.line.Drop();
}

TrafficWindow& CRovanApp::ShowTraffic() {
  if (traffic_ == nullptr) traffic_ = std::make_unique<TrafficWindow>(shared_.engine);
  traffic_->Show();
  return *traffic_;
}

TrendWindow& CRovanApp::ShowTrend() {
  if (trend_ == nullptr) trend_ = std::make_unique<TrendWindow>(trendData_, &shared_.monitorRules);
  trend_->Show();
  return *trend_;
}

FinderWindow& CRovanApp::ShowFinder(CRovanDlg& monitor) {
  if (finder_ == nullptr) {
    // Beside the monitor, not modal to it: a scan refuses a line the
    // monitor samples on, and the monitor refuses the line while a scan runs.
    QDialog* parent = dlg::Window(monitor);
    finder_ = std::make_unique<FinderWindow>(shared_, parent);
    // It goes with its parent, before Qt would delete it as a child.
    finderGuard_ = std::make_unique<QObject>();
    QObject::connect(parent, &QObject::destroyed, finderGuard_.get(), [this] { finder_.reset(); });
  }
  finder_->SetCurrent(monitor.PortIndex(), monitor.BaudIndex(), monitor.ParityIndex());
  finder_->monitorSampling = [&monitor] { return monitor.sampling(); };
  finder_->onChoose = [&monitor](int portIndex, unsigned address, uint32_t baud, int parityIndex) {
    const auto* rate = std::find(BaudTable.begin(), BaudTable.end(), baud);
    return rate != BaudTable.end() &&
           monitor.SelectLine(portIndex, static_cast<int>(rate - BaudTable.begin()), parityIndex, address);
  };
  finder_->onMonitorFinds = [this, &monitor](int portIndex, const std::vector<unsigned>& addresses, uint32_t baud,
                                             int parityIndex) {
    ShowLineWith(monitor, portIndex, addresses, baud, parityIndex);
  };
  finder_->Show();
  return *finder_;
}

LineWindow& CRovanApp::ShowLine(CRovanDlg& monitor) {
  if (lineWindow_ == nullptr) {
    if (waker_ == nullptr) waker_ = std::make_unique<EventLoopWaker>(shared_.engine);
    lineWindow_ = std::make_unique<LineWindow>(shared_, waker_.get(), nullptr);
    lineWindow_->chooseRecordFile = chooseRecordFile;
    lineWindow_->finderRunning = [this] { return finder_ != nullptr && finder_->running(); };
  }
  lineWindow_->monitorSampling = [&monitor] { return monitor.sampling(); };
  if (!lineWindow_->running()) lineWindow_->SetLine(monitor.PortIndex(), monitor.BaudIndex(), monitor.ParityIndex());
  lineWindow_->Show();
  return *lineWindow_;
}

LineWindow& CRovanApp::ShowLineWith(CRovanDlg& monitor, int portIndex, const std::vector<unsigned>& addresses,
                                    uint32_t baud, int parityIndex) {
  LineWindow& w = ShowLine(monitor);
  if (!w.running()) {
    const auto* rate = std::find(BaudTable.begin(), BaudTable.end(), baud);
    w.SetLine(portIndex, rate != BaudTable.end() ? static_cast<int>(rate - BaudTable.begin()) : -1, parityIndex);
    std::string list;
    for (unsigned a : addresses) list += (list.empty() ? "" : ",") + std::to_string(a);
    w.SetAddresses(list);
  }
  return w;
}

void CRovanApp::OnSample(const StatusSample& sample) {
  trendData_.Add(sample);
  if (recorder_ != nullptr && !recorder_->Add(sample)) RecordingFailed();
}

bool CRovanApp::StartRecording(const std::string& path, bool replace, Recorder::Io io) {
  StopRecording();
  auto recorder = std::make_unique<Recorder>(std::move(io));
  if (!recorder->Open(path, replace)) {
    recordError_ = recorder->error();
    return false;
  }
  recordError_.clear();
  recorder_ = std::move(recorder);
  // Rows wait at most a couple of seconds for the disk, also while no
  // samples come.
  if (syncTimer_ == nullptr) {
    syncTimer_ = std::make_unique<QTimer>();
    syncTimer_->setInterval(1000);
    QObject::connect(syncTimer_.get(), &QTimer::timeout, [this] { SyncRecording(); });
  }
  syncTimer_->start();
  return true;
}

void CRovanApp::StopRecording() {
  if (syncTimer_ != nullptr) syncTimer_->stop();
  recorder_.reset();
}

void CRovanApp::SyncRecording() {
  if (recorder_ != nullptr && !recorder_->Tick(shared_.engine.Now())) RecordingFailed();
}

// Sampling goes on; the box says once why the recording ended.
void CRovanApp::RecordingFailed() {
  recordError_ = recorder_->error();
  // A notice that does not wait: this runs inside the poll cycle's answer,
  // which must not stop until someone reads the box.
  StopRecording();
  dlg::Notify(dlg::Arg(dlg::Tr("记录已停止：%1。采样继续进行。"), {recordError_}), dlg::MessageKind::Warning);
}

void CRovanApp::ToggleRecording() {
  if (recording()) {
    StopRecording();
    return;
  }
  const std::string path = chooseRecordFile ? chooseRecordFile() : std::string();
  if (path.empty()) return;
  // The save dialog has asked before replacing a file.
  if (!StartRecording(path, true)) dlg::MessageBox(dlg::Tr("无法开始记录：") + recordError_, dlg::MessageKind::Warning);
}

void CRovanApp::Wire(CRovanDlg& monitor) {
  if (waker_ == nullptr) waker_ = std::make_unique<EventLoopWaker>(shared_.engine);
  monitor.onAbout = [&monitor] {
    CAboutDlg about(&monitor);
    about.DoModal();
  };
  monitor.listPorts = [] { return ListPortBindings(PortEnvironment::System()); };
  monitor.onOpenTraffic = [this] { ShowTraffic(); };
  monitor.onOpenTrend = [this] { ShowTrend(); };
  monitor.onOpenFinder = [this, &monitor] { ShowFinder(monitor); };
  monitor.onOpenLine = [this, &monitor] { ShowLine(monitor); };
  monitor.lineWindowSampling = [this] { return lineWindow_ != nullptr && lineWindow_->running(); };
  monitor.onSample = [this](const StatusSample& sample) { OnSample(sample); };
  monitor.onToggleRecord = [this] { ToggleRecording(); };
  monitor.isRecording = [this] { return recording(); };
  // The monitor has completed a pending stop before; the settings window
  // runs on the port opened with the monitor's lists, closed again after.
  // A module the window followed to new communication parameters is where
  // the monitor looks next.
  monitor.onOpenSettings = [this](CRovanDlg& m) {
    RunSettingsWindow(shared_,
                      SettingsOpening{m.PortIndex(), static_cast<int>(m.Address()), m.BaudIndex(), m.ParityIndex(),
                                      [this] { ShowTraffic(); },
                                      [&m](int address, int baudIndex, int parityIndex) {
                                        m.SelectLine(-1, baudIndex, parityIndex, static_cast<unsigned>(address));
                                      },
                                      ChooseSettingsFile},
                      &m, settingsRunner);
  };
}

bool CRovanApp::InitInstance() {
  // 1-3. Common controls, base initialisation and shell manager: Qt's
  // widgets need none of these.
  // 4. The registry key's name; nothing is stored under it.
  QCoreApplication::setOrganizationName(QString::fromUtf8("应用程序向导生成的本地应用程序"));
  QApplication::setWindowIcon(dlg::ResourceIcon(128));
  dlg::SetProgramName("vx340");
  // 5. The monitor window is the main window, modal to nothing, so the
  // traffic, trend and finder windows take input beside it; its result does
  // not matter.
  CRovanDlg monitor(shared_);
  Wire(monitor);
  monitor.RunAsMainWindow();
  // 6.
  return false;
}

}  // namespace vx340
