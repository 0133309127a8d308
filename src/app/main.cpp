// vx340: the monitor window on the serial port bound to COM1..COM16;
// --record FILE records its samples, --plot FILE shows a recording.
#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/rovan_app.h"
#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"
#include "link/port_line.h"
#include "module/language.h"
#include "trend/trend_window.h"

namespace {

int Failed(const std::string& message) {
  std::fprintf(stderr, "vx340: %s\n", message.c_str());
  vx340::dlg::MessageBox(message, vx340::dlg::MessageKind::Warning);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts, so they work without a display.
  const vx340::AppOptions early = vx340::ParseAppOptions(std::vector<std::string>(argv + 1, argv + argc), true);
  switch (early.action) {
    case vx340::AppOptions::Action::Version:
      std::printf("vx340 %s\n", VX340_VERSION);
      return 0;
    case vx340::AppOptions::Action::Help:
      std::printf("%s", vx340::AppUsage().c_str());
      return 0;
    case vx340::AppOptions::Action::Error:
      std::fprintf(stderr, "vx340: %s\n%s", early.error.c_str(), vx340::AppUsage().c_str());
      return 2;
    default:
      break;
  }
  QApplication qt(argc, argv);
  // What Qt left over must all be ours.
  std::vector<std::string> rest;
  for (const QString& a : QCoreApplication::arguments().mid(1)) rest.push_back(a.toStdString());
  const vx340::AppOptions options = vx340::ParseAppOptions(rest, false);
  if (options.action == vx340::AppOptions::Action::Error) {
    std::fprintf(stderr, "vx340: %s\n%s", options.error.c_str(), vx340::AppUsage().c_str());
    return 2;
  }
  // --lang, else the locale; the module's texts (rule lines) follow too.
  const vx340::Language language = options.language.empty()
                                        ? vx340::LanguageFromEnvironment()
                                        : *vx340::LanguageFromName(options.language);
  vx340::SetTextLanguage(language);
  if (!vx340::dlg::SetLanguage(language == vx340::Language::English ? "en" : "zh")) {
    std::fprintf(stderr, "vx340: some translations could not be loaded\n");
  }
  // Lets the desktop match the window to its menu entry and icon.
  QGuiApplication::setDesktopFileName("vx340");
  vx340::dlg::SetProgramName("vx340");
  if (options.action == vx340::AppOptions::Action::Plot) {
    QApplication::setWindowIcon(vx340::dlg::ResourceIcon(128));
    std::string error;
    std::unique_ptr<vx340::TrendWindow> window = vx340::TrendWindow::OpenRecording(
        options.plotPath, &error, options.plotModule, vx340::TrendWindow::AskModule);
    if (window == nullptr && error.empty()) return 0;  // no module chosen
    if (window == nullptr) return Failed(vx340::dlg::Tr("打开记录失败：") + error);
    window->Show();
    return QApplication::exec();
  }
  vx340::NetworkOptions network;
  network.settleLateAnswers = false;  // the event loop never waits on the line
  // Reopens connect on a thread; an open a person asks for still connects on
  // the event loop, so keep a dead server's stall short.
  // The connect waits the allowance when that is longer (2000 ms until a
  // round trip is measured).
  network.connectTimeoutMs = 1000;
  if (options.netAllowanceMs >= 0) {
    network.allowanceMs = options.netAllowanceMs;
    network.adaptAllowance = false;
  }
  auto line = std::make_unique<vx340::PortLine>(vx340::PortEnvironment::System(), network);
  // Stop bits and RS-485 mode hold for every open: monitor, settings, finder.
  vx340::LineOptions lineOptions;
  std::string lineError;
  const auto setting = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  if (!vx340::WindowLineOptions(options, setting, lineOptions, lineError)) {
    return Failed(vx340::dlg::Tr("线路设置有误：") + lineError);
  }
  line->SetLineOptions(lineOptions);
  vx340::CRovanApp app(std::move(line));
  // Whether the line hears its own requests: one setting for every window.
  std::string echoWarning;
  app.shared().port.echo = vx340::EchoSetting(std::getenv("VX340_ECHO"), &echoWarning);
  if (!echoWarning.empty()) std::fprintf(stderr, "vx340: %s\n", echoWarning.c_str());
  if (!options.recordPath.empty() && !app.StartRecording(options.recordPath, false)) {
    return Failed(vx340::dlg::Tr("无法开始记录：") + app.recordError());
  }
  app.InitInstance();
  return 0;
}
