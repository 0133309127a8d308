#include "link/transaction.h"

#include <algorithm>
#include <cstdio>

#include "link/frame.h"

namespace vx340 {
namespace {

// Shows at most `limit` bytes, so 20 bytes give 16 pairs and " ..."; `b` just holds a space, two
// digits and the closing zero.
std::string Hex(const uint8_t* bytes, size_t n, size_t limit = 16) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n && i < limit; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += b;
  }
  if (n > limit) out += " ...";
  return out;
}

// Could these bytes begin the module's answer to `request`: its address,
// its function or that function's exception, a read's byte count, a
// write's echo?
// Bytes that only their content shows to be the echo: a read answer
// matches as many of its request's first bytes only by chance.
constexpr size_t kContentEchoMin = 6;

bool AnswerPrefixFits(const std::vector<uint8_t>& request, const uint8_t* c, size_t n) {
  if (n == 0 || c[0] != request[0]) return false;
  if (n < 2) return true;
  const uint8_t function = request[1];
  if (c[1] == (function | 0x80)) return true;
  if (c[1] != function) return false;
  // A read's byte count, or at least not the request's own third byte (an
  // answer of the wrong size is still the module's answer).
  if (function == kFunctionReadHolding && n >= 3 && request.size() >= 6) {
    return c[2] == static_cast<uint8_t>(2 * (request[4] << 8 | request[5])) || c[2] != request[2];
  }
  if (function == kFunctionWriteSingle) return std::equal(c, c + std::min(n, request.size()), request.begin());
  return true;
}

}  // namespace

const char* OutcomeName(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::Answered: return "answered";
    case LinkOutcome::Timeout: return "time-out";
    case LinkOutcome::BadCrc: return "bad CRC";
    case LinkOutcome::Exception: return "exception";
    case LinkOutcome::OtherAddress: return "other address";
    case LinkOutcome::Rejected: return "rejected";
    case LinkOutcome::PortLost: return "port lost";
    case LinkOutcome::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "?";
}

// A 41-byte answer gets 8 * 41 + 300 = 628 ms. Foreign frames are not skipped, so a whole frame or
// a pause ends the read, whoever sent it.
TimeoutPolicy WindowPolicy(size_t maxBytes) {
  TimeoutPolicy p;
  p.intervalMs = 10;
  p.totalMs = static_cast<int>(8 * maxBytes + 300);
  p.stopAtFrameEnd = true;
  p.skipForeignFrames = false;
  return p;
}

uint32_t CharacterTimeUs(uint32_t baud, int parityIndex, int stopBits) {
  if (baud == 0) baud = 9600;
  const uint32_t bits = (parityIndex == 0 ? 10 : 11) + (stopBits == 2 ? 1 : 0);
  return (bits * 1000000u + baud - 1) / baud;
}

uint32_t EarliestAnswerUs(size_t requestBytes, uint32_t characterUs) {
  return static_cast<uint32_t>((2 * requestBytes + 7) * characterUs / 2);
}

TimeoutPolicy ClientPolicy(uint32_t baud, int parityIndex, size_t answerBytes, int turnaroundMs, int fixedTotalMs,
                           int stopBits) {
  TimeoutPolicy p;
  const uint64_t charUs = CharacterTimeUs(baud, parityIndex, stopBits);
  // A pause of 3.5 characters ends a frame on the line; never less than the
  // 10 ms a USB adapter may hold bytes back.
  p.intervalMs = std::max<int>(10, static_cast<int>((charUs * 7 / 2 + 999) / 1000));
  const uint64_t wireMs = ((RequestFrame::size() + answerBytes) * charUs + 999) / 1000;
  p.totalMs = fixedTotalMs > 0 ? fixedTotalMs : static_cast<int>(wireMs) + std::max(0, turnaroundMs);
  p.stopAtFrameEnd = true;
  p.skipForeignFrames = true;
  p.characterUs = static_cast<uint32_t>(charUs);
  return p;
}

TimeoutPolicy NetworkPolicy(TimeoutPolicy policy, int allowanceMs) {
  policy.intervalMs = 0;
  policy.stopAtFrameEnd = true;
  // The far line's rate is not ours to know, and the network moves bytes.
  policy.characterUs = 0;
  policy.totalMs += std::max(0, allowanceMs);
  return policy;
}

