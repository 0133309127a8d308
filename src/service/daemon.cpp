/*
 * Runs the line service on one thread: it builds a poller and a publisher for each configured
 * line, then loops until a stop is asked for. Poll results reach the publisher through callbacks,
 * and relay commands come back from the publisher to the poller the same way. The Modbus TCP face
 * and the metrics server are optional and are pumped by the same loop, so a step that blocks holds
 * up every line. The loop also writes a JSON status file, which a separate function turns back
 * into readable text. Another function checks the configured files and folders and gathers its
 * findings in a list.
 */
#include "service/daemon.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "link/engine.h"
#include "link/echo.h"
#include "link/line_options.h"
#include "link/line_owner.h"
#include "link/port.h"
#include "link/port_line.h"
#include "link/port_name.h"
#include "module/safe_file.h"
#include "module/names.h"
#include "poller/line_poller.h"
#include "service/face.h"
#include "service/metrics.h"
#include "service/mqtt_link.h"
#include "service/publisher.h"

namespace vx340::service {
namespace {

using nlohmann::json;

// The wait after a lost port or a failed open; the status file has a longer interval of its own.
constexpr uint64_t kReopenEveryMs = 1000;
constexpr uint64_t kStatusEveryMs = 2000;

// Wall time may jump when the clock is set, so it only stamps samples and the status file;
// deadlines in the loop use MonotonicMs.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unknown, and whatever else is neither Degraded nor Offline, becomes Answering, so a module not
// yet judged is not published as offline.
Health HealthOf(poller::Health h) {
  switch (h) {
    case poller::Health::Degraded: return Health::Degraded;
    case poller::Health::Offline: return Health::Offline;
    default: return Health::Answering;
  }
}

// A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" and 5020 give
// "[::1]:5020".
std::string HostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the name stays
// terminated even if it is cut short. A failure or an empty name gives "host".
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  return name;
}

// One configured line and everything that runs on it.
struct LineRun {
  // Member order matters: the engine is built on port and the owner on engine, so each must be
  // declared after what it refers to. Destruction runs the other way, so the face and poller go
  // before the objects they use.
  LineConfig config;
  PortLine line;
  PortState port;
  LinkEngine engine{port};
  LineOwner owner{engine};
  std::unique_ptr<poller::LinePoller> poller;
  std::unique_ptr<Publisher> publisher;
  // Counted from zero, and left at 0 when the port is given by name through the line's override.
  int portIndex = 0;
  bool open = false;
  // On the monotonic clock; starting at 0 makes the first pass try at once.
  uint64_t nextOpenMs = 0;
  // Empty means the last open succeeded. Otherwise it holds the reason last logged, which both
  // silences repeats and tells TryOpen to announce the recovery.
  std::string lastOpenError;
  // Addresses whose identity has already gone to the publisher in this run.
  std::set<unsigned> identified;
  LineCounters counters;
  std::unique_ptr<Face> face;  // the Modbus TCP face, on one line at most
};

// Keeps references to the configuration and hooks, so both must outlive it. Each LineRun is held
// by pointer because the callbacks capture its address, which must not change when lines_ grows.
class Daemon {
 public:
  Daemon(const ServiceConfig& config, const DaemonHooks& hooks) : config_(config), hooks_(hooks) {}

  int Run();

 private:
  // The log hook may be empty; messages are then dropped.
  void Log(const std::string& line) {
    if (hooks_.log) hooks_.log(line);
  }
  bool Setup(LineRun& run);
  bool SetupShares();
  void TryOpen(LineRun& run, uint64_t now);
  void WriteStatus();

