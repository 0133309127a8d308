/*
 * Checks how ParseCommandLine turns a list of arguments, program name left out, into a
 * ParseOutcome. The tests tell three results apart: a command to run with its invocation filled
 * in, a refusal with exit code 2 and a message in error, and help or version text in output with
 * exit code 0. Refusals come mostly from one table that drives a parameterised test; the other
 * tests parse accepted lines and compare the invocation field by field. Limits are often pinned
 * from both sides, the last accepted value in a test and the first refused one in the table, so a
 * changed range touches both places. The tests share no state and can run in any order.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vx340::cli {
namespace {

using Args = std::vector<std::string>;

// One command line that must be refused, with a fragment its message must contain. The fragment is
// matched as a substring, so a row may give just the option's name or a longer phrase when the
// reason matters too, as in "--stop-bits: '3' is not 1 or 2".
struct BadCase {
  Args args;
  std::string named;  // the message must name this argument
};

// Every command has at least one bad argument here; out-of-range numbers,
// negatives, non-numbers and would-be octal must never be taken.
const BadCase kBadCases[] = {
    {{}, "a command is required"},
    {{"frobnicate"}, "unknown command 'frobnicate'"},
    {{"--port", "COM0", "status"}, "--port"},
    {{"--port", "COM17", "status"}, "--port"},
    {{"--port", "ttyUSB0", "status"}, "--port"},
    {{"--port", "tcp://gw:70000", "status"}, "--port"},
    {{"--port", "udp://gw:502", "status"}, "--port"},
    {{"--net-timeout-ms", "60001", "status"}, "--net-timeout-ms"},
    {{"--echo", "yes", "write", "100", "5"}, "--echo"},
    {{"--echo", "ON", "status"}, "--echo"},
    {{"--port", "tcp://gw:4001", "sniff"}, "remote line"},
    {{"--baud", "9601", "status"}, "--baud"},
    {{"--baud", "fast", "status"}, "--baud"},
    {{"--parity", "mark", "status"}, "--parity"},
    {{"--address", "0", "status"}, "--address"},
    {{"--address", "248", "status"}, "--address"},
    {{"--address", "-5", "status"}, "--address"},
    {{"--address", "1.5", "status"}, "--address"},
    {{"--timeout-ms", "0", "status"}, "--timeout-ms"},
    {{"--timeout-ms", "60001", "status"}, "--timeout-ms"},
    {{"--stop-bits", "3", "status"}, "--stop-bits: '3' is not 1 or 2"},
    {{"--stop-bits", "1.5", "status"}, "--stop-bits: '1.5'"},
    {{"--rs485", "rts-hi", "status"}, "--rs485: 'rts-hi' is not rts-on-send"},
    {{"--rs485", "delay-after=500", "status"}, "--rs485: 'delay-after=500': the delay is milliseconds from 0 to 100"},
    {{"--rs485=rts-on-send,rts-after-send", "status"}, "--rs485: 'rts-after-send'"},
    {{"--port", "tcp://127.0.0.1:4001", "--rs485", "status"}, "--rs485: a remote line"},
    {{"status", "extra"}, "status"},
    {{"info", "extra"}, "info"},
    {{"rules", "3"}, "rules"},
    {{"read"}, "REG"},
    {{"read", "65536"}, "REG"},
    {{"read", "-1"}, "REG"},
    {{"read", "abc"}, "REG"},
    {{"read", "0", "0"}, "COUNT"},
    {{"read", "0", "126"}, "COUNT"},
    {{"read", "65535", "2"}, "COUNT"},
    {{"write", "5"}, "VALUE"},
    {{"write", "5", "65536"}, "VALUE"},
    {{"write", "5", "-1"}, "VALUE"},
    {{"write", "70000", "1"}, "REG"},
    {{"relay", "0", "on"}, "K"},
    {{"relay", "5", "on"}, "K"},
    {{"relay", "1", "toggle"}, "STATE"},
    {{"set-rule", "9", "--function", "0", "--channel", "0", "--delay", "0", "--upper", "0", "--lower", "0"}, "K"},
    {{"set-rule", "1", "--function", "7", "--channel", "0", "--delay", "0", "--upper", "0", "--lower", "0"},
     "--function"},
    {{"set-rule", "1", "--function", "0", "--channel", "10", "--delay", "0", "--upper", "0", "--lower", "0"},
     "--channel"},
    {{"set-rule", "1", "--function", "0", "--channel", "0", "--delay", "1000", "--upper", "0", "--lower", "0"},
     "--delay"},
    {{"set-rule", "1", "--function", "0", "--channel", "0", "--delay", "0", "--upper", "65536", "--lower", "0"},
     "--upper"},
    {{"set-rule", "1", "--function", "0", "--channel", "0", "--delay", "0", "--upper", "0", "--lower", "x"},
     "--lower"},
    {{"set-rule", "1", "--function", "0", "--channel", "0", "--delay", "0", "--upper", "0"}, "--lower"},
    // 6·10000 + 9·1000 + 999 does not fit a register: refused, not clamped.
    {{"set-rule", "1", "--function", "6", "--channel", "9", "--delay", "999", "--upper", "0", "--lower", "0"},
     "rule word 69999"},
    {{"set-comm", "--new-address", "0", "--new-baud", "9600", "--new-parity", "none"}, "--new-address"},
    {{"set-comm", "--new-address", "3", "--new-baud", "300", "--new-parity", "none"}, "--new-baud"},
    {{"set-comm", "--new-address", "3", "--new-baud", "9600", "--new-parity", "space"}, "--new-parity"},
    {{"set-comm", "--new-address", "3", "--new-baud", "9600"}, "--new-parity"},
    {{"protect"}, "SECONDS"},
    {{"protect", "65536"}, "SECONDS"},
    {{"factory-reset", "now"}, "factory-reset"},
    {{"zero-cal", "now"}, "zero-cal"},
    {{"ports", "all"}, "ports"},
    {{"monitor", "--interval", "-1"}, "--interval"},
    {{"monitor", "--interval", "3600001"}, "--interval"},
    {{"monitor", "--count", "0"}, "--count"},
    {{"monitor", "--count", "many"}, "--count"},
    {{"sniff", "--duration", "0"}, "--duration"},
    {{"sniff", "--duration", "0.0001"}, "--duration"},
    {{"sniff", "--duration", "-1"}, "--duration"},
    {{"sniff", "--duration", "1e3"}, "--duration"},
    {{"sniff", "--duration", "604800.001"}, "--duration"},
    {{"sniff", "--duration", ".5"}, "--duration"},
    {{"sniff", "--address", "2"}, "--address does not apply"},
    {{"sniff", "now"}, "sniff"},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BadCase; without it a failing row would be shown as raw bytes. The row {"read", "0", "0"}
// prints as "vx340ctl read 0 0", and the row with no arguments as the bare program name.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << "vx340ctl";
  for (const auto& a : c.args) *os << " " << a;
}

// An empty fixture that only carries the parameter type. Each table row becomes a test of its own,
// so one failing row does not keep the following ones from running.
class BadArguments : public ::testing::TestWithParam<BadCase> {};

// The checks are non-fatal, so a row that fails on its exit code still reports what is wrong with
// its message.
TEST_P(BadArguments, ExitTwoWithOneLineNamingTheArgument) {
  const ParseOutcome o = ParseCommandLine(GetParam().args);
  EXPECT_FALSE(o.run);
  EXPECT_EQ(o.exitCode, 2);
  EXPECT_NE(o.error.find(GetParam().named), std::string::npos) << o.error;
  // A line break anywhere fails this, even one at the very end: the message is the bare text of
  // the line.
  EXPECT_EQ(o.error.find('\n'), std::string::npos) << o.error;
  // A refusal leaves output empty; that field carries the text of --help and --version.
  EXPECT_TRUE(o.output.empty());
}

// Without a name generator GoogleTest names the rows by their index, starting at 0 for the empty
// command line. A row inserted in the middle therefore renumbers those after it, which matters to
// anyone filtering by test name.
INSTANTIATE_TEST_SUITE_P(Cli, BadArguments, ::testing::ValuesIn(kBadCases));

TEST(CliOptions, DefaultsAreCom1At9600NoParityAddress1) {
  const ParseOutcome o = ParseCommandLine({"status"});
  ASSERT_TRUE(o.run) << o.error;
  const Invocation& i = o.invocation;
  EXPECT_EQ(i.command, Command::Status);
  // A COM port is held as a number with device left empty; a path or a remote line is held in
  // device instead.
  EXPECT_EQ(i.port.number, 1);
  EXPECT_TRUE(i.port.device.empty());
  EXPECT_EQ(i.baud, 9600u);
  // Parity is kept as an index: 0 is none here, and the tests below pin 1 for odd and 2 for even.
  EXPECT_EQ(i.parityIndex, 0);
  EXPECT_EQ(i.address, 1u);
  // Zero stands for "no --timeout-ms given". It cannot be confused with a typed value, since the
  // table has an explicit 0 refused.
  EXPECT_EQ(i.timeoutMs, 0);
  EXPECT_FALSE(i.json);
}

// Both lines must give the same invocation although the command stands last in one and first in
// the other. They also differ in spelling: com12 against COM12, and 247 against 0xF7, which is 15
// * 16 + 7 = 247. Address 247 and timeout 60000 are the highest values taken; the table refuses
// 248 and 60001.
TEST(CliOptions, GlobalOptionsBeforeOrAfterTheCommand) {
  for (const Args& args : {Args{"--port", "com12", "--baud", "115200", "--parity", "even", "--address", "247",
                                "--timeout-ms", "60000", "--json", "info"},
                           Args{"info", "--port", "COM12", "--baud", "115200", "--parity", "even", "--address",
                                "0xF7", "--timeout-ms", "60000", "--json"}}) {
    const ParseOutcome o = ParseCommandLine(args);
    ASSERT_TRUE(o.run) << o.error;
    EXPECT_EQ(o.invocation.command, Command::Info);
    EXPECT_EQ(o.invocation.port.number, 12);
    EXPECT_EQ(o.invocation.baud, 115200u);
    EXPECT_EQ(o.invocation.parityIndex, 2);
    EXPECT_EQ(o.invocation.address, 247u);
    EXPECT_EQ(o.invocation.timeoutMs, 60000);
    EXPECT_TRUE(o.invocation.json);
  }
}

TEST(CliOptions, DevicePathIsOpenedAsIs) {
  const ParseOutcome o = ParseCommandLine({"--port", "/dev/serial/by-id/usb-FTDI-if00", "status"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_EQ(o.invocation.port.device, "/dev/serial/by-id/usb-FTDI-if00");
}

// A leading zero does not change the base: "010" is 10, where octal would give 8. 0x7D is 7 * 16 +
// 13 = 125, which is also the largest COUNT accepted, as the table refuses 126.
TEST(CliOptions, NumbersAreDecimalOrHexNeverOctal) {
  const ParseOutcome o = ParseCommandLine({"read", "010", "0x7D"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_EQ(o.invocation.reg, 10u);
  EXPECT_EQ(o.invocation.count, 125u);
}

TEST(CliOptions, CommandArguments) {
  // The expected numbers also cover arguments a command does not have: reg and value stay 0 and
  // count stays 1. The second row ends exactly on the last register, 65411 + 125 - 1 = 65535; the
  // table holds the block that runs past it, two registers from 65535.
  struct Case {
    Args args;
    Command command;
    unsigned reg, count, value;
  } cases[] = {
      {{"read", "65535"}, Command::Read, 65535, 1, 0},
      {{"read", "65411", "125"}, Command::Read, 65411, 125, 0},
      {{"write", "300", "65535"}, Command::Write, 300, 1, 65535},
      {{"protect", "0"}, Command::Protect, 0, 1, 0},
      {{"factory-reset"}, Command::FactoryReset, 0, 1, 0},
      {{"zero-cal"}, Command::ZeroCal, 0, 1, 0},
      {{"ports"}, Command::Ports, 0, 1, 0},
      {{"rules"}, Command::Rules, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const ParseOutcome o = ParseCommandLine(c.args);
    // The assertion is fatal, so the loop ends at the first row that does not parse, and the
    // fields of a refused outcome are not compared.
    ASSERT_TRUE(o.run) << c.args.front() << ": " << o.error;
    EXPECT_EQ(o.invocation.command, c.command);
    EXPECT_EQ(o.invocation.reg, c.reg) << c.args.front();
    EXPECT_EQ(o.invocation.count, c.count) << c.args.front();
    EXPECT_EQ(o.invocation.value, c.value) << c.args.front();
  }
}

// One outcome variable is reused here; each parse replaces it whole, so a field set by an earlier
// command cannot satisfy a later check.
TEST(CliOptions, RelaySetRuleSetCommMonitor) {
  ParseOutcome o = ParseCommandLine({"relay", "4", "off"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_EQ(o.invocation.relay, 4);
  EXPECT_FALSE(o.invocation.on);

  // The rule word is function * 10000 + channel * 1000 + delay, here 60000 + 5000 + 535 = 65535,
  // the largest value a 16-bit register holds. One more millisecond-free step of delay, 536, would
  // give 65536 and no longer fit, though each part is within its own range.
  o = ParseCommandLine({"set-rule", "8", "--function", "6", "--channel", "5", "--delay", "535", "--upper", "65535",
                        "--lower", "0"});
  ASSERT_TRUE(o.run) << o.error;  // 65535 exactly still fits
  // The relay field also carries the rule number of set-rule, with a wider range: 8 is accepted
  // here, while the relay command already refuses 5.
  EXPECT_EQ(o.invocation.relay, 8);
  EXPECT_EQ(o.invocation.function, 6u);
  EXPECT_EQ(o.invocation.channel, 5u);
  EXPECT_EQ(o.invocation.delay, 535u);
  EXPECT_EQ(o.invocation.upper, 65535u);

  o = ParseCommandLine({"set-comm", "--new-address", "3", "--new-baud", "38400", "--new-parity", "odd"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_EQ(o.invocation.newAddress, 3u);
  EXPECT_EQ(o.invocation.newBaud, 38400u);
  EXPECT_EQ(o.invocation.newParityIndex, 1);

  o = ParseCommandLine({"monitor"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_EQ(o.invocation.intervalMs, 1000u);
  // Zero samples means that no --count was given; the table refuses an explicit --count 0, so the
  // two cannot be mixed up.
  EXPECT_EQ(o.invocation.samples, 0u);
  EXPECT_FALSE(o.invocation.reopen);
  o = ParseCommandLine({"monitor", "--interval", "0", "--count", "5", "--reopen"});
  ASSERT_TRUE(o.run) << o.error;
  // Unlike the count, an interval of 0 is a valid value and must not fall back to the default of
  // 1000.
  EXPECT_EQ(o.invocation.intervalMs, 0u);
  EXPECT_EQ(o.invocation.samples, 5u);
  EXPECT_TRUE(o.invocation.reopen);
  o = ParseCommandLine({"sniff"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_EQ(o.invocation.command, Command::Sniff);
  // As with samples, 0 marks an absent option, because --duration 0 is refused.
  EXPECT_EQ(o.invocation.durationMs, 0u);
  // Durations are typed in seconds and kept in whole milliseconds, so "2.25" becomes 2250. The
  // smallest and largest accepted values are both here: 0.001 gives 1 and 604800 gives 604800000.
  // The table refuses 0.0001, finer than a millisecond, and 604800.001, one millisecond too long.
  for (const auto& [text, ms] : std::vector<std::pair<std::string, uint64_t>>{
           {"0.5", 500}, {"10", 10000}, {"0.001", 1}, {"2.25", 2250}, {"604800", 604800000}}) {
    o = ParseCommandLine({"--json", "--baud", "115200", "sniff", "--duration", text});
    ASSERT_TRUE(o.run) << text << ": " << o.error;
    EXPECT_EQ(o.invocation.durationMs, ms) << text;
    EXPECT_EQ(o.invocation.baud, 115200u);
  }
  o = ParseCommandLine({"status", "--trace"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_TRUE(o.invocation.trace);
  EXPECT_FALSE(ParseCommandLine({"status"}).invocation.trace);
  // Only the monitor waits for a lost port.
  o = ParseCommandLine({"status", "--reopen"});
  EXPECT_FALSE(o.run);
  EXPECT_EQ(o.exitCode, 2);
}

TEST(CliOptions, VersionAndHelpGoToStandardOutput) {
  ParseOutcome o = ParseCommandLine({"--version"});
  EXPECT_FALSE(o.run);
  // Exit code 0 comes with run false, so a caller has to look at run to know whether there is a
  // command to carry out.
  EXPECT_EQ(o.exitCode, 0);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The version number after the name is left open.
  EXPECT_EQ(o.output.rfind("vx340ctl ", 0), 0u) << o.output;
  o = ParseCommandLine({"--help"});
  EXPECT_FALSE(o.run);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_NE(o.output.find("set-rule"), std::string::npos);
  EXPECT_NE(o.output.find("130 interrupted"), std::string::npos) << o.output;
  // Help asked for after a command describes that command, so its own options must appear in the
  // text.
  o = ParseCommandLine({"monitor", "--help"});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_NE(o.output.find("--reopen"), std::string::npos) << o.output;
  o = ParseCommandLine({"sniff", "--help"});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_NE(o.output.find("--duration"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("read-only"), std::string::npos) << o.output;
}

// --rs485 may stand alone: the word after it is its value only when it is
// one of the mode's words, so a command never goes missing.
TEST(CliOptions, StopBitsAndRs485) {
  struct Case {
    Args args;
    int stopBits;
    // Empty means --rs485 was not given; a default Rs485Mode means it was given without a value.
    // The two must stay distinct.
    std::optional<Rs485Mode> rs485;
    Command command;
  };
  // Words left out of the mode keep their defaults: "delay-before=1,rx-during-tx" still sends with
  // RTS on, giving {true, 1, 0, true}, and rts-after-send turns the first member false. In the
  // second --rs485 row nothing follows the option at all, and in the last one the mode word after
  // it is taken as its value, not as the COUNT of read.
  const Case cases[] = {
      {{"status"}, 1, std::nullopt, Command::Status},
      {{"--stop-bits", "2", "status"}, 2, std::nullopt, Command::Status},
      {{"--rs485", "status"}, 1, Rs485Mode{}, Command::Status},
      {{"info", "--rs485"}, 1, Rs485Mode{}, Command::Info},
      {{"--rs485", "rts-after-send,delay-after=3", "info"}, 1, Rs485Mode{false, 0, 3, false}, Command::Info},
      {{"--rs485=delay-before=1,rx-during-tx", "--stop-bits", "2", "rules"}, 2, Rs485Mode{true, 1, 0, true},
       Command::Rules},
      {{"read", "16", "--rs485", "rx-during-tx"}, 1, Rs485Mode{true, 0, 0, true}, Command::Read},
  };
  for (const Case& c : cases) {
    const ParseOutcome o = ParseCommandLine(c.args);
    ASSERT_TRUE(o.run) << o.error;
    EXPECT_EQ(o.invocation.line.stopBits, c.stopBits);
    // Compares the optionals themselves, so an absent mode does not equal a default one.
    EXPECT_EQ(o.invocation.line.rs485, c.rs485);
    EXPECT_EQ(o.invocation.command, c.command);
  }
}

// The line's echo: auto unless told, for every command, before or after it.
TEST(ParseCommandLine, EchoIsAutoUnlessTold) {
  EXPECT_EQ(ParseCommandLine({"write", "100", "5"}).invocation.echo, EchoMode::Auto);
  EXPECT_EQ(ParseCommandLine({"--echo", "on", "write", "100", "5"}).invocation.echo, EchoMode::On);
  EXPECT_EQ(ParseCommandLine({"scan", "--echo", "off"}).invocation.echo, EchoMode::Off);
  EXPECT_EQ(ParseCommandLine({"--echo", "auto", "status"}).invocation.echo, EchoMode::Auto);
}

// Remote lines are opened by name, like a device path.
TEST(ParseCommandLine, RemoteLinesAndTheirAllowance) {
  ParseOutcome o = ParseCommandLine({"--port", "modbus-tcp://10.0.0.5:502", "--net-timeout-ms", "0", "status"});
  ASSERT_TRUE(o.run) << o.error;
  // The whole text is kept, scheme and port included. Local paths use the same field, so remote is
  // what tells the two apart.
  EXPECT_EQ(o.invocation.port.device, "modbus-tcp://10.0.0.5:502");
  EXPECT_TRUE(o.invocation.port.remote);
  // An explicit 0 has to survive as 0, which is why the default checked below is -1.
  EXPECT_EQ(o.invocation.netAllowanceMs, 0);
  o = ParseCommandLine({"--port", "/dev/ttyUSB0", "status"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_FALSE(o.invocation.port.remote);
  EXPECT_EQ(o.invocation.netAllowanceMs, -1);  // the default, which adapts
}

// Lists and ranges for the commands that read module after module; every
// other command acts on one module and says so; a bad list names its fault.
TEST(CliOptions, AddressListsForTheReadingCommandsOnly) {
  for (const char* command : {"status", "info", "rules", "monitor"}) {
    const ParseOutcome o = ParseCommandLine({"--address", "1-3,17,5", command});
    ASSERT_TRUE(o.run) << command << ": " << o.error;
    // The range is expanded where it stands and the typed order is kept, not sorted: "1-3,17,5"
    // gives 1, 2, 3, 17, 5.
    EXPECT_EQ(o.invocation.addresses, (std::vector<unsigned>{1, 2, 3, 17, 5})) << command;
    // With a list, the single address field holds its first entry.
    EXPECT_EQ(o.invocation.address, 1u);
  }
  // One address stays one.
  const ParseOutcome one = ParseCommandLine({"--address", "7", "monitor"});
  ASSERT_TRUE(one.run);
  // A single address also fills the list, with one element, so a reading command can go through
  // addresses in either case.
  EXPECT_EQ(one.invocation.addresses, std::vector<unsigned>{7});

  // The loop below takes args[1] as the list and args[2] as the command, so a new row must begin
  // with --address and its list.
  const std::vector<Args> refused = {
      {"--address", "1,2", "read", "0"},
      {"--address", "1-2", "write", "5", "1"},
      {"--address", "1,2", "relay", "1", "on"},
      {"--address", "1,2", "protect", "10"},
      {"--address", "1,2", "set-rule", "1", "--function", "0", "--channel", "0", "--delay", "0", "--upper", "0",
       "--lower", "0"},
      {"--address", "1,2", "set-comm", "--new-address", "3", "--new-baud", "9600", "--new-parity", "none"},
      {"--address", "1,2", "factory-reset", "--yes"},
      {"--address", "1,2", "zero-cal", "--yes"},
      {"--address", "1,2", "backup", "f"},
      {"--address", "1,2", "doctor"},
  };
  for (const Args& args : refused) {
    const ParseOutcome o = ParseCommandLine(args);
    EXPECT_FALSE(o.run) << args[2];
    EXPECT_EQ(o.exitCode, 2);
    // The message quotes the list as it was typed, so "1-2" must come back as "1-2" and not
    // expanded.
    EXPECT_NE(o.error.find("--address: '" + args[1] + "' is a list; only status, info, rules, monitor and restore"),
              std::string::npos)
        << o.error;
  }

  // Where one element is out of range, the message quotes that element and not the whole list:
  // "1,248" is reported as '248'. A repeated address is refused, not dropped.
  const struct {
    const char* list;
    const char* says;
  } bad[] = {
      {"0-3", "'0' is not an address from 1 to 247"},
      {"1,248", "'248' is not an address from 1 to 247"},
      {"9-3", "runs backwards"},
      {"1,2,1", "names address 1 twice"},
      {"1,,2", "is not an address"},
      {"1-x", "--address"},
  };
  for (const auto& c : bad) {
    // Both commands accept lists, so a refusal here comes from the list itself and not from the
    // command.
    for (const char* command : {"status", "monitor"}) {
      const ParseOutcome o = ParseCommandLine({"--address", c.list, command});
      EXPECT_FALSE(o.run) << c.list;
      EXPECT_EQ(o.exitCode, 2);
      EXPECT_NE(o.error.find(c.says), std::string::npos) << c.list << ": " << o.error;
      EXPECT_NE(o.error.find("--address"), std::string::npos) << o.error;
    }
  }
}

// The connection options must reach doctor like any other command, with --json taken after it. The
// help text is pinned too, because it states which function is used and what exit code 4 means.
TEST(CliOptions, DoctorTakesTheLineOptions) {
  ParseOutcome o = ParseCommandLine({"--port", "/dev/ttyUSB0", "--baud", "19200", "--parity", "even", "--address",
                                     "7", "doctor", "--json"});
  ASSERT_TRUE(o.run) << o.error;
  EXPECT_EQ(o.invocation.command, Command::Doctor);
  EXPECT_EQ(o.invocation.port.device, "/dev/ttyUSB0");
  EXPECT_EQ(o.invocation.baud, 19200u);
  EXPECT_EQ(o.invocation.parityIndex, 2);
  EXPECT_EQ(o.invocation.address, 7u);
  EXPECT_TRUE(o.invocation.json);
  o = ParseCommandLine({"doctor", "--help"});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_NE(o.output.find("function 3 only"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("4 the module answers but something needs fixing"), std::string::npos) << o.output;
  // A broadcast address is refused before anything is opened.
  o = ParseCommandLine({"--address", "0", "doctor"});
  EXPECT_FALSE(o.run);
  EXPECT_EQ(o.exitCode, 2);
}

}  // namespace
}  // namespace vx340::cli
