#include "commission/backup.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "commission/address.h"
#include "module/safe_file.h"
#include "module/decoders.h"
#include "module/encodings.h"
#include "module/file_input.h"
#include "module/names.h"

namespace vx340::commission {
namespace {

using json = nlohmann::ordered_json;

// Diff and PlanWrites both take their comm words from here, so the value reported as wanted and
// the value written agree. The rate should be one from the module's table, since it is passed on
// as a table index.
CommWords EncodedComm(const ModuleSettings& s) {
  return EncodeCommWord(s.address, BaudIndexOf(s.baud), s.parityIndex, {});
}

// Compares meaning and not register values; Diff uses it to decide whether the comm words need a
// look at all.
bool SameComm(const ModuleSettings& a, const ModuleSettings& b) {
  return a.address == b.address && a.baud == b.baud && a.parityIndex == b.parityIndex;
}

// A refusal of the file, with where in it.
struct Refusal {
  std::string message;
};

// The language of the refusals of the read under way (SettingsFromJson).
thread_local Language refusalLanguage = Language::English;

std::string T(const char* chinese, const char* english) {
  return refusalLanguage == Language::English ? english : chinese;
}

// "'key'" or "“key”".
std::string Key(const std::string& key) { return T("“", "'") + key + T("”", "'"); }

const json& Field(const json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) throw Refusal{where + T("缺少", "") + Key(key) + T("", " is missing")};
  return *it;
}

uint32_t Unsigned(const json& object, const char* key, uint32_t min, uint32_t max, const std::string& where) {
  const json& v = Field(object, key, where);
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) ||
      v.get<uint64_t>() < min || v.get<uint64_t>() > max) {
    throw Refusal{where + Key(key) + T("为 ", " is ") + v.dump() + T("，不是 ", ", not a whole number from ") +
                  std::to_string(min) + T(" 到 ", " to ") + std::to_string(max) + T(" 之间的整数", "")};
  }
  return static_cast<uint32_t>(v.get<uint64_t>());
}

std::string Text(const json& object, const char* key, const std::string& where) {
  const json& v = Field(object, key, where);
  if (!v.is_string()) throw Refusal{where + Key(key) + T("为 ", " is ") + v.dump() + T("，不是文本", ", not a text")};
  return v.get<std::string>();
}

// A text from the file as a message shows it: JSON-escaped, so a line break
// or a terminal's control code in it cannot break the one-line message.
std::string Escaped(const std::string& text) {
  const std::string quoted = json(text).dump();
  // Drops the quotes that dump() puts around the text, as the messages supply their own.
  return quoted.substr(1, quoted.size() - 2);
}

void OnlyKnownKeys(const json& object, std::initializer_list<const char*> keys, const std::string& where) {
  for (const auto& item : object.items()) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return item.key() == k; })) {
      throw Refusal{where + T("未知字段", "unknown field ") + Key(Escaped(item.key()))};
    }
  }
}

}  // namespace

bool SettingsFromBlocks(const std::vector<uint16_t>& header, const std::vector<uint16_t>& parameters,
                        const std::vector<uint16_t>& rules, ModuleSettings& settings, std::string& error) {
  // The indexing below is unchecked, so the sizes are settled here. Two header values are enough
  // because just registers 0 and 1 are used from that block.
  if (header.size() < 2 || parameters.size() < block::kSettingsParameters.count || rules.size() < 3 * kRelayCount) {
    error = "a block came back short";
    return false;
  }
  // Block values are indexed from the block's first register: with a start of 16, register 17 is
  // at index 1 and the model name, from register 22, at index 6.
  const unsigned p0 = block::kSettingsParameters.start;
  const uint16_t commWord = parameters[reg::kCommWord - p0];
  const uint16_t baudWord = parameters[reg::kBaudWord - p0];
  const CommSettings comm = DecodeCommWord(commWord, baudWord, -1);
  // Must come before the BaudTable lookup below, where a negative index cast to size_t would
  // become a huge one.
  if (comm.baudIndex < 0) {
    error = "register 17 (BaudWord) holds " + std::to_string(baudWord) + ", no rate the module knows";
    return false;
  }
  if (comm.parityIndex > 2) {
    error = "register 16 (CommWord) holds " + std::to_string(commWord) + ", no parity the module knows";
    return false;
  }
  // Filled locally and copied out at the end, so the caller's settings stay as they were when a
  // check fails.
  ModuleSettings s;
  s.address = comm.address;
  s.baud = BaudTable[static_cast<size_t>(comm.baudIndex)];
  s.parityIndex = comm.parityIndex;
  s.model = DecodeModelNameRegisters(&parameters[reg::kModelName - p0]);
  s.modelNumber = header[reg::kModelNumber];
  s.countdown = header[reg::kCountdown];
  // Three registers per relay, in the order word, upper, lower: relay 2 (k = 1) takes indexes 3, 4
  // and 5, which are registers 85 to 87.
  for (size_t k = 0; k < static_cast<size_t>(kRelayCount); ++k) {
    s.rules[k] = RuleRegisters{rules[3 * k], rules[3 * k + 1], rules[3 * k + 2]};
  }
  settings = s;
  return true;
}

