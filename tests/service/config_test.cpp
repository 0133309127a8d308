// The service's configuration file: the documented example works as it
// stands, and every fault is named with its line and key.
#include "service/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx340::service {
namespace {

// Runs TOML text through ParseConfig and checks either the resulting ServiceConfig or the list of
// errors. The first three tests cover values, defaults and the optional face and metrics tables;
// the parameterised test takes its broken texts and expected fragments from the table at the end.
// This example serves two of the tests, once alone and once with more tables appended, so a change
// here moves line numbers and values that they check.
constexpr const char* kExample = R"(
[mqtt]
host = "127.0.0.1"
port = 1883
[[line]]
name = "bench"
port = "/dev/ttyUSB0"   # COMn, a device path or a remote form
baud = 9600
parity = "none"
modules = [1, 2, 3]
period_ms = 600
)";

TEST(ServiceConfig, TheDocumentedExampleWorksAsItStands) {
  const ConfigResult r = ParseConfig(kExample, "vx340d.toml");
  ASSERT_TRUE(r.ok()) << (r.errors.empty() ? "" : r.errors.front());
  const ServiceConfig& c = *r.config;
  EXPECT_EQ(c.mqtt.host, "127.0.0.1");
  EXPECT_EQ(c.mqtt.port, 1883);
  EXPECT_FALSE(c.mqtt.tls());
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].name, "bench");
  EXPECT_EQ(c.lines[0].port, "/dev/ttyUSB0");
  EXPECT_EQ(c.lines[0].baud, 9600u);
  // The index follows the order none, odd, even, so none is 0 and the even of the next test is 2.
  EXPECT_EQ(c.lines[0].parityIndex, 0);
  EXPECT_EQ(c.lines[0].modules, (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(c.lines[0].periodMs, 600);
  EXPECT_EQ(c.lines[0].sourceLine, 5);
}

TEST(ServiceConfig, ListsRangesRemoteFormsAndTls) {
  const ConfigResult r = ParseConfig(R"(
[mqtt]
host = "broker.plant"
username = "line"
password_file = "/etc/vx340d/password"
ca_file = "/etc/vx340d/ca.pem"
protocol = "5"
[spool]
dir = "/tmp/spool"
max_mb = 8
[[line]]
name = "hall-2"
port = "rfc2217://127.0.0.1:4001"
baud = 19200
parity = "even"
modules = "1-10,17"
period_ms = 0
echo = "on"
[[line]]
name = "panel"
port = "/dev/ttyAMA0"
modules = [5]
rs485 = "rts-on-send,delay-after=2"
stop_bits = 2
)",
                                     "f.toml");
  ASSERT_TRUE(r.ok()) << (r.errors.empty() ? "" : r.errors.front());
  // The text sets no port, so 8883 has to come from the default that applies once ca_file is
  // given.
  EXPECT_EQ(r.config->mqtt.port, 8883) << "TLS moves the default port";
  EXPECT_EQ(r.config->mqtt.protocol, 5);
  // max_mb counts units of 2^20 bytes: 8 becomes 8,388,608.
  EXPECT_EQ(r.config->spool.maxBytes, 8u << 20);
  // The range 1-10 gives ten addresses and 17 the eleventh; order is kept, so 17 comes last.
  EXPECT_EQ(r.config->lines[0].modules.size(), 11u);
  EXPECT_EQ(r.config->lines[0].modules.back(), 17u);
  EXPECT_EQ(r.config->lines[0].parityIndex, 2);
  EXPECT_EQ(r.config->lines[0].echo, "on");
  EXPECT_EQ(r.config->lines[1].rs485, "rts-on-send,delay-after=2");
  EXPECT_EQ(r.config->lines[1].stopBits, 2);
}

