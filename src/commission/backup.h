#pragma once
// A module's settings as a file: what is read, how it is written as JSON and
// read back strictly, how a module differs from a file, and which writes in
// which order make it equal. The pure parts (JSON, Diff, PlanWrites,
// CompareReadBack) serve a window's own write chains; Restore() runs the
// whole thing on a synchronous register link (the client, tests).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "commission/scan.h"
#include "module/language.h"
#include "module/registers.h"

namespace vx340::commission {

// The "version" a settings file carries; other versions are refused.
inline constexpr int kSettingsFormatVersion = 1;

// One relay's rule as stored: rule word, upper and lower limit.
struct RuleRegisters {
  uint16_t word = 0;
  uint16_t upper = 0;
  uint16_t lower = 0;
  bool operator==(const RuleRegisters&) const = default;
};

struct ModuleSettings {
  unsigned address = 1;  // 1 to 247; from SettingsFromBlocks what register 16 names, 0 to 255
  uint32_t baud = 9600;  // a BaudTable rate
  int parityIndex = 0;   // 0 none, 1 odd, 2 even
  // The stop bits of the line the module was read on: its own setting, which
  // no register holds. Not compared, nor written to the module.
  int stopBits = 1;
  std::string model;     // UTF-8, as read from registers 22 to 28
  uint16_t modelNumber = 0;
  std::array<RuleRegisters, kRelayCount> rules{};
  // The protection countdown when read (seconds); not part of a file.
  uint16_t countdown = 0;
};

// The blocks a backup reads, in this order: header (0 to 15), parameters
// (16 to 31), rules (82 to 105).
inline constexpr std::array<ReadBlock, 3> kBackupBlocks = {block::kSettingsHeader, block::kSettingsParameters,
                                                           block::kSettingsRules};

// Settings from the values of the three blocks. False, with `error`, when a
// block is short or the module's comm registers name no known rate or parity.
bool SettingsFromBlocks(const std::vector<uint16_t>& header, const std::vector<uint16_t>& parameters,
                        const std::vector<uint16_t>& rules, ModuleSettings& settings, std::string& error);

// The current UTC time as "2026-01-31T12:00:00Z".
std::string UtcNowText();

// The file's text (pretty JSON, UTF-8, ending in a newline): format version,
// time saved, model name and number, address, baud, parity ("none", "odd",
// "even"), "stop_bits" 2 when the line had two (left out at 1, so files of
// 8N1 modules read as they always have), and eight rules with the function, channel and delay decoded
// alongside the rule word.
std::string SettingsToJson(const ModuleSettings& settings, const std::string& savedUtc);

// Why a settings file could not be read or written.
enum class SettingsFileProblem : uint8_t {
  None,
  Unreadable,  // the file cannot be opened or read (reason: the system's words)
  TooLarge,    // more than kSettingsFileMaxBytes: not a settings file
  NotRegular,  // a FIFO, device or folder: refused unread (reason: which, in the language asked)
  Invalid,     // its text is refused by the strict reader (reason: what and where)
  Unwritable,  // the file cannot be written (reason: the system's words)
  Unsavable,   // the settings are none a file may hold (reason: which value)
};

// A settings file is small; a larger one is not read to its end (a FIFO or
// /dev/zero stays harmless) and is refused.
inline constexpr size_t kSettingsFileMaxBytes = 1024 * 1024;

struct SettingsFile {
  bool ok = false;
  ModuleSettings settings;
  std::string saved;  // the time the file says it was saved
  std::string error;  // when not ok: one line saying what is wrong and where
  SettingsFileProblem problem = SettingsFileProblem::None;
  // When not ok: the reason alone, for a window that names the file itself
  // (empty for TooLarge).
  std::string reason;
  // Unreadable: the system's error number, for a window that words it in
  // its own language; 0 otherwise.
  int systemError = 0;
};

// Reads a file's text strictly: not JSON, another version, a missing or
// unknown field (only "stop_bits" may be missing: then 1), a value out of range (an address outside 1 to 247 too) or
// decoded fields that disagree with their rule word are refused. `error` and
// `reason` are the same line here, in `language`: English for the client,
// the window's language for the window.
SettingsFile SettingsFromJson(const std::string& text, Language language = Language::English);

// The one reader of settings files, for the client and the windows: reads a
// regular file of at most kSettingsFileMaxBytes (ReadWholeFile: a FIFO, a
// device or a folder is refused without waiting) and checks the text as
// SettingsFromJson does. `error` names the file: "cannot read PATH: …",
// "PATH is larger than 1 MiB, too large for a settings file", "PATH: …";
// the strict reader's refusal in `language`, the rest in English.
SettingsFile ReadSettingsFile(const std::string& path, Language language = Language::English);

struct SettingsFileWrite {
  bool ok = false;
  SettingsFileProblem problem = SettingsFileProblem::None;
  std::string error;   // when not ok: one line naming the file
  std::string reason;  // when not ok: the reason alone
  int systemError = 0;  // Unwritable: the system's error number; 0 otherwise
};

// Empty when `settings` can be saved as a file that ReadSettingsFile takes
// back; else which value cannot (an address outside 1 to 247, say, when
// register 16 names 0).
std::string UnsavableReason(const ModuleSettings& settings);

// The one writer of settings files: refuses settings a file may not hold
// (Unsavable, nothing written); else writes SettingsToJson whole beside
// `path` and renames it there, so a failed save never leaves a cut-off file
// in place of the old one (Unwritable, the old file kept).
SettingsFileWrite WriteSettingsFile(const std::string& path, const ModuleSettings& settings,
                                    const std::string& savedUtc);

// A register whose value differs between the module and the file.
struct RegisterDiff {
  unsigned reg = 0;
  uint16_t current = 0;
  uint16_t wanted = 0;
};

// "register 85 (relay 2 rule word)", "register 16 (CommWord)".
std::string RegisterName(unsigned reg);
// "register 85 (relay 2 rule word): 10025 -> 14025".
std::string DiffText(const RegisterDiff& diff);

// The registers that differ: the 24 rule registers, and with `withComm` the
// comm registers (BaudWord 17 and CommWord 16) when the address, rate or
// parity differ. The comm registers are compared by what they mean, so two
// spellings of 9600 are not a difference.
std::vector<RegisterDiff> Diff(const ModuleSettings& current, const ModuleSettings& wanted, bool withComm);

// Seconds a restore opens the protection countdown for, and the least it
// must still have to go without opening it.
inline constexpr uint16_t kRestoreCountdownSeconds = 60;
inline constexpr uint16_t kMinCountdownSeconds = 10;

struct PlannedWrite {
  unsigned reg = 0;
  uint16_t value = 0;
};

struct WritePlan {
  // In order: the countdown (register 1) when the protection must be opened,
  // the rule registers relay by relay, then BaudWord and CommWord last (the
  // module moves to its new settings with the CommWord).
  std::vector<PlannedWrite> writes;
  bool opensProtection = false;
  bool movesModule = false;  // the CommWord is written: talk to it at newAddress/newLine after
  unsigned newAddress = 0;
  LineSetting newLine;
};

// The writes for `diffs` given the module's countdown now. A changed
// BaudWord alone still gets a CommWord write, since the module takes the
// rate with the CommWord.
WritePlan PlanWrites(const std::vector<RegisterDiff>& diffs, const ModuleSettings& wanted, uint16_t countdownNow);

// After the writes: one line per register that still differs ("register 85
// (relay 2 rule word) holds 10025, the file says 14025"); empty when equal.
std::vector<std::string> CompareReadBack(const ModuleSettings& readBack, const ModuleSettings& wanted, bool withComm);

// A synchronous register link to one module (the client's, or a simulated
// module in tests). Errors are one line for people.
class RegisterIo {
 public:
  virtual ~RegisterIo() = default;
  virtual bool Read(unsigned start, unsigned count, std::vector<uint16_t>& values, std::string& error) = 0;
  virtual bool Write(unsigned reg, uint16_t value, std::string& error) = 0;
  // The module now answers at `address` and `line`: talk to it there.
  virtual bool MoveTo(unsigned address, const LineSetting& line, std::string& error) = 0;
  // Where the module answers now, when the link knows it. The comm registers
  // can say otherwise: a BaudWord written without its CommWord shows a rate
  // that is not in force yet, and only the line tells the truth.
  virtual bool InForce(unsigned& address, LineSetting& line) const {
    (void)address, (void)line;
    return false;
  }
};

// Reads the three blocks and decodes them.
bool ReadModuleSettings(RegisterIo& io, ModuleSettings& settings, std::string& error);

struct RestoreOptions {
  bool withComm = false;  // also address, rate and parity
  bool dryRun = false;    // read and compare, write nothing
};

struct RestoreReport {
  enum class Result : uint8_t {
    Equal,    // the module now equals the file (or already did)
    Differs,  // written, but the read-back still differs (see remaining)
    Failed,   // a read or write failed (see error); an unfinished restore run again converges
    DryRun,   // nothing written; `before` is what a restore would change
  };
  Result result = Result::Failed;
  ModuleSettings before;             // as read first
  std::vector<RegisterDiff> diffs;   // what differed
  WritePlan plan;                    // what was (to be) written
  size_t writesDone = 0;             // of plan.writes
  std::vector<std::string> remaining;  // read-back differences
  std::string error;
};

// Reads the module, writes only what differs (countdown first when needed),
// reads everything back and compares.
RestoreReport Restore(RegisterIo& io, const ModuleSettings& wanted, const RestoreOptions& options);

}  // namespace vx340::commission
