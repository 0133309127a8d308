// The simulator as a program: its trace never shows the unlock value, it
// takes the value from a file, and its --link cannot be turned against its
// user in a folder others can write to.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "frames.h"
#include "link/posix_serial.h"
#include "shared_folder.h"
#include "sim_launcher.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::Hex;
using test::WriteRequest;
using vx340::testing::SimLauncher;
using vx340::testing::TestFolder;

// Writes a request and takes what comes back within a moment.
Bytes Exchange(PosixSerialLine& line, const Bytes& request) {
  line.Write(request.data(), request.size());
  Bytes answer;
  for (;;) {
    pollfd p{line.fd(), POLLIN, 0};
    if (::poll(&p, 1, answer.empty() ? 1500 : 60) <= 0) break;
    uint8_t buf[64];
    const ssize_t n = ::read(line.fd(), buf, sizeof buf);
    if (n <= 0) break;
    answer.insert(answer.end(), buf, buf + n);
  }
  return answer;
}

std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// 54321 is D4 31 on the line.
TEST(SimSecrets, TheTraceHidesTheUnlockValueFromEverySource) {
  TestFolder dir("vx340-sim-secrets");
  const std::string file = dir.File("unlock");
  vx340::testing::WriteText(file, "54321\n", 0600);
  const struct {
    const char* what;
    std::vector<std::string> args;
    vx340::testing::EnvChanges env;
    const char* warning;  // on standard error, or ""
  } cases[] = {
      {"the setting", {}, {"VX340_UNLOCK=54321"}, ""},
      {"--unlock-file", {"--unlock-file", file}, {}, ""},
      {"--unlock", {"--unlock", "54321"}, {}, "process list"},
      {"--unlock with the echo fault", {"--unlock", "54321", "--fault", "echo"}, {}, "process list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--countdown", "60", "--trace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimLauncher p;
    ASSERT_TRUE(p.Start(args, c.env)) << p.err();
    // Other users read the arguments in the process list: the value is gone
    // from them once the simulator has taken it.
    const std::string cmdline = vx340::testing::ReadText("/proc/" + std::to_string(p.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("--countdown"), std::string::npos);
#ifndef __SANITIZE_ADDRESS__
    // (Under AddressSanitizer the process list keeps showing the arguments
    // as the program was started, whatever it writes over them.)
    EXPECT_EQ(cmdline.find("54321"), std::string::npos) << cmdline;
#endif
    {
      PosixSerialLine line;
      ASSERT_TRUE(line.OpenDevice(p.pty(), 9600, 0).ok);
      // With the echo fault the request comes back first.
      const auto answer = [&](const Bytes& request) {
        Bytes got = Exchange(line, request);
        if (got.size() == 16) got.erase(got.begin(), got.begin() + 8);
        return Hex(got);
      };
      const Bytes unlock = WriteRequest(1, 0, 54321);
      EXPECT_EQ(answer(unlock), Hex(unlock)) << "taken: the module echoes it";
      EXPECT_EQ(answer(WriteRequest(1, 0, 3456)), Hex(WriteRequest(1, 0, 3456)));
    }
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    const std::string err = p.err();
    EXPECT_NE(err.find("RX 01 06 00 00 ** ** ** **"), std::string::npos) << err;
    EXPECT_NE(err.find("TX 01 06 00 00 ** ** ** **"), std::string::npos) << err;
    EXPECT_NE(err.find("RX 01 06 00 00 0D 80"), std::string::npos) << "the command code shows: " << err;
    EXPECT_EQ(err.find("D4 31"), std::string::npos) << err;
    EXPECT_EQ(err.find("54321"), std::string::npos) << err;
    if (c.args.size() > 2) { EXPECT_NE(err.find("ECHO 01 06 00 00 ** ** ** **"), std::string::npos) << err; }
    if (*c.warning != '\0') EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    else EXPECT_EQ(err.find("warning"), std::string::npos) << err;
  }
}

TEST(SimSecrets, AnUnlockFileOthersCanChangeIsRefused) {
  TestFolder dir("vx340-sim-secrets");
  const std::string file = dir.File("unlock");
  vx340::testing::WriteText(file, "54321\n", 0666);
  SimLauncher p;
  EXPECT_EQ(p.Run({"--unlock-file", file}), 2);
  EXPECT_NE(p.err().find("other users can change it"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("54321"), std::string::npos) << p.err();
  ::chmod(file.c_str(), 0644);
  SimLauncher readable;
  ASSERT_TRUE(readable.Start({"--unlock-file", file}));
  EXPECT_EQ(readable.Stop(SIGTERM), 0);
  EXPECT_NE(readable.err().find("other users can read"), std::string::npos) << readable.err();
}

// In a folder like /tmp another user may have put something at the path
// first: a link to a pty of theirs, or a file. None is replaced, and none
// is removed at exit.
TEST(SimSecrets, ALinkPathTakenByAnythingElseIsRefusedAndLeftAlone) {
  TestFolder dir("vx340-sim-link");
  const std::string shared = dir.SharedFolder();
  const std::string link = shared + "/vx340";
  // Their own pty: any terminal device stands in for it.
  if (vx340::testing::PlantForeignSymlink("/dev/tty", link)) {
    SimLauncher p;
    EXPECT_EQ(p.Run({"--link", link}), 2);
    EXPECT_NE(p.err().find("another user"), std::string::npos) << p.err();
    EXPECT_EQ(LinkTarget(link), "/dev/tty");
    ::unlink(link.c_str());
    // A dangling one to a pty number, as a crashed run of ours would leave.
    ASSERT_TRUE(vx340::testing::PlantForeignSymlink("/dev/pts/999999", link));
    SimLauncher q;
    EXPECT_EQ(q.Run({"--link", link}), 2);
    EXPECT_EQ(LinkTarget(link), "/dev/pts/999999");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vx340::testing::kOtherUid);
    ::unlink(link.c_str());
  } else {
    std::printf("not root: another user's symlink cannot be made; only our own cases run\n");
  }
  // Our own link, but not to a pty: not something a simulator made.
  ASSERT_EQ(::symlink("/etc/hostname", link.c_str()), 0);
  SimLauncher own;
  EXPECT_EQ(own.Run({"--link", link}), 2);
  EXPECT_NE(own.err().find("not one a simulator made"), std::string::npos) << own.err();
  EXPECT_EQ(LinkTarget(link), "/etc/hostname");
  ::unlink(link.c_str());
  // A file.
  vx340::testing::WriteText(link, "data\n", 0644);
  SimLauncher file;
  EXPECT_EQ(file.Run({"--link", link}), 2);
  EXPECT_EQ(vx340::testing::ReadText(link), "data\n");
}

TEST(SimSecrets, AtExitOnlyItsOwnLinkIsRemoved) {
  TestFolder dir("vx340-sim-link");
  const std::string shared = dir.SharedFolder();
  const std::string link = shared + "/vx340";
  const std::string other = shared + "/other";
  // Replaced while the simulator runs: by a link elsewhere, then (as root)
  // by another user's link to the same pty.
  for (const bool foreign : {false, true}) {
    if (foreign && !vx340::testing::CanActAsAnotherUser()) {
      std::printf("not root: another user's symlink cannot be made; skipped\n");
      continue;
    }
    SCOPED_TRACE(foreign ? "another user's link to our pty" : "our link to elsewhere");
    SimLauncher p;
    ASSERT_TRUE(p.Start({"--link", link}));
    const std::string target = foreign ? p.pty() : std::string("/dev/null");
    ASSERT_EQ(::symlink(target.c_str(), other.c_str()), 0);
    if (foreign) { ASSERT_EQ(::lchown(other.c_str(), vx340::testing::kOtherUid, vx340::testing::kOtherUid), 0); }
    ASSERT_EQ(::rename(other.c_str(), link.c_str()), 0);
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    EXPECT_EQ(LinkTarget(link), target) << "left where it is";
    ::unlink(link.c_str());
  }
  // Untouched, it is removed.
  SimLauncher p;
  ASSERT_TRUE(p.Start({"--link", link}));
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  struct stat st {};
  EXPECT_NE(::lstat(link.c_str(), &st), 0);
}

}  // namespace
}  // namespace vx340::sim
