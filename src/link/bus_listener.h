#pragma once
// Listening to a Modbus RTU bus that another master drives: bytes and the
// times they arrived go in; frames, each request paired with its answer, and
// counts per slave address come out. Nothing here transmits, owns a
// descriptor or reads a clock, so tests feed it byte/time scripts.
//
// A silence of 3.5 characters ends a frame, but a listener cannot go by the
// silences alone: a USB adapter hands over several frames in one burst with
// no gap between them, or one frame in two pieces with a gap inside. So a
// frame is told by its length (from the function code, and the byte count
// where the layout has one) and a CRC that checks; the silences settle what
// lengths cannot: where junk ends, and frames of function codes without a
// length rule.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "link/transaction.h"

namespace vx340 {

// The silence that ends a frame: 3.5 characters at this rate, parity and
// stop bits, and the fixed 1.75 ms Modbus allows above 19200 baud.
uint32_t FrameSilenceUs(uint32_t baud, int parityIndex, int stopBits = 1);

// Which layout a frame's length fits.
enum class FrameShape : uint8_t {
  Request,  // a request's (function 3: 8 bytes)
  Answer,   // an answer's (function 3: 5 + its byte count; an exception: 5)
  Either,   // request and answer look alike (5, 6, 8, 22 echo), or both fit its length
  Unknown,  // no length rule: the silences before and after told its ends
};

// A run of bytes the cutter has settled.
struct BusPiece {
  enum class Kind : uint8_t {
    Frame,   // a frame whose CRC checks
    BadCrc,  // address, function and length fit a frame; the CRC does not
    Noise,   // fits no frame
    CutOff,  // the first bytes of the answer that was due, ended before its length
  };
  Kind kind = Kind::Noise;
  FrameShape shape = FrameShape::Unknown;  // Frame, BadCrc, CutOff
  std::vector<uint8_t> bytes;
  uint64_t startUs = 0;  // its first byte arrived
  uint64_t endUs = 0;    // its last byte arrived
};

// Cuts the byte stream into frames, broken frames and noise.
//
// A run of bytes is a frame as soon as one of the lengths its address and
// function allow is in and its CRC checks; the shortest such length wins,
// except that the length of an answer the pairer expects is tried first.
// Bytes that cannot begin a frame are junk up to the next frame; junk that
// has a frame's address, function and length is a broken frame (a CRC error),
// the rest noise. A frame begun and not complete waits up to `holdUs` of
// silence for its rest (an adapter may pause inside a frame), then what is
// there is settled as it is. As long as no read holds bytes back longer than
// that, the outcome does not depend on how the reads cut the stream.
class FrameCutter {
 public:
  using Sink = std::function<void(BusPiece)>;

  // characterUs: one character on the line, to date each byte of a read.
  FrameCutter(uint32_t silenceUs, uint32_t characterUs, uint32_t holdUs, Sink sink);

  // `n` bytes one read returned at `nowUs`. Pieces go to the sink at once.
  void Feed(const uint8_t* bytes, size_t n, uint64_t nowUs);
  // The time has moved on with no bytes: a silence may settle what is held.
  void Tick(uint64_t nowUs);
  // Settles everything held, as at the end of listening.
  void Flush();

  // An answer from `address` to `function`, `length` bytes long (0: not
  // known), is due: that reading of the next bytes comes first.
  void ExpectAnswer(uint8_t address, uint8_t function, size_t length);
  void ClearExpectation();

  // When Tick next has something to do; none while nothing is held.
  std::optional<uint64_t> NextDeadline() const;
  // When the oldest byte still held arrived.
  std::optional<uint64_t> OldestHeldUs() const;
  size_t held() const { return bytes_.size(); }

 private:
  enum class Fit : uint8_t { Frame, NeedMore, None };
  struct Reading {
    Fit fit = Fit::None;
    size_t length = 0;
    FrameShape shape = FrameShape::Unknown;
  };
  struct Candidate {
    size_t length = 0;  // 0: its byte count has not arrived yet
    FrameShape shape = FrameShape::Unknown;
  };
  struct Expected {
    uint8_t address = 0;
    uint8_t function = 0;
    size_t length = 0;
  };

  // The lengths a frame at `s` may have, most wanted first; false when no
  // frame can begin there by its address and function.
  bool CandidatesAt(size_t s, std::vector<Candidate>& out) const;
  Reading ReadAt(size_t s, bool settle) const;
  Reading ReadFresh(size_t s, bool settle) const;
  // A function code without a length rule: a frame from one silence to another.
  Reading ReadByGaps(size_t s, bool settle) const;
  bool GapBefore(size_t i) const;
  // The length of a broken frame at `s` in junk that ends at `end`; 0: none.
  size_t BrokenFrameAt(size_t s, size_t end) const;
  // The length of the start of the answer that was due, at the first byte
  // of junk that ends at `end` before that answer's length; 0: none.
  size_t CutOffAnswerAt0(size_t end) const;
  void Process(bool settle);
  void SettleJunk(size_t end);
  void Emit(BusPiece::Kind kind, FrameShape shape, size_t length);

