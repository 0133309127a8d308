#pragma once
#include <cstddef>
#include <cstdint>

#include "link/echo.h"
#include "link/frame.h"
#include "link/serial_line.h"

namespace vx340 {

// The one serial port both windows share: its line (the handle) and whether
// it is open.
struct PortState {
  SerialLine* line = nullptr;
  uint8_t isOpen = 0;
  // The line settings of the last successful open (for timing on the line).
  uint32_t baud = 0;
  int parityIndex = 0;
  int stopBits = 1;
  // Whether the line hears its own requests (a line setting, kept across opens).
  EchoMode echo = EchoMode::Auto;
};

// Sent, received and time-outs, shared by both windows.
struct TrafficCounters {
  uint32_t sent = 0;
  uint32_t received = 0;
  uint32_t timeouts = 0;
};

// Closes whatever is open, then opens the port with 8 data bits, the parity
// and the line's stop bits (1 unless set), and purges both sides. On failure the port stays closed and
// the result says why; showing that is the caller's business.
OpenResult OpenPort(PortState& port, int portIndex, uint32_t baud, int parityIndex);

// The close rule: if open, close the handle and clear the flag.
void ClosePort(PortState& port);

// Writes the 8 request bytes; the result is not examined.
void SendRequest(PortState& port, const RequestFrame& frame);
void PurgeReceive(PortState& port);
void PurgeTransmit(PortState& port);

// One read of at most `max` bytes with the window time-outs: returns when
// `max` bytes are in, 10 ms after a byte with no next byte, or 8·max + 300 ms
// after the start. 0 is a time-out; a closed port reads as one at once.
size_t ReadResponse(PortState& port, uint8_t* buffer, size_t max);
size_t ReadResponse(PortState& port, uint8_t* buffer, size_t max, const ReadLimits& limits);

}  // namespace vx340
