// The remote lines against scripted TCP servers on 127.0.0.1: what goes out
// on the connection, what the engine gets back, and every way a connection
// ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "link/engine.h"
#include "link/network_line.h"
#include "link/port.h"
#include "link/port_line.h"
#include "loopback_lookup.h"
#include "modbus_frames.h"
#include "tcp_peer.h"

namespace vx340 {
namespace {

using testing::Bytes;
using testing::TcpPeer;
using SteadyClock = std::chrono::steady_clock;

// Every lookup of the suite stays on the machine; a name other than a
// number or localhost fails the run at its end.
class LookupsStayHere : public ::testing::Environment {
 public:
  void SetUp() override { SetHostLookup(testing::LoopbackLookup{}); }
  void TearDown() override {
    SetHostLookup(nullptr);
    std::vector<std::string> outside = testing::LoopbackLookup::OutsideNames();
    outside.erase(std::remove(outside.begin(), outside.end(), "no-such-host"), outside.end());
    EXPECT_TRUE(outside.empty()) << "looked up an outside name: " << outside.front();
  }
};
[[maybe_unused]] ::testing::Environment* const kLookups = ::testing::AddGlobalTestEnvironment(new LookupsStayHere);

PortAddress Address(PortKind kind, uint16_t port) {
  PortAddress a;
  a.kind = kind;
  a.host = "127.0.0.1";
  a.port = port;
  return a;
}

// An MBAP frame: id, protocol 0, length, unit and PDU.
Bytes Mbap(uint16_t id, uint8_t unit, const Bytes& pdu) {
  Bytes b{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, static_cast<uint8_t>((pdu.size() + 1) >> 8),
          static_cast<uint8_t>(pdu.size() + 1), unit};
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

// The PDU of an RTU frame (no address, no CRC).
Bytes Pdu(const Bytes& rtu) { return Bytes(rtu.begin() + 1, rtu.end() - 2); }

class RemoteLine : public ::testing::Test {
 protected:
  OpenResult Open(PortKind kind, uint16_t port, NetworkOptions options = {}, uint32_t baud = 9600, int parity = 0) {
    line_.SetOptions(options);
    line_.SetTarget(Address(kind, port));
    port_.line = &line_;
    return OpenPort(port_, 0, baud, parity);
  }
  TransactionResult Transact(const Bytes& request, int totalMs = 2000) {
    TimeoutPolicy policy = WindowPolicy(64);
    policy.totalMs = totalMs;
    return engine_.Transact(request, policy, 256);
  }

  NetworkLine line_;
  PortState port_;
  LinkEngine engine_{port_};
};

TEST_F(RemoteLine, ConnectFailuresSayWhy) {
  // A port nobody listens on: bound, then closed again.
  uint16_t freePort = 0;
  {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    freePort = ntohs(a.sin_port);
    ::close(s);
  }
  struct Case {
    PortAddress address;
    const char* says;
  } cases[] = {
      {Address(PortKind::RawTcp, freePort), "connection refused"},
      {PortAddress{PortKind::ModbusTcp, 0, {}, "no-such-host", 502}, "host unknown"},
  };
  // A name nobody knows, said so by the suite's lookup, which asks no resolver.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    line_.SetTarget(c.address);
    const OpenResult r = line_.Open(0, 9600, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find(c.says), std::string::npos) << r.reason;
    EXPECT_FALSE(line_.isOpen());
  }
}

// Resident memory of this process, in kB (VmRSS of /proc/self/status).
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Counts what observers are told of the frames set aside, up to the
// transaction's end.
struct StrayCounter : LinkObserver {
  void OnLinkEvent(const LinkEvent& e) override {
    if (e.kind == LinkEvent::Kind::Answer) ended = true;
    if (e.kind != LinkEvent::Kind::Stray || ended) return;
    if (e.bytes.empty()) {
      ++summaries;
      omittedFrames += e.omittedFrames;
      omittedBytes += e.omittedBytes;
    } else {
      ++shown;
      shownBytes += e.bytes.size();
    }
  }
  bool ended = false;
  size_t shown = 0, summaries = 0;
  uint64_t shownBytes = 0, omittedFrames = 0, omittedBytes = 0;
};

TEST_F(RemoteLine, PeerStreamingAnotherAddressForTheWholeWaitKeepsMemoryBounded) {
  // Another address's frames at full speed, until the client hangs up. The
  // client sets each aside and waits on for its own answer (which never
  // comes): all counted, a few shown, the memory no larger at the end.
  const Bytes request = testing::ReadRequest(1, 31, 2);
  const Bytes other = testing::ReadAnswer(9, {0x1234, 0x5678});
  Bytes block;
  while (block.size() < 64 * 1024) block.insert(block.end(), other.begin(), other.end());
  std::atomic<uint64_t> sent{0};
  TcpPeer peer([&](TcpPeer& p) {
    p.Receive(request.size());
    while (p.SendAll(block)) sent += block.size();
  });
  NetworkOptions options;
  options.allowanceMs = 100;
  options.adaptAllowance = false;
  ASSERT_TRUE(Open(PortKind::RawTcp, peer.port(), options).ok);
  StrayCounter strays;
  engine_.Attach(&strays);
  const long before = ResidentKb();
  TimeoutPolicy policy = ClientPolicy(9600, 0, 9, 300, 3000);
  const TransactionResult r = engine_.Transact(request, policy, 256);
  const long after = ResidentKb();
  engine_.Detach(&strays);
  ClosePort(port_);
  peer.Join();
  EXPECT_EQ(r.outcome, LinkOutcome::OtherAddress) << r.detail;
  EXPECT_GE(r.endMs - r.startMs, 3000u);
  // Far more frames than could ever be kept came.
  EXPECT_GT(r.skippedFrames, 100000u) << "sent " << sent.load() << " bytes";
  // The kept ones one by one (and what one read brought after the end),
  // the rest in one count.
  EXPECT_GE(strays.shown, Transaction::kKeptFrames);
  EXPECT_LE(strays.shown, Transaction::kKeptFrames + 64);
  EXPECT_EQ(strays.summaries, 1u);
  EXPECT_EQ(strays.omittedFrames, r.skippedFrames - Transaction::kKeptFrames);
  EXPECT_EQ(strays.omittedBytes, strays.omittedFrames * other.size());
  ASSERT_GT(before, 0);
  RecordProperty("resident_growth_kb", static_cast<int>(after - before));
  RecordProperty("skipped_frames", std::to_string(r.skippedFrames));
  EXPECT_LT(after - before, 50 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB over "
                                       << r.skippedFrames << " frames";
}

TEST_F(RemoteLine, RawAnswerSplitByTheNetworkIsTakenWhole) {
  const Bytes request = testing::ReadRequest(1, 31, 2);
  const Bytes answer = testing::ReadAnswer(1, {0x1234, 0x5678});
  TcpPeer peer([&](TcpPeer& p) {
    p.Receive(request.size());
    // A pause far longer than the serial gap between the halves.
    p.Send(Bytes(answer.begin(), answer.begin() + 4));
    TcpPeer::Pause(60);
    p.Send(Bytes(answer.begin() + 4, answer.end()));
    p.AwaitClose();
  });
  ASSERT_TRUE(Open(PortKind::RawTcp, peer.port()).ok);
  const TransactionResult r = Transact(request);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered) << r.detail;
  EXPECT_EQ(r.answer, answer);
  ClosePort(port_);
  peer.Join();
  EXPECT_EQ(peer.received, request);
}

TEST_F(RemoteLine, SilentPeerTimesOutAfterTheAllowance) {
  const Bytes request = testing::ReadRequest(1, 31, 2);
  TcpPeer peer([](TcpPeer& p) { p.AwaitClose(); });
  NetworkOptions options;
  options.allowanceMs = 150;
  ASSERT_TRUE(Open(PortKind::RawTcp, peer.port(), options).ok);
  const auto start = SteadyClock::now();
  const TransactionResult r = Transact(request, 100);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  EXPECT_EQ(r.outcome, LinkOutcome::Timeout);
  EXPECT_GE(ms, 240);  // the policy's 100 ms plus the allowance
  ClosePort(port_);
}

TEST_F(RemoteLine, ConnectionEndedMidAnswerIsALostPort) {
  const Bytes request = testing::ReadRequest(1, 31, 2);
  const Bytes answer = testing::ReadAnswer(1, {1, 2});
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    TcpPeer peer([&](TcpPeer& p) {
      p.Receive(request.size());
      p.Send(Bytes(answer.begin(), answer.begin() + 3));
      TcpPeer::Pause(30);
      if (reset) p.Reset();
      else p.CloseConnection();
    });
    ASSERT_TRUE(Open(PortKind::RawTcp, peer.port()).ok);
    const TransactionResult r = Transact(request, 2000);
    EXPECT_EQ(r.outcome, LinkOutcome::PortLost);
    // An orderly close is named a close, only a real reset a reset.
    EXPECT_EQ(r.lineError, reset ? ECONNRESET : kLinePeerClosed);
    EXPECT_EQ(LineLostText(r.lineError), reset ? "the connection was reset" : "the server closed the connection");
    EXPECT_TRUE(engine_.portLost());
    EXPECT_EQ(port_.isOpen, 0);
    engine_.ClearLost();
  }
}

TEST_F(RemoteLine, RawLateAnswerIsNotTakenForTheNextRequest) {
  const Bytes first = testing::ReadRequest(1, 31, 1);
  const Bytes second = testing::ReadRequest(1, 32, 1);
  const Bytes stale = testing::ReadAnswer(1, {0xAAAA});
  const Bytes fresh = testing::ReadAnswer(1, {0x5555});
  TcpPeer peer([&](TcpPeer& p) {
    p.Receive(first.size());
    // A second after the first request's wait (100 + 2000 ms) has ended,
    // and a second before the allowance the next request gives it ends.
    TcpPeer::Pause(3100);
    p.Send(stale);
    p.Receive(second.size());
    p.Send(fresh);
    p.AwaitClose();
  });
  NetworkOptions options;
  options.allowanceMs = 2000;
  ASSERT_TRUE(Open(PortKind::RawTcp, peer.port(), options).ok);
  EXPECT_EQ(Transact(first, 100).outcome, LinkOutcome::Timeout);
  const TransactionResult r = Transact(second, 3000);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.answer, fresh);
  // Dropped with the purge, and counted as its own request's late answer.
  EXPECT_EQ(engine_.lateAnswers(), 1u);
  ClosePort(port_);
}