const char* AnswerFaultName(AnswerFault fault) {
  switch (fault) {
    case AnswerFault::None: return "none";
    case AnswerFault::Nothing: return "no answer";
    case AnswerFault::OtherAddress: return "other address";
    case AnswerFault::CutOff: return "cut off";
    case AnswerFault::OtherFunction: return "other function";
    case AnswerFault::BadCrc: return "bad CRC";
    case AnswerFault::Exception: return "exception";
    case AnswerFault::WrongSize: return "wrong size";
    case AnswerFault::NotEcho: return "not the echo";
  }
  return "?";
}

AnswerCheck CheckAnswer(const uint8_t* request, size_t requestSize, const uint8_t* bytes, size_t n) {
  AnswerCheck c;
  const auto verdict = [&c](LinkOutcome outcome, AnswerFault fault) {
    c.outcome = outcome;
    c.fault = fault;
    return c;
  };
  if (n == 0) return verdict(LinkOutcome::Timeout, AnswerFault::Nothing);
  if (requestSize < 2) return verdict(LinkOutcome::Rejected, AnswerFault::OtherFunction);
  const uint8_t address = request[0];
  const uint8_t function = request[1];
  if (bytes[0] != address) return verdict(LinkOutcome::OtherAddress, AnswerFault::OtherAddress);
  if (n < 2) return verdict(LinkOutcome::Rejected, AnswerFault::CutOff);
  if (bytes[1] == (function | 0x80)) {
    if (n < 5) return verdict(LinkOutcome::Rejected, AnswerFault::CutOff);
    if (!FrameCrcMatches(bytes, 3)) return verdict(LinkOutcome::BadCrc, AnswerFault::BadCrc);
    c.exceptionCode = bytes[2];
    return verdict(LinkOutcome::Exception, AnswerFault::Exception);
  }
  if (bytes[1] == kFunctionReadHolding && function == kFunctionReadHolding) {
    if (!AcceptReadAnswer(bytes, n, address)) {
      if (n < 3 || static_cast<size_t>(bytes[2]) + 5 > n) return verdict(LinkOutcome::Rejected, AnswerFault::CutOff);
      return verdict(LinkOutcome::BadCrc, AnswerFault::BadCrc);
    }
    const size_t count = requestSize >= 6 ? static_cast<size_t>(request[4] << 8 | request[5]) : 0;
    if (ReadAnswerByteCount(bytes) != 2 * count) return verdict(LinkOutcome::Rejected, AnswerFault::WrongSize);
    return verdict(LinkOutcome::Answered, AnswerFault::None);
  }
  if (bytes[1] == kFunctionWriteSingle && function == kFunctionWriteSingle) {
    if (!AcceptWriteAnswer(bytes, n, address)) {
      return n < RequestFrame::size() ? verdict(LinkOutcome::Rejected, AnswerFault::CutOff)
                                      : verdict(LinkOutcome::BadCrc, AnswerFault::BadCrc);
    }
    if (requestSize < RequestFrame::size() || !std::equal(bytes, bytes + RequestFrame::size(), request)) {
      return verdict(LinkOutcome::Rejected, AnswerFault::NotEcho);
    }
    return verdict(LinkOutcome::Answered, AnswerFault::None);
  }
  // Another function code: a frame of its own if its CRC says so.
  if (n >= 4 && FrameCrcMatches(bytes, n - 2)) return verdict(LinkOutcome::Rejected, AnswerFault::OtherFunction);
  return verdict(LinkOutcome::BadCrc, AnswerFault::BadCrc);
}

AnswerCheck CheckAnswer(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer) {
  return CheckAnswer(request.data(), request.size(), answer.data(), answer.size());
}

LinkOutcome ClassifyAnswer(const uint8_t* request, const uint8_t* bytes, size_t n, uint8_t* exceptionCode) {
  const AnswerCheck c = CheckAnswer(request, RequestFrame::size(), bytes, n);
  if (c.fault == AnswerFault::Exception && exceptionCode != nullptr) *exceptionCode = c.exceptionCode;
  if (c.fault == AnswerFault::WrongSize || c.fault == AnswerFault::NotEcho) return LinkOutcome::Answered;
  return c.outcome;
}

