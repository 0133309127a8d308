/*
 * Checks how module settings travel between three forms: a ModuleSettings struct, the JSON text of
 * a settings file, and register blocks from the module. Some tests write settings to text or disk
 * and read them back, or feed the reader bad input and compare its refusals in English and
 * Chinese. Others turn raw blocks into settings, take the difference against a wanted state, order
 * the writes that close it, and check a read-back. Sample() is the common starting point, usually
 * with one change made to it. The disk tests each run in a fresh folder.
 */
#include "commission/backup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "module/encodings.h"
#include "special_files.h"

namespace vx340::commission {
namespace {

using nlohmann::json;

// Valid settings whose values differ from relay to relay, so that a mix-up of relays or of upper
// and lower limits shows in a comparison. Several expected values elsewhere depend on these
// numbers: address 17 appears in the planned CommWord, and relay 1's rule word of 0 appears in the
// messages about an edited delay.
ModuleSettings Sample() {
  ModuleSettings s;
  s.address = 17;
  s.baud = 57600;
  s.parityIndex = 2;
  // Text outside ASCII, so the round trip also covers UTF-8 in the file.
  s.model = "泵站-A";
  s.modelNumber = 340;
  for (size_t k = 0; k < s.rules.size(); ++k) {
    // A rule word packs three decimal fields: function times 10000, channel times 1000, and the
    // delay in the last three digits. For k = 3 this gives 30000 + 3000 + 15 = 33015, which is
    // function 3, channel 3, delay 15. The members are the word, the upper limit and the lower
    // limit, in that order.
    s.rules[k] = RuleRegisters{static_cast<uint16_t>(10000 * (k % 4) + 1000 * k + 5 * k),
                               static_cast<uint16_t>(20000 + k), static_cast<uint16_t>(100 * k)};
  }
  s.rules[7] = RuleRegisters{65535, 65535, 0};  // the largest word: function 6, channel 5, delay 535
  return s;
}

TEST(SettingsFile, WhatIsWrittenReadsBackTheSame) {
  const ModuleSettings s = Sample();
  // The time stamp is passed in as text, not taken from a clock, so the output is the same on each
  // run and can be compared whole.
  const std::string text = SettingsToJson(s, "2026-01-31T12:00:00Z");
  const SettingsFile f = SettingsFromJson(text);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.saved, "2026-01-31T12:00:00Z");
  EXPECT_EQ(f.settings.address, 17u);
  EXPECT_EQ(f.settings.baud, 57600u);
  EXPECT_EQ(f.settings.parityIndex, 2);
  EXPECT_EQ(f.settings.model, "泵站-A");
  EXPECT_EQ(f.settings.modelNumber, 340);
  EXPECT_EQ(f.settings.rules, s.rules);
  // People read it: the rule word's parts stand beside it.
  const json j = json::parse(text);
  EXPECT_EQ(j["version"], kSettingsFormatVersion);
  EXPECT_EQ(j["parity"], "even");
  // Index 7 is relay 8, as the list counts from 0 and relays from 1. The word 65535 splits into 6,
  // 5 and 535, which checks the split at the top of the 16-bit range.
  EXPECT_EQ(j["rules"][7]["rule_word"], 65535);
  EXPECT_EQ(j["rules"][7]["function"], 6);
  EXPECT_EQ(j["rules"][7]["channel"], 5);
  EXPECT_EQ(j["rules"][7]["delay"], 535);
}

// A module reached at two stop bits keeps them in its file; a file written
// before the key existed (the version-1 text of an 8N1 module, as it was
// then) still reads, at 1 stop bit, and an 8N1 module's file has no key.
TEST(SettingsFile, StopBitsRoundTripAndOldFilesStillRead) {
  ModuleSettings s = Sample();
  s.stopBits = 2;
  std::string text = SettingsToJson(s, "2026-01-31T12:00:00Z");
  EXPECT_EQ(json::parse(text)["stop_bits"], 2);
  SettingsFile f = SettingsFromJson(text);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.settings.stopBits, 2);
  EXPECT_EQ(f.settings.rules, s.rules);

