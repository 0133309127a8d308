// The recording's CSV: rows as the samples were, time-outs as empty rows,
// the header with units; the reader takes back what was written, survives a
// file cut at any byte and turns away what is not a recording.
#include "record/recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "module/language.h"
#include "special_files.h"
#include "temp_dir.h"

namespace vx340 {
namespace testing {

// The text language for one test.
class LanguageScope {
 public:
  // The member initialiser reads the current language before the body sets the new one, so the
  // destructor has the right value to put back. Swapping the two steps would make it restore the
  // test's own language.
  explicit LanguageScope(Language language) : old_(TextLanguage()) { SetTextLanguage(language); }
  // Other tests here compare Chinese message texts without choosing a language first. A language
  // left switched would make them fail, depending on the order they run in.
  ~LanguageScope() { SetTextLanguage(old_); }
  // A copy would set the language back a second time, at a moment nobody chose, so copying is
  // ruled out.
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  Language old_;
};

}  // namespace testing
namespace {

constexpr int64_t kMorning = 1777858200250;  // 2026-05-04 09:30:00.250 at UTC+8

// An answered sample, the one outcome in these tests that goes with a status block. The relay word
// is stored whole, so a test can also set bits above the four that have columns.
StatusSample Values(uint64_t monoMs, int64_t wallMs, std::array<int16_t, 9> channels, int16_t counter,
                    uint16_t relays) {
  StatusBlock b;
  b.channels = channels;
  b.counter = counter;
  b.relayBits = relays;
  return StatusSample{monoMs, wallMs, LinkOutcome::Answered, b};
}

// A sample for an exchange that gave no values. The status is left out rather than zeroed, because
// a block of zeros is a legal answer and is written as zeros.
StatusSample NoValues(uint64_t monoMs, int64_t wallMs, LinkOutcome outcome) {
  return StatusSample{monoMs, wallMs, outcome, std::nullopt};
}

// The columns add up to 17: time and elapsed, nine channels, the counter, four relays and the
// outcome. The damaged-row tests below rely on that number in the messages they look for.
TEST(RecordingFormatTest, HeaderNamesEveryColumnWithItsUnit) {
  EXPECT_EQ(RecordingCsvHeader(),
            "time,elapsed_s,ch1_uA,ch2_uA,ch3_uA,ch4_uA,ch5_uA,ch6_uA,ch7_uA,ch8_uA,ch9_uA,counter,relay1,relay2,"
            "relay3,relay4,outcome");
}

// One sample and the exact line it must become. The start is the monotonic time of the recording's
// first sample, and the elapsed column is the sample's time less that: 6500 against 5000 gives
// 1.500.
struct RowCase {
  const char* name;
  const char* zone;
  StatusSample sample;
  uint64_t startMonoMs;
  const char* row;
};

class RecordingRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RecordingRowTest, RowSaysWhatTheSampleSaid) {
  const RowCase& c = GetParam();
  // The time column carries local time and its offset, so without a fixed zone the expected text
  // would depend on the machine. In the POSIX notation the sign is turned round: "CST-8" is UTC+8
  // and "EST5" is UTC-5.
  testing::ZoneScope zone(c.zone);
  EXPECT_EQ(RecordingCsvRow(c.sample, c.startMonoMs), c.row);
}

// Relay bit 0 is the relay1 column, so 0xA (bits 1 and 3) becomes 0,1,0,1, and 0xF0 becomes four
// zeros. Without a status the 14 value columns stay empty but keep their commas, so a row has 17
// columns either way. Elapsed time is plain seconds and does not wrap at a day: 90,000,250 ms is
// 90000.250.
INSTANTIATE_TEST_SUITE_P(
    Samples, RecordingRowTest,
    ::testing::Values(
        RowCase{"FirstRowAtZero", "CST-8",
                Values(5000, kMorning, {12000, 10000, 12000, 14000, 8000, 16000, 12000, 6000, 0}, 315, 0x1), 5000,
                "2026-05-04T09:30:00.250+08:00,0.000,12000,10000,12000,14000,8000,16000,12000,6000,0,315,1,0,0,0,"
                "answered"},
        RowCase{"NegativeValuesAndRelays2And4", "CST-8",
                Values(6500, kMorning + 1500, {-10, -32768, 32767, 1, 2, 3, 4, 5, -4000}, -2, 0xA), 5000,
                "2026-05-04T09:30:01.750+08:00,1.500,-10,-32768,32767,1,2,3,4,5,-4000,-2,0,1,0,1,answered"},
        RowCase{"RelayBitsAboveFourAreNotColumns", "CST-8", Values(5000, kMorning, {}, 0, 0xF0), 5000,
                "2026-05-04T09:30:00.250+08:00,0.000,0,0,0,0,0,0,0,0,0,0,0,0,0,0,answered"},
        RowCase{"TimeOutHasNoValues", "CST-8", NoValues(5940, kMorning + 940, LinkOutcome::Timeout), 5000,
                "2026-05-04T09:30:01.190+08:00,0.940,,,,,,,,,,,,,,,time-out"},
        RowCase{"LostPortHasNoValues", "CST-8", NoValues(9000, kMorning + 4000, LinkOutcome::PortLost), 5000,
                "2026-05-04T09:30:04.250+08:00,4.000,,,,,,,,,,,,,,,port lost"},
        RowCase{"ElapsedPastADay", "CST-8", NoValues(90'000'250 + 5000, kMorning, LinkOutcome::BadCrc), 5000,
                "2026-05-04T09:30:00.250+08:00,90000.250,,,,,,,,,,,,,,,bad CRC"},
        RowCase{"ZoneWestOfGreenwich", "EST5", NoValues(5000, 1777910399999, LinkOutcome::Exception), 5000,
                "2026-05-04T10:59:59.999-05:00,0.000,,,,,,,,,,,,,,,exception"}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.name; });

// A short recording as the recorder writes it.
std::string ShortRecording(std::vector<StatusSample>& samples) {
  // The caller's vector is replaced with the samples behind the text, so a test can compare what
  // it reads with what went in. Answers and time-outs are mixed, and the last row is an answer
  // with all four relays on.
  samples = {Values(1000, kMorning, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0x1),
             Values(1600, kMorning + 600, {-1, -2, -3, -4, -5, -6, -7, -8, -9}, -10, 0x2),
             NoValues(2840, kMorning + 1840, LinkOutcome::Timeout),
             NoValues(4080, kMorning + 3080, LinkOutcome::Timeout),
             Values(5280, kMorning + 4280, {100, 200, 300, 400, 500, 600, 700, 800, 900}, 1000, 0xF)};
  std::string text = RecordingCsvHeader() + "\n";
  // Elapsed time counts from the first sample, so the sample at 1000 ms is written as 0.000 and
  // the one at 2840 ms as 1.840.
  for (const StatusSample& s : samples) text += RecordingCsvRow(s, samples.front().monoMs) + "\n";
  return text;
}

// Compares a sample read from a file with the one written to it. The file holds only elapsed time,
// so the monotonic time comes back counted from the start: 2840 with a start of 1000 reads as
// 1840. Pass 0 when both samples come from files.
void ExpectSameSample(const StatusSample& read, const StatusSample& written, uint64_t startMonoMs) {
  EXPECT_EQ(read.monoMs, written.monoMs - startMonoMs);
  EXPECT_EQ(read.wallMs, written.wallMs);
  EXPECT_EQ(read.outcome, written.outcome);
  // A mismatch here returns from this helper, so the block below does not reach into a status that
  // only one side has. The calling test goes on.
  ASSERT_EQ(read.status.has_value(), written.status.has_value());
  if (read.status) {
    EXPECT_EQ(read.status->channels, written.status->channels);
    EXPECT_EQ(read.status->counter, written.status->counter);
    // Only the low four relay bits have columns, so higher bits of the written word cannot come
    // back.
    EXPECT_EQ(read.status->relayBits, written.status->relayBits & 0xFu);
  }
}

TEST(RecordingReaderTest, ReadsBackWhatWasWritten) {
  testing::ZoneScope zone("CST-8");
  std::vector<StatusSample> samples;
  const std::string text = ShortRecording(samples);
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, read, &error)) << error;
  EXPECT_FALSE(read.cutRow);
  // The loop below indexes both vectors with one counter, so unequal lengths must end the test
  // here.
  ASSERT_EQ(read.samples.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameSample(read.samples[i], samples[i], samples.front().monoMs);
  }
}