  const ServiceConfig& config_;
  const DaemonHooks& hooks_;
  std::vector<std::unique_ptr<LineRun>> lines_;
  std::unique_ptr<MetricsServer> metrics_;
};

// The face and the metrics, when configured.
bool Daemon::SetupShares() {
  std::string error;
  if (config_.face.enabled) {
    LineRun* r = lines_.front().get();
    for (const auto& run : lines_) {
      if (run->config.name == config_.face.line) r = run.get();
    }
    // The period can be 0 or shorter than a cycle really takes, so the larger of the two counts.
    // With period 600 and a cycle of 250 ms the age is 1200 ms; with period 0 and a cycle of 300
    // ms, twice 300 is raised to 1000 ms.
    const uint64_t period = std::max<uint64_t>(static_cast<uint64_t>(r->config.periodMs), r->poller->budget().cycleMs());
    const uint64_t age =
        config_.face.cacheAgeMs > 0 ? static_cast<uint64_t>(config_.face.cacheAgeMs) : std::max<uint64_t>(1000, 2 * period);
    r->face = std::make_unique<Face>(config_.face, age, *r->poller, [r] { return r->engine.Now(); },
                                     [this](const std::string& m) { Log(m); });
    if (!r->face->Listen(&error)) {
      Log("[face]: " + error);
      return false;
    }
    Log(r->config.name + ": Modbus TCP face on " + HostPort(config_.face.host, r->face->port()));
  }
  if (config_.metrics.enabled) {
    // The views are built afresh for each rendering and point into the live lines, so they must
    // not be kept beyond it.
    metrics_ = std::make_unique<MetricsServer>(config_.metrics.host, config_.metrics.port, [this] {
      std::vector<LineMetricsView> views;
      for (const auto& run : lines_) {
        views.push_back({run->config.name, run->open, run->poller.get(), &run->counters,
                         run->face ? &run->face->counts() : nullptr, run->engine.Now()});
      }
      return RenderMetrics(views);
    });
    if (!metrics_->Listen(&error)) {
      Log("[metrics]: " + error);
      return false;
    }
    // The port is asked of the server, not the configuration, because a configured 0 means one
    // chosen at listen time.
    Log("metrics on http://" + HostPort(config_.metrics.host, metrics_->port()) + "/metrics");
  }
  return true;
}

// Prepares everything but the open port, which TryOpen handles later, so an absent adapter does
// not stop the service from starting. A spool, password or broker link that fails does: false
// makes Run return 1.
bool Daemon::Setup(LineRun& run) {
  const LineConfig& c = run.config;
  run.port.line = &run.line;
  const ParsedPortName parsed = ParsePortName(c.port);
  // A numbered port becomes a zero-based index, so number 3 gives 2. Other forms are passed whole
  // as an override and use index 0.
  if (parsed.ok && parsed.address.kind == PortKind::Number) {
    run.portIndex = parsed.address.number - 1;
  } else {
    run.line.SetOverride(c.port);
    run.portIndex = 0;
  }
  // The adapter's echo, stop bits and RS-485 mode, for every open.
  run.port.echo = ParseEchoMode(c.echo).value_or(EchoMode::Auto);
  LineOptions lineOptions;
  lineOptions.stopBits = c.stopBits;
  if (!c.rs485.empty()) {
    std::string why;
    lineOptions.rs485 = ParseRs485Mode(c.rs485, why);
  }
  run.line.SetLineOptions(lineOptions);
  if (c.netTimeoutMs > 0) {
    // Starts from the options in force so that only the allowance changes; adapting is turned off
    // to keep the configured value fixed.
    NetworkOptions options = run.line.network().options();
    options.allowanceMs = c.netTimeoutMs;
    options.adaptAllowance = false;
    run.line.SetNetworkOptions(options);
  }
  poller::PollerOptions options;
  options.baud = c.baud;
  options.parityIndex = c.parityIndex;
  options.periodMs = static_cast<uint32_t>(c.periodMs);
  options.turnaroundMs = c.turnaroundMs;
  options.fixedTimeoutMs = c.timeoutMs;
  run.poller = std::make_unique<poller::LinePoller>(run.owner, run.port, options);
  run.poller->SetWallClock(WallMs);
  for (unsigned address : c.modules) run.poller->Add(address);

  std::string error;
  // Each line has its own folder under the spool directory, named after the line, and the size
  // bound applies to each line separately.
  std::unique_ptr<Spool> spool = Spool::Open(config_.spool.dir + "/" + c.name, config_.spool.maxBytes, &error);
  if (!spool) {
    Log(c.name + ": " + error);
    return false;
  }
  if (spool->cutOff() > 0) Log(c.name + ": a record torn by an earlier stop was cut off the spool");
  if (spool->pending() > 0) {
    Log(c.name + ": " + std::to_string(spool->pending()) + " samples from an earlier run wait in the spool");
  }
  std::string password;
  if (!config_.mqtt.passwordFile.empty()) {
    std::string warning;
    if (!ReadPasswordFile(config_.mqtt.passwordFile, password, &error, &warning)) {
      Log(error);
      return false;
    }
    if (!warning.empty()) Log(warning);
  }
  // Every line connects to the broker on its own, and a broker drops the older of two clients
  // sharing an id, so the line's name is added: host "pi" and line "bench" give "vx340d-pi-bench".
  const std::string clientId =
      (config_.mqtt.clientId.empty() ? "vx340d-" + HostName() : config_.mqtt.clientId) + "-" + c.name;
  Topics topics;
  topics.prefix = config_.mqtt.topicPrefix;
  // The will makes the broker publish "offline" on the line's status topic if the connection is
  // lost without a proper goodbye.
  auto link = std::make_unique<MqttLink>(config_.mqtt, clientId, MqttWill{topics.LineStatus(c.name), "offline"},
                                         std::move(password));
  if (!link->Start(&error)) {
    Log(c.name + ": " + error);
    return false;
  }
  run.publisher = std::make_unique<Publisher>(c.name, config_.mqtt, std::move(spool), std::move(link));
  run.publisher->log = [this](const std::string& m) { Log(m); };

  // The callbacks keep this raw pointer, which holds because the LineRun sits on the heap and owns
  // the poller and publisher that call them.
  LineRun* r = &run;
  poller::PollerCallbacks callbacks;
  callbacks.onSample = [this, r](const poller::SampleEvent& e) {
    r->counters.OnSample(e, r->poller->budget().statusPollUs);
    StatusSample s;
    s.monoMs = r->engine.Now();
    s.wallMs = e.wallMs;
    s.outcome = e.outcome;
    // Without a fresh answer the status stays unset, so old values are not passed on as new ones.
    if (e.fresh) s.status = e.values;
    const poller::ModuleModel* m = r->poller->Find(e.address);
    // The header test must come before the insert: otherwise a sample without a header would mark
    // the address as identified and its model number would never be published. The insert succeeds
    // once per address, so the identity goes out once per run, ahead of that sample.
    if (m != nullptr && m->haveHeader && r->identified.insert(e.address).second) {
      r->publisher->OnIdentity(e.address, m->modelNumber);
    }
    r->publisher->OnSample(e.address, s, HealthOf(m != nullptr ? m->health : poller::Health::Unknown));
  };
  callbacks.onHealth = [this, r](const poller::HealthEvent& e) {
    r->publisher->OnHealth(e.address, HealthOf(e.to));
    // Only steps into or out of Offline are logged; a change between Answering and Degraded
    // reaches the publisher alone.
    if (e.to == poller::Health::Offline || e.from == poller::Health::Offline) {
      Log(r->config.name + ": module " + std::to_string(e.address) + " is " + poller::HealthName(e.to));
    }
  };
  run.poller->SetCallbacks(std::move(callbacks));
  run.publisher->onRelayCommand = [r](unsigned address, int relay, bool on) {
    r->poller->SwitchRelay(address, relay, on, [r, address, relay](const poller::CommandResult& result) {
      // Confirmed by the echo; the next status read says what the relay is.
      if (!result.confirmed) r->publisher->OnRelayResult(address, relay, std::nullopt);
    });
  };
  const poller::LineBudget budget = run.poller->budget();
  Log(c.name + ": " + poller::BudgetText(budget));
  if (const std::string warning = run.poller->periodWarning(); !warning.empty()) Log(c.name + ": " + warning);
  return true;
}

// Called on each pass while the line is closed, and returns at once until nextOpenMs is reached.
void Daemon::TryOpen(LineRun& run, uint64_t now) {
  if (now < run.nextOpenMs) return;
  // A remote line connects on a thread of its own, so the other lines go on.
  if (!run.line.OpenPrepared(run.portIndex)) {
    run.line.PrepareOpen(run.portIndex);
    // The connection is still being prepared, so look again soon instead of waiting the full
    // second.
    run.nextOpenMs = now + 100;
    return;
  }
  const OpenResult opened = run.owner.Open(run.portIndex, run.config.baud, run.config.parityIndex);
  if (!opened.ok) {
    const std::string why = opened.reason.empty() ? "it cannot be opened" : opened.reason;
    // A reason is logged only when it changes: a port missing for an hour gives one line, not some
    // 3600.
    if (why != run.lastOpenError) Log(run.config.name + ": " + run.config.port + ": " + why + "; tried again each second");
    run.lastOpenError = why;
    run.nextOpenMs = now + kReopenEveryMs;
    return;
  }
  if (!run.lastOpenError.empty()) Log(run.config.name + ": " + run.config.port + " is open again");
  run.lastOpenError.clear();
  run.open = true;
  run.poller->Start();
}

// Gathers the state of every line and module into one JSON document, which StatusText reads by the
// same key names; a key renamed here must be renamed there.
void Daemon::WriteStatus() {
  json lines = json::array();
  for (const auto& run : lines_) {
    json l;
    l["name"] = run->config.name;
    l["port"] = run->config.port;
    l["open"] = run->open;
    l["budget"] = poller::BudgetText(run->poller->budget());
    l["budget_ms"] = run->poller->budget().cycleMs();
    l["period_ms"] = run->config.periodMs;
    l["cycle_ms"] = run->poller->cycles().lastMs;
    l["cycle_mean_ms"] = run->poller->cycles().meanMs;
    l["broker"] = run->publisher->connected() ? "connected" : "away";
    l["spooled"] = run->publisher->spool().pending();
    l["dropped"] = run->publisher->spool().dropped();
    json modules = json::array();
    const uint64_t now = run->engine.Now();
    for (const poller::ModuleModel& m : run->poller->Snapshot()) {
      json j;
      j["address"] = m.address;
      j["health"] = poller::HealthName(m.health);
      j["samples"] = m.samples;
      j["answered"] = m.answered;
      j["timeouts"] = m.timeouts;
      // Left out for a module that has never answered, which StatusText shows as "never".
      if (m.lastAnswerMs) j["age_ms"] = now - *m.lastAnswerMs;
      if (m.maxLatencyMs >= 0) j["latency_ms"] = m.meanLatencyMs;
      modules.push_back(j);
    }
    l["modules"] = modules;
    lines.push_back(l);
  }
  const json status = {{"time_ms", WallMs()}, {"pid", ::getpid()}, {"lines", lines}};
  const std::string path = StatusFilePath(config_);
  // Through a temporary of its own (O_EXCL), renamed into place.
  WriteFileWhole(path, status.dump(1) + "\n");
}

// Returns 1 if setup fails, before READY is sent, and 0 after a requested stop.
int Daemon::Run() {
  for (const LineConfig& c : config_.lines) {
    auto run = std::make_unique<LineRun>();
    run->config = c;
    if (!Setup(*run)) return 1;
    lines_.push_back(std::move(run));
  }
  if (!SetupShares()) return 1;
  if (hooks_.notify) hooks_.notify("READY=1");
  uint64_t nextWatchdog = 0, nextStatus = 0;
  // Unlike the log and notify hooks, stopRequested is called without a test, so it must be set.
  while (!hooks_.stopRequested()) {
    const uint64_t now = MonotonicMs();
    // Rebuilt on each pass because ports open and close and the face and metrics server add
    // descriptors of their own. The results of poll are not read here: any wake-up simply pumps
    // everything.
    std::vector<pollfd> fds;
    if (hooks_.wakeFd >= 0) fds.push_back({hooks_.wakeFd, POLLIN, 0});
    // The longest sleep is 200 ms, so a stop request, a reopening or the watchdog is looked at
    // even when no descriptor stirs.
    uint64_t wakeAt = now + 200;
    for (const auto& run : lines_) {
      if (run->publisher->eventFd() >= 0) fds.push_back({run->publisher->eventFd(), POLLIN, 0});
      if (run->open && run->port.line != nullptr && run->port.line->PollFd() >= 0) {
        fds.push_back({run->port.line->PollFd(), POLLIN, 0});
      }
      if (const auto deadline = run->poller->NextDeadline()) wakeAt = std::min(wakeAt, *deadline);
      if (run->face) run->face->AddFds(fds);
    }
    if (metrics_) metrics_->AddFds(fds);
    // A deadline already past gives 0, so poll returns at once; a negative timeout would wait
    // without end.
    const int timeout = wakeAt > now ? static_cast<int>(wakeAt - now) : 0;
    ::poll(fds.data(), fds.size(), timeout);
    // Read again because poll may have slept, and the steps below compare against the present
    // time.
    const uint64_t after = MonotonicMs();
    for (const auto& run : lines_) {
      if (run->open && run->engine.portLost()) {
        Log(run->config.name + ": " + run->config.port + " was lost; reopened each second");
        // Any non-empty text will do here: it makes the next successful open log that the port is
        // back.
        run->lastOpenError = "lost";
        run->open = false;
        run->nextOpenMs = after + kReopenEveryMs;
      }
      if (!run->open) TryOpen(*run, after);
      // The poller and publisher are pumped for a closed line too, so broker traffic goes on while
      // the port is away.
      run->poller->Pump();
      if (run->face) run->face->Pump();
      run->publisher->Pump(after);
    }
    if (metrics_) metrics_->Pump();
    if (hooks_.notify && hooks_.watchdogMs > 0 && after >= nextWatchdog) {
      hooks_.notify("WATCHDOG=1");
      // Twice per watchdog interval, so one late pass does not trip it: 10000 ms gives a message
      // about every 5000 ms.
      nextWatchdog = after + hooks_.watchdogMs / 2;
    }
    if (after >= nextStatus) {
      nextStatus = after + kStatusEveryMs;
      WriteStatus();
      if (hooks_.notify) {
        std::string text;
        for (const auto& run : lines_) {
          size_t answering = 0;
          const auto snapshot = run->poller->Snapshot();
          // Each comparison adds 0 or 1; the text reads, for example, "bench: 3/4 answering,
          // broker connected".
          for (const auto& m : snapshot) answering += m.health == poller::Health::Answering;
          text += (text.empty() ? "" : "; ") + run->config.name + ": " + std::to_string(answering) + "/" +
                  std::to_string(snapshot.size()) + " answering, broker " +
                  (run->publisher->connected() ? "connected" : "away");
        }
        hooks_.notify("STATUS=" + text);
      }
    }
  }
  if (hooks_.notify) hooks_.notify("STOPPING=1");
  // Shutdown goes from users to what they use: the metrics server reads all lines, the face holds
  // a reference to the poller, and the poller needs the port. The publisher stops last because the
  // poller's callbacks lead into it.
  metrics_.reset();
  for (const auto& run : lines_) {
    run->face.reset();
    run->poller->Stop();
    run->owner.Drop();
    ClosePort(run->port);
    run->publisher->Stop();
  }
  WriteStatus();
  return 0;
}

}  // namespace

