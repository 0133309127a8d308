// Why a port did not open, said in the text language from what the link
// layer found: a real pseudo-terminal that another process holds, a device
// that is not there, a number nothing is bound to, a device without rights.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "device_users.h"
#include "link/port.h"
#include "link/posix_serial.h"
#include "module/link_text.h"
#include "pseudo_terminal.h"

namespace vx340 {
namespace {

using testing::Pty;

PortEnvironment Environment(const std::string& com1) {
  PortEnvironment env;
  env.devRoot = "/nonexistent-dev";
  env.sysRoot = "/nonexistent-sys";
  env.probeDevices = false;
  env.setting = [com1](const std::string& name) -> std::optional<std::string> {
    if (name == "VX340_COM1" && !com1.empty()) return com1;
    return std::nullopt;
  };
  return env;
}

OpenResult OpenCom1(const std::string& device) {
  PosixSerialLine line(Environment(device));
  PortState port{&line, 0};
  return OpenPort(port, 0, 9600, 0);
}

std::string Zh(const OpenResult& r) { return OpenFailureText(r, Language::Chinese); }
std::string En(const OpenResult& r) { return OpenFailureText(r, Language::English); }

bool HasChinese(const std::string& text) {
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0x80) != 0) return true;
  }
  return false;
}

// The windows' words for a refused RS-485 mode name their own settings, not
// the client's option alone, and say what the kernel answered.
TEST(OpenFailureTextTest, RefusedRs485ModeInEitherLanguage) {
  struct Case {
    int error;
    const char* zh;
    const char* en;
  };
  const Case cases[] = {
      {EINVAL, "/dev/ttyAMA0 拒绝 RS-485 模式：驱动没有 RS-485 模式或不接受这些设置（EINVAL）：请换用其他延时，或不要设置 VX340_RS485 或 --rs485",
       "RS-485 mode refused by /dev/ttyAMA0: Invalid argument (EINVAL): the driver has no RS-485 mode or not these "
       "settings; try other delays, or leave VX340_RS485 and --rs485 off"},
      {EIO, "/dev/ttyAMA0 拒绝 RS-485 模式：输入输出错误（EIO）：请不要设置 VX340_RS485 或 --rs485",
       "RS-485 mode refused by /dev/ttyAMA0: Input/output error (EIO); leave VX340_RS485 and --rs485 off"},
  };
  for (const Case& c : cases) {
    OpenResult r;
    r.failure = OpenFailure::Rs485Refused;
    r.device = "/dev/ttyAMA0";
    r.error = c.error;
    r.reason = "the client's words";
    EXPECT_EQ(Zh(r), c.zh);
    EXPECT_EQ(En(r), c.en);
  }
}

// A process that keeps the device open without a lock, as a terminal
// program does; the link finds it in /proc and names it.
TEST(OpenFailureTextTest, BusyPortNamesItsHolderInEitherLanguage) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  testing::DeviceHolder holder(pty.path);
  ASSERT_TRUE(holder.holding());

  const OpenResult r = OpenCom1(pty.path);
  const pid_t pid = holder.pid();
  holder.Release();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.failure, OpenFailure::Busy);
  ASSERT_EQ(r.holders.size(), 1u);
  EXPECT_EQ(r.holders[0].pid, pid);
  const std::string n = std::to_string(pid);
  const std::string name = r.holders[0].name;
  EXPECT_EQ(Zh(r), "VX340_COM1=" + pty.path + "：串口正被其他程序使用：" + name + "（进程 " + n + "）");
  EXPECT_EQ(En(r), r.reason) << "English is the link's own line, the client's";
  EXPECT_EQ(En(r), "VX340_COM1=" + pty.path + ": busy: held by " + name + " (pid " + n + ")");
}

TEST(OpenFailureTextTest, HoldersAreListedInChinese) {
  OpenResult r;
  r.failure = OpenFailure::Busy;
  r.busy = true;
  r.error = EBUSY;
  r.device = "/dev/ttyUSB0";
  r.holders = {{12, "minicom"}, {34, "ModemManager"}};
  EXPECT_EQ(Zh(r), "/dev/ttyUSB0：串口正被其他程序使用：minicom（进程 12）、ModemManager（进程 34）");
  r.holders.clear();
  EXPECT_EQ(Zh(r), "/dev/ttyUSB0：串口正被其他程序使用") << "no holder seen: no list";
}

