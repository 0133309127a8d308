#include "link/network_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "link/crc.h"
#include "link/frame.h"

namespace vx340 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Telnet (RFC 854) and its COM port control option (RFC 2217).
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kOptBinary = 0, kOptSga = 3, kOptComPort = 44;
constexpr uint8_t kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5;
constexpr uint8_t kServerOffset = 100;  // a server's reply to command N is N + 100

// An MBAP header: transaction id, protocol id 0, length, unit id.
constexpr size_t kMbapHeader = 7;

// Received bytes held for the reader: past this the line leaves the rest in
// the socket until the engine reads some out, so a peer that floods the line
// cannot make it hold more than this.
constexpr size_t kMaxHeldBytes = 8192;

// Waits are cut into slices this long when a stop may be asked for, so a
// stop that comes between the check and the wait is still seen soon.
constexpr int kStopSliceMs = 100;

bool StopAsked(const std::function<bool()>& stop) { return stop && stop(); }

OpenResult Failure(const std::string& where, int error, std::string reason) {
  OpenResult r;
  r.device = where;
  r.error = error;
  r.reason = std::move(reason);
  return r;
}

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Connects one address without blocking past the deadline. Returns the
// descriptor, or -1 with `error` set (ETIMEDOUT when the deadline passed).
// Returns -1 with EINTR once `stop` says so.
int ConnectOne(const addrinfo* ai, SteadyClock::time_point deadline, const std::function<bool()>& stop, int& error) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
      ::close(fd);
      return -1;
    }
    for (;;) {
      if (StopAsked(stop)) {
        error = EINTR;
        ::close(fd);
        return -1;
      }
      const int left = RemainingMs(deadline);
      const int slice = stop ? std::min(left, kStopSliceMs) : left;
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, slice);
      if (ready < 0 && errno == EINTR) continue;  // a stop is seen at the top
      if (ready == 0 && left > slice) continue;
      if (ready <= 0) {
        error = ready == 0 ? ETIMEDOUT : errno;
        ::close(fd);
        return -1;
      }
      break;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
      error = soError;
      ::close(fd);
      return -1;
    }
  }
  // Requests are small and must go out at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that vanishes without a word (cable pulled, server powered off)
  // turns into a lost port within half a minute instead of never.
  const int idle = 10, interval = 5, count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return fd;
}

std::string ConnectReason(const std::string& where, int error, int timeoutMs) {
  switch (error) {
    case ECONNREFUSED:
      return where + ": connection refused (nothing listens on that port: is the server running, is the port right?)";
    case ETIMEDOUT:
      return where + ": no answer to the connection within " + std::to_string(timeoutMs) +
             " ms (is the host on, is the address right, does a firewall drop it?)";
    case EINTR:
      return where + ": interrupted while connecting";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return where + ": " + std::strerror(error) + " (check the address and the network)";
    default:
      return where + ": " + std::strerror(error);
  }
}

}  // namespace

NetworkLine::NetworkLine(NetworkOptions options) : options_(options) {}

NetworkLine::~NetworkLine() { Close(); }

namespace {
HostLookup& Lookup() {
  static HostLookup lookup;
  return lookup;
}
}  // namespace

void SetHostLookup(HostLookup lookup) { Lookup() = std::move(lookup); }

Connection ConnectTcp(const PortAddress& target, int timeoutMs, const std::function<bool()>& stop) {
  const std::string where = NetworkPortText(target);
  Connection c;
  if (!IsNetworkKind(target.kind) || target.host.empty()) {
    c.error = EINVAL;
    c.reason = "no network address to connect to";
    return c;
  }
  if (StopAsked(stop)) {
    c.error = EINTR;
    c.reason = ConnectReason(where, EINTR, timeoutMs);
    return c;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(target.port);
  const int gai = Lookup() ? Lookup()(target.host.c_str(), service.c_str(), &hints, &list)
                           : ::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    c.error = gai == EAI_SYSTEM ? errno : EHOSTUNREACH;
    c.reason = where + ": host unknown: " + target.host + " (" + ::gai_strerror(gai) + ")";
    return c;
  }
  const auto begun = SteadyClock::now();
  const auto deadline = begun + std::chrono::milliseconds(timeoutMs);
  int error = ETIMEDOUT;
  for (const addrinfo* ai = list; ai != nullptr && c.fd < 0; ai = ai->ai_next) {
    c.fd = ConnectOne(ai, deadline, stop, error);
    if (c.fd < 0 && (error == ETIMEDOUT || error == EINTR)) break;
  }
  ::freeaddrinfo(list);
  if (c.fd < 0) {
    c.error = error;
    c.reason = ConnectReason(where, error, timeoutMs);
  } else {
    c.connectMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begun).count());
  }
  return c;
}