  s.stopBits = 1;
  text = SettingsToJson(s, "2026-01-31T12:00:00Z");
  // With 1 stop bit the key must be left out altogether, not written as 1, so the text keeps the
  // shape of files that never had it.
  EXPECT_FALSE(json::parse(text).contains("stop_bits")) << text;
  f = SettingsFromJson(text);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.settings.stopBits, 1);

  // Written out by hand instead of made with SettingsToJson, so that a change to the writer cannot
  // change this input along with it. It has no stop_bits key, and relay 8 alone holds a rule that
  // isn't zero.
  const std::string old = R"({
  "address": 3,
  "baud": 9600,
  "model": "VX340",
  "model_number": 340,
  "parity": "none",
  "rules": [
    {"channel": 0, "delay": 0, "function": 0, "lower": 0, "relay": 1, "rule_word": 0, "upper": 0},
    {"channel": 0, "delay": 0, "function": 0, "lower": 0, "relay": 2, "rule_word": 0, "upper": 0},
    {"channel": 0, "delay": 0, "function": 0, "lower": 0, "relay": 3, "rule_word": 0, "upper": 0},
    {"channel": 0, "delay": 0, "function": 0, "lower": 0, "relay": 4, "rule_word": 0, "upper": 0},
    {"channel": 0, "delay": 0, "function": 0, "lower": 0, "relay": 5, "rule_word": 0, "upper": 0},
    {"channel": 0, "delay": 0, "function": 0, "lower": 0, "relay": 6, "rule_word": 0, "upper": 0},
    {"channel": 0, "delay": 0, "function": 0, "lower": 0, "relay": 7, "rule_word": 0, "upper": 0},
    {"channel": 4, "delay": 25, "function": 1, "lower": 200, "relay": 8, "rule_word": 14025, "upper": 600}
  ],
  "saved": "2026-01-02T08:00:00Z",
  "version": 1
}
)";
  f = SettingsFromJson(old);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.settings.stopBits, 1);
  EXPECT_EQ(f.settings.address, 3u);
  // The word 14025 is function 1, channel 4, delay 25, which agrees with the parts listed beside
  // it; the reader would refuse the file otherwise. Upper comes before lower here, although the
  // JSON lists lower first.
  EXPECT_EQ(f.settings.rules[7], (RuleRegisters{14025, 600, 200}));
}

// A good file with one change made to its JSON.
std::string Edited(const std::function<void(json&)>& edit) {
  // Starting from text the reader accepts means that a refusal comes from the edit alone. dump()
  // gives compact text without line breaks, unlike a saved file, so nothing that uses this helper
  // may depend on the layout.
  json j = json::parse(SettingsToJson(Sample(), "2026-01-31T12:00:00Z"));
  edit(j);
  return j.dump();
}