// A port the line service holds: the way in is its Modbus TCP face.
TEST(OpenFailureTextTest, APortHeldByTheLineServiceNamesItsFace) {
  OpenResult r;
  r.failure = OpenFailure::Busy;
  r.busy = true;
  r.error = EBUSY;
  r.device = "/dev/ttyUSB0";
  r.holders = {{77, "vx340d"}};
  EXPECT_EQ(Zh(r), "/dev/ttyUSB0：串口正被其他程序使用：vx340d（进程 77）；总线服务与其他程序共用这条线路：请把串口绑定为它的 "
                   "Modbus TCP 接口（如 modbus-tcp://127.0.0.1:5020，即其 [face] listen 地址）");
  r.holders = {{12, "minicom"}};
  EXPECT_EQ(Zh(r).find("modbus-tcp"), std::string::npos) << "only the service shares its line";
}

TEST(OpenFailureTextTest, MissingDeviceAndUnboundNumber) {
  const OpenResult missing = OpenCom1("/dev/ttyVX340-none");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.failure, OpenFailure::System);
  EXPECT_EQ(Zh(missing), "VX340_COM1=/dev/ttyVX340-none：没有该文件或设备");
  EXPECT_EQ(En(missing), "VX340_COM1=/dev/ttyVX340-none: No such file or directory");

  const OpenResult notSerial = OpenCom1("/dev/null");
  EXPECT_EQ(notSerial.failure, OpenFailure::NotSerial);
  EXPECT_EQ(Zh(notSerial), "VX340_COM1=/dev/null：不是串口设备");

  const OpenResult unbound = OpenCom1("");
  ASSERT_FALSE(unbound.ok);
  EXPECT_EQ(unbound.failure, OpenFailure::Unbound);
  EXPECT_EQ(Zh(unbound), "COM1：该串口号没有对应的串口设备（请把环境变量 VX340_COM1 设为设备路径）");
  EXPECT_EQ(En(unbound), "COM1: no serial device is bound to this number (set VX340_COM1 to a device path)");
  EXPECT_EQ(En(unbound), unbound.reason);

  PortState none;
  const OpenResult noLine = OpenPort(none, 0, 9600, 0);
  EXPECT_EQ(Zh(noLine), "没有可用的串口");
  EXPECT_EQ(En(noLine), "no serial line");
}

TEST(OpenFailureTextTest, NoRightsSaysHowToGetThem) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  ASSERT_EQ(::chmod(pty.path.c_str(), 0), 0);
  const std::optional<std::string> report = testing::WithoutRootRights([&pty] {
    const OpenResult r = OpenCom1(pty.path);
    return std::to_string(r.error) + "\n" + Zh(r) + "\n" + En(r);
  });
  if (!report) GTEST_SKIP() << "cannot drop root rights here to provoke EACCES";
  const std::string where = "VX340_COM1=" + pty.path;
  EXPECT_EQ(*report, std::to_string(EACCES) + "\n" + where +
                        "：没有访问权限（用户须属于 dialout 组：sudo usermod -aG dialout $USER，然后重新登录）\n" +
                        where +
                        ": Permission denied (the user must be in the dialout group: sudo usermod -aG dialout "
                        "$USER, then log in again)");
}

// A line that builds only a reason and an errno (a remote line, the
// simulated one): Chinese goes by the errno, never shows the English.
TEST(OpenFailureTextTest, ReasonOnlyFailuresGoByTheErrno) {
  const struct {
    int error;
    std::string chinese;
  } cases[] = {
      {ECONNREFUSED, "tcp://127.0.0.1:4001：连接被拒绝"},
      {ETIMEDOUT, "tcp://127.0.0.1:4001：连接超时"},
      {EPROTO, "tcp://127.0.0.1:4001：系统错误 " + std::to_string(EPROTO)},
      // A server that closed the connection in order is no reset.
      {kLinePeerClosed, "tcp://127.0.0.1:4001：服务器关闭了连接"},
      {ECONNRESET, "tcp://127.0.0.1:4001：连接被重置"},
  };
  for (const auto& c : cases) {
    OpenResult r;
    r.error = c.error;
    r.device = "tcp://127.0.0.1:4001";
    r.reason = "tcp://127.0.0.1:4001: something in English";
    EXPECT_EQ(Zh(r), c.chinese);
    EXPECT_FALSE(HasChinese(En(r)));
    r.fromSetting = true;
    r.portNumber = 3;
    EXPECT_EQ(Zh(r), "VX340_COM3=" + c.chinese);
  }
  OpenResult opened;
  opened.ok = true;
  EXPECT_EQ(Zh(opened), "");
  EXPECT_EQ(SystemErrorText(kLinePeerClosed, Language::English), "the server closed the connection");
  EXPECT_EQ(SystemErrorText(ECONNRESET, Language::English), "the connection was reset");
}

}  // namespace
}  // namespace vx340
