#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "link/echo.h"
#include "link/serial_line.h"

namespace vx340::cli {

enum class Command {
  Status,
  Info,
  Rules,
  Read,
  Write,
  Relay,
  SetRule,
  SetComm,
  Protect,
  FactoryReset,
  ZeroCal,
  Ports,
  Monitor,
  Sniff,
  Scan,
  Backup,
  Restore,
  Doctor,
};

// Where to talk: a port number (COM1 is 1) or a device path.
struct PortChoice {
  int number = 1;
  std::string device;  // non-empty: open this path or remote line instead of a number
  bool remote = false;  // device is tcp://, rfc2217:// or modbus-tcp://
};

// Everything the command line says, checked: every number is in range, so
// running it never has to reject an argument after the port is open.
struct Invocation {
  PortChoice port;
  uint32_t baud = 9600;
  int parityIndex = 0;  // 0 none, 1 odd, 2 even
  unsigned address = 1;
  int timeoutMs = 0;  // 0: the request's and answer's time on the line + 300 ms
  // Remote lines: added to every answer's wait; -1: the default, which
  // follows the round trips measured (NetworkLine::AllowanceMs).
  int netAllowanceMs = -1;
  // Modbus TCP: the unit id sent instead of the address (--unit-id); -1: none.
  int unitId = -1;
  EchoMode echo = EchoMode::Auto;  // whether the line hears its own requests
  bool json = false;
  bool trace = false;  // every frame on stderr as it happens
  LineOptions line;    // --stop-bits, --rs485

  Command command = Command::Status;
  unsigned reg = 0;     // read, write
  unsigned count = 1;   // read
  unsigned value = 0;   // write, protect
  int relay = 1;        // relay, set-rule
  bool on = false;      // relay
  unsigned function = 0, channel = 0, delay = 0, upper = 0, lower = 0;  // set-rule
  unsigned newAddress = 1;  // set-comm
  uint32_t newBaud = 9600;
  int newParityIndex = 0;
  unsigned intervalMs = 1000;  // monitor
  uint64_t samples = 0;        // monitor: 0 until Ctrl-C
  bool reopen = false;         // monitor: wait for a lost port to come back
  bool csv = false;            // monitor: the window's recording columns
  uint64_t durationMs = 0;     // sniff: 0 until Ctrl-C
  bool follow = false;         // set-comm: reconnect at the new settings and check
  bool yes = false;            // factory-reset, zero-cal: no question asked
  std::vector<unsigned> addresses;  // --address 1,3,5-9: status, info, rules, monitor, restore (others: one)
  std::string file;                 // backup, restore
  bool dryRun = false;              // restore
  bool withComm = false;            // restore
  std::vector<unsigned> scanAddresses;   // scan: empty = 1 to 247
  std::vector<uint32_t> scanBauds;       // scan: empty = --baud
  std::vector<int> scanParities;         // scan: empty = --parity
  bool scanFirst = false;                // scan: stop at the first find
  int turnaroundMs = -1;                 // scan: -1 = the default allowance
  bool scanThorough = false;             // scan: a pause after each probe for slaves that swallow frames
  bool force = false;  // set-comm, restore --with-comm: past the refusals (fixed-rate line, address taken);
                       // factory-reset, zero-cal: on a port path another user may have put there
  std::string unlockFile;  // --unlock-file: the unlock value's file instead of VX340_UNLOCK
};

// What parsing decided: run the invocation, or stop with `exitCode` after
// printing `output` (help, version) to stdout or `error` (one line) to stderr.
struct ParseOutcome {
  bool run = false;
  int exitCode = 0;
  std::string output;
  std::string error;
  Invocation invocation;
};

// Parses the arguments after the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// Whether `--address` may be a list for this command.
bool TakesAddressList(Command command);

// "none", "odd", "even" (and "unknown" for the index 3 no list has).
const char* ParityName(int parityIndex);

}  // namespace vx340::cli