TEST(RecordingReaderTest, FileCutAtEveryByteLosesOnlyItsLastPartialRow) {
  testing::ZoneScope zone("CST-8");
  std::vector<StatusSample> samples;
  const std::string text = ShortRecording(samples);
  // Entry 0 belongs to the header, so sample n (from 0) is whole once the cut reaches entry n + 1.
  std::vector<size_t> rowEnds;  // the offset after each row's line end
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') rowEnds.push_back(i + 1);
  }
  // Both ends are included: 0 is the empty file and text.size() is the uncut one. The cuts between
  // also fall inside the header, which must still be accepted.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    RecordingRead read;
    std::string error;
    ASSERT_TRUE(ParseRecording(std::string_view(text).substr(0, cut), read, &error)) << error;
    // Whole rows after the header are kept, every one of them.
    size_t whole = 0;
    // Starting at 1 leaves the header out. A row counts only with its line end: cut one byte
    // before it, the row's text is complete but the row is still not taken, since its last field
    // might have gone on.
    for (size_t k = 1; k < rowEnds.size(); ++k) whole += rowEnds[k] <= cut ? 1 : 0;
    ASSERT_EQ(read.samples.size(), whole);
    for (size_t i = 0; i < whole; ++i) ExpectSameSample(read.samples[i], samples[i], samples.front().monoMs);
    // An empty file has no partial row, so it counts as a clean end although 0 is not among the
    // row ends.
    const bool atRowEnd = cut == 0 || std::find(rowEnds.begin(), rowEnds.end(), cut) != rowEnds.end();
    EXPECT_EQ(read.cutRow, !atRowEnd);
  }
}

