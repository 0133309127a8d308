/*
 * Turns the service's TOML configuration into a ServiceConfig, or into a list of faults with their
 * file and line. ParseConfig parses the text and passes one Checker through a reader function per
 * table; the readers store the keys that are given and leave the other settings as they were. A
 * fault in a value does not stop the reading, so one run can report several. Rules that span
 * tables are checked at the end, when the lines are known. Readers may store a value they have
 * just faulted, which is harmless because the configuration is handed out only when the fault list
 * is empty.
 */
#include "service/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "commission/address.h"
#include "link/line_options.h"
#include "link/port_name.h"
#include "module/encodings.h"
#include "module/file_input.h"
#include "module/names.h"

namespace vx340::service {
namespace {

// Collects the faults of one file, each with where it is.
class Checker {
 public:
  explicit Checker(std::string file) : file_(std::move(file)) {}

  // Builds "file:line: where: what"; the line number and the place are left out when there is none
  // to give.
  void Fault(const toml::source_region& at, const std::string& where, const std::string& what) {
    std::string line = file_;
    if (at.begin.line > 0) line += ":" + std::to_string(at.begin.line);
    line += ": ";
    if (!where.empty()) line += where + ": ";
    line += what;
    // One line per fault, whatever a key or the parser's message holds.
    for (char& ch : line) {
      // The cast matters: where char is signed, the bytes of UTF-8 text are negative and would be
      // blanked as control characters.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
    }
    errors.push_back(std::move(line));
  }

  // Names every key of `table` that is not in `known`.
  void OnlyKnown(const toml::table& table, const std::string& where, std::initializer_list<const char*> known) {
    // A misspelt key becomes a fault here; otherwise its setting would silently keep the default.
    for (const auto& [key, node] : table) {
      const std::string k(key.str());
      if (std::none_of(known.begin(), known.end(), [&k](const char* n) { return k == n; })) {
        std::string list;
        for (const char* n : known) list += (list.empty() ? "" : ", ") + std::string(n);
        Fault(key.source(), where, "unknown key `" + k + "` (known keys: " + list + ")");
      }
    }
  }

  // Empty both for an absent key and for one of the wrong type, but only the latter adds a fault.
  // A caller that requires the key has to ask t.get to tell the two apart.
  std::optional<std::string> String(const toml::table& t, const char* key, const std::string& where) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    if (const auto* s = n->as_string()) return s->get();
    Fault(n->source(), where, std::string("key `") + key + "` must be a string");
    return std::nullopt;
  }

  // Bounds are inclusive, and callers rely on them for their casts to narrower types. A number
  // written as 5.0 is a TOML float and is refused as not whole.
  std::optional<int64_t> Integer(const toml::table& t, const char* key, const std::string& where, int64_t min,
                                 int64_t max) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    const auto* i = n->as_integer();
    if (i == nullptr) {
      Fault(n->source(), where, std::string("key `") + key + "` must be a whole number");
      return std::nullopt;
    }
    if (i->get() < min || i->get() > max) {
      Fault(n->source(), where,
            std::string("key `") + key + "`: " + std::to_string(i->get()) + " is not from " + std::to_string(min) +
                " to " + std::to_string(max));
      return std::nullopt;
    }
    return i->get();
  }

  std::optional<bool> Bool(const toml::table& t, const char* key, const std::string& where) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    if (const auto* b = n->as_boolean()) return b->get();
    Fault(n->source(), where, std::string("key `") + key + "` must be true or false");
    return std::nullopt;
  }

  // In the order found; ParseConfig moves them into its result at the end.
  std::vector<std::string> errors;

 private:
  std::string file_;
};

