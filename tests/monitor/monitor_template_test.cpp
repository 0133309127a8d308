// The monitor window as template 102 builds it: every control with its id,
// kind, text, place and size, the tab order, the lists and the list view.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "dialog/dialog_qt.h"
#include "monitor_fixture.h"

namespace vx340 {
namespace {

using testing::MonitorFixture;
using MonitorTemplateTest = MonitorFixture;

// Picks the branch of the switch in the per-control test, which decides the Qt class to cast to
// and the state to check. Button and DefaultButton share a branch and differ only in the expected
// isDefault().
enum class Kind { Combo, Button, DefaultButton, MultiLineReadOnly, ReadOnly, ListView, LeftCheck };

// One expected control. Text is compared exactly, so the trailing space in the first relay's text
// counts. Places and sizes are doubled before comparing: button 1004 at 119, 12 with size 50 x 17
// must come out at pixel 238, 24 with size 100 x 34.
struct ControlCase {
  int id;
  Kind kind;
  const char* text;
  int x, y, cx, cy;  // dialog units
};

// 宋体 12 pt has 8 x 16 base units: one dialog unit is 2 pixels either way.
const ControlCase kControls[] = {
    {1000, Kind::Combo, "COM1", 48, 27, 48, 87},
    {1001, Kind::Combo, "9600", 48, 46, 48, 73},
    {1003, Kind::Combo, "无", 48, 66, 48, 50},
    {1002, Kind::Combo, "1", 48, 85, 48, 83},
    {1004, Kind::Button, "开始采样", 119, 12, 50, 17},
    {1005, Kind::Button, "设置参数", 119, 35, 50, 17},
    {1, Kind::DefaultButton, "关闭此软件", 119, 58, 50, 17},
    {1006, Kind::MultiLineReadOnly, "", 113, 81, 61, 30},
    {1008, Kind::ListView, "", 178, 15, 207, 108},
    {1014, Kind::LeftCheck, "继电器1 ", 15, 142, 37, 10},
    {1015, Kind::LeftCheck, "继电器2", 15, 162, 37, 10},
    {1016, Kind::LeftCheck, "继电器3", 15, 181, 37, 10},
    {1017, Kind::LeftCheck, "继电器4", 15, 201, 37, 10},
    {1010, Kind::ReadOnly, "保留", 61, 139, 324, 15},
    {1011, Kind::ReadOnly, "保留", 61, 159, 324, 15},
    {1012, Kind::ReadOnly, "保留", 61, 179, 324, 15},
    {1013, Kind::ReadOnly, "保留", 61, 199, 324, 15},
};

// Sizes here are pixels: 780 x 452 is 390 x 226 dialog units at 2 pixels each, and 12 pt at 96 dpi
// gives the 16 pixel font (12 * 96 / 72).
TEST_F(MonitorTemplateTest, WindowHasTheTemplatesSizeCaptionAndFont) {
  const dlg::Dialog::Rect client = dlg.ClientRect();
  EXPECT_EQ(client.width, 780);
  EXPECT_EQ(client.height, 452);
  EXPECT_EQ(dlg.Caption(), "VX340 输入输出控制器 V2025.10");
  // QFont::family() returns the family that was asked for, not the one found on the machine, so
  // this holds where the font isn't installed.
  EXPECT_EQ(dlg::Window(dlg)->font().family().toStdString(), "宋体");  // drawn with its substitute
  EXPECT_EQ(dlg::Window(dlg)->font().pixelSize(), 16);
}

// Compares two rectangles per control: the template's, which must match the table in full, and the
// real widget's, whose height is judged by kind.
TEST_F(MonitorTemplateTest, EveryControlHasItsIdKindTextAndRectangle) {
  for (const ControlCase& c : kControls) {
    SCOPED_TRACE(c.id);
    QWidget* w = dlg::ControlWidget(dlg, c.id);
    // A failed ASSERT leaves the whole test, so the rows after a missing control are not checked
    // in that run.
    ASSERT_NE(w, nullptr);
    const dlg::Dialog::Rect t = dlg.TemplateRect(c.id);
    EXPECT_EQ(t.x, 2 * c.x);
    EXPECT_EQ(t.y, 2 * c.y);
    EXPECT_EQ(t.width, 2 * c.cx);
    EXPECT_EQ(t.height, 2 * c.cy);
    // Height is left out of this common part because a combo's template height also covers its
    // drop-down list.
    const dlg::Dialog::Rect r = dlg.ControlRect(c.id);
    EXPECT_EQ(r.x, t.x);
    EXPECT_EQ(r.y, t.y);
    EXPECT_EQ(r.width, t.width);
    // For a combo this is the selected item, so the table's "9600" also pins the start selection.
    EXPECT_EQ(dlg.GetDlgItemText(c.id), c.text);
    switch (c.kind) {
      case Kind::Combo: {
        auto* combo = qobject_cast<QComboBox*>(w);
        ASSERT_NE(combo, nullptr);
        EXPECT_FALSE(combo->isEditable()) << "a list to pick from";
        // COM1's combo has 87 units, 174 pixels, in the template; the closed widget may be lower
        // but not higher.
        EXPECT_LE(r.height, t.height);
        break;
      }
      case Kind::Button:
      case Kind::DefaultButton: {
        auto* button = qobject_cast<QPushButton*>(w);
        ASSERT_NE(button, nullptr);
        // Checked both ways: button 1 must be the default, and 1004 and 1005 must not be.
        EXPECT_EQ(button->isDefault(), c.kind == Kind::DefaultButton);
        EXPECT_EQ(r.height, t.height);
        break;
      }
      case Kind::MultiLineReadOnly: {
        auto* edit = qobject_cast<QPlainTextEdit*>(w);
        ASSERT_NE(edit, nullptr);
        EXPECT_TRUE(edit->isReadOnly());
        break;
      }
      case Kind::ReadOnly: {
        auto* edit = qobject_cast<QLineEdit*>(w);
        ASSERT_NE(edit, nullptr);
        EXPECT_TRUE(edit->isReadOnly());
        break;
      }
      case Kind::ListView:
        ASSERT_NE(qobject_cast<QTreeWidget*>(w), nullptr);
        break;
      case Kind::LeftCheck: {
        auto* box = qobject_cast<QCheckBox*>(w);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(dlg::IsLeftTextCheckBox(box)) << "text on the left of the box";
        // The relay boxes start disabled; sampling is what enables them.
        EXPECT_FALSE(box->isEnabled());
        EXPECT_FALSE(box->isChecked());
        break;
      }
    }
  }
}

// Labels and the group box are looked up by their exact text, inner double spaces included, as the
// table has no ids for them.
TEST_F(MonitorTemplateTest, StaticTextsAndGroupBoxArePlaced) {
  struct StaticCase {
    const char* text;
    int x, y, cx, cy;
  };
  const StaticCase statics[] = {
      {"本地串口设置", 8, 10, 99, 100}, {"串  口", 16, 29, 24, 8}, {"波特率", 16, 48, 24, 8},
      {"校  验", 16, 67, 24, 8},         {"地  址", 16, 86, 24, 8},
  };
  QDialog* window = dlg::Window(dlg);
  for (const StaticCase& s : statics) {
    SCOPED_TRACE(s.text);
    // Reset for each row, so a widget found for one text can't stand in for the next.
    QWidget* found = nullptr;
    // Direct children only: geometry() is relative to the parent, so just these give window
    // coordinates. The group box at 8, 10 with size 99 x 100 must be QRect(16, 20, 198, 200).
    for (QLabel* label : window->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
      if (label->text() == QString::fromUtf8(s.text)) found = label;
    }
    for (QGroupBox* group : window->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly)) {
      if (group->title() == QString::fromUtf8(s.text)) found = group;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->geometry(), QRect(2 * s.x, 2 * s.y, 2 * s.cx, 2 * s.cy));
  }
}

// The order follows ascending ids, starting at the close button, not the order of kControls:
// address (1002) comes before parity (1003). Of the 17 controls in the table, 1008 is the one left
// out.
TEST_F(MonitorTemplateTest, TabOrderSkipsTheListView) {
  EXPECT_EQ(dlg.TabOrder(), (std::vector<int>{1, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1010, 1011, 1012, 1013,
                                              1014, 1015, 1016, 1017}));
}

// Checks each list by its count, both ends and its selected index. Index 3 of the baud list is the
// 9600 seen in kControls.
TEST_F(MonitorTemplateTest, ListsHoldTheirItemsAndStartSelections) {
  struct ListCase {
    int id;
    int count;
    const char* first;
    const char* last;
    int selected;
  };
  const ListCase lists[] = {
      {1000, 16, "COM1", "COM16", 0},
      {1001, 8, "1200", "57600", 3},
      {1003, 3, "无", "偶校验", 0},
      {1002, 247, "1", "247", 0},
  };
  for (const ListCase& l : lists) {
    SCOPED_TRACE(l.id);
    EXPECT_EQ(dlg.ComboGetCount(l.id), l.count);
    EXPECT_EQ(dlg.ComboGetItemText(l.id, 0), l.first);
    EXPECT_EQ(dlg.ComboGetItemText(l.id, l.count - 1), l.last);
    EXPECT_EQ(dlg.ComboGetCurSel(l.id), l.selected);
  }
  // The loop covers parity items 0 and 2; this one completes the list of three.
  EXPECT_EQ(dlg.ComboGetItemText(1003, 1), "奇校验");
}

// Rows 0 to 8 are channels 1 to 9, whose registers run from 32 at the first to 40 at the last. Row
// 9 leaves that run and shows register 48.
TEST_F(MonitorTemplateTest, ValueListHasItsColumnsAndTenRows) {
  const int id = CRovanDlg::IDC_VALUES;
  // Stops here on a wrong count, before the loop reads columns that may not exist.
  ASSERT_EQ(dlg.ListGetColumnCount(id), 3);
  const struct {
    const char* heading;
    dlg::Align align;
    int width;
  } columns[] = {{"序号", dlg::Align::Left, 70}, {"寄存器地址", dlg::Align::Center, 130}, {"电流uA", dlg::Align::Right, 130}};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(dlg.ListGetColumnHeading(id, c), columns[c].heading);
    EXPECT_EQ(dlg.ListGetColumnAlign(id, c), columns[c].align);
    EXPECT_EQ(dlg.ListGetColumnWidth(id, c), columns[c].width);
  }
  ASSERT_EQ(dlg.ListGetItemCount(id), 10);
  EXPECT_EQ(dlg.ListGetItemText(id, 0, 0), "通道1");
  EXPECT_EQ(dlg.ListGetItemText(id, 0, 1), "32 (0x20)");
  EXPECT_EQ(dlg.ListGetItemText(id, 8, 0), "通道9");
  EXPECT_EQ(dlg.ListGetItemText(id, 8, 1), "40 (0x28)");
  EXPECT_EQ(dlg.ListGetItemText(id, 9, 0), "自增加");
  EXPECT_EQ(dlg.ListGetItemText(id, 9, 1), "48 (0x30)");
  for (int row = 0; row < 10; ++row) EXPECT_EQ(Value(row), "") << "values start empty";
}

