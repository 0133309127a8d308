#include "link/posix_serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "link/frame.h"
#include "link/line_options.h"
#include "link/port_holders.h"

namespace vx340 {
namespace {

using Clock = std::chrono::steady_clock;

speed_t StandardSpeed(uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

OpenResult Failure(OpenFailure failure, const std::string& device, int err, std::string reason) {
  OpenResult r;
  r.failure = failure;
  r.device = device;
  r.error = err;
  r.reason = std::move(reason);
  return r;
}

std::string ErrnoReason(const std::string& device, int err) {
  std::string reason = device + ": " + std::strerror(err);
  if (err == EACCES || err == EPERM) {
    reason += " (the user must be in the dialout group: sudo usermod -aG dialout $USER, then log in again)";
  }
  return reason;
}

// Names the other users as well, for the reason and for a window's words.
OpenResult Busy(const std::string& device, std::vector<PortHolder> holders) {
  OpenResult r = Failure(OpenFailure::Busy, device, EBUSY,
                         holders.empty() ? device + ": the port is busy (another program has it open)"
                                         : device + ": busy: " + HoldersText(holders) +
                                               (HeldByLineService(holders)
                                                    ? std::string("; the line service shares the line: reach its "
                                                                  "modules through its Modbus TCP face (--port ") +
                                                          kLineServiceWayIn + ", the address of its [face] listen)"
                                                    : std::string()));
  r.busy = true;
  r.holders = std::move(holders);
  return r;
}

void ReleaseAndClose(int fd) {
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

int RealRs485Setter(int fd, const serial_rs485& request) {
  serial_rs485 copy = request;  // the driver writes back what it keeps
  return ::ioctl(fd, TIOCSRS485, &copy) == 0 ? 0 : errno;
}

Rs485Setter g_rs485Setter = nullptr;

}  // namespace

serial_rs485 Rs485Request(const Rs485Mode& mode) {
  serial_rs485 r{};
  r.flags = SER_RS485_ENABLED | (mode.rtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
  if (mode.rxDuringTx) r.flags |= SER_RS485_RX_DURING_TX;
  r.delay_rts_before_send = mode.delayBeforeMs;
  r.delay_rts_after_send = mode.delayAfterMs;
  return r;
}

Rs485Setter SetRs485Setter(Rs485Setter setter) {
  const Rs485Setter before = g_rs485Setter;
  g_rs485Setter = setter;
  return before;
}

int ApplyRs485Mode(int fd, const Rs485Mode& mode) {
  const serial_rs485 request = Rs485Request(mode);
  return g_rs485Setter != nullptr ? g_rs485Setter(fd, request) : RealRs485Setter(fd, request);
}

bool ApplyLineSettings(int fd, uint32_t baud, int parityIndex, int stopBits) {
  struct termios tio {};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  if (parityIndex == 1) tio.c_cflag |= PARENB | PARODD;
  if (parityIndex == 2) tio.c_cflag |= PARENB;
  if (stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  // Check parity on input when there is parity: a byte that fails it reads
  // as 0, which the CRC then refuses. (A pseudo-terminal drops PARENB but
  // keeps INPCK, so its other end can still tell even parity from none.)
  if (parityIndex == 1 || parityIndex == 2) tio.c_iflag |= INPCK;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t speed = StandardSpeed(baud);
  ::cfsetispeed(&tio, speed != 0 ? speed : B9600);
  ::cfsetospeed(&tio, speed != 0 ? speed : B9600);
  // The input rate follows the output rate. A custom rate from an earlier open
  // leaves its marker in the input-rate bits, which would keep the input at
  // that old rate whatever is asked now.
  tio.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  return speed != 0 || SetCustomBaudRate(fd, baud);
}

PosixSerialLine::PosixSerialLine(PortEnvironment env) : env_(std::move(env)) {}

PosixSerialLine::~PosixSerialLine() { Close(); }

OpenResult PosixSerialLine::Open(int portIndex, uint32_t baud, int parityIndex) {
  if (!override_.empty()) return OpenDevice(override_, baud, parityIndex);
  const int number = portIndex + 1;
  const PortBinding binding = ResolvePort(number, env_);
  if (binding.device.empty()) {
    OpenResult r = Failure(OpenFailure::Unbound, {}, ENODEV,
                           PortName(number) + ": no serial device is bound to this number (set " +
                               PortSettingName(number) + " to a device path)");
    r.portNumber = number;
    return r;
  }
  OpenResult r = OpenDevice(binding.device, baud, parityIndex);
  if (r.ok) return r;
  r.portNumber = number;
  r.fromSetting = binding.fromSetting;
  if (binding.fromSetting) {
    r.reason = r.failure == OpenFailure::Rs485Refused
                   ? Rs485RefusalReason(PortSettingName(number) + "=" + r.device, r.error)
                   : PortSettingName(number) + "=" + r.reason;
  }
  return r;
}

int OpenTty(const std::string& device, int accessMode, uint32_t baud, int parityIndex, OpenResult& result) {
  return OpenTty(device, accessMode, baud, parityIndex, LineOptions{}, result);
}

int OpenTty(const std::string& device, int accessMode, uint32_t baud, int parityIndex, const LineOptions& options,
            OpenResult& result) {
  const int fd = ::open(device.c_str(), accessMode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    result = err == EBUSY ? Busy(device, FindPortHolders(device, ::getpid()))
                          : Failure(OpenFailure::System, device, err, ErrnoReason(device, err));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd)) {
    ::close(fd);
    result = Failure(OpenFailure::NotSerial, device, ENOTTY, device + ": not a serial device");
    return -1;
  }
  // flock holds against root too; TIOCEXCL keeps out opens that don't lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    result = Busy(device, FindPortHolders(device, ::getpid()));
    return -1;
  }
  // A program that takes no lock (a terminal program, a modem manager) is
  // only seen in /proc; sharing a line with it garbles both.
  const std::vector<PortHolder> others = FindPortHolders(device, ::getpid());
  if (!others.empty()) {
    ::close(fd);
    result = Busy(device, others);
    return -1;
  }
  ::ioctl(fd, TIOCEXCL);

  // Before anything else changes: a port that cannot switch its transceiver
  // is refused whole, and nothing is ever sent through it.
  if (options.rs485) {
    if (const int err = ApplyRs485Mode(fd, *options.rs485); err != 0) {
      ReleaseAndClose(fd);
      result = Failure(OpenFailure::Rs485Refused, device, err, Rs485RefusalReason(device, err));
      return -1;
    }
  }

  // The driver keeps its own buffers; there is nothing to size here. The
  // line settings' result is not examined: the answers tell.
  ApplyLineSettings(fd, baud, parityIndex, options.stopBits);

  // USB adapters hold bytes for their latency timer (16 ms by default), which
  // would split answers at the 10 ms interval. Not every driver agrees.
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &serial);
  }

