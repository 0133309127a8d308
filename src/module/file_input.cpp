#include "module/file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "module/link_text.h"

namespace vx340 {
namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISFIFO(mode)) return FileKind::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::Device;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  return FileKind::Other;
}

// Closes on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string SizeText(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string FileInputReason(const FileInputError& error, Language language) {
  const bool en = language == Language::English;
  switch (error.problem) {
    case FileInputProblem::None: return {};
    case FileInputProblem::Unreadable: return SystemErrorText(error.systemError, language);
    case FileInputProblem::TooLarge:
      return en ? "larger than " + SizeText(error.maxBytes) : "大于 " + SizeText(error.maxBytes);
    case FileInputProblem::NotRegular:
      switch (error.kind) {
        case FileKind::Directory: return SystemErrorText(EISDIR, language);
        case FileKind::Fifo: return en ? "a FIFO (named pipe), not a regular file" : "这是一个管道，不是普通文件";
        case FileKind::Device: return en ? "a device, not a regular file" : "这是一个设备，不是普通文件";
        case FileKind::Socket: return en ? "a socket, not a regular file" : "这是一个套接字，不是普通文件";
        default: return en ? "not a regular file" : "不是普通文件";
      }
  }
  return {};
}

bool ReadFilePieces(const std::string& path, uint64_t maxBytes, const std::function<bool(std::string_view)>& consume,
                    FileInputError& error, Language language, size_t chunkBytes) {
  error = FileInputError{};
  error.maxBytes = maxBytes;
  const auto fail = [&](FileInputProblem problem, int systemError = 0) {
    error.problem = problem;
    error.systemError = systemError;
    error.reason = FileInputReason(error, language);
    return false;
  };
  // O_NONBLOCK: an open of a FIFO without a writer, or of a device that
  // waits for a carrier, returns at once; the fstat below then refuses it.
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f.fd < 0) return fail(FileInputProblem::Unreadable, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(FileInputProblem::Unreadable, errno);
  error.kind = KindOf(st.st_mode);
  if (error.kind != FileKind::Regular) return fail(FileInputProblem::NotRegular);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail(FileInputProblem::TooLarge);
  // A regular file never blocks; the flag goes so a read is an ordinary one.
  const int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  if (chunkBytes == 0) chunkBytes = 64 * 1024;
  std::vector<char> buffer(chunkBytes);
  uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(FileInputProblem::Unreadable, errno);
    }
    if (n == 0) return true;
    total += static_cast<uint64_t>(n);
    // A file that grows while it is read is held to the same bound.
    if (total > maxBytes) return fail(FileInputProblem::TooLarge);
    if (!consume(std::string_view(buffer.data(), static_cast<size_t>(n)))) return true;
  }
}

bool ReadWholeFile(const std::string& path, uint64_t maxBytes, std::string& text, FileInputError& error,
                   Language language) {
  text.clear();
  return ReadFilePieces(
      path, maxBytes,
      [&text](std::string_view piece) {
        text.append(piece);
        return true;
      },
      error, language);
}

}  // namespace vx340
