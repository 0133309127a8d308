// The recorder on a real file: one write() per whole row, syncs by the
// samples' clock, and a failure (full disk, a short write, a vanished
// folder) ends the recording with whole rows only.
#include "record/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "record/recording.h"
#include "temp_dir.h"

namespace vx340 {
namespace {

// Wall time of monotonic 0 in Unix milliseconds, so At(1000, 5) is stamped 1777858201250.
constexpr int64_t kMorning = 1777858200250;

// Puts one value in the nine channels and the counter alike, so a row can be told by its number.
// Both clocks advance together from monoMs.
StatusSample At(uint64_t monoMs, int16_t value) {
  StatusBlock b;
  b.channels.fill(value);
  b.counter = value;
  return StatusSample{monoMs, kMorning + static_cast<int64_t>(monoMs), LinkOutcome::Answered, b};
}

// Counts the system calls and fails them on cue.
struct FakeIo {
  int writes = 0;
  int syncs = 0;
  // Counted over the Recorder's life: the header is write 0 and the first row write 1. The counter
  // starts at 0, so -1 matches no call.
  int failWriteAt = -1;   // the write (0-based) that fails
  int shortWriteAt = -1;  // the write that gets only half its bytes out
  int failErrno = ENOSPC;

  // The lambdas hold this pointer, so the FakeIo must outlive the Recorder it is given to. As a
  // fixture member it does: the recorders are locals of the test bodies.
  Recorder::Io Io() {
    return Recorder::Io{[this](int fd, const void* data, size_t size) -> ssize_t {
                          // Counts before the outcome is known, so a failed attempt is a write
                          // too.
                          const int n = writes++;
                          if (n == failWriteAt) {
                            errno = failErrno;
                            return -1;
                          }
                          if (n == shortWriteAt) {
                            // writes is already one past n here: a short write 3 sets failWriteAt
                            // to 4, the very next call.
                            failWriteAt = writes;  // and the rest of it does not fit either
                            // A short count is no error to POSIX and leaves errno alone; the
                            // caller sees it by comparing the result with size.
                            return ::write(fd, data, size / 2);
                          }
                          return ::write(fd, data, size);
                        },
                        [this](int fd) {
                          ++syncs;
                          return ::fsync(fd);
                        }};
  }
};

// Marks a tail without a line end, so a torn row cannot compare equal to a whole one: "a\nb" gives
// "a" and "b<cut>".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  if (from < text.size()) lines.push_back(text.substr(from) + "<cut>");
  return lines;
}

class RecorderTest : public ::testing::Test {
 protected:
  // Rows and expected rows are both formatted in local time, so the zone is set before a test body
  // runs. The POSIX sign is reversed: CST-8 is UTC+8.
  testing::ZoneScope zone{"CST-8"};
  testing::TempDir dir;
  FakeIo io;
};

TEST_F(RecorderTest, EachSampleIsOneWholeRowInOneWrite) {
  const std::string path = dir.File("run.csv");
  Recorder r(io.Io());
  ASSERT_TRUE(r.Open(path, false)) << r.error();
  const std::vector<StatusSample> samples = {
      At(1000, 5), At(1600, -7), StatusSample{2840, kMorning + 2840, LinkOutcome::Timeout, std::nullopt}, At(4080, 9)};
  for (const StatusSample& s : samples) ASSERT_TRUE(r.Add(s));
  EXPECT_EQ(io.writes, 1 + 4) << "the header and one write per row";
  r.Close();
  std::vector<std::string> want = {RecordingCsvHeader()};
  // Elapsed time counts from the first sample's 1000 ms, so the four rows say 0.000, 0.600, 1.840
  // and 3.080.
  for (const StatusSample& s : samples) want.push_back(RecordingCsvRow(s, 1000));
  EXPECT_EQ(Lines(testing::ReadAll(path)), want);
  // The count survives Close() and leaves the header out.
  EXPECT_EQ(r.rows(), 4u);
}

TEST_F(RecorderTest, SyncsWhenRowsHaveWaitedTwoSecondsByTheSamplesClock) {
  Recorder r(io.Io());
  ASSERT_TRUE(r.Open(dir.File("run.csv"), false));
  EXPECT_EQ(io.syncs, 1) << "the header is on the disk at once";
  // Rows every 600 ms: the first waits until a row 2 s after it comes.
  for (uint64_t t = 0; t < 2000; t += 600) ASSERT_TRUE(r.Add(At(t, 1)));
  EXPECT_EQ(io.syncs, 1);
  // The row at 0 has now waited 2400 ms; at 1800 it was still under the limit.
  ASSERT_TRUE(r.Add(At(2400, 1)));
  EXPECT_EQ(io.syncs, 2);
  // Sampling stops: the timer's ticks sync what is left, when it is due.
  ASSERT_TRUE(r.Add(At(3000, 1)));
  // The oldest unsynced row is the one at 3000, so 4999 is 1999 ms later and 5000 is exactly due.
  EXPECT_TRUE(r.Tick(4999));
  EXPECT_EQ(io.syncs, 2);
  EXPECT_TRUE(r.Tick(5000));
  EXPECT_EQ(io.syncs, 3);
  EXPECT_TRUE(r.Tick(60000));
  EXPECT_EQ(io.syncs, 3) << "nothing new, nothing to sync";
}

TEST_F(RecorderTest, FullDiskEndsTheRecordingWithWholeRows) {
  const std::string path = dir.File("run.csv");
  io.failWriteAt = 4;  // header, three rows, then the disk is full
  Recorder r(io.Io());
  ASSERT_TRUE(r.Open(path, false));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.Add(At(600 * i, 1)));
  EXPECT_FALSE(r.Add(At(1800, 1)));
  EXPECT_FALSE(r.isOpen());
  EXPECT_NE(r.error().find("磁盘已满"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(path), std::string::npos) << r.error();
  // Taken after the failure. FakeIo would let write 5 through, so an unchanged count shows that
  // the Recorder itself stopped.
  const int writes = io.writes;
  EXPECT_FALSE(r.Add(At(2400, 1)));
  EXPECT_EQ(io.writes, writes) << "a failed recording writes nothing more";
  RecordingRead read;
  ASSERT_TRUE(ReadRecordingFile(path, read, nullptr));
  EXPECT_EQ(read.samples.size(), 3u);
  EXPECT_FALSE(read.cutRow);
}

TEST_F(RecorderTest, HalfARowThatGotOutIsCutOffAgain) {
  const std::string path = dir.File("run.csv");
  // Writes 0 to 2 are the header and two rows. Half of the third row goes out as write 3 and the
  // attempt at the rest, write 4, fails.
  io.shortWriteAt = 3;
  Recorder r(io.Io());
  ASSERT_TRUE(r.Open(path, false));
  ASSERT_TRUE(r.Add(At(0, 1)));
  ASSERT_TRUE(r.Add(At(600, 2)));
  EXPECT_FALSE(r.Add(At(1200, 3)));
  const std::string text = testing::ReadAll(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "no torn row at the end";
  // The header and the two whole rows; the half row has been taken off the file again.
  EXPECT_EQ(Lines(text).size(), 3u);
}

TEST_F(RecorderTest, VanishedFolderEndsTheRecordingAtTheNextSync) {
  const std::string folder = dir.File("usb");
  std::filesystem::create_directory(folder);
  Recorder r(io.Io());
  ASSERT_TRUE(r.Open(folder + "/run.csv", false));
  ASSERT_TRUE(r.Add(At(0, 1)));
  // Unlinking leaves the open descriptor usable on POSIX systems, so write() cannot report the
  // loss. The check has to come with the sync.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(r.Add(At(600, 1))) << "a write into a removed folder still succeeds";
  EXPECT_FALSE(r.Tick(2000));
  EXPECT_FALSE(r.isOpen());
  EXPECT_NE(r.error().find("已被删除"), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "nothing made again";
}

TEST_F(RecorderTest, MovedFileEndsTheRecording) {
  Recorder r(io.Io());
  ASSERT_TRUE(r.Open(dir.File("run.csv"), false));
  ASSERT_TRUE(r.Add(At(0, 1)));
  // The descriptor follows the renamed file, so writes and syncs would go on succeeding. What ends
  // the recording is that the path no longer leads to it.
  std::filesystem::rename(dir.File("run.csv"), dir.File("elsewhere.csv"));
  EXPECT_FALSE(r.Tick(2000));
  EXPECT_NE(r.error().find("已不在原处"), std::string::npos) << r.error();
}

TEST_F(RecorderTest, ExistingFileIsReplacedOnlyWhenAsked) {
  const std::string path = dir.File("run.csv");
  testing::WriteAll(path, "a day's recording\n");
  Recorder r;
  EXPECT_FALSE(r.Open(path, false));
  EXPECT_NE(r.error().find("文件已存在"), std::string::npos) << r.error();
  EXPECT_EQ(testing::ReadAll(path), "a day's recording\n");
  // The same Recorder can be opened again after a refused Open().
  ASSERT_TRUE(r.Open(path, true)) << r.error();
  r.Close();
  EXPECT_EQ(testing::ReadAll(path), RecordingCsvHeader() + "\n");
}

// A link another user planted at the name, to a file of the victim's:
// a new recording refuses it, a replacing one replaces the link; the
// victim's file is never written.
TEST_F(RecorderTest, APlantedLinkAtTheNameIsNeverFollowed) {
  const std::string victim = dir.File("victim.csv");
  testing::WriteAll(victim, "the victim's data\n");
  const std::string path = dir.File("run.csv");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  Recorder r;
  EXPECT_FALSE(r.Open(path, false));
  EXPECT_EQ(testing::ReadAll(victim), "the victim's data\n");
  ASSERT_TRUE(r.Open(path, true)) << r.error();
  ASSERT_TRUE(r.Add(At(0, 1)));
  r.Close();
  EXPECT_EQ(testing::ReadAll(victim), "the victim's data\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::ReadAll(path).rfind(RecordingCsvHeader() + "\n", 0), 0u);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 2u) << "no temporary left";
}

// A file name is outside text: the window shows the error as it is, so
// control characters in the name come escaped.
TEST_F(RecorderTest, AFileNameWithControlCharactersIsShownEscaped) {
  Recorder r;
  EXPECT_FALSE(r.Open(dir.File("no\x1b[2Jsuch\r\n\x9b/run.csv"), false));
  EXPECT_NE(r.error().find("no\\x1b[2Jsuch\\r\\n\\x9b/run.csv"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find('\x1b'), std::string::npos);
}

TEST_F(RecorderTest, FolderThatDoesNotExistSaysSo) {
  Recorder r;
  EXPECT_FALSE(r.Open(dir.File("no/such/folder/run.csv"), false));
  EXPECT_NE(r.error().find("不存在"), std::string::npos) << r.error();
  EXPECT_FALSE(r.Add(At(0, 1)));
}

// The window shows error() as it is: it comes in the interface language,
// with the path as given.
TEST_F(RecorderTest, ErrorsComeInTheTextLanguage) {
  const struct {
    Language language;
    std::string fullDisk;
    std::string removedFolder;
  } cases[] = {
      {Language::Chinese, "写入 {path} 失败（磁盘已满）", "记录文件 {path} 已被删除（文件或目录不存在）"},
      {Language::English, "writing {path} failed (no space left on the disk)",
       "the recording file {path} has been deleted (no such file or folder)"},
  };
  const auto with = [](std::string text, const std::string& path) {
    return text.replace(text.find("{path}"), 6, path);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language == Language::English ? "en" : "zh");
    SetTextLanguage(c.language);
    const std::string folder = dir.File(c.language == Language::English ? "usb-en" : "usb-zh");
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/run.csv";
    {
      FakeIo full;
      full.failWriteAt = 2;  // the header and one row, then the disk is full
      Recorder r(full.Io());
      ASSERT_TRUE(r.Open(path, true)) << r.error();
      ASSERT_TRUE(r.Add(At(0, 1)));
      EXPECT_FALSE(r.Add(At(600, 1)));
      EXPECT_EQ(r.error(), with(c.fullDisk, path));
    }
    Recorder r(io.Io());
    ASSERT_TRUE(r.Open(path, true)) << r.error();
    ASSERT_TRUE(r.Add(At(0, 1)));
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(r.Tick(2000));
    EXPECT_EQ(r.error(), with(c.removedFolder, path));
    // The path is ASCII: any other byte is a Chinese word.
    const std::string& e = r.error();
    const bool nonAscii = std::any_of(e.begin(), e.end(), [](char ch) { return (ch & 0x80) != 0; });
    EXPECT_EQ(nonAscii, c.language == Language::Chinese) << e;
  }
  SetTextLanguage(Language::Chinese);
}

TEST_F(RecorderTest, AnErrorWithoutAWordOfOurOwnIsNotEnglishInChinese) {
  EXPECT_EQ(FileErrorText(EPROTO, Language::Chinese), "系统错误 " + std::to_string(EPROTO));
  EXPECT_EQ(FileErrorText(EPROTO, Language::English), std::strerror(EPROTO));
  EXPECT_EQ(FileErrorText(ENOSPC, Language::English), "no space left on the disk");
}

}  // namespace
}  // namespace vx340
