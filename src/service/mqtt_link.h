#pragma once
// The service's connection to the broker, over libmosquitto. The library's
// own thread talks to the broker and reconnects; what happens there comes
// back as events the service's loop takes when it likes (a descriptor
// becomes readable), so polling never waits for the broker.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/config.h"

struct mosquitto;
struct mosquitto_message;

namespace vx340::service {

struct MqttEvent {
  enum class Kind : uint8_t { Connected, Refused, Disconnected, Delivered, Message };
  Kind kind = Kind::Connected;
  int mid = 0;              // Delivered
  std::string topic;        // Message
  std::string payload;      // Message
  std::string reason;       // Refused, Disconnected: for the log
};

// A command's payload is a word ("ON"); anything larger is not one.
inline constexpr size_t kMaxMessageBytes = 1024;
inline constexpr size_t kMaxQueuedMessages = 1000;

struct MqttWill {
  std::string topic;
  std::string payload;
};

class MqttLink {
 public:
  // Nothing is connected yet. `password` is kept only in memory.
  MqttLink(const MqttConfig& config, std::string clientId, MqttWill will, std::string password);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts the library's thread, which connects and reconnects by itself.
  // False with a reason when the settings themselves are refused (a TLS file
  // that cannot be read, a host that cannot be resolved at all).
  bool Start(std::string* error);
  void Stop();
  // From the service's loop: while no connection was ever made, tries
  // again now and then (the library's thread reconnects only once it has
  // connected once).
  void Maintain(uint64_t nowMs);

  // Readable when events are waiting.
  int eventFd() const { return eventFd_; }
  std::vector<MqttEvent> TakeEvents();
  // Messages dropped unread since the start: larger than kMaxMessageBytes,
  // or the oldest of more than kMaxQueuedMessages waiting (so a flood keeps
  // the newest word, and memory stays bounded however fast it comes).
  uint64_t droppedMessages() const;

  bool connected() const;
  // A publish handed to the library; its mid comes back as Delivered once
  // the broker has it (QoS 1). nullopt: not connected or refused.
  std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
  bool Subscribe(const std::string& pattern, int qos);
  // Messages handed to the library and not yet delivered.
  int inFlight() const;

 private:
  static void OnConnect(struct mosquitto*, void* self, int rc);
  static void OnDisconnect(struct mosquitto*, void* self, int rc);
  static void OnPublish(struct mosquitto*, void* self, int mid);
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
  void Post(MqttEvent event);

  MqttConfig config_;
  std::string clientId_;
  MqttWill will_;
  std::string password_;
  struct mosquitto* mosq_ = nullptr;
  int eventFd_ = -1;
  bool started_ = false;
  bool loopRunning_ = false;
  uint64_t retryAtMs_ = 0;
  int retryDelayMs_ = 1000;
  mutable std::mutex mutex_;
  std::deque<MqttEvent> events_;
  size_t queuedMessages_ = 0;
  uint64_t droppedMessages_ = 0;
  bool connected_ = false;
  int inFlight_ = 0;
};

// A password file larger than this is refused (it holds one line).
inline constexpr uint64_t kPasswordFileMaxBytes = 4096;

// The password file's first line: a regular file of at most
// kPasswordFileMaxBytes, opened without blocking. False with a reason when it
// cannot be read; `warning` is set when others may read it.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string* error, std::string* warning);

// The broker's refusal in words a person can act on.
std::string RefusalText(int code);

}  // namespace vx340::service
