#pragma once
// The recording's CSV format, shared by the window's recorder, the trend
// plot's reader and the client: one header row, then one row per status
// sample:
//
//   time,elapsed_s,ch1_uA,...,ch9_uA,counter,relay1,...,relay4,outcome
//   2026-05-04T09:30:00.250+08:00,0.000,12000,...,315,1,0,0,0,answered
//   2026-05-04T09:30:01.190+08:00,0.940,,,,,,,,,,,,,,time-out
//
// time is ISO 8601 local time with milliseconds and the UTC offset; elapsed_s
// counts from the recording's first row on the monotonic clock, so a clock
// change during a run does not bend the time axis. A sample without values
// (time-out, failed read, lost port) has its value columns empty.
//
// A recording of several modules (the line window) has one more column at
// the end, address (1 to 247): the same rows, one per module sample. Files
// without it read as before.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record/status_sample.h"

namespace vx340 {

inline constexpr size_t kRecordingColumns = 17;

// The header row, without its line end; `withAddress`: the address column.
std::string RecordingCsvHeader(bool withAddress = false);
// The row of `sample`, without its line end. `startMonoMs` is the monotonic
// time of the recording's first sample.
std::string RecordingCsvRow(const StatusSample& sample, uint64_t startMonoMs, bool withAddress = false);
// "2026-05-04T09:30:00.250+08:00": `wallMs` in the local time zone.
std::string IsoLocalTime(int64_t wallMs);
// The outcome column's word ("answered", "time-out", ...) and back.
const char* RecordingOutcomeWord(LinkOutcome outcome);
bool ParseRecordingOutcome(std::string_view word, LinkOutcome& outcome);

struct RecordingRead {
  // monoMs is each row's elapsed time in ms; wallMs its time column.
  std::vector<StatusSample> samples;
  // The text ended inside a row (a crash or power cut while writing); that
  // row was left out.
  bool cutRow = false;
  // The file has the address column (each sample's address is set).
  bool hasAddress = false;
  // The modules the rows are of, ascending; empty without the column.
  std::vector<unsigned> addresses() const;
  // Only the rows of `address` (their address kept).
  RecordingRead OnlyModule(unsigned address) const;
};

// Reads a recording's text. Every complete row must be a recording row; only
// an unfinished last row is dropped. False, with a reason for the user, when
// the text is not a recording.
bool ParseRecording(std::string_view text, RecordingRead& out, std::string* error);
bool ReadRecordingFile(const std::string& path, RecordingRead& out, std::string* error);

}  // namespace vx340
