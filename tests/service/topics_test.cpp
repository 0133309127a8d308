// What the service publishes: sample JSON that reads back, topics that take
// apart, and Home Assistant configs whose topics are the ones published.
#include "service/topics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>
#include <set>

namespace vx340::service {
namespace {

using nlohmann::json;

// The tests check the service's text formats in both directions. A fully filled sample goes
// through SampleJson and back through ParseSampleJson, and refused input is made by spoiling one
// value of that good text at a time. Discovery configs are parsed as JSON and their topics
// compared with those Topics builds, while their command topics go through the parser for relay
// commands. No broker or module takes part.
PublishedSample Answered() {
  PublishedSample s;
  s.line = "bench";
  s.address = 7;
  s.seq = 42;
  s.sample.wallMs = 1798794309123;  // 2027-01-01T09:05:09.123Z
  StatusBlock b;
  b.relayBits = 0b0101;
  for (size_t i = 0; i < b.channels.size(); ++i) b.channels[i] = static_cast<int16_t>(1000 * (i + 1));
  b.channels[8] = -5;
  b.counter = -2;
  s.sample.status = b;
  return s;
}

TEST(ServiceTopics, SampleJsonCarriesEverythingAndReadsBack) {
  // The time text is in local time, so the zone is fixed: 09:05 UTC becomes 17:05 at +08:00. tzset
  // makes the C library take up the change.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const PublishedSample s = Answered();
  const json j = json::parse(SampleJson(s));
  EXPECT_EQ(j["time"], "2027-01-01T17:05:09.123+08:00");
  EXPECT_EQ(j["seq"], 42);
  EXPECT_EQ(j["address"], 7);
  EXPECT_EQ(j["outcome"], "answered");
  EXPECT_EQ(j["health"], "answering");
  EXPECT_EQ(j["channels_ua"][0], 1000);
  EXPECT_EQ(j["channels_ua"][8], -5);
  EXPECT_EQ(j["counter"], -2);
  // Bit 0 is the first relay: 0b0101 has bits 0 and 2 set, so relays 1 and 3 are ON.
  EXPECT_EQ(j["relays"], json::array({"ON", "OFF", "ON", "OFF"}));
  PublishedSample back;
  ASSERT_TRUE(ParseSampleJson(SampleJson(s), back));
  EXPECT_EQ(back.seq, 42u);
  // The milliseconds must survive exactly, whatever zone the text was written in.
  EXPECT_EQ(back.sample.wallMs, s.sample.wallMs);
  ASSERT_TRUE(back.sample.status);
  EXPECT_EQ(back.sample.status->channels, s.sample.status->channels);
  EXPECT_EQ(back.sample.status->relayBits, 0b0101);
  // The zone belongs to the whole process, so it is cleared for the tests that follow.
  unsetenv("TZ");
  tzset();
}

TEST(ServiceTopics, ASampleWithoutAnAnswerHasNoValuesAtAll) {
  PublishedSample s = Answered();
  s.sample.status.reset();
  s.sample.outcome = LinkOutcome::Timeout;
  s.health = Health::Offline;
  const json j = json::parse(SampleJson(s));
  EXPECT_EQ(j["outcome"], "time-out");
  EXPECT_EQ(j["health"], "offline");
  // The keys are absent rather than zero, so a time-out cannot be mistaken for a measured current
  // of 0.
  EXPECT_FALSE(j.contains("channels_ua"));
  EXPECT_FALSE(j.contains("counter"));
  PublishedSample back;
  ASSERT_TRUE(ParseSampleJson(SampleJson(s), back));
  EXPECT_FALSE(back.sample.status);
  EXPECT_FALSE(ParseSampleJson("{\"seq\": 1}", back));
  EXPECT_FALSE(ParseSampleJson("not json", back));
}

TEST(ServiceTopics, ASampleWithNumbersOutOfTheirRangeIsRefused) {
  // The spool's text is read back; a number that does not fit its field is
  // no sample (converting it would be undefined), whatever edited the file.
  const json good = json::parse(SampleJson(Answered()));
  struct Case {
    const char* key;
    json value;
  };
  // Each value misses its field by type or by range. 2.0 is refused although it is whole, because
  // JSON holds it as a floating-point number; 18446744073709551615 fits only an unsigned 64-bit
  // integer; 32768 is one above the 16-bit signed maximum, and 65536 one above the unsigned one.
  for (const Case& c : {Case{"time_ms", 1.5}, Case{"time_ms", 18446744073709551615ull}, Case{"seq", -1},
                        Case{"seq", 2.0}, Case{"address", -1}, Case{"address", 1e10}, Case{"counter", 32768},
                        Case{"relay_bits", 65536}, Case{"relay_bits", -1}}) {
    // A fresh copy for each case leaves exactly one wrong value, so a refusal can only come from
    // that key.
    json j = good;
    j[c.key] = c.value;
    PublishedSample back;
    EXPECT_FALSE(ParseSampleJson(j.dump(), back)) << c.key << " = " << c.value.dump();
  }
  // One bad channel among good ones is enough to refuse the whole sample; the text "5" is not
  // taken as a number.
  for (const json& channel : {json(1e300), json(-32769), json(40000), json("5")}) {
    json j = good;
    j["channels_ua"][3] = channel;
    PublishedSample back;
    EXPECT_FALSE(ParseSampleJson(j.dump(), back)) << channel.dump();
  }
  // The ends of the range read back, and so do times before 1970.
  json j = good;
  j["time_ms"] = std::numeric_limits<int64_t>::min();
  j["counter"] = -32768;
  PublishedSample back;
  ASSERT_TRUE(ParseSampleJson(j.dump(), back));
  EXPECT_EQ(back.sample.wallMs, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back.sample.status->counter, -32768);
  EXPECT_FALSE(IsoTime(back.sample.wallMs).empty());
  // One millisecond before 1970 is 23:59:59.999 UTC of the day before, so the fraction must not
  // come out negative. Date and time fill 19 characters, which puts the fraction at index 19.
  EXPECT_EQ(IsoTime(-1).substr(19, 4), ".999");
}

TEST(ServiceTopics, DiscoveryGivesFifteenEntitiesOnTopicsThatExist) {
  const Topics topics;
  const std::vector<DiscoveryMessage> configs = DiscoveryConfigs(topics, {"bench", 7, 340});
  ASSERT_EQ(configs.size(), 15u);
  // Fifteen entities share these seven topics, so several read their value from the same message.
  const std::set<std::string> published = {topics.State("bench", 7), topics.Availability("bench", 7),
                                           topics.LineStatus("bench"), topics.RelayState("bench", 7, 1),
                                           topics.RelayState("bench", 7, 2), topics.RelayState("bench", 7, 3),
                                           topics.RelayState("bench", 7, 4)};
  std::set<std::string> ids;
  int currents = 0, switches = 0;
  for (const DiscoveryMessage& m : configs) {
    SCOPED_TRACE(m.topic);
    EXPECT_EQ(m.topic.rfind("homeassistant/", 0), 0u);
    EXPECT_TRUE(m.topic.ends_with("/config"));
    const json c = json::parse(m.payload);
    // operator[] on a const json is undefined for an absent key, so the key's presence is asserted
    // first.
    ASSERT_TRUE(c.contains("unique_id"));
    // insert reports false in second when the id is already in the set. Home Assistant needs
    // unique ids to tell entities apart.
    EXPECT_TRUE(ids.insert(c["unique_id"].get<std::string>()).second) << "unique_id twice";
    EXPECT_EQ(c["device"]["identifiers"][0], "vx340_bench_7");
    EXPECT_NE(c["device"]["model"].get<std::string>().find("340"), std::string::npos);
    EXPECT_TRUE(published.count(c["state_topic"].get<std::string>())) << c["state_topic"];
    // value() gives the empty default where an entity has no device_class, so those entities pass
    // by without an exception.
    if (c.value("device_class", "") == "current") {
      ++currents;
      EXPECT_EQ(c["unit_of_measurement"], "mA");
      EXPECT_EQ(c["state_class"], "measurement");
    }
    if (c.contains("command_topic")) {
      ++switches;
      std::string line;
      unsigned address = 0;
      int relay = 0;
      // The topic a switch is told to write to must be one the service itself can take apart, with
      // the same address.
      EXPECT_TRUE(ParseRelaySetTopic(topics, c["command_topic"], line, address, relay));
      EXPECT_EQ(address, 7u);
    }
  }
  EXPECT_EQ(currents, 9);
  EXPECT_EQ(switches, 4);
}

TEST(ServiceTopics, RelayCommandsAndTheirTopics) {
  const Topics topics;
  std::string line;
  unsigned address = 0;
  int relay = 0;
  ASSERT_TRUE(ParseRelaySetTopic(topics, "vx340/bench/12/relay/3/set", line, address, relay));
  EXPECT_EQ(line, "bench");
  EXPECT_EQ(address, 12u);
  EXPECT_EQ(relay, 3);
  // Each topic breaks one part: addresses 0 and 248 lie just outside 1 to 247, relay 5 is past the
  // fourth, and the rest have a wrong word, a foreign prefix, an extra level or an address that is
  // not a number.
  for (const char* bad : {"vx340/bench/0/relay/3/set", "vx340/bench/248/relay/1/set", "vx340/bench/1/relay/5/set",
                          "vx340/bench/1/relay/1/get", "vx340/bench/1/register/16/set", "other/bench/1/relay/1/set",
                          "vx340/bench/1/relay/1/set/x", "vx340/bench/x1/relay/1/set"}) {
    EXPECT_FALSE(ParseRelaySetTopic(topics, bad, line, address, relay)) << bad;
  }
  EXPECT_EQ(ParseRelayCommand("ON"), RelayCommand::On);
  EXPECT_EQ(ParseRelayCommand("off"), RelayCommand::Off);
  // Unknown or empty text gives None and not Off, so a garbled message is kept apart from a real
  // command to switch off.
  EXPECT_EQ(ParseRelayCommand("toggle"), RelayCommand::None);
  EXPECT_EQ(ParseRelayCommand(""), RelayCommand::None);
}

}  // namespace
}  // namespace vx340::service
