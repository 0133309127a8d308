#pragma once
// One request and its answer, as a state machine fed with bytes and the time.
// It owns no descriptor and reads no clock, so tests drive it by hand; the
// engine (engine.h) feeds it from a real line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/echo.h"

namespace vx340 {

// How a transaction ended. One vocabulary for windows, client and observers.
enum class LinkOutcome : uint8_t {
  Answered,      // an answer the module's rules accept
  Timeout,       // not one byte came back in time
  BadCrc,        // a whole frame from our address whose CRC does not match
  Exception,     // a Modbus exception answer (see exceptionCode)
  OtherAddress,  // the answer came from another slave address
  Rejected,      // from our address, but cut off or with another function code
                 // (CheckAnswer also: a read of the wrong size, a write answer not its echo)
  PortLost,      // the device hung up or failed: not silence
  Cancelled,     // given up by the caller (stop, close, Ctrl-C)
};

// "answered", "time-out", "bad CRC", ... for logs and the client.
const char* OutcomeName(LinkOutcome outcome);

// What is wrong with an answer, as CheckAnswer finds it.
enum class AnswerFault : uint8_t {
  None,           // the answer fits its request
  Nothing,        // no bytes
  OtherAddress,   // from another slave address
  CutOff,         // from our address, shorter than its own length
  OtherFunction,  // a whole frame with another function code
  BadCrc,         // a whole frame whose CRC does not match
  Exception,      // a Modbus exception answer to the request's function
  WrongSize,      // a read answer whose byte count is not 2 x the registers asked for
  NotEcho,        // a write answer, whole and with a good CRC, that is not its request byte for byte
};

// "wrong size", "not the echo", ... for logs and the client.
const char* AnswerFaultName(AnswerFault fault);

// When an answer is complete and how long to wait for it.
struct TimeoutPolicy {
  // Silence after a byte that ends the answer; 0: no such rule.
  int intervalMs = 10;
  // From the request written to the end of the answer.
  int totalMs = 940;
  // A whole frame, told by its length, ends the answer at once.
  bool stopAtFrameEnd = true;
  // Frames that cannot be our answer (another address, our own request
  // echoed by the adapter, a bad CRC) are set aside and the wait goes on;
  // a pause then only ends such foreign bytes, never our own cut-off answer.
  bool skipForeignFrames = false;
  // One character's time on the line (CharacterTimeUs); 0: not known (a
  // network line, a port not opened at a rate). The engine fills it from
  // the port when the caller leaves it 0.
  uint32_t characterUs = 0;
};

// The windows' policy: 10 ms between bytes, 8 ms per byte read + 300 ms.
TimeoutPolicy WindowPolicy(size_t maxBytes);

// Microseconds one character takes at this rate: start bit, 8 data bits, the
// parity bit if any, the stop bits.
uint32_t CharacterTimeUs(uint32_t baud, int parityIndex, int stopBits = 1);

// The earliest a request's answer can begin after the request's write
// begins: the request on the wire plus the 3.5 characters of silence that end
// it. A frame that starts sooner is not that request's answer.
uint32_t EarliestAnswerUs(size_t requestBytes, uint32_t characterUs);

// The client's policy: the answer is complete by its length; the wait is the
// time the request and the whole answer take on the line plus `turnaroundMs`
// for the module to think and the adapter to deliver. `fixedTotalMs` > 0
// replaces the computed wait.
TimeoutPolicy ClientPolicy(uint32_t baud, int parityIndex, size_t answerBytes, int turnaroundMs = 300,
                           int fixedTotalMs = 0, int stopBits = 1);

// The same policy for a line behind a network: no rule on the pause between
// bytes (the network splits and joins them as it likes), answers complete by
// their length, and `allowanceMs` more to wait for the round trip.
TimeoutPolicy NetworkPolicy(TimeoutPolicy policy, int allowanceMs);

struct TransactionResult {
  LinkOutcome outcome = LinkOutcome::Timeout;
  uint8_t exceptionCode = 0;     // with Exception
  std::vector<uint8_t> answer;   // the bytes taken as the answer, possibly none
  uint64_t startMs = 0;          // the request written
  uint64_t endMs = 0;            // the transaction ended
  int latencyMs = -1;            // request written to first answer byte; -1 none
  int lineError = 0;             // errno with PortLost
  size_t skippedFrames = 0;      // foreign frames set aside (skipForeignFrames)
  size_t lateFrames = 0;         // frames set aside as too early to be ours (SetLateBound)
  int longestPauseMs = -1;       // the longest silence between bytes of `answer`; -1 no answer
  size_t echoBytes = 0;          // the line's echo of the request, set aside (SetEcho)
  bool echoDiffers = false;      // the echo was not the request byte for byte (or cut short)
  std::string detail;            // for people: what was wrong
  // The request-aware rule's verdict on `answer` (CheckAnswer); with
  // Answered, WrongSize or NotEcho mean the frame is sound but does not
  // answer the request, so its values are not current.
  AnswerFault fault = AnswerFault::Nothing;
  bool accepted() const { return outcome == LinkOutcome::Answered && fault == AnswerFault::None; }
};

struct AnswerCheck {
  LinkOutcome outcome = LinkOutcome::Timeout;  // Answered only when it fits
  AnswerFault fault = AnswerFault::Nothing;
  uint8_t exceptionCode = 0;  // with Exception
  bool accepted() const { return fault == AnswerFault::None; }
};

// The one answer-acceptance rule, aware of its request: the answer must come
// from the request's address with its function (or that function's
// exception, CRC checked), and fit it: a read answer carries exactly 2 bytes
// for each register asked for and a good CRC, a write answer is the
// request's own 8 bytes echoed. WrongSize and NotEcho are Rejected: the
// values are not the module's answer to this request.
AnswerCheck CheckAnswer(const uint8_t* request, size_t requestSize, const uint8_t* answer, size_t n);
AnswerCheck CheckAnswer(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer);

// The frame rules alone, as a transaction reports its outcome (read:
// address, function, length, CRC; write: a whole 8-byte frame with a good
// CRC): CheckAnswer, except that a well-formed answer of the wrong size or
// a write answer that is not the echo counts as Answered here; the result's
// `fault` says so.
LinkOutcome ClassifyAnswer(const uint8_t* request, const uint8_t* bytes, size_t n, uint8_t* exceptionCode);

class Transaction {
 public:
  // `request` is what goes on the line (8 bytes for this module); at most
  // `maxBytes` of the answer are taken, as a read of that size would.
  Transaction(std::vector<uint8_t> request, TimeoutPolicy policy, size_t maxBytes = 256);