std::string UtcNowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills our own struct, where gmtime would use a static one shared between threads.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string SettingsToJson(const ModuleSettings& s, const std::string& savedUtc) {
  json j;
  j["version"] = kSettingsFormatVersion;
  j["saved"] = savedUtc;
  j["model"] = s.model;
  j["model_number"] = s.modelNumber;
  j["address"] = s.address;
  j["baud"] = s.baud;
  j["parity"] = ParityWord(s.parityIndex);
  if (s.stopBits != 1) j["stop_bits"] = s.stopBits;
  json rules = json::array();
  for (size_t k = 0; k < s.rules.size(); ++k) {
    const RuleFields f = DecodeRuleWord(s.rules[k].word);
    rules.push_back(json{{"relay", k + 1},
                         {"rule_word", s.rules[k].word},
                         {"function", f.function},
                         {"channel", f.channel},
                         {"delay", f.delay},
                         {"upper", s.rules[k].upper},
                         {"lower", s.rules[k].lower}});
  }
  j["rules"] = rules;
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

SettingsFile SettingsFromJson(const std::string& text, Language language) {
  refusalLanguage = language;
  SettingsFile file;
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    // Not only syntax: a number too large for any type is refused as well.
    // The parser's own words are English.
    file.error = language == Language::English
                     ? std::string("not a settings file: not valid JSON (") + e.what() + ")"
                     : std::string("不是配置文件：不是有效的 JSON");
    file.problem = SettingsFileProblem::Invalid;
    file.reason = file.error;
    return file;
  }
  try {
    if (!j.is_object()) throw Refusal{T("不是配置文件：JSON 内容不是对象", "not a settings file: the JSON is not an object")};
    const json& version = Field(j, "version", "");
    if (!version.is_number_integer() || version.get<int64_t>() != kSettingsFormatVersion) {
      throw Refusal{T("不支持配置文件版本 ", "settings file version ") + version.dump() +
                    T("（本程序读取版本 ", " is not supported (this program reads version ") +
                    std::to_string(kSettingsFormatVersion) + T("）", ")")};
    }
    OnlyKnownKeys(j, {"version", "saved", "model", "model_number", "address", "baud", "parity", "stop_bits", "rules"},
                  "");
    ModuleSettings& s = file.settings;
    file.saved = Text(j, "saved", "");
    s.model = Text(j, "model", "");
    s.modelNumber = static_cast<uint16_t>(Unsigned(j, "model_number", 0, 65535, ""));
    {
      // The broadcast and reserved addresses are named as such.
      const json& a = Field(j, "address", "");
      if (a.is_number_unsigned() && a.get<uint64_t>() <= 255 && !IsModuleAddress(a.get<unsigned>())) {
        if (refusalLanguage == Language::English) {
          throw Refusal{"'address' is " + a.dump() + ", not a module address from 1 to 247 (" +
                        AddressRefusal(a.get<unsigned>()) + ")"};
        }
        throw Refusal{Key("address") + "为 " + a.dump() + "，不是 1 到 247 之间的模块地址（" +
                      (a.get<unsigned>() == 0 ? "0 是广播地址，线路上的每个模块都会执行" : a.dump() + " 是保留地址") +
                      "）"};
      }
      s.address = Unsigned(j, "address", 1, 247, "");
    }
    s.baud = Unsigned(j, "baud", 0, 0xFFFFFFFFu, "");
    if (BaudIndexOf(s.baud) < 0) {
      throw Refusal{Key("baud") + T("为 ", " is ") + std::to_string(s.baud) +
                    T("，不是模块支持的波特率（1200、2400、4800、9600、14400、19200、38400、57600、115200）",
                      ", not a rate the module knows (1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200)")};
    }
    const std::string parity = Text(j, "parity", "");
    const std::optional<int> parityIndex = ParityFromWord(parity);
    if (!parityIndex) {
      throw Refusal{Key("parity") + T("为 ", " is ") + "\"" + Escaped(parity) + "\"" +
                    T("，不是 none、odd 或 even", ", not none, odd or even")};
    }
    s.parityIndex = *parityIndex;
    if (j.contains("stop_bits")) s.stopBits = static_cast<int>(Unsigned(j, "stop_bits", 1, 2, ""));
    const json& rules = Field(j, "rules", "");
    if (!rules.is_array() || rules.size() != static_cast<size_t>(kRelayCount)) {
      throw Refusal{Key("rules") + T("必须按顺序列出全部 ", " must list the ") + std::to_string(kRelayCount) +
                    T(" 个继电器（1 到 ", " relays, 1 to ") + std::to_string(kRelayCount) + T("）", " in order")};
    }
    for (size_t k = 0; k < rules.size(); ++k) {
      const json& r = rules[k];
      const std::string where = "rules[" + std::to_string(k) + "]" + T("：", ": ");
      if (!r.is_object()) throw Refusal{where + T("不是对象", "not an object")};
      OnlyKnownKeys(r, {"relay", "rule_word", "function", "channel", "delay", "upper", "lower"}, where);
      const uint32_t relay = Unsigned(r, "relay", 1, kRelayCount, where);
      if (relay != k + 1) {
        throw Refusal{where + Key("relay") + T("为 ", " is ") + std::to_string(relay) + T("，应为 ", ", expected ") +
                      std::to_string(k + 1)};
      }
      const std::string relayWhere = T("继电器", "relay ") + std::to_string(k + 1) + T("：", ": ");
      RuleRegisters& rule = s.rules[k];
      rule.word = static_cast<uint16_t>(Unsigned(r, "rule_word", 0, 65535, relayWhere));
      rule.upper = static_cast<uint16_t>(Unsigned(r, "upper", 0, 65535, relayWhere));
      rule.lower = static_cast<uint16_t>(Unsigned(r, "lower", 0, 65535, relayWhere));
      // The decoded fields are for people; one edited without its rule word
      // would be restored as something else than it says.
      const RuleFields f = DecodeRuleWord(rule.word);
      const uint32_t function = Unsigned(r, "function", 0, 6, relayWhere);
      const uint32_t channel = Unsigned(r, "channel", 0, 9, relayWhere);
      const uint32_t delay = Unsigned(r, "delay", 0, kMaxDelay, relayWhere);
      if (function != f.function || channel != f.channel || delay != f.delay) {
        throw Refusal{relayWhere + T("功能 ", "function ") + std::to_string(function) + T("、通道 ", ", channel ") +
                      std::to_string(channel) + T("、延时 ", ", delay ") + std::to_string(delay) +
                      T(" 与 rule_word ", " do not match rule_word ") + std::to_string(rule.word) +
                      T(" 不符（它是功能 ", " (function ") + std::to_string(f.function) + T("、通道 ", ", channel ") +
                      std::to_string(f.channel) + T("、延时 ", ", delay ") + std::to_string(f.delay) + T("）", ")")};
      }
    }
  } catch (const Refusal& r) {
    file.error = r.message;
    file.problem = SettingsFileProblem::Invalid;
    file.reason = r.message;
    file.settings = {};
    return file;
  }
  file.ok = true;
  return file;
}

