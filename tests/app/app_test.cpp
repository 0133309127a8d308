// The application shell: the About box from template 100, reached from the
// monitor window's context menu and F1, and the start that runs the monitor
// window and ends when it closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include "app/about_dlg.h"
#include "app/rovan_app.h"
#include "dialog/dialog_qt.h"
#include "message_recorder.h"
#include "monitor/rovan_dlg.h"
#include "sim/sim_line.h"

namespace vx340 {
namespace {

// Presses the default button of whatever modal window is up once the event
// loop runs, and remembers its caption.
void AnswerNextModal(std::string& caption, int button = dlg::IDOK) {
  // The timer fires inside the modal window's own event loop, so this must be called before the
  // call that opens the window. `caption` is held by reference and has to outlive the timer. A
  // failed ASSERT here leaves only the lambda, not the test.
  QTimer::singleShot(0, [&caption, button] {
    QWidget* modal = QApplication::activeModalWidget();
    ASSERT_NE(modal, nullptr);
    caption = modal->windowTitle().toStdString();
    auto* window = qobject_cast<QDialog*>(modal);
    ASSERT_NE(window, nullptr);
    if (button == dlg::IDOK) {
      for (QPushButton* b : window->findChildren<QPushButton*>()) {
        if (b->isDefault()) b->click();
      }
    } else {
      // Any id other than IDOK takes this path, which dismisses the window as Esc would, with no
      // button pressed.
      window->reject();
    }
  });
}

TEST(AboutBoxTest, HasTheTemplatesTextsAndIcon) {
  CAboutDlg about;
  about.Create();
  EXPECT_EQ(about.Caption(), "关于此程序");
  EXPECT_EQ(about.GetDlgItemText(dlg::IDOK), "确定");
  QDialog* window = dlg::Window(about);
  std::vector<std::string> texts;
  bool hasIcon = false;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts.push_back(label->text().toStdString());
    if (!label->pixmap().isNull()) {
      hasIcon = true;
      EXPECT_EQ(label->size(), QSize(32, 32));
    }
  }
  EXPECT_TRUE(hasIcon);
  // Sorted so that the comparison does not depend on the order in which the labels were created.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"仅用于模块功能测试", "版本: V2025.7"}));
  // MS Shell Dlg 9 pt through its substitute: the box keeps its template
  // proportions, 163 x 68 dialog units.
  const dlg::BaseUnits base = dlg::DialogBaseUnits(window->font());
  // Dialog units are quarters of the base width and eighths of the base height, and adding half
  // the divisor rounds to nearest. With a base of 7 x 15, the width is (1141 + 2) / 4 = 285 and
  // the height (1020 + 4) / 8 = 128.
  EXPECT_EQ(about.ClientRect().width, (163 * base.x + 2) / 4);
  EXPECT_EQ(about.ClientRect().height, (68 * base.y + 4) / 8);
  const dlg::Dialog::Rect ok = about.ControlRect(dlg::IDOK);
  EXPECT_EQ(ok.x, (106 * base.x + 2) / 4);
  EXPECT_EQ(ok.width, (50 * base.x + 2) / 4);
  EXPECT_TRUE(window->minimumSize() == window->maximumSize()) << "a modal frame, not resizable";
}

TEST(AboutBoxTest, OkClosesIt) {
  CAboutDlg about;
  std::string caption;
  // Armed first because DoModal does not return until the box is closed.
  AnswerNextModal(caption);
  EXPECT_EQ(about.DoModal(), dlg::IDOK);
  EXPECT_EQ(caption, "关于此程序");
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : app(std::make_unique<sim::SimLine>()) {
    // The cast holds because the constructor above handed `app` a SimLine. The engine then reads
    // simulated time, not the wall clock.
    auto& line = static_cast<sim::SimLine&>(app.line());
    app.shared().engine.SetClock([&line] { return line.clock().nowMs; });
  }
  // Declared before `app`, so it is constructed earlier and destroyed later than the application.
  testing::MessageRecorder boxes;
  CRovanApp app;
};

TEST_F(AppFixture, AboutComesFromTheContextMenuAndF1) {
  CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.Create();
  EXPECT_EQ(monitor.ContextMenuTexts(), (std::vector<std::string>{"通信记录", "趋势图", "开始记录…", "查找模块…", "总线监视…", "关于此程序"}));
  auto shortcuts = dlg::Window(monitor)->findChildren<QShortcut*>();
  // Other shortcuts of the window are dropped, leaving exactly one bound to F1.
  shortcuts.removeIf([](QShortcut* s) { return s->key() != QKeySequence(Qt::Key_F1); });
  ASSERT_EQ(shortcuts.size(), 1);
  std::string caption;
  AnswerNextModal(caption);
  monitor.Click(CRovanDlg::kAboutCommand);
  EXPECT_EQ(caption, "关于此程序");
  AnswerNextModal(caption);
  // The armed timer has not run yet, so clearing here removes only the caption from the menu
  // command; what is compared below must come from F1.
  caption.clear();
  emit shortcuts[0]->activated();
  EXPECT_EQ(caption, "关于此程序");
}

TEST_F(AppFixture, StartRunsTheMonitorWindowAndEndsWhenItCloses) {
  std::string caption;
  // Starts as true so that the test fails if no visible dialog is found.
  bool modal = true;
  // The main window, modal to nothing: closed as the window manager would.
  QTimer::singleShot(0, [&] {
    // InitInstance below runs the event loop until the window closes, so the checks and the close
    // have to happen from this timer.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QDialog*>(w) != nullptr && w->isVisible()) {
        caption = w->windowTitle().toStdString();
        modal = w->isModal();
        w->close();
      }
    }
  });
  EXPECT_FALSE(app.InitInstance());
  EXPECT_FALSE(modal) << "the main window blocks the program's other windows";
  EXPECT_EQ(caption, "VX340 输入输出控制器 V2025.10");
  EXPECT_EQ(dlg::ProgramName(), "vx340");
  EXPECT_FALSE(QApplication::windowIcon().isNull()) << "icon 128";
  EXPECT_EQ(app.shared().port.isOpen, 0);
}

TEST_F(AppFixture, PortListTipsComeFromThePortBindings) {
  CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  qputenv("VX340_COM3", "/dev/null");
  monitor.Create();
  // The variable is gone before the tip is read, so the tip has to keep what Create found. Index 2
  // is COM3, as the list counts from 0.
  qunsetenv("VX340_COM3");
  EXPECT_EQ(monitor.ComboGetItemTip(CRovanDlg::IDC_PORT, 2), "COM3 = /dev/null，由 VX340_COM3 指定");
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(monitor.ComboGetItemTip(CRovanDlg::IDC_PORT, i).empty()) << i;
}

TEST_F(AppFixture, SettingsButtonRunsTheSettingsWindowAndClosesThePortAfter) {
  CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.Create();
  std::string caption;
  // Cancelled instead of pressing a default button, so the settings window closes without a
  // command being run.
  AnswerNextModal(caption, dlg::IDCANCEL);
  monitor.Click(CRovanDlg::IDC_SETTINGS);
  EXPECT_EQ(caption, "设置");
  EXPECT_EQ(app.shared().port.isOpen, 0);
  EXPECT_TRUE(boxes.boxes.empty());
}

}  // namespace
}  // namespace vx340
