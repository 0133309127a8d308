/*
 * Works out which serial device stands behind each numbered port, from the settings and from what
 * the device directory holds at that moment. ListPortBindings first fixes the ports that have a
 * setting, then deals the devices found to the remaining ports in number order, USB adapters
 * before onboard ports. Nothing is cached, so a later call can give another answer once an adapter
 * is plugged in or removed. Paths and the setting lookup come through PortEnvironment, and
 * directory errors end a scan quietly instead of throwing.
 */
#include "link/port_binding.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace vx340 {
namespace fs = std::filesystem;

namespace {

struct Candidate {
  std::string device;
  std::string byIdName;
};

// Natural order for names like ttyS2 < ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    size_t i = s.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
    // A name without trailing digits gets -1, so it sorts before the same prefix with 0. ttyS2 and
    // ttyS10 become ("ttyS", 2) and ("ttyS", 10), which compare by number.
    long n = i < s.size() ? std::strtol(s.c_str() + i, nullptr, 10) : -1;
    return std::make_pair(s.substr(0, i), n);
  };
  return split(a) < split(b);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<Candidate> UsbAdapters(const PortEnvironment& env) {
  std::error_code ec;
  std::map<std::string, std::string> byIdOfDevice;  // canonical device -> by-id name
  std::vector<std::pair<std::string, std::string>> byId;  // (by-id name, canonical device)
  const fs::path byIdDir = fs::path(env.devRoot) / "serial" / "by-id";
  for (fs::directory_iterator it(byIdDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = fs::canonical(it->path(), ec);
    // The loop condition tests this same ec, so a dangling link must clear it or the remaining
    // links would be skipped.
    if (ec) { ec.clear(); continue; }
    const std::string base = target.filename().string();
    if (!StartsWith(base, "ttyUSB") && !StartsWith(base, "ttyACM")) continue;
    byId.emplace_back(it->path().filename().string(), target.string());
  }
  // Directory order is arbitrary. Sorting by by-id name keeps the port order independent of the
  // ttyUSB numbers, which can change on replugging.
  std::sort(byId.begin(), byId.end());
  std::vector<Candidate> out;
  std::set<std::string> seen;
  for (const auto& [name, device] : byId) {
    // When several links lead to one device, the first name in sort order wins and the device is
    // listed once.
    if (seen.insert(device).second) out.push_back({device, name});
  }
  // Adapters without a by-id entry come after, in name order.
  std::vector<std::string> rest;
  for (fs::directory_iterator it(env.devRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string base = it->path().filename().string();
    if (!StartsWith(base, "ttyUSB") && !StartsWith(base, "ttyACM")) continue;
    std::error_code ec2;
    // Resolved so that it compares equal to the canonical paths in seen.
    const std::string device = fs::weakly_canonical(it->path(), ec2).string();
    if (!seen.count(device)) rest.push_back(device);
  }
  std::sort(rest.begin(), rest.end(), [](const std::string& a, const std::string& b) {
    return NaturalLess(fs::path(a).filename().string(), fs::path(b).filename().string());
  });
  for (auto& d : rest) out.push_back({d, {}});
  return out;
}

// Linux can create ttyS nodes with no UART behind them. A readable sysfs type settles the matter,
// 0 meaning none; the device itself is opened only if that fails and probing is allowed.
bool OnboardHasHardware(const PortEnvironment& env, const std::string& name, const std::string& device) {
  std::ifstream typeFile(fs::path(env.sysRoot) / "class" / "tty" / name / "type");
  int type = 0;
  if (typeFile >> type) return type != 0;
  if (!env.probeDevices) return false;
  // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the port from becoming
  // the controlling terminal.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct info{};
  const bool real = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  ::close(fd);
  return real;
}

std::vector<Candidate> OnboardPorts(const PortEnvironment& env) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(env.devRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string base = it->path().filename().string();
    if (StartsWith(base, "ttyS") && base.size() > 4) names.push_back(base);
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  std::vector<Candidate> out;
  for (const auto& name : names) {
    const std::string device = (fs::path(env.devRoot) / name).string();
    if (OnboardHasHardware(env, name, device)) out.push_back({device, {}});
  }
  return out;
}

// Both sides are resolved before comparing, so a setting that is itself a by-id link still finds a
// name. Empty if no link matches.
std::string ByIdNameOf(const PortEnvironment& env, const std::string& device) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(device, ec);
  const fs::path byIdDir = fs::path(env.devRoot) / "serial" / "by-id";
  for (fs::directory_iterator it(byIdDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (fs::canonical(it->path(), ec2) == wanted && !ec2) return it->path().filename().string();
  }
  return {};
}

}  // namespace

PortEnvironment PortEnvironment::System() {
  PortEnvironment env;
  env.setting = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return env;
}

std::string PortSettingName(int number) { return "VX340_COM" + std::to_string(number); }

std::string PortName(int number) { return "COM" + std::to_string(number); }

// With port 2 set to /dev/ttyUSB0 and ttyUSB0, ttyUSB1 and ttyS0 found, port 1 gets ttyUSB1 and
// port 3 gets ttyS0.
std::vector<PortBinding> ListPortBindings(const PortEnvironment& env) {
  std::vector<PortBinding> ports(kPortCount);
  std::set<std::string> pinned;
  for (int i = 0; i < kPortCount; ++i) {
    ports[i].number = i + 1;
    if (!env.setting) continue;
    auto value = env.setting(PortSettingName(i + 1));
    // An empty setting counts as unset, so the port takes part in the automatic assignment.
    if (!value || value->empty()) continue;
    ports[i].device = *value;
    ports[i].fromSetting = true;
    ports[i].byIdName = ByIdNameOf(env, *value);
    std::error_code ec;
    // Kept in resolved form, so a device pinned through a link is still recognised below and not
    // given to a second port.
    pinned.insert(fs::weakly_canonical(*value, ec).string());
  }
  std::vector<Candidate> found = UsbAdapters(env);
  for (auto& c : OnboardPorts(env)) found.push_back(std::move(c));
  auto next = found.begin();
  for (auto& port : ports) {
    if (port.fromSetting) continue;
    while (next != found.end() && pinned.count(next->device)) ++next;
    if (next == found.end()) break;
    port.device = next->device;
    port.byIdName = next->byIdName;
    ++next;
  }
  return ports;
}

PortBinding ResolvePort(int number, const PortEnvironment& env) {
  if (number < 1 || number > kPortCount) return PortBinding{number, {}, {}, false};
  // The whole list is needed even for one port, because its device depends on the other ports'
  // settings. The range check above keeps the index valid.
  return ListPortBindings(env)[number - 1];
}

}  // namespace vx340