  // The receive side has been emptied and the request written.
  void Start(uint64_t nowMs);
  // A frame whose first byte comes sooner than `boundUs` after `fromMs` (the
  // time just before the request's write began) cannot be this request's
  // answer; when it fits `owedRequest` (address, function or its exception)
  // it is that one's late answer: set aside, and the wait goes on. The
  // engine sets it after a request whose answer never came. Clock readings
  // are whole milliseconds, so only a frame at least 1 ms inside the bound
  // counts.
  void SetLateBound(uint64_t fromMs, uint32_t boundUs, std::vector<uint8_t> owedRequest);
  // The line may hear its own request (echo.h): `mode` On expects the
  // request's bytes back first, Auto takes bytes as the echo when they come
  // sooner than `windowUs` after `fromMs` (the request on the wire and the
  // 3.5 characters after it: no answer can begin sooner; 0: not known) and
  // look like the request, or, with no window, when they are the request's
  // first bytes and then give way to its answer. The echo, whole, cut short
  // or with a byte changed, is set aside and never taken as the answer; the
  // total wait grows by the time the echo took.
  void SetEcho(EchoMode mode, uint64_t fromMs, uint32_t windowUs);
  // Bytes that arrived. Returns how many were taken: the rest came after the
  // answer ended and belong to no transaction.
  size_t OnBytes(const uint8_t* bytes, size_t n, uint64_t nowMs);
  // The time has moved on (a deadline may have passed).
  void OnTime(uint64_t nowMs);
  void OnLineLost(int error, uint64_t nowMs);
  void Cancel(uint64_t nowMs);

  bool started() const { return started_; }
  bool done() const { return done_; }
  // The time the next deadline falls due, while not done.
  std::optional<uint64_t> NextDeadline() const;
  const TransactionResult& result() const { return result_; }
  const std::vector<uint8_t>& request() const { return request_; }
  const TimeoutPolicy& policy() const { return policy_; }
  // Foreign and late frames set aside are all counted (skippedFrames,
  // lateFrames), but only the first kKeptFrames of each are kept whole for
  // observers: a peer that streams another address's frames for the whole
  // wait must not grow the client's memory with them.
  static constexpr size_t kKeptFrames = 16;
  // Foreign frames set aside so far and kept (for observers).
  std::vector<std::vector<uint8_t>> TakeSkipped();
  // Frames set aside and counted but not kept, and their bytes, since the
  // start; TakeSkipped and TakeLate leave them as they are.
  size_t unkeptFrames() const { return unkeptFrames_; }
  uint64_t unkeptBytes() const { return unkeptBytes_; }
  // Frames set aside as late, with the time their first byte came.
  struct LateFrame {
    std::vector<uint8_t> bytes;
    uint64_t atMs = 0;
  };
  std::vector<LateFrame> TakeLate();
  // The last frame from the request's address whose CRC did not check, set
  // aside at `badCrcAtMs`: with a BadCrc outcome it is the answer that came.
  const std::vector<uint8_t>& badCrcFrame() const { return badCrcFrame_; }
  uint64_t badCrcAtMs() const { return badCrcAtMs_; }
  // The echo set aside so far, with the time its first byte came.
  LateFrame TakeEcho();
  // The echo was told by its content or timing (not only expected).
  bool echoHeard() const { return echoHeard_; }

