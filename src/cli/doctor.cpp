/*
 * Diagnoses a serial line by sending probes and recording when each byte block comes back. Doctor
 * hands over to DoctorRun, which opens the line at the given setting and runs a series of
 * exchanges there; if these call for it, it reopens the line at other rates and parities until one
 * answers. The timed exchanges gather in a DoctorInput, commission::Diagnose turns them into a
 * report, and Print writes it as text or JSON and picks the exit status. The one SerialLine is
 * shared by all steps, so it is closed before each reopening and when the run ends.
 */
#include "cli/doctor.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "commission/doctor.h"
#include "link/port_binding.h"
#include "link/port_name.h"
#include "link/transaction.h"
#include "module/frame_text.h"
#include "module/names.h"

namespace vx340::cli {
namespace {

using json = nlohmann::ordered_json;
using commission::DoctorExchange;
using commission::LineSetting;

// Pause between two probes, so each starts on a quiet line.
constexpr int kProbePauseMs = 20;
// An exchange ends at the latest this long after its wait, even while noise
// keeps coming.
constexpr int kExchangeCapMs = 2000;
// ... or once this much has come: no answer is longer, noise need not be kept.
constexpr size_t kExchangeCapBytes = 4096;

// Done says only that the exchange ran to its end, with or without an answer. After Lost,
// lostError_ holds the error number.
enum class End { Done, Lost, Interrupted };

class DoctorRun {
 public:
  // Dereferences ctx.line, so the context must already hold a line.
  DoctorRun(const Invocation& inv, RunContext& ctx) : inv_(inv), ctx_(ctx), line_(*ctx.line) {}
  // Closes the line on the early returns too, such as an interrupt between two probes.
  ~DoctorRun() { line_.Close(); }

  int Run();

 private:
  // Every timestamp of an exchange comes from this one clock, so their differences are valid
  // durations.
  uint64_t NowUs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(ctx_.now().time_since_epoch()).count());
  }
  int Fail(int code, const std::string& message) { return ReportError(ctx_, inv_.json, code, message); }
  // Opens the line at `setting`; empty, or why not.
  std::string OpenAt(const LineSetting& setting);
  End Exchange(DoctorExchange& e, const commission::ProbeWait& wait);
  void Trace(const char* what, uint64_t atUs, const std::vector<uint8_t>& bytes, const LineSetting& setting);
  int Print(const commission::DoctorInput& input, const commission::DoctorReport& report);

  const Invocation& inv_;
  RunContext& ctx_;
  SerialLine& line_;
  // Counts from 0, while the port number in the invocation counts from 1.
  int portIndex_ = 0;
  std::string portName_;
  std::string device_;
  int lostError_ = 0;
  // Zero point of the trace times, set after the first successful open and before the first
  // exchange.
  uint64_t startUs_ = 0;
};

// Closes first because the same line object is reopened for each setting. device_ keeps its
// earlier value when an open reports no device.
std::string DoctorRun::OpenAt(const LineSetting& setting) {
  line_.Close();
  const OpenResult r = line_.Open(portIndex_, setting.baud, setting.parityIndex);
  if (r.ok) {
    if (!r.device.empty()) device_ = r.device;
    return {};
  }
  std::string reason = r.reason.empty() ? "the port could not be opened" : r.reason;
  // Adds the busy note only if the reason does not already contain that word.
  if (r.busy && reason.find("busy") == std::string::npos) reason += " (the port is busy)";
  return "cannot open " + portName_ + ": " + reason;
}

// Times are relative to startUs_: a block 12345 us after it is shown as 12.345 ms.
void DoctorRun::Trace(const char* what, uint64_t atUs, const std::vector<uint8_t>& bytes, const LineSetting& setting) {
  if (!inv_.trace) return;
  char head[64];
  std::snprintf(head, sizeof head, "%12.3f ms  %-6s %6u %-4s ", static_cast<double>(atUs - startUs_) / 1000.0, what,
                setting.baud, ParityWord(setting.parityIndex));
  std::string line = head;
  // Another master's unlock write on a shared bus stays hidden too.
  if (!bytes.empty()) line += " " + StreamHex(bytes.data(), bytes.size());
  *ctx_.err << line << "\n" << std::flush;
}

