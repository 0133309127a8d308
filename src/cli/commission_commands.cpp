#include "cli/commission_commands.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "cli/client.h"
#include "cli/trace.h"
#include "commission/backup.h"
#include "commission/comm_change.h"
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

// The indent of -1 keeps the JSON on one line. The replace handler turns invalid UTF-8 into
// U+FFFD, where the default handler would throw; a model name read from a module can hold such
// bytes.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Adapts the context's clock to the engine's millisecond count. The function is held by value, so
// the result does not depend on the caller's copy. Fractions are cut off: 1.9996 s reads as 1999.
// The count starts at the clock's own epoch, so only differences between readings mean anything.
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

// The same facts as Where, but spelled as command-line options that the user can paste into the
// next call once a module has moved.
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

// Meant for failed answers only: an Ok answer without detail would read "no answer" here. An
// exception code is shown as two hex digits, so 2 becomes "02".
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
  // Keeps references to both arguments, so they must outlive the run. Port numbers count from 1
  // and the client's index from 0: port 3 opens index 2. A device path overrides the number, takes
  // index 0 and becomes the name shown in errors.
  PortRun(const Invocation& inv, RunContext& ctx) : inv_(inv), ctx_(ctx) {
    portIndex_ = inv.port.number - 1;
    portName_ = PortName(inv.port.number);
    if (!inv.port.device.empty()) {
      portIndex_ = 0;
      portName_ = inv.port.device;
    }
    // The printer is created once, with a single clock reading, and is then attached to each new
    // engine; reopening the port does not start another trace.
    if (inv.trace) trace_ = std::make_unique<TracePrinter>(*ctx.err, EngineClock(ctx.now)());
  }
  ~PortRun() { Close(); }

  // Empty on success, else why the port did not open.
  std::string OpenAt(unsigned address, const LineSetting& line) {
    // Already there: a remote line is not connected again (a device server
    // may still be closing the last connection), only the address changes.
    if (client_ && client_->isOpen() && line == line_) {
      client_->SetAddress(address);
      address_ = address;
      return {};
    }
    Close();
    if (ctx_.useNetworkAllowance) ctx_.useNetworkAllowance(inv_.netAllowanceMs);
    if (!inv_.port.device.empty() && ctx_.useDevice) ctx_.useDevice(inv_.port.device);
    if (ctx_.line != nullptr) ctx_.line->SetLineOptions(inv_.line);
    client_ = std::make_unique<ModbusClient>(ctx_.line, address, line.baud, line.parityIndex, inv_.timeoutMs,
                                             EngineClock(ctx_.now));
    client_->SetInterrupted(ctx_.stopRequested);
    client_->SetEcho(inv_.echo);
    if (trace_) client_->engine().Attach(trace_.get());
    const OpenResult r = client_->Open(portIndex_);
    address_ = address;
    line_ = line;
    if (r.ok) return {};
    if (r.failure == OpenFailure::Rs485Refused) {
      Close();
      return r.reason + "; nothing was sent";
    }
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

  // Precondition: the last OpenAt succeeded and Close has not run since. Otherwise this
  // dereferences a null pointer.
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
  // Asked only after a failure: one that was not the line's (a register
  // holding a value with no meaning, say) is the module's, never success.
  int ExitCode() const {
    if (portFailed_) return kExitPort;
    const int code = ExitFor(last_);
    return code == kExitOk ? kExitModule : code;
  }

 private:
  PortRun& s_;
  Answer last_;
  bool portFailed_ = false;
};

// ---- new communication settings: the checks before, the locate after ----

// What the port is, for the lines that cannot follow a new rate.
PortKind PortKindOf(const Invocation& inv, RunContext& ctx) {
  const std::string portText =
      !inv.port.device.empty() ? inv.port.device : ResolvePort(inv.port.number, ctx.ports).device;
  const ParsedPortName parsed = ParsePortName(portText);
  return parsed.ok ? parsed.address.kind : PortKind::Device;
}

std::string PortText(const Invocation& inv, RunContext& ctx) {
  return !inv.port.device.empty() ? inv.port.device : ResolvePort(inv.port.number, ctx.ports).device;
}

// Runs a scan plan on the port run to its end (or Ctrl-C, or a lost port).
void RunScan(commission::Scanner& scanner, PortRun& run, RunContext& ctx) {
  while (!scanner.done()) {
    if (ctx.stopRequested()) {
      scanner.Stop();
      break;
    }
    const commission::ScanStep& step = scanner.Next();
    if (step.kind == commission::ScanStep::Kind::SetLine) {
      const std::string error = run.OpenAt(1, step.line);
      scanner.OnLineSet(error.empty(), error);
      continue;
    }
    scanner.OnOutcome(
        run.client().engine().Transact(step.request, step.policy, kMaxRtuFrameBytes, ctx.stopRequested));
  }
}