struct BackgroundConnect::State {
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;
  std::atomic<bool> stop{false};
  Connection result;
};

BackgroundConnect::BackgroundConnect(const PortAddress& target, int timeoutMs)
    : target_(target), state_(std::make_shared<State>()) {
  std::thread([state = state_, target, timeoutMs] {
    Connection c = ConnectTcp(target, timeoutMs, [&state] { return state->stop.load(); });
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (state->abandoned) {
      if (c.fd >= 0) ::close(c.fd);
      return;
    }
    state->result = std::move(c);
    state->done = true;
  }).detach();
}

BackgroundConnect::~BackgroundConnect() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->abandoned = true;
  state_->stop = true;
  if (state_->done && state_->result.fd >= 0) ::close(state_->result.fd);
}

bool BackgroundConnect::done() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->done;
}

Connection BackgroundConnect::Take() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  Connection c = std::move(state_->result);
  state_->result = Connection{};
  if (!state_->done) {
    c.error = EINPROGRESS;
    c.reason = NetworkPortText(target_) + ": still connecting";
  }
  return c;
}

OpenResult NetworkLine::Open(int, uint32_t baud, int parityIndex) {
  Close();
  return OpenConnected(ConnectTcp(target_, ConnectWaitMs(), options_.stopRequested), baud, parityIndex);
}

int NetworkLine::AllowanceMs() const {
  if (!options_.adaptAllowance) return std::max(0, options_.allowanceMs);
  int ms = std::max(options_.allowanceMs, kRoundTripFactor * largestRoundTripMs_);
  if (!exchangeMeasured_) ms = std::max(ms, kFirstContactMs);
  return std::clamp(ms, 0, std::max(kMaxAllowanceMs, options_.allowanceMs));
}

std::optional<int> NetworkLine::EarliestAnswerMs() const {
  // Modbus TCP has transaction ids for that.
  if (target_.kind == PortKind::ModbusTcp || smallestRoundTripMs_ < 4) return std::nullopt;
  return smallestRoundTripMs_ / 2;
}

int NetworkLine::ConnectWaitMs() const { return std::max(options_.connectTimeoutMs, AllowanceMs()); }

int NetworkLine::NegotiationWaitMs() const { return std::max(options_.negotiationMs, AllowanceMs()); }

void NetworkLine::NoteRoundTrip(int ms, bool exchange) {
  if (ms < 0) return;
  ms = std::min(ms, kMaxAllowanceMs);
  largestRoundTripMs_ = std::max(largestRoundTripMs_, ms);
  if (exchange) {
    smallestRoundTripMs_ = smallestRoundTripMs_ < 0 ? ms : std::min(smallestRoundTripMs_, ms);
    exchangeMeasured_ = true;
  }
}

void NetworkLine::OnBytesReceived() {
  if (!sentAt_) return;
  NoteRoundTrip(static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - *sentAt_).count()),
                true);
  sentAt_.reset();
}

namespace {
bool PrintableText(const std::vector<uint8_t>& b) {
  for (const uint8_t c : b) {
    if (!(c >= 0x20 && c < 0x7F) && c != '\r' && c != '\n' && c != '\t') return false;
  }
  return true;
}
}  // namespace

