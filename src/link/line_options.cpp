/*
 * Turns the words of the RS-485 and stop-bit options into settings and back, and words the errors
 * a person reads. Parsing takes one comma-separated part at a time and gives up at the first bad
 * one, returning nullopt with a message that quotes it. When a port refuses the mode, the errno
 * picks the advice that follows the system's own words.
 */
#include "link/line_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace vx340 {
namespace {

std::optional<uint32_t> Milliseconds(const std::string& text) {
  // At most four digits, so std::stoul can neither throw nor overflow; a sign or a space fails the
  // digit test. "0100" gives 100, "101" is over the limit below, and "00100" is too long.
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
      })) {
    return std::nullopt;
  }
  const auto ms = static_cast<uint32_t>(std::stoul(text));
  if (ms > kMaxRs485DelayMs) return std::nullopt;
  return ms;
}

// What was typed, quoted; control characters would split the one line.
std::string Quoted(std::string text) {
  for (char& c : text) {
    // The cast keeps bytes from 0x80 up, such as UTF-8 letters, from comparing as negative where
    // char is signed and becoming '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return "'" + text + "'";
}

}  // namespace

std::optional<Rs485Mode> ParseRs485Mode(const std::string& text, std::string& error) {
  Rs485Mode mode;
  bool polarity = false, before = false, after = false, rx = false;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Past the end stops the loop. A trailing comma leaves start equal to the size:
    // "rx-during-tx," (13 characters) goes round once more with an empty part, which is refused
    // below.
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    const auto twice = [&](bool& seen) {
      // The result is read from `error`, so the caller has to pass it in empty.
      if (seen) error = Quoted(part) + ": given twice";
      seen = true;
      return error.empty();
    };
    if (part == "rts-on-send" || part == "rts-after-send") {
      // One flag serves both words, so repeating the same one is refused here too.
      if (polarity) {
        error = Quoted(part) + ": rts-on-send and rts-after-send go one at a time";
        return std::nullopt;
      }
      polarity = true;
      mode.rtsOnSend = part == "rts-on-send";
    } else if (part == "rx-during-tx") {
      if (!twice(rx)) return std::nullopt;
      mode.rxDuringTx = true;
    } else if (part.rfind("delay-before=", 0) == 0 || part.rfind("delay-after=", 0) == 0) {
      // Index 6 is the first letter after "delay-": 'b' or 'a'.
      const bool isBefore = part[6] == 'b';
      if (!twice(isBefore ? before : after)) return std::nullopt;
      const auto ms = Milliseconds(part.substr(part.find('=') + 1));
      if (!ms) {
        error = Quoted(part) + ": the delay is milliseconds from 0 to " + std::to_string(kMaxRs485DelayMs);
        return std::nullopt;
      }
      (isBefore ? mode.delayBeforeMs : mode.delayAfterMs) = *ms;
    } else {
      error = Quoted(part) + " is not rts-on-send, rts-after-send, delay-before=MS, delay-after=MS or rx-during-tx";
      return std::nullopt;
    }
  }
  return mode;
}

std::string Rs485ModeText(const Rs485Mode& mode) {
  std::string text = mode.rtsOnSend ? "rts-on-send" : "rts-after-send";
  if (mode.delayBeforeMs != 0) text += ",delay-before=" + std::to_string(mode.delayBeforeMs);
  if (mode.delayAfterMs != 0) text += ",delay-after=" + std::to_string(mode.delayAfterMs);
  if (mode.rxDuringTx) text += ",rx-during-tx";
  return text;
}

std::string ErrnoName(int error) {
  switch (error) {
    case ENOTTY: return "ENOTTY";
    case EINVAL: return "EINVAL";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case EIO: return "EIO";
    case EFAULT: return "EFAULT";
    case ENODEV: return "ENODEV";
    case ENXIO: return "ENXIO";
    default: return "errno " + std::to_string(error);
  }
}

std::string Rs485RefusalReason(const std::string& device, int error) {
  std::string reason = "RS-485 mode refused by " + device + ": " + std::strerror(error) + " (" + ErrnoName(error) + ")";
  if (error == ENOTTY) return reason + ": USB adapters switch direction themselves; leave --rs485 off";
  if (error == EINVAL) {
    return reason + ": the driver has no RS-485 mode or not these settings; try other delays, or leave --rs485 off";
  }
  return reason + "; leave --rs485 off";
}

std::optional<int> ParseStopBits(const std::string& text, std::string& error) {
  if (text == "1") return 1;
  if (text == "2") return 2;
  error = Quoted(text) + " is not 1 or 2";
  return std::nullopt;
}

}  // namespace vx340
