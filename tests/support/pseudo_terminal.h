#pragma once
// A pseudo-terminal: the line under test opens the slave by its path, the
// test (or a peer) holds the master.
#include <pty.h>
#include <unistd.h>

#include <string>

namespace vx340::testing {

struct Pty {
  Pty() {
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~Pty() {
    CloseSlave();
    HangUp();
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  // The module's end goes away: the other end sees a hang-up.
  void HangUp() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void CloseSlave() {
    if (slave >= 0) ::close(slave);
    slave = -1;
  }
  int master = -1;
  int slave = -1;
  std::string path;
};

}  // namespace vx340::testing
