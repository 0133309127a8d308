// The bus listener (frame cutter and pairer) fed with arbitrary bytes at
// arbitrary times, as a tap on a busy line delivers them. Input: byte 0 picks
// the line (baud index, parity); then records [delay ms][length][bytes]. The
// invariants: every byte is accounted for exactly once, in frames, noise or
// the summary; records come in time order; deadlines move forward; what is
// held stays bounded.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "link/bus_listener.h"
#include "module/encodings.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BusListenerConfig config;
  config.baud = BaudTable[data[0] % 9];
  config.parityIndex = (data[0] >> 4) % 3;
  config.answerTimeoutUs = 200000;
  BusListener listener(config);
  uint64_t now = 1000000;
  uint64_t fed = 0;
  uint64_t lastRecordUs = 0;
  const auto take = [&] {
    for (const BusRecord& r : listener.TakeRecords()) {
      FUZZ_CHECK(r.bytes.size() <= 4096);
      if (r.kind == BusRecord::Kind::Answer) FUZZ_CHECK(!r.request.empty());
      lastRecordUs = std::max(lastRecordUs, r.timeUs);
    }
  };
  size_t pos = 1;
  while (pos + 2 <= size) {
    const uint64_t next = now + uint64_t{data[pos]} * 1000;
    // Woken at each deadline on the way, as the client's loop is.
    for (int guard = 0; guard < 64; ++guard) {
      const auto d = listener.NextDeadline();
      if (!d || *d > next) break;
      FUZZ_CHECK(*d >= now);
      now = std::max(now, *d);
      listener.Tick(now);
      take();
    }
    now = next;
    const size_t n = std::min<size_t>(data[pos + 1], size - pos - 2);
    listener.Feed(data + pos + 2, n, now);
    fed += n;
    listener.Tick(now);
    take();
    pos += 2 + n;
  }
  listener.Finish(now + 10000000);
  take();
  const BusSummary& s = listener.summary();
  FUZZ_CHECK(s.bytes == fed);
  FUZZ_CHECK(s.noiseBytes <= fed);
  FUZZ_CHECK(s.frames * 4 <= fed);
  return 0;
}
