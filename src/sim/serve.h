#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/faults.h"

namespace vx340::sim {

// A listen-only endpoint: the master side of a pseudo-terminal that gets a
// copy of every byte on the line.
struct Tap {
  int masterFd = -1;
  std::string slavePath;  // to empty what a listener left unread
};

struct ServeOptions {
  bool trace = false;       // each request and answer as hex on standard error
  bool pace = false;        // answer bytes go out one character time apart
  bool instant = false;     // answers take no wire time on the line (benchmarks)
  bool realDevice = false;  // a serial device: its settings follow the modules' changes
  int ptySlaveFd = -1;      // our own slave descriptor of a pty: shows when the user has taken an answer
  LineFaults faults;
  std::vector<Tap> taps;
};

enum class ServeEnd { Stopped, HungUp, LineFailed };

// Serves the bus on an open line descriptor until `stop` is set (checked
// whenever a signal interrupts the wait) or a hang-up fault closes the line.
// The descriptor is closed on a hang-up; otherwise it stays the caller's.
ServeEnd Serve(int fd, Bus& bus, const ServeOptions& options, const std::atomic<bool>& stop);

}  // namespace vx340::sim
