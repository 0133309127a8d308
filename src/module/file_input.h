#pragma once
// Reading a file a person named: a recording, a settings file, the service's
// configuration. Only a regular file is read (a symbolic link is followed to
// one); a FIFO, a device or a directory is refused at once instead of
// blocking on an open or a read, or growing without end (/dev/zero). Every
// reader gives its bound; a file larger than that is refused, also one that
// grows past it while it is read.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "module/language.h"

namespace vx340 {

enum class FileInputProblem : uint8_t {
  None,
  Unreadable,  // cannot be opened or read: systemError says why
  NotRegular,  // a FIFO, device, socket or directory: kind says which
  TooLarge,    // larger than the bound
};

enum class FileKind : uint8_t { Regular, Directory, Fifo, Device, Socket, Other };

struct FileInputError {
  FileInputProblem problem = FileInputProblem::None;
  int systemError = 0;
  FileKind kind = FileKind::Regular;
  uint64_t maxBytes = 0;
  // One line without the path, in the language asked for: "no such file or
  // directory", "a FIFO, not a regular file", "larger than 1 MiB".
  std::string reason;
};

// "1 MiB", "8 GiB", "512 KiB", else bytes.
std::string SizeText(uint64_t bytes);

// Opens `path` without blocking (O_NONBLOCK|O_NOCTTY|O_CLOEXEC), refuses
// anything but a regular file or one larger than `maxBytes`, then hands its
// bytes to `consume` in pieces of at most `chunkBytes`. `consume` returning
// false stops the read (true is still returned). False, with `error`, when
// the file is refused or a read fails.
bool ReadFilePieces(const std::string& path, uint64_t maxBytes, const std::function<bool(std::string_view)>& consume,
                    FileInputError& error, Language language = Language::English, size_t chunkBytes = 64 * 1024);

// The whole file in `text`; the same refusals.
bool ReadWholeFile(const std::string& path, uint64_t maxBytes, std::string& text, FileInputError& error,
                   Language language = Language::English);

// The reason of a refusal in `language` (what FileInputError::reason holds).
std::string FileInputReason(const FileInputError& error, Language language);

}  // namespace vx340
