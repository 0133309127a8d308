#include "record/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/recording.h"

namespace vx340 {

std::string FileErrorText(int error) {
  switch (error) {
    case ENOSPC: return "磁盘已满";
    case EDQUOT: return "超出磁盘配额";
    case EIO: return "写入出错，存储设备可能已移除";
    case ENOENT: return "文件或目录不存在";
    case EACCES:
    case EPERM: return "没有写入权限";
    case EEXIST: return "文件已存在";
    case EROFS: return "只读文件系统";
    case EISDIR: return "这是一个目录";
    case EFBIG: return "文件过大";
    default: return std::strerror(error);
  }
}

Recorder::Recorder(Io io) : io_(std::move(io)) {
  if (!io_.write) io_.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
  if (!io_.fsync) io_.fsync = [](int fd) { return ::fsync(fd); };
}

Recorder::~Recorder() { Close(); }

bool Recorder::Fail(const std::string& what, int error) {
  error_ = what + "（" + FileErrorText(error) + "）";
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

bool Recorder::Open(const std::string& path, bool replace) {
  Close();
  path_ = path;
  error_.clear();
  rows_ = 0;
  size_ = 0;
  started_ = false;
  dirty_ = false;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  fd_ = ::open(path.c_str(), flags, 0644);
  if (fd_ < 0) return Fail("无法创建记录文件 " + path, errno);
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  if (!WriteAll(RecordingCsvHeader() + "\n")) return false;
  // The header is on the disk at once: even an early crash leaves a file
  // that reads as a recording.
  return Sync();
}

bool Recorder::WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = io_.write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("写入 " + path_ + " 失败", n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<off_t>(bytes.size());
  return true;
}

bool Recorder::Sync() {
  if (io_.fsync(fd_) != 0) return Fail("写入 " + path_ + " 失败", errno);
  ++syncs_;
  dirty_ = false;
  // A file whose name is gone (deleted, its folder removed or moved) would
  // take rows no one can find again.
  struct stat byName {};
  struct stat byFd {};
  if (fstat(fd_, &byFd) == 0 && byFd.st_nlink == 0) return Fail("记录文件 " + path_ + " 已被删除", ENOENT);
  if (stat(path_.c_str(), &byName) != 0) return Fail("记录文件 " + path_ + " 已不在原处", errno);
  if (byName.st_dev != dev_ || byName.st_ino != ino_) {
    return Fail("记录文件 " + path_ + " 已被另一个文件替换", EEXIST);
  }
  return true;
}

bool Recorder::Add(const StatusSample& sample) {
  if (fd_ < 0) return false;
  if (!started_) {
    started_ = true;
    startMonoMs_ = sample.monoMs;
  }
  row_ = RecordingCsvRow(sample, startMonoMs_);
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
