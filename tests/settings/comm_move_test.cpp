// New communication parameters without losing the module, as a user meets
// them in the settings window: the question before a new rate on a port that
// cannot follow it, the new address checked before anything is written, and
// the module looked for after the writes, whatever became of the echo.
// Clicks are real mouse events on the shown window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "module/encodings.h"
#include "settings_fixture.h"

namespace vx340::test {
namespace {

class CommMoveTest : public UnlockedSettingsFixture {
 protected:
  void TearDown() override {
    ::unsetenv("VX340_COM1");
    UnlockedSettingsFixture::TearDown();
  }
  void Open() {
    OpenWindow();
    window->SetPortIndex(0);
    RunReadSequence();
    line.ClearWritten();
  }
  void Choose(int address, int baudIndex, int parityIndex) {
    window->SelectByUser(SetDlg::kNewAddress, address - 1);
    window->SelectByUser(SetDlg::kBaudList, baudIndex);
    window->SelectByUser(SetDlg::kParityList, parityIndex);
  }
  void TickUntilAsked(int limit = 12) {
    for (int i = 0; i < limit && !window->IsControlVisible(SetDlg::kReconnectButton); ++i) Tick(SetDlg::kWriteTimer);
    ASSERT_TRUE(window->IsControlVisible(SetDlg::kReconnectButton)) << window->statusText();
  }
  bool StatusHas(const std::string& text) const { return window->statusText().find(text) != std::string::npos; }
};

// A port bound to a raw TCP device server: the server's serial port stays
// at 9600, so a new rate is asked about in the window first, with nothing on
// the line; "不写入" writes nothing, "仍然写入" writes and then says the
// module has gone where this line cannot reach.
TEST_F(CommMoveTest, ANewRateOnAFixedRateLineIsAskedAboutFirst) {
  ::setenv("VX340_COM1", "tcp://127.0.0.1:4001", 1);
  Open();
  Choose(1, 5, 2);  // 19200, even
  Press(SetDlg::kCommButton);
  const std::string question =
      "COM1 连接的是原始 TCP 线路 tcp://127.0.0.1:4001：设备服务器的串口保持 9600、无校验，改参数后将无法通过它与模块"
      "通讯。请在设备服务器的端口设置中同时修改波特率和校验，或改用 rfc2217:// 端口。\r\n是否仍然写入？";
  EXPECT_TRUE(StatusEndsWith(question)) << window->statusText();
  EXPECT_TRUE(window->IsControlVisible(SetDlg::kForceButton));
  EXPECT_TRUE(window->IsControlVisible(SetDlg::kNoWriteButton));
  EXPECT_TRUE(window->busy());
  EXPECT_FALSE(window->IsControlEnabled(SetDlg::kReadButton));
  EXPECT_TRUE(line.written().empty());
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(questions.empty()) << "asked in the window, not in a box";

  Press(SetDlg::kNoWriteButton);
  EXPECT_FALSE(window->IsControlVisible(SetDlg::kForceButton));
  EXPECT_FALSE(window->busy());
  EXPECT_TRUE(StatusEndsWith("未写入任何参数")) << window->statusText();
  EXPECT_TRUE(StatusHas("波特率:9600\r\n校验:无")) << window->statusText();
  EXPECT_TRUE(line.written().empty());
  EXPECT_EQ(device.baud(), 9600u);

  Press(SetDlg::kCommButton);
  ASSERT_TRUE(window->askingForce());
  Press(SetDlg::kForceButton);
  RunWriteChain();
  RunReadSequence();
  EXPECT_EQ(device.baud(), 19200u);
  EXPECT_EQ(device.parityIndex(), 2);
  const std::vector<Frame> written = TakeWritten();
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(std::vector<Frame>(written.begin(), written.begin() + 3),
            (std::vector<Frame>{WriteFrame(1, 17, 192), WriteFrame(1, 16, EncodeCommWord(1, 5, 2, {}).commWord),
                                ReadFrame(1, 0, 1)}));
  EXPECT_TRUE(StatusHas("模块已不在原参数下应答，应已改为 地址1、19200、偶校验，本线路无法改变波特率和校验：请将设备"
                        "服务器的串口设为 19200、偶校验，再重新连接。"))
      << window->statusText();
  EXPECT_TRUE(StatusHas("地址:1\r\n波特率:9600\r\n校验:无")) << "where the window talks";}

// The echo of register 16 spoilt on the way: the module took the new
// parameters all the same. The window finds it there and offers to follow
// it; until then it shows the line it talks at, never a mix.
TEST_F(CommMoveTest, ASpoiltEchoOfRegister16StillFindsTheModuleAtItsNewSettings) {
  Open();
  line.SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
    if (request[1] == 6 && request[3] == 16 && !a.empty()) a.back() ^= 0xFF;
    return a;
  });
  Choose(5, 5, 2);
  Press(SetDlg::kCommButton);
  TickUntilAsked();
  EXPECT_TRUE(StatusEndsWith("模块现为 地址5、19200、偶校验\r\n是否按新参数重新连接？")) << window->statusText();
  EXPECT_TRUE(StatusHas("地址:1\r\n波特率:9600\r\n校验:无")) << window->statusText();
  line.SetAnswerHook({});
  Press(SetDlg::kReconnectButton);
  RunReadSequence();
  EXPECT_EQ(window->address(), 5);
  EXPECT_EQ(line.lastOpen().baud, 19200u);
  EXPECT_TRUE(StatusHas("地址:5\r\n波特率:19200\r\n校验:偶\r\n")) << window->statusText();
  EXPECT_TRUE(boxes.empty());
}

