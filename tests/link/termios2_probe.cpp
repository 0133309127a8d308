// Reads a tty's rates the way the custom-rate call sets them. Kept out of the
// test file: <asm/termbits.h> clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace vx340::test {

bool ReadLineRates(int fd, uint32_t& input, uint32_t& output) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  input = tio.c_ispeed;
  output = tio.c_ospeed;
  return true;
}

}  // namespace vx340::test