TEST(RecordingReaderTest, PowerCutTailOfZeroBytesIsDropped) {
  testing::ZoneScope zone("CST-8");
  std::vector<StatusSample> samples;
  std::string text = ShortRecording(samples);
  // The zeros follow the last line end and have none of their own, so they are a cut last row
  // rather than a damaged one. The same bytes closed by a line end are skipped and noted instead.
  text.append(37, '\0');
  RecordingRead read;
  // The error pointer may be null when the caller does not want the message.
  ASSERT_TRUE(ParseRecording(text, read, nullptr));
  EXPECT_EQ(read.samples.size(), samples.size());
  EXPECT_TRUE(read.cutRow);
}

TEST(RecordingReaderTest, TakesTheFileBackFromASpreadsheet) {
  testing::ZoneScope zone("CST-8");
  std::vector<StatusSample> samples;
  // The three bytes are the UTF-8 byte order mark. Together with the CR LF line ends below they
  // make the shape a spreadsheet may give the file when saving it.
  std::string text = "\xEF\xBB\xBF";
  for (char c : ShortRecording(samples)) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, read, &error)) << error;
  EXPECT_EQ(read.samples.size(), samples.size());
}

// The text is a std::string and not a char pointer because one case has zero bytes inside it.
struct RejectCase {
  const char* name;
  std::string text;
  const char* why;  // part of the message
};

class RecordingRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RecordingRejectTest, IsNotTakenForARecording) {
  const RejectCase& c = GetParam();
  RecordingRead read;
  std::string error;
  EXPECT_FALSE(ParseRecording(c.text, read, &error));
  // Looks for a part of the message, so wording around it can change without touching the cases.
  EXPECT_NE(error.find(c.why), std::string::npos) << error;
}

// The line end is included here and in the row below, so a file is made by plain joining.
const std::string kHeader = RecordingCsvHeader() + "\n";
const std::string kGoodRow = "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,0,0,answered\n";

