// Dialog windows: controls by id with their template geometry, clicks,
// timers by id, modal runs, message boxes through the injected handler.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTimer>
#include <QTest>
#include <QTreeWidget>
#include <QHeaderView>

#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"
#include "message_recorder.h"
#include "test_templates.h"

namespace vx340::dlg {
namespace {

// Each window test builds a dialog, mostly a ProbeDlg, acts on it by control id, and reads back
// the control's state or the ids that the overrides have logged. The logs separate a user's
// action, which notifies the dialog, from a change made by the program, which does not. Controls
// exist once Create or DoModal has run. DoModal blocks, so a test that must end the run from
// within queues its action with a zero timer beforehand. The message box tests at the end need no
// window and work through the installed handler alone.
class ProbeDlg : public Dialog {
 public:
  // Registration has to come before the base constructor receives the id; repeated calls do
  // nothing, so a test may build several of these.
  ProbeDlg() : Dialog((testing::RegisterExchangeTemplate(), testing::kExchangeTemplate)) {}
  std::vector<int> commands;
  std::vector<int> ticks;
  std::vector<int> selections;
  int inits = 0;
  bool endInInit = false;

 protected:
  bool OnInitDialog() override {
    ++inits;
    // Ends the dialog before its modal run has started, which
    // EndDialogDuringInitialisationReturnsAtOnce relies on.
    if (endInInit) EndDialog(IDCANCEL);
    return true;
  }
  void OnCommand(int id) override {
    commands.push_back(id);
    // Logged first, then handed to the base class, which acts on the id; this is how IDOK and
    // IDCANCEL end the dialog.
    Dialog::OnCommand(id);
  }
  void OnTimer(int id) override { ticks.push_back(id); }
  void OnSelChange(int id) override { selections.push_back(id); }
};

TEST(DialogWindowTest, ControlsArePlacedFromDialogUnits) {
  ProbeDlg dlg;
  dlg.Create();
  // 宋体 12 pt: 8 x 16 base units, so x = du * 2 and y = du * 2.
  const Dialog::Rect client = dlg.ClientRect();
  // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
  // height: 200 * 8 / 4 = 400 and 120 * 16 / 8 = 240.
  EXPECT_EQ(client.width, 400);
  EXPECT_EQ(client.height, 240);
  const Dialog::Rect edit = dlg.ControlRect(2001);
  EXPECT_EQ(edit.x, 20);
  EXPECT_EQ(edit.y, 20);
  EXPECT_EQ(edit.width, 80);
  EXPECT_EQ(edit.height, 28);
  const Dialog::Rect mapped = dlg.MapDialogRect(3, 5, 7, 9);  // rounding as MulDiv
  EXPECT_EQ(mapped.x, 6);
  EXPECT_EQ(mapped.y, 10);
  EXPECT_EQ(mapped.width, 14);
  EXPECT_EQ(mapped.height, 18);
  // A drop-down list keeps its template height for the dropped-down list.
  EXPECT_EQ(dlg.TemplateRect(2006).height, 120);
  // The template's 60 units make 120 px, which belong to the opened list; the closed box must stay
  // about one line high.
  EXPECT_LT(dlg.ControlRect(2006).height, 40);
  // The list has three items, and all of them should show without scrolling.
  EXPECT_GT(qobject_cast<QComboBox*>(ControlWidget(dlg, 2006))->maxVisibleItems(), 2);
  EXPECT_EQ(dlg.Caption(), "exchange");
  EXPECT_EQ(dlg.inits, 1);
  dlg.Create();
  EXPECT_EQ(dlg.inits, 1) << "a second Create must not initialise again";
}

TEST(DialogWindowTest, TabOrderFollowsTheTemplate) {
  ProbeDlg dlg;
  dlg.Create();
  // The order comes from the template's tabOrder, not from the order of its controls. 2008 is
  // missing there and so here, while the disabled 2007 keeps its place.
  EXPECT_EQ(dlg.TabOrder(), (std::vector<int>{2001, 2002, 2003, 2004, 2005, 2006, 2007, 1}));
  // A read-only multi-line field moves the focus on Tab instead of taking a tab.
  EXPECT_TRUE(qobject_cast<QPlainTextEdit*>(ControlWidget(dlg, 2004))->tabChangesFocus());
}

TEST(DialogWindowTest, ClicksReachOnCommandAndCheckBoxesToggle) {
  ProbeDlg dlg;
  dlg.Create();
  dlg.Click(2005);
  EXPECT_TRUE(dlg.GetCheck(2005));
  dlg.Click(2005);
  EXPECT_FALSE(dlg.GetCheck(2005));
  dlg.Click(2007);  // disabled: no click
  // Both entries come from the two clicks on 2005; the click on the disabled button has left none.
  EXPECT_EQ(dlg.commands, (std::vector<int>{2005, 2005}));
  dlg.EnableControl(2007, true);
  dlg.Click(2007);
  EXPECT_EQ(dlg.commands.back(), 2007);
  // A check box's click comes after the toggle, as the user sees it.
  auto* box = qobject_cast<QCheckBox*>(ControlWidget(dlg, 2005));
  // This click goes through the Qt widget instead of Dialog::Click, so it also covers the path of
  // a real user. The box was off after two toggles and must now be on.
  box->click();
  EXPECT_TRUE(dlg.GetCheck(2005));
  EXPECT_EQ(dlg.commands.back(), 2005);
}

// Text on the left: a click on the text toggles the box like a click on it.
TEST(DialogWindowTest, LeftTextCheckBoxTogglesFromItsText) {
  ProbeDlg dlg;
  dlg.Create();
  QWidget* box = ControlWidget(dlg, 2008);
  ASSERT_TRUE(IsLeftTextCheckBox(box));
  EXPECT_FALSE(IsLeftTextCheckBox(ControlWidget(dlg, 2005)));
  // Real mouse events test the hit area: 4 px from the left edge lies in the text, 4 px from the
  // right edge in the box.
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
  EXPECT_TRUE(dlg.GetCheck(2008));
  EXPECT_EQ(dlg.commands, (std::vector<int>{2008}));
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() - 4, box->height() / 2));
  EXPECT_FALSE(dlg.GetCheck(2008));
}

