// Several modules and listen-only taps on one vx340-sim line, with the link
// layer's engine as the master on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "frames.h"
#include "link/engine.h"
#include "link/port.h"
#include "link/posix_serial.h"
#include "link/transaction.h"
#include "module/registers.h"
#include "sim_launcher.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::Hex;
using test::ReadRequest;
using test::WriteRequest;
using vx340::testing::SimLauncher;
using vx340::testing::TempPath;

// Everything the master wrote and read, in order.
class Recorder : public LinkObserver {
 public:
  void OnLinkEvent(const LinkEvent& e) override {
    if (e.kind == LinkEvent::Kind::Request || e.kind == LinkEvent::Kind::Answer || e.kind == LinkEvent::Kind::Stray) {
      line.insert(line.end(), e.bytes.begin(), e.bytes.end());
    }
    if (e.kind == LinkEvent::Kind::Stray) ++strays;
  }
  Bytes line;
  int strays = 0;
};

// The tool's side of the line: the engine on a PosixSerialLine.
class Master {
 public:
  explicit Master(const std::string& path) {
    line_.SetDeviceOverride(path);
    port_.line = &line_;
    engine_.Attach(&recorder);
  }
  ~Master() { engine_.Detach(&recorder); }

  bool Open(uint32_t baud, int parity) { return OpenPort(port_, 0, baud, parity).ok; }
  TransactionResult Transact(const Bytes& request, size_t answerBytes) {
    return engine_.Transact(request, ClientPolicy(port_.baud, port_.parityIndex, answerBytes), 256);
  }
  TransactionResult ReadComm(unsigned address) { return Transact(ReadRequest(address, reg::kCommWord, 1), 7); }
  int fd() const { return line_.fd(); }

  Recorder recorder;

 private:
  PosixSerialLine line_;
  PortState port_;
  LinkEngine engine_{port_};
};

// A listener on a tap: reads what arrives, and may write.
class Listener {
 public:
  explicit Listener(const std::string& path, int flags = O_RDONLY)
      : fd_(::open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Listener() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `want` bytes have come in all, or `quietMs` pass without a byte.
  const Bytes& ReadUntil(size_t want, int quietMs = 1000) {
    while (got_.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN)) break;
      uint8_t buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got_.insert(got_.end(), buf, buf + n);
    }
    return got_;
  }
  bool Write(const Bytes& b) { return ::write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
  const Bytes& got() const { return got_; }

 private:
  int fd_;
  Bytes got_;
};

// Whatever arrives on `fd` within `ms`.
Bytes Arriving(int fd, int ms) {
  Bytes b;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return b;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || !(p.revents & POLLIN)) continue;
    uint8_t buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) b.insert(b.end(), buf, buf + n);
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Module 1 at 9600 without parity (the single-module options), module 2 at
// 19200 without parity, module 3 at 9600 odd.
const std::vector<std::string> kThreeModules = {"--module", "address=2,baud=19200", "--module", "address=3,parity=odd"};

struct Settings {
  uint32_t baud;
  int parity;
  unsigned answering;  // the address whose module hears the line
};

