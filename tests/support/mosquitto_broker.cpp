#include "mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "loopback_port.h"

namespace vx340::testing {
namespace {



// Held as a function-local static in the probe's constructor, so library initialisation runs once,
// before the first mosquitto_new, even when several threads create probes.
struct Library {
  Library() { mosquitto_lib_init(); }
};

}  // namespace

std::string MosquittoProgram() {
  for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

bool TestCertificates::Make(const std::string& folder, std::string* error) {
  caFile = folder + "/ca.pem";
  serverCert = folder + "/server.pem";
  serverKey = folder + "/server.key";
  const std::string caKey = folder + "/ca.key", csr = folder + "/server.csr", ext = folder + "/server.ext";
  {
    std::ofstream e(ext);
    e << "subjectAltName = IP:127.0.0.1, DNS:localhost\n";
  }
  // The order matters: the CA comes first, then the server key and its signing request, then the
  // signature that needs all of them. -nodes leaves the keys unencrypted, so nothing prompts for a
  // passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=vx340 test CA",
       "-keyout", caKey, "-out", caFile},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", serverKey, "-out",
       csr},
      {"openssl", "x509", "-req", "-in", csr, "-CA", caFile, "-CAkey", caKey, "-CAcreateserial", "-days", "2",
       "-extfile", ext, "-out", serverCert},
  };
  for (std::vector<std::string> step : steps) {
    step[0] = "/usr/bin/openssl";
    const ProcessResult r = RunProcess(step, {}, 30000);
    if (r.exitCode != 0) {
      if (error != nullptr) *error = "openssl failed: " + r.err;
      return false;
    }
  }
  return true;
}

bool MosquittoBroker::Start(const Options& options, std::string* error) {
  options_ = options;
  const std::string program = MosquittoProgram();
  if (program.empty()) {
    if (error != nullptr) *error = "mosquitto is not installed";
    return false;
  }
  // With port_ at 0, up to five ports are tried, since another process can take a free one before
  // mosquitto binds it. A port kept from an earlier start gets a single attempt, because clients
  // reconnect to that number.
  const bool fresh = port_ == 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (fresh) port_ = FreeLoopbackPort();
    if (Launch(error)) return true;
    if (!fresh) break;
  }
  return false;
}

