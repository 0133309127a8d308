// The one reader of files a person names: regular files only, never a wait
// on a FIFO or an endless read of a device, and a stated bound.
#include "module/file_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "special_files.h"

namespace vx340 {
namespace {

// Gives each test its own new temporary directory and removes it afterwards, so file names may
// repeat between tests. GoogleTest builds a new fixture object per test, so no state carries over.
class FileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
    // string. dir takes the name only once the directory exists.
    std::string pattern = (std::filesystem::temp_directory_path() / "vx340-input-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Binary mode keeps the byte count exact for the size tests.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir;
};

TEST_F(FileInputTest, SpecialFilesAreRefusedAtOnceSayingWhatTheyAre) {
  for (const auto& f : testing::MakeSpecialFiles(dir, ".csv")) {
    SCOPED_TRACE(f.name);
    // Declared inside the loop, so each file starts with an empty text and a fresh error, and no
    // result can be left over from the file before.
    std::string text;
    FileInputError error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadWholeFile(f.path, 1024, text, error));
    // Generous: a blocked open would never return at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(error.problem, FileInputProblem::NotRegular);
    EXPECT_EQ(error.reason, f.english);
    EXPECT_TRUE(text.empty());
  }
}

TEST_F(FileInputTest, RefusalsInChinese) {
  const auto files = testing::MakeSpecialFiles(dir, "");
  std::string text;
  FileInputError error;
  // Relies on the order in which MakeSpecialFiles returns its entries: a device at index 0, a pipe
  // at index 1.
  EXPECT_FALSE(ReadWholeFile(files[1].path, 1024, text, error, Language::Chinese));
  EXPECT_EQ(error.reason, "这是一个管道，不是普通文件");
  EXPECT_FALSE(ReadWholeFile(files[0].path, 1024, text, error, Language::Chinese));
  EXPECT_EQ(error.reason, "这是一个设备，不是普通文件");
  // The refusal names the bound of 1024 bytes, not the file's own 2048.
  EXPECT_FALSE(ReadWholeFile(Write("big", std::string(2048, 'x')), 1024, text, error, Language::Chinese));
  EXPECT_EQ(error.reason, "大于 1 KiB");
}

TEST_F(FileInputTest, BoundIsStatedAndHeldToTheByte) {
  std::string text;
  FileInputError error;
  // The bound is inclusive: 1024 bytes pass, 1025 do not.
  EXPECT_TRUE(ReadWholeFile(Write("at", std::string(1024, 'a')), 1024, text, error));
  EXPECT_EQ(text.size(), 1024u);
  EXPECT_FALSE(ReadWholeFile(Write("over", std::string(1025, 'a')), 1024, text, error));
  EXPECT_EQ(error.problem, FileInputProblem::TooLarge);
  EXPECT_EQ(error.reason, "larger than 1 KiB");
  // The shift is done in 64 bits because 8 << 30 does not fit a 32-bit int. Below, 1000 is under 1
  // KiB and stays in bytes.
  EXPECT_EQ(SizeText(uint64_t{8} << 30), "8 GiB");
  EXPECT_EQ(SizeText(1024 * 1024), "1 MiB");
  EXPECT_EQ(SizeText(1000), "1000 bytes");
}

TEST_F(FileInputTest, LinkToARegularFileIsFollowed) {
  const std::string target = Write("target.json", "{}");
  const std::string link = dir + "/link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string text;
  FileInputError error;
  // The regular-file rule applies to what the link points at, not to the link itself.
  ASSERT_TRUE(ReadWholeFile(link, 1024, text, error)) << error.reason;
  EXPECT_EQ(text, "{}");
}

TEST_F(FileInputTest, MissingAndUnreadableFilesGiveTheSystemsReason) {
  std::string text;
  FileInputError error;
  EXPECT_FALSE(ReadWholeFile(dir + "/none", 1024, text, error));
  EXPECT_EQ(error.problem, FileInputProblem::Unreadable);
  EXPECT_EQ(error.systemError, ENOENT);
  EXPECT_EQ(error.reason, "no such file or device");
}

TEST_F(FileInputTest, PiecesAreAtMostTheChunkAndHoldTheWholeFile) {
  std::string content;
  // Makes 3890 bytes (10 × 2 + 90 × 3 + 900 × 4). That is 555 chunks of 7 and 5 bytes over, so a
  // short last piece is covered too.
  for (int i = 0; i < 1000; ++i) content += std::to_string(i) + "\n";
  const std::string path = Write("pieces", content);
  std::string joined;
  size_t largest = 0;
  FileInputError error;
  ASSERT_TRUE(ReadFilePieces(
      path, 1 << 20,
      [&](std::string_view piece) {
        largest = std::max(largest, piece.size());
        joined.append(piece);
        return true;
      },
      error, Language::English, 7));
  EXPECT_EQ(joined, content);
  EXPECT_LE(largest, 7u);
  // A consumer that has seen enough stops the read.
  size_t pieces = 0;
  // The callback returns true for pieces 1 and 2 and false for piece 3. Stopping early still
  // counts as success, and the count of 3 shows that no further call follows.
  ASSERT_TRUE(ReadFilePieces(path, 1 << 20, [&](std::string_view) { return ++pieces < 3; }, error, Language::English, 7));
  EXPECT_EQ(pieces, 3u);
}

}  // namespace
}  // namespace vx340