SettingsFile ReadSettingsFile(const std::string& path, Language language) {
  SettingsFile file;
  const auto refuse = [&](SettingsFileProblem problem, std::string error, std::string reason, int systemError = 0) {
    file.problem = problem;
    file.systemError = systemError;
    file.error = std::move(error);
    file.reason = std::move(reason);
    return file;
  };
  // A regular file only, at most the bound: a FIFO or a device is refused
  // at once, never waited on.
  std::string text;
  FileInputError problem;
  if (!ReadWholeFile(path, kSettingsFileMaxBytes, text, problem, language)) {
    switch (problem.problem) {
      case FileInputProblem::TooLarge:
        return refuse(SettingsFileProblem::TooLarge, path + " is larger than 1 MiB, too large for a settings file", {});
      case FileInputProblem::NotRegular:
        return refuse(SettingsFileProblem::NotRegular,
                      "cannot read " + path + ": " + FileInputReason(problem, Language::English), problem.reason);
      default: {
        const int e = problem.systemError;
        const std::string why = std::strerror(e);
        return refuse(SettingsFileProblem::Unreadable, "cannot read " + path + ": " + why, why, e);
      }
    }
  }
  file = SettingsFromJson(text, language);
  if (!file.ok) {
    file.problem = SettingsFileProblem::Invalid;
    file.reason = file.error;
    file.error = path + ": " + file.error;
  }
  return file;
}