// An answer later than its wait and the settle after it, arriving sooner
// after the next request than the network can bring one back (half the
// shortest round trip): set aside as the earlier request's, counted, never
// taken for the next one's.
TEST_F(RemoteLine, RawAnswerSoonerThanTheNetworkAllowsIsAnEarlierOnes) {
  const Bytes zero = testing::ReadRequest(1, 30, 1);
  const Bytes first = testing::ReadRequest(1, 31, 1);
  const Bytes second = testing::ReadRequest(1, 32, 1);
  const Bytes stale = testing::ReadAnswer(1, {0xAAAA});
  const Bytes fresh = testing::ReadAnswer(1, {0x5555});
  TcpPeer peer([&](TcpPeer& p) {
    p.Receive(zero.size());
    TcpPeer::Pause(800);  // the round trip: no answer comes sooner than 400 ms
    p.Send(testing::ReadAnswer(1, {0}));
    p.Receive(first.size());
    TcpPeer::Pause(600);  // after the first one's 200 ms wait and 100 ms settle
    p.Send(stale);
    p.Receive(second.size());
    TcpPeer::Pause(800);
    p.Send(fresh);
    p.AwaitClose();
  });
  NetworkOptions options;
  options.allowanceMs = 100;
  options.adaptAllowance = false;
  ASSERT_TRUE(Open(PortKind::RawTcp, peer.port(), options).ok);
  ASSERT_EQ(Transact(zero, 1500).outcome, LinkOutcome::Answered);
  ASSERT_EQ(line_.EarliestAnswerMs().value_or(0), line_.smallestRoundTripMs() / 2);
  EXPECT_EQ(Transact(first, 100).outcome, LinkOutcome::Timeout);
  const TransactionResult r = Transact(second, 1500);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.answer, fresh);
  EXPECT_EQ(engine_.lateAnswers(), 1u);
  ClosePort(port_);
}

