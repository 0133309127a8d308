/*
 * Declares the scan, backup and restore subcommands on a CLI11 app and turns what was typed into
 * the Invocation. AddCommissionCommands runs before parsing and binds flags straight to the
 * Invocation, while lists, the turnaround and the file name land in CommissionArgs as text.
 * ApplyCommissionCommands runs after parsing, sees which subcommand was given, and passes the
 * texts through the list parsers. Bad input leaves as std::invalid_argument with a one-line
 * message that begins with the option or command.
 */
#include "cli/commission_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include "commission/address.h"
#include "commission/scan.h"
#include "module/encodings.h"
#include "module/names.h"
#include "module/unlock.h"

namespace vx340::cli {
namespace {

// Keeps empty parts so that the callers can refuse them: "1,,2" gives "1", "", "2". Empty text
// gives no parts at all, which the list parsers report separately.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) parts.push_back(part);
  // getline yields nothing after a final comma, so "9600," would pass as "9600"; the extra empty
  // part makes the stray comma visible to the caller's check.
  if (!text.empty() && text.back() == ',') parts.push_back("");
  return parts;
}

// Marked noreturn because callers dereference an optional straight after the check that ends here.
[[noreturn]] void Bad(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace

std::string AddressNote(const std::string& text) {
  const auto v = ParseSettingNumber(text, 0xFFFF);
  // Numbers above 255 get no note, nor does text that is no number; the range message then stands
  // alone.
  if (!v || *v > 255) return {};
  const std::string why = commission::AddressRefusal(*v);
  return why.empty() ? why : " (" + why + ")";
}

std::vector<unsigned> ParseAddressList(const std::string& name, const std::string& text) {
  std::string why;
  std::vector<unsigned> list = commission::ParseAddressList(text, &why);
  // A reason that begins with "names " reads on from the quoted text as one sentence, so it gets
  // no colon; any other reason follows one.
  if (!why.empty()) Bad(name + ": '" + text + (why.rfind("names ", 0) == 0 ? "' " : "': ") + why);
  return list;
}

// The result keeps the typed order. "all" counts only as the whole text; inside a list such as
// "9600,all" it is checked like a rate and refused.
std::vector<uint32_t> ParseBaudList(const std::string& name, const std::string& text) {
  if (text == "all") return commission::ScanBaudOrder();
  std::vector<uint32_t> list;
  for (const std::string& part : Split(text)) {
    const auto v = ParseSettingNumber(part, 0xFFFFFFFFu);
    if (!v || BaudIndexOf(*v) < 0) {
      Bad(name + ": '" + part +
          "' is not a baud rate the module knows (1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, or all)");
    }
    // Compares the parsed numbers, not the typed text, so two spellings of one rate would count as
    // a repeat.
    if (std::find(list.begin(), list.end(), *v) != list.end()) Bad(name + ": " + part + " is named twice");
    list.push_back(*v);
  }
  if (list.empty()) Bad(name + ": no baud rate given");
  return list;
}

std::vector<int> ParseParityList(const std::string& name, const std::string& text) {
  if (text == "all") return commission::ScanParityOrder();
  std::vector<int> list;
  for (const std::string& part : Split(text)) {
    // An unknown word becomes -1, so one test for a negative index covers it.
    const int p = ParityFromWord(part).value_or(-1);
    if (p < 0) Bad(name + ": '" + part + "' is not none, odd, even or all");
    if (std::find(list.begin(), list.end(), p) != list.end()) Bad(name + ": " + part + " is named twice");
    list.push_back(p);
  }
  if (list.empty()) Bad(name + ": no parity given");
  return list;
}

// CLI11 keeps references to the bound variables, so inv and args must outlive the parse. set-comm
// must already be on the app: the loop looks it up by name and adds nothing when it is not there.
void AddCommissionCommands(CLI::App& app, Invocation& inv, CommissionArgs& args) {
  // set-comm is made with the one-module commands; its safety options are here.
  for (CLI::App* setComm : app.get_subcommands([](CLI::App* sub) { return sub->get_name() == "set-comm"; })) {
    setComm->add_flag("--force", inv.force,
                      "Write even where the line cannot follow a new rate or parity (tcp://, modbus-tcp://) or "
                      "something already answers at the new address");
    setComm->footer(
        "Before writing, the new address is probed: a module answering there refuses the change (exit 2). After "
        "writing, the module is looked for at the new settings, then the old: exit 0 only when it answers at the "
        "new ones and its registers say so; 4 when it answers elsewhere (the text says where); 3 when it answers "
        "nowhere the line can reach.");
  }
  args.scan = app.add_subcommand(
      "scan", "Find the modules on the bus: every address at every line setting asked for, one short read each");
  args.scan->add_option("--addresses", args.addresses, "Addresses to try, for example 1-247 or 1,3,5-9; default 1-247");
  args.scan->add_option("--turnaround-ms", args.turnaround,
                        "Wait per probe on top of its time on the line, 1 to 2000 ms; default " +
                            std::to_string(commission::kDefaultScanTurnaroundMs));
  args.scan->add_flag("--first", inv.scanFirst, "Stop at the first module found");
  args.scan->add_flag("--thorough", inv.scanThorough,
                      "Give each probe " + std::to_string(commission::kThoroughProbeMs) +
                          " ms (slower): some slaves, after a request for another address, wait for its answer and "
                          "take the next request for it");
  args.scan->footer(
      "--baud and --parity take lists here: --baud 9600,19200 or all, --parity none,even or all. All settings are "
      "tried parity by parity, the usual rates first. Progress goes to standard error when it is a terminal; Ctrl-C "
      "ends the scan and still lists what was found. Exit status 3 when no module answered.");
  // backup and restore both store FILE in args.file; ApplyCommissionCommands copies it for
  // whichever was given.
  args.backup = app.add_subcommand("backup", "Save the module's settings (address, rate, parity, relay rules) to a file");
  args.backup->add_option("FILE", args.file, "JSON file to write")->required();
  args.restore = app.add_subcommand(
      "restore", "Make the module equal a saved file: write only what differs, then read everything back");
  args.restore->add_option("FILE", args.file, "JSON file written by backup")->required();
  args.restore->add_flag("--dry-run", inv.dryRun, "Show what differs; write nothing");
  args.restore->add_flag("--with-comm", inv.withComm,
                         "Also the address, rate and parity of the file (one module only); the client follows "
                         "the module to them");
  args.restore->add_flag("--force", inv.force,
                         "With --with-comm: write even where the line cannot follow a new rate or the file's "
                         "address is taken");
  args.restore->footer(
      "--address takes a list here (1,3,5-9): one file configures a row of modules. Exit status 0 only when "
      "every module now equals the file; 4 names each register that still differs.");
}

// Needs the pointers set by AddCommissionCommands, since it dereferences them; a CLI::App converts
// to true once it was parsed. For scan, an option that was not given leaves the Invocation's value
// as it was.
bool ApplyCommissionCommands(const CommissionArgs& args, Invocation& inv, const std::optional<std::string>& address,
                             const std::optional<std::string>& baud, const std::optional<std::string>& parity) {
  if (*args.scan) {
    inv.command = Command::Scan;
    if (address) Bad("scan: --address does not apply: give the addresses to try with --addresses");
    if (args.addresses) inv.scanAddresses = ParseAddressList("--addresses", *args.addresses);
    if (baud) inv.scanBauds = ParseBaudList("--baud", *baud);
    if (parity) inv.scanParities = ParseParityList("--parity", *parity);
    if (args.turnaround) {
      // The parser gets the upper limit and the test below adds the lower one, so 1 and 2000 pass
      // and 0 is refused.
      const auto v = ParseSettingNumber(*args.turnaround, 2000);
      if (!v || *v < 1) Bad("--turnaround-ms: '" + *args.turnaround + "' is not a number from 1 to 2000");
      inv.turnaroundMs = static_cast<int>(*v);
    }
    return true;
  }
  if (*args.backup || *args.restore) {
    inv.command = *args.backup ? Command::Backup : Command::Restore;
    inv.file = args.file;
    // Reads inv.addresses, so the caller must have filled it from --address before this call. With
    // 1,3 and --with-comm both modules would end up at the one address in the file; a single
    // address passes.
    if (inv.command == Command::Restore && inv.withComm && inv.addresses.size() > 1) {
      Bad("restore: --with-comm with several addresses would give every module the file's address; restore the "
          "comm settings one module at a time");
    }
    return true;
  }
  // None of the three was given; nothing in inv was changed here, and the caller goes on with its
  // own commands.
  return false;
}

}  // namespace vx340::cli
