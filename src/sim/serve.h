#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "sim/device.h"
#include "sim/faults.h"

namespace vx340::sim {

struct ServeOptions {
  bool trace = false;     // each request and answer as hex on standard error
  bool pace = false;      // answer bytes go out one character time apart
  bool instant = false;   // answer as soon as a request is complete (benchmarks)
  bool realDevice = false;  // apply baud and parity changes to the line
  int ptySlaveFd = -1;      // our own slave descriptor of a pty: shows when the user has taken an answer
  LineFaults faults;
};

enum class ServeEnd { Stopped, HungUp, LineFailed };

// Serves the module on an open line descriptor until `stop` is set (checked
// whenever a signal interrupts the wait) or a hang-up fault closes the line.
// The descriptor is closed on a hang-up; otherwise it stays the caller's.
ServeEnd Serve(int fd, Device& device, const ServeOptions& options, const std::atomic<bool>& stop);

}  // namespace vx340::sim