void NetworkLine::Recognise(const uint8_t* bytes, size_t n) {
  constexpr size_t kLooked = 96;
  if (recognised_ != Recognised::Nothing || firstBytes_.size() >= kLooked) return;
  if (n > 0) firstBytes_.insert(firstBytes_.end(), bytes, bytes + std::min(n, kLooked - firstBytes_.size()));
  const std::vector<uint8_t>& b = firstBytes_;
  // Telnet opens with IAC and a verb: a telnet or RFC 2217 port.
  if (target_.kind != PortKind::Rfc2217 && b.size() >= 2 && b[0] == kIac && b[1] >= kSb && b[1] <= kDont) {
    recognised_ = Recognised::Telnet;
    return;
  }
  // A line of text: a device server's banner (ser2net's "Port already in
  // use" before it closes), never a Modbus frame, whose function byte (3, 6,
  // 0x83, 0x86) is no printable character.
  if (b.size() >= 4 && PrintableText(b) && (b.back() == '\n' || (n == 0 && lostError_ != 0))) {
    std::string text(b.begin(), b.end());
    text = text.substr(0, text.find_first_of("\r\n"));
    banner_ = text.substr(0, 80);
    std::string lower = banner_;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    recognised_ = lower.find("in use") != std::string::npos ? Recognised::PortInUse : Recognised::Text;
    return;
  }
  if (b.size() < 8) return;
  const size_t mbapLength = static_cast<size_t>(b[4] << 8 | b[5]);
  const size_t rtuLength = ExpectedAnswerLength(b.data(), b.size());
  const bool rtu = rtuLength >= 4 && b.size() >= rtuLength &&
                   Crc16Modbus(b.data(), static_cast<uint16_t>(rtuLength - 2)) ==
                       static_cast<uint16_t>(b[rtuLength - 2] | b[rtuLength - 1] << 8);
  if (target_.kind == PortKind::RawTcp && !rtu && b[2] == 0 && b[3] == 0 && mbapLength >= 2 &&
      b.size() >= 6 + mbapLength) {
    recognised_ = Recognised::Mbap;
  } else if (target_.kind == PortKind::ModbusTcp && rtu && (b[2] != 0 || b[3] != 0)) {
    recognised_ = Recognised::Rtu;
  }
}

std::string NetworkLine::Diagnosis() const {
  const std::string host = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
  const std::string hostPort = host + ":" + std::to_string(target_.port);
  std::string why;
  switch (recognised_) {
    case Recognised::Telnet:
      why = "the server speaks Telnet: for an RFC 2217 port use rfc2217://" + hostPort;
      break;
    case Recognised::Mbap:
      why = "the server answers in Modbus TCP frames: use modbus-tcp://" + hostPort;
      break;
    case Recognised::Rtu:
      why = "the server answers with Modbus RTU frames, not Modbus TCP: use tcp://" + hostPort +
            " (rfc2217:// for an RFC 2217 port)";
      break;
    case Recognised::PortInUse:
      why = "the device server says \"" + banner_ +
            "\": another client of the device server holds its serial port; close that client or wait for it";
      break;
    case Recognised::Text:
      why = "the server sent text, not Modbus: \"" + banner_ + "\"";
      break;
    case Recognised::Nothing: break;
  }
  const auto add = [&why](const std::string& more) { why += (why.empty() ? "" : "; ") + more; };
  if (lastOtherUnit_ >= 0) {
    add("an answer for unit " + std::to_string(lastOtherUnit_) + " came, not for unit " + std::to_string(awaitedUnit_) +
        " (" + std::to_string(otherUnitAnswers_) + (otherUnitAnswers_ == 1 ? " such answer" : " such answers") +
        "); a gateway that answers as unit " + std::to_string(lastOtherUnit_) + " may want --unit-id " +
        std::to_string(lastOtherUnit_));
  }
  if (lastStaleId_ >= 0) {
    add("an answer with transaction id " + std::to_string(lastStaleId_) + " (not the request's " +
        std::to_string(lastSentId_) + ") was set aside (" + std::to_string(staleAnswers_) +
        (staleAnswers_ == 1 ? " such answer" : " such answers") + ")");
  }
  return why;
}

std::vector<std::vector<uint8_t>> NetworkLine::TakeSetAside() {
  std::vector<std::vector<uint8_t>> taken;
  taken.swap(setAside_);
  return taken;
}

OpenResult NetworkLine::OpenConnected(Connection connection, uint32_t baud, int parityIndex) {
  Close();
  const std::string where = NetworkPortText(target_);
  recognised_ = Recognised::Nothing;
  banner_.clear();
  if (connection.fd < 0) return Failure(where, connection.error, connection.reason);
  fd_ = connection.fd;
  NoteRoundTrip(connection.connectMs, false);
  if (target_.kind == PortKind::Rfc2217) {
    OpenResult r = Negotiate(baud, parityIndex);
    if (!r.ok) {
      Close();
      return r;
    }
  }
  OpenResult r;
  r.ok = true;
  r.device = where;
  return r;
}

