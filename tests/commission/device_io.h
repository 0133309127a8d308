#pragma once
// A register link to simulated modules without a line: requests go straight
// to sim::Device, at the address and line setting the link is at now, so a
// module that moved away stops answering as on a real bus.
#include <functional>
#include <vector>

#include "commission/backup.h"
#include "link/frame.h"
#include "module/decoders.h"
#include "sim/device.h"

namespace vx340::testing {

class DeviceIo : public commission::RegisterIo {
 public:
  DeviceIo(std::vector<sim::Device*> modules, unsigned address, commission::LineSetting line)
      : modules_(std::move(modules)), address_(address), line_(line) {}

  // Asked before every write; false fails it unsent (a stop, a cut cable).
  std::function<bool(unsigned reg, uint16_t value)> allowWrite;
  // Called after each write that was echoed.
  std::function<void(unsigned reg, uint16_t value)> afterWrite;
  std::vector<std::pair<unsigned, uint16_t>> writes;  // the writes sent
  uint64_t nowMs = 0;

  bool Read(unsigned start, unsigned count, std::vector<uint16_t>& values, std::string& error) override {
    RequestFrame f;
    BuildReadRequest(f, address_, start, count);
    const std::vector<uint8_t> a = Exchange(f);
    if (!AcceptReadAnswer(a.data(), a.size(), address_)) {
      error = a.empty() ? "no answer" : "rejected";
      return false;
    }
    values = AnswerRegisters(a.data(), a.size());
    return true;
  }
  bool Write(unsigned reg, uint16_t value, std::string& error) override {
    if (allowWrite && !allowWrite(reg, value)) {
      error = "stopped";
      return false;
    }
    RequestFrame f;
    BuildWriteRequest(f, address_, reg, value);
    writes.emplace_back(reg, value);
    const std::vector<uint8_t> a = Exchange(f);
    if (a.size() != 8 || !std::equal(a.begin(), a.end(), f.bytes.begin())) {
      error = a.empty() ? "no answer" : "refused";
      return false;
    }
    if (afterWrite) afterWrite(reg, value);
    return true;
  }
  bool MoveTo(unsigned address, const commission::LineSetting& line, std::string&) override {
    address_ = address;
    line_ = line;
    return true;
  }
  bool InForce(unsigned& address, commission::LineSetting& line) const override {
    address = address_;
    line = line_;
    return true;
  }

 private:
  std::vector<uint8_t> Exchange(const RequestFrame& f) {
    nowMs += 20;
    for (sim::Device* d : modules_) {
      if (d->baud() != line_.baud || d->parityIndex() != line_.parityIndex) continue;  // noise to it
      std::vector<uint8_t> a = d->Handle(f.bytes.data(), f.bytes.size(), nowMs);
      if (!a.empty()) return a;
    }
    return {};
  }

  std::vector<sim::Device*> modules_;
  unsigned address_;
  commission::LineSetting line_;
};

}  // namespace vx340::testing
