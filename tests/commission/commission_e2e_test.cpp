// scan, backup, restore, set-comm --follow and the maintenance guard as
// users run them: vx340ctl as a separate process against vx340-sim with
// several modules on one pseudo-terminal. The simulator's own trace shows
// what really went over the line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_launcher.h"

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;
using vx340::testing::ProcessResult;
using vx340::testing::SimLauncher;

// Each test starts one simulator process and runs the client as separate processes on its
// pseudo-terminal. Start has to come first, since Ctl asks sim_ for the terminal's path. Modules
// keep their state between Ctl calls and the trace keeps growing, so tests take a count beforehand
// and compare with it.
class CommissionEndToEnd : public ::testing::Test {
 protected:
  void Start(const Args& args) {
    // Received reads this trace from the simulator's error output. Without it the counts would
    // stay at zero and the checks that nothing was sent would prove nothing.
    Args all = {"--trace"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(sim_.Start(all)) << sim_.err();
  }
  ProcessResult Ctl(const Args& args, const vx340::testing::EnvChanges& env = {}, int limitMs = 60000) {
    Args argv = {VX340CTL_PATH, "--port", sim_.pty()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vx340::testing::RunProcess(argv, env, limitMs);
  }
  // Requests the simulated modules received so far ("RX" lines of its
  // trace), as their function codes.
  std::vector<std::string> Received() const {
    std::vector<std::string> functions;
    std::istringstream in(sim_.err());
    for (std::string line; std::getline(in, line);) {
      // A trace line begins with time, direction, address and function, separated by blanks. The
      // direction is matched by its first two letters, and a line too short to hold a function
      // code is skipped.
      std::istringstream words(line);
      std::string time, dir, address, function;
      words >> time >> dir >> address >> function;
      if (dir.rfind("RX", 0) == 0 && !function.empty()) functions.push_back(function);
    }
    return functions;
  }
  size_t WritesReceived() const {
    size_t n = 0;
    // Function 06 is Modbus Write Single Register. The comparison adds 0 or 1, and countdown
    // writes count as well as rule writes.
    for (const auto& f : Received()) n += f == "06";
    return n;
  }
  json Rules(unsigned address) {
    const ProcessResult r = Ctl({"--address", std::to_string(address), "--json", "rules"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    json rules = json::parse(r.out, nullptr, false);
    for (auto& rule : rules) rule.erase("description");
    return rules;
  }
  static std::string Write(const std::string& name, const std::string& text) {
    const std::string path = vx340::testing::TempPath(name);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed on.
    std::ofstream(path) << text;
    return path;
  }

  SimLauncher sim_;
};

TEST_F(CommissionEndToEnd, ScanFindsEveryModuleAtItsSettings) {
  // The modules share the line at different rates and parities. Eleven addresses (1 to 10 and 200)
  // at three rates and two parities make the 66 probes expected below.
  Start({"--address", "3", "--module", "address=7,baud=19200,parity=even", "--module",
         "address=200,baud=115200,name=PUMP", "--module", "address=9,baud=57600"});
  const ProcessResult r = Ctl({"--json", "scan", "--addresses", "1-10,200", "--baud", "9600,19200,115200",
                               "--parity", "none,even"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // In the order found; compared by address.
  std::vector<json> finds = json::parse(r.out);
  std::sort(finds.begin(), finds.end(), [](const json& a, const json& b) { return a["address"] < b["address"]; });
  const std::vector<json> expected = json::parse(R"([
    {"address": 3, "baud": 9600, "parity": "none", "model": "VX340-SIM", "model_number": 340},
    {"address": 7, "baud": 19200, "parity": "even", "model": "VX340-SIM", "model_number": 340},
    {"address": 200, "baud": 115200, "parity": "none", "model": "PUMP", "model_number": 340}])");
  EXPECT_EQ(finds, expected) << r.out;  // the one at 57600 is outside the list
  EXPECT_NE(r.err.find("3 modules found in 66 of 66 probes"), std::string::npos) << r.err;
  // Not a terminal: no progress drawn.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);

  const ProcessResult none = Ctl({"scan", "--addresses", "20-22"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_NE(none.err.find("no module answered"), std::string::npos) << none.err;
}

TEST_F(CommissionEndToEnd, CtrlCEndsAScanAndStillListsTheFinds) {
  Start({"--address", "2"});
  // Ctl returns only when its process has ended, so a scan that is to be interrupted runs as a
  // ChildProcess. The simulator's trace tells when it is under way; the wait gives up after 100
  // rounds of 50 ms, about 5 seconds.
  vx340::testing::ChildProcess scan;
  ASSERT_TRUE(scan.Start({VX340CTL_PATH, "--port", sim_.pty(), "scan"}));
  // Address 2 answers within the first probes; the whole sweep takes
  // seconds, so the signal comes well inside it.
  for (int i = 0; i < 100 && Received().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(Received().size(), 5u);
  // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
  EXPECT_EQ(scan.Stop(SIGINT), 130);
  EXPECT_NE(scan.out().find("2 9600 none 340 VX340-SIM"), std::string::npos) << scan.out();
  EXPECT_NE(scan.err().find("scan: interrupted; 1 module found"), std::string::npos) << scan.err();
}

TEST_F(CommissionEndToEnd, BackupOfOneModuleRestoredToARow) {
  Start({"--address", "1", "--module", "address=2", "--module", "address=3"});
  ASSERT_EQ(Ctl({"protect", "60"}).exitCode, 0);
  // Needs the countdown set just before, as a locked module refuses changes. Function 1, channel 4
  // and delay 25 make the rule word 10000 + 4000 + 25 = 14025.
  ASSERT_EQ(Ctl({"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600", "--lower",
                 "200"})
                .exitCode,
            0);
  const std::string file = vx340::testing::TempPath("module1.json");
  ProcessResult r = Ctl({"backup", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("saved VX340-SIM (model number 340) at address 1"), std::string::npos) << r.out;
  const json source = Rules(1);
  // If module 2 already held these rules, the restore below would prove nothing.
  ASSERT_NE(Rules(2), source);

  // A dry run says what differs and sends no write.
  const size_t writesBefore = WritesReceived();
  r = Ctl({"--address", "2", "restore", file, "--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The three are relay 2's word and its two limits, registers 85 to 87. The old word 12005 reads
  // as function 1, channel 2, delay 5.
  EXPECT_NE(r.out.find("address 2: 3 registers differ"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("register 85 (relay 2 rule word): 12005 -> 14025"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dry run, nothing written"), std::string::npos) << r.out;
  EXPECT_EQ(WritesReceived(), writesBefore);

  // The row: both locked modules get the countdown, then their three rule
  // registers; read back equal.
  r = Ctl({"--address", "2,3", "--json", "restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json results = json::parse(r.out);
  ASSERT_EQ(results.size(), 2u) << r.out;
  for (const json& m : results) {
    // One countdown write and three rule registers make 4 for each module, hence 8 for the row.
    EXPECT_EQ(m["written"], 4) << m;
    EXPECT_EQ(m["equal"], true) << m;
  }
  EXPECT_EQ(WritesReceived(), writesBefore + 8);
  EXPECT_EQ(Rules(2), source);
  EXPECT_EQ(Rules(3), source);

  // Equal now: run again, nothing is written.
  r = Ctl({"--address", "3", "restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "address 3: equals " + file + "\n");
  EXPECT_EQ(WritesReceived(), writesBefore + 8);

  // One module of the row missing: the others are still restored, the exit
  // says what failed.
  r = Ctl({"--address", "4,3", "--timeout-ms", "200", "restore", file});
  // Address 4 comes first and gets no answer, which is exit code 3; the success at address 3 after
  // it must not turn that into 0.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("address 4"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("address 3: equals"), std::string::npos) << r.out;
}

TEST_F(CommissionEndToEnd, BadFilesAreRefusedAndNothingIsSent) {
  Start({"--address", "1"});
  const std::string good = vx340::testing::TempPath("good.json");
  ASSERT_EQ(Ctl({"backup", good}).exitCode, 0);
  std::ostringstream text;
  text << std::ifstream(good).rdbuf();
  const std::string goodText = text.str();
  // Changes the first match only, so each file has one fault. The search text must match the saved
  // file's spacing: when it is not found, replace throws std::out_of_range, and the test fails
  // instead of trying an unchanged file.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = goodText;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string path;
    const char* says;
  } cases[] = {
      {"missing file", vx340::testing::TempPath("nowhere.json"), "cannot read"},
      {"not JSON", Write("notjson.json", "this is not JSON"), "not valid JSON"},
      {"other version", Write("v2.json", replaced("\"version\": 1", "\"version\": 2")), "version 2 is not supported"},
      {"out of range", Write("range.json", replaced("\"address\": 1", "\"address\": 300")), "'address' is 300"},
      {"missing field", Write("missing.json", replaced("\"parity\": \"none\",", "")), "'parity' is missing"},
  };
  // Taken after the backup, which sends requests itself, so that any growth could only come from a
  // restore.
  const size_t before = Received().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = Ctl({"restore", c.path});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Received().size(), before) << "a bad file opens nothing and sends nothing";
}

TEST_F(CommissionEndToEnd, SetCommFollowsTheModuleToItsNewSettings) {
  Start({"--address", "1", "--countdown", "60"});
  ProcessResult r = Ctl({"set-comm", "--new-address", "9", "--new-baud", "19200", "--new-parity", "even", "--follow"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "the module now answers at address 9, 19200 baud, parity even: VX340-SIM, model number 340 "
            "(--address 9 --baud 19200 --parity even)\n");
  r = Ctl({"--address", "9", "--baud", "19200", "--parity", "even", "--json", "info"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["address"], 9);

  // Restore the old comm settings from a file, following it back.
  const std::string file = Write("comm.json", [&] {
    // Taken at the new settings, as the module has left the old ones.
    const ProcessResult b = Ctl({"--address", "9", "--baud", "19200", "--parity", "even", "backup",
                                 vx340::testing::TempPath("tmp.json")});
    EXPECT_EQ(b.exitCode, 0) << b.err;
    std::ostringstream t;
    t << std::ifstream(vx340::testing::TempPath("tmp.json")).rdbuf();
    std::string s = t.str();
    // 12, 13 and 16 are the lengths of the three search texts, so each field is replaced whole. A
    // changed search text needs its count changed with it.
    s.replace(s.find("\"address\": 9"), 12, "\"address\": 4");
    s.replace(s.find("\"baud\": 19200"), 13, "\"baud\": 57600");
    s.replace(s.find("\"parity\": \"even\""), 16, "\"parity\": \"none\"");
    return s;
  }());
  // The options say where the module is now, the file where it is to go. --with-comm is needed for
  // the file's address, rate and parity to be written at all.
  r = Ctl({"--address", "9", "--baud", "19200", "--parity", "even", "restore", file, "--with-comm"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("the module now answers at address 4, 57600 baud, parity none"), std::string::npos) << r.out;
  EXPECT_EQ(Ctl({"--address", "4", "--baud", "57600", "info"}).exitCode, 0);

  // A follow that finds nobody says where the module may still be.
  r = Ctl({"--address", "7", "--timeout-ms", "200", "set-comm", "--new-address", "5", "--new-baud", "9600",
           "--new-parity", "none", "--follow"});
  // The module now sits at address 4 and 57600 baud, so a request to address 7 without those
  // options reaches nobody.
  EXPECT_EQ(r.exitCode, 3) << r.err;
}

TEST_F(CommissionEndToEnd, MaintenanceNeedsYesOffATerminalAndNeverShowsTheUnlockValue) {
  // The simulator is given the unlock value in decimal; the client gets the same number in
  // hexadecimal through its environment, not in its arguments.
  Start({"--address", "1", "--countdown", "60", "--unlock", "48879"});
  const vx340::testing::EnvChanges unlock = {"VX340_UNLOCK=0xBEEF"};
  const size_t before = Received().size();
  for (const char* command : {"factory-reset", "zero-cal"}) {
    // The child process has no terminal to ask on, so it must refuse before sending, even with the
    // right unlock value at hand.
    const ProcessResult r = Ctl({command}, unlock);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("add --yes"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Received().size(), before) << "refused: nothing sent";

  // The value could show up in decimal or as two hex bytes, joined or apart and in either letter
  // case, so both outputs are searched for each form.
  const auto hidden = [](const ProcessResult& r) {
    for (const char* secret : {"48879", "BE EF", "BEEF", "be ef", "beef"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  };
  ProcessResult r = Ctl({"--trace", "zero-cal", "--yes"}, unlock);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The masked pair proves that the write did reach the trace; otherwise the search for the value
  // would also pass on an empty one.
  EXPECT_NE(r.err.find("** **"), std::string::npos) << r.err;
  hidden(r);
  // Refused by a locked module: the error names the write, not the value.
  ASSERT_EQ(Ctl({"protect", "0"}).exitCode, 0);
  // protect 0 has just ended the countdown, so the module refuses the write and the client exits
  // with 4. Trace, JSON and error text are then all searched for the value.
  r = Ctl({"--trace", "--json", "factory-reset", "--yes"}, unlock);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.err.find("the unlock value"), std::string::npos) << r.err;
  hidden(r);
}

}  // namespace

// A line that spoils every second answer: the echo of register 16 may be the
// spoilt one while the module has taken its new settings. The client judges
// by probing, not by the echo, and reports the module where it answers.
TEST_F(CommissionEndToEnd, ASpoiltEchoOfTheCommChangeStillFindsTheModuleWhereItIs) {
  struct Case {
    const char* fault;
    int exit;
    const char* says;  // on stderr; empty: the JSON of the module at its new settings
  };
  const Case cases[] = {
      // The echo of register 16 spoilt: the module took it and is found there.
      {"badcrc:2", 0, ""},
      {"badcrc:3", 0, ""},
      // The request for register 16 lost: the module never took it, and is
      // found where it was.
      {"drop:2", 4, "but the module kept its settings: it still answers at address 1, 9600 baud, parity none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({"--address", "1", "--countdown", "600", "--fault", c.fault});
    const ProcessResult r =
        Ctl({"--json", "set-comm", "--new-address", "6", "--new-baud", "19200", "--new-parity", "even"});
    EXPECT_EQ(r.exitCode, c.exit) << r.err << r.out;
    if (c.exit == 0) {
      const json j = json::parse(r.out.substr(0, r.out.find('\n')));
      EXPECT_EQ(j["address"], 6);
      EXPECT_EQ(j["baud"], 19200);
      EXPECT_EQ(j["parity"], "even");
      EXPECT_EQ(j["verified"], true);
    } else {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    sim_.Stop();
  }
}

// Two modules on one bus: moving one onto the other's address is refused
// before anything is written; with --force it is done, and said.
TEST_F(CommissionEndToEnd, ATakenAddressIsRefusedBeforeAnythingIsWritten) {
  Start({"--address", "1", "--countdown", "600", "--module", "address=4"});
  ProcessResult r = Ctl({"set-comm", "--new-address", "4", "--new-baud", "9600", "--new-parity", "none"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("address 4 is taken: something answers there at 9600 none"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  // Also when the other module sits at the rate the change goes to.
  r = Ctl({"set-comm", "--new-address", "4", "--new-baud", "19200", "--new-parity", "none"});
  EXPECT_EQ(r.exitCode, 2) << r.err;

  // restore --with-comm of a file that names address 4.
  const std::string file = Write("taken.json", [&] {
    const std::string saved = vx340::testing::TempPath("taken-src.json");
    const ProcessResult b = Ctl({"backup", saved});
    EXPECT_EQ(b.exitCode, 0) << b.err;
    std::ostringstream t;
    t << std::ifstream(saved).rdbuf();
    std::string s = t.str();
    s.replace(s.find("\"address\": 1"), 12, "\"address\": 4");
    return s;
  }());
  r = Ctl({"restore", "--with-comm", file});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("address 4 is taken"), std::string::npos) << r.err;
  EXPECT_EQ(WritesReceived(), 0u) << "refused: nothing written";

  // A free address goes ahead.
  r = Ctl({"set-comm", "--new-address", "5", "--new-baud", "9600", "--new-parity", "none"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("the module now answers at address 5, 9600 baud, parity none"), std::string::npos) << r.out;
  EXPECT_EQ(WritesReceived(), 2u);
  // Forced onto the taken address: written, and the note says what was there.
  r = Ctl({"--address", "5", "set-comm", "--new-address", "4", "--new-baud", "9600", "--new-parity", "none",
           "--force"});
  EXPECT_NE(r.err.find("--force: address 4 is taken"), std::string::npos) << r.err;
  EXPECT_EQ(WritesReceived(), 4u);
}
