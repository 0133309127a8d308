// Against an independent Modbus implementation (libmodbus): its master
// talks to vx340-sim over a pty, and our link layer talks to its slave.
#include <modbus.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "frames.h"
#include "link/port.h"
#include "link/posix_serial.h"
#include "module/encodings.h"
#include "module/registers.h"
#include "modbus_slave.h"
#include "sim_launcher.h"

namespace vx340::sim {
namespace {

using vx340::testing::SimLauncher;

class LibmodbusMaster {
 public:
  explicit LibmodbusMaster(const std::string& path, int baud = 9600) {
    ctx_ = modbus_new_rtu(path.c_str(), baud, 'N', 8, 1);
    if (!ctx_) return;
    modbus_set_slave(ctx_, 1);
    modbus_set_response_timeout(ctx_, 1, 0);
    connected_ = modbus_connect(ctx_) == 0;
  }
  ~LibmodbusMaster() {
    if (ctx_) {
      if (connected_) modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  bool ok() const { return connected_; }
  modbus_t* ctx() { return ctx_; }

 private:
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
};

TEST(Interop, LibmodbusMasterTalksToTheSimulator) {
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--address", "1"}));
  LibmodbusMaster m(sim.pty());
  ASSERT_TRUE(m.ok()) << modbus_strerror(errno);

  // The status block the monitor reads: registers 31 to 48.
  uint16_t status[18] = {};
  ASSERT_EQ(modbus_read_registers(m.ctx(), 31, 18, status), 18) << modbus_strerror(errno);
  EXPECT_LE(status[0], 0xFF);  // relay state: relays 1 to 8
  for (int k = 1; k <= 8; ++k) {
    EXPECT_GE(static_cast<int16_t>(status[k]), 4000 - 50) << "channel " << k;
    EXPECT_LE(static_cast<int16_t>(status[k]), 20000 + 50) << "channel " << k;
  }
  uint16_t header[16] = {};
  ASSERT_EQ(modbus_read_registers(m.ctx(), 0, 16, header), 16);
  EXPECT_EQ(header[0], 340);
  uint16_t params[16] = {};
  ASSERT_EQ(modbus_read_registers(m.ctx(), 16, 16, params), 16);
  EXPECT_EQ(params[0], 0x0104);
  EXPECT_EQ(DecodeModelNameRegisters(params + 6), "VX340-SIM");

  // Locked: a rule write is refused with "illegal data value".
  EXPECT_EQ(modbus_write_register(m.ctx(), 85, 14025), -1);
  EXPECT_EQ(errno, EMBXILVAL);
  // The countdown is always writable; then the rule is too.
  ASSERT_EQ(modbus_write_register(m.ctx(), 1, 30), 1) << modbus_strerror(errno);
  uint16_t countdown = 0;
  ASSERT_EQ(modbus_read_registers(m.ctx(), 1, 1, &countdown), 1);
  EXPECT_GE(countdown, 29);
  EXPECT_LE(countdown, 30);
  ASSERT_EQ(modbus_write_register(m.ctx(), 85, 14025), 1) << modbus_strerror(errno);
  uint16_t rule = 0;
  ASSERT_EQ(modbus_read_registers(m.ctx(), 85, 1, &rule), 1);
  EXPECT_EQ(rule, 14025);

  // Out of range: "illegal data address"; too many: "illegal data value".
  uint16_t many[125];
  EXPECT_EQ(modbus_read_registers(m.ctx(), 120, 10, many), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

class OurLinkAgainstLibmodbus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slave.ok());
    for (int r = 0; r < 128; ++r) slave.registers()[r] = static_cast<uint16_t>(r * 257 ^ 0x1234);
    slave.Start();
    line.SetDeviceOverride(slave.path());
    port.line = &line;
    ASSERT_TRUE(OpenPort(port, 0, 9600, 0).ok);
  }

  test::ModbusSlave slave;
  PosixSerialLine line;
  PortState port;
};

TEST_F(OurLinkAgainstLibmodbus, BlocksReadAsTheSlaveHoldsThem) {
  for (const ReadBlock b : {block::kMonitorHeader, block::kMonitorRules, block::kMonitorStatus,
                            block::kSettingsParameters, block::kSettingsRules, ReadBlock{127, 1}}) {
    RequestFrame f;
    BuildReadRequest(f, 1, b.start, b.count);
    // libmodbus answers at once, so no purge here: it would race the answer.
    SendRequest(port, f);
    ResponseBuffer buf;
    const size_t n = ReadResponse(port, buf.data(), 80);
    ASSERT_TRUE(AcceptReadAnswer(buf.data(), n, 1)) << "block at " << b.start;
    ASSERT_EQ(ReadAnswerByteCount(buf.data()), 2 * b.count);
    for (unsigned i = 0; i < b.count; ++i) {
      EXPECT_EQ(ReadAnswerRegister(buf.data(), i), slave.registers()[b.start + i]) << "register " << b.start + i;
    }
  }
}

TEST_F(OurLinkAgainstLibmodbus, WriteLandsAndExceptionIsNoAnswer) {
  RequestFrame f;
  BuildWriteRequest(f, 1, 90, 1234);
  SendRequest(port, f);
  ResponseBuffer buf;
  size_t n = ReadResponse(port, buf.data(), 20);
  EXPECT_TRUE(AcceptWriteAnswer(buf.data(), n, 1));
  EXPECT_EQ(slave.registers()[90], 1234);

  BuildReadRequest(f, 1, 120, 10);
  SendRequest(port, f);
  n = ReadResponse(port, buf.data(), 80);
  EXPECT_EQ(n, 5u);  // an answer, not a time-out...
  EXPECT_EQ(buf[1], 0x83);
  EXPECT_FALSE(AcceptReadAnswer(buf.data(), n, 1));  // ...but not accepted
}

}  // namespace
}  // namespace vx340::sim
