// The line service's configuration file (vx340d --config, --check) fed with
// arbitrary text: a configuration only when no fault was found, otherwise
// one line per fault naming the file; what it takes is in range.
#include <string>

#include "fuzz/fuzz_support.h"
#include "service/config.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const service::ConfigResult r = service::ParseConfig(text, "f.toml");
  FUZZ_CHECK(r.ok() == r.errors.empty());
  for (const std::string& e : r.errors) {
    FUZZ_CHECK(e.rfind("f.toml", 0) == 0);
    FUZZ_CHECK(e.find('\n') == std::string::npos);
  }
  if (!r.ok()) return 0;
  const service::ServiceConfig& c = *r.config;
  FUZZ_CHECK(!c.lines.empty());
  for (const service::LineConfig& line : c.lines) {
    FUZZ_CHECK(service::IsTopicWord(line.name));
    FUZZ_CHECK(line.parityIndex >= 0 && line.parityIndex <= 2);
    FUZZ_CHECK(line.baud > 0);
    FUZZ_CHECK(line.periodMs >= 0 && line.timeoutMs >= 0 && line.turnaroundMs >= 0 && line.netTimeoutMs >= 0);
    FUZZ_CHECK(line.echo == "auto" || line.echo == "on" || line.echo == "off");
    for (unsigned a : line.modules) FUZZ_CHECK(a >= 1 && a <= 247);
  }
  FUZZ_CHECK(c.mqtt.keepaliveS >= 0);
  FUZZ_CHECK(c.mqtt.protocol == 4 || c.mqtt.protocol == 5);
  return 0;
}
