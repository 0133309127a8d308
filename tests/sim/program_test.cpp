// The vx340-sim program over a real pseudo-terminal, seen from the tool's
// side of the line.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>

#include "frames.h"
#include "link/posix_serial.h"
#include "sim_launcher.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::Hex;
using test::ReadRequest;
using vx340::testing::SimLauncher;
using test::WriteRequest;
using Clock = std::chrono::steady_clock;

// Resident memory of a process in kB, from /proc.
long RssKb(pid_t pid) {
  // The value follows the six characters of "VmRSS:"; stol skips the blanks before the number and
  // stops at the " kB" after it. The result is 0 when the process is gone or has no such line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Exchange {
  Bytes answer;
  // Stays -1 when no byte arrives, so look at `answer` before using either time.
  double firstByteMs = -1;  // from just before the write
  double lastByteMs = -1;
};

// Writes a request (and purges like the tool does after read requests),
// then collects the answer byte by byte until `quietMs` pass without one.
Exchange Transact(PosixSerialLine& line, const Bytes& request, bool purge = true, int quietMs = 60,
                  int totalMs = 1500) {
  Exchange x;
  // Taken before the write, so a measured time can come out longer than the simulator's own delay
  // but not shorter. That is what lets the tests check lower bounds strictly.
  const auto t0 = Clock::now();
  line.Write(request.data(), request.size());
  if (purge) line.Purge(PurgeSide::Receive);
  while (true) {
    const double elapsed = MsSince(t0);
    // Until the first byte the wait is what remains of totalMs: with 200 of 1500 ms gone it is
    // 1300. After that each read starts a new quietMs, and totalMs no longer limits the exchange.
    int wait = x.answer.empty() ? static_cast<int>(totalMs - elapsed) : quietMs;
    // A negative time-out would make poll wait forever.
    if (wait <= 0) break;
    pollfd p{line.fd(), POLLIN, 0};
    // A hangup alone also makes poll return above 0, without POLLIN; the exchange then ends with
    // what has arrived so far.
    if (::poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) break;
    uint8_t buf[256];
    const ssize_t n = ::read(line.fd(), buf, sizeof buf);
    if (n <= 0) break;
    // One time for the whole chunk: an answer that comes in a single read has equal first and last
    // times.
    const double at = MsSince(t0);
    if (x.answer.empty()) x.firstByteMs = at;
    x.lastByteMs = at;
    x.answer.insert(x.answer.end(), buf, buf + n);
  }
  return x;
}

class Sim {
 public:
  // `args` set up the simulator, `baud` and `parity` the tool's end of the line. A test that
  // passes --baud or --parity must give the same settings here too, or the two ends differ.
  explicit Sim(std::vector<std::string> args, uint32_t baud = 9600, int parity = 0) {
    started = process.Start(args);
    if (started) opened = line.OpenDevice(process.pty(), baud, parity).ok;
  }
  bool ok() const { return started && opened; }
  SimLauncher process;
  // Declared after `process`, so it is destroyed first: the tool's end closes before the launcher
  // goes.
  PosixSerialLine line;
  bool started = false;
  bool opened = false;
};

// --- Command line -------------------------------------------------------------

struct BadArgs {
  std::vector<std::string> args;
  // Entries of the form NAME=value, added for this run.
  std::vector<std::string> env;
};

