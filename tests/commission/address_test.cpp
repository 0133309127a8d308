// Address 0 is the broadcast address: every module on the line obeys what is
// sent to it. 248 to 255 are no module's. Whatever the user types, a file
// says or a module's register 16 names, none of them reaches the line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/commands.h"
#include "commission/address.h"
#include "commission/backup.h"
#include "commission/scan.h"
#include "module/registers.h"
#include "sim/sim_line.h"

namespace vx340::cli {
namespace {

using Args = std::vector<std::string>;

class TempFile {
 public:
  explicit TempFile(const std::string& name) : path_(::testing::TempDir() + name) {}
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class UnsafeAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DeviceConfig c;
    c.countdown = 600;  // changes allowed
    line_ = std::make_unique<sim::SimLine>(c);
    ctx_.line = line_.get();
    ctx_.useDevice = [](const std::string&) {};
    ctx_.out = &out_;
    ctx_.err = &err_;
    ctx_.sleep = [this](std::chrono::milliseconds d) { line_->clock().Advance(static_cast<uint64_t>(d.count())); };
    ctx_.now = [this] { return Clock::time_point(std::chrono::milliseconds(line_->clock().nowMs)); };
  }
  int Run(const Args& args) {
    out_.str("");
    err_.str("");
    return Main(args, ctx_);
  }
  // Requests to anything but a module address that reached the line.
  size_t UnsafeRequests() const {
    size_t n = 0;
    for (const auto& f : line_->written()) n += !f.empty() && !commission::IsModuleAddress(f[0]);
    return n;
  }
  // A settings file as backup writes it, with its address replaced.
  void WriteFileNaming(const std::string& path, unsigned address) {
    commission::ModuleSettings s;
    s.address = 1;
    auto j = nlohmann::ordered_json::parse(commission::SettingsToJson(s, "2026-01-01T00:00:00Z"));
    j["address"] = address;
    std::ofstream(path) << j.dump(2) << "\n";
  }

  std::unique_ptr<sim::SimLine> line_;
  RunContext ctx_;
  std::ostringstream out_, err_;
};

// What the user types: refused while parsing, before the port is opened.
TEST_F(UnsafeAddress, TypedAddressesAreRefusedBeforeTheLineIsOpened) {
  TempFile file("vx340-address-typed.json");
  WriteFileNaming(file.path(), 1);
  const std::string broadcast = "address 0 is the broadcast address, which every module on the line obeys";
  const std::string reserved = "address 255 is reserved, no module's address";
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"--address", "0", "status"}, "--address: '0': '0' is not an address from 1 to 247 (" + broadcast + ")"},
      {{"--address", "0x00", "write", "1", "5"}, broadcast},
      {{"--address", "255", "monitor", "--count", "1"}, reserved},
      {{"--address", "248", "info"}, "(address 248 is reserved"},
      {{"--address", "1,0", "restore", file.path()}, broadcast},
      {{"--address", "250-255", "restore", file.path()}, "(address 250 is reserved"},
      {{"scan", "--addresses", "0-3"}, broadcast},
      {{"scan", "--addresses", "247-255"}, "'255' is not an address from 1 to 247 (" + reserved + ")"},
      {{"set-comm", "--new-address", "0", "--new-baud", "9600", "--new-parity", "none"},
       "--new-address: '0' is not a number from 1 to 247 (" + broadcast + ")"},
      {{"set-comm", "--new-address", "255", "--new-baud", "9600", "--new-parity", "none", "--follow"}, reserved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(Run(c.args), kExitUsage);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    const std::string err = err_.str();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(line_->openCount(), 0);
  EXPECT_TRUE(line_->written().empty());
}

// An invocation built in code, not parsed: the runner checks again, and
// refuses with the usage code before the port is opened.
TEST_F(UnsafeAddress, AnInvocationNamingThemIsRefusedBeforeOpening) {
  const auto with = [](Command command, auto set) {
    Invocation inv;
    inv.command = command;
    set(inv);
    return inv;
  };
  const Invocation cases[] = {
      with(Command::Status, [](Invocation& i) { i.address = 0; }),
      with(Command::Monitor, [](Invocation& i) { i.address = 255, i.samples = 1; }),
      with(Command::Write, [](Invocation& i) { i.address = 0, i.reg = 1, i.value = 5; }),
      with(Command::SetComm, [](Invocation& i) { i.newAddress = 0; }),
      with(Command::SetComm, [](Invocation& i) { i.newAddress = 255, i.follow = true; }),
      with(Command::Restore, [](Invocation& i) { i.addresses = {1, 0}, i.file = "unused.json"; }),
      with(Command::Scan, [](Invocation& i) { i.scanAddresses = {1, 255}; }),
      with(Command::Backup, [](Invocation& i) { i.address = 256, i.file = "unused.json"; }),
      with(Command::FactoryReset, [](Invocation& i) { i.address = 0; }),
  };
  // Refused before anyone is asked to confirm a broadcast factory reset.
  ctx_.stdinIsTerminal = [] { return true; };
  ctx_.confirm = [](const std::string&) -> bool { ADD_FAILURE() << "asked"; return true; };
  ctx_.unlock = ParseUnlockSetting(std::string("1234"));
  for (const Invocation& inv : cases) {
    SCOPED_TRACE(static_cast<int>(inv.command));
    out_.str("");
    err_.str("");
    EXPECT_EQ(cli::Run(inv, ctx_), kExitUsage);
    EXPECT_NE(err_.str().find("; nothing was sent"), std::string::npos) << err_.str();
  }
  EXPECT_EQ(line_->openCount(), 0);
  EXPECT_TRUE(line_->written().empty());
}