// A limit of 0 is raised to 1, or the first Evaluate would find the empty buffer full and finish.
Transaction::Transaction(std::vector<uint8_t> request, TimeoutPolicy policy, size_t maxBytes)
    : request_(std::move(request)), policy_(policy), maxBytes_(std::max<size_t>(1, maxBytes)) {
  // Evaluate and ClassifyAnswer read the first two request bytes without a length check.
  if (request_.size() < 2) request_.resize(2, 0);
  buffer_.reserve(std::min<size_t>(maxBytes_, 256));
}

void Transaction::Start(uint64_t nowMs) {
  started_ = true;
  startMs_ = nowMs;
  lastByteMs_ = nowMs;
  result_.startMs = nowMs;
}

void Transaction::SetEcho(EchoMode mode, uint64_t fromMs, uint32_t windowUs) {
  echoMode_ = mode;
  echoFromMs_ = fromMs;
  echoWindowUs_ = windowUs;
  echoOpen_ = mode != EchoMode::Off;
  echoConfirmed_ = mode == EchoMode::On;
}

bool Transaction::InEchoWindow(uint64_t atMs) const {
  if (echoWindowUs_ == 0) return false;
  if (atMs < echoFromMs_) return true;
  // Whole milliseconds, as with the late bound.
  return (atMs - echoFromMs_ + 1) * 1000 <= echoWindowUs_;
}

bool Transaction::EchoLike() const {
  size_t differ = 0;
  for (size_t i = 0; i < echo_.size(); ++i) differ += echo_[i] != request_[i];
  return !echo_.empty() && differ * 4 <= echo_.size();
}

uint64_t Transaction::TotalDeadline() const {
  return startMs_ + static_cast<uint64_t>(std::max(0, policy_.totalMs)) + echoExtraMs_;
}

size_t Transaction::FilterEcho(const uint8_t* bytes, size_t n, uint64_t nowMs) {
  size_t i = 0;
  const auto take = [&](bool certain) {
    if (echo_.empty()) echoFirstMs_ = nowMs;
    echo_.push_back(bytes[i]);
    echoTimes_.push_back(nowMs);
    echoLastMs_ = nowMs;
    if (certain) ++echoCertain_;
    ++i;
    if (echo_.size() >= request_.size()) CloseEcho(bytes + i, n - i, nowMs, false, false);
  };
  while (i < n && echoOpen_) {
    const uint8_t b = bytes[i];
    const bool matches = b == request_[echo_.size()];
    // Nothing that comes while the request is still on the wire can be the answer.
    if (InEchoWindow(nowMs)) {
      take(true);
      continue;
    }
    if (!echoConfirmed_) {
      if (echoCertain_ > 0) {
        // A read's answer that came too soon shares the request's first
        // bytes; what follows shows it.
        std::vector<uint8_t> c(echo_);
        c.insert(c.end(), bytes + i, bytes + std::min(n, i + 16));
        const bool answerBegun = echo_.size() < request_.size() && request_[1] != kFunctionWriteSingle &&
                                 AnswerPrefixFits(request_, c.data(), c.size());
        if (EchoLike() && !answerBegun) {
          echoConfirmed_ = true;
          continue;
        }
        CloseEcho(bytes + i, n - i, nowMs, false, true);
        break;
      }
      // Nothing came back while the request was on the wire. A write's late
      // echo cannot be told from its answer; a read's can, by its content.
      if (echoWindowUs_ != 0 && request_[1] == kFunctionWriteSingle) {
        echoOpen_ = false;
        break;
      }
      if (matches) {
        take(false);
        continue;
      }
      CloseEcho(bytes + i, n - i, nowMs, true, false);
      break;
    }
    // The echo goes on, a byte changed here and there, until the answer's
    // first byte shows where it was cut short.
    if (matches || b != request_[0]) {
      take(false);
      continue;
    }
    CloseEcho(bytes + i, n - i, nowMs, true, false);
  }
  return i;
}