// Without a value given, the allowance follows the round trips: generous
// until an exchange has been measured, then twice the longest seen. A value
// given is kept, and the connect and negotiation waits come from it.
TEST_F(RemoteLine, TheAllowanceFollowsTheRoundTrips) {
  const Bytes request = testing::ReadRequest(1, 31, 1);
  const Bytes answer = testing::ReadAnswer(1, {7});
  TcpPeer peer([&](TcpPeer& p) {
    for (int i = 0; i < 2 && p.Receive(request.size()).size() == request.size(); ++i) {
      TcpPeer::Pause(300);
      p.Send(answer);
    }
    p.AwaitClose();
  });
  ASSERT_TRUE(Open(PortKind::RawTcp, peer.port()).ok);
  EXPECT_EQ(line_.AllowanceMs(), NetworkLine::kFirstContactMs);  // a connect says nothing of the far end
  EXPECT_EQ(line_.ConnectWaitMs(), 3000);
  EXPECT_EQ(Transact(request, 100).outcome, LinkOutcome::Answered);  // 300 ms late, within the first allowance
  EXPECT_GE(line_.largestRoundTripMs(), 300);
  EXPECT_LT(line_.largestRoundTripMs(), 900);
  EXPECT_EQ(line_.AllowanceMs(), 2 * line_.largestRoundTripMs());
  EXPECT_EQ(Transact(request, 100).outcome, LinkOutcome::Answered);  // and within the one measured
  ClosePort(port_);

  struct Fixed {
    int allowance;
    int connect, negotiation;
  };
  for (const Fixed f : {Fixed{150, 3000, 500}, Fixed{5000, 5000, 5000}}) {
    NetworkOptions options;
    options.allowanceMs = f.allowance;
    options.adaptAllowance = false;
    NetworkLine line(options);
    EXPECT_EQ(line.AllowanceMs(), f.allowance);
    EXPECT_EQ(line.NetworkAllowanceMs(), f.allowance);
    EXPECT_EQ(line.ConnectWaitMs(), f.connect);
    EXPECT_EQ(line.NegotiationWaitMs(), f.negotiation);
  }
}

