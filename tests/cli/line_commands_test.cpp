// Several addresses on one line: status, info and rules module after module,
// monitor on the line poller. Simulated modules share an in-process line
// with the wire's time, on a clock only waits move.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>

#include "cli/commands.h"
#include "module/encodings.h"
#include "poller/line_budget.h"
#include "poller/line_poller.h"
#include "record/recording.h"
#include "sim/bus_line.h"

namespace vx340::cli {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;
using std::chrono::milliseconds;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Count(const std::string& text, char c) { return static_cast<size_t>(std::count(text.begin(), text.end(), c)); }

// Accepts `room` bytes, then fails every write: a reader that went away.
class ClosingBuf : public std::streambuf {
 public:
  explicit ClosingBuf(size_t room) : room_(room) {}
  std::string taken;

 protected:
  int overflow(int c) override {
    if (taken.size() >= room_ || c == traits_type::eof()) return traits_type::eof();
    taken.push_back(static_cast<char>(c));
    return c;
  }

 private:
  size_t room_;
};

// Three modules at 9600: a cycle's budget, two waits of the silent one (it
// is heard out once more the first time it is found silent) and the
// start-up reads (header, name, rules) of the others in the first cycle.
constexpr double kLongestGapS = 0.182 + 2 * 0.352 + 3 * 0.050;

class LineRun : public ::testing::Test {
 protected:
  void SetUp() override { Make({1, 2, 3}); }

  void Make(const std::vector<unsigned>& addresses) {
    std::vector<sim::DeviceConfig> configs;
    for (unsigned a : addresses) {
      sim::DeviceConfig c;
      c.address = a;
      c.seed = a;
      configs.push_back(c);
    }
    line_ = std::make_unique<sim::BusLine>(configs);
    ctx_ = RunContext{};
    ctx_.line = line_.get();
    ctx_.out = &out_;
    ctx_.err = &err_;
    ctx_.sleep = [this](milliseconds d) { line_->Advance(static_cast<uint64_t>(d.count()) * 1000000u); };
    ctx_.now = [this] { return Clock::time_point(milliseconds(line_->NowMs())); };
    ctx_.wallNow = [this] {
      return std::chrono::system_clock::time_point(milliseconds(1'700'000'000'000 + line_->NowMs()));
    };
    // Asked on every turn of the driver: the test's hook into the line's time.
    ctx_.stopRequested = [this] {
      if (onTime_) onTime_(line_->NowMs());
      return stopAtMs_ && line_->NowMs() >= *stopAtMs_;
    };
  }

  int Run(const Args& args) {
    out_.str("");
    err_.str("");
    line_->ClearWritten();
    return Main(args, ctx_);
  }

  // The requests written, by address.
  std::map<unsigned, int> RequestsByAddress() const {
    std::map<unsigned, int> n;
    for (const auto& w : line_->written()) ++n[w.bytes[0]];
    return n;
  }

  std::vector<json> JsonLines() const {
    std::vector<json> all;
    for (const std::string& l : Lines(out_.str())) all.push_back(json::parse(l));
    return all;
  }

