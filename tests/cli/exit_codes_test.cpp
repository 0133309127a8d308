// Exit codes that never lie: every client command that did not do what it
// says exits non-zero, in text and in JSON alike, and the JSON document says
// the same code. A module whose comm registers hold values with no meaning
// (a rate not in the table, parity code 3) is a failure of backup and
// restore, named by the register and its value, with no file written and
// nothing restored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "link/crc.h"
#include "module/registers.h"
#include "sim/device.h"
#include "sim/sim_line.h"

namespace vx340::cli {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;
using std::chrono::milliseconds;

class ExitCodes : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::filesystem::remove(saved, ignored);
  }

  void Make() {
    sim::DeviceConfig config;
    config.countdown = 60;
    config.unlockValue = 1234;
    line = std::make_unique<sim::SimLine>(std::move(config));
    ctx = RunContext{};
    ctx.line = line.get();
    ctx.useDevice = [](const std::string&) {};
    ctx.out = &out;
    ctx.err = &err;
    ctx.sleep = [this](milliseconds d) { line->clock().Advance(static_cast<uint64_t>(d.count())); };
    ctx.now = [this] { return Clock::time_point(milliseconds(line->clock().nowMs)); };
    ctx.unlock = ParseUnlockSetting(std::string("1234"));
  }

  int Run(const Args& args) {
    out.str("");
    err.str("");
    line->ClearWritten();
    return Main(args, ctx);
  }

  // The module answers on its line; only what its comm registers say is
  // changed, in the answers to the parameter block.
  void CommRegistersSay(uint16_t commWord, uint16_t baudWord) {
    line->SetAnswerHook([=](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
      if (request[1] != 3 || ((request[2] << 8) | request[3]) != reg::kCommWord || a.size() < 9) return a;
      a[3] = static_cast<uint8_t>(commWord >> 8);
      a[4] = static_cast<uint8_t>(commWord);
      a[5] = static_cast<uint8_t>(baudWord >> 8);
      a[6] = static_cast<uint8_t>(baudWord);
      a.resize(a.size() - 2);
      sim::AppendCrc(a);
      return a;
    });
  }

  // Function-6 requests written.
  size_t Writes() const {
    size_t n = 0;
    for (const auto& f : line->written()) n += f.size() == 8 && f[1] == 6 ? 1 : 0;
    return n;
  }

  const std::string file = ::testing::TempDir() + "vx340-exit-" + std::to_string(::getpid()) + ".json";
  const std::string saved = ::testing::TempDir() + "vx340-exit-saved-" + std::to_string(::getpid()) + ".json";
  std::unique_ptr<sim::SimLine> line;
  RunContext ctx;
  std::ostringstream out, err;
};

// Register 17 holding a rate the table does not have (with register 16
// saying the rate is in register 17), register 16 with parity code 3.
constexpr uint16_t kRateFromBaudWord = 0x0107;  // address 1, no parity, rate code 7
constexpr uint16_t kParityThree = 0x0100 | (3u << 3);

TEST_F(ExitCodes, BackupAndRestoreOfMeaninglessCommRegistersFailNamingTheRegister) {
  const struct {
    const char* name;
    uint16_t commWord, baudWord;
    const char* says;
  } cases[] = {
      {"register 17 not in the table", kRateFromBaudWord, 5, "register 17 (BaudWord) holds 5, no rate the module knows"},
      {"register 17 past the table", kRateFromBaudWord, 2304, "register 17 (BaudWord) holds 2304, no rate"},
      {"register 16 parity code 3", kParityThree, 96, "register 16 (CommWord) holds 280, no parity the module knows"},
  };
  for (const auto& c : cases) {
    for (const bool asJson : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (asJson ? ", JSON" : ", text"));
      Make();
      ASSERT_EQ(Run({"backup", file}), kExitOk) << err.str();
      CommRegistersSay(c.commWord, c.baudWord);
      std::filesystem::remove(saved);
      const Args mode = asJson ? Args{"--json"} : Args{};
      for (const std::string command : {"backup", "restore"}) {
        SCOPED_TRACE(command);
        Args args = mode;
        args.insert(args.end(), {command, command == "backup" ? saved : file});
        const int rc = Run(args);
        EXPECT_EQ(rc, kExitModule);
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
        EXPECT_NE(err.str().find(command == "backup" ? "no file was written" : "nothing was written"),
                  std::string::npos)
            << err.str();
        EXPECT_EQ(Writes(), 0u) << "nothing restored";
        EXPECT_FALSE(std::filesystem::exists(saved)) << "no file";
        if (asJson) {
          const json j = json::parse(out.str());
          EXPECT_EQ(j["exit"], kExitModule) << out.str();
          EXPECT_NE(j["error"].get<std::string>().find(c.says), std::string::npos) << out.str();
        } else {
          EXPECT_TRUE(out.str().empty()) << out.str();
        }
      }
    }
  }
}

