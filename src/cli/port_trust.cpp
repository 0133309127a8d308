#include "cli/port_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "module/printable.h"

namespace vx340::cli {

std::string ForeignLinkDoubt(const std::string& path) {
  struct stat link {};
  if (path.empty() || ::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
  if (link.st_uid == ::geteuid()) return {};
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0 || (dir.st_mode & S_IWOTH) == 0) return {};
  return PrintableText(path) + " is a symlink of another user (uid " + std::to_string(link.st_uid) + ") in " +
         PrintableText(folder) + ", a folder everyone can write to: it may lead to their line, not the module's";
}

}  // namespace vx340::cli
