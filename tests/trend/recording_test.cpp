// The recording's CSV: rows as the samples were, time-outs as empty rows,
// the header with units; the reader takes back what was written, survives a
// file cut at any byte and turns away what is not a recording.
#include "record/recording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace vx340 {
namespace {

constexpr int64_t kMorning = 1777858200250;  // 2026-05-04 09:30:00.250 at UTC+8

StatusSample Values(uint64_t monoMs, int64_t wallMs, std::array<int16_t, 9> channels, int16_t counter,
                    uint16_t relays) {
  StatusBlock b;
  b.channels = channels;
  b.counter = counter;
  b.relayBits = relays;
  return StatusSample{monoMs, wallMs, LinkOutcome::Answered, b};
}

StatusSample NoValues(uint64_t monoMs, int64_t wallMs, LinkOutcome outcome) {
  return StatusSample{monoMs, wallMs, outcome, std::nullopt};
}

TEST(RecordingFormatTest, HeaderNamesEveryColumnWithItsUnit) {
  EXPECT_EQ(RecordingCsvHeader(),
            "time,elapsed_s,ch1_uA,ch2_uA,ch3_uA,ch4_uA,ch5_uA,ch6_uA,ch7_uA,ch8_uA,ch9_uA,counter,relay1,relay2,"
            "relay3,relay4,outcome");
}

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
  testing::ZoneScope zone(c.zone);
  EXPECT_EQ(RecordingCsvRow(c.sample, c.startMonoMs), c.row);
}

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
  samples = {Values(1000, kMorning, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0x1),
             Values(1600, kMorning + 600, {-1, -2, -3, -4, -5, -6, -7, -8, -9}, -10, 0x2),
             NoValues(2840, kMorning + 1840, LinkOutcome::Timeout),
             NoValues(4080, kMorning + 3080, LinkOutcome::Timeout),
             Values(5280, kMorning + 4280, {100, 200, 300, 400, 500, 600, 700, 800, 900}, 1000, 0xF)};
  std::string text = RecordingCsvHeader() + "\n";
  for (const StatusSample& s : samples) text += RecordingCsvRow(s, samples.front().monoMs) + "\n";
  return text;
}

void ExpectSameSample(const StatusSample& read, const StatusSample& written, uint64_t startMonoMs) {
  EXPECT_EQ(read.monoMs, written.monoMs - startMonoMs);
  EXPECT_EQ(read.wallMs, written.wallMs);
  EXPECT_EQ(read.outcome, written.outcome);
  ASSERT_EQ(read.status.has_value(), written.status.has_value());
  if (read.status) {
    EXPECT_EQ(read.status->channels, written.status->channels);
    EXPECT_EQ(read.status->counter, written.status->counter);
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
  std::vector<size_t> rowEnds;  // the offset after each row's line end
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') rowEnds.push_back(i + 1);
  }
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    RecordingRead read;
    std::string error;
    ASSERT_TRUE(ParseRecording(std::string_view(text).substr(0, cut), read, &error)) << error;
    // Whole rows after the header are kept, every one of them.
    size_t whole = 0;
    for (size_t k = 1; k < rowEnds.size(); ++k) whole += rowEnds[k] <= cut ? 1 : 0;
    ASSERT_EQ(read.samples.size(), whole);
    for (size_t i = 0; i < whole; ++i) ExpectSameSample(read.samples[i], samples[i], samples.front().monoMs);
    const bool atRowEnd = cut == 0 || std::find(rowEnds.begin(), rowEnds.end(), cut) != rowEnds.end();
    EXPECT_EQ(read.cutRow, !atRowEnd);
  }
}

TEST(RecordingReaderTest, PowerCutTailOfZeroBytesIsDropped) {
  testing::ZoneScope zone("CST-8");
  std::vector<StatusSample> samples;
  std::string text = ShortRecording(samples);
  text.append(37, '\0');
  RecordingRead read;
  ASSERT_TRUE(ParseRecording(text, read, nullptr));
  EXPECT_EQ(read.samples.size(), samples.size());
  EXPECT_TRUE(read.cutRow);
}

TEST(RecordingReaderTest, TakesTheFileBackFromASpreadsheet) {
  testing::ZoneScope zone("CST-8");
  std::vector<StatusSample> samples;
  std::string text = "\xEF\xBB\xBF";
  for (char c : ShortRecording(samples)) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  RecordingRead read;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, read, &error)) << error;
  EXPECT_EQ(read.samples.size(), samples.size());
}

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
  EXPECT_NE(error.find(c.why), std::string::npos) << error;
}

