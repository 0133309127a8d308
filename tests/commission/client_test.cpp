// The client's commissioning commands in process, against the simulated
// module's core behind a SerialLine and a fake clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/commands.h"
#include "sim/sim_line.h"

namespace vx340::cli {
namespace {

// Runs the client's Main in process with its line, clock and output streams replaced. Sleeping
// moves the simulated line's clock forward and the client reads the time from that same clock, so
// timeouts pass without real waiting and come out the same on each run. Call Make before Run,
// because Run uses the context that Make fills in.
class ClientRun : public ::testing::Test {
 protected:
  void Make(sim::DeviceConfig config) {
    line_ = std::make_unique<sim::SimLine>(std::move(config));
    // The context keeps a plain pointer; line_ owns the simulated line and has to outlive the
    // commands run on it.
    ctx_.line = line_.get();
    ctx_.useDevice = [](const std::string&) {};
    ctx_.out = &out_;
    ctx_.err = &err_;
    ctx_.sleep = [this](std::chrono::milliseconds d) { line_->clock().Advance(static_cast<uint64_t>(d.count())); };
    ctx_.now = [this] { return Clock::time_point(std::chrono::milliseconds(line_->clock().nowMs)); };
  }
  int Run(const std::vector<std::string>& args) {
    // Emptied before each command, so checks see the last run alone. Opens and written requests
    // are not reset; they add up on the line over the whole test.
    out_.str("");
    err_.str("");
    return Main(args, ctx_);
  }

  std::unique_ptr<sim::SimLine> line_;
  RunContext ctx_;
  std::ostringstream out_, err_;
};

TEST_F(ClientRun, ScanDrawsProgressOnlyOnATerminalAndReopensPerSetting) {
  sim::DeviceConfig c;
  c.address = 5;
  c.baudIndex = 5;  // 19200
  c.parityIndex = 2;
  Make(c);
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    // The same scan runs twice, and this answer is all that changes between the rounds.
    ctx_.stderrIsTerminal = [terminal] { return terminal; };
    const int opensBefore = line_->openCount();
    ASSERT_EQ(Run({"--baud", "9600,19200", "--parity", "none,even", "scan", "--addresses", "1-8"}), kExitOk)
        << err_.str();
    // The table goes to out_ and the progress to err_, so redirected results are the same with or
    // without a terminal.
    EXPECT_EQ(out_.str(), "address baud parity model_number model\n5 19200 even 340 VX340-SIM\n");
    // Two rates times two parities are 4 settings, and with 8 addresses each that makes the 32
    // probes in the summary. The count is a difference because both rounds use one line.
    EXPECT_EQ(line_->openCount() - opensBefore, 4);  // once per setting
    // The module's own setting is the last of the four to be tried, so the scan must run through
    // to the end to find it.
    EXPECT_EQ(line_->lastOpen().baud, 19200u);
    EXPECT_EQ(line_->lastOpen().parityIndex, 2);
    // Progress is redrawn in place with carriage returns, so their presence has to match the
    // terminal flag exactly.
    EXPECT_EQ(err_.str().find('\r') != std::string::npos, terminal) << err_.str();
    if (terminal) {
      EXPECT_NE(err_.str().find("scan 19200 even: "), std::string::npos) << err_.str();
    }
    // The summary is the last line, the progress cleared before it.
    EXPECT_NE(err_.str().find("scan: 1 module found in 32 of 32 probes\n"), std::string::npos) << err_.str();
  }
}

TEST_F(ClientRun, CtrlCDuringAScanListsTheFindsSoFar) {
  sim::DeviceConfig c;
  c.address = 2;
  Make(c);
  // Stands in for Ctrl-C: the request to stop appears once ten requests have gone out, by which
  // time the module at address 2 has been found.
  ctx_.stopRequested = [this] { return line_->written().size() >= 10; };
  EXPECT_EQ(Run({"--json", "scan"}), kExitInterrupted);
  // One document: the error object, with the finds so far in it.
  std::istringstream lines(out_.str());
  std::string first, rest;
  ASSERT_TRUE(std::getline(lines, first));
  // A second line would mean a second document, which a program reading the output as one JSON
  // text could not parse.
  EXPECT_FALSE(std::getline(lines, rest));
  const auto error = nlohmann::json::parse(first);
  const auto& finds = error["found"];
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0]["address"], 2);
  EXPECT_EQ(error["exit"], kExitInterrupted);
  EXPECT_NE(error["error"].get<std::string>().find("interrupted"), std::string::npos);
  EXPECT_NE(err_.str().find("interrupted; 1 module found in"), std::string::npos) << err_.str();
  // At most one more request may go out after the tenth, which shows that the stop is looked at
  // between probes and not at the end of a setting.
  EXPECT_LT(line_->written().size(), 12u);
}

