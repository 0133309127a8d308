#include "sim/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "link/posix_serial.h"
#include "module/encodings.h"
#include "module/frame_text.h"
#include "sim/framer.h"
#include "sim/line_format.h"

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

// The hex comes from the one rule of the tools: an unlock write's value
// and CRC show as "**". `hex` is that text.
void TraceHex(const char* tag, size_t n, const std::string& hex, const char* note) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  std::string line;
  char head[48];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d.%06ld %s", local.tm_hour, local.tm_min, local.tm_sec,
                ts.tv_nsec / 1000, tag);
  line = head;
  if (n > 0) line += " " + hex;
  if (note) {
    line += n ? "  (" : " (";
    line += note;
    line += ")";
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

void Trace(const char* tag, const uint8_t* bytes, size_t n, const char* note = nullptr) {
  TraceHex(tag, n, FrameHex(bytes, n), note);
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

// The silence the line faults put before byte `i` of an answer of `size`
// bytes: the gap in its middle, a pause between pieces.
uint64_t PauseBeforeNs(const LineFaults& f, size_t i, size_t size) {
  if (i == 0 || i >= size) return 0;
  uint64_t ms = 0;
  if (f.gapMs != 0 && i == size / 2) ms += f.gapMs;
  if (f.piecesMs != 0 && i % kPieceBytes == 0) ms += f.piecesMs;
  return ms * 1000000ull;
}

uint64_t PausesNs(const LineFaults& f, size_t size) {
  uint64_t ns = 0;
  for (size_t i = 1; i < size; ++i) ns += PauseBeforeNs(f, i, size);
  return ns;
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

// The listen-only endpoints. A tap whose other end nobody holds gets
// nothing, so a listener who opens it later starts with the line as it is
// then, not with a backlog.
class Taps {
 public:
  explicit Taps(const std::vector<Tap>& taps) {
    for (const Tap& t : taps) taps_.push_back(State{t, false});
  }

  // A copy of bytes on the line. A listener that does not keep up loses
  // bytes; the line never waits for it.
  void Copy(const uint8_t* bytes, size_t n) {
    for (State& s : taps_) {
      if (!Listening(s)) continue;
      size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(s.tap.masterFd, bytes + done, n - done);
        if (w > 0) {
          done += static_cast<size_t>(w);
        } else if (!(w < 0 && errno == EINTR)) {
          break;
        }
      }
    }
  }

  // Listened-to taps, for the wait: what a listener writes is read and
  // dropped, and its leaving is noticed.
  void AddTo(std::vector<pollfd>& fds) {
    for (State& s : taps_) {
      if (s.listening) fds.push_back(pollfd{s.tap.masterFd, POLLIN, 0});
    }
  }

  void Handle(const pollfd& p) {
    for (State& s : taps_) {
      if (s.tap.masterFd != p.fd) continue;
      if (p.revents & (POLLHUP | POLLERR)) {
        Gone(s);
      } else if (p.revents & POLLIN) {
        uint8_t sink[512];
        while (::read(p.fd, sink, sizeof sink) > 0) {
        }
      }
    }
  }

 private:
  struct State {
    Tap tap;
    bool listening;
  };

  // A pty master shows a hang-up while no one has its slave open.
  bool Listening(State& s) {
    pollfd p{s.tap.masterFd, 0, 0};
    ::poll(&p, 1, 0);
    if (p.revents & POLLHUP) {
      Gone(s);
    } else {
      s.listening = true;
    }
    return s.listening;
  }

  // Bytes the last listener left unread would greet the next one: drop them.
  void Gone(State& s) {
    if (!s.listening) return;
    s.listening = false;
    const int fd = ::open(s.tap.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ::tcflush(fd, TCIFLUSH);
    ::close(fd);
  }

  std::vector<State> taps_;
};

}  // namespace

ServeEnd Serve(int fd, Bus& bus, const ServeOptions& options, const std::atomic<bool>& stop) {
  // Signals that stop us are blocked by the caller and let through only
  // while waiting, so a stop is never missed between check and wait.
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, nullptr, &waitMask);
  ::sigdelset(&waitMask, SIGINT);
  ::sigdelset(&waitMask, SIGTERM);

  // One time base for every call: the bus keeps its times between them (a
  // server serves one connection after another).
  static const uint64_t startNs = MonotonicNs();
  const auto now = [&] { return MonotonicNs() - startNs; };
  Taps taps(options.taps);
  long answers = 0;
  LineFormat line{bus.receiverFormat(0), false};
  uint8_t chunk[512];
  std::vector<uint8_t> echoed;  // the last bytes echoed, for the trace

  // With one module the trace reads as it always has; on a bus each line
  // names the module by its address, and a module shows only what concerns
  // it: requests for it, broadcasts, and noise.
  const bool several = bus.size() > 1;
  const auto tag = [several](const char* what, unsigned address) {
    return several ? std::string(what) + "[" + std::to_string(address) + "]" : std::string(what);
  };
  // The hook refers to this call's locals.
  struct HookReset {
    Bus& bus;
    ~HookReset() { bus.SetHeardHook({}); }
  } hookReset{bus};
  if (options.trace) {
    bus.SetHeardHook([&, several](const Bus::Heard& h) {
      if (several && !h.addressed && !h.noise) return;
      const char* note = h.noise      ? "noise: character errors, dropped"
                         : h.answered ? nullptr
                         : FaultNote(h.fault) ? FaultNote(h.fault)
                                              : "no answer";
      const std::string hex = h.noise ? StreamHex(h.bytes.data(), h.bytes.size()) : FrameHex(h.bytes.data(), h.bytes.size());
      TraceHex(tag("RX", h.address).c_str(), h.bytes.size(), hex, note);
    });
  }
  // A served device runs at the settings we gave it, and follows the last
  // module that took new ones, as a technician's tool would after changing
  // them. A pty runs at what its other end set.
  const auto followSettings = [&] {
    const auto changed = bus.TakeNewSettings();
    if (changed && options.realDevice) {
      ::tcdrain(fd);
      ApplyLineSettings(fd, changed->baud, changed->parityIndex, changed->stopBits);
      line = LineFormat{*changed, false};
    }
  };

  if (options.faults.hangupAfter == 0) {
    ::close(fd);
    return ServeEnd::HungUp;
  }
  std::vector<pollfd> fds;
  while (!stop.load()) {
    // 1. Wait for bytes, an answer's turn, or the silence that ends a frame.
    timespec timeout{};
    const timespec* timeoutPtr = nullptr;
    if (const auto wakeNs = bus.NextWakeNs()) {
      const uint64_t t = now();
      const uint64_t wait = *wakeNs > t ? *wakeNs - t : 0;
      timeout = timespec{static_cast<time_t>(wait / 1000000000ull), static_cast<long>(wait % 1000000000ull)};
      timeoutPtr = &timeout;
    }
    fds.assign(1, pollfd{fd, POLLIN, 0});
    taps.AddTo(fds);
    const int ready = ::ppoll(fds.data(), fds.size(), timeoutPtr, &waitMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ServeEnd::LineFailed;
    }
    // 2. Take what arrived: the taps get it first, as it was on the wire.
    const pollfd& p = fds[0];
    if (ready > 0 && (p.revents & POLLIN)) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got > 0) {
        // The settings the master's end of the line has now.
        if (!options.realDevice) line = ReadPtyLineFormat(fd).value_or(line);
        // An adapter that hears itself: the master gets its bytes back at
        // once. They are on the wire once, so the taps get them once.
        if (options.faults.echo) {
          if (options.trace) {
            const size_t n = static_cast<size_t>(got);
            TraceHex("ECHO", n, StreamHex(chunk, n, echoed.data(), echoed.size()), nullptr);
            // A write cut into pieces is still seen whole.
            echoed.insert(echoed.end(), chunk, chunk + n);
            if (echoed.size() > 7) echoed.erase(echoed.begin(), echoed.end() - 7);
          }
          if (!WriteAll(fd, chunk, static_cast<size_t>(got))) return ServeEnd::LineFailed;
        }
        taps.Copy(chunk, static_cast<size_t>(got));
        bus.Hear(chunk, static_cast<size_t>(got), line, now());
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
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents) taps.Handle(fds[i]);
    }
    bus.Poll(now());
    followSettings();

    // 3. Send the answers whose turn it is, one after the other. The taps get
    // each byte just before the master does: a listener that opens once the
    // master has its answer must not get that answer.
    while (const auto answer = bus.TakeDue(now())) {
      const std::vector<uint8_t>& bytes = answer->bytes;
      if (options.trace) {
        Trace(tag("TX", answer->address).c_str(), bytes.data(), bytes.size(), FaultNote(answer->fault));
      }
      const uint64_t charNs = CharTimeNs(answer->format.baud, answer->format.parityIndex, answer->format.stopBits);
      const LineFaults& f = options.faults;
      const uint64_t startedNs = now();
      bool ok = true;
      if (options.pace) {
        uint64_t at = MonotonicNs();
        for (size_t i = 0; i < bytes.size() && ok; ++i) {
          at += PauseBeforeNs(f, i, bytes.size());
          SleepUntil(at);
          taps.Copy(&bytes[i], 1);
          ok = WriteAll(fd, &bytes[i], 1);
          // Late bytes catch up, but never ahead of the first one's pace.
          if (i == 0) at = MonotonicNs();
          at += charNs;
        }
      } else {
        // Each stretch up to a pause in one write, then the pause.
        for (size_t from = 0; from < bytes.size() && ok;) {
          size_t to = from + 1;
          while (to < bytes.size() && PauseBeforeNs(f, to, bytes.size()) == 0) ++to;
          taps.Copy(bytes.data() + from, to - from);
          ok = WriteAll(fd, bytes.data() + from, to - from);
          if (ok && to < bytes.size()) SleepUntil(MonotonicNs() + PauseBeforeNs(f, to, bytes.size()));
          from = to;
        }
      }
      if (!ok) return ServeEnd::LineFailed;
      // The line is taken until the last character has left the wire.
      uint64_t endNs = now();
      if (!options.instant) {
        const uint64_t wireNs = bytes.size() * charNs + PausesNs(f, bytes.size());
        endNs = std::max(endNs, startedNs + wireNs);
      }
      bus.Transmitted(*answer, endNs);
      bus.Poll(now());
      followSettings();
      ++answers;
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