void ReadMqtt(Checker& c, const toml::table& t, MqttConfig& m) {
  const std::string where = "[mqtt]";
  c.OnlyKnown(t, where,
              {"host", "port", "client_id", "protocol", "keepalive_s", "username", "password_file", "ca_file",
               "ca_path", "cert_file", "key_file", "topic_prefix", "discovery", "discovery_prefix"});
  if (auto v = c.String(t, "host", where)) {
    if (v->empty()) c.Fault(t.get("host")->source(), where, "key `host` is empty");
    m.host = *v;
  }
  if (auto v = c.String(t, "client_id", where)) m.clientId = *v;
  if (auto v = c.String(t, "username", where)) m.username = *v;
  if (auto v = c.String(t, "password_file", where)) m.passwordFile = *v;
  if (auto v = c.String(t, "ca_file", where)) m.caFile = *v;
  if (auto v = c.String(t, "ca_path", where)) m.caPath = *v;
  if (auto v = c.String(t, "cert_file", where)) m.certFile = *v;
  if (auto v = c.String(t, "key_file", where)) m.keyFile = *v;
  // The default port hangs on tls(), so it is chosen after the certificate keys are stored and
  // before `port` is read: 8883 is the registered port for MQTT over TLS, 1883 for plain MQTT. A
  // given `port` overrides either.
  m.port = m.tls() ? 8883 : 1883;
  if (auto v = c.Integer(t, "port", where, 1, 65535)) m.port = static_cast<uint16_t>(*v);
  if (auto v = c.Integer(t, "keepalive_s", where, 5, 3600)) m.keepaliveS = static_cast<int>(*v);
  if (const toml::node* n = t.get("protocol")) {
    const auto* s = n->as_string();
    // A value that is not a string becomes an empty word and so gets the same fault as an unknown
    // version.
    const std::string p = s != nullptr ? s->get() : "";
    if (p == "3.1.1") {
      // The protocol level MQTT puts on the wire: 3.1.1 is level 4, version 5 is level 5.
      m.protocol = 4;
    } else if (p == "5") {
      m.protocol = 5;
    } else {
      c.Fault(n->source(), where, "key `protocol` must be \"3.1.1\" or \"5\"");
    }
  }
  // True when exactly one of the two is given.
  if ((m.certFile.empty()) != (m.keyFile.empty())) {
    c.Fault(t.source(), where, "`cert_file` and `key_file` go together: give both or neither");
  }
  if (!m.certFile.empty() && !m.tls()) {
    c.Fault(t.source(), where, "a client certificate needs TLS: give `ca_file` or `ca_path` too");
  }
  // These rules compare keys with each other, so they stand below the reads. Taking the key's
  // position relies on passwordFile being filled only from the key itself.
  if (!m.passwordFile.empty() && m.username.empty()) {
    c.Fault(t.get("password_file")->source(), where, "a password needs a `username`");
  }
  if (auto v = c.String(t, "topic_prefix", where)) {
    // IsTopicWord leaves out '/', '+' and '#', which separate levels or act as wildcards in MQTT
    // topics, so the prefix stays a single plain level.
    if (!IsTopicWord(*v)) {
      c.Fault(t.get("topic_prefix")->source(), where,
              "key `topic_prefix`: '" + *v + "' must be letters, digits, '-' or '_'");
    }
    m.topicPrefix = *v;
  }
  if (auto v = c.String(t, "discovery_prefix", where)) {
    if (!IsTopicWord(*v)) {
      c.Fault(t.get("discovery_prefix")->source(), where,
              "key `discovery_prefix`: '" + *v + "' must be letters, digits, '-' or '_'");
    }
    m.discoveryPrefix = *v;
  }
  if (auto v = c.Bool(t, "discovery", where)) m.discovery = *v;
}

void ReadSpool(Checker& c, const toml::table& t, SpoolConfig& s) {
  const std::string where = "[spool]";
  c.OnlyKnown(t, where, {"dir", "max_mb"});
  if (auto v = c.String(t, "dir", where)) {
    if (v->empty()) c.Fault(t.get("dir")->source(), where, "key `dir` is empty");
    s.dir = *v;
  }
  // The shift turns mebibytes into bytes: 64 becomes 67108864. The upper bound of 1048576 gives 2
  // to the 40th, far within 64 bits, and widening before the shift keeps it from overflowing.
  if (auto v = c.Integer(t, "max_mb", where, 1, 1 << 20)) s.maxBytes = static_cast<uint64_t>(*v) << 20;
}

// Both spellings end in ParseAddressList, so a list and a text follow the same address rules: [1,
// 2, 3] is joined to "1,2,3" first.
std::vector<unsigned> ReadModules(Checker& c, const toml::node& n, const std::string& where) {
  std::string why;
  std::vector<unsigned> list;
  if (const auto* s = n.as_string()) {
    list = commission::ParseAddressList(s->get(), &why);
  } else if (const auto* a = n.as_array()) {
    std::string text;
    for (const toml::node& e : *a) {
      const auto* i = e.as_integer();
      if (i == nullptr) {
        c.Fault(e.source(), where, "key `modules`: every entry must be an address (a whole number)");
        // One entry of the wrong type gives up the whole list, as the joined text could not stand
        // for it.
        return {};
      }
      text += (text.empty() ? "" : ",") + std::to_string(i->get());
    }
    list = commission::ParseAddressList(text, &why);
  } else {
    c.Fault(n.source(), where, "key `modules` must be a list of addresses ([1, 2, 3]) or a text (\"1-10,17\")");
    return {};
  }
  // A reason left in `why` is what marks the list as refused; the returned list itself is not
  // examined.
  if (!why.empty()) c.Fault(n.source(), where, "key `modules`: " + why);
  return list;
}

