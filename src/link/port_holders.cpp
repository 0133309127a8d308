/*
 * Tells which other processes have a serial device open by walking a /proc tree. Both searches
 * turn the path into a device number with stat, list the numeric process directories, and compare
 * what each process's descriptors refer to. One search matches the device itself, the other
 * matches the master side of a pseudo-terminal through fdinfo. The result is a snapshot: nothing
 * is kept between calls, and a process whose fd directory cannot be read is left out, so an empty
 * list does not prove the port free.
 */
#include "link/port_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace vx340 {
namespace {

// Pseudo-terminal slaves (/dev/pts/N) have these majors; N is their index.
bool IsPtySlave(dev_t rdev) { return major(rdev) >= 136 && major(rdev) <= 143; }
// Each major covers 256 slaves, so major 137 with minor 5 is index 261, that is /dev/pts/261.
unsigned PtyIndex(dev_t rdev) { return (major(rdev) - 136) * 256 + minor(rdev); }

std::vector<int> Pids(const std::string& procRoot) {
  std::vector<int> pids;
  DIR* d = ::opendir(procRoot.c_str());
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number, which drops entries such as "self" and "net".
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return pids;
}

// The descriptors of `pid` (numbers), or none when they cannot be read.
std::vector<std::string> Fds(const std::string& procRoot, int pid) {
  std::vector<std::string> fds;
  const std::string dir = procRoot + "/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.emplace_back(e->d_name);
  }
  ::closedir(d);
  return fds;
}

// The pty indexes whose master side `pid` holds (fdinfo's tty-index).
std::set<unsigned> MasterIndexes(const std::string& procRoot, int pid, const std::vector<std::string>& fds) {
  std::set<unsigned> out;
  const std::string base = procRoot + "/" + std::to_string(pid);
  for (const std::string& fd : fds) {
    std::ifstream info(base + "/fdinfo/" + fd);
    std::string line;
    while (std::getline(info, line)) {
      // The 10 is the length of "tty-index:"; strtoul skips the blanks after it. A descriptor that
      // closed meanwhile gives no lines and adds nothing.
      if (line.rfind("tty-index:", 0) == 0) out.insert(static_cast<unsigned>(std::strtoul(line.c_str() + 10, nullptr, 10)));
    }
  }
  return out;
}

PortHolder Holder(const std::string& procRoot, int pid) {
  PortHolder h;
  h.pid = pid;
  std::ifstream comm(procRoot + "/" + std::to_string(pid) + "/comm");
  std::getline(comm, h.name);
  // The process may have ended since it was matched; it is still reported, under a placeholder
  // name.
  if (h.name.empty()) h.name = "?";
  return h;
}

}  // namespace

std::vector<PortHolder> FindPtyMasterHolders(const std::string& device, int selfPid, const std::string& procRoot) {
  std::vector<PortHolder> holders;
  struct stat target {};
  // stat follows symbolic links, so a by-id name leads to the same device number as the tty it
  // points to.
  if (::stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode) || !IsPtySlave(target.st_rdev)) return holders;
  for (int pid : Pids(procRoot)) {
    if (pid == selfPid) continue;
    if (MasterIndexes(procRoot, pid, Fds(procRoot, pid)).count(PtyIndex(target.st_rdev)) > 0) {
      holders.push_back(Holder(procRoot, pid));
    }
  }
  return holders;
}

std::vector<PortHolder> FindPortHolders(const std::string& device, int selfPid, const std::string& procRoot) {
  std::vector<PortHolder> holders;
  struct stat target {};
  if (::stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return holders;
  for (int pid : Pids(procRoot)) {
    if (pid == selfPid) continue;
    const std::vector<std::string> fds = Fds(procRoot, pid);
    bool holds = false;
    for (const std::string& fd : fds) {
      struct stat st {};
      const std::string link = procRoot + "/" + std::to_string(pid) + "/fd/" + fd;
      // Comparing device numbers instead of paths finds a holder that opened the device under
      // another name.
      if (::stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == target.st_rdev) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    // A process with both ends of the pty is the line's far end, so it does not count as a
    // competitor. FindPtyMasterHolders reports it instead.
    if (IsPtySlave(target.st_rdev) && MasterIndexes(procRoot, pid, fds).count(PtyIndex(target.st_rdev)) > 0) continue;
    holders.push_back(Holder(procRoot, pid));
  }
  return holders;
}

std::string HoldersText(const std::vector<PortHolder>& holders) {
  std::string text = "held by ";
  for (size_t i = 0; i < holders.size(); ++i) {
    // Only the last name gets "and": three holders read "a, b and c".
    if (i > 0) text += i + 1 == holders.size() ? " and " : ", ";
    text += holders[i].name + " (pid " + std::to_string(holders[i].pid) + ")";
  }
  return text;
}

bool HeldByLineService(const std::vector<PortHolder>& holders) {
  for (const PortHolder& h : holders) {
    if (h.name == "vx340d") return true;
  }
  return false;
}

}  // namespace vx340
