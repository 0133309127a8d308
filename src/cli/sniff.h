#pragma once
// `vx340ctl sniff`: listens to a bus that another master drives and prints
// every frame decoded, each request with its answer, and a summary per
// slave address. It opens the line read-only: nothing it does can put a
// byte on the bus.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/options.h"
#include "link/bus_listener.h"
#include "link/serial_line.h"

namespace vx340::cli {

struct RunContext;

// A serial line that is only read.
class ListenLine {
 public:
  virtual ~ListenLine() = default;
  // 8 data bits and the parity; the tty's stop bits are set beforehand.
  virtual OpenResult Open(const std::string& device, uint32_t baud, int parityIndex) = 0;
  // What arrives within `timeoutMs` (a signal ends the wait early); or
  // that the line is lost.
  virtual LineRead Read(uint8_t* buffer, size_t max, int timeoutMs) = 0;
  virtual void Close() = 0;
};

// The tty, opened O_RDONLY and locked like the client's port, so no second
// reader steals its bytes and no program can write through this descriptor.
class TtyListenLine : public ListenLine {
 public:
  TtyListenLine() = default;
  ~TtyListenLine() override { Close(); }
  TtyListenLine(const TtyListenLine&) = delete;
  TtyListenLine& operator=(const TtyListenLine&) = delete;

  OpenResult Open(const std::string& device, uint32_t baud, int parityIndex) override;
  LineRead Read(uint8_t* buffer, size_t max, int timeoutMs) override;
  void Close() override;
  int fd() const { return fd_; }
  // The stop bits of the opens that follow (--stop-bits).
  void SetStopBits(int stopBits) { stopBits_ = stopBits; }

 private:
  int fd_ = -1;
  int stopBits_ = 1;
};

// The answer time-out when --timeout-ms is not given.
inline constexpr int kSniffAnswerTimeoutMs = 1000;

// One record as a line of text or one JSON object, its time counted from
// `startUs`.
std::string SniffText(const BusRecord& record, uint64_t startUs);
std::string SniffJson(const BusRecord& record, uint64_t startUs);
// The summary: text lines, or one JSON object.
std::string SniffSummaryText(const BusSummary& summary, uint64_t durationUs);
std::string SniffSummaryJson(const BusSummary& summary, uint64_t durationUs);

// Runs the listener until --duration has passed or the stop flag is set;
// the summary is printed either way. Exit 0, or 1 when the port cannot be
// opened or is lost.
int Sniff(const Invocation& invocation, RunContext& context);

}  // namespace vx340::cli
