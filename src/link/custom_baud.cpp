// Kept apart from every file that includes <termios.h>: <asm/termbits.h>
// declares its own struct termios.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace vx340 {

bool SetCustomBaudRate(int fd, uint32_t baud) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
  tio.c_cflag |= BOTHER;
  tio.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  return ::ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace vx340
