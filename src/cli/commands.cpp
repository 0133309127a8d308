#include "cli/commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "cli/commission_commands.h"
#include "cli/doctor.h"
#include "cli/port_trust.h"
#include "cli/sniff.h"
#include "cli/trace.h"
#include "commission/address.h"
#include "link/port.h"
#include "module/decoders.h"
#include "module/frame_text.h"
#include "module/printable.h"
#include "record/recording.h"
#include "module/encodings.h"
#include "module/registers.h"
#include "module/rule_text.h"
#include "poller/line_poller.h"

namespace vx340::cli {
namespace {

using json = nlohmann::ordered_json;

// Indent -1 keeps the JSON on one line, and non-ASCII text stays UTF-8. Bytes that are not valid
// UTF-8 become U+FFFD; the library's default handler would throw on them.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The engine's clock in milliseconds, from the context's clock.
LinkEngine::Clock EngineClock(std::function<Clock::time_point()> now) {
  return [now = std::move(now)] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count());
  };
}

// Registers whose value is signed: channels 1 to 9 and the counter.
bool IsSignedRegister(unsigned r) {
  return (r >= reg::kChannel1 && r < reg::kChannel1 + reg::kChannelCount) || r == reg::kCounter;
}

// The registers a locked module refuses to change.
bool IsProtectedRegister(unsigned reg) { return reg::IsProtectedRegister(reg); }

// Every address the invocation would send to or move the module to, checked
// again here: a broadcast must not reach the line whoever built the
// invocation. Empty when all are module addresses.
std::string AddressRefusals(const Invocation& inv) {
  const auto check = [](const char* option, unsigned address) {
    const std::string why = commission::AddressRefusal(address);
    return why.empty() ? why : std::string(option) + ": " + why;
  };
  switch (inv.command) {
    case Command::Ports:
    case Command::Sniff: return {};
    case Command::Scan:
      for (unsigned a : inv.scanAddresses) {
        if (std::string why = check("--addresses", a); !why.empty()) return why;
      }
      return {};
    case Command::Restore:
    case Command::Status:
    case Command::Info:
    case Command::Rules:
    case Command::Monitor:
      for (unsigned a : inv.addresses) {
        if (std::string why = check("--address", a); !why.empty()) return why;
      }
      break;
    case Command::SetComm:
      if (std::string why = check("--new-address", inv.newAddress); !why.empty()) return why;
      break;
    default: break;
  }
  return check("--address", inv.address);
}

class Runner {
 public:
  Runner(const Invocation& inv, RunContext& ctx)
      : inv_(inv), ctx_(ctx), out_(*ctx.out), err_(*ctx.err),
        client_(ctx.line, inv.address, inv.baud, inv.parityIndex, inv.timeoutMs, EngineClock(ctx.now)) {
    client_.SetInterrupted(ctx.stopRequested);
    client_.SetEcho(inv.echo);
  }

  int Run();

 private:
  int Fail(int code, const std::string& message) { return ReportError(ctx_, inv_.json, code, message); }
  // Exit code and message for an answer that is not a success.
  int Failed(const Answer& a, const std::string& what, unsigned writtenRegister = 0xFFFFFFFF) {
    const Failure f = Describe(a, what, writtenRegister);
    return f.code == kExitOk ? kExitOk : Fail(f.code, f.message);
  }
  struct Failure {
    int code = kExitOk;
    std::string message;
  };
  Failure Describe(const Answer& a, const std::string& what, unsigned writtenRegister = 0xFFFFFFFF);
  // One module's reading for status, info or rules: its document and its
  // text lines (each after `prefix`), or why it failed.
  struct Reading {
    Failure failure;
    json doc;
    std::string text;
  };
  using Reader = Reading (Runner::*)(const std::string& prefix);
  Reading ReadStatus(const std::string& prefix);
  Reading ReadInfo(const std::string& prefix);
  Reading ReadRules(const std::string& prefix);
  // One address: as the reading says; several: each in turn.
  int Readings(Reader read);
  bool Several() const { return inv_.addresses.size() > 1; }
  int MonitorLine();
  // What a remote line adds to a failure: what it recognised at the far
  // end, and for time-outs whose answers came late, the network allowance.
  std::string RemoteAdvice(const Answer& a);
  bool Remote() const { return ctx_.line != nullptr && ctx_.line->NetworkAllowanceMs().has_value(); }
  int Open();
  bool Stopped() const { return ctx_.stopRequested(); }
  // Tries the lost port once a second until it opens (true) or Ctrl-C (false).
  bool Reopen();

  int Status();
  int Info();
  int Rules();
  int Read();
  int Write();
  int Relay();
  int SetRule();
  int SetComm();
  int Protect();
  int Maintenance(uint16_t code, const char* done);
  int Ports();
  int Monitor();

  // Writes and checks one register; 0 on success, else the exit code.
  int WriteChecked(unsigned reg, unsigned value);

  void PrintRuleHeader() { out_ << "relay rule_word function channel delay upper lower description\n"; }
  json RuleJson(int relay, const RelayRule& rule);
  void PrintRule(int relay, const RelayRule& rule);

  int RunCommand();

  const Invocation& inv_;
  RunContext& ctx_;
  std::ostream& out_;
  std::ostream& err_;
  // Set by Open. Reopen uses the same index again, and messages name the port by portName_.
  int portIndex_ = 0;
  std::string portName_;
  std::unique_ptr<TracePrinter> trace_;  // outlives the client's engine
  ModbusClient client_;
};

std::string NetAllowanceAdvice(int allowanceMs, int latestMs) {
  const int suggested = std::min(60000, (latestMs + 200 + 99) / 100 * 100);
  return "the answers come later than the wait over the network (up to " + std::to_string(latestMs) +
         " ms after the request; network allowance " + std::to_string(allowanceMs) +
         " ms): raise it with --net-timeout-ms (for example --net-timeout-ms " + std::to_string(suggested) + ")";
}

std::string Runner::RemoteAdvice(const Answer& a) {
  if (!Remote() || a.outcome == Outcome::Ok || a.outcome == Outcome::Interrupted || a.outcome == Outcome::Refused) {
    return "";
  }
  LinkEngine& engine = client_.engine();
  // A time-out over a network: hear the answer out a little longer, so a
  // late one is told from none at all.
  if (a.outcome == Outcome::NoAnswer && engine.owesAnswer() && client_.isOpen() && !Stopped()) {
    client_.Listen(std::clamp(*ctx_.line->NetworkAllowanceMs(), 1000, 5000));
  }
  std::string advice;
  const auto add = [&advice](const std::string& more) {
    if (!more.empty()) advice += "; " + more;
  };
  add(ctx_.line->Diagnosis());
  if (a.outcome == Outcome::NoAnswer && engine.lateAnswers() > 0) {
    add(NetAllowanceAdvice(*ctx_.line->NetworkAllowanceMs(), engine.maxLatenessMs()));
  }
  return advice;
}