// Something answers at the new address: nothing is written, and the window
// says so.
TEST_F(CommMoveTest, ATakenNewAddressWritesNothing) {
  Open();
  line.SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
    return request[0] == 4 && request[1] == 3 ? ReadAnswer(4, {340}) : a;
  });
  Choose(4, 3, 0);
  Press(SetDlg::kCommButton);
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{ReadFrame(4, 0, 1)}));
  for (int i = 0; i < 4 && window->IsTimerRunning(SetDlg::kWriteTimer); ++i) Tick(SetDlg::kWriteTimer);
  EXPECT_FALSE(window->busy());
  EXPECT_TRUE(StatusEndsWith("新地址4已有模块应答（地址4、9600、无校验），未写入任何参数。请另选新地址。"))
      << window->statusText();
  EXPECT_TRUE(TakeWritten().empty());
  EXPECT_EQ(device.address(), 1u);
  EXPECT_TRUE(window->IsControlEnabled(SetDlg::kCommButton));
}

// A loaded file that moves the module onto a taken address: the same check,
// and nothing of the file is written.
TEST_F(CommMoveTest, ALoadedFileNamingATakenAddressWritesNothing) {
  Open();
  ASSERT_TRUE(window->lastRead().has_value());
  commission::ModuleSettings wanted = *window->lastRead();
  wanted.address = 4;
  wanted.rules[0].upper = static_cast<uint16_t>(wanted.rules[0].upper + 1);
  const std::string path = ::testing::TempDir() + "vx340-comm-move-taken.json";
  ASSERT_TRUE(commission::WriteSettingsFile(path, wanted, "2027-01-01T00:00:00Z").ok);
  line.SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> a) {
    return request[0] == 4 && request[1] == 3 ? ReadAnswer(4, {340}) : a;
  });
  questionAnswer = dlg::IDYES;  // the comm settings too, and write
  ASSERT_TRUE(window->LoadSettings(path));
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{ReadFrame(4, 0, 1)}));
  for (int i = 0; i < 4 && window->IsTimerRunning(SetDlg::kWriteTimer); ++i) Tick(SetDlg::kWriteTimer);
  EXPECT_TRUE(StatusEndsWith("新地址4已有模块应答（地址4、9600、无校验），未写入任何参数。请另选新地址。"))
      << window->statusText();
  EXPECT_TRUE(TakeWritten().empty());
  EXPECT_FALSE(window->busy());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vx340::test