// The state after Create() and before any click: controls usable, poll timer off and every rule
// word 0xFFFF, with the four descriptions reading "保留".
TEST_F(MonitorTemplateTest, StartsIdleWithReservedRulesAndEmptyCounters) {
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(dlg.description(k), "保留");
  EXPECT_EQ(dlg.GetDlgItemText(CRovanDlg::IDC_STATUS), "");
  for (uint32_t word : shared.monitorRules.ruleWords) EXPECT_EQ(word, 65535u);
  for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1}) EXPECT_TRUE(dlg.IsControlEnabled(id)) << id;
  EXPECT_FALSE(dlg.IsTimerRunning(1));
  EXPECT_EQ(shared.port.isOpen, 0);
  // isOpen would also be 0 after an open and a close; a count of 0 shows that creating the window
  // never touched the line.
  EXPECT_EQ(line.openCount(), 0);
}

// Pins the menu's texts and their order, then checks that the about command reaches its hook
// exactly once.
TEST_F(MonitorTemplateTest, AboutItemIsInTheContextMenu) {
  EXPECT_EQ(dlg.ContextMenuTexts(), (std::vector<std::string>{"通信记录", "趋势图", "开始记录…", "查找模块…", "总线监视…", "关于此程序"}));
  int abouts = 0;
  dlg.onAbout = [&] { ++abouts; };
  dlg.Click(CRovanDlg::kAboutCommand);
  EXPECT_EQ(abouts, 1);
}

}  // namespace
}  // namespace vx340