TEST_F(RemoteLine, ModbusTcpConvertsFramesAndDropsStaleIds) {
  const Bytes first = testing::ReadRequest(7, 31, 1);
  const Bytes second = testing::ReadRequest(7, 32, 1);
  const Bytes third = testing::WriteRequest(7, 1, 30);
  Bytes heard[3];
  TcpPeer peer([&](TcpPeer& p) {
    heard[0] = p.Receive(12);
    TcpPeer::Pause(2400);  // long after the first request's 200 ms
    heard[1] = p.Receive(12);
    // The late answer to the first request comes just before the second's,
    // and one with an id never sent.
    p.Send(Mbap(1, 7, Pdu(testing::ReadAnswer(7, {0xAAAA}))));
    p.Send(Mbap(40, 7, Pdu(testing::ReadAnswer(7, {0x9999}))));
    p.Send(Mbap(2, 7, Pdu(testing::ReadAnswer(7, {0x5555}))));
    heard[2] = p.Receive(12);
    p.Send(Mbap(3, 7, {0x86, 0x03}));  // an exception
    p.AwaitClose();
  });
  NetworkOptions options;
  options.allowanceMs = 100;
  ASSERT_TRUE(Open(PortKind::ModbusTcp, peer.port(), options).ok);
  EXPECT_EQ(Transact(first, 100).outcome, LinkOutcome::Timeout);
  const TransactionResult r = Transact(second, 4000);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  EXPECT_EQ(r.answer, testing::ReadAnswer(7, {0x5555}));  // with the CRC the line computed
  const TransactionResult e = Transact(third, 2000);
  EXPECT_EQ(e.outcome, LinkOutcome::Exception);
  EXPECT_EQ(e.exceptionCode, 3);
  ClosePort(port_);
  peer.Join();
  EXPECT_EQ(line_.staleAnswers(), 2u);
  EXPECT_EQ(engine_.lateAnswers(), 1u);  // the first request's, named late
  // Each request: a fresh id, protocol 0, length 6, the address as unit id, no CRC.
  EXPECT_EQ(heard[0], Mbap(1, 7, Pdu(first)));
  EXPECT_EQ(heard[1], Mbap(2, 7, Pdu(second)));
  EXPECT_EQ(heard[2], Mbap(3, 7, Pdu(third)));
}

