// "保存配置…" and "载入配置…": the module as read goes to a file; a file comes
// back as the writes of only what differs, after the user has seen them,
// checked by the read-back like every chain. A bad file writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <thread>

#include "commission/backup.h"
#include "settings_fixture.h"
#include "special_files.h"
#include "temp_dir.h"

namespace vx340::test {
namespace {

using vx340::testing::ReadAll;
using vx340::testing::TempDir;
using vx340::testing::WriteAll;

class SettingsFileTest : public UnlockedSettingsFixture {
 protected:
  void SetUp() override {
    UnlockedSettingsFixture::SetUp();
    // Questions are answered in turn from `answers` (no when it runs out).
    base = dlg::SetMessageBoxHandler([this](const std::string& text, const std::string& caption,
                                            dlg::MessageKind kind) {
      if (kind != dlg::MessageKind::Question) return base(text, caption, kind);
      questions.push_back(text);
      if (answers.empty()) return dlg::IDNO;
      const int a = answers.front();
      answers.pop_front();
      return a;
    });
  }
  void TearDown() override {
    dlg::SetMessageBoxHandler(std::move(base));
    UnlockedSettingsFixture::TearDown();
  }

  void OpenAndRead() {
    OpenWindow();
    RunReadSequence();
    ASSERT_TRUE(window->lastRead().has_value());
    line.ClearWritten();
    boxes.clear();
    questions.clear();
  }

  // The module as read, with relay 2's upper and relay 5's lower limit
  // changed, as a file.
  commission::ModuleSettings Changed() const {
    commission::ModuleSettings s = *window->lastRead();
    s.rules[1].upper = 777;
    s.rules[4].lower = 12;
    return s;
  }
  std::string Write(const commission::ModuleSettings& s, const std::string& name = "m.json") {
    const std::string path = dir.File(name);
    WriteAll(path, commission::SettingsToJson(s, "2026-01-31T12:00:00Z"));
    return path;
  }

  TempDir dir;
  std::deque<int> answers;
  dlg::MessageBoxHandler base;
};

TEST_F(SettingsFileTest, SavedFileHoldsTheModuleAsRead) {
  device.SetRegister(86, 4321);
  OpenAndRead();
  const std::string path = dir.File("saved.json");
  ASSERT_TRUE(window->SaveSettings(path));
  EXPECT_TRUE(boxes.empty());
  const commission::SettingsFile file = commission::SettingsFromJson(ReadAll(path));
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_EQ(file.settings.address, 1u);
  EXPECT_EQ(file.settings.baud, 9600u);
  EXPECT_EQ(file.settings.model, "VX340-SIM");
  for (size_t k = 0; k < 8; ++k) {
    const unsigned r = 82 + 3 * static_cast<unsigned>(k);
    EXPECT_EQ(file.settings.rules[k],
              (commission::RuleRegisters{device.Register(r), device.Register(r + 1), device.Register(r + 2)}))
        << "relay " << k + 1;
  }
  EXPECT_EQ(file.settings.rules[1].upper, 4321);
  EXPECT_TRUE(line.written().empty()) << "saving sends nothing";
}

// A file holds where the module answered, as the client's backup does:
// here its registers claim 19200 (register 16's code 7, register 17 at 192)
// while it answers at 9600, as after a rate written without register 16.
TEST_F(SettingsFileTest, SavedFileNamesTheLineTheModuleAnswersOn) {
  line.SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
    if (request != ReadFrame(1, 16, 16) || answer.size() < 3 + 2 * 16) return answer;
    answer[4] = static_cast<uint8_t>((answer[4] & ~0x07) | 0x07);  // register 16: rate from register 17
    answer[5] = 0;
    answer[6] = 192;  // register 17: 19200
    answer.resize(answer.size() - 2);
    sim::AppendCrc(answer);
    return answer;
  });
  OpenAndRead();
  EXPECT_NE(window->statusText().find("波特率:19200"), std::string::npos) << window->statusText();
  const std::string path = dir.File("line.json");
  ASSERT_TRUE(window->SaveSettings(path));
  const commission::SettingsFile file = commission::ReadSettingsFile(path);
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_EQ(file.settings.address, 1u);
  EXPECT_EQ(file.settings.baud, 9600u);
  EXPECT_EQ(file.settings.parityIndex, 0);
}

