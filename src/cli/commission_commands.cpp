#include "cli/commission_commands.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "cli/client.h"
#include "cli/trace.h"
#include "commission/backup.h"
#include "commission/scan.h"
#include "link/port_binding.h"
#include "link/port_name.h"
#include "module/decoders.h"
#include "module/encodings.h"
#include "module/registers.h"

namespace vx340::cli {
namespace {

using json = nlohmann::ordered_json;
using commission::LineSetting;
using commission::LineSettingText;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

LinkEngine::Clock EngineClock(std::function<Clock::time_point()> now) {
  return [now = std::move(now)] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count());
  };
}

// "address 3, 19200 baud, parity even".
std::string Where(unsigned address, const LineSetting& line) {
  return "address " + std::to_string(address) + ", " + std::to_string(line.baud) + " baud, parity " +
         ParityName(line.parityIndex);
}

std::string Options(unsigned address, const LineSetting& line) {
  return "--address " + std::to_string(address) + " --baud " + std::to_string(line.baud) + " --parity " +
         ParityName(line.parityIndex);
}

int ExitFor(const Answer& a) {
  switch (a.outcome) {
    case Outcome::Ok: return kExitOk;
    case Outcome::NoAnswer: return kExitNoAnswer;
    case Outcome::Exception:
    case Outcome::Invalid: return kExitModule;
    case Outcome::PortLost: return kExitPort;
    case Outcome::Interrupted: return kExitInterrupted;
    case Outcome::Refused: return kExitUsage;
  }
  return kExitModule;
}

std::string AnswerText(const Answer& a) {
  if (a.outcome == Outcome::Exception) {
    char code[8];
    std::snprintf(code, sizeof code, "%02X", a.exceptionCode);
    return std::string("the module answered exception ") + code + " (" + ExceptionName(a.exceptionCode) + ")";
  }
  if (a.outcome == Outcome::Invalid) return "invalid answer: " + a.detail;
  return a.detail.empty() ? "no answer" : a.detail;
}

// One port, opened again at each address and line setting asked for; the
// trace, if any, follows it across.
class PortRun {
 public:
  PortRun(const Invocation& inv, RunContext& ctx) : inv_(inv), ctx_(ctx) {
    portIndex_ = inv.port.number - 1;
    portName_ = PortName(inv.port.number);
    if (!inv.port.device.empty()) {
      portIndex_ = 0;
      portName_ = inv.port.device;
    }
    if (inv.trace) trace_ = std::make_unique<TracePrinter>(*ctx.err, EngineClock(ctx.now)());
  }
  ~PortRun() { Close(); }

  // Empty on success, else why the port did not open.
  std::string OpenAt(unsigned address, const LineSetting& line) {
    Close();
    if (ctx_.useNetworkAllowance) ctx_.useNetworkAllowance(inv_.netAllowanceMs);
    if (!inv_.port.device.empty() && ctx_.useDevice) ctx_.useDevice(inv_.port.device);
    client_ = std::make_unique<ModbusClient>(ctx_.line, address, line.baud, line.parityIndex, inv_.timeoutMs,
                                             EngineClock(ctx_.now));
    client_->SetInterrupted(ctx_.stopRequested);
    client_->SetEcho(inv_.echo);
    if (trace_) client_->engine().Attach(trace_.get());
    const OpenResult r = client_->Open(portIndex_);
    address_ = address;
    line_ = line;
    if (r.ok) return {};
    std::string reason = r.reason.empty() ? "the port could not be opened" : r.reason;
    if (r.busy && reason.find("busy") == std::string::npos) reason += " (the port is busy)";
    Close();
    return "cannot open " + portName_ + ": " + reason;
  }
  void Close() {
    if (!client_) return;
    if (trace_) client_->engine().Detach(trace_.get());
    client_.reset();
  }

  ModbusClient& client() { return *client_; }
  unsigned address() const { return address_; }
  const LineSetting& line() const { return line_; }
  const std::string& portName() const { return portName_; }

 private:
  const Invocation& inv_;
  RunContext& ctx_;
  int portIndex_ = 0;
  std::string portName_;
  std::unique_ptr<TracePrinter> trace_;  // outlives every client's engine
  std::unique_ptr<ModbusClient> client_;
  unsigned address_ = 1;
  LineSetting line_;
};

