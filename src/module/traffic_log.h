#pragma once
// The record of what went over the line, kept by an engine observer: the
// last frames (older ones drop off), counts per outcome and exception code,
// answer latencies, stray bytes and port losses, and plain hints drawn from
// them. The traffic window shows it; nothing here knows of widgets.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/engine.h"
#include "module/link_text.h"

namespace vx340 {

enum class TrafficDirection : uint8_t {
  Sent,      // a request written
  Received,  // a transaction's end: the answer (maybe none) and its outcome
  Stray,     // bytes outside any transaction
  Event,     // the port lost or opened again
};

struct TrafficRow {
  uint64_t seq = 0;     // counts from 1 over the log's life
  uint64_t timeMs = 0;  // monotonic, the engine's clock
  int64_t wallMs = 0;   // wall clock, ms since the epoch, taken as the row is recorded
  TrafficDirection direction = TrafficDirection::Sent;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> request;  // with Received: what it answers
  LinkOutcome outcome = LinkOutcome::Answered;
  // With Received: what the answer came to, judged against its request
  // (JudgeAnswer); with Event: PortLost when the port was lost.
  AnswerVerdict verdict = AnswerVerdict::Answered;
  uint8_t exceptionCode = 0;
  int latencyMs = -1;
  // With Received: the longest silence between the answer's bytes; -1: none.
  int pauseMs = -1;
  bool portLost = false;  // with Event: lost (true) or opened again
  // With Stray: an answer that came after its request's time-out, this
  // long after that request; -1: not one.
  int lateAnswerMs = -1;
  // With Stray: the line's echo of the request just sent (an adapter that hears itself).
  bool echo = false;
  // With Stray: frames set aside in one wait beyond those shown, only
  // counted (LinkEvent::omittedFrames); the row has no bytes of its own.
  uint64_t omittedFrames = 0;
  uint64_t omittedBytes = 0;
};

struct TrafficStats {
  uint64_t requests = 0;
  std::array<uint64_t, 8> outcomes{};  // indexed by LinkOutcome
  std::array<uint64_t, kAnswerVerdicts> verdicts{};  // indexed by AnswerVerdict
  // The last answer of the wrong size: registers asked, data bytes sent.
  unsigned wrongSizeAsked = 0, wrongSizeBytes = 0;
  std::map<uint8_t, uint64_t> exceptions;
  std::map<uint8_t, uint64_t> readExceptions;  // those answering a read
  // The line is a remote one (the last event said so): its hints are the
  // network's, not a serial line's.
  bool network = false;
  uint64_t strayBytes = 0;  // late answers not included
  // Answers still cut off after a pause inside them (an adapter or a device
  // server that delivers in pieces), and the longest such pause.
  uint64_t cutOffAfterPause = 0;
  int cutOffPauseMaxMs = -1;
  // Answers set aside as late, and the latest of them after its request.
  uint64_t lateAnswers = 0;
  int lateAnswerMaxMs = -1;
  uint64_t portLosses = 0;
  uint64_t reopens = 0;
  // Request written to first answer byte, over the last answers.
  int latencyMin = -1, latencyMedian = -1, latency95 = -1, latencyMax = -1;
  // The median of what each latency exceeds the least the line allows (the
  // request on the wire and the module's 3.5-character pause); -1 unknown.
  int lateMedian = -1;
  uint64_t Count(LinkOutcome o) const { return outcomes[static_cast<size_t>(o)]; }
  uint64_t Count(AnswerVerdict v) const { return verdicts[static_cast<size_t>(v)]; }
};

class TrafficLog : public LinkObserver {
 public:
  static constexpr size_t kDefaultCapacity = 100000;
  static constexpr size_t kLatencySamples = 10000;

  explicit TrafficLog(size_t capacity = kDefaultCapacity);

  void OnLinkEvent(const LinkEvent& event) override;

  const std::deque<TrafficRow>& rows() const { return rows_; }
  // Rows dropped off the front since the log began (or was cleared).
  uint64_t dropped() const { return dropped_; }
  TrafficStats Stats() const;
  // Plain advice, most telling first; empty when all is well.
  std::vector<std::string> Hints() const;
  void Clear();

  // Where the wall-clock time of each row comes from, read as the event is
  // recorded (tests fix it); ms since the epoch.
  void SetWallClock(std::function<int64_t()> clock) { wall_ = std::move(clock); }
  // Called for each row added (the window's model uses it).
  std::function<void(const TrafficRow&)> onRow;

 private:
  void Add(TrafficRow row);

  size_t capacity_;
  std::deque<TrafficRow> rows_;
  uint64_t nextSeq_ = 1;
  uint64_t dropped_ = 0;
  TrafficStats stats_;
  std::deque<int> latencies_;
  std::deque<int> late_;
  std::function<int64_t()> wall_;
};

// Wall-clock time in local time: "2027-01-01 14:03:07.123".
std::string WallTimeText(int64_t wallMs);
// The same with its UTC offset, ISO 8601: "2027-01-01T14:03:07.123+08:00".
std::string WallTimeIso(int64_t wallMs);

// One row as a line of text: monotonic time, direction, hex, meaning,
// outcome, latency (the client's trace).
std::string TrafficRowText(const TrafficRow& row);
// The same after the row's local date and time (a saved record).
std::string TrafficRowSavedText(const TrafficRow& row);
// The CSV heading and one row (RFC 4180 quoting): the row's local time with
// its UTC offset, then its monotonic time.
std::string TrafficCsvHeader();
std::string TrafficRowCsv(const TrafficRow& row);
// The row's bytes in hex; the unlock value never shows, not even in an
// answer to its write that echoes something else.
std::string RowHex(const TrafficRow& row);
// "发送", "接收", "无主", "事件".
std::string DirectionWord(TrafficDirection d);
// What the row means: the request or the answer decoded, or the event.
std::string RowMeaning(const TrafficRow& row);
// The outcome column: "" for a request, the verdict's word otherwise.
std::string RowOutcome(const TrafficRow& row);

}  // namespace vx340
