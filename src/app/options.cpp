/*
 * Turns the command line and the environment's line settings into plain values, and hands mistakes
 * back as text instead of printing them. The argument parser walks the list once, collecting
 * values, and settles the action only after the loop. main runs it twice: before Qt starts,
 * passing over what it does not know, and again strictly on what Qt left. The line options are
 * then built from that second result, with the environment filling in what the command line left
 * open.
 */
#include "app/options.h"

#include "link/line_options.h"
#include "module/unlock.h"
#include <optional>

namespace vx340 {

// The limits quoted here (60000 ms, addresses 1 to 247) are enforced separately in
// ParseAppOptions, so a change to one needs the other.
std::string AppUsage() {
  return "Usage: vx340 [--lang en|zh] [--net-timeout-ms N] [--record FILE | --plot FILE]\n"
         "  --lang en|zh   the windows' language (default: the first set of LC_ALL,\n"
         "                 LC_MESSAGES, LANG: English for en*, otherwise Chinese)\n"
         "  --net-timeout-ms N  the network allowance of a remote line (tcp://,\n"
         "                 rfc2217://, modbus-tcp://): added to every answer's wait, the\n"
         "                 least the connect waits; 0 to 60000; default: twice the longest\n"
         "                 round trip measured, at least 200 (2000 until one is)\n"
         "  --rs485 [MODE] put the port into the kernel's RS-485 mode (on-board UARTs):\n"
         "                 [rts-on-send|rts-after-send][,delay-before=MS][,delay-after=MS]\n"
         "                 [,rx-during-tx]; alone: rts-on-send (also VX340_RS485=MODE)\n"
         "  --record FILE  record every status sample to FILE (CSV) once sampling starts;\n"
         "                 FILE must not exist yet\n"
         "  --plot FILE    show a recording in the trend window\n"
         "  --module N     with --plot: the module (address 1 to 247) of a recording of\n"
         "                 several modules; without it a choice is offered\n"
         "  --version      print the version and exit\n"
         "  --help         print this help and exit\n"
         "Environment: VX340_COM1..VX340_COM16 bind the port numbers; VX340_STOP_BITS=1|2\n"
         "  is the line's stop bits (default 1); VX340_RS485=MODE as --rs485\n";
}

// The first mistake ends the parse, so a bad option is reported even when --help stands before it.
AppOptions ParseAppOptions(const std::vector<std::string>& args, bool leaveUnknown) {
  AppOptions o;
  // Returns a copy of `o`, so values read before the mistake are still in the result; callers have
  // to look at the action first.
  auto fail = [&o](const std::string& error) {
    o.action = AppOptions::Action::Error;
    o.error = error;
    return o;
  };
  // Only noted here and weighed after the loop: help goes before version, and either one skips the
  // checks on option pairs, so --help --record a --plot b still gives Help.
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
      // Anything longer than the bare name is the = form: for --plot=a.csv the name has 6
      // characters and the value starts at 7. A separate value may not begin with --, so --record
      // --plot x reports a missing file name; --record=--x still reaches such a file.
      if (a.size() > name.size()) {
        value = a.substr(name.size() + 1);
      } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
        value = args[++i];
      }
      if (value.empty()) return fail(name + " needs a file name");
      std::string& target = record ? o.recordPath : o.plotPath;
      // An empty name was refused above, so a non-empty target means the option came before.
      if (!target.empty()) return fail(name + " is given twice");
      target = value;
    } else if (a == "--lang" || a.rfind("--lang=", 0) == 0) {
      std::string value;
      // 6 is the length of --lang, and 7 skips the = too. With no value left the string stays
      // empty and is refused below.
      if (a.size() > 6) {
        value = a.substr(7);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      if (value != "en" && value != "zh") return fail("--lang takes en or zh");
      o.language = value;
    } else if (a == "--rs485" || a.rfind("--rs485=", 0) == 0) {
      // The value may be left out: only words of the mode are taken as one.
      std::string value = a.size() > 7 ? a.substr(8) : "";
      if (a.size() == 7 && i + 1 < args.size() &&
          (args[i + 1].rfind("rts-", 0) == 0 || args[i + 1].rfind("delay-", 0) == 0 ||
           args[i + 1].rfind("rx-", 0) == 0)) {
        value = args[++i];
      }
      std::string error;
      // Parsed only to catch mistakes early; the text is kept and WindowLineOptions parses it
      // again.
      if (!ParseRs485Mode(value, error)) return fail("--rs485: " + error);
      o.rs485 = value;
    } else if (a == "--module" || a.rfind("--module=", 0) == 0) {
      std::string value;
      if (a.size() > 8) {
        value = a.substr(9);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      // The call sets only the upper limit. 0 is refused here because plotModule uses it for "not
      // given".
      const auto address = ParseSettingNumber(value, 247);
      if (!address || *address == 0) return fail("--module takes an address from 1 to 247");
      o.plotModule = static_cast<unsigned>(*address);
    } else if (a == "--net-timeout-ms" || a.rfind("--net-timeout-ms=", 0) == 0) {
      std::string value;
      if (a.size() > 16) {
        value = a.substr(17);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      // 0 is a valid allowance, which is why "not given" is -1 in netAllowanceMs.
      const auto ms = ParseSettingNumber(value, 60000);
      if (!ms) return fail("--net-timeout-ms takes milliseconds from 0 to 60000");
      o.netAllowanceMs = static_cast<int>(*ms);
    } else if (!leaveUnknown) {
      // Reached only in the strict pass; in the lenient one a foreign option and its separate
      // value both drop through, one argument at a time.
      return fail(a.rfind("-", 0) == 0 ? "unknown option " + a : "unexpected argument " + a);
    }
  }
  if (help) {
    o.action = AppOptions::Action::Help;
  } else if (version) {
    o.action = AppOptions::Action::Version;
  } else if (!o.recordPath.empty() && !o.plotPath.empty()) {
    return fail("--record and --plot do not go together: a recording is shown without sampling");
  } else if (o.plotModule != 0 && o.plotPath.empty()) {
    return fail("--module goes with --plot");
  } else if (!o.plotPath.empty()) {
    o.action = AppOptions::Action::Plot;
  }
  return o;
}

// Works on a local copy, so `out` stays untouched on failure.
bool WindowLineOptions(const AppOptions& options,
                       const std::function<std::optional<std::string>(const std::string&)>& setting, LineOptions& out,
                       std::string& error) {
  LineOptions line;
  const auto value = [&setting](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v = setting ? setting(name) : std::nullopt;
    if (v && v->empty()) v.reset();
    return v;
  };
  if (const auto text = value(kStopBitsSettingName)) {
    std::string why;
    const auto bits = ParseStopBits(*text, why);
    if (!bits) {
      error = std::string(kStopBitsSettingName) + ": " + why;
      return false;
    }
    line.stopBits = *bits;
  }
  // Tests whether the option was given, not its text, so a bare --rs485 also overrides
  // VX340_RS485, which is then not even parsed.
  if (options.rs485) {
    std::string why;
    line.rs485 = ParseRs485Mode(*options.rs485, why);
    if (!line.rs485) {
      error = "--rs485: " + why;
      return false;
    }
  } else if (const auto text = value(kRs485SettingName)) {
    std::string why;
    line.rs485 = ParseRs485Mode(*text, why);
    if (!line.rs485) {
      error = std::string(kRs485SettingName) + ": " + why;
      return false;
    }
  }
  out = line;
  return true;
}

// Takes getenv's result directly, null included. A bad value does not stop the start, unlike a bad
// stop bits or RS-485 setting; `warning` is written only in that case and may be null.
EchoMode EchoSetting(const char* value, std::string* warning) {
  if (value == nullptr || *value == '\0') return EchoMode::Auto;
  if (const std::optional<EchoMode> mode = ParseEchoMode(value)) return *mode;
  if (warning != nullptr) *warning = std::string("VX340_ECHO='") + value + "' is not on, off or auto; using auto";
  return EchoMode::Auto;
}

}  // namespace vx340
