// The unlock value never shown, outside text never able to drive a
// terminal, files written whole where others may write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "link/frame.h"
#include "module/frame_text.h"
#include "module/printable.h"
#include "module/registers.h"
#include "module/safe_file.h"
#include "module/unlock.h"
#include "shared_folder.h"

namespace vx340 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Write(uint8_t address, unsigned reg, unsigned value) {
  RequestFrame f;
  BuildWriteRequest(f, address, reg, value);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

TEST(PrintableText, ControlCharactersBecomeEscapes) {
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"温度 模块", "温度 模块"},
      {"", ""},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"\x9b" "31m", "\\x9b31m"},                 // the 8-bit CSI as a lone byte
      {"\xc2\x9b" "31m", "\\u009b31m"},           // the same character in UTF-8
      {"\xc2\xa0", "\xc2\xa0"},                   // U+00A0 is text
      {"abc\xe2\x80\xae" "gpj", "abc\\u202egpj"},  // right-to-left override
      {"\xe6\xb8", "\\xe6\\xb8"},                 // half a Chinese character
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // a surrogate is no UTF-8
      {"C:\\ports", "C:\\ports"},                 // backslashes stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(PrintableText(c.text), c.shown);
    EXPECT_EQ(PrintableText(PrintableText(c.text)), c.shown) << "escaping twice changes nothing";
  }
}

// One rule for every place frames are shown.
TEST(UnlockMask, TheValueAndItsCrcNeverShow) {
  const Bytes unlock = Write(1, 0, 0x1234);
  const Bytes command = Write(1, 0, kCommandFactoryDefaults);
  const Bytes otherEcho = Write(1, 0, 0x1235);
  const Bytes rule = Write(1, 85, 0x1234);
  EXPECT_EQ(FrameHex(unlock.data(), unlock.size()), "01 06 00 00 ** ** ** **");
  EXPECT_EQ(FrameHex(unlock.data(), 5), "01 06 00 00 **") << "half the value is half the secret";
  EXPECT_EQ(FrameHex(command.data(), 6), "01 06 00 00 23 34");
  EXPECT_EQ(FrameHex(rule.data(), 6), "01 06 00 55 12 34");
  // An answer to the unlock write hides what it echoes, whatever it is.
  EXPECT_EQ(FrameHex(otherEcho.data(), otherEcho.size(), unlock.data(), unlock.size()), "01 06 00 00 ** ** ** **");
  const Bytes exception = {1, 0x86, 3, 0x02, 0x61};
  EXPECT_EQ(FrameHex(exception.data(), exception.size(), unlock.data(), unlock.size()), "01 86 03 02 61");

  // Pieces of a stream: a write anywhere in them, and one that began in
  // the piece before.
  Bytes stream = {0xAA, 0x55};
  stream.insert(stream.end(), unlock.begin(), unlock.end());
  EXPECT_EQ(StreamHex(stream.data(), stream.size()), "AA 55 01 06 00 00 ** ** ** **");
  EXPECT_EQ(StreamHex(unlock.data() + 4, 4, unlock.data(), 4), "** ** ** **");
  EXPECT_EQ(StreamHex(unlock.data() + 5, 3, unlock.data(), 5), "** ** **");
  EXPECT_EQ(StreamHex(command.data() + 4, 4, command.data(), 4).substr(0, 5), "23 34");

  // A message quoting frames in hex, as the link's details do.
  const std::string detail = "the echo (01 06 00 00 12 35 " + FrameHex(otherEcho.data() + 6, 2) +
                             ") differs from the request (01 06 00 00 12 34 " + FrameHex(unlock.data() + 6, 2) + ")";
  const std::string hidden = HideUnlockInText(detail);
  EXPECT_EQ(hidden, "the echo (01 06 00 00 ** ** ** **) differs from the request (01 06 00 00 ** ** ** **)");
  for (const char* kept : {"read of registers 31 to 48: no answer", "frames 01 03 00 1F 00 12 set aside",
                           "address 12 34 times"}) {
    EXPECT_EQ(HideUnlockInText(kept), kept);
  }
}

class UnlockFile : public ::testing::Test {
 protected:
  testing::TestFolder dir{"vx340-unlock"};
};

