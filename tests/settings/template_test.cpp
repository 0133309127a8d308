// The settings window as it opens: template 130, the lists, the relay table,
// the status text and the guarded buttons.
#include <algorithm>
#include <string>
#include <vector>

#include "module/names.h"
#include "module/rule_text.h"
#include "settings_fixture.h"

namespace vx340::test {
namespace {

using dlg::ControlKind;

// Checks the settings dialog at two levels: first the template data that dlg::LoadDialogTemplate
// returns for 130, then the live window the fixture creates from it. The expected tables are
// written out by hand and shared, so a layout change has to be made in them too. Template tests
// walk the tables through FindControl and ExpectControl, while window tests reuse only the ids and
// the tab order. Window tests put any starting state into the shared object before OpenWindow,
// because opening already builds the status text and sends the first request.
struct ControlCase {
  // -1 marks a static text, which has no id of its own and is found by text and place instead.
  int id;
  ControlKind kind;
  const char* text;
  int x, y, cx, cy;
  // Compared as a whole, so 0 means that none of the style flags may be set.
  uint32_t style;
};

// Every control with an id, as the window's users meet it.
const ControlCase kControls[] = {
    {1006, ControlKind::Edit, "", 10, 7, 103, 56, dlg::kMultiLine | dlg::kReadOnly},
    {1, ControlKind::Button, "返  回", 16, 67, 41, 14, dlg::kDefaultButton},
    {1004, ControlKind::Button, "读  取", 67, 67, 41, 14, 0},
    {1028, ControlKind::Button, "校准清0", 14, 88, 50, 14, dlg::kHidden},
    {1011, ControlKind::Edit, "", 135, 39, 41, 14, 0},
    {1022, ControlKind::Button, "设  置", 135, 60, 41, 14, 0},
    {1025, ControlKind::Button, "恢复出厂默认值", 117, 86, 70, 14, 0},
    {1000, ControlKind::ComboList, "", 232, 20, 48, 83, 0},
    {1001, ControlKind::ComboList, "", 232, 38, 48, 87, 0},
    {1002, ControlKind::ComboList, "", 232, 56, 48, 64, 0},
    {1018, ControlKind::Button, "设  置", 224, 79, 41, 14, 0},
    {1024, ControlKind::Edit, "", 323, 20, 34, 12, 0},
    {1013, ControlKind::Edit, "", 323, 37, 34, 12, 0},
    {1026, ControlKind::Button, "读", 309, 59, 41, 14, 0},
    {1023, ControlKind::Button, "写", 310, 81, 41, 14, 0},
    {1003, ControlKind::ComboList, "", 64, 121, 34, 84, 0},
    {1020, ControlKind::ComboList, "", 218, 121, 88, 101, 0},
    {1019, ControlKind::ComboList, "", 63, 137, 294, 70, 0},
    {1010, ControlKind::Edit, "", 48, 156, 31, 14, 0},
    {1012, ControlKind::Edit, "", 135, 156, 31, 14, 0},
    {1009, ControlKind::Edit, "", 212, 156, 31, 14, 0},
    {1005, ControlKind::Button, "设  置", 310, 155, 41, 14, 0},
    {1021, ControlKind::ListView, "", 12, 177, 346, 92, 0},
    // The reconnect question's answers, below the relay table.
    {1029, ControlKind::Button, "重新连接并读取", 196, 280, 86, 14, dlg::kHidden},
    {1030, ControlKind::Button, "不重新连接", 286, 280, 75, 14, dlg::kHidden},
    // In the same place, the answers to the question before a new rate on a
    // line that cannot follow it.
    {1031, ControlKind::Button, "仍然写入", 196, 280, 86, 14, dlg::kHidden},
    {1032, ControlKind::Button, "不写入", 286, 280, 75, 14, dlg::kHidden},
};

// The static texts: group boxes and labels.
const ControlCase kStatics[] = {
    {-1, ControlKind::GroupBox, "参数保护倒计时", 120, 7, 69, 74, 0},
    {-1, ControlKind::Label, "为0禁止修改参数", 124, 23, 63, 12, 0},
    {-1, ControlKind::GroupBox, "新的通讯参数", 194, 7, 91, 96, 0},
    {-1, ControlKind::Label, "新地址", 199, 22, 30, 8, 0},
    {-1, ControlKind::Label, "波特率", 199, 40, 29, 8, 0},
    {-1, ControlKind::Label, "校  验", 199, 58, 30, 8, 0},
    {-1, ControlKind::GroupBox, "读写寄存器", 290, 7, 79, 95, 0},
    {-1, ControlKind::Label, "地址", 300, 22, 18, 8, 0},
    {-1, ControlKind::Label, "数据", 300, 39, 17, 8, 0},
    {-1, ControlKind::GroupBox, "设置继电器的工作方式", 9, 106, 352, 168, 0},
    {-1, ControlKind::Label, "当前继电器", 16, 123, 44, 8, 0},
    {-1, ControlKind::Label, "关联输入通道:", 161, 123, 53, 8, 0},
    {-1, ControlKind::Label, "选择功能", 17, 140, 33, 8, 0},
    {-1, ControlKind::Label, "上限值：", 17, 159, 34, 9, dlg::kRightAlign},
    {-1, ControlKind::Label, "下限值：", 100, 159, 34, 9, dlg::kRightAlign},
    {-1, ControlKind::Label, "延迟:", 185, 159, 24, 8, dlg::kRightAlign},
    {-1, ControlKind::Label, "×0.1秒", 247, 159, 29, 8, 0},
};

const std::vector<int> kTabOrder = {1,    1006, 1004, 1000, 1001, 1002, 1005, 1018, 1003, 1019, 1020, 1021,
                                    1009, 1010, 1011, 1022, 1012, 1013, 1023, 1024, 1025, 1026, 1028,
                                    1029, 1030, 1031, 1032};

// The result points into t.controls, so it is valid only as long as the template is; nullptr means
// no match.
const dlg::ControlTemplate* FindControl(const dlg::DialogTemplate& t, const ControlCase& c) {
  for (const auto& control : t.controls) {
    // The statics all share id -1, so text and position together are their key. A label that has
    // moved is therefore reported as not found, not as a wrong position.
    if (c.id != -1 ? control.id == c.id : (control.id == -1 && control.text == c.text && control.x == c.x && control.y == c.y)) {
      return &control;
    }
  }
  return nullptr;
}

void ExpectControl(const dlg::DialogTemplate& t, const ControlCase& c) {
  SCOPED_TRACE(std::string("control ") + std::to_string(c.id) + " " + c.text);
  const dlg::ControlTemplate* found = FindControl(t, c);
  // A failed ASSERT leaves only this function, so the calling loop still checks the remaining
  // rows.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, c.kind);
  EXPECT_EQ(found->text, c.text);
  // Place and size are compared as one list, so a failure prints all four numbers side by side.
  EXPECT_EQ((std::vector<int>{found->x, found->y, found->cx, found->cy}), (std::vector<int>{c.x, c.y, c.cx, c.cy}));
  EXPECT_EQ(found->style, c.style);
}

TEST(SettingsTemplateTest, Template130HoldsEveryControlWithItsPlaceAndStyle) {
  const dlg::DialogTemplate& t = dlg::LoadDialogTemplate(130);
  EXPECT_EQ(t.id, 130);
  EXPECT_EQ(t.cx, 376);
  EXPECT_EQ(t.cy, 299);
  EXPECT_EQ(t.caption, "设置");
  EXPECT_EQ(t.fontFace, "宋体");
  EXPECT_EQ(t.fontPoints, 12);
  EXPECT_FALSE(t.resizable);
  for (const auto& c : kControls) ExpectControl(t, c);
  for (const auto& c : kStatics) ExpectControl(t, c);
  EXPECT_EQ(t.controls.size(), std::size(kControls) + std::size(kStatics));
  EXPECT_EQ(t.tabOrder, kTabOrder);
}

// The question answers were added to a finished layout: they lie inside
// the window and cover no other control, not even a combo's dropped list.
// The two questions share one place, since they are never asked together.
TEST(SettingsTemplateTest, ReconnectAnswersCoverNothing) {
  const dlg::DialogTemplate& t = dlg::LoadDialogTemplate(130);
  const auto answer = [](int id) { return id >= 1029 && id <= 1032; };
  for (int id : {1029, 1030, 1031, 1032}) {
    SCOPED_TRACE(id);
    const auto added = std::find_if(t.controls.begin(), t.controls.end(), [id](const auto& c) { return c.id == id; });
    ASSERT_NE(added, t.controls.end());
    EXPECT_GE(added->x, 0);
    EXPECT_GE(added->y, 0);
    EXPECT_LE(added->x + added->cx, t.cx);
    EXPECT_LE(added->y + added->cy, t.cy);
    for (const auto& other : t.controls) {
      if (&other == &*added) continue;
      if (answer(other.id) && (other.id - 1029) % 2 == (id - 1029) % 2) continue;
      const bool apart = added->x + added->cx <= other.x || other.x + other.cx <= added->x ||
                         added->y + added->cy <= other.y || other.y + other.cy <= added->y;
      EXPECT_TRUE(apart) << "covers control " << other.id << " \"" << other.text << "\"";
    }
  }
}

TEST(SettingsTemplateTest, TemplateListsOfferTheirFixedItems) {
  const dlg::DialogTemplate& t = dlg::LoadDialogTemplate(130);
  auto items = [&](int id) {
    for (const auto& c : t.controls) {
      if (c.id == id) return c.items;
    }
    return std::vector<std::string>{};
  };
  EXPECT_EQ(items(1001), (std::vector<std::string>{"1200", "2400", "4800", "9600", "14400", "19200", "38400", "57600"}));
  EXPECT_EQ(items(1002), (std::vector<std::string>{"无", "奇校验", "偶校验"}));
  EXPECT_EQ(items(1002), (std::vector<std::string>(kParityListTexts.begin(), kParityListTexts.end())))
      << "the finder lists the module's parity words: the same as here";
  EXPECT_EQ(items(1003), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(items(1020), (std::vector<std::string>{"自增加计数器", "通道1", "通道2", "通道3", "通道4", "通道5", "通道6",
                                                   "通道7", "通道8", "通道9"}));
  // Filled at start.
  EXPECT_TRUE(items(1000).empty());
  EXPECT_TRUE(items(1019).empty());
}

class SettingsOpenWindowTest : public SettingsFixture {};

TEST_F(SettingsOpenWindowTest, WindowFollowsTheTemplateTabOrderAndHidesCalibrationAndTheReconnectAnswers) {
  OpenWindow();
  EXPECT_EQ(window->Caption(), "设置");
  EXPECT_EQ(window->TabOrder(), kTabOrder);
  for (int hidden : {1028, 1029, 1030}) EXPECT_FALSE(window->IsControlVisible(hidden)) << hidden;
  for (const auto& c : kControls) {
    if ((c.style & dlg::kHidden) == 0) {
      EXPECT_TRUE(window->IsControlVisible(c.id)) << c.id;
    }
  }
}

TEST_F(SettingsOpenWindowTest, OpeningStatusHoldsFiveLinesAndNothingElse) {
  // Address 1, baud index 3 and parity index 0 become the 1, 9600 and 无 of the text. The model
  // line is still blank because no answer has been taken yet.
  OpenWindow(1, 3, 0);
  EXPECT_EQ(window->statusText(), "型号:\r\n地址:1\r\n波特率:9600\r\n校验:无\r\n发送:0  收到:0\r\n");
  EXPECT_EQ(Field(1006), window->statusText());
}

TEST_F(SettingsOpenWindowTest, OpeningStatusShowsTheMonitorsLastCounts) {
  // Must be set before the window opens. The third count, 34, has no place in the status text.
  shared.counters = TrafficCounters{1234, 1200, 34};
  OpenWindow(7, 6, 2);
  EXPECT_EQ(window->statusText(), "型号:\r\n地址:7\r\n波特率:38400\r\n校验:偶\r\n发送:1234  收到:1200\r\n");
  // The window counts on from there; it never resets.
  EXPECT_EQ(shared.counters.sent, 1235u);
}

TEST_F(SettingsOpenWindowTest, ListsAreFilledAndSelectedFromTheMonitorsSettings) {
  OpenWindow(5, 7, 1);
  // Item i holds address i + 1, so 247 items cover 1 to 247 and address 5 is selected at index 4.
  // ASSERT stops the test before item 246 is read from a shorter list.
  ASSERT_EQ(window->ComboGetCount(1000), 247);
  EXPECT_EQ(window->ComboGetItemText(1000, 0), "1");
  EXPECT_EQ(window->ComboGetItemText(1000, 246), "247");
  EXPECT_EQ(window->ComboGetCurSel(1000), 4);
  EXPECT_EQ(window->ComboGetCurSel(1001), 7);
  EXPECT_EQ(window->ComboGetCurSel(1002), 1);
  EXPECT_EQ(window->ComboGetCurSel(1003), 0);
  EXPECT_EQ(window->ComboGetCurSel(1020), 0);
  ASSERT_EQ(window->ComboGetCount(1019), 7);
  // The order matters as well as the wording, since the index chosen here becomes the
  // ten-thousands digit of the rule word: function 1 gives 10000.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(window->ComboGetItemText(1019, i), kRelayFunctionTexts[static_cast<size_t>(i)]);
  EXPECT_EQ(window->ComboGetCurSel(1019), 0);
}

TEST_F(SettingsOpenWindowTest, RelayTableHasSevenColumnsAndEightNumberedRows) {
  OpenWindow();
  struct Column {
    const char* heading;
    dlg::Align align;
    int width;
  };
  // After the number column come three pairs of address and value, so values are in columns 2, 4
  // and 6. The address heading occurs three times, which is why columns are checked by index.
  const Column columns[] = {{"序号", dlg::Align::Center, 60}, {"地址", dlg::Align::Right, 120},
                            {"设置值", dlg::Align::Right, 100}, {"地址", dlg::Align::Right, 120},
                            {"上限值", dlg::Align::Right, 100}, {"地址", dlg::Align::Right, 120},
                            {"下限值", dlg::Align::Right, 100}};
  ASSERT_EQ(window->ListGetColumnCount(1021), 7);
  for (int c = 0; c < 7; ++c) {
    EXPECT_EQ(window->ListGetColumnHeading(1021, c), columns[c].heading) << c;
    EXPECT_EQ(window->ListGetColumnAlign(1021, c), columns[c].align) << c;
    EXPECT_EQ(window->ListGetColumnWidth(1021, c), columns[c].width) << c;
  }
  ASSERT_EQ(window->ListGetItemCount(1021), 8);
  EXPECT_EQ(window->ListGetItemText(1021, 0, 0), " 1");
  EXPECT_EQ(window->ListGetItemText(1021, 7, 0), " 8");
  // Only the row numbers are filled in at opening; the address cell is still empty.
  EXPECT_EQ(window->ListGetItemText(1021, 0, 1), "");
}

TEST_F(SettingsOpenWindowTest, StartsLockedWithTheCountdownRunningAndTheHeaderRequested) {
  OpenWindow();
  EXPECT_TRUE(GuardedButtonsDisabled());
  // The other buttons wait for the opening's read sequence.
  for (int id : {1004, 1022, 1023, 1026}) EXPECT_FALSE(window->IsControlEnabled(id)) << id;
  EXPECT_EQ(Field(1024), "48");
  EXPECT_EQ(Field(1011), "");  // nothing read yet
  EXPECT_EQ(window->TimerPeriod(SetDlg::kCountdownTimer), 1000);
  EXPECT_TRUE(window->IsTimerRunning(SetDlg::kReadTimer));
  EXPECT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
  EXPECT_EQ(line.written(), (std::vector<Frame>{ReadFrame(1, 0, 16)}));
  RunReadSequence();
  EXPECT_TRUE(GuardedButtonsDisabled());
  for (int id : {1004, 1022, 1023, 1026}) EXPECT_TRUE(window->IsControlEnabled(id)) << id;
}

// The status line of each parity index; 3 is what a module reports with both
// parity bits set, which no list entry has.
TEST_F(SettingsOpenWindowTest, StatusNamesEachParity) {
  const struct {
    int parity;
    const char* line;
  } cases[] = {{0, "校验:无\r\n"}, {1, "校验:奇\r\n"}, {2, "校验:偶\r\n"}, {3, "校验:?\r\n"}};
  OpenPort();
  for (const auto& c : cases) {
    // Built directly on the port opened once above; each window is destroyed before the next one
    // is created.
    SetDlg w(shared, 1, 3, c.parity);
    w.Create();
    // The counts are left out of the search because every opening adds a request to the shared
    // counters. Starting at the baud line and ending at 发送: still pins the parity line to its
    // exact place.
    EXPECT_NE(w.statusText().find(std::string("波特率:9600\r\n") + c.line + "发送:"), std::string::npos) << c.parity;
  }
}

}  // namespace
}  // namespace vx340::test