TEST_F(ClientRun, ScanWithJsonThatFindsNothingIsOneErrorObject) {
  sim::DeviceConfig c;
  c.address = 9;
  Make(c);
  EXPECT_EQ(Run({"--json", "scan", "--addresses", "1-3"}), kExitNoAnswer);
  std::istringstream lines(out_.str());
  std::string first, rest;
  ASSERT_TRUE(std::getline(lines, first));
  EXPECT_FALSE(std::getline(lines, rest));
  const auto error = nlohmann::json::parse(first);
  // An empty list, not a missing key: looking up an absent key here would give null, which does
  // not equal an array.
  EXPECT_EQ(error["found"], nlohmann::json::array());
  EXPECT_EQ(error["exit"], kExitNoAnswer);
  EXPECT_NE(error["error"].get<std::string>().find("no module answered"), std::string::npos) << first;
  EXPECT_NE(err_.str().find("vx340ctl: scan: no module answered"), std::string::npos) << err_.str();
}

TEST_F(ClientRun, ScanOverTcpRefusesSeveralLineSettings) {
  sim::DeviceConfig c;
  c.address = 2;
  Make(c);
  // Maps port names to remote lines the way the environment would. COM3 is refused just because
  // its name resolves to such a line, while COM4 resolves to rfc2217, which can change the remote
  // rate and parity.
  ctx_.ports.setting = [](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM3") return std::string("modbus-tcp://192.0.2.7:502");
    if (name == "VX340_COM4") return std::string("rfc2217://192.0.2.7:4001");
    return std::nullopt;
  };
  const std::vector<std::vector<std::string>> refused = {
      {"--port", "tcp://192.0.2.7:4001", "--baud", "9600,19200", "scan"},
      {"--port", "modbus-tcp://192.0.2.7:502", "--parity", "all", "scan"},
      {"--port", "tcp://192.0.2.7:4001", "--baud", "all", "scan"},
      {"--port", "COM3", "--parity", "none,even", "scan"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[1] + " " + args[3]);
    const int opensBefore = line_->openCount();
    EXPECT_EQ(Run(args), kExitUsage);
    // The refusal has to come before the port is opened, as one open would already disturb the
    // remote line's other users.
    EXPECT_EQ(line_->openCount(), opensBefore);  // nothing opened
    const std::string err = err_.str();
    // One line break means one line of message, with no usage text after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err_.str().find("port cannot change the remote line's rate or parity"), std::string::npos)
        << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
  // With --json the refusal is also the error object.
  std::vector<std::string> args = refused[0];
  args.insert(args.begin(), "--json");
  EXPECT_EQ(Run(args), kExitUsage);
  EXPECT_EQ(nlohmann::json::parse(out_.str())["exit"], kExitUsage);
  // One setting over a remote line, and several over rfc2217://, are scanned.
  EXPECT_EQ(Run({"--port", "tcp://192.0.2.7:4001", "scan", "--addresses", "1-3"}), kExitOk) << err_.str();
  // None of these connects to a network: the fixture's useDevice does nothing, and the simulated
  // module at address 2 answers whichever port is named.
  EXPECT_EQ(Run({"--port", "COM4", "--parity", "none,even", "scan", "--addresses", "1-3"}), kExitOk) << err_.str();
  EXPECT_EQ(Run({"--port", "rfc2217://192.0.2.7:4001", "--baud", "9600,19200", "scan", "--addresses", "1-3"}),
            kExitOk)
      << err_.str();
}

// Holds a path and deletes the file there at the end of the scope, also when an ASSERT leaves the
// test early. It does not create the file, and a missing one is no problem, as the result of
// std::remove is ignored.
class TempFile {
 public:
  explicit TempFile(const std::string& name) : path_(::testing::TempDir() + name) {}
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A module's name is shown as the module holds it, but a control code in it
// cannot break the line or reach the terminal; JSON output keeps the name.
TEST_F(ClientRun, ControlCodesInTheModelNameAreShownEscaped) {
  sim::DeviceConfig c;
  // Holds an escape sequence, a line break and a DEL, three bytes that would act on a terminal or
  // split the line if printed raw.
  c.modelName = "VX\x1b[2J\n34\x7f";
  c.countdown = 60;  // set-comm needs the module open for changes
  Make(c);
  const std::string shown = "VX\\x1b[2J\\n34\\x7f";
  TempFile file("vx340-control-name.json");
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the line that names the module
  };
  const std::vector<Case> cases = {
      {{"info"}, "model: " + shown},
      {{"scan", "--addresses", "1"}, "1 9600 none 340 " + shown},
      {{"backup", file.path()}, "saved " + shown + " (model number 340) at address 1, 9600 baud, parity none, 8 relay "
                                "rules, to " + file.path()},
      {{"set-comm", "--new-address", "1", "--new-baud", "9600", "--new-parity", "none", "--follow"},
       "the module now answers at address 1, 9600 baud, parity none: " + shown +
           ", model number 340 (--address 1 --baud 9600 --parity none)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    ASSERT_EQ(Run(k.args), kExitOk) << err_.str();
    const std::string out = out_.str();
    // Line breaks cannot be counted like this, since the output has its own. The search for a
    // whole matching line below covers them: a raw break in the name would cut that line in two.
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](char ch) { return ch == '\x1b' || ch == '\x7f'; }), 0);
    std::istringstream lines(out);
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);) all.push_back(l);
    EXPECT_NE(std::find(all.begin(), all.end(), k.line), all.end()) << out;

    // The same command runs again with --json. That is possible because set-comm is given the
    // values the module already has, so it still answers at the same setting.
    std::vector<std::string> asJson = k.args;
    asJson.insert(asJson.begin(), "--json");
    ASSERT_EQ(Run(asJson), kExitOk) << err_.str();
    const auto j = nlohmann::json::parse(out_.str());
    // A scan gives an array of finds and the other commands one object. Parsing turns the JSON
    // escapes back, so the name must equal the raw one byte for byte.
    EXPECT_EQ((j.is_array() ? j[0] : j)["model"], c.modelName) << out_.str();
  }
}

