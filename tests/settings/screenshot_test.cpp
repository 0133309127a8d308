// The pictures of the window the documentation shows: after a read sequence
// from a module whose parameters are unlocked, and asking whether to follow
// a module given new communication parameters.
#include <cstdio>
#include <string>

#include "settings_fixture.h"

namespace vx340::test {
namespace {

class SettingsScreenshotTest : public UnlockedSettingsFixture {};

TEST_F(SettingsScreenshotTest, WindowAfterAReadSequence) {
  shared.currentRelay = 1;
  OpenWindow();
  RunReadSequence();
  ASSERT_NE(window->statusText().find("完成"), std::string::npos);
  std::remove(VX340_SETTINGS_SCREENSHOT);
  EXPECT_TRUE(window->SaveScreenshot(VX340_SETTINGS_SCREENSHOT));
  std::FILE* f = std::fopen(VX340_SETTINGS_SCREENSHOT, "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

// The question and its two answers in the window, in both languages
// ("settings-reconnect.png", "settings-reconnect-en.png").
TEST_F(SettingsScreenshotTest, WindowAskingWhetherToReconnect) {
  for (const char* language : {"zh", "en"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(dlg::SetLanguage(language));
    window.reset();
    device.SetRegister(17, 96);
    device.SetRegister(16, 0x0104);
    OpenWindow();
    window->SetPortIndex(0);
    RunReadSequence();
    window->SelectByUser(SetDlg::kNewAddress, 4);
    window->SelectByUser(SetDlg::kBaudList, 5);
    Press(SetDlg::kCommButton);
    RunWriteChain();
    ASSERT_TRUE(window->IsControlVisible(SetDlg::kReconnectButton));
    const std::string path =
        std::string(VX340_SETTINGS_RECONNECT_SCREENSHOT) + (std::string(language) == "en" ? "-en.png" : ".png");
    std::remove(path.c_str());
    EXPECT_TRUE(window->SaveScreenshot(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_TRUE(dlg::SetLanguage("zh"));
}

}  // namespace
}  // namespace vx340::test
