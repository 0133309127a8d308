#pragma once
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "cli/client.h"
#include "cli/options.h"
#include "link/port_binding.h"
#include "link/serial_line.h"
#include "module/unlock.h"

namespace vx340::cli {

class ListenLine;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitPort = 1;        // the port could not be opened, or was lost
inline constexpr int kExitUsage = 2;       // bad arguments or configuration; nothing was sent
inline constexpr int kExitNoAnswer = 3;    // nothing valid came back in time
inline constexpr int kExitModule = 4;      // exception answer, invalid answer, read-back mismatch
inline constexpr int kExitSomeModules = 5; // a list of addresses: some modules were read, others not
inline constexpr int kExitInterrupted = 130;  // Ctrl-C or SIGTERM, as a shell reports SIGINT
                                              // (sniff: 0, Ctrl-C is how it ends)
inline constexpr int kExitOutputGone = 141;   // standard output's reader went away (`| head`),
                                              // as a shell reports SIGPIPE


// The pause between the unlock value and the command code.
inline constexpr std::chrono::milliseconds kMaintenancePause{500};
// How often `monitor --reopen` tries a lost port again.
inline constexpr std::chrono::milliseconds kReopenInterval{1000};

// What a command runs against. The program fills it with the real tty and
// clock; tests with a simulated line and a fake clock.
struct RunContext {
  SerialLine* line = nullptr;
  // Points the line at a device path (--port /dev/...); called before opening.
  std::function<void(const std::string&)> useDevice;
  // Sets the network allowance of remote lines (--net-timeout-ms).
  std::function<void(int)> useNetworkAllowance;
  // Sets the Modbus TCP unit id sent instead of the address (--unit-id; -1: none).
  std::function<void(int)> useUnitId;
  // Whether a raw remote line waits, before each request, for a late answer
  // to the last one (NetworkOptions::settleLateAnswers). A scan turns it off:
  // each probe goes to another address, so a late answer is told apart by
  // its address and set aside, and the wait would double every silent probe.
  std::function<void(bool)> settleLateAnswers;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Must return early once stopRequested() is true.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // Also the clock the link engine's deadlines go by: in tests the line's
  // fake clock, which a silent line moves on.
  std::function<Clock::time_point()> now = Clock::now;
  // The wall clock: what the time column of `monitor --csv` reads.
  std::function<std::chrono::system_clock::time_point()> wallNow = std::chrono::system_clock::now;
  // Ctrl-C: asked before every request, after every wait on the line and
  // after every sleep; true ends the command with kExitInterrupted.
  std::function<bool()> stopRequested = [] { return false; };
  UnlockSetting unlock;
  PortEnvironment ports = PortEnvironment::System();
  // Whether standard input and standard error are terminals: questions are
  // asked and progress is drawn only there.
  std::function<bool()> stdinIsTerminal = [] { return false; };
  std::function<bool()> stderrIsTerminal = [] { return false; };
  // Asks a yes/no question on the terminal; true only for yes.
  std::function<bool(const std::string&)> confirm = [](const std::string&) { return false; };
  // What `sniff` listens on; none: the tty, opened read-only.
  ListenLine* listenLine = nullptr;
};

// Reports a failure: one line "vx340ctl: MESSAGE" on standard error and,
// for scripts that asked for JSON, one object {"error", "exit"} on standard
// output. Returns `code`, or kExitInterrupted once stopRequested() is true.
int ReportError(RunContext& context, bool json, int code, const std::string& message);

// A module's text (its model name) as a line of text output shows it:
// control codes become escapes (PrintableText: \r, \n, \x1b, \u009b), so
// a name cannot break the line or drive the terminal. JSON output escapes
// on its own and keeps the text.
std::string TerminalText(const std::string& text);

// Runs a checked invocation and returns the exit code.
int Run(const Invocation& invocation, RunContext& context);

// The whole program: parse, then run. Help and version go to `out`.
int Main(const std::vector<std::string>& args, RunContext& context);

}  // namespace vx340::cli
