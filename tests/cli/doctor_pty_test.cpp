// doctor's own read loop on a real pseudo-terminal, in process, against a
// module on the pty's other end that behaves like the adapters it is meant
// to catch: one that echoes the request, one whose answers come in pieces.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "../link/case_name.h"
#include "cli/commands.h"
#include "link/posix_serial.h"
#include "pseudo_terminal.h"
#include "sim/device.h"

namespace vx340::cli {
namespace {

struct Behaviour {
  std::string what;
  bool echo = false;        // the request's bytes come back first, as it is sent
  size_t pieceBytes = 0;    // answers in pieces of this many bytes; 0: whole
  int gapMs = 0;            // between pieces
  int turnaroundMs = 5;
  std::vector<std::string> ids;
  int exitCode = 0;
};

void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.what; }

// The module and its adapter on the pty's master end.
class ScriptedModule {
 public:
  ScriptedModule(int fd, const Behaviour& b) : fd_(fd), b_(b), thread_([this] { Run(); }) {}
  ~ScriptedModule() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Write(const uint8_t* bytes, size_t n) {
    if (::write(fd_, bytes, n) != static_cast<ssize_t>(n)) ADD_FAILURE() << "write to the pty failed";
  }
  void Run() {
    sim::Device device;
    std::vector<uint8_t> pending;
    uint64_t nowMs = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      if (b_.echo) Write(buffer, static_cast<size_t>(n));
      pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= 8) {
        nowMs += 100;
        const std::vector<uint8_t> answer = device.Handle(pending.data(), 8, nowMs);
        pending.erase(pending.begin(), pending.begin() + 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(b_.turnaroundMs));
        const size_t step = b_.pieceBytes ? b_.pieceBytes : answer.size();
        for (size_t at = 0; at < answer.size(); at += step) {
          if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b_.gapMs));
          Write(answer.data() + at, std::min(step, answer.size() - at));
        }
      }
    }
  }

  int fd_;
  Behaviour b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DoctorOnPty : public ::testing::TestWithParam<Behaviour> {};

TEST_P(DoctorOnPty, NamesWhatTheAdapterDoes) {
  const Behaviour& b = GetParam();
  testing::Pty pty;
  ASSERT_FALSE(pty.path.empty());
  ScriptedModule module(pty.master, b);
  PosixSerialLine line;
  std::ostringstream out, err;
  RunContext ctx;
  ctx.line = &line;
  ctx.useDevice = [&line](const std::string& device) { line.SetDeviceOverride(device); };
  ctx.out = &out;
  ctx.err = &err;
  EXPECT_EQ(Main({"--port", pty.path, "--json", "doctor"}, ctx), b.exitCode) << out.str() << err.str();
  const nlohmann::json j = nlohmann::json::parse(out.str(), nullptr, false);
  ASSERT_TRUE(j.is_object()) << out.str();
  std::vector<std::string> ids;
  for (const auto& f : j["findings"]) ids.push_back(f["id"]);
  EXPECT_EQ(ids, b.ids) << out.str();
  EXPECT_EQ(j["answered"], 6) << out.str();
  for (const auto& f : j["findings"]) {
    if (f["id"] == "pieces") {
      EXPECT_GE(f["figures"]["largest_gap_ms"].get<double>(), b.gapMs - 1) << f;
      EXPECT_EQ(f["figures"]["most_pieces"], 3) << f;  // 37 and 41 bytes in 16-byte pieces
    }
    if (f["id"] == "echo") {
      EXPECT_EQ(f["figures"]["probes_with_echo"], 6) << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Adapters, DoctorOnPty,
                         ::testing::Values(Behaviour{"clean", false, 0, 0, 5, {}, 0},
                                           Behaviour{"echo", true, 0, 0, 5, {"echo"}, 4},
                                           Behaviour{"pieces 30 ms apart", false, 16, 30, 5, {"pieces"}, 4},
                                           Behaviour{"echo and pieces", true, 16, 30, 5, {"echo", "pieces"}, 4},
                                           // The echo's silence must not end the wait for the answer.
                                           Behaviour{"echo and a slow module", true, 0, 0, 250,
                                                     {"echo", "slow-turnaround"}, 4}),
                         vx340::test::CaseName());

}  // namespace
}  // namespace vx340::cli
