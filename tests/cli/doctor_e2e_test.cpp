// vx340ctl doctor as a technician runs it: a separate process on a real
// pseudo-terminal with vx340-sim behind it, the line spoiled by the
// simulator's faults. Each rehearsed condition must be named, and a clean
// line must show nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "../link/case_name.h"
#include "sim_launcher.h"

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;
using vx340::testing::ProcessResult;
using vx340::testing::SimLauncher;

// Runs the real vx340ctl against a freshly started vx340-sim for each Row and compares exit code,
// findings and figures with what the row expects. The fixture starts the simulator first, because
// its pty path becomes doctor's --port, and afterwards reads the simulator's stderr as a trace of
// what reached the module. Rows are filled by position in the table, so a new field belongs at the
// end or every row changes. The plain tests below cover the text output, an interrupt and a port
// that cannot be opened.
struct Row {
  std::string what;
  Args sim;                      // the simulator's options: faults, its rate or parity
  std::vector<std::string> ids;  // the findings, in order
  int exitCode = 0;
  // A fault this build's simulator may not know yet: skipped when it refuses it.
  bool newFault = false;
  std::function<void(const json&)> check = {};
};

// GoogleTest finds this by argument lookup and prints the row's name in failures; without it the
// parameter would show as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

class DoctorEndToEnd : public ::testing::TestWithParam<Row> {
 protected:
  // False (with a skip or a failure recorded) when the simulator did not start.
  bool Start(const Row& row) {
    // The trace is requested for every row because FunctionsReceived has nothing to parse without
    // it.
    Args args = {"--trace"};
    args.insert(args.end(), row.sim.begin(), row.sim.end());
    if (sim_.Start(args)) return true;
    // A refusal is recognised by the word "fault" on the simulator's stderr. For a row without
    // newFault the same refusal counts as a failure, so a broken build cannot pass as skipped.
    if (row.newFault && sim_.err().find("fault") != std::string::npos) {
      skipped_ = "this simulator does not know the fault: " + sim_.err();
      return false;
    }
    ADD_FAILURE() << "vx340-sim did not start: " << sim_.err();
    return false;
  }
  ProcessResult Doctor(const Args& args) {
    // Extra options go between the port and the subcommand, giving for example "--port <pty>
    // --json doctor".
    Args argv = {VX340CTL_PATH, "--port", sim_.pty()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("doctor");
    return vx340::testing::RunProcess(argv, {}, 60000);
  }
  // The function codes of the whole requests to address 1 the module heard
  // (its trace's RX lines; noise at other settings aside).
  std::vector<std::string> FunctionsReceived() const {
    // A line such as "12.5 RX 01 03 00 00 00 02 C4 0B" adds "03": two leading words, then eight
    // two-character bytes, the first being the address. Reading stops at the first word that is
    // not two characters or opens a parenthesis, so trailing remarks are not taken for bytes.
    // Lines with any other byte count are passed over.
    std::vector<std::string> functions;
    std::istringstream in(sim_.err());
    for (std::string line; std::getline(in, line);) {
      if (line.find("noise") != std::string::npos) continue;
      std::istringstream words(line);
      std::string time, dir;
      std::vector<std::string> bytes;
      words >> time >> dir;
      for (std::string b; words >> b && b.size() == 2 && b[0] != '(';) bytes.push_back(b);
      if (dir.rfind("RX", 0) == 0 && bytes.size() == 8 && bytes[0] == "01") functions.push_back(bytes[1]);
    }
    return functions;
  }

  SimLauncher sim_;
  // Carries the reason out of Start: GTEST_SKIP returns from the function it stands in and needs a
  // void one, so the test body has to issue it.
  std::string skipped_;
};

TEST_P(DoctorEndToEnd, NamesTheCondition) {
  const Row& row = GetParam();
  if (!Start(row)) {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    return;
  }
  const ProcessResult r = Doctor({"--json"});
  EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
  // With exceptions off, bad output gives a discarded value that is not an object, so the next
  // assertion stops the test and prints the output before anything is indexed.
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << "one JSON document: " << r.out;
  std::vector<std::string> ids;
  for (const json& f : j["findings"]) {
    ids.push_back(f["id"]);
    EXPECT_FALSE(f["advice"].get<std::string>().empty()) << f;
  }
  // Vector equality also checks order, so a repeated or additional finding fails too.
  EXPECT_EQ(ids, row.ids) << r.out;
  EXPECT_EQ(j["clean"], row.ids.empty());
  // Reads only, and they reached the module.
  const std::vector<std::string> functions = FunctionsReceived();
  // Needed beside the next check, which would hold as 0 == 0 if no request had been heard.
  EXPECT_GE(functions.size(), 1u) << sim_.err();
  EXPECT_EQ(std::count(functions.begin(), functions.end(), "03"), static_cast<long>(functions.size())) << sim_.err();
  // A clean run leaves stderr empty; otherwise the summary goes there, keeping stdout a single
  // JSON document.
  if (row.exitCode == 0) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find("vx340ctl: doctor: found "), std::string::npos) << r.err;
  }
  // Rows may leave check empty, and calling an empty std::function throws.
  if (row.check) row.check(j);
}

// The result refers into j, so j must outlive it. The fallback is static so that its reference
// stays valid after the return.
const json& Finding(const json& j, const std::string& id) {
  for (const json& f : j["findings"]) {
    if (f["id"] == id) return f;
  }
  static const json none = json::object();
  ADD_FAILURE() << "no " << id << " in " << j;
  return none;
}

