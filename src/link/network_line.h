#pragma once
// Remote lines: the RS-485 line at the far end of a TCP connection. A serial
// device server or ser2net in raw mode passes RTU frames through as they
// are; with RFC 2217 the connection is Telnet and we set the remote port's
// rate and parity ourselves; a Modbus TCP gateway takes MBAP frames, which
// are converted here, at the line, so the engine and everything above it
// still see RTU frames.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/port_name.h"
#include "link/serial_line.h"

struct addrinfo;

namespace vx340 {

struct NetworkOptions {
  // The least the connect waits; it waits the allowance when that is longer.
  int connectTimeoutMs = 3000;
  // Added to every answer's wait: the network's round trip and the device
  // server's own buffering. With adaptAllowance (the default, no
  // --net-timeout-ms) it is the floor of an allowance that follows the
  // round trips measured: see NetworkLine::AllowanceMs().
  int allowanceMs = 200;
  bool adaptAllowance = true;
  // The least each RFC 2217 reply is waited for; the allowance when longer.
  int negotiationMs = 500;
  // Raw streams: before the next request, give an answer still on its way
  // after its time-out the allowance to arrive, so it is dropped rather than
  // read as the next answer. That wait blocks; a window's event loop must
  // not, and its poll cycle refuses answers of another length anyway.
  bool settleLateAnswers = true;
  // Modbus TCP: the unit id to send instead of the module address, for a
  // gateway that addresses its serial side as unit 255 or 0 (0 to 255; -1:
  // the address). Its answers reach the engine from the module address.
  int unitId = -1;
  // Asked while connecting and waiting: once it says stop (Ctrl-C), the
  // wait gives up at once rather than at its deadline.
  std::function<bool()> stopRequested;
};

// What the RFC 2217 server confirmed (0: no reply came).
struct RemoteComSettings {
  uint32_t baud = 0;
  int dataSize = 0;
  int parity = 0;  // RFC 2217 codes: 1 none, 2 odd, 3 even
  int stopSize = 0;
};

// A TCP connection made without a line: resolving and connecting need no
// line state, so they can run on another thread.
struct Connection {
  int fd = -1;      // connected, non-blocking; -1 on failure
  int error = 0;    // errno of the failure
  std::string reason;
  int connectMs = -1;  // how long the TCP handshake took
};
Connection ConnectTcp(const PortAddress& target, int timeoutMs, const std::function<bool()>& stop);

// How host names are looked up, in getaddrinfo's shape; what it returns on
// success is freed with freeaddrinfo. Empty: getaddrinfo. Tests put in one
// that answers for the names they use, so no query leaves the machine.
using HostLookup =
    std::function<int(const char* host, const char* service, const ::addrinfo* hints, ::addrinfo** result)>;
void SetHostLookup(HostLookup lookup);

// ConnectTcp on a thread of its own, so a window's timer can start a
// reconnect and look back later instead of waiting for a host that does not
// answer. Dropping it before it is taken abandons the connect: the thread
// closes what it made and ends by itself.
class BackgroundConnect {
 public:
  BackgroundConnect(const PortAddress& target, int timeoutMs);
  ~BackgroundConnect();
  BackgroundConnect(const BackgroundConnect&) = delete;
  BackgroundConnect& operator=(const BackgroundConnect&) = delete;

  const PortAddress& target() const { return target_; }
  bool done() const;
  // The result once done(); the descriptor then belongs to the caller.
  Connection Take();

 private:
  struct State;
  PortAddress target_;
  std::shared_ptr<State> state_;
};

class NetworkLine : public SerialLine {
 public:
  explicit NetworkLine(NetworkOptions options = {});
  ~NetworkLine() override;
  NetworkLine(const NetworkLine&) = delete;
  NetworkLine& operator=(const NetworkLine&) = delete;

  // Where Open() connects to.
  void SetTarget(const PortAddress& address) { target_ = address; }
  const PortAddress& target() const { return target_; }
  const NetworkOptions& options() const { return options_; }
  void SetOptions(const NetworkOptions& options) { options_ = options; }

  // Connects to the target (the port number is not used).
  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override;
  // Takes a connection already made to the target (BackgroundConnect) and
  // does the rest of an open: the RFC 2217 negotiation, where there is one.
  OpenResult OpenConnected(Connection connection, uint32_t baud, int parityIndex);
  void Close() override;
  int Write(const uint8_t* bytes, size_t count) override;
  void Purge(PurgeSide side) override;
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) override;
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override;
  void WaitReadable(int timeoutMs) override;
  int PollFd() const override { return fd_; }
  std::optional<int> NetworkAllowanceMs() const override { return AllowanceMs(); }
  std::vector<std::vector<uint8_t>> TakeSetAside() override;
  std::string Diagnosis() const override;
  std::optional<int> EarliestAnswerMs() const override;