void NetworkLine::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lostError_ = 0;
  ready_.clear();
  inbox_.clear();
  telnet_ = TelnetState::Data;
  sub_.clear();
  comPortAccepted_ = comPortRefused_ = telnetSeen_ = false;
  std::fill(std::begin(willSent_), std::end(willSent_), false);
  std::fill(std::begin(doSent_), std::end(doSent_), false);
  remote_ = {};
  awaitedId_.reset();
  requestOutstanding_ = false;
  sinceRequest_.clear();
  sentAt_.reset();
  setAside_.clear();
  firstBytes_.clear();
  lastOtherUnit_ = lastStaleId_ = -1;
}

void NetworkLine::Fail(int error) {
  if (lostError_ == 0) lostError_ = error;
  Recognise(nullptr, 0);  // a banner without a line end, then the close
}

int NetworkLine::SendAll(const uint8_t* bytes, size_t count) {
  if (fd_ < 0) return 0;
  if (lostError_ != 0) return lostError_;
  size_t done = 0;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(1000);
  while (done < count) {
    const ssize_t n = ::send(fd_, bytes + done, count - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && SteadyClock::now() < deadline) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    // A connection that takes nothing for a second is as good as gone.
    Fail(n < 0 && errno != EAGAIN ? errno : ETIMEDOUT);
    return lostError_;
  }
  return 0;
}

int NetworkLine::Write(const uint8_t* bytes, size_t count) {
  if (fd_ < 0) return 0;
  if (lostError_ != 0) return lostError_;
  std::vector<uint8_t> out;
  switch (target_.kind) {
    case PortKind::ModbusTcp: {
      // The RTU frame without its CRC; the address becomes the unit id.
      // Anything shorter than address, function and CRC is no frame.
      if (count < 4) return EINVAL;
      const uint16_t id = nextTransactionId_++;
      const size_t length = count - 2;  // unit id and PDU
      out = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length)};
      out.insert(out.end(), bytes, bytes + count - 2);
      if (options_.unitId >= 0 && options_.unitId <= 255) out[6] = static_cast<uint8_t>(options_.unitId);
      awaitedId_ = id;
      awaitedUnit_ = out[6];
      awaitedAddress_ = bytes[0];
      lastSentId_ = id;
      break;
    }
    case PortKind::Rfc2217:
      for (size_t i = 0; i < count; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == kIac) out.push_back(kIac);
      }
      break;
    default:
      out.assign(bytes, bytes + count);
      break;
  }
  requestOutstanding_ = true;
  sinceRequest_.clear();
  lastOtherUnit_ = lastStaleId_ = -1;
  sentAt_ = SteadyClock::now();
  return SendAll(out.data(), out.size());
}

void NetworkLine::Fill() {
  if (fd_ < 0 || lostError_ != 0) return;
  uint8_t chunk[4096];
  for (int round = 0; round < 16 && ready_.size() < kMaxHeldBytes; ++round) {
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      OnBytesReceived();
      // RFC 2217: the data, once Telnet is taken out (TakeRaw).
      if (target_.kind != PortKind::Rfc2217) Recognise(chunk, static_cast<size_t>(got));
      switch (target_.kind) {
        case PortKind::ModbusTcp: TakeMbap(chunk, static_cast<size_t>(got)); break;
        case PortKind::Rfc2217: TakeTelnet(chunk, static_cast<size_t>(got)); break;
        default: TakeRaw(chunk, static_cast<size_t>(got)); break;
      }
      if (static_cast<size_t>(got) < sizeof chunk) return;
      continue;
    }
    if (got == 0) {
      Fail(kLinePeerClosed);  // the server closed the connection; a reset comes as ECONNRESET
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail(errno);
    return;
  }
}

void NetworkLine::TakeRaw(const uint8_t* bytes, size_t n) {
  if (target_.kind == PortKind::Rfc2217) Recognise(bytes, n);
  ready_.insert(ready_.end(), bytes, bytes + n);
  // Only a frame's worth tells whether the answer is complete.
  if (requestOutstanding_ && sinceRequest_.size() < kMaxRtuFrameBytes) {
    sinceRequest_.insert(sinceRequest_.end(), bytes, bytes + std::min(n, kMaxRtuFrameBytes - sinceRequest_.size()));
  }
}