// The restore's register link over the port run; remembers how the last
// exchange ended for the exit code.
class PortRunIo : public commission::RegisterIo {
 public:
  explicit PortRunIo(PortRun& s) : s_(s) {}
  bool Read(unsigned start, unsigned count, std::vector<uint16_t>& values, std::string& error) override {
    last_ = s_.client().Read(start, count);
    if (last_.outcome != Outcome::Ok) {
      error = AnswerText(last_);
      return false;
    }
    values = last_.registers;
    return true;
  }
  bool Write(unsigned reg, uint16_t value, std::string& error) override {
    last_ = s_.client().Write(reg, value);
    if (last_.outcome != Outcome::Ok) {
      error = AnswerText(last_);
      return false;
    }
    return true;
  }
  bool MoveTo(unsigned address, const LineSetting& line, std::string& error) override {
    error = s_.OpenAt(address, line);
    portFailed_ = !error.empty();
    return error.empty();
  }
  bool InForce(unsigned& address, LineSetting& line) const override {
    address = s_.address();
    line = s_.line();
    return true;
  }
  int ExitCode() const { return portFailed_ ? kExitPort : ExitFor(last_); }

 private:
  PortRun& s_;
  Answer last_;
  bool portFailed_ = false;
};

// ---- scan ----

class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
  void Show(const commission::Scanner& scanner, const commission::ScanStep& step) {
    if (!shown_ || step.kind != commission::ScanStep::Kind::Send) return;
    const int percent = static_cast<int>(std::floor(scanner.Progress() * 100));
    if (percent == lastPercent_ && step.line == lastLine_) return;
    lastPercent_ = percent;
    lastLine_ = step.line;
    err_ << "\r\033[Kscan " << LineSettingText(step.line) << ": " << percent << "%, " << scanner.Finds().size()
         << " found" << std::flush;
    drawn_ = true;
  }
  void Clear() {
    if (drawn_) err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  bool shown_;
  bool drawn_ = false;
  int lastPercent_ = -1;
  LineSetting lastLine_{0, -1};
};

int Scan(const Invocation& inv, RunContext& ctx) {
  commission::ScanPlan plan = commission::DefaultScanPlan();
  if (!inv.scanAddresses.empty()) plan.addresses = inv.scanAddresses;
  const std::vector<uint32_t> bauds = inv.scanBauds.empty() ? std::vector<uint32_t>{inv.baud} : inv.scanBauds;
  const std::vector<int> parities = inv.scanParities.empty() ? std::vector<int>{inv.parityIndex} : inv.scanParities;
  plan.lines = commission::LineSettings(bauds, parities);
  if (inv.turnaroundMs > 0) plan.turnaroundMs = inv.turnaroundMs;
  plan.firstOnly = inv.scanFirst;

  // Over tcp:// and modbus-tcp:// the client cannot set the remote line's
  // rate or parity: every setting would reach the same line, and each module
  // would be listed once per setting.
  if (plan.lines.size() > 1) {
    const std::string portText =
        !inv.port.device.empty() ? inv.port.device : ResolvePort(inv.port.number, ctx.ports).device;
    const ParsedPortName parsed = ParsePortName(portText);
    if (parsed.ok && (parsed.address.kind == PortKind::RawTcp || parsed.address.kind == PortKind::ModbusTcp)) {
      return ReportError(ctx, inv.json, kExitUsage,
                         std::string("scan: a ") + SchemeName(parsed.address.kind) +
                             ":// port cannot change the remote line's rate or parity: give one --baud and one "
                             "--parity, the remote line's own");
    }
  }

  commission::Scanner scanner(plan);
  PortRun run(inv, ctx);
  ProgressLine progress(*ctx.err, ctx.stderrIsTerminal());
  std::string portError;
  while (!scanner.done()) {
    if (ctx.stopRequested()) {
      scanner.Stop();
      break;
    }
    const commission::ScanStep& step = scanner.Next();
    if (step.kind == commission::ScanStep::Kind::SetLine) {
      portError = run.OpenAt(1, step.line);
      scanner.OnLineSet(portError.empty(), portError);
      continue;
    }
    progress.Show(scanner, step);
    scanner.OnOutcome(
        run.client().engine().Transact(step.request, step.policy, kMaxRtuFrameBytes, ctx.stopRequested));
  }
  progress.Clear();
  run.Close();

  // The finds, also after Ctrl-C or a lost port.
  std::ostream& out = *ctx.out;
  json list = json::array();
  if (!inv.json && !scanner.Finds().empty()) out << "address baud parity model_number model\n";
  for (const commission::ScanFind& f : scanner.Finds()) {
    if (inv.json) {
      json j{{"address", f.address}, {"baud", f.line.baud}, {"parity", ParityName(f.line.parityIndex)}};
      j["model"] = f.modelKnown ? json(f.model) : json(nullptr);
      j["model_number"] = f.exception ? json(nullptr) : json(f.modelNumber);
      list.push_back(j);
    } else {
      out << f.address << " " << f.line.baud << " " << ParityName(f.line.parityIndex) << " "
          << (f.exception ? std::string("-") : std::to_string(f.modelNumber)) << " "
          << (f.modelKnown ? TerminalText(f.model) : std::string("-")) << "\n";
    }
  }
  if (inv.json) out << Dump(list) << "\n";
  out << std::flush;

  const size_t found = scanner.Finds().size();
  const std::string summary = std::to_string(found) + (found == 1 ? " module" : " modules") + " found in " +
                              std::to_string(scanner.probesDone()) + " of " +
                              std::to_string(scanner.probesPlanned()) + " probes";
  if (scanner.stopped()) return ReportError(ctx, inv.json, kExitInterrupted, "scan: interrupted; " + summary);
  if (!scanner.error().empty()) {
    return ReportError(ctx, inv.json, kExitPort, "scan: " + scanner.error() + "; " + summary);
  }
  if (found == 0) return ReportError(ctx, inv.json, kExitNoAnswer, "scan: no module answered (" + summary + ")");
  *ctx.err << "scan: " << summary << "\n" << std::flush;
  return kExitOk;
}

