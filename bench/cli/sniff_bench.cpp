// Throughput of the bus listener on a saturated 115200-baud line: back-to-back
// request/answer pairs (status reads, writes, rule reads, exceptions) with
// only the 1.75 ms silence between frames.
//  1. The core (BusListener) fed the recorded stream with the line's own
//     timing, handed over as a USB adapter does (every 1 ms), and as a reader
//     that fell behind gets it (4 KB reads, no time between them).
//  2. vx340ctl sniff on a pseudo-terminal, the stream written at the line's
//     pace for a few seconds, then as fast as the pty takes it.
// Frames processed per second against the line's rate, and frames lost.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/figures.h"
#include "link/bus_listener.h"
#include "link/crc.h"
#include "link/frame.h"

namespace {

using vx340::bench::Figure;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBaud = 115200;

Bytes WithCrc(Bytes b) {
  const uint16_t crc = vx340::Crc16Modbus(b.data(), static_cast<uint16_t>(b.size()));
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

Bytes Read(uint8_t address, unsigned start, unsigned count) {
  vx340::RequestFrame f;
  vx340::BuildReadRequest(f, address, start, count);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

Bytes Write(uint8_t address, unsigned reg, unsigned value) {
  vx340::RequestFrame f;
  vx340::BuildWriteRequest(f, address, reg, value);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

Bytes ReadAnswer(uint8_t address, unsigned count, unsigned seed) {
  Bytes b{address, 3, static_cast<uint8_t>(2 * count)};
  for (unsigned i = 0; i < count; ++i) {
    const unsigned v = (seed * 2654435761u + i * 40503u) & 0xFFFF;
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  return WithCrc(b);
}

// The line: bytes with the time each one's last bit arrived.
struct Line {
  Bytes bytes;
  std::vector<uint64_t> at;
  size_t frames = 0;
  uint64_t endUs = 0;
};

// `pairs` request/answer pairs from a master polling addresses 1 to 4,
// `gapUs` of silence before every frame.
Line Saturated(size_t pairs, uint64_t gapUs) {
  const uint32_t charUs = vx340::CharacterTimeUs(kBaud, 0);
  Line line;
  uint64_t now = 0;
  const auto put = [&](const Bytes& frame) {
    now += gapUs;
    for (uint8_t b : frame) {
      now += charUs;
      line.bytes.push_back(b);
      line.at.push_back(now);
    }
    ++line.frames;
  };
  for (size_t i = 0; i < pairs; ++i) {
    const auto address = static_cast<uint8_t>(1 + i % 4);
    switch (i % 4) {
      case 0: put(Read(address, 31, 18)), put(ReadAnswer(address, 18, static_cast<unsigned>(i))); break;
      case 1: put(Write(address, 29 + i % 2, 1u << (i % 4))), put(Write(address, 29 + i % 2, 1u << (i % 4))); break;
      case 2: put(Read(address, 82, 24)), put(ReadAnswer(address, 24, static_cast<unsigned>(i))); break;
      case 3: put(Read(address, 300, 1)), put(WithCrc({address, 0x83, 2})); break;
    }
  }
  line.endUs = now;
  return line;
}

struct Reads {
  std::vector<std::pair<uint64_t, Bytes>> reads;
};

// What a USB adapter hands over: everything that arrived, every `periodUs`.
Reads Bursts(const Line& line, uint64_t periodUs) {
  Reads r;
  for (size_t i = 0; i < line.bytes.size(); ++i) {
    const uint64_t due = (line.at[i] / periodUs + 1) * periodUs;
    if (r.reads.empty() || r.reads.back().first != due) r.reads.push_back({due, {}});
    r.reads.back().second.push_back(line.bytes[i]);
  }
  return r;
}

// A reader that fell behind: full 4 KB reads, all at the same moment.
Reads Behind(const Line& line) {
  Reads r;
  for (size_t i = 0; i < line.bytes.size(); i += 4096) {
    r.reads.push_back({line.endUs, Bytes(line.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                         line.bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(line.bytes.size(), i + 4096)))});
  }
  return r;
}

struct CoreRun {
  double framesPerSecond = 0;
  size_t found = 0;
  size_t junk = 0;  // noise, broken frames, time-outs, unpaired answers
};

CoreRun RunCore(const Line& line, const Reads& reads) {
  vx340::BusListenerConfig config;
  config.baud = kBaud;
  vx340::BusListener listener(config);
  CoreRun run;
  const auto count = [&] {
    for (const vx340::BusRecord& r : listener.TakeRecords()) {
      if (r.kind == vx340::BusRecord::Kind::Request) ++run.found;
      else if (r.kind == vx340::BusRecord::Kind::Answer && r.outcome != vx340::LinkOutcome::BadCrc) ++run.found;
      else ++run.junk;
    }
  };
  const auto start = Clock::now();
  for (const auto& [at, bytes] : reads.reads) {
    listener.Feed(bytes.data(), bytes.size(), at);
    listener.Tick(at);
    count();
  }
  listener.Finish(line.endUs + 1000);
  count();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.framesPerSecond = static_cast<double>(run.found) / seconds;
  return run;
}

// What vx340ctl prints, read from its pipe as it comes: frame lines
// (requests and answers that came) and the summary.
class Printout {
 public:
  explicit Printout(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Printout() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the pipe's end (after the program has stopped).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  size_t frames() const { return frames_; }
  Clock::time_point lastFrameAt() const { return Clock::time_point(Clock::duration(lastFrameAt_.load())); }
  const std::string& summary() const { return summary_; }

 private:
  void Run() {
    std::string partial;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      partial.append(buffer, static_cast<size_t>(n));
      size_t from = 0;
      for (size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string_view line(partial.data() + from, nl - from);
        if (line.rfind("{\"summary\"", 0) == 0) {
          summary_ = std::string(line);
        } else if (line.find("\"direction\":\"request\"") != std::string_view::npos ||
                   (line.find("\"direction\":\"answer\"") != std::string_view::npos &&
                    line.find("\"outcome\":\"time-out\"") == std::string_view::npos &&
                    line.find("\"outcome\":\"bad CRC\"") == std::string_view::npos)) {
          ++frames_;
          lastFrameAt_ = Clock::now().time_since_epoch().count();
        }
      }
      partial.erase(0, from);
    }
    ::close(fd_);
  }

  int fd_;
  std::atomic<size_t> frames_{0};
  std::atomic<Clock::rep> lastFrameAt_{0};
  std::string summary_;
  std::thread thread_;
};

// CPU seconds a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool HeldBy(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

struct CommandRun {
  size_t written = 0;
  size_t printed = 0;
  bool summary = false;
  double seconds = 0;   // first byte written to the last frame printed
  double cpuShare = 0;  // of one core, while it ran
};

// vx340ctl sniff on a pty. `paced`: the bytes go in at the line's pace, as
// an adapter delivers them every millisecond; otherwise as fast as the pty
// takes them.
CommandRun RunCommand(const Line& line, bool paced) {
  CommandRun run;
  int master = -1, slave = -1;
  char name[128] = {};
  termios raw{};
  ::cfmakeraw(&raw);
  int out[2];
  if (::openpty(&master, &slave, name, &raw, nullptr) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(VX340CTL_PATH, VX340CTL_PATH, "--baud", "115200", "--json", "sniff", "--port", name,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  Printout printout(out[0]);
  for (int i = 0; i < 2000 && !HeldBy(pid, name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double cpuBefore = CpuSeconds(pid);
  const auto start = Clock::now();
  size_t at = 0;
  while (at < line.bytes.size()) {
    size_t end = line.bytes.size();
    if (paced) {
      const auto elapsedUs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      end = static_cast<size_t>(std::upper_bound(line.at.begin(), line.at.end(), elapsedUs) - line.at.begin());
    }
    if (end > at) {
      const ssize_t n = ::write(master, line.bytes.data() + at, end - at);
      if (n > 0) at += static_cast<size_t>(n);
    }
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.written = line.frames;
  // Until every frame is printed, or none has come for 3 s.
  for (size_t last = 0; printout.frames() < line.frames;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (printout.frames() == last && Clock::now() - printout.lastFrameAt() > std::chrono::seconds(3)) break;
    last = printout.frames();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpuShare = (CpuSeconds(pid) - cpuBefore) / wall;
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  printout.Join();
  run.printed = printout.frames();
  run.summary = !printout.summary().empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.seconds = std::chrono::duration<double>(printout.lastFrameAt() - start).count();
  std::fprintf(stderr, "%s\n", printout.summary().c_str());
  ::close(master);
  ::close(slave);
  return run;
}

}  // namespace

int main() {
  const uint64_t silenceUs = vx340::FrameSilenceUs(kBaud, 0);
  // The line's own rate: frames per second with the minimum silence.
  const Line line = Saturated(100000, silenceUs);
  const double lineRate = static_cast<double>(line.frames) / (static_cast<double>(line.endUs) / 1e6);
  Figure("sniff: saturated 115200 baud line, frames/s", lineRate, "frames/s", "-", 0);

  const CoreRun usb = RunCore(line, Bursts(line, 1000));
  Figure("sniff core, 1 ms bursts: frames/s", usb.framesPerSecond, "frames/s", ">= line rate", 0);
  Figure("sniff core, 1 ms bursts: times the line rate", usb.framesPerSecond / lineRate, "x", ">= 1");
  Figure("sniff core, 1 ms bursts: frames lost", static_cast<double>(line.frames - usb.found), "frames", "0", 0);
  Figure("sniff core, 1 ms bursts: noise or broken reported", static_cast<double>(usb.junk), "records", "0", 0);

  // No silence at all between frames, read 4 KB at a time: only lengths
  // and CRCs can cut it.
  const Line packed = Saturated(100000, 0);
  const CoreRun behind = RunCore(packed, Behind(packed));
  Figure("sniff core, no gaps, 4 KB reads: frames/s", behind.framesPerSecond, "frames/s", ">= line rate", 0);
  Figure("sniff core, no gaps, 4 KB reads: frames lost", static_cast<double>(packed.frames - behind.found), "frames",
         "0", 0);

  // Nothing but noise, as from a wrong baud rate: the cutter tries every
  // byte as a frame's start and must still keep up.
  {
    Line noise;
    const uint32_t charUs = vx340::CharacterTimeUs(kBaud, 0);
    uint32_t state = 340;
    for (size_t i = 0; i < 1000000; ++i) {
      state = state * 1664525u + 1013904223u;
      noise.bytes.push_back(static_cast<uint8_t>(state >> 24));
      noise.at.push_back((i + 1) * charUs);
    }
    noise.endUs = noise.at.back();
    vx340::BusListenerConfig config;
    config.baud = kBaud;
    vx340::BusListener listener(config);
    const Reads reads = Bursts(noise, 1000);
    const auto start = Clock::now();
    for (const auto& [at, bytes] : reads.reads) {
      listener.Feed(bytes.data(), bytes.size(), at);
      listener.Tick(at);
      listener.TakeRecords();
    }
    listener.Finish(noise.endUs + 1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double lineBytes = 1e6 / charUs;
    Figure("sniff core, random noise: times the line's byte rate", static_cast<double>(noise.bytes.size()) / seconds / lineBytes,
           "x", ">= 1");
  }

  // The program: 4 s of the line at its pace.
  const Line live = Saturated(static_cast<size_t>(4.0 * lineRate / 2), silenceUs);
  const CommandRun paced = RunCommand(live, true);
  Figure("vx340ctl sniff, paced 115200 line: frames lost",
         static_cast<double>(paced.written - std::min(paced.written, paced.printed)), "frames", "0", 0);
  Figure("vx340ctl sniff, paced 115200 line: CPU of one core", 100.0 * paced.cpuShare, "%", "-", 1);
  Figure("vx340ctl sniff, paced: summary and exit 0 on Ctrl-C", paced.summary ? 1 : 0, "yes", "1", 0);

  // As fast as the pty takes it.
  const Line flood = Saturated(100000, silenceUs);
  const CommandRun fast = RunCommand(flood, false);
  const double fastRate = fast.seconds > 0 ? static_cast<double>(fast.printed) / fast.seconds : 0;
  Figure("vx340ctl sniff, flood: frames/s", fastRate, "frames/s", ">= line rate", 0);
  Figure("vx340ctl sniff, flood: times the line rate", fastRate / lineRate, "x", ">= 1");
  Figure("vx340ctl sniff, flood: frames lost",
         static_cast<double>(fast.written - std::min(fast.written, fast.printed)), "frames", "0", 0);
  return 0;
}