TEST_F(RemoteLine, ModbusTcpRefusesWhatIsNoFrame) {
  TcpPeer peer([](TcpPeer& p) { p.AwaitClose(); });
  ASSERT_TRUE(Open(PortKind::ModbusTcp, peer.port()).ok);
  const Bytes tooShort{1, 3, 0};
  EXPECT_EQ(line_.Write(tooShort.data(), tooShort.size()), EINVAL);
  ClosePort(port_);
  peer.Join();
  EXPECT_TRUE(peer.received.empty());  // nothing went out
}

TEST_F(RemoteLine, FloodWhileSettlingIsNotHeld) {
  const Bytes request = testing::ReadRequest(1, 31, 2);
  TcpPeer peer([&](TcpPeer& p) {
    p.Receive(request.size());
    // Bytes that never make an answer of known length, far more than any
    // frame; the send blocks once the line stops taking them in.
    p.Send(Bytes(4 << 20, 0x00));
    p.AwaitClose();
  });
  NetworkOptions options;
  options.allowanceMs = 5000;
  line_.SetOptions(options);
  line_.SetTarget(Address(PortKind::RawTcp, peer.port()));
  ASSERT_TRUE(line_.Open(0, 9600, 0).ok);
  ASSERT_EQ(line_.Write(request.data(), request.size()), 0);
  line_.WaitReadable(5000);
  // The settle wait ends once the line holds all it will hold, rather than
  // taking in the flood for the whole allowance.
  const auto start = SteadyClock::now();
  line_.Purge(PurgeSide::Receive);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  EXPECT_LT(ms, 2500);
  uint8_t buffer[64];
  line_.Close();  // ends the peer's blocked send
  EXPECT_EQ(line_.ReadAvailable(buffer, sizeof buffer).count, 0u);
  peer.Join();
}

TEST_F(RemoteLine, StopEndsTheWaitsOfAnOpen) {
  // A server that accepts and then says nothing: the RFC 2217 open would
  // wait its whole negotiation time.
  TcpPeer peer([](TcpPeer& p) { p.AwaitClose(); });
  std::atomic<bool> stop{false};
  NetworkOptions options;
  options.negotiationMs = 8000;
  options.stopRequested = [&stop] { return stop.load(); };
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
  });
  const auto start = SteadyClock::now();
  const OpenResult r = Open(PortKind::Rfc2217, peer.port(), options);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  stopper.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, EINTR);
  EXPECT_NE(r.reason.find("interrupted"), std::string::npos) << r.reason;
  EXPECT_LT(ms, 4000);
  // Asked before the connection is made, the open does not connect at all.
  line_.SetTarget(Address(PortKind::RawTcp, peer.port()));
  const OpenResult again = line_.Open(0, 9600, 0);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, EINTR);
}

TEST_F(RemoteLine, ModbusTcpGarbageIsALostPort) {
  TcpPeer peer([](TcpPeer& p) {
    p.Receive(12);
    p.Send({'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'});
    p.AwaitClose();
  });
  ASSERT_TRUE(Open(PortKind::ModbusTcp, peer.port()).ok);
  const TransactionResult r = Transact(testing::ReadRequest(1, 31, 1), 2000);
  EXPECT_EQ(r.outcome, LinkOutcome::PortLost);
  ClosePort(port_);
}

// Telnet bytes.
constexpr uint8_t IAC = 255, WILL = 251, DO = 253, SB = 250, SE = 240, NOP = 241;

// The server's reply to a COM port command: code + 100 and the value.
Bytes ComReply(uint8_t code, Bytes value) {
  Bytes b{IAC, SB, 44, static_cast<uint8_t>(code + 100)};
  b.insert(b.end(), value.begin(), value.end());
  b.insert(b.end(), {IAC, SE});
  return b;
}

