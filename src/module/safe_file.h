#pragma once
// Writing a file whole in a folder others may write to (/tmp, a shared
// folder): the text goes to a new temporary file made with O_EXCL in the
// target's folder (mkstemp), which no symlink or file planted there can
// redirect, and is renamed over the target only once it is complete. A
// symlink at the target itself is replaced, never followed.
#include <string>
#include <string_view>

namespace vx340 {

struct SafeWrite {
  bool ok = false;
  int error = 0;        // errno of the step that failed
  std::string step;     // "create", "write", "rename"
};

// Writes `text` to `path` as described; the file gets the mode a newly
// created file would (0666 less the umask). A failed write leaves `path`
// as it was and removes its temporary file.
SafeWrite WriteFileWhole(const std::string& path, std::string_view text);

// A new file's mode under the process's umask (0666 less it).
unsigned NewFileMode();

}  // namespace vx340
