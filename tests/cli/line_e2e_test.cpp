// vx340ctl monitoring a line of modules as a plant runs it: vx340-sim with
// several modules on one pseudo-terminal, answers paced at the wire's rate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_launcher.h"

namespace {

using Args = std::vector<std::string>;
using nlohmann::json;
using vx340::testing::ChildProcess;
using vx340::testing::SimLauncher;

struct Sample {
  unsigned address = 0;
  double t = 0;  // elapsed_s
  bool fresh = false;
};

struct Monitored {
  std::vector<Sample> samples;
  std::optional<json> summary;
};

Monitored Parse(const std::string& out) {
  Monitored m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("summary")) m.summary = j;
    if (!j.contains("address")) continue;
    m.samples.push_back({j["address"].get<unsigned>(), j["elapsed_s"].get<double>(), j["outcome"] == "answered"});
  }
  return m;
}

class LineEndToEnd : public ::testing::Test {
 protected:
  void StartSim(const Args& args) {
    Args all = {"--pace", "--baud", "9600"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(sim_.Start(all)) << sim_.err();
  }
  // Runs the monitor for `seconds`, then stops it as Ctrl-C does.
  int Monitor(const std::string& addresses, int seconds) {
    EXPECT_TRUE(ctl_.Start({VX340CTL_PATH, "--port", sim_.pty(), "--baud", "9600", "--address", addresses,
                            "monitor", "--interval", "0", "--json"}));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return ctl_.Stop(SIGINT, 5000);
  }

  SimLauncher sim_;
  ChildProcess ctl_;
};

// Ten modules and an eleventh address nobody answers, for a minute. The
// wire allows one cycle of the ten in 604 ms (the poller's budget); a
// cycle with the silent one's probe, once in ten, also holds its wait of
// 352 ms. So, once it is set aside: every gap between two fresh samples of
// a live module is under 700 ms when no probe of the silent one fell in
// it, and under the budget, one wait and 100 ms when one did; while it is
// first found silent, under the budget, two waits (it is heard out once
// more) and 100 ms.
constexpr double kBudgetS = 0.604;
constexpr double kWaitS = 0.352;
TEST_F(LineEndToEnd, TenModulesAndASilentOneForAMinute) {
  Args modules;
  for (int a = 2; a <= 10; ++a) {
    modules.push_back("--module");
    modules.push_back("address=" + std::to_string(a));
  }
  StartSim(modules);
  EXPECT_EQ(Monitor("1-11", 60), 130) << ctl_.err();
  const Monitored m = Parse(ctl_.out());
  ASSERT_TRUE(m.summary.has_value()) << ctl_.err();

  std::vector<double> silentAt;  // ends of the silent one's polls
  for (const Sample& s : m.samples) {
    if (s.address == 11) {
      EXPECT_FALSE(s.fresh);
      silentAt.push_back(s.t);
    }
  }
  const uint64_t cycles = (*m.summary)["cycles"];
  EXPECT_GT(cycles, 60u);  // about 600 ms a cycle
  // Three start-up reads make it offline; then one probe per 10 cycles.
  const json& per = (*m.summary)["summary"];
  ASSERT_EQ(per.size(), 11u);
  EXPECT_EQ(per[10]["health"], "offline");
  EXPECT_LE(per[10]["timeouts"].get<uint64_t>(), 3 + cycles / 10 + 1);
  EXPECT_LE(silentAt.size(), cycles / 10 + 1);

  // Gaps from the silent one's first probe on, when it is set aside; before
  // that, its three start-up reads (not samples) cost a wait each and the
  // first cycle reads every module's header, name and rules.
  ASSERT_FALSE(silentAt.empty());
  const double settled = silentAt.front() - 0.7;
  double worstPlain = 0, worstWithProbe = 0, worstAfterStart = 0;
  for (unsigned a = 1; a <= 10; ++a) {
    std::optional<double> last;
    uint64_t fresh = 0;
    for (const Sample& s : m.samples) {
      if (s.address != a || !s.fresh) continue;
      ++fresh;
      if (last) {
        const double gap = s.t - *last;
        if (*last > 3.0) worstAfterStart = std::max(worstAfterStart, gap);
        const bool probed = std::any_of(silentAt.begin(), silentAt.end(),
                                        [&](double t) { return t > *last && t <= s.t + 0.4; });
        double& worst = probed ? worstWithProbe : worstPlain;
        if (*last >= settled) worst = std::max(worst, gap);
      }
      last = s.t;
    }
    EXPECT_GE(fresh, cycles) << a;
    EXPECT_EQ(per[a - 1]["health"], "answering") << a;
  }
  EXPECT_LT(worstPlain, 0.700);
  EXPECT_LT(worstWithProbe, kBudgetS + kWaitS + 0.100);
  EXPECT_LT(worstAfterStart, kBudgetS + 2 * kWaitS + 0.100);
  std::printf("cycles %llu, mean %.1f ms; longest gap without a probe %.0f ms, with one %.0f ms, after the start %.0f ms\n",
              static_cast<unsigned long long>(cycles), (*m.summary)["cycle_mean_ms"].get<double>(), worstPlain * 1000,
              worstWithProbe * 1000, worstAfterStart * 1000);
}

// Module 3 falls silent after its 20th request and answers again 3 s
// later: it goes offline and is polled again within 10 s of its return.
TEST_F(LineEndToEnd, ModuleThatGoesSilentIsAnsweredAgain) {
  StartSim({"--module", "address=2", "--module", "address=3,fault=silent-after:20,fault=silent-for:3000"});
  EXPECT_EQ(Monitor("1-3", 12), 130) << ctl_.err();
  const Monitored m = Parse(ctl_.out());
  std::optional<double> firstSilent, backAgain;
  for (const Sample& s : m.samples) {
    if (s.address != 3) continue;
    if (!s.fresh && !firstSilent) firstSilent = s.t;
    // Its silence began with the request of that poll, a wait before its end.
    if (s.fresh && firstSilent && s.t > *firstSilent - 0.352 + 3.0 && !backAgain) backAgain = s.t;
  }
  ASSERT_TRUE(firstSilent.has_value()) << ctl_.out();
  ASSERT_TRUE(backAgain.has_value()) << ctl_.err();
  EXPECT_LT(*backAgain - (*firstSilent - 0.352 + 3.0), 10.0);
  EXPECT_NE(ctl_.err().find("address 3: degraded -> offline"), std::string::npos) << ctl_.err();
  EXPECT_NE(ctl_.err().find("address 3: offline -> "), std::string::npos) << ctl_.err();
}

// The line goes away (the simulator closes it after 12 answers): the
// monitor ends with 1, its summary still written.
TEST_F(LineEndToEnd, LostLineEndsWithTheSummary) {
  StartSim({"--module", "address=2", "--fault", "hangup-after:12"});
  const vx340::testing::ProcessResult r = vx340::testing::RunProcess(
      {VX340CTL_PATH, "--port", sim_.pty(), "--address", "1,2", "monitor", "--interval", "0", "--json"}, {}, 20000);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const Monitored m = Parse(r.out);
  ASSERT_TRUE(m.summary.has_value()) << r.out;
  EXPECT_GE((*m.summary)["summary"][0]["answered"].get<int>(), 1);
  EXPECT_NE(r.err.find("was lost after "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("monitor: address 2: "), std::string::npos) << r.err;
}

}  // namespace
