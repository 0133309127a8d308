// Why a port did not open, said in the text language from what the link
// layer found: a real pseudo-terminal that another process holds, a device
// that is not there, a number nothing is bound to, a device without rights.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "link/port.h"
#include "link/posix_serial.h"
#include "module/link_text.h"

namespace vx340 {
namespace {

class Pty {
 public:
  Pty() {
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& path() const { return path_; }
  // The master side belongs to the line's other end; a holder must not keep it.
  void CloseInChild() const {
    ::close(master_);
    ::close(slave_);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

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

// A process that keeps the device open without a lock, as a terminal
// program does; the link finds it in /proc and names it.
TEST(OpenFailureTextTest, BusyPortNamesItsHolderInEitherLanguage) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    pty.CloseInChild();
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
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

  const OpenResult r = OpenCom1(pty.path());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.failure, OpenFailure::Busy);
  ASSERT_EQ(r.holders.size(), 1u);
  EXPECT_EQ(r.holders[0].pid, holder);
  const std::string pid = std::to_string(holder);
  const std::string name = r.holders[0].name;
  EXPECT_EQ(Zh(r), "VX340_COM1=" + pty.path() + "：串口正被其他程序使用：" + name + "（进程 " + pid + "）");
  EXPECT_EQ(En(r), r.reason) << "English is the link's own line, the client's";
  EXPECT_EQ(En(r), "VX340_COM1=" + pty.path() + ": busy: held by " + name + " (pid " + pid + ")");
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

// Root passes every permission check, so as root a child drops to nobody
// and sends back what it was told.
TEST(OpenFailureTextTest, NoRightsSaysHowToGetThem) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  ASSERT_EQ(::chmod(pty.path().c_str(), 0), 0);
  std::string report;
  if (::geteuid() != 0) {
    const OpenResult r = OpenCom1(pty.path());
    report = std::to_string(r.error) + "\n" + Zh(r) + "\n" + En(r);
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      std::string text = "SKIP";
      if (::setresgid(65534, 65534, 65534) == 0 && ::setgroups(0, nullptr) == 0 &&
          ::setresuid(65534, 65534, 65534) == 0) {
        const OpenResult r = OpenCom1(pty.path());
        text = std::to_string(r.error) + "\n" + Zh(r) + "\n" + En(r);
      }
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    if (report == "SKIP") GTEST_SKIP() << "cannot drop root rights here to provoke EACCES";
  }
  const std::string where = "VX340_COM1=" + pty.path();
  EXPECT_EQ(report, std::to_string(EACCES) + "\n" + where +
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
}

}  // namespace
}  // namespace vx340
