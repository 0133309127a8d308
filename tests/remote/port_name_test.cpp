// Port names: every kind, and the mistakes people make typing them.
#include <gtest/gtest.h>

#include "link/port_name.h"

namespace vx340 {
namespace {

// Checks ParsePortName against two tables and NetworkPortText against a short list. A Good row
// gives the fields expected from its text, with 0 or an empty string where the kind has no such
// field; a Bad row gives a fragment its error must contain. Both table loops put the row's text in
// the trace, so a failure names the input behind it.
struct Good {
  const char* text;
  PortKind kind;
  int number;
  const char* host;
  unsigned port;
};

TEST(ParsePortName, AcceptsEveryKind) {
  const Good cases[] = {
      {"COM1", PortKind::Number, 1, "", 0},
      {"com16", PortKind::Number, 16, "", 0},
      {"/dev/ttyUSB0", PortKind::Device, 0, "", 0},
      {"./pty-link", PortKind::Device, 0, "", 0},
      {"tcp://192.168.1.20:4001", PortKind::RawTcp, 0, "192.168.1.20", 4001},
      {"TCP://gw.plant-3.local:1", PortKind::RawTcp, 0, "gw.plant-3.local", 1},
      {"rfc2217://localhost:65535", PortKind::Rfc2217, 0, "localhost", 65535},
      {"modbus-tcp://10.0.0.5:502", PortKind::ModbusTcp, 0, "10.0.0.5", 502},
      {"modbus-tcp://[::1]:502", PortKind::ModbusTcp, 0, "::1", 502},
      {"tcp://[fe80::1:2]:7000", PortKind::RawTcp, 0, "fe80::1:2", 7000},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedPortName r = ParsePortName(c.text);
    // Without a result the fields below mean nothing, so a failed parse ends the test and later
    // rows are not run.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.address.kind, c.kind);
    EXPECT_EQ(r.address.number, c.number);
    EXPECT_EQ(r.address.host, c.host);
    EXPECT_EQ(r.address.port, c.port);
    if (c.kind == PortKind::Device) {
      EXPECT_EQ(r.address.device, c.text);
    }
  }
}

struct Bad {
  const char* text;
  const char* says;  // part of the error
};

TEST(ParsePortName, RefusesWithTheReason) {
  // A port number is judged by its text as well as its value: 0000502 is refused although 502 is
  // in range.
  const Bad cases[] = {
      {"", "empty"},
      {"COM0", "COM1 to COM16"},
      {"COM17", "COM1 to COM16"},
      {"COM1x", "COM1 to COM16"},
      {"ttyUSB0", "device path"},
      {"udp://h:1", "scheme"},
      {"://h:1", "scheme"},
      {"tcp://h", "port number is missing"},
      {"tcp://h:", "port number is missing"},
      {"tcp://:502", "host is missing"},
      {"tcp://h:0", "1 to 65535"},
      {"tcp://h:65536", "1 to 65535"},
      {"tcp://h:-1", "1 to 65535"},
      {"tcp://h:+5", "1 to 65535"},
      {"tcp://h:502/", "1 to 65535"},
      {"tcp://h:0000502", "1 to 65535"},
      {"tcp://::1:502", "brackets"},
      {"tcp://[::1:502", "closing"},
      {"tcp://[::1]502", "port number is missing"},
      {"tcp://[zz]:502", "IPv6"},
      {"tcp://a..b:502", "host name"},
      {"tcp://a b:502", "host name"},
      {"tcp://user@h:502", "host name"},
      // What was typed is quoted on one line, control characters shown as '?'.
      {"COM1\n", "'COM1?'"},
      {"tcp://h\x1b[2J:1", "'h?[2J'"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedPortName r = ParsePortName(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    // Applies to every row, not just those with control characters in them.
    EXPECT_EQ(r.error.find_first_of("\n\x1b"), std::string::npos) << r.error;
  }
}

// Parsing strips the brackets from an IPv6 host, [::1] becoming ::1, so writing it back must add
// them again to keep host and port apart.
TEST(ParsePortName, WrittenBackAsTyped) {
  for (const char* text : {"tcp://10.0.0.5:4001", "rfc2217://gw:2217", "modbus-tcp://[::1]:502"}) {
    EXPECT_EQ(NetworkPortText(ParsePortName(text).address), text);
  }
}

}  // namespace
}  // namespace vx340