// The PNG case gives its length, 16, because a string made from the bare literal would stop at the
// first zero byte. "hello" has no line end, like a header cut short, but is not the beginning of
// one and so is refused. The last case starts with the true header and then runs past the line
// limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, RecordingRejectTest,
    ::testing::Values(
        RejectCase{"OtherCsv", "a,b,c\n1,2,3\n", "不是记录文件"},
        RejectCase{"TrafficRecord", "time_ms,direction,bytes\n0,sent,01 03\n", "不是记录文件"},
        RejectCase{"Png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "不是记录文件"},
        RejectCase{"OneLineOfText", "hello", "不是记录文件"},
        RejectCase{"EndlessFirstLine", std::string(3 * kRecordingMaxLineBytes, 'x'), "不是记录文件"},
        RejectCase{"EndlessHeaderLine", RecordingCsvHeader() + std::string(kRecordingMaxLineBytes, ',') + "\n",
                   "不是记录文件"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// The address is the last column, so the columns before it keep their places in both layouts.
TEST(RecordingFormatTest, AddressColumnComesLastOnlyWhenAsked) {
  EXPECT_EQ(RecordingCsvHeader(true), RecordingCsvHeader() + ",address");
  testing::ZoneScope zone("CST-8");
  StatusSample s = Values(1000, kMorning, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0b0101);
  s.address = 17;
  // The sample has an address, but it is written only when the caller asks for it. The relay word
  // 0b0101 gives 1,0,1,0.
  EXPECT_EQ(RecordingCsvRow(s, 1000), "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,1,0,answered");
  EXPECT_EQ(RecordingCsvRow(s, 1000, true), RecordingCsvRow(s, 1000) + ",17");
  // A time-out still knows which module was asked, so its address is written although the value
  // columns are empty.
  StatusSample gap = NoValues(1600, kMorning + 600, LinkOutcome::Timeout);
  gap.address = 3;
  EXPECT_EQ(RecordingCsvRow(gap, 1000, true), "2026-05-04T09:30:00.850+08:00,0.600,,,,,,,,,,,,,,,time-out,3");
}

TEST(RecordingReaderTest, RecordingOfSeveralModulesReadsApartByAddress) {
  testing::ZoneScope zone("CST-8");
  std::string text = RecordingCsvHeader(true) + "\n";
  // Module 3 comes first, third and last, and its third-place sample is a time-out. The counter
  // holds the index, so the rows that belong to module 3 can be told by their numbers: 0, none, 4.
  const unsigned order[] = {3, 1, 3, 12, 3};
  for (size_t i = 0; i < 5; ++i) {
    StatusSample s = i == 2 ? NoValues(i * 100, kMorning + static_cast<int64_t>(i) * 100, LinkOutcome::Timeout)
                            : Values(i * 100, kMorning + static_cast<int64_t>(i) * 100, {}, static_cast<int16_t>(i), 0);
    s.address = order[i];
    text += RecordingCsvRow(s, 0, true) + "\n";
  }
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, read, &error)) << error;
  EXPECT_TRUE(read.hasAddress);
  // Addresses come in rising order and without repeats, not in the order of the rows.
  EXPECT_EQ(read.addresses(), (std::vector<unsigned>{1, 3, 12}));
  const RecordingRead three = read.OnlyModule(3);
  ASSERT_EQ(three.samples.size(), 3u);
  EXPECT_EQ(three.samples[0].status->counter, 0);
  EXPECT_FALSE(three.samples[1].status.has_value());
  EXPECT_EQ(three.samples[2].status->counter, 4);
  EXPECT_EQ(three.samples[2].monoMs, 400u);
  // A module that is not in the recording gives an empty result, not a failure.
  EXPECT_TRUE(read.OnlyModule(2).samples.empty());

  // A file of one module, as before: no addresses, every sample's is 0.
  RecordingRead plain;
  ASSERT_TRUE(ParseRecording(kHeader + kGoodRow, plain, &error)) << error;
  EXPECT_FALSE(plain.hasAddress);
  EXPECT_TRUE(plain.addresses().empty());
  EXPECT_EQ(plain.samples.at(0).address, 0u);
}

// Three bytes short, the line ends in ",addr". That is longer than the plain header and so fits
// neither complete header, yet it is the beginning of the one with addresses and must be accepted
// as cut.
TEST(RecordingReaderTest, LineRecordingCutInItsHeaderIsARecordingWithoutRows) {
  const std::string header = RecordingCsvHeader(true);
  RecordingRead read;
  std::string error;
  EXPECT_TRUE(ParseRecording(header.substr(0, header.size() - 3), read, &error)) << error;
  EXPECT_TRUE(read.cutRow);
}

const std::string kLineHeader = RecordingCsvHeader(true) + "\n";
// Unlike kGoodRow this has neither address nor line end, so each test can add its own ending.
const std::string kLineRow = "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,0,0,answered";

// A damaged row of a line recording is skipped like any other: named by its
// line, the rows around it kept.
TEST(RecordingReaderTest, LineRecordingRowsWithABadAddressAreSkipped) {
  // The first and last cases have 17 and 19 columns and fail on the count, before the address
  // matters. The others have 18 and fail on the address itself: 0 and 248 are turned away as well
  // as text.
  const struct {
    const char* name;
    std::string row;
    const char* why;
  } cases[] = {{"AddressMissing", kLineRow, "列数少于 18"},
               {"AddressEmpty", kLineRow + ",", "地址"},
               {"AddressBroadcast", kLineRow + ",0", "地址"},
               {"AddressTooHigh", kLineRow + ",248", "地址"},
               {"AddressNotANumber", kLineRow + ",x1", "地址"},
               {"ColumnTooMany", kLineRow + ",1,2", "列数多于 18"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRead read;
    std::string error;
    ASSERT_TRUE(ParseRecording(kLineHeader + kLineRow + ",5\n" + c.row + "\n" + kLineRow + ",6\n", read, &error))
        << error;
    // Exactly 5 and 6 shows two things: both neighbours were kept, and the damaged row added no
    // address of its own.
    EXPECT_EQ(read.addresses(), (std::vector<unsigned>{5, 6}));
    ASSERT_EQ(read.skipped.size(), 1u);
    EXPECT_EQ(read.skipped[0].line, 3u);
    EXPECT_NE(read.skipped[0].why.find(c.why), std::string::npos) << read.skipped[0].why;
  }
  // An address column in a file whose header has none is a damaged row too.
  RecordingRead plain;
  // The header decides the number of columns for the whole file, so 18 fields under a plain header
  // are one too many.
  ASSERT_TRUE(ParseRecording(kHeader + kLineRow + ",5\n", plain, nullptr));
  ASSERT_EQ(plain.skipped.size(), 1u);
  EXPECT_NE(plain.skipped[0].why.find("列数多于 17"), std::string::npos) << plain.skipped[0].why;
}

// A damaged row between good ones is skipped and named by its line number;
// the rows around it are kept.
struct DamagedRowCase {
  const char* name;
  std::string row;  // without its line end
  const char* why;  // part of the note
};

class RecordingDamagedRowTest : public ::testing::TestWithParam<DamagedRowCase> {};

// The damaged row has a good one on each side, so a reader that stopped at the damage would give
// one sample and one that took it in would give three.
TEST_P(RecordingDamagedRowTest, IsSkippedByItsLineNumberAndTheRestKept) {
  const DamagedRowCase& c = GetParam();
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ParseRecording(kHeader + kGoodRow + c.row + "\n" + kGoodRow, read, &error)) << error;
  EXPECT_EQ(read.samples.size(), 2u);
  EXPECT_EQ(read.skippedRows, 1u);
  ASSERT_EQ(read.skipped.size(), 1u);
  EXPECT_EQ(read.skipped[0].line, 3u);
  EXPECT_NE(read.skipped[0].why.find(c.why), std::string::npos) << read.skipped[0].why;
  EXPECT_NE(SkippedRowsText(read).find("第 3 行"), std::string::npos) << SkippedRowsText(read);
  // The damaged row has its line end, so it must not be taken for a file that was cut.
  EXPECT_FALSE(read.cutRow);
}

// Each case breaks one rule of a row. 40000 does not fit a 16-bit signed channel, whose top is
// 32767. The endless row is longer than the line limit, and the reader must still find its end to
// keep the row after it. The 300 zero bytes hold no comma and so count as a single column.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordingDamagedRowTest,
    ::testing::Values(
        DamagedRowCase{"ColumnMissing", "2026-05-04T09:30:01.250+08:00,1.000,1,2,3", "列数少于 17"},
        DamagedRowCase{"AnsweredWithoutValues", "2026-05-04T09:30:00.250+08:00,0.000,,,,,,,,,,,,,,,answered",
                       "缺少数值"},
        DamagedRowCase{"TimeOutWithValues",
                       "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,0,0,time-out", "与结果不符"},
        DamagedRowCase{"RelayNotABit",
                       "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,2,0,0,0,answered", "0 或 1"},
        DamagedRowCase{"ValueOutOfRange",
                       "2026-05-04T09:30:00.250+08:00,0.000,40000,2,3,4,5,6,7,8,9,10,1,0,0,0,answered", "通道"},
        DamagedRowCase{"TimeNotIso", "04.05.2026 09:30,0.000,,,,,,,,,,,,,,,time-out", "ISO 8601"},
        DamagedRowCase{"UnknownOutcome", "2026-05-04T09:30:00.250+08:00,0.000,,,,,,,,,,,,,,,lost", "结果"},
        DamagedRowCase{"Endless", std::string(3 * kRecordingMaxLineBytes, '7'), "行过长"},
        DamagedRowCase{"ZerosInTheMiddle", std::string(300, '\0'), "列数少于 17"}),
    [](const ::testing::TestParamInfo<DamagedRowCase>& info) { return info.param.name; });