// Each case pairs a damaged text with a part of the message it must produce. The bounds are tested
// from outside: addresses 0 and 248 lie next to the range 1 to 247, and 65536 is one more than a
// register holds. Numbers given as text are refused, not converted. The two oversized numbers are
// sound JSON grammar, but the JSON library reports their overflow as a different exception from a
// syntax error, and both must end in the same message.
TEST(SettingsFile, BadFilesAreRefusedSayingWhy) {
  struct Case {
    const char* name;
    std::string text;
    // Searched for as a substring, so a case can name just the part that matters to it.
    const char* says;
  } cases[] = {
      {"not JSON", "address: 1", "not valid JSON"},
      {"cut off", SettingsToJson(Sample(), "x").substr(0, 100), "not valid JSON"},
      {"a number no type holds", "85E883078234", "not valid JSON"},
      {"an address no type holds", [] {
         // The number is put in as text because a json value could not hold 1e999 to be dumped
         // again.
         std::string t = SettingsToJson(Sample(), "x");
         // The key with its quotes, colon and one space is 11 characters, so this lands on the
         // first digit of the value. It relies on the writer putting one space after the colon and
         // on another key following, whose comma ends the number.
         const size_t at = t.find("\"address\": ") + 11;
         return t.replace(at, t.find(',', at) - at, "1e999");
       }(), "not valid JSON"},
      {"not an object", "[1, 2]", "not an object"},
      {"another version", Edited([](json& j) { j["version"] = 2; }), "version 2 is not supported"},
      {"version as text", Edited([](json& j) { j["version"] = "1"; }), "not supported"},
      {"no version", Edited([](json& j) { j.erase("version"); }), "'version' is missing"},
      {"no rules", Edited([](json& j) { j.erase("rules"); }), "'rules' is missing"},
      {"no model number", Edited([](json& j) { j.erase("model_number"); }), "'model_number' is missing"},
      {"address 0", Edited([](json& j) { j["address"] = 0; }),
       "'address' is 0, not a module address from 1 to 247 (address 0 is the broadcast address, which every module "
       "on the line obeys)"},
      {"address 248", Edited([](json& j) { j["address"] = 248; }), "(address 248 is reserved, no module's address)"},
      {"address 255", Edited([](json& j) { j["address"] = 255; }), "(address 255 is reserved"},
      {"address 256", Edited([](json& j) { j["address"] = 256; }), "'address' is 256, not a whole number from 1 to 247"},
      {"negative address", Edited([](json& j) { j["address"] = -3; }), "'address' is -3"},
      {"fractional address", Edited([](json& j) { j["address"] = 1.5; }), "'address' is 1.5"},
      {"address as text", Edited([](json& j) { j["address"] = "1"; }), "'address' is \"1\""},
      {"unknown rate", Edited([](json& j) { j["baud"] = 10000; }), "not a rate the module knows"},
      {"unknown parity", Edited([](json& j) { j["parity"] = "mark"; }), "not none, odd or even"},
      {"three stop bits", Edited([](json& j) { j["stop_bits"] = 3; }), "'stop_bits' is 3, not a whole number from 1 to 2"},
      {"stop bits as text", Edited([](json& j) { j["stop_bits"] = "2"; }), "'stop_bits' is \"2\""},
      {"seven rules", Edited([](json& j) { j["rules"].erase(7); }), "must list the 8 relays"},
      {"relays out of order",
       Edited([](json& j) { std::swap(j["rules"][0], j["rules"][1]); }), "rules[0]: 'relay' is 2, expected 1"},
      {"rule word too big", Edited([](json& j) { j["rules"][2]["rule_word"] = 65536; }),
       "relay 3: 'rule_word' is 65536"},
      {"negative limit", Edited([](json& j) { j["rules"][4]["lower"] = -1; }), "relay 5: 'lower' is -1"},
      {"missing limit", Edited([](json& j) { j["rules"][1].erase("upper"); }), "relay 2: 'upper' is missing"},
      {"delay edited without the word", Edited([](json& j) { j["rules"][0]["delay"] = 99; }),
       "do not match rule_word"},
      {"unknown field", Edited([](json& j) { j["adress"] = 3; }), "unknown field 'adress'"},
      {"unknown rule field", Edited([](json& j) { j["rules"][0]["rule_wrod"] = 3; }), "unknown field 'rule_wrod'"},
      // Texts from the file are shown escaped: the message stays one line.
      {"field name with a line break", Edited([](json& j) { j["model\nnumber"] = 170; }),
       "unknown field 'model\\nnumber'"},
      {"parity with a control code", Edited([](json& j) { j["parity"] = "no\x1b[2Jne"; }),
       "'parity' is \"no\\u001b[2Jne\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsFile f = SettingsFromJson(c.text);
    EXPECT_FALSE(f.ok);
    EXPECT_NE(f.error.find(c.says), std::string::npos) << f.error;
    // The messages can quote names and values from the file, so a raw line break there would split
    // the message. The case with a line break in a field name exercises this.
    EXPECT_EQ(f.error.find('\n'), std::string::npos) << "one line";
  }
}

// A folder of its own under the test's temporary directory.
class FileFolder : public ::testing::Test {
 protected:
  // The test's name is part of the folder's name, which keeps the tests of this fixture apart.
  // Clearing the folder first removes what an aborted run may have left, since TearDown would not
  // have run then.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("vx340-settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Reads in binary mode, so the comparison is byte for byte. A file that cannot be opened gives
  // an empty string, not a failure, so compare the result with text that isn't empty.
  static std::string Text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Replaces what the file held. The stream is a temporary that closes at the end of the
  // statement, so the text is on hand for the call that reads it next.
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(FileFolder, WrittenFilesReadBackAndReplaceTheOldOneWhole) {
  const std::string path = Path("pump.json");
  // Content shorter than the new file and not JSON, so anything left of it would show in the exact
  // comparison below.
  Put(path, "old");
  const SettingsFileWrite w = WriteSettingsFile(path, Sample(), "2026-01-31T12:00:00Z");
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(Text(path), SettingsToJson(Sample(), "2026-01-31T12:00:00Z"));
  // No file with the .part suffix may remain beside the target once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  const SettingsFile f = ReadSettingsFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.problem, SettingsFileProblem::None);
  EXPECT_EQ(f.saved, "2026-01-31T12:00:00Z");
  EXPECT_EQ(f.settings.address, 17u);
  EXPECT_EQ(f.settings.rules, Sample().rules);
}

TEST_F(FileFolder, FilesThatCannotBeReadOrAreNoSettingsFileAreRefusedSayingWhy) {
  const std::string missing = Path("nowhere.json");
  const std::string big = Path("big.json");
  // One byte over the limit here and exactly the limit in the next file, to fix on which side the
  // boundary falls. Spaces alone are not JSON, so the file at the limit is still refused, but for
  // its content and not for its size.
  Put(big, std::string(kSettingsFileMaxBytes + 1, ' '));
  const std::string limit = Path("limit.json");
  Put(limit, std::string(kSettingsFileMaxBytes, ' '));
  const std::string broadcast = Path("broadcast.json");
  Put(broadcast, Edited([](json& j) { j["address"] = 0; }));
  struct Case {
    std::string path;
    SettingsFileProblem problem;
    // Both are compared as prefixes. The error names the path and suits a message that stands
    // alone; the reason leaves the path out, for a caller that shows it elsewhere.
    std::string error, reason;
  } cases[] = {
      {missing, SettingsFileProblem::Unreadable, "cannot read " + missing + ": No such file or directory",
       "No such file or directory"},
      // Refused unread: neither waited on nor read to an end it does not have.
      {dir_.string(), SettingsFileProblem::NotRegular, "cannot read " + dir_.string() + ": is a folder", "is a folder"},
      {big, SettingsFileProblem::TooLarge, big + " is larger than 1 MiB, too large for a settings file", ""},
      {"/dev/zero", SettingsFileProblem::NotRegular, "cannot read /dev/zero: a device, not a regular file",
       "a device, not a regular file"},
      // Exactly the limit is read, and is no settings file.
      {limit, SettingsFileProblem::Invalid, limit + ": not a settings file: not valid JSON", "not a settings file"},
      {broadcast, SettingsFileProblem::Invalid, broadcast + ": 'address' is 0", "'address' is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const SettingsFile f = ReadSettingsFile(c.path);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.problem, c.problem);
    // rfind with position 0 matches at the start or not at all, which makes it a prefix test.
    EXPECT_EQ(f.error.rfind(c.error, 0), 0u) << f.error;
    EXPECT_EQ(f.reason.rfind(c.reason, 0), 0u) << f.reason;
    // An empty expected prefix matches any text, so the case of the file that is too large needs
    // this check to show that its reason is really empty.
    if (c.problem == SettingsFileProblem::TooLarge) { EXPECT_TRUE(f.reason.empty()) << f.reason; }
    EXPECT_EQ(f.error.find('\n'), std::string::npos);
  }
}

// A FIFO nobody writes to, a device, a folder, or a link to one, named as
// a settings file: refused at once, saying which, in the language asked.
TEST_F(FileFolder, SpecialFilesAreRefusedAtOnceWithoutWaiting) {
  // The helper creates the entries in the test's folder and gives the English wording expected for
  // each, so a new kind added there is covered here without a change.
  for (const auto& special : vx340::testing::MakeSpecialFiles(dir_.string(), ".json")) {
    SCOPED_TRACE(special.name);
    const auto start = std::chrono::steady_clock::now();
    const SettingsFile f = ReadSettingsFile(special.path);
    // Opening a FIFO for reading normally blocks until a writer comes, and reading some devices
    // never reaches an end. The bound is generous so that a slow machine does not fail the test; a
    // refusal needs far less.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.problem, SettingsFileProblem::NotRegular);
    EXPECT_EQ(f.error, "cannot read " + special.path + ": " + special.english);
    EXPECT_EQ(f.reason, special.english);
  }
  // Depends on the helper returning the FIFO as its second entry. If the order there changes, the
  // Chinese text below no longer fits.
  const auto fifo = vx340::testing::MakeSpecialFiles(dir_.string(), ".cfg")[1];
  EXPECT_EQ(ReadSettingsFile(fifo.path, Language::Chinese).reason, "这是一个管道，不是普通文件");
}

// Settings a file may not hold are not saved: the reader would refuse the
// file, so it could never be loaded again. An address of 0 comes from a
// module whose register 16 names the broadcast address.
TEST_F(FileFolder, SettingsNoFileMayHoldAreNotSaved) {
  struct Case {
    const char* what;
    std::function<void(ModuleSettings&)> edit;
    std::string reason;
  } cases[] = {
      {"address 0", [](ModuleSettings& s) { s.address = 0; },
       "the address is not one from 1 to 247 (address 0 is the broadcast address, which every module on the line "
       "obeys); a settings file cannot hold it"},
      {"address 255", [](ModuleSettings& s) { s.address = 255; }, "address 255 is reserved"},
      {"a rate", [](ModuleSettings& s) { s.baud = 300; }, "the rate 300"},
      {"a parity", [](ModuleSettings& s) { s.parityIndex = 3; }, "the parity"},
  };
  // One path serves all the cases. That works because a refused write must leave neither the file
  // nor a .part file, which is checked at the end of each round.
  const std::string path = Path("unsavable.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleSettings s = Sample();
    c.edit(s);
    const SettingsFileWrite w = WriteSettingsFile(path, s, "2026-01-31T12:00:00Z");
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.problem, SettingsFileProblem::Unsavable);
    EXPECT_NE(w.reason.find(c.reason), std::string::npos) << w.reason;
    // The error is the reason with the path put in front, so the two texts cannot drift apart.
    EXPECT_EQ(w.error, "not saved to " + path + ": " + w.reason);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  }
}

TEST_F(FileFolder, AFailedWriteKeepsTheOldFileAndLeavesNoPartBehind) {
  // The folder is gone: nothing can be created.
  const std::string gone = Path("gone/pump.json");
  // The parent folder was never created, so the failure comes before there is a temporary file to
  // clean up.
  SettingsFileWrite w = WriteSettingsFile(gone, Sample(), "2026-01-31T12:00:00Z");
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.problem, SettingsFileProblem::Unwritable);
  EXPECT_EQ(w.error, "cannot write " + gone + ": No such file or directory");
  EXPECT_EQ(w.reason, "No such file or directory");
  // The target is a folder: the rename fails, the temporary file goes.
  const std::string folder = Path("taken");
  // A file cannot be renamed over a folder. The inner folder keeps the target from being empty and
  // shows afterwards that the failed write did not clear it away.
  std::filesystem::create_directories(folder + "/inside");
  w = WriteSettingsFile(folder, Sample(), "2026-01-31T12:00:00Z");
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.problem, SettingsFileProblem::Unwritable);
  // Only the start is compared, because the system's own words for this failure are left open
  // here.
  EXPECT_EQ(w.error.rfind("cannot write " + folder + ": ", 0), 0u) << w.error;
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(folder + ".part"));
}