void ReadLine(Checker& c, const toml::table& t, size_t index, LineConfig& line) {
  line.sourceLine = static_cast<int>(t.source().begin.line);
  // Lines are numbered from 1 for the reader. The name is added as written, before it is checked,
  // so that faults about the name show it too.
  std::string where = "line " + std::to_string(index + 1);
  if (const auto* n = t.get("name"); n != nullptr && n->is_string()) {
    where += " (\"" + n->as_string()->get() + "\")";
  }
  c.OnlyKnown(t, where,
              {"name", "port", "baud", "parity", "modules", "period_ms", "timeout_ms", "turnaround_ms",
               "net_timeout_ms", "echo", "rs485", "stop_bits"});
  if (auto v = c.String(t, "name", where)) {
    if (!IsTopicWord(*v)) {
      c.Fault(t.get("name")->source(), where, "key `name`: '" + *v + "' must be letters, digits, '-' or '_'");
    }
    line.name = *v;
  } else if (t.get("name") == nullptr) {
    c.Fault(t.source(), where, "key `name` is missing");
  }
  if (auto v = c.String(t, "port", where)) {
    const ParsedPortName parsed = ParsePortName(*v);
    if (!parsed.ok) c.Fault(t.get("port")->source(), where, "key `port`: " + parsed.error);
    line.port = *v;
  } else if (t.get("port") == nullptr) {
    c.Fault(t.source(), where, "key `port` is missing");
  }
  if (const toml::node* n = t.get("baud")) {
    const auto* i = n->as_integer();
    // The order protects the cast: a negative or too large number is turned away before it is
    // narrowed to 32 bits, where it could wrap to a valid rate.
    if (i == nullptr || i->get() < 0 || i->get() > 0xFFFFFFFF || BaudIndexOf(static_cast<uint32_t>(i->get())) < 0) {
      c.Fault(n->source(), where,
              "key `baud` must be a rate the module knows: 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600 or "
              "115200");
    } else {
      line.baud = static_cast<uint32_t>(i->get());
    }
  }
  if (auto v = c.String(t, "parity", where)) {
    if (const auto p = ParityFromWord(*v)) {
      line.parityIndex = *p;
    } else {
      c.Fault(t.get("parity")->source(), where, "key `parity`: '" + *v + "' is not none, odd or even");
    }
  }
  if (const toml::node* n = t.get("modules")) {
    line.modules = ReadModules(c, *n, where);
  } else {
    c.Fault(t.source(), where, "key `modules` is missing: name the addresses to poll, e.g. modules = [1, 2, 3]");
  }
  if (auto v = c.Integer(t, "period_ms", where, 0, 3600000)) line.periodMs = static_cast<int>(*v);
  if (auto v = c.Integer(t, "timeout_ms", where, 0, 60000)) line.timeoutMs = static_cast<int>(*v);
  if (auto v = c.Integer(t, "turnaround_ms", where, 1, 2000)) line.turnaroundMs = static_cast<int>(*v);
  if (auto v = c.Integer(t, "net_timeout_ms", where, 0, 60000)) line.netTimeoutMs = static_cast<int>(*v);
  if (auto v = c.String(t, "echo", where)) {
    if (*v != "on" && *v != "off" && *v != "auto") {
      c.Fault(t.get("echo")->source(), where, "key `echo`: '" + *v + "' is not on, off or auto");
    }
    line.echo = *v;
  }
  if (auto v = c.String(t, "rs485", where)) {
    std::string why;
    // Parsed here only to check it; the configuration keeps the word itself.
    if (!ParseRs485Mode(*v, why)) c.Fault(t.get("rs485")->source(), where, "key `rs485`: " + why);
    line.rs485 = *v;
    // Needs line.port, so `port` has to be read before this key. A port name that does not parse
    // has its own fault and is not judged again here.
    if (ParsePortName(line.port).ok && IsNetworkKind(ParsePortName(line.port).address.kind)) {
      c.Fault(t.get("rs485")->source(), where, "key `rs485`: a remote line has no RS-485 mode of ours; its device server switches");
    }
  }
  if (auto v = c.Integer(t, "stop_bits", where, 1, 2)) line.stopBits = static_cast<int>(*v);
}