void Transaction::CloseEcho(const uint8_t* next, size_t n, uint64_t nowMs, bool byMismatch, bool notEcho) {
  echoOpen_ = false;
  const size_t k = echo_.size();
  size_t keep = k;
  const bool clean = k == request_.size() && std::equal(echo_.begin(), echo_.end(), request_.begin());
  if (notEcho || (!echoConfirmed_ && echoCertain_ > 0 && !EchoLike())) {
    keep = 0;
  } else if (!echoConfirmed_ && echoCertain_ == 0 && k < kContentEchoMin && k < request_.size()) {
    // Told by content alone: an answer shares the request's first bytes
    // (address, function, and a short read's byte count may match too).
    keep = 0;
  } else if (!clean || byMismatch) {
    // Where did the answer begin? Not inside what came in the window, and
    // after at least one byte of an echo that was expected.
    const size_t from = echoConfirmed_ ? std::max<size_t>(1, echoCertain_) : echoCertain_;
    bool found = false;
    for (size_t j = from; j <= k && !found; ++j) {
      std::vector<uint8_t> c(echo_.begin() + static_cast<std::ptrdiff_t>(j), echo_.end());
      c.insert(c.end(), next, next + std::min<size_t>(n, 16));
      if (!c.empty() && AnswerPrefixFits(request_, c.data(), c.size())) {
        keep = j;
        found = true;
      }
    }
  }
  result_.echoBytes = keep;
  if (keep > 0) {
    result_.echoDiffers = keep < request_.size() || !std::equal(echo_.begin(), echo_.begin() + static_cast<std::ptrdiff_t>(keep),
                                                                 request_.begin());
    // Heard, not only expected: by its time, or as the request's own first bytes.
    const bool sure = echoCertain_ > 0 ? EchoLike()
                                       : keep >= 4 && std::equal(echo_.begin(), echo_.begin() + static_cast<std::ptrdiff_t>(keep),
                                                                 request_.begin());
    if (echoMode_ == EchoMode::Auto && sure) echoHeard_ = true;
    // The answer comes after the echo: it gets its full wait from there.
    echoExtraMs_ = echoTimes_[keep - 1] > startMs_ ? echoTimes_[keep - 1] - startMs_ : 0;
  }
  // What began the answer goes to it, with the times it came.
  std::vector<uint8_t> released(echo_.begin() + static_cast<std::ptrdiff_t>(keep), echo_.end());
  std::vector<uint64_t> times(echoTimes_.begin() + static_cast<std::ptrdiff_t>(keep), echoTimes_.end());
  echo_.resize(keep);
  echoTimes_.resize(keep);
  for (size_t j = 0; j < released.size() && !done_; ++j) Feed(&released[j], 1, std::min(times[j], nowMs));
}

void Transaction::EchoOnTime(uint64_t nowMs) {
  if (!echoOpen_) return;
  if (echo_.empty()) {
    if (!echoConfirmed_ && echoWindowUs_ != 0 && !InEchoWindow(nowMs) && request_[1] == kFunctionWriteSingle) {
      echoOpen_ = false;
    }
    return;
  }
  // A pause: the echo was cut short (or, not like the request, was none).
  if (nowMs >= echoLastMs_ + EchoPauseMs()) CloseEcho(nullptr, 0, nowMs, false, false);
}

Transaction::LateFrame Transaction::TakeEcho() {
  LateFrame f{echoOpen_ ? std::vector<uint8_t>{} : echo_, echoFirstMs_};
  if (!echoOpen_) echo_.clear();
  return f;
}

void Transaction::SetLateBound(uint64_t fromMs, uint32_t boundUs, std::vector<uint8_t> owedRequest) {
  lateFromMs_ = fromMs;
  lateBoundUs_ = owedRequest.size() >= 2 ? boundUs : 0;
  owedRequest_ = std::move(owedRequest);
}

bool Transaction::Early(uint64_t atMs) const {
  if (lateBoundUs_ == 0) return false;
  if (atMs < lateFromMs_) return true;
  // Both readings are truncated to the millisecond: the true interval may be
  // up to 1 ms longer than measured.
  return (atMs - lateFromMs_ + 1) * 1000 <= lateBoundUs_;
}