commission::CommMove MoveOf(const Invocation& inv, RunContext& ctx, unsigned toAddress, const LineSetting& toLine) {
  commission::CommMove move;
  move.fromAddress = inv.address;
  move.fromLine = LineSetting{inv.baud, inv.parityIndex};
  move.toAddress = toAddress;
  move.toLine = toLine;
  move.lineFollows = !commission::LineRateFixed(PortKindOf(inv, ctx));
  return move;
}

// Before anything is written: a line that cannot follow the new rate, and a
// new address another module already answers at, are refused (unless
// --force). Empty when the change may go ahead; else the message, and
// `code` the exit status.
std::string CheckCommMove(const Invocation& inv, RunContext& ctx, PortRun& run, const commission::CommMove& move,
                          const std::string& command, int& code) {
  code = kExitUsage;
  if (move.changesLine() && !move.lineFollows) {
    const std::string why = commission::FixedRateRefusal(PortKindOf(inv, ctx), PortText(inv, ctx), move.fromLine);
    if (!inv.force) return command + ": " + why + "; nothing was written";
    *ctx.err << "vx340ctl: " << command << ": note: --force: " << why << "\n";
  }
  commission::ScanPlan plan = commission::TargetCheckPlan(move);
  if (plan.addresses.empty()) return {};
  plan.gateway = PortKindOf(inv, ctx) == PortKind::ModbusTcp;
  commission::Scanner check(plan);
  RunScan(check, run, ctx);
  if (check.stopped()) {
    code = kExitInterrupted;
    return command + ": interrupted while checking address " + std::to_string(move.toAddress) + "; nothing was written";
  }
  if (!check.error().empty()) {
    code = kExitPort;
    return command + ": checking address " + std::to_string(move.toAddress) + ": " + check.error() +
           "; nothing was written";
  }
  if (const commission::ScanFind* taken = commission::TargetTaken(check.Finds())) {
    const std::string why = "address " + std::to_string(move.toAddress) + " is taken: something answers there at " +
                            LineSettingText(taken->line) + (taken->garbled ? " (garbled)" : "");
    if (!inv.force) {
      return command + ": " + why + "; nothing was written (give the module another address, or --force to move it there anyway)";
    }
    *ctx.err << "vx340ctl: " << command << ": note: --force: " << why << "\n";
  }
  return {};
}

// "address 0, 9600 baud, parity none", as the module's registers 16 and 17 put it.
std::string OwnText(const commission::Located& where) {
  return "address " + std::to_string(where.ownAddress) + ", " +
         (where.ownBaud != 0 ? std::to_string(where.ownBaud) : std::string("unknown")) + " baud, parity " +
         ParityName(where.ownParity < 0 ? 3 : where.ownParity);
}

