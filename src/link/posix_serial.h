#pragma once
#include <cstdint>
#include <string>

#include "link/port_binding.h"
#include "link/serial_line.h"

struct serial_rs485;  // <linux/serial.h>

namespace vx340 {

// What the last successful open asked of the driver. A pseudo-terminal keeps
// only part of it (it drops parity), so tests check this record.
struct RequestedLineSettings {
  std::string device;
  uint32_t baud = 0;
  int parityIndex = 0;
  int dataBits = 8;
  int stopBits = 1;
  bool customRate = false;  // the rate has no POSIX constant (14400)
};

// The serial line on a Linux tty: exclusive, raw 8-bit, 1 or 2 stop bits, no flow
// control, reads paced by ppoll() against a monotonic deadline.
class PosixSerialLine : public SerialLine {
 public:
  explicit PosixSerialLine(PortEnvironment env = PortEnvironment::System());
  ~PosixSerialLine() override;
  PosixSerialLine(const PosixSerialLine&) = delete;
  PosixSerialLine& operator=(const PosixSerialLine&) = delete;

  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override;
  void Close() override;
  int Write(const uint8_t* bytes, size_t count) override;
  void SetLineOptions(const LineOptions& options) override { options_ = options; }
  LineOptions lineOptions() const override { return options_; }
  void Purge(PurgeSide side) override;
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) override;
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override;
  void WaitReadable(int timeoutMs) override;
  int PollFd() const override { return fd_; }

  // Opens a device path directly (the client's --port /dev/...).
  OpenResult OpenDevice(const std::string& device, uint32_t baud, int parityIndex);
  // From now on Open() ignores the port number and opens this device.
  void SetDeviceOverride(std::string device) { override_ = std::move(device); }

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const RequestedLineSettings& requested() const { return requested_; }
  const PortEnvironment& environment() const { return env_; }

 private:
  PortEnvironment env_;
  std::string override_;
  LineOptions options_;
  int fd_ = -1;
  RequestedLineSettings requested_;
};

// Puts a tty into raw 8-bit mode with the rate and parity index (0 none,
// 1 odd, 2 even), 1 or 2 stop bits, no flow control, reads that never wait in
// the driver. Returns false when the line refuses any of it.
bool ApplyLineSettings(int fd, uint32_t baud, int parityIndex, int stopBits = 1);

// The driver's RS-485 request for a mode: SER_RS485_ENABLED, the RTS
// polarity, receive during send, and the delays.
serial_rs485 Rs485Request(const Rs485Mode& mode);

// The call that hands the request to the driver (ioctl TIOCSRS485): returns
// 0 or the errno. Tests put their own in to see what an open asks for; the
// result is the one before, nullptr the real call.
using Rs485Setter = int (*)(int fd, const serial_rs485& request);
Rs485Setter SetRs485Setter(Rs485Setter setter);

// Puts the tty into RS-485 mode; 0 or the driver's errno.
int ApplyRs485Mode(int fd, const Rs485Mode& mode);

// Opens a tty for a port's one user: `accessMode` O_RDWR or O_RDONLY,
// exclusive (flock, TIOCEXCL, and no other holder in /proc), in RS-485 mode
// when `options` ask for it, raw with the rate, parity and stop bits, low
// latency. Returns the descriptor, or -1 with `result` saying why; a driver
// that refuses RS-485 mode leaves the tty closed with its settings untouched.
int OpenTty(const std::string& device, int accessMode, uint32_t baud, int parityIndex, OpenResult& result);
int OpenTty(const std::string& device, int accessMode, uint32_t baud, int parityIndex, const LineOptions& options,
            OpenResult& result);

// Sets a rate that has no Bxxx constant through the kernel's custom-rate
// interface. Lives in its own file: its kernel header clashes with termios.h.
bool SetCustomBaudRate(int fd, uint32_t baud);

}  // namespace vx340