  uint32_t silenceUs_;
  uint32_t characterUs_;
  uint32_t holdUs_;
  Sink sink_;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> times_;  // each byte's estimated arrival
  mutable std::vector<uint8_t> none_;  // 1: no frame can begin at this byte
  uint64_t lastUs_ = 0;
  bool silentEnd_ = false;  // a silence has followed the last byte
  bool afterFrame_ = true;  // what was settled last was a frame (or nothing)
  uint64_t lastSettledUs_ = 0;
  std::optional<Expected> expected_;
  mutable std::vector<Candidate> scratch_;
};

// What the listener reports, in order.
struct BusRecord {
  enum class Kind : uint8_t {
    Request,   // a request
    Answer,    // the answer to `request`, with its outcome (BadCrc: broken;
               // Rejected with `cutOff`: ended before its length)
    Timeout,   // no answer to `request` came
    Unpaired,  // an answer no request was waiting for
    Broken,    // a frame whose CRC does not check and that answers nothing
    Noise,     // bytes that fit no frame
  };
  Kind kind = Kind::Noise;
  uint64_t timeUs = 0;  // its first byte arrived; Timeout: when it was called
  FrameShape shape = FrameShape::Unknown;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> request;  // Answer, Timeout
  LinkOutcome outcome = LinkOutcome::Answered;  // Answer, Timeout, Broken
  uint8_t exceptionCode = 0;
  int64_t latencyUs = -1;  // Answer: the request's last byte to its first byte
  bool cutOff = false;     // Answer: only its first bytes came

  // The slave address the record concerns; 0 for noise.
  uint8_t address() const;
};

// Counts for one slave address.
struct SlaveCounts {
  uint64_t requests = 0;    // good requests to it
  uint64_t answers = 0;     // good answers from it to a request (exceptions too)
  uint64_t timeouts = 0;
  uint64_t crcErrors = 0;   // broken frames to or from it
  uint64_t exceptions = 0;
  uint64_t unpaired = 0;    // good answers from it that no request waited for
  uint64_t cutOff = 0;      // answers to a request that ended before their length
};

struct BusSummary {
  uint64_t bytes = 0;
  uint64_t frames = 0;      // good frames
  uint64_t crcErrors = 0;
  uint64_t noiseBytes = 0;
  // Only addresses a good frame or a request's answer named: broken frames
  // in garbage make no address of their own.
  std::map<uint8_t, SlaveCounts> slaves;
};

struct BusListenerConfig {
  uint32_t baud = 9600;
  int parityIndex = 0;
  int stopBits = 1;
  // A request whose answer has not begun by then has timed out.
  uint32_t answerTimeoutUs = 1000000;
  // How long a frame begun waits for its rest (an adapter's pause).
  uint32_t holdUs = 50000;
};

// The cutter and a pairer: each request is paired with the answer that
// follows from the same address and fits it (its function or that
// function's exception, and the length the request asks for), or timed out
// when the next request comes or `answerTimeoutUs` passes. Frames from that
// address that do not fit are no answer to it.
class BusListener {
 public:
  explicit BusListener(const BusListenerConfig& config);
  BusListener(const BusListener&) = delete;
  BusListener& operator=(const BusListener&) = delete;

  void Feed(const uint8_t* bytes, size_t n, uint64_t nowUs);
  void Tick(uint64_t nowUs);
  // Settles what is held and times out what is due by `nowUs`; a request
  // still within its time is left unjudged.
  void Finish(uint64_t nowUs);

  // The records since the last call.
  std::vector<BusRecord> TakeRecords();
  const BusSummary& summary() const { return summary_; }
  // When Tick next has something to do.
  std::optional<uint64_t> NextDeadline() const;
  uint32_t silenceUs() const { return silenceUs_; }

 private:
  struct Pending {
    std::vector<uint8_t> request;
    uint64_t endUs = 0;
  };

  void OnPiece(BusPiece piece);
  void ExpireAt(uint64_t nowUs);
  // The waiting request gets no answer; `atUs`: when that became clear.
  void TimeOut(uint64_t atUs);
  void Record(BusRecord record) { records_.push_back(std::move(record)); }

  uint32_t silenceUs_;
  uint32_t answerTimeoutUs_;
  FrameCutter cutter_;
  std::optional<Pending> pending_;
  std::vector<BusRecord> records_;
  BusSummary summary_;
};

// The bytes of the answer a request asks for, when its layout tells (0: not).
size_t AnswerLengthFor(const uint8_t* request, size_t n);

// Judges a good answer frame against its request: Answered, Exception (with
// the code) or Rejected (another function, a byte count that does not fit
// the request, an echo that differs).
LinkOutcome JudgeAnswer(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer,
                        uint8_t* exceptionCode);

}  // namespace vx340
