/*
 * Puts a tty and a network line behind one interface. Open closes both, chooses one by the
 * override or the port's binding, and points active_ at it; reads, writes and Close then go there.
 * A remote connect can be started ahead: PrepareOpen begins it, OpenPrepared is polled until true,
 * and Open with the same port index takes the finished connection. Open also works without that
 * preparation, but then connects itself.
 */
#include "link/port_line.h"

#include <cerrno>
#include <utility>

namespace vx340 {

PortLine::PortLine(PortEnvironment env, NetworkOptions network) : serial_(std::move(env)), network_(network) {}

void PortLine::SetStopRequested(std::function<bool()> stop) {
  // Changes a copy of the current options so that the other network settings survive.
  NetworkOptions options = network_.options();
  options.stopRequested = std::move(stop);
  network_.SetOptions(options);
}

void PortLine::SetOverride(const std::string& name) {
  if (LooksLikeNetworkName(name)) {
    networkOverride_ = name;
  } else {
    // The network override is checked first everywhere, so it has to be emptied for the device
    // path to take effect.
    networkOverride_.clear();
    deviceOverride_ = true;
    serial_.SetDeviceOverride(name);
  }
}

OpenResult PortLine::OpenNetwork(const std::string& name, uint32_t baud, int parityIndex) {
  const ParsedPortName parsed = ParsePortName(name);
  if (!parsed.ok || !IsNetworkKind(parsed.address.kind)) {
    OpenResult r;
    r.error = EINVAL;
    r.device = name;
    // A name that parses as a port number or device path carries no parse error, so it gets its
    // own text.
    r.reason = parsed.error.empty() ? name + ": not a remote line" : parsed.error;
    return r;
  }
  network_.SetTarget(parsed.address);
  active_ = &network_;
  if (PreparedFor(parsed) && preparing_->done()) {
    Connection connection = preparing_->Take();
    preparing_.reset();
    return network_.OpenConnected(std::move(connection), baud, parityIndex);
  }
  // An attempt that is unfinished or meant for another target is dropped before connecting afresh.
  // The 0 is only a placeholder index, since SetTarget has already named the far end.
  preparing_.reset();
  return network_.Open(0, baud, parityIndex);
}

// Follows the same precedence as Open, so that the line prepared is the line opened; nullopt means
// a tty.
std::optional<std::string> PortLine::NetworkNameOf(int portIndex) const {
  if (!networkOverride_.empty()) return networkOverride_;
  if (deviceOverride_) return std::nullopt;
  const PortBinding binding = ResolvePort(portIndex + 1, serial_.environment());
  if (binding.fromSetting && LooksLikeNetworkName(binding.device)) return binding.device;
  return std::nullopt;
}

bool PortLine::PreparedFor(const ParsedPortName& parsed) const {
  return preparing_ && parsed.ok && NetworkPortText(preparing_->target()) == NetworkPortText(parsed.address) &&
         preparing_->target().kind == parsed.address.kind;
}

void PortLine::PrepareOpen(int portIndex) {
  const auto name = NetworkNameOf(portIndex);
  if (!name) return;
  const ParsedPortName parsed = ParsePortName(*name);
  // Calling again for the same target keeps the running attempt, while a new target replaces it.
  if (!parsed.ok || !IsNetworkKind(parsed.address.kind) || PreparedFor(parsed)) return;
  preparing_ = std::make_unique<BackgroundConnect>(parsed.address, network_.ConnectWaitMs());
}

bool PortLine::OpenPrepared(int portIndex) {
  const auto name = NetworkNameOf(portIndex);
  if (!name) return true;
  const ParsedPortName parsed = ParsePortName(*name);
  // A name that does not parse fails in Open at once.
  if (!parsed.ok || !IsNetworkKind(parsed.address.kind)) return true;
  // Stays false when no attempt was started for this name, so a caller that polls must call
  // PrepareOpen first.
  return PreparedFor(parsed) && preparing_->done();
}

OpenResult PortLine::Open(int portIndex, uint32_t baud, int parityIndex) {
  // Both are closed because active_ may be about to change, and Close reaches only the active
  // line.
  serial_.Close();
  network_.Close();
  if (!networkOverride_.empty()) return OpenNetwork(networkOverride_, baud, parityIndex);
  const int number = portIndex + 1;
  if (deviceOverride_) {
    active_ = &serial_;
    return serial_.Open(portIndex, baud, parityIndex);
  }
  const PortBinding binding = ResolvePort(number, serial_.environment());
  if (!deviceOverride_ && binding.fromSetting && LooksLikeNetworkName(binding.device)) {
    OpenResult r = OpenNetwork(binding.device, baud, parityIndex);
    if (!r.ok) {
      // Puts the setting in front, as in "VX340_COM3=" followed by the reason, so the user sees
      // where the name came from.
      r.reason = PortSettingName(number) + "=" + r.reason;
      r.portNumber = number;
      r.fromSetting = true;
    }
    return r;
  }
  active_ = &serial_;
  return serial_.Open(portIndex, baud, parityIndex);
}

}  // namespace vx340
