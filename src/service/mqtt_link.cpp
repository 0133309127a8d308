/*
 * Keeps one libmosquitto client connected and passes what happens to it from the library's thread
 * to the service's loop. The static callbacks turn each connect, refusal, disconnect, delivery or
 * message into an MqttEvent; Post queues it under the mutex and signals the eventfd, and
 * TakeEvents empties the queue on the loop's side. The mutex also guards the connected flag and
 * the in-flight count, which change when an event is posted, not when it is taken. Start must come
 * before Publish or Subscribe, and Maintain takes over while the library's thread could not be
 * started.
 */
#include "service/mqtt_link.h"

#include <mosquitto.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "module/file_input.h"

namespace vx340::service {
namespace {

struct LibraryUse {
  LibraryUse() { mosquitto_lib_init(); }
  ~LibraryUse() { mosquitto_lib_cleanup(); }
};

// The static makes the library start once, at the first link, however many links there are, and be
// cleaned up at the end of the process.
void UseLibrary() { static LibraryUse use; }

}  // namespace

// The small codes are the CONNACK return codes of MQTT 3.1.1, those from 132 on the reason codes
// of MQTT 5; pairs that mean the same share a text. Any other code falls through to the library's
// own wording.
std::string RefusalText(int code) {
  switch (code) {
    case 1:
    case 132: return "the broker does not speak this MQTT version (set protocol = \"3.1.1\" or \"5\")";
    case 2:
    case 133: return "the broker refused the client id";
    case 3:
    case 136: return "the broker is not available now";
    case 4:
    case 134: return "the broker refused the user name or password (check username and password_file)";
    case 5:
    case 135:
      return "the broker refused the user name or password, or does not allow this client (not authorised; check "
             "username and password_file)";
    default: break;
  }
  const char* reason = mosquitto_reason_string(code);
  return std::string("the broker refused the connection: ") + (reason != nullptr ? reason : std::to_string(code));
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string* error, std::string* warning) {
  // A FIFO would hold up the start for good, /dev/zero fill the memory.
  std::string text;
  FileInputError failure;
  if (!ReadWholeFile(path, kPasswordFileMaxBytes, text, failure)) {
    // Whatever a failed read may have left in the buffer is overwritten before the memory is given
    // back.
    std::fill(text.begin(), text.end(), '\0');
    if (error != nullptr) *error = "the password file " + path + " cannot be read: " + failure.reason;
    return false;
  }
  // Without a newline find gives npos and the whole text is taken. A file holding "abc\r\n" gives
  // "abc": the newline cuts the line, and the carriage return is removed below.
  password.assign(text, 0, text.find('\n'));
  std::fill(text.begin(), text.end(), '\0');
  if (!password.empty() && password.back() == '\r') password.pop_back();
  struct stat st {};
  // Any permission bit for group or others sets the warning: mode 0640 does, 0600 does not. It
  // stays a warning, and a failing stat is passed over, because the password has been read by
  // then.
  if (warning != nullptr && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *warning = "the password file " + path + " may be read by other users (chmod 600 it)";
  }
  return true;
}

// The eventfd is made here and not in Start, so the loop can already watch it before there is a
// connection.
MqttLink::MqttLink(const MqttConfig& config, std::string clientId, MqttWill will, std::string password)
    : config_(config), clientId_(std::move(clientId)), will_(std::move(will)), password_(std::move(password)) {
  UseLibrary();
  eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The order matters: Stop ends the library's thread first, since its callbacks use this object and
// write to eventFd_. Only then may the client be destroyed and the descriptor closed.
MqttLink::~MqttLink() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  if (eventFd_ >= 0) ::close(eventFd_);
  // What was only in memory goes with it.
  std::fill(password_.begin(), password_.end(), '\0');
}

// Every setting is made before the connection is asked for, as the handshake uses them. False
// means that the settings or the thread failed; a broker that cannot be reached still gives true.
bool MqttLink::Start(std::string* error) {
  const auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // A clean session: what the broker did not acknowledge is sent again
  // from the spool, in order, not by the library.
  mosq_ = mosquitto_new(clientId_.c_str(), true, this);
  if (mosq_ == nullptr) return fail(std::string("cannot make an MQTT client: ") + std::strerror(errno));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       config_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, &MqttLink::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttLink::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttLink::OnPublish);
  mosquitto_message_callback_set(mosq_, &MqttLink::OnMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 5, true);
  // Enough in flight to replay a spool quickly after an outage.
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 1000);
  // QoS 1 and retained, so a subscriber that comes after the connection was lost still finds the
  // will's payload on the topic.
  if (!will_.topic.empty()) {
    const int rc = mosquitto_will_set(mosq_, will_.topic.c_str(), static_cast<int>(will_.payload.size()),
                                      will_.payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("the last will is refused: ") + mosquitto_strerror(rc));
  }
  if (!config_.username.empty()) {
    // Without a password file a null pointer is passed, so the user name goes out with no password
    // instead of an empty one.
    const int rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                             config_.passwordFile.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("the user name is refused: ") + mosquitto_strerror(rc));
  }
  if (config_.tls()) {
    // The library takes null for "not given", while an empty string would be used as a path. The
    // pointer belongs to the argument, so only strings that outlive the call, such as the config's
    // members, may be passed.
    const auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    int rc = mosquitto_tls_set(mosq_, opt(config_.caFile), opt(config_.caPath), opt(config_.certFile),
                               opt(config_.keyFile), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("the TLS files are refused: ") + mosquitto_strerror(rc));
    // The broker's certificate and its name are checked.
    rc = mosquitto_tls_opts_set(mosq_, 1, "tlsv1.2", nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("the TLS settings are refused: ") + mosquitto_strerror(rc));
  }
  // The first connection does not hold up the start: a broker that is away
  // is tried again from Maintain.
  const int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepaliveS);
  // An invalid argument will not get better by waiting, so it is the one result that fails the
  // start.
  if (rc == MOSQ_ERR_INVAL) return fail("the broker's address " + config_.host + " is refused");
  started_ = true;
  if (rc != MOSQ_ERR_SUCCESS) {
    // The failure goes through the queue like any later disconnect. loopRunning_ stays false,
    // which is what makes Maintain try again.
    Post({MqttEvent::Kind::Disconnected, 0, {}, {},
          rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc))});
    return true;
  }
  const int loop = mosquitto_loop_start(mosq_);
  if (loop != MOSQ_ERR_SUCCESS) return fail(std::string("cannot start the MQTT thread: ") + mosquitto_strerror(loop));
  loopRunning_ = true;
  return true;
}

