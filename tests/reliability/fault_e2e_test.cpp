// Faults of a noisy line, end to end: vx340-sim on a real pseudo-terminal
// injects each fault, the monitor window's poll cycle samples it through the
// tty layer, and vx340ctl runs against it. Counters must say exactly what
// happened on the line, rejected answers must leave no trace, every step
// must end inside its time-out and a dead line must not cost CPU.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "link/serial_line.h"
#include "sim_program.h"
#include "window_on_pty.h"

namespace vx340::testing {
namespace {

// No step waits for the line: the event loop does, between the ticks. The
// bound is room for a loaded machine and the sanitizers.
constexpr long kStepMs = 100;
// The window's timer period: what each tick's CPU is measured against.
constexpr long kTickPeriodMs = 300;

enum class EndValues { Numbers, Blank, Untouched };

struct FaultCase {
  const char* name;
  std::vector<std::string> faults;  // vx340-sim --fault arguments
  int receiveSteps;                 // ticks 1, 3, 5, ...: the answers read
  uint32_t timeouts;                // counters after the last receive step
  uint32_t received;
  EndValues values;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

// Requests are numbered from 1 (the one Start sends); the simulator counts
// them (and its answers) the same way, so "every Nth" is exact here.
const FaultCase kFaultCases[] = {
    // Header, rules, status, status, status.
    {"none", {}, 5, 0, 5, EndValues::Numbers},
    // Nothing ever comes back: each read waits out its time-out.
    {"silent", {"silent"}, 3, 3, 0, EndValues::Blank},
    // Requests 4 and 8 are lost: a time-out each, the cycle restarts from the
    // header and the values come back with the next status answer (11).
    {"drop4", {"drop:4"}, 11, 2, 9, EndValues::Numbers},
    // Answers 3 and 6 are bad: not counted, no time-out, the values marked
    // not current and the same read again.
    {"badcrc3", {"badcrc:3"}, 7, 0, 5, EndValues::Numbers},
    {"wrong_address3", {"wrong-address:3"}, 7, 0, 5, EndValues::Numbers},
    {"garbage3", {"garbage:3"}, 7, 0, 5, EndValues::Numbers},
    // Every request refused: nothing counted as received, nothing shown.
    {"exception2", {"exception:2"}, 3, 0, 0, EndValues::Untouched},
    {"exception1", {"exception:1"}, 3, 0, 0, EndValues::Untouched},
    // 40 ms of silence inside every answer, or answers in 16-byte pieces
    // 30 ms apart (a USB adapter's latency timer, a device server): each
    // answer is taken whole, as if it had come at once.
    {"gap40", {"gap:40"}, 5, 0, 5, EndValues::Numbers},
    {"pieces30", {"pieces:30"}, 5, 0, 5, EndValues::Numbers},
    // Answers 3 s late: both reads give up first.
    {"turnaround3000", {"turnaround:3000"}, 2, 2, 0, EndValues::Blank},
};

class WindowUnderFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WindowUnderFault, CountersSayWhatHappenedOnTheLine) {
  const FaultCase& c = GetParam();
  const std::string link = TempPath(std::string("com1-") + c.name);
  std::vector<std::string> args;
  for (const auto& f : c.faults) {
    args.push_back("--fault");
    args.push_back(f);
  }
  SimProgram sim(link, args);
  ASSERT_TRUE(sim.started()) << sim.Errors();

  WindowOnPty w(link);
  const std::vector<std::string> before = w.Values();
  w.PressStart();
  ASSERT_EQ(w.shared.port.isOpen, 1);

  for (int step = 1; step <= c.receiveSteps; ++step) {
    const TrafficCounters was = w.shared.counters;
    const std::vector<std::string> valuesWere = w.Values();
    const PollPhase phaseWas = w.dlg.phase();
    const TickCost cost = w.Tick();  // receive step
    SCOPED_TRACE("receive step " + std::to_string(step));
    EXPECT_LE(cost.wallMs, kStepMs);
    const TrafficCounters& now = w.shared.counters;
    const uint32_t newTimeouts = now.timeouts - was.timeouts;
    const uint32_t newReceived = now.received - was.received;
    EXPECT_LE(newTimeouts + newReceived, 1u);
    if (newTimeouts == 1) {
      EXPECT_TRUE(w.AllBlank());
      EXPECT_EQ(w.dlg.phase(), PollPhase::ReadHeader);
    }
    if (newTimeouts == 0 && newReceived == 0) {
      // Rejected: not counted, the same request again; a status read
      // leaves no old value looking fresh.
      if (phaseWas == PollPhase::ReadStatus) {
        EXPECT_TRUE(w.AllBlank()) << ::testing::PrintToString(w.Values());
      } else {
        EXPECT_EQ(w.Values(), valuesWere);
      }
      EXPECT_EQ(w.dlg.phase(), phaseWas);
    }
    if (step < c.receiveSteps) {
      const uint32_t sentBefore = w.shared.counters.sent;
      const TickCost send = w.Tick();  // send step
      EXPECT_LE(send.wallMs, kStepMs);
      // After a time-out the next request waits until the answer it owes
      // has had one more wait to come (once per silence), so it cannot
      // land inside the next request's wait.
      for (int i = 0; i < 40 && w.shared.counters.sent == sentBefore; ++i) {
        w.RunFor(100);
        w.Tick();
      }
      EXPECT_EQ(w.shared.counters.sent, sentBefore + 1);
    }
  }