// Saving needs a complete read: a block that did not come leaves nothing to
// save, and no file is made.
TEST_F(SettingsFileTest, NothingIsSavedWithoutACompleteRead) {
  line.SetAnswerHook([](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
    return request == ReadFrame(1, 82, 24) ? std::vector<uint8_t>{} : answer;
  });
  OpenWindow();
  RunReadSequence();
  EXPECT_FALSE(window->lastRead().has_value());
  const std::string path = dir.File("none.json");
  EXPECT_FALSE(window->SaveSettings(path));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("尚未完整读取模块的参数", 0), 0u) << boxes[0];
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SettingsFileTest, BadFilesAreRefusedAndNothingIsWritten) {
  const struct {
    const char* name;
    std::function<std::string(const std::string& good)> text;  // empty result: no file at all
    const char* box;
  } cases[] = {
      {"no such file", [](const std::string&) { return std::string(); }, "无法读取配置文件"},
      {"not JSON", [](const std::string&) { return std::string("{ relays: 1"); }, "配置文件无效，未写入任何参数。"},
      {"another version",
       [](std::string g) { return g.replace(g.find("\"version\": 1"), 12, "\"version\": 9"); },
       "配置文件无效，未写入任何参数。"},
      {"address out of range",
       [](std::string g) { return g.replace(g.find("\"address\": 1"), 12, "\"address\": 0"); },
       "配置文件无效，未写入任何参数。"},
      {"empty", [](const std::string&) { return std::string(" "); }, "配置文件无效，未写入任何参数。"},
  };
  OpenAndRead();
  const std::string good = commission::SettingsToJson(Changed(), "2026-01-31T12:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    const std::string path = dir.File(std::string(c.name) + ".json");
    const std::string text = c.text(good);
    ASSERT_NE(text, good);
    if (!text.empty()) WriteAll(path, text);
    EXPECT_FALSE(window->LoadSettings(path));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind(c.box, 0), 0u) << boxes[0];
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(line.written().empty());
    EXPECT_FALSE(window->busy());
  }
}

// Why a file is refused is said in the window's language, the box's first
// line and the reason after it alike.
TEST_F(SettingsFileTest, RefusalReasonFollowsTheInterfaceLanguage) {
  OpenAndRead();
  std::string text = commission::SettingsToJson(Changed(), "2026-01-31T12:00:00Z");
  text.replace(text.find("\"address\": 1"), 12, "\"address\": 0");
  const std::string path = dir.File("address0.json");
  WriteAll(path, text);
  EXPECT_FALSE(window->LoadSettings(path));
  EXPECT_EQ(boxes, (std::vector<std::string>{"配置文件无效，未写入任何参数。\n“address”为 0，不是 1 到 247 之间的模块地址"
                                             "（0 是广播地址，线路上的每个模块都会执行）"}));
  boxes.clear();
  ASSERT_TRUE(dlg::SetLanguage("en"));
  EXPECT_FALSE(window->LoadSettings(path));
  ASSERT_TRUE(dlg::SetLanguage("zh"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("\n'address' is 0, not a module address from 1 to 247"), std::string::npos) << boxes[0];
  EXPECT_TRUE(std::none_of(boxes[0].begin(), boxes[0].end(), [](char ch) { return (ch & 0x80) != 0; })) << boxes[0];
  EXPECT_TRUE(line.written().empty());
}

// The user sees exactly the registers that differ. No: nothing is sent.
// Yes: those registers alone are written, and the read-back confirms them.
TEST_F(SettingsFileTest, LoadWritesOnlyWhatDiffersAfterAYes) {
  OpenAndRead();
  const std::string path = Write(Changed());
  const std::string upperBefore = std::to_string(device.Register(86));
  const std::string lowerBefore = std::to_string(device.Register(96));

  answers = {dlg::IDNO};
  EXPECT_FALSE(window->LoadSettings(path));
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], "以下 2 个寄存器与配置文件不同，将被写入：\n寄存器86（继电器2 上限值）：" + upperBefore +
                              " → 777\n寄存器96（继电器5 下限值）：" + lowerBefore + " → 12\n发送到：地址1、9600、无校验\n是否写入？");
  EXPECT_TRUE(line.written().empty());
  EXPECT_FALSE(window->busy());

  answers = {dlg::IDYES};
  EXPECT_TRUE(window->LoadSettings(path));
  RunWriteChain();
  // The writes, then the read-back begins.
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 86, 777), WriteFrame(1, 96, 12), ReadFrame(1, 0, 16)}));
  RunReadSequence();
  TakeWritten();
  EXPECT_EQ(device.Register(86), 777);
  EXPECT_EQ(device.Register(96), 12);
  EXPECT_TRUE(StatusEndsWith("完成")) << window->statusText();
  // Loaded again, the module already equals the file.
  questions.clear();
  EXPECT_FALSE(window->LoadSettings(path));
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(boxes.back(), "模块与配置文件相同，无需写入。");
  EXPECT_TRUE(TakeWritten().empty());
}

