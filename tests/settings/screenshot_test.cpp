// The picture of the window the documentation shows: after a read sequence
// from a module whose parameters are unlocked.
#include <cstdio>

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

}  // namespace
}  // namespace vx340::test