 private:
  void Evaluate(uint64_t nowMs);
  bool OursComplete(size_t length) const;
  // The bytes so far begin an answer to our request that the read can
  // still take whole: our address, our function or its exception, and a
  // length (once told) that fits.
  bool MayGrowIntoOurs() const;
  // Takes the first `length` bytes off the buffer and counts them as
  // skipped, kept as an example unless `keep` is false; `why` and `address`
  // say why for the result's detail.
  void SetAside(size_t length, const char* why, int address = -1, bool keep = true);
  // An example for observers, or only counted once kKeptFrames are kept.
  void Keep(const uint8_t* bytes, size_t n);
  bool Early(uint64_t atMs) const;
  void SetAsideLate(size_t length);
  void Finish(uint64_t nowMs);
  size_t Feed(const uint8_t* bytes, size_t n, uint64_t nowMs);
  // Takes what of `bytes` is the echo; returns how many it took. `feed`
  // gets what is not, in order.
  size_t FilterEcho(const uint8_t* bytes, size_t n, uint64_t nowMs);
  void EchoOnTime(uint64_t nowMs);
  bool InEchoWindow(uint64_t atMs) const;
  bool EchoLike() const;
  // The echo ends; what of it began the answer goes back to the answer.
  void CloseEcho(const uint8_t* next, size_t n, uint64_t nowMs, bool byMismatch, bool notEcho);
  int EchoPauseMs() const { return policy_.intervalMs > 0 ? policy_.intervalMs : 50; }
  uint64_t TotalDeadline() const;

  std::vector<uint8_t> request_;
  TimeoutPolicy policy_;
  size_t maxBytes_;
  std::vector<uint8_t> buffer_;
  std::vector<std::vector<uint8_t>> skipped_;
  bool started_ = false;
  bool done_ = false;
  uint64_t startMs_ = 0;
  uint64_t lastByteMs_ = 0;
  uint64_t longestPauseMs_ = 0;  // between bytes of the frame being taken
  bool heldAtPause_ = false;     // the gap passed inside our answer: it waits for the rest
  uint64_t lateFromMs_ = 0;
  uint32_t lateBoundUs_ = 0;    // 0: no late bound
  std::vector<uint8_t> owedRequest_;
  bool earlyFrame_ = false;     // the frame at the buffer's start began too early
  uint64_t frameStartMs_ = 0;   // its first byte came then
  std::vector<LateFrame> late_;
  size_t unkeptFrames_ = 0;
  uint64_t unkeptBytes_ = 0;
  // The last frame skipped, told in the detail: why, from which address (-1:
  // none named) and its first bytes (a fixed few, whatever came).
  const char* lastSkippedWhy_ = "";
  int lastSkippedAddress_ = -1;
  std::vector<uint8_t> lastSkipped_;
  bool skippedBadCrc_ = false;
  std::vector<uint8_t> badCrcFrame_;
  uint64_t badCrcAtMs_ = 0;
  bool skippedOtherAddress_ = false;
  // The echo (SetEcho).
  EchoMode echoMode_ = EchoMode::Off;
  bool echoOpen_ = false;       // the request's bytes may still come back
  bool echoConfirmed_ = false;  // On, or Auto once the bytes showed it
  bool echoHeard_ = false;
  uint64_t echoFromMs_ = 0;
  uint32_t echoWindowUs_ = 0;
  std::vector<uint8_t> echo_;
  std::vector<uint64_t> echoTimes_;
  size_t echoCertain_ = 0;      // of echo_, came within the window
  uint64_t echoFirstMs_ = 0;
  uint64_t echoLastMs_ = 0;
  uint64_t echoExtraMs_ = 0;    // added to the total wait
  TransactionResult result_;
};

}  // namespace vx340