// The bytes after the first occurrence of `pattern` in `hay`, or empty.
bool Contains(const Bytes& hay, const Bytes& pattern) {
  return std::search(hay.begin(), hay.end(), pattern.begin(), pattern.end()) != hay.end();
}

TEST_F(RemoteLine, Rfc2217SetsThePortAndPassesDataThroughTelnet) {
  // 0xFF in a request and in an answer: a write of 0x00FF to register 0xFF.
  const Bytes request = testing::WriteRequest(1, 0xFF, 0xFF);
  TcpPeer peer([&](TcpPeer& p) {
    p.Receive(15);  // the option offers
    p.Send({IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0});
    // Settings: baud, data size, parity, stop size, control.
    p.Receive(10 + 4 * 7, 2000);
    // Rate and parity confirmed; flow control never is.
    p.Send(ComReply(1, {0, 0, 0x4B, 0}));  // 19200
    p.Send(ComReply(3, {3}));              // even
    const Bytes escaped = [&] {
      Bytes e;
      for (uint8_t b : request) {
        e.push_back(b);
        if (b == IAC) e.push_back(IAC);
      }
      return e;
    }();
    p.Receive(escaped.size());
    // The echo, with 0xFF escaped and Telnet commands in between.
    Bytes answer{IAC, NOP};
    for (uint8_t b : request) {
      answer.push_back(b);
      if (b == IAC) answer.push_back(IAC);
      if (answer.size() == 6) answer.insert(answer.end(), {IAC, SB, 44, 107, 0x30, IAC, SE});
    }
    p.Send(answer);
    p.AwaitClose();
  });
  NetworkOptions options;
  options.negotiationMs = 3000;
  const auto start = SteadyClock::now();
  ASSERT_TRUE(Open(PortKind::Rfc2217, peer.port(), options, 19200, 2).ok);
  // It went on once rate and parity were confirmed, without the control reply.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count(), 2500);
  EXPECT_EQ(line_.remoteSettings().baud, 19200u);
  const TransactionResult r = Transact(request, 2000);
  EXPECT_EQ(r.outcome, LinkOutcome::Answered) << r.detail;
  EXPECT_EQ(r.answer, request);
  ClosePort(port_);
  peer.Join();
  EXPECT_TRUE(Contains(peer.received, {IAC, WILL, 44}));
  EXPECT_TRUE(Contains(peer.received, {IAC, SB, 44, 1, 0, 0, 0x4B, 0, IAC, SE}));
  EXPECT_TRUE(Contains(peer.received, {IAC, SB, 44, 2, 8, IAC, SE}));
  EXPECT_TRUE(Contains(peer.received, {IAC, SB, 44, 3, 3, IAC, SE}));
  EXPECT_TRUE(Contains(peer.received, {IAC, SB, 44, 4, 1, IAC, SE}));
  EXPECT_TRUE(Contains(peer.received, {IAC, SB, 44, 5, 1, IAC, SE}));
  EXPECT_TRUE(Contains(peer.received, {0x01, 0x06, 0x00, IAC, IAC, 0x00, IAC, IAC}));
}

TEST_F(RemoteLine, Rfc2217RefusesAServerThatSpeaksNoTelnet) {
  TcpPeer peer([](TcpPeer& p) { p.AwaitClose(); });
  NetworkOptions options;
  options.negotiationMs = 200;
  const OpenResult r = Open(PortKind::Rfc2217, peer.port(), options);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("no RFC 2217 negotiation"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find("the server sent nothing"), std::string::npos) << r.reason;
}

// COMn pinned to a remote line by its setting reaches the network, and a
// bad address in the setting names the setting.
TEST(PortLineTest, SettingMayNameARemoteLine) {
  const Bytes request = testing::ReadRequest(1, 31, 1);
  TcpPeer peer([&](TcpPeer& p) {
    p.Receive(request.size());
    p.Send(testing::ReadAnswer(1, {42}));
    p.AwaitClose();
  });
  const std::string good = "tcp://127.0.0.1:" + std::to_string(peer.port());
  PortEnvironment env;
  env.devRoot = env.sysRoot = "/nonexistent";
  env.probeDevices = false;
  env.setting = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM1") return good;
    if (name == "VX340_COM2") return std::string("tcp://127.0.0.1:99999");
    return std::nullopt;
  };
  PortLine line(env);
  PortState port;
  port.line = &line;
  const OpenResult bad = OpenPort(port, 1, 9600, 0);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.reason.rfind("VX340_COM2=", 0), 0u) << bad.reason;
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  EXPECT_TRUE(line.NetworkAllowanceMs().has_value());
  LinkEngine engine(port);
  const TransactionResult r = engine.Transact(request, WindowPolicy(16));
  EXPECT_EQ(r.outcome, LinkOutcome::Answered);
  ClosePort(port);
}