// A write the module does not take is named by the read-back, as in the
// window's own chains.
TEST_F(SettingsFileTest, ReadBackNamesAWriteTheModuleDidNotTake) {
  OpenAndRead();
  const uint16_t before = device.Register(86);
  line.SetAnswerHook([&](size_t, const std::vector<uint8_t>& request, std::vector<uint8_t> answer) {
    if (request == WriteFrame(1, 86, 777)) device.SetRegister(86, before);
    return answer;
  });
  answers = {dlg::IDYES};
  ASSERT_TRUE(window->LoadSettings(Write(Changed())));
  RunWriteChain();
  RunReadSequence();
  EXPECT_TRUE(StatusEndsWith("寄存器86 写入777 读回" + std::to_string(before))) << window->statusText();
}

// Communication settings that differ are asked about first. No: the rest is
// written and the module stays where it is. Yes: register 17 and 16 go last.
TEST_F(SettingsFileTest, CommunicationSettingsOnlyWithTheirOwnYes) {
  const struct {
    const char* name;
    int commAnswer;
    std::vector<Frame> frames;
    unsigned addressAfter;
  } cases[] = {
      {"comm declined", dlg::IDNO, {WriteFrame(1, 86, 777), WriteFrame(1, 96, 12)}, 1},
      {"comm agreed", dlg::IDYES,
       // Then the module is looked for (this window has no port number to
       // reopen at the new rate: the new address and the old at the line it has).
       // The new address is probed first.
       {ReadFrame(6, 0, 1), WriteFrame(1, 86, 777), WriteFrame(1, 96, 12), WriteFrame(1, 17, 192),
        WriteFrame(1, 16, 0x0600 | 0x08 | 6), ReadFrame(6, 0, 1), ReadFrame(1, 0, 1)},
       6},
  };
  const uint16_t upper = device.Register(86);
  const uint16_t lower = device.Register(96);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    device.SetRegister(17, 96);
    device.SetRegister(16, 0x0104);
    device.SetRegister(86, upper);
    device.SetRegister(96, lower);
    OpenAndRead();
    commission::ModuleSettings wanted = Changed();
    wanted.address = 6;
    wanted.baud = 19200;
    wanted.parityIndex = 1;
    answers = {c.commAnswer, dlg::IDYES};
    ASSERT_TRUE(window->LoadSettings(Write(wanted)));
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0],
              "配置文件的通讯参数与模块不同：\n模块：地址1、9600、无校验\n文件：地址6、19200、奇校验\n"
              "是否也写入通讯参数？写入后模块将改用文件中的地址和通讯参数。");
    RunWriteChain();
    std::vector<Frame> frames = c.frames;
    frames.push_back(ReadFrame(1, 0, 16));  // the read-back begins
    EXPECT_EQ(TakeWritten(), frames);
    RunReadSequence();
    EXPECT_EQ(device.address(), c.addressAfter);
  }
}

// A module whose protection is about to end gets the countdown first, so
// the protected writes are taken; the question says so.
TEST_F(SettingsFileTest, ProtectionIsOpenedFirstWhenItIsAboutToEnd) {
  device.SetRegister(1, 5);
  OpenAndRead();
  answers = {dlg::IDYES};
  ASSERT_TRUE(window->LoadSettings(Write(Changed())));
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("写入前先将参数保护倒计时设为 60 秒。"), std::string::npos) << questions[0];
  RunWriteChain();
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 1, 60), WriteFrame(1, 86, 777), WriteFrame(1, 96, 12),
                                               ReadFrame(1, 0, 16)}));
  EXPECT_EQ(device.Register(86), 777);
}

// The countdown is judged when the writes start, by what the module held
// at the last read less the time since: a question left open until the
// protection runs low still gets the countdown first.
TEST_F(SettingsFileTest, ProtectionIsJudgedAfterTheQuestionByWhatTheModuleHeld) {
  device.SetRegister(1, 14);
  OpenAndRead();
  // The field says more than the module holds; it is not what counts.
  Type(SetDlg::kCountdown, "600");
  auto answering = std::make_shared<dlg::MessageBoxHandler>();
  *answering = dlg::SetMessageBoxHandler([this, answering](const std::string& text, const std::string& caption,
                                                           dlg::MessageKind kind) {
    if (kind == dlg::MessageKind::Question) clock.Advance(6000);  // the user takes 6 s
    return (*answering)(text, caption, kind);
  });
  answers = {dlg::IDYES};
  ASSERT_TRUE(window->LoadSettings(Write(Changed())));
  ASSERT_EQ(questions.size(), 1u);
  // 14 s when asked: no countdown in the question; 8 s after it: opened first.
  EXPECT_EQ(questions[0].find("参数保护倒计时"), std::string::npos) << questions[0];
  RunWriteChain();
  EXPECT_EQ(TakeWritten(), (std::vector<Frame>{WriteFrame(1, 1, 60), WriteFrame(1, 86, 777), WriteFrame(1, 96, 12),
                                               ReadFrame(1, 0, 16)}));
  EXPECT_EQ(device.Register(86), 777);
}