TEST(ServiceConfig, FaceAndMetricsAreOffUnlessListenIsGiven) {
  const ConfigResult off = ParseConfig(kExample, "f.toml");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off.config->face.enabled);
  EXPECT_FALSE(off.config->metrics.enabled);
  // The defaults are filled in even while the face is off, so they can be read without a [face]
  // table.
  const FaceConfig defaults = off.config->face;
  EXPECT_EQ(defaults.maxClients, 8);
  EXPECT_TRUE(defaults.cache);
  EXPECT_EQ(defaults.writes, (std::vector<unsigned>{29, 30})) << "the relay masks only, by default";

  // Appending works because the example ends with a line break and each new table header closes
  // the one before it. The second line gives `line = "hall"` a name to match that is not the
  // first.
  const ConfigResult on = ParseConfig(std::string(kExample) + R"(
[[line]]
name = "hall"
port = "COM2"
modules = [7]
[face]
listen = "127.0.0.1:5020"
line = "hall"
max_clients = 2
cache = false
cache_age_ms = 3000
writes = []
[metrics]
listen = "[::1]:9340"
)",
                                      "f.toml");
  ASSERT_TRUE(on.ok()) << (on.errors.empty() ? "" : on.errors.front());
  const FaceConfig& f = on.config->face;
  EXPECT_TRUE(f.enabled);
  EXPECT_EQ(f.host, "127.0.0.1");
  EXPECT_EQ(f.port, 5020);
  EXPECT_EQ(f.line, "hall");
  EXPECT_EQ(f.maxClients, 2);
  EXPECT_FALSE(f.cache);
  EXPECT_EQ(f.cacheAgeMs, 3000);
  // Leaving `writes` out gives 29 and 30, so an empty list must be told apart from a missing key.
  EXPECT_TRUE(f.writes.empty()) << "an empty list: no writes at all";
  EXPECT_TRUE(on.config->metrics.enabled);
  // The brackets part the IPv6 address from the port and are not kept in the host.
  EXPECT_EQ(on.config->metrics.host, "::1");
  EXPECT_EQ(on.config->metrics.port, 9340);
}

// A broken text with the faults it must bring. The name becomes part of the test's name, so it
// must be unique and hold letters, digits and underscores alone.
struct FaultCase {
  const char* name;
  const char* text;
  std::vector<std::string> expected;  // each must be within one error line, in order
};

class ServiceConfigFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ServiceConfigFaults, EachFaultNamesItsLineAndKey) {
  const ConfigResult r = ParseConfig(GetParam().text, "f.toml");
  EXPECT_FALSE(r.ok());
  // The counts must match before the loop indexes `expected`, and an extra fault fails the case as
  // much as a missing one. The lambda joins all errors for the message and runs on failure alone.
  ASSERT_EQ(r.errors.size(), GetParam().expected.size()) << [&] {
    std::string all;
    for (const std::string& e : r.errors) all += e + "\n";
    return all;
  }();
  for (size_t i = 0; i < r.errors.size(); ++i) {
    EXPECT_NE(r.errors[i].find(GetParam().expected[i]), std::string::npos) << r.errors[i];
    // Each fault must stay on one line, even when the text quoted in it held a line break.
    EXPECT_EQ(r.errors[i].find('\n'), std::string::npos) << r.errors[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceConfigFaults,
    ::testing::Values(
        FaultCase{"not_toml", "[mqtt\nhost=1", {"f.toml:1: "}},
        // A line break in a quoted key stays out of the one-line fault.
        FaultCase{"key_with_a_line_break", "[mqtt]\n\"ho\\nst\" = 1\n[[line]]\nname = \"a\"\nport = \"COM1\"\nmodules = [1]\n",
                  {"unknown key `ho st`"}},
        FaultCase{"no_line", "[mqtt]\nhost = \"127.0.0.1\"\n", {"no [[line]]"}},
        FaultCase{"bad_rate_and_parity",
                  "[[line]]\nname = \"a\"\nport = \"COM1\"\nbaud = 9601\nparity = \"mark\"\nmodules = [1]\n",
                  {"f.toml:4: line 1 (\"a\"): key `baud` must be a rate the module knows",
                   "f.toml:5: line 1 (\"a\"): key `parity`: 'mark' is not none, odd or even"}},
        FaultCase{"broadcast_and_twice",
                  "[[line]]\nname = \"a\"\nport = \"COM1\"\nmodules = [0, 2]\n[[line]]\nname = \"b\"\nport = "
                  "\"COM2\"\nmodules = \"1-3,2\"\n",
                  {"f.toml:4: line 1 (\"a\"): key `modules`: '0' is not an address from 1 to 247 (address 0 is the "
                   "broadcast address",
                   "f.toml:8: line 2 (\"b\"): key `modules`: names address 2 twice"}},
        FaultCase{"missing_keys", "[[line]]\nbaud = 9600\n",
                  {"line 1: key `name` is missing", "line 1: key `port` is missing", "key `modules` is missing"}},
        FaultCase{"typo_and_name_in_topics",
                  "[mqtt]\nhots = \"x\"\n[[line]]\nname = \"a/b\"\nport = \"COM1\"\nmodules = [1]\nperiod = 5\n",
                  {"f.toml:2: [mqtt]: unknown key `hots`", "f.toml:7: line 1 (\"a/b\"): unknown key `period`",
                   "f.toml:4: line 1 (\"a/b\"): key `name`: 'a/b' must be letters"}},
        FaultCase{"one_port_two_lines",
                  "[[line]]\nname = \"a\"\nport = \"COM1\"\nmodules = [1]\n[[line]]\nname = \"a\"\nport = "
                  "\"COM1\"\nmodules = [2]\n",
                  {"f.toml:6: line 2 (\"a\"): the name 'a' is given to another line too",
                   "f.toml:7: line 2 (\"a\"): the port 'COM1' is another line's too"}},
        FaultCase{"bad_port_and_mqtt_port",
                  "[mqtt]\nport = 70000\n[[line]]\nname = \"a\"\nport = \"tcp://127.0.0.1\"\nmodules = [1]\n",
                  {"f.toml:2: [mqtt]: key `port`: 70000 is not from 1 to 65535", "f.toml:5: line 1 (\"a\"): key `port`: "}},
        FaultCase{"adapter_options",
                  "[[line]]\nname = \"a\"\nport = \"COM1\"\nmodules = [1]\necho = \"maybe\"\nrs485 = \"rts-sideways\"\n"
                  "stop_bits = 3\n[[line]]\nname = \"b\"\nport = \"tcp://127.0.0.1:4001\"\nmodules = [1]\nrs485 = \"\"\n",
                  {"f.toml:5: line 1 (\"a\"): key `echo`: 'maybe' is not on, off or auto", "f.toml:6: line 1 (\"a\"): key `rs485`: ",
                   "f.toml:7: line 1 (\"a\"): key `stop_bits`: 3 is not from 1 to 2",
                   "f.toml:12: line 2 (\"b\"): key `rs485`: a remote line has no RS-485 mode"}},
        FaultCase{"face_listen_by_name_and_without_port",
                  "[face]\nlisten = \"localhost:5020\"\n[metrics]\nlisten = \"127.0.0.1\"\n[[line]]\nname = \"a\"\nport "
                  "= \"COM1\"\nmodules = [1]\n",
                  {"f.toml:2: [face]: key `listen`: 'localhost:5020' is not a numeric IPv4 address",
                   "f.toml:4: [metrics]: key `listen`: '127.0.0.1' is not an address and a port"}},
        FaultCase{"face_keys",
                  "[face]\nlisten = \"127.0.0.1:5020\"\nline = \"b\"\nmax_clients = 0\nwrites = [29, 29, -1]\n"
                  "cache = 1\nreads = 3\n[[line]]\nname = \"a\"\nport = \"COM1\"\nmodules = [1]\n",
                  {"f.toml:7: [face]: unknown key `reads`", "f.toml:4: [face]: key `max_clients`: 0 is not from 1 to 256",
                   "f.toml:6: [face]: key `cache` must be true or false", "f.toml:5: [face]: key `writes`: names register 29 twice",
                   "f.toml:5: [face]: key `writes`: every entry must be a register from 0 to 65535",
                   "f.toml:3: [face]: key `line`: no line is named 'b'"}},
        FaultCase{"face_and_metrics_on_one_port",
                  "[face]\nlisten = \"127.0.0.1:5020\"\n[metrics]\nlisten = \"127.0.0.1:5020\"\n[[line]]\nname = \"a\"\n"
                  "port = \"COM1\"\nmodules = [1]\n",
                  {"[metrics]: key `listen`: the face listens there already"}},
        FaultCase{"password_without_user_and_half_a_certificate",
                  "[mqtt]\npassword_file = \"/p\"\ncert_file = \"/c\"\nca_file = \"/ca\"\n[[line]]\nname = \"a\"\nport "
                  "= \"COM1\"\nmodules = [1]\n",
                  {"`cert_file` and `key_file` go together", "f.toml:2: [mqtt]: a password needs a `username`"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx340::service
