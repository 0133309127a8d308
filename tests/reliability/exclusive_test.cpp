// One port, one user: while the window samples COM1 the client cannot take
// it, and while the client holds it the window cannot; the refused user
// gets a clear answer and the first user's traffic goes on undisturbed.
#include <gtest/gtest.h>

#include <string>

#include "boxes.h"
#include "device_users.h"
#include "sim_program.h"
#include "window_on_pty.h"

namespace vx340::testing {
namespace {

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(ExclusiveAccess, ClientFindsThePortBusyWhileTheWindowSamples) {
  const std::string link = TempPath("excl-window");
  SimProgram sim(link, {});
  ASSERT_TRUE(sim.started()) << sim.Errors();
  WindowOnPty w(link);
  w.PressStart();
  ASSERT_EQ(w.shared.port.isOpen, 1);
  for (int i = 0; i < 5; ++i) w.Tick();  // header, rules, status
  ASSERT_EQ(w.shared.counters.received, 3u);

  for (const char* port : {"COM1", "LINK"}) {
    SCOPED_TRACE(port);
    const std::string arg = std::string(port) == "LINK" ? link : port;
    const ProcessResult r = RunClient({"--port", arg, "status"}, {"VX340_COM1=" + link});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }

  // The window's sampling goes on as if nothing had happened.
  for (int i = 0; i < 6; ++i) w.Tick();
  EXPECT_EQ(w.shared.counters.received, 6u);
  EXPECT_EQ(w.shared.counters.timeouts, 0u);
  EXPECT_TRUE(w.AllNumbers()) << ::testing::PrintToString(w.Values());
}

TEST(ExclusiveAccess, WindowCannotOpenWhileTheClientMonitors) {
  const std::string link = TempPath("excl-client");
  SimProgram sim(link, {});
  ASSERT_TRUE(sim.started()) << sim.Errors();
  constexpr int kSamples = 15;
  BackgroundClient client({"--port", "COM1", "monitor", "--interval", "100", "--count", std::to_string(kSamples)},
                          {"VX340_COM1=" + link});
  // The header line and two samples: the client holds the port now.
  ASSERT_TRUE(client.WaitForLines(3, 10000)) << client.Finish(0).err;

  Boxes boxes;
  WindowOnPty w(link);
  w.PressStart();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], "串口打开失败！");
  EXPECT_EQ(w.shared.port.isOpen, 0);
  EXPECT_FALSE(w.dlg.IsTimerRunning(CRovanDlg::kPollTimer));

  // Every one of the client's samples was answered.
  const ProcessResult r = client.Finish(20000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CountOf(r.out, ",ok\n"), static_cast<size_t>(kSamples)) << r.out;
  EXPECT_NE(r.err.find(std::to_string(kSamples) + " answered, 0 without"), std::string::npos) << r.err;

  // Once the client is done the window gets the port.
  w.PressStart();
  EXPECT_EQ(w.shared.port.isOpen, 1);
  EXPECT_EQ(boxes.texts.size(), 1u);
}

// A program that opens the port without any lock (a terminal program, a modem
// manager): the open fails anyway and names it.
TEST(ExclusiveAccess, AHolderThatTakesNoLockIsNamed) {
  const std::string link = TempPath("excl-nolock");
  SimProgram sim(link, {});
  ASSERT_TRUE(sim.started()) << sim.Errors();
  DeviceHolder holding(link);
  ASSERT_TRUE(holding.holding());
  const pid_t holder = holding.pid();
  const std::string who = "(pid " + std::to_string(holder) + ")";

  Boxes boxes;
  {
    WindowOnPty w(link);
    w.PressStart();
    EXPECT_EQ(w.shared.port.isOpen, 0);
  }
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], "串口打开失败！");
  // The Chinese window says it in Chinese and names the holder; the client
  // keeps the link's English.
  EXPECT_NE(boxes.details[0].find("串口正被其他程序使用："), std::string::npos) << boxes.details[0];
  EXPECT_NE(boxes.details[0].find("（进程 " + std::to_string(holder) + "）"), std::string::npos) << boxes.details[0];
  EXPECT_EQ(boxes.details[0].find("busy"), std::string::npos) << boxes.details[0];

  const ProcessResult r = RunClient({"--port", "COM1", "status"}, {"VX340_COM1=" + link});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(who), std::string::npos) << r.err;

  holding.Release();
  // The simulator itself holds both ends of its pty: no competitor.
  WindowOnPty w(link);
  w.PressStart();
  EXPECT_EQ(w.shared.port.isOpen, 1);
}

}  // namespace
}  // namespace vx340::testing
