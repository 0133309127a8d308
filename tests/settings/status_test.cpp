// What the status line says about the last request and about a write chain
// as a whole: the outcome the engine reported, and the read-back compared
// with what was written.
#include <functional>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace vx340::test {
namespace {

class SettingsStatusTest : public UnlockedSettingsFixture {
 protected:
  void OpenAndRead() {
    OpenWindow();
    RunReadSequence();
    ASSERT_TRUE(GuardedButtonsEnabled());
    line.ClearWritten();
    questionAnswer = dlg::IDYES;  // the maintenance commands are confirmed
  }

  // Relay 2 (index 1): function 1, channel 4, delay 25, limits 600 and 200.
  void EnterRelay2Rule() {
    window->SelectByUser(1003, 1);
    window->SelectByUser(1019, 1);
    window->SelectByUser(1020, 4);
    Type(1009, "25");
    Type(1010, "600");
    Type(1012, "200");
  }

  // The chain and the read sequence after it, to their end.
  void RunChainAndReadBack() {
    RunWriteChain();
    RunReadSequence();
  }

  // The part of the status after the counters line.
  std::string Extra() const {
    const std::string& s = window->statusText();
    const size_t counters = s.find("收到:");
    const size_t end = s.find("\r\n", counters);
    return end == std::string::npos ? std::string() : s.substr(end + 2);
  }
};

using Hook = std::function<std::vector<uint8_t>(std::vector<uint8_t>)>;

// The register read's answer, every way it can end. The data field shows a
// number only from an answer that holds one; otherwise it keeps its old
// number and the status says it was not updated.
TEST_F(SettingsStatusTest, RegisterReadSaysWhatBecameOfTheRequest) {
  const struct {
    const char* name;
    Hook answer;
    const char* status;
    const char* data;
    uint32_t received;
    uint32_t timeouts;
  } cases[] = {
      {"answered", [](std::vector<uint8_t> a) { return a; }, "完成", "96", 1, 0},
      {"exception 02", [](std::vector<uint8_t>) { return sim::ExceptionAnswer(1, 3, 2); },
       "异常02 非法数据地址，数据未更新", "5", 0, 0},
      {"exception 04", [](std::vector<uint8_t>) { return sim::ExceptionAnswer(1, 3, 4); },
       "异常04 从站设备故障，数据未更新", "5", 0, 0},
      {"silence", [](std::vector<uint8_t>) { return std::vector<uint8_t>{}; }, "未应答，数据未更新", "5", 0, 1},
      {"bad CRC", [](std::vector<uint8_t> a) { a.back() ^= 1; return a; }, "应答被拒绝：CRC错误，数据未更新", "5", 0, 0},
      {"no register in it", [](std::vector<uint8_t>) { return ReadAnswer(1, {}); }, "应答无效，数据未更新", "5", 1, 0},
  };
  OpenAndRead();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line.ClearWritten();
    line.SetAnswerHook([&c](size_t index, const std::vector<uint8_t>&, std::vector<uint8_t> answer) {
      return index == 0 ? c.answer(std::move(answer)) : answer;
    });
    const TrafficCounters was = shared.counters;
    Type(1024, "17");
    Type(1013, "5");
    window->Click(1026);
    RunWriteChain();
    EXPECT_EQ(Extra(), c.status);
    EXPECT_EQ(Field(1013), c.data);
    EXPECT_EQ(shared.counters.received - was.received, c.received);
    EXPECT_EQ(shared.counters.timeouts - was.timeouts, c.timeouts);
    EXPECT_EQ(line.written().size(), 1u);
  }
}

