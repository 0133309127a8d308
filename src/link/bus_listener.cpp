#include "link/bus_listener.h"

#include <algorithm>

#include "link/frame.h"

namespace vx340 {
namespace {

// The longest frame Modbus RTU allows.
constexpr size_t kMaxFrame = 256;
// Held bytes beyond this are settled whatever they are: a stream that
// never forms a frame must not grow without end.
constexpr size_t kMaxHeld = 4096;
// Addresses 248 to 255 are reserved; 0 is the broadcast, requests only.
constexpr uint8_t kLastAddress = 247;

unsigned Be16(const uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

// One layout: `fixed` bytes plus the value of the byte at `countAt` (-1: none).
struct Layout {
  uint16_t fixed;
  int8_t countAt;
};
struct Layouts {
  Layout request;
  Layout answer;
  bool echo;  // the answer repeats the request's layout
};

// The function codes whose frames have a length rule.
std::optional<Layouts> LayoutsOf(uint8_t function) {
  switch (function) {
    case 1: case 2: case 3: case 4: return Layouts{{8, -1}, {5, 2}, false};
    case 5: case 6: case 8: return Layouts{{8, -1}, {8, -1}, true};
    case 7: return Layouts{{4, -1}, {5, -1}, false};
    case 11: return Layouts{{4, -1}, {8, -1}, false};
    case 12: case 17: return Layouts{{4, -1}, {5, 2}, false};
    case 15: case 16: return Layouts{{9, 6}, {8, -1}, false};
    case 22: return Layouts{{10, -1}, {10, -1}, true};
    case 23: return Layouts{{13, 10}, {5, 2}, false};
    default: return std::nullopt;
  }
}

}  // namespace

uint32_t FrameSilenceUs(uint32_t baud, int parityIndex, int stopBits) {
  if (baud > 19200) return 1750;
  return (7 * CharacterTimeUs(baud, parityIndex, stopBits) + 1) / 2;
}

// ---------------------------------------------------------------- cutter

FrameCutter::FrameCutter(uint32_t silenceUs, uint32_t characterUs, uint32_t holdUs, Sink sink)
    : silenceUs_(silenceUs), characterUs_(std::max<uint32_t>(1, characterUs)),
      holdUs_(std::max(holdUs, silenceUs)), sink_(std::move(sink)) {}

void FrameCutter::ExpectAnswer(uint8_t address, uint8_t function, size_t length) {
  expected_ = Expected{address, function, length};
  std::fill(none_.begin(), none_.end(), 0);  // another reading may fit now
}

void FrameCutter::ClearExpectation() {
  expected_.reset();
  std::fill(none_.begin(), none_.end(), 0);
}

void FrameCutter::Feed(const uint8_t* bytes, size_t n, uint64_t nowUs) {
  if (n == 0) return;
  // A read returns what came since the last one; on a line that delivers
  // as the bytes come, the last arrived now and each earlier one a
  // character before. Never before a byte already dated.
  for (size_t i = 0; i < n; ++i) {
    const uint64_t back = static_cast<uint64_t>(n - 1 - i) * characterUs_;
    uint64_t at = nowUs > back ? nowUs - back : 0;
    at = std::max(at, lastUs_);
    bytes_.push_back(bytes[i]);
    times_.push_back(at);
    none_.push_back(0);
    lastUs_ = at;
  }
  silentEnd_ = false;
  Process(false);
  if (bytes_.size() > kMaxHeld) Process(true);
}

void FrameCutter::Tick(uint64_t nowUs) {
  if (bytes_.empty()) return;
  const uint64_t last = times_.back();
  if (!silentEnd_ && nowUs >= last + silenceUs_) {
    silentEnd_ = true;
    Process(false);
  }
  if (!bytes_.empty() && nowUs >= last + holdUs_) Process(true);
}

void FrameCutter::Flush() {
  silentEnd_ = true;
  Process(true);
}

std::optional<uint64_t> FrameCutter::NextDeadline() const {
  if (bytes_.empty()) return std::nullopt;
  return times_.back() + (silentEnd_ ? holdUs_ : silenceUs_);
}

std::optional<uint64_t> FrameCutter::OldestHeldUs() const {
  if (bytes_.empty()) return std::nullopt;
  return times_.front();
}

bool FrameCutter::GapBefore(size_t i) const {
  if (i == 0) return afterFrame_ || times_[0] >= lastSettledUs_ + characterUs_ + silenceUs_;
  if (i >= bytes_.size()) return silentEnd_;
  // From the end of byte i-1 to the start of byte i.
  return times_[i] >= times_[i - 1] + characterUs_ + silenceUs_;
}

bool FrameCutter::CandidatesAt(size_t s, std::vector<Candidate>& out) const {
  out.clear();
  const size_t n = bytes_.size() - s;
  const uint8_t* b = bytes_.data() + s;
  const uint8_t address = b[0];
  const uint8_t function = b[1];
  if (address > kLastAddress || function == 0 || function == 0x80) return false;
  const auto add = [&](const Layout& layout, FrameShape shape) {
    Candidate c;
    c.shape = shape;
    if (layout.countAt < 0) {
      c.length = layout.fixed;
    } else if (static_cast<size_t>(layout.countAt) < n) {
      c.length = layout.fixed + b[layout.countAt];
    }
    out.push_back(c);
  };
  if (expected_ && address == expected_->address && expected_->length > 0 &&
      (function == expected_->function || function == (expected_->function | 0x80))) {
    // The answer due comes first: its length is known from the request,
    // so a broken byte count or a CRC that happens to check early cannot
    // cut it short.
    Candidate c;
    c.length = function & 0x80 ? 5 : expected_->length;
    c.shape = FrameShape::Answer;
    out.push_back(c);
  }
  const size_t first = out.size();
  if (function & 0x80) {
    if (address == 0) return false;  // nobody answers a broadcast
    add(Layout{5, -1}, FrameShape::Answer);
  } else if (const auto layouts = LayoutsOf(function)) {
    if (layouts->echo) {
      add(layouts->request, address == 0 ? FrameShape::Request : FrameShape::Either);
    } else {
      add(layouts->request, FrameShape::Request);
      if (address != 0) add(layouts->answer, FrameShape::Answer);
    }
  } else {
    return true;  // no length rule: only the silences tell (ReadByGaps)
  }
  // The shortest reading first, a length not yet known by the byte its
  // count is in.
  // A handful of readings: an insertion sort keeps ties in order without the
  // buffer std::stable_sort allocates on every call.
  const auto key = [](const Candidate& c) { return c.length == 0 ? kMaxFrame + 1 : c.length; };
  for (size_t i = first + 1; i < out.size(); ++i) {
    for (size_t j = i; j > first && key(out[j]) < key(out[j - 1]); --j) std::swap(out[j], out[j - 1]);
  }
  return true;
}

FrameCutter::Reading FrameCutter::ReadAt(size_t s, bool settle) const {
  if (none_[s]) return {Fit::None};
  const Reading r = ReadFresh(s, settle);
  // No frame begins here whatever bytes come: the junk scan need not
  // read it again (noise would otherwise cost a pass per read).
  if (r.fit == Fit::None && !settle) none_[s] = 1;
  return r;
}

FrameCutter::Reading FrameCutter::ReadFresh(size_t s, bool settle) const {
  const size_t n = bytes_.size() - s;
  if (n < 2) return {settle ? Fit::None : Fit::NeedMore};
  std::vector<Candidate>& candidates = scratch_;
  if (!CandidatesAt(s, candidates)) return {Fit::None};
  const uint8_t function = bytes_[s + 1];
  if (!(function & 0x80) && !LayoutsOf(function)) return ReadByGaps(s, settle);
  for (const Candidate& c : candidates) {
    if (c.length == 0 || c.length > n) {
      if (settle) continue;
      return {Fit::NeedMore};
    }
    if (c.length < 4) continue;
    if (!FrameCrcMatches(bytes_.data() + s, c.length - 2)) continue;
    // A request and an answer of the same length: the pairer tells.
    const bool both = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& o) {
      return o.length == c.length && o.shape != c.shape;
    });
    return {Fit::Frame, c.length, both ? FrameShape::Either : c.shape};
  }
  return {Fit::None};
}

