// What vx340d reads from the broker and from its spool: relay command topics
// and payloads, and a sample's JSON. Byte 0 picks the input's part (1: a
// topic under a prefix taken from the input, 2: a payload, else a sample's
// JSON). A topic it takes is the one it would subscribe to for that line,
// address and relay; a sample it reads writes back to JSON that reads the
// same.
#include <string>

#include "fuzz/fuzz_support.h"
#include "service/topics.h"

using namespace vx340;
using namespace vx340::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      Topics topics;
      std::string topic = text;
      if (data[0] % 4 == 1) {
        // "prefix\ntopic"
        const size_t cut = text.find('\n');
        if (cut == std::string::npos) return 0;
        topics.prefix = text.substr(0, cut);
        topic = text.substr(cut + 1);
      }
      std::string line = "unchanged";
      unsigned address = 0;
      int relay = 0;
      if (!ParseRelaySetTopic(topics, topic, line, address, relay)) {
        FUZZ_CHECK(line == "unchanged" && address == 0 && relay == 0);
        return 0;
      }
      FUZZ_CHECK(address >= 1 && address <= 247);
      FUZZ_CHECK(relay >= 1 && relay <= 4);
      FUZZ_CHECK(line.find('/') == std::string::npos);
      // Leading zeros ("007") read as the number; otherwise the same topic.
      const std::string again = topics.RelaySet(line, address, relay);
      std::string line2;
      unsigned address2 = 0;
      int relay2 = 0;
      FUZZ_CHECK(ParseRelaySetTopic(topics, again, line2, address2, relay2));
      FUZZ_CHECK(line2 == line && address2 == address && relay2 == relay);
      if (topic.find("/0") == std::string::npos) FUZZ_CHECK(again == topic);
      return 0;
    }
    case 2: {
      const RelayCommand c = ParseRelayCommand(text);
      if (c != RelayCommand::None) FUZZ_CHECK(text.size() <= 5);
      return 0;
    }
    default: {
      PublishedSample s;
      if (!ParseSampleJson(text, s)) return 0;
      const std::string json = SampleJson(s);
      FUZZ_CHECK(fuzz::IsValidUtf8(json));
      PublishedSample again;
      FUZZ_CHECK(ParseSampleJson(json, again));
      FUZZ_CHECK(again.line == s.line && again.address == s.address && again.seq == s.seq &&
                 again.sample.wallMs == s.sample.wallMs && again.sample.outcome == s.sample.outcome &&
                 again.health == s.health && again.sample.status.has_value() == s.sample.status.has_value());
      if (s.sample.status) {
        FUZZ_CHECK(again.sample.status->channels == s.sample.status->channels);
        FUZZ_CHECK(again.sample.status->counter == s.sample.status->counter);
        FUZZ_CHECK(again.sample.status->relayBits == s.sample.status->relayBits);
      }
      return 0;
    }
  }
}
