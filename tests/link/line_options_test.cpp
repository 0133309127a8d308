// Stop bits and RS-485 mode: the words of the options, what an open asks of
// the driver (through the setter seam, since no test machine has an RS-485
// port), and the refusal a pseudo-terminal really gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "link/frame.h"
#include "link/line_options.h"
#include "link/port.h"
#include "link/posix_serial.h"

namespace vx340 {
namespace {

// ---- The words ----------------------------------------------------------------

struct ModeCase {
  // Label for the case; it reaches the parser in no way and only tells one row from another.
  const char* what;
  const char* text;
  // The braces in the table fill this in the order RTS on send, delay before, delay after, receive
  // during send, so "delay-before=3,delay-after=100" is wanted as {true, 3, 100, false}.
  Rs485Mode want;
};

class Rs485ParseTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Rs485ParseTest, ReadsEachForm) {
  std::string error;
  // The result is tested before it is dereferenced: a refused text gives an empty result, and the
  // ASSERT then prints the parser's own error and ends the test.
  const auto mode = ParseRs485Mode(GetParam().text, error);
  ASSERT_TRUE(mode) << error;
  EXPECT_EQ(*mode, GetParam().want);
  // The words read back as they are written out.
  EXPECT_EQ(ParseRs485Mode(Rs485ModeText(*mode), error), mode);
}

// The empty text and "rts-on-send" must give the same mode, and a polarity left out means RTS on
// send. The last row reverses the usual order and spells out a zero delay, so neither the order of
// the parts nor an explicit 0 may matter.
INSTANTIATE_TEST_SUITE_P(
    LineOptions, Rs485ParseTest,
    ::testing::Values(ModeCase{"empty is rts on send", "", {true, 0, 0, false}},
                      ModeCase{"rts on send", "rts-on-send", {true, 0, 0, false}},
                      ModeCase{"rts after send", "rts-after-send", {false, 0, 0, false}},
                      ModeCase{"delays alone", "delay-before=3,delay-after=100", {true, 3, 100, false}},
                      ModeCase{"all of it in another order", "rx-during-tx,delay-after=2,rts-after-send,delay-before=0",
                               {false, 0, 2, true}}),
    test::CaseName());

struct BadCase {
  const char* what;
  const char* text;
  // The whole message, compared character by character: a change to the parser's wording, even to
  // a comma, has to be made here too.
  const char* error;
};

class Rs485ParseErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(Rs485ParseErrorTest, NamesTheBadPart) {
  std::string error;
  EXPECT_FALSE(ParseRs485Mode(GetParam().text, error));
  EXPECT_EQ(error, GetParam().error);
}

// The rows sit on the edges of what is allowed. 101 is refused while 100 passes in the table
// above; "2ms" is refused although it starts with a digit. A trailing comma leaves an empty part,
// which is an error even though a wholly empty text is valid. For a repeated key the message names
// the second one, and the newline in "rts\n" comes out as '?', so the message stays on one line.
INSTANTIATE_TEST_SUITE_P(
    LineOptions, Rs485ParseErrorTest,
    ::testing::Values(
        BadCase{"unknown word", "rts-on-send,rts-hi",
                "'rts-hi' is not rts-on-send, rts-after-send, delay-before=MS, delay-after=MS or rx-during-tx"},
        BadCase{"empty part", "rts-on-send,",
                "'' is not rts-on-send, rts-after-send, delay-before=MS, delay-after=MS or rx-during-tx"},
        BadCase{"both polarities", "rts-on-send,rts-after-send",
                "'rts-after-send': rts-on-send and rts-after-send go one at a time"},
        BadCase{"delay above the kernel's", "delay-before=101",
                "'delay-before=101': the delay is milliseconds from 0 to 100"},
        BadCase{"delay not a number", "delay-after=2ms", "'delay-after=2ms': the delay is milliseconds from 0 to 100"},
        BadCase{"delay without a value", "delay-after=", "'delay-after=': the delay is milliseconds from 0 to 100"},
        BadCase{"negative delay", "delay-after=-1", "'delay-after=-1': the delay is milliseconds from 0 to 100"},
        BadCase{"a key twice", "delay-before=1,delay-before=2", "'delay-before=2': given twice"},
        BadCase{"a control character", "rts\n", "'rts?' is not rts-on-send, rts-after-send, delay-before=MS, "
                                                "delay-after=MS or rx-during-tx"}),
    test::CaseName());

TEST(StopBitsParseTest, TakesOneOrTwoOnly) {
  std::string error;
  EXPECT_EQ(ParseStopBits("1", error), 1);
  EXPECT_EQ(ParseStopBits("2", error), 2);
  // The texts around the valid ones: empty, the neighbours 0 and 3, a fraction, a leading blank
  // and a word. None may be trimmed or rounded into a valid number.
  for (const char* bad : {"", "0", "3", "1.5", " 2", "two"}) {
    EXPECT_FALSE(ParseStopBits(bad, error)) << bad;
  }
  // Looks at the message of the last text in the loop, so "two" has to stay last in that list.
  EXPECT_EQ(error, "'two' is not 1 or 2");
}

// ---- The open, on a pseudo-terminal -----------------------------------------------

class Pty {
 public:
  // openpty gives both descriptors and the slave's path in one call. A failure throws, since no
  // test here means anything without the pair.
  Pty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path_ = name;
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }
  // The test's own descriptor on the slave. It stays open while the port under test is closed, so
  // the tty's settings can be read before and after an open that fails.
  int slave() const { return slave_; }
  // What reached the master within `ms`.
  std::vector<uint8_t> Drain(int ms) const {
    // Collects in chunks of up to 64 bytes. Each chunk starts the wait afresh, so the loop ends
    // once the master has been quiet for `ms`; an empty result means nothing came in the first
    // wait.
    std::vector<uint8_t> out;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
      uint8_t buf[64];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// What the driver was asked for, and what it answers.
struct SeenRequest {
  // Counted apart from the request, because an all-zero request would look the same as no request.
  int calls = 0;
  serial_rs485 request{};
  // Handed back by RecordingSetter as the driver's result: 0 accepts the mode, an errno value such
  // as EINVAL refuses it and must turn up in OpenResult::error.
  int answer = 0;
};
// Shared by RecordingSetter, which fills it, and the tests, which set the answer and read the
// rest. The fixture resets it before each test, so an answer of EINVAL does not leak into the next
// one.
SeenRequest g_seen;

// Takes the place of the driver call: it records the request and touches no device, so a
// pseudo-terminal can be opened as if it had an RS-485 port.
int RecordingSetter(int fd, const serial_rs485& request) {
  (void)fd;
  ++g_seen.calls;
  g_seen.request = request;
  return g_seen.answer;
}

class Rs485OpenTest : public ::testing::Test {
 protected:
  // The override sends each open of this line to the pseudo-terminal, so the port number 0 passed
  // by the tests picks nothing on the machine.
  Rs485OpenTest() : port{&line, 0} {
    g_seen = SeenRequest{};
    line.SetDeviceOverride(pty.path());
  }
  // The setter is global and outlives the fixture; left in place, it would answer for the kernel
  // in a later test that wants the real refusal.
  ~Rs485OpenTest() override {
    ClosePort(port);
    SetRs485Setter(nullptr);
  }
  // Opens with the mode written as the options say it; the port is left open.
  OpenResult OpenWith(const std::string& text, int stopBits = 1) {
    std::string error;
    // OpenPort has no parameter for stop bits or RS-485, so they must be on the line before it is
    // called. A text that does not parse is reported as a failure, and the open then goes on
    // without the mode.
    LineOptions options;
    options.stopBits = stopBits;
    options.rs485 = ParseRs485Mode(text, error);
    EXPECT_TRUE(options.rs485) << error;
    line.SetLineOptions(options);
    return OpenPort(port, 0, 9600, 0);
  }

  // The order of these three matters: the constructor needs the path when it sets up the line, and
  // the port holds a pointer to the line, so each must outlive the ones below it.
  Pty pty;
  PosixSerialLine line;
  PortState port;
};

struct RequestCase {
  const char* what;
  const char* text;
  // Compared as a whole word, so a stray extra flag fails the test as surely as a missing one.
  uint32_t flags;
  uint32_t before;
  uint32_t after;
};

class Rs485RequestTest : public Rs485OpenTest, public ::testing::WithParamInterface<RequestCase> {};

// Exactly one call is wanted, so asking the driver twice in one open would fail too, even with the
// right values.
TEST_P(Rs485RequestTest, OpenAsksTheDriverForFlagsAndDelays) {
  SetRs485Setter(RecordingSetter);
  const OpenResult r = OpenWith(GetParam().text);
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.request.flags, GetParam().flags);
  EXPECT_EQ(g_seen.request.delay_rts_before_send, GetParam().before);
  EXPECT_EQ(g_seen.request.delay_rts_after_send, GetParam().after);
}

// Each row sets the enable flag and exactly one polarity flag; a delay or rx-during-tx without a
// polarity word keeps RTS on send. The last row combines the parts: RTS after send, receive during
// send, and delays of 1 and 2 in their own fields, unequal so that swapping them would show.
INSTANTIATE_TEST_SUITE_P(
    LineOptions, Rs485RequestTest,
    ::testing::Values(
        RequestCase{"alone", "", SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0},
        RequestCase{"rts on send", "rts-on-send", SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0},
        RequestCase{"rts after send", "rts-after-send", SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 0, 0},
        RequestCase{"delay before", "delay-before=5", SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 5, 0},
        RequestCase{"delay after", "rts-after-send,delay-after=100", SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 0,
                    100},
        RequestCase{"receive during send", "rx-during-tx",
                    SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RX_DURING_TX, 0, 0},
        RequestCase{"everything", "rts-after-send,delay-before=1,delay-after=2,rx-during-tx",
                    SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX, 1, 2}),
    test::CaseName());

TEST_F(Rs485OpenTest, WithoutTheOptionTheDriverIsNotAsked) {
  SetRs485Setter(RecordingSetter);
  line.SetLineOptions(LineOptions{});
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  EXPECT_EQ(g_seen.calls, 0);
}

// A refusal leaves the port closed and its settings as they were: the
// request is never written, whatever the caller does next.
TEST_F(Rs485OpenTest, RefusedModeLeavesThePortClosedAndSendsNothing) {
  SetRs485Setter(RecordingSetter);
  g_seen.answer = EINVAL;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  // Two stop bits are asked for along with the refused mode, so that settings applied before the
  // refusal would show as CSTOPB in the comparison of c_cflag below.
  const OpenResult r = OpenWith("delay-before=50", 2);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure, OpenFailure::Rs485Refused);
  EXPECT_EQ(r.error, EINVAL);
  EXPECT_EQ(r.reason, "RS-485 mode refused by " + pty.path() +
                          ": Invalid argument (EINVAL): the driver has no RS-485 mode or not these settings; try "
                          "other delays, or leave --rs485 off");
  EXPECT_EQ(port.isOpen, 0);
  EXPECT_FALSE(line.isOpen());
  RequestFrame frame;
  BuildReadRequest(frame, 1, 0, 10);
  // The port is closed at this point, and the request must be dropped rather than reach the tty;
  // Drain then listens for 50 ms to make sure.
  SendRequest(port, frame);
  EXPECT_TRUE(pty.Drain(50).empty());
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag);  // no CSTOPB, no rate change
  // The device was let go: another open takes it.
  SetRs485Setter(nullptr);
  line.SetLineOptions(LineOptions{});
  EXPECT_TRUE(OpenPort(port, 0, 9600, 0).ok);
}

