// One port, one user: while the window samples COM1 the client cannot take
// it, and while the client holds it the window cannot; the refused user
// gets a clear answer and the first user's traffic goes on undisturbed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "boxes.h"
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
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    const char ok = fd >= 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(ok, '1');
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

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The simulator itself holds both ends of its pty: no competitor.
  WindowOnPty w(link);
  w.PressStart();
  EXPECT_EQ(w.shared.port.isOpen, 1);
}

}  // namespace
}  // namespace vx340::testing
