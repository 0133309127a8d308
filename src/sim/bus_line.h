#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "link/serial_line.h"
#include "sim/bus.h"

namespace vx340::sim {

// Several simulated modules on one line, in process, on a clock of its own
// that only waits move (nanoseconds; the engine reads milliseconds), with
// the wire's time: a request takes its characters' time to go out, every
// module hears it, the addressed one answers 3.5 characters after its end,
// and the answer's bytes arrive one character time apart. What line, poller
// and benchmark tests use for a multi-drop line without a pseudo-terminal.
//
// A module can be made silent, late (its answer starts that much later) or
// given another answer by a hook; the bus itself knows nothing of that.
class BusLine : public SerialLine {
 public:
  // Sees the answer of the module at `address` before it goes out and
  // returns what goes instead (empty: no answer).
  using AnswerHook = std::function<std::vector<uint8_t>(unsigned address, std::vector<uint8_t> answer)>;

  explicit BusLine(const std::vector<DeviceConfig>& modules);

  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override;
  void Close() override;
  int Write(const uint8_t* bytes, size_t count) override;
  void Purge(PurgeSide side) override;
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) override;
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override;
  // Moves the clock to the next byte's arrival, or by `timeoutMs`.
  void WaitReadable(int timeoutMs) override;

  uint64_t nowNs() const { return nowNs_; }
  uint64_t NowMs() const { return nowNs_ / 1000000u; }
  // Moves the clock on (the bus acts on what falls due meanwhile).
  void Advance(uint64_t ns);

  Bus& bus() { return bus_; }
  void SetSilent(unsigned address, bool silent) { silent_[address] = silent; }
  void SetLateMs(unsigned address, uint64_t ms) { lateNs_[address] = ms * 1000000u; }
  void SetAnswerHook(AnswerHook hook) { hook_ = std::move(hook); }

  // Every frame written while open, in order, with the time it began.
  struct Written {
    std::vector<uint8_t> bytes;
    uint64_t atNs = 0;
  };
  const std::vector<Written>& written() const { return written_; }
  void ClearWritten() { written_.clear(); }
  // Answers sent, by module address (late and hooked ones included).
  const std::map<unsigned, uint64_t>& answersSent() const { return answersSent_; }

 private:
  void RunBus(uint64_t untilNs);
  void Land();

  Bus bus_;
  uint64_t nowNs_ = 0;
  uint64_t busNs_ = 0;
  bool open_ = false;
  CharFormat format_;
  std::vector<Written> written_;
  std::deque<std::pair<uint64_t, uint8_t>> coming_;  // arrival time, byte
  std::vector<uint8_t> arrived_;
  std::map<unsigned, bool> silent_;
  std::map<unsigned, uint64_t> lateNs_;
  std::map<unsigned, uint64_t> answersSent_;
  AnswerHook hook_;
};

}  // namespace vx340::sim
