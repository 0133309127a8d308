#pragma once
// A real mosquitto broker for tests: started on 127.0.0.1 with a
// configuration of its own (a free port, optionally a password file and
// TLS), stopped and started again on the same port, and a subscriber that
// records what arrives. Loopback only.
#include <mosquitto.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_launcher.h"

namespace vx340::testing {

// Where mosquitto is; empty when it is not installed.
std::string MosquittoProgram();

// Certificates made with openssl for TLS tests: a CA, and a server
// certificate for 127.0.0.1 (and "localhost") signed by it.
struct TestCertificates {
  std::string caFile, serverCert, serverKey;
  bool Make(const std::string& folder, std::string* error);
};

class MosquittoBroker {
 public:
  struct Options {
    std::string user;      // with a password: anonymous clients are refused
    std::string password;
    const TestCertificates* tls = nullptr;
    // Sessions and queued messages survive a stop and start.
    bool persistence = false;
  };
  ~MosquittoBroker() { Stop(); }

  // On a free port the first time, the same port after a Stop.
  bool Start(const Options& options, std::string* error);
  bool Start(std::string* error) { return Start(Options{}, error); }
  void Stop();
  bool running() const { return process_.started(); }
  uint16_t port() const { return port_; }
  std::string log() const { return process_.err() + process_.out(); }

 private:
  bool Launch(std::string* error);
  ChildProcess process_;
  Options options_;
  uint16_t port_ = 0;
  std::string config_;
};

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  int64_t arrivedWallMs = 0;  // when the probe's thread took it
};

// A subscriber with its own thread; messages are kept in arrival order.
class MqttProbe {
 public:
  // With an id: a lasting session, so what is published while the probe
  // reconnects (or the broker restarts) is kept for it.
  explicit MqttProbe(const std::string& persistentId = {});
  ~MqttProbe();
  bool Connect(uint16_t port, const std::string& pattern, std::string* error, const TestCertificates* tls = nullptr,
               const std::string& user = {}, const std::string& password = {});
  bool Publish(const std::string& topic, const std::string& payload, bool retain = false);
  // Waits up to `ms` until `ready` says yes over the messages so far.
  template <typename Pred>
  bool WaitFor(int ms, Pred ready) {
    for (int waited = 0;; waited += 20) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready(messages_)) return true;
      }
      if (waited >= ms) return false;
      Sleep(20);
    }
  }
  std::vector<ReceivedMessage> messages() const;
  void Clear();

 private:
  static void Sleep(int ms);
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
  static void OnSubscribe(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnConnect(struct mosquitto*, void* self, int rc);
  std::string pattern_;
  struct mosquitto* mosq_ = nullptr;
  bool subscribeAcked_ = false;
  mutable std::mutex mutex_;
  std::vector<ReceivedMessage> messages_;
  bool subscribed_ = false;
};

}  // namespace vx340::testing
