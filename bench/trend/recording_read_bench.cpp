// Reading a long recording back (vx340 --plot): a 200 MB file written row by
// row as the recorder writes it, then read with ReadRecordingFile. Figures:
// the time, the peak resident memory of the process (which holds nothing
// else), and that peak beside the file's size and the samples' own size.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/figures.h"
#include "record/recording.h"

namespace {

double PeakRssMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

}  // namespace

int main() {
  using namespace vx340;
  const uint64_t targetBytes = 200ull * 1000 * 1000;
  std::string pattern = (std::filesystem::temp_directory_path() / "vx340-bench-rec-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string path = pattern + "/long.csv";
  {
    // Written through a small buffer, so writing costs no memory to speak of.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::string header = RecordingCsvHeader() + "\n";
    std::fwrite(header.data(), 1, header.size(), f);
    uint64_t written = header.size();
    StatusSample s;
    s.wallMs = 1777858200250;
    StatusBlock b;
    for (uint64_t i = 0; written < targetBytes; ++i) {
      s.monoMs = i * 600;
      s.wallMs = 1777858200250 + static_cast<int64_t>(i * 600);
      // One sample in 50 a time-out, the rest answered with varied values.
      if (i % 50 == 49) {
        s.outcome = LinkOutcome::Timeout;
        s.status.reset();
      } else {
        for (size_t k = 0; k < b.channels.size(); ++k) b.channels[k] = static_cast<int16_t>((i * 7 + k * 1311) % 20000);
        b.counter = static_cast<int16_t>(i % 30000);
        b.relayBits = static_cast<uint16_t>(i % 16);
        s.outcome = LinkOutcome::Answered;
        s.status = b;
      }
      const std::string row = RecordingCsvRow(s, 0) + "\n";
      std::fwrite(row.data(), 1, row.size(), f);
      written += row.size();
    }
    std::fclose(f);
  }
  const double fileMb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  const double before = PeakRssMegabytes();
  const auto start = std::chrono::steady_clock::now();
  RecordingRead read;
  std::string error;
  const bool ok = ReadRecordingFile(path, read, &error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = PeakRssMegabytes();
  std::filesystem::remove_all(pattern);
  if (!ok) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const double samplesMb = static_cast<double>(read.samples.capacity() * sizeof(StatusSample)) / 1e6;
  std::fprintf(stderr, "%zu samples from %.1f MB; peak before reading %.1f MB\n", read.samples.size(), fileMb, before);
  bench::Figure("recording read: 200 MB file, time", seconds, "s", "-");
  bench::Figure("recording read: 200 MB file, peak resident memory", peak, "MB", "about the samples", 1);
  bench::Figure("recording read: 200 MB file, the samples themselves", samplesMb, "MB", "-", 1);
  bench::Figure("recording read: peak / file size", peak / fileMb, "x", "< 1", 2);
  return 0;
}
