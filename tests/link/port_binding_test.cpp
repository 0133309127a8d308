/*
 * Checks how COM numbers 1 to 16 get their devices and what a failed open reports. Each test
 * builds its own temporary /dev and /sys, turns a map of settings into a PortEnvironment and
 * passes it to the listing, to the single lookup or to a serial line. Settings claim their numbers
 * first; devices found by the scan then fill the free ones in a fixed order. Expected bindings are
 * written as short names, which the table test expands to paths under the temporary tree.
 */
#include "link/port_binding.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "case_name.h"
#include "link/port.h"
#include "link/posix_serial.h"

namespace vx340 {
namespace {
namespace fs = std::filesystem;

using Settings = std::map<std::string, std::string>;

// A throw-away /dev and /sys: device nodes are plain files (binding never
// opens them with probing off), by-id entries are relative symlinks as udev
// makes them, and sysfs "type" files say which ttyS ports have hardware.
class FakeTree {
 public:
  // mkdtemp() writes the chosen name into `tmpl`, so it must be a writable array. canonical()
  // takes symlinks out of the root, which keeps paths comparable if /tmp is itself a link.
  FakeTree() {
    char tmpl[] = "/tmp/vx340-ports-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(made);
    fs::create_directories(dev());
    fs::create_directories(sys());
  }
  ~FakeTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A copy would remove the same directory when it is destroyed, while the other object still uses
  // it.
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  std::string dev() const { return (root_ / "dev").string(); }
  std::string sys() const { return (root_ / "sys").string(); }
  std::string root() const { return root_.string(); }

  void Device(const std::string& name) { std::ofstream(fs::path(dev()) / name) << ""; }
  void ById(const std::string& name, const std::string& device) {
    const fs::path dir = fs::path(dev()) / "serial" / "by-id";
    fs::create_directories(dir);
    // The target is relative to the link's own directory: from dev/serial/by-id, ../../ttyUSB0 is
    // dev/ttyUSB0.
    fs::create_symlink(fs::path("../..") / device, dir / name);
  }
  void SysType(const std::string& name, const std::string& type) {
    const fs::path dir = fs::path(sys()) / "class" / "tty" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "type") << type << "\n";
  }

  // "@" at the start of a setting stands for the fake /dev.
  PortEnvironment Environment(const Settings& settings) const {
    PortEnvironment env;
    env.devRoot = dev();
    env.sysRoot = sys();
    env.probeDevices = false;
    std::map<std::string, std::string> resolved;
    for (const auto& [k, v] : settings) resolved[k] = Expand(v);
    // The map is captured by value, so the environment stays usable after `settings` is gone. A
    // missing name gives nullopt and an empty setting gives an empty string; binding has to treat
    // both as unset.
    env.setting = [resolved](const std::string& name) -> std::optional<std::string> {
      auto it = resolved.find(name);
      if (it == resolved.end()) return std::nullopt;
      return it->second;
    };
    return env;
  }
  // "@/ttyS2" becomes the fake /dev path plus "/ttyS2". Other values, such as "/dev/null" or an
  // empty one, pass unchanged.
  std::string Expand(const std::string& v) const { return !v.empty() && v[0] == '@' ? dev() + v.substr(1) : v; }

 private:
  fs::path root_;
};

// On-board ports with and without hardware, USB adapters with and without
// by-id names, and the usual noise of a /dev.
void BuildTypicalTree(FakeTree& t) {
  // The 10s beside 1 and 2 tell numeric order from text order, and `ttyS` has the right prefix but
  // no number.
  for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS10", "ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB10",
                           "ttyACM0", "tty", "tty0", "ttyS", "console", "null"}) {
    t.Device(name);
  }
  t.ById("usb-FTDI_FT232R_B-if00-port0", "ttyUSB0");
  t.ById("usb-Arduino_A-if00", "ttyACM0");
  t.ById("usb-Prolific_C-if00-port0", "ttyUSB10");
  t.SysType("ttyS0", "4");
  t.SysType("ttyS1", "0");  // a UART slot the kernel found empty
  t.SysType("ttyS2", "4");
  t.SysType("ttyS10", "16");
  // ttyS3 has no sysfs entry at all and probing is off: not listed.
}