// ---- backup ----

int Backup(const Invocation& inv, RunContext& ctx) {
  PortRun run(inv, ctx);
  const LineSetting line{inv.baud, inv.parityIndex};
  if (const std::string e = run.OpenAt(inv.address, line); !e.empty()) return ReportError(ctx, inv.json, kExitPort, e);
  PortRunIo io(run);
  commission::ModuleSettings s;
  std::string error;
  if (!commission::ReadModuleSettings(io, s, error)) return ReportError(ctx, inv.json, io.ExitCode(), "backup: " + error);
  run.Close();
  if (const commission::SettingsFileWrite w = commission::WriteSettingsFile(inv.file, s, commission::UtcNowText());
      !w.ok) {
    return ReportError(ctx, inv.json, kExitUsage, "backup: " + w.error);
  }
  if (inv.json) {
    *ctx.out << Dump(json{{"file", inv.file},
                          {"address", s.address},
                          {"baud", s.baud},
                          {"parity", ParityName(s.parityIndex)},
                          {"model", s.model},
                          {"model_number", s.modelNumber}})
             << "\n";
  } else {
    *ctx.out << "saved " << TerminalText(s.model) << " (model number " << s.modelNumber << ") at "
             << Where(s.address, LineSetting{s.baud, s.parityIndex}) << ", 8 relay rules, to " << inv.file << "\n";
  }
  return kExitOk;
}

// ---- restore ----

json DiffJson(const commission::RegisterDiff& d) {
  return json{{"register", d.reg}, {"name", commission::RegisterName(d.reg)}, {"module", d.current}, {"file", d.wanted}};
}

