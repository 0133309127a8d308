#pragma once
// The command line of vx340. No Qt here: parsed before Qt starts, so
// --version, --help and mistakes are answered without a display.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/echo.h"
#include "link/serial_line.h"

namespace vx340 {

struct AppOptions {
  enum class Action { Run, Plot, Version, Help, Error };
  Action action = Action::Run;
  std::string recordPath;  // --record FILE: record from the start of sampling
  std::string plotPath;    // --plot FILE: show a recording
  unsigned plotModule = 0; // --module N with --plot: the module of a recording of several
  std::string language;    // --lang en|zh; empty: by the locale
  int netAllowanceMs = -1; // --net-timeout-ms N for remote lines; -1: the default
  std::optional<std::string> rs485;  // --rs485 [MODE]: over VX340_RS485
  std::string error;       // with Error
};

// `args` without the program's name. With `leaveUnknown`, options that are
// not ours (Qt's -platform, -style, ...) and their values are passed over;
// without it they are errors.
AppOptions ParseAppOptions(const std::vector<std::string>& args, bool leaveUnknown);
// The windows' stop bits and RS-485 mode: VX340_STOP_BITS (1 or 2) and
// VX340_RS485 (the syntax of --rs485; --rs485 goes before it). An empty
// setting counts as unset. False, with `error` naming the setting and the
// bad part, when one does not parse.
bool WindowLineOptions(const AppOptions& options,
                       const std::function<std::optional<std::string>(const std::string&)>& setting, LineOptions& out,
                       std::string& error);
// The VX340_ECHO setting, the windows' line setting: on, off or auto; not
// set or empty: auto. Any other value is auto too, and `warning` says so.
EchoMode EchoSetting(const char* value, std::string* warning);

// The text of --help.
std::string AppUsage();

}  // namespace vx340
