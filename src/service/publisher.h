#pragma once
// One line's side of the broker: samples go to the spool and from there to
// the broker in order, each once acknowledged; the state, availability,
// relay states and Home Assistant configs are kept and sent again on every
// connection; relay commands from the broker come out as calls. The poll
// never waits for any of it: everything here runs from the service's loop
// and returns at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "service/mqtt_link.h"
#include "service/spool.h"
#include "service/topics.h"

namespace vx340::service {

class Publisher {
 public:
  // `link` may be null (tests of the spool side); the publisher drives it.
  Publisher(std::string line, const MqttConfig& config, std::unique_ptr<Spool> spool, std::unique_ptr<MqttLink> link);
  ~Publisher();

  // A status poll's end: its seq is given here, it goes to the spool, and
  // the module's state and availability follow it.
  void OnSample(unsigned address, const StatusSample& sample, Health health);
  // The poller's judgement changed; an offline module is unavailable at
  // once, also one that never reached its first status read.
  void OnHealth(unsigned address, Health health);
  // The module's header was read: its Home Assistant device.
  void OnIdentity(unsigned address, int modelNumber);
  // A relay command's end: the state read back, or why it failed.
  void OnRelayResult(unsigned address, int relay, std::optional<bool> on);
  // A relay command from the broker (relay 1 to 4); the poller sends it
  // before its next poll and answers with OnRelayResult. At most one per
  // relay goes out between two status samples of its module: commands that
  // come meanwhile wait, the latest replacing the one before, so a flood of
  // set messages costs the line a write per relay and poll, never a queue.
  std::function<void(unsigned address, int relay, bool on)> onRelayCommand;
  // What the operator should know (connection refused, spool trouble).
  std::function<void(const std::string& message)> log;

  // Takes in the broker's events and sends what may go now. `nowMs`: the
  // monotonic clock, for syncing the spool about once a second.
  void Pump(uint64_t nowMs);
  int eventFd() const { return link_ ? link_->eventFd() : -1; }
  void Stop();

  bool connected() const { return link_ && link_->connected(); }
  const Spool& spool() const { return *spool_; }
  const Topics& topics() const { return topics_; }
  // Samples a broker has acknowledged since the start.
  uint64_t delivered() const { return delivered_; }

 private:
  struct Module {
    std::optional<std::string> state;  // the last sample's JSON
    bool online = false;
    bool availabilityKnown = false;
    int failuresInARow = 0;
    bool everAnswered = false;
    int modelNumber = -1;
    bool identified = false;
    std::map<int, std::string> relayStates;
    // Relay commands: one handed on since the last sample, and the latest
    // that came after it, waiting for the next.
    std::map<int, bool> relayCommandOut;
    std::map<int, bool> relayCommandWaiting;
  };

  void OnConnected();
  void OnDelivered(int mid);
  void OnMessage(const std::string& topic, const std::string& payload);
  void Drain();
  void SendDiscovery();
  void SendDiscovery(unsigned address, const Module& module);
  void Retained(const std::string& topic, const std::string& payload);
  void SetAvailability(unsigned address, Module& module, bool online);
  void Say(const std::string& message);
  // A sample or a failed command frees the module's relays for the next command.
  void ReleaseRelayCommands(unsigned address, Module& module, int relay = 0);

  std::string line_;
  MqttConfig config_;
  Topics topics_;
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<MqttLink> link_;
  std::map<unsigned, Module> modules_;
  std::map<int, uint64_t> inFlight_;   // mid -> spool id
  std::set<uint64_t> deliveredAhead_;  // acknowledged out of order
  uint64_t sentUpTo_ = 0;              // the last spool id handed to the broker
  uint64_t delivered_ = 0;
  uint64_t lastSyncMs_ = 0;
  bool unsynced_ = false;
  std::string lastRefusal_;
  bool wasConnected_ = false;
  // Relay commands ignored since the last said so: told once, then counted
  // and told about once a second.
  uint64_t ignoredCommands_ = 0;
  uint64_t droppedSaid_ = 0;  // of the link's dropped messages, those logged
  bool ignoredSaid_ = false;
};

}  // namespace vx340::service
