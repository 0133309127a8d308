// The line check's analysers (vx340ctl doctor) fed with arbitrary byte
// arrivals. Input: byte 0 picks the line (rate, parity) and whether it is a
// network line; byte 1 the address; then records [gap][flags][length]
// [bytes]: a read's bytes `gap` x 100 µs after the last (flags bit 0: a new
// exchange begins, its request written first; bit 1: it belongs to the other
// settings). What it says of each exchange stays within what came; every
// finding has an id, a text and advice in valid UTF-8.
#include <string>

#include "commission/doctor.h"
#include "fuzz/fuzz_support.h"

using namespace vx340;
using namespace vx340::commission;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  DoctorInput input;
  input.home.baud = kBauds[data[0] & 7];
  input.home.parityIndex = (data[0] >> 3) % 3;
  input.network = (data[0] & 0x20) != 0;
  if (data[0] & 0x40) {
    input.latencyTimerMs = data[1] & 0x1F;
    input.device = "/dev/ttyUSB0";
  }
  input.address = data[1] % 247 + 1;
  const std::vector<LineSetting> others = OtherSettings(input.home);
  uint64_t now = 1000;
  size_t pos = 2;
  DoctorExchange* current = nullptr;
  size_t index = 0;
  while (pos + 3 <= size) {
    now += static_cast<uint64_t>(data[pos]) * 100;
    const uint8_t flags = data[pos + 1];
    const size_t n = std::min<size_t>(data[pos + 2], size - pos - 3);
    if (current == nullptr || (flags & 1)) {
      const bool other = (flags & 2) != 0 && !others.empty();
      std::vector<DoctorExchange>& list = other ? input.otherExchanges : input.homeExchanges;
      if (list.size() >= 16) break;
      DoctorExchange e;
      e.line = other ? others[index % others.size()] : input.home;
      e.request = other ? OtherSettingProbe(input.address) : HomeProbe(input.address, index);
      e.writeBeginUs = now;
      e.writeEndUs = now + (flags >> 2);
      now = e.writeEndUs;
      list.push_back(std::move(e));
      current = &list.back();
      input.otherSettingsTried |= other;
      ++index;
    }
    if (n > 0) current->arrivals.push_back(TimedBytes{now, fuzz::Exact(data + pos + 3, n)});
    pos += 3 + n;
  }
  size_t answered = 0;
  for (const auto* list : {&input.homeExchanges, &input.otherExchanges}) {
    for (const DoctorExchange& e : *list) {
      size_t total = 0;
      for (const TimedBytes& t : e.arrivals) total += t.bytes.size();
      const ExchangeAnalysis a = AnalyseExchange(e);
      FUZZ_CHECK(a.answerBytes <= total);
      FUZZ_CHECK(a.noiseBytes <= a.answerBytes);
      FUZZ_CHECK(a.pieces <= e.arrivals.size());
      FUZZ_CHECK(a.largestGapMs >= 0);
      if (a.kind == AnswerKind::None) FUZZ_CHECK(!a.complete());
      if (list == &input.homeExchanges && a.complete()) ++answered;
      for (const uint64_t at : {e.writeEndUs, e.writeEndUs + 10000000}) (void)ExchangeSettled(e, at, ProbeWait{});
    }
  }
  (void)NeedsOtherSettings(input.homeExchanges);
  const DoctorReport report = Diagnose(input);
  FUZZ_CHECK(report.probes == input.homeExchanges.size());
  FUZZ_CHECK(report.answered == answered);
  FUZZ_CHECK(report.answered <= report.probes);
  for (const DoctorFinding& f : report.findings) {
    FUZZ_CHECK(!f.id.empty());
    FUZZ_CHECK(!f.text.empty());
    FUZZ_CHECK(fuzz::IsValidUtf8(f.text));
    FUZZ_CHECK(fuzz::IsValidUtf8(f.advice));
  }
  return 0;
}