TEST(DialogWindowTest, UserSelectionNotifiesProgramSelectionDoesNot) {
  ProbeDlg dlg;
  dlg.Create();
  EXPECT_EQ(dlg.ComboGetCurSel(2006), -1);
  dlg.ComboSetCurSel(2006, 1);
  EXPECT_TRUE(dlg.selections.empty());
  dlg.SelectByUser(2006, 2);
  EXPECT_EQ(dlg.ComboGetCurSel(2006), 2);
  EXPECT_EQ(dlg.selections, (std::vector<int>{2006}));
  // The result is the index of the new item, which follows x, y and z at 0 to 2.
  EXPECT_EQ(dlg.ComboAddString(2006, "w"), 3);
  EXPECT_EQ(dlg.ComboGetCurSel(2006), 2) << "adding an item must not change the selection";
  // An index past the end clears the selection; it does not leave the old one in place.
  dlg.ComboSetCurSel(2006, 99);
  EXPECT_EQ(dlg.ComboGetCurSel(2006), -1);
  EXPECT_EQ(dlg.ComboGetItemText(2006, 3), "w");
  dlg.ComboResetContent(2006);
  EXPECT_EQ(dlg.ComboGetCount(2006), 0);
}

TEST(DialogWindowTest, TimersByIdAreReplacedAndKilled) {
  ProbeDlg dlg;
  dlg.Create();
  dlg.SetTimer(1, 300);
  dlg.SetTimer(3, 1000);
  EXPECT_TRUE(dlg.IsTimerRunning(1));
  EXPECT_EQ(dlg.TimerPeriod(1), 300);
  dlg.SetTimer(1, 400);
  EXPECT_EQ(dlg.TimerPeriod(1), 400);
  dlg.KillTimer(1);
  EXPECT_FALSE(dlg.IsTimerRunning(1));
  // A period of 0 is the answer for a timer that is not running.
  EXPECT_EQ(dlg.TimerPeriod(1), 0);
  EXPECT_TRUE(dlg.IsTimerRunning(3));
  dlg.KillTimer(2);  // never set: nothing happens
  // Timer calls OnTimer directly and needs no running timer: id 1 was killed above and is still
  // logged.
  dlg.Timer(3);
  dlg.Timer(1);
  EXPECT_EQ(dlg.ticks, (std::vector<int>{3, 1}));
}

TEST(DialogWindowTest, RealTimerMessageCallsOnTimerWithItsId) {
  ProbeDlg dlg;
  dlg.Create();
  dlg.SetTimer(7, 0);
  // One pass of the event loop delivers a zero-period timer; no waiting.
  for (int i = 0; i < 20 && dlg.ticks.empty(); ++i) QApplication::processEvents();
  // Stopped before the checks. More than one tick may have arrived by now, so only the first is
  // compared.
  dlg.KillTimer(7);
  ASSERT_FALSE(dlg.ticks.empty());
  EXPECT_EQ(dlg.ticks.front(), 7);
}