int Restore(const Invocation& inv, RunContext& ctx) {
  // 1. The file, whole and checked, before anything is opened.
  const commission::SettingsFile file = commission::ReadSettingsFile(inv.file);
  if (!file.ok) return ReportError(ctx, inv.json, kExitUsage, "restore: " + file.error + "; nothing was written");
  const std::vector<unsigned> addresses = inv.addresses.empty() ? std::vector<unsigned>{inv.address} : inv.addresses;
  const LineSetting line{inv.baud, inv.parityIndex};
  commission::RestoreOptions options;
  options.withComm = inv.withComm;
  options.dryRun = inv.dryRun;

  // 2. Each module in turn; one that fails does not keep the others from
  // being restored, and the exit code is the first failure's.
  std::ostream& out = *ctx.out;
  json results = json::array();
  int rc = kExitOk;
  std::string firstError;  // the message of the failure whose code is the exit status
  // Each failure is a line on stderr as it happens; with --json the first
  // one is also the error object after the results.
  auto fail = [&](int code, const std::string& message) {
    ReportError(ctx, false, code, message);
    if (rc == kExitOk) {
      rc = code;
      firstError = message;
    }
  };
  PortRun run(inv, ctx);
  for (unsigned address : addresses) {
    if (ctx.stopRequested()) {
      fail(kExitInterrupted, "restore: interrupted before address " + std::to_string(address));
      break;
    }
    const std::string who = "address " + std::to_string(address);
    if (const std::string e = run.OpenAt(address, line); !e.empty()) {
      fail(kExitPort, "restore: " + e);
      break;
    }
    PortRunIo io(run);
    const commission::RestoreReport report = commission::Restore(io, file.settings, options);
    json j{{"address", address}};
    if (report.result == commission::RestoreReport::Result::Failed && report.diffs.empty()) {
      // Nothing could be read: nothing was written.
      const int code = io.ExitCode();
      fail(code, "restore: " + who + ": " + report.error + "; nothing was written");
      j["error"] = report.error;
      results.push_back(j);
      continue;
    }
    if (report.before.modelNumber != file.settings.modelNumber) {
      *ctx.err << "vx340ctl: restore: note: " << who << " is model number " << report.before.modelNumber
               << ", the file was saved from model number " << file.settings.modelNumber << "\n";
    }
    json diffs = json::array();
    for (const auto& d : report.diffs) diffs.push_back(DiffJson(d));
    j["differences"] = diffs;
    if (!inv.json) {
      if (report.diffs.empty()) {
        out << who << ": equals " << inv.file << "\n";
      } else {
        out << who << ": " << report.diffs.size() << (report.diffs.size() == 1 ? " register differs" : " registers differ")
            << " from " << inv.file << "\n";
        for (const auto& d : report.diffs) out << "  " << commission::DiffText(d) << "\n";
      }
    }
    j["written"] = report.writesDone;
    switch (report.result) {
      case commission::RestoreReport::Result::DryRun:
        j["dry_run"] = true;
        if (!inv.json && !report.diffs.empty()) {
          out << who << ": dry run, nothing written (" << report.plan.writes.size() << " writes planned"
              << (report.plan.opensProtection ? ", the protection countdown first" : "") << ")\n";
        }
        break;
      case commission::RestoreReport::Result::Equal:
        j["equal"] = true;
        if (!inv.json && report.writesDone > 0) {
          out << who << ": wrote " << report.writesDone << (report.writesDone == 1 ? " register" : " registers")
              << (report.plan.opensProtection ? " (protection countdown opened for " +
                                                    std::to_string(commission::kRestoreCountdownSeconds) + " s first)"
                                              : "")
              << "; read back, it now equals the file\n";
        }
        if (report.plan.movesModule) {
          j["now_at"] = json{{"address", report.plan.newAddress},
                             {"baud", report.plan.newLine.baud},
                             {"parity", ParityName(report.plan.newLine.parityIndex)}};
          if (!inv.json) {
            out << who << ": the module now answers at " << Where(report.plan.newAddress, report.plan.newLine)
                << " (" << Options(report.plan.newAddress, report.plan.newLine) << ")\n";
          }
        }
        break;
      case commission::RestoreReport::Result::Differs: {
        j["equal"] = false;
        j["remaining"] = report.remaining;
        std::string message = "restore: " + who + ": after the writes the module still differs from the file:";
        for (const auto& line2 : report.remaining) message += " " + line2 + ";";
        message.pop_back();
        fail(kExitModule, message);
        break;
      }
      case commission::RestoreReport::Result::Failed: {
        const int code = io.ExitCode();
        j["error"] = report.error;
        fail(code, "restore: " + who + ": " + report.error + " (after " + std::to_string(report.writesDone) + " of " +
                       std::to_string(report.plan.writes.size()) + " writes; run the restore again to finish it)");
        break;
      }
    }
    results.push_back(j);
  }
  if (inv.json) {
    out << Dump(addresses.size() == 1 && !results.empty() ? results.front() : results) << "\n";
    if (rc != kExitOk) out << Dump(json{{"error", firstError}, {"exit", rc}}) << "\n";
  }
  out << std::flush;
  return rc;
}

// ---- set-comm --follow ----

