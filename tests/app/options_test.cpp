// The command line of vx340: --record and --plot with their file, the early
// answers, and what is wrong with a command line.
#include "app/options.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx340 {
namespace {

using Action = AppOptions::Action;

// One row of the table. The last two members have defaults, so a row that ends with its error text
// expects no network allowance and no plot module.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  // Passed on as the second argument of ParseAppOptions. Only the row QtOptionsLeftForQt sets it:
  // there -platform offscreen is passed over, while the same two words with false are an unknown
  // option.
  bool leaveUnknown;
  Action action;
  std::string record;
  std::string plot;
  std::string error;  // part of it
  // What the parser has to leave when no allowance was accepted. It cannot be 0, because
  // --net-timeout-ms=0 is a valid request; refused values such as 60001 or 2s leave -1 too.
  int netAllowanceMs = -1;
  // 0 can stand for no module because the accepted range is 1 to 247; the refused values 0 and 248
  // leave it at 0 as well.
  unsigned module = 0;
};

class AppOptionsTest : public ::testing::TestWithParam<OptionCase> {};

// Paths, allowance and module are compared in the error rows too, so the parser must keep what it
// took before it met the error: RecordTwice still expects a.csv, the first file.
TEST_P(AppOptionsTest, ParsesAsExpected) {
  const OptionCase& c = GetParam();
  const AppOptions o = ParseAppOptions(c.args, c.leaveUnknown);
  EXPECT_EQ(o.action, c.action);
  EXPECT_EQ(o.recordPath, c.record);
  EXPECT_EQ(o.plotPath, c.plot);
  EXPECT_EQ(o.netAllowanceMs, c.netAllowanceMs);
  EXPECT_EQ(o.plotModule, c.module);
  // An empty expectation needs its own branch: find("") succeeds at position 0 of any text, so the
  // other branch would let an unexpected error through.
  if (c.error.empty()) {
    EXPECT_EQ(o.error, "");
  } else {
    EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
  }
}