// In these rows the exit code is 0 without findings, 4 when the module still answered at least
// some probes properly, and 3 when it gave no good answer at the configured settings. For example,
// garbage:2 spoils every second of 6 probes, leaving 3 answered and exit 4, while badcrc:1 spoils
// all of them and expects 3.
INSTANTIATE_TEST_SUITE_P(
    Faults, DoctorEndToEnd,
    ::testing::Values(
        Row{"clean line", {}, {}, 0, false,
            [](const json& j) {
              EXPECT_EQ(j["probes"], 6);
              EXPECT_EQ(j["answered"], 6);
              EXPECT_LT(j["turnaround_ms"].get<double>(), 100);
            }},
        Row{"turnaround of 200 ms", {"--fault", "turnaround:200"}, {"slow-turnaround"}, 4, false,
            [](const json& j) {
              const double ms = Finding(j, "slow-turnaround")["figures"]["turnaround_ms"];
              EXPECT_GE(ms, 195);
              EXPECT_LT(ms, 300);
            }},
        Row{"silent module", {"--fault", "silent"}, {"silent"}, 3, false,
            [](const json& j) { EXPECT_EQ(Finding(j, "silent")["figures"]["settings_tried"], 27); }},
        Row{"every answer with a bad CRC", {"--fault", "badcrc:1"}, {"garbled"}, 3, false,
            [](const json& j) { EXPECT_EQ(Finding(j, "garbled")["figures"]["bad_crc"], j["probes"]); }},
        Row{"every other answer garbage", {"--fault", "garbage:2"}, {"garbled"}, 4, false,
            [](const json& j) { EXPECT_EQ(j["answered"], 3); }},
        Row{"a pause of 30 ms inside answers", {"--fault", "gap:30"}, {"pieces"}, 4, false,
            [](const json& j) {
              const double gap = Finding(j, "pieces")["figures"]["largest_gap_ms"];
              // One millisecond below the 30 ms fault, leaving room for timing granularity.
              EXPECT_GE(gap, 29);
            }},
        Row{"the module at 19200 baud", {"--baud", "19200"}, {"other-settings"}, 3, false,
            [](const json& j) {
              EXPECT_EQ(Finding(j, "other-settings")["answered_at"], json::parse(R"({"baud":19200,"parity":"none"})"));
            }},
        Row{"the module at odd parity", {"--parity", "odd"}, {"other-settings"}, 3, false,
            [](const json& j) {
              EXPECT_EQ(Finding(j, "other-settings")["answered_at"], json::parse(R"({"baud":9600,"parity":"odd"})"));
            }},
        Row{"local echo", {"--fault", "echo"}, {"echo"}, 4, true,
            [](const json& j) { EXPECT_EQ(Finding(j, "echo")["figures"]["probes_with_echo"], 6); }},
        Row{"answers in pieces 30 ms apart", {"--fault", "pieces:30"}, {"pieces"}, 4, true,
            [](const json& j) {
              const double gap = Finding(j, "pieces")["figures"]["largest_gap_ms"];
              EXPECT_GE(gap, 29);
            }}),
    vx340::test::CaseName());

// The text for people: one line per finding with its advice under it.
TEST(DoctorText, FindingThenAdvice) {
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--fault", "turnaround:200"})) << sim.err();
  const ProcessResult r = vx340::testing::RunProcess({VX340CTL_PATH, "--port", sim.pty(), "doctor"}, {}, 60000);
  EXPECT_EQ(r.exitCode, 4) << r.err;
  // rfind from position 0 matches only at the start, so these must be the first lines printed.
  EXPECT_EQ(r.out.rfind("line: " + sim.pty() + ", address 1, 9600 baud, parity none\nprobes: 6 sent, 6 answered", 0), 0u)
      << r.out;
  const size_t at = r.out.find("\nslow-turnaround: the module answers ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The search starts at the finding, so advice printed ahead of it would not count.
  EXPECT_NE(r.out.find("\n  advice: scan allows 40 ms per probe", at), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("nothing wrong found"), std::string::npos);
}

TEST(DoctorText, CleanLineSaysSo) {
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({})) << sim.err();
  const ProcessResult r = vx340::testing::RunProcess({VX340CTL_PATH, "--port", sim.pty(), "doctor"}, {}, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\nresult: nothing wrong found\n"), std::string::npos) << r.out;
}

// Ctrl-C while it waits on a silent line ends it at once, as every command.
TEST(DoctorText, CtrlCEndsItAtOnce) {
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--fault", "silent"})) << sim.err();
  vx340::testing::ChildProcess doctor;
  ASSERT_TRUE(doctor.Start({VX340CTL_PATH, "--port", sim.pty(), "doctor"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // inside the probes' waits
  // Shows that doctor was still running, so the exit code below comes from the signal and not from
  // a finished run.
  ASSERT_FALSE(doctor.Ended()) << doctor.err();
  const auto before = std::chrono::steady_clock::now();
  // 130 is the shell convention for an interrupted command: 128 plus SIGINT's number, 2.
  EXPECT_EQ(doctor.Stop(SIGINT, 5000), 130) << doctor.err();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_NE(doctor.err().find("vx340ctl: doctor: interrupted"), std::string::npos) << doctor.err();
}

// A port that cannot be opened is exit 1, as for every command.
TEST(DoctorText, MissingPortIsExitOne) {
  const ProcessResult r =
      vx340::testing::RunProcess({VX340CTL_PATH, "--port", "/dev/vx340-no-such-tty", "--json", "doctor"}, {}, 20000);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const json j = json::parse(r.out, nullptr, false);
  // Even when the port fails to open, --json puts a document on stdout, and its "exit" repeats the
  // process's exit code.
  EXPECT_EQ(j["exit"], 1) << r.out;
}

}  // namespace