int RunDaemon(const ServiceConfig& config, const DaemonHooks& hooks) {
  Daemon daemon(config, hooks);
  return daemon.Run();
}

std::string StatusFilePath(const ServiceConfig& config) { return config.spool.dir + "/status.json"; }

// Turns the status file's text into a report for a person. The caller supplies the present wall
// time, and error may be null.
std::string StatusText(const std::string& statusJson, int64_t nowWallMs, std::string* error) {
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // so fails the test below.
  const json s = json::parse(statusJson, nullptr, false);
  if (!s.is_object() || !s.contains("lines")) {
    if (error != nullptr) *error = "the status file is not the service's";
    return {};
  }
  std::ostringstream out;
  const int64_t age = nowWallMs - s.value("time_ms", int64_t{0});
  // Whole seconds, rounded down: 3500 ms shows as 3 s.
  out << "written " << age / 1000 << " s ago by process " << s.value("pid", 0) << "\n";
  for (const json& l : s["lines"]) {
    out << "line " << l.value("name", "") << " on " << l.value("port", "") << (l.value("open", false) ? "" : " (not open)")
        << ": " << l.value("budget", "") << "; cycle " << l.value("cycle_ms", 0) << " ms (period "
        << l.value("period_ms", 0) << " ms); broker " << l.value("broker", "") << ", " << l.value("spooled", 0)
        << " samples spooled";
    if (l.value("dropped", 0) > 0) out << ", " << l.value("dropped", 0) << " dropped at the spool's bound";
    out << "\n";
    for (const json& m : l["modules"]) {
      char row[160];
      const std::string ageText =
          m.contains("age_ms") ? std::to_string(m["age_ms"].get<uint64_t>()) + " ms" : std::string("never");
      std::snprintf(row, sizeof row, "  %3u  %-10s last answer %-10s samples %llu  answered %llu  time-outs %llu\n",
                    m.value("address", 0u), m.value("health", "").c_str(), ageText.c_str(),
                    static_cast<unsigned long long>(m.value("samples", uint64_t{0})),
                    static_cast<unsigned long long>(m.value("answered", uint64_t{0})),
                    static_cast<unsigned long long>(m.value("timeouts", uint64_t{0})));
      out << row;
    }
  }
  return out.str();
}