FrameCutter::Reading FrameCutter::ReadByGaps(size_t s, bool settle) const {
  // Only after a silence or right after a frame can such a frame begin.
  if (!GapBefore(s)) return {Fit::None};
  const size_t n = bytes_.size();
  const size_t last = std::min(n, s + kMaxFrame);
  for (size_t end = s + 4; end <= last; ++end) {
    if (!GapBefore(end)) continue;
    if (FrameCrcMatches(bytes_.data() + s, end - s - 2)) return {Fit::Frame, end - s, FrameShape::Unknown};
  }
  if (settle || n - s >= kMaxFrame) return {Fit::None};
  return {Fit::NeedMore};
}

size_t FrameCutter::BrokenFrameAt(size_t s, size_t end) const {
  if (end - s < 4) return 0;
  std::vector<Candidate>& candidates = scratch_;
  if (!CandidatesAt(s, candidates)) return 0;
  const uint8_t function = bytes_[s + 1];
  if (!(function & 0x80) && !LayoutsOf(function)) return 0;
  const bool expected = expected_ && expected_->length > 0 && bytes_[s] == expected_->address &&
                        (function == expected_->function || function == (expected_->function | 0x80));
  // A length fits when the frame would end where something else begins:
  // best where the junk ends or a silence falls; then the answer that was
  // due. Not where the next bytes merely look like a frame: in garbage
  // nearly every byte does, and a burst of it would become a chain of
  // CRC errors from made-up addresses.
  const auto fits = [&](const Candidate& c) {
    if (c.length < 4 || s + c.length > end) return false;
    for (size_t i = s + 1; i < s + c.length; ++i) {
      if (GapBefore(i)) return false;
    }
    return true;
  };
  for (const Candidate& c : candidates) {
    if (fits(c) && (s + c.length == end || GapBefore(s + c.length))) return c.length;
  }
  if (expected && fits(candidates.front())) return candidates.front().length;
  return 0;
}