// The rows try both sides of each limit: module 247 passes while 0 and 248 do not, allowance 0
// passes while -5 and 60001 do not. The function at the end turns name into the test's name, which
// GoogleTest wants unique within the suite and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, AppOptionsTest,
    ::testing::Values(
        OptionCase{"Nothing", {}, false, Action::Run, "", "", ""},
        OptionCase{"Record", {"--record", "run.csv"}, false, Action::Run, "run.csv", "", ""},
        OptionCase{"RecordWithEquals", {"--record=夜班 1.csv"}, false, Action::Run, "夜班 1.csv", "", ""},
        OptionCase{"Plot", {"--plot", "/data/run.csv"}, false, Action::Plot, "", "/data/run.csv", ""},
        OptionCase{"PlotWithEquals", {"--plot=run.csv"}, false, Action::Plot, "", "run.csv", ""},
        OptionCase{"PlotOneModule", {"--plot", "line.csv", "--module", "17"}, false, Action::Plot, "", "line.csv", "", -1,
                   17},
        OptionCase{"PlotModuleWithEquals", {"--module=247", "--plot=line.csv"}, false, Action::Plot, "", "line.csv", "",
                   -1, 247},
        OptionCase{"ModuleWithoutPlot", {"--module", "3"}, false, Action::Error, "", "", "--module goes with --plot", -1,
                   3},
        OptionCase{"ModuleBroadcast", {"--plot", "a.csv", "--module", "0"}, false, Action::Error, "", "a.csv",
                   "1 to 247"},
        OptionCase{"ModuleTooHigh", {"--plot", "a.csv", "--module=248"}, false, Action::Error, "", "a.csv", "1 to 247"},
        OptionCase{"ModuleMissing", {"--plot", "a.csv", "--module"}, false, Action::Error, "", "a.csv", "1 to 247"},
        OptionCase{"RecordWithoutFile", {"--record"}, false, Action::Error, "", "", "--record needs a file name"},
        OptionCase{"RecordEmptyFile", {"--record="}, false, Action::Error, "", "", "--record needs a file name"},
        OptionCase{"PlotFollowedByOption", {"--plot", "--version"}, false, Action::Error, "", "", "--plot needs"},
        OptionCase{"RecordTwice",
                   {"--record", "a.csv", "--record", "b.csv"},
                   false,
                   Action::Error,
                   "a.csv",
                   "",
                   "given twice"},
        OptionCase{"RecordAndPlot",
                   {"--record", "a.csv", "--plot", "b.csv"},
                   false,
                   Action::Error,
                   "a.csv",
                   "b.csv",
                   "do not go together"},
        OptionCase{"NetAllowance", {"--net-timeout-ms", "500"}, false, Action::Run, "", "", "", 500},
        OptionCase{"NetAllowanceZeroWithEquals", {"--net-timeout-ms=0"}, false, Action::Run, "", "", "", 0},
        OptionCase{"NetAllowanceTooLong", {"--net-timeout-ms", "60001"}, false, Action::Error, "", "", "0 to 60000"},
        OptionCase{"NetAllowanceNegative", {"--net-timeout-ms", "-5"}, false, Action::Error, "", "", "0 to 60000"},
        OptionCase{"NetAllowanceNotANumber", {"--net-timeout-ms", "2s"}, false, Action::Error, "", "", "0 to 60000"},
        OptionCase{"NetAllowanceMissing", {"--net-timeout-ms"}, false, Action::Error, "", "", "0 to 60000"},
        OptionCase{"Version", {"--version"}, false, Action::Version, "", "", ""},
        OptionCase{"HelpWins", {"--version", "--help"}, false, Action::Help, "", "", ""},
        OptionCase{"UnknownOption", {"--recrod", "a.csv"}, false, Action::Error, "", "", "unknown option --recrod"},
        OptionCase{"StrayArgument", {"run.csv"}, false, Action::Error, "", "", "unexpected argument run.csv"},
        // Before Qt has taken its own options out, they are passed over.
        OptionCase{"QtOptionsLeftForQt",
                   {"-platform", "offscreen", "--plot", "run.csv"},
                   true,
                   Action::Plot,
                   "",
                   "run.csv",
                   ""},
        OptionCase{"QtOptionsAfterwardsAreErrors",
                   {"-platform", "offscreen"},
                   false,
                   Action::Error,
                   "",
                   "",
                   "unknown option -platform"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// The value of --rs485 is optional, so the parser has to look at the next argument: --record after
// it is read as an option of its own, while rts-up is taken as a mode word and refused.
TEST(AppOptionsRs485, StandsAloneOrTakesAModeWord) {
  struct Case {
    std::vector<std::string> args;
    // An empty string means the option was given without a mode, nullopt that its mode was
    // refused.
    std::optional<std::string> rs485;
    std::string error;
  };
  const Case cases[] = {
      {{"--rs485"}, "", ""},
      {{"--rs485", "--record", "a.csv"}, "", ""},
      {{"--rs485", "rts-after-send,delay-after=2"}, "rts-after-send,delay-after=2", ""},
      {{"--rs485=rx-during-tx"}, "rx-during-tx", ""},
      {{"--rs485", "rts-up"}, std::nullopt, "--rs485: 'rts-up' is not rts-on-send"},
      {{"--rs485=delay-before=500"}, std::nullopt, "--rs485: 'delay-before=500': the delay is milliseconds"},
  };
  for (const Case& c : cases) {
    const AppOptions o = ParseAppOptions(c.args, false);
    EXPECT_EQ(o.rs485, c.rs485) << c.args[0];
    // rfind with position 0 tests for a prefix. An empty prefix fits any text, so the next check
    // is the one that catches an error in a row that expects none.
    EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << o.error;
    EXPECT_EQ(o.action == Action::Error, !c.error.empty()) << o.error;
  }
}

// VX340_STOP_BITS and VX340_RS485 for every window's line; --rs485 goes
// before the setting, and an empty setting is none.
TEST(WindowLineOptionsTest, SettingsAndTheirErrors) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Stands for the environment. A name that is missing and a name with an empty value are
    // different inputs here, and both have to leave the line at its defaults.
    std::map<std::string, std::string> settings;
    LineOptions want;
    std::string error;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, LineOptions{}, ""},
      {"empty settings", {}, {{"VX340_STOP_BITS", ""}, {"VX340_RS485", ""}}, LineOptions{}, ""},
      {"two stop bits", {}, {{"VX340_STOP_BITS", "2"}}, LineOptions{2, std::nullopt}, ""},
      {"rs485 setting", {}, {{"VX340_RS485", "rts-after-send,delay-before=4"}},
       LineOptions{1, Rs485Mode{false, 4, 0, false}}, ""},
      {"option over setting", {"--rs485", "rx-during-tx"}, {{"VX340_RS485", "rts-after-send"}, {"VX340_STOP_BITS", "2"}},
       LineOptions{2, Rs485Mode{true, 0, 0, true}}, ""},
      {"bad stop bits", {}, {{"VX340_STOP_BITS", "1.5"}}, LineOptions{}, "VX340_STOP_BITS: '1.5' is not 1 or 2"},
      {"bad rs485", {}, {{"VX340_RS485", "rts-on-send,delay=3"}}, LineOptions{},
       "VX340_RS485: 'delay=3' is not rts-on-send, rts-after-send, delay-before=MS, delay-after=MS or rx-during-tx"},
  };
  for (const Case& c : cases) {
    const AppOptions o = ParseAppOptions(c.args, false);
    // The command line itself must be good in each row, so that an error seen below can come only
    // from the settings.
    ASSERT_NE(o.action, Action::Error) << c.what << ": " << o.error;
    const auto settings = c.settings;
    // Starts with two stop bits and a mode set, so a success row shows that the result is really
    // written: the row "rs485 setting" expects 1 stop bit though no setting names it.
    LineOptions got{2, Rs485Mode{}};  // left as it was on an error
    std::string error;
    const bool ok = WindowLineOptions(
        o,
        [&settings](const std::string& name) -> std::optional<std::string> {
          // The two outcomes of the lookup stay apart: nullopt for a name not in the map, the
          // value itself, even if empty, for one that is.
          const auto it = settings.find(name);
          return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        got, error);
    EXPECT_EQ(ok, c.error.empty()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    if (ok) { EXPECT_EQ(got, c.want) << c.what; }
    if (!ok) { EXPECT_EQ(got, (LineOptions{2, Rs485Mode{}})) << c.what; }
  }
}

TEST(AppUsageTest, NamesBothOptions) {
  const std::string usage = AppUsage();
  EXPECT_NE(usage.find("--record FILE"), std::string::npos);
  EXPECT_NE(usage.find("--plot FILE"), std::string::npos);
  EXPECT_NE(usage.find("--rs485 [MODE]"), std::string::npos);
  EXPECT_NE(usage.find("VX340_STOP_BITS=1|2"), std::string::npos);
}

// Not set, empty and auto are the quiet ways to Auto. The words are matched by case, so ON also
// falls back to Auto but leaves a warning that names the variable.
TEST(EchoSettingTest, VX340EchoIsTheWindowsLineSetting) {
  const struct {
    const char* value;
    EchoMode mode;
    bool warned;
  } cases[] = {{nullptr, EchoMode::Auto, false}, {"", EchoMode::Auto, false},  {"auto", EchoMode::Auto, false},
               {"on", EchoMode::On, false},       {"off", EchoMode::Off, false},  {"ON", EchoMode::Auto, true},
               {"yes", EchoMode::Auto, true}};
  for (const auto& c : cases) {
    std::string warning;
    EXPECT_EQ(EchoSetting(c.value, &warning), c.mode) << (c.value ? c.value : "(not set)");
    EXPECT_EQ(!warning.empty(), c.warned) << warning;
    if (c.warned) { EXPECT_NE(warning.find("VX340_ECHO"), std::string::npos) << warning; }
  }
}

}  // namespace
}  // namespace vx340