Runner::Failure Runner::Describe(const Answer& a, const std::string& what, unsigned writtenRegister) {
  const std::string remote = RemoteAdvice(a);
  switch (a.outcome) {
    case Outcome::Ok: return {kExitOk, ""};
    case Outcome::NoAnswer: return {kExitNoAnswer, what + ": " + a.detail + remote};
    case Outcome::Exception: {
      char code[8];
      std::snprintf(code, sizeof code, "%02X", a.exceptionCode);
      std::string message = what + ": the module answered exception " + code + " (" + ExceptionName(a.exceptionCode) + ")";
      if (a.exceptionCode == 3 && IsProtectedRegister(writtenRegister)) {
        message += "; if its protection countdown is 0, run 'vx340ctl protect SECONDS' first";
      }
      return {kExitModule, message + remote};
    }
    case Outcome::Invalid: return {kExitModule, what + ": invalid answer: " + a.detail + remote};
    case Outcome::PortLost:
      // What the far end said before it went tells more than the errno.
      if (!remote.empty()) return {kExitPort, what + ": " + portName_ + " was lost: " + remote.substr(2)};
      return {kExitPort, what + ": " + portName_ + " was lost (" + a.detail + ")"};
    case Outcome::Interrupted: return {kExitInterrupted, what + ": " + a.detail};
    case Outcome::Refused: return {kExitUsage, what + ": " + a.detail};
  }
  return {kExitModule, what + ": invalid answer"};
}

int Runner::Open() {
  portIndex_ = inv_.port.number - 1;
  portName_ = PortName(inv_.port.number);
  if (ctx_.useNetworkAllowance) ctx_.useNetworkAllowance(inv_.netAllowanceMs);
  if (ctx_.useUnitId) ctx_.useUnitId(inv_.unitId);
  if (!inv_.port.device.empty()) {
    if (ctx_.useDevice) ctx_.useDevice(inv_.port.device);
    portIndex_ = 0;
    portName_ = PrintableText(inv_.port.device);  // only ever shown
  }
  if (ctx_.line != nullptr) ctx_.line->SetLineOptions(inv_.line);
  const OpenResult r = client_.Open(portIndex_);
  if (r.ok) return kExitOk;
  if (r.failure == OpenFailure::Rs485Refused) return Fail(kExitPort, r.reason + "; nothing was sent");
  // Ctrl-C while a network line was connecting: an interruption, not a
  // port that failed.
  if (Stopped()) return Fail(kExitInterrupted, "interrupted while opening " + portName_);
  std::string reason = r.reason.empty() ? "the port could not be opened" : r.reason;
  if (r.busy && reason.find("busy") == std::string::npos) reason += " (the port is busy)";
  return Fail(kExitPort, "cannot open " + portName_ + ": " + reason);
}

bool Runner::Reopen() {
  // The same number or path as at the start: a COMn binding is looked up
  // again, so an adapter that comes back under another device still counts.
  for (;;) {
    // The wait comes before the first try, and the stop is asked about after each wait, so Ctrl-C
    // during the sleep is not followed by another open. Failed tries print nothing.
    ctx_.sleep(kReopenInterval);
    if (Stopped()) return false;
    if (client_.Open(portIndex_).ok) return true;
  }
}

int Runner::Run() {
  // Only with --trace is anything attached: no cost otherwise.
  if (inv_.trace) {
    trace_ = std::make_unique<TracePrinter>(err_, client_.engine().Now());
    client_.engine().Attach(trace_.get());
  }
  // The exit code is kept so that the trace can be detached after the command, whichever return it
  // took.
  const int rc = RunCommand();
  if (trace_) client_.engine().Detach(trace_.get());
  return rc;
}

int Runner::RunCommand() {
  const bool maintenance = inv_.command == Command::FactoryReset || inv_.command == Command::ZeroCal;
  // A port path another user may have put in a shared folder: said at
  // once; the unlock value goes there only when told.
  // COMn pinned by VX340_COMn to such a path counts the same.
  std::string portPath = inv_.port.device;
  if (portPath.empty() && ctx_.ports.setting) portPath = ctx_.ports.setting(PortSettingName(inv_.port.number)).value_or("");
  if (const std::string doubt = inv_.port.remote ? std::string() : ForeignLinkDoubt(portPath); !doubt.empty()) {
    if (maintenance && !inv_.force) {
      return Fail(kExitUsage, std::string(inv_.command == Command::FactoryReset ? "factory-reset" : "zero-cal") +
                                  ": " + doubt + "; the unlock value is not sent there (--force sends it anyway); "
                                  "nothing was sent");
    }
    err_ << "vx340ctl: warning: " << doubt << "\n" << std::flush;
  }
  // The listener never opens the port for writing: it has its own line.
  if (inv_.command == Command::Sniff) return Sniff(inv_, ctx_);
  // Configuration problems stop the command before anything is opened.
  if (const std::string why = AddressRefusals(inv_); !why.empty()) return Fail(kExitUsage, why + "; nothing was sent");
  if (maintenance) {
    if (!inv_.unlockFile.empty()) {
      ctx_.unlock = ReadUnlockFile(inv_.unlockFile);
      if (!ctx_.unlock.warning.empty()) err_ << "vx340ctl: warning: " << ctx_.unlock.warning << "\n" << std::flush;
    }
    if (!ctx_.unlock.ok()) {
      std::string why = ctx_.unlock.message;
      if (ctx_.unlock.state == UnlockSetting::State::NotSet) why += ", or name a file holding it with --unlock-file";
      return Fail(kExitUsage, why);
    }
    if (const int rc = ConfirmMaintenance(inv_, ctx_); rc != kExitOk) return rc;
  }
  // Commands that move between addresses and line settings run apart.
  if (IsCommissionCommand(inv_)) return RunCommission(inv_, ctx_);
  // The line check reads raw bytes with their times: its own read loop.
  if (inv_.command == Command::Doctor) return Doctor(inv_, ctx_);
  if (inv_.command == Command::Ports) return Ports();
  if (Stopped()) return Fail(kExitInterrupted, "interrupted");
  if (const int rc = Open(); rc != kExitOk) return rc;
  switch (inv_.command) {
    case Command::Status: return Status();
    case Command::Info: return Info();
    case Command::Rules: return Rules();
    case Command::Read: return Read();
    case Command::Write: return Write();
    case Command::Relay: return Relay();
    case Command::SetRule: return SetRule();
    case Command::SetComm: return SetComm();
    case Command::Protect: return Protect();
    case Command::FactoryReset: return Maintenance(kCommandFactoryDefaults, "factory defaults restored");
    case Command::ZeroCal: return Maintenance(kCommandZeroCalibration, "zero calibration done");
    case Command::Monitor: return Monitor();
    case Command::Ports:
    case Command::Sniff:
    case Command::Scan:
    case Command::Backup:
    case Command::Restore:
    case Command::Doctor: break;
  }
  return kExitOk;
}