// A window's reconnect: the connect runs on a thread while the caller goes
// on, and the open that follows takes that connection instead of making a
// second one (the peer accepts only one); a failed connect is the open's
// failure, named by the setting.
TEST(PortLineTest, PreparedOpenTakesTheConnectMadeMeanwhile) {
  const Bytes request = testing::ReadRequest(1, 31, 1);
  TcpPeer peer([&](TcpPeer& p) {
    p.Receive(request.size());
    p.Send(testing::ReadAnswer(1, {42}));
    p.AwaitClose();
  });
  PortEnvironment env;
  env.devRoot = env.sysRoot = "/nonexistent";
  env.probeDevices = false;
  env.setting = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM1") return "tcp://127.0.0.1:" + std::to_string(peer.port());
    if (name == "VX340_COM2") return std::string("tcp://127.0.0.1:1");
    return std::nullopt;
  };
  PortLine line(env);
  PortState port;
  port.line = &line;
  const auto prepare = [&line](int index) {
    line.PrepareOpen(index);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!line.OpenPrepared(index) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return line.OpenPrepared(index);
  };
  EXPECT_TRUE(line.OpenPrepared(2)) << "COM3 is no remote line: nothing to wait for";

  ASSERT_TRUE(prepare(1));
  const OpenResult refused = OpenPort(port, 1, 9600, 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.reason.rfind("VX340_COM2=", 0), 0u) << refused.reason;
  EXPECT_NE(refused.reason.find("connection refused"), std::string::npos) << refused.reason;

  EXPECT_FALSE(line.OpenPrepared(0)) << "not started yet";
  ASSERT_TRUE(prepare(0));
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  LinkEngine engine(port);
  EXPECT_EQ(engine.Transact(request, WindowPolicy(16)).outcome, LinkOutcome::Answered);
  ClosePort(port);
}

// A window stopped while its reconnect was under way lets the connection go
// at once: a device server may take only one client.
TEST(PortLineTest, CancelledPrepareLetsTheConnectionGo) {
  std::chrono::steady_clock::duration heldFor{};
  TcpPeer peer([&](TcpPeer& p) {
    const auto start = std::chrono::steady_clock::now();
    p.AwaitClose(10000);
    heldFor = std::chrono::steady_clock::now() - start;
  });
  PortEnvironment env;
  env.devRoot = env.sysRoot = "/nonexistent";
  env.probeDevices = false;
  env.setting = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM1") return "tcp://127.0.0.1:" + std::to_string(peer.port());
    return std::nullopt;
  };
  PortLine line(env);
  line.PrepareOpen(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!line.OpenPrepared(0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(line.OpenPrepared(0));
  line.CancelPrepare();
  EXPECT_FALSE(line.OpenPrepared(0)) << "nothing prepared any more";
  peer.Join();
  EXPECT_LT(heldFor, std::chrono::seconds(5)) << "the connection was still held";
}

// Giving up on a connect to a host that does not answer returns at once and
// leaves no descriptor behind once the thread has seen it.
TEST(BackgroundConnectTest, DroppedWhileConnectingReturnsAtOnce) {
  testing::UnansweringHost host;
  ASSERT_TRUE(host.ok());
  const auto fds = [] {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  };
  const size_t before = fds();
  PortAddress target;
  target.kind = PortKind::RawTcp;
  target.host = "127.0.0.1";
  target.port = host.port();
  const auto start = std::chrono::steady_clock::now();
  {
    BackgroundConnect connect(target, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(connect.done());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The thread sees the stop within its slice and closes its socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fds() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds(), before);
}

}  // namespace
}  // namespace vx340