// The first call tries at once, as retryAtMs_ starts at 0. After that the waits are 1, 2, 4 and
// then 5 seconds each. Once the thread runs this does nothing, and reconnecting is the library's
// work.
void MqttLink::Maintain(uint64_t nowMs) {
  if (!started_ || loopRunning_ || nowMs < retryAtMs_) return;
  const int rc = mosquitto_reconnect_async(mosq_);
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS) {
    loopRunning_ = true;
    return;
  }
  retryAtMs_ = nowMs + static_cast<uint64_t>(retryDelayMs_);
  retryDelayMs_ = std::min(retryDelayMs_ * 2, 5000);
}

// Clearing started_ first makes a second call harmless and keeps Maintain from connecting again.
// The disconnect must come before mosquitto_loop_stop, which without force waits for the thread to
// end by itself.
void MqttLink::Stop() {
  if (!started_) return;
  started_ = false;
  mosquitto_disconnect(mosq_);
  if (loopRunning_) mosquitto_loop_stop(mosq_, false);
  loopRunning_ = false;
}

// Runs on the library's thread for callbacks and on the caller's for a failed Start, hence the
// lock around all shared state.
void MqttLink::Post(MqttEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.kind == MqttEvent::Kind::Connected) connected_ = true;
    if (event.kind == MqttEvent::Kind::Disconnected || event.kind == MqttEvent::Kind::Refused) {
      connected_ = false;
      // Deliveries of the old connection are no longer waited for, so the count starts again from
      // zero.
      inFlight_ = 0;
    }
    if (event.kind == MqttEvent::Kind::Delivered && inFlight_ > 0) --inFlight_;
    if (event.kind == MqttEvent::Kind::Message) {
      // Only messages are ever thrown away; the other kinds carry state that the receiver must not
      // miss. With 1000 waiting, the oldest message goes and the new one brings the count back to
      // 1000.
      if (queuedMessages_ >= kMaxQueuedMessages) {
        const auto oldest = std::find_if(events_.begin(), events_.end(),
                                         [](const MqttEvent& e) { return e.kind == MqttEvent::Kind::Message; });
        if (oldest != events_.end()) {
          events_.erase(oldest);
          --queuedMessages_;
          ++droppedMessages_;
        }
      }
      ++queuedMessages_;
    }
    events_.push_back(std::move(event));
  }
  const uint64_t one = 1;
  // Written after the event is queued, so a woken loop finds it. The write can be refused only
  // when the counter is full, and then the descriptor is readable anyway.
  [[maybe_unused]] const ssize_t n = ::write(eventFd_, &one, sizeof one);
}

