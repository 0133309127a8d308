#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx340::sim {

// A character format on the wire: the rate, 8 data bits, the parity (index 0
// none, 1 odd, 2 even) and 1 or 2 stop bits.
struct CharFormat {
  uint32_t baud = 9600;
  int parityIndex = 0;
  int stopBits = 1;
  bool operator==(const CharFormat&) const = default;
};

// One character as a receiver's UART hands it on. `error` is a framing or
// parity error; a module drops every frame that holds one.
struct ReceivedChar {
  uint8_t value = 0;
  bool error = false;
};

// What a UART set to `rx` makes of `bytes` sent back to back at `tx`, with the
// line idle before and after. The model is bit-exact and deterministic: the
// receiver starts a character on the line being low, checks that the start
// bit is still low half a bit later, then samples the middle of each of its
// own bit times and looks for its next start from the middle of its last stop
// bit. A receiver at 2 stop bits checks both (a sender at 1 that sends back to
// back puts its next start bit where the second is looked for); one at 1
// takes a sender's second stop bit for idle line. At equal formats it returns
// the bytes themselves without an error; at another rate, parity or stop
// bits it returns the garbage and character errors a module on the wrong
// settings hears.
std::vector<ReceivedChar> ReceiveAcross(const uint8_t* bytes, size_t n, CharFormat tx, CharFormat rx);

}  // namespace vx340::sim