void FrameCutter::Process(bool settle) {
  while (!bytes_.empty()) {
    const Reading r = ReadAt(0, settle);
    if (r.fit == Fit::Frame) {
      Emit(BusPiece::Kind::Frame, r.shape, r.length);
      continue;
    }
    if (r.fit == Fit::NeedMore) return;
    // No frame begins here: junk up to the next frame. Where a frame may
    // still begin, wait until its bytes are in.
    size_t next = bytes_.size();
    for (size_t q = 1; q < bytes_.size(); ++q) {
      const Reading rq = ReadAt(q, settle);
      if (rq.fit == Fit::Frame) {
        next = q;
        break;
      }
      if (rq.fit == Fit::NeedMore) return;
    }
    SettleJunk(next);
  }
}

size_t FrameCutter::CutOffAnswerAt0(size_t end) const {
  if (!expected_ || expected_->length == 0 || bytes_.size() < 2) return 0;
  const bool exception = bytes_[1] == (expected_->function | 0x80);
  if (bytes_[0] != expected_->address || (bytes_[1] != expected_->function && !exception)) return 0;
  const size_t due = exception ? 5 : expected_->length;
  size_t run = 2;
  while (run < end && !GapBefore(run)) ++run;
  // It stops at a silence, or where nothing more came; bytes that run
  // straight into a frame are noise before it (the answer itself, say).
  if (run == end && end < bytes_.size() && !GapBefore(end)) return 0;
  return run < due ? run : 0;
}

void FrameCutter::SettleJunk(size_t end) {
  // The answer that was due, stopped short: it is cut off, not a broken
  // request made of its first eight bytes.
  if (const size_t run = CutOffAnswerAt0(end); run > 0) {
    Emit(BusPiece::Kind::CutOff, FrameShape::Answer, run);
    return;
  }
  // One piece at a time: a broken frame, or noise up to the first broken
  // frame or silence. What is emitted may change the expectation, so the
  // rest is read again.
  for (size_t p = 0; p < end; ++p) {
    if (p > 0 && GapBefore(p)) {
      Emit(BusPiece::Kind::Noise, FrameShape::Unknown, p);
      return;
    }
    const size_t length = BrokenFrameAt(p, end);
    if (length == 0) continue;
    if (p > 0) {
      Emit(BusPiece::Kind::Noise, FrameShape::Unknown, p);
      return;
    }
    // Its shape: the reading whose length it has.
    FrameShape shape = FrameShape::Unknown;
    std::vector<Candidate> candidates;
    CandidatesAt(0, candidates);
    for (const Candidate& c : candidates) {
      if (c.length == length) {
        shape = c.shape;
        break;
      }
    }
    Emit(BusPiece::Kind::BadCrc, shape, length);
    return;
  }
  Emit(BusPiece::Kind::Noise, FrameShape::Unknown, end);
}

void FrameCutter::Emit(BusPiece::Kind kind, FrameShape shape, size_t length) {
  BusPiece piece;
  piece.kind = kind;
  piece.shape = shape;
  piece.bytes.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
  piece.startUs = times_.front();
  piece.endUs = times_[length - 1];
  afterFrame_ = kind == BusPiece::Kind::Frame;
  lastSettledUs_ = piece.endUs;
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
  times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(length));
  none_.erase(none_.begin(), none_.begin() + static_cast<std::ptrdiff_t>(length));
  sink_(std::move(piece));
}