// Sends e.request and fills in the write times and arrivals of e. An exchange that has settled
// returns Done even if a stop was requested meanwhile, because that test comes first in the loop.
End DoctorRun::Exchange(DoctorExchange& e, const commission::ProbeWait& wait) {
  if (ctx_.stopRequested()) return End::Interrupted;
  // Drops bytes left over from an earlier probe, which would otherwise be recorded as arrivals of
  // this one.
  line_.Purge(PurgeSide::Receive);
  e.writeBeginUs = NowUs();
  const int error = line_.Write(e.request.data(), e.request.size());
  e.writeEndUs = NowUs();
  Trace("sent", e.writeBeginUs, e.request, e.line);
  if (error != 0) {
    lostError_ = error;
    return End::Lost;
  }
  // Counted from the end of the write: with answerMs at 500 the exchange ends at the latest about
  // 2500 ms after the request went out.
  const uint64_t capUs = e.writeEndUs + uint64_t(wait.answerMs + kExchangeCapMs) * 1000;
  uint8_t buffer[512];
  size_t received = 0;
  for (;;) {
    const uint64_t now = NowUs();
    // The byte cap is tested before a read, so the total can pass it by less than one buffer: 4095
    // bytes plus a full read of 512 makes 4607.
    if (commission::ExchangeSettled(e, now, wait) || now >= capUs || received >= kExchangeCapBytes) return End::Done;
    if (ctx_.stopRequested()) return End::Interrupted;
    // The short wait brings the loop back on a silent line too, so that the time limits and a stop
    // request are noticed.
    line_.WaitReadable(10);
    // Taken before the read so that the time of the read itself is not counted; all bytes of one
    // read share this time.
    const uint64_t at = NowUs();
    const LineRead r = line_.ReadAvailable(buffer, sizeof buffer);
    if (r.lostError != 0) {
      lostError_ = r.lostError;
      return End::Lost;
    }
    if (r.count > 0) {
      received += r.count;
      e.arrivals.push_back(commission::TimedBytes{at, std::vector<uint8_t>(buffer, buffer + r.count)});
      Trace("came", at, e.arrivals.back().bytes, e.line);
    }
  }
}

json FindingJson(const commission::DoctorFinding& f) {
  json figures = json::object();
  for (const auto& [name, value] : f.figures) {
    // Whole values are written as integers, except for names ending in "_ms": a value of 3 named
    // "count" becomes 3, named "gap_ms" it stays 3.0. The length test comes before substr so that
    // size() - 3 cannot wrap around.
    const bool whole = std::floor(value) == value && name.size() > 3 && name.substr(name.size() - 3) != "_ms";
    figures[name] = whole ? json(static_cast<long long>(value)) : json(value);
  }
  json j{{"id", f.id}, {"text", f.text}, {"advice", f.advice}, {"figures", figures}};
  if (f.answeredAt) {
    j["answered_at"] = json{{"baud", f.answeredAt->baud}, {"parity", ParityWord(f.answeredAt->parityIndex)}};
  }
  return j;
}

int DoctorRun::Print(const commission::DoctorInput& input, const commission::DoctorReport& report) {
  std::ostream& out = *ctx_.out;
  const char* parity = ParityWord(input.home.parityIndex);
  if (inv_.json) {
    json findings = json::array();
    for (const auto& f : report.findings) findings.push_back(FindingJson(f));
    json j{{"port", portName_},
           {"address", input.address},
           {"baud", input.home.baud},
           {"parity", parity},
           {"probes", report.probes},
           {"answered", report.answered}};
    // A negative turnaround means that none was measured; JSON shows null and the text form leaves
    // it out.
    j["turnaround_ms"] = report.turnaroundMs >= 0 ? json(report.turnaroundMs) : json(nullptr);
    j["latency_timer_ms"] = input.latencyTimerMs ? json(*input.latencyTimerMs) : json(nullptr);
    j["clean"] = report.clean();
    j["findings"] = findings;
    // One line of output. Invalid UTF-8, for example in a device name, is replaced instead of
    // making dump throw.
    out << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    out << "line: " << portName_ << ", address " << input.address << ", " << input.home.baud << " baud, parity "
        << parity << "\n";
    out << "probes: " << report.probes << " sent, " << report.answered << " answered";
    if (report.turnaroundMs >= 0) {
      char text[48];
      std::snprintf(text, sizeof text, ", turnaround %.1f ms", report.turnaroundMs);
      out << text;
    }
    out << "\n";
    if (input.latencyTimerMs) out << "latency_timer: " << *input.latencyTimerMs << " ms\n";
    for (const auto& f : report.findings) {
      out << f.id << ": " << f.text << "\n";
      out << "  advice: " << f.advice << "\n";
    }
    if (report.clean()) out << "result: nothing wrong found\n";
  }
  out << std::flush;
  if (report.clean()) return kExitOk;
  std::string ids;
  for (const auto& f : report.findings) ids += (ids.empty() ? "" : ", ") + f.id;
  // The findings are the output; stdout stays one document, so the exit
  // status is told on stderr only.
  *ctx_.err << "vx340ctl: doctor: found " << ids << "\n" << std::flush;
  // Reached only with findings: no answered probe at all gives the no-answer status, otherwise the
  // module status.
  return report.answered == 0 ? kExitNoAnswer : kExitModule;
}