// After the writes: where the module really answers, tried a few times (a
// module may take a moment to switch). Returns the exit status and prints
// what was found.
int ReportWhere(const Invocation& inv, RunContext& ctx, PortRun& run, const commission::CommMove& move,
                const std::string& command, const std::string& written) {
  commission::ScanPlan plan = commission::LocatePlan(move);
  plan.gateway = PortKindOf(inv, ctx) == PortKind::ModbusTcp;
  commission::Located where;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) ctx.sleep(std::chrono::milliseconds(200));
    if (ctx.stopRequested()) break;
    commission::Scanner locate(plan);
    RunScan(locate, run, ctx);
    if (!locate.error().empty()) {
      return ReportError(ctx, inv.json, kExitPort, command + ": " + written + ", but " + locate.error());
    }
    where = commission::JudgeLocate(move, locate.Finds());
    if (locate.stopped()) break;
    if (where.verdict != commission::Located::Verdict::Lost && where.verdict != commission::Located::Verdict::Unreached) break;
  }
  if (ctx.stopRequested()) {
    return ReportError(ctx, inv.json, kExitInterrupted,
                       command + ": interrupted after the writes; the module should now be at " +
                           Where(move.toAddress, move.toLine));
  }
  using V = commission::Located::Verdict;
  const std::string wanted = Where(move.toAddress, move.toLine);
  // The probe answered but its header read did not: a line that spoils
  // answers. Read it again there before judging its registers.
  for (int attempt = 0; where.verdict != V::Lost && where.verdict != V::Unreached && !where.headerRead && attempt < 3;
       ++attempt) {
    if (!run.OpenAt(where.address, where.line).empty() || ctx.stopRequested()) break;
    const Answer params = run.client().Read(commission::kHeaderRegister, commission::kHeaderCount);
    if (params.outcome != Outcome::Ok || params.registers.size() != commission::kHeaderCount) continue;
    const unsigned p0 = commission::kHeaderRegister;
    const CommSettings own =
        DecodeCommWord(params.registers[reg::kCommWord - p0], params.registers[reg::kBaudWord - p0], -1);
    where.headerRead = true;
    where.model = DecodeModelNameRegisters(&params.registers[commission::kNameRegister - p0]);
    where.ownAddress = own.address;
    where.ownBaud = own.baudIndex >= 0 ? BaudTable[static_cast<size_t>(own.baudIndex)] : 0;
    where.ownParity = own.parityIndex;
    where.registersAgree = own.address == where.address && where.ownBaud == where.line.baud &&
                           own.parityIndex == where.line.parityIndex;
  }
  switch (where.verdict) {
    case V::Moved:
      if (!where.headerRead) {
        return ReportError(ctx, inv.json, kExitModule,
                           command + ": the module answers at " + wanted +
                               ", but its registers 16 and 17 could not be read there to check them");
      }
      if (!where.registersAgree) {
        return ReportError(ctx, inv.json, kExitModule,
                           command + ": something answers at " + wanted + ", but its registers 16 and 17 say otherwise (" +
                               OwnText(where) + "): it may be another module");
      }
      if (inv.json) {
        *ctx.out << Dump(json{{"address", move.toAddress},
                              {"baud", move.toLine.baud},
                              {"parity", ParityName(move.toLine.parityIndex)},
                              {"model", where.model},
                              {"model_number", where.modelNumber},
                              {"verified", true}})
                 << "\n";
      } else {
        *ctx.out << "the module now answers at " << wanted << ": " << TerminalText(where.model) << ", model number "
                 << where.modelNumber << " (" << Options(move.toAddress, move.toLine) << ")\n";
      }
      return kExitOk;
    case V::Kept:
      return ReportError(ctx, inv.json, kExitModule,
                         command + ": " + written + ", but the module kept its settings: it still answers at " +
                             Where(where.address, where.line) + " (" + Options(where.address, where.line) + ")");
    case V::Elsewhere:
      return ReportError(ctx, inv.json, kExitModule,
                         command + ": " + written + ", but the module answers at " + Where(where.address, where.line) +
                             ", not at " + wanted + " (" + Options(where.address, where.line) + ")");
    case V::Unreached:
      return ReportError(ctx, inv.json, kExitNoAnswer,
                         command + ": " + written + "; the module no longer answers at " +
                             Where(move.fromAddress, move.fromLine) + ", so it has presumably moved to " + wanted +
                             ", which " + PortText(inv, ctx) + " cannot reach: set the device server's serial port to " +
                             LineSettingText(move.toLine) + ", then 'vx340ctl " + Options(move.toAddress, move.toLine) +
                             " info'");
    case V::Lost: break;
  }
  std::string message = command + ": " + written + ", but the module answers neither at " + wanted + " nor at " +
                        Where(move.fromAddress, move.fromLine) + "; try 'vx340ctl " +
                        Options(move.toAddress, move.toLine) + " info' again";
  if (move.lineFollows) message += ", or 'vx340ctl scan --baud all --parity all'";
  return ReportError(ctx, inv.json, kExitNoAnswer, message);
}

// ---- scan ----