TEST(DialogWindowTest, ModalRunEndsWithTheButtonsResult) {
  ProbeDlg dlg;
  // Queued before DoModal, which does not return until the dialog ends; the lambda runs once the
  // modal event loop is turning.
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(dlg.IsRunning());
    EXPECT_TRUE(Window(dlg)->isVisible());
    dlg.Click(IDOK);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_FALSE(dlg.IsRunning());

  ProbeDlg esc;
  // The rejection arrives as an ordinary IDCANCEL command, so a dialog that overrides OnCommand
  // sees Esc and the close box as well.
  QTimer::singleShot(0, [&] { Window(esc)->reject(); });  // Esc and the close box
  EXPECT_EQ(esc.DoModal(), IDCANCEL);
  EXPECT_EQ(esc.commands, (std::vector<int>{IDCANCEL}));
}

TEST(DialogWindowTest, TimersStopWhenTheModalRunEnds) {
  ProbeDlg dlg;
  QTimer::singleShot(0, [&] {
    // Set within the run and never killed by the test, so only the end of the run can have stopped
    // it.
    dlg.SetTimer(1, 300);
    dlg.EndDialog(IDOK);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_FALSE(dlg.IsTimerRunning(1));
}

// Outside a modal run (a window shown by itself), ending it hides it, so an
// application quit that closes every window is not refused.
TEST(DialogWindowTest, EndDialogOutsideAModalRunHidesTheWindow) {
  ProbeDlg dlg;
  dlg.Create();
  Window(dlg)->show();
  // close() returns true only if the window accepted it. The request becomes IDCANCEL, and the
  // base class then ends the dialog by hiding it.
  EXPECT_TRUE(Window(dlg)->close());
  EXPECT_FALSE(Window(dlg)->isVisible());
  EXPECT_EQ(dlg.commands, (std::vector<int>{IDCANCEL}));
}

TEST(DialogWindowTest, ChildDialogOutlivingItsParentsWindowIsSafe) {
  // Held by pointer so that it can be destroyed while the child is still in use.
  auto parent = std::make_unique<ProbeDlg>();
  parent->Create();
  // The template is already registered, because building the ProbeDlg above did it.
  Dialog child(testing::kExchangeTemplate, parent.get());
  child.Create();
  EXPECT_EQ(Window(child)->parentWidget(), Window(*parent));
  parent.reset();  // its window takes the child's window with it
  // Qt deletes child widgets along with their parent, so the dialog must notice the loss and
  // report null instead of keeping a dangling pointer.
  EXPECT_EQ(Window(child), nullptr);
  EXPECT_FALSE(child.IsTimerRunning(1));
}

TEST(DialogWindowTest, EndDialogDuringInitialisationReturnsAtOnce) {
  ProbeDlg dlg;
  // No action is queued here, so DoModal would block for good if it missed the end set during
  // initialisation.
  dlg.endInInit = true;
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST(DialogWindowTest, ListViewColumnsHoldTheirPixelWidths) {
  const DialogTemplate t = ParseDialogTemplate(R"({"id":9002,"size":[200,100],"caption":"l","font":["宋体",12],
      "controls":[{"id":3000,"kind":"listview","rect":[0,0,200,100],"style":["notab"]}],"tabOrder":[]})", 9002);
  RegisterDialogTemplate(t);
  Dialog dlg(9002);
  dlg.Create();
  // The three widths add up to 205 of the list's 400 px. A tree view's header stretches its last
  // column by default and has a minimum section width, so 130 and 5 hold only if both are
  // overridden.
  dlg.ListInsertColumn(3000, 0, "a", Align::Left, 70);
  dlg.ListInsertColumn(3000, 1, "b", Align::Center, 5);
  dlg.ListInsertColumn(3000, 2, "c", Align::Right, 130);
  EXPECT_EQ(dlg.ListGetColumnCount(3000), 3);
  EXPECT_EQ(dlg.ListGetColumnWidth(3000, 0), 70);
  EXPECT_EQ(dlg.ListGetColumnWidth(3000, 1), 5);
  EXPECT_EQ(dlg.ListGetColumnWidth(3000, 2), 130);
  EXPECT_EQ(dlg.ListGetColumnAlign(3000, 2), Align::Right);
  EXPECT_EQ(dlg.ListGetColumnHeading(3000, 1), "b");
  EXPECT_EQ(dlg.ListInsertItem(3000, 0, "r0"), 0);
  // A position past the end appends: row 5 of a list with one row becomes row 1.
  EXPECT_EQ(dlg.ListInsertItem(3000, 5, "r1"), 1);
  dlg.ListSetItemText(3000, 1, 2, "- ");
  // Neither row 9 nor column 7 exists. Such writes are dropped and must not create a row, so the
  // count below stays 2.
  dlg.ListSetItemText(3000, 9, 2, "ignored");
  dlg.ListSetItemText(3000, 0, 7, "ignored");
  EXPECT_EQ(dlg.ListGetItemText(3000, 1, 2), "- ");
  EXPECT_EQ(dlg.ListGetItemText(3000, 0, 0), "r0");
  EXPECT_EQ(dlg.ListGetItemCount(3000), 2);
  auto* view = qobject_cast<QTreeWidget*>(ControlWidget(dlg, 3000));
  // The item's alignment may carry vertical flags too, so only the horizontal part is compared
  // with that of the column.
  EXPECT_EQ(view->topLevelItem(1)->textAlignment(2) & Qt::AlignHorizontal_Mask, Qt::AlignRight);
  EXPECT_TRUE(dlg.TabOrder().empty()) << "a list view without a tab stop takes no Tab";
}

TEST(DialogWindowTest, HiddenAndDisabledStylesApply) {
  const DialogTemplate t = ParseDialogTemplate(R"({"id":9003,"size":[100,60],"caption":"s","font":["宋体",12],
      "controls":[{"id":3001,"kind":"button","text":"h","rect":[0,0,20,10],"style":["hidden"]},
                  {"id":3002,"kind":"label","text":"右","rect":[0,20,20,10],"style":["right"]}],
      "tabOrder":[3001]})", 9003);
  RegisterDialogTemplate(t);
  Dialog dlg(9003);
  dlg.Create();
  EXPECT_FALSE(dlg.IsControlVisible(3001));
  EXPECT_EQ(dlg.TabOrder(), (std::vector<int>{3001})) << "hidden controls keep their place in the tab order";
  dlg.ShowControl(3001, true);
  // The test never shows the window, so this asks for the control's own state; Qt's isVisible
  // would also need visible parents.
  EXPECT_TRUE(dlg.IsControlVisible(3001));
  EXPECT_EQ(dlg.GetDlgItemText(3002), "右");
  // An id without a control is no error: the query gives false and the text is empty.
  EXPECT_FALSE(dlg.HasControl(4242));
  EXPECT_EQ(dlg.GetDlgItemText(4242), "");
}

TEST(DialogWindowTest, ContextMenuAndShortcutSendCommands) {
  ProbeDlg dlg;
  // Called before the window exists, so the dialog has to keep the shortcut until Create can
  // attach it.
  dlg.AddShortcut("F1", 16);
  dlg.Create();
  dlg.AddContextMenuItem(16, "关于此程序");
  EXPECT_EQ(dlg.ContextMenuTexts(), (std::vector<std::string>{"关于此程序"}));
#ifndef _WIN32
  EXPECT_FALSE(dlg.AddSystemMenuItem(16, "关于此程序")) << "the window manager owns this platform's window menu";
#endif
  EXPECT_EQ(Window(dlg)->contextMenuPolicy(), Qt::DefaultContextMenu);
  const auto shortcuts = Window(dlg)->findChildren<QShortcut*>();
  ASSERT_EQ(shortcuts.size(), 1);
  EXPECT_EQ(shortcuts[0]->key(), QKeySequence(Qt::Key_F1));
  // Raising the signal directly avoids key events, which would need an active window with the
  // focus.
  emit shortcuts[0]->activated();
  EXPECT_EQ(dlg.commands, (std::vector<int>{16}));
}

TEST(MessageBoxTest, HandlerGetsTextCaptionAndKind) {
  testing::MessageRecorder recorder;
  // The program name is shared by the whole test run, so it is put back, and before the ASSERT,
  // which may leave the test early.
  const std::string name = ProgramName();
  SetProgramName("测试程序");
  // No kind is given here, and the first recorded box shows that the default is Warning. The IDOK
  // comes from the recorder's handler.
  EXPECT_EQ(MessageBox("串口打开失败！"), IDOK);
  MessageBox("info", MessageKind::Information);
  SetProgramName(name);
  ASSERT_EQ(recorder.boxes.size(), 2u);
  EXPECT_EQ(recorder.boxes[0].text, "串口打开失败！");
  EXPECT_EQ(recorder.boxes[0].caption, "测试程序");
  EXPECT_EQ(recorder.boxes[0].kind, MessageKind::Warning);
  EXPECT_EQ(recorder.boxes[1].kind, MessageKind::Information);
}

TEST(MessageBoxTest, InstallingReturnsThePreviousHandler) {
  int first = 0, second = 0;
  // Each call hands back the handler it replaces, so handlers nest like a stack and must be
  // restored in reverse order.
  MessageBoxHandler outer = SetMessageBoxHandler([&](const std::string&, const std::string&, MessageKind) {
    ++first;
    return IDOK;
  });
  MessageBoxHandler mine = SetMessageBoxHandler([&](const std::string&, const std::string&, MessageKind) {
    ++second;
    return IDOK;
  });
  MessageBox("x");
  // Despite its name, mine holds the first counting handler, so "x" counted in second and "y"
  // counts in first.
  SetMessageBoxHandler(std::move(mine));  // back to the first
  MessageBox("y");
  // Both lambdas refer to locals of this test, so neither may stay installed after it returns.
  SetMessageBoxHandler(std::move(outer));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace vx340::dlg
