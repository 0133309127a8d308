/*
 * Turns the program's arguments into a checked Invocation, or into text to print and an exit code.
 * CLI11 first splits the arguments and stores nearly all option values as plain text. Small
 * converters then turn that text into numbers, rates, parities and ports, throwing UsageError when
 * a value does not fit. ParseCommandLine runs both stages in that order, then fills the fields of
 * the chosen command and checks combinations that a single option cannot judge alone. Errors from
 * either stage become one printable line with exit code 2, and the run flag is set at the very
 * end, after the last check has passed.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <sstream>

#include "cli/commission_options.h"
#include "cli/version.h"
#include "link/line_options.h"
#include "link/port_binding.h"
#include "link/port_name.h"
#include "module/encodings.h"
#include "module/names.h"
#include "module/printable.h"
#include "module/registers.h"
#include "module/unlock.h"

namespace vx340::cli {
namespace {

// A usage error found after CLI11 has split the arguments.
struct UsageError {
  // Complete text for the user, with the option or command named in front; ParseCommandLine
  // catches it and copies it into ParseOutcome::error.
  std::string message;
};

// Numbers are taken as text and converted here, strictly: decimal or 0x hex,
// no sign, no octal surprise ("010" is ten), no wrapping.
uint32_t Number(const std::string& name, const std::string& text, uint32_t min, uint32_t max) {
  // The upper bound goes into the parser, so text above `max` comes back as no value; the lower
  // bound is left to the test below. With min 1, "0" parses and is still refused.
  const auto value = ParseSettingNumber(text, max);
  if (!value || *value < min) {
    throw UsageError{name + ": '" + text + "' is not a number from " + std::to_string(min) + " to " +
                     std::to_string(max)};
  }
  return *value;
}

// Takes any 32-bit number first and lets the table lookup decide, so 9601 is a valid number but
// still refused, with the same message as text that is no number.
uint32_t Baud(const std::string& name, const std::string& text) {
  const auto value = ParseSettingNumber(text, 0xFFFFFFFFu);
  if (!value || BaudIndexOf(*value) < 0) {
    throw UsageError{name + ": '" + text +
                     "' is not a baud rate the module knows (1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, "
                     "115200)"};
  }
  return *value;
}

// Returns the index that Invocation uses: 0 none, 1 odd, 2 even.
int Parity(const std::string& name, const std::string& text) {
  // The condition tests whether the optional holds a value, not the value itself; index 0 (none)
  // therefore counts as found.
  if (const std::optional<int> index = ParityFromWord(text)) return *index;
  throw UsageError{name + ": '" + text + "' is not none, odd or even"};
}

// Seconds with up to three decimals ("10", "0.5"), as milliseconds.
uint64_t Seconds(const std::string& name, const std::string& text) {
  // 604800000 ms, the same limit that the error message gives as 604800 seconds.
  constexpr uint64_t kMaxMs = 7ull * 24 * 3600 * 1000;  // a week
  // An empty string needs its own test, because all_of is true for an empty range. The unsigned
  // char parameter matters too: isdigit is undefined for negative values other than EOF, which a
  // plain char above 127 can be.
  const auto digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  // Without a point this is npos, and substr(0, npos) below then takes the entire text as the
  // whole part.
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  uint64_t ms = 0;
  // "5." and ".5" are refused because a point needs digits on both sides. Seven digits are enough
  // for the 604800 limit and keep std::stoull from throwing out_of_range, which ParseCommandLine
  // does not catch.
  bool ok = digits(whole) && whole.size() <= 7 && (dot == std::string::npos || (digits(fraction) && fraction.size() <= 3));
  if (ok) {
    // Padding with zeros and cutting to three digits turns the decimals into milliseconds: "5"
    // becomes "500", "05" becomes "050" (50 ms), and "125" stays as it is. So "1.25" gives 1000 +
    // 250 = 1250.
    ms = std::stoull(whole) * 1000 + (fraction.empty() ? 0 : std::stoull((fraction + "00").substr(0, 3)));
    // At least 1 ms, because a duration of 0 in Invocation means no limit; "0" and "0.000" are
    // refused here rather than running until Ctrl-C.
    ok = ms >= 1 && ms <= kMaxMs;
  }
  if (!ok) throw UsageError{name + ": '" + text + "' is not a number of seconds from 0.001 to 604800"};
  return ms;
}

// Splits a port name into the two forms of PortChoice: either `number` counts and `device` stays
// empty, or `device` is set and `number` is 0.
PortChoice Port(const std::string& text) {
  const ParsedPortName parsed = ParsePortName(text);
  if (!parsed.ok) throw UsageError{"--port: " + parsed.error};
  PortChoice choice;
  if (parsed.address.kind == PortKind::Number) {
    // The number stays as parsed and `device` stays empty, which is how users of PortChoice tell a
    // numbered port from a named one.
    choice.number = parsed.address.number;
  } else {
    // A device path or a remote line: opened by name, not by number.
    choice.device = text;
    // Replaces the default of 1, so that a named device cannot be mistaken for COM1.
    choice.number = 0;
    // Set for the network kinds alone; the checks for --rs485, --unit-id and sniff depend on it.
    choice.remote = IsNetworkKind(parsed.address.kind);
  }
  return choice;
}

// First line of a CLI11 message, without its "Run with --help" tail.
std::string OneLine(const std::string& text) {
  // A message without a newline passes whole, since find then returns npos.
  std::string line = text.substr(0, text.find('\n'));
  return line;
}

// Usage errors quote what was typed; control characters in it (a newline,
// an escape sequence) would split the one-line message or drive the terminal.
std::string Printable(const std::string& text) { return PrintableText(text); }

// Shown in the errors for a missing or unknown command. It is written by hand, so a command added
// to or removed from the parser has to be changed here as well.
constexpr const char* kCommandList =
    "status, info, rules, read, write, relay, set-rule, set-comm, protect, factory-reset, zero-cal, ports, monitor, "
    "sniff, scan, backup, restore, doctor";

// The first argument that is neither a global option nor its value.
std::string CommandWord(const std::vector<std::string>& args) {
  // These options take the following argument as their value. The "--port=COM2" form does not
  // match here and is passed over as a dash argument further down.
  static const std::vector<std::string> withValue = {"--port",       "--baud",           "--parity",    "--address",
                                                     "--timeout-ms", "--net-timeout-ms", "--stop-bits", "--unit-id",
                                                     "--echo",       "--unlock-file"};
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(withValue.begin(), withValue.end(), args[i]) != withValue.end()) {
      // Steps over the value, and the loop's own increment then moves past it: for "--port COM2
      // stat" the answer is "stat", not "COM2".
      ++i;
      continue;
    }
    // The size is tested first because an argument can be an empty string; an empty one is
    // returned as the word, which the caller treats as no command.
    if (!args[i].empty() && args[i][0] == '-') continue;
    return args[i];
  }
  return {};
}

}  // namespace

const char* ParityName(int parityIndex) { return ParityWord(parityIndex); }

// A command not listed here refuses lists, so a new command acts on a single address until it is
// added on purpose.
bool TakesAddressList(Command command) {
  switch (command) {
    case Command::Status:
    case Command::Info:
    case Command::Rules:
    case Command::Monitor:
    case Command::Restore: return true;
    default: return false;
  }
}

// Returns in one of three states: help or version text with exit code 0, an error with exit code
// 2, or run set and the invocation complete. After an error the invocation may be partly filled
// and should not be used.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  // A reference into the result, so everything stored through it is returned with `outcome` and
  // needs no copy at the end.
  Invocation& inv = outcome.invocation;

  CLI::App app{"Command-line client for the VX340 I/O module (Modbus RTU).", "vx340ctl"};
  // Exactly one command. The shared argument variables and the dispatch after the parse rely on
  // this.
  app.require_subcommand(1);
  app.fallthrough();  // global options may also follow the command
  bool showVersion = false;
  // Registered so that the help lists it; the search through `args` before the parse is what acts
  // on it.
  app.add_flag("--version", showVersion, "Print the version and exit");

  // Optional, so that an option left out can be told from one given, and the defaults in
  // Invocation stay in place. They are text because CLI11's own number conversion would not follow
  // the strict rules of Number. CLI11 writes into these variables during the parse, so they must
  // live as long as `app` is in use.
  std::optional<std::string> port, baud, parity, address, timeout, netTimeout, echo;
  app.add_option("--port", port,
                 "COM1 to COM16 (as bound for the windows), a device path, or a remote line: tcp://HOST:PORT (raw "
                 "TCP), rfc2217://HOST:PORT (Telnet with COM port control), modbus-tcp://HOST:PORT (a Modbus TCP "
                 "gateway); default COM1");
  app.add_option("--baud", baud, "Line rate: 1200 to 115200; default 9600");
  app.add_option("--parity", parity, "none, odd or even; default none");
  app.add_option("--address", address,
                 "Module address 1 to 247; default 1. status, info, rules, monitor and restore also take a list "
                 "and ranges (1-10,17): module after module on one line");
  app.add_option("--timeout-ms", timeout,
                 "Total wait for one answer, 1 to 60000 ms; default: the time the request and the answer take on "
                 "the line at its rate and parity, plus 300 ms");
  app.add_option("--net-timeout-ms", netTimeout,
                 "Remote lines: the network's allowance, 0 to 60000 ms: added to every answer's wait, and the least the "
                 "connect and each RFC 2217 reply wait; default 200, raised to twice the longest round trip "
                 "measured and 2000 until one is");
  std::optional<std::string> stopBits, rs485;
  app.add_option("--stop-bits", stopBits,
                 "1 or 2; default 1. Modbus RTU gives a character 11 bits: some modules without parity want 2");
  app.add_option("--rs485", rs485,
                 "[rts-on-send|rts-after-send][,delay-before=MS][,delay-after=MS][,rx-during-tx]: put an on-board "
                 "UART (ttyAMA, ttymxc, ttyS wired to a transceiver) into the kernel's RS-485 mode, RTS switching "
                 "the transceiver; alone: rts-on-send. Delays 0 to 100 ms. USB adapters switch by themselves and "
                 "refuse it")
      ->type_name("[MODE]");
  std::optional<std::string> unitId;
  app.add_option("--unit-id", unitId,
                 "modbus-tcp:// only: the Modbus TCP unit id to send, 0 to 255, for a gateway that addresses its "
                 "serial side as unit 255 or 0; answers for it count as the module's. Default: the address");
  app.add_option("--echo", echo,
                 "Whether the line hears its own requests, as many 2-wire RS-485 adapters do: auto (default: bytes "
                 "that come back while the request is still being sent are its echo), on (the request always comes "
                 "back first) or off. The echo is set aside; a write is confirmed only by the module's answer");
  std::optional<std::string> unlockFile;
  app.add_option("--unlock-file", unlockFile,
                 "factory-reset, zero-cal: read the unlock value from the first line of FILE (yours, writable by you "
                 "alone; chmod 600) instead of VX340_UNLOCK")
      ->type_name("FILE");
  // Bound straight to the invocation, as flags have no text to check; it is therefore already set
  // when one of the later checks fails.
  app.add_flag("--json", inv.json, "JSON output");
  app.add_flag("--trace", inv.trace,
               "Print every frame sent and received to standard error as it happens: time since the start, "
               "direction, bytes, meaning, outcome and latency");

  // Shared between commands: `reg` by read and write, `value` by write and protect, `relay` by
  // relay and set-rule. This works because one command at most is parsed, and each command applies
  // its own range later.
  std::string reg, count, value, relay, state;
  // Optional in type, but required() on the set-rule options makes the parse fail when one is
  // missing, so they can be dereferenced once set-rule has been chosen. The same holds for the
  // three set-comm values below.
  std::optional<std::string> function, channel, delay, upper, lower;
  std::optional<std::string> newAddress, newBaud, newParity;
  std::optional<std::string> interval, samples;
  std::optional<std::string> duration;

  auto* status = app.add_subcommand("status", "Channels 1 to 9, the counter and relays 1 to 4");
  auto* info = app.add_subcommand("info", "Model, protection countdown, address, baud and parity");
  auto* rules = app.add_subcommand("rules", "Rules of relays 1 to 8");
  auto* read = app.add_subcommand("read", "Read holding registers: one line 'REG VALUE' each");
  read->add_option("REG", reg, "First register, 0 to 65535")->required();
  read->add_option("COUNT", count, "How many, 1 to 125; default 1");
  auto* write = app.add_subcommand("write", "Write one register (function 6), checked by its echo");
  write->add_option("REG", reg, "Register, 0 to 65535")->required();
  write->add_option("VALUE", value, "Value, 0 to 65535")->required();
  auto* relayCmd = app.add_subcommand("relay", "Switch relay 1 to 4 on or off");
  relayCmd->add_option("K", relay, "Relay 1 to 4")->required();
  relayCmd->add_option("STATE", state, "on or off")->required();
  auto* setRule = app.add_subcommand("set-rule", "Write the rule of relay 1 to 8 and check it");
  setRule->add_option("K", relay, "Relay 1 to 8")->required();
  setRule->add_option("--function", function, "0 to 6")->required();
  setRule->add_option("--channel", channel, "0 (counter) or 1 to 9")->required();
  setRule->add_option("--delay", delay, "Tenths of a second, 0 to 999")->required();
  setRule->add_option("--upper", upper, "Upper limit, 0 to 65535")->required();
  setRule->add_option("--lower", lower, "Lower limit, 0 to 65535")->required();
  auto* setComm = app.add_subcommand("set-comm", "New address, baud and parity of the module");
  setComm->add_option("--new-address", newAddress, "1 to 247")->required();
  setComm->add_option("--new-baud", newBaud, "1200 to 115200")->required();
  setComm->add_option("--new-parity", newParity, "none, odd or even")->required();
  auto* protect = app.add_subcommand("protect", "Set the protection countdown (register 1)");
  protect->add_option("SECONDS", value, "0 to 65535; 0 locks the parameters")->required();
  setComm->add_flag("--follow", inv.follow,
                    "Then talk to the module at its new settings and check it answers there");
  auto* factoryReset =
      app.add_subcommand("factory-reset", "Restore factory defaults (needs VX340_UNLOCK or --unlock-file)");
  auto* zeroCal = app.add_subcommand("zero-cal", "Zero calibration (needs VX340_UNLOCK or --unlock-file)");
  // Both commands write the same two fields, so code that runs them can ask for consent in one
  // way.
  for (auto* maintenance : {factoryReset, zeroCal}) {
    maintenance->add_flag("--yes", inv.yes, "Do not ask (needed when standard input is not a terminal)");
    maintenance->add_flag("--force", inv.force,
                          "Send the unlock value even when --port is another user's symlink in a folder everyone "
                          "can write to (refused otherwise: it may lead to their line, not the module)");
  }
  auto* ports = app.add_subcommand("ports", "COM1 to COM16 and the device each is bound to");
  auto* monitor = app.add_subcommand("monitor", "Repeated status reads, one line per sample; --reopen waits for a lost port");
  monitor->add_option("--interval", interval,
                      "Milliseconds between samples, 0 to 3600000; default 1000. With several addresses: the "
                      "period of a cycle over them all, 0 as fast as the line allows");
  monitor->add_option("--count", samples,
                      "Stop after N samples (with several addresses: N cycles); default: until Ctrl-C");
  monitor->add_flag("--csv", inv.csv,
                    "The columns of the window's recordings (local time, seconds, channels in uA, counter, relays, "
                    "outcome), so files from both compare and plot alike");
  monitor->add_flag("--reopen", inv.reopen,
                    "When the port is lost, try to open it again once a second and go on sampling (default: exit 1)");
  auto* sniff = app.add_subcommand(
      "sniff", "Listen to the bus without sending: every frame decoded, requests paired with their answers");
  sniff->footer(
      "The port is opened read-only: nothing is ever sent. --port, --baud, --parity and --json apply; "
      "--timeout-ms is how long a request waits for its answer before it counts as a time-out (default 1000). "
      "At the end (--duration, Ctrl-C or SIGTERM) a summary per address is printed and the exit status is 0.");
  sniff->add_option("--duration", duration, "Stop after S seconds (for example 10 or 0.5); default: until Ctrl-C");
  auto* doctor = app.add_subcommand(
      "doctor", "Check the line: local echo, answers in pieces, the USB latency timer, a slow module, another rate "
                "or parity, silence, garbled answers; reads only");
  doctor->footer(
      "Sends header and status reads (function 3 only, never a write) with the global --port, --baud, --parity and "
      "--address, times every byte (each answer is waited for 1 s, or --timeout-ms if longer; --trace prints "
      "every write and read with its time), and tries the other rates and parities when nothing answers. Exit "
      "status: 0 "
      "nothing wrong found; 3 no valid answer at the given settings (silent, other-settings, garbled); 4 the module "
      "answers but something needs fixing; 1 the port could not be opened or was lost.");
  // Holds the arguments of the commands registered by the next call. It is declared in this scope
  // because the checks after the parse still read it.
  CommissionArgs commission;
  AddCommissionCommands(app, inv, commission);
  app.footer(
      "Exit status: 0 done; 1 the port could not be opened or was lost; 2 bad usage or configuration, nothing "
      "sent; 3 no answer (monitor: no sample was answered; doctor: none valid at the given settings); 4 exception, invalid answer or read-back mismatch "
      "(relay: the relay did not switch; doctor: the module answers but the line needs fixing); 5 with several "
      "addresses, some modules were read and others not (monitor: some never answered); 130 interrupted by Ctrl-C or SIGTERM (sniff ends with its summary and "
      "0). With --json every error is also one JSON object {\"error\": TEXT, \"exit\": CODE} on standard "
      "output.\n"
      "Environment: VX340_COM1 to VX340_COM16 bind a port number to a device (as for the window); VX340_UNLOCK "
      "is the unlock value factory-reset and zero-cal need, unless --unlock-file names a file holding it (it is "
      "never printed, nor shown in traces).");

  // --version needs no command.
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    // Answered before the parse, which would fail on a lone --version for want of a command. It
    // wins over everything else on the line, including arguments that would be errors.
    outcome.output = std::string("vx340ctl ") + kVersion + "\n";
    return outcome;
  }

  // --rs485 may stand alone; its value is joined on here, so that the word
  // after it is never taken for a value (nor a value for the command).
  std::vector<std::string> joined;
  // "--rs485 status" becomes "--rs485=rts-on-send status", while "--rs485 delay-before=2 status"
  // becomes "--rs485=delay-before=2 status". A value already joined with "=" is copied unchanged.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--rs485") {
      // Just the beginning of the next word decides whether it belongs to --rs485; whether the
      // mode is valid is left to ParseRs485Mode after the parse.
      joined.push_back(args[i]);
    } else if (i + 1 < args.size() && (args[i + 1].rfind("rts-", 0) == 0 || args[i + 1].rfind("delay-", 0) == 0 ||
                                       args[i + 1].rfind("rx-", 0) == 0)) {
      // The increment consumes the value, so that it is not copied a second time as an argument of
      // its own.
      joined.push_back("--rs485=" + args[++i]);
    } else {
      joined.push_back("--rs485=rts-on-send");
    }
  }
  // CLI11's parse for a vector expects the arguments in reverse order and takes them from the
  // back.
  std::vector<std::string> reversed(joined.rbegin(), joined.rend());
  try {
    // Help requests and errors both leave this call as exceptions. The two help types derive from
    // ParseError, so their handlers must stand before the general one, or asking for help would
    // end as a usage error.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // With a command already parsed, CLI11 gives the help of that command instead of the general
    // one.
    outcome.output = app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.output = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::ParseError& e) {
    // The fixed code for bad usage replaces the exception's own exit code, which differs by kind
    // of error.
    outcome.exitCode = 2;
    outcome.error = OneLine(e.what());
    // Commands recognised before the failure. If there is one, the complaint is about its
    // arguments and gets its name in front; otherwise the text decides between a global option's
    // error and a missing command.
    const auto parsed = app.get_subcommands();
    if (!parsed.empty()) {
      outcome.error = parsed.front()->get_name() + ": " + outcome.error;
    } else if (outcome.error.find("subcommand") == std::string::npos) {
      // A global option's own complaint ("--port: 1 required TEXT missing").
    } else if (const std::string word = CommandWord(args); !word.empty()) {
      // CLI11 reports a mistyped command as a missing one; naming the word, as in "unknown command
      // 'stat'", shows the user where the slip is.
      outcome.error = "unknown command '" + word + "' (" + kCommandList + ")";
    } else {
      outcome.error = std::string("a command is required (") + kCommandList + ")";
    }
    // Cleaned after the message is complete, because both CLI11's text and the command word can
    // carry raw input.
    outcome.error = Printable(outcome.error);
    return outcome;
  }

  // From here on the values are converted and the first failure ends the checks. The port comes
  // first because the --rs485, --unit-id and sniff checks look at the result.
  try {
    if (port) inv.port = Port(*port);
    if (unlockFile) {
      if (unlockFile->empty()) throw UsageError{"--unlock-file: the file name is empty"};
      inv.unlockFile = *unlockFile;
    }
    // scan takes lists of rates and parities, restore a list of addresses.
    if (baud && !*commission.scan) inv.baud = Baud("--baud", *baud);
    if (parity && !*commission.scan) inv.parityIndex = Parity("--parity", *parity);
    if (address) {
      inv.addresses = ParseAddressList("--address", *address);
      // Commands for a single module use this field. Without --address the list stays empty and
      // `address` keeps its default of 1.
      inv.address = inv.addresses.front();
    }
    if (timeout) inv.timeoutMs = static_cast<int>(Number("--timeout-ms", *timeout, 1, 60000));
    if (echo) {
      const std::optional<EchoMode> mode = ParseEchoMode(*echo);
      if (!mode) throw UsageError{"--echo: '" + Printable(*echo) + "' is not on, off or auto"};
      inv.echo = *mode;
    }
    // 0 is a valid allowance here, which is why "not given" is kept as -1 and not as 0.
    if (netTimeout) inv.netAllowanceMs = static_cast<int>(Number("--net-timeout-ms", *netTimeout, 0, 60000));
    if (stopBits) {
      std::string why;
      const std::optional<int> bits = ParseStopBits(*stopBits, why);
      if (!bits) throw UsageError{"--stop-bits: " + why};
      inv.line.stopBits = *bits;
    }
    if (rs485) {
      std::string why;
      // An empty result means the text was refused, with the reason in `why`; it must be tested
      // before the mode is used.
      inv.line.rs485 = ParseRs485Mode(*rs485, why);
      if (!inv.line.rs485) throw UsageError{"--rs485: " + why};
      if (inv.port.remote) throw UsageError{"--rs485: a remote line has no RS-485 mode of ours; its device server switches"};
    }
    if (unitId) {
      inv.unitId = static_cast<int>(Number("--unit-id", *unitId, 0, 255));
      // rfind with position 0 is a test for the prefix. It works because Port keeps the text as
      // typed, scheme included.
      if (!inv.port.remote || inv.port.device.rfind("modbus-tcp://", 0) != 0) {
        throw UsageError{"--unit-id: only a modbus-tcp:// port has unit ids"};
      }
    }

    // A CLI11 subcommand converts to true when it was on the command line. As one command at most
    // is true, the order of the branches does not matter.
    if (*status) inv.command = Command::Status;
    else if (*info) inv.command = Command::Info;
    else if (*rules) inv.command = Command::Rules;
    else if (*read) {
      inv.command = Command::Read;
      inv.reg = Number("read: REG", reg, 0, 65535);
      // An empty text stands for the default of one register, as COUNT is not required.
      inv.count = count.empty() ? 1 : Number("read: COUNT", count, 1, 125);
      // The last register read is reg + count - 1: from 65530, six registers end at 65535 and
      // pass, seven would need 65536 and are refused. The sum cannot wrap, since both parts were
      // limited above.
      if (inv.reg + inv.count - 1 > 65535) {
        throw UsageError{"read: COUNT " + std::to_string(inv.count) + " from register " + std::to_string(inv.reg) +
                         " runs past register 65535"};
      }
    } else if (*write) {
      inv.command = Command::Write;
      inv.reg = Number("write: REG", reg, 0, 65535);
      inv.value = Number("write: VALUE", value, 0, 65535);
    } else if (*relayCmd) {
      inv.command = Command::Relay;
      // The limit differs from set-rule: fewer relays can be switched than have rules.
      inv.relay = static_cast<int>(Number("relay: K", relay, 1, kSwitchableRelayCount));
      if (state == "on") inv.on = true;
      else if (state == "off") inv.on = false;
      else throw UsageError{"relay: STATE '" + state + "' is not on or off"};
    } else if (*setRule) {
      inv.command = Command::SetRule;
      inv.relay = static_cast<int>(Number("set-rule: K", relay, 1, kRelayCount));
      inv.function = Number("--function", *function, 0, 6);
      inv.channel = Number("--channel", *channel, 0, 9);
      inv.delay = Number("--delay", *delay, 0, kMaxDelay);
      inv.upper = Number("--upper", *upper, 0, 65535);
      inv.lower = Number("--lower", *lower, 0, 65535);
      // The rule word has no room for every combination; never let it clamp.
      const uint32_t word = inv.function * 10000 + inv.channel * 1000 + inv.delay;
      // Function 6, channel 5, delay 535 gives 60000 + 5000 + 535 = 65535 and just fits; delay 536
      // is refused, and so is function 6 with channel 6 or higher. Each value is in range by
      // itself, so this can be seen only in the sum.
      if (word > 65535) {
        throw UsageError{"--function " + std::to_string(inv.function) + " --channel " + std::to_string(inv.channel) +
                         " --delay " + std::to_string(inv.delay) + " make rule word " + std::to_string(word) +
                         ", above 65535"};
      }
    } else if (*setComm) {
      inv.command = Command::SetComm;
      try {
        inv.newAddress = Number("--new-address", *newAddress, 1, 247);
      } catch (UsageError& e) {
        // Caught by reference, so the note is added to the exception in flight, and the bare throw
        // passes that same object on to the outer handler.
        e.message += AddressNote(*newAddress);
        throw;
      }
      inv.newBaud = Baud("--new-baud", *newBaud);
      inv.newParityIndex = Parity("--new-parity", *newParity);
    } else if (*protect) {
      inv.command = Command::Protect;
      inv.value = Number("protect: SECONDS", value, 0, 65535);
    } else if (*factoryReset) inv.command = Command::FactoryReset;
    else if (*zeroCal) inv.command = Command::ZeroCal;
    else if (*ports) inv.command = Command::Ports;
    else if (*monitor) {
      inv.command = Command::Monitor;
      if (interval) inv.intervalMs = Number("--interval", *interval, 0, 3600000);
      // The minimum of 1 keeps 0 free for its meaning in Invocation, sampling until Ctrl-C, which
      // applies when --count is left out.
      if (samples) inv.samples = Number("--count", *samples, 1, 0xFFFFFFFFu);
    } else if (*doctor) {
      inv.command = Command::Doctor;
    } else if (*sniff) {
      inv.command = Command::Sniff;
      if (duration) inv.durationMs = Seconds("--duration", *duration);
      // Refused rather than ignored, so that nobody takes the output for a filtered view of one
      // module.
      if (address) throw UsageError{"sniff: --address does not apply: the listener shows every address"};
      if (inv.port.remote) throw UsageError{"sniff: the listener needs a serial device, not a remote line"};
    } else {
      // The commands registered by AddCommissionCommands end up here. Address, baud and parity go
      // along as typed, since these commands may read them as lists.
      ApplyCommissionCommands(commission, inv, address, baud, parity);
    }
    // A list reads module after module; every other command acts on one.
    if (inv.addresses.size() > 1 && !TakesAddressList(inv.command)) {
      throw UsageError{"--address: '" + Printable(*address) +
                       "' is a list; only status, info, rules, monitor and restore take several addresses"};
    }
  } catch (const UsageError& e) {
    // `run` is still false here, so the caller prints the error instead of starting a half-filled
    // invocation.
    outcome.exitCode = 2;
    outcome.error = Printable(e.message);
    return outcome;
  } catch (const std::invalid_argument& e) {
    // A helper that reports bad input with the standard exception gets the same treatment as
    // UsageError; without this handler it would leave the function as an exception.
    outcome.exitCode = 2;
    outcome.error = Printable(e.what());
    return outcome;
  }
  // Reached when no check has thrown, which is what lets the caller open the port without testing
  // the arguments again.
  outcome.run = true;
  return outcome;
}

}  // namespace vx340::cli