std::string UnsavableReason(const ModuleSettings& s) {
  if (const std::string why = AddressRefusal(s.address); !why.empty()) {
    return "the address is not one from 1 to 247 (" + why + "); a settings file cannot hold it";
  }
  if (BaudIndexOf(s.baud) < 0) return "the rate " + std::to_string(s.baud) + " is none the module knows";
  if (s.parityIndex < 0 || s.parityIndex > 2) return "the parity is none the module knows";
  if (s.stopBits != 1 && s.stopBits != 2) return "the stop bits are neither 1 nor 2";
  return {};
}

SettingsFileWrite WriteSettingsFile(const std::string& path, const ModuleSettings& settings,
                                    const std::string& savedUtc) {
  SettingsFileWrite result;
  const auto fail = [&](SettingsFileProblem problem, std::string error, std::string reason, int systemError = 0) {
    result.problem = problem;
    result.systemError = systemError;
    result.error = std::move(error);
    result.reason = std::move(reason);
    return result;
  };
  // A file the reader would refuse is not written: it could never be loaded.
  if (const std::string why = UnsavableReason(settings); !why.empty()) {
    return fail(SettingsFileProblem::Unsavable, "not saved to " + path + ": " + why, why);
  }
  // A temporary of its own beside `path` (O_EXCL), renamed there: nothing
  // planted in a shared folder can redirect the write.
  const SafeWrite w = WriteFileWhole(path, SettingsToJson(settings, savedUtc));
  if (!w.ok) {
    const std::string why = std::strerror(w.error);
    return fail(SettingsFileProblem::Unwritable, "cannot write " + path + ": " + why, why, w.error);
  }
  result.ok = true;
  return result;
}

std::string RegisterName(unsigned r) {
  std::string name = "register " + std::to_string(r);
  if (r == reg::kCountdown) return name + " (protection countdown)";
  if (r == reg::kCommWord) return name + " (CommWord)";
  if (r == reg::kBaudWord) return name + " (BaudWord)";
  if (reg::IsRuleRegister(r)) {
    static const char* const kParts[] = {"rule word", "upper limit", "lower limit"};
    return name + " (relay " + std::to_string(reg::RuleRelayIndex(r) + 1) + " " +
           kParts[static_cast<unsigned>(reg::RulePartOf(r))] + ")";
  }
  return name;
}

std::string DiffText(const RegisterDiff& d) {
  return RegisterName(d.reg) + ": " + std::to_string(d.current) + " -> " + std::to_string(d.wanted);
}

// Lists the rules relay by relay, then the comm words. Model name, model number and countdown are
// not compared.
std::vector<RegisterDiff> Diff(const ModuleSettings& current, const ModuleSettings& wanted, bool withComm) {
  std::vector<RegisterDiff> diffs;
  for (size_t k = 0; k < current.rules.size(); ++k) {
    const RuleRegisters& c = current.rules[k];
    const RuleRegisters& w = wanted.rules[k];
    const unsigned index = static_cast<unsigned>(k);
    if (c.word != w.word) diffs.push_back({reg::RuleWordRegister(index), c.word, w.word});
    if (c.upper != w.upper) diffs.push_back({reg::UpperLimitRegister(index), c.upper, w.upper});
    if (c.lower != w.lower) diffs.push_back({reg::LowerLimitRegister(index), c.lower, w.lower});
  }
  // The words are encoded afresh from both settings, so `current` in a comm entry is the encoded
  // form of what was read, which may be spelt differently from the register itself.
  if (withComm && !SameComm(current, wanted)) {
    const CommWords c = EncodedComm(current);
    const CommWords w = EncodedComm(wanted);
    if (c.baudWord != w.baudWord) diffs.push_back({reg::kBaudWord, c.baudWord, w.baudWord});
    if (c.commWord != w.commWord) diffs.push_back({reg::kCommWord, c.commWord, w.commWord});
  }
  return diffs;
}

