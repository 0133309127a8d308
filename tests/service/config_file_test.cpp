// The configuration is read from a regular file of at most 1 MiB: a FIFO,
// a device or a folder named as the configuration is refused at once,
// saying which, instead of holding up the service's start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/config.h"
#include "special_files.h"

namespace vx340::service {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx340-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(ConfigFileTest, SpecialFilesAreRefusedAtOnceSayingWhatTheyAre) {
  for (const auto& f : testing::MakeSpecialFiles(dir, ".toml")) {
    SCOPED_TRACE(f.name);
    const auto start = std::chrono::steady_clock::now();
    const ConfigResult r = LoadConfig(f.path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], f.path + ": cannot be read: " + f.english);
  }
}

TEST_F(ConfigFileTest, ARegularFileIsReadAndALargeOneRefused) {
  const std::string good = dir + "/good.toml";
  std::ofstream(good) << "[[line]]\nname = \"a\"\nport = \"COM1\"\nmodules = [1]\n";
  const ConfigResult r = LoadConfig(good);
  EXPECT_TRUE(r.ok()) << (r.errors.empty() ? "" : r.errors.front());
  const std::string large = dir + "/large.toml";
  std::ofstream(large) << std::string(kConfigMaxBytes + 1, '#');
  const ConfigResult big = LoadConfig(large);
  ASSERT_EQ(big.errors.size(), 1u);
  EXPECT_EQ(big.errors[0], large + ": cannot be read: larger than 1 MiB");
  const ConfigResult missing = LoadConfig(dir + "/none.toml");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0], dir + "/none.toml: cannot be read: no such file or device");
}

}  // namespace
}  // namespace vx340::service