// A shared folder where another user has planted "FILE.part" (the name the
// writer once used) as a link to the victim's file, and FILE itself as one:
// the victim's file stays as it was, and FILE is a file of its own.
TEST_F(FileFolder, APlantedPartLinkRedirectsNothing) {
  const std::string shared = Path("shared");
  std::filesystem::create_directories(shared);
  // Everybody may create files here, but the sticky bit limits who may remove or rename them, as
  // in a system's shared temporary folder.
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string victim = Path("victim.json");
  Put(victim, "the victim's settings");
  const std::string path = shared + "/pump.json";
  // A writer that opened this name would follow the link and overwrite the victim's file. The test
  // passes if the text goes to a temporary file of another name or the link is not followed.
  std::filesystem::create_symlink(victim, path + ".part");
  SettingsFileWrite w = WriteSettingsFile(path, Sample(), "2026-01-31T12:00:00Z");
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(Text(victim), "the victim's settings");
  EXPECT_EQ(Text(path), SettingsToJson(Sample(), "2026-01-31T12:00:00Z"));
  // The file from the first write has to go, since create_symlink throws if the name is taken.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(victim, path);
  w = WriteSettingsFile(path, Sample(), "2026-01-31T12:00:00Z");
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(Text(victim), "the victim's settings");
  // is_symlink looks at the name itself and does not follow it. A rename onto a link replaces the
  // link and leaves its target alone, which is the behaviour expected here.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_TRUE(ReadSettingsFile(path).ok);
}

