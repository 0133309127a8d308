#include "app/options.h"

#include "module/unlock.h"
#include <optional>

namespace vx340 {

std::string AppUsage() {
  return "Usage: vx340 [--lang en|zh] [--net-timeout-ms N] [--record FILE | --plot FILE]\n"
         "  --lang en|zh   the windows' language (default: the first set of LC_ALL,\n"
         "                 LC_MESSAGES, LANG: English for en*, otherwise Chinese)\n"
         "  --net-timeout-ms N  milliseconds added to every wait on a remote line\n"
         "                 (tcp://, rfc2217://, modbus-tcp://), 0 to 60000; default 200\n"
         "  --record FILE  record every status sample to FILE (CSV) once sampling starts;\n"
         "                 FILE must not exist yet\n"
         "  --plot FILE    show a recording in the trend window\n"
         "  --version      print the version and exit\n"
         "  --help         print this help and exit\n";
}

AppOptions ParseAppOptions(const std::vector<std::string>& args, bool leaveUnknown) {
  AppOptions o;
  auto fail = [&o](const std::string& error) {
    o.action = AppOptions::Action::Error;
    o.error = error;
    return o;
  };
  bool version = false, help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") {
      version = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--record" || a == "--plot" || a.rfind("--record=", 0) == 0 || a.rfind("--plot=", 0) == 0) {
      const bool record = a.rfind("--record", 0) == 0;
      const std::string name = record ? "--record" : "--plot";
      std::string value;
      if (a.size() > name.size()) {
        value = a.substr(name.size() + 1);
      } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
        value = args[++i];
      }
      if (value.empty()) return fail(name + " needs a file name");
      std::string& target = record ? o.recordPath : o.plotPath;
      if (!target.empty()) return fail(name + " is given twice");
      target = value;
    } else if (a == "--lang" || a.rfind("--lang=", 0) == 0) {
      std::string value;
      if (a.size() > 6) {
        value = a.substr(7);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      if (value != "en" && value != "zh") return fail("--lang takes en or zh");
      o.language = value;
    } else if (a == "--net-timeout-ms" || a.rfind("--net-timeout-ms=", 0) == 0) {
      std::string value;
      if (a.size() > 16) {
        value = a.substr(17);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      const auto ms = ParseSettingNumber(value, 60000);
      if (!ms) return fail("--net-timeout-ms takes milliseconds from 0 to 60000");
      o.netAllowanceMs = static_cast<int>(*ms);
    } else if (!leaveUnknown) {
      return fail(a.rfind("-", 0) == 0 ? "unknown option " + a : "unexpected argument " + a);
    }
  }
  if (help) {
    o.action = AppOptions::Action::Help;
  } else if (version) {
    o.action = AppOptions::Action::Version;
  } else if (!o.recordPath.empty() && !o.plotPath.empty()) {
    return fail("--record and --plot do not go together: a recording is shown without sampling");
  } else if (!o.plotPath.empty()) {
    o.action = AppOptions::Action::Plot;
  }
  return o;
}

EchoMode EchoSetting(const char* value, std::string* warning) {
  if (value == nullptr || *value == '\0') return EchoMode::Auto;
  if (const std::optional<EchoMode> mode = ParseEchoMode(value)) return *mode;
  if (warning != nullptr) *warning = std::string("VX340_ECHO='") + value + "' is not on, off or auto; using auto";
  return EchoMode::Auto;
}

}  // namespace vx340