size_t Transaction::OnBytes(const uint8_t* bytes, size_t n, uint64_t nowMs) {
  if (done_ || !started_) return 0;
  size_t echoed = 0;
  if (echoOpen_) EchoOnTime(nowMs);
  if (echoOpen_) echoed = FilterEcho(bytes, n, nowMs);
  if (done_ || echoed == n) return echoed;
  return echoed + Feed(bytes + echoed, n - echoed, nowMs);
}

size_t Transaction::Feed(const uint8_t* bytes, size_t n, uint64_t nowMs) {
  size_t taken = 0;
  while (taken < n && !done_) {
    const size_t room = maxBytes_ - buffer_.size();
    const size_t step = std::min(room, n - taken);
    if (buffer_.empty() && step > 0) {
      frameStartMs_ = nowMs;
      earlyFrame_ = Early(nowMs);
    }
    if (result_.latencyMs < 0 && step > 0 && !earlyFrame_) result_.latencyMs = static_cast<int>(nowMs - startMs_);
    if (!buffer_.empty() && step > 0) longestPauseMs_ = std::max(longestPauseMs_, nowMs - lastByteMs_);
    if (buffer_.empty()) longestPauseMs_ = 0;
    buffer_.insert(buffer_.end(), bytes + taken, bytes + taken + step);
    taken += step;
    lastByteMs_ = nowMs;
    heldAtPause_ = false;
    Evaluate(nowMs);
  }
  return taken;
}

void Transaction::OnTime(uint64_t nowMs) {
  if (done_ || !started_) return;
  EchoOnTime(nowMs);
  if (!done_) Evaluate(nowMs);
}

// Needs no Start, and keeps a partly received answer in the result.
void Transaction::OnLineLost(int error, uint64_t nowMs) {
  if (done_) return;
  result_.answer = buffer_;
  result_.outcome = LinkOutcome::PortLost;
  result_.lineError = error;
  result_.detail = "the port was lost";
  result_.endMs = nowMs;
  done_ = true;
}

void Transaction::Cancel(uint64_t nowMs) {
  if (done_) return;
  result_.answer = buffer_;
  result_.outcome = LinkOutcome::Cancelled;
  result_.detail = "cancelled";
  result_.endMs = nowMs;
  done_ = true;
}

std::optional<uint64_t> Transaction::NextDeadline() const {
  if (done_ || !started_) return std::nullopt;
  uint64_t deadline = TotalDeadline();
  if (echoOpen_ && !echo_.empty()) deadline = std::min(deadline, echoLastMs_ + EchoPauseMs());
  // Our own answer, cut off: with foreign frames set aside it waits for the
  // rest until the total, so the pause is no deadline.
  const bool waitsForRest =
      policy_.skipForeignFrames && !buffer_.empty() && buffer_[0] == request_[0] && !earlyFrame_;
  if (policy_.intervalMs > 0 && !buffer_.empty() && !waitsForRest && !heldAtPause_) {
    deadline = std::min(deadline, lastByteMs_ + static_cast<uint64_t>(policy_.intervalMs));
  }
  return deadline;
}

// Hands the frames over and leaves the list empty; the count in the result stays.
std::vector<std::vector<uint8_t>> Transaction::TakeSkipped() {
  std::vector<std::vector<uint8_t>> out;
  out.swap(skipped_);
  return out;
}

std::vector<Transaction::LateFrame> Transaction::TakeLate() {
  std::vector<LateFrame> out;
  out.swap(late_);
  return out;
}

void Transaction::SetAsideLate(size_t length) {
  length = std::min(length, buffer_.size());
  if (length == 0) return;
  if (late_.size() < kKeptFrames) {
    late_.push_back(LateFrame{std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length)),
                              frameStartMs_});
  } else {
    ++unkeptFrames_;
    unkeptBytes_ += length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
  ++result_.lateFrames;
  // What is left came with or after the last byte: early only if that was.
  frameStartMs_ = lastByteMs_;
  earlyFrame_ = !buffer_.empty() && Early(lastByteMs_);
  if (!buffer_.empty() && !earlyFrame_ && result_.latencyMs < 0) {
    result_.latencyMs = static_cast<int>(lastByteMs_ - startMs_);
  }
}

