#pragma once
// Writes a recording (recording.h) to a file as samples come. Each row goes
// out whole with one write() and is on the disk within kSyncEveryMs: a killed
// program or a power cut loses at most the last seconds, and never leaves
// half a row behind a whole one. A failed write (disk full, device gone) or a
// file that has vanished ends the recording; the caller says so once, with
// error() in the text language.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "module/language.h"
#include "record/status_sample.h"

namespace vx340 {

class Recorder {
 public:
  // The system calls behind a recording; tests replace them to fail on cue.
  struct Io {
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    std::function<int(int fd)> fsync;
  };
  static constexpr uint64_t kSyncEveryMs = 2000;

  explicit Recorder(Io io = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates `path` and writes the header row. An existing file is replaced
  // only when `replace` is set. False, with the reason in error(), when it
  // cannot be made.
  // `withAddress`: rows of several modules, with the address column.
  bool Open(const std::string& path, bool replace, bool withAddress = false);
  // The sample's row. False once the recording has failed: the file is
  // closed with its whole rows, error() says why, and later calls do nothing.
  bool Add(const StatusSample& sample);
  // Syncs rows that have waited kSyncEveryMs (by the monotonic clock, as the
  // samples' times) and checks that the file is still where it was made.
  // Rows call it too; a timer calls it while no samples come.
  bool Tick(uint64_t nowMs);
  // Syncs and closes; a closed recording takes no more rows.
  void Close();

  bool isOpen() const { return fd_ >= 0; }
  bool failed() const { return !error_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  uint64_t rows() const { return rows_; }
  uint64_t syncs() const { return syncs_; }

 private:
  bool WriteAll(const std::string& bytes);
  // `flush` false: the rows are on the disk already; only the checks.
  bool Sync(bool flush = true);
  bool Fail(const std::string& what, int error);

  Io io_;
  int fd_ = -1;
  std::string path_;
  std::string error_;
  off_t size_ = 0;  // bytes of whole rows in the file
  bool started_ = false;
  bool withAddress_ = false;
  uint64_t startMonoMs_ = 0;
  bool dirty_ = false;
  uint64_t dirtySinceMs_ = 0;
  uint64_t rows_ = 0;
  uint64_t syncs_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string row_;  // reused, so a row costs no allocation
};

// The reason behind an errno, in the window's words ("磁盘已满", ...); in
// the text language unless told.
std::string FileErrorText(int error, Language language = TextLanguage());

}  // namespace vx340
