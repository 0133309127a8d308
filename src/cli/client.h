#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/engine.h"
#include "link/line_owner.h"
#include "link/frame.h"
#include "link/port.h"

namespace vx340::cli {

using Clock = std::chrono::steady_clock;

enum class Outcome {
  Ok,
  NoAnswer,     // nothing valid from the module in time
  Exception,    // a Modbus exception answer
  Invalid,      // a well-formed answer that does not answer the request
  PortLost,     // the device hung up or failed; the port is closed now
  Interrupted,  // Ctrl-C: given up before or while waiting
  Refused,      // not sent: the address is 0 (broadcast) or above 247
};

struct Answer {
  Outcome outcome = Outcome::NoAnswer;
  // How the engine saw the transaction, in the one vocabulary windows and
  // recordings use (NoAnswer is a time-out, a bad CRC, another address...).
  LinkOutcome link = LinkOutcome::Cancelled;
  uint8_t exceptionCode = 0;
  int lineError = 0;                // errno with PortLost
  bool sent = false;                // the request went out
  std::vector<uint16_t> registers;  // read: the values; write: the echoed value
  std::string detail;               // for people: what was wrong
};

// "illegal data address" for 2; "exception 9" for codes without a name.
std::string ExceptionName(uint8_t code);

// One request, one answer, at one address, through the line owner: it
// waits as long as the request and the answer take on the line at its rate
// and parity, plus the module's turnaround, and sets aside frames that are
// not the answer. On top of the engine's rules the client checks that the
// answer answers this request: a read carries exactly the registers asked
// for, a write echo equals the request byte for byte.
class ModbusClient {
 public:
  // timeoutMs 0: the wait follows from the line's rate and parity. An
  // address outside 1 to 247 sends nothing: every request is Refused.
  ModbusClient(SerialLine* line, unsigned address, uint32_t baud, int parityIndex, int timeoutMs = 0,
               LinkEngine::Clock clock = MonotonicMs);
  ~ModbusClient();  // closes the port
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // Opens (again) the port numbered portIndex + 1 at the client's rate and
  // parity; after a lost port, a successful open lets requests go out again.
  OpenResult Open(int portIndex);
  bool isOpen() const { return port_.isOpen == 1; }
  // Later requests go to `address` (the port stays as it is).
  void SetAddress(unsigned address) { address_ = address; }
  // Whether the line hears its own requests (kept across opens).
  void SetEcho(EchoMode mode) { port_.echo = mode; }

  // Asked before each request and after every wait; true gives up at once.
  void SetInterrupted(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }

  Answer Read(unsigned start, unsigned count);
  // A success only when the echo equals the request byte for byte.
  Answer Write(unsigned reg, unsigned value);

  TrafficCounters& counters() { return counters_; }
  LinkEngine& engine() { return engine_; }
  // Every request of the client goes through it, one at a time.
  LineOwner& line() { return owner_; }
  // The port the engine runs on (a line poller's waits go by it).
  PortState& port() { return port_; }
  TimeoutPolicy PolicyFor(size_t answerBytes) const;
  // How long a request with this answer length waits, network allowance included.
  int WaitMs(size_t answerBytes) const;
  // Between requests: waits `ms` on the line, so an answer that comes after
  // its time-out is read and timed as it comes. Ends early on Ctrl-C.
  void Listen(int ms) { engine_.Listen(ms, interrupted_); }

 private:
  class SentCounter : public LinkObserver {
   public:
    explicit SentCounter(TrafficCounters& counters) : counters_(counters) {}
    void OnLinkEvent(const LinkEvent& event) override {
      if (event.kind == LinkEvent::Kind::Request) ++counters_.sent, ++requests;
    }
    TrafficCounters& counters_;
    uint64_t requests = 0;
  };

  Answer Exchange(const RequestFrame& request, size_t answerBytes);

  unsigned address_;
  uint32_t baud_;
  int parityIndex_;
  int timeoutMs_;
  PortState port_;
  TrafficCounters counters_;
  LinkEngine engine_;
  LineOwner owner_{engine_};
  SentCounter sentCounter_;
  std::function<bool()> interrupted_;
};

}  // namespace vx340::cli
