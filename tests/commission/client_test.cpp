// The client's commissioning commands in process, against the simulated
// module's core behind a SerialLine and a fake clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "cli/commands.h"
#include "sim/sim_line.h"

namespace vx340::cli {
namespace {

class ClientRun : public ::testing::Test {
 protected:
  void Make(sim::DeviceConfig config) {
    line_ = std::make_unique<sim::SimLine>(std::move(config));
    ctx_.line = line_.get();
    ctx_.useDevice = [](const std::string&) {};
    ctx_.out = &out_;
    ctx_.err = &err_;
    ctx_.sleep = [this](std::chrono::milliseconds d) { line_->clock().Advance(static_cast<uint64_t>(d.count())); };
    ctx_.now = [this] { return Clock::time_point(std::chrono::milliseconds(line_->clock().nowMs)); };
  }
  int Run(const std::vector<std::string>& args) {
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
    ctx_.stderrIsTerminal = [terminal] { return terminal; };
    const int opensBefore = line_->openCount();
    ASSERT_EQ(Run({"--baud", "9600,19200", "--parity", "none,even", "scan", "--addresses", "1-8"}), kExitOk)
        << err_.str();
    EXPECT_EQ(out_.str(), "address baud parity model_number model\n5 19200 even 340 VX340-SIM\n");
    EXPECT_EQ(line_->openCount() - opensBefore, 4);  // once per setting
    EXPECT_EQ(line_->lastOpen().baud, 19200u);
    EXPECT_EQ(line_->lastOpen().parityIndex, 2);
    EXPECT_EQ(err_.str().find('\r') != std::string::npos, terminal) << err_.str();
    if (terminal) EXPECT_NE(err_.str().find("scan 19200 even: "), std::string::npos) << err_.str();
    // The summary is the last line, the progress cleared before it.
    EXPECT_NE(err_.str().find("scan: 1 module found in 32 of 32 probes\n"), std::string::npos) << err_.str();
  }
}

TEST_F(ClientRun, CtrlCDuringAScanListsTheFindsSoFar) {
  sim::DeviceConfig c;
  c.address = 2;
  Make(c);
  ctx_.stopRequested = [this] { return line_->written().size() >= 10; };
  EXPECT_EQ(Run({"--json", "scan"}), kExitInterrupted);
  const auto finds = nlohmann::json::parse(out_.str());
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0]["address"], 2);
  EXPECT_NE(err_.str().find("interrupted; 1 module found in"), std::string::npos) << err_.str();
  EXPECT_LT(line_->written().size(), 12u);
}

}  // namespace
}  // namespace vx340::cli