const std::string kHeader = RecordingCsvHeader() + "\n";
const std::string kGoodRow = "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,0,0,answered\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, RecordingRejectTest,
    ::testing::Values(
        RejectCase{"OtherCsv", "a,b,c\n1,2,3\n", "不是记录文件"},
        RejectCase{"TrafficRecord", "time_ms,direction,bytes\n0,sent,01 03\n", "不是记录文件"},
        RejectCase{"Png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "不是记录文件"},
        RejectCase{"OneLineOfText", "hello", "不是记录文件"},
        RejectCase{"ColumnMissing", kHeader + kGoodRow + "2026-05-04T09:30:01.250+08:00,1.000,1,2,3\n" + kGoodRow,
                   "第 3 行"},
        RejectCase{"AnsweredWithoutValues", kHeader + "2026-05-04T09:30:00.250+08:00,0.000,,,,,,,,,,,,,,,answered\n",
                   "缺少数值"},
        RejectCase{"TimeOutWithValues",
                   kHeader + "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,0,0,time-out\n",
                   "与结果不符"},
        RejectCase{"RelayNotABit",
                   kHeader + "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,2,0,0,0,answered\n", "0 或 1"},
        RejectCase{"ValueOutOfRange",
                   kHeader + "2026-05-04T09:30:00.250+08:00,0.000,40000,2,3,4,5,6,7,8,9,10,1,0,0,0,answered\n", "通道"},
        RejectCase{"TimeNotIso", kHeader + "04.05.2026 09:30,0.000,,,,,,,,,,,,,,,time-out\n", "ISO 8601"},
        RejectCase{"UnknownOutcome", kHeader + "2026-05-04T09:30:00.250+08:00,0.000,,,,,,,,,,,,,,,lost\n", "结果"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST(RecordingFormatTest, AddressColumnComesLastOnlyWhenAsked) {
  EXPECT_EQ(RecordingCsvHeader(true), RecordingCsvHeader() + ",address");
  testing::ZoneScope zone("CST-8");
  StatusSample s = Values(1000, kMorning, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0b0101);
  s.address = 17;
  EXPECT_EQ(RecordingCsvRow(s, 1000), "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,1,0,answered");
  EXPECT_EQ(RecordingCsvRow(s, 1000, true), RecordingCsvRow(s, 1000) + ",17");
  StatusSample gap = NoValues(1600, kMorning + 600, LinkOutcome::Timeout);
  gap.address = 3;
  EXPECT_EQ(RecordingCsvRow(gap, 1000, true), "2026-05-04T09:30:00.850+08:00,0.600,,,,,,,,,,,,,,,time-out,3");
}

TEST(RecordingReaderTest, RecordingOfSeveralModulesReadsApartByAddress) {
  testing::ZoneScope zone("CST-8");
  std::string text = RecordingCsvHeader(true) + "\n";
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
  EXPECT_EQ(read.addresses(), (std::vector<unsigned>{1, 3, 12}));
  const RecordingRead three = read.OnlyModule(3);
  ASSERT_EQ(three.samples.size(), 3u);
  EXPECT_EQ(three.samples[0].status->counter, 0);
  EXPECT_FALSE(three.samples[1].status.has_value());
  EXPECT_EQ(three.samples[2].status->counter, 4);
  EXPECT_EQ(three.samples[2].monoMs, 400u);
  EXPECT_TRUE(read.OnlyModule(2).samples.empty());

  // A file of one module, as before: no addresses, every sample's is 0.
  RecordingRead plain;
  ASSERT_TRUE(ParseRecording(kHeader + kGoodRow, plain, &error)) << error;
  EXPECT_FALSE(plain.hasAddress);
  EXPECT_TRUE(plain.addresses().empty());
  EXPECT_EQ(plain.samples.at(0).address, 0u);
}

TEST(RecordingReaderTest, LineRecordingCutInItsHeaderIsARecordingWithoutRows) {
  const std::string header = RecordingCsvHeader(true);
  RecordingRead read;
  std::string error;
  EXPECT_TRUE(ParseRecording(header.substr(0, header.size() - 3), read, &error)) << error;
  EXPECT_TRUE(read.cutRow);
}

const std::string kLineHeader = RecordingCsvHeader(true) + "\n";
const std::string kLineRow = "2026-05-04T09:30:00.250+08:00,0.000,1,2,3,4,5,6,7,8,9,10,1,0,0,0,answered";

INSTANTIATE_TEST_SUITE_P(
    LineTexts, RecordingRejectTest,
    ::testing::Values(RejectCase{"AddressMissing", kLineHeader + kLineRow + "\n", "列数少于 18"},
                      RejectCase{"AddressEmpty", kLineHeader + kLineRow + ",\n", "地址"},
                      RejectCase{"AddressBroadcast", kLineHeader + kLineRow + ",0\n", "地址"},
                      RejectCase{"AddressTooHigh", kLineHeader + kLineRow + ",248\n", "地址"},
                      RejectCase{"AddressNotANumber", kLineHeader + kLineRow + ",x1\n", "地址"},
                      RejectCase{"ColumnTooMany", kLineHeader + kLineRow + ",1,2\n", "列数多于 18"},
                      RejectCase{"AddressInAPlainFile", kHeader + kLineRow + ",5\n", "列数多于 17"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST(RecordingReaderTest, EmptyFileIsARecordingWithoutRows) {
  // A crash before the header reached the disk leaves this.
  RecordingRead read;
  EXPECT_TRUE(ParseRecording("", read, nullptr));
  EXPECT_TRUE(read.samples.empty());
}

TEST(RecordingReaderTest, MissingFileSaysSo) {
  RecordingRead read;
  std::string error;
  EXPECT_FALSE(ReadRecordingFile("/nonexistent/vx340/recording.csv", read, &error));
  EXPECT_NE(error.find("无法打开"), std::string::npos);
}

}  // namespace
}  // namespace vx340
