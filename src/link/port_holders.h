#pragma once
// Who else has a serial device open: found through /proc, so a program that
// takes no lock (a terminal program, a modem manager) is seen too.
#include <string>
#include <vector>

namespace vx340 {

struct PortHolder {
  int pid = 0;
  std::string name;  // the process's command name
};

// Processes other than `selfPid` with `device` open. The process that holds
// a pseudo-terminal's master side (a simulator, socat, ser2net) may keep its
// slave open as well: it is the line's other end, not a competing user.
std::vector<PortHolder> FindPortHolders(const std::string& device, int selfPid, const std::string& procRoot = "/proc");

// Processes other than `selfPid` that hold the master side of the
// pseudo-terminal whose slave is `device`: the program serving that line.
// None when `device` is not a pty slave or nobody serves it any more.
std::vector<PortHolder> FindPtyMasterHolders(const std::string& device, int selfPid,
                                             const std::string& procRoot = "/proc");

// "held by minicom (pid 4711)", "held by a (pid 1) and b (pid 2)".
std::string HoldersText(const std::vector<PortHolder>& holders);

// The line service shares the line it holds through its Modbus TCP face.
bool HeldByLineService(const std::vector<PortHolder>& holders);
inline constexpr const char* kLineServiceWayIn = "modbus-tcp://127.0.0.1:5020";

}  // namespace vx340
