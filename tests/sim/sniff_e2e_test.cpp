// End to end: a master polls two modules on the simulated bus while
// `vx340ctl sniff` listens on a tap of the same line.
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "link/engine.h"
#include "link/port.h"
#include "link/posix_serial.h"
#include "link/transaction.h"
#include "module/registers.h"
#include "sim_launcher.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::ReadRequest;
using test::WriteRequest;
using vx340::testing::ChildProcess;
using vx340::testing::SimLauncher;
using vx340::testing::TempPath;

// Whether process `pid` holds `device` open (the listener is in place).
bool HoldsOpen(pid_t pid, const std::string& device) {
  // The error_code keeps a failed opening from throwing: a process already gone gives an empty
  // range, and the answer is false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == device) return true;
  }
  return false;
}

// What one request asked for, kept in sending order so that entry i can be held against the i-th
// request and answer sniff reports.
struct Expected {
  unsigned address;
  unsigned function;
  unsigned reg;
};

TEST(SniffOnATap, ReportsEveryRequestAndAnswerOfTwoModules) {
  const std::string tap = TempPath("sniff-tap");
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--module", "address=2", "--tap", tap, "--countdown", "600"})) << sim.err();
  char tapDevice[PATH_MAX] = {};
  // The tap is a symlink, while /proc shows the device behind it, so the link is resolved before
  // HoldsOpen compares names.
  ASSERT_GT(::readlink(tap.c_str(), tapDevice, sizeof tapDevice - 1), 0);

  ChildProcess sniff;
  ASSERT_TRUE(sniff.Start({VX340CTL_PATH, "sniff", "--port", tap, "--json", "--duration", "4"}));
  const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Nothing may be sent before sniff has the tap open, or the first frames would be missing from
  // its report. The wait also ends when sniff exits or after 3 s, and the assertion below tells
  // these from success.
  while (!HoldsOpen(sniff.pid(), tapDevice) && std::chrono::steady_clock::now() < ready && !sniff.Ended()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(HoldsOpen(sniff.pid(), tapDevice)) << sniff.err();

  PosixSerialLine line;
  line.SetDeviceOverride(sim.pty());
  PortState port;
  port.line = &line;
  LinkEngine engine(port);
  ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  std::vector<Expected> polled;
  const auto transact = [&](const Bytes& request, size_t answerBytes) {
    const TransactionResult r = engine.Transact(request, ClientPolicy(9600, 0, answerBytes), 256);
    EXPECT_EQ(r.outcome, LinkOutcome::Answered) << OutcomeName(r.outcome);
    // The register is the big-endian pair in bytes 2 and 3: 0x01 0x02 gives 258.
    polled.push_back(Expected{request[0], request[1], static_cast<unsigned>(request[2] << 8 | request[3])});
  };
  for (int round = 0; round < 5; ++round) {
    // Answer sizes follow from the frame: 3 leading bytes, 2 per register and 2 of CRC, so 18
    // registers make 41 and 2 make 9. A write is answered with 8 bytes.
    transact(ReadRequest(1, reg::kRelayState, 18), 41);
    transact(ReadRequest(2, reg::kCommWord, 2), 9);
    // Even rounds write to module 2 and odd ones to module 1, so both see reads and writes; five
    // rounds make 15 requests.
    transact(WriteRequest(2 - round % 2, reg::kRuleBase + 1, static_cast<unsigned>(16000 + round)), 8);
  }

  ASSERT_TRUE(sniff.Wait(10000)) << "sniff did not end";
  EXPECT_EQ(sniff.exitCode(), 0) << sniff.err();
  EXPECT_EQ(sim.Stop(), 0);

  std::vector<nlohmann::json> requests;
  std::vector<nlohmann::json> answers;
  nlohmann::json summary;
  std::istringstream out(sniff.out());
  for (std::string text; std::getline(out, text);) {
    // With exceptions off, a bad line comes back as discarded and fails the test with its text
    // shown.
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << text;
    if (record.contains("summary")) {
      summary = record["summary"];
    } else if (record.value("direction", "") == "request") {
      requests.push_back(record);
    } else if (record.value("direction", "") == "answer") {
      answers.push_back(record);
    }
  }
  // The sizes are asserted first because the loop below indexes all three lists with the same i.
  ASSERT_EQ(requests.size(), polled.size()) << sniff.out();
  ASSERT_EQ(answers.size(), polled.size()) << sniff.out();
  for (size_t i = 0; i < polled.size(); ++i) {
    const Expected& e = polled[i];
    EXPECT_EQ(requests[i].value("address", 0u), e.address) << i;
    EXPECT_EQ(requests[i].value("function", 0u), e.function) << i;
    EXPECT_EQ(requests[i].value("register", 0u), e.reg) << i;
    EXPECT_EQ(answers[i].value("address", 0u), e.address) << i;
    EXPECT_EQ(answers[i].value("register", 0u), e.reg) << i;
    EXPECT_EQ(answers[i].value("outcome", ""), "answered") << i << ": " << answers[i].dump();
  }
  ASSERT_TRUE(summary.is_object()) << sniff.out();
  // The default of -1 makes a missing counter fail as well as a nonzero one.
  EXPECT_EQ(summary.value("crc_errors", -1), 0);
  EXPECT_EQ(summary.value("noise_bytes", -1), 0);
}

}  // namespace
}  // namespace vx340::sim