// Relays 1 to 4, the ones the module lets the tools switch.
std::array<bool, kSwitchableRelayCount> Relays(const StatusBlock& s) {
  // relay(k) counts from 1, the array from 0: relay 4 goes to index 3.
  std::array<bool, kSwitchableRelayCount> relays{};
  for (int k = 1; k <= kSwitchableRelayCount; ++k) relays[static_cast<size_t>(k - 1)] = s.relay(k);
  return relays;
}

// ordered_json keeps the keys in the order written here. Monitor merges this object into its own,
// so a change of keys shows in both commands.
json StatusJson(const StatusBlock& s) {
  return json{{"channels", s.channels}, {"counter", s.counter}, {"relays", Relays(s)}};
}

Runner::Reading Runner::ReadStatus(const std::string& prefix) {
  Reading r;
  const Answer a = client_.Read(block::kMonitorStatus.start, block::kMonitorStatus.count);
  if (a.outcome != Outcome::Ok) {
    r.failure = Describe(a, "status (read of registers 31 to 48)");
    return r;
  }
  const StatusBlock s = DecodeStatusBlock(a.registers.data());
  r.doc = StatusJson(s);
  std::string& t = r.text;
  for (size_t k = 0; k < s.channels.size(); ++k) {
    t += prefix + "channel " + std::to_string(k + 1) + ": " + std::to_string(s.channels[k]) + "\n";
  }
  t += prefix + "counter: " + std::to_string(s.counter) + "\n";
  for (int k = 1; k <= kSwitchableRelayCount; ++k) {
    t += prefix + "relay " + std::to_string(k) + ": " + (s.relay(k) ? "on" : "off") + "\n";
  }
  return r;
}

Runner::Reading Runner::ReadInfo(const std::string& prefix) {
  Reading r;
  // 1. Header: model number and countdown.
  const Answer header = client_.Read(block::kSettingsHeader.start, block::kSettingsHeader.count);
  if (header.outcome != Outcome::Ok) {
    r.failure = Describe(header, "info (read of registers 0 to 15)");
    return r;
  }
  // 2. Parameters: CommWord, BaudWord and the model name.
  const Answer params = client_.Read(block::kSettingsParameters.start, block::kSettingsParameters.count);
  if (params.outcome != Outcome::Ok) {
    r.failure = Describe(params, "info (read of registers 16 to 31)");
    return r;
  }
  const unsigned p0 = block::kSettingsParameters.start;
  const uint16_t commWord = params.registers[reg::kCommWord - p0];
  const uint16_t baudWord = params.registers[reg::kBaudWord - p0];
  const CommSettings comm = DecodeCommWord(commWord, baudWord, -1);
  const std::string model = DecodeModelNameRegisters(&params.registers[reg::kModelName - p0]);
  const unsigned modelNumber = header.registers[reg::kModelNumber];
  const unsigned countdown = header.registers[reg::kCountdown];
  r.doc = json{{"model", model}, {"model_number", modelNumber}, {"countdown", countdown}, {"address", comm.address}};
  r.doc["baud"] = comm.baudIndex >= 0 ? json(BaudTable[comm.baudIndex]) : json(nullptr);
  r.doc["parity"] = ParityName(comm.parityIndex);
  std::string& t = r.text;
  t += prefix + "model: " + TerminalText(model) + "\n";
  t += prefix + "model_number: " + std::to_string(modelNumber) + "\n";
  t += prefix + "countdown: " + std::to_string(countdown) + "\n";
  t += prefix + "address: " + std::to_string(comm.address) + "\n";
  if (comm.baudIndex >= 0) t += prefix + "baud: " + std::to_string(BaudTable[comm.baudIndex]) + "\n";
  else t += prefix + "baud: unknown (register 17 holds " + std::to_string(baudWord) + ")\n";
  t += prefix + "parity: " + ParityName(comm.parityIndex) + "\n";
  return r;
}

int Runner::Status() { return Readings(&Runner::ReadStatus); }
int Runner::Info() { return Readings(&Runner::ReadInfo); }
int Runner::Rules() { return Readings(&Runner::ReadRules); }

int Runner::Readings(Reader read) {
  if (!Several()) {
    const Reading r = (this->*read)("");
    if (r.failure.code != kExitOk) return Fail(r.failure.code, r.failure.message);
    if (inv_.json) out_ << Dump(r.doc) << "\n";
    else out_ << r.text;
    return kExitOk;
  }
  // Module after module: one that fails costs its wait and is reported, the
  // others are still read. JSON: one document keyed by address.
  json all = json::object();
  size_t read_ok = 0;
  bool onlySilence = true;
  if (!inv_.json && inv_.command == Command::Rules) out_ << "address ";
  if (!inv_.json && inv_.command == Command::Rules) PrintRuleHeader();
  for (unsigned address : inv_.addresses) {
    client_.SetAddress(address);
    const std::string key = std::to_string(address);
    const Reading r = (this->*read)(inv_.command == Command::Rules ? key + " " : "address " + key + " ");
    const Failure& f = r.failure;
    // No line or Ctrl-C: the others cannot be read either.
    if (f.code == kExitPort || f.code == kExitInterrupted || f.code == kExitUsage) {
      out_ << std::flush;
      return Fail(f.code, "address " + key + ": " + f.message);
    }
    if (f.code == kExitOk) {
      ++read_ok;
      if (inv_.json) all[key] = r.doc;
      else out_ << r.text << std::flush;
      continue;
    }
    if (f.code != kExitNoAnswer) onlySilence = false;
    err_ << "vx340ctl: address " << key << ": " << f.message << "\n" << std::flush;
    if (inv_.json) all[key] = json{{"error", f.message}, {"exit", f.code}};
  }
  if (inv_.json) out_ << Dump(all) << "\n";
  if (read_ok == inv_.addresses.size()) return kExitOk;
  if (read_ok > 0) return kExitSomeModules;
  return onlySilence ? kExitNoAnswer : kExitModule;
}

json Runner::RuleJson(int relay, const RelayRule& r) {
  return json{{"relay", relay},
              {"rule_word", r.word},
              {"function", r.fields.function},
              {"channel", r.fields.channel},
              {"delay", r.fields.delay},
              {"upper", r.upper},
              {"lower", r.lower},
              // "description" stays Chinese whatever the locale: scripts read it.
              {"description", DescribeRelayRule(r.word, r.upper, r.lower, Language::Chinese)},
              {"description_en", DescribeRelayRule(r.word, r.upper, r.lower, Language::English)}};
}

