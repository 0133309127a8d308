#pragma once
// The line behind a port name, whatever it is: COMn resolves through its
// binding (a VX340_COMn setting may name a device or a remote line), a
// device path opens the tty, tcp://, rfc2217:// and modbus-tcp:// connect.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/network_line.h"
#include "link/posix_serial.h"

namespace vx340 {

class PortLine : public SerialLine {
 public:
  explicit PortLine(PortEnvironment env = PortEnvironment::System(), NetworkOptions network = {});

  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override;
  // A remote line's connect runs on a thread of its own meanwhile.
  void PrepareOpen(int portIndex) override;
  bool OpenPrepared(int portIndex) override;
  void CancelPrepare() override { preparing_.reset(); }
  void Close() override { active_->Close(); }
  // The tty's: a remote line has its own settings at the far end.
  void SetLineOptions(const LineOptions& options) override { serial_.SetLineOptions(options); }
  LineOptions lineOptions() const override { return active_ == &serial_ ? serial_.lineOptions() : LineOptions{}; }
  int Write(const uint8_t* bytes, size_t count) override { return active_->Write(bytes, count); }
  void Purge(PurgeSide side) override { active_->Purge(side); }
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) override {
    return active_->Read(buffer, max, limits);
  }
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override { return active_->ReadAvailable(buffer, max); }
  void WaitReadable(int timeoutMs) override { active_->WaitReadable(timeoutMs); }
  int PollFd() const override { return active_->PollFd(); }
  std::optional<int> NetworkAllowanceMs() const override { return active_->NetworkAllowanceMs(); }
  std::vector<std::vector<uint8_t>> TakeSetAside() override { return active_->TakeSetAside(); }
  std::string Diagnosis() const override { return active_->Diagnosis(); }
  std::optional<int> EarliestAnswerMs() const override { return active_->EarliestAnswerMs(); }

  // From now on Open() ignores the port number and opens this device path
  // or remote line (the client's --port).
  void SetOverride(const std::string& name);
  void SetNetworkOptions(const NetworkOptions& options) { network_.SetOptions(options); }
  // A remote line's connect and waits give up once this says stop.
  void SetStopRequested(std::function<bool()> stop);

  PosixSerialLine& serial() { return serial_; }
  NetworkLine& network() { return network_; }

 private:
  OpenResult OpenNetwork(const std::string& name, uint32_t baud, int parityIndex);
  // The port name a remote port number or the override stands for.
  std::optional<std::string> NetworkNameOf(int portIndex) const;
  bool PreparedFor(const ParsedPortName& parsed) const;

  PosixSerialLine serial_;
  NetworkLine network_;
  SerialLine* active_ = &serial_;
  std::string networkOverride_;
  bool deviceOverride_ = false;
  std::unique_ptr<BackgroundConnect> preparing_;
};

}  // namespace vx340
