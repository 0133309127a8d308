#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx340 {

inline constexpr int kPortCount = 16;  // the lists offer COM1 to COM16

// Where port numbers are looked up. Tests point the roots at a fake tree and
// supply their own settings.
struct PortEnvironment {
  std::string devRoot = "/dev";
  std::string sysRoot = "/sys";
  // Returns the value of a setting (an environment variable), or nullopt.
  std::function<std::optional<std::string>(const std::string&)> setting;
  // Whether to ask a ttyS device itself (TIOCGSERIAL) when sysfs says nothing.
  bool probeDevices = true;

  static PortEnvironment System();
};

struct PortBinding {
  int number = 0;           // 1 for COM1
  std::string device;       // device path; empty when nothing is bound
  std::string byIdName;     // its /dev/serial/by-id name, if it has one
  bool fromSetting = false; // pinned by VX340_COMn
};

// The settings name that pins COMn to a device.
std::string PortSettingName(int number);

// COM1 to COM16, resolved now: a VX340_COMn setting wins; the other numbers
// are filled in order with USB/ACM adapters (sorted by their by-id names),
// then on-board ttyS ports that have hardware. Numbers left over are unbound.
std::vector<PortBinding> ListPortBindings(const PortEnvironment& env);

// The binding of one number (1 to 16); unbound outside that range.
PortBinding ResolvePort(int number, const PortEnvironment& env);

// "COM3" for 3.
std::string PortName(int number);

}  // namespace vx340
