// vx340ctl and the unlock value: never shown in a trace or a message, taken
// from a file, and sent only to a line the user can trust; messages that
// quote outside text cannot drive the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared_folder.h"
#include "sim_launcher.h"

namespace {

using Args = std::vector<std::string>;
using vx340::testing::ProcessResult;
using vx340::testing::SimLauncher;
using vx340::testing::TestFolder;

ProcessResult Ctl(const Args& args, const vx340::testing::EnvChanges& env = {}) {
  Args argv = {VX340CTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return vx340::testing::RunProcess(argv, env, 30000);
}

bool HasRawControl(const std::string& text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b == 0x7F || b == 0x9B) return true;
  }
  return false;
}

class ClientSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    unlockFile = dir.File("unlock");
    vx340::testing::WriteText(unlockFile, "0xD431\n", 0600);  // 54321
    ASSERT_TRUE(sim.Start({"--countdown", "60", "--trace", "--unlock-file", unlockFile})) << sim.err();
  }
  TestFolder dir{"vx340-ctl-secrets"};
  std::string unlockFile;
  SimLauncher sim;
};

// Both traces of one factory reset: the client's (--trace) and the
// module's; the value goes by in both, and shows in neither.
TEST_F(ClientSecrets, TracesOfAMaintenanceCommandShowNoUnlockValue) {
  struct Case {
    const char* what;
    Args args;
    vx340::testing::EnvChanges env;
  } cases[] = {
      {"from the setting", {"factory-reset", "--yes"}, {"VX340_UNLOCK=54321"}},
      {"from --unlock-file", {"--unlock-file", unlockFile, "zero-cal", "--yes"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Ctl({"--port", sim.pty(), "protect", "60"}).exitCode, 0);
    Args args = {"--port", sim.pty(), "--trace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = Ctl(args, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("发送  01 06 00 00 ** ** ** **  写 维护 0 = 解锁值"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("接收  01 06 00 00 ** ** ** **"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("D4 31"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("54321"), std::string::npos) << r.err;
  }
  EXPECT_EQ(sim.err().find("D4 31"), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find("RX 01 06 00 00 ** ** ** **"), std::string::npos) << sim.err();
}

TEST_F(ClientSecrets, AnUnlockFileOthersCanChangeIsRefusedBeforeAnythingIsSent) {
  ::chmod(unlockFile.c_str(), 0666);
  ProcessResult r = Ctl({"--port", sim.pty(), "--unlock-file", unlockFile, "factory-reset", "--yes"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("other users can change it"), std::string::npos) << r.err;
  ::chmod(unlockFile.c_str(), 0644);
  r = Ctl({"--port", sim.pty(), "--unlock-file", unlockFile, "factory-reset", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("warning: --unlock-file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("other users can read"), std::string::npos) << r.err;
  EXPECT_EQ(sim.err().find("RX 01 06 00 00 ** ** ** **"), sim.err().rfind("RX 01 06 00 00 ** ** ** **"))
      << "one unlock write, from the second run: " << sim.err();
}

// The README's /tmp/vx340 pattern, with another user first: their link to
// a line of theirs (here, to the module, so a send would be seen).
TEST_F(ClientSecrets, AnotherUsersLinkInASharedFolderGetsNoUnlockValue) {
  if (!vx340::testing::CanActAsAnotherUser()) GTEST_SKIP() << "only root can make another user's symlink";
  const std::string link = dir.SharedFolder() + "/vx340";
  ASSERT_TRUE(vx340::testing::PlantForeignSymlink(sim.pty(), link));
  ProcessResult r = Ctl({"--port", link, "factory-reset", "--yes"}, {"VX340_UNLOCK=54321"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("symlink of another user (uid 65534)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
  EXPECT_EQ(sim.err().find("RX 01 06"), std::string::npos) << "no write reached the line: " << sim.err();
  // Other commands go on, with the warning.
  r = Ctl({"--port", link, "read", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("vx340ctl: warning: " + link + " is a symlink of another user"), std::string::npos) << r.err;
  // COM1 pinned to the link is the same path.
  r = Ctl({"factory-reset", "--yes"}, {"VX340_UNLOCK=54321", "VX340_COM1=" + link});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("symlink of another user"), std::string::npos) << r.err;
  EXPECT_EQ(sim.err().find("RX 01 06"), std::string::npos) << sim.err();
  // Told to, it sends.
  r = Ctl({"--port", link, "factory-reset", "--yes", "--force"}, {"VX340_UNLOCK=54321"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Our own link there is no doubt.
  const std::string own = dir.File("shared/mine");
  ASSERT_EQ(::symlink(sim.pty().c_str(), own.c_str()), 0);
  r = Ctl({"--port", own, "read", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// Messages that quote a name from outside: one line, no control byte.
TEST(OutsideTextInMessages, ControlBytesAreEscaped) {
  TestFolder dir("vx340-ctl-names");
  const std::string bad = dir.File("no\x1b[2Jsuch\x9b" "1;1H\rport");
  struct Case {
    const char* what;
    Args argv;
    const char* shows;  // escaped, in the one line
  } cases[] = {
      {"vx340ctl --port", {VX340CTL_PATH, "--port", bad, "info"}, "no\\x1b[2Jsuch\\x9b1;1H\\rport"},
      {"vx340ctl --unlock-file",
       {VX340CTL_PATH, "--port", bad, "--unlock-file", bad, "zero-cal", "--yes"},
       "--unlock-file " },
      {"vx340ctl --echo", {VX340CTL_PATH, "--echo", "o\x1bn", "info"}, "o\\x1bn"},
      {"vx340-sim --link", {VX340_SIM_PATH, "--link", bad + "/x"}, "no\\x1b[2Jsuch\\x9b1;1H\\rport"},
      {"vx340-sim --unlock-file", {VX340_SIM_PATH, "--unlock-file", bad}, "no\\x1b[2Jsuch\\x9b1;1H\\rport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = vx340::testing::RunProcess(c.argv, {}, 20000);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(HasRawControl(r.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.shows), std::string::npos) << r.err;
  }
}

}  // namespace