// ---------------------------------------------------------------- pairer

uint8_t BusRecord::address() const {
  if (kind == Kind::Noise) return 0;
  if (!bytes.empty()) return bytes[0];
  return request.empty() ? 0 : request[0];
}

size_t AnswerLengthFor(const uint8_t* request, size_t n) {
  if (n < 2) return 0;
  const uint8_t function = request[1];
  const auto layouts = LayoutsOf(function);
  if (!layouts) return 0;
  if (layouts->echo) return n;
  switch (function) {
    case 1: case 2:
      return n >= 6 ? 5 + (Be16(request + 4) + 7) / 8 : 0;
    case 3: case 4: {
      const size_t count = n >= 6 ? Be16(request + 4) : 0;
      return count >= 1 && count <= 125 ? 5 + 2 * count : 0;
    }
    case 23: {
      const size_t count = n >= 6 ? Be16(request + 4) : 0;
      return count >= 1 && count <= 125 ? 5 + 2 * count : 0;
    }
    default:
      return layouts->answer.countAt < 0 ? layouts->answer.fixed : 0;
  }
}

LinkOutcome JudgeAnswer(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer,
                        uint8_t* exceptionCode) {
  if (request.size() < 2 || answer.size() < 3) return LinkOutcome::Rejected;
  const uint8_t function = request[1];
  // The module's own functions go by the one acceptance rule.
  if (request.size() == RequestFrame::size() && (function == kFunctionReadHolding || function == kFunctionWriteSingle)) {
    const AnswerCheck check = CheckAnswer(request, answer);
    if (check.fault == AnswerFault::Exception) {
      if (exceptionCode != nullptr) *exceptionCode = check.exceptionCode;
      return LinkOutcome::Exception;
    }
    return check.accepted() ? LinkOutcome::Answered : LinkOutcome::Rejected;
  }
  if (answer[1] == (function | 0x80)) {
    if (exceptionCode != nullptr) *exceptionCode = answer[2];
    return LinkOutcome::Exception;
  }
  if (answer[1] != function) return LinkOutcome::Rejected;
  const bool fits = [&] {
    const unsigned count = request.size() >= 6 ? Be16(request.data() + 4) : 0;
    switch (function) {
      case 1: case 2: return answer[2] == (count + 7) / 8;
      case 3: case 4: case 23: return answer[2] == 2 * count;
      case 5: case 6: case 8: case 22: return answer == request;
      case 15: case 16:
        return answer.size() >= 6 && request.size() >= 6 && std::equal(answer.begin() + 2, answer.begin() + 6,
                                                                          request.begin() + 2);
      default: return true;
    }
  }();
  return fits ? LinkOutcome::Answered : LinkOutcome::Rejected;
}

BusListener::BusListener(const BusListenerConfig& config)
    : silenceUs_(FrameSilenceUs(config.baud, config.parityIndex, config.stopBits)),
      answerTimeoutUs_(std::max<uint32_t>(1, config.answerTimeoutUs)),
      cutter_(silenceUs_, CharacterTimeUs(config.baud, config.parityIndex, config.stopBits), config.holdUs,
              [this](BusPiece piece) { OnPiece(std::move(piece)); }) {}

void BusListener::Feed(const uint8_t* bytes, size_t n, uint64_t nowUs) { cutter_.Feed(bytes, n, nowUs); }

void BusListener::Tick(uint64_t nowUs) {
  cutter_.Tick(nowUs);
  // Bytes still held may be the answer: the clock stops at the oldest.
  const auto held = cutter_.OldestHeldUs();
  ExpireAt(held ? std::min(nowUs, *held) : nowUs);
}

void BusListener::Finish(uint64_t nowUs) {
  cutter_.Flush();
  ExpireAt(nowUs);
}

std::vector<BusRecord> BusListener::TakeRecords() {
  std::vector<BusRecord> out;
  out.swap(records_);
  return out;
}

std::optional<uint64_t> BusListener::NextDeadline() const {
  std::optional<uint64_t> deadline = cutter_.NextDeadline();
  if (pending_) {
    const uint64_t due = pending_->endUs + answerTimeoutUs_;
    const auto held = cutter_.OldestHeldUs();
    // While older bytes are held, the cutter's deadline comes first anyway.
    if (!held || *held >= due) deadline = deadline ? std::min(*deadline, due) : due;
  }
  return deadline;
}

