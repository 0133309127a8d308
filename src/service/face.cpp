/*
 * Serves Modbus TCP clients from a poll loop: it takes request ADUs apart, decides what each one
 * gets, and sends the answers back. AddFds names the sockets to wait on; Pump then accepts, reads,
 * writes and finally removes dropped clients. Bytes go from ReadFrom through ParseAdu to Handle,
 * where Decide picks an immediate answer or a read or write queued on the line poller. A queued
 * request is answered later, when the poller's callback calls Send with the client's id. Each
 * client's waiting count and output buffer limit how much it can have under way.
 */
#include "service/face.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "module/registers.h"

namespace vx340::service {
namespace {

// The registers the cache can answer are 31 to 48. Register r sits at index r - 31 of
// ModuleView::status, so the count must not exceed that array's 18 entries.
constexpr unsigned kStatusStart = 31;
constexpr unsigned kStatusCount = 18;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

ParsedAdu ParseAdu(const uint8_t* data, size_t size) {
  ParsedAdu p;
  // Fewer than seven bytes cannot hold the header, so the status stays NeedMore unless the
  // protocol id, complete at four bytes, already rules the data out.
  if (size < kMbapHeaderBytes) {
    // What is there already may tell garbage (a protocol id other than 0).
    if (size >= 4 && Be16(data + 2) != 0) p.status = ParsedAdu::Status::Garbage;
    return p;
  }
  const uint16_t protocol = Be16(data + 2);
  const uint16_t length = Be16(data + 4);  // unit + PDU
  if (protocol != 0 || length < 2 || length > 1 + kMaxPduBytes) {
    p.status = ParsedAdu::Status::Garbage;
    return p;
  }
  // The length field counts from the unit byte on, so the six bytes before it are added: a read
  // request with length 6 is 12 bytes in all. A length of at least 2 makes this at least 8, which
  // keeps data[7] inside the buffer.
  const size_t whole = 6 + static_cast<size_t>(length);
  if (size < whole) return p;
  p.status = ParsedAdu::Status::Request;
  p.used = whole;
  p.request.transaction = Be16(data);
  p.request.unit = data[6];
  p.request.function = data[7];
  p.request.data.assign(data + 8, data + whole);
  return p;
}

std::vector<uint8_t> AnswerAdu(uint16_t transaction, uint8_t unit, const std::vector<uint8_t>& pdu) {
  const size_t length = 1 + pdu.size();
  // The vector starts zeroed, and bytes 2 and 3 are left that way as protocol id 0. The length
  // covers the unit and the PDU: a two-byte exception PDU gives length 3 and an ADU of 9 bytes.
  std::vector<uint8_t> adu(kMbapHeaderBytes + pdu.size());
  adu[0] = static_cast<uint8_t>(transaction >> 8);
  adu[1] = static_cast<uint8_t>(transaction);
  adu[4] = static_cast<uint8_t>(length >> 8);
  adu[5] = static_cast<uint8_t>(length);
  adu[6] = unit;
  std::copy(pdu.begin(), pdu.end(), adu.begin() + kMbapHeaderBytes);
  return adu;
}

std::vector<uint8_t> ExceptionAdu(uint16_t transaction, uint8_t unit, uint8_t function, uint8_t code) {
  // The high bit marks an exception: a refused function 3 comes back as 0x83, a refused 6 as 0x86.
  return AnswerAdu(transaction, unit, {static_cast<uint8_t>(function | 0x80), code});
}

// Works on its arguments alone, without touching a socket or the line. The order of the checks
// settles which exception a request with several faults gets: function, then unit, then data size,
// then range, and the module's health last.
FaceDecision Decide(const FaceRequest& r, const FacePolicy& policy, const ModuleLookup& lookup) {
  FaceDecision d;
  const auto refuse = [&](uint8_t code) {
    d.kind = FaceDecision::Kind::Answer;
    d.answer = ExceptionAdu(r.transaction, r.unit, r.function, code);
    return d;
  };
  if (r.function != 3 && r.function != 6) return refuse(kIllegalFunction);
  if (r.function == 6 && policy.writes.empty()) return refuse(kIllegalFunction);
  // Units outside 1 to 247 are not looked up and get the same answer as a module that is not on
  // the line.
  const std::optional<ModuleView> m = (r.unit >= 1 && r.unit <= 247) ? lookup(r.unit) : std::nullopt;
  if (!m) return refuse(kGatewayPathUnavailable);
  if (r.data.size() != 4) return refuse(kIllegalDataValue);
  const unsigned first = Be16(r.data.data());
  const unsigned second = Be16(r.data.data() + 2);
  if (r.function == 3) {
    if (second < 1 || second > 125) return refuse(kIllegalDataValue);
    // The last register may be 65535: first 65535 with count 1 gives 65536 and passes, with count
    // 2 it is refused.
    if (first + second > 0x10000) return refuse(kIllegalDataAddress);
  } else if (std::find(policy.writes.begin(), policy.writes.end(), first) == policy.writes.end()) {
    return refuse(kIllegalDataAddress);
  }
  // Comes before the cache, so an offline module is not answered from a status that is still young
  // enough.
  if (m->offline) return refuse(kGatewayTargetFailed);
  // The whole range must lie in the cached window, or the request goes to the line. First 47 with
  // count 2 ends at 49 and is served from indexes 16 and 17; first 48 with count 2 ends at 50 and
  // is read from the module.
  if (r.function == 3 && policy.cache && m->haveStatus && m->ageMs <= policy.cacheAgeMs && first >= kStatusStart &&
      first + second <= kStatusStart + kStatusCount) {
    std::vector<uint8_t> pdu{3, static_cast<uint8_t>(2 * second)};
    for (unsigned i = 0; i < second; ++i) {
      const uint16_t v = m->status[first - kStatusStart + i];
      pdu.push_back(static_cast<uint8_t>(v >> 8));
      pdu.push_back(static_cast<uint8_t>(v));
    }
    d.kind = FaceDecision::Kind::Answer;
    d.fromCache = true;
    d.answer = AnswerAdu(r.transaction, r.unit, pdu);
    return d;
  }
  d.kind = r.function == 3 ? FaceDecision::Kind::Read : FaceDecision::Kind::Write;
  d.start = first;
  d.count = r.function == 3 ? second : 1;
  d.value = static_cast<uint16_t>(second);
  return d;
}

int ListenTcp(const std::string& host, uint16_t port, std::string* error, uint16_t* bound) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon marks the host as IPv6. inet_pton takes numeric addresses only, so a host name such as
  // localhost ends in the error below.
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      *error = host + " is not a numeric address";
      return -1;
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      *error = host + " is not a numeric address";
      return -1;
    }
    len = sizeof *a;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On failure the message is built before the socket is closed, because close may overwrite
  // errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    *error = host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Asks the kernel for the port in use, which differs from the requested one when port 0 let the
  // system choose.
  sockaddr_storage got{};
  socklen_t gotLen = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen);
  *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  return fd;
}