void NetworkLine::TakeMbap(const uint8_t* bytes, size_t n) {
  inbox_.insert(inbox_.end(), bytes, bytes + n);
  size_t at = 0;
  while (inbox_.size() - at >= kMbapHeader) {
    const uint8_t* h = inbox_.data() + at;
    const uint16_t id = static_cast<uint16_t>(h[0] << 8 | h[1]);
    const uint16_t protocol = static_cast<uint16_t>(h[2] << 8 | h[3]);
    const size_t length = static_cast<size_t>(h[4] << 8 | h[5]);
    if (protocol != 0 || length < 2 || length > kMaxRtuFrameBytes - 2) {
      // Not Modbus TCP: nothing after this can be framed again.
      Fail(EPROTO);
      inbox_.clear();
      return;
    }
    if (inbox_.size() - at < 6 + length) break;
    const uint8_t unit = h[6];
    // Unit id and PDU, and the CRC the engine checks every answer by.
    // The awaited unit answers as the module address it stands for.
    const bool ours = awaitedId_ && id == *awaitedId_ && unit == awaitedUnit_;
    std::vector<uint8_t> frame(h + 6, h + 6 + length);
    if (ours) frame[0] = awaitedAddress_;
    const uint16_t crc = Crc16Modbus(frame.data(), static_cast<uint16_t>(frame.size()));
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    if (ours) {
      ready_.insert(ready_.end(), frame.begin(), frame.end());
      awaitedId_.reset();
    } else if (awaitedId_ && id == *awaitedId_) {
      // The request's own id from another unit: the engine sees an answer
      // from that address and names it; the request's may still come.
      ++otherUnitAnswers_;
      lastOtherUnit_ = unit;
      ready_.insert(ready_.end(), frame.begin(), frame.end());
    } else {
      // A late answer to an earlier request, or not ours: reported, never
      // read as the answer in flight.
      ++staleAnswers_;
      lastStaleId_ = id;
      if (setAside_.size() < 16) setAside_.push_back(std::move(frame));
    }
    at += 6 + length;
  }
  inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(at));
}

void NetworkLine::TakeTelnet(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    switch (telnet_) {
      case TelnetState::Data:
        if (b == kIac) telnet_ = TelnetState::Iac;
        else TakeRaw(&b, 1);
        break;
      case TelnetState::Iac:
        telnetSeen_ = true;
        if (b == kIac) {
          TakeRaw(&b, 1);  // an escaped 0xFF data byte
          telnet_ = TelnetState::Data;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          telnetVerb_ = b;
          telnet_ = TelnetState::Verb;
        } else if (b == kSb) {
          sub_.clear();
          telnet_ = TelnetState::Sub;
        } else {
          telnet_ = TelnetState::Data;  // NOP, GA and the like carry nothing for us
        }
        break;
      case TelnetState::Verb:
        OnTelnetOption(telnetVerb_, b);
        telnet_ = TelnetState::Data;
        break;
      case TelnetState::Sub:
        if (b == kIac) telnet_ = TelnetState::SubIac;
        else if (sub_.size() < 64) sub_.push_back(b);
        break;
      case TelnetState::SubIac:
        if (b == kSe) {
          if (!sub_.empty() && sub_[0] == kOptComPort) OnComPortReply(sub_);
          telnet_ = TelnetState::Data;
        } else {
          if (b == kIac && sub_.size() < 64) sub_.push_back(b);
          telnet_ = TelnetState::Sub;
        }
        break;
    }
  }
}

void NetworkLine::OnTelnetOption(uint8_t verb, uint8_t option) {
  const bool wanted = option == kOptComPort || option == kOptBinary || option == kOptSga;
  uint8_t reply[3] = {kIac, 0, option};
  if (verb == kDo) {
    if (option == kOptComPort) comPortAccepted_ = true;
    // Each option is answered once, so two agreeing sides never loop.
    if (willSent_[option]) return;
    willSent_[option] = true;
    reply[1] = wanted ? kWill : kWont;
  } else if (verb == kWill) {
    if (doSent_[option]) return;
    doSent_[option] = true;
    reply[1] = wanted ? kDo : kDont;
  } else {
    if (option == kOptComPort && verb == kDont) comPortRefused_ = true;
    return;
  }
  SendAll(reply, sizeof reply);
}