class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
  // Draws over the same terminal row: carriage return, erase to the end, then the new text.
  // Rounding down means 0.427 shows as 42% and 100% appears only once Progress reaches 1.
  void Show(const commission::Scanner& scanner, const commission::ScanStep& step) {
    if (!shown_ || step.kind != commission::ScanStep::Kind::Send) return;
    const int percent = static_cast<int>(std::floor(scanner.Progress() * 100));
    // Many probes can fall within one percent; redrawing only when the number or the line setting
    // changes keeps terminal output low.
    if (percent == lastPercent_ && step.line == lastLine_) return;
    lastPercent_ = percent;
    lastLine_ = step.line;
    err_ << "\r\033[Kscan " << LineSettingText(step.line) << ": " << percent << "%, " << scanner.Finds().size()
         << " found" << std::flush;
    drawn_ = true;
  }
  // Erases only what was really drawn, so a redirected standard error receives no escape codes.
  void Clear() {
    if (drawn_) err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  bool shown_;
  bool drawn_ = false;
  // No real percentage is -1, so the first Send step is drawn even at 0%.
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
  plan.thorough = inv.scanThorough;
  const PortKind kind = PortKindOf(inv, ctx);
  plan.gateway = kind == PortKind::ModbusTcp;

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
  if (kind == PortKind::RawTcp && ctx.settleLateAnswers) ctx.settleLateAnswers(false);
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
        run.client()
            .line()
            .Transact({step.request, step.policy, kMaxRtuFrameBytes, RequestPriority::Poll, {}}, ctx.stopRequested)
            ->result());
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
  out << std::flush;

  const size_t found = scanner.Finds().size();
  const std::string summary = std::to_string(found) + (found == 1 ? " module" : " modules") + " found in " +
                              std::to_string(scanner.probesDone()) + " of " +
                              std::to_string(scanner.probesPlanned()) + " probes";
  // A failure is one JSON document too: the error object with the finds in it.
  const auto failed = [&](int asked, const std::string& message) {
    const int code = ReportError(ctx, false, asked, message);  // 130 once a stop signal came
    if (inv.json) out << Dump(json{{"error", message}, {"exit", code}, {"found", list}}) << "\n" << std::flush;
    return code;
  };
  if (scanner.stopped()) return failed(kExitInterrupted, "scan: interrupted; " + summary);
  if (!scanner.error().empty()) return failed(kExitPort, "scan: " + scanner.error() + "; " + summary);
  if (found == 0) {
    std::string hint;
    if (!plan.thorough) {
      hint = "; some slaves take the probe after one for another address for that one's answer: --thorough gives "
             "each probe " + std::to_string(commission::kThoroughProbeMs) + " ms";
    }
    return failed(kExitNoAnswer, "scan: no module answered (" + summary + ")" + hint);
  }
  if (inv.json) out << Dump(list) << "\n" << std::flush;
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
  if (!commission::ReadModuleSettings(io, s, error)) {
    return ReportError(ctx, inv.json, io.ExitCode(), "backup: " + error + "; no file was written");
  }
  s.stopBits = inv.line.stopBits;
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
    const int reported = ReportError(ctx, false, code, message);
    if (rc == kExitOk) {
      rc = reported;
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
    // The file's comm settings: refused on a line that cannot follow them
    // and at an address that is taken, before anything is written.
    const commission::CommMove move = MoveOf(inv, ctx, file.settings.address,
                                             LineSetting{file.settings.baud, file.settings.parityIndex});
    if (options.withComm && !options.dryRun && move.changesLine() && !move.lineFollows && !inv.force) {
      int code = kExitUsage;
      fail(code, CheckCommMove(inv, ctx, run, move, "restore", code));
      break;
    }
    if (const std::string e = run.OpenAt(address, line); !e.empty()) {
      fail(kExitPort, "restore: " + e);
      break;
    }
    if (options.withComm && !options.dryRun) {
      int code = kExitOk;
      if (const std::string refused = CheckCommMove(inv, ctx, run, move, "restore", code); !refused.empty()) {
        fail(code, refused);
        break;
      }
      if (const std::string e = run.OpenAt(address, line); !e.empty()) {
        fail(kExitPort, "restore: " + e);
        break;
      }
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
        std::string message = "restore: " + who + ": " + report.error + " (after " +
                              std::to_string(report.writesDone) + " of " + std::to_string(report.plan.writes.size()) +
                              " writes; run the restore again to finish it)";
        if (report.plan.movesModule && !move.lineFollows && move.changesLine()) {
          message += "; the module has presumably moved to " + Where(move.toAddress, move.toLine) + ", which " +
                     PortText(inv, ctx) + " cannot reach: set the device server's serial port to " +
                     LineSettingText(move.toLine) + " first";
        }
        fail(code, message);
        break;
      }
    }
    results.push_back(j);
  }
  if (inv.json) {
    const json done = addresses.size() == 1 && !results.empty() ? results.front() : results;
    // A failure is one JSON document too: the error object with what was done in it.
    if (rc == kExitOk) out << Dump(done) << "\n";
    else out << Dump(json{{"error", firstError}, {"exit", rc}, {"results", done}}) << "\n";
  }
  out << std::flush;
  return rc;
}

// ---- set-comm ----