// The module echoed every write but holds something else afterwards: the
// register, the value written and the value read back are named.
TEST_F(SettingsStatusTest, ReadBackThatDiffersIsNamed) {
  const struct {
    const char* name;
    std::function<void()> enter;
    int button;
    unsigned reg;      // the module keeps `kept` in it after the echo
    uint16_t kept;
    const char* status;
  } cases[] = {
      {"relay rule, upper limit", [this] { EnterRelay2Rule(); }, 1005, 86, 500,
       "寄存器86 写入600 读回500"},
      {"single register",
       [this] {
         Type(1024, "84");
         Type(1013, "7");
       },
       1023, 84, 8, "寄存器84 写入7 读回8"},
      {"countdown", [this] { Type(1011, "45"); }, 1022, 1, 0, "寄存器1 写入45 读回0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.SetAnswerHook({});
    device.SetRegister(1, 600);
    OpenAndRead();
    line.SetAnswerHook([&](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      if (request[1] == 6 && (request[2] << 8 | request[3]) == static_cast<int>(c.reg)) device.SetRegister(c.reg, c.kept);
      return answer;
    });
    c.enter();
    window->Click(c.button);
    RunChainAndReadBack();
    EXPECT_EQ(Extra(), c.status);
  }
}

// The countdown runs down in the module between the write and the read-back:
// a second's worth is no difference, more is.
TEST_F(SettingsStatusTest, CountdownReadBackAllowsTheModulesOwnCounting) {
  const struct {
    uint16_t readBack;
    const char* status;
  } cases[] = {{45, "完成"}, {44, "完成"}, {43, "寄存器1 写入45 读回43"}, {46, "寄存器1 写入45 读回46"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readBack);
    window.reset();
    line.SetAnswerHook({});
    OpenAndRead();
    line.SetAnswerHook([&c](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      if (request == ReadFrame(1, 0, 16)) {
        answer[5] = static_cast<uint8_t>(c.readBack >> 8);
        answer[6] = static_cast<uint8_t>(c.readBack);
        answer.resize(answer.size() - 2);
        sim::AppendCrc(answer);
      }
      return answer;
    });
    Type(1011, "45");
    window->Click(1022);
    RunChainAndReadBack();
    EXPECT_EQ(Extra(), c.status);
    EXPECT_EQ(Field(1011), std::to_string(c.readBack));
  }
}

// A write whose echo never came: the chain goes on, and its end names that
// write instead of "完成", with what the module holds where it is read back.
TEST_F(SettingsStatusTest, LostWriteIsNamedAtTheEndOfItsChain) {
  const struct {
    const char* name;
    std::function<void()> enter;
    int button;
    unsigned lostReg;
    uint16_t lostValue;
    bool readBack;  // the register is read back, and the module never took the write
  } cases[] = {
      {"upper limit in the middle of the relay rule", [this] { EnterRelay2Rule(); }, 1005, 86,
       600, true},
      {"factory defaults command", [] {}, 1025, 0, 9012, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    line.SetAnswerHook({});
    OpenAndRead();
    const uint16_t before = device.Register(c.lostReg);
    line.SetAnswerHook([&](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
      if (request != WriteFrame(1, c.lostReg, c.lostValue)) return answer;
      if (c.readBack) device.SetRegister(c.lostReg, before);
      return std::vector<uint8_t>{};
    });
    c.enter();
    window->Click(c.button);
    RunChainAndReadBack();
    std::string expected = "寄存器" + std::to_string(c.lostReg) + " 写入" + std::to_string(c.lostValue) + " 未应答";
    if (c.readBack) expected += " 读回" + std::to_string(before);
    EXPECT_EQ(Extra(), expected);
    EXPECT_FALSE(window->busy());
  }
}

// Ticks that come while a request is still within its time-out neither
// wait nor send; the step is taken up when the time-out has come.
TEST_F(SettingsStatusTest, TickWhileTheRequestIsOpenSendsNothing) {
  OpenAndRead();
  sim::FaultPlan silent;
  silent.silent = true;
  device.SetFaults(silent);
  Type(1024, "20");
  Type(1013, "9");
  window->Click(1023);
  const std::string before = window->statusText();
  Tick(SetDlg::kWriteTimer);  // 300 ms of the echo's 460
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 20, 9)}));
  EXPECT_TRUE(shared.engine.busy());
  EXPECT_TRUE(window->IsTimerRunning(SetDlg::kWriteTimer));
  EXPECT_EQ(window->statusText(), before);
  EXPECT_EQ(shared.counters.timeouts, 0u);
  Tick(SetDlg::kWriteTimer);
  EXPECT_EQ(shared.counters.timeouts, 1u);
  EXPECT_EQ(Extra(), "未应答");
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{ReadFrame(1, 0, 16)}));
  RunReadSequence();
  EXPECT_EQ(shared.counters.timeouts, 4u);
  EXPECT_EQ(Extra(), "寄存器20 写入9 未应答");
}

// A device that goes away is not silence: no time-out is counted, the chain
// ends, and nothing more is sent or counted as sent.
TEST_F(SettingsStatusTest, LostPortEndsTheChainAndIsSaid) {
  OpenAndRead();
  sim::FaultPlan silent;
  silent.silent = true;
  device.SetFaults(silent);
  Type(1024, "20");
  Type(1013, "9");
  window->Click(1023);
  Tick(SetDlg::kWriteTimer);
  line.HangUp();
  const TrafficCounters was = shared.counters;
  Tick(SetDlg::kWriteTimer);
  EXPECT_EQ(Extra(), "寄存器20 写入9 串口断开");
  EXPECT_EQ(shared.counters.timeouts, was.timeouts);
  EXPECT_FALSE(window->busy());
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kReadTimer));
  EXPECT_EQ(shared.port.isOpen, 0);
  EXPECT_TRUE(window->IsControlEnabled(1004));
  // A button pressed now sends nothing and says why.
  window->Click(1004);
  EXPECT_EQ(Extra(), "串口断开");
  EXPECT_EQ(shared.counters.sent, was.sent);
  EXPECT_FALSE(window->busy());
}

// A module's name is the module's text: a CR LF in it would start a new
// status line that looks like the window's own, an escape would be junk.
class NamedModuleStatusTest : public SettingsFixture {
 protected:
  static sim::DeviceConfig Named() {
    sim::DeviceConfig c = ModuleConfig();
    c.modelName = "VX\r\n地址:9\x1b";
    return c;
  }
  NamedModuleStatusTest() : SettingsFixture(Named()) {}
};

TEST_F(NamedModuleStatusTest, ControlCharactersInTheNameAreShownEscaped) {
  OpenWindow();
  RunReadSequence();
  EXPECT_EQ(window->modelText(), "型号:VX\\r\\n地址:9\\x1b-340\r\n");
  const std::string& status = window->statusText();
  EXPECT_EQ(status.rfind("型号:VX\\r\\n地址:9\\x1b-340\r\n地址:1\r\n", 0), 0u) << status;
  EXPECT_EQ(status.find('\x1b'), std::string::npos) << status;
}

}  // namespace
}  // namespace vx340::test