int SetCommFollow(const Invocation& inv, RunContext& ctx) {
  PortRun run(inv, ctx);
  const LineSetting oldLine{inv.baud, inv.parityIndex};
  const LineSetting newLine{inv.newBaud, inv.newParityIndex};
  if (const std::string e = run.OpenAt(inv.address, oldLine); !e.empty()) {
    return ReportError(ctx, inv.json, kExitPort, e);
  }
  // 1. BaudWord, then CommWord: the module answers the CommWord at the old
  // settings and takes the new ones after.
  const CommWords words = EncodeCommWord(inv.newAddress, BaudIndexOf(inv.newBaud), inv.newParityIndex, {});
  for (const auto& [r, value] : {std::pair<unsigned, unsigned>{reg::kBaudWord, words.baudWord},
                                 std::pair<unsigned, unsigned>{reg::kCommWord, words.commWord}}) {
    const Answer a = run.client().Write(r, value);
    if (a.outcome == Outcome::Ok) continue;
    std::string message = "set-comm: write of register " + std::to_string(r) + " = " + std::to_string(value) + ": " +
                          AnswerText(a);
    if (a.outcome == Outcome::Exception && a.exceptionCode == 3) {
      message += "; if its protection countdown is 0, run 'vx340ctl protect SECONDS' first";
    }
    return ReportError(ctx, inv.json, ExitFor(a), message);
  }
  // 2. Follow it: open at the new settings and read its header there. A
  // module may take a moment to switch, so a few tries.
  if (const std::string e = run.OpenAt(inv.newAddress, newLine); !e.empty()) {
    return ReportError(ctx, inv.json, kExitPort, "set-comm: written, but " + e);
  }
  Answer header, params;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) ctx.sleep(std::chrono::milliseconds(200));
    if (ctx.stopRequested()) return ReportError(ctx, inv.json, kExitInterrupted, "set-comm: interrupted");
    header = run.client().Read(reg::kModelNumber, 2);
    if (header.outcome == Outcome::Ok) break;
    if (header.outcome == Outcome::PortLost || header.outcome == Outcome::Interrupted ||
        header.outcome == Outcome::Refused) {
      break;
    }
  }
  if (header.outcome == Outcome::Ok) params = run.client().Read(block::kSettingsParameters.start, block::kSettingsParameters.count);
  const Answer& failed = header.outcome != Outcome::Ok ? header : params;
  if (failed.outcome != Outcome::Ok) {
    return ReportError(ctx, inv.json, ExitFor(failed),
                       "set-comm: written, but the module does not answer at " + Where(inv.newAddress, newLine) + " (" +
                           AnswerText(failed) + "); it may still be at " + Where(inv.address, oldLine) +
                           ", or try 'vx340ctl scan --baud all --parity all'");
  }
  const unsigned p0 = block::kSettingsParameters.start;
  const CommSettings comm = DecodeCommWord(params.registers[reg::kCommWord - p0], params.registers[reg::kBaudWord - p0], -1);
  const std::string model = DecodeModelNameRegisters(&params.registers[reg::kModelName - p0]);
  const bool agrees = comm.address == inv.newAddress && comm.baudIndex == BaudIndexOf(inv.newBaud) &&
                      comm.parityIndex == inv.newParityIndex;
  if (!agrees) {
    return ReportError(ctx, inv.json, kExitModule,
                       "set-comm: the module answers at " + Where(inv.newAddress, newLine) +
                           ", but its registers 16 and 17 say otherwise (" + std::to_string(params.registers[0]) + ", " +
                           std::to_string(params.registers[1]) + ")");
  }
  if (inv.json) {
    *ctx.out << Dump(json{{"address", inv.newAddress},
                          {"baud", inv.newBaud},
                          {"parity", ParityName(inv.newParityIndex)},
                          {"model", model},
                          {"model_number", header.registers[0]},
                          {"verified", true}})
             << "\n";
  } else {
    *ctx.out << "the module now answers at " << Where(inv.newAddress, newLine) << ": " << TerminalText(model) << ", model number "
             << header.registers[0] << " (" << Options(inv.newAddress, newLine) << ")\n";
  }
  return kExitOk;
}

}  // namespace

bool IsCommissionCommand(const Invocation& inv) {
  return inv.command == Command::Scan || inv.command == Command::Backup || inv.command == Command::Restore ||
         (inv.command == Command::SetComm && inv.follow);
}

int RunCommission(const Invocation& inv, RunContext& ctx) {
  if (ctx.stopRequested()) return ReportError(ctx, inv.json, kExitInterrupted, "interrupted");
  switch (inv.command) {
    case Command::Scan: return Scan(inv, ctx);
    case Command::Backup: return Backup(inv, ctx);
    case Command::Restore: return Restore(inv, ctx);
    case Command::SetComm: return SetCommFollow(inv, ctx);
    default: return kExitUsage;
  }
}

int ConfirmMaintenance(const Invocation& inv, RunContext& ctx) {
  if (inv.yes) return kExitOk;
  const bool reset = inv.command == Command::FactoryReset;
  const std::string name = reset ? "factory-reset" : "zero-cal";
  const std::string target = "the module at address " + std::to_string(inv.address);
  const std::string what = reset ? "restore the factory defaults of " + target +
                                       " (address 1, 9600 baud, no parity, the factory relay rules)"
                                 : "zero-calibrate " + target + " (its inputs must be at rest)";
  if (!ctx.stdinIsTerminal()) {
    return ReportError(ctx, inv.json, kExitUsage,
                       name + ": standard input is not a terminal, so nobody can be asked; add --yes to " + what +
                           "; nothing was sent");
  }
  if (!ctx.confirm("This will " + what + ". Go on? [y/N] ")) {
    return ReportError(ctx, inv.json, kExitUsage, name + ": not confirmed; nothing was sent");
  }
  return kExitOk;
}

}  // namespace vx340::cli
