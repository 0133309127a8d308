#pragma once
// The command line of scan, backup and restore, and the lists they take:
// kept apart from options.cpp so the one-module commands stay as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace CLI {
class App;
}

namespace vx340::cli {

// For a typed address the module cannot have (0, 248 to 255): " (address 0
// is the broadcast address, ...)", to follow a range message; else empty.
std::string AddressNote(const std::string& text);

// "1,3,5-9" (each 1 to 247, ranges ascending, no repeats). Throws
// std::invalid_argument with a one-line message naming `name`.
std::vector<unsigned> ParseAddressList(const std::string& name, const std::string& text);
// "9600,19200" or "all" (every rate, in the scan's order).
std::vector<uint32_t> ParseBaudList(const std::string& name, const std::string& text);
// "none,even" or "all" (none, even, odd).
std::vector<int> ParseParityList(const std::string& name, const std::string& text);

struct CommissionArgs {
  CLI::App* scan = nullptr;
  CLI::App* backup = nullptr;
  CLI::App* restore = nullptr;
  std::optional<std::string> addresses, turnaround;
  std::string file;
};

// Adds the subcommands; their values land in `args` and `inv`.
void AddCommissionCommands(CLI::App& app, Invocation& inv, CommissionArgs& args);

// After parsing: fills `inv` when one of these commands was given (true),
// checking the global --address/--baud/--parity texts as the command takes
// them. Throws std::invalid_argument on bad usage.
bool ApplyCommissionCommands(const CommissionArgs& args, Invocation& inv, const std::optional<std::string>& address,
                             const std::optional<std::string>& baud, const std::optional<std::string>& parity);

}  // namespace vx340::cli