bool MosquittoBroker::Launch(std::string* error) {
  config_ = TempPath("mosquitto-" + std::to_string(port_) + ".conf");
  std::ofstream c(config_);
  c << "per_listener_settings false\n"
    << "max_queued_messages 100000\n";
  if (options_.persistence) {
    // The folder is named after the port, so a restart finds the state saved before. mkdir then
    // fails harmlessly on the existing folder.
    c << "persistence true\npersistence_location " << TempPath("mosquitto-" + std::to_string(port_)) << "/\n";
    ::mkdir(TempPath("mosquitto-" + std::to_string(port_)).c_str(), 0755);
  } else {
    c << "persistence false\n";
  }
  c
    << "log_dest stderr\n"
    // Run as root, it would become the mosquitto user, who may not read
    // the test's private folder.
    << (::geteuid() == 0 ? "user root\n" : "")
    << "log_type error\nlog_type warning\nlog_type notice\n"
    << "listener " << port_ << " 127.0.0.1\n";
  if (options_.tls != nullptr) {
    c << "cafile " << options_.tls->caFile << "\n"
      << "certfile " << options_.tls->serverCert << "\n"
      << "keyfile " << options_.tls->serverKey << "\n";
  }
  if (!options_.user.empty()) {
    const std::string passwords = TempPath("mosquitto-" + std::to_string(port_) + ".passwd");
    {
      // Without -c, mosquitto_passwd updates an existing file, so an empty one is made first.
      // Opening it also drops entries from an earlier launch.
      std::ofstream p(passwords);
    }
    const ProcessResult r =
        RunProcess({"/usr/bin/mosquitto_passwd", "-b", passwords, options_.user, options_.password}, {}, 20000);
    if (r.exitCode != 0) {
      if (error != nullptr) *error = "mosquitto_passwd failed: " + r.err;
      return false;
    }
    c << "allow_anonymous false\npassword_file " << passwords << "\n";
  } else {
    c << "allow_anonymous true\n";
  }
  // Flushes the configuration to disk before mosquitto reads it.
  c.close();
  if (!process_.Start({MosquittoProgram(), "-c", config_})) {
    if (error != nullptr) *error = "mosquitto did not start";
    return false;
  }
  // At most 500 polls of 20 ms, about 10 s of sleeping. A broker that has exited ends the wait
  // early and shares the error path below.
  for (int waited = 0; waited < 10000; waited += 20) {
    if (LoopbackAccepting(port_)) return true;
    if (process_.Ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error != nullptr) *error = "mosquitto did not listen on 127.0.0.1:" + std::to_string(port_) + ": " + log();
  process_.Stop();
  return false;
}

// SIGTERM lets mosquitto save its persistent state before exiting. port_ is left alone, which is
// what makes the next Start reuse it.
void MosquittoBroker::Stop() {
  if (process_.started() && !process_.Ended()) process_.Stop(SIGTERM, 5000);
}

MqttProbe::MqttProbe(const std::string& persistentId) {
  static Library library;
  // A null id requires a clean session, and the library makes up an id. The last argument comes
  // back to the callbacks as `self`.
  mosq_ = persistentId.empty() ? mosquitto_new(nullptr, true, this) : mosquitto_new(persistentId.c_str(), false, this);
  mosquitto_message_callback_set(mosq_, &MqttProbe::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &MqttProbe::OnSubscribe);
  mosquitto_connect_callback_set(mosq_, &MqttProbe::OnConnect);
}

// Subscribes on every connection, so a broker started again is heard too.
void MqttProbe::OnConnect(struct mosquitto* mosq, void* self, int rc) {
  if (rc == 0) mosquitto_subscribe(mosq, nullptr, static_cast<MqttProbe*>(self)->pattern_.c_str(), 1);
}

void MqttProbe::OnSubscribe(struct mosquitto*, void* self, int, int, const int*) {
  auto* probe = static_cast<MqttProbe*>(self);
  std::lock_guard<std::mutex> lock(probe->mutex_);
  probe->subscribeAcked_ = true;
}

// Disconnecting lets the network thread finish, and the unforced stop joins it, so no callback can
// touch the probe once its members are destroyed.
MqttProbe::~MqttProbe() {
  if (subscribed_) {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
  }
  mosquitto_destroy(mosq_);
}

bool MqttProbe::Connect(uint16_t port, const std::string& pattern, std::string* error, const TestCertificates* tls,
                        const std::string& user, const std::string& password) {
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  if (tls != nullptr) mosquitto_tls_set(mosq_, tls->caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  // Set before connecting, because OnConnect reads it on the network thread.
  pattern_ = pattern;
  // A constant one-second delay without back-off, so a restarted broker is found again quickly.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 30);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    if (error != nullptr) *error = mosquitto_strerror(rc);
    return false;
  }
  // Means that the network thread runs, not that the broker has acknowledged. The destructor must
  // therefore stop the thread even if the wait below times out.
  subscribed_ = true;
  // Only what arrives after the broker has taken the subscription counts.
  for (int waited = 0; waited < 10000; waited += 10) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (subscribeAcked_) return true;
    }
    Sleep(10);
  }
  if (error != nullptr) *error = "the broker did not take the subscription";
  return false;
}

bool MqttProbe::Publish(const std::string& topic, const std::string& payload, bool retain) {
  // Success means the library accepted the message; the QoS 1 handshake with the broker completes
  // later.
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                           retain) == MOSQ_ERR_SUCCESS;
}

std::vector<ReceivedMessage> MqttProbe::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void MqttProbe::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

void MqttProbe::Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void MqttProbe::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
  auto* probe = static_cast<MqttProbe*>(self);
  ReceivedMessage m;
  m.topic = message->topic;
  // The library frees the message after the callback, so its contents are copied. The payload has
  // no terminating zero, hence the explicit length.
  if (message->payloadlen > 0) m.payload.assign(static_cast<const char*>(message->payload), message->payloadlen);
  m.retained = message->retain;
  m.arrivedWallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::lock_guard<std::mutex> lock(probe->mutex_);
  probe->messages_.push_back(std::move(m));
}

}  // namespace vx340::testing