// The description is the one column of free text, so it comes last and the seven numbers before it
// can be split at spaces.
void Runner::PrintRule(int relay, const RelayRule& r) {
  out_ << relay << " " << r.word << " " << r.fields.function << " " << r.fields.channel << " " << r.fields.delay << " "
       << r.upper << " " << r.lower << " " << DescribeRelayRule(r.word, r.upper, r.lower) << "\n";
}

Runner::Reading Runner::ReadRules(const std::string& prefix) {
  Reading r;
  const Answer a = client_.Read(block::kSettingsRules.start, block::kSettingsRules.count);
  if (a.outcome != Outcome::Ok) {
    r.failure = Describe(a, "rules (read of registers 82 to 105)");
    return r;
  }
  r.doc = json::array();
  if (!Several()) r.text = "relay rule_word function channel delay upper lower description\n";
  const std::vector<RelayRule> rules = DecodeRuleTriples(a.registers.data(), kRelayCount);
  for (size_t k = 0; k < rules.size(); ++k) {
    const RelayRule& rule = rules[k];
    r.doc.push_back(RuleJson(static_cast<int>(k + 1), rule));
    r.text += prefix + std::to_string(k + 1) + " " + std::to_string(rule.word) + " " +
              std::to_string(rule.fields.function) + " " + std::to_string(rule.fields.channel) + " " +
              std::to_string(rule.fields.delay) + " " + std::to_string(rule.upper) + " " + std::to_string(rule.lower) +
              " " + DescribeRelayRule(rule.word, rule.upper, rule.lower) + "\n";
  }
  return r;
}

// Indexing a.registers up to inv_.count holds because the client gives Ok for a read only when the
// answer carries exactly that many registers.
int Runner::Read() {
  const Answer a = client_.Read(inv_.reg, inv_.count);
  if (a.outcome != Outcome::Ok) {
    return Failed(a, "read of " + std::to_string(inv_.count) + " register" + (inv_.count > 1 ? "s" : "") +
                         " from " + std::to_string(inv_.reg));
  }
  json list = json::array();
  for (unsigned i = 0; i < inv_.count; ++i) {
    const unsigned r = inv_.reg + i;
    const uint16_t raw = a.registers[i];
    // Channels and the counter are signed, as status shows them; the rest
    // are plain 16-bit values.
    if (IsSignedRegister(r)) {
      // A raw 65534 (FFFE) becomes -2. JSON gives both numbers, the text form just the signed one.
      const int value = static_cast<int16_t>(raw);
      if (inv_.json) list.push_back(json{{"register", r}, {"value", value}, {"raw", raw}});
      else out_ << r << " " << value << "\n";
    } else if (inv_.json) {
      list.push_back(json{{"register", r}, {"value", raw}});
    } else {
      out_ << r << " " << raw << "\n";
    }
  }
  if (inv_.json) out_ << Dump(list) << "\n";
  return kExitOk;
}

int Runner::WriteChecked(unsigned reg, unsigned value) {
  const Answer a = client_.Write(reg, value);
  if (a.outcome == Outcome::Ok) return kExitOk;
  // The unlock value is a secret: a message names it, never shows it.
  const bool unlock = reg == reg::kMaintenance && value != kCommandFactoryDefaults && value != kCommandZeroCalibration;
  // reg goes along so that Failed can add the protection hint.
  return Failed(a, "write of register " + std::to_string(reg) + " = " + (unlock ? "the unlock value" : std::to_string(value)),
                reg);
}

int Runner::Write() {
  if (const int rc = WriteChecked(inv_.reg, inv_.value); rc != kExitOk) return rc;
  if (inv_.json) out_ << Dump(json{{"register", inv_.reg}, {"value", inv_.value}}) << "\n";
  else out_ << inv_.reg << " " << inv_.value << "\n";
  return kExitOk;
}

int Runner::Relay() {
  const unsigned reg = inv_.on ? reg::kSwitchOnMask : reg::kSwitchOffMask;
  if (const int rc = WriteChecked(reg, RelayMask(inv_.relay)); rc != kExitOk) return rc;
  // The echo says the module took the command, not that the relay moved: a
  // rule may hold it. Read the relay states back.
  const Answer a = client_.Read(reg::kRelayState, 1);
  const std::string what = "relay " + std::to_string(inv_.relay);
  if (a.outcome != Outcome::Ok) return Failed(a, what + ": read-back of the relay states (register 31)");
  const bool isOn = (a.registers[0] & RelayMask(inv_.relay)) != 0;
  const char* state = isOn ? "on" : "off";
  const json result{{"relay", inv_.relay}, {"state", state}, {"switched", isOn == inv_.on}};
  if (!inv_.json) out_ << what << ": " << state << "\n";
  if (isOn != inv_.on) {
    const std::string message = what + " did not switch " + (inv_.on ? "on" : "off") +
                                ": the module took the command but the relay reads " + state + " (its rule may hold it)";
    if (!inv_.json) return Fail(kExitModule, message);
    // One JSON document: the error object, with what was read back in it.
    const int code = ReportError(ctx_, false, kExitModule, message);  // 130 once a stop signal came
    json j{{"error", message}, {"exit", code}};
    j.update(result);
    out_ << Dump(j) << "\n" << std::flush;
    return code;
  }
  if (inv_.json) out_ << Dump(result) << "\n";
  return kExitOk;
}

int Runner::SetRule() {
  // The register helpers count relays from 0: relay 2 is index 1, and its rule lies in registers
  // 85 to 87.
  const unsigned index = static_cast<unsigned>(inv_.relay - 1);
  // 1. Rule word, upper limit, lower limit, each checked by its echo.
  const uint16_t word = EncodeRuleWord(inv_.function, inv_.channel, inv_.delay);
  // Kept in register order, since the read-back below compares a.registers[i] with writes[i].
  const std::array<std::pair<unsigned, unsigned>, 3> writes = {{{reg::RuleWordRegister(index), word},
                                                                {reg::UpperLimitRegister(index), inv_.upper},
                                                                {reg::LowerLimitRegister(index), inv_.lower}}};
  for (const auto& [reg, value] : writes) {
    // The first failure ends the command. Values written before it stay in the module; nothing is
    // put back.
    if (const int rc = WriteChecked(reg, value); rc != kExitOk) return rc;
  }
  // 2. Read the three back; the module may have refused a value silently.
  const Answer a = client_.Read(reg::RuleWordRegister(index), 3);
  if (a.outcome != Outcome::Ok) return Failed(a, "read-back of the rule of relay " + std::to_string(inv_.relay));
  for (size_t i = 0; i < writes.size(); ++i) {
    if (a.registers[i] != writes[i].second) {
      return Fail(kExitModule, "read-back of the rule of relay " + std::to_string(inv_.relay) + ": register " +
                                   std::to_string(writes[i].first) + " holds " + std::to_string(a.registers[i]) +
                                   ", not " + std::to_string(writes[i].second));
    }
  }
  // What is shown is decoded from the registers read back, not from the command line.
  const RelayRule rule = DecodeRuleTriples(a.registers.data(), 1).front();
  if (inv_.json) {
    out_ << Dump(RuleJson(inv_.relay, rule)) << "\n";
  } else {
    PrintRuleHeader();
    PrintRule(inv_.relay, rule);
  }
  return kExitOk;
}