// The notes are limited in number, but the count of skipped rows is not, so a badly damaged file
// does not fill the memory with messages.
TEST(RecordingReaderTest, ManyDamagedRowsAreCountedButOnlyTheFirstNoted) {
  std::string text = kHeader;
  for (int i = 0; i < 50; ++i) text += kGoodRow + "junk\n";
  RecordingRead read;
  ASSERT_TRUE(ParseRecording(text, read, nullptr));
  EXPECT_EQ(read.samples.size(), 50u);
  EXPECT_EQ(read.skippedRows, 50u);
  EXPECT_EQ(read.skipped.size(), kRecordingMaxNotes);
  EXPECT_EQ(read.skipped.back().line, 2u * kRecordingMaxNotes + 1);
  // The words mean "30 more rows": 50 damaged less those noted. The number therefore holds only
  // while kRecordingMaxNotes is 20.
  EXPECT_NE(SkippedRowsText(read).find("另有 30 行"), std::string::npos) << SkippedRowsText(read);
}

// The file reader: a regular file only, read in pieces; rows that cross
// the pieces' edges come out whole.
class RecordingFileTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so each gets a directory of its own.
  testing::TempDir dir;
};

TEST_F(RecordingFileTest, SpecialFilesAreRefusedWithoutWaitingOrGrowing) {
  // The expected message is put together from the English wording that comes with each special
  // file.
  testing::LanguageScope english(Language::English);
  for (const auto& f : testing::MakeSpecialFiles(dir.path(), ".csv")) {
    SCOPED_TRACE(f.name);
    RecordingRead read;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadRecordingFile(f.path, read, &error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(error, "cannot read " + f.path + ": " + f.english);
    EXPECT_TRUE(read.samples.empty());
  }
}

TEST_F(RecordingFileTest, RowsAcrossPieceEdgesAndADamagedRowFarIn) {
  // About 1.4 MB: many 64 KiB pieces, with a damaged row in the middle and
  // a cut last row.
  std::string text = kHeader;
  // A good row is 74 bytes, which does not divide 64 KiB, so the piece edges fall at different
  // places within the rows.
  const size_t rows = 20000;
  for (size_t i = 0; i < rows; ++i) text += i == rows / 2 ? "2026-05-04T09:30:01.250+08:00,1.000,1\n" : kGoodRow;
  // The first 40 bytes of a row, without a line end: the file stops inside the values.
  text += kGoodRow.substr(0, 40);
  const std::string path = dir.File("long.csv");
  testing::WriteAll(path, text);
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ReadRecordingFile(path, read, &error)) << error;
  EXPECT_EQ(read.samples.size(), rows - 1);
  ASSERT_EQ(read.skipped.size(), 1u);
  EXPECT_EQ(read.skipped[0].line, rows / 2 + 2);
  EXPECT_TRUE(read.cutRow);
  // The 20000 takes in the damaged row but neither the header nor the cut tail, one more than the
  // 19999 samples kept. Growing by doubling would have ended at 32768.
  EXPECT_EQ(read.samples.capacity(), rows) << "reserved once from the rows counted";
  RecordingRead whole;
  ASSERT_TRUE(ParseRecording(text, whole, &error));
  ASSERT_EQ(whole.samples.size(), read.samples.size());
  // Both sides are already counted from the first row, so the start is 0. A step of 997 compares
  // 21 samples spread over the file, which is enough to catch rows that slipped.
  for (size_t i = 0; i < whole.samples.size(); i += 997) ExpectSameSample(read.samples[i], whole.samples[i], 0);
}

