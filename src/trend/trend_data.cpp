/*
 * Keeps a bounded queue of status samples on one time axis and reduces a stretch of it to the
 * points a plot needs. Add() turns each sample into a TrendPoint at the back of the queue and
 * drops the oldest when the store is full; the times in the queue never decrease, and the binary
 * searches in IndexAt() and Decimate() rest on that. Decimate() picks the samples of a range,
 * gathers the spans without values, then fills the point lists of each series, whole or as column
 * extremes. Runs() cuts those lists back into separate lines.
 */
#include "trend/trend_data.h"

#include <algorithm>
#include <limits>

namespace vx340 {

std::vector<std::vector<PlotPoint>> TrendView::Runs(int s) const {
  const auto& p = points[static_cast<size_t>(s)];
  const auto& starts = runStarts[static_cast<size_t>(s)];
  std::vector<std::vector<PlotPoint>> runs;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t from = starts[k];
    // Line k ends where line k + 1 starts, and the last one at the end of the points: starts 0 and
    // 3 over five points give lines of three and two.
    const size_t to = k + 1 < starts.size() ? starts[k + 1] : p.size();
    runs.emplace_back(p.begin() + static_cast<ptrdiff_t>(from), p.begin() + static_cast<ptrdiff_t>(to));
  }
  return runs;
}

