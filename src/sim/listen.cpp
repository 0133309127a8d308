#include "sim/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "link/crc.h"
#include "link/frame.h"

namespace vx340::sim {
namespace {

// How long the gateway waits for the module before it answers for it.
constexpr int kGatewayAnswerMs = 1000;
constexpr uint8_t kGatewayNoResponse = 0x0B;  // gateway target device failed to respond

bool SendAll(int fd, const uint8_t* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
    } else if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

// Reads the module's answer on the line by its length; empty after the wait.
// `hungUp` says the line went away meanwhile (a hang-up fault), which is no
// silent module: the gateway then drops the client instead of answering.
std::vector<uint8_t> ReadRtuAnswer(int line, const std::atomic<bool>& stop, bool& hungUp) {
  hungUp = false;
  std::vector<uint8_t> answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGatewayAnswerMs);
  while (!stop.load()) {
    const size_t expected = ExpectedAnswerLength(answer.data(), answer.size());
    if (expected != 0 && answer.size() >= expected) {
      answer.resize(expected);
      return answer;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{line, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) <= 0) continue;
    uint8_t chunk[260];
    const ssize_t got = ::recv(line, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      answer.insert(answer.end(), chunk, chunk + got);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      hungUp = true;
      break;
    }
  }
  return {};
}

// The gateway: MBAP requests from the client become RTU frames on the line,
// RTU answers become MBAP answers with the request's transaction id.
void RunGateway(int client, int line, const std::atomic<bool>& stop, const std::atomic<bool>& done) {
  std::vector<uint8_t> inbox;
  while (!stop.load() && !done.load()) {
    pollfd fds[2] = {{client, POLLIN, 0}, {line, POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    if (fds[1].revents & (POLLHUP | POLLERR)) return;  // the line hung up (a fault)
    if (fds[1].revents & POLLIN) {
      uint8_t sink[256];
      if (::recv(line, sink, sizeof sink, MSG_DONTWAIT) == 0) return;  // nothing unasked goes to the client
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    uint8_t chunk[512];
    const ssize_t got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (got > 0) inbox.insert(inbox.end(), chunk, chunk + got);
    while (inbox.size() >= 7) {
      const size_t length = static_cast<size_t>(inbox[4] << 8 | inbox[5]);
      if (inbox[2] != 0 || inbox[3] != 0 || length < 2 || length > 254) return;  // not Modbus TCP
      if (inbox.size() < 6 + length) break;
      std::vector<uint8_t> header(inbox.begin(), inbox.begin() + 6);
      std::vector<uint8_t> frame(inbox.begin() + 6, inbox.begin() + 6 + static_cast<std::ptrdiff_t>(length));
      inbox.erase(inbox.begin(), inbox.begin() + 6 + static_cast<std::ptrdiff_t>(length));
      const uint16_t crc = Crc16Modbus(frame.data(), static_cast<uint16_t>(frame.size()));
      frame.push_back(static_cast<uint8_t>(crc & 0xFF));
      frame.push_back(static_cast<uint8_t>(crc >> 8));
      if (!SendAll(line, frame.data(), frame.size())) return;
      if (frame[0] == 0) continue;  // a broadcast has no answer
      bool hungUp = false;
      std::vector<uint8_t> answer = ReadRtuAnswer(line, stop, hungUp);
      if (hungUp || done.load()) return;
      std::vector<uint8_t> pdu;
      if (answer.size() >= 4 && FrameCrcMatches(answer.data(), answer.size() - 2)) {
        pdu.assign(answer.begin(), answer.end() - 2);  // unit id and PDU
      } else {
        pdu = {frame[0], static_cast<uint8_t>(frame[1] | 0x80), kGatewayNoResponse};
      }
      header[4] = static_cast<uint8_t>(pdu.size() >> 8);
      header[5] = static_cast<uint8_t>(pdu.size());
      header.insert(header.end(), pdu.begin(), pdu.end());
      if (!SendAll(client, header.data(), header.size())) return;
    }
  }
}

}  // namespace

int ListenAndServe(const PortAddress& where, Bus& bus, ServeOptions options, const std::atomic<bool>& stop,
                   const std::function<void(const std::string&)>& announce, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(where.host.c_str(), std::to_string(where.port).c_str(), &hints, &list);
  if (gai != 0) {
    error = where.host + ": " + ::gai_strerror(gai);
    return 2;
  }
  int listener = -1;
  int lastError = 0;
  for (const addrinfo* ai = list; ai != nullptr && listener < 0; ai = ai->ai_next) {
    listener = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (listener < 0) continue;
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(listener, 4) != 0) {
      lastError = errno;
      ::close(listener);
      listener = -1;
    }
  }
  ::freeaddrinfo(list);
  if (listener < 0) {
    error = NetworkPortText(where) + ": " + std::strerror(lastError);
    return 2;
  }
  PortAddress bound = where;
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
    bound.port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  announce(NetworkPortText(bound));

  // The stop signals get through only while waiting for a client.
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, nullptr, &waitMask);
  ::sigdelset(&waitMask, SIGINT);
  ::sigdelset(&waitMask, SIGTERM);
  // A socket runs at whatever the modules are set to, and follows their
  // changes as a device server's port would.
  options.realDevice = true;
  options.ptySlaveFd = -1;
  while (!stop.load()) {
    pollfd p{listener, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, nullptr, &waitMask);
    if (ready <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) continue;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (where.kind != PortKind::ModbusTcp) {
      if (Serve(client, bus, options, stop) != ServeEnd::HungUp) ::close(client);
      continue;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      ::close(client);
      continue;
    }
    std::atomic<bool> gatewayDone{false};
    std::thread gateway([&] {
      RunGateway(client, pair[0], stop, gatewayDone);
      // The line's end goes with the client, which ends the serving.
      ::shutdown(pair[0], SHUT_RDWR);
    });
    const ServeEnd end = Serve(pair[1], bus, options, stop);
    gatewayDone = true;
    if (end == ServeEnd::HungUp) ::shutdown(pair[0], SHUT_RDWR);
    gateway.join();
    if (end != ServeEnd::HungUp) ::close(pair[1]);
    ::close(pair[0]);
    ::close(client);
  }
  ::close(listener);
  return 0;
}

}  // namespace vx340::sim