int Runner::SetComm() {
  const CommWords words = EncodeCommWord(inv_.newAddress, BaudIndexOf(inv_.newBaud), inv_.newParityIndex, {});
  // 1. BaudWord first, then CommWord: the module takes the new settings with
  // the CommWord, and answers that write still at the old ones.
  if (const int rc = WriteChecked(reg::kBaudWord, words.baudWord); rc != kExitOk) return rc;
  if (const int rc = WriteChecked(reg::kCommWord, words.commWord); rc != kExitOk) return rc;
  // The client still has the old address, rate and parity, so there is no read-back at the new
  // ones: success rests on the two echoes.
  const char* parity = ParityName(inv_.newParityIndex);
  if (inv_.json) {
    out_ << Dump(json{{"address", inv_.newAddress}, {"baud", inv_.newBaud}, {"parity", parity}}) << "\n";
  } else {
    out_ << "the module now answers at address " << inv_.newAddress << ", " << inv_.newBaud << " baud, parity "
         << parity << " (--address " << inv_.newAddress << " --baud " << inv_.newBaud << " --parity " << parity
         << ")\n";
  }
  return kExitOk;
}

// The countdown is not read back; the value printed is the one whose echo matched.
int Runner::Protect() {
  if (const int rc = WriteChecked(reg::kCountdown, inv_.value); rc != kExitOk) return rc;
  if (inv_.json) out_ << Dump(json{{"countdown", inv_.value}}) << "\n";
  else out_ << "countdown: " << inv_.value << "\n";
  return kExitOk;
}

// `code` is what the module gets and `done` what the text form prints. JSON and the interruption
// message go by inv_.command instead, so a new caller must keep the three in agreement.
int Runner::Maintenance(uint16_t code, const char* done) {
  // 1. The unlock value, 2. 500 ms, 3. the command code.
  if (const int rc = WriteChecked(reg::kMaintenance, ctx_.unlock.value); rc != kExitOk) return rc;
  ctx_.sleep(kMaintenancePause);
  // The client would send nothing after a stop either, but asking here lets the message say how
  // far the sequence got.
  if (Stopped()) {
    return Fail(kExitInterrupted, std::string(inv_.command == Command::FactoryReset ? "factory-reset" : "zero-cal") +
                                      ": interrupted after the unlock value; the command code was not sent");
  }
  if (const int rc = WriteChecked(reg::kMaintenance, code); rc != kExitOk) return rc;
  if (inv_.json) {
    out_ << Dump(json{{"command", inv_.command == Command::FactoryReset ? "factory-reset" : "zero-cal"},
                      {"done", true}})
         << "\n";
  } else {
    out_ << done << "\n";
  }
  return kExitOk;
}

// Opens no port, just lists the bindings. A missing device or by-id name is "-" in text, which
// keeps the columns in place, and null in JSON.
int Runner::Ports() {
  const std::vector<PortBinding> bindings = ListPortBindings(ctx_.ports);
  json list = json::array();
  for (const PortBinding& b : bindings) {
    if (inv_.json) {
      list.push_back(json{{"port", PortName(b.number)},
                          {"device", b.device.empty() ? json(nullptr) : json(b.device)},
                          {"by_id", b.byIdName.empty() ? json(nullptr) : json(b.byIdName)},
                          {"setting", b.fromSetting ? json(PortSettingName(b.number)) : json(nullptr)}});
      continue;
    }
    out_ << PortName(b.number) << " " << (b.device.empty() ? "-" : b.device) << " "
         << (b.byIdName.empty() ? "-" : b.byIdName);
    if (b.fromSetting) out_ << " (" << PortSettingName(b.number) << ")";
    out_ << "\n";
  }
  if (inv_.json) out_ << Dump(list) << "\n";
  return kExitOk;
}

// A failed sample's short status for the CSV column and the JSON "error".
std::string SampleStatus(const Answer& a) {
  switch (a.outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::NoAnswer: return "no answer";
    case Outcome::Exception: {
      char code[8];
      std::snprintf(code, sizeof code, "%02X", a.exceptionCode);
      return std::string("exception ") + code + " " + ExceptionName(a.exceptionCode);
    }
    case Outcome::Invalid: return "invalid answer";
    case Outcome::PortLost: return "port lost";
    case Outcome::Interrupted: return "interrupted";
    case Outcome::Refused: return "refused";
  }
  return "invalid answer";
}

// The outcome a recording row names: the engine's own, as the window
// records it; an answer the engine took that does not answer the status read
// (a wrong byte count) brought no values, and the window names it rejected.
LinkOutcome RecordingOutcome(const Answer& a) {
  if (a.outcome == Outcome::Invalid && a.link == LinkOutcome::Answered) return LinkOutcome::Rejected;
  return a.link;
}

