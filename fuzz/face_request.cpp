// The Modbus TCP face's request handling fed a client's byte stream, cut as
// the face cuts it. Byte 0 sets the line: bit k (k < 4) puts unit k + 1 on
// it, bit 4 makes unit 2 offline, bit 5 gives unit 1 a fresh status, bit 6
// turns the cache off, bit 7 allows no writes. Every request gets one
// answer or goes to the line; every answer is a well-formed ADU carrying the
// request's transaction and unit ids; garbage ends the stream.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "service/face.h"

using namespace vx340;
using namespace vx340::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t line = data[0];
  FacePolicy policy;
  policy.cache = (line & 0x40) == 0;
  if (line & 0x80) policy.writes.clear();
  const ModuleLookup lookup = [line](unsigned unit) -> std::optional<ModuleView> {
    if (unit < 1 || unit > 4 || (line & (1u << (unit - 1))) == 0) return std::nullopt;
    ModuleView v;
    v.offline = unit == 2 && (line & 0x10) != 0;
    v.haveStatus = unit == 1 && (line & 0x20) != 0;
    v.ageMs = 10;
    for (size_t i = 0; i < v.status.size(); ++i) v.status[i] = static_cast<uint16_t>(i * 257);
    return v;
  };
  size_t at = 1;
  while (at < size) {
    const ParsedAdu p = ParseAdu(data + at, size - at);
    if (p.status != ParsedAdu::Status::Request) break;
    FUZZ_CHECK(p.used >= 8 && p.used <= kMaxAduBytes && p.used <= size - at);
    FUZZ_CHECK(p.request.data.size() == p.used - 8);
    at += p.used;
    const FaceDecision d = Decide(p.request, policy, lookup);
    if (d.kind == FaceDecision::Kind::Answer) {
      const std::vector<uint8_t>& a = d.answer;
      FUZZ_CHECK(a.size() >= 9 && a.size() <= kMaxAduBytes);
      FUZZ_CHECK((a[0] << 8 | a[1]) == p.request.transaction);
      FUZZ_CHECK(a[2] == 0 && a[3] == 0);
      FUZZ_CHECK(static_cast<size_t>(a[4] << 8 | a[5]) == a.size() - 6);
      FUZZ_CHECK(a[6] == p.request.unit);
      FUZZ_CHECK((a[7] & 0x7F) == (p.request.function & 0x7F));
      if (a[7] & 0x80) {
        FUZZ_CHECK(a.size() == 9);
      } else {
        // Only a read of the fresh status block of unit 1 is answered at once.
        FUZZ_CHECK(d.fromCache && p.request.unit == 1 && a[7] == 3 && a.size() == 9u + a[8]);
      }
    } else {
      // To the line: only a module on it, within the register space, and a
      // write only to an allowed register.
      FUZZ_CHECK(lookup(p.request.unit).has_value() && !lookup(p.request.unit)->offline);
      FUZZ_CHECK(d.count >= 1 && d.count <= 125 && d.start + d.count <= 0x10000);
      if (d.kind == FaceDecision::Kind::Write) {
        FUZZ_CHECK(p.request.function == 6);
        FUZZ_CHECK(std::find(policy.writes.begin(), policy.writes.end(), d.start) != policy.writes.end());
      } else {
        FUZZ_CHECK(p.request.function == 3);
      }
    }
  }
  return 0;
}
