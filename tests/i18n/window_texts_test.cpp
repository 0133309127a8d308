// Every window rendered offscreen in Chinese and in English: every text a
// user reads must fit its control (the dialog geometry is fixed), and in
// English no Chinese may be left on the screen.
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QMenu>
#include <QTableWidget>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTreeWidget>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/about_dlg.h"
#include "app/rovan_app.h"
#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"
#include "finder/finder_window.h"
#include "link/port.h"
#include "message_recorder.h"
#include "module/language.h"
#include "linewin/line_window.h"
#include "monitor/rovan_dlg.h"
#include "settings/set_dlg.h"
#include "sim/bus_line.h"
#include "sim/sim_line.h"
#include "traffic/traffic_window.h"
#include "trend/trend_window.h"

namespace vx340 {
namespace {

bool HasChinese(const QString& text) {
  for (QChar c : text) {
    const char16_t u = c.unicode();
    // CJK ideographs and the full-width punctuation that comes with them.
    if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF)) return true;
  }
  return false;
}

// What is drawn: no mnemonic marks, and trailing blanks take no room that shows.
QString Drawn(QString text) {
  text.remove(QLatin1Char('&'));
  while (text.endsWith(QLatin1Char(' '))) text.chop(1);
  return text;
}

// How far a line's ink reaches from where it starts: its advance less the
// blank the last glyph keeps on its right (a full-width "）" is mostly air).
int Ink(const QFontMetrics& fm, const QString& line) {
  if (line.isEmpty()) return 0;
  return fm.horizontalAdvance(line) - std::max(0, fm.rightBearing(line.back()));
}

int WidestLine(const QFontMetrics& fm, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, Ink(fm, Drawn(line)));
  return widest;
}

// One text on the screen, where it is and the room it has (-1: no limit).
struct ShownText {
  std::string where;
  QString text;
  int needed = 0;
  int room = -1;
};

std::string Name(const std::string& window, const QWidget* w) {
  std::string name = window + " " + w->metaObject()->className();
  return name;
}

