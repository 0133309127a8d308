// Bad input where users type it: the settings window's numeric fields, the
// client's arguments, and the settings that bind ports and unlock
// maintenance. Nothing crashes, every refusal is clear, and a refused
// command sends nothing and opens nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boxes.h"
#include "cli/commands.h"
#include "link/posix_serial.h"
#include "module/shared_state.h"
#include "monitor/rovan_dlg.h"
#include "settings/set_dlg.h"
#include "sim/sim_line.h"
#include "sim_program.h"
#include "window_on_pty.h"

namespace vx340::testing {
namespace {

// Tables of malformed text drive parameterised tests against the settings window, the command-line
// client and the port opening. The in-process tests hand the code a simulated line, then read what
// was written to it and, for the client, how often it was opened, to show that a refusal had no
// side effect. The others start the real client or open a real path, and judge by exit code,
// message text and file state. Window tests create a Boxes recorder before the action that should
// show a message, because it captures only boxes shown while it lives.
constexpr const char* kNotANumber = "请输入一个正整数。";

// ------------------------------------------------- settings numeric fields
struct FieldInput {
  const char* name;
  // Put into the field unchanged, and compared with the field's content again after the exchange.
  std::string text;
  bool parses;
  uint32_t value;  // when it parses
};

// gtest prints a parameter through this operator, so a failure shows the short case name instead
// of a dump of the struct. It has to stay in the namespace of FieldInput to be found.
std::ostream& operator<<(std::ostream& os, const FieldInput& c) { return os << c.name; }

// Accepted text is read as blanks, an optional minus, then digits up to the first other character,
// and the result wraps modulo 2^32. So -1 gives 4294967295 and 4294967296 gives 0. Twenty nines
// are 0x56BC75E2D630FFFFF, whose low 32 bits 0x630FFFFF are 1661992959. Ten thousand nines are
// 10^10000 - 1, and since 2^32 divides 10^10000 the result is 4294967295. Text with no leading
// ASCII digit is refused.
const FieldInput kFieldInputs[] = {
    {"empty", "", false, 0},
    {"blanks", "   ", false, 0},
    {"letters", "abc", false, 0},
    {"digits_then_letters", "12abc", true, 12},
    {"minus_one", "-1", true, 4294967295u},
    {"two_to_the_32", "4294967296", true, 0},
    {"twenty_nines", "99999999999999999999", true, 1661992959u},
    {"fullwidth_digits", "１２３", false, 0},
    {"ten_thousand_nines", std::string(10000, '9'), true, 4294967295u},
    {"ten_thousand_letters", std::string(10000, 'x'), false, 0},
    {"leading_blanks", "  42", true, 42},
};

// The fields in their exchange order, with the member each one fills.
struct Field {
  int id;
  // Pointer to a const getter, so one loop can read each member through (dlg.*member)().
  uint32_t (SetDlg::*member)() const;
};
// The order is part of the test: the expected values below treat a lower index as exchanged
// earlier. If the dialog's exchange order changes, this table must change with it.
const Field kFields[] = {
    {SetDlg::kUpper, &SetDlg::upper},     {SetDlg::kDelay, &SetDlg::delay}, {SetDlg::kCountdown, &SetDlg::countdown},
    {SetDlg::kLower, &SetDlg::lower},     {SetDlg::kData, &SetDlg::data},   {SetDlg::kRegisterNumber, &SetDlg::registerNumber},
};

class SettingsFieldInput : public ::testing::TestWithParam<FieldInput> {};

TEST_P(SettingsFieldInput, EveryFieldFollowsTheExchangeRules) {
  const FieldInput& input = GetParam();
  // Line, shared state and dialog are built anew for each field, so a refusal in one round can't
  // colour the next.
  for (size_t f = 0; f < std::size(kFields); ++f) {
    SCOPED_TRACE("field " + std::to_string(kFields[f].id));
    sim::SimLine line;
    SharedState shared;
    shared.port.line = &line;
    // The engine takes its time from the simulated line's clock, so the test does not depend on
    // real time.
    shared.engine.SetClock([&line] { return line.clock().nowMs; });
    SetDlg dlg(shared, 1, 3, 0);
    dlg.Create();
    // Members at 5, then every field 7 except the one under test.
    for (const Field& field : kFields) dlg.SetDlgItemText(field.id, "5");
    // Commits 5 to the members. The later 7 sits only in the controls, which lets the final check
    // tell a member that was exchanged from one that was left alone.
    ASSERT_TRUE(dlg.UpdateData(true));
    for (const Field& field : kFields) dlg.SetDlgItemText(field.id, "7");
    dlg.SetDlgItemText(kFields[f].id, input.text);

    Boxes boxes;
    const bool ok = dlg.UpdateData(true);
    EXPECT_EQ(ok, input.parses);
    for (size_t g = 0; g < std::size(kFields); ++g) {
      const uint32_t got = (dlg.*kFields[g].member)();
      // The exchange stops at the first field it refuses and does not roll back. With abc in the
      // countdown field (f = 2), upper and delay are already 7, while countdown, lower, data and
      // registerNumber keep 5. With 12abc the exchange runs through: countdown is 12 and the other
      // five are 7.
      const uint32_t want = g < f ? 7u : g == f ? (input.parses ? input.value : 5u) : (input.parses ? 7u : 5u);
      EXPECT_EQ(got, want) << (g < f ? "an earlier field" : g == f ? "the field itself" : "a later field");
    }
    if (input.parses) {
      EXPECT_TRUE(boxes.texts.empty());
    } else {
      // An assertion rather than an expectation, because the next check indexes the first text.
      ASSERT_EQ(boxes.texts.size(), 1u);
      EXPECT_EQ(boxes.texts[0], kNotANumber);
      // The focus goes to the refused field, so the user lands on the input to correct.
      EXPECT_EQ(dlg.FocusedControl(), kFields[f].id);
    }
    // The fields hold what was typed until the members are written back.
    EXPECT_EQ(dlg.GetDlgItemText(kFields[f].id), input.text);
    EXPECT_TRUE(line.written().empty());
  }
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, SettingsFieldInput, ::testing::ValuesIn(kFieldInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ client arguments
struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  // Looked up as a plain substring of the error output, so a short entry such as K or 2 is a
  // weaker check than an option name.
  const char* names;  // what the message must name
};

std::ostream& operator<<(std::ostream& os, const ArgCase& c) { return os << c.name; }

// Several range cases sit one step past a limit: register and value 65536 no longer fit 16 bits,
// and timeout 60001 and count 126 are refused the same way. The client is stricter than the
// window's fields: 12abc is refused here, but gives 12 there.
const ArgCase kArgCases[] = {
    // Missing.
    {"read_no_register", {"read"}, "REG"},
    {"write_no_value", {"write", "5"}, "VALUE"},
    {"relay_no_state", {"relay", "1"}, "STATE"},
    {"protect_no_seconds", {"protect"}, "SECONDS"},
    {"set_rule_no_options", {"set-rule", "1"}, "--function"},
    {"set_comm_no_options", {"set-comm"}, "--new-address"},
    {"address_without_value", {"status", "--address"}, "--address"},
    {"no_command", {}, "command"},
    // Extra.
    {"status_extra", {"status", "extra"}, "extra"},
    {"read_extra", {"read", "0", "1", "2"}, "2"},
    {"unknown_option", {"status", "--speed", "9600"}, "--speed"},
    {"unknown_command", {"reboot"}, "reboot"},
    // Negative.
    {"read_negative_register", {"read", "-1"}, "REG"},
    {"write_negative_value", {"write", "0", "-5"}, "VALUE"},
    {"negative_address", {"--address", "-1", "status"}, "--address"},
    {"negative_interval", {"monitor", "--interval", "-1"}, "--interval"},
    {"negative_count", {"monitor", "--count", "-3"}, "--count"},
    // Out of range.
    {"register_too_big", {"read", "65536"}, "REG"},
    {"count_zero", {"read", "0", "0"}, "COUNT"},
    {"count_too_big", {"read", "0", "126"}, "COUNT"},
    {"value_too_big", {"write", "0", "65536"}, "VALUE"},
    {"relay_five", {"relay", "5", "on"}, "K"},
    {"relay_state_word", {"relay", "1", "maybe"}, "STATE"},
    {"rule_relay_nine",
     {"set-rule", "9", "--function", "0", "--channel", "0", "--delay", "0", "--upper", "0", "--lower", "0"},
     "K"},
    {"rule_delay_1000",
     {"set-rule", "1", "--function", "0", "--channel", "0", "--delay", "1000", "--upper", "0", "--lower", "0"},
     "--delay"},
    {"address_zero", {"--address", "0", "status"}, "--address"},
    {"address_248", {"--address", "248", "status"}, "--address"},
    {"baud_odd", {"--baud", "12345", "status"}, "--baud"},
    {"parity_mark", {"--parity", "mark", "status"}, "--parity"},
    {"timeout_zero", {"--timeout-ms", "0", "status"}, "--timeout-ms"},
    {"timeout_too_long", {"--timeout-ms", "60001", "status"}, "--timeout-ms"},
    {"protect_too_big", {"protect", "65536"}, "SECONDS"},
    {"new_address_300",
     {"set-comm", "--new-address", "300", "--new-baud", "9600", "--new-parity", "none"},
     "--new-address"},
    {"port_seventeen", {"--port", "COM17", "status"}, "--port"},
    // Not a number.
    {"register_letters", {"read", "abc"}, "REG"},
    {"register_digits_then_letters", {"read", "12abc"}, "REG"},
    {"value_fullwidth", {"write", "0", "１２"}, "VALUE"},
    {"address_word", {"--address", "one", "status"}, "--address"},
    {"interval_float", {"monitor", "--interval", "1.5"}, "--interval"},
    {"register_huge", {"read", "99999999999999999999"}, "REG"},
};

class ClientArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ClientArguments, ExitTwoNamingTheArgumentWithNothingSent) {
  const ArgCase& c = GetParam();
  sim::SimLine line;
  std::ostringstream out, err;
  cli::RunContext context;
  context.line = &line;
  // Ignores the device it is given, so the client stays on the simulated line set above.
  context.useDevice = [](const std::string&) {};
  context.out = &out;
  context.err = &err;
  // Returns at once, so no case spends real time waiting.
  context.sleep = [](std::chrono::milliseconds) {};
  context.ports = Com1At("/dev/null");
  const int rc = cli::Main(c.args, context);
  EXPECT_EQ(rc, cli::kExitUsage) << out.str() << err.str();
  EXPECT_NE(err.str().find(c.names), std::string::npos) << "message: " << err.str();
  // Checked apart from the written bytes: opening the port and sending nothing would still be a
  // failure.
  EXPECT_EQ(line.openCount(), 0);
  EXPECT_TRUE(line.written().empty());
}

INSTANTIATE_TEST_SUITE_P(Args, ClientArguments, ::testing::ValuesIn(kArgCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The program itself: the same refusal on its standard error, and the
// simulator's trace shows that no byte reached the line.
TEST(ClientProgramArguments, RefusalSendsNothingOnTheLine) {
  const std::string link = TempPath("args-com1");
  SimProgram sim(link, {"--trace"});
  ASSERT_TRUE(sim.started()) << sim.Errors();
  // One simulator serves all three refusals and the good command, so its trace covers them
  // together.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--port", "COM1", "read", "0", "126"},
           {"--port", "COM1", "write", "-1", "5"},
           {"--port", "COM1", "relay", "1", "maybe"}}) {
    const ProcessResult r = RunClient(args, {"VX340_COM1=" + link});
    EXPECT_EQ(r.exitCode, cli::kExitUsage) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  // A good command afterwards is the first thing the simulator hears.
  const ProcessResult ok = RunClient({"--port", "COM1", "read", "0"}, {"VX340_COM1=" + link});
  // The success also shows that link and simulator work, so the missing requests can't be blamed
  // on a dead connection.
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  sim.Stop();
  const std::string trace = sim.Errors();
  size_t requests = 0;
  // Counts RX marks, stepping two characters past each hit. The single read accounts for one; a
  // refused command that reached the line would raise the count to 2 or more.
  for (size_t at = trace.find("RX"); at != std::string::npos; at = trace.find("RX", at + 2)) ++requests;
  EXPECT_EQ(requests, 1u) << trace;
}

// ------------------------------------------- port bindings and unlock value
struct BadBinding {
  const char* name;
  // A function rather than a ready path, so the file or directory is made when the test runs, not
  // while the table is initialised.
  std::string (*make)();  // returns the path VX340_COM1 is set to
};

std::string MissingFile() { return TempPath("no-such-device"); }
std::string RegularFile() {
  const std::string p = TempPath("regular-file");
  // The temporary stream closes at the end of this statement, so all 10 bytes are in the file
  // before a test takes its size. Opening truncates, so making the file again leaves the same
  // size.
  std::ofstream(p) << "not a tty\n";
  return p;
}
std::string Directory() {
  const std::string p = TempPath("a-directory");
  ::mkdir(p.c_str(), 0700);
  return p;
}

std::ostream& operator<<(std::ostream& os, const BadBinding& c) { return os << c.name; }

const BadBinding kBadBindings[] = {
    {"missing_file", MissingFile},
    {"regular_file", RegularFile},
    {"directory", Directory},
};

class BadPortBinding : public ::testing::TestWithParam<BadBinding> {};

TEST_P(BadPortBinding, WindowShowsOneOpenFailureAndStaysIdle) {
  const std::string path = GetParam().make();
  // Comes before the window so that a box shown at any point from its construction on is counted.
  Boxes boxes;
  WindowOnPty w(path);
  w.PressStart();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], "串口打开失败！");
  EXPECT_EQ(w.shared.port.isOpen, 0);
  EXPECT_FALSE(w.dlg.IsTimerRunning(CRovanDlg::kPollTimer));
  EXPECT_EQ(w.shared.counters.sent, 0u);
}

TEST_P(BadPortBinding, ClientExitsOneNamingTheSettingAndWritesNothing) {
  const std::string path = GetParam().make();
  // The struct keyword is needed because stat is also the name of the function called below.
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  const ProcessResult r = RunClient({"--port", "COM1", "status"}, {"VX340_COM1=" + path});
  EXPECT_EQ(r.exitCode, cli::kExitPort) << r.err;
  EXPECT_NE(r.err.find("VX340_COM1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  struct stat after {};
  const bool exists = ::stat(path.c_str(), &after) == 0;
  // For the missing path this shows that the client did not create a file there.
  EXPECT_EQ(exists, existed);
  // Only the regular file has its size compared; for the missing path the zeroed struct holds
  // nothing to compare.
  if (existed && S_ISREG(before.st_mode)) {
    EXPECT_EQ(after.st_size, before.st_size) << "bytes were written to it";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BadPortBinding, ::testing::ValuesIn(kBadBindings),
                         [](const auto& info) { return std::string(info.param.name); });

// The unlock value is parsed more strictly than a window field: a leading blank and trailing
// letters are refused, as are 65536 and 70000, which exceed 16 bits, and a 0x prefix without valid
// hex digits after it.
const char* const kBadUnlockValues[] = {"", "abc", "70000", "65536", "-1", "0x", "0x1G", "12abc", " 12", "１２"};

TEST(BadUnlockValue, ClientRefusesMaintenanceBeforeOpeningThePort) {
  for (const char* value : kBadUnlockValues) {
    for (const char* command : {"factory-reset", "zero-cal"}) {
      SCOPED_TRACE(std::string(command) + " with VX340_UNLOCK='" + value + "'");
      sim::SimLine line;
      std::ostringstream out, err;
      cli::RunContext context;
      context.line = &line;
      context.useDevice = [](const std::string&) {};
      context.out = &out;
      context.err = &err;
      context.sleep = [](std::chrono::milliseconds) {};
      context.ports = Com1At("/dev/null");
      // The parsed outcome goes into the context directly, so the test does not touch the process
      // environment.
      context.unlock = ParseUnlockSetting(std::string(value));
      EXPECT_EQ(cli::Main({command}, context), cli::kExitUsage);
      EXPECT_NE(err.str().find("VX340_UNLOCK"), std::string::npos) << err.str();
      EXPECT_EQ(line.openCount(), 0);
      EXPECT_TRUE(line.written().empty());
    }
  }
}

TEST(BadUnlockValue, SettingsWindowRefusesMaintenanceAndSendsNothing) {
  for (const char* value : kBadUnlockValues) {
    for (int button : {SetDlg::kFactoryDefaultsButton, SetDlg::kZeroCalibrationButton}) {
      SCOPED_TRACE(std::to_string(button) + " with VX340_UNLOCK='" + value + "'");
      sim::SimLine line;
      SharedState shared;
      shared.port.line = &line;
      shared.engine.SetClock([&line] { return line.clock().nowMs; });
      // The port is really open on the simulated line, so the silence checked at the end comes
      // from the refusal and not from a closed port.
      ASSERT_TRUE(OpenPort(shared.port, 0, 9600, 0).ok);
      SetDlg dlg(shared, 1, 3, 0);
      dlg.SetUnlockSource([value] { return ParseUnlockSetting(std::string(value)); });
      dlg.Create();
      // The opening read sequence ends first: the buttons wait for it.
      for (int i = 0; i < 3; ++i) {
        // The clock moves before each timer call, so the engine sees 300 ms pass per step, 900 ms
        // in all.
        line.clock().Advance(300);
        dlg.Timer(SetDlg::kReadTimer);
      }
      // A running countdown enables the maintenance buttons.
      dlg.SetDlgItemText(SetDlg::kCountdown, "30");
      // Moves 30 from the control into the countdown member before the button states are worked
      // out again.
      ASSERT_TRUE(dlg.UpdateData(true));
      dlg.UpdateSetButtons();
      // Guards the test's meaning: a disabled button would send nothing whatever the unlock value
      // was.
      ASSERT_TRUE(dlg.IsControlEnabled(button));
      // Drops the bytes of the opening reads, so that what is found after the click belongs to the
      // click.
      line.ClearWritten();
      Boxes boxes;
      dlg.Click(button);
      ASSERT_EQ(boxes.texts.size(), 1u);
      EXPECT_NE(boxes.texts[0].find("VX340_UNLOCK"), std::string::npos) << boxes.texts[0];
      EXPECT_TRUE(line.written().empty());
      // No write sequence was left pending that could send the command on a later tick.
      EXPECT_FALSE(dlg.IsTimerRunning(SetDlg::kWriteTimer));
    }
  }
}

}  // namespace
}  // namespace vx340::testing