void BusListener::ExpireAt(uint64_t nowUs) {
  if (pending_ && nowUs >= pending_->endUs + answerTimeoutUs_) TimeOut(pending_->endUs + answerTimeoutUs_);
}

void BusListener::TimeOut(uint64_t atUs) {
  BusRecord r;
  r.kind = BusRecord::Kind::Timeout;
  r.timeUs = atUs;
  r.request = std::move(pending_->request);
  r.outcome = LinkOutcome::Timeout;
  ++summary_.slaves[r.request[0]].timeouts;
  Record(std::move(r));
  pending_.reset();
  cutter_.ClearExpectation();
}

void BusListener::OnPiece(BusPiece piece) {
  ExpireAt(piece.startUs);
  summary_.bytes += piece.bytes.size();
  BusRecord r;
  r.timeUs = piece.startUs;
  r.shape = piece.shape;
  if (piece.kind == BusPiece::Kind::Noise) {
    summary_.noiseBytes += piece.bytes.size();
    r.kind = BusRecord::Kind::Noise;
    r.bytes = std::move(piece.bytes);
    Record(std::move(r));
    return;
  }
  const bool good = piece.kind == BusPiece::Kind::Frame;
  const bool cutOff = piece.kind == BusPiece::Kind::CutOff;
  const uint8_t address = piece.bytes[0];
  const uint8_t function = piece.bytes[1];
  if (good) ++summary_.frames;
  else if (!cutOff) ++summary_.crcErrors;

  // The answer: the next frame from the address a request waits on that
  // fits the request: its function (or that function's exception) and the
  // length the request asks for. Another master's exception to this slave
  // answers nothing that was seen.
  const bool answers = [&] {
    if (!pending_ || address != pending_->request[0] || piece.shape == FrameShape::Request) return false;
    if (cutOff) return true;  // the cutter saw it begin as the answer due
    const std::vector<uint8_t>& q = pending_->request;
    if (function == (q[1] | 0x80)) return piece.bytes.size() == 5;
    if (function != q[1]) return false;
    const size_t due = AnswerLengthFor(q.data(), q.size());
    return due == 0 || piece.bytes.size() == due;
  }();
  r.bytes = std::move(piece.bytes);
  if (answers) {
    SlaveCounts& counts = summary_.slaves[address];
    r.kind = BusRecord::Kind::Answer;
    r.request = std::move(pending_->request);
    r.latencyUs = piece.startUs >= pending_->endUs ? static_cast<int64_t>(piece.startUs - pending_->endUs) : 0;
    if (good) {
      r.outcome = JudgeAnswer(r.request, r.bytes, &r.exceptionCode);
      ++counts.answers;
      if (r.outcome == LinkOutcome::Exception) ++counts.exceptions;
    } else if (cutOff) {
      r.outcome = LinkOutcome::Rejected;
      r.cutOff = true;
      ++counts.cutOff;
    } else {
      r.outcome = LinkOutcome::BadCrc;
      ++counts.crcErrors;
    }
    pending_.reset();
    cutter_.ClearExpectation();
    Record(std::move(r));
    return;
  }
  if (!good) {
    // What it was meant to be cannot be trusted: it ends no wait and
    // starts none, and names an address only where one is known.
    if (const auto known = summary_.slaves.find(address); known != summary_.slaves.end() && !cutOff) {
      ++known->second.crcErrors;
    }
    r.kind = BusRecord::Kind::Broken;
    r.outcome = cutOff ? LinkOutcome::Rejected : LinkOutcome::BadCrc;
    r.cutOff = cutOff;
    Record(std::move(r));
    return;
  }
  SlaveCounts& counts = summary_.slaves[address];
  if (piece.shape == FrameShape::Answer) {
    r.kind = BusRecord::Kind::Unpaired;
    ++counts.unpaired;
    if (function & 0x80) {
      r.outcome = LinkOutcome::Exception;
      r.exceptionCode = r.bytes[2];
    }
    Record(std::move(r));
    return;
  }

  // A request: the one waiting before it has had its chance.
  if (pending_) TimeOut(piece.startUs);
  r.kind = BusRecord::Kind::Request;
  ++counts.requests;
  Pending p;
  p.request = r.bytes;
  p.endUs = piece.endUs;
  Record(std::move(r));
  if (address == 0) return;  // a broadcast has no answer
  cutter_.ExpectAnswer(address, function, AnswerLengthFor(p.request.data(), p.request.size()));
  pending_ = std::move(p);
}

}  // namespace vx340
