/*
 * Turns the service's data into MQTT topics and payloads and reads some of them back. Topics
 * builds the names, SampleJson and ParseSampleJson write and read a sample, DiscoveryConfigs
 * describes a module to Home Assistant, and the two relay parsers take in commands. These pieces
 * depend on each other's text: the discovery templates read keys that SampleJson writes, and
 * ParseRelaySetTopic splits what RelaySet joins, so a change to one needs the same change in the
 * other. The functions keep no state between calls.
 */
#include "service/topics.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

#include "link/transaction.h"

namespace vx340::service {
namespace {

using nlohmann::json;

// tolower is undefined for negative values, which a plain char can hold; hence the cast through
// unsigned char.
std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// The inverse of OutcomeName, found by trying each value listed. An outcome missing from the list
// can be written but not parsed back.
bool OutcomeFromName(const std::string& name, LinkOutcome& outcome) {
  for (LinkOutcome o : {LinkOutcome::Answered, LinkOutcome::Timeout, LinkOutcome::BadCrc, LinkOutcome::Exception,
                        LinkOutcome::OtherAddress, LinkOutcome::Rejected, LinkOutcome::PortLost,
                        LinkOutcome::Cancelled}) {
    if (name == OutcomeName(o)) {
      outcome = o;
      return true;
    }
  }
  return false;
}

// A whole number in [min, max]: a float, or one out of the type's range,
// is refused (converting it would be undefined).
bool WholeIn(const json& v, int64_t min, int64_t max, int64_t& out) {
  // The parser stores non-negative whole numbers as unsigned and negative ones as signed, so both
  // kinds are handled. `max` must not be negative, as it is compared unsigned.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return false;
    out = static_cast<int64_t>(u);
    return out >= min;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return out >= min && out <= max;
}

// Refuses what T cannot hold: for int16_t 40000 fails and -5 passes. The limits of T must
// themselves fit int64_t, which rules out uint64_t. `out` is untouched on failure.
template <typename T>
bool Whole(const json& v, T& out) {
  int64_t w = 0;
  if (!WholeIn(v, static_cast<int64_t>(std::numeric_limits<T>::min()), static_cast<int64_t>(std::numeric_limits<T>::max()),
               w)) {
    return false;
  }
  out = static_cast<T>(w);
  return true;
}

}  // namespace

std::string Topics::LineStatus(const std::string& line) const { return prefix + "/" + line + "/status"; }
std::string Topics::Base(const std::string& line, unsigned address) const {
  return prefix + "/" + line + "/" + std::to_string(address);
}
std::string Topics::State(const std::string& line, unsigned address) const { return Base(line, address) + "/state"; }
std::string Topics::Samples(const std::string& line, unsigned address) const {
  return Base(line, address) + "/samples";
}
std::string Topics::Availability(const std::string& line, unsigned address) const {
  return Base(line, address) + "/availability";
}
// For line "a", address 5 and relay 2 this is a/5/relay/2/set after the prefix, the five parts
// ParseRelaySetTopic expects.
std::string Topics::RelaySet(const std::string& line, unsigned address, int relay) const {
  return Base(line, address) + "/relay/" + std::to_string(relay) + "/set";
}
std::string Topics::RelayState(const std::string& line, unsigned address, int relay) const {
  return Base(line, address) + "/relay/" + std::to_string(relay) + "/state";
}

const char* HealthWord(Health health) {
  switch (health) {
    case Health::Answering: return "answering";
    case Health::Degraded: return "degraded";
    case Health::Offline: return "offline";
  }
  // Reached only by a value outside the enum.
  return "offline";
}

// Local time with milliseconds and the UTC offset in force at that moment.
std::string IsoTime(int64_t wallMs) {
  // Floor division, without overflow at the ends of the range.
  int64_t whole = wallMs / 1000;
  int ms = static_cast<int>(wallMs % 1000);
  // Division truncates toward zero, so times before 1970 need a correction: -1500 gives -1 and
  // -500, which become second -2 and 500 ms.
  if (ms < 0) {
    ms += 1000;
    --whole;
  }
  const time_t seconds = static_cast<time_t>(whole);
  tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // The sign is printed separately, so hours and minutes are taken from the absolute value: -12600
  // seconds give 210 minutes and "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, ms, offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

std::string SampleJson(const PublishedSample& s) {
  json j;
  j["time"] = IsoTime(s.sample.wallMs);
  j["time_ms"] = s.sample.wallMs;
  j["seq"] = s.seq;
  j["line"] = s.line;
  j["address"] = s.address;
  j["outcome"] = OutcomeName(s.sample.outcome);
  j["health"] = HealthWord(s.health);
  // Without a status block these keys are left out altogether; ParseSampleJson tells the two cases
  // apart by channels_ua.
  if (s.sample.status) {
    const StatusBlock& b = *s.sample.status;
    json channels = json::array();
    for (int16_t v : b.channels) channels.push_back(v);
    j["channels_ua"] = channels;
    j["counter"] = b.counter;
    json relays = json::array();
    for (int k = 1; k <= 4; ++k) relays.push_back(b.relay(k) ? "ON" : "OFF");
    j["relays"] = relays;
    j["relay_bits"] = b.relayBits;
  }
  return j.dump();
}

// Bad JSON comes back as a discarded value, which is no object; a missing key or wrong type throws
// and is caught below. `out` is assigned only at the end, so a failure leaves it as it was.
bool ParseSampleJson(const std::string& text, PublishedSample& out) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  try {
    PublishedSample s;
    if (!Whole(j.at("time_ms"), s.sample.wallMs)) return false;
    // Read directly, because the range of a uint64_t does not fit the int64_t limits that Whole
    // works with.
    const json& seq = j.at("seq");
    if (!seq.is_number_unsigned()) return false;
    s.seq = seq.get<uint64_t>();
    s.line = j.at("line").get<std::string>();
    if (!Whole(j.at("address"), s.address)) return false;
    if (!OutcomeFromName(j.at("outcome").get<std::string>(), s.sample.outcome)) return false;
    const std::string health = j.at("health").get<std::string>();
    // An unknown word becomes Offline, whereas an unknown outcome above refuses the whole sample.
    s.health = health == "answering" ? Health::Answering : health == "degraded" ? Health::Degraded : Health::Offline;
    if (j.contains("channels_ua")) {
      StatusBlock b;
      const json& channels = j.at("channels_ua");
      // The exact count keeps the indexing below within both arrays.
      if (!channels.is_array() || channels.size() != b.channels.size()) return false;
      for (size_t i = 0; i < b.channels.size(); ++i) {
        if (!Whole(channels[i], b.channels[i])) return false;
      }
      if (!Whole(j.at("counter"), b.counter) || !Whole(j.at("relay_bits"), b.relayBits)) return false;
      s.sample.status = b;
    }
    out = std::move(s);
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Gives fifteen messages: nine channels, the counter, four relays and the connection.
std::vector<DiscoveryMessage> DiscoveryConfigs(const Topics& topics, const ModuleIdentity& m) {
  // Home Assistant groups the entities by this identifier and knows each by the unique_id built on
  // it. Another format would make them appear as new entities.
  const std::string node = "vx340_" + m.line + "_" + std::to_string(m.address);
  json device;
  device["identifiers"] = json::array({node});
  device["name"] = "VX340 " + m.line + " " + std::to_string(m.address);
  // A negative number means the model is not known.
  device["model"] = m.modelNumber >= 0 ? "VX340 (model number " + std::to_string(m.modelNumber) + ")" : "VX340";
  device["serial_number"] = m.line + "/" + std::to_string(m.address);
  const std::string state = topics.State(m.line, m.address);
  // Unavailable when the service or the module is away.
  const json availability = json::array({json{{"topic", topics.LineStatus(m.line)}},
                                         json{{"topic", topics.Availability(m.line, m.address)}}});

  std::vector<DiscoveryMessage> out;
  // Takes the config by value and adds what all entities share. `object` must be unique within the
  // module, as it ends both the id and the topic.
  const auto add = [&](const std::string& component, const std::string& object, json config) {
    config["unique_id"] = node + "_" + object;
    config["object_id"] = node + "_" + object;
    config["device"] = device;
    out.push_back({topics.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config", config.dump()});
  };
  for (int ch = 1; ch <= 9; ++ch) {
    json c;
    c["name"] = "Channel " + std::to_string(ch);
    c["state_topic"] = state;
    // Channels count from 1, the array from 0: channel 3 reads element 2, and 4250 there shows as
    // 4.25 mA.
    c["value_template"] = "{{ (value_json.channels_ua[" + std::to_string(ch - 1) + "] / 1000) | round(3) }}";
    c["unit_of_measurement"] = "mA";
    c["device_class"] = "current";
    c["state_class"] = "measurement";
    c["availability"] = availability;
    c["availability_mode"] = "all";
    add("sensor", "ch" + std::to_string(ch), c);
  }
  {
    json c;
    c["name"] = "Counter";
    c["state_topic"] = state;
    c["value_template"] = "{{ value_json.counter }}";
    // Home Assistant takes a fall in such a value as a restart of the counter, not as negative
    // consumption.
    c["state_class"] = "total_increasing";
    c["availability"] = availability;
    c["availability_mode"] = "all";
    add("sensor", "counter", c);
  }
  for (int k = 1; k <= 4; ++k) {
    json c;
    c["name"] = "Relay " + std::to_string(k);
    c["command_topic"] = topics.RelaySet(m.line, m.address, k);
    // A topic apart from the command's, so the switch can show the relay's reported state and not
    // just what was asked for.
    c["state_topic"] = topics.RelayState(m.line, m.address, k);
    c["payload_on"] = "ON";
    c["payload_off"] = "OFF";
    c["state_on"] = "ON";
    c["state_off"] = "OFF";
    c["availability"] = availability;
    c["availability_mode"] = "all";
    add("switch", "relay" + std::to_string(k), c);
  }
  {
    // Says whether the module answers: available whenever the service is.
    json c;
    c["name"] = "Connection";
    c["state_topic"] = topics.Availability(m.line, m.address);
    c["payload_on"] = "online";
    c["payload_off"] = "offline";
    c["device_class"] = "connectivity";
    c["entity_category"] = "diagnostic";
    c["availability_topic"] = topics.LineStatus(m.line);
    add("binary_sensor", "link", c);
  }
  return out;
}

// Ignores case but compares the whole payload without trimming: "On" switches on, while "on " and
// an empty payload give None.
RelayCommand ParseRelayCommand(const std::string& payload) {
  const std::string p = Lower(payload);
  if (p == "on" || p == "1" || p == "true") return RelayCommand::On;
  if (p == "off" || p == "0" || p == "false") return RelayCommand::Off;
  return RelayCommand::None;
}

// The prefix is compared as a whole and may contain slashes itself; the line may not, since it
// would add a part. The outputs are set only on success.
bool ParseRelaySetTopic(const Topics& topics, const std::string& topic, std::string& line, unsigned& address,
                        int& relay) {
  const std::string head = topics.prefix + "/";
  if (topic.rfind(head, 0) != 0) return false;
  std::vector<std::string> parts;
  size_t from = head.size();
  for (;;) {
    const size_t slash = topic.find('/', from);
    parts.push_back(topic.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // <line>/<address>/relay/<k>/set
  if (parts.size() != 5 || parts[2] != "relay" || parts[4] != "set") return false;
  // Three digits at most, so the sum cannot overflow. Leading zeros pass: "007" is 7. Zero, signs
  // and empty parts are refused.
  const auto number = [](const std::string& t, unsigned max, unsigned& v) {
    if (t.empty() || t.size() > 3) return false;
    v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    return v >= 1 && v <= max;
  };
  unsigned a = 0, k = 0;
  if (!number(parts[1], 247, a) || !number(parts[3], 4, k)) return false;
  line = parts[0];
  address = a;
  relay = static_cast<int>(k);
  return true;
}

}  // namespace vx340::service