// Every text of `top` and its children, with the width it needs and has.
std::vector<ShownText> TextsOf(const std::string& window, QWidget* top) {
  std::vector<ShownText> out;
  out.push_back({window + " caption", top->windowTitle(), 0, -1});
  QList<QWidget*> widgets = top->findChildren<QWidget*>();
  for (QWidget* w : widgets) {
    if (w->window() != top) continue;  // a window of its own (a child dialog) is checked by itself
    const QFontMetrics fm(w->font());
    const std::string where = Name(window, w);
    if (!w->toolTip().isEmpty()) out.push_back({where + " tip", w->toolTip(), 0, -1});
    if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->text().isEmpty() || l->textFormat() == Qt::RichText) continue;
      // A label that wraps has its lines' room; one that does not has its width.
      int room = l->wordWrap() ? -1 : l->contentsRect().width() - 2 * l->margin() - l->indent() * (l->indent() > 0);
      // A template label may reach under the control beside it (a right-
      // aligned "上限值：" ends under its field): the ink must stay clear of it.
      if (room >= 0 && !l->wordWrap()) {
        const QString line = l->text().split(QLatin1Char('\n')).front();
        const int ink = Ink(fm, Drawn(line));
        const bool right = l->alignment() & Qt::AlignRight;
        // Right-aligned, trailing blanks still push the ink to the left.
        const int left = right ? l->geometry().right() + 1 - fm.horizontalAdvance(line) : l->geometry().left();
        const QRect inkRect(left, l->geometry().top(), ink, l->height());
        for (QWidget* other : widgets) {
          if (other == l || other->parentWidget() != l->parentWidget() || other->window() != top) continue;
          if (qobject_cast<QGroupBox*>(other) != nullptr || other->isHidden()) continue;
          // Room from where the ink starts to the control it runs into.
          if (other->geometry().intersects(inkRect) && other->geometry().left() > left) {
            room = std::min(room, other->geometry().left() - left);
          }
        }
      }
      out.push_back({where + " \"" + l->text().toStdString() + "\"", l->text(), WidestLine(fm, l->text()), room});
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
      // The text's rectangle as the style lays it out beside the indicator;
      // the left-text box paints its text left of the indicator itself.
      QStyleOptionButton option;
      option.initFrom(c);
      const int indicator = c->style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, c);
      const int room = dlg::IsLeftTextCheckBox(c)
                           ? c->width() - indicator - 3
                           : c->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, c).width();
      out.push_back({where + " \"" + c->text().toStdString() + "\"", c->text(), Ink(fm, Drawn(c->text())),
                     room});
    } else if (auto* r = qobject_cast<QRadioButton*>(w)) {
      QStyleOptionButton option;
      option.initFrom(r);
      const int room = r->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, r).width();
      out.push_back({where + " \"" + r->text().toStdString() + "\"", r->text(), Ink(fm, Drawn(r->text())),
                     room});
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      // The label is drawn inside the button's contents rectangle (its frame
      // and margin taken off).
      QStyleOptionButton option;
      option.initFrom(b);
      option.features = b->isDefault() ? QStyleOptionButton::DefaultButton : QStyleOptionButton::None;
      const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
      const int room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b).width();
      out.push_back({where + " \"" + b->text().toStdString() + "\"", b->text(),
                     Ink(fm, Drawn(b->text())) + icon, room});
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      // The title sits between the frame's corners, with a little air each side.
      out.push_back({where + " \"" + g->title().toStdString() + "\"", g->title(), Ink(fm, g->title()),
                     g->width() - 2 * 8});
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      QStyleOptionComboBox option;
      option.initFrom(combo);
      option.editable = combo->isEditable();
      const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
      for (int i = 0; i < combo->count(); ++i) {
        const QString item = combo->itemText(i);
        out.push_back({where + " item \"" + item.toStdString() + "\"", item, Ink(fm, item), field.width()});
        const QString tip = combo->itemData(i, Qt::ToolTipRole).toString();
        if (!tip.isEmpty()) out.push_back({where + " item tip", tip, 0, -1});
      }
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      if (!e->isReadOnly()) continue;  // what the user types scrolls
      QStyleOptionFrame option;
      option.initFrom(e);
      const QRect contents = e->style()->subElementRect(QStyle::SE_LineEditContents, &option, e);
      const QMargins m = e->textMargins();
      out.push_back({where + " \"" + e->text().toStdString() + "\"", e->text(), Ink(fm, Drawn(e->text())),
                     contents.width() - m.left() - m.right() - 2 * 2});
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
      const bool scrolls = p->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff || p->lineWrapMode() != QPlainTextEdit::NoWrap;
      const int margin = static_cast<int>(p->document()->documentMargin());
      out.push_back({where + " \"" + p->toPlainText().toStdString() + "\"", p->toPlainText(),
                     WidestLine(fm, p->toPlainText()), scrolls ? -1 : p->viewport()->width() - 2 * margin});
    } else if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
      QHeaderView* header = tree->header();
      const QFontMetrics hfm(header->font());
      const int headerMargin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
      const bool scrolls = tree->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
      for (int col = 0; col < tree->columnCount(); ++col) {
        const QString heading = tree->headerItem()->text(col);
        const int room = header->isHidden() ? -1 : header->sectionSize(col) - 2 * headerMargin;
        out.push_back({where + " heading \"" + heading.toStdString() + "\"", heading, Ink(hfm, heading),
                       scrolls && header->stretchLastSection() ? -1 : room});
        for (int row = 0; row < tree->topLevelItemCount(); ++row) {
          const QString cell = tree->topLevelItem(row)->text(col);
          // Item text sits inside the focus frame's margins.
          out.push_back({where + " cell \"" + cell.toStdString() + "\"", cell, Ink(fm, Drawn(cell)),
                         header->sectionSize(col) - 2 * 3});
        }
      }
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      out.push_back({where + " \"" + button->text().toStdString() + "\"", button->text(), 0, -1});
    }
  }
  return out;
}

