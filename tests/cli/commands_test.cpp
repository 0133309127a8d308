/*
 * Runs the command-line program's Main in-process against a simulated module and checks the exit
 * code, both output streams and the requests that went out. In the fixture, Make builds a fresh
 * line and context, and Run clears the captured output and the list of written frames before it
 * calls Main. Trouble comes from a fault plan in the device or from an answer hook on the line,
 * which gets the request's index, the request and the finished answer and returns what is
 * delivered. Both belong to the current line, so they have to be set after Make, not before.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <memory>
#include <sstream>

#include "link/crc.h"
#include "link/transaction.h"
#include "module/registers.h"
#include "module/rule_text.h"
#include "record/recording.h"
#include "sim/device.h"
#include "sim/sim_line.h"

namespace vx340::cli {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;
using std::chrono::milliseconds;

// The newline that ends the last line adds no extra entry, so "a\n" gives one line and an empty
// text gives none. The line counts in the tests rest on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A countdown above 0 opens the guarded registers for writing: register 83 refuses with the
// default configuration and accepts with Config(60). Without an unlock argument unlockValue is set
// to nullopt.
sim::DeviceConfig Config(uint16_t countdown, std::optional<uint16_t> unlock = std::nullopt) {
  sim::DeviceConfig c;
  c.countdown = countdown;
  c.unlockValue = unlock;
  return c;
}

// Lets a plan be written inside a table row. The parameter is a plain function pointer, so only a
// lambda without captures fits.
sim::FaultPlan Plan(void (*set)(sim::FaultPlan&)) {
  sim::FaultPlan p;
  set(p);
  return p;
}

// With this plan the module answers requests with the given exception code instead of data or an
// echo.
sim::FaultPlan ExceptionPlan(uint8_t code) {
  sim::FaultPlan p;
  p.exception = code;
  return p;
}

sim::FaultPlan SilentPlan() {
  sim::FaultPlan p;
  p.silent = true;
  return p;
}

// Modbus sends the high byte first: the bytes 02 58 give 2 * 256 + 88 = 600. The caller must make
// sure that i + 1 is still inside the frame.
uint16_t Be16(const std::vector<uint8_t>& f, size_t i) { return static_cast<uint16_t>(f[i] << 8 | f[i + 1]); }

// A read answer of `address` carrying `values`.
std::vector<uint8_t> ReadAnswerOf(uint8_t address, std::initializer_list<uint16_t> values) {
  // The third byte counts data bytes, two per register, and being one byte it limits the list to
  // 127 values. For address 1 and the single value 0 the frame is 01 03 02 00 00 and the CRC.
  std::vector<uint8_t> a{address, 3, static_cast<uint8_t>(2 * values.size())};
  for (uint16_t v : values) {
    a.push_back(static_cast<uint8_t>(v >> 8));
    a.push_back(static_cast<uint8_t>(v));
  }
  // Comes last because the CRC covers all the bytes before it.
  sim::AppendCrc(a);
  return a;
}

// The commands against the simulated module's core on an in-process line,
// with a fake clock that only the injected sleep moves.
class CliRun : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  // Starts a case from scratch: registers, hooks, faults and open errors go with the old line.
  // sleeps_ and devices_ are not cleared, so a test that compares the sleeps of several cases has
  // to clear them itself.
  void Make(sim::DeviceConfig config) {
    line_ = std::make_unique<sim::SimLine>(std::move(config));
    // Drops whatever an earlier case put in the context, such as stopRequested or wallNow, and
    // only then points it at the new line.
    ctx_ = RunContext{};
    ctx_.line = line_.get();
    // Only notes the device path. The simulated line stays in use, so --port /dev/ttyUSB3 works
    // without such a device.
    ctx_.useDevice = [this](const std::string& d) { devices_.push_back(d); };
    ctx_.out = &out_;
    ctx_.err = &err_;
    // Returns at once and moves the line's clock by the length of the pause. ctx_.now reads the
    // same clock, so intervals come out exact to the millisecond.
    ctx_.sleep = [this](milliseconds d) {
      sleeps_.push_back(d);
      line_->clock().Advance(static_cast<uint64_t>(d.count()));
    };
    ctx_.now = [this] { return Clock::time_point(milliseconds(line_->clock().nowMs)); };
    ctx_.unlock = ParseUnlockSetting(std::string("1234"));
  }

  // Clears the list of written frames, so written()[0] is the first request of this very run. The
  // module keeps its state from run to run; the tests of set-comm and protect build on that.
  int Run(const Args& args) {
    out_.str("");
    err_.str("");
    line_->ClearWritten();
    return Main(args, ctx_);
  }

  sim::Device& device() { return line_->device(); }
  // Function-6 requests written, as (register, value).
  std::vector<std::pair<unsigned, unsigned>> Writes() const {
    // Requests to read are 8 bytes long as well, so the function byte has to be checked too. Bytes
    // 2 and 3 are the register, 4 and 5 the value, 6 and 7 the CRC.
    std::vector<std::pair<unsigned, unsigned>> w;
    for (const auto& f : line_->written()) {
      if (f.size() == 8 && f[1] == 6) w.emplace_back(Be16(f, 2), Be16(f, 4));
    }
    return w;
  }

  std::unique_ptr<sim::SimLine> line_;
  RunContext ctx_;
  std::ostringstream out_, err_;
  std::vector<milliseconds> sleeps_;
  std::vector<std::string> devices_;
};

TEST_F(CliRun, StatusShowsSignedChannelsCounterAndRelays) {
  // The clock and the device are moved on by the same 100 ms, and the pinned channel still has to
  // read -10 afterwards. The other channels are compared with what the device holds at that
  // moment.
  device().PinChannel(1, -10);
  line_->clock().Advance(100);
  device().Advance(100);
  device().SetRegister(reg::kRelayState, 0x05);  // relays 1 and 3
  ASSERT_EQ(Run({"status"}), kExitOk) << err_.str();
  const auto lines = Lines(out_.str());
  // Nine channels, the counter and four relays.
  ASSERT_EQ(lines.size(), 14u) << out_.str();
  EXPECT_EQ(lines[0], "channel 1: -10");
  for (int k = 2; k <= 9; ++k) {
    EXPECT_EQ(lines[k - 1], "channel " + std::to_string(k) + ": " + std::to_string(device().channel(k)));
  }
  // The register is unsigned in the device; the cast gives the signed value that status prints, so
  // 65535 would show as -1.
  EXPECT_EQ(lines[9], "counter: " + std::to_string(static_cast<int16_t>(device().Register(reg::kCounter))));
  EXPECT_EQ(lines[10], "relay 1: on");
  EXPECT_EQ(lines[11], "relay 2: off");
  EXPECT_EQ(lines[12], "relay 3: on");
  EXPECT_EQ(lines[13], "relay 4: off");
  // One read of registers 31 to 48.
  ASSERT_EQ(line_->written().size(), 1u);
  EXPECT_EQ(Be16(line_->written()[0], 2), 31u);
  EXPECT_EQ(Be16(line_->written()[0], 4), 18u);
}

TEST_F(CliRun, StatusJsonShape) {
  device().SetRegister(reg::kRelayState, 0x08);
  ASSERT_EQ(Run({"--json", "status"}), kExitOk) << err_.str();
  const json j = json::parse(out_.str());
  ASSERT_TRUE(j["channels"].is_array());
  ASSERT_EQ(j["channels"].size(), 9u);
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(j["channels"][k - 1].get<int>(), device().channel(k));
  EXPECT_TRUE(j["counter"].is_number_integer());
  EXPECT_EQ(j["relays"], json::parse("[false,false,false,true]"));
  // Three keys and no more: channels, counter and relays.
  EXPECT_EQ(j.size(), 3u);
}

TEST_F(CliRun, InfoReportsWhatTheModuleHolds) {
  // In these rows the high byte of commWord is the address. In the low byte the bits from 8 up
  // give the parity and the lowest three the rate: 0x13 is 2 * 8 + 3, even parity with rate code
  // 3, 4800 baud, and baudWord 192 does not count. Code 7 points to baudWord, in hundreds: 576 is
  // 57600, while 100 is no known rate.
  struct Case {
    uint16_t commWord, baudWord;
    std::string address, baud, parity;
    // A rate that is not known is null in JSON, where the text output spells out what register 17
    // holds.
    json jsonBaud;
  } cases[] = {
      {0x0104, 96, "1", "9600", "none", 9600},
      {0x0507, 576, "5", "57600", "none", 57600},
      {0x070C, 96, "7", "9600", "odd", 9600},
      {0x0213, 192, "2", "4800", "even", 4800},
      {0x0107, 100, "1", "unknown (register 17 holds 100)", "none", nullptr},
      {0x011C, 96, "1", "9600", "unknown", 9600},
  };
  for (const Case& c : cases) {
    Make(Config(42));
    // The device keeps answering at address 1: write the words behind its back.
    device().SetRegister(reg::kBaudWord, c.baudWord);
    sim::Device& d = device();
    line_->SetAnswerHook([&](size_t, const std::vector<uint8_t>& req, std::vector<uint8_t> answer) {
      // Only an answer to a read that starts at register 16 is changed. The length check leaves
      // out an exception answer, which has 5 bytes and no data at 3 and 4.
      if (Be16(req, 2) == 16 && answer.size() > 6) {
        answer[3] = static_cast<uint8_t>(c.commWord >> 8);
        answer[4] = static_cast<uint8_t>(c.commWord);
        // The old CRC no longer fits the changed bytes. It is cut off and a new one appended, or
        // the answer would be dropped as damaged.
        answer.resize(answer.size() - 2);
        sim::AppendCrc(answer);
      }
      return answer;
    });
    ASSERT_EQ(Run({"info"}), kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), "model: VX340-SIM\nmodel_number: 340\ncountdown: 42\naddress: " + c.address +
                              "\nbaud: " + c.baud + "\nparity: " + c.parity + "\n");
    ASSERT_EQ(Run({"info", "--json"}), kExitOk) << err_.str();
    const json j = json::parse(out_.str());
    EXPECT_EQ(j["model"], "VX340-SIM");
    EXPECT_EQ(j["model_number"], 340);
    EXPECT_EQ(j["countdown"], 42);
    EXPECT_EQ(j["address"], std::stoi(c.address));
    EXPECT_EQ(j["baud"], c.jsonBaud) << std::hex << c.commWord;
    EXPECT_EQ(j["parity"], c.parity);
    // Two runs of info, text and JSON, at two requests each.
    EXPECT_EQ(d.requestCount(), 4u);
  }
}

TEST_F(CliRun, InfoShowsAChineseModelNameInUtf8) {
  sim::DeviceConfig named;
  named.modelName = "输入输出";
  Make(named);
  ASSERT_EQ(Run({"info"}), kExitOk) << err_.str();
  EXPECT_EQ(Lines(out_.str())[0], "model: 输入输出");
}

TEST(TerminalText, ControlCodesAreEscapedAndOtherTextKept) {
  struct Case {
    std::string text, shown;
  };
  // Some literals are split, as in "\x9b" "31m", because a hex escape takes all the hex digits
  // that follow it and would swallow the 31. The text with a zero byte passes its length, 3, since
  // a plain literal would end at that byte.
  const std::vector<Case> cases = {
      {"VX340-SIM", "VX340-SIM"},
      {"输入输出", "输入输出"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\x1f", "\\x7f\\x1f"},
      {"\xc2\x9b" "31m", "\\u009b31m"},  // C1 control (CSI) in UTF-8
      {"\x9b" "31m", "\\x9b31m"},         // the same as a lone byte
      {"\xc2\xa0\xc2\x80", "\xc2\xa0\\u0080"},  // U+00A0 is kept
      {"\xef\xbf\xbd\xc2", "\xef\xbf\xbd\\xc2"},  // U+FFFD kept; a cut-off byte at the end escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(TerminalText(c.text), c.shown);
  }
}

// In an English locale the text output's descriptions are English; JSON
// keeps "description" Chinese for scripts and adds "description_en".
TEST_F(CliRun, RuleDescriptionsFollowTheTextLanguageExceptJsonDescription) {
  // The language is a global setting. Both runs are kept in variables and the language set back
  // before the first ASSERT, so a failure cannot leave English behind for other tests.
  SetTextLanguage(Language::English);
  const auto& r2 = sim::kFactoryRules[1];
  const int textRun = Run({"rules"});
  const auto lines = Lines(out_.str());
  const int jsonRun = Run({"rules", "--json"});
  SetTextLanguage(Language::Chinese);
  ASSERT_EQ(textRun, kExitOk) << err_.str();
  ASSERT_EQ(lines.size(), 9u);
  const std::string english = DescribeRelayRule(r2.ruleWord, r2.upper, r2.lower, Language::English);
  // Compares the end of the line only; the numbers before the description do not depend on the
  // language.
  EXPECT_EQ(lines[2].substr(lines[2].size() - english.size()), english);
  EXPECT_EQ(lines[8], "8 40000 4 0 0 0 0 Reserved");
  ASSERT_EQ(jsonRun, kExitOk) << err_.str();
  const json j = json::parse(out_.str());
  EXPECT_EQ(j[1]["description"], DescribeRelayRule(r2.ruleWord, r2.upper, r2.lower, Language::Chinese));
  EXPECT_EQ(j[1]["description_en"], english);
  EXPECT_EQ(j[7]["description_en"], "Reserved");
}

TEST_F(CliRun, RulesListsEightRelaysWithDescriptions) {
  ASSERT_EQ(Run({"rules"}), kExitOk) << err_.str();
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "relay rule_word function channel delay upper lower description");
  const auto& r2 = sim::kFactoryRules[1];
  // A rule word packs three decimal fields: function * 10000 + channel * 1000 + delay. For 14025
  // the divisions give function 1, channel 4 and delay 25.
  EXPECT_EQ(lines[2], "2 " + std::to_string(r2.ruleWord) + " " + std::to_string(r2.ruleWord / 10000) + " " +
                          std::to_string(r2.ruleWord % 10000 / 1000) + " " + std::to_string(r2.ruleWord % 1000) + " " +
                          std::to_string(r2.upper) + " " + std::to_string(r2.lower) + " " +
                          DescribeRelayRule(r2.ruleWord, r2.upper, r2.lower));
  EXPECT_EQ(lines[8], "8 40000 4 0 0 0 0 保留");

  ASSERT_EQ(Run({"rules", "--json"}), kExitOk) << err_.str();
  const json j = json::parse(out_.str());
  ASSERT_EQ(j.size(), 8u);
  for (int k = 0; k < 8; ++k) {
    const auto& rule = sim::kFactoryRules[k];
    EXPECT_EQ(j[k]["relay"], k + 1);
    EXPECT_EQ(j[k]["rule_word"], rule.ruleWord);
    EXPECT_EQ(j[k]["function"], rule.ruleWord / 10000);
    EXPECT_EQ(j[k]["channel"], rule.ruleWord % 10000 / 1000);
    EXPECT_EQ(j[k]["delay"], rule.ruleWord % 1000);
    EXPECT_EQ(j[k]["upper"], rule.upper);
    EXPECT_EQ(j[k]["lower"], rule.lower);
    EXPECT_EQ(j[k]["description"], DescribeRelayRule(rule.ruleWord, rule.upper, rule.lower));
  }
}

TEST_F(CliRun, ReadPrintsOneLinePerRegister) {
  device().SetRegister(100, 65535);
  device().SetRegister(101, 7);
  ASSERT_EQ(Run({"read", "100", "2"}), kExitOk) << err_.str();
  EXPECT_EQ(out_.str(), "100 65535\n101 7\n");
  ASSERT_EQ(Run({"read", "100", "--json"}), kExitOk) << err_.str();
  EXPECT_EQ(json::parse(out_.str()), json::parse(R"([{"register":100,"value":65535}])"));
}

TEST_F(CliRun, ReadPastTheMapIsIllegalDataAddress) {
  // An exception is a valid answer that says no, so the exit code is kExitModule and not the one
  // for silence.
  EXPECT_EQ(Run({"read", "300"}), kExitModule);
  EXPECT_NE(err_.str().find("exception 02 (illegal data address)"), std::string::npos) << err_.str();
  EXPECT_TRUE(out_.str().empty());
  // The full 16-bit register number goes out; nothing is taken modulo 256.
  EXPECT_EQ(Be16(line_->written()[0], 2), 300u);
}

TEST_F(CliRun, WriteSucceedsOnTheEchoAndPrintsIt) {
  Make(Config(60));
  ASSERT_EQ(Run({"write", "83", "600"}), kExitOk) << err_.str();
  EXPECT_EQ(out_.str(), "83 600\n");
  EXPECT_EQ(device().Register(83), 600);
  // Numbers may be given in hex; the output is decimal, 0x10 comes back as 16.
  ASSERT_EQ(Run({"write", "84", "0x10", "--json"}), kExitOk) << err_.str();
  EXPECT_EQ(json::parse(out_.str()), json::parse(R"({"register":84,"value":16})"));
}

// The default module has no countdown running, so register 83 refuses with exception 03 and the
// message points to protect. Register 50 refuses here as well, but a countdown would not help
// there, and the hint must stay away.
TEST_F(CliRun, LockedModuleRefusalSaysToProtectFirst) {
  EXPECT_EQ(Run({"write", "83", "600"}), kExitModule);
  EXPECT_NE(err_.str().find("exception 03 (illegal data value)"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("vx340ctl protect"), std::string::npos) << err_.str();
  // A plain register that refuses gets no such hint.
  EXPECT_EQ(Run({"write", "50", "1"}), kExitModule);
  EXPECT_EQ(err_.str().find("protect"), std::string::npos) << err_.str();
}

TEST_F(CliRun, WriteEchoThatDiffersIsAnInvalidAnswer) {
  Make(Config(60));
  struct Case {
    // Index into the 8-byte echo. Flipping the lowest bit of byte 3 turns register 83 into 82, and
    // of byte 5 turns the value 600 into 601.
    size_t byte;
    const char* what;
  } cases[] = {{3, "another register"}, {5, "another value"}};
  for (const Case& c : cases) {
    line_->SetAnswerHook([&](size_t, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
      a[c.byte] ^= 0x01;
      // Leaves the six bytes before the CRC, so that a CRC for the changed frame can be added.
      a.resize(6);
      sim::AppendCrc(a);  // a well-formed echo, just not of this request
      return a;
    });
    EXPECT_EQ(Run({"write", "83", "600"}), kExitModule) << c.what;
    EXPECT_NE(err_.str().find("invalid answer"), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("differs from the request"), std::string::npos) << err_.str();
  }
}

// The code is shown in hex with its name. A code without a name of its own falls back to its
// decimal number, so 0x0C reads 0C (exception 12).
TEST_F(CliRun, ExceptionAnswersAreNamed) {
  struct Case {
    uint8_t code;
    const char* name;
  } cases[] = {{1, "01 (illegal function)"},     {2, "02 (illegal data address)"},
               {3, "03 (illegal data value)"},   {4, "04 (slave device failure)"},
               {5, "05 (acknowledge)"},          {6, "06 (slave device busy)"},
               {8, "08 (memory parity error)"},  {0x0A, "0A (gateway path unavailable)"},
               {0x0B, "0B (gateway target did not respond)"}, {0x0C, "0C (exception 12)"}};
  for (const Case& c : cases) {
    device().SetFaults(ExceptionPlan(c.code));
    // Goes through a block read, a write and a plain read, so that each way of handling an answer
    // has to name the exception.
    for (const Args& args : {Args{"status"}, Args{"write", "1", "5"}, Args{"read", "0"}}) {
      EXPECT_EQ(Run(args), kExitModule) << args[0];
      EXPECT_NE(err_.str().find(std::string("exception ") + c.name), std::string::npos) << err_.str();
    }
  }
}

// Bytes may come in and the result is still no answer: a frame with a bad CRC or from another
// address cannot be credited to the request. What was seen goes into the message as a detail. The
// 52 ms in the first row are 49 characters of 10 bits at 9600 baud, 51.04 ms rounded up.
TEST_F(CliRun, SilenceAndFramesThatAreNotTheAnswerEndInNoAnswer) {
  struct Case {
    sim::FaultPlan plan;
    Args extra;
    std::string detail;
  } cases[] = {
      // 8 + 41 characters at 9600 baud take 52 ms; then 300 ms for the module.
      {Plan([](sim::FaultPlan& p) { p.silent = true; }), {}, "no answer from address 1 within 352 ms"},
      {Plan([](sim::FaultPlan& p) { p.silent = true; }), {"--timeout-ms", "50"}, "within 50 ms"},
      {Plan([](sim::FaultPlan& p) { p.badCrcEvery = 1; }), {}, "bad CRC"},
      {Plan([](sim::FaultPlan& p) { p.wrongAddressEvery = 1; }), {}, "a frame from address 2"},
      {Plan([](sim::FaultPlan& p) { p.garbageEvery = 1; }), {}, "(skipped "},
  };
  for (const Case& c : cases) {
    // Replaces the plan of the row before, so no new line is needed here.
    device().SetFaults(c.plan);
    Args args{"status"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Run(args), kExitNoAnswer) << c.detail;
    EXPECT_NE(err_.str().find(c.detail), std::string::npos) << err_.str();
    EXPECT_TRUE(out_.str().empty());
  }
}

TEST_F(CliRun, AReadAnswerOfTheWrongSizeIsInvalid) {
  line_->SetAnswerHook([](size_t, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    // 17 registers instead of 18, with a good CRC.
    a.resize(3 + 34);
    // The byte count is lowered together with the data, 17 * 2 = 34. The frame is then consistent
    // in itself, and only the comparison with the 18 registers asked for can refuse it.
    a[2] = 34;
    sim::AppendCrc(a);
    return a;
  });
  EXPECT_EQ(Run({"status"}), kExitModule);
  EXPECT_NE(err_.str().find("invalid answer: the answer carries 34 data bytes, not 36"), std::string::npos)
      << err_.str();
}

TEST_F(CliRun, AnAnswerWithAnotherFunctionIsInvalid) {
  line_->SetAnswerHook([](size_t, const std::vector<uint8_t>& req, std::vector<uint8_t>) {
    // A complete frame from the right address with a good CRC, but function 4 where the request
    // had 3. It counts as an invalid answer from the module, not as silence.
    std::vector<uint8_t> a{req[0], 4, 2, 0, 1};
    sim::AppendCrc(a);
    return a;
  });
  EXPECT_EQ(Run({"read", "0"}), kExitModule);
  EXPECT_NE(err_.str().find("function code 4"), std::string::npos) << err_.str();
}

TEST_F(CliRun, ANoiseFrameBeforeTheAnswerIsSkipped) {
  line_->SetAnswerHook([](size_t, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    std::vector<uint8_t> other{9, 3, 2, 0, 0};
    sim::AppendCrc(other);
    // Both frames arrive in one piece. The receiver has to find where the first one ends, drop its
    // 7 bytes because they come from address 9, and go on with the rest.
    other.insert(other.end(), a.begin(), a.end());
    return other;
  });
  device().SetRegister(5, 77);
  ASSERT_EQ(Run({"read", "5"}), kExitOk) << err_.str();
  EXPECT_EQ(out_.str(), "5 77\n");
}

// Hands out at most `chunk` bytes per read: an answer whose bytes pause for
// longer than the byte gap, as behind a USB adapter's latency timer.
class ChunkedLine : public SerialLine {
 public:
  // Only a reference is kept, so the inner line has to outlive this one.
  ChunkedLine(SerialLine& inner, size_t chunk) : inner_(inner), chunk_(chunk) {}
  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override {
    return inner_.Open(portIndex, baud, parityIndex);
  }
  void Close() override { inner_.Close(); }
  int Write(const uint8_t* bytes, size_t count) override { return inner_.Write(bytes, count); }
  void Purge(PurgeSide side) override { inner_.Purge(side); }
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) override {
    // Bytes beyond the chunk stay in the inner line for the next call, so nothing is lost; the
    // answer just comes in more pieces.
    return inner_.Read(buffer, std::min(max, chunk_), limits);
  }
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override {
    return inner_.ReadAvailable(buffer, std::min(max, chunk_));
  }
  void WaitReadable(int timeoutMs) override { inner_.WaitReadable(timeoutMs); }
  bool KeepsWireTime() const override { return inner_.KeepsWireTime(); }

 private:
  SerialLine& inner_;
  size_t chunk_;
};

TEST_F(CliRun, AnAnswerThatPausesMidwayIsPutTogether) {
  Make(Config(60));
  // A status answer has 41 bytes: 41 reads at chunk 1, and 20 + 20 + 1 at chunk 20. The echo of 8
  // bytes and the exception of 5 are cut at other places, for instance 2 + 2 + 1.
  for (size_t chunk : {1, 2, 7, 20}) {
    ChunkedLine chunked(*line_, chunk);
    ctx_.line = &chunked;
    device().SetRegister(reg::kRelayState, 0x02);
    EXPECT_EQ(Run({"status"}), kExitOk) << "chunks of " << chunk << ": " << err_.str();
    EXPECT_NE(out_.str().find("relay 2: on"), std::string::npos);
    EXPECT_EQ(Run({"write", "100", "9"}), kExitOk) << "chunks of " << chunk << ": " << err_.str();
    device().SetFaults(ExceptionPlan(2));
    EXPECT_EQ(Run({"read", "0"}), kExitModule) << "chunks of " << chunk << ": " << err_.str();
    // Without this the exception plan would still be on when the next chunk size starts with its
    // status read.
    device().SetFaults({});
  }
  // chunked is gone at the end of each loop pass, so the context must not keep pointing to the
  // last one.
  ctx_.line = line_.get();
}

TEST_F(CliRun, AnAnswerThatNeverCompletesIsNoAnswer) {
  line_->SetAnswerHook([](size_t, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    // 20 of the 41 bytes. The third byte, hex 24, still promises 36 data bytes, so the receiver
    // waits for the rest until its time is up.
    a.resize(20);
    return a;
  });
  EXPECT_EQ(Run({"status"}), kExitNoAnswer);
  EXPECT_NE(err_.str().find("an incomplete answer (01 03 24"), std::string::npos) << err_.str();
}

TEST_F(CliRun, TraceShowsEveryFrameDecodedOnStderr) {
  struct Case {
    const char* what;
    Args args;
    // An empty function means that the module's answers pass unchanged.
    sim::SimLine::AnswerHook hook;
    std::vector<std::vector<std::string>> lines;  // each line holds these, in order
  } cases[] = {
      {"a status read",
       {"--trace", "status"},
       {},
       {{"         0 ms  发送  01 03 00 1F 00 12 ", "  读 状态块 31–48（通道1–9、计数、继电器）"},
        {" ms  接收  01 03 24 ", "  应答 18 个寄存器  [应答]  ", " ms"}}},
      {"a write and its echo",
       {"write", "83", "600", "--trace"},
       {},
       {{"发送  01 06 00 53 02 58 ", "写 继电器1上限 83 = 600"}, {"接收  01 06 00 53 02 58 ", "应答 确认写入 83  [应答]"}}},
      {"no answer",
       {"--trace", "read", "0"},
       [](size_t, const std::vector<uint8_t>&, std::vector<uint8_t>) { return std::vector<uint8_t>{}; },
       {{"发送  01 03 00 00 00 01 ", "读 寄存器 0（型号/维护）"}, {"接收  超时（无应答）  [超时]"}}},
      {"a frame of another address before the answer",
       {"--trace", "read", "5"},
       [](size_t, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
         std::vector<uint8_t> other{9, 3, 2, 0, 0};
         sim::AppendCrc(other);
         other.insert(other.end(), a.begin(), a.end());
         return other;
       },
       {{"发送  01 03 00 05 00 01 "}, {"无主  09 03 02 00 00 ", "不属于任何请求的 7 字节"}, {"接收  01 03 02 ", "[应答]"}}},
      {"an answer with a bad CRC: once, as the answer",
       {"--trace", "read", "5"},
       [](size_t, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
         a.back() ^= 0x5A;
         return a;
       },
       {{"发送  01 03 00 05 00 01 "}, {"接收  01 03 02 ", "[CRC错误]"}}},
      {"the unlock value stays hidden",
       {"--trace", "factory-reset", "--yes"},
       {},
       {{"发送  01 06 00 00 ** ** ** **  写 维护 0 = 解锁值"},
        {"接收  01 06 00 00 ** ** ** **  应答 确认写入 0  [应答]"},
        {"发送  01 06 00 00 23 34 ", "写 维护 0 = 恢复出厂默认值"},
        {"接收  01 06 00 00 23 34 "}}},
  };
  for (const Case& c : cases) {
    // The module expects the same unlock value that Make puts into the context, so the factory
    // reset in the last row gets both of its echoes. The hook has to be set after this, because
    // Make brings a new line.
    Make(Config(60, 1234));
    line_->SetAnswerHook(c.hook);
    // The exit code is left unchecked, because some rows are meant to end without a valid answer.
    Run(c.args);
    const auto lines = Lines(err_.str());
    std::vector<std::string> trace;
    for (const auto& l : lines) {
      // Messages of the program itself carry this prefix; what remains on stderr are the trace
      // lines.
      if (l.rfind("vx340ctl: ", 0) != 0) trace.push_back(l);
    }
    ASSERT_EQ(trace.size(), c.lines.size()) << c.what << ":\n" << err_.str();
    for (size_t i = 0; i < trace.size(); ++i) {
      // Each search starts where the last part ended, so the parts must appear in the given order.
      // The break after a miss is needed because adding to npos would wrap around to a small
      // position.
      size_t at = 0;
      for (const std::string& part : c.lines[i]) {
        at = trace[i].find(part, at);
        EXPECT_NE(at, std::string::npos) << c.what << ": line " << i << " lacks '" << part << "': " << trace[i];
        if (at == std::string::npos) break;
        at += part.size();
      }
    }
  }
  // err_ still holds the run of the last row, the factory reset. The unlock value must not show up
  // there, neither as decimal text nor as the two bytes it has in a frame.
  EXPECT_EQ(err_.str().find("1234"), std::string::npos);
  EXPECT_EQ(err_.str().find("04 D2"), std::string::npos);
}

// The engine sets a bad-CRC frame aside and waits on for a sound answer;
// when none comes, the trace shows that frame as the answer, stamped when it
// came, not at the time-out.
TEST_F(CliRun, TraceDatesABadCrcAnswerWhenItCame) {
  line_->SetAnswerHook([](size_t, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    a.back() ^= 0x5A;
    return a;
  });
  // The long wait separates the two moments: a frame dated at its arrival lies within 100 ms of
  // the request, one dated at the time-out would lie 800 ms after it.
  EXPECT_EQ(Run({"--trace", "--timeout-ms", "800", "read", "5"}), kExitNoAnswer);
  const auto lines = Lines(err_.str());
  ASSERT_EQ(lines.size(), 3u) << err_.str();  // request, answer, the error
  // A trace line starts with its time. stol skips the spaces in front and stops at the space
  // before ms.
  const long sentMs = std::stol(lines[0]);
  const long answerMs = std::stol(lines[1]);
  EXPECT_LT(answerMs - sentMs, 100) << lines[1];
  EXPECT_NE(lines[1].find("CRC错误"), std::string::npos) << lines[1];
  // The frame that was set aside may appear once only, as the answer, and not a second time as
  // bytes that belong to no request.
  EXPECT_EQ(err_.str().find("无主"), std::string::npos) << err_.str();
}

TEST_F(CliRun, WithoutTraceNothingGoesToStderrAndTheOutputIsTheSame) {
  ASSERT_EQ(Run({"--json", "read", "0", "2"}), kExitOk);
  EXPECT_EQ(err_.str(), "");
  const std::string plain = out_.str();
  ASSERT_EQ(Run({"--json", "--trace", "read", "0", "2"}), kExitOk);
  EXPECT_EQ(out_.str(), plain);
  // One read gives two trace lines, the request and its answer.
  EXPECT_EQ(Lines(err_.str()).size(), 2u) << err_.str();
}

// Every command with --json prints exactly one JSON document on stdout,
// whatever became of it: a script parses stdout as one value. A failure is
// the error object, with what a command had found or done inside it.
TEST_F(CliRun, EveryJsonCommandPrintsOneDocumentWhateverHappens) {
  // The process number keeps test processes that run at the same time from sharing the file.
  const std::string file = ::testing::TempDir() + "vx340-one-document-" + std::to_string(::getpid()) + ".json";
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
      {"set-comm", "--new-address", "1", "--new-baud", "9600", "--new-parity", "none", "--follow"},
      {"protect", "60"},
      {"factory-reset", "--yes"},
      {"zero-cal", "--yes"},
      {"scan", "--addresses", "1-3"},
      {"backup", file},
      {"restore", file},
      {"--address", "2,1", "restore", file},
      {"ports"},
  };
  // A state of the world for the commands. arrange changes the line, the device or the context of
  // the current case, so it has to run after Make and after the backup that still needs a module
  // that answers.
  struct Mode {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Mode> modes = {
      {"a module that answers", [] {}},
      {"a silent module", [this] { device().SetFaults(SilentPlan()); }},
      {"exception answers", [this] { device().SetFaults(ExceptionPlan(2)); }},
      {"bad CRCs", [this] { device().SetFaults(Plan([](sim::FaultPlan& p) { p.badCrcEvery = 1; })); }},
      {"a relay that does not switch",
       [this] {
         line_->SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
           if (request[1] == 3 && Be16(request, 2) == reg::kRelayState) return ReadAnswerOf(request[0], {0x0000});
           return a;
         });
       }},
      {"a port that does not open", [this] { line_->FailOpen(ENOENT); }},
      {"Ctrl-C after the first request", [this] { ctx_.stopRequested = [this] { return !line_->written().empty(); }; }},
      {"Ctrl-C before anything", [this] { ctx_.stopRequested = [] { return true; }; }},
  };
  for (const Mode& mode : modes) {
    for (const Args& command : commands) {
      // A file to restore from, made while the module answers.
      Make(Config(60, 1234));
      ASSERT_EQ(Run({"backup", file}), kExitOk) << err_.str();
      mode.arrange();
      // The short time limit goes in front of the command, where the global options stand, and
      // saves the silent modes the computed wait.
      Args args{"--json", "--timeout-ms", "100"};
      args.insert(args.end(), command.begin(), command.end());
      std::string shown;
      for (const auto& a : args) shown += a + " ";
      SCOPED_TRACE(std::string(mode.what) + ": " + shown);
      // Run empties the list of written frames first, so the requests of the backup do not set off
      // the Ctrl-C mode that waits for a first request.
      const int rc = Run(args);
      json j;
      // parse refuses anything after the first value, so a sample or result printed before the
      // error object would fail here.
      ASSERT_NO_THROW(j = json::parse(out_.str())) << "stdout is not one JSON document:\n" << out_.str();
      EXPECT_EQ(Lines(out_.str()).size(), 1u) << out_.str();
      if (rc == kExitOk) {
        // Success may be an array, as from rules or ports, or an object. An exit key is the mark
        // of the error object and must not appear in a success.
        EXPECT_FALSE(j.is_object() && j.contains("exit")) << out_.str();
      } else {
        ASSERT_TRUE(j.is_object()) << out_.str();
        EXPECT_EQ(j["exit"], rc) << out_.str();
        EXPECT_TRUE(j["error"].is_string()) << out_.str();
      }
    }
  }
  std::remove(file.c_str());
  // A command line that cannot be read is one document too.
  EXPECT_EQ(Run({"--json", "bogus"}), kExitUsage);
  EXPECT_NO_THROW(json::parse(out_.str())) << out_.str();
}

// Register 29 switches on and register 30 off, and the value is a bit mask: relay n has the bit 1
// << (n - 1), so relay 3 is 4 and relay 4 is 8. One write is enough, and relays outside the mask
// are not named in it.
TEST_F(CliRun, RelaySwitchesThroughTheMasks) {
  struct Case {
    Args args;
    unsigned reg, mask;
    std::string text;
  } cases[] = {
      {{"relay", "1", "on"}, 29, 1, "relay 1: on\n"},
      {{"relay", "2", "off"}, 30, 2, "relay 2: off\n"},
      {{"relay", "3", "on"}, 29, 4, "relay 3: on\n"},
      {{"relay", "4", "off"}, 30, 8, "relay 4: off\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run(c.args), kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), c.text);
    EXPECT_EQ(Writes(), (std::vector<std::pair<unsigned, unsigned>>{{c.reg, c.mask}}));
  }
  ASSERT_EQ(Run({"relay", "3", "on"}), kExitOk);
  EXPECT_TRUE(device().relay(3));
  ASSERT_EQ(Run({"relay", "3", "on", "--json"}), kExitOk);
  EXPECT_EQ(json::parse(out_.str()), json::parse(R"({"relay":3,"state":"on","switched":true})"));
}

// The echo only says the module took the command: the relay states are read
// back, and a relay that did not move is a failure.
TEST_F(CliRun, RelayThatDidNotSwitchIsExitFourWithWhatItReads) {
  // The module echoes the switch-on but reports the relay still off.
  line_->SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
    if (request[1] == 3 && Be16(request, 2) == reg::kRelayState) return ReadAnswerOf(request[0], {0x0000});
    return a;
  });
  // Standard output shows the state that was read back, off, even though the command failed; the
  // reason goes to stderr.
  EXPECT_EQ(Run({"relay", "2", "on"}), kExitModule);
  EXPECT_EQ(out_.str(), "relay 2: off\n");
  EXPECT_NE(err_.str().find("relay 2 did not switch on"), std::string::npos) << err_.str();
  EXPECT_EQ(Run({"--json", "relay", "2", "on"}), kExitModule);
  // One document: the error object, with what was read back in it.
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 1u) << out_.str();
  const json j = json::parse(lines[0]);
  EXPECT_EQ(j["exit"], kExitModule);
  EXPECT_EQ(j["relay"], 2);
  EXPECT_EQ(j["state"], "off");
  EXPECT_EQ(j["switched"], false);
  // A read-back that is not answered is no answer, not a success.
  line_->SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
    // Leaves reads without an answer while the echo of the write still comes, so the command fails
    // only at the read-back.
    return request[1] == 3 ? std::vector<uint8_t>{} : a;
  });
  EXPECT_EQ(Run({"relay", "1", "off"}), kExitNoAnswer);
  EXPECT_EQ(out_.str(), "");
}

// A script that asked for JSON gets every failure as one JSON object on
// standard output, with the plain line still on standard error.
TEST_F(CliRun, JsonErrorsAreOneObjectOnStdout) {
  struct Case {
    Args args;
    int exit;
    std::function<void()> arrange;
  } cases[] = {
      {{"--json", "status"}, kExitNoAnswer, [this] { device().SetFaults(SilentPlan()); }},
      {{"--json", "read", "200", "2"}, kExitModule, [] {}},
      {{"--json", "read", "70000"}, kExitUsage, [] {}},
      {{"bogus", "--json"}, kExitUsage, [] {}},
      {{"--json", "--port", "COM3", "status"}, kExitPort, [this] { line_->FailOpen(ENOENT); }},
  };
  for (const Case& c : cases) {
    // Each case needs a new line and context, because silence or an open error from the row before
    // would otherwise stay in force.
    SetUp();
    c.arrange();
    EXPECT_EQ(Run(c.args), c.exit) << c.args[1];
    const auto lines = Lines(out_.str());
    ASSERT_EQ(lines.size(), 1u) << c.args[1] << ": " << out_.str();
    const json j = json::parse(lines[0]);
    EXPECT_EQ(j["exit"], c.exit) << lines[0];
    ASSERT_TRUE(j["error"].is_string()) << lines[0];
    // The JSON text is the stderr line without the program's name and the newline, so the two
    // cannot drift apart in wording.
    EXPECT_EQ("vx340ctl: " + j["error"].get<std::string>() + "\n", err_.str());
  }
  // Without --json, standard output stays empty.
  SetUp();
  device().SetFaults(SilentPlan());
  EXPECT_EQ(Run({"status"}), kExitNoAnswer);
  EXPECT_EQ(out_.str(), "");
}

// read shows channels and the counter signed, as status does; JSON keeps the
// register's raw value beside it.
TEST_F(CliRun, ReadShowsChannelsAndCounterSigned) {
  // As a signed 16-bit number 0xFFF6 is 65526 - 65536 = -10. Channel 1 sits in register 32, the
  // second of the two read next, and the JSON keeps 65526 as raw.
  device().SetRegister(reg::kChannel1, 0xFFF6);  // -10
  ASSERT_EQ(Run({"read", "31", "2"}), kExitOk);
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "32 -10");
  ASSERT_EQ(Run({"--json", "read", "32"}), kExitOk);
  EXPECT_EQ(json::parse(out_.str()), json::parse(R"([{"register":32,"value":-10,"raw":65526}])"));
  // The lowest value a signed 16-bit register can hold, where a conversion by negating would go
  // wrong first.
  device().SetRegister(reg::kCounter, 0x8000);
  ASSERT_EQ(Run({"read", "48"}), kExitOk);
  EXPECT_EQ(out_.str(), "48 -32768\n");
  // Other registers stay unsigned.
  ASSERT_EQ(Run({"read", "17"}), kExitOk);
  EXPECT_EQ(out_.str(), "17 96\n");
}

TEST_F(CliRun, MonitorInWhichNothingAnsweredIsExitThree) {
  device().SetFaults(SilentPlan());
  // With interval 0 the samples follow each other without a pause. Three time-outs in a row still
  // print their rows, and the exit code tells a script that none of them held data.
  EXPECT_EQ(Run({"monitor", "--interval", "0", "--count", "3"}), kExitNoAnswer);
  EXPECT_NE(err_.str().find("no sample was answered (3 samples, 0 answered"), std::string::npos) << err_.str();
  EXPECT_EQ(Lines(out_.str()).size(), 4u) << "the header and three rows, each marked";
  // Not a byte back on a serial line: the module, its power, address and wiring.
  EXPECT_NE(err_.str().find("is the module there and powered, is its address right"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("are A and B wired the right way round?"), std::string::npos) << err_.str();
}

TEST_F(CliRun, SetRuleWritesTheChainAndChecksItBack) {
  Make(Config(60));
  ASSERT_EQ(Run({"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600", "--lower",
                 "200"}),
            kExitOk)
      << err_.str();
  // Each relay has three registers in a row from 82 on, so relay 2 starts at 82 + 3 = 85 with the
  // rule word, then upper and lower limit. The word is 1 * 10000 + 4 * 1000 + 25 = 14025.
  EXPECT_EQ(Writes(), (std::vector<std::pair<unsigned, unsigned>>{{85, 14025}, {86, 600}, {87, 200}}));
  // Then one read of the three registers.
  ASSERT_EQ(line_->written().size(), 4u);
  EXPECT_EQ(line_->written()[3][1], 3);
  EXPECT_EQ(Be16(line_->written()[3], 2), 85u);
  EXPECT_EQ(Be16(line_->written()[3], 4), 3u);
  EXPECT_EQ(Lines(out_.str()).at(1), "2 14025 1 4 25 600 200 " + DescribeRelayRule(14025, 600, 200));

  // The largest rule word that fits a register: 6 * 10000 + 5 * 1000 + 535 = 65535. It is written
  // and read back like any other, although its function is only described as reserved.
  ASSERT_EQ(Run({"set-rule", "8", "--function", "6", "--channel", "5", "--delay", "535", "--upper", "1", "--lower",
                 "2", "--json"}),
            kExitOk)
      << err_.str();
  const json j = json::parse(out_.str());
  EXPECT_EQ(j["relay"], 8);
  EXPECT_EQ(j["rule_word"], 65535);
  EXPECT_EQ(j["description"], "保留");
}

TEST_F(CliRun, SetRuleFailsWhenTheReadBackDiffers) {
  Make(Config(60));
  // The module echoes the upper limit but keeps something else.
  line_->SetAnswerHook([this](size_t, const std::vector<uint8_t>& req, std::vector<uint8_t> a) {
    // The answer is already made when the hook runs, so the echo still says 600 while the register
    // ends up with 599. Only the read of all three registers can show the difference.
    if (req[1] == 6 && Be16(req, 2) == 86) device().SetRegister(86, 599);
    return a;
  });
  EXPECT_EQ(Run({"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600", "--lower",
                 "200"}),
            kExitModule);
  EXPECT_NE(err_.str().find("register 86 holds 599, not 600"), std::string::npos) << err_.str();
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(CliRun, SetRuleStopsAtTheFirstRefusedWrite) {
  // The fixture's default module is locked, so the write of the rule word to register 82 is
  // refused. The two limits must not follow, or they would go with a rule that was not set.
  EXPECT_EQ(Run({"set-rule", "1", "--function", "0", "--channel", "0", "--delay", "0", "--upper", "1", "--lower",
                 "0"}),
            kExitModule);
  EXPECT_EQ(line_->written().size(), 1u);
  EXPECT_NE(err_.str().find("write of register 82"), std::string::npos) << err_.str();
}

TEST_F(CliRun, SetCommWritesBaudWordThenCommWordAndTheModuleMoves) {
  Make(Config(60));
  ASSERT_EQ(Run({"set-comm", "--new-address", "3", "--new-baud", "38400", "--new-parity", "none"}), kExitOk)
      << err_.str();
  // The rate goes first: the low byte 07 of the comm word 0x0307 refers to register 17, which has
  // to hold 384, for 38400 baud, by the time the comm word takes effect. The high byte 03 is the
  // new address.
  EXPECT_EQ(Writes(), (std::vector<std::pair<unsigned, unsigned>>{{17, 384}, {16, 0x0307}}));
  EXPECT_NE(out_.str().find("the module now answers at address 3, 38400 baud, parity none"), std::string::npos)
      << out_.str();
  // The old settings get no answer; the new ones do.
  EXPECT_EQ(Run({"status"}), kExitNoAnswer);
  // The program keeps no memory of the move; the next command has to be told the new address and
  // rate.
  EXPECT_EQ(Run({"--address", "3", "--baud", "38400", "status"}), kExitOk) << err_.str();

  ASSERT_EQ(Run({"--address", "3", "--baud", "38400", "--json", "set-comm", "--new-address", "1", "--new-baud",
                 "115200", "--new-parity", "even"}),
            kExitOk)
      << err_.str();
  // Where the module was found answering, not what was written.
  const json moved = json::parse(out_.str());
  EXPECT_EQ(moved["address"], 1);
  EXPECT_EQ(moved["baud"], 115200);
  EXPECT_EQ(moved["parity"], "even");
  EXPECT_EQ(moved["verified"], true);
  // Asks the simulated module itself, so the check does not depend on what the command claims.
  EXPECT_EQ(device().baud(), 115200u);
  EXPECT_EQ(device().parityIndex(), 2);
}

TEST_F(CliRun, ProtectWritesTheCountdownAndUnlocksWrites) {
  ASSERT_EQ(Run({"protect", "30"}), kExitOk) << err_.str();
  EXPECT_EQ(out_.str(), "countdown: 30\n");
  EXPECT_EQ(Writes(), (std::vector<std::pair<unsigned, unsigned>>{{1, 30}}));
  // A guarded register that a locked module refuses, here accepted because the countdown from the
  // run before is still going.
  EXPECT_EQ(Run({"write", "83", "5"}), kExitOk) << err_.str();
  ASSERT_EQ(Run({"protect", "0", "--json"}), kExitOk);
  EXPECT_EQ(json::parse(out_.str()), json::parse(R"({"countdown":0})"));
}

TEST_F(CliRun, MaintenanceWritesUnlockThenCommandHalfASecondLater) {
  struct Case {
    const char* command;
    unsigned code;
    std::string text;
  } cases[] = {{"factory-reset", 9012, "factory defaults restored\n"},
               {"zero-cal", 3456, "zero calibration done\n"}};
  for (const Case& c : cases) {
    Make(Config(60, 1234));
    // Make leaves the list alone, and the second command is to be compared with exactly one pause.
    sleeps_.clear();
    ASSERT_EQ(Run({c.command, "--yes"}), kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), c.text);
    // Both writes go to register 0: first the unlock value, then the code of the command. The
    // pause between them is the only sleep of the run.
    EXPECT_EQ(Writes(), (std::vector<std::pair<unsigned, unsigned>>{{0, 1234}, {0, c.code}}));
    EXPECT_EQ(sleeps_, std::vector<milliseconds>{milliseconds(500)});
  }
  Make(Config(60, 1234));
  ASSERT_EQ(Run({"factory-reset", "--yes"}), kExitOk);
  // The reset also ends the countdown of 60 that the module started with, so it is locked again
  // afterwards.
  EXPECT_EQ(device().Register(reg::kCountdown), 0);
}

TEST_F(CliRun, MaintenanceWithAWrongUnlockValueIsRefusedByTheModule) {
  // The module expects another unlock value than the context holds, so the first of the two writes
  // is refused with an exception.
  Make(Config(60, 999));
  EXPECT_EQ(Run({"factory-reset", "--yes"}), kExitModule);
  // The message names the unlock value but never shows it.
  EXPECT_NE(err_.str().find("write of register 0 = the unlock value"), std::string::npos) << err_.str();
  EXPECT_EQ(err_.str().find("1234"), std::string::npos) << err_.str();
  EXPECT_EQ(line_->written().size(), 1u);  // the command code never follows
}

TEST_F(CliRun, MissingOrBadUnlockSettingSendsNothing) {
  // Not set at all, a number above the 16 bits of a register, and no number. Each has to be
  // noticed before the port is opened.
  for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional<std::string>("70000"),
                                                    std::optional<std::string>("abc")}) {
    ctx_.unlock = ParseUnlockSetting(setting);
    for (const char* command : {"factory-reset", "zero-cal"}) {
      // --yes is left out here, and the message must still name the missing or bad setting.
      EXPECT_EQ(Run({command}), kExitUsage);
      EXPECT_NE(err_.str().find("VX340_UNLOCK"), std::string::npos) << err_.str();
      EXPECT_EQ(line_->openCount(), 0);
    }
  }
}

TEST_F(CliRun, BadArgumentsOpenNothing) {
  // Most rows lie just past a limit: address 0 and 248, the value 65536, relay 5, a count of 0.
  // The command line has to be checked in full first, since a port opened or a request sent could
  // not be taken back.
  const Args cases[] = {
      {"--address", "0", "status"},
      {"read", "1", "200"},
      {"write", "1", "65536"},
      {"relay", "5", "on"},
      {"set-rule", "1", "--function", "0", "--channel", "0", "--delay", "0", "--upper", "0", "--lower", "-1"},
      {"set-comm", "--new-address", "248", "--new-baud", "9600", "--new-parity", "none"},
      {"protect", "-1"},
      {"monitor", "--count", "0"},
      {"info", "--port", "LPT1"},
  };
  for (const Args& args : cases) {
    EXPECT_EQ(Run(args), kExitUsage) << args[0];
    EXPECT_EQ(line_->openCount(), 0) << args[0];
    EXPECT_TRUE(out_.str().empty());
    EXPECT_EQ(Lines(err_.str()).size(), 1u) << err_.str();
  }
}

TEST_F(CliRun, PortThatCannotOpenIsExitOneWithTheReason) {
  // The error number goes through the line's open result into the message, which ends in the
  // system's own text for it.
  for (int error : {EACCES, ENOENT, EBUSY}) {
    line_->FailOpen(error);
    EXPECT_EQ(Run({"--port", "COM4", "status"}), kExitPort);
    EXPECT_NE(err_.str().find("cannot open COM4: sim:COM4: " + std::string(std::strerror(error))), std::string::npos)
        << err_.str();
    EXPECT_TRUE(line_->written().empty());
  }
}

TEST_F(CliRun, PortNumberOrDevicePath) {
  // The port opens, but the module listens at 9600 baud without parity, so the request at 19200
  // odd gets no answer. The point is what reached Open: COM7 is index 6, counted from 0, and odd
  // is parity index 1.
  ASSERT_EQ(Run({"--port", "COM7", "--baud", "19200", "--parity", "odd", "status"}), kExitNoAnswer);
  EXPECT_EQ(line_->lastOpen().portIndex, 6);
  EXPECT_EQ(line_->lastOpen().baud, 19200u);
  EXPECT_EQ(line_->lastOpen().parityIndex, 1);
  EXPECT_TRUE(devices_.empty());
  ASSERT_EQ(Run({"--port", "/dev/ttyUSB3", "status"}), kExitOk) << err_.str();
  EXPECT_EQ(devices_, std::vector<std::string>{"/dev/ttyUSB3"});
  EXPECT_FALSE(line_->isOpen());  // closed when the command is done
}

TEST_F(CliRun, PortsListsEveryNumberWithoutOpeningAnything) {
  // A small device tree in a temporary folder takes the place of /dev: one plain file as the
  // adapter and a link under serial/by-id that points to it. What an earlier run left is removed
  // first, because creating the link again would fail.
  const std::filesystem::path dev = std::filesystem::path(::testing::TempDir()) / "cli_ports_dev";
  std::filesystem::remove_all(dev);
  std::filesystem::create_directories(dev / "serial" / "by-id");
  std::ofstream(dev / "ttyUSB0").put('x');
  std::filesystem::create_symlink(dev / "ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_RS485-if00-port0");
  ctx_.ports.devRoot = dev.string();
  // A folder that does not exist, so the listing has to manage without any system information.
  ctx_.ports.sysRoot = (dev / "nosys").string();
  ctx_.ports.probeDevices = false;
  ctx_.ports.setting = [](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM3") return std::string("/dev/pts/7");
    return std::nullopt;
  };
  ASSERT_EQ(Run({"ports"}), kExitOk) << err_.str();
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 16u);
  // The listing gives the resolved path, so the expected one is resolved too; the temporary folder
  // may itself lie behind a link.
  EXPECT_EQ(lines[0], "COM1 " + std::filesystem::canonical(dev / "ttyUSB0").string() + " usb-FTDI_RS485-if00-port0");
  EXPECT_EQ(lines[1], "COM2 - -");
  EXPECT_EQ(lines[2], "COM3 /dev/pts/7 - (VX340_COM3)");
  EXPECT_EQ(lines[15], "COM16 - -");
  EXPECT_EQ(line_->openCount(), 0);

  ASSERT_EQ(Run({"ports", "--json"}), kExitOk);
  const json j = json::parse(out_.str());
  ASSERT_EQ(j.size(), 16u);
  EXPECT_EQ(j[0]["by_id"], "usb-FTDI_RS485-if00-port0");
  // A port number without a device is null in JSON and a dash in the text.
  EXPECT_EQ(j[1]["device"], nullptr);
  EXPECT_EQ(j[2]["setting"], "VX340_COM3");
  std::filesystem::remove_all(dev);
}

TEST_F(CliRun, MonitorCsvKeepsTheIntervalAndMarksMissingAnswers) {
  // The second request gets no answer.
  line_->SetAnswerHook([](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    return index == 1 ? std::vector<uint8_t>{} : a;
  });
  // The silent sample waits out its 352 ms; the next still comes on time.
  ASSERT_EQ(Run({"monitor", "--interval", "500", "--count", "3"}), kExitOk) << err_.str();
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  EXPECT_EQ(lines[0], "time_ms,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8,ch9,counter,relay1,relay2,relay3,relay4,status");
  EXPECT_EQ(lines[1].rfind("0,", 0), 0u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), ",ok");
  // The time, 14 empty fields for channels, counter and relays, then the reason. Empty rather than
  // 0, so a missing sample cannot be taken for a measurement.
  EXPECT_EQ(lines[2], "500,,,,,,,,,,,,,,,no answer");
  // Samples are due at multiples of the interval from the start. The silent one ends at 500 + 352
  // = 852 ms, so only the remaining 148 ms are slept.
  EXPECT_EQ(lines[3].rfind("1000,", 0), 0u);
  // 16 columns in each line, the header and the row without an answer included: time, 9 channels,
  // counter, 4 relays and status.
  for (const auto& l : lines) EXPECT_EQ(std::count(l.begin(), l.end(), ','), 15) << l;
  EXPECT_NE(err_.str().find("3 samples, 2 answered, 1 without a valid answer"), std::string::npos) << err_.str();
}

// --csv writes the window's recording rows: the trend plot reads them back
// as it reads the window's own recordings.
TEST_F(CliRun, MonitorCsvWritesTheRecordingColumns) {
  line_->SetAnswerHook([](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    return index == 1 ? std::vector<uint8_t>{} : a;
  });
  device().SetRegister(reg::kRelayState, 0x05);
  ASSERT_EQ(Run({"monitor", "--csv", "--interval", "500", "--count", "3"}), kExitOk) << err_.str();
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  EXPECT_EQ(lines[0], RecordingCsvHeader());
  RecordingRead read;
  std::string error;
  // Reading the output back with the parser of the recordings ties the two formats together; a
  // changed column would fail here.
  ASSERT_TRUE(ParseRecording(out_.str(), read, &error)) << error << "\n" << out_.str();
  ASSERT_EQ(read.samples.size(), 3u);
  EXPECT_FALSE(read.cutRow);
  EXPECT_EQ(read.samples[0].outcome, LinkOutcome::Answered);
  ASSERT_TRUE(read.samples[0].status.has_value());
  EXPECT_TRUE(read.samples[0].status->relay(1));
  EXPECT_FALSE(read.samples[0].status->relay(2));
  EXPECT_TRUE(read.samples[0].status->relay(3));
  EXPECT_EQ(read.samples[1].outcome, LinkOutcome::Timeout);
  EXPECT_FALSE(read.samples[1].status.has_value()) << "a time-out is a gap, not zeros";
  // Dated at the end of each read: the silent one waited out its 352 ms.
  EXPECT_EQ(read.samples[0].monoMs, 0u);
  // The request goes out at 500 ms and its wait ends 352 ms later. The plain output above shows
  // the start of a sample instead, 500.
  EXPECT_EQ(read.samples[1].monoMs, 852u);
  EXPECT_EQ(read.samples[2].monoMs, 1000u);
}

TEST_F(CliRun, MonitorJsonLinesAndBackToBack) {
  device().SetFaults(ExceptionPlan(4));
  // Exceptions are answers, but none carries a sample, so the run ends like one that met silence.
  // The third line is the error object after the two samples.
  ASSERT_EQ(Run({"monitor", "--interval", "0", "--count", "2", "--json"}), kExitNoAnswer);
  auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0]), json::parse(R"({"time_ms":0,"error":"exception 04 slave device failure"})"));
  EXPECT_EQ(json::parse(lines[2])["exit"], kExitNoAnswer);
  // Interval 0 means back to back: no call of sleep at all, not one of 0 ms.
  EXPECT_TRUE(sleeps_.empty());

  device().SetFaults({});
  ASSERT_EQ(Run({"--json", "monitor", "--interval", "0", "--count", "3"}), kExitOk);
  lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    // The ordered type keeps the keys as printed. The plain json type sorts them, and channels
    // would come first whatever the program wrote.
    const auto j = nlohmann::ordered_json::parse(l);
    EXPECT_EQ(j.begin().key(), "time_ms");
    EXPECT_EQ(j["channels"].size(), 9u);
    EXPECT_EQ(j["relays"].size(), 4u);
    EXPECT_TRUE(j["counter"].is_number_integer());
  }
  EXPECT_TRUE(sleeps_.empty());
}

// Ctrl-C at each kind of point a command can be: waiting for an answer,
// between two requests, in a pause, between samples, waiting for a lost
// port. Each ends at once with 130, sends nothing more and prints no
// success.
TEST_F(CliRun, CtrlCEndsEveryCommandWith130AndSendsNothingMore) {
  struct Case {
    const char* name;
    Args args;
    // Asked by the running command, so it has to describe the exact point: a written request alone
    // means the answer is still awaited, while no pending bytes as well means the answer has been
    // taken and the next request is not yet out.
    std::function<bool()> stopWhen;
    size_t written;  // requests that went out
    std::string err;
    // Monitor has printed its header and two rows by then; the other commands must leave standard
    // output empty.
    size_t outLines = 0;
    bool loseSecondRequest = false;
  } cases[] = {
      {"waiting for the answer", {"status"}, [this] { return line_->written().size() >= 1; }, 1,
       "vx340ctl: status (read of registers 31 to 48): interrupted while waiting for the answer\n"},
      {"between two writes",
       {"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600", "--lower", "200"},
       [this] { return line_->written().size() >= 1 && line_->pendingBytes() == 0; }, 1,
       "vx340ctl: write of register 86 = 600: interrupted before the request was sent\n"},
      {"in the maintenance pause", {"factory-reset", "--yes"}, [this] { return !sleeps_.empty(); }, 1,
       "vx340ctl: factory-reset: interrupted after the unlock value; the command code was not sent\n"},
      {"between samples",
       {"monitor", "--interval", "100"},
       [this] { return line_->written().size() >= 2 && line_->pendingBytes() == 0; }, 2,
       "vx340ctl: monitor: interrupted after 2 samples, 2 answered, 0 without a valid answer\n", 3},
      {"waiting for a lost port",
       {"monitor", "--interval", "100", "--reopen"},
       [this] { return sleeps_.size() >= 4; }, 2,
       "vx340ctl: monitor: COM1 was lost (Input/output error); trying to open it again once a second\n"
       "vx340ctl: monitor: interrupted after 2 samples, 1 answered, 1 without a valid answer\n",
       3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(Config(60, 1234));
    sleeps_.clear();
    if (c.loseSecondRequest) {
      line_->SetAnswerHook([this](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
        if (index != 1) return a;
        line_->HangUp();
        line_->FailOpen(ENOENT);  // and it does not come back
        return std::vector<uint8_t>{};
      });
    }
    // Has to follow Make, which resets the context.
    ctx_.stopRequested = c.stopWhen;
    EXPECT_EQ(Run(c.args), kExitInterrupted);
    EXPECT_EQ(line_->written().size(), c.written);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(Lines(out_.str()).size(), c.outLines) << out_.str();
    if (c.loseSecondRequest) {
      // The first open and two tries a second apart; none after Ctrl-C.
      EXPECT_EQ(line_->openCount(), 3);
      // The 100 ms are the pause between the first two samples. The fourth sleep makes stopWhen
      // true, so the third try that would follow it is left out.
      EXPECT_EQ(sleeps_, (std::vector<milliseconds>{milliseconds(100), milliseconds(1000), milliseconds(1000),
                                                    milliseconds(1000)}));
    }
  }
}

// Ctrl-C while the port opens (a network line connecting): the open gives
// up, and that is an interruption, not a port that failed.
TEST_F(CliRun, CtrlCWhileThePortOpensIs130) {
  // EINTR is what an open cut short by a signal reports. Together with the stop request it must
  // lead to 130 and not to the exit code for a port that failed.
  line_->FailOpen(EINTR);
  ctx_.stopRequested = [this] { return line_->openCount() >= 1; };
  EXPECT_EQ(Run({"status"}), kExitInterrupted);
  EXPECT_EQ(err_.str(), "vx340ctl: interrupted while opening COM1\n");
  EXPECT_TRUE(line_->written().empty());
}

// Hangs the line up when the request with this index is written: the
// adapter pulled or the other end of a pty closed mid-command.
sim::SimLine::AnswerHook HangUpAt(sim::SimLine& line, size_t at) {
  // The hook keeps a reference to the line, so it belongs on that same line and must not outlive
  // it. Indexes count from 0, and the other requests get their normal answers.
  return [&line, at](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    if (index != at) return a;
    line.HangUp();
    return std::vector<uint8_t>{};
  };
}

TEST_F(CliRun, ALostPortIsExitOneWithItsReasonNotNoAnswer) {
  struct Case {
    Args args;
    size_t lostAt;   // the request during which the device goes
    std::string err;
  } cases[] = {
      {{"status"}, 0, "vx340ctl: status (read of registers 31 to 48): COM1 was lost (Input/output error)\n"},
      {{"--port", "/dev/ttyUSB0", "write", "100", "5"}, 0,
       "vx340ctl: write of register 100 = 5: /dev/ttyUSB0 was lost (Input/output error)\n"},
      // The third write is never tried on the closed port.
      {{"set-rule", "2", "--function", "1", "--channel", "4", "--delay", "25", "--upper", "600", "--lower", "200"}, 1,
       "vx340ctl: write of register 86 = 600: COM1 was lost (Input/output error)\n"},
  };
  for (const Case& c : cases) {
    Make(Config(60));
    line_->SetAnswerHook(HangUpAt(*line_, c.lostAt));
    EXPECT_EQ(Run(c.args), kExitPort) << c.args[0];
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_TRUE(out_.str().empty()) << out_.str();
    // The request that met the loss is the last one written.
    EXPECT_EQ(line_->written().size(), c.lostAt + 1);
    EXPECT_FALSE(line_->isOpen());
  }
}

TEST_F(CliRun, MonitorEndsOnALostPortInsteadOfSpinning) {
  // Without --count and with no pause between samples: only the lost port
  // can end it.
  for (const char* interval : {"0", "250"}) {
    Make({});
    // Index 2 is the third sample. Without --reopen it gets no row, so the output is the header
    // and two good rows, and the loss is told on stderr only.
    line_->SetAnswerHook(HangUpAt(*line_, 2));
    EXPECT_EQ(Run({"monitor", "--interval", interval}), kExitPort);
    const auto lines = Lines(out_.str());
    ASSERT_EQ(lines.size(), 3u) << out_.str();
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(lines[i].size() - 3), ",ok") << lines[i];
    EXPECT_EQ(err_.str(),
              "vx340ctl: monitor: COM1 was lost (Input/output error) after 2 samples, 2 answered, 0 without a valid "
              "answer\n");
    EXPECT_EQ(line_->written().size(), 3u);
    // Just the first open: without the option the port is not tried again.
    EXPECT_EQ(line_->openCount(), 1);
  }
}

TEST_F(CliRun, MonitorReopenWaitsForThePortOnceASecondAndGoesOn) {
  line_->SetAnswerHook([this](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    if (index != 1) return a;
    line_->HangUp();
    line_->FailOpen(ENOENT);
    return std::vector<uint8_t>{};
  });
  // Back after the third try.
  ctx_.sleep = [this](milliseconds d) {
    sleeps_.push_back(d);
    line_->clock().Advance(static_cast<uint64_t>(d.count()));
    // The fake pause doubles as the event that brings the device back. The port opens again from
    // the third one-second pause on, so the try after it succeeds.
    if (std::count(sleeps_.begin(), sleeps_.end(), milliseconds(1000)) == 3) line_->FailOpen(0);
  };
  ASSERT_EQ(Run({"monitor", "--interval", "0", "--count", "4", "--reopen"}), kExitOk) << err_.str();
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 5u) << out_.str();
  EXPECT_EQ(lines[1].rfind("0,", 0), 0u);
  // The lost sample counts as one of the four and gets its row, with a reason of its own in the
  // last column.
  EXPECT_EQ(lines[2], "0,,,,,,,,,,,,,,,port lost");
  // Sampling goes on as soon as the port is open again.
  EXPECT_EQ(lines[3].rfind("3000,", 0), 0u) << lines[3];
  EXPECT_EQ(lines[3].substr(lines[3].size() - 3), ",ok");
  EXPECT_EQ(lines[4].rfind("3000,", 0), 0u) << lines[4];
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(3, milliseconds(1000)));
  // The first open, two tries that fail and the third that works.
  EXPECT_EQ(line_->openCount(), 4);
  EXPECT_EQ(line_->written().size(), 4u);
  EXPECT_EQ(err_.str(),
            "vx340ctl: monitor: COM1 was lost (Input/output error); trying to open it again once a second\n"
            "vx340ctl: monitor: COM1 is open again\n"
            "monitor: 4 samples, 3 answered, 1 without a valid answer\n");
  // The same port at the same settings.
  EXPECT_EQ(line_->lastOpen().portIndex, 0);
  EXPECT_EQ(line_->lastOpen().baud, 9600u);
}

// Delivers each byte when it has crossed the wire: the request takes 8
// characters at the line's rate and parity, every answer byte one more. The
// simulated module's own line answers at once, which hides slow rates.
class WireLine : public SerialLine {
 public:
  explicit WireLine(sim::SimLine& inner) : inner_(inner) {}
  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override {
    // The time of one character depends on rate and parity, so it is worked out anew at each open.
    charUs_ = CharacterTimeUs(baud, parityIndex);
    wire_.clear();
    return inner_.Open(portIndex, baud, parityIndex);
  }
  void Close() override {
    wire_.clear();
    inner_.Close();
  }
  int Write(const uint8_t* bytes, size_t count) override {
    const int error = inner_.Write(bytes, count);
    // Large enough for the longest read answer: 125 registers give 3 + 250 + 2 = 255 bytes.
    uint8_t answer[256];
    // The inner line has the whole answer ready as soon as the request is written. It is taken out
    // here and handed on byte by byte with a time of arrival.
    const LineRead r = inner_.ReadAvailable(answer, sizeof answer);
    // The answer starts when the last character of the request has crossed the wire; the module
    // itself takes no time.
    const uint64_t startUs = NowUs() + count * charUs_;
    // i + 1, because a byte can be read only when all of it is in. With 1000 us per character and
    // an 8-byte request at time 0, the first answer byte comes at 9000 us.
    for (size_t i = 0; i < r.count; ++i) wire_.push_back({startUs + (i + 1) * charUs_, answer[i]});
    return error;
  }
  void Purge(PurgeSide side) override {
    // Drops only what has arrived. Bytes still on the wire come in after the purge, as they would
    // on a real line.
    if (side == PurgeSide::Receive) {
      while (!wire_.empty() && wire_.front().atUs <= NowUs()) wire_.pop_front();
    }
    inner_.Purge(side);
  }
  // Gives nothing, so these tests work only with code that receives through ReadAvailable and
  // WaitReadable.
  size_t Read(uint8_t*, size_t, const ReadLimits&) override { return 0; }
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override {
    LineRead r;
    // Stops at the first byte that is not due yet, so a call returns part of an answer, or 0
    // bytes, while the rest is under way.
    while (r.count < max && !wire_.empty() && wire_.front().atUs <= NowUs()) {
      buffer[r.count++] = wire_.front().byte;
      wire_.pop_front();
    }
    return r;
  }
  void WaitReadable(int timeoutMs) override {
    if (!wire_.empty() && wire_.front().atUs <= NowUs()) return;
    // A negative wait counts as 0, so the clock cannot run backwards.
    uint64_t until = inner_.clock().nowMs + static_cast<uint64_t>(std::max(0, timeoutMs));
    // Rounded up to the clock's whole milliseconds: a byte due at 9378 us gives 10 ms. Rounded
    // down to 9, the byte would still not be due on return, and the caller could wait again and
    // again without getting on.
    if (!wire_.empty()) until = std::min(until, (wire_.front().atUs + 999) / 1000);
    inner_.clock().nowMs = until;
  }

 private:
  struct Byte {
    uint64_t atUs;
    uint8_t byte;
  };
  uint64_t NowUs() const { return inner_.clock().nowMs * 1000; }

  sim::SimLine& inner_;
  uint32_t charUs_ = 0;
  std::deque<Byte> wire_;
};

TEST_F(CliRun, TheWaitFollowsTheLineRateAndParity) {
  struct Case {
    Args args;
    int exitCode;
    // For 125 registers it is 8 + 255 = 263 characters of 11 bits at 1200 baud, 2411 ms when
    // rounded up. In the last row it is the time limit itself.
    uint64_t minMs;  // the answer's last byte is in no earlier
  } cases[] = {
      // 213 characters of 11 bits at 1200 baud: 1953 ms, more than 8 ms per
      // answer byte + 300 ms would allow.
      {{"--baud", "1200", "--parity", "even", "read", "0", "100"}, kExitOk, 1953},
      {{"--baud", "1200", "--parity", "even", "read", "0", "125"}, kExitOk, 2411},
      // A fixed --timeout-ms replaces the computed wait.
      {{"--baud", "1200", "--parity", "even", "--timeout-ms", "1000", "read", "0", "100"}, kExitNoAnswer, 1000},
  };
  for (const Case& c : cases) {
    sim::DeviceConfig slow;
    // The module has to use the same slow settings as the command line, or it would not answer at
    // all.
    slow.baudIndex = 0;    // 1200
    slow.parityIndex = 2;  // even
    Make(slow);
    WireLine wire(*line_);
    ctx_.line = &wire;
    const uint64_t start = line_->clock().nowMs;
    EXPECT_EQ(Run(c.args), c.exitCode) << err_.str();
    EXPECT_GE(line_->clock().nowMs - start, c.minMs);
    if (c.exitCode == kExitOk) {
      const auto lines = Lines(out_.str());
      // The last argument is the number of registers, and read prints one line for each.
      ASSERT_EQ(lines.size(), std::stoul(c.args.back()));
      EXPECT_EQ(lines[0], "0 340");
    } else {
      // Hex C8 is 200, the data bytes of 100 registers. Part of them had come in when the limit
      // ended the wait.
      EXPECT_NE(err_.str().find("within 1000 ms: an incomplete answer (01 03 C8"), std::string::npos) << err_.str();
    }
  }
}

// The outcome column of --csv names each way a status read can end as the
// window's recording and the trace name it, one word per engine outcome:
// a bad CRC or another address's answer is not a time-out.
TEST_F(CliRun, MonitorCsvNamesEveryOutcomeAsTheRecordingDoes) {
  // The inner function keeps its own copy of the bytes, so the hook does not depend on the vectors
  // below.
  const auto replace = [](std::vector<uint8_t> bytes) {
    return [bytes](size_t, const std::vector<uint8_t>&, std::vector<uint8_t>) { return bytes; };
  };
  std::vector<uint8_t> shortCount(3 + 34, 0);  // 17 registers instead of 18, good CRC
  shortCount[0] = 1, shortCount[1] = 3, shortCount[2] = 34;
  shortCount.resize(3 + 34);
  sim::AppendCrc(shortCount);
  std::vector<uint8_t> otherFunction{1, 4, 2, 0, 1};
  sim::AppendCrc(otherFunction);
  struct Case {
    const char* what;
    // Faults the device can make itself come as a plan, the others as a hook. Both are set for
    // each row, and an empty one changes nothing.
    sim::FaultPlan plan;
    sim::SimLine::AnswerHook hook;
    LinkOutcome expected;
  } cases[] = {
      {"answered", {}, {}, LinkOutcome::Answered},
      {"silent", SilentPlan(), {}, LinkOutcome::Timeout},
      {"bad CRC", Plan([](sim::FaultPlan& p) { p.badCrcEvery = 1; }), {}, LinkOutcome::BadCrc},
      {"other address", Plan([](sim::FaultPlan& p) { p.wrongAddressEvery = 1; }), {}, LinkOutcome::OtherAddress},
      {"exception", ExceptionPlan(4), {}, LinkOutcome::Exception},
      {"wrong byte count", {}, replace(shortCount), LinkOutcome::Rejected},
      {"another function", {}, replace(otherFunction), LinkOutcome::Rejected},
      {"cut off", {}, [](size_t, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
         a.resize(20);
         return a;
       }, LinkOutcome::Rejected},
      {"port lost", {}, [this](size_t, const std::vector<uint8_t>&, std::vector<uint8_t>) {
         line_->HangUp();
         return std::vector<uint8_t>{};
       }, LinkOutcome::PortLost},
  };
  for (const Case& c : cases) {
    Make({});
    device().SetFaults(c.plan);
    line_->SetAnswerHook(c.hook);
    // --reopen is needed for the row with the lost port: without it the monitor ends and prints no
    // row for that sample. With --count 1 the run is over before another sample is due.
    Run({"monitor", "--csv", "--interval", "0", "--count", "1", "--reopen"});
    const auto lines = Lines(out_.str());
    ASSERT_EQ(lines.size(), 2u) << c.what << "\n" << out_.str() << err_.str();
    const std::string& row = lines[1];
    // The outcome is the last column, so it starts after the last comma.
    EXPECT_EQ(row.substr(row.rfind(',') + 1), OutcomeName(c.expected)) << c.what << ": " << row;
    RecordingRead read;
    std::string error;
    ASSERT_TRUE(ParseRecording(out_.str(), read, &error)) << c.what << ": " << error;
    ASSERT_EQ(read.samples.size(), 1u);
    EXPECT_EQ(read.samples[0].outcome, c.expected) << c.what;
    // Only an answered read carries values; the other outcomes have to read back as gaps.
    EXPECT_EQ(read.samples[0].status.has_value(), c.expected == LinkOutcome::Answered) << c.what;
  }
}

// A row's time and elapsed_s are read at one instant, the end of its status
// read: with a wall clock that runs with the monotonic one, their difference
// is the same in every row, whether the read took one wire time or a whole
// time-out.
TEST_F(CliRun, MonitorCsvTimeAndElapsedComeFromTheReadsEnd) {
  constexpr int64_t kWallAtZero = 1'780'000'000'000;  // ms since 1970
  WireLine wire(*line_);
  ctx_.line = &wire;
  // Runs off the same clock as ctx_.now, at a fixed distance. A difference between the two columns
  // can then come only from reading them at different moments.
  ctx_.wallNow = [this] {
    return std::chrono::system_clock::time_point(milliseconds(kWallAtZero + static_cast<int64_t>(line_->clock().nowMs)));
  };
  // The second sample meets silence, the third a bad CRC: each waits out
  // its 352 ms.
  line_->SetAnswerHook([](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> a) {
    if (index == 1) return std::vector<uint8_t>{};
    // Damages the CRC only. The frame is set aside, and the engine waits on for a better one until
    // the limit.
    if (index == 2) a.back() ^= 0xFF;
    return a;
  });
  ASSERT_EQ(Run({"monitor", "--csv", "--interval", "500", "--count", "4"}), kExitOk) << err_.str();
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ParseRecording(out_.str(), read, &error)) << error << "\n" << out_.str();
  ASSERT_EQ(read.samples.size(), 4u);
  EXPECT_EQ(read.samples[1].outcome, LinkOutcome::Timeout);
  EXPECT_EQ(read.samples[2].outcome, LinkOutcome::BadCrc);
  // 8 + 41 characters at 9600 baud: the first read ends 52 ms in, and the
  // first row is 0.000.
  const int64_t firstEnd = read.samples[0].wallMs - kWallAtZero;
  // A lower bound instead of exactly 52, since the character time is rounded. It shows that the
  // row is dated at the end of the read, as the start would give 0.
  EXPECT_GE(firstEnd, 50);
  EXPECT_EQ(read.samples[0].monoMs, 0u);
  for (const StatusSample& s : read.samples) {
    // Wall time minus elapsed time is the wall time of the row at 0.000, the end of the first
    // read. If a row took one of them at the start of its read, it would be off by up to 352 ms.
    EXPECT_EQ(s.wallMs - static_cast<int64_t>(s.monoMs), kWallAtZero + firstEnd) << out_.str();
  }
  // The time-out row is dated where its wait ended, 352 ms after it began.
  EXPECT_EQ(read.samples[1].wallMs - kWallAtZero, 500 + 352);
  // The third sample starts on time at 1000 ms, although the one before ran until 852.
  EXPECT_EQ(read.samples[2].wallMs - kWallAtZero, 1000 + 352);
}

}  // namespace
}  // namespace vx340::cli
