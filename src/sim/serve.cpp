#include "sim/serve.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "link/posix_serial.h"
#include "module/encodings.h"
#include "sim/framer.h"

namespace vx340::sim {
namespace {

uint64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepUntil(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void Trace(const char* tag, const uint8_t* bytes, size_t n, const char* note = nullptr) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  std::string line;
  char head[48];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d.%06ld %s", local.tm_hour, local.tm_min, local.tm_sec,
                ts.tv_nsec / 1000, tag);
  line = head;
  for (size_t i = 0; i < n; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, " %02X", bytes[i]);
    line += b;
  }
  if (note) {
    line += n ? "  (" : " (";
    line += note;
    line += ")";
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

const char* FaultNote(FaultApplied f) {
  switch (f) {
    case FaultApplied::Silent: return "silent fault";
    case FaultApplied::Dropped: return "drop fault";
    case FaultApplied::BadCrc: return "badcrc fault";
    case FaultApplied::WrongAddress: return "wrong-address fault";
    case FaultApplied::Exception: return "exception fault";
    case FaultApplied::Garbage: return "garbage fault";
    case FaultApplied::None: break;
  }
  return nullptr;
}

// Writes all bytes, waiting while the driver is full; false when the line failed.
bool WriteAll(int fd, const uint8_t* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

ServeEnd Serve(int fd, Device& device, const ServeOptions& options, const std::atomic<bool>& stop) {
  // Signals that stop us are blocked by the caller and let through only
  // while waiting, so a stop is never missed between check and wait.
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, nullptr, &waitMask);
  ::sigdelset(&waitMask, SIGINT);
  ::sigdelset(&waitMask, SIGTERM);

  const uint64_t startNs = MonotonicNs();
  const auto now = [&] { return MonotonicNs() - startNs; };
  RequestFramer framer(device.baud(), device.parityIndex());
  struct Pending {
    std::vector<uint8_t> bytes;
    uint64_t dueNs;
  };
  std::optional<Pending> pending;
  long answers = 0;
  uint32_t lineBaud = device.baud();
  int lineParity = device.parityIndex();
  uint8_t chunk[512];

  if (options.faults.hangupAfter == 0) {
    ::close(fd);
    return ServeEnd::HungUp;
  }
  while (!stop.load()) {
    // 1. Wait for bytes, the due time of an answer, or the silence that ends a frame.
    std::optional<uint64_t> wakeNs;
    if (pending) wakeNs = pending->dueNs;
    if (const auto silence = framer.SilenceDeadline()) wakeNs = wakeNs ? std::min(*wakeNs, *silence) : *silence;
    timespec timeout{};
    const timespec* timeoutPtr = nullptr;
    if (wakeNs) {
      const uint64_t t = now();
      const uint64_t wait = *wakeNs > t ? *wakeNs - t : 0;
      timeout = timespec{static_cast<time_t>(wait / 1000000000ull), static_cast<long>(wait % 1000000000ull)};
      timeoutPtr = &timeout;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, timeoutPtr, &waitMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ServeEnd::LineFailed;
    }
    // 2. Take what arrived.
    if (ready > 0 && (p.revents & POLLIN)) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got > 0) {
        framer.Feed(chunk, static_cast<size_t>(got), now());
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A pty master reads EIO while no slave is open; a device that does is gone.
        if (options.realDevice || errno != EIO) return ServeEnd::LineFailed;
        ::usleep(20000);
      }
    } else if (ready > 0 && (p.revents & (POLLERR | POLLNVAL))) {
      return ServeEnd::LineFailed;
    } else if (ready > 0 && (p.revents & POLLHUP)) {
      if (options.realDevice) return ServeEnd::LineFailed;
      ::usleep(20000);  // pty with no slave open: wait for a user
    }
    framer.Poll(now());

    // 3. Answer the next complete request (one at a time: the bus is half duplex).
    RequestFramer::Frame frame;
    while (!pending && framer.Next(frame)) {
      const uint64_t t = now();
      std::vector<uint8_t> answer = device.Handle(frame.bytes, t / 1000000ull);
      if (options.trace) {
        const char* note = answer.empty() ? FaultNote(device.lastFault()) : nullptr;
        Trace("RX", frame.bytes.data(), frame.bytes.size(), answer.empty() ? (note ? note : "no answer") : nullptr);
      }
      if (answer.empty()) continue;
      // Not before the request's wire time plus 3.5 characters from its first byte.
      uint64_t due = t;
      if (!options.instant) {
        const uint64_t charNs = framer.charNs();
        due = std::max(due, frame.firstByteNs + frame.bytes.size() * charNs + charNs * 7 / 2);
      }
      due += uint64_t{options.faults.turnaroundMs} * 1000000ull;
      pending = Pending{std::move(answer), due};
    }

    // 4. Send an answer that is due.
    if (pending && now() >= pending->dueNs) {
      const std::vector<uint8_t> bytes = std::move(pending->bytes);
      pending.reset();
      if (options.trace) Trace("TX", bytes.data(), bytes.size(), FaultNote(device.lastFault()));
      const size_t half = options.faults.gapMs ? bytes.size() / 2 : bytes.size();
      bool ok = true;
      if (options.pace) {
        const uint64_t charNs = framer.charNs();
        uint64_t at = MonotonicNs();
        for (size_t i = 0; i < bytes.size() && ok; ++i) {
          if (i == half && i != 0) at += uint64_t{options.faults.gapMs} * 1000000ull;
          SleepUntil(at);
          ok = WriteAll(fd, &bytes[i], 1);
          // Late bytes catch up, but never ahead of the first one's pace.
          if (i == 0) at = MonotonicNs();
          at += charNs;
        }
      } else {
        ok = WriteAll(fd, bytes.data(), half);
        if (ok && half < bytes.size()) {
          SleepUntil(MonotonicNs() + uint64_t{options.faults.gapMs} * 1000000ull);
          ok = WriteAll(fd, bytes.data() + half, bytes.size() - half);
        }
      }
      if (!ok) return ServeEnd::LineFailed;
      ++answers;
      // New communication parameters hold from the end of the echo on.
      if (device.baud() != lineBaud || device.parityIndex() != lineParity) {
        lineBaud = device.baud();
        lineParity = device.parityIndex();
        framer.SetLine(lineBaud, lineParity);
        if (options.realDevice) {
          ::tcdrain(fd);
          ApplyLineSettings(fd, lineBaud, lineParity);
        }
      }
      if (options.faults.hangupAfter > 0 && answers >= options.faults.hangupAfter) {
        // Let the last answer be taken: closing a pty master discards what
        // the other side has not read yet.
        ::tcdrain(fd);
        // The bytes reach the slave's queue a moment after the write.
        for (int i = 0; i < 100 && options.ptySlaveFd >= 0; ++i) {
          ::usleep(10000);
          int queued = 0;
          if (::ioctl(options.ptySlaveFd, FIONREAD, &queued) != 0 || queued == 0) break;
        }
        ::close(fd);
        return ServeEnd::HungUp;
      }
    }
  }
  return ServeEnd::Stopped;
}

}  // namespace vx340::sim
