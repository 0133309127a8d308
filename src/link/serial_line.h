#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "link/port_holders.h"

namespace vx340 {

// How long one read may wait: `intervalMs` after a byte with no next byte,
// `totalMs` in all. With `stopAtCompleteAnswer` the read also returns as soon
// as the bytes in hand form a whole answer (see ExpectedAnswerLength).
struct ReadLimits {
  int intervalMs = 10;
  int totalMs = 300;
  bool stopAtCompleteAnswer = false;
};

// The window time-outs: 10 ms between bytes, 8 ms per requested byte + 300 ms.
inline ReadLimits StandardReadLimits(size_t max) {
  return ReadLimits{10, static_cast<int>(8 * max + 300), false};
}

// What kind of failure an open was, so that a window can say it in its own
// language from the result's data (module/link_text.h).
enum class OpenFailure : uint8_t {
  None,       // opened, or nothing to add to `error` and `reason` (a remote line)
  NoLine,     // there is no line to open
  Unbound,    // no device is bound to the port number
  System,     // the system refused to open the device: `error`
  NotSerial,  // the device is not a serial device
  Busy,       // another program has the device: `holders`, as far as seen
  Rs485Refused,  // the driver refused RS-485 mode (`error`); nothing was sent
};

struct OpenResult {
  bool ok = false;
  int error = 0;        // errno of the failure, 0 when none applies
  bool busy = false;    // another user holds the device
  std::string device;   // the device the port number resolved to, if any
  std::string reason;   // one line for people, in English: what failed and what to do
  OpenFailure failure = OpenFailure::None;
  int portNumber = 0;        // 1 for COM1 when the port was asked for by number
  bool fromSetting = false;  // the device came from the number's setting (VX340_COMn)
  std::vector<PortHolder> holders;  // a busy device's other users, found in /proc
};

enum class PurgeSide { Receive, Transmit };

// RS-485 direction control by the tty driver (TIOCSRS485): the driver
// raises RTS, wired to the transceiver's driver enable, for each send.
struct Rs485Mode {
  bool rtsOnSend = true;  // RTS active while sending; false: active after sending
  uint32_t delayBeforeMs = 0;  // RTS set this long before the first bit
  uint32_t delayAfterMs = 0;   // and kept this long after the last
  bool rxDuringTx = false;     // the receiver stays on while sending
  bool operator==(const Rs485Mode&) const = default;
};

// Line settings beside the rate and parity that a program chooses once for
// every open that follows (the client's options, the window's settings).
struct LineOptions {
  int stopBits = 1;                // 1 or 2
  std::optional<Rs485Mode> rs485;  // none: the driver's mode is left alone
  bool operator==(const LineOptions&) const = default;
};

// What a read that does not wait found.
// The lostError of a network line whose server closed the connection in
// order (the end of the stream), told apart from a reset (ECONNRESET).
inline constexpr int kLinePeerClosed = ESHUTDOWN;

// A lost line's errno in the client's words: "the server closed the
// connection" for an orderly close, the system's words otherwise.
inline std::string LineLostText(int error) {
  if (error == kLinePeerClosed) return "the server closed the connection";
  if (error == ECONNRESET) return "the connection was reset";
  return std::strerror(error);
}

struct LineRead {
  size_t count = 0;   // bytes copied
  int lostError = 0;  // not 0: the device hung up or failed (an errno)
};

// The serial line as the link layer uses it. The real one is a tty; tests and
// the windows' tests put a simulated module behind it.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // Opens the port numbered portIndex + 1 (COM1 is index 0), 8 data bits,
  // parity index 0 none / 1 odd / 2 even, the stop bits of lineOptions()
  // (1 unless set), in RS-485 mode when it says so. The caller has closed
  // any earlier handle.
  virtual OpenResult Open(int portIndex, uint32_t baud, int parityIndex) = 0;
  // Stop bits and RS-485 mode for the opens that follow. A line without
  // them (a remote one, a simulation) keeps its own.
  virtual void SetLineOptions(const LineOptions& options) { (void)options; }
  virtual LineOptions lineOptions() const { return {}; }
  // Opening a remote line waits on the network. A caller that must not wait
  // (a window's timer) calls PrepareOpen and then Open once OpenPrepared
  // says the wait is over; Open takes what was prepared. A line that opens
  // at once is always prepared.
  virtual void PrepareOpen(int portIndex) { (void)portIndex; }
  virtual bool OpenPrepared(int portIndex) { return (void)portIndex, true; }
  // Drops what PrepareOpen began: a stopped window must not keep a
  // connection a device server may grant only one client.
  virtual void CancelPrepare() {}
  virtual void Close() = 0;
  // Returns 0, or the errno of a failure that lost the device (EIO, ...).
  virtual int Write(const uint8_t* bytes, size_t count) = 0;
  virtual void Purge(PurgeSide side) = 0;
  // Returns the number of bytes read; 0 is a time-out.
  virtual size_t Read(uint8_t* buffer, size_t max, const ReadLimits& limits) = 0;
  // The bytes that have arrived, without waiting; or that the line is lost.
  virtual LineRead ReadAvailable(uint8_t* buffer, size_t max) = 0;
  // Returns when bytes have arrived, the line has failed, or `timeoutMs` has
  // passed on the clock the line's users go by (a fake one in tests).
  virtual void WaitReadable(int timeoutMs) = 0;
  // A descriptor an event loop can watch for input and hang-ups; -1: none.
  virtual int PollFd() const { return -1; }
  // A line behind a network: the pause between bytes says nothing there, so
  // answers end by their length, and waits grow by this many milliseconds.
  // nullopt: a serial line, where the usual timing holds.
  virtual std::optional<int> NetworkAllowanceMs() const { return std::nullopt; }
  // Whether answers take their time on a wire: none begins sooner than the
  // request and 3.5 characters after the write. False for a simulation that
  // answers at once; the engine then cannot tell a late answer by its time.
  virtual bool KeepsWireTime() const { return true; }
  // Answers the line received but kept from the reader because they belong
  // to no request in flight (a Modbus TCP answer with another transaction
  // id), as RTU frames, for the engine to report. Taking them empties it.
  virtual std::vector<std::vector<uint8_t>> TakeSetAside() { return {}; }
  // What the line recognised about the far end that explains a failure
  // (Telnet on a raw line, a server's banner, ...), one English sentence;
  // empty: nothing.
  virtual std::string Diagnosis() const { return {}; }
  // A network line without transaction ids: no answer comes back sooner
  // after its request than this (half the shortest round trip measured), so
  // bytes sooner than that are an earlier request's. nullopt: not known.
  virtual std::optional<int> EarliestAnswerMs() const { return std::nullopt; }
};

}  // namespace vx340