bool Transaction::MayGrowIntoOurs() const {
  const size_t n = buffer_.size();
  if (n == 0 || buffer_[0] != request_[0]) return false;
  if (n < 2) return true;
  if (buffer_[1] != request_[1] && buffer_[1] != (request_[1] | 0x80)) return false;
  const size_t length = ExpectedAnswerLength(buffer_.data(), n);
  // A read answer tells its length with its byte count.
  if (length == 0) return buffer_[1] == kFunctionReadHolding && n < 3;
  return n < length && length <= maxBytes_;
}

// Evaluate calls this only with `length` bytes in the buffer. The test for 4 keeps `length - 2`
// from wrapping and leaves room for address and function.
bool Transaction::OursComplete(size_t length) const {
  const uint8_t* b = buffer_.data();
  if (b[0] != request_[0]) return false;
  if (length < 4 || !FrameCrcMatches(b, length - 2)) return false;
  return true;
}

void Transaction::SetAside(size_t length, const char* why, int address, bool keep) {
  length = std::min(length, buffer_.size());
  if (length == 0) return;
  lastSkippedWhy_ = why;
  lastSkippedAddress_ = address;
  lastSkipped_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(length, 17)));
  if (keep) Keep(buffer_.data(), length);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
  ++result_.skippedFrames;
}

void Transaction::Keep(const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  // Nothing is allocated for a frame only counted: a stream of them costs
  // no memory, not even in a sanitizer's quarantine.
  if (skipped_.size() < kKeptFrames) {
    skipped_.emplace_back(bytes, bytes + n);
    return;
  }
  ++unkeptFrames_;
  unkeptBytes_ += n;
}

void Transaction::Evaluate(uint64_t nowMs) {
  const size_t requestSize = request_.size();
  for (;;) {
    const size_t n = buffer_.size();
    if (n == 0) break;
    if (earlyFrame_ && n >= 2 &&
        (buffer_[0] != owedRequest_[0] || (buffer_[1] != owedRequest_[1] && buffer_[1] != (owedRequest_[1] | 0x80)))) {
      earlyFrame_ = false;  // early, but no answer to the owed request either
      if (result_.latencyMs < 0) result_.latencyMs = static_cast<int>(frameStartMs_ - startMs_);
    }
    if (earlyFrame_) {
      // Begun before our request could have been answered: the late answer
      // to the owed one. Set aside whole, by its length, or at a pause.
      const size_t length = ExpectedAnswerLength(buffer_.data(), n);
      if (length != 0 && n >= length) {
        SetAsideLate(length);
        continue;
      }
      if (n >= maxBytes_ || (policy_.intervalMs > 0 && nowMs >= lastByteMs_ + static_cast<uint64_t>(policy_.intervalMs))) {
        SetAsideLate(n);
        continue;
      }
      break;
    }
    // The adapter's echo of a read request is no answer.
    if (policy_.skipForeignFrames && request_[1] != kFunctionWriteSingle && n >= requestSize &&
        std::equal(request_.begin(), request_.end(), buffer_.begin())) {
      SetAside(requestSize, "our own request echoed");
      continue;
    }
    if (!policy_.stopAtFrameEnd) break;
    const size_t length = ExpectedAnswerLength(buffer_.data(), n);
    if (length == 0 || n < length) break;
    if (policy_.skipForeignFrames && !OursComplete(length)) {
      if (buffer_[0] != request_[0]) {
        skippedOtherAddress_ = true;
        SetAside(length, "a frame from address", buffer_[0]);
      } else {
        skippedBadCrc_ = true;
        // Kept apart: if nothing better comes, it is the answer, as it came.
        Keep(badCrcFrame_.data(), badCrcFrame_.size());
        badCrcFrame_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(std::min(length, buffer_.size())));
        SetAside(length, "a frame with a bad CRC", -1, false);
        badCrcAtMs_ = nowMs;
      }
      continue;
    }
    // Our answer is whole; anything after it is not part of it.
    if (n > length) {
      Keep(buffer_.data() + length, n - length);
      buffer_.resize(length);
    }
    Finish(nowMs);
    return;
  }
  if (earlyFrame_) {
    if (nowMs >= TotalDeadline()) {
      SetAsideLate(buffer_.size());
      Finish(nowMs);
    }
    return;
  }
  if (buffer_.size() >= maxBytes_) {
    Finish(nowMs);
    return;
  }
  if (policy_.intervalMs > 0 && !buffer_.empty() &&
      nowMs >= lastByteMs_ + static_cast<uint64_t>(policy_.intervalMs)) {
    if (!policy_.skipForeignFrames) {
      // Our answer held back midway (a USB adapter's latency timer, a device
      // server) may still come whole within the total; anything else ends.
      if (!MayGrowIntoOurs()) {
        Finish(nowMs);
        return;
      }
      heldAtPause_ = true;
    } else if (buffer_[0] != request_[0]) {
      // A pause: foreign bytes end here; our own cut-off answer may go on.
      skippedOtherAddress_ = true;
      SetAside(buffer_.size(), "bytes from address", buffer_[0]);
    }
  }
  if (nowMs >= TotalDeadline()) Finish(nowMs);
}