int Runner::Monitor() {
  using std::chrono::milliseconds;
  if (Several()) return MonitorLine();
  if (inv_.csv && !inv_.json) {
    out_ << RecordingCsvHeader() << "\n" << std::flush;
  } else if (!inv_.json) {
    out_ << "time_ms";
    for (unsigned k = 1; k <= reg::kChannelCount; ++k) out_ << ",ch" << k;
    out_ << ",counter";
    for (int k = 1; k <= kSwitchableRelayCount; ++k) out_ << ",relay" << k;
    out_ << ",status\n" << std::flush;
  }
  const auto start = ctx_.now();
  auto next = start;
  auto lastFlush = start;
  uint64_t taken = 0, answered = 0;
  std::optional<uint64_t> firstRowMs;  // --csv: elapsed_s counts from the first row
  bool interrupted = false;
  bool outputGone = false;  // the reader of standard output went away
  const auto summary = [&] {
    return std::to_string(taken) + " samples, " + std::to_string(answered) + " answered, " +
           std::to_string(taken - answered) + " without a valid answer";
  };
  const int waitMs = client_.WaitMs(5 + 2 * static_cast<size_t>(block::kMonitorStatus.count));
  // A module slower than the wait: its answers come after their time-out.
  const auto lateAdvice = [&]() -> std::string {
    const LinkEngine& engine = client_.engine();
    if (engine.lateAnswers() == 0) return "";
    const int latest = engine.maxLatenessMs();
    // Over a network the round trip is what grew: the allowance is the knob.
    if (Remote()) {
      return "vx340ctl: monitor: " + std::to_string(engine.lateAnswers()) +
             (engine.lateAnswers() == 1 ? " answer" : " answers") + " came after the time-out and " +
             (engine.lateAnswers() == 1 ? "was" : "were") + " set aside; " +
             NetAllowanceAdvice(*ctx_.line->NetworkAllowanceMs(), latest) + "\n";
    }
    const int suggested = (latest + 100 + 99) / 100 * 100;
    return "vx340ctl: monitor: the module answers later than the wait of " + std::to_string(waitMs) + " ms: " +
           std::to_string(engine.lateAnswers()) + (engine.lateAnswers() == 1 ? " answer" : " answers") +
           " came after the time-out, up to " + std::to_string(latest) + " ms after the request, and " +
           (engine.lateAnswers() == 1 ? "was" : "were") + " set aside; raise the wait with --timeout-ms (for example --timeout-ms " +
           std::to_string(std::min(60000, suggested)) + ")\n";
  };
  const milliseconds interval(inv_.intervalMs);
  bool silenceHeard = false;  // an owed answer was heard out once and never came
  while (inv_.samples == 0 || taken < inv_.samples) {
    const uint64_t lateBefore = client_.engine().lateAnswers();
    // 1. Wait for the sample's time; the sleep ends early on Ctrl-C.
    for (auto now = ctx_.now(); now < next && !Stopped(); now = ctx_.now()) {
      // While an answer that timed out may still come, listen for it, so
      // it is timed as it comes; otherwise just sleep.
      const auto left = std::chrono::ceil<milliseconds>(next - now);
      if (client_.engine().owesAnswer() && client_.isOpen()) {
        client_.Listen(static_cast<int>(std::min<long long>(left.count(), 1000)));
      } else {
        ctx_.sleep(left);
      }
    }
    // An answer that timed out is heard out before the next read, so it
    // cannot land inside that read's wait: for a module known to answer
    // late, as late as it has been. Where the interval leaves less than a
    // wait to listen in (--interval 0), one more wait, until that has once
    // found the module silent.
    while (!Stopped() && client_.isOpen() && client_.engine().owesAnswer()) {
      const LinkEngine& engine = client_.engine();
      std::optional<uint64_t> due = engine.OwedAnswerDueMs();
      if (!due && !silenceHeard && static_cast<long long>(inv_.intervalMs) < waitMs) {
        due = *engine.owedSinceMs() + 2 * static_cast<uint64_t>(waitMs);
      }
      const uint64_t nowMs = engine.Now();
      if (!due || *due <= nowMs) {
        if (due && engine.owesAnswer() && engine.maxLatenessMs() < 0) silenceHeard = true;
        break;
      }
      client_.Listen(static_cast<int>(std::min<uint64_t>(*due - nowMs, 1000)));
      if (engine.Now() == nowMs) break;  // a clock that stands still
    }
    if (Stopped()) {
      interrupted = true;
      break;
    }
    // 2. One status read. One cut short by Ctrl-C is no sample.
    const auto sampleTime = ctx_.now();
    const long long t = std::chrono::duration_cast<milliseconds>(sampleTime - start).count();
    const Answer a = client_.Read(block::kMonitorStatus.start, block::kMonitorStatus.count);
    // The read's end, on both clocks at once: a CSV row's time and elapsed_s
    // both name the moment the transaction ended, as the window's rows do.
    const auto endTime = ctx_.now();
    const auto endWall = ctx_.wallNow();
    if (a.outcome == Outcome::Interrupted) {
      interrupted = true;
      break;
    }
    if (a.outcome == Outcome::Refused) return Failed(a, "monitor");
    if (a.outcome == Outcome::Ok) silenceHeard = false;
    if (a.outcome == Outcome::PortLost && !inv_.reopen) {
      out_ << std::flush;
      err_ << lateAdvice();
      return Fail(kExitPort, "monitor: " + portName_ + " was lost (" + a.detail + ") after " + summary());
    }
    ++taken;
    // 3. One line, flushed so a pipe sees it at once.
    if (inv_.csv && !inv_.json) {
      StatusSample sample;
      sample.monoMs = static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(endTime - start).count());
      sample.wallMs = std::chrono::duration_cast<milliseconds>(endWall.time_since_epoch()).count();
      if (!firstRowMs) firstRowMs = sample.monoMs;
      sample.outcome = RecordingOutcome(a);
      if (a.outcome == Outcome::Ok) {
        ++answered;
        sample.status = DecodeStatusBlock(a.registers.data());
      }
      out_ << RecordingCsvRow(sample, *firstRowMs) << "\n";
    } else if (a.outcome == Outcome::Ok) {
      ++answered;
      const StatusBlock s = DecodeStatusBlock(a.registers.data());
      if (inv_.json) {
        json j{{"time_ms", t}};
        j.update(StatusJson(s));
        if (client_.engine().lateAnswers() != lateBefore) j["late_answer_ms"] = client_.engine().lastLatenessMs();
        out_ << Dump(j) << "\n";
      } else {
        out_ << t;
        for (int v : s.channels) out_ << "," << v;
        out_ << "," << s.counter;
        for (int k = 1; k <= kSwitchableRelayCount; ++k) out_ << "," << (s.relay(k) ? 1 : 0);
        out_ << ",ok\n";
      }
    } else if (inv_.json) {
      json j{{"time_ms", t}, {"error", SampleStatus(a)}};
      // An earlier sample's answer came after its time-out and was set aside.
      if (client_.engine().lateAnswers() != lateBefore) j["late_answer_ms"] = client_.engine().lastLatenessMs();
      out_ << Dump(j) << "\n";
    } else {
      out_ << t << std::string(reg::kChannelCount + 1 + kSwitchableRelayCount + 1, ',') << SampleStatus(a) << "\n";
    }
    // Flushed so a pipe sees each sample; back to back, at most every
    // 50 ms, which keeps the reader of the pipe off a busy bus.
    if (interval.count() > 0 || a.outcome == Outcome::PortLost || ctx_.now() - lastFlush >= milliseconds(50)) {
      out_ << std::flush;
      lastFlush = ctx_.now();
    }
    // A pipe whose reader has gone (`| head -1`): nobody takes more rows.
    if (out_.fail()) {
      outputGone = true;
      break;
    }
    // 4. A lost port: wait for it (no sample is due while it is away), then
    // sample at once.
    if (a.outcome == Outcome::PortLost) {
      if (inv_.samples != 0 && taken >= inv_.samples) break;
      err_ << "vx340ctl: monitor: " << portName_ << " was lost (" << a.detail
           << "); trying to open it again once a second\n"
           << std::flush;
      if (!Reopen()) {
        interrupted = true;
        break;
      }
      err_ << "vx340ctl: monitor: " << portName_ << " is open again\n" << std::flush;
      next = ctx_.now();
      continue;
    }
    // 5. The next sample keeps the interval from this one's planned time;
    // a late sample does not make the next ones bunch up.
    next += interval;
    if (next < sampleTime) next = sampleTime;
  }
  out_ << std::flush;
  err_ << lateAdvice();
  if (outputGone || out_.fail()) {
    // Quietly: the reader chose to stop reading; the summary still goes out.
    err_ << "monitor: " << summary() << "\n" << std::flush;
    return kExitOutputGone;
  }
  if (interrupted) return Fail(kExitInterrupted, "monitor: interrupted after " + summary());
  if (taken > 0 && answered == 0) {
    std::string why = "monitor: no sample was answered (" + summary() + ")";
    if (client_.engine().lateAnswers() > 0) {
      // Answers came, after the wait: the advice above says what to raise.
    } else if (Remote()) {
      const std::string seen = ctx_.line->Diagnosis();
      why += seen.empty() ? "; nothing came back through the network: is the device server or gateway on and reached "
                            "(address, port, route), are its serial settings the module's, is the module's address right?"
                          : "; " + seen;
    } else {
      why += "; nothing came back: is the module there and powered, is its address right, are its rate and parity "
             "these, are A and B wired the right way round?";
    }
    return Fail(kExitNoAnswer, why);
  }
  err_ << "monitor: " << summary() << "\n";
  return kExitOk;
}

