#pragma once
// Prometheus metrics of the service: a small HTTP responder served from the
// daemon's poll loop (one thread: the poller's snapshot is read where it is
// kept, never from another thread), and the text exposition of what the
// pollers already know. A scrape never puts a frame on the line.
#include <poll.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "poller/line_poller.h"

namespace vx340::service {

struct FaceCounts;

// What the daemon counts per line from the poller's samples.
struct LineCounters {
  static constexpr std::array<double, 10> kLatencyBucketsMs{5, 10, 20, 30, 50, 75, 100, 200, 350, 1000};
  std::map<std::string, uint64_t> byOutcome;  // status polls by outcome name
  std::array<uint64_t, kLatencyBucketsMs.size()> latencyBuckets{};  // not cumulative
  uint64_t latencyCount = 0;
  double latencySumMs = 0;
  double busyUs = 0;  // wire time of the status polls that went out
  void OnSample(const poller::SampleEvent& e, uint32_t statusPollUs);
};

struct LineMetricsView {
  std::string name;
  bool open = false;
  const poller::LinePoller* poller = nullptr;
  const LineCounters* counters = nullptr;
  const FaceCounts* face = nullptr;  // the face on this line, if any
  uint64_t nowMs = 0;                // engine clock
};

// The exposition text (text/plain; version=0.0.4).
std::string RenderMetrics(const std::vector<LineMetricsView>& lines);

class MetricsServer {
 public:
  MetricsServer(std::string host, uint16_t port, std::function<std::string()> render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  bool Listen(std::string* error);
  uint16_t port() const { return boundPort_; }
  void AddFds(std::vector<pollfd>& fds) const;
  void Pump();
  uint64_t scrapes() const { return scrapes_; }

  static constexpr size_t kMaxClients = 16;
  static constexpr size_t kMaxRequestBytes = 8192;

 private:
  struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    bool answered = false;
    bool drop = false;
    uint64_t since = 0;  // accepted, monotonic ms: an idle one is closed after kIdleMs
  };
  static constexpr uint64_t kIdleMs = 5000;
  void Answer(Client& c);

  std::string host_;
  uint16_t port_;
  std::function<std::string()> render_;
  int listenFd_ = -1;
  uint16_t boundPort_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  uint64_t scrapes_ = 0;
};

}  // namespace vx340::service