// Every command under every failure: the exit code is not 0 when the
// command could not do its work, and the JSON document carries the same
// code as the process.
TEST_F(ExitCodes, EveryCommandThatDidNotDoItsWorkIsNotZeroInTextAndJson) {
  const Args rule{"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600", "--lower", "200"};
  const std::vector<Args> commands = {
      {"status"},
      {"info"},
      {"rules"},
      {"read", "0", "2"},
      {"write", "100", "1"},
      {"relay", "2", "on"},
      rule,
      {"set-comm", "--new-address", "1", "--new-baud", "9600", "--new-parity", "none"},
      {"protect", "60"},
      {"factory-reset", "--yes"},
      {"zero-cal", "--yes"},
      {"scan", "--addresses", "1-3"},
      {"backup", "SAVED"},
      {"restore", "FILE"},
      {"monitor", "--count", "2", "--interval", "100"},
  };
  struct Kind {
    const char* what;
    std::function<void()> arrange;
    int code;  // what every command exits with; 0: each a failure of its own kind
    // The commands it keeps from their work; none: every one. The others
    // may succeed, and then say so honestly.
    std::vector<std::string> only = {};
  };
  const std::vector<Kind> kinds = {
      {"a silent module",
       [this] {
         sim::FaultPlan p;
         p.silent = true;
         line->device().SetFaults(p);
       },
       0},
      {"bad CRCs",
       [this] {
         sim::FaultPlan p;
         p.badCrcEvery = 1;
         line->device().SetFaults(p);
       },
       0},
      {"exception answers",
       [this] {
         sim::FaultPlan p;
         p.exception = 4;
         line->device().SetFaults(p);
       },
       0},
      {"a port that does not open", [this] { line->FailOpen(ENOENT); }, kExitPort},
      {"Ctrl-C after the first request", [this] { ctx.stopRequested = [this] { return !line->written().empty(); }; },
       kExitInterrupted},
      {"Ctrl-C before anything", [this] { ctx.stopRequested = [] { return true; }; }, kExitInterrupted},
      {"a port that breaks off its open on Ctrl-C",
       [this] {
         line->FailOpen(EINTR);
         ctx.stopRequested = [this] { return line->openCount() >= 1; };
       },
       kExitInterrupted},
      // What the registers hold is shown by info as it is; a backup and a
      // restore cannot use it.
      {"register 17 not in the table", [this] { CommRegistersSay(kRateFromBaudWord, 5); }, kExitModule,
       {"backup", "restore"}},
      {"register 16 parity code 3", [this] { CommRegistersSay(kParityThree, 96); }, kExitModule, {"backup", "restore"}},
  };
  for (const Kind& kind : kinds) {
    for (const Args& command : commands) {
      for (const bool asJson : {false, true}) {
        Make();
        ASSERT_EQ(Run({"backup", file}), kExitOk) << err.str();
        kind.arrange();
        Args args{"--timeout-ms", "100"};
        if (asJson) args.insert(args.begin(), "--json");
        for (std::string a : command) args.push_back(a == "FILE" ? file : a == "SAVED" ? saved : a);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(std::string(kind.what) + ": " + shown);
        const int rc = Run(args);
        // A scan that meets exception answers has found a module: that is
        // its work done.
        const bool found = command[0] == "scan" && std::string(kind.what) == "exception answers";
        const bool mustFail =
            kind.only.empty() || std::find(kind.only.begin(), kind.only.end(), command[0]) != kind.only.end();
        if (found) {
          EXPECT_EQ(rc, kExitOk) << err.str();
          continue;
        }
        if (!mustFail) {
          if (rc == kExitOk && asJson) { EXPECT_EQ(out.str().find("\"exit\""), std::string::npos) << out.str(); }
          if (rc == kExitOk) continue;
        } else {
          EXPECT_NE(rc, kExitOk) << out.str();
          if (kind.code != 0) {
            EXPECT_EQ(rc, kind.code) << err.str();
          }
        }
        EXPECT_EQ(err.str().rfind("vx340ctl: ", 0), 0u) << err.str();
        if (asJson) {
          // The last line is the document (a monitor prints its samples first).
          std::string last = out.str();
          while (!last.empty() && last.back() == '\n') last.pop_back();
          last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
          json j;
          ASSERT_NO_THROW(j = json::parse(last)) << out.str();
          ASSERT_TRUE(j.is_object()) << out.str();
          EXPECT_EQ(j["exit"], rc) << out.str();
          EXPECT_TRUE(j["error"].is_string()) << out.str();
        }
      }
    }
  }
}

}  // namespace
}  // namespace vx340::cli