// A poll's short status, as the single-module monitor words it.
std::string SampleText(const poller::SampleEvent& e) {
  switch (e.outcome) {
    case LinkOutcome::Answered: return e.fresh ? "ok" : "invalid answer";
    case LinkOutcome::Exception: {
      char code[8];
      std::snprintf(code, sizeof code, "%02X", e.exceptionCode);
      return std::string("exception ") + code + " " + ExceptionName(e.exceptionCode);
    }
    case LinkOutcome::PortLost: return "port lost";
    case LinkOutcome::Cancelled: return "interrupted";
    case LinkOutcome::Rejected: return "invalid answer";
    case LinkOutcome::Timeout:
    case LinkOutcome::BadCrc:
    case LinkOutcome::OtherAddress: return "no answer";
  }
  return "no answer";
}

// Several modules on the line: the line poller cycles over them, a silent
// one set aside and probed on a budget, so it never stalls the others.
int Runner::MonitorLine() {
  poller::PollerOptions options;
  options.baud = inv_.baud;
  options.parityIndex = inv_.parityIndex;
  options.periodMs = inv_.intervalMs;
  options.fixedTimeoutMs = inv_.timeoutMs;
  options.cycleLimit = inv_.samples;
  poller::LinePoller poller(client_.line(), client_.port(), options);
  for (unsigned address : inv_.addresses) poller.Add(address);
  poller.SetWallClock([this] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.wallNow().time_since_epoch()).count());
  });
  err_ << "vx340ctl: monitor: " << poller::BudgetText(poller.budget()) << "\n";
  if (poller.periodTooShort()) err_ << "vx340ctl: monitor: " << poller.periodWarning() << "\n";
  err_ << std::flush;

  const bool csv = inv_.csv && !inv_.json;
  if (csv) {
    // The line window's recording: `vx340 --plot` reads it and lets one pick the module.
    out_ << RecordingCsvHeader(true) << "\n" << std::flush;
  } else if (!inv_.json) {
    out_ << "address,time_ms";
    for (unsigned k = 1; k <= reg::kChannelCount; ++k) out_ << ",ch" << k;
    out_ << ",counter";
    for (int k = 1; k <= kSwitchableRelayCount; ++k) out_ << ",relay" << k;
    out_ << ",status\n" << std::flush;
  }
  struct Counts {
    uint64_t samples = 0, answered = 0;
  };
  std::map<unsigned, Counts> counts;
  std::optional<uint64_t> firstRowMs;
  uint64_t lastFlushMs = 0;
  const LinkEngine& engine = client_.engine();
  poller.SetCallbacks(
      {.onSample =
           [&](const poller::SampleEvent& e) {
             Counts& c = counts[e.address];
             ++c.samples;
             if (e.fresh) ++c.answered;
             if (csv) {
               StatusSample sample;
               sample.monoMs = e.elapsedMs;
               sample.wallMs = e.wallMs;
               sample.outcome = e.outcome == LinkOutcome::Answered && !e.fresh ? LinkOutcome::Rejected : e.outcome;
               if (e.fresh) sample.status = e.values;
               sample.address = e.address;
               if (!firstRowMs) firstRowMs = sample.monoMs;
               out_ << RecordingCsvRow(sample, *firstRowMs, true) << "\n";
             } else if (inv_.json) {
               json j{{"address", e.address},
                      {"time", IsoLocalTime(e.wallMs)},
                      {"elapsed_s", static_cast<double>(e.elapsedMs) / 1000.0},
                      {"outcome", e.outcomeName}};
               if (e.fresh) {
                 j.update(StatusJson(e.values));
                 j["latency_ms"] = e.latencyMs;
               } else {
                 j["error"] = SampleText(e);
               }
               if (e.probe) j["probe"] = true;
               if (const poller::ModuleModel* m = poller.Find(e.address)) j["health"] = poller::HealthName(m->health);
               out_ << Dump(j) << "\n";
             } else {
               out_ << e.address << "," << e.elapsedMs;
               if (e.fresh) {
                 for (int v : e.values.channels) out_ << "," << v;
                 out_ << "," << e.values.counter;
                 for (int k = 1; k <= kSwitchableRelayCount; ++k) out_ << "," << (e.values.relay(k) ? 1 : 0);
                 out_ << ",ok\n";
               } else {
                 out_ << std::string(reg::kChannelCount + 1 + kSwitchableRelayCount + 1, ',') << SampleText(e) << "\n";
               }
             }
             // Back to back, flushed at most every 50 ms, which keeps the
             // reader of the pipe off a busy line.
             if (inv_.intervalMs > 0 || engine.Now() >= lastFlushMs + 50) {
               out_ << std::flush;
               lastFlushMs = engine.Now();
             }
           },
       .onHealth =
           [&](const poller::HealthEvent& e) {
             err_ << "vx340ctl: monitor: address " << e.address << ": " << poller::HealthName(e.from) << " -> "
                  << poller::HealthName(e.to);
             if (e.to == poller::Health::Offline) {
               err_ << " (probed once every " << options.probeEveryCycles << " cycles)";
             }
             err_ << "\n" << std::flush;
           }});

  bool interrupted = false, outputGone = false, lost = false;
  poller.Start();
  const auto stop = [&] { return Stopped() || out_.fail() || poller.done(); };
  for (;;) {
    poller.RunUntil(std::numeric_limits<uint64_t>::max(), stop);
    if (out_.fail()) {
      outputGone = true;
      break;
    }
    if (Stopped()) {
      interrupted = true;
      break;
    }
    if (poller.done()) break;
    if (client_.isOpen()) continue;
    // The line was lost: every module's polls stop until it is back.
    if (!inv_.reopen) {
      lost = true;
      break;
    }
    err_ << "vx340ctl: monitor: " << portName_ << " was lost; trying to open it again once a second\n" << std::flush;
    if (!Reopen()) {
      interrupted = true;
      break;
    }
    err_ << "vx340ctl: monitor: " << portName_ << " is open again\n" << std::flush;
  }
  poller.Stop();
  out_ << std::flush;

  // The summary, module by module, whatever ended the monitor.
  uint64_t samples = 0, answered = 0;
  size_t modulesAnswered = 0;
  json list = json::array();
  std::string text;
  for (const poller::ModuleModel& m : poller.Snapshot()) {
    const Counts c = counts[m.address];
    samples += c.samples;
    answered += c.answered;
    if (c.answered > 0) ++modulesAnswered;
    // Time-outs of every read, the start-up reads (header, name, rules) too.
    json j{{"address", m.address},
           {"samples", m.samples},
           {"answered", c.answered},
           {"timeouts", m.timeouts},
           {"bad_answers", m.badAnswers},
           {"exceptions", m.exceptions},
           {"probes", m.probes},
           {"late_answers", m.lateAnswers},
           {"latency_mean_ms", m.maxLatencyMs >= 0 ? json(std::round(m.meanLatencyMs * 10) / 10) : json(nullptr)},
           {"latency_max_ms", m.maxLatencyMs >= 0 ? json(m.maxLatencyMs) : json(nullptr)},
           {"longest_gap_ms", m.longestGapMs},
           {"health", poller::HealthName(m.health)}};
    list.push_back(j);
    char latency[64] = "no latency";
    if (m.maxLatencyMs >= 0) {
      std::snprintf(latency, sizeof latency, "latency mean %.1f ms, max %d ms", m.meanLatencyMs, m.maxLatencyMs);
    }
    text += "monitor: address " + std::to_string(m.address) + ": " + std::to_string(m.samples) + " samples, " +
            std::to_string(c.answered) + " answered, " + std::to_string(m.timeouts) + " time-outs, " + latency +
            ", longest gap " + std::to_string(m.longestGapMs) + " ms, " + poller::HealthName(m.health) + "\n";
  }
  const poller::CycleStats cycles = poller.cycles();
  const std::string total = std::to_string(samples) + " samples of " + std::to_string(inv_.addresses.size()) +
                            " modules, " + std::to_string(answered) + " answered, " +
                            std::to_string(samples - answered) + " without a valid answer";
  text += "monitor: " + total + "; " + std::to_string(cycles.cycles) + " cycles, mean " +
          std::to_string(static_cast<uint64_t>(std::lround(cycles.meanMs))) + " ms, max " +
          std::to_string(cycles.maxMs) + " ms (budget " + std::to_string(poller.budget().cycleMs()) + " ms)\n";
  if (inv_.json && !outputGone) {
    out_ << Dump(json{{"summary", list},
                      {"cycles", cycles.cycles},
                      {"cycle_mean_ms", std::round(cycles.meanMs * 10) / 10},
                      {"cycle_max_ms", cycles.maxMs},
                      {"budget_cycle_ms", poller.budget().cycleMs()}})
         << "\n"
         << std::flush;
  }
  err_ << text << std::flush;
  if (outputGone || out_.fail()) return kExitOutputGone;
  if (interrupted) return Fail(kExitInterrupted, "monitor: interrupted after " + total);
  if (lost) return Fail(kExitPort, "monitor: " + portName_ + " was lost after " + total);
  if (modulesAnswered == inv_.addresses.size()) return kExitOk;
  if (modulesAnswered > 0) {
    return Fail(kExitSomeModules, "monitor: " + std::to_string(inv_.addresses.size() - modulesAnswered) + " of " +
                                      std::to_string(inv_.addresses.size()) + " modules never answered (" + total + ")");
  }
  return Fail(kExitNoAnswer, "monitor: no sample was answered (" + total +
                                 "); nothing came back: are the modules there and powered, are their addresses "
                                 "right, are their rate and parity these, are A and B wired the right way round?");
}

}  // namespace