TEST(SimBus, EachModuleAnswersOnlyItsOwnAddressAtItsOwnSettings) {
  SimLauncher sim;
  ASSERT_TRUE(sim.Start(kThreeModules)) << sim.err();
  Master master(sim.pty());
  // CommWord as each module reports it: address, baud code, odd parity 0x08.
  const uint16_t commWord[] = {0, 0x0104, 0x0206, 0x030C};
  for (const Settings s : {Settings{9600, 0, 1}, Settings{19200, 0, 2}, Settings{9600, 1, 3}}) {
    ASSERT_TRUE(master.Open(s.baud, s.parity));
    for (unsigned address = 1; address <= 3; ++address) {
      const TransactionResult r = master.ReadComm(address);
      const std::string name = std::to_string(s.baud) + "/" + std::to_string(s.parity) + " to " +
                               std::to_string(address);
      if (address != s.answering) {
        EXPECT_EQ(r.outcome, LinkOutcome::Timeout) << name << ": " << Hex(r.answer);
        continue;
      }
      ASSERT_EQ(r.outcome, LinkOutcome::Answered) << name << ": " << Hex(r.answer);
      EXPECT_EQ(ReadAnswerRegister(r.answer.data(), 0), commWord[address]) << name;
    }
  }
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimBus, AtAnotherRateAModuleHearsNoiseAndTheNextRequestAtItsRateIsServed) {
  SimLauncher sim;
  std::vector<std::string> args = kThreeModules;
  args.push_back("--trace");
  ASSERT_TRUE(sim.Start(args)) << sim.err();
  Master master(sim.pty());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(master.Open(9600, 0));
    EXPECT_EQ(master.ReadComm(2).outcome, LinkOutcome::Timeout) << round;
    // At once at the module's rate: the noise has left nothing behind.
    ASSERT_TRUE(master.Open(19200, 0));
    const TransactionResult r = master.ReadComm(2);
    EXPECT_EQ(r.outcome, LinkOutcome::Answered) << round << ": " << Hex(r.answer);
  }
  EXPECT_EQ(sim.Stop(), 0);
  const std::string trace = sim.err();
  EXPECT_EQ(Count(trace, "TX[2] "), 2u) << trace;
  EXPECT_GE(Count(trace, "RX[2] "), 4u) << trace;
  EXPECT_NE(trace.find("(noise"), std::string::npos) << trace;
  EXPECT_EQ(Count(trace, "TX["), 2u) << trace;  // nobody else answered anything
}

TEST(SimBus, AnswersOfTwoModulesTakeTurns) {
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--module", "address=2", "--trace"})) << sim.err();
  PosixSerialLine line;
  ASSERT_TRUE(line.OpenDevice(sim.pty(), 9600, 0).ok);
  // Two requests in one write: both modules answer, one after the other.
  Bytes both = ReadRequest(1, 31, 18);
  const Bytes second = ReadRequest(2, 31, 18);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(line.Write(both.data(), both.size()), 0);
  const Bytes got = Arriving(line.fd(), 600);
  ASSERT_EQ(got.size(), 82u) << Hex(got);
  EXPECT_TRUE(AcceptReadAnswer(got.data(), 41, 1)) << Hex(got);
  EXPECT_TRUE(AcceptReadAnswer(got.data() + 41, 41, 2)) << Hex(got);
  EXPECT_EQ(sim.Stop(), 0);

  // By the simulator's own clock: the second answer started no sooner than
  // the first one's 41 characters plus 3.5 had passed (at 9600 baud).
  const std::string trace = sim.err();
  const auto timeOf = [&](const std::string& tag) {
    const size_t at = trace.find(tag);
    if (at == std::string::npos || at < 15) return -1.0;
    const std::string stamp = trace.substr(at - 15, 15);  // HH:MM:SS.uuuuuu
    return std::stod(stamp.substr(0, 2)) * 3600 + std::stod(stamp.substr(3, 2)) * 60 + std::stod(stamp.substr(6));
  };
  const double first = timeOf(" TX[1] ");
  const double next = timeOf(" TX[2] ");
  ASSERT_GE(first, 0) << trace;
  ASSERT_GE(next, 0) << trace;
  EXPECT_GE((next - first) * 1000, 44.5 * 10 / 9.6 - 0.5) << trace;
}

