// The client's command line: any list of arguments either stops with exit 0
// (help, version) or 2 and a one-line message, or yields an invocation whose
// every number is in range; such an invocation then runs against the
// simulated module without crashing. Input: arguments separated by NUL.
#include <chrono>
#include <sstream>

#include "cli/commands.h"
#include "fuzz/fuzz_support.h"
#include "module/encodings.h"
#include "sim/sim_line.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() <= 24; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  if (size == 0) args.clear();

  const cli::ParseOutcome p = cli::ParseCommandLine(args);
  if (!p.run) {
    FUZZ_CHECK(p.exitCode == 0 || p.exitCode == cli::kExitUsage);
    if (p.exitCode == cli::kExitUsage) {
      FUZZ_CHECK(!p.error.empty());
      FUZZ_CHECK(p.error.find('\n') == std::string::npos);
    }
    return 0;
  }
  const cli::Invocation& v = p.invocation;
  FUZZ_CHECK(v.address >= 1 && v.address <= 247);
  FUZZ_CHECK(BaudIndexOf(v.baud) >= 0);
  FUZZ_CHECK(v.parityIndex >= 0 && v.parityIndex <= 2);
  FUZZ_CHECK(v.timeoutMs >= 0 && v.timeoutMs <= 60000);
  FUZZ_CHECK(v.port.device.empty() ? (v.port.number >= 1 && v.port.number <= 16) : true);
  switch (v.command) {
    case cli::Command::Read:
      FUZZ_CHECK(v.reg <= 65535 && v.count >= 1 && v.count <= 125);
      break;
    case cli::Command::Write:
    case cli::Command::Protect:
      FUZZ_CHECK(v.reg <= 65535 && v.value <= 65535);
      break;
    case cli::Command::Relay:
      FUZZ_CHECK(v.relay >= 1 && v.relay <= 4);
      break;
    case cli::Command::SetRule:
      FUZZ_CHECK(v.relay >= 1 && v.relay <= 8 && v.function <= 6 && v.channel <= 9 && v.delay <= 999);
      FUZZ_CHECK(v.upper <= 65535 && v.lower <= 65535);
      break;
    case cli::Command::SetComm:
      FUZZ_CHECK(v.newAddress >= 1 && v.newAddress <= 247 && BaudIndexOf(v.newBaud) >= 0);
      FUZZ_CHECK(v.newParityIndex >= 0 && v.newParityIndex <= 2);
      break;
    default: break;
  }
  // Run it: ports would scan the machine's devices, an endless monitor
  // would never return.
  if (v.command == cli::Command::Ports) return 0;
  if (v.command == cli::Command::Monitor && (v.samples == 0 || v.samples > 3)) return 0;
  sim::DeviceConfig config;
  config.unlockValue = 0x1234;
  config.countdown = 30;
  sim::SimLine line(config);
  std::ostringstream out, err;
  cli::RunContext ctx;
  ctx.line = &line;
  ctx.useDevice = [](const std::string&) {};
  ctx.out = &out;
  ctx.err = &err;
  // One clock: the line's, which a wait on a silent line moves on.
  ctx.now = [&line] { return cli::Clock::time_point(std::chrono::milliseconds(line.clock().nowMs)); };
  ctx.sleep = [&line](std::chrono::milliseconds d) { line.clock().Advance(static_cast<uint64_t>(d.count())); };
  ctx.unlock = ParseUnlockSetting(std::string("4660"));
  ctx.ports.probeDevices = false;
  ctx.ports.setting = [](const std::string&) -> std::optional<std::string> { return std::string("/dev/null"); };
  const int rc = cli::Run(v, ctx);
  FUZZ_CHECK(rc >= 0 && rc <= 4);
  return 0;
}