  std::unique_ptr<sim::BusLine> line_;
  RunContext ctx_;
  std::ostringstream out_, err_;
  std::optional<uint64_t> stopAtMs_;
  std::function<void(uint64_t)> onTime_;
};

// The silent module costs one wait and is named; the others are answered.
TEST_F(LineRun, StatusReadsEachModuleAndNamesTheSilentOne) {
  line_->SetSilent(2, true);
  const uint64_t t0 = line_->NowMs();
  EXPECT_EQ(Run({"--address", "1-3", "status"}), kExitSomeModules) << err_.str();
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 28u) << out_.str();
  EXPECT_EQ(lines[0].rfind("address 1 channel 1: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[13].rfind("address 1 relay 4: ", 0), 0u) << lines[13];
  EXPECT_EQ(lines[14].rfind("address 3 channel 1: ", 0), 0u) << lines[14];
  EXPECT_EQ(out_.str().find("address 2"), std::string::npos);
  EXPECT_NE(err_.str().find("vx340ctl: address 2: status (read of registers 31 to 48): no answer from address 2"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(RequestsByAddress(), (std::map<unsigned, int>{{1, 1}, {2, 1}, {3, 1}}));
  // One wait for the silent one, two answers' time for the others.
  EXPECT_LT(line_->NowMs() - t0, 352u + 2 * 70u + 20u);
}

// One JSON document per command: an object keyed by address, each value
// the single-module document or the failure.
TEST_F(LineRun, JsonIsOneDocumentKeyedByAddress) {
  line_->SetSilent(3, true);
  struct Case {
    const char* command;
    std::function<void(const nlohmann::ordered_json&)> check;
  } cases[] = {
      {"status", [](const nlohmann::ordered_json& m) { EXPECT_EQ(m["channels"].size(), 9u); EXPECT_EQ(m["relays"].size(), 4u); }},
      {"info", [](const nlohmann::ordered_json& m) { EXPECT_EQ(m["model_number"], 340); EXPECT_TRUE(m.contains("baud")); }},
      {"rules", [](const nlohmann::ordered_json& m) { ASSERT_EQ(m.size(), 8u); EXPECT_EQ(m[0]["relay"], 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Run({"--json", "--address", "1,3,2", c.command}), kExitSomeModules);
    const auto lines = Lines(out_.str());
    ASSERT_EQ(lines.size(), 1u) << out_.str();
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(lines[0]);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "3", "2"}));
    c.check(doc["1"]);
    c.check(doc["2"]);
    EXPECT_EQ(doc["3"]["exit"], kExitNoAnswer);
    EXPECT_NE(doc["3"]["error"].get<std::string>().find("no answer from address 3"), std::string::npos);
  }
  // info tells what the module itself says its address is.
  ASSERT_EQ(Run({"--json", "--address", "1,2", "info"}), kExitOk);
  EXPECT_EQ(json::parse(out_.str())["2"]["address"], 2);
}

TEST_F(LineRun, ExitCodeSaysAllSomeOrNone) {
  EXPECT_EQ(Run({"--address", "1-3", "info"}), kExitOk) << err_.str();
  EXPECT_TRUE(err_.str().empty()) << err_.str();
  line_->SetSilent(1, true);
  EXPECT_EQ(Run({"--address", "1-3", "info"}), kExitSomeModules);
  for (unsigned a : {2u, 3u}) line_->SetSilent(a, true);
  EXPECT_EQ(Run({"--address", "1-3", "info"}), kExitNoAnswer);
  EXPECT_TRUE(out_.str().empty()) << out_.str();
  // A module that answers with an exception answered: not a silent line.
  line_->SetSilent(3, false);
  line_->SetAnswerHook([](unsigned address, std::vector<uint8_t> answer) -> std::vector<uint8_t> {
    if (address != 3) return answer;
    std::vector<uint8_t> e{3, static_cast<uint8_t>(answer[1] | 0x80), 2};
    uint16_t crc = 0xFFFF;
    for (uint8_t b : e) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    e.push_back(static_cast<uint8_t>(crc));
    e.push_back(static_cast<uint8_t>(crc >> 8));
    return e;
  });
  EXPECT_EQ(Run({"--address", "1-3", "rules"}), kExitModule);
  EXPECT_NE(err_.str().find("address 3: rules (read of registers 82 to 105): the module answered exception 02"),
            std::string::npos)
      << err_.str();
}

TEST_F(LineRun, RulesTextHasAnAddressColumn) {
  ASSERT_EQ(Run({"--address", "2,3", "rules"}), kExitOk) << err_.str();
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "address relay rule_word function channel delay upper lower description");
  EXPECT_EQ(lines[1].rfind("2 1 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[16].rfind("3 8 ", 0), 0u) << lines[16];
}

// Monitor over three modules, the third silent: the others are sampled
// every cycle, the silent one set aside and probed; each sample carries
// its address, the stream ends with the summary.
TEST_F(LineRun, MonitorJsonSamplesCarryTheAddressAndEndWithTheSummary) {
  line_->SetSilent(3, true);
  EXPECT_EQ(Run({"--json", "--address", "1-3", "monitor", "--interval", "0", "--count", "40"}), kExitSomeModules)
      << err_.str();
  const std::vector<json> docs = JsonLines();
  ASSERT_GE(docs.size(), 3u);
  // The last lines: the summary, then the error object of exit 5.
  EXPECT_EQ(docs.back()["exit"], kExitSomeModules);
  const json& summary = docs[docs.size() - 2];
  ASSERT_TRUE(summary.contains("summary")) << summary.dump();
  EXPECT_EQ(summary["cycles"], 39);  // start to start: the 40th has no successor
  EXPECT_EQ(summary["budget_cycle_ms"], poller::BudgetFor(9600, 0, 3).cycleMs());

  std::map<unsigned, int> fresh, timeouts;
  std::map<unsigned, double> lastFresh, longestGap;
  for (size_t i = 0; i + 2 < docs.size(); ++i) {
    const json& d = docs[i];
    const unsigned a = d["address"];
    ASSERT_TRUE(d.contains("time") && d.contains("elapsed_s") && d.contains("outcome")) << d.dump();
    EXPECT_EQ(d["time"].get<std::string>().size(), IsoLocalTime(0).size());
    if (d["outcome"] == "answered") {
      ++fresh[a];
      EXPECT_EQ(d["channels"].size(), 9u);
      const double t = d["elapsed_s"];
      if (lastFresh.count(a)) longestGap[a] = std::max(longestGap[a], t - lastFresh[a]);
      lastFresh[a] = t;
    } else {
      EXPECT_EQ(d["outcome"], OutcomeName(LinkOutcome::Timeout)) << d.dump();
      EXPECT_FALSE(d.contains("channels"));
      EXPECT_EQ(d["error"], "no answer");
      ++timeouts[a];
    }
  }
  EXPECT_EQ(fresh[1], 40);
  EXPECT_EQ(fresh[2], 40);
  EXPECT_EQ(fresh[3], 0);
  // Three silent start-up reads make it offline; then a probe once in 10
  // cycles: at most 4 probes in 40 cycles.
  EXPECT_LE(timeouts[3], 4);
  EXPECT_GE(timeouts[3], 3);
  // The dead one never holds the others longer than its wait (twice while
  // it is first found silent) on top of the cycle and, in the first one,
  // the others' start-up reads.
  for (unsigned a : {1u, 2u}) EXPECT_LE(longestGap[a], kLongestGapS) << a;

  const json& per = summary["summary"];
  ASSERT_EQ(per.size(), 3u);
  EXPECT_EQ(per[0]["address"], 1);
  EXPECT_EQ(per[0]["samples"], 40);
  EXPECT_EQ(per[0]["answered"], 40);
  EXPECT_EQ(per[0]["timeouts"], 0);
  EXPECT_EQ(per[0]["health"], "answering");
  EXPECT_GT(per[0]["latency_mean_ms"].get<double>(), 0);
  EXPECT_GE(per[0]["latency_max_ms"].get<int>(), static_cast<int>(per[0]["latency_mean_ms"].get<double>()));
  EXPECT_LE(per[0]["longest_gap_ms"].get<double>(), longestGap[1] * 1000 + 1);
  EXPECT_EQ(per[2]["address"], 3);
  EXPECT_EQ(per[2]["answered"], 0);
  EXPECT_EQ(per[2]["health"], "offline");
  EXPECT_TRUE(per[2]["latency_mean_ms"].is_null());
  EXPECT_GE(per[2]["timeouts"].get<int>(), 3);

  // Budget and health on standard error.
  EXPECT_NE(err_.str().find(poller::BudgetText(poller::BudgetFor(9600, 0, 3))), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("address 3: degraded -> offline (probed once every 10 cycles)"), std::string::npos)
      << err_.str();
  // Only status reads and the start-up reads went out; no request after the last cycle.
  EXPECT_EQ(RequestsByAddress()[1], 40 + 3);
}

// Text and CSV carry the address in a first column; the other columns stay
// those of the single-module monitor and of the window's recordings.
TEST_F(LineRun, MonitorTextAndCsvHaveAnAddressColumn) {
  line_->SetSilent(2, true);
  // 15 cycles: three silent start-up reads make it offline, its probe comes
  // ten cycles later.
  ASSERT_EQ(Run({"--address", "1,2", "monitor", "--interval", "0", "--count", "15"}), kExitSomeModules);
  auto lines = Lines(out_.str());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "address,time_ms,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8,ch9,counter,relay1,relay2,relay3,relay4,status");
  size_t ok = 0, silent = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(Count(lines[i], ','), 16u) << lines[i];
    if (lines[i].rfind("1,", 0) == 0 && lines[i].size() > 3 && lines[i].substr(lines[i].size() - 3) == ",ok") ++ok;
    if (lines[i].rfind("2,", 0) == 0 && lines[i].find(",,,,,,,,,,,,,,,no answer") != std::string::npos) ++silent;
  }
  EXPECT_EQ(ok, 15u);
  EXPECT_EQ(silent, 1u);
  // The text summary, module by module, on standard error.
  EXPECT_NE(err_.str().find("monitor: address 1: 15 samples, 15 answered, 0 time-outs, latency mean "), std::string::npos)
      << err_.str();
  EXPECT_NE(err_.str().find(", offline\n"), std::string::npos) << err_.str();

  ASSERT_EQ(Run({"--address", "1,2", "monitor", "--interval", "0", "--count", "15", "--csv"}), kExitSomeModules);
  lines = Lines(out_.str());
  EXPECT_EQ(lines[0], RecordingCsvHeader(true)) << "the line window's recording, for vx340 --plot";
  bool sawTimeout = false;
  // The whole output reads back as a recording of two modules.
  RecordingRead all;
  std::string allWhy;
  ASSERT_TRUE(ParseRecording(out_.str(), all, &allWhy)) << allWhy;
  EXPECT_EQ(all.addresses(), (std::vector<unsigned>{1, 2}));
  EXPECT_TRUE(all.skipped.empty());
  for (size_t i = 1; i < lines.size(); ++i) {
    RecordingRead read;
    std::string why;
    ASSERT_TRUE(ParseRecording(RecordingCsvHeader(true) + "\n" + lines[i] + "\n", read, &why)) << why;
    ASSERT_EQ(read.samples.size(), 1u);
    if (read.samples[0].address == 2) {
      EXPECT_FALSE(read.samples[0].status.has_value());
      sawTimeout = sawTimeout || read.samples[0].outcome == LinkOutcome::Timeout;
    } else {
      EXPECT_TRUE(read.samples[0].status.has_value());
    }
  }
  EXPECT_TRUE(sawTimeout);
}

// A module that falls silent is set aside and, once it answers again, is
// polled every cycle again within ten cycles; the others never wait long.
TEST_F(LineRun, MonitorModuleThatGoesSilentAndComesBack) {
  bool silenced = false, back = false;
  uint64_t backAtMs = 0;
  onTime_ = [&](uint64_t now) {
    if (!silenced && now >= 2000) {
      line_->SetSilent(2, true);
      silenced = true;
    }
    if (!back && now >= 8000) {
      line_->SetSilent(2, false);
      back = true;
      backAtMs = now;
    }
  };
  stopAtMs_ = 20000;
  EXPECT_EQ(Run({"--json", "--address", "1-3", "monitor", "--interval", "0"}), kExitInterrupted);
  const std::vector<json> docs = JsonLines();
  ASSERT_GE(docs.size(), 3u);
  std::optional<double> firstBack;
  double lastFresh1 = 0, longestGap1 = 0;
  for (const json& d : docs) {
    if (!d.contains("address")) continue;
    const double t = d["elapsed_s"];
    if (d["address"] == 2 && d["outcome"] == "answered" && t * 1000 >= static_cast<double>(backAtMs) && !firstBack) {
      firstBack = t;
    }
    if (d["address"] == 1 && d["outcome"] == "answered") {
      if (lastFresh1 > 0) longestGap1 = std::max(longestGap1, t - lastFresh1);
      lastFresh1 = t;
    }
  }
  ASSERT_TRUE(firstBack.has_value());
  EXPECT_LE(*firstBack * 1000 - static_cast<double>(backAtMs), 10000);
  EXPECT_LE(longestGap1, kLongestGapS);
  EXPECT_NE(err_.str().find("address 2: offline -> "), std::string::npos) << err_.str();
  // Interrupted: the summary still goes out, before the error object.
  ASSERT_TRUE(docs[docs.size() - 2].contains("summary"));
  EXPECT_EQ(docs.back()["exit"], kExitInterrupted);
  const json& per = docs[docs.size() - 2]["summary"];
  EXPECT_EQ(per[1]["address"], 2);
  EXPECT_NE(per[1]["health"], "offline");
}

// The asked period is the cycle's; one shorter than the line allows is
// said, and the cycles run as fast as the line allows.
TEST_F(LineRun, MonitorPeriodAndItsWarning) {
  ASSERT_EQ(Run({"--address", "1-3", "monitor", "--interval", "100", "--count", "3"}), kExitOk) << err_.str();
  const poller::LineBudget budget = poller::BudgetFor(9600, 0, 3);
  EXPECT_NE(err_.str().find("vx340ctl: monitor: " + poller::PeriodWarning(budget, 100)), std::string::npos)
      << err_.str();
  ASSERT_EQ(Run({"--address", "1-3", "monitor", "--interval", "1000", "--count", "4", "--json"}), kExitOk);
  EXPECT_EQ(err_.str().find(poller::PeriodWarning(budget, 100).substr(0, 6)), std::string::npos) << err_.str();
  std::vector<double> starts;
  for (const json& d : JsonLines()) {
    if (d.contains("address") && d["address"] == 1) starts.push_back(d["elapsed_s"]);
  }
  // The first cycle also reads every module's header, name and rules.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_NEAR(starts[2] - starts[1], 1.0, 0.02);
  EXPECT_NEAR(starts[3] - starts[2], 1.0, 0.02);
}

// A reader that goes away (`| head`): the monitor ends with 141 and its
// summary on standard error.
TEST_F(LineRun, MonitorOutputGoneEndsWithTheSummary) {
  ClosingBuf closing(300);
  std::ostream out(&closing);
  ctx_.out = &out;
  err_.str("");
  EXPECT_EQ(Main({"--address", "1,2", "monitor", "--interval", "0"}, ctx_), kExitOutputGone);
  EXPECT_NE(err_.str().find("monitor: address 1: "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("monitor: address 2: "), std::string::npos) << err_.str();
}

// One address: the single-module monitor, as before (no address column).
TEST_F(LineRun, OneAddressKeepsTheSingleModuleOutput) {
  ASSERT_EQ(Run({"--address", "2", "monitor", "--interval", "0", "--count", "2"}), kExitOk) << err_.str();
  EXPECT_EQ(Lines(out_.str())[0].rfind("time_ms,", 0), 0u);
  EXPECT_EQ(RequestsByAddress(), (std::map<unsigned, int>{{2, 2}}));
}

}  // namespace
}  // namespace vx340::cli