enum class Tree { Typical, ManyOnboard, Empty };

struct BindingCase {
  const char* what;
  Tree tree;
  Settings settings;
  // COM1, COM2, ...: a device under the fake /dev ("" unbound); "*" first
  // marks a number pinned by its setting. Numbers past the list are unbound.
  std::vector<std::string> expected;
};

class PortBindingTest : public ::testing::TestWithParam<BindingCase> {};

TEST_P(PortBindingTest, NumbersFollowSettingsThenAdaptersThenOnboardPorts) {
  const BindingCase& c = GetParam();
  FakeTree t;
  if (c.tree == Tree::Typical) BuildTypicalTree(t);
  if (c.tree == Tree::ManyOnboard) {
    for (int i = 0; i < 20; ++i) {
      t.Device("ttyS" + std::to_string(i));
      t.SysType("ttyS" + std::to_string(i), "4");
    }
  }
  const PortEnvironment env = t.Environment(c.settings);
  const std::vector<PortBinding> ports = ListPortBindings(env);
  ASSERT_EQ(ports.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    std::string want = i < static_cast<int>(c.expected.size()) ? c.expected[i] : "";
    const bool pinned = !want.empty() && want[0] == '*';
    if (pinned) want = want.substr(1);
    // A short name goes under the fake /dev, an absolute path is kept, and an empty entry means no
    // device. A by-id pin is expected as the link's own path, not as the node it points to.
    const std::string device = want.empty() ? "" : (want[0] == '/' ? want : t.dev() + "/" + want);
    SCOPED_TRACE(std::string(c.what) + ", COM" + std::to_string(i + 1));
    EXPECT_EQ(ports[i].number, i + 1);
    EXPECT_EQ(ports[i].device, device);
    EXPECT_EQ(ports[i].fromSetting, pinned);
    // One number per device: a pinned device is not handed out again.
    if (!device.empty()) {
      for (int j = i + 1; j < 16; ++j) {
        std::error_code ec;
        // equivalent() compares the files behind the paths, so a by-id link and its node count as
        // one device. With `ec`, a path that does not exist, such as /nowhere/ttyX, gives false in
        // place of an exception.
        EXPECT_FALSE(!ports[j].device.empty() && fs::equivalent(ports[j].device, device, ec))
            << "COM" << j + 1 << " repeats " << device;
      }
    }
  }
}

// The first three follow their by-id link names, which puts ttyUSB10 before ttyUSB1. Then come the
// other adapters by number and the ttyS ports with hardware; ttyS1 (type 0) and ttyS3 (no entry)
// are left out. Eight numbers are bound, COM9 to COM16 are not.
const std::vector<std::string> kTypicalOrder{"ttyACM0", "ttyUSB0", "ttyUSB10", "ttyUSB1",
                                             "ttyUSB2", "ttyS0",   "ttyS2",    "ttyS10"};

// Numbers between the list and the new entry become empty strings, meaning unbound: eight names
// with an entry at index 15 give 16, with 8 to 14 empty.
std::vector<std::string> With(std::vector<std::string> v, size_t at, const std::string& entry) {
  if (v.size() <= at) v.resize(at + 1);
  v[at] = entry;
  return v;
}