std::vector<MqttEvent> MqttLink::TakeEvents() {
  uint64_t count = 0;
  // The counter is cleared before the queue is taken. The other way round, an event posted in
  // between would lose its wake-up and lie there until the next one; this way the worst case is a
  // wake-up with nothing to take.
  [[maybe_unused]] const ssize_t n = ::read(eventFd_, &count, sizeof count);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MqttEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  queuedMessages_ = 0;
  return out;
}

uint64_t MqttLink::droppedMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedMessages_;
}

bool MqttLink::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

int MqttLink::inFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_;
}

// The connected check avoids handing over what the library would otherwise keep for later. The mid
// is the caller's only key to match a Delivered event.
std::optional<int> MqttLink::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  if (mosq_ == nullptr || !connected()) return std::nullopt;
  int mid = 0;
  {
    // Counted before the library can call back.
    std::lock_guard<std::mutex> lock(mutex_);
    // Counting after mosquitto_publish would be too late: a quick acknowledgement would find zero,
    // take nothing off, and leave the count one too high.
    if (qos > 0) ++inFlight_;
  }
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                   retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A disconnect may have set the count to zero in the meantime, so it is not taken below that.
    if (qos > 0 && inFlight_ > 0) --inFlight_;
    return std::nullopt;
  }
  return mid;
}

// True means that the request was handed over, not that the broker granted it: no subscribe
// callback is set.
bool MqttLink::Subscribe(const std::string& pattern, int qos) {
  return mosq_ != nullptr && mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

void MqttLink::OnConnect(struct mosquitto*, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  if (rc == 0) {
    link->Post({MqttEvent::Kind::Connected, 0, {}, {}, {}});
  } else {
    link->Post({MqttEvent::Kind::Refused, rc, {}, {}, RefusalText(rc)});
  }
}

// A code of 0 means the client itself asked for the disconnect; any other is a connection that was
// lost.
void MqttLink::OnDisconnect(struct mosquitto*, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  link->Post({MqttEvent::Kind::Disconnected, rc, {}, {},
              rc == 0 ? std::string("disconnected") : std::string(mosquitto_strerror(rc))});
}

void MqttLink::OnPublish(struct mosquitto*, void* self, int mid) {
  static_cast<MqttLink*>(self)->Post({MqttEvent::Kind::Delivered, mid, {}, {}, {}});
}

// The message belongs to the library and is gone after the callback, so topic and payload are
// copied. One of exactly kMaxMessageBytes still passes; a larger one is counted before anything is
// copied.
void MqttLink::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
  if (message == nullptr || message->topic == nullptr) return;
  auto* link = static_cast<MqttLink*>(self);
  if (message->payloadlen < 0 || static_cast<size_t>(message->payloadlen) > kMaxMessageBytes) {
    std::lock_guard<std::mutex> lock(link->mutex_);
    ++link->droppedMessages_;
    return;
  }
  MqttEvent e;
  e.kind = MqttEvent::Kind::Message;
  e.topic = message->topic;
  if (message->payload != nullptr && message->payloadlen > 0) {
    e.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  }
  link->Post(std::move(e));
}

}  // namespace vx340::service
