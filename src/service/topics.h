#pragma once
// What the line service publishes and where: the topics of a line and its
// modules, the JSON of a sample, and Home Assistant's discovery configs. Pure
// functions, so the broker side is tested without a broker.
#include <cstdint>
#include <string>
#include <vector>

#include "record/status_sample.h"

namespace vx340::service {

struct Topics {
  std::string prefix = "vx340";
  std::string discoveryPrefix = "homeassistant";

  // The service's own: "online" / "offline", retained, the last will.
  std::string LineStatus(const std::string& line) const;
  std::string Base(const std::string& line, unsigned address) const;
  std::string State(const std::string& line, unsigned address) const;
  std::string Samples(const std::string& line, unsigned address) const;
  std::string Availability(const std::string& line, unsigned address) const;
  // relay 1 to 4
  std::string RelaySet(const std::string& line, unsigned address, int relay) const;
  std::string RelayState(const std::string& line, unsigned address, int relay) const;
  // Home Assistant's status topic: its birth message "online" asks for the
  // configs again.
  std::string HomeAssistantStatus() const { return discoveryPrefix + "/status"; }
};

// A module's health as the poller judges it, in the topics' words.
enum class Health : uint8_t { Answering, Degraded, Offline };
const char* HealthWord(Health health);

struct PublishedSample {
  std::string line;
  unsigned address = 0;
  uint64_t seq = 0;      // per module, rising, never reused
  StatusSample sample;
  Health health = Health::Answering;
};

// "2027-01-01T17:05:09.123+01:00": ISO 8601 with the local offset.
std::string IsoTime(int64_t wallMs);

// The JSON of one sample: time, seq, address, outcome, and with an answer
// the channels in µA, the counter and the relays; health.
std::string SampleJson(const PublishedSample& sample);
// Reads back what SampleJson wrote: the spool keeps the JSON text.
bool ParseSampleJson(const std::string& json, PublishedSample& out);

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // retained JSON
};

// What a module's device is called: its header's model number, when read.
struct ModuleIdentity {
  std::string line;
  unsigned address = 0;
  int modelNumber = -1;  // -1: not read yet
};

// The 15 entities of one module: 9 currents in mA, the counter, 4 relay
// switches and a connectivity sensor, each with a unique_id, in one device.
std::vector<DiscoveryMessage> DiscoveryConfigs(const Topics& topics, const ModuleIdentity& module);

// A relay command's payload: "ON" / "OFF" (also "on", "1", "true"...);
// anything else is no command.
enum class RelayCommand : uint8_t { None, On, Off };
RelayCommand ParseRelayCommand(const std::string& payload);

// The topic of a relay command, taken apart; false for any other topic.
bool ParseRelaySetTopic(const Topics& topics, const std::string& topic, std::string& line, unsigned& address,
                        int& relay);

}  // namespace vx340::service
