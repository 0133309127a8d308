// The recording reader (the trend window's "打开记录…", vx340 --plot) fed
// with arbitrary text: it either refuses with a reason or returns samples;
// it never crashes or hangs. And a row the writer makes from the input's
// first bytes reads back as written, also when cut at any byte.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "record/recording.h"

using namespace vx340;

namespace {

// A sample from 24 bytes: outcome, relays, nine channels, counter, time.
StatusSample SampleFrom(const uint8_t* d) {
  StatusSample s;
  s.outcome = static_cast<LinkOutcome>(d[0] % 8);
  s.monoMs = 5000 + d[1] * 1000u + d[2];
  s.wallMs = 1700000000000 + static_cast<int64_t>(d[3]) * 86400000;
  if (s.outcome == LinkOutcome::Answered) {
    StatusBlock b;
    b.relayBits = d[4] & 0x0F;
    for (size_t k = 0; k < 9; ++k) b.channels[k] = static_cast<int16_t>(d[5 + 2 * k] << 8 | d[6 + 2 * k]);
    b.counter = static_cast<int16_t>(d[23] << 8 | d[22]);
    s.status = b;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RecordingRead read;
  std::string error;
  if (!ParseRecording(text, read, &error)) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(fuzz::IsValidUtf8(error));
  } else {
    // Damaged rows are noted in order, by line, and only the first few kept.
    FUZZ_CHECK(read.skipped.size() <= kRecordingMaxNotes && read.skipped.size() <= read.skippedRows);
    for (size_t i = 0; i < read.skipped.size(); ++i) {
      FUZZ_CHECK(read.skipped[i].line >= 2 && (i == 0 || read.skipped[i].line > read.skipped[i - 1].line));
    }
    FUZZ_CHECK(fuzz::IsValidUtf8(SkippedRowsText(read)));
  }

  if (size < 25) return 0;
  const StatusSample sample = SampleFrom(data);
  const std::string file = RecordingCsvHeader() + "\n" + RecordingCsvRow(sample, 5000) + "\n";
  RecordingRead back;
  FUZZ_CHECK(ParseRecording(file, back, &error));
  FUZZ_CHECK(back.samples.size() == 1 && !back.cutRow);
  const StatusSample& got = back.samples[0];
  FUZZ_CHECK(got.outcome == sample.outcome);
  FUZZ_CHECK(got.status.has_value() == sample.status.has_value());
  if (sample.status) {
    FUZZ_CHECK(got.status->channels == sample.status->channels);
    FUZZ_CHECK(got.status->counter == sample.status->counter);
    FUZZ_CHECK(got.status->relayBits == sample.status->relayBits);
  }
  // Cut where a crash would: the row is whole or dropped, never half read.
  const size_t cut = data[24] % file.size();
  RecordingRead partial;
  if (ParseRecording(std::string_view(file).substr(0, cut), partial, &error)) {
    FUZZ_CHECK(partial.samples.size() <= 1);
  }
  return 0;
}