// The status texts the file items put together are shown in English too.
TEST_F(SettingsFileTest, FileStatusTextsAreTranslated) {
  OpenAndRead();
  ASSERT_TRUE(dlg::SetLanguage("en"));
  const std::string path = dir.File("saved.json");
  ASSERT_TRUE(window->SaveSettings(path));
  EXPECT_TRUE(StatusEndsWith("Settings saved")) << window->statusText();
  EXPECT_FALSE(window->LoadSettings(path));
  EXPECT_TRUE(StatusEndsWith("The module matches the file; nothing to write.")) << window->statusText();
  commission::ModuleSettings moved = *window->lastRead();
  moved.address = 6;
  answers = {dlg::IDNO};
  EXPECT_FALSE(window->LoadSettings(Write(moved, "moved.json")));
  EXPECT_TRUE(StatusEndsWith("Apart from the line settings the module matches the file; nothing was written."))
      << window->statusText();
  ASSERT_TRUE(dlg::SetLanguage("zh"));
  ASSERT_TRUE(window->SaveSettings(path));
  EXPECT_TRUE(StatusEndsWith("配置已保存")) << window->statusText();
}

// The menu items go through the file hook; no name, nothing happens.
TEST_F(SettingsFileTest, MenuItemsAskForTheFile) {
  OpenAndRead();
  std::vector<bool> asked;
  std::string answer;
  window->chooseFile = [&](bool save) {
    asked.push_back(save);
    return answer;
  };
  window->Click(SetDlg::kSaveCommand);
  window->Click(SetDlg::kLoadCommand);
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  EXPECT_TRUE(boxes.empty());
  answer = dir.File("menu.json");
  window->Click(SetDlg::kSaveCommand);
  EXPECT_TRUE(std::filesystem::exists(answer));
  window->Click(SetDlg::kLoadCommand);
  EXPECT_EQ(boxes, std::vector<std::string>{"模块与配置文件相同，无需写入。"});
}

// A name typed without an extension is saved as a .json file; a name with
// one is kept as typed.
TEST_F(SettingsFileTest, SavedNameWithoutExtensionGetsJson) {
  const std::string sub = dir.File("v1.2");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const struct {
    std::string typed;
    std::string saved;
  } cases[] = {
      {dir.File("backup"), dir.File("backup.json")},
      {dir.File("backup."), dir.File("backup.json")},
      {dir.File("backup.json"), dir.File("backup.json")},
      {dir.File("module.cfg"), dir.File("module.cfg")},
      {sub + "/bench", sub + "/bench.json"},
      {dir.File(".hidden"), dir.File(".hidden.json")},
  };
  OpenAndRead();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::remove(c.saved.c_str());
    window->chooseFile = [&c](bool save) { return save ? c.typed : std::string(); };
    window->Click(SetDlg::kSaveCommand);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    const commission::SettingsFile read = commission::SettingsFromJson(ReadAll(c.saved));
    EXPECT_TRUE(read.ok) << read.error;
    if (c.typed != c.saved) {
      EXPECT_NE(::access(c.typed.c_str(), F_OK), 0) << "no file under the name as typed";
    }
  }
}

// A file that cannot be read is said in the interface language, not in the
// system's English words.
TEST_F(SettingsFileTest, FileErrorsFollowTheInterfaceLanguage) {
  OpenAndRead();
  const std::string missing = dir.File("none.json");
  EXPECT_FALSE(window->LoadSettings(missing));
  EXPECT_EQ(boxes, (std::vector<std::string>{"无法读取配置文件：没有该文件或设备。未写入任何参数。"}));
  boxes.clear();
  EXPECT_FALSE(window->SaveSettings(dir.File("no-such-folder/m.json")));
  EXPECT_EQ(boxes, (std::vector<std::string>{"配置保存失败：没有该文件或设备"}));
  boxes.clear();
  ASSERT_TRUE(dlg::SetLanguage("en"));
  EXPECT_FALSE(window->LoadSettings(missing));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("no such file or device"), std::string::npos) << boxes[0];
  ASSERT_TRUE(dlg::SetLanguage("zh"));
}

