// The command line of scan, backup, restore, set-comm --follow and the
// maintenance guard.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"
#include "cli/options.h"
#include "commission/scan.h"
#include "sim/sim_line.h"

namespace vx340::cli {
namespace {

using Args = std::vector<std::string>;

// Options may stand before or after the command word, and both placings are used here. A range
// includes both its ends, so "1,3,5-9" becomes the seven addresses 1, 3, 5, 6, 7, 8, 9 in the
// order given.
TEST(CommissionOptions, ListsAreReadAsGiven) {
  ParseOutcome p = ParseCommandLine({"--address", "1,3,5-9", "restore", "f.json"});
  ASSERT_TRUE(p.run) << p.error;
  EXPECT_EQ(p.invocation.command, Command::Restore);
  EXPECT_EQ(p.invocation.addresses, (std::vector<unsigned>{1, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(p.invocation.file, "f.json");

  // 240-247 counts both ends, which makes 247 - 240 + 1 = 8 addresses. The scan's lists go into
  // fields of their own, apart from the address list that restore uses.
  p = ParseCommandLine({"scan", "--addresses", "240-247", "--baud", "9600,115200", "--parity", "all", "--first",
                        "--turnaround-ms", "25"});
  ASSERT_TRUE(p.run) << p.error;
  EXPECT_EQ(p.invocation.command, Command::Scan);
  EXPECT_EQ(p.invocation.scanAddresses.size(), 8u);
  EXPECT_EQ(p.invocation.scanBauds, (std::vector<uint32_t>{9600, 115200}));
  EXPECT_EQ(p.invocation.scanParities, commission::ScanParityOrder());
  EXPECT_TRUE(p.invocation.scanFirst);
  EXPECT_EQ(p.invocation.turnaroundMs, 25);

  p = ParseCommandLine({"--baud", "all", "scan"});
  ASSERT_TRUE(p.run) << p.error;
  // "all" stands for the scanner's own order, usual rates first, and not for a list sorted by
  // rate.
  EXPECT_EQ(p.invocation.scanBauds, commission::ScanBaudOrder());

  // One address is still one address, for every command.
  p = ParseCommandLine({"--address", "0x10", "info"});
  ASSERT_TRUE(p.run) << p.error;
  // Hexadecimal is accepted, so 0x10 is 16. A single address is also put in the plain address
  // field.
  EXPECT_EQ(p.invocation.address, 16u);

  p = ParseCommandLine({"--address", "3", "set-comm", "--new-address", "4", "--new-baud", "19200", "--new-parity",
                        "even", "--follow"});
  ASSERT_TRUE(p.run) << p.error;
  EXPECT_TRUE(p.invocation.follow);
}

// What is refused depends on the command as well as on the value. A comma list of rates is fine
// for scan, but info takes one rate and rejects the whole text. restore takes several addresses,
// yet not together with --with-comm, which would give more than one module the address in the
// file.
TEST(CommissionOptions, BadUsageIsRefusedWithOneLine) {
  struct Case {
    Args args;
    const char* says;
  } cases[] = {
      {{"--address", "1,3", "read", "0"}, "only status, info, rules, monitor and restore take several addresses"},
      {{"--address", "1-3", "backup", "f"}, "only status, info, rules, monitor and restore take several addresses"},
      {{"--address", "3-1", "restore", "f"}, "runs backwards"},
      {{"--address", "1,1", "restore", "f"}, "names address 1 twice"},
      {{"--address", "1,248", "restore", "f"}, "'248' is not an address from 1 to 247"},
      {{"--address", "1,,2", "restore", "f"}, "is not an address"},
      {{"--address", "1,2", "restore", "f", "--with-comm"}, "one module at a time"},
      {{"--address", "3", "scan"}, "--addresses"},
      {{"scan", "--addresses", "0-5"}, "'0' is not an address"},
      {{"--baud", "9600,10000", "scan"}, "'10000' is not a baud rate"},
      {{"--baud", "9600,9600", "scan"}, "named twice"},
      {{"--parity", "none,mark", "scan"}, "'mark' is not none, odd, even or all"},
      {{"--baud", "9600,19200", "info"}, "is not a baud rate"},
      {{"scan", "--turnaround-ms", "0"}, "from 1 to 2000"},
      {{"restore"}, "restore:"},
      {{"backup"}, "backup:"},
  };
  for (const Case& c : cases) {
    const ParseOutcome p = ParseCommandLine(c.args);
    EXPECT_FALSE(p.run) << c.args[0];
    EXPECT_EQ(p.exitCode, 2);
    // Only a telling part of the message is compared, so the words around it may change. The part
    // still has to name the offending value or option.
    EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
    EXPECT_EQ(p.error.find('\n'), std::string::npos);
  }
}

// factory-reset and zero-cal ask on a terminal, and need --yes elsewhere;
// refused, nothing is opened or sent.
TEST(MaintenanceGuard, AsksOrNeedsYes) {
  // answer is what the confirm callback returns, so it matters only in the rows where a question
  // is asked. exitCode and says describe the end of the whole run.
  struct Case {
    const char* name;
    Args args;
    bool terminal;
    bool answer;
    int exitCode;
    const char* says;
  } cases[] = {
      {"no terminal, no --yes", {"factory-reset"}, false, false, kExitUsage, "add --yes"},
      {"no terminal, no --yes (zero-cal)", {"zero-cal"}, false, false, kExitUsage, "add --yes"},
      {"terminal, declined", {"factory-reset"}, true, false, kExitUsage, "not confirmed; nothing was sent"},
      {"terminal, confirmed", {"zero-cal"}, true, true, kExitOk, ""},
      {"--yes", {"factory-reset", "--yes"}, false, false, kExitOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DeviceConfig config;
    config.countdown = 60;
    config.unlockValue = 4242;
    sim::SimLine line(config);
    std::ostringstream out, err;
    std::vector<std::string> questions;
    RunContext ctx;
    ctx.line = &line;
    ctx.useDevice = [](const std::string&) {};
    ctx.out = &out;
    ctx.err = &err;
    // Sleeping moves the simulated clock forward, and now reads that same clock. Waits therefore
    // take no real time, and deadlines worked out from now still expire. Both callbacks must stay
    // on one clock, or a wait might never end.
    ctx.sleep = [&line](std::chrono::milliseconds d) { line.clock().Advance(static_cast<uint64_t>(d.count())); };
    ctx.now = [&line] { return Clock::time_point(std::chrono::milliseconds(line.clock().nowMs)); };
    // The same value as config.unlockValue above. It is also the text searched for in the output
    // below, so the three have to change together.
    ctx.unlock = ParseUnlockSetting(std::string("4242"));
    ctx.stdinIsTerminal = [&] { return c.terminal; };
    ctx.confirm = [&](const std::string& q) {
      questions.push_back(q);
      return c.answer;
    };
    EXPECT_EQ(Main(c.args, ctx), c.exitCode) << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    // One argument means the command stands alone, without --yes. A question is expected just for
    // that case on a terminal: {"zero-cal"} there asks once, while {"factory-reset", "--yes"} has
    // two arguments and asks nothing.
    EXPECT_EQ(questions.size(), c.terminal && c.args.size() == 1 ? 1u : 0u);
    if (!questions.empty()) {
      // No row passes --address, so the question has to name the default module before the user
      // agrees to change it.
      EXPECT_NE(questions[0].find("address 1"), std::string::npos) << questions[0];
    }
    if (c.exitCode != kExitOk) {
      // The refusal must come before the port is opened, not just before the first write.
      EXPECT_EQ(line.openCount(), 0);
      EXPECT_TRUE(line.written().empty());
    } else {
      EXPECT_EQ(line.written().size(), 2u);
    }
    // The unlock value must not show up in messages or results, whether the command was refused or
    // carried out.
    EXPECT_EQ(err.str().find("4242"), std::string::npos);
    EXPECT_EQ(out.str().find("4242"), std::string::npos);
  }
}

}  // namespace
}  // namespace vx340::cli
