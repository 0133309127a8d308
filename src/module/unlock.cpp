/*
 * Turns the text of the unlock setting, from the environment or from a file, into a 16-bit value
 * or a message saying why there is none. Both sources end in the same strict number parser, so
 * they accept the same forms and range. The file reader first checks the open file's type, owner
 * and mode, then cuts its first line down to the bare number. Callers must look at the state
 * before the value, which stays 0 on failure.
 */
#include "module/unlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "module/printable.h"

namespace vx340 {

// A bare "0x" is too short for the prefix test, so it is read as decimal and refused at the 'x'.
// Leading zeros stay decimal: "010" is 10.
std::optional<uint32_t> ParseSettingNumber(const std::string& text, uint32_t max) {
  size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after every digit, so the next multiplication cannot overflow 64 bits. With max
    // 65535, "65536" passes as 6553 and is refused at its last digit.
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

UnlockSetting ParseUnlockSetting(const std::optional<std::string>& text) {
  UnlockSetting s;
  if (!text) {
    s.state = UnlockSetting::State::NotSet;
    s.message = std::string("the unlock value is not set: set ") + kUnlockSettingName +
                " to the module's unlock value (0 to 65535, decimal or 0x hex)";
    return s;
  }
  const auto value = ParseSettingNumber(*text, 65535);
  if (!value) {
    s.state = UnlockSetting::State::Bad;
    s.message = std::string(kUnlockSettingName) + " is not a number from 0 to 65535 (decimal or 0x hex)";
    return s;
  }
  s.state = UnlockSetting::State::Set;
  s.value = static_cast<uint16_t>(*value);
  return s;
}

UnlockSetting ReadUnlockSetting() {
  const char* v = std::getenv(kUnlockSettingName);
  return ParseUnlockSetting(v ? std::optional<std::string>(v) : std::nullopt);
}

UnlockSetting ReadUnlockFile(const std::string& path) {
  UnlockSetting s;
  const std::string name = "--unlock-file " + PrintableText(path);
  const auto bad = [&](const std::string& why) {
    s.state = UnlockSetting::State::Bad;
    s.message = name + ": " + why;
    return s;
  };
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check.
  // The checks below use the descriptor, so they judge the very file that is read, even if the
  // path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return bad(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return bad("not a regular file");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::getuid() && st.st_uid != 0)) {
    ::close(fd);
    return bad("other users can change it (it must be yours, and writable by you alone: chmod 600)");
  }
  // The first line is all that counts; a value is a few characters.
  char buffer[256];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string line(buffer, got);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  const size_t first = line.find_first_not_of(" \t");
  // The parser refuses blanks, so they are trimmed first; a blank line becomes empty and is
  // refused.
  line = first == std::string::npos ? std::string() : line.substr(first);
  std::memset(buffer, 0, sizeof buffer);
  const auto value = ParseSettingNumber(line, 65535);
  if (!value) return bad("its first line is not a number from 0 to 65535 (decimal or 0x hex)");
  s.state = UnlockSetting::State::Set;
  s.value = static_cast<uint16_t>(*value);
  // Mode 0644 gets here and warns, while 0664 was refused above.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    s.warning = name + ": other users can read the unlock value (chmod 600 keeps it yours)";
  }
  return s;
}

std::string UnlockOnCommandLineWarning() {
  return "--unlock: every user of this machine can read the value in the process list; use VX340_UNLOCK or "
         "--unlock-file instead";
}

}  // namespace vx340
