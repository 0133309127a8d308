// The bus listener fed with byte/time scripts: bytes put on a simulated line
// at its character time, then handed over in reads the way a UART (byte by
// byte), a USB adapter (bursts every few ms) or a loaded reader (everything
// at once) would. Frames must come out the same whichever way the reads cut
// the stream; noise and broken frames must never cost a later good frame.
#include "link/bus_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "case_name.h"
#include "link/crc.h"
#include "link/frame.h"

namespace vx340 {
namespace {

using Bytes = std::vector<uint8_t>;

// The CRC goes on low byte first, while registers inside a frame go high byte first. `b` is a
// copy, so the caller's bytes stay without a CRC.
Bytes WithCrc(Bytes b) {
  const uint16_t crc = Crc16Modbus(b.data(), static_cast<uint16_t>(b.size()));
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

Bytes ReadRequest(uint8_t address, unsigned start, unsigned count) {
  RequestFrame f;
  BuildReadRequest(f, address, start, count);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

Bytes WriteRequest(uint8_t address, unsigned reg, unsigned value) {
  RequestFrame f;
  BuildWriteRequest(f, address, reg, value);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

// The byte count is one byte, so it only holds for up to 127 registers. Eighteen registers give a
// count of 36 (0x24) and a frame of 3 + 36 + 2 = 41 bytes.
Bytes ReadAnswer(uint8_t address, const std::vector<uint16_t>& regs) {
  Bytes b{address, 3, static_cast<uint8_t>(2 * regs.size())};
  for (uint16_t r : regs) {
    b.push_back(static_cast<uint8_t>(r >> 8));
    b.push_back(static_cast<uint8_t>(r));
  }
  return WithCrc(b);
}

// Registers 31 to 48 as a module might hold them.
Bytes StatusAnswer(uint8_t address) {
  std::vector<uint16_t> regs;
  // Each register gets a different value, from 0x1000 up to 0x1000 + 629, so a lost or swapped
  // byte pair shows up when the bytes are compared.
  for (unsigned i = 0; i < 18; ++i) regs.push_back(static_cast<uint16_t>(0x1000 + 37 * i));
  return ReadAnswer(address, regs);
}

// Setting the top bit marks the function as failed: 3 becomes 0x83 and 6 becomes 0x86. The whole
// frame is five bytes, whatever the request was.
Bytes Exception(uint8_t address, uint8_t function, uint8_t code) {
  return WithCrc({address, static_cast<uint8_t>(function | 0x80), code});
}

// Flipping bits with a nonzero mask always changes the last byte, the CRC's high byte, so the
// check must fail. Address, function and length stay as they were, which lets tests say whose
// frame is broken. `b` must not be empty.
Bytes BadCrc(Bytes b) {
  b.back() ^= 0x5A;
  return b;
}

// Generic Modbus frames.
const Bytes kWriteMultiple = WithCrc({1, 16, 0x00, 0x64, 0x00, 0x02, 4, 0x00, 0x0A, 0x01, 0x02});
// The answer to a write-multiple repeats only the start and count of its request, so it is 8 bytes
// long whatever the request carried.
const Bytes kWriteMultipleAnswer = WithCrc({1, 16, 0x00, 0x64, 0x00, 0x02});
const Bytes kReadCoils = WithCrc({3, 1, 0x00, 0x13, 0x00, 0x13});
const Bytes kReadCoilsAnswer = WithCrc({3, 1, 3, 0xCD, 0x6B, 0x05});
const Bytes kReadInputs = WithCrc({3, 4, 0x00, 0x08, 0x00, 0x01});
const Bytes kReadInputsAnswer = WithCrc({3, 4, 2, 0x00, 0x0A});

constexpr uint32_t kBaud = 9600;
// Ten bits at 9600 baud take 1041.67 µs, rounded up to whole microseconds.
const uint32_t kChar = CharacterTimeUs(kBaud, 0);  // 1042 µs

// Bytes on the line, each with the time its last bit left.
struct Wire {
  // `bytes` and `at` grow together in Put and must stay the same length, since the read makers
  // below use one index for both.
  Bytes bytes;
  std::vector<uint64_t> at;
  // The clock starts at 10 ms rather than zero, so the first byte of a script with no gap is
  // complete at 11042 µs.
  uint64_t now = 10000;
  uint32_t charUs = kChar;
  // `frame` goes out `gapUs` after the previous byte, its bytes back to back.
  Wire& Put(const Bytes& frame, uint64_t gapUs = 0) {
    // The gap comes on top of the first byte's own character time. With a gap of 5000 that byte is
    // complete 6042 µs after the previous one; with a gap of 0 the two are exactly one character
    // apart, which FrameEnds takes as no silence.
    now += gapUs;
    for (uint8_t b : frame) {
      now += charUs;
      bytes.push_back(b);
      at.push_back(now);
    }
    return *this;
  }
};

// One read: bytes and the time it returned.
struct Read {
  uint64_t atUs;
  Bytes bytes;
};

// A UART: every byte in its own read as it arrives.
std::vector<Read> ByteByByte(const Wire& w) {
  std::vector<Read> reads;
  // The read carries the time its byte was complete, so the listener sees the line's gaps exactly
  // as the script set them.
  for (size_t i = 0; i < w.bytes.size(); ++i) reads.push_back({w.at[i], {w.bytes[i]}});
  return reads;
}

// Reads ending after the given byte counts; each returns when its last
// byte has arrived plus `delayUs`.
std::vector<Read> CutAt(const Wire& w, std::vector<size_t> cuts, uint64_t delayUs = 0) {
  // The end of the stream is always a cut, so no byte is left out. With no other cuts the whole
  // wire becomes one read.
  cuts.push_back(w.bytes.size());
  std::vector<Read> reads;
  size_t from = 0;
  uint64_t last = 0;
  for (size_t cut : cuts) {
    // A cut that does not move forward is skipped, so duplicates and zero make no empty read, and
    // cuts past the end are ignored. The cuts must be sorted: a smaller one after a larger one is
    // silently lost. Cuts {3, 9, 30} on 49 bytes give reads of 3, 6, 21 and 19 bytes.
    if (cut <= from || cut > w.bytes.size()) continue;
    Read r;
    // The read returns only after its last byte, so its earlier bytes are older than its time
    // stamp. The listener has to work back to their arrival by character times.
    r.atUs = std::max(last, w.at[cut - 1] + delayUs);
    r.bytes.assign(w.bytes.begin() + static_cast<std::ptrdiff_t>(from), w.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    last = r.atUs;
    reads.push_back(std::move(r));
    from = cut;
  }
  return reads;
}

// Where the line falls silent: after each frame.
std::vector<size_t> FrameEnds(const Wire& w) {
  std::vector<size_t> ends;
  for (size_t i = 1; i < w.bytes.size(); ++i) {
    // The index kept is that of the next frame's first byte, which is also the count of bytes
    // before it, the form CutAt expects. Neither 0 nor the total length is in the list; callers
    // that need them add them. Frames put with a gap of 0 are not told apart.
    if (w.at[i] - w.at[i - 1] > w.charUs) ends.push_back(i);
  }
  return ends;
}

// A USB adapter: what has arrived is handed over every `periodUs`.
std::vector<Read> Bursts(const Wire& w, uint64_t periodUs) {
  std::vector<Read> reads;
  for (size_t i = 0; i < w.bytes.size(); ++i) {
    // The byte goes out at the first period end strictly after it arrived. With a period of 16000,
    // a byte at 11042 is due at 16000, and one at exactly 16000 waits until 32000.
    const uint64_t due = (w.at[i] / periodUs + 1) * periodUs;
    // A new read starts only when the due time changes, so periods in which nothing arrived give
    // no empty read.
    if (reads.empty() || reads.back().atUs != due) reads.push_back({due, {}});
    reads.back().bytes.push_back(w.bytes[i]);
  }
  return reads;
}

// Everything in fixed-size reads, with no time between them: a reader
// that fell behind a saturated line.
std::vector<Read> Chunks(const Wire& w, size_t size) {
  std::vector<Read> reads;
  // All reads carry the time of the last byte, so no silence can be seen between them and frames
  // must be cut by their contents alone.
  const uint64_t at = w.at.empty() ? 0 : w.at.back();
  // `size` must be at least 1, or the loop would not advance. The last read holds whatever is
  // left.
  for (size_t i = 0; i < w.bytes.size(); i += size) {
    reads.push_back({at, Bytes(w.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                               w.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(w.bytes.size(), i + size)))});
  }
  return reads;
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Four characters just fit a space, two digits and the closing zero.
  char x[4];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof x, s.empty() ? "%02X" : " %02X", v);
    s += x;
  }
  return s;
}

// A record in a word or two: "request 1 fn3", "answer 1 answered",
// "answer 1 cut off 20", "timeout 1", "unpaired 2", "broken 1", "noise 3".
std::string Word(const BusRecord& r) {
  // The address is worked out for every kind, but noise reports its byte count instead, as it
  // belongs to no one.
  const std::string a = std::to_string(r.address());
  switch (r.kind) {
    case BusRecord::Kind::Request: return "request " + a + " fn" + std::to_string(r.bytes[1]);
    case BusRecord::Kind::Answer: {
      // For a cut-off answer the number of bytes that came takes the place of the outcome, so a
      // script can check how much of the frame was kept.
      std::string w = "answer " + a + " " + (r.cutOff ? "cut off " + std::to_string(r.bytes.size()) : OutcomeName(r.outcome));
      if (r.outcome == LinkOutcome::Exception) w += " " + std::to_string(r.exceptionCode);
      return w;
    }
    case BusRecord::Kind::Timeout: return "timeout " + a;
    case BusRecord::Kind::Unpaired: return "unpaired " + a;
    case BusRecord::Kind::Broken: return "broken " + a;
    case BusRecord::Kind::Noise: return "noise " + std::to_string(r.bytes.size());
  }
  return "?";
}

// As a real driver would: ticks at every deadline before the next read,
// then at the end runs the clock on to `endUs` and finishes.
std::vector<BusRecord> Listen(BusListener& listener, const std::vector<Read>& reads, uint64_t endUs) {
  std::vector<BusRecord> out;
  const auto take = [&] {
    // Records are moved out after each step, so `out` keeps them in the order the listener made
    // them.
    for (BusRecord& r : listener.TakeRecords()) out.push_back(std::move(r));
  };
  const auto runTo = [&](uint64_t t) {
    // The deadline is asked for again after each tick, because a tick may clear it or set a new
    // one. The loop ends only if Tick at a deadline moves or clears that deadline. One that falls
    // exactly on `t` still fires, before any bytes of that moment are fed.
    for (auto d = listener.NextDeadline(); d && *d <= t; d = listener.NextDeadline()) {
      listener.Tick(*d);
      take();
    }
  };
  for (const Read& r : reads) {
    // Order matters here: deadlines before the read fire first, so a time-out that was due is not
    // hidden by bytes that came after it. The tick after the feed then lets the listener act on
    // the time of the read itself.
    runTo(r.atUs);
    listener.Feed(r.bytes.data(), r.bytes.size(), r.atUs);
    listener.Tick(r.atUs);
    take();
  }
  // The clock runs on before Finish, so a request still waiting ends in a time-out at its own
  // deadline rather than through the end of listening.
  runTo(endUs);
  listener.Finish(endUs);
  take();
  return out;
}

// Each call uses a fresh listener, so nothing carries over between scripts. The default end of 60
// s lies well after the last read of the scripts here, leaving time for any wait still open.
std::vector<BusRecord> Listen(const std::vector<Read>& reads, uint64_t endUs = 60'000'000,
                              BusListenerConfig config = {}) {
  BusListener listener(config);
  return Listen(listener, reads, endUs);
}

std::vector<std::string> Words(const std::vector<BusRecord>& records) {
  std::vector<std::string> w;
  for (const BusRecord& r : records) w.push_back(Word(r));
  return w;
}

// Kind, bytes and request of every record: what must not depend on how
// the reads cut the stream.
std::vector<std::string> Contents(const std::vector<BusRecord>& records) {
  std::vector<std::string> c;
  // Times and latency are left out on purpose: they may shift with the way reads are delivered,
  // while the bytes and the pairing may not.
  for (const BusRecord& r : records) c.push_back(Word(r) + " [" + Hex(r.bytes) + "] <" + Hex(r.request) + ">");
  return c;
}

const Bytes kStatus = ReadRequest(1, 31, 18);
const Bytes kStatusAnswer = StatusAnswer(1);
// A good answer to a single-register write repeats the request, so the scripts use this one frame
// for both. Only its place in the exchange tells which it is.
const Bytes kWrite = WriteRequest(1, 29, 2);

TEST(FrameSilence, IsThreeAndAHalfCharactersUpTo19200ThenFixed) {
  // The silence is built on the rounded character time: 3.5 × 1042 = 3647, where the exact 1041.67
  // would give about 3646. At 19200 baud it is 3.5 × 521 = 1823.5, which comes out as 1824.
  EXPECT_EQ(FrameSilenceUs(9600, 0), 3647u);
  EXPECT_EQ(FrameSilenceUs(9600, 2), 4011u);  // 11 bits a character with parity
  EXPECT_EQ(FrameSilenceUs(9600, 0, 2), 4011u);  // or with a second stop bit
  // Parity and a second stop bit add up: 12 bits take 1250 µs, and 3.5 times that is 4375.
  EXPECT_EQ(FrameSilenceUs(9600, 2, 2), 4375u);
  EXPECT_EQ(FrameSilenceUs(19200, 0), 1824u);
  EXPECT_EQ(FrameSilenceUs(38400, 0), 1750u);
  EXPECT_EQ(FrameSilenceUs(115200, 1), 1750u);
}

// One script and the words its records must give, in order. An extra record fails a case just as a
// missing one does.
struct ScriptCase {
  const char* what;
  std::vector<Read> reads;
  std::vector<std::string> expected;
};

// GoogleTest finds this by the argument's namespace, so it must stay next to the type. Without it
// a failure would print the case as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.what; }

class Scripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripts, GiveTheseRecords) {
  const ScriptCase& c = GetParam();
  EXPECT_EQ(Words(Listen(c.reads)), c.expected);
}

// An answer whose first 8 bytes happen to pass as a read request (its first
// data bytes are a CRC over the bytes before them): only the request it
// answers tells its length.
Bytes AnswerThatHoldsARequest() {
  // These are the answer's first six bytes: address, function, byte count 8, the first register
  // 0x0010 and the high byte of the second. Read as a request they would be a start of 0x0800 and
  // a count of 0x1000.
  Bytes head{1, 3, 8, 0x00, 0x10, 0x00};
  const uint16_t crc = Crc16Modbus(head.data(), 6);
  // The CRC is spread over two registers so that its low byte lands in position 6 and its high
  // byte in position 7, where a read request has its CRC. The 0x33 and 0x4455 only fill the four
  // registers asked for. The full answer is 13 bytes, with its own CRC at the end.
  return ReadAnswer(1, {0x0010, static_cast<uint16_t>(0x0000 | (crc & 0xFF)),
                        static_cast<uint16_t>((crc >> 8) << 8 | 0x33), 0x4455});
}

// Each pair is a frame and the silence before it in microseconds, not after it.
Wire Exchange(std::initializer_list<std::pair<Bytes, uint64_t>> frames) {
  Wire w;
  for (const auto& [frame, gap] : frames) w.Put(frame, gap);
  return w;
}

// The listener gets one time stamp for the whole script, that of the last byte, so the gaps
// written in the script do not reach it.
std::vector<Read> OneBurst(const Wire& w) { return CutAt(w, {}); }

// Gaps matter only in the cases fed byte by byte. At 9600 baud a silence is 3647 µs, so a gap of
// 3000 does not end a frame by itself, while 5000 does. Function 65 depends on this, as nothing
// else tells where its frames end.
INSTANTIATE_TEST_SUITE_P(
    Cutter, Scripts,
    ::testing::Values(
        ScriptCase{"gaps between all frames",
                   ByteByByte(Exchange({{kStatus, 0}, {kStatusAnswer, 5000}, {kWrite, 80000}, {kWrite, 4000}})),
                   {"request 1 fn3", "answer 1 answered", "request 1 fn6", "answer 1 answered"}},
        ScriptCase{"several frames in one burst with no gap",
                   OneBurst(Exchange({{kStatus, 0}, {kStatusAnswer, 0}, {kWrite, 0}, {kWrite, 0}})),
                   {"request 1 fn3", "answer 1 answered", "request 1 fn6", "answer 1 answered"}},
        ScriptCase{"frames split at odd places with pauses longer than the silence",
                   CutAt(Exchange({{kStatus, 0}, {kStatusAnswer, 3000}}), {3, 9, 30}, 16000),
                   {"request 1 fn3", "answer 1 answered"}},
        ScriptCase{"noise before the first frame",
                   OneBurst(Exchange({{{0xFF, 0x00, 0xFF}, 0}, {kStatus, 0}, {kStatusAnswer, 3000}})),
                   {"noise 3", "request 1 fn3", "answer 1 answered"}},
        ScriptCase{"noise between frames in the same burst",
                   OneBurst(Exchange({{kStatus, 0}, {kStatusAnswer, 0}, {{0xAA, 0x55}, 0}, {kWrite, 0}, {kWrite, 0}})),
                   {"request 1 fn3", "answer 1 answered", "noise 2", "request 1 fn6", "answer 1 answered"}},
        ScriptCase{"noise that starts like a frame of the same address",
                   OneBurst(Exchange({{{0x01, 0x03}, 0}, {kStatus, 0}, {{0x01, 0x03, 0x24}, 0}, {kStatusAnswer, 0}})),
                   {"noise 2", "request 1 fn3", "noise 3", "answer 1 answered"}},
        ScriptCase{"noise between two silences is one noise piece",
                   ByteByByte(Exchange({{kStatus, 0}, {kStatusAnswer, 3000}, {{0x00, 0x00, 0x00, 0x00}, 50000},
                                        {kWrite, 50000}, {kWrite, 3000}})),
                   {"request 1 fn3", "answer 1 answered", "noise 4", "request 1 fn6", "answer 1 answered"}},
        ScriptCase{"an answer with a bad CRC in a burst is one CRC error, the next frame is found",
                   OneBurst(Exchange({{kStatus, 0}, {BadCrc(kStatusAnswer), 0}, {kWrite, 0}, {kWrite, 0}})),
                   {"request 1 fn3", "answer 1 bad CRC", "request 1 fn6", "answer 1 answered"}},
        ScriptCase{"an answer whose byte count is broken is still one CRC error",
                   OneBurst(Exchange({{kStatus, 0},
                                      {[] {
                                         // The count drops from 36 to 4, so the frame claims 9
                                         // bytes while 41 are on the line. Cutting at 9 would
                                         // leave 32 bytes to come out as noise; the size the
                                         // request asked for keeps them together.
                                         Bytes b = kStatusAnswer;
                                         b[2] = 0x04;
                                         return b;
                                       }(),
                                       0},
                                      {kWrite, 0},
                                      {kWrite, 0}})),
                   {"request 1 fn3", "answer 1 bad CRC", "request 1 fn6", "answer 1 answered"}},
        ScriptCase{"a request with a bad CRC: its answer is unpaired",
                   OneBurst(Exchange({{BadCrc(kStatus), 0}, {kStatusAnswer, 0}, {kWrite, 0}, {kWrite, 0}})),
                   {"broken 1", "unpaired 1", "request 1 fn6", "answer 1 answered"}},
        ScriptCase{"a broken frame of another address does not end the wait",
                   OneBurst(Exchange({{kStatus, 0}, {BadCrc(WriteRequest(2, 5, 5)), 0}, {kStatusAnswer, 0}})),
                   {"request 1 fn3", "broken 2", "answer 1 answered"}},
        ScriptCase{"exception answers",
                   OneBurst(Exchange({{kStatus, 0}, {Exception(1, 3, 2), 0}, {kWrite, 0}, {Exception(1, 6, 3), 0}})),
                   {"request 1 fn3", "answer 1 exception 2", "request 1 fn6", "answer 1 exception 3"}},
        ScriptCase{"generic function codes by their own lengths",
                   OneBurst(Exchange({{kWriteMultiple, 0},
                                      {kWriteMultipleAnswer, 0},
                                      {kReadCoils, 0},
                                      {kReadCoilsAnswer, 0},
                                      {kReadInputs, 0},
                                      {kReadInputsAnswer, 0}})),
                   {"request 1 fn16", "answer 1 answered", "request 3 fn1", "answer 3 answered", "request 3 fn4",
                    "answer 3 answered"}},
        ScriptCase{"a function code without a length rule, between silences",
                   ByteByByte(Exchange({{WithCrc({1, 65, 1, 2, 3}), 0},
                                        {WithCrc({1, 65, 9}), 5000},
                                        {kStatus, 30000},
                                        {kStatusAnswer, 5000}})),
                   {"request 1 fn65", "answer 1 answered", "request 1 fn3", "answer 1 answered"}},
        ScriptCase{"a request with no answer times out when the next request comes",
                   ByteByByte(Exchange({{kStatus, 0}, {WriteRequest(2, 1, 60), 200000}, {WriteRequest(2, 1, 60), 3000}})),
                   {"request 1 fn3", "timeout 1", "request 2 fn6", "answer 2 answered"}},
        ScriptCase{"a request with no answer times out when its time is up",
                   ByteByByte(Exchange({{kStatus, 0}})), {"request 1 fn3", "timeout 1"}},
        ScriptCase{"an answer after the time-out is unpaired",
                   ByteByByte(Exchange({{kStatus, 0}, {kStatusAnswer, 1500000}})),
                   {"request 1 fn3", "timeout 1", "unpaired 1"}},
        ScriptCase{"an answer from another address does not end the wait",
                   OneBurst(Exchange({{kStatus, 0}, {StatusAnswer(2), 0}, {kStatusAnswer, 0}})),
                   {"request 1 fn3", "unpaired 2", "answer 1 answered"}},
        ScriptCase{"a write echo that differs, a read of the wrong size: rejected",
                   OneBurst(Exchange({{kWrite, 0},
                                      {[] {
                                         // The value's low byte changes from 2 to 9, and the old
                                         // CRC is dropped and worked out anew. The frame is then
                                         // whole but no echo, so it must be rejected rather than
                                         // called a CRC error.
                                         Bytes b = kWrite;
                                         b[5] = 9;
                                         b.resize(6);
                                         return WithCrc(b);
                                       }(),
                                       0},
                                      {ReadRequest(1, 0, 2), 0},
                                      {ReadAnswer(1, {1}), 0}})),
                   // The read answer does not fit the request's size: no answer to it.
                   {"request 1 fn6", "answer 1 rejected", "request 1 fn3", "unpaired 1", "timeout 1"}},
        ScriptCase{"a broadcast has no answer and no time-out",
                   ByteByByte(Exchange({{WriteRequest(0, 30, 1), 0}, {kStatus, 100000}, {kStatusAnswer, 3000}})),
                   {"request 0 fn6", "request 1 fn3", "answer 1 answered"}},
        ScriptCase{"an answer whose first bytes pass as a request is not cut short",
                   OneBurst(Exchange({{ReadRequest(1, 16, 4), 0}, {AnswerThatHoldsARequest(), 0}, {kWrite, 0}})),
                   {"request 1 fn3", "answer 1 answered", "request 1 fn6", "timeout 1"}},
        ScriptCase{"an answer cut off, then the master's retry",
                   ByteByByte(Exchange({{kStatus, 0},
                                        {Bytes(kStatusAnswer.begin(), kStatusAnswer.begin() + 2), 3000},
                                        {Bytes(20, 0xFF), 0},
                                        {kStatus, 300000},
                                        {kStatusAnswer, 3000}})),
                   {"request 1 fn3", "answer 1 cut off 22", "request 1 fn3", "answer 1 answered"}}),
    test::CaseName());

TEST(BusListener, TimesAreWhenTheBytesArrivedAndLatencyIsTheTurnaround) {
  Wire w;
  w.Put(kStatus, 0).Put(kStatusAnswer, 5000);
  // The request fills indexes 0 to 7, so index 8 is the answer's first byte.
  const uint64_t requestEnd = w.at[kStatus.size() - 1];
  const uint64_t answerStart = w.at[kStatus.size()];
  // With a cut at 8 the answer arrives as one read stamped at its 41st byte. To report the time of
  // the first, the listener must go back 40 characters, 41680 µs.
  for (const auto& reads : {ByteByByte(w), CutAt(w, {8})}) {
    const auto records = Listen(reads);
    ASSERT_EQ(Words(records), (std::vector<std::string>{"request 1 fn3", "answer 1 answered"}));
    EXPECT_EQ(records[0].timeUs, w.at[0]);
    EXPECT_EQ(records[1].timeUs, answerStart);
    EXPECT_EQ(records[1].latencyUs, static_cast<int64_t>(answerStart - requestEnd));
    // Latency runs from the end of the request's last byte to the end of the answer's first byte,
    // so it includes one character: 5000 + 1042 = 6042 µs.
    EXPECT_EQ(records[1].latencyUs, 5000 + kChar);
    EXPECT_EQ(records[1].request, kStatus);
  }
}

TEST(BusListener, ATimeOutIsCalledAtTheAnswerTimeOutAfterTheRequest) {
  Wire w;
  w.Put(kStatus, 0);
  BusListenerConfig config;
  config.answerTimeoutUs = 250000;
  BusListener listener(config);
  // The request is fed in one read stamped at its last byte, and the answer time-out counts from
  // there.
  listener.Feed(w.bytes.data(), w.bytes.size(), w.at.back());
  EXPECT_EQ(Words(listener.TakeRecords()), std::vector<std::string>{"request 1 fn3"});
  // One microsecond early nothing may happen; the time-out falls on the deadline itself, not after
  // it.
  listener.Tick(w.at.back() + 249999);
  EXPECT_TRUE(listener.TakeRecords().empty());
  ASSERT_EQ(listener.NextDeadline(), w.at.back() + 250000);
  listener.Tick(w.at.back() + 250000);
  const auto records = listener.TakeRecords();
  ASSERT_EQ(Words(records), std::vector<std::string>{"timeout 1"});
  EXPECT_EQ(records[0].timeUs, w.at.back() + 250000);
  EXPECT_EQ(records[0].request, kStatus);
  // With nobody waited on there is no deadline left. The loop in Listen relies on this to come to
  // an end.
  EXPECT_FALSE(listener.NextDeadline());
}

TEST(BusListener, AnAnswerHeldByTheAdapterPastTheTimeOutStillPairs) {
  // The answer began in time but its bytes were handed over late: held bytes
  // stop the pairer's clock at their arrival.
  Wire w;
  w.Put(kStatus, 0).Put(kStatusAnswer, 3000);
  BusListenerConfig config;
  // The time-out is shorter than the pause below. The answer's first two bytes are in 5084 µs
  // after the request, well within 20000, but the tick comes 45084 µs after it.
  config.answerTimeoutUs = 20000;
  BusListener listener(config);
  // The reads are the request, two bytes of the answer, and its other 39 bytes. They are fed by
  // hand here because the last one gets a later tick before it and its own time stamp.
  const auto reads = CutAt(w, {8, 10});
  listener.Feed(reads[0].bytes.data(), reads[0].bytes.size(), reads[0].atUs);
  listener.Feed(reads[1].bytes.data(), reads[1].bytes.size(), reads[1].atUs);
  listener.Tick(reads[1].atUs + 40000);  // a 40 ms pause inside the answer
  listener.Feed(reads[2].bytes.data(), reads[2].bytes.size(), reads[1].atUs + 40000);
  EXPECT_EQ(Words(listener.TakeRecords()), (std::vector<std::string>{"request 1 fn3", "answer 1 answered"}));
}

TEST(BusListener, SummaryCountsPerAddress) {
  const auto reads = OneBurst(Exchange({{kStatus, 0},
                                        {kStatusAnswer, 0},
                                        {kWrite, 0},
                                        {Exception(1, 6, 3), 0},
                                        {ReadRequest(2, 0, 1), 0},
                                        {BadCrc(ReadAnswer(2, {5})), 0},
                                        {{0xFF, 0xFF}, 0},
                                        {ReadRequest(2, 0, 1), 0},
                                        {StatusAnswer(7), 0},
                                        {ReadRequest(3, 0, 1), 0}}));
  BusListener listener(BusListenerConfig{});
  Listen(listener, reads, 60'000'000);
  const BusSummary& s = listener.summary();
  // The eight are the frames whose CRC checks, requests and answers alike, with the unpaired
  // answer from 7 among them. The broken answer and the two noise bytes are counted apart.
  EXPECT_EQ(s.frames, 8u);
  EXPECT_EQ(s.crcErrors, 1u);
  EXPECT_EQ(s.noiseBytes, 2u);
  // Addresses 1, 2, 3 and 7 are listed. Slave 7 was never asked anything, but a good frame with
  // its address is enough.
  ASSERT_EQ(s.slaves.size(), 4u);
  const SlaveCounts& one = s.slaves.at(1);
  EXPECT_EQ(one.requests, 2u);
  // An exception is an answer too: this counts the status answer and the exception, and the next
  // line counts the exception once more.
  EXPECT_EQ(one.answers, 2u);
  EXPECT_EQ(one.exceptions, 1u);
  EXPECT_EQ(one.timeouts, 0u);
  const SlaveCounts& two = s.slaves.at(2);
  EXPECT_EQ(two.requests, 2u);
  EXPECT_EQ(two.answers, 0u);
  // The broken answer ends the first request to slave 2 as a CRC error, so that request does not
  // also count as a time-out.
  EXPECT_EQ(two.crcErrors, 1u);
  EXPECT_EQ(two.timeouts, 1u);  // the second request: an answer from 7 is not its answer
  EXPECT_EQ(s.slaves.at(7).unpaired, 1u);
  EXPECT_EQ(s.slaves.at(3).timeouts, 1u);
}

// What the listener makes of a line that is not clean: garbage, answers that
// stop short, and a second master whose exchanges it only half sees. Each
// case: the records, and the addresses the summary lists.
struct DirtyCase {
  const char* what;
  std::vector<Read> reads;
  // Left empty, the records are not compared and only the summary is judged.
  std::vector<std::string> expected;
  // Given in the order the summary lists them, lowest first. An address that only broken frames
  // named must not be in it.
  std::vector<uint8_t> addresses;
  // The total for the whole line, including broken frames that are not counted at any address.
  uint64_t crcErrors;
};

void PrintTo(const DirtyCase& c, std::ostream* os) { *os << c.what; }

class DirtyLine : public ::testing::TestWithParam<DirtyCase> {};

TEST_P(DirtyLine, PairsOnlyWhatFitsAndCountsGarbageAsGarbage) {
  const DirtyCase& c = GetParam();
  BusListener listener(BusListenerConfig{});
  // Listening has to be finished before the summary is read, since time-outs and cut-off frames at
  // the end still change it.
  const std::vector<std::string> words = Words(Listen(listener, c.reads, 60'000'000));
  if (!c.expected.empty()) {
    EXPECT_EQ(words, c.expected);
  }
  std::vector<uint8_t> addresses;
  for (const auto& [address, counts] : listener.summary().slaves) addresses.push_back(address);
  EXPECT_EQ(addresses, c.addresses);
  EXPECT_EQ(listener.summary().crcErrors, c.crcErrors);
}

// Bytes a line picks up from a motor drive: seeded, so the case is the same
// every run (and these hold no frame whose CRC checks).
Bytes Garbage(size_t n, unsigned seed) {
  // The C++ standard fixes the numbers this generator gives for a seed, so the bytes are the same
  // on every platform. Taking the low byte directly keeps it so; a standard distribution could
  // differ between libraries.
  std::mt19937 random(seed);
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(random());
  return b;
}

// The first 20 of 41 bytes: the three-byte head and 17 data bytes. It is built from kStatusAnswer
// when the program starts, so it must stay below it in this file.
const Bytes kHalfStatusAnswer(kStatusAnswer.begin(), kStatusAnswer.begin() + 20);

// In the garbage case the first cut, 49, is the end of the 8-byte request and 41-byte answer, and
// 3049 is the end of the 3000 garbage bytes. The garbage thus comes in three reads, and the write
// and its echo in a last one of 16 bytes.
INSTANTIATE_TEST_SUITE_P(
    Listener, DirtyLine,
    ::testing::Values(
        DirtyCase{"garbage shaped like broken frames of other addresses names none of them",
                  ByteByByte(Exchange({{kStatus, 0},
                                       {kStatusAnswer, 3000},
                                       {BadCrc(WriteRequest(77, 1, 1)), 50000},
                                       {BadCrc(ReadAnswer(200, {1, 2})), 50000},
                                       {BadCrc(Exception(9, 3, 2)), 50000}})),
                  {"request 1 fn3", "answer 1 answered", "broken 77", "broken 200", "broken 9"},
                  {1},
                  3},
        DirtyCase{"a long burst of garbage between exchanges names no address",
                  CutAt(Exchange({{kStatus, 0}, {kStatusAnswer, 3000}, {Garbage(3000, 7), 50000}, {kWrite, 50000},
                                  {kWrite, 3000}}),
                        {49, 700, 1900, 3049}),
                  {},  // the records are many; only the summary is judged
                  {1},
                  1},  // its last bytes happen to have a frame's address, function and length
        DirtyCase{"half an answer, then a silence and the master's retry: cut off, not a broken request",
                  ByteByByte(Exchange({{kStatus, 0}, {kHalfStatusAnswer, 3000}, {kStatus, 300000},
                                       {kStatusAnswer, 3000}})),
                  {"request 1 fn3", "answer 1 cut off 20", "request 1 fn3", "answer 1 answered"},
                  {1},
                  0},
        DirtyCase{"an exception cut off is that answer cut off",
                  ByteByByte(Exchange({{kStatus, 0},
                                       {Bytes{1, 0x83, 2}, 3000},
                                       {kStatus, 300000},
                                       {kStatusAnswer, 3000}})),
                  {"request 1 fn3", "answer 1 cut off 3", "request 1 fn3", "answer 1 answered"},
                  {1},
                  0},
        DirtyCase{"half an answer at the end of listening is cut off",
                  OneBurst(Exchange({{kStatus, 0}, {kHalfStatusAnswer, 3000}})),
                  {"request 1 fn3", "answer 1 cut off 20"},
                  {1},
                  0},
        DirtyCase{"another master's exception to the same slave answers nothing seen",
                  OneBurst(Exchange({{kStatus, 0}, {Exception(1, 16, 2), 0}, {kStatusAnswer, 0}})),
                  {"request 1 fn3", "unpaired 1", "answer 1 answered"},
                  {1},
                  0},
        DirtyCase{"two masters: exceptions to requests not seen stay unpaired, each request keeps its own answer",
                  OneBurst(Exchange({{kWrite, 0},
                                     {Exception(1, 0x10, 2), 0},
                                     {kWrite, 0},
                                     {ReadRequest(2, 0, 1), 0},
                                     {Exception(2, 4, 1), 0},
                                     {Exception(2, 3, 2), 0}})),
                  {"request 1 fn6", "unpaired 1", "answer 1 answered", "request 2 fn3", "unpaired 2",
                   "answer 2 exception 2"},
                  {1, 2},
                  0},
        DirtyCase{"a read answer of another size from the slave waited on is no answer to it",
                  OneBurst(Exchange({{kStatus, 0}, {ReadAnswer(1, {1, 2}), 0}, {kStatusAnswer, 0}})),
                  {"request 1 fn3", "unpaired 1", "answer 1 answered"},
                  {1},
                  0}),
    test::CaseName());

// Both broken frames count in the total. The one for 5 comes when no good frame has named that
// address, so no entry is made for it; the one for 1 comes after a good exchange and is counted
// there.
TEST(BusListener, ABrokenFrameCountsAtAnAddressOnlyOnceThatAddressIsKnown) {
  BusListener listener(BusListenerConfig{});
  Listen(listener, OneBurst(Exchange({{BadCrc(WriteRequest(5, 1, 1)), 0},
                                      {kStatus, 0},
                                      {kStatusAnswer, 0},
                                      {BadCrc(WriteRequest(1, 1, 1)), 0}})),
         60'000'000);
  const BusSummary& s = listener.summary();
  EXPECT_EQ(s.crcErrors, 2u);
  ASSERT_EQ(s.slaves.size(), 1u);
  EXPECT_EQ(s.slaves.at(1).crcErrors, 1u);
}

// A recorded exchange with every kind of clean frame the cutter knows.
// `tricky`: with an answer whose first bytes pass as a request.
Wire CleanExchange(bool tricky = true, uint32_t charUs = kChar) {
  Wire w;
  // This has to be set before the first Put, which stamps each byte with it.
  w.charUs = charUs;
  // Answers follow after 2000 µs and requests after 3000. Both are below the 3647 µs silence at
  // 9600 baud, so the listener cannot rely on silences to separate the frames and must know their
  // lengths.
  w.Put(kStatus, 0).Put(kStatusAnswer, 2000);
  w.Put(kWrite, 3000).Put(kWrite, 2000);
  w.Put(ReadRequest(2, 82, 24), 3000).Put(Exception(2, 3, 2), 2000);
  // A broadcast, so no answer follows. It makes the number of frames odd: seven exchanges of two
  // and this one, 15 in all.
  w.Put(WriteRequest(0, 1, 60), 3000);
  w.Put(kWriteMultiple, 3000).Put(kWriteMultipleAnswer, 2000);
  // Both variants answer four registers with 13 bytes, so the stream has the same length and the
  // same frame ends either way.
  if (tricky) w.Put(ReadRequest(1, 16, 4), 3000).Put(AnswerThatHoldsARequest(), 2000);
  else w.Put(ReadRequest(1, 16, 4), 3000).Put(ReadAnswer(1, {1, 2, 3, 4}), 2000);
  w.Put(kReadCoils, 3000).Put(kReadCoilsAnswer, 2000);
  w.Put(WriteRequest(1, 0, 9012), 3000).Put(WriteRequest(1, 0, 9012), 2000);
  return w;
}

TEST(BusListenerProperty, ACleanStreamGivesTheSameFramesHoweverTheReadsCutIt) {
  const Wire w = CleanExchange();
  const auto reference = Contents(Listen(ByteByByte(w)));
  // One record for each frame. Fewer would mean two frames were joined or one lost.
  ASSERT_EQ(reference.size(), 15u);
  // The reference comes from the listener itself, so it is checked first; otherwise every way of
  // cutting could agree on the same wrong result.
  for (const std::string& c : reference) {
    EXPECT_EQ(c.find("noise"), std::string::npos) << c;
    EXPECT_EQ(c.find("broken"), std::string::npos) << c;
    EXPECT_EQ(c.find("bad CRC"), std::string::npos) << c;
    EXPECT_EQ(c.find("timeout"), std::string::npos) << c;
  }
  // A read at every silence, one more at every point in between, with
  // and without an adapter's pause.
  for (size_t cut = 1; cut < w.bytes.size(); ++cut) {
    std::vector<size_t> cuts = FrameEnds(w);
    cuts.push_back(cut);
    // CutAt skips cuts that go backwards, so the added one has to be sorted into place. If it
    // falls on a frame end the duplicate does no harm.
    std::sort(cuts.begin(), cuts.end());
    EXPECT_EQ(Contents(Listen(CutAt(w, cuts))), reference) << "cut after " << cut;
    EXPECT_EQ(Contents(Listen(CutAt(w, cuts, 16000))), reference) << "cut after " << cut << ", 16 ms late";
  }
  // Reads of every size, all at once.
  for (size_t size = 1; size <= w.bytes.size(); ++size) {
    EXPECT_EQ(Contents(Listen(Chunks(w, size))), reference) << "reads of " << size;
  }
  // Bursts every 1 to 40 ms, as adapters hand them over.
  for (uint64_t period = 1000; period <= 40000; period += 1000) {
    EXPECT_EQ(Contents(Listen(Bursts(w, period))), reference) << "bursts every " << period << " us";
  }
  // Random cuts, some reads late; a read never holds bytes across a
  // silence of the line longer than the adapter's pause.
  std::mt19937 random(340);
  for (int round = 0; round < 300; ++round) {
    std::vector<size_t> cuts = FrameEnds(w);
    for (size_t i = 1; i < w.bytes.size(); ++i) {
      if (random() % 6 == 0) cuts.push_back(i);
    }
    std::sort(cuts.begin(), cuts.end());
    // One delay, from 0 to 19999 µs, is drawn for the round and applied to all its reads.
    EXPECT_EQ(Contents(Listen(CutAt(w, cuts, random() % 20000))), reference) << "round " << round;
  }
}

TEST(BusListenerProperty, NoiseAnywhereNeverCostsAGoodFrame) {
  const Wire clean = CleanExchange();
  const auto reference = Contents(Listen(ByteByByte(clean)));
  std::vector<size_t> starts = FrameEnds(clean);
  // FrameEnds leaves out the first frame, so its start is added. That gives one place for noise
  // before each of the 15 frames.
  starts.insert(starts.begin(), 0);
  ASSERT_EQ(starts.size(), 15u);
  const std::vector<Bytes> noises = {
      {0xFF},
      {0x01},
      {0x00, 0x00, 0x00},
      {0x01, 0x03},
      {0x01, 0x03, 0x24},              // an answer's start that claims 41 bytes
      {0x02, 0x10, 0x00, 0x00, 0x00},  // a write-multiple's start
      BadCrc(WriteRequest(5, 5, 5)),   // a whole frame of another address, broken
      {0x81, 0x83, 0x90, 0x02},        // exception-like bytes
  };
  for (const Bytes& noise : noises) {
    for (size_t at : starts) {
      Bytes stream(clean.bytes.begin(), clean.bytes.begin() + static_cast<std::ptrdiff_t>(at));
      stream.insert(stream.end(), noise.begin(), noise.end());
      stream.insert(stream.end(), clean.bytes.begin() + static_cast<std::ptrdiff_t>(at), clean.bytes.end());
      // Each stream is delivered in two ways: as one read, and in bursts every 16 ms. The second
      // puts the stream on a new wire without gaps, so noise and frames run together with no
      // silence to help.
      for (const auto& reads : {std::vector<Read>{{1'000'000, stream}}, [&] {
             Wire w;
             w.Put(stream);
             return Bursts(w, 16000);
           }()}) {
        const auto records = Listen(reads);
        std::vector<std::string> good;
        size_t junk = 0;
        for (const BusRecord& r : records) {
          // Noise may come out in several pieces, or as a broken frame if it has the shape of one,
          // so only the number of its bytes is added up. An answer with a bad CRC is not let
          // through here: it lands in `good` and fails the comparison.
          if (r.kind == BusRecord::Kind::Noise || r.kind == BusRecord::Kind::Broken) {
            junk += r.bytes.size();
          } else {
            good.push_back(Contents({r}).front());
          }
        }
        EXPECT_EQ(good, reference) << "noise " << Hex(noise) << " before byte " << at;
        // An exact match is needed: more would mean bytes of a good frame were thrown away, fewer
        // that noise was lost or taken into a frame.
        EXPECT_EQ(junk, noise.size()) << "noise " << Hex(noise) << " before byte " << at;
      }
    }
  }
}

TEST(BusListenerProperty, ABrokenFrameInABurstIsOneCrcErrorWhereverItIs) {
  // Without the answer whose first bytes are a request: broken, it would
  // rightly read as that request.
  const Wire clean = CleanExchange(false);
  std::vector<size_t> starts = FrameEnds(clean);
  starts.insert(starts.begin(), 0);
  // With the end of the stream added, `starts[f + 1]` is the end of frame `f` for the last frame
  // as well.
  starts.push_back(clean.bytes.size());
  for (size_t f = 0; f + 1 < starts.size(); ++f) {
    Bytes stream = clean.bytes;
    // Only the CRC's high byte is changed, so the frame keeps its address, function and length and
    // can still be recognised as one broken frame.
    stream[starts[f + 1] - 1] ^= 0x5A;  // the frame's last CRC byte
    const auto records = Listen({{1'000'000, stream}});
    size_t broken = 0, noise = 0, good = 0;
    for (const BusRecord& r : records) {
      if (r.kind == BusRecord::Kind::Noise) ++noise;
      else if (r.kind == BusRecord::Kind::Broken || r.outcome == LinkOutcome::BadCrc) ++broken;
      else if (r.kind != BusRecord::Kind::Timeout) ++good;
    }
    EXPECT_EQ(broken, 1u) << "frame " << f;
    EXPECT_EQ(noise, 0u) << "frame " << f;
    EXPECT_EQ(good, 14u) << "frame " << f;
  }
}

TEST(BusListenerProperty, EveryByteComesOutOnceAndInOrder) {
  // Frames, broken frames and random bytes mixed, cut and timed at random:
  // whatever the records say, together they are the stream.
  std::mt19937 random(4711);
  const std::vector<Bytes> frames = {kStatus, kStatusAnswer, kWrite, Exception(1, 3, 2), kWriteMultiple,
                                     kWriteMultipleAnswer, kReadCoils, kReadCoilsAnswer, WithCrc({1, 65, 9})};
  for (int round = 0; round < 200; ++round) {
    Wire w;
    for (int i = 0; i < 40; ++i) {
      Bytes piece;
      // Half of the pieces are good frames, a quarter broken frames, and a quarter random runs of
      // 1 to 12 bytes.
      switch (random() % 4) {
        case 0: piece = BadCrc(frames[random() % frames.size()]); break;
        case 1:
          for (size_t n = 1 + random() % 12; n > 0; --n) piece.push_back(static_cast<uint8_t>(random()));
          break;
        default: piece = frames[random() % frames.size()]; break;
      }
      // About one piece in three follows a pause of up to 80 ms; the others join the previous
      // piece directly.
      w.Put(piece, random() % 3 == 0 ? random() % 80000 : 0);
    }
    std::vector<size_t> cuts;
    for (size_t i = 1; i < w.bytes.size(); ++i) {
      if (random() % 5 == 0) cuts.push_back(i);
    }
    Bytes out;
    for (const BusRecord& r : Listen(CutAt(w, cuts, random() % 30000))) {
      // A time-out stands for something that did not arrive, so it adds no bytes. Every other kind
      // must, and Listen finishes the listener so that bytes still held at the end come out too.
      if (r.kind != BusRecord::Kind::Timeout) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    // Comparing as hex makes a failure readable. The first bad round ends the test.
    ASSERT_EQ(Hex(out), Hex(w.bytes)) << "round " << round;
  }
}

// A good frame from the awaited address, judged against its request: the
// module's functions by the one acceptance rule, the others by their own.
TEST(JudgeAnswer, AnAnswerMustFitItsRequest) {
  const Bytes read = ReadRequest(1, 31, 2);
  const Bytes write = WriteRequest(1, 29, 2);
  uint8_t code = 0;
  EXPECT_EQ(JudgeAnswer(read, WithCrc({1, 3, 4, 0, 1, 0, 2}), &code), LinkOutcome::Answered);
  // Two registers were asked for, so the byte count must be 4. Judged directly this is a
  // rejection, whereas the listener gives such a frame as unpaired and goes on waiting.
  EXPECT_EQ(JudgeAnswer(read, WithCrc({1, 3, 2, 0, 1}), &code), LinkOutcome::Rejected) << "one register short";
  EXPECT_EQ(JudgeAnswer(write, write, &code), LinkOutcome::Answered);
  EXPECT_EQ(JudgeAnswer(write, WriteRequest(1, 29, 4), &code), LinkOutcome::Rejected) << "not the echo";
  // 0x86 is function 6 with the top bit set, so it fits the write. The exception code 3 is handed
  // back through `code`.
  EXPECT_EQ(JudgeAnswer(write, WithCrc({1, 0x86, 3}), &code), LinkOutcome::Exception);
  EXPECT_EQ(code, 3);
  const Bytes input = WithCrc({1, 4, 0, 0, 0, 1});
  EXPECT_EQ(JudgeAnswer(input, WithCrc({1, 4, 2, 0, 9}), &code), LinkOutcome::Answered);
  // One register needs two data bytes and this answer brings four. The frame is whole and its CRC
  // is right, so only the comparison with the request can turn it down.
  EXPECT_EQ(JudgeAnswer(input, WithCrc({1, 4, 4, 0, 9, 0, 9}), &code), LinkOutcome::Rejected);
}

}  // namespace
}  // namespace vx340