  // The allowance every wait on the line comes from. Set by the user
  // (adaptAllowance false): allowanceMs. Otherwise the larger of
  // allowanceMs and kRoundTripFactor times the largest round trip measured
  // (the TCP connect, each RFC 2217 reply, each answer's first byte after
  // its request); until an exchange of data has been measured at least
  // kFirstContactMs, since a connect is answered by whatever ends TCP
  // nearest (a proxy, a VPN's end, the device server's own stack), not by
  // the serial port behind it.
  int AllowanceMs() const;
  static constexpr int kRoundTripFactor = 2;
  static constexpr int kFirstContactMs = 2000;
  static constexpr int kMaxAllowanceMs = 30000;
  // The connect's wait and each RFC 2217 reply's: the allowance, at least
  // connectTimeoutMs and negotiationMs.
  int ConnectWaitMs() const;
  int NegotiationWaitMs() const;
  // Round trips measured since the line was made (-1: none).
  int largestRoundTripMs() const { return largestRoundTripMs_; }
  int smallestRoundTripMs() const { return smallestRoundTripMs_; }

  bool isOpen() const { return fd_ >= 0; }
  const RemoteComSettings& remoteSettings() const { return remote_; }
  // Modbus TCP answers dropped because their transaction id was not the one
  // of the request in flight (late answers to earlier requests).
  uint64_t staleAnswers() const { return staleAnswers_; }
  // Modbus TCP answers for another unit id than the request's (passed on
  // as answers from that address, so the engine names them).
  uint64_t otherUnitAnswers() const { return otherUnitAnswers_; }

  // What the far end turned out to be, where its bytes tell.
  enum class Recognised : uint8_t {
    Nothing,
    Telnet,      // IAC negotiation on a line that is not RFC 2217
    Mbap,        // Modbus TCP frames on a raw line
    Rtu,         // RTU frames on a Modbus TCP line
    PortInUse,   // a device server's banner: another client holds the port
    Text,        // some other line of text (a banner), then maybe a close
  };
  Recognised recognised() const { return recognised_; }
  const std::string& bannerText() const { return banner_; }

 private:
  void Fill();
  void TakeRaw(const uint8_t* bytes, size_t n);
  void TakeTelnet(const uint8_t* bytes, size_t n);
  void TakeMbap(const uint8_t* bytes, size_t n);
  void OnTelnetOption(uint8_t verb, uint8_t option);
  void OnComPortReply(const std::vector<uint8_t>& sub);
  int SendAll(const uint8_t* bytes, size_t count);
  bool WaitFor(int timeoutMs, const std::function<bool()>& done);
  OpenResult Negotiate(uint32_t baud, int parityIndex);
  void SendComPortSettings(uint32_t baud, int parityIndex);
  bool AnswerComplete() const;
  bool Stopping() const { return options_.stopRequested && options_.stopRequested(); }
  void Fail(int error);
  void Recognise(const uint8_t* bytes, size_t n);
  void NoteRoundTrip(int ms, bool exchange);
  void OnBytesReceived();

  NetworkOptions options_;
  PortAddress target_;
  int fd_ = -1;
  int lostError_ = 0;
  std::vector<uint8_t> ready_;   // RTU bytes for the reader (a few kB at most)
  std::vector<uint8_t> inbox_;   // MBAP bytes not yet a whole frame
  // Telnet receive state.
  enum class TelnetState : uint8_t { Data, Iac, Verb, Sub, SubIac };
  TelnetState telnet_ = TelnetState::Data;
  uint8_t telnetVerb_ = 0;
  std::vector<uint8_t> sub_;
  bool comPortAccepted_ = false;
  bool comPortRefused_ = false;
  bool telnetSeen_ = false;
  bool willSent_[256] = {};  // our WILL or WONT for each option, sent once
  bool doSent_[256] = {};    // our DO or DONT
  RemoteComSettings remote_;
  // Modbus TCP.
  uint16_t nextTransactionId_ = 1;
  std::optional<uint16_t> awaitedId_;
  uint8_t awaitedUnit_ = 0;
  uint8_t awaitedAddress_ = 0;
  uint64_t staleAnswers_ = 0;
  // Raw and RFC 2217: the answer bytes since the last request, to tell a
  // complete answer from one that may still be under way.
  bool requestOutstanding_ = false;
  std::vector<uint8_t> sinceRequest_;
  // Round trips.
  std::optional<std::chrono::steady_clock::time_point> sentAt_;  // the last request or offer, until bytes came
  int largestRoundTripMs_ = -1;
  int smallestRoundTripMs_ = -1;
  bool exchangeMeasured_ = false;
  // Answers held back from the reader, and what the far end looks like.
  std::vector<std::vector<uint8_t>> setAside_;
  uint64_t otherUnitAnswers_ = 0;
  int lastOtherUnit_ = -1;
  int lastStaleId_ = -1;
  uint16_t lastSentId_ = 0;
  std::vector<uint8_t> firstBytes_;  // the first bytes since the connect, to recognise the far end by
  Recognised recognised_ = Recognised::Nothing;
  std::string banner_;
};

}  // namespace vx340