// Without the key nothing changes, so the table alone does not switch its listener on. After a bad
// address `enabled` is not set either, and the checks between listeners in ParseConfig then have
// nothing to add.
void ReadListen(Checker& c, const toml::table& t, const std::string& where, bool& enabled, std::string& host,
                uint16_t& port) {
  auto v = c.String(t, "listen", where);
  if (!v) return;
  std::string why;
  if (!ParseListen(*v, &host, &port, &why)) {
    c.Fault(t.get("listen")->source(), where, "key `listen`: '" + *v + "' " + why);
    return;
  }
  enabled = true;
}

void ReadFace(Checker& c, const toml::table& t, FaceConfig& f) {
  const std::string where = "[face]";
  c.OnlyKnown(t, where, {"listen", "line", "max_clients", "cache", "cache_age_ms", "writes"});
  ReadListen(c, t, where, f.enabled, f.host, f.port);
  // Stored unchecked: the [[line]] tables are read later, and ParseConfig compares the name once
  // they are.
  if (auto v = c.String(t, "line", where)) f.line = *v;
  if (auto v = c.Integer(t, "max_clients", where, 1, 256)) f.maxClients = static_cast<int>(*v);
  if (auto v = c.Bool(t, "cache", where)) f.cache = *v;
  if (auto v = c.Integer(t, "cache_age_ms", where, 1, 3600000)) f.cacheAgeMs = static_cast<int>(*v);
  if (const toml::node* n = t.get("writes")) {
    const auto* a = n->as_array();
    if (a == nullptr) {
      c.Fault(n->source(), where, "key `writes` must be a list of registers ([29, 30]; [] for no writes)");
      return;
    }
    // Cleared only when the key is there: `writes = []` ends with no registers, while leaving the
    // key out keeps the list the struct came with.
    f.writes.clear();
    for (const toml::node& e : *a) {
      const auto* i = e.as_integer();
      if (i == nullptr || i->get() < 0 || i->get() > 65535) {
        c.Fault(e.source(), where, "key `writes`: every entry must be a register from 0 to 65535");
        // Goes on to the next entry, so several bad registers are reported in one run.
        continue;
      }
      // Looks through the entries accepted so far, so the second mention gets the fault and the
      // list holds no register twice.
      if (std::find(f.writes.begin(), f.writes.end(), static_cast<unsigned>(i->get())) != f.writes.end()) {
        c.Fault(e.source(), where, "key `writes`: names register " + std::to_string(i->get()) + " twice");
        continue;
      }
      f.writes.push_back(static_cast<unsigned>(i->get()));
    }
  }
}

void ReadMetrics(Checker& c, const toml::table& t, MetricsConfig& m) {
  const std::string where = "[metrics]";
  c.OnlyKnown(t, where, {"listen"});
  ReadListen(c, t, where, m.enabled, m.host, m.port);
}

}  // namespace

// host and port are written only on success, why only on failure; none of the three may be null.
// An IPv6 address needs brackets, because its own colons would hide where the port begins.
bool ParseListen(const std::string& text, std::string* host, uint16_t* port, std::string* why) {
  std::string h, p;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "is not an address and a port ([::1]:5020)";
      return false;
    }
    h = text.substr(1, close - 1);
    // For "[::1]:5020" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6, "5020".
    p = text.substr(close + 2);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) {
      *why = "is not a numeric IPv6 address and a port ([::1]:5020)";
      return false;
    }
  } else {
    // The last colon splits, so an IPv6 address without brackets arrives here as a host with
    // colons in it and fails as IPv4.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *why = "is not an address and a port (127.0.0.1:5020)";
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    in_addr a4{};
    if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) {
      *why = "is not a numeric IPv4 address and a port (127.0.0.1:5020); names are not looked up";
      return false;
    }
  }
  // At most five digits and nothing else, tested before stoi, which would throw on an empty text
  // or on a number too large for int. What remains, such as 99999, is caught by the comparison.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      std::stoi(p) > 65535) {
    *why = "has no port from 0 to 65535 (0: a free one, named in the log)";
    return false;
  }
  *host = h;
  *port = static_cast<uint16_t>(std::stoi(p));
  return true;
}

bool IsTopicWord(const std::string& word) {
  if (word.empty() || word.size() > 64) return false;
  // Plain ASCII ranges rather than isalnum, so the answer does not depend on the locale and UTF-8
  // letters are refused.
  return std::all_of(word.begin(), word.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_';
  });
}