// The three blocks a backup reads, as the module would hold them.
struct Blocks {
  std::vector<uint16_t> header = std::vector<uint16_t>(16);
  std::vector<uint16_t> parameters = std::vector<uint16_t>(16);
  std::vector<uint16_t> rules = std::vector<uint16_t>(24);
};

// The CommWord holds the address in its high byte, the parity in bits 3 and 4, and a rate code in
// bits 0 to 2. 0x0104 is address 1, no parity, code 4 for 9600. Code 7 takes the rate from the
// BaudWord in hundreds, so 0x0307 with 384 is address 3 at 38400. 0xF70E is address 247 with low
// byte 0000 1110: code 6 and parity 1.
TEST(SettingsFromBlocks, CommRegistersAreTakenByWhatTheyMean) {
  struct Case {
    uint16_t commWord, baudWord;
    unsigned address;
    uint32_t baud;
    int parity;
  } cases[] = {
      {0x0104, 96, 1, 9600, 0},
      {0x0100, 0, 1, 9600, 0},  // code 0 reads as 9600 too
      {0x0307, 384, 3, 38400, 0},
      {0xF70E, 1152, 247, 19200, 1},  // code 6 with parity bits 01 (odd); BaudWord unused
  };
  for (const Case& c : cases) {
    Blocks b;
    b.parameters[0] = c.commWord;
    b.parameters[1] = c.baudWord;
    ModuleSettings s;
    std::string error;
    ASSERT_TRUE(SettingsFromBlocks(b.header, b.parameters, b.rules, s, error)) << error;
    EXPECT_EQ(s.address, c.address);
    EXPECT_EQ(s.baud, c.baud);
    EXPECT_EQ(s.parityIndex, c.parity);
  }
  // Two spellings of 9600 are no difference.
  Blocks a, b;
  // The raw words differ, but both decode to address 1, 9600 baud, no parity. Diff works on the
  // decoded settings, so restoring one over the other would plan no comm write.
  a.parameters[0] = 0x0104;
  b.parameters[0] = 0x0100;
  ModuleSettings sa, sb;
  std::string error;
  ASSERT_TRUE(SettingsFromBlocks(a.header, a.parameters, a.rules, sa, error));
  ASSERT_TRUE(SettingsFromBlocks(b.header, b.parameters, b.rules, sb, error));
  EXPECT_TRUE(Diff(sa, sb, true).empty());
}

