// The line's settings as the master's end of a pseudo-terminal shows them.
#include "sim/line_format.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link/posix_serial.h"

namespace vx340::sim {
namespace {

struct HearCase {
  const char* name;
  LineFormat line;
  CharFormat module;
  bool hears;
};

TEST(LineFormat, WhichModulesHearTheLine) {
  const LineFormat none9600{{9600, 0}, false};
  const LineFormat evenOrNone9600{{9600, 0}, true};
  const LineFormat odd9600{{9600, 1}, false};
  const LineFormat even9600{{9600, 2}, false};
  const HearCase cases[] = {
      {"same settings", none9600, {9600, 0}, true},
      {"other rate", none9600, {19200, 0}, false},
      {"line without parity, module even", none9600, {9600, 2}, false},
      {"even or none, module none", evenOrNone9600, {9600, 0}, true},
      {"even or none, module even", evenOrNone9600, {9600, 2}, true},
      {"even or none, module odd", evenOrNone9600, {9600, 1}, false},
      {"even or none at another rate", evenOrNone9600, {19200, 2}, false},
      {"odd line, module odd", odd9600, {9600, 1}, true},
      {"odd line, module even", odd9600, {9600, 2}, false},
      {"even line, module none", even9600, {9600, 0}, false},
      {"two stop bits both sides", {{9600, 0, 2}, false}, {9600, 0, 2}, true},
      {"line at 1, module at 2", none9600, {9600, 0, 2}, false},
      {"line at 2, module at 1", {{9600, 0, 2}, false}, {9600, 0, 1}, false},
      {"even or none at 2, module even at 2", {{9600, 0, 2}, true}, {9600, 2, 2}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Hears(c.line, c.module), c.hears) << c.name;
}

struct DecodeCase {
  const char* name;
  tcflag_t cflag;
  tcflag_t iflag;
  int parityIndex;
  bool evenOrNone;
};

TEST(LineFormat, ParityFromWhatAPtyKeeps) {
  const DecodeCase cases[] = {
      {"nothing set", CS8, 0, 0, true},
      {"odd bit alone (the enable bit is dropped)", CS8 | PARODD, 0, 1, false},
      {"odd with input checking", CS8 | PARODD, INPCK, 1, false},
      {"input checking without the odd bit", CS8, INPCK, 2, false},
      {"enable bit, should a kernel keep it", CS8 | PARENB, 0, 2, false},
      {"two stop bits, no parity", CS8 | CSTOPB, 0, 0, true},
      {"two stop bits, odd", CS8 | CSTOPB | PARODD, 0, 1, false},
  };
  for (const auto& c : cases) {
    const LineFormat f = DecodePtyLineFormat(c.cflag, c.iflag, 19200);
    EXPECT_EQ(f.format.baud, 19200u) << c.name;
    EXPECT_EQ(f.format.parityIndex, c.parityIndex) << c.name;
    EXPECT_EQ(f.evenOrNone, c.evenOrNone) << c.name;
    EXPECT_EQ(f.format.stopBits, (c.cflag & CSTOPB) != 0 ? 2 : 1) << c.name;
  }
}

// Through a real pty, as the simulator reads it: what the program on the
// slave sets shows on the master, custom rates included.
TEST(LineFormat, ReadsWhatTheOtherEndSet) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct Case {
    uint32_t baud;
    int parity;
  };
  for (const Case c : {Case{14400, 1}, Case{19200, 2}, Case{115200, 0}, Case{1200, 1}}) {
    ASSERT_TRUE(ApplyLineSettings(slave, c.baud, c.parity)) << c.baud;
    const auto f = ReadPtyLineFormat(master);
    ASSERT_TRUE(f) << c.baud;
    EXPECT_EQ(f->format.baud, c.baud);
    EXPECT_TRUE(Hears(*f, {c.baud, c.parity})) << c.baud << " parity " << c.parity;
    // Odd parity is always told apart from the other two; even parity too,
    // since the tool checks parity on input (INPCK), which the pty keeps.
    EXPECT_EQ(Hears(*f, {c.baud, 1}), c.parity == 1) << c.baud;
    EXPECT_EQ(Hears(*f, {c.baud, 0}), c.parity == 0) << c.baud;
  }
  // A pty keeps CSTOPB, so 8N1 and 8N2 are told apart.
  for (const int bits : {2, 1}) {
    ASSERT_TRUE(ApplyLineSettings(slave, 9600, 0, bits));
    const auto f = ReadPtyLineFormat(master);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->format.stopBits, bits);
    EXPECT_TRUE(Hears(*f, {9600, 0, bits}));
    EXPECT_FALSE(Hears(*f, {9600, 0, 3 - bits}));
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace vx340::sim