WritePlan PlanWrites(const std::vector<RegisterDiff>& diffs, const ModuleSettings& wanted, uint16_t countdownNow) {
  WritePlan plan;
  // Equal settings give no writes at all, so the countdown is not opened for nothing.
  if (diffs.empty()) return plan;
  // Every register a restore writes is protected: open the countdown unless
  // it still has time enough left.
  if (countdownNow < kMinCountdownSeconds) {
    plan.writes.push_back({reg::kCountdown, kRestoreCountdownSeconds});
    plan.opensProtection = true;
  }
  bool comm = false;
  for (const RegisterDiff& d : diffs) {
    // Comm entries are held back here and added after the loop, so the order of `diffs` cannot put
    // a rule write behind the CommWord, when the module no longer answers at its old setting.
    if (d.reg == reg::kCommWord || d.reg == reg::kBaudWord) comm = true;
    else plan.writes.push_back({d.reg, d.wanted});
  }
  if (comm) {
    // Encoded from `wanted` and not taken from `diffs`, because a change of BaudWord alone has no
    // CommWord entry to take the value from.
    const CommWords w = EncodedComm(wanted);
    const bool baudDiffers = std::any_of(diffs.begin(), diffs.end(), [](const RegisterDiff& d) { return d.reg == reg::kBaudWord; });
    if (baudDiffers) plan.writes.push_back({reg::kBaudWord, w.baudWord});
    plan.writes.push_back({reg::kCommWord, w.commWord});
    plan.movesModule = true;
    plan.newAddress = wanted.address;
    plan.newLine = LineSetting{wanted.baud, wanted.parityIndex};
  }
  return plan;
}

std::vector<std::string> CompareReadBack(const ModuleSettings& readBack, const ModuleSettings& wanted, bool withComm) {
  std::vector<std::string> lines;
  // The read-back stands in as the current side, so an empty result means Diff finds nothing left
  // to write.
  for (const RegisterDiff& d : Diff(readBack, wanted, withComm)) {
    lines.push_back(RegisterName(d.reg) + " holds " + std::to_string(d.current) + ", the file says " +
                    std::to_string(d.wanted));
  }
  return lines;
}

bool ReadModuleSettings(RegisterIo& io, ModuleSettings& settings, std::string& error) {
  // values[i] belongs to kBackupBlocks[i]; the call to SettingsFromBlocks below relies on the
  // order header, parameters, rules.
  std::array<std::vector<uint16_t>, kBackupBlocks.size()> values;
  for (size_t i = 0; i < kBackupBlocks.size(); ++i) {
    const ReadBlock& b = kBackupBlocks[i];
    std::string why;
    if (!io.Read(b.start, b.count, values[i], why)) {
      error = "read of registers " + std::to_string(b.start) + " to " + std::to_string(b.start + b.count - 1) + ": " + why;
      return false;
    }
  }
  if (!SettingsFromBlocks(values[0], values[1], values[2], settings, error)) return false;
  // Where the module answers beats what its comm registers say.
  unsigned address = 0;
  LineSetting line;
  // Say BaudWord already names 19200 while the module still talks at 9600. Going by the registers,
  // a file wanting 19200 would look equal and the CommWord that puts the rate in force would not
  // be sent; with the line's own setting the difference shows.
  if (io.InForce(address, line)) {
    settings.address = address;
    settings.baud = line.baud;
    settings.parityIndex = line.parityIndex;
  }
  return true;
}

RestoreReport Restore(RegisterIo& io, const ModuleSettings& wanted, const RestoreOptions& options) {
  RestoreReport report;
  // The module would be moved there and followed: never to a broadcast.
  if (options.withComm) {
    if (const std::string why = AddressRefusal(wanted.address); !why.empty()) {
      report.error = "the settings name " + why + "; nothing was read or written";
      return report;
    }
  }
  if (!ReadModuleSettings(io, report.before, report.error)) return report;
  report.diffs = Diff(report.before, wanted, options.withComm);
  report.plan = PlanWrites(report.diffs, wanted, report.before.countdown);
  if (options.dryRun) {
    report.result = RestoreReport::Result::DryRun;
    return report;
  }
  for (const PlannedWrite& w : report.plan.writes) {
    std::string why;
    if (!io.Write(w.reg, w.value, why)) {
      report.error = "write of " + RegisterName(w.reg) + " = " + std::to_string(w.value) + ": " + why;
      return report;
    }
    ++report.writesDone;
  }
  if (report.plan.movesModule) {
    std::string why;
    if (!io.MoveTo(report.plan.newAddress, report.plan.newLine, why)) {
      report.error = "the module moved to address " + std::to_string(report.plan.newAddress) + ", " +
                     LineSettingText(report.plan.newLine) + ", but: " + why;
      return report;
    }
  }
  // After any write everything is read back: the answer is what the module
  // holds now, not what the plan meant. When nothing was written, the first
  // read is what it holds.
  ModuleSettings after;
  if (!report.plan.writes.empty()) {
    if (!ReadModuleSettings(io, after, report.error)) {
      report.error = "read-back: " + report.error;
      return report;
    }
  } else {
    after = report.before;
  }
  report.remaining = CompareReadBack(after, wanted, options.withComm);
  report.result = report.remaining.empty() ? RestoreReport::Result::Equal : RestoreReport::Result::Differs;
  return report;
}

}  // namespace vx340::commission
