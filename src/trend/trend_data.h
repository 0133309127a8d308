#pragma once
// The samples behind the trend plot, and what of them is drawn: per pixel
// column the lowest and the highest value of each series, so a day of
// samples costs a few thousand points per redraw whatever the zoom. The
// samples themselves are kept whole for the cursor and for saving. No Qt.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "record/status_sample.h"

namespace vx340 {

// Series 0 to 8 are channels 1 to 9 (µA); series 9 is the counter.
inline constexpr int kTrendSeries = 10;
inline constexpr int kCounterSeries = 9;

struct TrendPoint {
  int64_t xMs = 0;  // plot time: the first sample's wall clock plus the monotonic time since
  std::array<int16_t, kTrendSeries> values{};
  uint8_t relayBits = 0;
  LinkOutcome outcome = LinkOutcome::Answered;  // Answered: `values` hold the module's values
  bool valid() const { return outcome == LinkOutcome::Answered; }
};

struct PlotPoint {
  int64_t x;
  int y;
  bool operator==(const PlotPoint&) const = default;
};

// What is drawn of a time range.
struct TrendView {
  // Per series, the points of every unbroken line, one after the other;
  // runStarts[s][k] is where line k of series s begins in points[s].
  std::array<std::vector<PlotPoint>, kTrendSeries> points;
  std::array<std::vector<uint32_t>, kTrendSeries> runStarts;
  // Time spans without values (time-outs, failed reads, a lost port), from
  // the last value before to the first value after.
  std::vector<std::pair<int64_t, int64_t>> gaps;
  size_t samples = 0;      // samples in the range
  bool decimated = false;  // more samples than columns: lowest and highest per column

  // The lines of series `s` as separate point lists.
  std::vector<std::vector<PlotPoint>> Runs(int s) const;
};

class TrendData {
 public:
  // A week at one sample per 600 ms; older samples make room.
  static constexpr size_t kDefaultCapacity = 1'008'000;
  // Two values farther apart than this are not joined by a line: sampling
  // was stopped or the program did not hear from the module.
  static constexpr int64_t kHoleMs = 5000;

  explicit TrendData(size_t capacity = kDefaultCapacity);

  void Add(const StatusSample& sample);
  void Clear();

  size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }
  const TrendPoint& operator[](size_t i) const { return points_[i]; }
  const TrendPoint& back() const { return points_.back(); }
  // Samples ever added, including those that made room for newer ones.
  uint64_t added() const { return added_; }
  // Samples in the store without values.
  size_t withoutValues() const { return withoutValues_; }
  // The plot time of a sample's monotonic time.
  int64_t PlotTime(uint64_t monoMs) const;
  // The sample back as it was taken (for saving).
  StatusSample Sample(size_t i) const;

  // Index of the last sample at or before x; -1 when there is none.
  ptrdiff_t IndexAt(int64_t x) const;

  // What is drawn of [x0, x1] on `columns` pixel columns, from samples
  // `from` to `limit` only (a paused plot stops where it was paused, a
  // cleared one starts where it was cleared).
  TrendView Decimate(int64_t x0, int64_t x1, int columns, size_t limit = SIZE_MAX, size_t from = 0) const;

 private:
  size_t capacity_;
  std::deque<TrendPoint> points_;
  uint64_t added_ = 0;
  size_t withoutValues_ = 0;
  bool anchored_ = false;
  int64_t anchorWallMs_ = 0;
  uint64_t anchorMonoMs_ = 0;
};

}  // namespace vx340