int SetComm(const Invocation& inv, RunContext& ctx) {
  PortRun run(inv, ctx);
  const commission::CommMove move = MoveOf(inv, ctx, inv.newAddress, LineSetting{inv.newBaud, inv.newParityIndex});
  // 1. Refusals first: nothing is written on a line that cannot follow or to
  // an address that is taken.
  if (move.changesLine() && !move.lineFollows && !inv.force) {
    int code = kExitUsage;
    return ReportError(ctx, inv.json, code, CheckCommMove(inv, ctx, run, move, "set-comm", code));
  }
  if (const std::string e = run.OpenAt(inv.address, move.fromLine); !e.empty()) {
    return ReportError(ctx, inv.json, kExitPort, e);
  }
  int code = kExitOk;
  if (const std::string refused = CheckCommMove(inv, ctx, run, move, "set-comm", code); !refused.empty()) {
    return ReportError(ctx, inv.json, code, refused);
  }
  if (const std::string e = run.OpenAt(inv.address, move.fromLine); !e.empty()) {
    return ReportError(ctx, inv.json, kExitPort, e);
  }
  // 2. BaudWord, then CommWord: the module answers the CommWord at the old
  // settings and takes the new ones after. The BaudWord alone moves nothing,
  // so a lost or spoilt echo of it is tried once more.
  const CommWords words = EncodeCommWord(inv.newAddress, BaudIndexOf(inv.newBaud), inv.newParityIndex, {});
  const auto refused = [&](unsigned r, unsigned value, const Answer& a) {
    std::string message = "set-comm: write of register " + std::to_string(r) + " = " + std::to_string(value) + ": " +
                          AnswerText(a);
    if (a.outcome == Outcome::Exception && a.exceptionCode == 3) {
      message += "; if its protection countdown is 0, run 'vx340ctl protect SECONDS' first";
    }
    return ReportError(ctx, inv.json, ExitFor(a), message);
  };
  Answer baud = run.client().Write(reg::kBaudWord, words.baudWord);
  if (baud.outcome == Outcome::NoAnswer || baud.outcome == Outcome::Invalid) {
    baud = run.client().Write(reg::kBaudWord, words.baudWord);
  }
  if (baud.outcome != Outcome::Ok) return refused(reg::kBaudWord, words.baudWord, baud);
  // The CommWord is not tried again: a module that took it answers only at
  // the new settings, and its echo may be lost or spoilt on the way. Only
  // the probes below say where it is.
  const Answer comm = run.client().Write(reg::kCommWord, words.commWord);
  if (comm.outcome == Outcome::Exception || comm.outcome == Outcome::PortLost || comm.outcome == Outcome::Interrupted ||
      comm.outcome == Outcome::Refused) {
    return refused(reg::kCommWord, words.commWord, comm);
  }
  const std::string written =
      comm.outcome == Outcome::Ok ? "written" : "written (the echo of register 16: " + AnswerText(comm) + ")";
  return ReportWhere(inv, ctx, run, move, "set-comm", written);
}

}  // namespace

bool IsCommissionCommand(const Invocation& inv) {
  return inv.command == Command::Scan || inv.command == Command::Backup || inv.command == Command::Restore ||
         inv.command == Command::SetComm;
}

int RunCommission(const Invocation& inv, RunContext& ctx) {
  if (ctx.stopRequested()) return ReportError(ctx, inv.json, kExitInterrupted, "interrupted");
  switch (inv.command) {
    case Command::Scan: return Scan(inv, ctx);
    case Command::Backup: return Backup(inv, ctx);
    case Command::Restore: return Restore(inv, ctx);
    case Command::SetComm: return SetComm(inv, ctx);
    default: return kExitUsage;
  }
}

// Sends nothing itself. kExitOk means the caller may go ahead; any other value is the exit code to
// end with. Whatever is not FactoryReset is worded as zero-cal, so this must be called only for
// those two commands.
int ConfirmMaintenance(const Invocation& inv, RunContext& ctx) {
  if (inv.yes) return kExitOk;
  const bool reset = inv.command == Command::FactoryReset;
  const std::string name = reset ? "factory-reset" : "zero-cal";
  const std::string target = "the module at address " + std::to_string(inv.address);
  // Phrased to fit both sentences below, after "add --yes to" and after "This will".
  const std::string what = reset ? "restore the factory defaults of " + target +
                                       " (address 1, 9600 baud, no parity, the factory relay rules)"
                                 : "zero-calibrate " + target + " (its inputs must be at rest)";
  // Tested before the question, so a script with redirected input gets an error and a hint instead
  // of a prompt.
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
