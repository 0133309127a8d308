#pragma once
// A folder of the test's own under the temporary directory, and what an
// unfriendly user of the machine could have put in a shared one.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vx340::testing {

class TestFolder {
 public:
  explicit TestFolder(const char* tag = "vx340-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // A folder inside, like /tmp: everyone may write, only owners may remove.
  std::string SharedFolder(const std::string& name = "shared") const {
    const std::string dir = File(name);
    ::mkdir(dir.c_str(), 0777);
    ::chmod(dir.c_str(), 01777);
    return dir;
  }

 private:
  std::string path_;
};

// Another user's uid: only root can give a file away.
inline constexpr uid_t kOtherUid = 65534;
inline bool CanActAsAnotherUser() { return ::geteuid() == 0; }

// A symlink `path` -> `target` owned by kOtherUid; false when not root.
inline bool PlantForeignSymlink(const std::string& target, const std::string& path) {
  if (!CanActAsAnotherUser() || ::symlink(target.c_str(), path.c_str()) != 0) return false;
  return ::lchown(path.c_str(), kOtherUid, kOtherUid) == 0;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(path.c_str(), mode);
}

}  // namespace vx340::testing
