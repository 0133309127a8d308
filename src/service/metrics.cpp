/*
 * Turns what the pollers and the per-line counters know into Prometheus text, and serves it over a
 * small non-blocking HTTP responder. LineCounters gathers outcomes, latency and wire time as
 * samples arrive; RenderMetrics reads those counters together with each poller's snapshot and
 * writes one metric after another. MetricsServer accepts clients, collects a request, calls the
 * render function given at construction, and sends the answer in as many pieces as the socket
 * takes. The loop has to call Listen first, then AddFds before each poll and Pump after it; a
 * client's state between rounds is kept in its Client record.
 */
#include "service/metrics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "service/face.h"

namespace vx340::service {
namespace {

// Address 0 stands for "no address", so line metrics get {line="a"} and module metrics
// {line="a",address="5"}. Callers that need one more label insert it just before the closing
// brace, so the brace has to stay the last character.
std::string Labels(const std::string& line, unsigned address = 0) {
  std::string s = "{line=\"" + line + "\"";
  if (address != 0) s += ",address=\"" + std::to_string(address) + "\"";
  return s + "}";
}

// Six significant digits, for values that are doubles. Integer counters are streamed directly
// instead, so that they keep all their digits.
std::string Num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

struct Writer {
  std::ostringstream out;
  // The format wants HELP and TYPE once per metric, ahead of its samples, and the samples of one
  // metric in one group. That is why the rendering loops over metrics outside and lines inside.
  void Head(const char* name, const char* type, const char* help) {
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  }
};

// The steady clock does not jump when the wall clock is set, so a client's age cannot leap or go
// negative.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Each latency goes into the first bucket whose bound is not below it: 42 ms counts in the 50 ms
// bucket, exactly 10 ms in the 10 ms one. A latency over 1000 ms fits no bucket and shows only in
// latencyCount, which later becomes the +Inf row. RenderMetrics adds the buckets up.
void LineCounters::OnSample(const poller::SampleEvent& e, uint32_t statusPollUs) {
  ++byOutcome[e.outcomeName];
  // These two outcomes add no wire time; a timeout does, because its request was sent.
  if (e.outcome != LinkOutcome::Cancelled && e.outcome != LinkOutcome::PortLost) busyUs += statusPollUs;
  if (e.latencyMs >= 0 && e.fresh) {
    ++latencyCount;
    latencySumMs += e.latencyMs;
    for (size_t i = 0; i < kLatencyBucketsMs.size(); ++i) {
      if (e.latencyMs <= kLatencyBucketsMs[i]) {
        ++latencyBuckets[i];
        break;
      }
    }
  }
}

// Every view must have poller and counters set, since both are used unchecked; only face may be
// null.
std::string RenderMetrics(const std::vector<LineMetricsView>& lines) {
  Writer w;
  // One metric with a row per module. The rows function writes the metric's name itself, so that
  // name must be the same as the one passed to Head.
  struct PerModule {
    const char* name;
    const char* type;
    const char* help;
    std::function<void(std::ostringstream&, const std::string&, const poller::ModuleModel&, uint64_t)> rows;
  };
  const std::vector<PerModule> perModule = {
      {"vx340_module_up", "gauge", "1 while the module answers: not offline and its last read answered",
       [](std::ostringstream& o, const std::string& l, const poller::ModuleModel& m, uint64_t) {
         // A module that never answered is down even if its health is not Offline yet. Outcomes
         // other than a timeout or a lost port leave it up, because something did come back.
         const bool up = m.health != poller::Health::Offline && m.lastAnswerMs.has_value() &&
                         m.lastOutcome != LinkOutcome::Timeout && m.lastOutcome != LinkOutcome::PortLost;
         o << "vx340_module_up" << Labels(l, m.address) << " " << (up ? 1 : 0) << "\n";
       }},
      {"vx340_module_channel_amperes", "gauge", "Channel current of the last status answer (the module counts microamperes)",
       [](std::ostringstream& o, const std::string& l, const poller::ModuleModel& m, uint64_t) {
         // Without a status there is no row at all, so a scrape does not mistake an unread module
         // for one that measures zero.
         if (!m.haveStatus) return;
         for (size_t i = 0; i < m.status.channels.size(); ++i) {
           std::string lab = Labels(l, m.address);
           // Channels are labelled from 1, so index 0 becomes channel="1". A reading of 12500
           // microamperes is written as 0.0125.
           lab.insert(lab.size() - 1, ",channel=\"" + std::to_string(i + 1) + "\"");
           o << "vx340_module_channel_amperes" << lab << " " << Num(m.status.channels[i] / 1e6) << "\n";
         }
       }},
      {"vx340_module_count_reading", "gauge", "The module's count (register 48) of the last status answer",
       [](std::ostringstream& o, const std::string& l, const poller::ModuleModel& m, uint64_t) {
         if (m.haveStatus) o << "vx340_module_count_reading" << Labels(l, m.address) << " " << m.status.counter << "\n";
       }},
      {"vx340_module_relay", "gauge", "Relay state of the last status answer (1 on)",
       [](std::ostringstream& o, const std::string& l, const poller::ModuleModel& m, uint64_t) {
         if (!m.haveStatus) return;
         for (int k = 1; k <= 4; ++k) {
           std::string lab = Labels(l, m.address);
           lab.insert(lab.size() - 1, ",relay=\"" + std::to_string(k) + "\"");
           o << "vx340_module_relay" << lab << " " << (m.status.relay(k) ? 1 : 0) << "\n";
         }
       }},
      {"vx340_module_answer_age_seconds", "gauge", "Time since the module's last accepted answer",
       [](std::ostringstream& o, const std::string& l, const poller::ModuleModel& m, uint64_t now) {
         if (m.lastAnswerMs) {
           // The min keeps the unsigned subtraction from wrapping: with now at 4990 and an answer
           // at 5000 the age is 0, not a huge number. It needs nowMs and lastAnswerMs on the same
           // clock.
           o << "vx340_module_answer_age_seconds" << Labels(l, m.address) << " "
             << Num(static_cast<double>(now - std::min(now, *m.lastAnswerMs)) / 1000.0) << "\n";
         }
       }},
      {"vx340_module_requests_total", "counter", "Reads sent to the module by the poller",
       [](std::ostringstream& o, const std::string& l, const poller::ModuleModel& m, uint64_t) {
         o << "vx340_module_requests_total" << Labels(l, m.address) << " " << m.requests << "\n";
       }},
  };
  for (const PerModule& p : perModule) {
    w.Head(p.name, p.type, p.help);
    for (const LineMetricsView& v : lines) {
      for (const poller::ModuleModel& m : v.poller->Snapshot()) p.rows(w.out, v.name, m, v.nowMs);
    }
  }
  w.Head("vx340_line_open", "gauge", "1 while the line's port is open");
  for (const LineMetricsView& v : lines) w.out << "vx340_line_open" << Labels(v.name) << " " << (v.open ? 1 : 0) << "\n";
  w.Head("vx340_line_requests_total", "counter", "Status polls of the line by outcome");
  for (const LineMetricsView& v : lines) {
    // An outcome gets a row only once it has been counted, so a new line starts with none.
    for (const auto& [outcome, n] : v.counters->byOutcome) {
      std::string lab = Labels(v.name);
      lab.insert(lab.size() - 1, ",outcome=\"" + outcome + "\"");
      w.out << "vx340_line_requests_total" << lab << " " << n << "\n";
    }
  }
  w.Head("vx340_line_latency_seconds", "histogram", "Request written to the first answer byte, accepted status polls");
  for (const LineMetricsView& v : lines) {
    // Prometheus buckets are cumulative while the stored ones are not. With latencies of 8, 42 and
    // 1200 ms the rows read 0 at 0.005, 1 from 0.01 to 0.03, 2 from 0.05 to 1, and 3 at +Inf, with
    // a sum of 1.25 seconds.
    uint64_t cumulative = 0;
    const LineCounters& c = *v.counters;
    for (size_t i = 0; i < c.latencyBuckets.size(); ++i) {
      cumulative += c.latencyBuckets[i];
      w.out << "vx340_line_latency_seconds_bucket{line=\"" << v.name << "\",le=\""
            << Num(LineCounters::kLatencyBucketsMs[i] / 1000.0) << "\"} " << cumulative << "\n";
    }
    w.out << "vx340_line_latency_seconds_bucket{line=\"" << v.name << "\",le=\"+Inf\"} " << c.latencyCount << "\n";
    w.out << "vx340_line_latency_seconds_sum" << Labels(v.name) << " " << Num(c.latencySumMs / 1000.0) << "\n";
    w.out << "vx340_line_latency_seconds_count" << Labels(v.name) << " " << c.latencyCount << "\n";
  }
  w.Head("vx340_line_cycle_seconds", "gauge", "The last polling cycle, start to start");
  for (const LineMetricsView& v : lines) {
    w.out << "vx340_line_cycle_seconds" << Labels(v.name) << " "
          << Num(static_cast<double>(v.poller->cycles().lastMs) / 1000.0) << "\n";
  }
  w.Head("vx340_line_budget_seconds", "gauge", "The shortest cycle the line's rate allows for its modules");
  for (const LineMetricsView& v : lines) {
    w.out << "vx340_line_budget_seconds" << Labels(v.name) << " "
          << Num(static_cast<double>(v.poller->budget().cycleUs) / 1e6) << "\n";
  }
  w.Head("vx340_line_busy_seconds_total", "counter",
         "Wire time of the status polls sent; its rate is the share of the line they use");
  for (const LineMetricsView& v : lines) {
    w.out << "vx340_line_busy_seconds_total" << Labels(v.name) << " " << Num(v.counters->busyUs / 1e6) << "\n";
  }
  w.Head("vx340_line_utilisation_ratio", "gauge", "Share of the last cycle the status polls keep the wire busy");
  for (const LineMetricsView& v : lines) {
    const uint64_t last = v.poller->cycles().lastMs;
    // Both sides are brought to milliseconds: a budget of 180000 us against a last cycle of 600 ms
    // gives 0.3. Before the first complete cycle lastMs is 0, and the ratio is 0 instead of a
    // division by zero.
    const double ratio = last > 0 ? static_cast<double>(v.poller->budget().cycleUs) / 1000.0 / static_cast<double>(last) : 0;
    // The budget is calculated and the cycle measured, so the quotient can come out slightly above
    // 1; it is capped there.
    w.out << "vx340_line_utilisation_ratio" << Labels(v.name) << " " << Num(std::min(1.0, ratio)) << "\n";
  }
  w.Head("vx340_face_requests_total", "counter", "Modbus TCP requests of the face by how they were answered");
  for (const LineMetricsView& v : lines) {
    if (v.face == nullptr) continue;
    const std::pair<const char*, uint64_t> rows[] = {{"cache", v.face->cacheAnswers},
                                                      {"line_read", v.face->lineReads},
                                                      {"line_write", v.face->lineWrites},
                                                      {"refused", v.face->exceptions}};
    for (const auto& [how, n] : rows) {
      w.out << "vx340_face_requests_total{line=\"" << v.name << "\",answer=\"" << how << "\"} " << n << "\n";
    }
  }
  w.Head("vx340_face_connections_total", "counter", "Modbus TCP connections taken by the face");
  for (const LineMetricsView& v : lines) {
    if (v.face != nullptr) w.out << "vx340_face_connections_total" << Labels(v.name) << " " << v.face->connections << "\n";
  }
  return w.out.str();
}

MetricsServer::MetricsServer(std::string host, uint16_t port, std::function<std::string()> render)
    : host_(std::move(host)), port_(port), render_(std::move(render)) {}

MetricsServer::~MetricsServer() {
  for (const auto& c : clients_) ::close(c->fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool MetricsServer::Listen(std::string* error) {
  listenFd_ = ListenTcp(host_, port_, error, &boundPort_);
  return listenFd_ >= 0;
}

// A client is watched for one direction only. Asking for POLLOUT before there is an answer would
// wake the loop without pause, as an idle socket is nearly always writable.
void MetricsServer::AddFds(std::vector<pollfd>& fds) const {
  if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
  for (const auto& c : clients_) fds.push_back({c->fd, static_cast<short>(c->answered ? POLLOUT : POLLIN), 0});
}

// Needs the complete header in c.in, which Pump checks first. It only fills c.out; the sending is
// left to Pump.
void MetricsServer::Answer(Client& c) {
  const size_t lineEnd = c.in.find("\r\n");
  const std::string first = c.in.substr(0, lineEnd);
  std::string status = "200 OK", body, type = "text/plain; version=0.0.4; charset=utf-8";
  if (first.rfind("GET ", 0) != 0 && first.rfind("HEAD ", 0) != 0) {
    status = "405 Method Not Allowed";
    body = "only GET\n";
    type = "text/plain";
  } else {
    const size_t sp = first.find(' ');
    // For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so 8 characters from position 4 are
    // taken: "/metrics". Without a second space the count is huge, and substr stops at the end of
    // the line.
    const std::string target = first.substr(sp + 1, first.find(' ', sp + 1) - sp - 1);
    if (target == "/metrics" || target.rfind("/metrics?", 0) == 0) {
      ++scrapes_;
      body = render_();
    } else {
      status = "404 Not Found";
      body = "the metrics are at /metrics\n";
      type = "text/plain";
    }
  }
  // HEAD gets the same headers as GET, with the Content-Length of the body it leaves out; for
  // /metrics it renders and counts as a scrape too.
  c.out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + (first.rfind("HEAD ", 0) == 0 ? std::string() : body);
  c.answered = true;
}

// One round for all clients: accept, read, answer, send, then close. It does not look at what poll
// returned, because a socket with nothing to do just reports that it would block. It also has to
// run now and then without traffic, or old clients are not closed.
void MetricsServer::Pump() {
  if (listenFd_ < 0) return;
  for (;;) {
    // The loop ends only when accept4 fails, so the listening socket has to be non-blocking;
    // otherwise Pump would hang here and the whole daemon with it.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    // A connection over the limit is taken and closed at once. Left in the queue, it would keep
    // the listening socket readable and the loop spinning.
    if (clients_.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->since = SteadyMs();
    clients_.push_back(std::move(c));
  }
  const uint64_t now = SteadyMs();
  for (const auto& cp : clients_) {
    Client& c = *cp;
    // The age runs from the accept, not from the last byte: the whole exchange has to fit into
    // kIdleMs.
    if (now - c.since > kIdleMs) c.drop = true;
    if (!c.answered) {
      char buf[2048];
      for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        // Zero is the end of the stream. Would-block and EINTR only end the reading for this
        // round, and what has arrived stays in c.in for the next.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.drop = true;
          break;
        }
        if (n < 0) break;
        c.in.append(buf, static_cast<size_t>(n));
        if (c.in.size() > kMaxRequestBytes) {
          c.drop = true;
          break;
        }
      }
      // The blank line ends the header. Nothing after it is looked at, since neither GET nor HEAD
      // needs a body here.
      if (!c.drop && c.in.find("\r\n\r\n") != std::string::npos) Answer(c);
    }
    while (c.answered && !c.drop && !c.out.empty()) {
      // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; without it SIGPIPE would by
      // default end the process.
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.drop = true;
        break;
      }
      // send may take only part of a long text; the rest stays in c.out and waits for POLLOUT.
      c.out.erase(0, static_cast<size_t>(n));
    }
    if (c.answered && c.out.empty()) c.drop = true;
  }
  // Clients are only marked above and removed here, so the loop over the vector is not disturbed.
  // After an erase the next client has moved to i, so i stays.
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
