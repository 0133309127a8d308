#include "link/port_line.h"

#include <cerrno>
#include <utility>

namespace vx340 {

PortLine::PortLine(PortEnvironment env, NetworkOptions network) : serial_(std::move(env)), network_(network) {}

void PortLine::SetStopRequested(std::function<bool()> stop) {
  NetworkOptions options = network_.options();
  options.stopRequested = std::move(stop);
  network_.SetOptions(options);
}

void PortLine::SetOverride(const std::string& name) {
  if (LooksLikeNetworkName(name)) {
    networkOverride_ = name;
  } else {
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
    r.reason = parsed.error.empty() ? name + ": not a remote line" : parsed.error;
    return r;
  }
  network_.SetTarget(parsed.address);
  active_ = &network_;
  return network_.Open(0, baud, parityIndex);
}

OpenResult PortLine::Open(int portIndex, uint32_t baud, int parityIndex) {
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
    if (!r.ok) r.reason = PortSettingName(number) + "=" + r.reason;
    return r;
  }
  active_ = &serial_;
  return serial_.Open(portIndex, baud, parityIndex);
}

}  // namespace vx340