TEST(SimProgram, BadCommandLineGetsOneLineAndExit2) {
  const BadArgs cases[] = {
      {{"--address", "0"}, {}},       {{"--address", "248"}, {}},     {{"--address", "x"}, {}},
      {{"--baud", "1000"}, {}},       {{"--baud", "9600x"}, {}},      {{"--parity", "mark"}, {}},
      {{"--countdown", "65536"}, {}}, {{"--seed", "-1"}, {}},         {{"--unlock", "65536"}, {}},
      {{"--fault", "drop:0"}, {}},    {{"--fault", "gap"}, {}},       {{"--fault", "sometimes"}, {}},
      {{"--bogus"}, {}},              {{"extra"}, {}},                {{"--link", "/tmp/x", "--device", "/dev/tty"}, {}},
      {{}, {"VX340_UNLOCK=letmein"}}, {{"--device", "/nonexistent/tty"}, {}},
      {{"--module", "baud=19200"}, {}},  // no address
      {{"--module", "address=1"}, {}},   // the first module's address
      {{"--module", "address=2", "--module", "address=2"}, {}},
      {{"--module", "address=2,speed=1"}, {}},
      {{"--module", "address=2,fault=gap:5"}, {}},  // a fault of the line
      {{"--tap", "/tmp/vx340-t", "--tap", "/tmp/vx340-t"}, {}},
      {{"--tap", "/tmp/vx340-t", "--link", "/tmp/vx340-t"}, {}},
      {{"--name", "ABCDEFGHIJKLMNO"}, {}},                  // 15 bytes
      {{"--name", "温度测量模块八号"}, {}},                 // 16 bytes in GBK
      {{"--name", "\xF0\x9F\x98\x80"}, {}},             // no GBK form
      {{"--module", "address=2,name=ABCDEFGHIJKLMNO"}, {}},
      {{"--stop-bits", "3"}, {}},
      {{"--module", "address=2,stop-bits=0"}, {}},
      {{"--rs485"}, {}},  // only a served device has a transceiver
      {{"--device", "/dev/null", "--rs485", "rts-hi"}, {}},
  };
  for (const auto& c : cases) {
    SimLauncher p;
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    for (const auto& e : c.env) shown += e + " ";
    EXPECT_EQ(p.Run(c.args, c.env), 2) << shown;
    const std::string err = p.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown << ": " << err;
    EXPECT_EQ(err.rfind("vx340-sim: ", 0), 0u) << shown << ": " << err;
    EXPECT_EQ(p.firstLine(), "") << shown;
  }
}

TEST(SimProgram, UnlockValueIsNeverShown) {
  SimLauncher bad;
  // 123456 is above 65535, so the value is refused; the message must say so without quoting it.
  EXPECT_EQ(bad.Run({"--unlock", "123456"}), 2);
  EXPECT_EQ(bad.err().find("123456"), std::string::npos) << bad.err();
  SimLauncher badEnv;
  EXPECT_EQ(badEnv.Run({}, {"VX340_UNLOCK=0x1G345"}), 2);
  EXPECT_EQ(badEnv.err().find("1G345"), std::string::npos) << badEnv.err();

  // From the setting, with a trace: maintenance works and the banner is silent.
  SimLauncher p;
  ASSERT_TRUE(p.Start({"--countdown", "60", "--trace"}, {"VX340_UNLOCK=54321"}));
  PosixSerialLine line;
  ASSERT_TRUE(line.OpenDevice(p.pty(), 9600, 0).ok);
  // The right answer to a write is its echo, so the request itself serves as the expected bytes.
  // No purge here, since the answer is wanted.
  EXPECT_EQ(Hex(Transact(line, WriteRequest(1, 0, 54321), false).answer), Hex(WriteRequest(1, 0, 54321)));
  EXPECT_EQ(Hex(Transact(line, WriteRequest(1, 0, 3456), false).answer), Hex(WriteRequest(1, 0, 3456)));
  // Stopped before the error text is read, so the trace of both writes is complete.
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_EQ(p.err().find("54321"), std::string::npos) << p.err();
}

TEST(SimProgram, Version) {
  SimLauncher p;
  EXPECT_EQ(p.Run({"--version"}), 0);
  EXPECT_EQ(p.firstLine(), std::string("vx340-sim ") + VX340_VERSION);
}

// --- Serving ------------------------------------------------------------------

TEST(SimProgram, ServesAPtyUntilASignal) {
  // A new simulator for each signal; both must lead to an orderly end with exit code 0.
  for (int sig : {SIGTERM, SIGINT}) {
    Sim sim({});
    ASSERT_TRUE(sim.ok()) << sim.process.firstLine();
    EXPECT_EQ(sim.process.firstLine().rfind("PTY /dev/pts/", 0), 0u) << sim.process.firstLine();
    const Exchange x = Transact(sim.line, ReadRequest(1, 31, 18));
    EXPECT_TRUE(AcceptReadAnswer(x.answer.data(), x.answer.size(), 1)) << Hex(x.answer);
    EXPECT_EQ(sim.process.Stop(sig), 0) << "signal " << sig;
  }
}

