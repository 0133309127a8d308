// What the plot draws of the samples: lines broken where the module gave no
// values (never drawn as zeros), spans for those gaps, the lowest and highest
// value of each pixel column when there are more samples than columns, and
// the plot's time on the monotonic clock.
#include "trend/trend_data.h"

#include <gtest/gtest.h>

namespace vx340 {
namespace {

constexpr int64_t kWall = 1777858200000;

StatusSample Value(uint64_t monoMs, int16_t v) {
  StatusBlock b;
  for (size_t k = 0; k < 9; ++k) b.channels[k] = static_cast<int16_t>(v + static_cast<int16_t>(k));
  b.counter = static_cast<int16_t>(v * 2);
  return StatusSample{monoMs, kWall + static_cast<int64_t>(monoMs), LinkOutcome::Answered, b};
}

StatusSample Timeout(uint64_t monoMs) {
  return StatusSample{monoMs, kWall + static_cast<int64_t>(monoMs), LinkOutcome::Timeout, std::nullopt};
}

int64_t X(uint64_t monoMs) { return kWall + static_cast<int64_t>(monoMs); }

TEST(TrendDataTest, TimeOutsBreakTheLinesAndMakeOneGapSpan) {
  TrendData data;
  // Values every 600 ms, then the module is silent for three polls.
  for (uint64_t t = 0; t <= 1800; t += 600) data.Add(Value(t, 100));
  for (uint64_t t = 3040; t <= 5520; t += 1240) data.Add(Timeout(t));
  for (uint64_t t = 6800; t <= 8000; t += 600) data.Add(Value(t, 200));
  const TrendView v = data.Decimate(X(0), X(8000), 800);
  EXPECT_FALSE(v.decimated);
  for (int s = 0; s < kTrendSeries; ++s) {
    SCOPED_TRACE(s);
    const auto runs = v.Runs(s);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].size(), 4u);
    EXPECT_EQ(runs[0].back().x, X(1800));
    EXPECT_EQ(runs[1].front().x, X(6800));
    for (const auto& run : runs) {
      for (const PlotPoint& p : run) EXPECT_NE(p.y, 0) << "no zeros for the silence";
    }
  }
  ASSERT_EQ(v.gaps.size(), 1u);
  EXPECT_EQ(v.gaps[0], std::make_pair(X(1800), X(6800)));
}

TEST(TrendDataTest, StoppedSamplingBreaksTheLinesWithoutAGapSpan) {
  TrendData data;
  data.Add(Value(0, 1));
  data.Add(Value(600, 1));
  data.Add(Value(600 + TrendData::kHoleMs + 1, 1));
  const TrendView v = data.Decimate(X(0), X(10000), 800);
  EXPECT_EQ(v.Runs(0).size(), 2u);
  EXPECT_TRUE(v.gaps.empty());
}

TEST(TrendDataTest, DecimatedColumnsKeepTheirExtremes) {
  TrendData data;
  // A day at 600 ms with one short spike up and one down on channel 1.
  const uint64_t n = 144000;
  for (uint64_t i = 0; i < n; ++i) {
    int16_t v = 1000;
    if (i == 50000) v = 30000;
    if (i == 90000) v = -20000;
    data.Add(Value(i * 600, v));
  }
  const int columns = 1000;
  const TrendView v = data.Decimate(X(0), X((n - 1) * 600), columns);
  EXPECT_TRUE(v.decimated);
  EXPECT_EQ(v.samples, n);
  const auto& points = v.points[0];
  EXPECT_LE(points.size(), 2u * columns + 4);
  int hi = INT32_MIN, lo = INT32_MAX;
  for (const PlotPoint& p : points) {
    hi = std::max(hi, p.y);
    lo = std::min(lo, p.y);
  }
  EXPECT_EQ(hi, 30000);
  EXPECT_EQ(lo, -20000);
  // Points stay in time order within the line.
  for (size_t i = 1; i < points.size(); ++i) EXPECT_LE(points[i - 1].x, points[i].x);
  EXPECT_EQ(v.Runs(0).size(), 1u);
}

TEST(TrendDataTest, DecimatedSilenceBreaksLinesOnlyWhereWholeColumnsAreSilent) {
  TrendData data;
  // A flaky hour (every 5th poll times out) and then ten silent minutes.
  uint64_t t = 0;
  for (int i = 0; i < 6000; ++i, t += 600) data.Add(i % 5 == 4 ? Timeout(t) : Value(t, 10));
  const uint64_t silentFrom = t;
  for (int i = 0; i < 500; ++i, t += 1240) data.Add(Timeout(t));
  for (int i = 0; i < 100; ++i, t += 600) data.Add(Value(t, 20));
  const TrendView v = data.Decimate(X(0), X(t), 500);
  ASSERT_TRUE(v.decimated);
  // Single lost polls are thinner than a column: the line goes on. The
  // silence breaks it, and the spans stay few.
  EXPECT_EQ(v.Runs(0).size(), 2u);
  EXPECT_LE(v.gaps.size(), 500u);
  EXPECT_GE(v.gaps.size(), 1u);
  bool silenceCovered = false;
  for (const auto& [from, to] : v.gaps)
    silenceCovered = silenceCovered || (from <= X(silentFrom) && to >= X(silentFrom + 400 * 1240));
  EXPECT_TRUE(silenceCovered);
}

TEST(TrendDataTest, LinesRunOnToTheEdgesOfTheRange) {
  TrendData data;
  for (uint64_t t = 0; t <= 6000; t += 600) data.Add(Value(t, static_cast<int16_t>(t / 600)));
  const TrendView v = data.Decimate(X(1000), X(2000), 800);
  const auto runs = v.Runs(0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].front().x, X(600)) << "the sample before the range";
  EXPECT_EQ(runs[0].back().x, X(2400)) << "the sample after it";
}

TEST(TrendDataTest, LimitLeavesOutSamplesThatCameWhilePaused) {
  TrendData data;
  for (uint64_t t = 0; t <= 3000; t += 600) data.Add(Value(t, 1));
  const TrendView all = data.Decimate(X(0), X(3000), 800);
  const TrendView paused = data.Decimate(X(0), X(3000), 800, 3);
  EXPECT_EQ(all.points[0].size(), 6u);
  EXPECT_EQ(paused.points[0].size(), 3u);
}

TEST(TrendDataTest, PlotTimeFollowsTheMonotonicClockNotWallClockJumps) {
  TrendData data;
  data.Add(StatusSample{10'000, kWall, LinkOutcome::Answered, StatusBlock{}});
  // The wall clock is set back an hour between two polls.
  data.Add(StatusSample{10'600, kWall - 3'600'000 + 600, LinkOutcome::Answered, StatusBlock{}});
  EXPECT_EQ(data[1].xMs - data[0].xMs, 600);
  EXPECT_EQ(data.Sample(1).monoMs, 10'600u);
  EXPECT_EQ(data.IndexAt(kWall + 599), 0);
  EXPECT_EQ(data.IndexAt(kWall + 600), 1);
  EXPECT_EQ(data.IndexAt(kWall - 1), -1);
}

TEST(TrendDataTest, FullStoreMakesRoomWithItsOldestSample) {
  TrendData data(3);
  for (uint64_t t = 0; t < 5; ++t) data.Add(Value(t * 600, static_cast<int16_t>(t)));
  EXPECT_EQ(data.size(), 3u);
  EXPECT_EQ(data.added(), 5u);
  EXPECT_EQ(data[0].values[0], 2);
}

}  // namespace
}  // namespace vx340
