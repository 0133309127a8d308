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

// The largest recording file read: a year of samples at the monitor's rate
// (one status read every two 300 ms ticks: 52,596,000 rows) of the longest
// row (about 140 bytes, 160 with room to spare) is 8.4 GB; 8 GiB holds it.
inline constexpr uint64_t kRecordingMaxBytes = uint64_t{8} << 30;
// A row is about 140 bytes; a line longer than this is damaged, and is
// skipped without being kept.
inline constexpr size_t kRecordingMaxLineBytes = 4096;
// Damaged rows noted one by one; beyond these only counted.
inline constexpr size_t kRecordingMaxNotes = 20;

// A damaged row that was skipped: its line number (the header is line 1)
// and why it is not a recording row.
struct SkippedRow {
  uint64_t line = 0;
  std::string why;
};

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
  // Complete rows that are not recording rows were skipped: the first
  // kRecordingMaxNotes of them, and how many there were in all.
  std::vector<SkippedRow> skipped;
  uint64_t skippedRows = 0;
};

// Reads a recording's text. The header decides whether it is a recording; a
// complete row that is not a recording row is skipped and noted by its line
// number, an unfinished last row is dropped. False, with a reason for the
// user, when the text is not a recording.
bool ParseRecording(std::string_view text, RecordingRead& out, std::string* error);
// The same from a file, read in pieces through ReadFilePieces: a regular
// file of at most kRecordingMaxBytes, never a FIFO or device; what it holds
// in memory is the samples, not the file's text.
bool ReadRecordingFile(const std::string& path, RecordingRead& out, std::string* error);
// "第 5 行（列数少于 17）" for each noted row and "另有 N 行" beyond them,
// in the text language; empty when nothing was skipped.
std::string SkippedRowsText(const RecordingRead& read);

}  // namespace vx340
