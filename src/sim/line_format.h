#pragma once
#include <cstdint>
#include <optional>

#include "sim/receiver.h"

namespace vx340::sim {

// The settings the master has given the line. A pseudo-terminal drops the
// parity-enable bit of its settings, so there no parity and even parity can
// look alike: `evenOrNone` says the line may be either.
struct LineFormat {
  CharFormat format;
  bool evenOrNone = false;  // then format.parityIndex is 0
};

// Whether a receiver at `module` takes the line's characters as they were
// sent (otherwise it hears noise).
bool Hears(const LineFormat& line, CharFormat module);

// The line format a pseudo-terminal's settings show: its control and input
// flags and its output rate. The kernel clears the parity-enable bit of a
// pseudo-terminal, so odd parity shows by its odd bit alone, and even parity
// only where the program also asked for input parity checking (INPCK), as
// libmodbus does; otherwise the line counts as no parity or even. The
// stop bits show as they were set (CSTOPB).
LineFormat DecodePtyLineFormat(uint32_t cflag, uint32_t iflag, uint32_t outputBaud);

// Reads the settings of a pseudo-terminal through either end (its master
// shows those the program on the slave set), custom rates included.
std::optional<LineFormat> ReadPtyLineFormat(int fd);

}  // namespace vx340::sim
