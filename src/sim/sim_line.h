#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link/serial_line.h"
#include "sim/device.h"

namespace vx340::sim {

// Time for tests: nothing moves it but the test itself.
struct FakeClock {
  uint64_t nowMs = 0;
  void Advance(uint64_t ms) { nowMs += ms; }
};

// A serial line with a simulated module behind it, in process and without
// sleeping: what window, client and soak tests use instead of a tty.
//
// Semantics, as on a real line where the answer needs wire time:
// - Open() records portIndex/baud/parity and succeeds unless told to fail.
//   While closed, Write() sends nothing and Read() returns 0.
// - Write() records the frame (written()) and hands it to the device at the
//   clock's current time. Its answer is "on the wire": a Purge(Receive)
//   right after the Write does NOT lose it.
// - Answers to earlier requests that were never read have arrived by the
//   next Purge or Write; a Purge(Receive) then drops them, as does Close().
// - Read() returns at once: the bytes that have arrived (up to max; with
//   limits.stopAtCompleteAnswer at most one whole answer), or 0, a time-out,
//   when there are none. It never sleeps and never moves the clock.
// - If the line's baud or parity differ from the module's (after a change of
//   communication parameters, say), the module hears only noise: nothing is
//   executed or answered. SetCheckLineSettings(false) turns that off.
// - An answer hook sees every answer before it goes on the line and returns
//   what goes instead (empty = no answer): drop, corrupt or replace the Nth.
//   The device's own FaultPlan (device().SetFaults) works as well.
class SimLine : public SerialLine {
 public:
  // index: 0-based number of the Write; request: its bytes; answer: the
  // device's answer (empty when it gave none).
  using AnswerHook =
      std::function<std::vector<uint8_t>(size_t index, const std::vector<uint8_t>& request, std::vector<uint8_t> answer)>;

  struct OpenRecord {
    int portIndex = -1;
    uint32_t baud = 0;
    int parityIndex = -1;
    int stopBits = 1;
  };

  // Owns a device built from `config` and its own clock.
  explicit SimLine(DeviceConfig config = {});
  // Uses a device and a clock the test owns; both must outlive the line.
  SimLine(Device& device, FakeClock& clock);
  ~SimLine() override;

  OpenResult Open(int portIndex, uint32_t baud, int parityIndex) override;
  void Close() override;
  int Write(const uint8_t* bytes, size_t count) override;
  void Purge(PurgeSide side) override;
  size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) override;
  // What has arrived (the answer on the wire lands first); after HangUp(),
  // once that is read, the line reports itself lost.
  LineRead ReadAvailable(uint8_t* buffer, size_t max) override;
  // Returns at once when bytes are there or the line is hung up; otherwise
  // moves the clock on by `timeoutMs`, as a silent line would take.
  void WaitReadable(int timeoutMs) override;
  // Stop bits count like the rate and parity: a module at 2 does not hear a
  // master at 1 (see ReceiveAcross). RS-485 mode is taken and kept.
  void SetLineOptions(const LineOptions& options) override { options_ = options; }
  LineOptions lineOptions() const override { return options_; }
  // Answers land at once, with no wire time.
  bool KeepsWireTime() const override { return false; }

  // The device goes away (an adapter pulled, a pty's other end closed):
  // reads report the line lost and writes fail with EIO until the next Open.
  void HangUp() { hungUp_ = true; }
  bool hungUp() const { return hungUp_; }

  Device& device() { return *device_; }
  FakeClock& clock() { return *clock_; }

  // Makes the following Open() calls fail with this errno (0 = succeed again).
  void FailOpen(int error = ENOENT) { failOpenError_ = error; }
  bool isOpen() const { return open_; }
  int openCount() const { return openCount_; }    // every Open() call, failed ones too
  int closeCount() const { return closeCount_; }  // Close() calls on an open line
  const OpenRecord& lastOpen() const { return lastOpen_; }

  // Every frame written while open, in order.
  const std::vector<std::vector<uint8_t>>& written() const { return written_; }
  void ClearWritten() { written_.clear(); }
  // Bytes that have arrived or are on their way and not yet read.
  size_t pendingBytes() const { return received_.size() + inFlight_.size(); }

  void SetAnswerHook(AnswerHook hook) { hook_ = std::move(hook); }
  void SetCheckLineSettings(bool check) { checkLineSettings_ = check; }
  // The line gives every written byte back ahead of the module's answer,
  // as an RS-485 adapter that hears itself (vx340-sim --fault echo).
  void SetEcho(bool echo) { echo_ = echo; }

 private:
  void Land();  // the answer on the wire has arrived

  std::unique_ptr<Device> ownedDevice_;
  std::unique_ptr<FakeClock> ownedClock_;
  Device* device_;
  FakeClock* clock_;
  bool open_ = false;
  int failOpenError_ = 0;
  int openCount_ = 0;
  int closeCount_ = 0;
  OpenRecord lastOpen_;
  LineOptions options_;
  std::vector<std::vector<uint8_t>> written_;
  std::deque<uint8_t> received_;
  std::vector<uint8_t> inFlight_;
  AnswerHook hook_;
  bool checkLineSettings_ = true;
  bool hungUp_ = false;
  bool echo_ = false;
};

}  // namespace vx340::sim