// Unpinned devices keep their order and step over pinned numbers. With COM3 pinned to ttyUSB0's
// link, ttyACM0 and ttyUSB10 take COM1 and COM2, and ttyUSB1 goes on at COM4. Pinning ttyS1, which
// the scan skips, takes nothing from the scanned devices, so nine numbers are in use there.
INSTANTIATE_TEST_SUITE_P(
    PortBindingTest, PortBindingTest,
    ::testing::Values(
        BindingCase{"adapters by by-id name, then the rest by number, then ttyS with hardware",
                    Tree::Typical,
                    {},
                    kTypicalOrder},
        BindingCase{"pinned on-board port is not listed twice",
                    Tree::Typical,
                    {{"VX340_COM1", "@/ttyS2"}},
                    {"*ttyS2", "ttyACM0", "ttyUSB0", "ttyUSB10", "ttyUSB1", "ttyUSB2", "ttyS0", "ttyS10"}},
        BindingCase{"pinned by its by-id link, the adapter is not listed twice",
                    Tree::Typical,
                    {{"VX340_COM3", "@/serial/by-id/usb-FTDI_FT232R_B-if00-port0"}},
                    {"ttyACM0", "ttyUSB10", "*serial/by-id/usb-FTDI_FT232R_B-if00-port0", "ttyUSB1", "ttyUSB2", "ttyS0",
                     "ttyS2", "ttyS10"}},
        BindingCase{"pinned adapter by its node, its by-id twin not listed",
                    Tree::Typical,
                    {{"VX340_COM2", "@/ttyACM0"}},
                    {"ttyUSB0", "*ttyACM0", "ttyUSB10", "ttyUSB1", "ttyUSB2", "ttyS0", "ttyS2", "ttyS10"}},
        BindingCase{"a setting may name a port the scan skips",
                    Tree::Typical,
                    {{"VX340_COM1", "@/ttyS1"}},
                    {"*ttyS1", "ttyACM0", "ttyUSB0", "ttyUSB10", "ttyUSB1", "ttyUSB2", "ttyS0", "ttyS2", "ttyS10"}},
        BindingCase{"the last number pinned to a missing device",
                    Tree::Typical,
                    {{"VX340_COM16", "/nowhere/ttyX"}},
                    With(kTypicalOrder, 15, "*/nowhere/ttyX")},
        BindingCase{"empty setting counts as unset", Tree::Typical, {{"VX340_COM2", ""}}, kTypicalOrder},
        BindingCase{"no COM17", Tree::Typical, {{"VX340_COM17", "@/ttyS1"}, {"VX340_COM0", "@/ttyS1"}}, kTypicalOrder},
        BindingCase{"two pinned numbers",
                    Tree::Typical,
                    {{"VX340_COM1", "@/ttyS10"}, {"VX340_COM4", "@/ttyUSB2"}},
                    {"*ttyS10", "ttyACM0", "ttyUSB0", "*ttyUSB2", "ttyUSB10", "ttyUSB1", "ttyS0", "ttyS2"}},
        BindingCase{"more ports than numbers: leftovers unbound",
                    Tree::ManyOnboard,
                    {},
                    {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyS6", "ttyS7", "ttyS8", "ttyS9", "ttyS10",
                     "ttyS11", "ttyS12", "ttyS13", "ttyS14", "ttyS15"}},
        BindingCase{"nothing found", Tree::Empty, {}, {}},
        BindingCase{"nothing found but a setting",
                    Tree::Empty,
                    {{"VX340_COM5", "/dev/ttyV0"}},
                    {"", "", "", "", "*/dev/ttyV0"}}),
    test::CaseName());

TEST(PortBindingNamesTest, ByIdNamesTravelWithTheirDevice) {
  FakeTree t;
  BuildTypicalTree(t);
  // ttyUSB0 is pinned by its node, so its by-id name has to be found from the device, not from the
  // setting. It leaves the scanned order, which moves ttyUSB10 up to COM2 and ttyUSB1 to COM3.
  const auto ports = ListPortBindings(t.Environment({{"VX340_COM8", "@/ttyUSB0"}}));
  EXPECT_EQ(ports[0].byIdName, "usb-Arduino_A-if00");
  EXPECT_EQ(ports[1].byIdName, "usb-Prolific_C-if00-port0");
  EXPECT_EQ(ports[2].byIdName, "");  // ttyUSB1 has no by-id link
  EXPECT_EQ(ports[7].byIdName, "usb-FTDI_FT232R_B-if00-port0");
}

