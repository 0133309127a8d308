/*
 * Publishes one line's samples and module states to the broker, with a spool between so that
 * samples outlast an outage. OnSample appends each sample to the spool; Drain sends records from
 * there, and OnDelivered acknowledges them in order once the broker has them. Module states,
 * availability and relay words go out as retained messages outside the spool, and OnConnected
 * sends them again from memory. Relay commands travel the other way, from OnMessage to the
 * onRelayCommand callback, with at most one out per relay. The loop has to call Pump regularly, as
 * it takes the link's events and syncs the spool.
 */
#include "service/publisher.h"

#include <poll.h>

#include <nlohmann/json.hpp>

namespace vx340::service {
namespace {

// Samples handed to the broker and not yet acknowledged, at most: enough to
// replay a long outage quickly, few enough to send again after a break.
constexpr size_t kWindow = 500;
// Two failed polls in a row make a module unavailable, whatever the
// poller's own health says by then.
constexpr int kOfflineAfterFailures = 2;
constexpr uint64_t kSyncEveryMs = 1000;

}  // namespace

// The link may be null, and is checked before use; the spool must be given, as samples are written
// to it unchecked.
Publisher::Publisher(std::string line, const MqttConfig& config, std::unique_ptr<Spool> spool,
                     std::unique_ptr<MqttLink> link)
    : line_(std::move(line)), config_(config), spool_(std::move(spool)), link_(std::move(link)) {
  topics_.prefix = config.topicPrefix;
  topics_.discoveryPrefix = config.discoveryPrefix;
}

Publisher::~Publisher() { Stop(); }

void Publisher::Stop() {
  if (link_ && link_->connected()) {
    // An orderly stop says so (a clean disconnect sends no last will), once
    // the broker has it, within a second.
    const std::optional<int> mid = link_->Publish(topics_.LineStatus(line_), "offline", 1, true);
    bool delivered = !mid.has_value();
    // At most 100 rounds of up to 10 ms each. Acknowledgements of samples that arrive meanwhile
    // are passed on, so those samples are not sent again later; other events are discarded.
    // Without a mid there is nothing to wait for.
    for (int waited = 0; !delivered && waited < 1000 && link_->connected(); waited += 10) {
      pollfd p{link_->eventFd(), POLLIN, 0};
      ::poll(&p, 1, 10);
      for (const MqttEvent& e : link_->TakeEvents()) {
        if (e.kind != MqttEvent::Kind::Delivered) continue;
        if (e.mid == *mid) delivered = true;
        OnDelivered(e.mid);
      }
    }
  }
  // The link stops before the spool is synced, and both come after the loop above, so the
  // acknowledgements it took are included.
  if (link_) link_->Stop();
  if (spool_) {
    spool_->Sync();
    spool_->Flush();
  }
}

void Publisher::Say(const std::string& message) {
  if (log) log(line_ + ": " + message);
}

// A publish that is not taken is not kept here. That is enough because OnConnected sends the
// current values again, and only the last value of a retained topic counts.
void Publisher::Retained(const std::string& topic, const std::string& payload) {
  if (link_) link_->Publish(topic, payload, 1, true);
}

// Runs for failed polls as well: each one is spooled, but only an answer changes the retained
// state and the relay words.
void Publisher::OnSample(unsigned address, const StatusSample& sample, Health health) {
  Module& m = modules_[address];
  PublishedSample s;
  s.line = line_;
  s.address = address;
  s.seq = spool_->nextId();
  s.sample = sample;
  s.health = health;
  const std::string json = SampleJson(s);
  if (!spool_->Append(topics_.Samples(line_, address), json)) {
    Say("a sample could not be kept in the spool (" + spool_->lastError() + "); it is published if the broker is there");
    // This direct publish has no entry in inFlight_, so its acknowledgement is ignored by
    // OnDelivered. With the broker away the sample is lost.
    if (link_) link_->Publish(topics_.Samples(line_, address), json, 1, false);
  } else {
    unsynced_ = true;
  }
  const bool answered = sample.status.has_value();
  m.failuresInARow = answered ? 0 : m.failuresInARow + 1;
  m.everAnswered |= answered;
  // A module never heard is not there yet.
  const bool online = m.everAnswered && health != Health::Offline && m.failuresInARow < kOfflineAfterFailures;
  if (answered) {
    m.state = json;
    Retained(topics_.State(line_, address), json);
    for (int k = 1; k <= 4; ++k) {
      const std::string word = sample.status->relay(k) ? "ON" : "OFF";
      // An unknown relay starts as an empty string, which differs from both words, so the first
      // answer publishes all four. After that only changes go out.
      std::string& known = m.relayStates[k];
      if (known != word) {
        known = word;
        Retained(topics_.RelayState(line_, address, k), word);
      }
    }
  }
  SetAvailability(address, m, online);
  ReleaseRelayCommands(address, m);
  Drain();
}

// Relay 0 means all four. Clearing the mark lets the next command through; if one waited, it takes
// the place at once and the relay stays marked as out.
void Publisher::ReleaseRelayCommands(unsigned address, Module& m, int relay) {
  for (int k = 1; k <= 4; ++k) {
    if (relay != 0 && k != relay) continue;
    m.relayCommandOut.erase(k);
    const auto waiting = m.relayCommandWaiting.find(k);
    if (waiting == m.relayCommandWaiting.end()) continue;
    const bool on = waiting->second;
    // The value was copied above because the erase ends the iterator. Both maps are up to date
    // before the callback runs, so a result reported from inside it finds the right state.
    m.relayCommandWaiting.erase(waiting);
    m.relayCommandOut[k] = on;
    if (onRelayCommand) onRelayCommand(address, k, on);
  }
}

void Publisher::SetAvailability(unsigned address, Module& m, bool online) {
  // Published only on a change. availabilityKnown lets the first value through even when it equals
  // the default of online.
  if (m.availabilityKnown && m.online == online) return;
  m.availabilityKnown = true;
  m.online = online;
  Retained(topics_.Availability(line_, address), online ? "online" : "offline");
}

// Health alone can only take a module offline; it comes back through OnSample, which wants a real
// answer.
void Publisher::OnHealth(unsigned address, Health health) {
  Module& m = modules_[address];
  if (health == Health::Offline) SetAvailability(address, m, false);
}

void Publisher::OnIdentity(unsigned address, int modelNumber) {
  Module& m = modules_[address];
  if (m.identified && m.modelNumber == modelNumber) return;
  m.identified = true;
  m.modelNumber = modelNumber;
  // Without a connection nothing is lost: OnConnected sends the discovery of every module.
  if (connected()) SendDiscovery(address, m);
}

// No value means the command failed or was cancelled. A confirmed result is published at once but
// leaves the command marked as out; the next sample releases it and lets a waiting one go.
void Publisher::OnRelayResult(unsigned address, int relay, std::optional<bool> on) {
  Module& m = modules_[address];
  if (!on) {
    // Failed or cancelled: a command that waits may go now.
    ReleaseRelayCommands(address, m, relay);
    // Unconfirmed: the switch shows what the module last said.
    const auto known = m.relayStates.find(relay);
    if (known != m.relayStates.end() && !known->second.empty()) {
      Retained(topics_.RelayState(line_, address, relay), known->second);
    }
    return;
  }
  m.relayStates[relay] = *on ? "ON" : "OFF";
  Retained(topics_.RelayState(line_, address, relay), m.relayStates[relay]);
}

void Publisher::SendDiscovery(unsigned address, const Module& module) {
  if (!config_.discovery) return;
  for (const DiscoveryMessage& d : DiscoveryConfigs(topics_, {line_, address, module.modelNumber})) {
    Retained(d.topic, d.payload);
  }
}

void Publisher::SendDiscovery() {
  for (const auto& [address, m] : modules_) SendDiscovery(address, m);
}

// The session is clean, so the broker remembers no subscriptions and they are made again on every
// connection. The retained values go out before Drain starts on what may be a long backlog.
void Publisher::OnConnected() {
  lastRefusal_.clear();
  if (wasConnected_) Say("connected to the broker again");
  else Say("connected to the broker at " + config_.host + ":" + std::to_string(config_.port));
  wasConnected_ = true;
  Retained(topics_.LineStatus(line_), "online");
  link_->Subscribe(topics_.prefix + "/" + line_ + "/+/relay/+/set", 1);
  if (config_.discovery) link_->Subscribe(topics_.HomeAssistantStatus(), 1);
  SendDiscovery();
  for (const auto& [address, m] : modules_) {
    if (m.state) Retained(topics_.State(line_, address), *m.state);
    if (m.availabilityKnown) Retained(topics_.Availability(line_, address), m.online ? "online" : "offline");
    for (const auto& [k, word] : m.relayStates) {
      if (!word.empty()) Retained(topics_.RelayState(line_, address, k), word);
    }
  }
  // Mids of the old connection mean nothing now. Reading starts again behind the last acknowledged
  // record, so a sample whose acknowledgement was lost can reach the broker twice.
  inFlight_.clear();
  deliveredAhead_.clear();
  spool_->Rewind();
  sentUpTo_ = spool_->acked();
  Drain();
}

// Sends until 500 records are unacknowledged or the spool has no more. Each delivery frees a
// place, and Pump calls this again after taking the events.
void Publisher::Drain() {
  if (!link_ || !link_->connected()) return;
  while (inFlight_.size() < kWindow) {
    std::optional<SpoolRecord> r = spool_->Next();
    if (!r) break;
    const std::optional<int> mid = link_->Publish(r->topic, r->payload, 1, false);
    if (!mid) {
      // Not taken (the connection just went): sent again from the spool.
      spool_->Rewind();
      break;
    }
    // The acknowledgement may already be queued here, but it is only looked at when TakeEvents
    // runs. The entry is therefore in time as long as both run on one thread.
    inFlight_[*mid] = r->id;
    sentUpTo_ = r->id;
  }
}

void Publisher::OnDelivered(int mid) {
  const auto it = inFlight_.find(mid);
  if (it == inFlight_.end()) return;  // a retained message, not the spool's
  deliveredAhead_.insert(it->second);
  inFlight_.erase(it);
  ++delivered_;
  uint64_t acked = spool_->acked();
  // Only an unbroken run is acknowledged. With 10 acked and 12 delivered first, 12 waits in the
  // set and 10 stays; when 11 arrives, both go and 12 is acked. Acking 12 early would lose 11 if
  // the connection broke.
  while (!deliveredAhead_.empty() && *deliveredAhead_.begin() <= acked + 1) {
    acked = std::max(acked, *deliveredAhead_.begin());
    deliveredAhead_.erase(deliveredAhead_.begin());
  }
  spool_->Ack(acked);
}

void Publisher::OnMessage(const std::string& topic, const std::string& payload) {
  if (topic == topics_.HomeAssistantStatus()) {
    // Home Assistant came back: it asks for the configs again.
    if (payload == "online") SendDiscovery();
    return;
  }
  std::string line;
  unsigned address = 0;
  int relay = 0;
  if (!ParseRelaySetTopic(topics_, topic, line, address, relay) || line != line_) return;
  const auto module = modules_.find(address);
  const RelayCommand command = ParseRelayCommand(payload);
  if (module == modules_.end() || command == RelayCommand::None) {
    // A flood of bad commands is told once, then counted (Pump).
    ++ignoredCommands_;
    if (ignoredSaid_) return;
    ignoredSaid_ = true;
    // The command told in the log is not counted as one of the "more" that Pump reports.
    ignoredCommands_ = 0;
    if (module == modules_.end()) {
      Say("a relay command for address " + std::to_string(address) + ", which this line does not poll, was ignored");
    } else {
      Say("a relay command with the payload '" + payload.substr(0, 32) + "' was ignored (ON or OFF)");
    }
    return;
  }
  const bool on = command == RelayCommand::On;
  Module& m = module->second;
  // While a command is out, only the newest word is kept: if OFF and then ON arrive, only ON is
  // sent later. A quick series of switches therefore cannot build up a queue on the line.
  if (m.relayCommandOut.count(relay) != 0) {
    m.relayCommandWaiting[relay] = on;
    return;
  }
  m.relayCommandOut[relay] = on;
  if (onRelayCommand) onRelayCommand(address, relay, on);
}

// Events are handled in the order they happened, which matters when a disconnect and a new
// connection are taken together. Drain follows, to fill the places the deliveries freed.
void Publisher::Pump(uint64_t nowMs) {
  if (link_) {
    link_->Maintain(nowMs);
    for (MqttEvent& e : link_->TakeEvents()) {
      switch (e.kind) {
        case MqttEvent::Kind::Connected: OnConnected(); break;
        case MqttEvent::Kind::Refused:
          // The library keeps trying, so the same refusal comes again and again; it is told once
          // until the reason changes or a connection succeeds.
          if (e.reason != lastRefusal_) Say(e.reason + "; samples are kept in the spool meanwhile");
          lastRefusal_ = e.reason;
          break;
        case MqttEvent::Kind::Disconnected:
          if (wasConnected_ && lastRefusal_.empty()) {
            Say("the broker went away (" + e.reason + "); samples are kept in the spool until it is back");
            // Marks the outage as told, so further disconnects stay quiet. OnConnected clears it.
            lastRefusal_ = "away";
          }
          inFlight_.clear();
          deliveredAhead_.clear();
          spool_->Rewind();
          break;
        case MqttEvent::Kind::Delivered: OnDelivered(e.mid); break;
        case MqttEvent::Kind::Message: OnMessage(e.topic, e.payload); break;
      }
    }
    Drain();
  }
  // Samples appended within a second share one Sync, which bounds the disk work however many
  // modules there are.
  if (nowMs >= lastSyncMs_ + kSyncEveryMs) {
    lastSyncMs_ = nowMs;
    // With 51 bad commands in one second the first is told in full and this line reports 50 more.
    // Only a tick with none to report clears ignoredSaid_, so a lasting flood gives one line per
    // second.
    if (ignoredCommands_ > 0) {
      Say(std::to_string(ignoredCommands_) + " more relay command" + (ignoredCommands_ == 1 ? " was" : "s were") +
          " ignored (an address this line does not poll, or a payload not ON or OFF)");
      ignoredCommands_ = 0;
    } else {
      ignoredSaid_ = false;
    }
    if (link_ && link_->droppedMessages() != droppedSaid_) {
      const uint64_t n = link_->droppedMessages() - droppedSaid_;
      droppedSaid_ = link_->droppedMessages();
      Say(std::to_string(n) + (n == 1 ? " message was" : " messages were") + " dropped unread (larger than " +
          std::to_string(kMaxMessageBytes) + " bytes, or more than " + std::to_string(kMaxQueuedMessages) +
          " waiting at once)");
    }
    if (unsynced_) spool_->Sync();
    unsynced_ = false;
    spool_->Flush();
  }
}

}  // namespace vx340::service