TEST(SimProgram, LinkIsMadeAndRemoved) {
  // The process id in the name keeps test runs at the same time from sharing a link.
  const std::string link = "/tmp/vx340-sim-test-link-" + std::to_string(::getpid());
  SimLauncher p;
  ASSERT_TRUE(p.Start({"--link", link}));
  char target[PATH_MAX] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), p.pty());
  {
    PosixSerialLine line;
    ASSERT_TRUE(line.OpenDevice(link, 9600, 0).ok);
    // One register makes 7 bytes: address, function, byte count, two of data and two of CRC.
    EXPECT_EQ(Transact(line, ReadRequest(1, 0, 1)).answer.size(), 7u);
  }
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_NE(::access(link.c_str(), F_OK), 0);
}

TEST(SimProgram, NamesThatFitAreTaken) {
  // The limit is 14 bytes in GBK, not 14 characters: fourteen letters fit, and so do seven Chinese
  // characters of two bytes each. An empty name is allowed too.
  for (const char* name : {"ABCDEFGHIJKLMN", "温度测量模块八", ""}) {
    Sim sim({"--name", name});
    ASSERT_TRUE(sim.ok()) << name << ": " << sim.process.err();
  }
}

TEST(SimProgram, LinkOfARunningSimulatorIsNotTakenOver) {
  const std::string link = "/tmp/vx340-sim-test-taken-" + std::to_string(::getpid());
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{link};
  SimLauncher first;
  ASSERT_TRUE(first.Start({"--link", link}));
  SimLauncher second;
  EXPECT_EQ(second.Run({"--link", link}), 2);
  EXPECT_NE(second.err().find("in use"), std::string::npos) << second.err();
  EXPECT_NE(second.err().find("vx340-sim (pid"), std::string::npos) << second.err();
  char target[PATH_MAX] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), first.pty()) << "the link still leads to the first simulator";
  {
    PosixSerialLine line;
    ASSERT_TRUE(line.OpenDevice(link, 9600, 0).ok);
    EXPECT_EQ(Transact(line, ReadRequest(1, 0, 1)).answer.size(), 7u);
  }
  EXPECT_EQ(first.Stop(SIGTERM), 0);

  // A link left behind by a simulator that is gone is replaced.
  ASSERT_EQ(::symlink("/dev/pts/999999", link.c_str()), 0);
  SimLauncher third;
  ASSERT_TRUE(third.Start({"--link", link}));
  // readlink writes no terminator: the first, longer name may still be there.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(length)), third.pty());
  EXPECT_EQ(third.Stop(SIGTERM), 0);
}