// The finder is translated like the other windows: in English no Chinese may
// be left on it either.
constexpr bool kFinderTranslated = true;

class WindowTextsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    english = std::string(GetParam()) == "en";
    ASSERT_TRUE(dlg::SetLanguage(GetParam()));
    SetTextLanguage(english ? Language::English : Language::Chinese);
  }
  void TearDown() override {
    dlg::SetLanguage("zh");
    SetTextLanguage(Language::Chinese);
  }

  // Checks what `window` shows now.
  void Check(const std::string& name, QWidget* window, bool translated = true) {
    ASSERT_NE(window, nullptr) << name;
    QApplication::processEvents();
    for (const ShownText& t : TextsOf(name + (english ? " (en)" : " (zh)"), window)) {
      if (t.room >= 0) {
        EXPECT_LE(t.needed, t.room) << t.where << ": clipped";
      }
      if (english && translated) {
        EXPECT_FALSE(HasChinese(t.text)) << t.where << ": not translated";
      }
      ++checked;
    }
  }
  void Check(const std::string& name, const dlg::Dialog& dialog) {
    Check(name, dlg::Window(dialog));
    for (const std::string& item : dialog.ContextMenuTexts()) {
      if (english) {
        EXPECT_FALSE(HasChinese(QString::fromStdString(item))) << name << " menu \"" << item << "\"";
      }
    }
  }

  bool english = false;
  int checked = 0;
  testing::MessageRecorder boxes;
};

// The monitor sampling the simulated module, then with the module silent,
// then with the port lost: the link line's longest texts.
TEST_P(WindowTextsTest, MonitorAboutTrafficTrendAndFinder) {
  auto line = std::make_unique<sim::SimLine>();
  sim::SimLine& sim = *line;
  CRovanApp app(std::move(line));
  sim.clock().Advance(20000);
  app.shared().engine.SetClock([&sim] { return sim.clock().nowMs; });
  CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.listPorts = [] {
    std::vector<PortBinding> ports(2);
    ports[0].number = 1;
    ports[0].device = "/dev/ttyUSB0";
    ports[0].byIdName = "usb-FTDI_FT232R_USB_UART_A10KXYZ1-if00-port0";
    ports[0].fromSetting = true;
    ports[1].number = 2;
    return ports;
  };
  monitor.Create();
  dlg::Window(monitor)->show();
  Check("monitor before sampling", monitor);

  TrafficWindow& traffic = app.ShowTraffic();
  monitor.Click(CRovanDlg::IDC_START);
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      sim.clock().Advance(12);
      app.shared().engine.Pump();
      sim.clock().Advance(CRovanDlg::kPollPeriodMs - 12);
      monitor.Timer(CRovanDlg::kPollTimer);
    }
  };
  ticks(15);
  Check("monitor sampling", monitor);
  if (english) {
    EXPECT_TRUE(monitor.SaveScreenshot(VX340_EN_SCREENSHOTS "/monitor-en.png"));
  }

  sim::FaultPlan silent;
  silent.silent = true;
  sim.device().SetFaults(silent);
  ticks(9);
  Check("monitor, module silent", monitor);
  traffic.Refresh();
  Check("traffic", static_cast<QWidget*>(traffic.widget()));
  TrendWindow& trend = app.ShowTrend();
  trend.Refresh();
  Check("trend", static_cast<QWidget*>(trend.widget()));
  FinderWindow& finder = app.ShowFinder(monitor);
  Check("finder", static_cast<QWidget*>(finder.widget()), kFinderTranslated);
  finder.Hide();

  sim.device().SetFaults(sim::FaultPlan{});
  sim.FailOpen(ENOENT);
  sim.HangUp();
  ticks(6);
  Check("monitor, port lost", monitor);

  CAboutDlg about(&monitor);
  about.Create();
  dlg::Window(about)->show();
  Check("about", about);
  EXPECT_GT(checked, 60);
}