// The pin on COM3 makes the comparison cover a number from a setting as well as scanned and
// unbound ones. Numbers out of range must come back without a device.
TEST(PortBindingNamesTest, ResolveAgreesWithTheListAndIsUnboundOutsideOneToSixteen) {
  FakeTree t;
  BuildTypicalTree(t);
  const PortEnvironment env = t.Environment({{"VX340_COM3", "@/ttyS1"}});
  const auto ports = ListPortBindings(env);
  for (int n = 1; n <= 16; ++n) {
    const PortBinding b = ResolvePort(n, env);
    EXPECT_EQ(b.number, n);
    EXPECT_EQ(b.device, ports[n - 1].device) << "COM" << n;
    EXPECT_EQ(b.fromSetting, ports[n - 1].fromSetting) << "COM" << n;
  }
  for (int n : {0, -1, 17, 100}) {
    const PortBinding b = ResolvePort(n, env);
    EXPECT_TRUE(b.device.empty()) << n;
    EXPECT_FALSE(b.fromSetting) << n;
  }
}

// ---- A bad setting fails the open and says which setting ---------------------

size_t OpenDescriptors() {
  // The directory scan holds a descriptor of its own and counts it, in the same way on both calls,
  // so the two totals still compare.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct BadSettingCase {
  const char* what;
  std::string value;     // "@" = the fake /dev
  std::string mentions;  // part of the reason besides the setting and path
};

class PortSettingOpenTest : public ::testing::TestWithParam<BadSettingCase> {};

TEST_P(PortSettingOpenTest, OpenFailsNamingTheSettingAndOpensNothing) {
  const BadSettingCase& c = GetParam();
  FakeTree t;
  BuildTypicalTree(t);
  PosixSerialLine line(t.Environment({{"VX340_COM2", c.value}}));
  PortState port{&line, 0};
  const size_t before = OpenDescriptors();
  // The port index starts at 0, so 1 means COM2 and its setting VX340_COM2.
  const OpenResult r = OpenPort(port, 1, 9600, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("VX340_COM2"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find(t.Expand(c.value)), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find(c.mentions), std::string::npos) << r.reason;
  EXPECT_EQ(r.device, t.Expand(c.value));
  EXPECT_EQ(port.isOpen, 0);
  EXPECT_FALSE(line.isOpen());
  EXPECT_EQ(OpenDescriptors(), before);
}

// `@/serial` is a directory because the by-id links live below it, and ttyS0 is a plain file in
// the fake tree. `/dev/null` has no "@", so it is the system's own character device.
INSTANTIATE_TEST_SUITE_P(PortBindingTest, PortSettingOpenTest,
                         ::testing::Values(BadSettingCase{"missing file", "@/ttyUSB9", "No such file"},
                                           BadSettingCase{"regular file", "@/ttyS0", "not a serial device"},
                                           BadSettingCase{"directory", "@/serial", "directory"},
                                           BadSettingCase{"character device that is no tty", "/dev/null",
                                                          "not a serial device"}),
                         test::CaseName());

TEST(PortBindingNamesTest, UnboundNumberFailsNamingPortAndSetting) {
  FakeTree t;
  BuildTypicalTree(t);
  PosixSerialLine line(t.Environment({}));
  PortState port{&line, 0};
  // Index 11 is COM12; the typical tree fills eight numbers, so this one has no device.
  const OpenResult r = OpenPort(port, 11, 9600, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("COM12"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find("VX340_COM12"), std::string::npos) << r.reason;
  EXPECT_EQ(port.isOpen, 0);
}

}  // namespace
}  // namespace vx340
