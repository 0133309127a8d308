// Read timing of the serial line on a real pseudo-terminal: how soon a read
// returns once an answer is complete, and how long a silent line holds it.
#include <pty.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/figures.h"
#include "link/crc.h"
#include "link/port.h"
#include "link/posix_serial.h"

namespace {

using Clock = std::chrono::steady_clock;
using vx340::bench::Figure;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An interrupted sleep writes the time left back into `ts`, so the loop sleeps only the remainder.
// The call returns its error number directly instead of setting errno. 1500 ms splits into 1 s and
// 500,000,000 ns.
void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

// Continues after partial writes and interruptions. Any other failure ends it silently; the caller
// notices through the length its read returns.
void WriteAll(int fd, const std::vector<uint8_t>& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Counts the bytes waiting without consuming them. If the ioctl fails, the result stays 0, which
// the caller treats as not yet arrived.
int Pending(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// The monitor's status answer: 18 registers, 41 bytes.
std::vector<uint8_t> StatusAnswer() {
  // Address 1, function 3, then the byte count: 18 registers of 2 bytes make 36. With 3 header and
  // 2 CRC bytes the frame is 41 long.
  std::vector<uint8_t> b{0x01, 0x03, 36};
  for (int i = 0; i < 36; ++i) b.push_back(static_cast<uint8_t>(i));
  const uint16_t crc = vx340::Crc16Modbus(b.data(), static_cast<uint16_t>(b.size()));
  // Modbus RTU sends the CRC low byte first, unlike register values.
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

}  // namespace

int main() {
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "openpty: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string path = name;
  vx340::PortEnvironment env;
  env.devRoot = "/nonexistent";
  env.sysRoot = "/nonexistent";
  env.probeDevices = false;
  // Only this one setting has a value, the pty's path; every other name reads as unset. The path
  // is captured by value, so the function owns its copy.
  env.setting = [path](const std::string& n) -> std::optional<std::string> {
    if (n == "VX340_COM1") return path;
    return std::nullopt;
  };
  vx340::PosixSerialLine line(env);
  // `port` keeps a pointer to `line`, so `line` must outlive it.
  vx340::PortState port{&line, 0};
  const vx340::OpenResult opened = vx340::OpenPort(port, 0, 9600, 0);
  if (!opened.ok) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.reason.c_str());
    return 1;
  }
  const std::vector<uint8_t> answer = StatusAnswer();
  uint8_t buffer[256];

  // 1. The answer arrives while the read waits: from the peer's last byte to
  // the read's return.
  constexpr int kRounds = 60;
  std::vector<double> afterLastByte;
  for (int i = 0; i < kRounds; ++i) {
    // Written by the peer thread and read only after join, which orders the two accesses, so no
    // atomic is needed.
    Clock::time_point lastByte{};
    std::thread peer([&] {
      // The delay gives the main thread time to be waiting inside the read before any byte
      // arrives.
      SleepMs(30);
      WriteAll(master, answer);
      lastByte = Clock::now();
    });
    // The limit of 80 is above the answer's 41 bytes, so the read cannot finish by reaching its
    // limit.
    const size_t n = vx340::ReadResponse(port, buffer, 80);
    // Taken before join, so the thread's shutdown is not counted.
    const auto returned = Clock::now();
    peer.join();
    if (n != answer.size()) {
      std::fprintf(stderr, "round %d: read %zu bytes\n", i, n);
      continue;
    }
    afterLastByte.push_back(Ms(returned - lastByte));
  }

  // 2. The answer is in the tty before the read starts (the windows read one
  // timer period after writing): the whole read.
  std::vector<double> buffered;
  for (int i = 0; i < kRounds; ++i) {
    WriteAll(master, answer);
    // Polls until the whole answer is queued, for at most 1000 sleeps of 1 ms, so lost bytes
    // cannot hang the program. `slave` is the same terminal the port has open, so it shows the
    // same queue.
    for (int wait = 0; Pending(slave) < static_cast<int>(answer.size()) && wait < 1000; ++wait) SleepMs(1);
    const auto start = Clock::now();
    const size_t n = vx340::ReadResponse(port, buffer, 80);
    if (n != answer.size()) {
      std::fprintf(stderr, "buffered round %d: read %zu bytes\n", i, n);
      continue;
    }
    buffered.push_back(Ms(Clock::now() - start));
  }

  // 3. Silence: the total time-out, 8 ms per requested byte + 300 ms.
  auto silent = [&](size_t max) {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      const size_t n = vx340::ReadResponse(port, buffer, max);
      if (n == 0) t.push_back(Ms(Clock::now() - start));
    }
    return t;
  };
  // Two sizes separate the per-byte part from the fixed one: 80 × 8 + 300 = 940 ms and 20 × 8 +
  // 300 = 460 ms, the goals printed below.
  const std::vector<double> silent80 = silent(80);
  const std::vector<double> silent20 = silent(20);
  vx340::ClosePort(port);
  ::close(master);
  ::close(slave);

  using vx340::bench::Median;
  using vx340::bench::Percentile;
  Figure("link: last byte to read return, median of " + std::to_string(afterLastByte.size()), Median(afterLastByte),
         "ms", "<= 12");
  // With all 60 samples the rank is 0.9 × 59 + 0.5 = 53.6, cut to index 53, the 54th smallest.
  Figure("link: last byte to read return, 90th percentile", Percentile(afterLastByte, 0.9), "ms");
  Figure("link: read of a buffered answer, median of " + std::to_string(buffered.size()), Median(buffered), "ms",
         "about 10");
  Figure("link: silent read, max 80, median of " + std::to_string(silent80.size()), Median(silent80), "ms", "940 +/-3%",
         1);
  Figure("link: silent read, max 20, median of " + std::to_string(silent20.size()), Median(silent20), "ms", "460 +/-3%",
         1);
  return 0;
}
