#pragma once
// The line check: what a real adapter does to the bytes between the tool and
// the module (its own echo, answers in pieces, a high USB latency timer, a
// slow module, another rate or parity, silence, garbling). No port and no
// clock here: a driver sends the probes, records when each read's bytes came
// and hands the exchanges over; the analysis names what it finds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commission/scan.h"

namespace vx340::commission {

// Bytes one read returned, and when (µs on the driver's clock): they reached
// the program together, so they share the time.
struct TimedBytes {
  uint64_t atUs = 0;
  std::vector<uint8_t> bytes;
};

// One request and everything that came back for it.
struct DoctorExchange {
  LineSetting line;
  std::vector<uint8_t> request;  // a function-3 read, 8 bytes
  uint64_t writeBeginUs = 0;     // just before the write
  uint64_t writeEndUs = 0;       // the write returned
  std::vector<TimedBytes> arrivals;
};

// What came back for one exchange.
enum class AnswerKind : uint8_t {
  None,          // nothing but (maybe) the echo
  Valid,         // the answer to the request
  Exception,     // a Modbus exception answer from the module: it heard us
  BadCrc,        // our address, function and length, a wrong CRC
  CutOff,        // the start of our answer that never completed
  OtherAddress,  // a sound frame from another address
  Noise,         // bytes that form no frame
};

struct ExchangeAnalysis {
  bool echo = false;           // the request's own bytes came back first
  bool echoPartial = false;    // only a beginning of them came, and nothing else
  double echoDelayMs = -1;     // write begun to the echo's first byte
  AnswerKind kind = AnswerKind::None;
  size_t answerBytes = 0;      // bytes after the echo
  size_t noiseBytes = 0;       // of them, bytes outside the answer frame
  size_t pieces = 0;           // the answer frame arrived in this many pieces (0: no frame)
  double largestGapMs = 0;     // the longest pause between pieces of the frame
  double turnaroundMs = -1;    // the request's end on the wire to the first answer byte; -1: none
  bool complete() const { return kind == AnswerKind::Valid || kind == AnswerKind::Exception; }
};

// A pause in an answer longer than this splits it into pieces: 3.5
// characters, the silence that ends a frame, but at least 5 ms, above the
// scheduling noise of a busy machine.
uint32_t PieceGapUs(const LineSetting& line);
// The request's last character has left the wire (write begun + its time on
// the wire, or the write's return if later).
uint64_t RequestEndUs(const DoctorExchange& exchange);

ExchangeAnalysis AnalyseExchange(const DoctorExchange& exchange);

// How long a probe listens.
struct ProbeWait {
  int answerMs = 1000;  // after the request and the answer's wire time, for the first answer byte
  int silenceMs = 150;  // after an answer byte, when the answer is not yet whole
};
// Whether the probe has heard enough at `nowUs`: a whole answer, a silence
// after answer bytes, or the wait for the first one has passed. The echo does
// not count as an answer byte: a slow module answers long after it.
bool ExchangeSettled(const DoctorExchange& exchange, uint64_t nowUs, const ProbeWait& wait);

// The probes at the given setting: header and status reads, alternating.
inline constexpr size_t kHomeProbes = 6;
// Stop after this many probes when not one byte has come back.
inline constexpr size_t kSilentProbes = 3;
std::vector<uint8_t> HomeProbe(unsigned address, size_t index);
// The short read each other setting gets (register 0, one register).
std::vector<uint8_t> OtherSettingProbe(unsigned address);
// The other settings, in the order tried: the scan's order without `home`.
std::vector<LineSetting> OtherSettings(const LineSetting& home);

// The median turnaround at or above which the module counts as slow.
inline constexpr double kSlowTurnaroundMs = 100;
// A USB latency timer at or above this is worth lowering.
inline constexpr int kHighLatencyTimerMs = 4;
// What the client allows the module on top of the wire time (ClientPolicy).
inline constexpr int kClientTurnaroundMs = 300;

struct DoctorInput {
  unsigned address = 1;
  LineSetting home;
  std::string device;                 // the tty, for the latency timer's advice; empty: none
  bool network = false;               // a remote line: pieces and delays come from the network too
  std::vector<DoctorExchange> homeExchanges;
  bool otherSettingsTried = false;    // false: not needed, or the line cannot change its setting
  std::string otherSettingsSkipped;   // why they were not tried although needed
  std::vector<DoctorExchange> otherExchanges;
  std::optional<int> latencyTimerMs;  // the adapter's, where it has one
  std::string latencyTimerPath;
};

// One thing found. `id` is stable: echo, pieces, latency-timer,
// slow-turnaround, other-settings, silent, garbled.
struct DoctorFinding {
  std::string id;
  std::string text;    // what was measured, one line for people
  std::string advice;  // what to do, one line
  // The measured figures by name (ms values with one decimal).
  std::vector<std::pair<std::string, double>> figures;
  std::optional<LineSetting> answeredAt;  // other-settings
};

struct DoctorReport {
  size_t probes = 0;    // at the given setting
  size_t answered = 0;  // of them, answered (a valid answer or an exception)
  double turnaroundMs = -1;  // the median turnaround of the answers; -1: none
  std::vector<DoctorFinding> findings;
  bool clean() const { return findings.empty(); }
};

// Whether the other settings should be probed: no probe at home was answered.
bool NeedsOtherSettings(const std::vector<DoctorExchange>& homeExchanges);

DoctorReport Diagnose(const DoctorInput& input);

// The latency_timer file of the USB serial adapter behind `device` (a tty
// path, symlinks followed), under `sysRoot`; empty when the name is no
// ttyUSB-style one.
std::string LatencyTimerPath(const std::string& sysRoot, const std::string& device);
// Its value in ms; nullopt when there is no such file (not a USB adapter).
std::optional<int> ReadLatencyTimer(const std::string& path);

}  // namespace vx340::commission
