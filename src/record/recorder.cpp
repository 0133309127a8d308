#include "record/recorder.h"

#include "module/printable.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "module/language.h"
#include "module/link_text.h"
#include "module/printable.h"
#include "record/recording.h"

namespace vx340 {
namespace {

std::string WriteFailed(const std::string& path) {
  return InTextLanguage("写入 ", "writing ") + PrintableText(path) + InTextLanguage(" 失败", " failed");
}

// "记录文件 X 已被删除" / "the recording file X has been deleted".
std::string FileGone(const std::string& path, const char* chinese, const char* english) {
  return InTextLanguage("记录文件 ", "the recording file ") + PrintableText(path) + " " + InTextLanguage(chinese, english);
}

}  // namespace

// A recording's own words where writing a file needs them; the rest are
// the system error words every window uses.
std::string FileErrorText(int error, Language language) {
  const bool en = language == Language::English;
  switch (error) {
    case EDQUOT: return en ? "disk quota exceeded" : "超出磁盘配额";
    case EIO: return en ? "write error, the storage device may have been removed" : "写入出错，存储设备可能已移除";
    case ENOENT: return en ? "no such file or folder" : "文件或目录不存在";
    case EACCES:
    case EPERM: return en ? "no permission to write" : "没有写入权限";
    case EEXIST: return en ? "the file exists" : "文件已存在";
    case EISDIR: return en ? "this is a folder" : "这是一个目录";
    case EFBIG: return en ? "the file is too large" : "文件过大";
    default: return SystemErrorText(error, language);
  }
}

Recorder::Recorder(Io io) : io_(std::move(io)) {
  if (!io_.write) io_.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
  if (!io_.fsync) io_.fsync = [](int fd) { return ::fsync(fd); };
}

Recorder::~Recorder() { Close(); }

bool Recorder::Fail(const std::string& what, int error) {
  error_ = what + InTextLanguage("（", " (") + FileErrorText(error) + InTextLanguage("）", ")");
  if (fd_ >= 0) {
    // Whatever part of a row got out is cut off again: the file ends with
    // its last whole row.
    if (ftruncate(fd_, size_) != 0) {
      // Nothing more can be done; the reader drops an unfinished last row.
    }
    ::close(fd_);
    fd_ = -1;
  }
  return false;
}

bool Recorder::Open(const std::string& path, bool replace, bool withAddress) {
  Close();
  withAddress_ = withAddress;
  path_ = path;
  error_.clear();
  rows_ = 0;
  size_ = 0;
  started_ = false;
  dirty_ = false;
  // A new file is made with O_EXCL, which follows no symlink. One that
  // replaces another starts as a temporary of its own beside it (mkstemp)
  // and is renamed over it once its header is on the disk: truncating the
  // old name would follow a symlink planted in a shared folder, and an old
  // recording stays whole until the new one exists.
  std::string temp;
  if (replace) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string name = folder + "." + base.substr(0, 200) + ".XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) {
      temp = name;
      ::fchmod(fd_, 0644);
    }
  } else {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd_ < 0) {
    return Fail(InTextLanguage("无法创建记录文件 ", "cannot create the recording file ") + PrintableText(path), errno);
  }
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  // The header is on the disk at once: even an early crash leaves a file
  // that reads as a recording.
  if (temp.empty()) return WriteAll(RecordingCsvHeader(withAddress) + "\n") && Sync();
  if (!WriteAll(RecordingCsvHeader(withAddress) + "\n") || io_.fsync(fd_) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    if (fd_ < 0) return false;  // the write failed and said so
    return Fail(InTextLanguage("无法创建记录文件 ", "cannot create the recording file ") + PrintableText(path), e);
  }
  return Sync(false);
}

bool Recorder::WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = io_.write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(WriteFailed(path_), n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<off_t>(bytes.size());
  return true;
}

bool Recorder::Sync(bool flush) {
  if (flush && io_.fsync(fd_) != 0) return Fail(WriteFailed(path_), errno);
  ++syncs_;
  dirty_ = false;
  // A file whose name is gone (deleted, its folder removed or moved) would
  // take rows no one can find again.
  struct stat byName {};
  struct stat byFd {};
  if (fstat(fd_, &byFd) == 0 && byFd.st_nlink == 0) return Fail(FileGone(path_, "已被删除", "has been deleted"), ENOENT);
  if (stat(path_.c_str(), &byName) != 0) return Fail(FileGone(path_, "已不在原处", "is no longer where it was"), errno);
  if (byName.st_dev != dev_ || byName.st_ino != ino_) {
    return Fail(FileGone(path_, "已被另一个文件替换", "has been replaced by another file"), EEXIST);
  }
  return true;
}

bool Recorder::Add(const StatusSample& sample) {
  if (fd_ < 0) return false;
  if (!started_) {
    started_ = true;
    startMonoMs_ = sample.monoMs;
  }
  row_ = RecordingCsvRow(sample, startMonoMs_, withAddress_);
  row_ += '\n';
  if (!WriteAll(row_)) return false;
  ++rows_;
  if (!dirty_) {
    dirty_ = true;
    dirtySinceMs_ = sample.monoMs;
  }
  return Tick(sample.monoMs);
}

bool Recorder::Tick(uint64_t nowMs) {
  if (fd_ < 0) return false;
  if (dirty_ && nowMs - dirtySinceMs_ >= kSyncEveryMs) return Sync();
  return true;
}

void Recorder::Close() {
  if (fd_ < 0) return;
  if (dirty_ && io_.fsync(fd_) == 0) ++syncs_;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vx340
