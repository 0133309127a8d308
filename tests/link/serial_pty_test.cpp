/*
 * Runs the serial port code against real pseudo-terminals: the line under test opens the slave by
 * its path, while the test writes and reads the master as the device would. The fixture builds the
 * pseudo-terminal, a line pinned to it and a port record pointing at that line, and closes the
 * port before they go. A test then opens the port, feeds bytes to the master, directly or from a
 * second thread, and checks what a read returns and how long it took. Time is real here, so upper
 * bounds are loose while lower bounds stay close to the limit they check. Locks, leaked
 * descriptors and CPU use are checked from outside, through a second line, a count of open
 * descriptors and the process clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "device_users.h"
#include "link/crc.h"
#include "link/frame.h"
#include "link/port.h"
#include "link/posix_serial.h"

namespace vx340 {
namespace test {
// Gives both rates as plain numbers, which the termios speed constants cannot do for a rate such
// as 14400. A change to its parameters has to be repeated in this declaration.
bool ReadLineRates(int fd, uint32_t& input, uint32_t& output);
}

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test does not distort the
// measured wait.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void SleepMs(double ms) {
  // Splits the time into whole seconds and the rest in nanoseconds: 1500.5 ms becomes 1 s and
  // 500.5 * 1e6 = 500500000 ns. tv_nsec must stay below one second or the call is refused.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms - 1000 * static_cast<long>(ms / 1000)) * 1e6)};
  // clock_nanosleep returns the error instead of setting errno. When a signal cuts it short it
  // writes the time still left into `ts`, so the loop sleeps the remainder and not the full time
  // again.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

// Processor time of the whole process, including its other threads; sleeping or blocking in poll
// adds next to nothing, which is what makes a busy loop visible.
double CpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Bytes WithCrc(Bytes b) {
  const uint16_t crc = Crc16Modbus(b.data(), static_cast<uint16_t>(b.size()));
  // Low byte first, the order Modbus RTU puts on the wire: the request 01 03 00 00 00 0A ends in
  // C5 CD for a CRC of 0xCDC5.
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

// The monitor's status answer: 18 registers, 41 bytes.
Bytes StatusAnswer() {
  // Address, function and a byte count of 36 for 18 registers of two bytes; with the data and the
  // CRC that makes 3 + 36 + 2 = 41.
  Bytes b{0x01, 0x03, 36};
  // The data bytes run from 0x30 to 0x53 without a repeat, so a lost or swapped byte shows when
  // the answer is compared.
  for (int i = 0; i < 36; ++i) b.push_back(static_cast<uint8_t>(0x30 + i));
  return WithCrc(b);
}

// Works on its own copy. `n` should not exceed the length, since resize would then pad with zeros
// instead of cutting.
Bytes Head(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// The count includes the descriptor that the listing itself holds open, so the number means
// something only when compared with another from this function.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A pseudo-terminal: the line under test opens the slave by its path, the
// test plays the module on the master.
class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    path_ = name;
  }
  // CloseMaster may already have run in a hang-up test; it leaves -1 behind, so the master is not
  // closed a second time.
  ~Pty() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  // A copy would own the same two descriptors and close them twice, perhaps hitting a file opened
  // in between under the same number.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  // Stays open beside the line under test, so a test can look at the tty's settings and waiting
  // bytes even while the port is closed.
  int slave() const { return slave_; }

  // Goes on after a short write or an interrupt. Any other error ends it silently, and the test
  // notices through the bytes that never arrive.
  void Write(const Bytes& b) const {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(master_, b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Hangs up the slave, which is how the tests play a pulled adapter.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // Bytes that reached the slave side and are not read yet.
  int Pending() const {
    // Stays 0 if the ioctl fails. In canonical mode a tty counts only finished lines, so the
    // number is reliable only once the slave is in raw mode.
    int n = 0;
    ::ioctl(slave_, FIONREAD, &n);
    return n;
  }
  // Bytes written to the master may reach the slave's queue a little later. Tests that need them
  // there first wait here, for at most 2 s, so that a lost byte fails the test instead of hanging
  // it.
  bool WaitPending(int count) const {
    const auto start = Clock::now();
    while (Pending() < count) {
      if (MsSince(start) > 2000) return false;
      SleepMs(1);
    }
    return true;
  }
  // What the line wrote, up to `want` bytes, waiting at most `ms`.
  Bytes ReadFromLine(size_t want, int ms) const {
    Bytes out;
    const auto start = Clock::now();
    while (out.size() < want && MsSince(start) < ms) {
      // Waits in slices of 10 ms so that the total limit is checked in between. A caller that asks
      // for more than it expects uses up the whole time, and thereby also sees surplus bytes.
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[256];
      const ssize_t n = ::read(master_, buf, std::min(sizeof buf, want - out.size()));
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A line whose COM1 (and COM2, if given) are pinned to pty slaves; the rest of
// the machine's /dev stays out of it.
PortEnvironment PinnedEnvironment(const std::string& com1, const std::string& com2 = {}) {
  PortEnvironment env;
  env.devRoot = "/nonexistent-vx340-dev";
  env.sysRoot = "/nonexistent-vx340-sys";
  env.probeDevices = false;
  // Keeps copies of both paths, since the environment outlives the arguments. An empty com2 is
  // reported as unset rather than as an empty path.
  env.setting = [com1, com2](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM1") return com1;
    if (name == "VX340_COM2" && !com2.empty()) return com2;
    return std::nullopt;
  };
  return env;
}

class SerialPtyTest : public ::testing::Test {
 protected:
  SerialPtyTest() : line(PinnedEnvironment(pty.path())), port{&line, 0} {}
  // Closes the port while the line and the pseudo-terminal still exist; members are destroyed only
  // after this body.
  ~SerialPtyTest() override { ClosePort(port); }

  void Open(uint32_t baud = 9600, int parity = 0) {
    const OpenResult r = OpenPort(port, 0, baud, parity);
    // The ASSERT leaves only this helper, not the test that called it, so after a failed open the
    // test still runs on.
    ASSERT_TRUE(r.ok) << r.reason;
  }
  size_t Read(Bytes& into, size_t max) {
    // The buffer has 256 bytes, so `max` must not exceed that. Afterwards it is cut to what was
    // read and can be compared directly with the expected bytes.
    into.assign(256, 0);
    const size_t n = ReadResponse(port, into.data(), max);
    into.resize(n);
    return n;
  }

  // Declared in the order of dependence: the line is built from the pseudo-terminal's path, and
  // the port points to the line.
  Pty pty;
  PosixSerialLine line;
  PortState port;
};

// ---- Opening ----------------------------------------------------------------

TEST_F(SerialPtyTest, OpensThePinnedDeviceByPortNumber) {
  const OpenResult r = OpenPort(port, 0, 9600, 0);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.device, pty.path());
  EXPECT_EQ(port.isOpen, 1);
  EXPECT_TRUE(line.isOpen());
  ClosePort(port);
  EXPECT_EQ(port.isOpen, 0);
  EXPECT_FALSE(line.isOpen());
}

struct LineCase {
  const char* what;
  uint32_t baud;
  // An index, as the case names show: 0 is none, 1 odd, 2 even.
  int parity;
  bool customRate;
};

class SerialLineSettingsTest : public SerialPtyTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SerialLineSettingsTest, AsksForRateParityEightDataBitsOneStopBitRaw) {
  const LineCase& c = GetParam();
  Open(c.baud, c.parity);
  // Holds what the open asked for, which can differ from what the tty keeps; it is the one place
  // where parity can be checked on a pseudo-terminal.
  const RequestedLineSettings& req = line.requested();
  EXPECT_EQ(req.device, pty.path());
  EXPECT_EQ(req.baud, c.baud);
  EXPECT_EQ(req.parityIndex, c.parity);
  EXPECT_EQ(req.dataBits, 8);
  EXPECT_EQ(req.stopBits, 1);
  EXPECT_EQ(req.customRate, c.customRate);

  // What the tty holds now. A pseudo-terminal keeps the rates and the raw
  // mode but forces CS8 and drops parity, so parity is checked above only.
  termios tio{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
  uint32_t in = 0, out = 0;
  ASSERT_TRUE(test::ReadLineRates(pty.slave(), in, out));
  EXPECT_EQ(out, c.baud);
  EXPECT_EQ(in, c.baud);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(tio.c_cflag & CREAD, 0u);
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
  // Frames are binary. Canonical mode would hold them back until a newline, ISIG would turn a byte
  // such as 0x03 into a signal, and ECHO would send answers back to the device.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // With these on, 0x11 and 0x13 would be swallowed as flow control, 0x0D would turn into 0x0A,
  // and ISTRIP would clear the top bit of each byte.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // With VMIN and VTIME both 0, read() returns at once with whatever is there, so how long to wait
  // is decided by the code above it and not by the tty.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(SerialPtyTest, SerialLineSettingsTest,
                         ::testing::Values(LineCase{"1200 none", 1200, 0, false}, LineCase{"9600 none", 9600, 0, false},
                                           LineCase{"14400 odd", 14400, 1, true},  // no POSIX constant for it
                                           LineCase{"19200 even", 19200, 2, false},
                                           LineCase{"57600 odd", 57600, 1, false},
                                           LineCase{"115200 even", 115200, 2, false}),
                         test::CaseName());

// The tty keeps its settings between opens: whatever rate an earlier open
// left, both directions must run at the rate asked for now.
TEST_F(SerialPtyTest, EachOpenSetsBothDirectionsToTheAskedRate) {
  // The order moves between standard rates and 14400 in both directions and asks for 14400 twice
  // in a row, so each way of setting a rate has to undo the other.
  for (uint32_t baud : {9600u, 14400u, 9600u, 115200u, 14400u, 14400u, 1200u, 57600u}) {
    Open(baud, 0);
    uint32_t in = 0, out = 0;
    ASSERT_TRUE(test::ReadLineRates(pty.slave(), in, out));
    EXPECT_EQ(out, baud);
    EXPECT_EQ(in, baud) << "input rate left behind after asking for " << baud;
    ClosePort(port);
  }
}

TEST_F(SerialPtyTest, SecondOpenOfTheSameDeviceFailsWhileTheFirstIsOpen) {
  Open();
  // A second line with its own descriptor on the same device, as another program would have; the
  // refusal must come from the device being in use.
  PosixSerialLine other(PinnedEnvironment(pty.path()));
  PortState otherPort{&other, 0};
  const OpenResult r = OpenPort(otherPort, 0, 9600, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.busy);
  EXPECT_NE(r.reason.find("busy"), std::string::npos) << r.reason;
  EXPECT_EQ(otherPort.isOpen, 0);
  EXPECT_FALSE(other.isOpen());
  // The first user keeps working.
  pty.Write(StatusAnswer());
  // The refused open must not have flushed the tty or changed it under the first user: all 41
  // bytes still arrive.
  Bytes got;
  EXPECT_EQ(Read(got, 80), 41u);
  // Once it lets go the device is free again.
  ClosePort(port);
  // Uses the same record that was refused before, so a failed open must leave it fit for another
  // try.
  const OpenResult again = OpenPort(otherPort, 0, 9600, 0);
  EXPECT_TRUE(again.ok) << again.reason;
  ClosePort(otherPort);
}

TEST_F(SerialPtyTest, ReopeningTheSamePortClosesTheOldHandleFirst) {
  Open();
  // Taken while one handle is open; an equal count after the second open shows that the old handle
  // was closed, not just replaced.
  const size_t descriptors = OpenDescriptors();
  // Were the old handle kept, its lock would make this open fail as busy.
  const OpenResult r = OpenPort(port, 0, 19200, 2);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(port.isOpen, 1);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(line.requested().baud, 19200u);
  pty.Write(StatusAnswer());
  Bytes got;
  EXPECT_EQ(Read(got, 80), 41u);
}

TEST_F(SerialPtyTest, OpeningAnotherPortReleasesTheFirst) {
  Pty second;
  PosixSerialLine twoPorts(PinnedEnvironment(pty.path(), second.path()));
  PortState shared{&twoPorts, 0};
  ASSERT_TRUE(OpenPort(shared, 0, 9600, 0).ok);
  // Port index 1 picks VX340_COM2. One line holds one device at a time, so this open has to let
  // the first go.
  ASSERT_TRUE(OpenPort(shared, 1, 9600, 0).ok);
  EXPECT_EQ(twoPorts.requested().device, second.path());
  PosixSerialLine probe;
  // Opens by path, past the port numbers: it can succeed only if the first device is no longer
  // held.
  EXPECT_TRUE(probe.OpenDevice(pty.path(), 9600, 0).ok) << "COM1 still held after opening COM2";
  probe.Close();
  // The counter-check: were devices not held at all, the probe of the first one would prove
  // nothing.
  EXPECT_FALSE(probe.OpenDevice(second.path(), 9600, 0).ok) << "COM2 not held";
  ClosePort(shared);
}

TEST_F(SerialPtyTest, OpenDropsBytesThatArrivedBefore) {
  // A module that chatted before the port was opened: its bytes sit in the
  // tty already and must not be taken for the first answer.
  termios raw{};
  // A fresh pseudo-terminal is in canonical mode, where an answer without a newline would not
  // count as pending. Raw mode lets WaitPending see the 41 bytes before the port is opened.
  ASSERT_EQ(::tcgetattr(pty.slave(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &raw), 0);
  pty.Write(StatusAnswer());
  ASSERT_TRUE(pty.WaitPending(41));
  Open();
  EXPECT_EQ(pty.Pending(), 0);
  uint8_t buffer[80];
  // The limits are the interval of 10 ms, the total of 100 ms and no stop at a complete answer, so
  // this check of silence is over quickly.
  EXPECT_EQ(ReadResponse(port, buffer, 80, ReadLimits{10, 100, false}), 0u);
}

struct BadDeviceCase {
  const char* what;
  std::string path;
  int error;
  // A piece of the reason that tells this failure from the others; the rest of the wording is free
  // to change.
  const char* mentions;
};

class SerialOpenFailureTest : public ::testing::TestWithParam<BadDeviceCase> {};

TEST_P(SerialOpenFailureTest, FailsWithReasonAndOpensNothing) {
  const BadDeviceCase& c = GetParam();
  PosixSerialLine line(PinnedEnvironment(c.path));
  PortState port{&line, 0};
  // An equal count afterwards shows that a failure found only once the file was open still closes
  // it.
  const size_t before = OpenDescriptors();
  const OpenResult r = OpenPort(port, 0, 9600, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.busy);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.device, c.path);
  EXPECT_NE(r.reason.find(c.path), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find(c.mentions), std::string::npos) << r.reason;
  EXPECT_EQ(port.isOpen, 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(SerialPtyTest, SerialOpenFailureTest,
                         ::testing::Values(BadDeviceCase{"missing", "/dev/ttyVX340-none", ENOENT, "No such file"},
                                           BadDeviceCase{"not a tty", "/dev/null", ENOTTY, "not a serial device"},
                                           BadDeviceCase{"directory", "/tmp", EISDIR, "directory"}),
                         test::CaseName());

// Opening without the rights: the reason must tell how to get them.
TEST_F(SerialPtyTest, NoRightsReasonNamesTheDialoutGroup) {
  // Takes away the permissions of the slave's path. Root would get past that, so the open has to
  // run without root rights.
  ASSERT_EQ(::chmod(pty.path().c_str(), 0), 0);
  // Only a string comes back, so the result is packed into three lines, ok flag, error number and
  // reason, and taken apart below. The reason must therefore stay on one line itself.
  const std::optional<std::string> report = testing::WithoutRootRights([this] {
    PosixSerialLine other;
    const OpenResult r = other.OpenDevice(pty.path(), 9600, 0);
    return std::to_string(r.ok) + "\n" + std::to_string(r.error) + "\n" + r.reason;
  });
  // Without a report the open was never tried under lesser rights, so the test is skipped rather
  // than counted as passed.
  if (!report) GTEST_SKIP() << "cannot drop root rights here to provoke EACCES";
  std::istringstream in(*report);
  std::string ok, error, reason;
  std::getline(in, ok);
  std::getline(in, error);
  std::getline(in, reason);
  EXPECT_EQ(ok, "0");
  EXPECT_EQ(error, std::to_string(EACCES));
  EXPECT_NE(reason.find("dialout"), std::string::npos) << reason;
}

// ---- Reading ----------------------------------------------------------------

struct ArrivalCase {
  const char* what;
  int writeAfterMs;  // -1: the answer is in the tty before the read starts
};

class SerialAnswerTest : public SerialPtyTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(SerialAnswerTest, AnswerIsReadWholeLongBeforeTheTimeOut) {
  Open();
  const Bytes answer = StatusAnswer();
  std::thread peer;
  // With -1 the answer is already in the tty, and the read has to find it without a new arrival;
  // otherwise the thread writes while the read is waiting.
  if (GetParam().writeAfterMs < 0) {
    pty.Write(answer);
    ASSERT_TRUE(pty.WaitPending(41));
  } else {
    peer = std::thread([&] {
      SleepMs(GetParam().writeAfterMs);
      pty.Write(answer);
    });
  }
  const auto start = Clock::now();
  Bytes got;
  const size_t n = Read(got, 80);
  const double ms = MsSince(start);
  // Joined before the first check that follows: the thread uses `answer` by reference, and
  // destroying a thread that is still joinable ends the program.
  if (peer.joinable()) peer.join();
  EXPECT_EQ(n, 41u);
  EXPECT_EQ(got, answer);
  // The time-out is 940 ms; the answer ends the read about 10 ms after its
  // last byte. The bound is loose for a busy machine.
  EXPECT_LT(ms, GetParam().writeAfterMs + 300.0) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(SerialPtyTest, SerialAnswerTest,
                         ::testing::Values(ArrivalCase{"buffered before the read", -1},
                                           ArrivalCase{"arrives as the read starts", 0},
                                           ArrivalCase{"arrives during the read", 100}),
                         test::CaseName());

struct GapCase {
  const char* what;
  int gapMs;
  std::vector<size_t> reads;  // what successive reads return
};

class SerialGapTest : public SerialPtyTest, public ::testing::WithParamInterface<GapCase> {};

// Bytes 0-19 of an answer, a pause, then bytes 20-40. A pause shorter than the
// 10 ms interval keeps one answer; a longer one ends the read. A loaded machine
// can stretch the writer's pause or delay the reader, so a few attempts are
// allowed: a line that always gets it wrong still fails every one of them.
TEST_P(SerialGapTest, IntervalDecidesWhereAReadEnds) {
  const GapCase& c = GetParam();
  Open();
  const Bytes answer = StatusAnswer();
  const Bytes first(answer.begin(), answer.begin() + 20);
  const Bytes second(answer.begin() + 20, answer.end());
  std::string history;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Written by the peer thread and read only after join(), so the two never touch it at the same
    // time.
    double actualGap = 0;
    std::thread peer([&] {
      SleepMs(20);  // let the read start waiting
      pty.Write(first);
      const auto t = Clock::now();
      SleepMs(c.gapMs);
      pty.Write(second);
      actualGap = MsSince(t);
    });
    std::vector<size_t> reads;
    Bytes all;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      Bytes got;
      // The number of reads follows the expected list: {20, 21} makes two calls, and the second
      // must begin with byte 20.
      reads.push_back(Read(got, 80));
      all.insert(all.end(), got.begin(), got.end());
    }
    peer.join();
    // Whatever is left belongs to this attempt, not the next.
    Bytes rest;
    while (Read(rest, 80) > 0) all.insert(all.end(), rest.begin(), rest.end());
    history += " [attempt " + std::to_string(attempt) + ": gap " + std::to_string(actualGap) + " ms, reads";
    for (size_t r : reads) history += " " + std::to_string(r);
    history += "]";
    // Checked on each attempt, before the split is judged: timing may excuse a read that ends in
    // the wrong place, but never a lost or reordered byte.
    ASSERT_EQ(all, answer) << "bytes lost or reordered" << history;
    if (reads == c.reads) return;
  }
  ADD_FAILURE() << "gap " << c.gapMs << " ms never read as expected:" << history;
}

// The gaps lie on either side of the 10 ms interval, at 5 and 30, so that ordinary jitter does not
// carry one across it.
INSTANTIATE_TEST_SUITE_P(SerialPtyTest, SerialGapTest,
                         ::testing::Values(GapCase{"5 ms gap reads as one", 5, {41}},
                                           GapCase{"30 ms gap reads as two", 30, {20, 21}}),
                         test::CaseName());

struct SilenceCase {
  const char* what;
  size_t max;
  // Follows from `max`: 8 * 80 + 300 = 940 ms and 8 * 20 + 300 = 460 ms.
  double timeoutMs;
};

class SerialSilenceTest : public SerialPtyTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SerialSilenceTest, SilentLineReadsZeroAfterTheTotalTimeOut) {
  Open();
  const auto start = Clock::now();
  Bytes got;
  EXPECT_EQ(Read(got, GetParam().max), 0u);
  const double ms = MsSince(start);
  // One millisecond is allowed for rounding below, half a second above for a busy machine. The
  // lower bound is the strict one: giving up early would lose slow answers.
  EXPECT_GE(ms, GetParam().timeoutMs - 1);
  EXPECT_LT(ms, GetParam().timeoutMs + 500);
}

// 8 ms per requested byte + 300 ms.
INSTANTIATE_TEST_SUITE_P(SerialPtyTest, SerialSilenceTest,
                         ::testing::Values(SilenceCase{"max 80", 80, 940}, SilenceCase{"max 20", 20, 460}),
                         test::CaseName());

TEST_F(SerialPtyTest, ReadStopsAtMaxAndLeavesTheRest) {
  Open();
  Bytes stream(100);
  // Each byte equals its position, so the joined result shows that the second read goes on exactly
  // where the first stopped. The values below 0x20 also have to pass without being taken for
  // control characters.
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i);
  pty.Write(stream);
  ASSERT_TRUE(pty.WaitPending(100));
  const auto start = Clock::now();
  Bytes a, b;
  EXPECT_EQ(Read(a, 20), 20u);
  EXPECT_LT(MsSince(start), 200);  // max reached: no interval wait
  EXPECT_EQ(Read(b, 80), 80u);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, stream);
}

struct CompleteCase {
  const char* what;
  Bytes bytes;
  bool stopAtComplete;
  bool quick;  // returns before the (long) interval has passed
};

class SerialCompleteAnswerTest : public SerialPtyTest, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(SerialCompleteAnswerTest, CompleteAnswerEndsTheReadWhenAsked) {
  const CompleteCase& c = GetParam();
  Open();
  // An interval of 400 ms and a total of 3000 ms, far from the usual values, so that the time
  // alone tells why a read ended: at a complete answer soon after 20 ms, or at the interval no
  // earlier than 400 ms.
  const ReadLimits limits{400, 3000, c.stopAtComplete};
  std::thread peer([&] {
    SleepMs(20);
    pty.Write(c.bytes);
  });
  const auto start = Clock::now();
  uint8_t buffer[256];
  const size_t n = ReadResponse(port, buffer, 80, limits);
  const double ms = MsSince(start);
  peer.join();
  EXPECT_EQ(n, c.bytes.size()) << c.what;
  if (c.quick) {
    EXPECT_LT(ms, 300) << c.what;
  } else {
    EXPECT_GE(ms, 400) << c.what;
  }
}

// The three complete kinds of answer have different lengths: 41 bytes for the read, 8 for the
// echo, 5 for the exception. The half answer has 20 bytes though its byte count promises 41, so it
// is not complete. The last row has a complete echo, but with the stop switched off it must wait
// like the half answer.
INSTANTIATE_TEST_SUITE_P(
    SerialPtyTest, SerialCompleteAnswerTest,
    ::testing::Values(CompleteCase{"read answer", StatusAnswer(), true, true},
                      CompleteCase{"write echo", WithCrc({1, 6, 0, 1, 0, 3}), true, true},
                      CompleteCase{"exception", WithCrc({1, 0x83, 2}), true, true},
                      CompleteCase{"half an answer waits for the interval", Head(StatusAnswer(), 20), true, false},
                      CompleteCase{"not asked: waits for the interval", WithCrc({1, 6, 0, 1, 0, 3}), false, false}),
    test::CaseName());

TEST_F(SerialPtyTest, ClosedPortReadsZeroAtOnce) {
  uint8_t buffer[80];
  auto start = Clock::now();
  EXPECT_EQ(ReadResponse(port, buffer, 80), 0u);  // never opened
  EXPECT_LT(MsSince(start), 100);
  Open();
  ClosePort(port);
  // The answer does reach the tty, which the test's own slave descriptor keeps open, so a zero can
  // only mean that the closed port did not read.
  pty.Write(StatusAnswer());
  start = Clock::now();
  EXPECT_EQ(ReadResponse(port, buffer, 80), 0u);
  // Asks the line itself, past the port record, so both have to notice that they are closed.
  EXPECT_EQ(line.Read(buffer, 80, StandardReadLimits(80)), 0u);
  EXPECT_LT(MsSince(start), 100);
}

struct HangupCase {
  const char* what;
  int closeAfterMs;  // -1: the peer is gone before the reads
};

class SerialHangupTest : public SerialPtyTest, public ::testing::WithParamInterface<HangupCase> {};

// A vanished peer (adapter pulled, other side closed) must not turn the read
// into a busy loop: each read returns 0 at once, costing next to no CPU.
TEST_P(SerialHangupTest, HungUpPeerReadsZeroQuicklyWithoutSpinning) {
  Open();
  std::thread peer;
  if (GetParam().closeAfterMs < 0) {
    // From here on poll on the slave returns at once with a hang-up, so a loop that just polled
    // again until its time-out would spin.
    pty.CloseMaster();
  } else {
    peer = std::thread([&] {
      SleepMs(GetParam().closeAfterMs);
      pty.CloseMaster();
    });
  }
  // Covers the first read and the twenty after it: together they may use 250 ms of processor time,
  // while spinning through a single 940 ms time-out would already use more.
  const double cpuStart = CpuMs();
  const auto start = Clock::now();
  uint8_t buffer[80];
  EXPECT_EQ(ReadResponse(port, buffer, 80), 0u);
  const double firstMs = MsSince(start);
  if (peer.joinable()) peer.join();
  // The -1 case counts as 0, so it gets the plain 300 ms.
  EXPECT_LT(firstMs, std::max(0, GetParam().closeAfterMs) + 300.0) << GetParam().what;
  double slowest = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    EXPECT_EQ(ReadResponse(port, buffer, 80), 0u);
    slowest = std::max(slowest, MsSince(t));
  }
  EXPECT_LT(slowest, 300) << GetParam().what;
  EXPECT_LT(CpuMs() - cpuStart, 250) << GetParam().what;
  // Writing to the gone peer neither blocks nor throws.
  RequestFrame frame;
  BuildReadRequest(frame, 1, 31, 18);
  const auto w = Clock::now();
  SendRequest(port, frame);
  PurgeReceive(port);
  EXPECT_LT(MsSince(w), 300);
}

INSTANTIATE_TEST_SUITE_P(SerialPtyTest, SerialHangupTest,
                         ::testing::Values(HangupCase{"peer gone before the reads", -1},
                                           HangupCase{"peer leaves during a read", 100}),
                         test::CaseName());

// ---- Writing and purging ----------------------------------------------------

TEST_F(SerialPtyTest, SendRequestPutsTheEightBytesOnTheLine) {
  Open();
  RequestFrame frame;
  BuildReadRequest(frame, 1, 0, 10);
  SendRequest(port, frame);
  // Asks for 16 bytes where 8 are due, so that anything sent after the frame would be caught too.
  EXPECT_EQ(pty.ReadFromLine(16, 300), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

// The poll cycle's road: write a request, purge, the module answers, read
// one timer period later, accept.
TEST_F(SerialPtyTest, RequestAndAnswerRoundTrip) {
  Open();
  RequestFrame request;
  BuildReadRequest(request, 1, 31, 18);
  SendRequest(port, request);
  // The purge has to come between request and answer. The module writes only after it has seen the
  // request, so nothing it sends can fall to the purge.
  PurgeReceive(port);
  const Bytes seen = pty.ReadFromLine(8, 500);
  ASSERT_EQ(seen, Bytes(request.bytes.begin(), request.bytes.end()));
  pty.Write(StatusAnswer());
  // The whole answer is waiting by the time the read starts, so this read cannot rely on seeing
  // bytes arrive.
  SleepMs(300);
  ResponseBuffer buffer;
  const size_t n = ReadResponse(port, buffer.data(), 80);
  ASSERT_EQ(n, 41u);
  EXPECT_TRUE(AcceptReadAnswer(buffer.data(), n, 1));
  EXPECT_EQ(ReadAnswerByteCount(buffer.data()), 36u);
}

TEST_F(SerialPtyTest, DeviceOverrideIgnoresThePortNumber) {
  PosixSerialLine direct(PinnedEnvironment("/dev/ttyVX340-none"));
  direct.SetDeviceOverride(pty.path());
  PortState other{&direct, 0};
  // Neither source of a device could work here: VX340_COM1 names a missing one and port index 5
  // has no setting. Success can only come from the override.
  const OpenResult r = OpenPort(other, 5, 9600, 0);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.device, pty.path());
  ClosePort(other);
}

TEST_F(SerialPtyTest, PurgeReceiveDropsWhatHasArrived) {
  Open();
  pty.Write(StatusAnswer());
  // Waits for the whole answer first; bytes still on their way would arrive after the purge and
  // look like a purge that failed.
  ASSERT_TRUE(pty.WaitPending(41));
  PurgeReceive(port);
  EXPECT_EQ(pty.Pending(), 0);
  uint8_t buffer[80];
  EXPECT_EQ(ReadResponse(port, buffer, 80, ReadLimits{10, 100, false}), 0u);
  // The line still works afterwards.
  pty.Write(StatusAnswer());
  EXPECT_EQ(ReadResponse(port, buffer, 80), 41u);
}

}  // namespace
}  // namespace vx340
