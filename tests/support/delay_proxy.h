/*
 * Joins each client accepted on a loopback port to the target port through a relay thread of its
 * own. A relay stamps what it reads from either socket with the time it is due and sends it on
 * once that time has come. Destruction sets a stop flag, which the loops check between polls of at
 * most 50 ms, then joins the threads; bytes still queued are dropped.
 */
#pragma once
// A TCP proxy on 127.0.0.1 that holds every byte back for half a round trip
// in each direction, as a slow network between a client and a server does.
// The connect itself is not delayed (the proxy accepts at once), which is
// also what a VPN end point or a NAT gateway in the way looks like.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vx340::testing {

class DelayProxy {
 public:
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back, so port() is
  // valid once this returns. The halving is in whole milliseconds: 25 gives 12 each way.
  DelayProxy(uint16_t targetPort, int roundTripMs) : target_(targetPort), oneWay_(roundTripMs / 2) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~DelayProxy() {
    stop_ = true;
    // The acceptor goes first, so that relays_ cannot grow while its threads are joined.
    if (acceptor_.joinable()) acceptor_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : relays_) t.join();
    ::close(listener_);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  // One direction: what was read from `from`, written to `to` once due.
  struct Way {
    int from = -1, to = -1;
    std::deque<Chunk> queue;
    bool ended = false;  // `from` closed; `to` is shut down once the queue is out
    bool shut = false;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Loopback(target_);
      // The client is already accepted here, so a target that refuses shows up as a connection
      // that opens and then closes.
      if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      // Without this, Nagle's algorithm could hold small writes back beyond the intended delay.
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const std::lock_guard<std::mutex> lock(mutex_);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  void Relay(int client, int server) {
    Way ways[2];
    ways[0].from = client;
    ways[0].to = server;
    ways[1].from = server;
    ways[1].to = client;
    while (!stop_ && !(ways[0].shut && ways[1].shut)) {
      const Clock::time_point now = Clock::now();
      int timeout = 50;
      for (Way& w : ways) {
        // Every chunk waits equally long, so the front is always the next one due.
        while (!w.queue.empty() && w.queue.front().due <= now) {
          const std::vector<uint8_t>& b = w.queue.front().bytes;
          ::send(w.to, b.data(), b.size(), MSG_NOSIGNAL);
          w.queue.pop_front();
        }
        if (w.ended && w.queue.empty() && !w.shut) {
          ::shutdown(w.to, SHUT_WR);
          w.shut = true;
        }
        if (!w.queue.empty()) {
          // The cast truncates, so 3.7 ms left becomes 3, plus 1 is 4; without the 1, the last
          // fraction would be spent polling with timeout 0.
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(w.queue.front().due - now).count() + 1;
          timeout = std::min<int>(timeout, static_cast<int>(left));
        }
      }
      // A socket at end of stream stays readable, so POLLIN is no longer asked for once its way
      // has ended.
      pollfd p[2] = {{client, static_cast<short>(ways[0].ended ? 0 : POLLIN), 0},
                     {server, static_cast<short>(ways[1].ended ? 0 : POLLIN), 0}};
      if (::poll(p, 2, timeout) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (ways[i].ended || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(ways[i].from, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ways[i].ended = true;
          continue;
        }
        // Counted from a fresh clock reading, as `now` was taken before a poll that may have
        // waited 50 ms.
        ways[i].queue.push_back(
            Chunk{Clock::now() + std::chrono::milliseconds(oneWay_), std::vector<uint8_t>(buffer, buffer + n)});
      }
    }
    ::close(client);
    ::close(server);
  }

  uint16_t target_;
  int oneWay_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  // Guarded by mutex_; finished relays stay here until the destructor joins them.
  std::vector<std::thread> relays_;
};

}  // namespace vx340::testing
