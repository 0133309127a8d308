#pragma once
// A pseudo-terminal whose other end the test or benchmark holds, and a
// simulated module on that end that answers each whole request the instant
// it has read it: the fastest module a line can have.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pseudo_terminal.h"
#include "sim/device.h"

namespace vx340::testing {

class InstantPeer {
 public:
  explicit InstantPeer(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~InstantPeer() {
    stop_ = true;
    thread_.join();
  }
  InstantPeer(const InstantPeer&) = delete;
  InstantPeer& operator=(const InstantPeer&) = delete;
  int answered() const { return answered_; }

 private:
  void Run() {
    sim::Device device;
    std::vector<uint8_t> pending;
    uint64_t nowMs = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= 8) {
        nowMs += 10;
        const std::vector<uint8_t> answer = device.Handle(pending.data(), 8, nowMs);
        pending.erase(pending.begin(), pending.begin() + 8);
        if (answer.empty()) continue;
        // Counted before the write: the reader may act on the answer before
        // write() returns here.
        ++answered_;
        if (::write(fd_, answer.data(), answer.size()) <= 0) --answered_;
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A module on a fresh pty each time it is plugged, reached through one
// symlink, as a USB adapter comes back under its by-id name.
class ReplugDevice {
 public:
  explicit ReplugDevice(std::string link) : link_(std::move(link)) { Plug(); }
  ~ReplugDevice() {
    Pull();
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
  }
  void Plug() {
    pty_ = std::make_unique<Pty>();
    peer_ = std::make_unique<InstantPeer>(pty_->master);
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    std::filesystem::create_symlink(pty_->path, link_);
  }
  // The adapter is pulled: both ends go, the symlink points nowhere.
  void Pull() {
    peer_.reset();
    pty_.reset();
  }

 private:
  std::string link_;
  std::unique_ptr<Pty> pty_;
  std::unique_ptr<InstantPeer> peer_;
};

}  // namespace vx340::testing