TEST_F(ClientRun, RestoreRefusesAFileLargerThanTheLimitWithoutOpening) {
  sim::DeviceConfig c;
  Make(c);
  TempFile big("vx340-restore-big.json");
  {
    // The inner block closes the stream, which flushes the file to its full size before the
    // command looks at it.
    std::ofstream f(big.path(), std::ios::binary);
    f << std::string(1024 * 1024 + 1, ' ');
  }
  // A device is no settings file at all: refused unread.
  for (const auto& [path, says] : {std::pair<std::string, std::string>{big.path(), "too large for a settings file"},
                                   {"/dev/zero", "/dev/zero: a device, not a regular file"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Run({"restore", path}), kExitUsage);
    EXPECT_NE(err_.str().find(says), std::string::npos) << err_.str();
    // The file is checked before the port, so a file that cannot be used never costs an open. The
    // count stays 0 over both rounds because nothing has opened the line yet.
    EXPECT_EQ(line_->openCount(), 0);
    EXPECT_EQ(Run({"--json", "restore", path}), kExitUsage);
    EXPECT_EQ(nlohmann::json::parse(out_.str())["exit"], kExitUsage);
  }
  // A file of exactly the limit is read (and refused as a settings file).
  {
    std::ofstream f(big.path(), std::ios::binary | std::ios::trunc);
    f << std::string(1024 * 1024, ' ');
  }
  EXPECT_EQ(Run({"restore", big.path()}), kExitUsage);
  // The exit code is the same as for a file over the limit, so the wording is what shows that the
  // size was accepted and the content refused.
  EXPECT_EQ(err_.str().find("too large"), std::string::npos) << err_.str();
}

TEST_F(ClientRun, RestoreWithJsonFailsInOneErrorObjectWithTheResults) {
  sim::DeviceConfig c;
  c.address = 1;
  Make(c);
  TempFile file("vx340-restore.json");
  ASSERT_EQ(Run({"backup", file.path()}), kExitOk) << err_.str();
  // Address 2 does not answer; address 1 is restored all the same.
  EXPECT_EQ(Run({"--address", "2,1", "--timeout-ms", "100", "--json", "restore", file.path()}), kExitNoAnswer);
  // One document: the error object, with every address's result in it.
  std::istringstream lines(out_.str());
  std::string first, rest;
  ASSERT_TRUE(std::getline(lines, first));
  EXPECT_FALSE(std::getline(lines, rest));
  const auto error = nlohmann::json::parse(first);
  const auto& results = error["results"];
  // Results follow the order of the addresses given, 2 and then 1. The failure at address 2
  // decides the exit code but does not keep address 1 from being restored and reported.
  ASSERT_EQ(results.size(), 2u) << first;
  EXPECT_EQ(results[0]["address"], 2);
  EXPECT_TRUE(results[0].contains("error"));
  EXPECT_EQ(results[1]["address"], 1);
  EXPECT_EQ(results[1]["equal"], true);
  EXPECT_EQ(error["exit"], kExitNoAnswer);
  EXPECT_NE(error["error"].get<std::string>().find("restore: address 2: "), std::string::npos) << first;
  // A success is the results alone.
  EXPECT_EQ(Run({"--address", "1", "--json", "restore", file.path()}), kExitOk) << err_.str();
  // With one address and no failure the output is that address's result itself, not a list holding
  // one entry.
  EXPECT_EQ(nlohmann::json::parse(out_.str())["equal"], true);
}

}  // namespace
}  // namespace vx340::cli
