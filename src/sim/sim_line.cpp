/*
 * Plays a serial line in memory: a written frame goes to a simulated device at once, and the
 * answer is held until a later call takes it in. Bytes pass through two stores, inFlight_ for the
 * answer to the last write and received_ for what can be read; Land moves them from the first to
 * the second, and Purge empties just the second. Writing and reading need a successful Open, and
 * both Open and Close empty the two stores.
 */
#include "sim/sim_line.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "link/frame.h"
#include "module/encodings.h"

namespace vx340::sim {

SimLine::SimLine(DeviceConfig config)
    : ownedDevice_(std::make_unique<Device>(std::move(config))),
      ownedClock_(std::make_unique<FakeClock>()),
      device_(ownedDevice_.get()),
      clock_(ownedClock_.get()) {}

// The owning pointers stay null here, so the destructor frees neither object.
SimLine::SimLine(Device& device, FakeClock& clock) : device_(&device), clock_(&clock) {}

SimLine::~SimLine() = default;

OpenResult SimLine::Open(int portIndex, uint32_t baud, int parityIndex) {
  ++openCount_;
  OpenResult r;
  r.device = "sim:COM" + std::to_string(portIndex + 1);
  // A failed open returns before any state but the count changes, so a line that was open stays
  // open with its bytes.
  if (failOpenError_ != 0) {
    r.error = failOpenError_;
    r.reason = r.device + ": " + std::strerror(failOpenError_);
    return r;
  }
  open_ = true;
  hungUp_ = false;
  lastOpen_ = OpenRecord{portIndex, baud, parityIndex, options_.stopBits};
  received_.clear();
  inFlight_.clear();
  r.ok = true;
  return r;
}

void SimLine::Close() {
  if (!open_) return;
  open_ = false;
  ++closeCount_;
  received_.clear();
  inFlight_.clear();
}

void SimLine::Land() {
  received_.insert(received_.end(), inFlight_.begin(), inFlight_.end());
  inFlight_.clear();
}

int SimLine::Write(const uint8_t* bytes, size_t count) {
  if (!open_) return 0;
  if (hungUp_) return EIO;
  // An unread answer joins received_ first, as the assignment to inFlight_ below would overwrite
  // it.
  Land();
  std::vector<uint8_t> request(bytes, bytes + count);
  written_.push_back(request);
  const size_t index = written_.size() - 1;
  std::vector<uint8_t> answer;
  // A module at 1 stop bit hears a line at 1 or 2, a module at 2 needs 2.
  const bool heard = !checkLineSettings_ ||
                     (lastOpen_.baud == device_->baud() && lastOpen_.parityIndex == device_->parityIndex() &&
                      (lastOpen_.stopBits == device_->stopBits() || device_->stopBits() == 1));
  if (heard) {
    answer = device_->Handle(request.data(), request.size(), clock_->nowMs);
  } else {
    device_->Advance(clock_->nowMs);
  }
  // The hook runs before the echo is added, so it gets the device's answer alone, and the echo
  // goes out even when the hook returns nothing.
  if (hook_) answer = hook_(index, request, std::move(answer));
  if (echo_) answer.insert(answer.begin(), request.begin(), request.end());
  inFlight_ = std::move(answer);
  return 0;
}

void SimLine::Purge(PurgeSide side) {
  // The answer of the last write is still on the wire; only what has
  // arrived is discarded. Transmit has nothing queued: writes are whole.
  if (side == PurgeSide::Receive) received_.clear();
}

LineRead SimLine::ReadAvailable(uint8_t* buffer, size_t max) {
  LineRead r;
  if (!open_ || max == 0) return r;
  Land();
  const size_t n = std::min(max, received_.size());
  std::copy_n(received_.begin(), n, buffer);
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
  r.count = n;
  // The loss is reported once nothing is left to read, so bytes that landed before the hang-up
  // still come through.
  if (n == 0 && hungUp_) r.lostError = EIO;
  return r;
}

void SimLine::WaitReadable(int timeoutMs) {
  // A closed line does not return here: it uses up the whole time-out on the clock.
  if (open_ && (hungUp_ || !received_.empty() || !inFlight_.empty())) return;
  if (timeoutMs > 0) clock_->Advance(static_cast<uint64_t>(timeoutMs));
}

size_t SimLine::Read(uint8_t* buffer, size_t max, const ReadLimits& limits) {
  if (!open_ || max == 0) return 0;
  Land();
  size_t n = std::min(max, received_.size());
  if (limits.stopAtCompleteAnswer && n > 0) {
    uint8_t head[3] = {};
    const size_t headLength = std::min<size_t>(3, received_.size());
    std::copy_n(received_.begin(), headLength, head);
    // 0 leaves n as it is. If 14 bytes are queued and the length is 7, n drops to 7 and the rest
    // waits for the next Read.
    const size_t expected = ExpectedAnswerLength(head, headLength);
    if (expected != 0) n = std::min(n, expected);
  }
  std::copy_n(received_.begin(), n, buffer);
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

}  // namespace vx340::sim