// No hook: the kernel's own answer. A pseudo-terminal has no RS-485 mode.
TEST_F(Rs485OpenTest, PseudoTerminalRefusesWithTheKernelsAnswer) {
  const OpenResult r = OpenWith("rts-on-send,delay-after=1");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.failure, OpenFailure::Rs485Refused);
  // Either errno counts as a refusal here, and the hint has to follow it: ENOTTY gets the advice
  // about USB adapters, EINVAL the one about trying other delays.
  ASSERT_TRUE(r.error == ENOTTY || r.error == EINVAL) << r.error;
  const std::string hint = r.error == ENOTTY
                               ? ": USB adapters switch direction themselves; leave --rs485 off"
                               : ": the driver has no RS-485 mode or not these settings; try other delays, or "
                                 "leave --rs485 off";
  EXPECT_EQ(r.reason, "RS-485 mode refused by " + pty.path() + ": " + std::strerror(r.error) + " (" +
                          ErrnoName(r.error) + ")" + hint);
  EXPECT_EQ(r.device, pty.path());
  EXPECT_EQ(port.isOpen, 0);
  RequestFrame frame;
  BuildReadRequest(frame, 1, 0, 10);
  SendRequest(port, frame);
  EXPECT_TRUE(pty.Drain(50).empty());
}