// The settings window after a read sequence from a module whose parameters
// are unlocked, then with relay 2 chosen and a read of one register.
TEST_P(WindowTextsTest, SettingsWindow) {
  sim::FakeClock clock;
  sim::DeviceConfig config;
  config.address = 1;
  config.baudIndex = 3;
  config.unlockValue = 0x5A5A;
  config.countdown = 600;
  sim::Device device(config);
  sim::SimLine line(device, clock);
  SharedState shared;
  shared.port.line = &line;
  shared.engine.SetClock([&clock] { return clock.nowMs; });
  ASSERT_TRUE(OpenPort(shared.port, 0, 9600, 0).ok);
  SetDlg window(shared, 1, 3, 0);
  window.Create();
  dlg::Window(window)->show();
  auto run = [&](int timer) {
    for (int i = 0; i < 16 && window.IsTimerRunning(timer); ++i) {
      shared.engine.Pump();
      clock.Advance(static_cast<uint64_t>(window.TimerPeriod(timer)));
      window.Timer(timer);
    }
  };
  run(SetDlg::kReadTimer);
  Check("settings after reading", window);
  if (english) {
    EXPECT_TRUE(window.SaveScreenshot(VX340_EN_SCREENSHOTS "/settings-en.png"));
  }
  window.SelectByUser(SetDlg::kRelayList, 1);
  window.SetDlgItemText(SetDlg::kRegisterNumber, "16");
  window.Click(SetDlg::kReadRegisterButton);
  run(SetDlg::kReadTimer);
  run(SetDlg::kWriteTimer);
  Check("settings after a register read", window);
  window.Timer(SetDlg::kCountdownTimer);
  Check("settings a second later", window);
  EXPECT_TRUE(boxes.boxes.empty());
}

// The line window before sampling, then sampling three modules of which one
// has gone silent, with a relay question up.
TEST_P(WindowTextsTest, LineWindow) {
  std::vector<sim::DeviceConfig> modules(3);
  for (unsigned a = 1; a <= 3; ++a) modules[a - 1].address = a;
  auto line = std::make_unique<sim::BusLine>(modules);
  sim::BusLine& bus = *line;
  bus.SetSilent(3, true);
  CRovanApp app(std::move(line));
  app.shared().engine.SetClock([&bus] { return bus.NowMs(); });
  CRovanDlg monitor(app.shared());
  app.Wire(monitor);
  monitor.Create();
  LineWindow& w = app.ShowLine(monitor);
  auto* window = static_cast<QWidget*>(w.widget());
  Check("line window before sampling", window);
  w.SetAddresses("1-3");
  ASSERT_TRUE(w.Start());
  for (int i = 0; i < 6000; ++i) {
    bus.Advance(1'000'000);
    app.shared().engine.Pump();
    w.Drive();
  }
  QMenu* menu = window->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  for (QAction* a : menu->actions()) {
    if (english) { EXPECT_FALSE(HasChinese(a->text())) << "line window menu \"" << a->text().toStdString() << "\""; }
  }
  auto* table = static_cast<QTableWidget*>(w.table());
  // Right click on module 2, then its first item: the question shows.
  const QPoint at = table->visualItemRect(table->item(1, 0)).center();
  QContextMenuEvent click(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
  QApplication::sendEvent(table->viewport(), &click);
  menu->actions().front()->trigger();
  Check("line window sampling", window);
  for (int c = 0; c < table->columnCount() && english; ++c) {
    for (int r = -1; r < table->rowCount(); ++r) {
      const QTableWidgetItem* item = r < 0 ? table->horizontalHeaderItem(c) : table->item(r, c);
      if (item != nullptr) { EXPECT_FALSE(HasChinese(item->text())) << "line window cell " << r << "," << c; }
    }
  }
  w.Stop();
  Check("line window stopped", window);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowTextsTest, ::testing::Values("zh", "en"));

}  // namespace
}  // namespace vx340