  EXPECT_EQ(w.shared.counters.sent, static_cast<uint32_t>(c.receiveSteps));
  EXPECT_EQ(w.shared.counters.timeouts, c.timeouts);
  EXPECT_EQ(w.shared.counters.received, c.received);
  switch (c.values) {
    case EndValues::Numbers: EXPECT_TRUE(w.AllNumbers()) << ::testing::PrintToString(w.Values()); break;
    case EndValues::Blank: EXPECT_TRUE(w.AllBlank()) << ::testing::PrintToString(w.Values()); break;
    case EndValues::Untouched: EXPECT_EQ(w.Values(), before); break;
  }
  // At the window's real pace (one tick per 300 ms) the poll cycle would
  // have used this share of one core.
  const long pacedUs = kTickPeriodMs * 1000L * w.ticks;
  EXPECT_LT(w.total.cpuUs, pacedUs / 20) << "CPU " << w.total.cpuUs << " us over " << w.ticks << " ticks";
}

INSTANTIATE_TEST_SUITE_P(Faults, WindowUnderFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After the simulator hangs up the window says the port is gone, counts no
// time-outs, sends nothing and costs no CPU; once a simulator is back on the
// same binding it reopens the port by itself and samples again.
// A module that answers 1250 ms after each request, at the window's own
// pace: each answer would land 50 ms into the next request's wait and pass
// for its answer (header blocks read as the relay rules). Heard out before
// the next request, each is set aside, and the link line names the module
// as slower than the wait.
TEST(WindowLateModule, AnswersAfterTheWaitAreNeverTakenForTheNextRequest) {
  const std::string link = TempPath("com1-late");
  SimProgram sim(link, {"--fault", "turnaround:1250"});
  ASSERT_TRUE(sim.started()) << sim.Errors();
  WindowOnPty w(link);
  const std::string reserved = w.dlg.description(1);
  w.PressStart();
  ASSERT_EQ(w.shared.port.isOpen, 1);
  for (int tick = 0; tick < 30; ++tick) {  // 9 s at 300 ms
    w.RunFor(CRovanDlg::kPollPeriodMs);
    w.dlg.Timer(CRovanDlg::kPollTimer);
    for (int k = 1; k <= 4; ++k) ASSERT_EQ(w.dlg.description(k), reserved) << "a late answer was read as relay " << k << "'s rule";
    EXPECT_FALSE(w.AllNumbers()) << "a late answer was shown as fresh values";
  }
  EXPECT_EQ(w.shared.counters.received, 0u);
  EXPECT_GE(w.shared.counters.timeouts, 3u);
  EXPECT_GE(w.shared.engine.lateAnswers(), 2u);
  EXPECT_NE(w.dlg.GetDlgItemText(CRovanDlg::IDC_LINK).find("模块应答晚于等待时间"), std::string::npos)
      << w.dlg.GetDlgItemText(CRovanDlg::IDC_LINK);
}

TEST(WindowReplug, LostPortIsShownNotCountedAndReopensByItself) {
  const std::string link = TempPath("com1-replug");
  SimProgram first(link, {"--fault", "hangup-after:3"});
  ASSERT_TRUE(first.started()) << first.Errors();
  WindowOnPty w(link);
  w.PressStart();
  for (int i = 0; i < 5; ++i) w.Tick();  // header, rules, status
  ASSERT_EQ(w.shared.counters.received, 3u);
  ASSERT_TRUE(first.WaitExit(5000)) << "the simulator did not hang up";

  const TrafficCounters was = w.shared.counters;
  const TickCost costWas = w.total;
  const int ticksWas = w.ticks;
  for (int i = 0; i < 10; ++i) {
    w.Tick();
    w.RunFor(30);
  }
  EXPECT_TRUE(w.dlg.portLost());
  EXPECT_EQ(w.dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：串口已断开，设备重新接入后自动恢复");
  EXPECT_EQ(w.shared.counters.timeouts, was.timeouts) << "a lost port is not silence";
  EXPECT_EQ(w.shared.counters.sent, was.sent) << "nothing is sent to a lost port";
  EXPECT_TRUE(w.AllBlank());
  EXPECT_EQ(w.dlg.GetDlgItemText(CRovanDlg::IDC_START), "停止");
  const long cpuUs = w.total.cpuUs - costWas.cpuUs;
  const long pacedUs = kTickPeriodMs * 1000L * (w.ticks - ticksWas);
  EXPECT_LT(cpuUs, pacedUs / 20) << "a lost port costs " << cpuUs << " us CPU over " << (w.ticks - ticksWas) << " ticks";

  // Re-plug: a new simulator at the same link; no Stop and Start needed.
  SimProgram second(link, {});
  ASSERT_TRUE(second.started()) << second.Errors();
  for (int i = 0; i < 60 && w.shared.counters.received < was.received + 3; ++i) {
    w.Tick();
    w.RunFor(100);
  }
  EXPECT_FALSE(w.dlg.portLost());
  EXPECT_EQ(w.shared.counters.received, was.received + 3) << "header, rules and status again";
  EXPECT_EQ(w.shared.counters.timeouts, 0u);
  EXPECT_TRUE(w.AllNumbers()) << ::testing::PrintToString(w.Values());
  EXPECT_EQ(w.dlg.GetDlgItemText(CRovanDlg::IDC_LINK), "通信：正常");
}

// ------------------------------------------------------------------ client
struct ClientCase {
  const char* name;
  std::vector<std::string> faults;
  int exitCode;
};

std::ostream& operator<<(std::ostream& os, const ClientCase& c) { return os << c.name; }

const ClientCase kClientCases[] = {
    {"none", {}, 0},
    {"silent", {"silent"}, 3},
    {"drop1", {"drop:1"}, 3},
    {"badcrc1", {"badcrc:1"}, 3},
    {"wrong_address1", {"wrong-address:1"}, 3},
    {"garbage1", {"garbage:1"}, 3},
    {"exception2", {"exception:2"}, 4},
    // The client reads on after a pause inside its answer; the CRC decides.
    {"gap40", {"gap:40"}, 0},
    {"pieces30", {"pieces:30"}, 0},
    {"turnaround3000", {"turnaround:3000"}, 3},
};

class ClientUnderFault : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientUnderFault, ExitCodeAndTimeBound) {
  const ClientCase& c = GetParam();
  const std::string link = TempPath(std::string("cli-") + c.name);
  std::vector<std::string> args;
  for (const auto& f : c.faults) {
    args.push_back("--fault");
    args.push_back(f);
  }
  SimProgram sim(link, args);
  ASSERT_TRUE(sim.started()) << sim.Errors();
  // 16 registers: a 37-byte answer, 8 ms a byte + 300 ms = 596 ms.
  const ProcessResult r = RunClient({"--port", "COM1", "read", "0", "16"}, {"VX340_COM1=" + link});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  EXPECT_LE(r.wallMs, 596 + 2000) << r.err;
  if (c.exitCode == 0) {
    EXPECT_NE(r.out.find("0 340"), std::string::npos) << r.out;
  } else {
    EXPECT_FALSE(r.err.empty());
    // Nothing the module did not send: no register lines.
    EXPECT_EQ(r.out.find("340"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ClientUnderFault, ::testing::ValuesIn(kClientCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The line dies under a running client monitor: it says so in one line and
// exits 1 at once, without counting dead samples or spinning.
TEST(ClientHangup, MonitorSaysThePortWasLostAndExits) {
  const std::string link = TempPath("cli-hangup");
  SimProgram sim(link, {"--fault", "hangup-after:2"});
  ASSERT_TRUE(sim.started()) << sim.Errors();
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const ProcessResult r =
      RunClient({"--port", "COM1", "monitor", "--interval", "300", "--count", "6"}, {"VX340_COM1=" + link});
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("COM1 was lost"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("after 2 samples"), std::string::npos) << r.err;
  // Two samples 300 ms apart, then the end: no waiting out time-outs.
  EXPECT_LE(r.wallMs, 2 * 300 + 3000) << r.err;
  auto ms = [](const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000; };
  const long cpuMs = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
  EXPECT_LT(cpuMs, 1000) << "children used " << cpuMs << " ms CPU in " << r.wallMs << " ms";
}

}  // namespace
}  // namespace vx340::testing