void NetworkLine::OnComPortReply(const std::vector<uint8_t>& sub) {
  if (sub.size() < 3) return;
  const uint8_t code = sub[1];
  const uint8_t* v = sub.data() + 2;
  const size_t n = sub.size() - 2;
  if (code == kServerOffset + kSetBaud && n >= 4) {
    remote_.baud = static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
                   static_cast<uint32_t>(v[2]) << 8 | v[3];
  } else if (code == kServerOffset + kSetDataSize) {
    remote_.dataSize = v[0];
  } else if (code == kServerOffset + kSetParity) {
    remote_.parity = v[0];
  } else if (code == kServerOffset + kSetStopSize) {
    remote_.stopSize = v[0];
  }
}

bool NetworkLine::WaitFor(int timeoutMs, const std::function<bool()>& done) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Fill();
    if (done()) return true;
    if (lostError_ != 0 || Stopping()) return false;
    // Nothing more is taken in until the reader takes some out.
    if (ready_.size() >= kMaxHeldBytes) return false;
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, options_.stopRequested ? std::min(left, kStopSliceMs) : left);
  }
}

void NetworkLine::SendComPortSettings(uint32_t baud, int parityIndex) {
  const uint8_t parity = parityIndex == 1 ? 2 : parityIndex == 2 ? 3 : 1;
  std::vector<uint8_t> out;
  const auto command = [&out](uint8_t code, std::initializer_list<uint8_t> value) {
    out.insert(out.end(), {kIac, kSb, kOptComPort, code});
    for (const uint8_t b : value) {
      out.push_back(b);
      if (b == kIac) out.push_back(kIac);
    }
    out.insert(out.end(), {kIac, kSe});
  };
  command(kSetBaud, {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                     static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)});
  command(kSetDataSize, {8});
  command(kSetParity, {parity});
  command(kSetStopSize, {1});
  command(kSetControl, {1});  // no flow control
  SendAll(out.data(), out.size());
}

OpenResult NetworkLine::Negotiate(uint32_t baud, int parityIndex) {
  const std::string where = NetworkPortText(target_);
  const uint8_t offer[] = {kIac, kWill, kOptComPort, kIac, kWill, kOptBinary, kIac, kDo,
                           kOptBinary,  kIac, kWill, kOptSga,    kIac, kDo,   kOptSga};
  willSent_[kOptComPort] = willSent_[kOptBinary] = willSent_[kOptSga] = true;
  doSent_[kOptBinary] = doSent_[kOptSga] = true;
  SendAll(offer, sizeof offer);
  // The round trip is the offer's to its answer: a server's own offers
  // come after half of one.
  sentAt_.reset();
  const auto offered = SteadyClock::now();
  const int ms = NegotiationWaitMs();
  WaitFor(ms, [this] {
    return comPortAccepted_ || comPortRefused_ || recognised_ == Recognised::PortInUse ||
           recognised_ == Recognised::Text;
  });
  if (comPortAccepted_ || comPortRefused_) {
    NoteRoundTrip(static_cast<int>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - offered).count()),
                  true);
  }
  if (Stopping()) return Failure(where, EINTR, where + ": interrupted while negotiating");
  if (recognised_ == Recognised::PortInUse || recognised_ == Recognised::Text) {
    return Failure(where, lostError_ != 0 ? lostError_ : EPROTONOSUPPORT, where + ": " + Diagnosis());
  }
  if (lostError_ != 0) {
    return Failure(where, lostError_, where + ": " + LineLostText(lostError_) + " while negotiating");
  }
  if (comPortRefused_) {
    return Failure(where, EPROTONOSUPPORT,
                   where + ": the server refuses COM port control (RFC 2217); set it to RFC 2217 (telnet) mode, or "
                           "use tcp:// for a raw TCP port");
  }
  if (!telnetSeen_) {
    if (firstBytes_.empty()) {
      return Failure(where, EPROTONOSUPPORT,
                     where + ": no RFC 2217 negotiation within " + std::to_string(ms) +
                         " ms: the server sent nothing (a raw TCP port waits for data: use tcp://; over a slow "
                         "network raise --net-timeout-ms)");
    }
    const std::string seen = Diagnosis();
    return Failure(where, EPROTONOSUPPORT,
                   where + ": not an RFC 2217 server" + (seen.empty() ? " (for a raw TCP port use tcp://)" : ": " + seen));
  }
  // Only the rate and the parity matter enough to wait for; some servers
  // never confirm the rest (flow control on a pseudo-terminal).
  SendComPortSettings(baud, parityIndex);
  WaitFor(NegotiationWaitMs(), [this] {
    return (remote_.baud != 0 && remote_.parity != 0) || recognised_ == Recognised::PortInUse;
  });
  if (Stopping()) return Failure(where, EINTR, where + ": interrupted while setting the line");
  // A banner may follow the Telnet offers (ser2net's "Port already in use").
  if (recognised_ == Recognised::PortInUse || recognised_ == Recognised::Text) {
    return Failure(where, lostError_ != 0 ? lostError_ : EPROTONOSUPPORT, where + ": " + Diagnosis());
  }
  if (lostError_ != 0) {
    return Failure(where, lostError_, where + ": " + LineLostText(lostError_) + " while setting the line");
  }
  if (remote_.baud != 0 && remote_.baud != baud) {
    return Failure(where, EINVAL,
                   where + ": the server's port runs at " + std::to_string(remote_.baud) + " baud, not the " +
                       std::to_string(baud) + " asked for");
  }
  const int wantedParity = parityIndex == 1 ? 2 : parityIndex == 2 ? 3 : 1;
  if (remote_.parity != 0 && remote_.parity != wantedParity) {
    return Failure(where, EINVAL, where + ": the server's port refused the parity asked for");
  }
  OpenResult r;
  r.ok = true;
  r.device = where;
  return r;
}

