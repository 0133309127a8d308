// The client's answer handling: whatever frames arrive, a request ends with
// exactly one outcome, counts at most one answer, and an Ok result carries
// only register values that accepted answer bytes really held. Input: byte 0
// picks the request (bit 0: write), byte 1 its count or value, then frames
// as [length][bytes] that successive reads return.
#include "cli/client.h"
#include "fuzz/scripted_line.h"
#include "fuzz/fuzz_support.h"
#include "link/port.h"

using namespace vx340;

using fuzz::ScriptedLine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool write = data[0] & 1;
  const unsigned count = 1 + data[1] % 125;
  ScriptedLine line;
  std::vector<std::vector<uint8_t>> fed;
  for (size_t pos = 2; pos < size;) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    fed.emplace_back(data + pos + 1, data + pos + 1 + n);
    pos += 1 + n;
  }
  for (const auto& f : fed) line.frames.push_back(f);

  PortState port;
  port.line = &line;
  FUZZ_CHECK(OpenPort(port, 0, 9600, 0).ok);
  auto now = cli::Clock::time_point{};
  cli::ModbusClient client(port, 1, 0, [&now] { return now; });
  const cli::Answer a = write ? client.Write(17, data[1]) : client.Read(0, count);
  const TrafficCounters& c = client.counters();
  FUZZ_CHECK(c.sent == 1 && line.written.size() == 1);
  FUZZ_CHECK(c.received <= 1 && c.timeouts <= 1);
  if (a.outcome == cli::Outcome::NoAnswer) FUZZ_CHECK(c.timeouts == 1 && c.received == 0);
  if (a.outcome != cli::Outcome::Ok) return 0;

  // An Ok answer is a run of consecutive frames (the client joins an answer
  // that paused midway), accepted by the rule, and its values.
  bool found = false;
  for (size_t i = 0; i < fed.size() && !found; ++i) {
    std::vector<uint8_t> joined;
    for (size_t j = i; j < fed.size() && !found && joined.size() < 256; ++j) {
      joined.insert(joined.end(), fed[j].begin(), fed[j].end());
      const std::vector<uint8_t> exact(joined.begin(), joined.begin() + static_cast<long>(std::min<size_t>(joined.size(), 256)));
      if (write) {
        found = exact.size() >= 8 && std::equal(exact.begin(), exact.begin() + 8, line.written[0].begin());
        continue;
      }
      if (!AcceptReadAnswer(exact.data(), exact.size(), 1) || exact[2] != 2 * count) continue;
      bool same = a.registers.size() == count;
      for (size_t k = 0; same && k < count; ++k) same = a.registers[k] == ReadAnswerRegister(exact.data(), k);
      found = same;
    }
  }
  FUZZ_CHECK(found);
  return 0;
}