TEST(SettingsFromBlocks, RefusesWhatNoSettingsCanBe) {
  Blocks b;
  b.parameters[0] = 0x0107;  // code 7 ...
  // In hundreds this means 10000 baud. The message must name register 17, where the bad value
  // sits, not the CommWord that points to it.
  b.parameters[1] = 100;     // ... with a rate not in the table
  ModuleSettings s;
  std::string error;
  EXPECT_FALSE(SettingsFromBlocks(b.header, b.parameters, b.rules, s, error));
  EXPECT_NE(error.find("register 17"), std::string::npos) << error;
  // 0x18 sets both parity bits, which gives 3, one past even. The rate code is 4 again, so the
  // BaudWord still holding 100 plays no part and parity is the one thing wrong.
  b.parameters[0] = 0x0104 | 0x18;  // parity 3
  EXPECT_FALSE(SettingsFromBlocks(b.header, b.parameters, b.rules, s, error));
  EXPECT_NE(error.find("parity"), std::string::npos) << error;
  // Too short for 8 relays of 3 registers. The CommWord is made good again on the next line, so
  // the refusal has to come from the block's length.
  b.rules.resize(10);
  b.parameters[0] = 0x0104;
  EXPECT_FALSE(SettingsFromBlocks(b.header, b.parameters, b.rules, s, error));
}