TEST(RecordingReaderTest, ByteOrderMarkIsSkippedAndHalfOneIsNoHeader) {
  RecordingRead read;
  ASSERT_TRUE(ParseRecording("\xEF\xBB\xBF" + kHeader + kGoodRow, read, nullptr));
  EXPECT_EQ(read.samples.size(), 1u);
  // Two of the mark's three bytes are neither a mark to skip nor the beginning of a header, so the
  // whole text is refused.
  EXPECT_FALSE(ParseRecording("\xEF\xBB" + kHeader + kGoodRow, read, nullptr)) << "half a mark is not a header";
}

TEST(RecordingReaderTest, EmptyFileIsARecordingWithoutRows) {
  // A crash before the header reached the disk leaves this.
  RecordingRead read;
  EXPECT_TRUE(ParseRecording("", read, nullptr));
  EXPECT_TRUE(read.samples.empty());
}

TEST(RecordingReaderTest, MissingFileSaysSo) {
  RecordingRead read;
  std::string error;
  // The path has missing directories as well as a missing file. The message must say that it could
  // not be opened, which is a different text from the one for special files.
  EXPECT_FALSE(ReadRecordingFile("/nonexistent/vx340/recording.csv", read, &error));
  EXPECT_NE(error.find("无法打开"), std::string::npos);
}

}  // namespace
}  // namespace vx340