// What the module names: register 16 read back after set-comm --follow, or
// the register a backup saves. The client goes where it talks to the module,
// never where such a register points.
TEST_F(UnsafeAddress, ARegisterNamingThemIsNeverFollowed) {
  for (const uint16_t named : {0, 255}) {
    SCOPED_TRACE(named);
    SetUp();
    // The module answers the follow's parameter read with a CommWord that
    // names the broadcast (or a reserved) address.
    line_->SetAnswerHook([named](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
      if (request[1] == 3 && request[3] == reg::kCommWord && a.size() > 4) {
        a[3] = static_cast<uint8_t>(named);
        a.resize(a.size() - 2);
        sim::AppendCrc(a);
      }
      return a;
    });
    EXPECT_EQ(Run({"set-comm", "--new-address", "3", "--new-baud", "9600", "--new-parity", "none", "--follow"}),
              kExitModule);
    EXPECT_NE(err_.str().find("its registers 16 and 17 say otherwise"), std::string::npos) << err_.str();
    EXPECT_EQ(line_->lastOpen().baud, 9600u);

    // A backup of that module saves the address it answered at; restoring
    // the file with its comm settings finds the module equal to it and
    // sends nothing to the named address.
    TempFile file("vx340-address-register.json");
    ASSERT_EQ(Run({"--address", "3", "backup", file.path()}), kExitOk) << err_.str();
    std::ifstream in(file.path());
    EXPECT_EQ(nlohmann::json::parse(in)["address"], 3);
    EXPECT_EQ(Run({"--address", "3", "restore", "--with-comm", file.path()}), kExitOk) << err_.str();
    EXPECT_NE(out_.str().find("address 3: equals"), std::string::npos) << out_.str();
    EXPECT_EQ(UnsafeRequests(), 0u);
  }
}

// What a file says: refused with the file's other faults, before opening.
TEST_F(UnsafeAddress, ARestoreFileNamingThemIsRefusedBeforeOpening) {
  for (const unsigned named : {0u, 255u}) {
    for (const bool withComm : {false, true}) {
      SCOPED_TRACE(std::to_string(named) + (withComm ? " --with-comm" : ""));
      TempFile file("vx340-address-file.json");
      WriteFileNaming(file.path(), named);
      Args args{"restore", file.path()};
      if (withComm) args.push_back("--with-comm");
      EXPECT_EQ(Run(args), kExitUsage);
      EXPECT_NE(err_.str().find("'address' is " + std::to_string(named) + ", not a module address from 1 to 247 (" +
                                commission::AddressRefusal(named) + "); nothing was written"),
                std::string::npos)
          << err_.str();
    }
  }
  EXPECT_EQ(line_->openCount(), 0);
  EXPECT_TRUE(line_->written().empty());
}

// The library's own guards, for callers other than the command line.
TEST(UnsafeAddressGuards, ClientScannerAndRestoreSendNothing) {
  sim::SimLine line;
  for (const unsigned address : {0u, 248u, 255u}) {
    SCOPED_TRACE(address);
    ModbusClient client(&line, address, 9600, 0);
    ASSERT_TRUE(client.Open(0).ok);
    for (const Answer& a : {client.Read(0, 1), client.Write(1, 60)}) {
      EXPECT_EQ(a.outcome, Outcome::Refused);
      EXPECT_FALSE(a.sent);
      EXPECT_NE(a.detail.find(commission::AddressRefusal(address)), std::string::npos) << a.detail;
    }

    commission::ScanPlan plan = commission::DefaultScanPlan();
    plan.addresses = {1, address, 2};
    commission::Scanner scanner(plan);
    EXPECT_TRUE(scanner.done());
    EXPECT_EQ(scanner.Next().kind, commission::ScanStep::Kind::Done);
    EXPECT_NE(scanner.error().find(commission::AddressRefusal(address)), std::string::npos) << scanner.error();
  }
  EXPECT_TRUE(line.written().empty());

  // A restore that would move the module to address 0 reads and writes
  // nothing; without the comm settings the address does not matter.
  struct CountingIo : commission::RegisterIo {
    int calls = 0;
    bool Read(unsigned, unsigned, std::vector<uint16_t>&, std::string& e) override { return ++calls, e = "x", false; }
    bool Write(unsigned, uint16_t, std::string& e) override { return ++calls, e = "x", false; }
    bool MoveTo(unsigned, const commission::LineSetting&, std::string& e) override { return ++calls, e = "x", false; }
  } io;
  commission::ModuleSettings wanted;
  wanted.address = 0;
  commission::RestoreOptions options;
  options.withComm = true;
  const commission::RestoreReport report = commission::Restore(io, wanted, options);
  EXPECT_EQ(report.result, commission::RestoreReport::Result::Failed);
  EXPECT_NE(report.error.find("broadcast address"), std::string::npos) << report.error;
  EXPECT_EQ(io.calls, 0);
}

}  // namespace
}  // namespace vx340::cli