Face::Face(FaceConfig config, uint64_t cacheAgeMs, poller::LinePoller& poller, Clock clock, Log log)
    : config_(std::move(config)), poller_(poller), clock_(std::move(clock)), log_(std::move(log)) {
  // The policy is filled from config_, because the parameter has been moved from by now.
  policy_.cache = config_.cache;
  policy_.cacheAgeMs = cacheAgeMs;
  policy_.writes = config_.writes;
}

Face::~Face() {
  for (const auto& c : clients_) ::close(c->fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool Face::Listen(std::string* error) {
  listenFd_ = ListenTcp(config_.host, config_.port, error, &boundPort_);
  return listenFd_ >= 0;
}

// Pump does not get the poll results back: it tries each socket itself, which works because they
// are all non-blocking.
void Face::AddFds(std::vector<pollfd>& fds) const {
  if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
  for (const auto& c : clients_) {
    short events = 0;
    // A client with many requests waiting is not read until they are answered.
    if (c->waiting < kMaxWaitingPerClient) events |= POLLIN;
    if (!c->out.empty()) events |= POLLOUT;
    fds.push_back({c->fd, events, 0});
  }
}

void Face::Accept() {
  // Takes all pending connections, until accept4 fails because none is left.
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const uint64_t now = clock_();
    if (clients_.size() >= static_cast<size_t>(config_.maxClients)) {
      // An idle client gives way; one with anything under way never does.
      auto idlest = clients_.end();
      for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        const Client& c = **it;
        // Anything unread, unsent or waiting on the line protects a client. One last heard at 5000
        // ms can give way from 15000 ms on.
        if (c.drop || c.waiting > 0 || !c.out.empty() || !c.in.empty() || now < c.heardMs + kIdleGivesWayMs) continue;
        if (idlest == clients_.end() || c.heardMs < (*idlest)->heardMs) idlest = it;
      }
      if (idlest == clients_.end()) {
        ++counts_.refusedConnections;
        ::close(fd);
        continue;
      }
      ::close((*idlest)->fd);
      clients_.erase(idlest);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Client>();
    c->fd = fd;
    // Ids count up and are not reused, unlike descriptors, so a late answer cannot reach a newer
    // client that got the same fd.
    c->id = nextClient_++;
    c->heardMs = now;
    clients_.push_back(std::move(c));
    ++counts_.connections;
  }
}

Face::Client* Face::FindClient(uint64_t id) {
  for (const auto& c : clients_) {
    if (c->id == id) return c.get();
  }
  return nullptr;
}

// settlesWait is true for answers to requests that raised the waiting count, and false for those
// answered at once. The client may have gone while the line was busy; its answer is then
// discarded. A drop is only marked here, since callers up the stack may still hold a reference to
// the client.
void Face::Send(uint64_t clientId, std::vector<uint8_t> adu, bool settlesWait) {
  Client* c = FindClient(clientId);
  if (c == nullptr) return;
  if (settlesWait && c->waiting > 0) --c->waiting;
  if (c->out.size() + adu.size() > kMaxOutBytes) {
    // A client that does not take its answers is dropped, never waited for.
    c->drop = true;
    return;
  }
  c->out.insert(c->out.end(), adu.begin(), adu.end());
  WriteTo(*c);
}

void Face::Handle(Client& c, const FaceRequest& r) {
  ++counts_.requests;
  const uint64_t now = clock_();
  const ModuleLookup lookup = [this, now](unsigned unit) -> std::optional<ModuleView> {
    const poller::ModuleModel* m = poller_.Find(unit);
    if (m == nullptr) return std::nullopt;
    ModuleView v;
    v.offline = m->health == poller::Health::Offline;
    v.haveStatus = m->haveStatus;
    // A status stamped after now was taken counts as age 0 instead of wrapping to a huge unsigned
    // number. The subtraction needs clock_ and the poller's stamps to share one time base.
    v.ageMs = now >= m->statusAtMs ? now - m->statusAtMs : 0;
    v.status = m->statusRegisters;
    return v;
  };
  FaceDecision d = Decide(r, policy_, lookup);
  // The callbacks below may run after this request and this client are gone, so they capture
  // copies and the id, not references. The weak pointer tells them whether the Face itself still
  // exists.
  const uint64_t id = c.id;
  const uint16_t tid = r.transaction;
  const uint8_t unit = r.unit;
  const uint8_t function = r.function;
  std::weak_ptr<int> alive = alive_;
  switch (d.kind) {
    case FaceDecision::Kind::Answer:
      counts_.cacheAnswers += d.fromCache;
      // An immediate answer that is not from the cache is an exception.
      counts_.exceptions += !d.fromCache;
      Send(id, std::move(d.answer), false);
      return;
    case FaceDecision::Kind::Read: {
      ++c.waiting;
      ++counts_.lineReads;
      const uint64_t queued = poller_.ReadRegisters(unit, d.start, d.count, [this, alive, id, tid, unit](const poller::ReadResult& res) {
        if (alive.expired()) return;
        if (res.accepted) {
          std::vector<uint8_t> pdu{3, static_cast<uint8_t>(2 * res.registers.size())};
          for (uint16_t v : res.registers) {
            pdu.push_back(static_cast<uint8_t>(v >> 8));
            pdu.push_back(static_cast<uint8_t>(v));
          }
          Send(id, AnswerAdu(tid, unit, pdu), true);
        } else {
          ++counts_.exceptions;
          // The module's own exception code is passed on to the client; other failures become
          // 0x0B.
          const uint8_t code = res.outcome == LinkOutcome::Exception && res.exceptionCode != 0 ? res.exceptionCode
                                                                                               : kGatewayTargetFailed;
          Send(id, ExceptionAdu(tid, unit, 3, code), true);
        }
      });
      // An id of 0 is taken as not queued: the client is answered now and its waiting count goes
      // back down.
      if (queued == 0) Send(id, ExceptionAdu(tid, unit, function, kGatewayTargetFailed), true);
      return;
    }
    case FaceDecision::Kind::Write: {
      ++c.waiting;
      ++counts_.lineWrites;
      const uint64_t queued =
          poller_.WriteRegister(unit, d.start, d.value, [this, alive, id, tid, unit](const poller::CommandResult& res) {
            if (alive.expired()) return;
            // A confirmed write is answered in the shape of the request, with the register and
            // value taken from the poller's result.
            if (res.confirmed) {
              Send(id,
                   AnswerAdu(tid, unit,
                             {6, static_cast<uint8_t>(res.reg >> 8), static_cast<uint8_t>(res.reg),
                              static_cast<uint8_t>(res.value >> 8), static_cast<uint8_t>(res.value)}),
                   true);
            } else {
              ++counts_.exceptions;
              const uint8_t code = res.outcome == LinkOutcome::Exception && res.exceptionCode != 0
                                       ? res.exceptionCode
                                       : kGatewayTargetFailed;
              Send(id, ExceptionAdu(tid, unit, 6, code), true);
            }
          });
      if (queued == 0) Send(id, ExceptionAdu(tid, unit, function, kGatewayTargetFailed), true);
      return;
    }
  }
}

void Face::ReadFrom(Client& c) {
  uint8_t buf[1024];
  for (;;) {
    // A client at its limit stays unread, so further requests wait in the kernel's buffer until
    // answers bring the count down.
    if (c.waiting >= kMaxWaitingPerClient || c.drop) return;
    // The buffer never holds more than one whole ADU and a read's worth.
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) {
      c.drop = true;
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.drop = true;
      return;
    }
    const uint64_t now = clock_();
    c.heardMs = now;
    // Starts the clock for a request whose first bytes arrive now; a later piece of the same
    // request does not restart it.
    if (c.in.empty()) c.unfinishedSince = now;
    c.in.insert(c.in.end(), buf, buf + n);
    size_t at = 0;
    for (;;) {
      const ParsedAdu p = ParseAdu(c.in.data() + at, c.in.size() - at);
      if (p.status == ParsedAdu::Status::Garbage) {
        ++counts_.dropped;
        c.drop = true;
        return;
      }
      if (p.status == ParsedAdu::Status::NeedMore) break;
      at += p.used;
      // What follows a whole request begins a new one now.
      c.unfinishedSince = now;
      Handle(c, p.request);
      if (c.drop) return;
    }
    // Handled requests are removed in one go after the loop, which leaves at most the beginning of
    // the next one.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(at));
    if (c.in.size() > kMaxAduBytes) {
      ++counts_.dropped;
      c.drop = true;
      return;
    }
  }
}

// Sends as much as the socket takes. What is left stays in out, and AddFds then asks for POLLOUT.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
void Face::WriteTo(Client& c) {
  while (!c.out.empty() && !c.drop) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.drop = true;
      return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
}

void Face::Pump() {
  if (listenFd_ < 0) return;
  Accept();
  // Indexes, not iterators: answers from the cache are sent inside the loop.
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& c = *clients_[i];
    ReadFrom(c);
    WriteTo(c);
  }
  const uint64_t now = clock_();
  for (const auto& c : clients_) {
    // Not read while its requests wait on the line: its clock waits too.
    if (c->waiting >= kMaxWaitingPerClient) c->unfinishedSince = now;
    if (!c->drop && !c->in.empty() && now >= c->unfinishedSince + kUnfinishedRequestMs) {
      ++counts_.dropped;
      c->drop = true;
    }
  }
  // Closing waits until the loops above are done with their references. The index stays put after
  // an erase, because the next client has moved into that place.
  for (size_t i = 0; i < clients_.size();) {
    if (clients_[i]->drop) {
      ::close(clients_[i]->fd);
      clients_.erase(clients_.begin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace vx340::service
