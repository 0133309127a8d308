#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/device.h"
#include "sim/framer.h"
#include "sim/line_format.h"
#include "sim/receiver.h"

namespace vx340::sim {

// When answers may start.
struct BusTiming {
  // Answer as soon as a request is complete, and with no pause after
  // another module's answer (benchmarks).
  bool instant = false;
  uint64_t extraTurnaroundNs = 0;  // more delay before every answer
};

// Modules on one half-duplex line, as a pure state machine: it is fed the
// master's bytes and the time, and says which answer goes out when. Every
// module hears every request through its own receiver: at its own settings
// it takes the bytes as sent; at other settings it gets what its UART makes
// of them (see ReceiveAcross), and a frame with a character error is
// dropped. Only the addressed module answers; answers go out one at a time,
// each no sooner than 3.5 character times after the last one ended.
//
// Modules hear the master only, not each other: a real module ignores
// another's answer (another address), and two modules that came to share an
// address would otherwise take each other's write echoes for requests.
class Bus {
 public:
  struct Answer {
    size_t module = 0;
    unsigned address = 0;           // the module's address when it took the request
    std::vector<uint8_t> bytes;
    CharFormat format;              // the settings it heard the request at
    FaultApplied fault = FaultApplied::None;
  };

  // A frame a module took from the line (for the trace).
  struct Heard {
    size_t module = 0;
    unsigned address = 0;  // the module's address when it took the frame
    std::vector<uint8_t> bytes;
    bool noise = false;      // it held a character error and was dropped
    bool addressed = false;  // for this module's address or a broadcast
    bool answered = false;
    FaultApplied fault = FaultApplied::None;
  };
  using HeardHook = std::function<void(const Heard&)>;

  explicit Bus(const std::vector<DeviceConfig>& modules, BusTiming timing = {});

  size_t size() const { return stations_.size(); }
  Device& module(size_t i) { return *stations_[i].device; }
  // The settings module i's receiver runs at now: its own, changed once the
  // echo of a new CommWord has gone out.
  CharFormat receiverFormat(size_t i) const { return stations_[i].rx; }

  void SetHeardHook(HeardHook hook) { heard_ = std::move(hook); }

  // Bytes the master put on the line with `line` settings, arrived at
  // `nowNs`; requests they complete are handled at once.
  void Hear(const uint8_t* bytes, size_t n, const LineFormat& line, uint64_t nowNs);
  // Frames completed by silence by `nowNs` are handled; answers are queued.
  void Poll(uint64_t nowNs);
  // The next time Poll or TakeDue has something to do.
  std::optional<uint64_t> NextWakeNs() const;
  // The answer whose turn it is, if it may start by `nowNs`.
  std::optional<Answer> TakeDue(uint64_t nowNs);
  // The answer TakeDue gave has left the line at `endNs`. Until then no other
  // answer is given, and its module takes no new request; requests that
  // waited for it are taken by the next Poll.
  void Transmitted(const Answer& answer, uint64_t endNs);
  // Settings a module took on (its new CommWord) since the last call: what a
  // served serial device follows.
  std::optional<CharFormat> TakeNewSettings();

 private:
  struct Pending {
    Answer answer;
    uint64_t dueNs = 0;
    uint64_t requestEndNs = 0;  // its request left the wire; orders answers due at once
    bool sending = false;  // taken by TakeDue, not yet Transmitted
  };
  struct Station {
    std::unique_ptr<Device> device;
    RequestFramer framer;
    CharFormat rx;
    std::optional<Pending> pending;
  };

  void Handle(size_t i, const RequestFramer::Frame& frame, uint64_t nowNs);
  // The module's own settings now hold for its receiver.
  void Follow(size_t i);
  std::optional<size_t> NextTurn() const;
  uint64_t StartOf(const Pending& p) const;

  BusTiming timing_;
  std::vector<Station> stations_;
  HeardHook heard_;
  uint64_t lineFreeNs_ = 0;  // the last answer's end plus the pause after it
  std::optional<CharFormat> newSettings_;
};

}  // namespace vx340::sim