TEST(SimBus, TapsCopyEveryByteOnTheLineBothWaysInOrder) {
  const std::string tapA = TempPath("tap-a");
  const std::string tapB = TempPath("tap-b");
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--module", "address=2", "--tap", tapA, "--tap", tapB})) << sim.err();
  EXPECT_EQ(Count(sim.out(), "TAP /dev/pts/"), 2u) << sim.out();
  Listener a(tapA);
  Listener b(tapB);
  ASSERT_TRUE(a.ok() && b.ok());
  Master master(sim.pty());
  ASSERT_TRUE(master.Open(9600, 0));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(master.Transact(ReadRequest(1, 31, 18), 41).outcome, LinkOutcome::Answered);
    EXPECT_EQ(master.Transact(ReadRequest(2, 0, 16), 37).outcome, LinkOutcome::Answered);
    // The copy is live, not gathered up for later.
    EXPECT_EQ(a.ReadUntil(master.recorder.line.size()).size(), master.recorder.line.size()) << i;
  }
  EXPECT_EQ(master.Transact(WriteRequest(2, reg::kSwitchOnMask, 1), 8).outcome, LinkOutcome::Answered);
  EXPECT_EQ(master.Transact(ReadRequest(9, 0, 1), 7).outcome, LinkOutcome::Timeout);  // a request alone
  EXPECT_EQ(master.Transact(ReadRequest(1, 0, 125), 255).outcome, LinkOutcome::Answered);
  ASSERT_EQ(master.recorder.strays, 0);
  const Bytes& line = master.recorder.line;
  EXPECT_EQ(Hex(a.ReadUntil(line.size())), Hex(line));
  EXPECT_EQ(Hex(b.ReadUntil(line.size())), Hex(line));
  EXPECT_EQ(a.ReadUntil(line.size() + 1, 200).size(), line.size());  // and nothing more
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_NE(::access(tapA.c_str(), F_OK), 0);
  EXPECT_NE(::access(tapB.c_str(), F_OK), 0);
}

TEST(SimBus, WhatIsWrittenToATapNeverReachesTheLine) {
  const std::string tap = TempPath("tap-write");
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--tap", tap, "--trace"})) << sim.err();
  Listener listener(tap, O_RDWR);
  ASSERT_TRUE(listener.ok());
  Master master(sim.pty());
  ASSERT_TRUE(master.Open(9600, 0));
  // A good request for the module, written into the tap.
  const Bytes request = ReadRequest(1, 0, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(listener.Write(request));
  EXPECT_TRUE(Arriving(master.fd(), 400).empty());  // nothing on the line, no answer
  EXPECT_TRUE(listener.ReadUntil(1, 100).empty());   // and no echo on the tap
  // The line works as before, and the tap still copies it.
  EXPECT_EQ(master.Transact(request, 7).outcome, LinkOutcome::Answered);
  EXPECT_EQ(Hex(listener.ReadUntil(15)), Hex(master.recorder.line));
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(Count(sim.err(), " RX "), 1u) << sim.err();
}

TEST(SimBus, ANewListenerGetsTheLineFromNowOnNotABacklog) {
  const std::string tap = TempPath("tap-late");
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--tap", tap})) << sim.err();
  Master master(sim.pty());
  ASSERT_TRUE(master.Open(9600, 0));
  const Bytes request = ReadRequest(1, 0, 1);
  // Traffic before anyone listens.
  EXPECT_EQ(master.Transact(request, 7).outcome, LinkOutcome::Answered);
  {
    Listener first(tap);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first.ReadUntil(1, 200).empty());
    master.recorder.line.clear();
    EXPECT_EQ(master.Transact(request, 7).outcome, LinkOutcome::Answered);
    EXPECT_EQ(Hex(first.ReadUntil(15)), Hex(master.recorder.line));
    // This one goes away with the next exchange unread.
    EXPECT_EQ(master.Transact(request, 7).outcome, LinkOutcome::Answered);
    ::usleep(50000);
  }
  EXPECT_EQ(master.Transact(request, 7).outcome, LinkOutcome::Answered);
  Listener second(tap);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.ReadUntil(1, 200).empty()) << Hex(second.got());
  master.recorder.line.clear();
  EXPECT_EQ(master.Transact(request, 7).outcome, LinkOutcome::Answered);
  EXPECT_EQ(Hex(second.ReadUntil(15)), Hex(master.recorder.line));
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace vx340::sim
