// The transaction state machine fed with arbitrary bytes at arbitrary times,
// and the frame decoders fed with what it took. Input: byte 0 picks the
// policy (bit 0: client, else window) and the read size (bits 1-2: 8, 20,
// 80 or 256) and the line's echo (bits 3-4: off, auto with the request's
// window at 9600 baud, auto with none, on); byte 1 the address; byte 2 the function (odd: write, even:
// read); then records [delay][flags][length][bytes]: bytes arriving `delay`
// ms after the previous record; flags bit 0 loses the line there.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.h"
#include "link/frame.h"
#include "link/transaction.h"
#include "module/frame_text.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const size_t kMax[] = {8, 20, 80, 256};
  const bool client = data[0] & 1;
  const size_t max = kMax[(data[0] >> 1) & 3];
  RequestFrame frame;
  if (data[2] & 1) {
    BuildWriteRequest(frame, data[1], 29, 2);
  } else {
    BuildReadRequest(frame, data[1], 31, 18);
  }
  const std::vector<uint8_t> request(frame.bytes.begin(), frame.bytes.end());
  const TimeoutPolicy policy = client ? ClientPolicy(9600, 0, request[1] == 3 ? 41 : 8) : WindowPolicy(max);
  Transaction t(request, policy, max);
  const uint64_t start = 1000;
  t.Start(start);
  const int echo = (data[0] >> 3) & 3;
  if (echo != 0) {
    t.SetEcho(echo == 3 ? EchoMode::On : EchoMode::Auto, start,
              echo == 1 ? EarliestAnswerUs(request.size(), CharacterTimeUs(9600, 0)) : 0);
  }
  uint64_t now = start;
  size_t pos = 3;
  size_t taken = 0;
  bool lost = false;
  while (pos + 3 <= size && !t.done()) {
    // As a driver does: woken at each deadline on the way to the next bytes.
    const uint64_t next = now + data[pos];
    while (!t.done() && t.NextDeadline() && *t.NextDeadline() <= next) {
      now = *t.NextDeadline();
      t.OnTime(now);
    }
    now = next;
    const uint8_t flags = data[pos + 1];
    const size_t n = std::min<size_t>(data[pos + 2], size - pos - 3);
    t.OnTime(now);
    if (!t.done()) taken += t.OnBytes(data + pos + 3, n, now);
    pos += 3 + n;
    if ((flags & 1) && !t.done()) {
      t.OnLineLost(5, now);
      lost = true;
    }
    // A driver waits until the next deadline: one in the past would spin it.
    if (!t.done()) FUZZ_CHECK(t.NextDeadline() && *t.NextDeadline() > now);
  }
  // The time runs on, deadline by deadline; the total bounds it.
  for (int guard = 0; !t.done() && guard < 1000; ++guard) {
    const auto d = t.NextDeadline();
    FUZZ_CHECK(d.has_value());
    FUZZ_CHECK(*d > now);
    now = *d;
    t.OnTime(now);
  }
  FUZZ_CHECK(t.done());
  const TransactionResult& r = t.result();
  // The echo's own time is added to the wait; it came within it.
  FUZZ_CHECK(r.endMs <= start + 2 * static_cast<uint64_t>(policy.totalMs));
  if (echo == 0) FUZZ_CHECK(r.endMs <= start + static_cast<uint64_t>(policy.totalMs));
  FUZZ_CHECK(r.echoBytes <= request.size());
  FUZZ_CHECK(r.answer.size() + r.echoBytes <= taken);
  FUZZ_CHECK(r.answer.size() <= max);
  FUZZ_CHECK(r.answer.size() <= taken);
  if (!r.answer.empty()) FUZZ_CHECK(r.latencyMs >= 0);
  if (lost) FUZZ_CHECK(r.outcome == LinkOutcome::PortLost);
  if (r.outcome == LinkOutcome::Timeout) FUZZ_CHECK(r.answer.empty());
  if (r.outcome == LinkOutcome::Answered) {
    const bool read = request[1] == kFunctionReadHolding;
    FUZZ_CHECK(read ? AcceptReadAnswer(r.answer.data(), r.answer.size(), request[0])
                    : AcceptWriteAnswer(r.answer.data(), r.answer.size(), request[0]));
  }
  if (!lost && !r.answer.empty()) {
    uint8_t code = 0;
    FUZZ_CHECK(ClassifyAnswer(request.data(), r.answer.data(), r.answer.size(), &code) == r.outcome);
    if (r.outcome == LinkOutcome::Exception) FUZZ_CHECK(code == r.exceptionCode);
  }

  // What the traffic window would show of it.
  FUZZ_CHECK(fuzz::IsValidUtf8(DescribeRequest(data + 3, size - 3)));
  FUZZ_CHECK(fuzz::IsValidUtf8(
      DescribeAnswer(request.data(), r.answer.data(), r.answer.size(), r.outcome, r.exceptionCode)));
  const std::string hex = FrameHex(data + 3, size - 3);
  FUZZ_CHECK(hex.size() == (size - 3 == 0 ? 0 : 3 * (size - 3) - 1));
  return 0;
}