TEST(Diff, NamesEachDifferingRegisterAndCommOnlyWhenAsked) {
  ModuleSettings current = Sample();
  ModuleSettings wanted = Sample();
  // Relay 2 held the word 11005 and the lower limit 100. Its upper limit stays as it was, so
  // register 86 must be missing from the result.
  wanted.rules[1].word = 14025;
  wanted.rules[1].lower = 200;
  wanted.address = 3;
  const std::vector<RegisterDiff> rulesOnly = Diff(current, wanted, false);
  ASSERT_EQ(rulesOnly.size(), 2u);
  // Relay r has its word at register 82 + 3 * (r - 1), then the upper and the lower limit. Relay 2
  // therefore starts at 85 and has its lower limit at 87; relay 8 starts at 103 and ends at 105.
  EXPECT_EQ(rulesOnly[0].reg, 85u);
  EXPECT_EQ(rulesOnly[1].reg, 87u);
  EXPECT_EQ(DiffText(rulesOnly[0]), "register 85 (relay 2 rule word): " + std::to_string(current.rules[1].word) + " -> 14025");
  EXPECT_EQ(RegisterName(87), "register 87 (relay 2 lower limit)");
  EXPECT_EQ(RegisterName(105), "register 105 (relay 8 lower limit)");

  const std::vector<RegisterDiff> withComm = Diff(current, wanted, true);
  ASSERT_EQ(withComm.size(), 3u);
  EXPECT_EQ(withComm[2].reg, 16u);  // only the address changed: BaudWord stays
}