TEST(SimProgram, OverlongFramesAndFloodsAreNoise) {
  Sim sim({});
  ASSERT_TRUE(sim.ok());
  // 300 bytes that start like a read and end in a good CRC: no module
  // answers a frame longer than 256 bytes.
  Bytes longRead = ReadRequest(1, 0, 1);
  // Cuts the CRC off the 8-byte request; 292 filler bytes and a new CRC then bring it to 300. With
  // a good CRC, only the length can be the reason for silence.
  longRead.resize(6);
  longRead.resize(298, 0x55);
  AppendCrc(longRead);
  ASSERT_EQ(longRead.size(), 300u);
  // Silence is the expected result, so the wait is cut to 400 ms.
  EXPECT_EQ(Transact(sim.line, longRead, true, 60, 400).answer.size(), 0u);
  // A flood without a pause, then a request: answered, and the simulator
  // has not grown with the flood.
  const long before = RssKb(sim.process.pid());
  const Bytes noise(4096, 0xA5);
  // 1024 blocks of 4 kB are 4096 kB, twice the growth allowed below, so a simulator that kept the
  // noise would fail the check.
  for (int block = 0; block < 1024; ++block) {  // 4 MB
    size_t at = 0;
    while (at < noise.size()) {
      // A write may take just part of the block, and `at` moves on by that part. When nothing is
      // taken, the loop waits up to 5 s for the simulator to drain the line.
      const ssize_t n = ::write(sim.line.fd(), noise.data() + at, noise.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else {
        pollfd p{sim.line.fd(), POLLOUT, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0) << "the simulator stopped reading";
      }
    }
  }
  // At 9600 baud and 10 bits a character, 3.5 characters last about 3.6 ms, so 50 ms leaves ample
  // room. Without the pause the request would be the tail of the flood.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 3.5 characters of silence
  const Exchange x = Transact(sim.line, ReadRequest(1, 31, 18));
  EXPECT_TRUE(AcceptReadAnswer(x.answer.data(), x.answer.size(), 1)) << Hex(x.answer);
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer keeps freed memory in quarantine, so resident memory
  // says nothing there; the framer's own bounds are checked in every build.)
  EXPECT_LT(RssKb(sim.process.pid()) - before, 2048) << "kB grown by 4 MB of noise";
#endif
  EXPECT_EQ(sim.process.Stop(SIGTERM), 0);
}

TEST(SimProgram, AnswersSurviveThePurgeAfterWriting) {
  Sim sim({});
  ASSERT_TRUE(sim.ok());
  int lost = 0;
  // The purge would destroy an answer that was already there. It can't be: 8 request characters
  // and 3.5 of silence take about 12 ms at 9600 baud. Forty rounds give a rare early answer a
  // chance to show.
  for (int i = 0; i < 40; ++i) {
    const Exchange x = Transact(sim.line, ReadRequest(1, 31, 18), true, 20);
    lost += !AcceptReadAnswer(x.answer.data(), x.answer.size(), 1);
  }
  EXPECT_EQ(lost, 0);
}

struct TimingCase {
  uint32_t baud;
  int parity;
  const char* parityName;
  double minimumMs;  // 8 request characters + 3.5
};

TEST(SimProgram, AnswerNeverStartsBeforeTheWireAllows) {
  // 11.5 characters times the bits in each, divided by bits per millisecond: 11.5 * 10 / 9.6 is
  // about 12.0 ms. Even parity adds an eleventh bit and makes it 13.2 ms; at 115200 baud just 1.0
  // ms is left.
  const TimingCase cases[] = {
      {9600, 0, "none", 11.5 * 10 / 9.6},
      {9600, 2, "even", 11.5 * 11 / 9.6},
      {115200, 0, "none", 11.5 * 10 / 115.2},
  };
  for (const auto& c : cases) {
    Sim sim({"--baud", std::to_string(c.baud), "--parity", c.parityName}, c.baud, c.parity);
    ASSERT_TRUE(sim.ok());
    for (int i = 0; i < 10; ++i) {
      // No purge: at 115200 baud the answer may arrive within about a millisecond, and a late
      // purge would drop it.
      const Exchange x = Transact(sim.line, ReadRequest(1, 0, 1), false, 20);
      ASSERT_EQ(x.answer.size(), 7u) << c.baud;
      EXPECT_GE(x.firstByteMs, c.minimumMs) << c.baud << " " << c.parityName;
      // The upper bound is wide because a loaded machine may delay either process; it catches an
      // answer that hangs, not one that is slightly late.
      EXPECT_LT(x.firstByteMs, c.minimumMs + 500) << c.baud << " " << c.parityName;
    }
  }
}

TEST(SimProgram, GarbageOnTheLineDoesNotCostTheNextRequest) {
  Sim sim({});
  ASSERT_TRUE(sim.ok());
  // The last two bytes, 01 03, look like the start of a read for module 1. The real request
  // follows in the same write, so no silence separates them.
  Bytes burst{0xFF, 0x00, 0x13, 0x01, 0x03};
  const Bytes read = ReadRequest(1, 0, 16);
  burst.insert(burst.end(), read.begin(), read.end());
  Exchange x = Transact(sim.line, burst);
  EXPECT_TRUE(AcceptReadAnswer(x.answer.data(), x.answer.size(), 1)) << Hex(x.answer);
  // Garbage alone is dropped after the silence; the module stays ready.
  const Bytes junk{0x01, 0x06, 0x00};
  // The start of a write request, cut off after three bytes. Transact waits its full 1500 ms here,
  // far longer than the silence that ends a frame.
  x = Transact(sim.line, junk);
  EXPECT_TRUE(x.answer.empty()) << Hex(x.answer);
  x = Transact(sim.line, read);
  EXPECT_TRUE(AcceptReadAnswer(x.answer.data(), x.answer.size(), 1)) << Hex(x.answer);
}

TEST(SimProgram, NewCommParametersAfterTheEcho) {
  Sim sim({"--countdown", "60"});
  ASSERT_TRUE(sim.ok());
  // Register 17 holds the rate in hundreds: 1152 stands for 115200 baud. The change waits for the
  // write to register 16, which is why that write is still sent and echoed at 9600.
  EXPECT_EQ(Hex(Transact(sim.line, WriteRequest(1, 17, 1152), false).answer), Hex(WriteRequest(1, 17, 1152)));
  EXPECT_EQ(Hex(Transact(sim.line, WriteRequest(1, 16, 0x0207), false).answer), Hex(WriteRequest(1, 16, 0x0207)));
  // The old address at the old rate must now be silent; 300 ms is enough to tell.
  EXPECT_TRUE(Transact(sim.line, ReadRequest(1, 0, 1), true, 20, 300).answer.empty());
  ASSERT_TRUE(sim.line.OpenDevice(sim.process.pty(), 115200, 0).ok);
  // No purge: at 115200 baud the answer can beat a late purge.
  const Exchange x = Transact(sim.line, ReadRequest(2, 16, 2), false);
  ASSERT_TRUE(AcceptReadAnswer(x.answer.data(), x.answer.size(), 2)) << Hex(x.answer);
  EXPECT_EQ(ReadAnswerRegister(x.answer.data(), 0), 0x0207);
  EXPECT_EQ(ReadAnswerRegister(x.answer.data(), 1), 1152);
}

TEST(SimProgram, ServesARealTtyAndSetsItsLine) {
  // The test keeps both ends open: the master to talk through, the slave to look at the line
  // settings the simulator makes on the same terminal.
  int master = -1, slave = -1;
  char name[PATH_MAX] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  // In raw mode the terminal neither echoes nor translates, so binary frames pass unchanged.
  termios raw{};
  ::tcgetattr(master, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(master, TCSANOW, &raw);
  SimLauncher p;
  ASSERT_TRUE(p.Start({"--device", name, "--baud", "4800", "--parity", "odd", "--countdown", "60"}));
  EXPECT_EQ(p.firstLine(), std::string("DEVICE ") + name);
  termios tio{};
  ASSERT_EQ(::tcgetattr(slave, &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B4800));
  // (A pty keeps the rate but not the parity, so only the rate can be checked.)
  // We are the other end of the cable: talk through the master side.
  const auto transact = [&](const Bytes& request) {
    EXPECT_EQ(::write(master, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes answer;
    pollfd pf{master, POLLIN, 0};
    // The same waits as in Transact: 1500 ms for the first byte, then 60 ms of quiet ends the
    // answer.
    while (::poll(&pf, 1, answer.empty() ? 1500 : 60) > 0) {
      uint8_t buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      answer.insert(answer.end(), buf, buf + n);
    }
    return answer;
  };
  EXPECT_EQ(Hex(transact(WriteRequest(1, 16, 0x0106))), Hex(WriteRequest(1, 16, 0x0106)));  // 19200, no parity
  // The new rate is set after the echo has gone out, so reading the settings at once could still
  // find the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::tcgetattr(slave, &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
  // The high byte of 0x0106 leaves the address at 1, so the same module is asked again.
  const Bytes a = transact(ReadRequest(1, 16, 1));
  EXPECT_TRUE(AcceptReadAnswer(a.data(), a.size(), 1)) << Hex(a);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  ::close(slave);
  ::close(master);
}

// A device that has no RS-485 mode is left as it was, and served not at all.
TEST(SimProgram, RefusedRs485ModeEndsBeforeServing) {
  int master = -1, slave = -1;
  char name[PATH_MAX] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  SimLauncher p;
  EXPECT_EQ(p.Run({"--device", name, "--rs485", "rts-after-send", "--stop-bits", "2", "--baud", "19200"}), 2);
  EXPECT_EQ(p.err(), std::string("vx340-sim: RS-485 mode refused by ") + name +
                         ": Inappropriate ioctl for device (ENOTTY): USB adapters switch direction themselves; "
                         "leave --rs485 off; nothing was sent\n");
  EXPECT_EQ(p.firstLine(), "");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  ::close(slave);
  ::close(master);
}

// --- Faults on the line ---------------------------------------------------------

TEST(SimProgram, TurnaroundDelaysEachAnswer) {
  Sim sim({"--baud", "115200", "--fault", "turnaround:150"}, 115200);
  ASSERT_TRUE(sim.ok());
  // Two rounds, to show that the delay is not used up by the first answer.
  for (int i = 0; i < 2; ++i) {
    const Exchange x = Transact(sim.line, ReadRequest(1, 0, 1), false);
    ASSERT_EQ(x.answer.size(), 7u);
    EXPECT_GE(x.firstByteMs, 150.0);
  }
}

TEST(SimProgram, GapSplitsEachAnswer) {
  Sim sim({"--baud", "115200", "--fault", "gap:120"}, 115200);
  ASSERT_TRUE(sim.ok());
  const Bytes read = ReadRequest(1, 31, 18);
  // Written directly rather than through Transact, whose 60 ms of quiet would end inside the 120
  // ms gap.
  sim.line.Write(read.data(), read.size());
  uint8_t buf[256];
  // The tool's own read: 10 ms after a byte with no next byte it stops.
  const size_t first = sim.line.Read(buf, 80, StandardReadLimits(80));
  EXPECT_EQ(first, 20u);  // half of 41
  const auto t = Clock::now();
  const size_t rest = sim.line.Read(buf + first, 80, StandardReadLimits(80));
  EXPECT_EQ(rest, 21u);
  EXPECT_GE(MsSince(t), 30.0);  // 120 ms less the read's own 10 ms and a loaded machine's delays
  // Put together, the two parts pass the CRC check: the gap delays bytes but loses none.
  EXPECT_TRUE(AcceptReadAnswer(buf, first + rest, 1));
}

TEST(SimProgram, PiecesFaultDeliversEachAnswerInPiecesOf16Bytes) {
  Sim sim({"--baud", "115200", "--fault", "pieces:120"}, 115200);
  ASSERT_TRUE(sim.ok());
  const Bytes read = ReadRequest(1, 31, 18);
  sim.line.Write(read.data(), read.size());
  uint8_t buf[256];
  // The tool's own read stops 10 ms after a byte with no next byte: one
  // read per piece, 16 + 16 + 9 of the 41 bytes.
  size_t got = 0;
  for (size_t piece : {16u, 16u, 9u}) {
    const auto t = Clock::now();
    const size_t n = sim.line.Read(buf + got, 80, StandardReadLimits(80));
    EXPECT_EQ(n, piece);
    if (got > 0) { EXPECT_GE(MsSince(t), 30.0); }  // 120 ms less the read's own 10 ms and a loaded machine's delays
    got += n;
    if (n == 0) break;
  }
  EXPECT_TRUE(AcceptReadAnswer(buf, got, 1));
}

TEST(SimProgram, PaceSendsAnswerBytesAtWireSpeed) {
  Sim sim({"--pace"});
  ASSERT_TRUE(sim.ok());
  const Exchange x = Transact(sim.line, ReadRequest(1, 31, 18), true, 60);
  // 41 bytes leave 40 steps between first and last; at about 1.04 ms each they take some 41.7 ms,
  // of which the check asks for 30.
  ASSERT_EQ(x.answer.size(), 41u);
  // 40 character times after the first byte; the reading side may itself
  // see the first byte late on a loaded machine, hence the margin.
  EXPECT_GE(x.lastByteMs - x.firstByteMs, 30.0);
}

TEST(SimProgram, HangupAfterClosesTheLine) {
  Sim sim({"--fault", "hangup-after:2"});
  ASSERT_TRUE(sim.ok());
  for (int i = 0; i < 2; ++i) {
    const Exchange x = Transact(sim.line, ReadRequest(1, 0, 1));
    EXPECT_EQ(x.answer.size(), 7u) << i;
  }
  // The simulator must end by itself after the second answer; no signal is sent.
  ASSERT_TRUE(sim.process.Wait(5000));
  EXPECT_EQ(sim.process.exitCode(), 0);
  EXPECT_NE(sim.process.err().find("hangup-after"), std::string::npos);
  const Bytes read = ReadRequest(1, 0, 1);
  // Nobody is at the other end any more. The read must come back empty in good time instead of
  // hanging.
  sim.line.Write(read.data(), read.size());
  uint8_t buf[80];
  const auto t = Clock::now();
  EXPECT_EQ(sim.line.Read(buf, 80, StandardReadLimits(80)), 0u);
  EXPECT_LT(MsSince(t), 2000.0);
}

struct AnswerFaultCase {
  const char* fault;
  std::vector<int> expect;  // per request: 1 accepted, 0 nothing, -1 something not accepted
};

TEST(SimProgram, AnswerFaultsReachTheLine) {
  // For drop, badcrc and wrong-address the number is a period: drop:2 loses requests 2 and 4. In
  // exception:4 it is the code sent, so the very first answer is already affected.
  const AnswerFaultCase cases[] = {
      {"drop:2", {1, 0, 1, 0}},
      {"silent", {0, 0}},
      {"badcrc:2", {1, -1, 1, -1}},
      {"wrong-address:3", {1, 1, -1}},
      {"garbage:1", {-1, -1}},
      {"exception:4", {-1}},
  };
  for (const auto& c : cases) {
    Sim sim({"--baud", "115200", "--fault", c.fault}, 115200);
    ASSERT_TRUE(sim.ok()) << c.fault;
    for (size_t i = 0; i < c.expect.size(); ++i) {
      // No purge and wide pauses: at 115200 baud the answer may start 1 ms
      // after the request, sooner than a loaded machine gets to the purge,
      // and a sanitized build can stall the simulator mid-answer.
      const Exchange x = Transact(sim.line, ReadRequest(1, 31, 18), false, 150, c.expect[i] == 0 ? 600 : 3000);
      // Corrupted answers and exceptions both count as -1: bytes came, but the tool's check
      // refuses them.
      const int got = x.answer.empty() ? 0 : AcceptReadAnswer(x.answer.data(), x.answer.size(), 1) ? 1 : -1;
      EXPECT_EQ(got, c.expect[i]) << c.fault << ", request " << i + 1 << ": " << Hex(x.answer);
      if (std::string(c.fault) == "exception:4") {
        // 0x83 is function 3 with its top bit set, the mark of an exception; the code 4 follows.
        EXPECT_EQ(Hex(x.answer), Hex(test::WithCrc({1, 0x83, 4})));
      }
    }
  }
}

TEST(SimProgram, TraceShowsRequestsAndAnswers) {
  SimLauncher p;
  ASSERT_TRUE(p.Start({"--trace", "--fault", "drop:2"}));
  PosixSerialLine line;
  ASSERT_TRUE(line.OpenDevice(p.pty(), 9600, 0).ok);
  Transact(line, ReadRequest(1, 31, 18));
  // The second request meets drop:2 and gets no answer, so 200 ms of waiting will do.
  Transact(line, ReadRequest(1, 31, 18), true, 20, 200);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  const std::string err = p.err();
  // Start 31 is 00 1F and count 18 is 00 12; the answer announces 0x24, or 36, data bytes for
  // those 18 registers.
  EXPECT_NE(err.find(" RX 01 03 00 1F 00 12 "), std::string::npos) << err;
  EXPECT_NE(err.find(" TX 01 03 24 "), std::string::npos) << err;
  EXPECT_NE(err.find("(drop fault)"), std::string::npos) << err;
}

}  // namespace
}  // namespace vx340::sim
