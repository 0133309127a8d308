/*
 * Replaces a file's content in one step: WriteFileWhole fills a temporary file beside the target,
 * syncs and closes it, then renames it over the target. That order matters, because the rename is
 * what makes the new text visible under the target's name. A failure reports its step and errno in
 * the result.
 */
#include "module/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace vx340 {

unsigned NewFileMode() {
  // umask can only be read by setting it; once per process, before threads
  // are likely to create files.
  static const unsigned mode = [] {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
  }();
  return mode;
}

SafeWrite WriteFileWhole(const std::string& path, std::string_view text) {
  SafeWrite result;
  const auto fail = [&](const char* step, int error) {
    result.step = step;
    result.error = error;
    return result;
  };
  const size_t slash = path.find_last_of('/');
  // The slash stays on the folder, so the temporary file lands in the target's own directory;
  // rename cannot cross file systems.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return fail("create", EISDIR);
  // Hidden, and named after the target so a leftover says whose it was.
  std::string name = folder + "." + base.substr(0, 200) + ".XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const unsigned mode = NewFileMode();
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) return fail("create", errno);
  const std::string temp(buffer.data());
  // The error is an argument, so errno is read before close and unlink can overwrite it.
  const auto abandon = [&](const char* step, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(step, error);
  };
  // mkostemp creates the file with mode 0600, which the rename would otherwise carry over to the
  // target.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon("create", errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("write", n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("write", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail("write", e);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail("rename", e);
  }
  result.ok = true;
  return result;
}

}  // namespace vx340
