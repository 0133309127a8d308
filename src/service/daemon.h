#pragma once
// The line service's run: every configured line polled by its own line
// poller, its samples and relay commands through its own publisher, all in
// one loop that waits on the lines and the broker at once and never on
// either alone.
#include <cstdint>
#include <functional>
#include <string>

#include "service/config.h"

namespace vx340::service {

struct DaemonHooks {
  // Asked after every wait: true ends the run.
  std::function<bool()> stopRequested = [] { return false; };
  // Woken by a signal: readable once a stop is asked (-1: none).
  int wakeFd = -1;
  // One line for the log (standard error, the journal).
  std::function<void(const std::string&)> log;
  // The service manager: "READY=1", "WATCHDOG=1", "STATUS=...", "STOPPING=1".
  std::function<void(const std::string&)> notify;
  // How often the manager wants "WATCHDOG=1", in ms; 0: never.
  uint64_t watchdogMs = 0;
};

// Runs until a stop is asked. 0 after an orderly stop; 1 when a line's
// spool or the broker's settings make the start impossible (said in the log).
int RunDaemon(const ServiceConfig& config, const DaemonHooks& hooks);

// Where the running service writes what `vx340d --status` shows.
std::string StatusFilePath(const ServiceConfig& config);
// The status file as people read it: per line the budget and the cycle, per
// module its health and the age of its last answer. Empty with `error`.
std::string StatusText(const std::string& statusJson, int64_t nowWallMs, std::string* error);

// What `--check` adds to the file's own check: files the service will read
// (the password, TLS) and the spool folder. One line per fault.
std::vector<std::string> CheckFiles(const ServiceConfig& config);

}  // namespace vx340::service
