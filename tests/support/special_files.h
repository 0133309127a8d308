#pragma once
// Files no reader may wait on or read without end, made in a folder the
// test owns: a FIFO nobody writes to, /dev/zero and a symbolic link to it
// under a name the reader expects, a folder, and a link to the FIFO.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vx340::testing {

struct SpecialFile {
  const char* name;
  std::string path;
  // Part of the English reason a reader gives.
  const char* english;
};

// `dir` must exist; `extension` is the name a reader expects (".csv").
inline std::vector<SpecialFile> MakeSpecialFiles(const std::string& dir, const std::string& extension) {
  const std::string fifo = dir + "/fifo" + extension;
  const std::string zero = dir + "/zero" + extension;
  const std::string folder = dir + "/folder" + extension;
  const std::string fifoLink = dir + "/fifo-link" + extension;
  ::mkfifo(fifo.c_str(), 0600);
  ::symlink("/dev/zero", zero.c_str());
  ::mkdir(folder.c_str(), 0700);
  ::symlink(fifo.c_str(), fifoLink.c_str());
  return {
      {"/dev/zero", "/dev/zero", "a device, not a regular file"},
      {"a FIFO", fifo, "a FIFO (named pipe), not a regular file"},
      {"a folder", folder, "is a folder"},
      {"a link to /dev/zero", zero, "a device, not a regular file"},
      {"a link to a FIFO", fifoLink, "a FIFO (named pipe), not a regular file"},
  };
}

}  // namespace vx340::testing
