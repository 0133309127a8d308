// Independent libmodbus RTU slaves at 2, 17 and 247 on one multi-drop line,
// found by vx340ctl scan. After a request for another address such a slave
// waits for that slave's answer (its response time-out, 0.5 s by default)
// and takes whatever comes first for it: our next probe. A plain sweep
// misses it; --thorough gives each probe the time for that wait to run out.
//
// The line: the client's pseudo-terminal and one per slave, joined by a hub
// thread that passes every byte from any station to all the others, as an
// RS-485 pair does.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus_slave.h"
#include "sim_launcher.h"

namespace {

using nlohmann::json;
using vx340::sim::test::ModbusSlave;
using vx340::testing::ProcessResult;

class MultiDropLine {
 public:
  explicit MultiDropLine(const std::vector<int>& addresses) {
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    char name[256] = {};
    if (::openpty(&clientMaster_, &clientSlave_, name, &raw, nullptr) != 0) return;
    clientPath_ = name;
    for (int address : addresses) {
      auto slave = std::make_unique<ModbusSlave>(address);
      if (!slave->ok()) return;
      uint16_t* regs = slave->registers();
      regs[0] = 340;
      regs[16] = static_cast<uint16_t>(address << 8 | 4);  // the address, 9600 none
      regs[17] = 96;
      const char model[] = "LIBMODBUS\0\0\0\0";
      for (int i = 0; i < 7; ++i) regs[22 + i] = static_cast<uint16_t>(model[2 * i] << 8 | model[2 * i + 1]);
      const int fd = ::open(slave->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      ::tcsetattr(fd, TCSANOW, &raw);
      stations_.push_back(fd);
      slave->Start();
      slaves_.push_back(std::move(slave));
    }
    stations_.insert(stations_.begin(), clientMaster_);
    hub_ = std::thread([this] { Run(); });
    ok_ = true;
  }
  ~MultiDropLine() {
    stop_ = true;
    if (hub_.joinable()) hub_.join();
    for (auto& s : slaves_) s->Stop();
    for (size_t i = 1; i < stations_.size(); ++i) ::close(stations_[i]);
    if (clientSlave_ >= 0) ::close(clientSlave_);
    if (clientMaster_ >= 0) ::close(clientMaster_);
  }
  bool ok() const { return ok_; }
  const std::string& clientPath() const { return clientPath_; }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (int fd : stations_) fds.push_back(pollfd{fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        uint8_t buffer[256];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        for (size_t j = 0; j < fds.size(); ++j) {
          if (j != i) (void)!::write(fds[j].fd, buffer, static_cast<size_t>(n));
        }
      }
    }
  }

  int clientMaster_ = -1;
  int clientSlave_ = -1;  // held so the master never reads EIO between clients
  std::string clientPath_;
  std::vector<std::unique_ptr<ModbusSlave>> slaves_;
  std::vector<int> stations_;  // the client's master first, then each slave's pty
  std::thread hub_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
};

std::vector<int> Found(const ProcessResult& r) {
  std::vector<int> found;
  const json list = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
  if (!list.is_array()) return found;
  for (const json& f : list) found.push_back(f["address"]);
  std::sort(found.begin(), found.end());
  return found;
}

TEST(ThoroughScan, FindsSlavesThatTakeTheNextProbeForAnotherSlavesAnswer) {
  MultiDropLine line({2, 17, 247});
  ASSERT_TRUE(line.ok());
  const std::vector<std::string> base = {VX340CTL_PATH, "--port", line.clientPath(), "--json", "scan",
                                         "--addresses", "1,2,16,17,246,247"};
  // Each slave just after an empty address is missed by a plain sweep: its
  // probe went by while it waited for the empty address's answer.
  const ProcessResult plain = vx340::testing::RunProcess(base, {}, 60000);
  const std::vector<int> plainFound = Found(plain);
  EXPECT_EQ(std::count(plainFound.begin(), plainFound.end(), 2), 0) << plain.out << plain.err;

  std::vector<std::string> thorough = base;
  thorough.push_back("--thorough");
  const ProcessResult r = vx340::testing::RunProcess(thorough, {}, 60000);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Found(r), (std::vector<int>{2, 17, 247})) << r.out;
  EXPECT_NE(r.out.find("LIBMODBUS"), std::string::npos) << r.out;
}

// A sweep that finds nothing says the slower sweep exists.
TEST(ThoroughScan, ASweepThatFindsNothingNamesTheThoroughOne) {
  MultiDropLine line({});
  ASSERT_TRUE(line.ok());
  const ProcessResult r = vx340::testing::RunProcess(
      {VX340CTL_PATH, "--port", line.clientPath(), "scan", "--addresses", "1-3"}, {}, 60000);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("--thorough gives each probe 650 ms"), std::string::npos) << r.err;
}

}  // namespace
