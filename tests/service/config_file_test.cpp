// The configuration is read from a regular file of at most 1 MiB: a FIFO,
// a device or a folder named as the configuration is refused at once,
// saying which, instead of holding up the service's start. So are the
// password and TLS files it names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/config.h"
#include "service/daemon.h"
#include "service/mqtt_link.h"
#include "special_files.h"

namespace vx340::service {
namespace {

// Feeds LoadConfig, ReadPasswordFile and CheckFiles with special, oversized, missing and ordinary
// files and holds them to exact error texts. Each test gets its own temporary directory from
// SetUp, and MakeSpecialFiles puts its files there under the given suffix. A special file brings
// its path and the phrase that the refusal must end with, so the loops need no table of their own;
// the last test picks files by index instead.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X in place, so the string must be writable and
    // the X must stay at its end.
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
    // Opening a FIFO to read normally waits for a writer, and reading /dev/zero never ends. Five
    // seconds is generous for a refusal that needs no content.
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
  // One byte above the limit, and all of it a TOML comment, so size is the one ground for refusal.
  // The temporary stream closes at the end of the statement, which puts the bytes in the file
  // before LoadConfig opens it.
  std::ofstream(large) << std::string(kConfigMaxBytes + 1, '#');
  const ConfigResult big = LoadConfig(large);
  ASSERT_EQ(big.errors.size(), 1u);
  EXPECT_EQ(big.errors[0], large + ": cannot be read: larger than 1 MiB");
  const ConfigResult missing = LoadConfig(dir + "/none.toml");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0], dir + "/none.toml: cannot be read: no such file or device");
}

TEST_F(ConfigFileTest, ThePasswordFileIsOneLineOfABoundedRegularFile) {
  for (const auto& f : testing::MakeSpecialFiles(dir, ".password")) {
    SCOPED_TRACE(f.name);
    const auto start = std::chrono::steady_clock::now();
    std::string password = "unset", error;
    EXPECT_FALSE(ReadPasswordFile(f.path, password, &error, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(error, "the password file " + f.path + " cannot be read: " + f.english);
  }
  const std::string large = dir + "/large.password";
  std::ofstream(large) << std::string(kPasswordFileMaxBytes + 1, 'p');
  std::string password, error, warning;
  EXPECT_FALSE(ReadPasswordFile(large, password, &error, &warning));
  EXPECT_EQ(error, "the password file " + large + " cannot be read: larger than 4 KiB");

  const std::string good = dir + "/good.password";
  // The password ends before the CRLF, and the second line is not taken into it.
  std::ofstream(good) << "s3cret\r\nsecond line\n";
  ::chmod(good.c_str(), 0600);
  EXPECT_TRUE(ReadPasswordFile(good, password, &error, &warning));
  EXPECT_EQ(password, "s3cret");
  EXPECT_EQ(warning, "");
  ::chmod(good.c_str(), 0644);
  // Looser permissions bring a warning, yet the read still succeeds.
  EXPECT_TRUE(ReadPasswordFile(good, password, &error, &warning));
  EXPECT_EQ(warning, "the password file " + good + " may be read by other users (chmod 600 it)");
}

TEST_F(ConfigFileTest, TlsAndPasswordFilesThatAreNotRegularFilesAreFaults) {
  const auto special = testing::MakeSpecialFiles(dir, ".pem");
  ServiceConfig config;
  config.spool.dir = dir + "/spool";
  config.mqtt.username = "plant";
  config.mqtt.passwordFile = special[1].path;  // a FIFO
  config.mqtt.caFile = special[0].path;        // /dev/zero
  config.mqtt.certFile = special[2].path;      // a folder
  config.mqtt.keyFile = special[4].path;       // a link to a FIFO
  const std::vector<std::string> faults = CheckFiles(config);
  // Faults come in the order password, CA, certificate, key, and one bad file does not hide the
  // next.
  ASSERT_EQ(faults.size(), 4u) << ::testing::PrintToString(faults);
  EXPECT_EQ(faults[0], "[mqtt]: key `password_file`: " + special[1].path + " is not a regular file");
  EXPECT_EQ(faults[1], "[mqtt]: key `ca_file`: " + special[0].path + " is not a regular file");
  EXPECT_EQ(faults[2], "[mqtt]: key `cert_file`: " + special[2].path + " is not a regular file");
  EXPECT_EQ(faults[3], "[mqtt]: key `key_file`: " + special[4].path + " is not a regular file");
  // The key file is still checked last, so back() is its fault while the three others remain.
  config.mqtt.keyFile = dir + "/none.pem";
  EXPECT_EQ(CheckFiles(config).back(), "[mqtt]: key `key_file`: " + dir + "/none.pem cannot be read");
}

}  // namespace
}  // namespace vx340::service