// Gathers every fault instead of stopping at the first; an empty result means none was found.
// Paths left empty in the configuration are skipped.
std::vector<std::string> CheckFiles(const ServiceConfig& config) {
  std::vector<std::string> faults;
  // Only regular files: the TLS library would block on a FIFO for good.
  const auto readable = [&faults](const std::string& path, const char* key) {
    if (path.empty()) return;
    const std::string where = std::string("[mqtt]: key `") + key + "`: " + path;
    struct stat st {};
    // stat follows links, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) {
      faults.push_back(where + " cannot be read");
    } else if (!S_ISREG(st.st_mode)) {
      faults.push_back(where + " is not a regular file");
    }
  };
  readable(config.mqtt.passwordFile, "password_file");
  readable(config.mqtt.caFile, "ca_file");
  readable(config.mqtt.certFile, "cert_file");
  readable(config.mqtt.keyFile, "key_file");
  if (!config.mqtt.caPath.empty() && !std::filesystem::is_directory(config.mqtt.caPath)) {
    faults.push_back("[mqtt]: key `ca_path`: " + config.mqtt.caPath + " is not a folder");
  }
  // The spool folder, or the nearest folder above it that exists, must be
  // writable.
  std::filesystem::path p = config.spool.dir;
  // Makes exists report a folder it cannot examine as absent instead of throwing, so the walk goes
  // on upwards. If only /var/lib exists of /var/lib/vx340d/spool, it is /var/lib that must be
  // writable.
  std::error_code ec;
  while (!p.empty() && !std::filesystem::exists(p, ec)) p = p.parent_path();
  if (p.empty() || ::access(p.c_str(), W_OK) != 0) {
    faults.push_back("[spool]: key `dir`: " + config.spool.dir + " cannot be made or written here");
  }
  return faults;
}

}  // namespace vx340::service
