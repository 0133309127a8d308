#pragma once
// The line service's configuration: one TOML file naming the broker, the
// lines and the modules on each. Reading it checks every key and names the
// line and key of every fault, so `vx340d --check` can tell a person all
// that is wrong at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx340::service {

struct MqttConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 1883;       // 8883 is the default once TLS is on
  std::string clientId;       // empty: "vx340d-" and the host's name
  int protocol = 4;           // 4: MQTT 3.1.1, 5: MQTT 5
  int keepaliveS = 30;
  std::string username;
  std::string passwordFile;   // the password is read from here, never from the command line
  // TLS: on when a CA file or CA folder is given.
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
  bool tls() const { return !caFile.empty() || !caPath.empty(); }
  std::string topicPrefix = "vx340";
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
};

struct SpoolConfig {
  std::string dir = "/var/lib/vx340d/spool";
  uint64_t maxBytes = 64ull << 20;
};

struct LineConfig {
  std::string name;           // in topics: letters, digits, '-' and '_'
  std::string port;           // COMn, a device path or a remote form
  uint32_t baud = 9600;
  int parityIndex = 0;        // 0 none, 1 odd, 2 even
  std::vector<unsigned> modules;
  int periodMs = 600;         // 0: as fast as the line allows
  int timeoutMs = 0;          // 0: from the line's rate and parity
  int turnaroundMs = 300;
  int netTimeoutMs = 0;       // remote lines; 0: the default allowance
  std::string echo = "auto";  // on, off, auto
  std::string rs485;          // empty: leave the port's mode alone (the --rs485 words otherwise)
  int stopBits = 1;           // 1 or 2
  int sourceLine = 0;         // where the [[line]] table starts in the file
};

// The Modbus TCP face: other programs reach the line's modules through the
// service. Off unless `listen` is given.
struct FaceConfig {
  bool enabled = false;
  std::string host;           // a numeric IPv4 or IPv6 address
  uint16_t port = 0;
  std::string line;           // empty: the first line
  int maxClients = 8;         // a connection beyond them is closed at once
  bool cache = true;          // status registers 31 to 48 from the last poll
  int cacheAgeMs = 0;         // 0: twice the line's period (at least 1000 ms)
  std::vector<unsigned> writes{29, 30};  // the only registers function 6 may write
};

// Prometheus metrics over HTTP: off unless `listen` is given.
struct MetricsConfig {
  bool enabled = false;
  std::string host;
  uint16_t port = 0;
};

struct ServiceConfig {
  MqttConfig mqtt;
  SpoolConfig spool;
  std::vector<LineConfig> lines;
  FaceConfig face;
  MetricsConfig metrics;
};

// "127.0.0.1:5020", "[::1]:5020": a numeric address (names are not looked up)
// and a port 0 to 65535 (0: a free one, which the log names).
bool ParseListen(const std::string& text, std::string* host, uint16_t* port, std::string* why);

struct ConfigResult {
  std::optional<ServiceConfig> config;  // set when there is no fault
  // One line per fault: "FILE:LINE: line \"bench\": key `baud`: ...".
  std::vector<std::string> errors;
  bool ok() const { return config.has_value(); }
};

// `name` is how the messages call the file (its path).
ConfigResult ParseConfig(const std::string& text, const std::string& name);
// The configuration file: a regular file of at most kConfigMaxBytes (a
// FIFO, device or folder is refused unread, naming which).
inline constexpr uint64_t kConfigMaxBytes = 1024 * 1024;
ConfigResult LoadConfig(const std::string& path);

// A valid name for a line: used in topics, so no '/', '+', '#' or spaces.
bool IsTopicWord(const std::string& word);

}  // namespace vx340::service