  result = OpenResult{};
  result.ok = true;
  result.device = device;
  return fd;
}

OpenResult PosixSerialLine::OpenDevice(const std::string& device, uint32_t baud, int parityIndex) {
  Close();
  OpenResult r;
  const int fd = OpenTty(device, O_RDWR, baud, parityIndex, options_, r);
  if (fd < 0) return r;
  fd_ = fd;
  requested_ = RequestedLineSettings{device, baud, parityIndex, 8, options_.stopBits, StandardSpeed(baud) == 0};
  return r;
}

void PosixSerialLine::Close() {
  if (fd_ >= 0) {
    ReleaseAndClose(fd_);
    fd_ = -1;
  }
}

int PosixSerialLine::Write(const uint8_t* bytes, size_t count) {
  if (fd_ < 0) return 0;
  // An 8-byte request fits any driver buffer; wait briefly if it is full.
  size_t done = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(100);
  while (done < count) {
    const ssize_t n = ::write(fd_, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    if (n < 0 && errno != EAGAIN) return errno;  // EIO, ENXIO, ENODEV: the device is gone
    return 0;
  }
  return 0;
}

LineRead PosixSerialLine::ReadAvailable(uint8_t* buffer, size_t max) {
  LineRead r;
  if (fd_ < 0 || max == 0) return r;
  // Ask first: with VMIN = VTIME = 0 a read of nothing and a hang-up both
  // return 0, and only poll tells them apart.
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) {
    if (errno != EINTR) r.lostError = errno;
    return r;
  }
  if (ready == 0) return r;
  if (p.revents & POLLNVAL) {
    r.lostError = EBADF;
    return r;
  }
  const bool failed = (p.revents & (POLLHUP | POLLERR)) != 0;
  if (p.revents & POLLIN) {
    const ssize_t got = ::read(fd_, buffer, max);
    if (got > 0) {
      r.count = static_cast<size_t>(got);
      return r;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      r.lostError = errno;
      return r;
    }
  }
  if (failed) r.lostError = EIO;
  return r;
}

void PosixSerialLine::WaitReadable(int timeoutMs) {
  if (fd_ < 0) return;
  const int ms = std::max(0, timeoutMs);
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  pollfd p{fd_, POLLIN, 0};
  ::ppoll(&p, 1, &ts, nullptr);  // EINTR returns early: the caller asks again
}

void PosixSerialLine::Purge(PurgeSide side) {
  if (fd_ >= 0) ::tcflush(fd_, side == PurgeSide::Receive ? TCIFLUSH : TCOFLUSH);
}

size_t PosixSerialLine::Read(uint8_t* buffer, size_t max, const ReadLimits& limits) {
  if (fd_ < 0 || max == 0) return 0;
  const auto start = Clock::now();
  const auto totalDeadline = start + std::chrono::milliseconds(limits.totalMs);
  auto lastByte = start;
  size_t n = 0;
  while (n < max) {
    if (limits.stopAtCompleteAnswer) {
      const size_t expected = ExpectedAnswerLength(buffer, n);
      if (expected != 0 && n >= expected) break;
    }
    auto deadline = totalDeadline;
    if (n > 0) deadline = std::min(deadline, lastByte + std::chrono::milliseconds(limits.intervalMs));
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;  // the deadline passed with no byte
    if (!(p.revents & POLLIN)) break;  // hung up or failed: a time-out, not a spin
    const ssize_t got = ::read(fd_, buffer + n, max - n);
    if (got > 0) {
      n += static_cast<size_t>(got);
      lastByte = Clock::now();
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;  // 0 (end of file) or EIO: the device is gone
  }
  return n;
}

}  // namespace vx340