TrendData::TrendData(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

int64_t TrendData::PlotTime(uint64_t monoMs) const {
  return anchorWallMs_ + static_cast<int64_t>(monoMs) - static_cast<int64_t>(anchorMonoMs_);
}

void TrendData::Add(const StatusSample& sample) {
  // The wall clock is read once; after that the monotonic clock spaces the
  // samples, so setting the clock during a run does not fold the plot.
  if (!anchored_) {
    anchored_ = true;
    anchorWallMs_ = sample.wallMs;
    anchorMonoMs_ = sample.monoMs;
  }
  TrendPoint p;
  p.xMs = PlotTime(sample.monoMs);
  // Time only goes forward on the plot.
  if (!points_.empty() && p.xMs < points_.back().xMs) p.xMs = points_.back().xMs;
  if (sample.status) {
    p.outcome = LinkOutcome::Answered;
    for (size_t k = 0; k < 9; ++k) p.values[k] = sample.status->channels[k];
    p.values[kCounterSeries] = sample.status->counter;
    p.relayBits = static_cast<uint8_t>(sample.status->relayBits & 0xFFu);
  } else {
    // A sample without a status block must not pass as Answered, since valid() looks at the
    // outcome alone and would take the zeros in `values` for readings.
    p.outcome = sample.outcome == LinkOutcome::Answered ? LinkOutcome::Rejected : sample.outcome;
  }
  if (points_.size() == capacity_) {
    // The point about to leave is taken out of the count before pop_front(), so withoutValues_
    // keeps matching what the queue holds.
    withoutValues_ -= points_.front().valid() ? 0 : 1;
    points_.pop_front();
  }
  points_.push_back(p);
  withoutValues_ += p.valid() ? 0 : 1;
  ++added_;
}

// added_ runs on, so a count noted before the clear can still be compared with it; the next sample
// sets a new anchor.
void TrendData::Clear() {
  points_.clear();
  withoutValues_ = 0;
  anchored_ = false;
}

StatusSample TrendData::Sample(size_t i) const {
  const TrendPoint& p = points_[i];
  StatusSample s;
  s.wallMs = p.xMs;
  // Undoes PlotTime(). For a sample that Add() moved up to the time of the one before it, this
  // gives the moved time.
  s.monoMs = anchorMonoMs_ + static_cast<uint64_t>(p.xMs - anchorWallMs_);
  s.outcome = p.outcome;
  if (p.valid()) {
    StatusBlock b;
    for (size_t k = 0; k < 9; ++k) b.channels[k] = p.values[k];
    b.counter = p.values[kCounterSeries];
    b.relayBits = p.relayBits;
    s.status = b;
  }
  return s;
}

ptrdiff_t TrendData::IndexAt(int64_t x) const {
  const auto it =
      std::upper_bound(points_.begin(), points_.end(), x, [](int64_t v, const TrendPoint& p) { return v < p.xMs; });
  // upper_bound finds the first sample after x, so the one before it is the last at or before x:
  // with times 100, 200, 200, an x of 200 gives 2 and an x of 50 gives -1.
  return (it - points_.begin()) - 1;
}

namespace {

// The lowest and highest value of each series in one pixel column.
struct Column {
  bool anyValid = false;
  bool anyInvalid = false;
  int64_t firstValidX = 0;
  int64_t lastValidX = 0;
  std::array<int16_t, kTrendSeries> minV{}, maxV{};
  std::array<int64_t, kTrendSeries> minX{}, maxX{};
};

}  // namespace

TrendView TrendData::Decimate(int64_t x0, int64_t x1, int columns, size_t limit, size_t from) const {
  TrendView v;
  const size_t n = std::min(limit, points_.size());
  if (from >= n || x1 <= x0 || columns < 1) return v;
  const auto first = points_.begin();
  const auto last = first + static_cast<ptrdiff_t>(n);
  const auto byX = [](int64_t x, const TrendPoint& p) { return x < p.xMs; };
  // From the last sample before the range to the first after it, so the
  // lines run on to the plot's edges.
  const auto begin = first + static_cast<ptrdiff_t>(from);
  size_t lo = static_cast<size_t>(std::upper_bound(begin, last, x0, byX) - first);
  if (lo > from) --lo;
  size_t hi = static_cast<size_t>(std::upper_bound(begin, last, x1, byX) - first);
  if (hi < n) ++hi;
  if (lo >= hi) return v;
  v.samples = hi - lo;
  // Up to two samples per column are drawn as they are, because lowest and highest could take as
  // many points: on 1000 columns, 2000 samples stay whole and 2001 are reduced.
  v.decimated = v.samples > 2 * static_cast<size_t>(columns);
  const int64_t span = x1 - x0;
  const int64_t columnMs = std::max<int64_t>(1, span / columns);

  // Spans without values. They reach from the last value before to the first
  // value after, unless those are too far off to say the module was asked.
  {
    bool haveValid = false, inGap = false;
    int64_t lastValidX = 0, gapStart = 0, gapEnd = 0;
    const auto end = first + static_cast<ptrdiff_t>(hi);
    for (auto it = first + static_cast<ptrdiff_t>(lo); it != end; ++it) {
      const TrendPoint& p = *it;
      if (!p.valid()) {
        if (!inGap) {
          inGap = true;
          // With kHoleMs at 5000, a failed sample 4000 ms after the last value starts the gap at
          // that value; one 6000 ms after it starts the gap at itself.
          gapStart = haveValid && p.xMs - lastValidX <= kHoleMs ? lastValidX : p.xMs;
        }
        gapEnd = p.xMs;
        continue;
      }
      if (inGap) {
        inGap = false;
        const int64_t end = p.xMs - gapEnd <= kHoleMs ? p.xMs : gapEnd;
        // Spans closer than a column apart are one span on the screen.
        if (v.decimated && !v.gaps.empty() && gapStart - v.gaps.back().second < columnMs) {
          v.gaps.back().second = end;
        } else {
          v.gaps.emplace_back(gapStart, end);
        }
      }
      haveValid = true;
      lastValidX = p.xMs;
    }
    if (inGap) {
      if (v.decimated && !v.gaps.empty() && gapStart - v.gaps.back().second < columnMs) {
        v.gaps.back().second = gapEnd;
      } else {
        v.gaps.emplace_back(gapStart, gapEnd);
      }
    }
  }

  bool broken = true;  // the next point starts a new line
  bool haveLast = false;
  int64_t lastX = 0;
  auto startRunIfNeeded = [&](int64_t x) {
    if (broken || (haveLast && x - lastX > kHoleMs)) {
      for (int s = 0; s < kTrendSeries; ++s) {
        // All series begin a new line together, but each at its own point count: a column gives a
        // series one or two points, so the offsets differ.
        v.runStarts[static_cast<size_t>(s)].push_back(static_cast<uint32_t>(v.points[static_cast<size_t>(s)].size()));
      }
    }
    broken = false;
  };

  if (!v.decimated) {
    for (size_t i = lo; i < hi; ++i) {
      const TrendPoint& p = points_[i];
      if (!p.valid()) {
        broken = true;
        continue;
      }
      startRunIfNeeded(p.xMs);
      for (int s = 0; s < kTrendSeries; ++s)
        v.points[static_cast<size_t>(s)].push_back({p.xMs, p.values[static_cast<size_t>(s)]});
      haveLast = true;
      lastX = p.xMs;
    }
    return v;
  }

  for (auto& p : v.points) p.reserve(2 * static_cast<size_t>(columns) + 4);
  Column col;
  int64_t colIndex = std::numeric_limits<int64_t>::min();
  auto flush = [&] {
    if (!col.anyValid) {
      // A column that only timed out breaks the lines.
      if (col.anyInvalid) broken = true;
      return;
    }
    startRunIfNeeded(col.firstValidX);
    for (size_t s = 0; s < static_cast<size_t>(kTrendSeries); ++s) {
      auto& out = v.points[s];
      if (col.minV[s] == col.maxV[s]) {
        // The two extremes go out in the order of their times, so the line does not run backwards
        // within a column.
        out.push_back({std::min(col.minX[s], col.maxX[s]), col.minV[s]});
      } else if (col.minX[s] <= col.maxX[s]) {
        out.push_back({col.minX[s], col.minV[s]});
        out.push_back({col.maxX[s], col.maxV[s]});
      } else {
        out.push_back({col.maxX[s], col.maxV[s]});
        out.push_back({col.minX[s], col.minV[s]});
      }
    }
    haveLast = true;
    lastX = col.lastValidX;
  };
  const auto end = first + static_cast<ptrdiff_t>(hi);
  for (auto it = first + static_cast<ptrdiff_t>(lo); it != end; ++it) {
    const TrendPoint& p = *it;
    // Floor division: the sample before the range has a column of its own.
    const int64_t offset = p.xMs - x0;
    int64_t c = offset * columns / span;
    // C++ division cuts towards zero: one ms before x0, with 1000 columns over 600000 ms, would
    // give column 0, and this makes it -1.
    if (offset < 0 && (offset * columns) % span != 0) --c;
    if (c != colIndex) {
      if (colIndex != std::numeric_limits<int64_t>::min()) flush();
      col = Column{};
      colIndex = c;
    }
    if (!p.valid()) {
      col.anyInvalid = true;
      continue;
    }
    if (!col.anyValid) {
      col.anyValid = true;
      col.firstValidX = p.xMs;
      col.minV = col.maxV = p.values;
      col.minX.fill(p.xMs);
      col.maxX.fill(p.xMs);
    } else {
      for (size_t s = 0; s < static_cast<size_t>(kTrendSeries); ++s) {
        const int16_t value = p.values[s];
        if (value < col.minV[s]) {
          col.minV[s] = value;
          col.minX[s] = p.xMs;
        }
        if (value > col.maxV[s]) {
          col.maxV[s] = value;
          col.maxX[s] = p.xMs;
        }
      }
    }
    col.lastValidX = p.xMs;
  }
  // The loop flushes a column only when the next one begins, so the last one is still open here.
  flush();
  return v;
}

}  // namespace vx340
