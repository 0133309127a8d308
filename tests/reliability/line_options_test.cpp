// The window on lines with two stop bits and in RS-485 mode, as the
// VX340_STOP_BITS and VX340_RS485 settings give them, against vx340-sim on a
// real pseudo-terminal.
#include <gtest/gtest.h>

#include <string>

#include "boxes.h"
#include "link/line_options.h"
#include "module/language.h"
#include "sim_program.h"
#include "window_on_pty.h"

namespace vx340::testing {
namespace {

TEST(WindowLineOptions, SamplesAModuleAtTwoStopBitsOnlyAtTwo) {
  const std::string link = TempPath("stop-bits");
  SimProgram sim(link, {"--stop-bits", "2"});
  ASSERT_TRUE(sim.started()) << sim.Errors();
  for (const int bits : {1, 2}) {
    SCOPED_TRACE(bits);
    WindowOnPty w(link);
    LineOptions options;
    options.stopBits = bits;
    w.line.SetLineOptions(options);
    w.PressStart();
    ASSERT_EQ(w.shared.port.isOpen, 1);
    EXPECT_EQ(w.shared.port.stopBits, bits);
    for (int i = 0; i < 6; ++i) w.Tick();  // header, rules, status
    if (bits == 2) {
      EXPECT_EQ(w.shared.counters.received, 3u);
      EXPECT_TRUE(w.AllNumbers()) << ::testing::PrintToString(w.Values());
    } else {
      EXPECT_EQ(w.shared.counters.received, 0u);
      EXPECT_GE(w.shared.counters.timeouts, 1u);
      EXPECT_TRUE(w.AllBlank()) << ::testing::PrintToString(w.Values());
    }
  }
}

// A pseudo-terminal refuses RS-485 mode: one box, the port and the kernel's
// answer in the window's language, and no request on the line.
TEST(WindowLineOptions, RefusedRs485ModeIsOneBoxAndNothingSent) {
  const std::string link = TempPath("rs485");
  SimProgram sim(link, {});
  ASSERT_TRUE(sim.started()) << sim.Errors();
  std::string error;
  LineOptions options;
  options.rs485 = ParseRs485Mode("rts-on-send,delay-after=2", error);
  ASSERT_TRUE(options.rs485) << error;

  Boxes boxes;
  WindowOnPty w(link);
  w.line.SetLineOptions(options);
  w.PressStart();
  EXPECT_EQ(w.shared.port.isOpen, 0);
  EXPECT_EQ(w.shared.counters.sent, 0u);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], "串口打开失败！");
  EXPECT_EQ(boxes.details[0], "VX340_COM1=" + link +
                                  " 拒绝 RS-485 模式：驱动不认识该请求（ENOTTY）：USB 转换器自行切换收发方向，请不要设置 "
                                  "VX340_RS485 或 --rs485");

  SetTextLanguage(Language::English);
  w.PressStart();
  SetTextLanguage(Language::Chinese);
  EXPECT_EQ(w.shared.counters.sent, 0u);
  ASSERT_EQ(boxes.texts.size(), 2u);
  EXPECT_EQ(boxes.details[1], "RS-485 mode refused by VX340_COM1=" + link +
                                  ": Inappropriate ioctl for device (ENOTTY): USB adapters switch direction "
                                  "themselves; leave VX340_RS485 and --rs485 off");

  // Without the mode the same port opens and the module answers.
  w.line.SetLineOptions(LineOptions{});
  w.PressStart();
  ASSERT_EQ(w.shared.port.isOpen, 1);
  w.Tick();
  w.Tick();
  EXPECT_EQ(w.shared.counters.received, 1u);
}

}  // namespace
}  // namespace vx340::testing