void Transaction::Finish(uint64_t nowMs) {
  result_.answer = buffer_;
  result_.endMs = nowMs;
  result_.longestPauseMs = buffer_.empty() ? -1 : static_cast<int>(longestPauseMs_);
  done_ = true;
  if (buffer_.empty()) {
    if (skippedBadCrc_) {
      result_.outcome = LinkOutcome::BadCrc;
    } else if (skippedOtherAddress_) {
      result_.outcome = LinkOutcome::OtherAddress;
    } else {
      result_.outcome = LinkOutcome::Timeout;
    }
    result_.detail = "no answer from address " + std::to_string(request_[0]) + " within " +
                     std::to_string(policy_.totalMs) + " ms";
    if (result_.skippedFrames > 0) {
      result_.detail += " (skipped " + std::to_string(result_.skippedFrames) + " frame" +
                        (result_.skippedFrames > 1 ? "s" : "") + ", the last " + lastSkippedWhy_ +
                        (lastSkippedAddress_ >= 0 ? " " + std::to_string(lastSkippedAddress_) : std::string()) + " (" +
                        Hex(lastSkipped_.data(), lastSkipped_.size()) + "))";
    }
    if (result_.lateFrames > 0) result_.detail += " (set aside a late answer to an earlier request)";
    if (result_.echoBytes > 0) result_.detail += " (heard only the line's echo of the request)";
    return;
  }
  const AnswerCheck check = CheckAnswer(request_.data(), request_.size(), buffer_.data(), buffer_.size());
  result_.fault = check.fault;
  result_.outcome = ClassifyAnswer(request_.data(), buffer_.data(), buffer_.size(), &result_.exceptionCode);
  const std::string hex = Hex(buffer_.data(), buffer_.size());
  switch (result_.outcome) {
    case LinkOutcome::Answered:
      if (check.fault == AnswerFault::WrongSize) {
        const size_t count = request_.size() >= 6 ? static_cast<size_t>(request_[4] << 8 | request_[5]) : 0;
        result_.detail = "the answer carries " + std::to_string(buffer_[2]) + " data bytes, not " +
                         std::to_string(2 * count);
      } else if (check.fault == AnswerFault::NotEcho) {
        result_.detail = "the echo (" + hex + ") differs from the request (" + Hex(request_.data(), request_.size()) + ")";
      }
      break;
    case LinkOutcome::Exception: result_.detail = "exception " + std::to_string(result_.exceptionCode); break;
    case LinkOutcome::OtherAddress: result_.detail = "an answer from address " + std::to_string(buffer_[0]); break;
    case LinkOutcome::BadCrc: result_.detail = "an answer with a bad CRC (" + hex + ")"; break;
    case LinkOutcome::Rejected: {
      const size_t length = ExpectedAnswerLength(buffer_.data(), buffer_.size());
      result_.detail = length != 0 && buffer_.size() < length ? "an incomplete answer (" + hex + ")"
                                                               : "an answer with function code " +
                                                                     std::to_string(buffer_.size() > 1 ? buffer_[1] : 0) +
                                                                     " (" + hex + ")";
      break;
    }
    default: break;
  }
}

}  // namespace vx340