std::string TerminalText(const std::string& text) { return PrintableText(text); }

namespace {

// The message and document as they are, but for two things: messages quote
// frames from the link's details and names from outside, so the unlock
// value stays hidden in both forms, and on the terminal no control
// character gets through. JSON escapes on its own.
int ReportAs(RunContext& context, bool json, int code, const std::string& text) {
  const std::string message = HideUnlockInText(text);
  *context.err << "vx340ctl: " << PrintableText(message) << "\n" << std::flush;
  if (json) *context.out << Dump(json::object({{"error", message}, {"exit", code}})) << "\n" << std::flush;
  return code;
}

// A command that failed after Ctrl-C or SIGTERM (an open or a read the
// signal broke off) was interrupted, whatever the failure looked like.
int Interrupted(RunContext& context, int code) {
  if (code != kExitOk && code != kExitOutputGone && context.stopRequested && context.stopRequested()) {
    return kExitInterrupted;
  }
  return code;
}

}  // namespace

int ReportError(RunContext& context, bool json, int code, const std::string& message) {
  return ReportAs(context, json, Interrupted(context, code), message);
}

// The Runner is local, so its client has closed the port by the time this returns.
int Run(const Invocation& invocation, RunContext& context) {
  Runner runner(invocation, context);
  return runner.Run();
}

int Main(const std::vector<std::string>& args, RunContext& context) {
  const ParseOutcome parsed = ParseCommandLine(args);
  if (!parsed.run) {
    if (!parsed.output.empty()) *context.out << parsed.output;
    if (!parsed.error.empty()) {
      // The command line could not be read, so look for --json by hand: a
      // script that asked for JSON gets its error as JSON too.
      const auto dashes = std::find(args.begin(), args.end(), "--");
      const bool json = std::find(args.begin(), dashes, "--json") != dashes;
      // A command line that cannot be read is that, signal or not.
      return ReportAs(context, json, parsed.exitCode, parsed.error);
    }
    return parsed.exitCode;
  }
  // The same for failures reported without ReportError.
  return Interrupted(context, Run(parsed.invocation, context));
}

}  // namespace vx340::cli
