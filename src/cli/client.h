#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/port.h"

namespace vx340::cli {

using Clock = std::chrono::steady_clock;

enum class Outcome {
  Ok,
  NoAnswer,   // nothing valid from the module in time
  Exception,  // a Modbus exception answer
  Invalid,    // a well-formed answer that does not answer the request
};

struct Answer {
  Outcome outcome = Outcome::NoAnswer;
  uint8_t exceptionCode = 0;
  std::vector<uint16_t> registers;  // read: the values; write: the echoed value
  std::string detail;               // for people: what was wrong
};

// "illegal data address" for 2; "exception 9" for codes without a name.
std::string ExceptionName(uint8_t code);

// One request, one answer, at one address. Unlike the windows, it knows how
// long each answer must be and stops reading as soon as it is in; the
// 10 ms byte gap only ends answers that are cut off.
class ModbusClient {
 public:
  // timeoutMs 0: 8 ms per expected answer byte + 300 ms, as the windows
  // allow per requested byte.
  ModbusClient(PortState& port, unsigned address, int timeoutMs = 0,
               std::function<Clock::time_point()> now = Clock::now);

  Answer Read(unsigned start, unsigned count);
  // A success only when the echo equals the request byte for byte.
  Answer Write(unsigned reg, unsigned value);

  TrafficCounters& counters() { return counters_; }
  int TimeoutFor(size_t answerBytes) const;

 private:
  Answer Exchange(const RequestFrame& request, size_t answerBytes);

  PortState& port_;
  unsigned address_;
  int timeoutMs_;
  std::function<Clock::time_point()> now_;
  TrafficCounters counters_;
};

}  // namespace vx340::cli
