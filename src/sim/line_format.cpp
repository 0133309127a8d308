// Kept apart from every file that includes <termios.h>: termios2, which
// carries custom rates, comes from <asm/termbits.h>, whose own struct
// termios clashes with it.
#include "sim/line_format.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vx340::sim {

bool Hears(const LineFormat& line, CharFormat module) {
  if (line.format.baud != module.baud) return false;
  if (line.format.stopBits != module.stopBits) return false;
  if (line.format.parityIndex == module.parityIndex) return true;
  return line.evenOrNone && module.parityIndex == 2;
}

LineFormat DecodePtyLineFormat(uint32_t cflag, uint32_t iflag, uint32_t outputBaud) {
  LineFormat line;
  line.format.baud = outputBaud;
  line.format.stopBits = (cflag & CSTOPB) != 0 ? 2 : 1;
  if ((cflag & PARODD) != 0) {
    line.format.parityIndex = 1;
  } else if ((cflag & PARENB) != 0 || (iflag & INPCK) != 0) {
    line.format.parityIndex = 2;
  } else {
    line.evenOrNone = true;
  }
  return line;
}

std::optional<LineFormat> ReadPtyLineFormat(int fd) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
  return DecodePtyLineFormat(tio.c_cflag, tio.c_iflag, tio.c_ospeed);
}

}  // namespace vx340::sim