TEST_F(UnlockFile, TakesTheFirstLineOfAFileOnlyItsOwnerCanChange) {
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    bool ok;
    uint16_t value;
    const char* says;  // in the message or the warning
  } cases[] = {
      {"decimal", "4321\n", 0600, true, 4321, ""},
      {"hex with CR LF and a comment line", "0x10E1\r\nthe bench module\n", 0400, true, 0x10E1, ""},
      {"blanks around", "  54321  \n", 0600, true, 54321, ""},
      {"others can read", "4321\n", 0644, true, 4321, "other users can read"},
      {"others can write", "4321\n", 0666, false, 0, "other users can change it"},
      {"its group can write", "4321\n", 0620, false, 0, "other users can change it"},
      {"not a number", "letmein\n", 0600, false, 0, "not a number from 0 to 65535"},
      {"too big", "70000\n", 0600, false, 0, "not a number from 0 to 65535"},
      {"empty", "", 0600, false, 0, "not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("unlock");
    ::unlink(path.c_str());
    testing::WriteText(path, c.text, c.mode);
    const UnlockSetting s = ReadUnlockFile(path);
    EXPECT_EQ(s.ok(), c.ok) << s.message;
    if (c.ok) { EXPECT_EQ(s.value, c.value); }
    const std::string said = s.message + s.warning;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (*c.says != '\0') { EXPECT_NE(said.find(path), std::string::npos) << "names the file: " << said; }
    // The message never repeats the file's text.
    if (!c.text.empty()) { EXPECT_EQ(said.find(c.text.substr(0, 4)), std::string::npos) << said; }
  }
  // Not a file at all, or none.
  EXPECT_FALSE(ReadUnlockFile(dir.path()).ok());
  EXPECT_NE(ReadUnlockFile(dir.path()).message.find("not a regular file"), std::string::npos);
  EXPECT_NE(ReadUnlockFile(dir.File("none")).message.find("No such file"), std::string::npos);
}

TEST_F(UnlockFile, SomeoneElsesFileIsRefused) {
  if (!testing::CanActAsAnotherUser()) GTEST_SKIP() << "only root can give a file to another user";
  const std::string path = dir.File("theirs");
  testing::WriteText(path, "4321\n", 0600);
  ASSERT_EQ(::chown(path.c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  const UnlockSetting s = ReadUnlockFile(path);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message.find("other users can change it"), std::string::npos) << s.message;
}

// What a user of a shared folder may have planted: a symlink at the target
// to the victim's file, or a file at a name the writer might pick.
TEST(WriteFileWhole, NoPlantedLinkRedirectsTheWrite) {
  testing::TestFolder dir{"vx340-safe"};
  const std::string shared = dir.SharedFolder();
  const std::string victim = dir.File("victim.txt");
  testing::WriteText(victim, "the victim's own text\n", 0644);
  // 1. The target itself is a link to the victim: replaced, not followed.
  const std::string target = shared + "/saved.txt";
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  ASSERT_TRUE(WriteFileWhole(target, "new text\n").ok);
  EXPECT_EQ(testing::ReadText(victim), "the victim's own text\n");
  EXPECT_EQ(testing::ReadText(target), "new text\n");
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, NewFileMode());
  // 2. The old writers' "FILE.part" and "FILE.tmp" as links to the victim.
  for (const char* suffix : {".part", ".tmp"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (target + suffix).c_str()), 0);
  }
  ASSERT_TRUE(WriteFileWhole(target, "newer text\n").ok);
  EXPECT_EQ(testing::ReadText(victim), "the victim's own text\n");
  EXPECT_EQ(testing::ReadText(target), "newer text\n");
  // 3. A write that cannot be made leaves nothing behind.
  const std::string folderTarget = dir.File("a-folder");
  ASSERT_EQ(::mkdir((folderTarget).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folderTarget + "/inside").c_str(), 0755), 0);
  const SafeWrite w = WriteFileWhole(folderTarget, "text\n");
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.step, "rename");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(entries, 3u) << "victim, shared and the folder; no temporary left";
}

}  // namespace
}  // namespace vx340