// Does not throw for a syntax error: result then holds that single fault, since without a parsed
// table there is nothing more to check.
ConfigResult ParseConfig(const std::string& text, const std::string& name) {
  ConfigResult result;
  Checker c(name);
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    c.Fault(e.source(), "", std::string(e.description()));
    result.errors = std::move(c.errors);
    return result;
  }
  ServiceConfig config;
  c.OnlyKnown(root, "", {"mqtt", "spool", "line", "face", "metrics"});
  if (const toml::node* n = root.get("mqtt")) {
    if (const auto* t = n->as_table()) {
      ReadMqtt(c, *t, config.mqtt);
    } else {
      c.Fault(n->source(), "", "`mqtt` must be a table: [mqtt]");
    }
  }
  if (const toml::node* n = root.get("spool")) {
    if (const auto* t = n->as_table()) {
      ReadSpool(c, *t, config.spool);
    } else {
      c.Fault(n->source(), "", "`spool` must be a table: [spool]");
    }
  }
  for (const char* key : {"face", "metrics"}) {
    const toml::node* n = root.get(key);
    if (n == nullptr) continue;
    if (const auto* t = n->as_table()) {
      if (std::string(key) == "face") {
        ReadFace(c, *t, config.face);
      } else {
        ReadMetrics(c, *t, config.metrics);
      }
    } else {
      c.Fault(n->source(), "", std::string("`") + key + "` must be a table: [" + key + "]");
    }
  }
  const toml::node* lines = root.get("line");
  const toml::array* list = lines != nullptr ? lines->as_array() : nullptr;
  // A single [line] is a table, not an array, and ends here. The loop below relies on this test
  // when it uses each entry as a table without asking.
  if (lines != nullptr && (list == nullptr || !list->is_array_of_tables())) {
    c.Fault(lines->source(), "", "`line` must be tables: [[line]]");
  } else if (list == nullptr || list->empty()) {
    c.Fault(root.source(), "", "no [[line]]: name at least one line with its port and modules");
  } else {
    // Names and ports already taken; insert returns false in `second` when the value was there
    // before.
    std::set<std::string> names, ports;
    for (size_t i = 0; i < list->size(); ++i) {
      const toml::table& t = *list->get(i)->as_table();
      LineConfig line;
      ReadLine(c, t, i, line);
      const std::string where = "line " + std::to_string(i + 1) + (line.name.empty() ? "" : " (\"" + line.name + "\")");
      // An empty name or port is not compared, so two lines that both lack one are not also
      // reported as duplicates.
      if (!line.name.empty() && !names.insert(line.name).second) {
        c.Fault(t.get("name")->source(), where, "the name '" + line.name + "' is given to another line too");
      }
      if (!line.port.empty() && !ports.insert(line.port).second) {
        c.Fault(t.get("port")->source(), where,
                "the port '" + line.port + "' is another line's too: one line per port, list all its modules there");
      }
      // Moved last, after the checks above have used its name and port.
      config.lines.push_back(std::move(line));
    }
  }
  // Checked after the loop, when config.lines is complete. An empty face.line is accepted, and the
  // key's position can be taken because the name came from it.
  if (config.face.enabled && !config.face.line.empty() &&
      std::none_of(config.lines.begin(), config.lines.end(),
                   [&](const LineConfig& l) { return l.name == config.face.line; })) {
    c.Fault(root.get("face")->as_table()->get("line")->source(), "[face]",
            "key `line`: no line is named '" + config.face.line + "'");
  }
  // Port 0 is exempt: each listener then gets a free port of its own, so two zeros do not clash.
  if (config.face.enabled && config.metrics.enabled && config.face.port != 0 && config.face.port == config.metrics.port &&
      config.face.host == config.metrics.host) {
    c.Fault(root.get("metrics")->source(), "[metrics]", "key `listen`: the face listens there already");
  }
  result.errors = std::move(c.errors);
  // The one place where a configuration is handed out; with even one fault, result.config stays as
  // it was and the caller gets only the errors.
  if (result.errors.empty()) result.config = std::move(config);
  return result;
}

ConfigResult LoadConfig(const std::string& path) {
  // A regular file of at most kConfigMaxBytes: a FIFO or a device given as
  // the configuration is refused at once instead of holding up the start.
  std::string text;
  FileInputError problem;
  if (!ReadWholeFile(path, kConfigMaxBytes, text, problem)) {
    ConfigResult r;
    // A file that can't be read is reported through the same list as faults in its text, so
    // callers have one kind of failure to handle.
    r.errors.push_back(path + ": cannot be read: " + problem.reason);
    return r;
  }
  // The path doubles as the name that begins each fault.
  return ParseConfig(text, path);
}

}  // namespace vx340::service
