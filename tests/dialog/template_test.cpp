// Dialog templates: the shipped ones load with their fields, malformed ones
// are refused with a message that names the template.
#include <gtest/gtest.h>

#include <stdexcept>

#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"

#include <QFont>
#include <QFontInfo>

namespace vx340::dlg {
namespace {

// The tests cover templates loaded by id, JSON text given straight to ParseDialogTemplate, and the
// fonts whose base units turn template units into pixels. FindControl serves the loading tests: it
// searches the controls in order and returns null when the id is missing, so its callers assert on
// the result before using it. The pointer leads into the template's own list and must not outlive
// it. A template that is missing or malformed is expected to throw std::runtime_error.
const ControlTemplate* FindControl(const DialogTemplate& t, int id) {
  for (const ControlTemplate& c : t.controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

TEST(DialogTemplateTest, MonitorTemplateLoadsWithFrameAndFont) {
  const DialogTemplate& t = LoadDialogTemplate(102);
  EXPECT_EQ(t.id, 102);
  EXPECT_EQ(t.cx, 390);
  EXPECT_EQ(t.cy, 226);
  EXPECT_EQ(t.caption, "VX340 输入输出控制器 V2025.10");
  EXPECT_EQ(t.fontFace, "宋体");
  EXPECT_EQ(t.fontPoints, 12);
  EXPECT_TRUE(t.resizable);
  const ControlTemplate* ports = FindControl(t, 1000);
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(ports->kind, ControlKind::ComboList);
  // An ASSERT, because front and back on an empty list would be undefined behaviour.
  ASSERT_EQ(ports->items.size(), 16u);
  EXPECT_EQ(ports->items.front(), "COM1");
  EXPECT_EQ(ports->items.back(), "COM16");
  const ControlTemplate* relay1 = FindControl(t, 1014);
  ASSERT_NE(relay1, nullptr);
  // Compared for equality, so an extra flag would fail as well.
  EXPECT_EQ(relay1->style, kLeftText | kDisabled);
  EXPECT_EQ(relay1->text, "继电器1 ");
}

TEST(DialogTemplateTest, AboutTemplateLoads) {
  const DialogTemplate& t = LoadDialogTemplate(100);
  EXPECT_EQ(t.cx, 163);
  EXPECT_EQ(t.cy, 68);
  EXPECT_EQ(t.caption, "关于此程序");
  EXPECT_EQ(t.fontFace, "MS Shell Dlg");
  EXPECT_EQ(t.fontPoints, 9);
  EXPECT_FALSE(t.resizable);
  const ControlTemplate* ok = FindControl(t, IDOK);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text, "确定");
  EXPECT_EQ(ok->style, kDefaultButton);
}

TEST(DialogTemplateTest, LoadingTwiceGivesTheSameObject) {
  // Comparing addresses shows that the template is kept after the first load, so a reference
  // obtained earlier names the same object as a later one.
  EXPECT_EQ(&LoadDialogTemplate(102), &LoadDialogTemplate(102));
}

TEST(DialogTemplateTest, MissingTemplateThrows) { EXPECT_THROW(LoadDialogTemplate(31999), std::runtime_error); }

TEST(DialogTemplateTest, ParsesEveryStyleAndKind) {
  // The edit control carries eight style words at once, so one comparison shows that each sets its
  // own flag and they combine by OR.
  const DialogTemplate t = ParseDialogTemplate(R"({"id":7,"size":[10,20],"caption":"x","font":["宋体",12],
    "controls":[{"id":5,"kind":"edit","text":"t","rect":[1,2,3,4],
      "style":["hidden","disabled","readonly","multiline","lefttext","default","right","notab"]},
      {"kind":"group","rect":[0,0,1,1]}, {"id":6,"kind":"listview","rect":[0,0,1,1]},
      {"id":8,"kind":"icon","text":"128","rect":[0,0,1,1]}],
    "tabOrder":[5,6]})",
                                               7);
  ASSERT_EQ(t.controls.size(), 4u);
  EXPECT_EQ(t.controls[0].style, kHidden | kDisabled | kReadOnly | kMultiLine | kLeftText | kDefaultButton |
                                     kRightAlign | kNoTabStop);
  EXPECT_EQ(t.controls[0].x, 1);
  // A rect is x, y, width, height, so [1,2,3,4] puts 4 in cy.
  EXPECT_EQ(t.controls[0].cy, 4);
  // The group has no id in the JSON, and -1 marks such a control.
  EXPECT_EQ(t.controls[1].id, -1);
  EXPECT_EQ(t.controls[1].kind, ControlKind::GroupBox);
  EXPECT_EQ(t.controls[2].kind, ControlKind::ListView);
  EXPECT_EQ(t.controls[3].kind, ControlKind::Icon);
  EXPECT_EQ(t.tabOrder, (std::vector<int>{5, 6}));
  EXPECT_FALSE(t.resizable);
}

TEST(DialogTemplateTest, MalformedTemplatesAreRefused) {
  // Besides text that is not JSON, the cases cover number lists that are too short, where size
  // needs two and rect four, and kind or style words outside the known set.
  const char* bad[] = {
      "not json",
      R"({"id":1,"size":[10],"controls":[]})",
      R"({"id":1,"size":[10,10],"controls":[{"id":2,"kind":"slider","rect":[0,0,1,1]}]})",
      R"({"id":1,"size":[10,10],"controls":[{"id":2,"kind":"edit","rect":[0,0,1]}]})",
      R"({"id":1,"size":[10,10],"controls":[{"id":2,"kind":"edit","rect":[0,0,1,1],"style":["bold"]}]})",
  };
  for (const char* json : bad) {
    EXPECT_THROW(ParseDialogTemplate(json, 1), std::runtime_error) << json;
  }
}

// The windows are laid out in SimSun's units; the substitute must give the
// same 8 x 16 base units at 12 pt, or every window changes size.
TEST(DialogUnitsTest, SimSunSubstituteHasSimSunBaseUnits) {
  const QFont font = DialogFont("宋体", 12);
  // QFontInfo names the font actually in use; QFont itself would only repeat the requested face.
  EXPECT_EQ(QFontInfo(font).family().toStdString(), "AR PL UMing CN");
  // Points are converted at 96 dpi: 12 * 96 / 72 = 16 px, and the 9 pt of the next test make 12
  // px.
  EXPECT_EQ(font.pixelSize(), 16);
  const BaseUnits base = DialogBaseUnits(font);
  EXPECT_EQ(base.x, 8);
  EXPECT_EQ(base.y, 16);
}

TEST(DialogUnitsTest, ShellDlgFaceResolvesToAnInstalledCjkFont) {
  const QFont font = DialogFont("MS Shell Dlg", 9);
  EXPECT_EQ(font.pixelSize(), 12);
  EXPECT_EQ(QFontInfo(font).family().toStdString(), "AR PL UMing CN");
}

}  // namespace
}  // namespace vx340::dlg