// Order matters because the module accepts changes while its countdown runs, and stops answering
// at the old setting once the comm registers change. So the countdown in register 1 goes first if
// too little is left, rules follow, and the CommWord comes last. With no difference there is
// nothing to write, not even the countdown, as the first and last cases show.
TEST(PlanWrites, OrderAndProtection) {
  ModuleSettings current = Sample();
  struct Case {
    const char* name;
    std::function<void(ModuleSettings&)> change;
    bool withComm;
    uint16_t countdown;
    // Register and value in the order they must be sent; the comparison below fails on a changed
    // order as well as on a missing write.
    std::vector<std::pair<unsigned, uint16_t>> writes;
    bool moves;
  } cases[] = {
      {"nothing differs", [](ModuleSettings&) {}, true, 0, {}, false},
      {"locked: the countdown opens first",
       [](ModuleSettings& s) { s.rules[0].upper = 7; }, false, 0, {{1, kRestoreCountdownSeconds}, {83, 7}}, false},
      {"enough countdown left: no countdown write",
       [](ModuleSettings& s) { s.rules[0].upper = 7; }, false, kMinCountdownSeconds, {{83, 7}}, false},
      {"too little left: opened again",
       [](ModuleSettings& s) { s.rules[0].upper = 7; }, false, kMinCountdownSeconds - 1,
       {{1, kRestoreCountdownSeconds}, {83, 7}}, false},
      {"comm last, BaudWord before CommWord",
       [](ModuleSettings& s) {
         // 115200 goes out as BaudWord 1152 with code 7. The CommWord is 17 << 8 | 0x10 | 7 =
         // 0x1117: address 17, even parity, rate from the BaudWord. Sample's 57600 has the same
         // CommWord, yet it is written again after the BaudWord.
         s.baud = 115200;
         s.rules[7].lower = 9;
       },
       true, 30, {{105, 9}, {17, 1152}, {16, static_cast<uint16_t>(17 << 8 | 0x10 | 7)}}, true},
      {"another rate with the same CommWord: the CommWord still goes",
       [](ModuleSettings& s) { s.baud = 38400; }, true, 30,
       {{17, 384}, {16, static_cast<uint16_t>(17 << 8 | 0x10 | 7)}}, true},
      {"comm differs but not asked for", [](ModuleSettings& s) { s.parityIndex = 0; }, false, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSettings wanted = current;
    c.change(wanted);
    const WritePlan plan = PlanWrites(Diff(current, wanted, c.withComm), wanted, c.countdown);
    std::vector<std::pair<unsigned, uint16_t>> writes;
    for (const PlannedWrite& w : plan.writes) writes.emplace_back(w.reg, w.value);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(plan.movesModule, c.moves);
    // The new address and line are compared just for plans that move the module, where the caller
    // needs them to reach it again.
    if (c.moves) {
      EXPECT_EQ(plan.newAddress, wanted.address);
      EXPECT_EQ(plan.newLine, (LineSetting{wanted.baud, wanted.parityIndex}));
    }
  }
}

TEST(CompareReadBack, OneLinePerDifferingRegister) {
  ModuleSettings wanted = Sample();
  ModuleSettings read = wanted;
  EXPECT_TRUE(CompareReadBack(read, wanted, true).empty());
  // Sample gives relay 4 an upper limit of 20003, and its register is 83 + 3 * 3 = 92.
  read.rules[3].upper = 1;
  read.parityIndex = 0;
  const auto lines = CompareReadBack(read, wanted, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "register 92 (relay 4 upper limit) holds 1, the file says " + std::to_string(wanted.rules[3].upper));
  // With comm included, the changed parity adds one line for register 16, since address, rate and
  // parity are not reported one by one.
  EXPECT_EQ(CompareReadBack(read, wanted, true).size(), 2u);
}

// The settings window shows the refusal in its own language; the client
// keeps English, which is also what nothing asked for gives.
TEST(SettingsFile, RefusalsInChineseForTheWindow) {
  const struct {
    const char* name;
    std::string text;
    const char* chinese;
  } cases[] = {
      {"not JSON", "address: 1", "不是配置文件：不是有效的 JSON"},
      {"not an object", "[1, 2]", "不是配置文件：JSON 内容不是对象"},
      {"another version", Edited([](json& j) { j["version"] = 2; }), "不支持配置文件版本 2（本程序读取版本 1）"},
      {"no rules", Edited([](json& j) { j.erase("rules"); }), "缺少“rules”"},
      {"address 0", Edited([](json& j) { j["address"] = 0; }),
       "“address”为 0，不是 1 到 247 之间的模块地址（0 是广播地址，线路上的每个模块都会执行）"},
      {"address 250", Edited([](json& j) { j["address"] = 250; }),
       "“address”为 250，不是 1 到 247 之间的模块地址（250 是保留地址）"},
      {"address 300", Edited([](json& j) { j["address"] = 300; }), "“address”为 300，不是 1 到 247 之间的整数"},
      {"model as a number", Edited([](json& j) { j["model"] = 3; }), "“model”为 3，不是文本"},
      {"unknown rate", Edited([](json& j) { j["baud"] = 10000; }),
       "“baud”为 10000，不是模块支持的波特率（1200、2400、4800、9600、14400、19200、38400、57600、115200）"},
      {"unknown parity", Edited([](json& j) { j["parity"] = "mark"; }), "“parity”为 \"mark\"，不是 none、odd 或 even"},
      {"seven rules", Edited([](json& j) { j["rules"].erase(7); }), "“rules”必须按顺序列出全部 8 个继电器（1 到 8）"},
      {"rule not an object", Edited([](json& j) { j["rules"][3] = 1; }), "rules[3]：不是对象"},
      {"relays out of order", Edited([](json& j) { std::swap(j["rules"][0], j["rules"][1]); }),
       "rules[0]：“relay”为 2，应为 1"},
      {"negative limit", Edited([](json& j) { j["rules"][4]["lower"] = -1; }),
       "继电器5：“lower”为 -1，不是 0 到 65535 之间的整数"},
      {"delay edited without the word", Edited([](json& j) { j["rules"][0]["delay"] = 99; }),
       "继电器1：功能 0、通道 0、延时 99 与 rule_word 0 不符（它是功能 0、通道 0、延时 0）"},
      {"unknown field", Edited([](json& j) { j["adress"] = 3; }), "未知字段“adress”"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared whole, unlike the English cases, so a change to the Chinese wording has to be made
    // here too.
    EXPECT_EQ(SettingsFromJson(c.text, Language::Chinese).error, c.chinese);
    const std::string english = SettingsFromJson(c.text).error;
    EXPECT_EQ(SettingsFromJson(c.text, Language::English).error, english);
    // Bytes of a UTF-8 character outside ASCII have the top bit set, so this finds Chinese left in
    // an English message. It works because no case puts such text into the field that the message
    // quotes; the model name in Sample is Chinese but is never quoted.
    EXPECT_TRUE(std::none_of(english.begin(), english.end(), [](char ch) { return (ch & 0x80) != 0; })) << english;
  }
}

}  // namespace
}  // namespace vx340::commission