bool NetworkLine::AnswerComplete() const {
  const size_t expected = ExpectedAnswerLength(sinceRequest_.data(), sinceRequest_.size());
  return expected != 0 && sinceRequest_.size() >= expected;
}

void NetworkLine::Purge(PurgeSide side) {
  if (side != PurgeSide::Receive || fd_ < 0) return;
  // With Modbus TCP the transaction id sorts out late answers; what the
  // engine has just read out is all there is to drop.
  if (target_.kind == PortKind::ModbusTcp) {
    ready_.clear();
    return;
  }
  Fill();
  // A raw stream has no transaction ids: an answer that is still on its way
  // after its time-out would be read as the next request's. Give it the
  // network allowance to arrive, then drop it with the rest.
  if (options_.settleLateAnswers && requestOutstanding_ && !AnswerComplete()) {
    WaitFor(AllowanceMs(), [this] { return AnswerComplete(); });
  }
  // What came meanwhile is dropped, but reported: the engine counts a late
  // answer among it.
  if (!ready_.empty() && setAside_.size() < 16) {
    const size_t kept = std::min<size_t>(ready_.size(), 256);
    setAside_.emplace_back(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  ready_.clear();
  requestOutstanding_ = false;
  sinceRequest_.clear();
}

LineRead NetworkLine::ReadAvailable(uint8_t* buffer, size_t max) {
  LineRead r;
  if (fd_ < 0 || max == 0) return r;
  if (ready_.size() < max) Fill();
  r.count = std::min(max, ready_.size());
  std::copy_n(ready_.begin(), r.count, buffer);
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(r.count));
  // What came before the connection went is handed out first.
  if (ready_.empty()) r.lostError = lostError_;
  return r;
}

void NetworkLine::WaitReadable(int timeoutMs) {
  if (fd_ < 0 || !ready_.empty() || lostError_ != 0) return;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, std::max(0, timeoutMs));  // EINTR returns early: the caller asks again
}

size_t NetworkLine::Read(uint8_t* buffer, size_t max, const ReadLimits& limits) {
  if (fd_ < 0 || max == 0) return 0;
  // The gap between bytes means nothing after a network: the answer ends by
  // its length, or at the deadline stretched by the allowance.
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(limits.totalMs + AllowanceMs());
  size_t n = 0;
  while (n < max) {
    const LineRead r = ReadAvailable(buffer + n, max - n);
    n += r.count;
    const size_t expected = ExpectedAnswerLength(buffer, n);
    if (expected != 0 && n >= expected) break;
    if (r.lostError != 0) break;
    const int left = RemainingMs(deadline);
    if (left == 0) break;
    if (r.count == 0) WaitReadable(left);
  }
  return n;
}

}  // namespace vx340