// A port pinned by its setting is named by it, as every open failure is.
TEST_F(Rs485OpenTest, PinnedPortIsNamedByItsSetting) {
  PortEnvironment env;
  env.devRoot = "/nonexistent-vx340-dev";
  env.sysRoot = "/nonexistent-vx340-sys";
  env.probeDevices = false;
  const std::string device = pty.path();
  // Only VX340_COM1 has a value; other names are unset. The lambda keeps its own copy of the path,
  // so it does not depend on the local string. Together with the nonexistent roots, this leaves
  // the pseudo-terminal as the one device to find.
  env.setting = [device](const std::string& name) -> std::optional<std::string> {
    return name == "VX340_COM1" ? std::optional<std::string>(device) : std::nullopt;
  };
  PosixSerialLine pinned(env);
  PortState pinnedPort{&pinned, 0};
  SetRs485Setter(RecordingSetter);
  g_seen.answer = ENOTTY;
  LineOptions options;
  options.rs485 = Rs485Mode{};
  pinned.SetLineOptions(options);
  const OpenResult r = OpenPort(pinnedPort, 0, 9600, 0);
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.fromSetting);
  // Port index 0 is reported as number 1, the number in the setting's name.
  EXPECT_EQ(r.portNumber, 1);
  // The device is named as setting and value together, where an open by override names the path
  // alone.
  EXPECT_EQ(r.reason, "RS-485 mode refused by VX340_COM1=" + device +
                          ": Inappropriate ioctl for device (ENOTTY): USB adapters switch direction themselves; "
                          "leave --rs485 off");
}

// ---- Stop bits ----------------------------------------------------------------

TEST_F(Rs485OpenTest, StopBitsReachTheTtyAndThePortRecord) {
  // A tty keeps its settings between opens, so 2, 1, 2 checks that CSTOPB is cleared again after
  // it was set, not just set once.
  for (int bits : {2, 1, 2}) {
    LineOptions options;
    options.stopBits = bits;
    line.SetLineOptions(options);
    ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
    termios tio{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, bits == 2) << bits;
    // The tty, the line's record of what was asked and the port's own copy must agree; a reader of
    // any of them would otherwise see a different line.
    EXPECT_EQ(line.requested().stopBits, bits);
    EXPECT_EQ(port.stopBits, bits);
    ClosePort(port);
  }
}

}  // namespace
}  // namespace vx340