// Order matters: the network allowance and device are set before the line opens, and the allowance
// in force is read back after it.
int DoctorRun::Run() {
  portIndex_ = inv_.port.number - 1;
  portName_ = PortName(inv_.port.number);
  if (ctx_.useNetworkAllowance) ctx_.useNetworkAllowance(inv_.netAllowanceMs);
  if (!inv_.port.device.empty()) {
    if (ctx_.useDevice) ctx_.useDevice(inv_.port.device);
    portIndex_ = 0;
    portName_ = inv_.port.device;
  }
  commission::DoctorInput input;
  input.address = inv_.address;
  input.home = LineSetting{inv_.baud, inv_.parityIndex};
  if (ctx_.stopRequested()) return Fail(kExitInterrupted, "doctor: interrupted");
  if (const std::string why = OpenAt(input.home); !why.empty()) {
    // A stop request during the open is reported as an interrupt, not as a port failure.
    if (ctx_.stopRequested()) return Fail(kExitInterrupted, "interrupted while opening " + portName_);
    return Fail(kExitPort, why);
  }
  startUs_ = NowUs();
  const std::optional<int> allowance = line_.NetworkAllowanceMs();
  input.network = allowance.has_value();
  commission::ProbeWait wait;
  // A longer --timeout-ms lets an even slower module be timed.
  wait.answerMs = std::max(wait.answerMs, inv_.timeoutMs);
  // Added on top of the larger of default and --timeout-ms: a wait of 1000 ms with an allowance of
  // 200 ms becomes 1200 ms.
  if (allowance) wait.answerMs += *allowance;
  // Turns an End other than Done into the exit code; the unfinished exchange is dropped and no
  // report is printed.
  const auto ended = [&](End end) {
    if (end == End::Lost) {
      return Fail(kExitPort, "doctor: " + portName_ + " was lost (" + std::strerror(lostError_) + ")");
    }
    return Fail(kExitInterrupted, "doctor: interrupted");
  };

  // 1. The probes at the given setting.
  for (size_t i = 0; i < commission::kHomeProbes; ++i) {
    if (i > 0) ctx_.sleep(std::chrono::milliseconds(kProbePauseMs));
    DoctorExchange e{input.home, commission::HomeProbe(inv_.address, i), 0, 0, {}};
    if (const End end = Exchange(e, wait); end != End::Done) return ended(end);
    input.homeExchanges.push_back(std::move(e));
    // Any received byte, even noise, counts as something, and then all the home probes are sent.
    // Only a fully silent line stops early, after kSilentProbes.
    const bool nothing = std::all_of(input.homeExchanges.begin(), input.homeExchanges.end(),
                                     [](const DoctorExchange& x) { return x.arrivals.empty(); });
    if (nothing && input.homeExchanges.size() >= commission::kSilentProbes) break;
  }
  input.latencyTimerPath = commission::LatencyTimerPath(ctx_.ports.sysRoot, device_);
  input.latencyTimerMs = commission::ReadLatencyTimer(input.latencyTimerPath);

  // 2. Nothing answered: where does the module answer? Reads only, and the
  // first setting that answers ends the search.
  if (commission::NeedsOtherSettings(input.homeExchanges)) {
    // A port given by number is resolved to its device text first, so that a network address
    // behind a number is recognised as well.
    const std::string portText =
        !inv_.port.device.empty() ? inv_.port.device : ResolvePort(inv_.port.number, ctx_.ports).device;
    const ParsedPortName parsed = ParsePortName(portText);
    if (parsed.ok && (parsed.address.kind == PortKind::RawTcp || parsed.address.kind == PortKind::ModbusTcp)) {
      input.otherSettingsSkipped = std::string("a ") + SchemeName(parsed.address.kind) +
                                   ":// line cannot change the remote line's rate or parity";
    } else {
      input.otherSettingsTried = true;
      if (ctx_.stderrIsTerminal()) {
        *ctx_.err << "doctor: no answer at " << inv_.baud << " " << ParityWord(inv_.parityIndex)
                  << "; trying the other rates and parities\n"
                  << std::flush;
      }
      // Starts from the client turnaround, not from the wait above, so a long --timeout-ms does
      // not slow down every setting tried.
      commission::ProbeWait otherWait{commission::kClientTurnaroundMs + (allowance ? *allowance : 0),
                                      wait.silenceMs};
      for (const LineSetting& setting : commission::OtherSettings(input.home)) {
        if (const std::string why = OpenAt(setting); !why.empty()) return Fail(kExitPort, "doctor: " + why);
        DoctorExchange e{setting, commission::OtherSettingProbe(inv_.address), 0, 0, {}};
        if (const End end = Exchange(e, otherWait); end != End::Done) return ended(end);
        // Must come before the move below, which empties the arrivals of e. Only a complete answer
        // ends the search; stray bytes do not.
        const bool answered = commission::AnalyseExchange(e).complete();
        input.otherExchanges.push_back(std::move(e));
        if (answered) break;
      }
    }
  }
  line_.Close();
  input.device = device_;
  return Print(input, commission::Diagnose(input));
}

}  // namespace

int Doctor(const Invocation& inv, RunContext& ctx) {
  DoctorRun run(inv, ctx);
  return run.Run();
}

}  // namespace vx340::cli