// Each way a file cannot be read or written gets its own words: the
// system's error in the interface language, a file too large to be one,
// the strict reader's reason (in the interface language too) without the
// path the box already names.
TEST_F(SettingsFileTest, EachFileProblemIsSaidInItsOwnWords) {
  OpenAndRead();
  const std::string folder = dir.File("folder.json");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string large = dir.File("large.json");
  WriteAll(large, std::string(commission::kSettingsFileMaxBytes + 1, ' '));
  const std::string broken = dir.File("broken.json");
  WriteAll(broken, "{ relays: 1");
  const std::string reason = commission::SettingsFromJson("{ relays: 1", Language::Chinese).reason;
  ASSERT_FALSE(reason.empty());
  const struct {
    const char* name;
    bool save;
    std::string path;
    std::string box;
  } cases[] = {
      {"load: no such file", false, dir.File("none.json"), "无法读取配置文件：没有该文件或设备。未写入任何参数。"},
      {"load: too large", false, large, "无法读取配置文件：文件过大，不是配置文件。未写入任何参数。"},
      {"load: not JSON", false, broken, "配置文件无效，未写入任何参数。\n" + reason},
      {"save: no such folder", true, dir.File("no-such-folder/m.json"), "配置保存失败：没有该文件或设备"},
      {"save: onto a folder", true, folder, "配置保存失败：这是一个文件夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    details.clear();
    EXPECT_FALSE(c.save ? window->SaveSettings(c.path) : window->LoadSettings(c.path));
    EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(details, std::vector<std::string>{c.path}) << "the box names the file";
    EXPECT_TRUE(line.written().empty());
  }
  // A failed save leaves no part file behind.
  EXPECT_NE(::access((folder + ".part").c_str(), F_OK), 0);
}

// "载入配置…" given a FIFO nobody writes to, a device, a folder or a link to
// one: refused at once with what it is, through Ctrl+O on the shown window;
// the event loop goes on and the countdown keeps counting with the module's.
// A writer opens the FIFO after a while, so a load that blocks on it fails
// this test instead of hanging it.
TEST_F(SettingsFileTest, LoadOfAFifoOrDeviceIsRefusedAtOnceAndTheWindowGoesOn) {
  OpenAndRead();
  QDialog* shown = dlg::Window(*window);
  ASSERT_NE(shown, nullptr);
  shown->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
  const struct {
    const char* zh;
    const char* en;
  } words[] = {{"这是一个设备，不是普通文件", "a device"}, {"这是一个管道，不是普通文件", "a FIFO"},
               {"这是一个文件夹", "a folder"},           {"这是一个设备，不是普通文件", "link to a device"},
               {"这是一个管道，不是普通文件", "link to a FIFO"}};
  const auto files = vx340::testing::MakeSpecialFiles(dir.path(), ".json");
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    SCOPED_TRACE(f.name);
    boxes.clear();
    window->chooseFile = [&f](bool save) { return save ? std::string() : f.path; };
    const std::string before = Field(SetDlg::kCountdown);
    std::atomic<bool> done{false};
    std::thread unblock([&] {
      // Only a reader blocked in its open lets this open succeed.
      for (int k = 0; k < 60 && !done; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (k < 40) continue;
        const int fd = ::open(f.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          break;
        }
      }
    });
    const auto start = std::chrono::steady_clock::now();
    QTest::keyClick(shown, Qt::Key_O, Qt::ControlModifier);
    QApplication::processEvents();
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    unblock.join();
    EXPECT_LT(took, std::chrono::seconds(1)) << "the load waited on the file";
    EXPECT_EQ(boxes, std::vector<std::string>{std::string("无法读取配置文件：") + words[i].zh + "。未写入任何参数。"});
    EXPECT_TRUE(line.written().empty());
    EXPECT_FALSE(window->busy());
    // The countdown goes on from where it was, a second a tick.
    const int left = std::stoi(before);
    for (int t = 1; t <= 3; ++t) {
      Tick(SetDlg::kCountdownTimer);
      EXPECT_EQ(Field(SetDlg::kCountdown), std::to_string(left - t));
    }
  }
  // In English the box says the same.
  ASSERT_TRUE(dlg::SetLanguage("en"));
  boxes.clear();
  window->chooseFile = [&files](bool save) { return save ? std::string() : files[1].path; };
  QTest::keyClick(shown, Qt::Key_O, Qt::ControlModifier);
  ASSERT_TRUE(dlg::SetLanguage("zh"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("a FIFO (named pipe), not a regular file"), std::string::npos) << boxes[0];
}

}  // namespace
}  // namespace vx340::test
