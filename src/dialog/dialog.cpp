// Dialog windows on Qt Widgets: one QDialog per Dialog, one widget per
// template control, placed in pixels computed from dialog units the way
// Windows does it for the template's font.
#include "dialog/dialog.h"

#include <QAbstractButton>
#include <QFile>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QTextDocument>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>
#include <algorithm>
#include <map>
#include <vector>

#include "dialog/dialog_qt.h"

#ifdef _WIN32
// system_menu_win.cpp: kept apart, windows.h renames half of our API by macro.
namespace vx340::dlg::win {
bool AppendSystemMenuItem(void* hwnd, int commandId, const std::wstring& text);
int SystemMenuCommand(const void* message);  // -1 when the message is not WM_SYSCOMMAND
}  // namespace vx340::dlg::win
#endif

namespace vx340::dlg {

// ------------------------------------------------------------------ fonts

void InstallFontSubstitutions() {
  // DialogFont calls this for each font it makes, so the flag keeps the table from being
  // registered more than once per process.
  static bool done = false;
  if (done) return;
  done = true;
  // The templates' Windows faces. AR PL UMing CN has SimSun's metrics (8 x 16
  // base units at 12 pt), so windows keep their size, and it has the CJK
  // glyphs the texts need. "MS Shell Dlg" is SimSun on a Chinese system.
  const QString uming = QStringLiteral("AR PL UMing CN");
  // Each listed face gets the same fallback list. Qt tries the entries in order, so the first
  // installed one is used when the Windows face is missing.
  for (const char* face : {"宋体", "SimSun", "MS Shell Dlg", "MS Shell Dlg 2"}) {
    QFont::insertSubstitutions(QString::fromUtf8(face), {uming, QStringLiteral("Noto Sans CJK SC"),
                                                         QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("DejaVu Sans")});
  }
}

// The added 36 is half the divisor and rounds to the nearest pixel: 9 points give (864 + 36) / 72
// = 12 pixels, 10 points give 996 / 72 = 13.
QFont DialogFont(const std::string& face, int points) {
  InstallFontSubstitutions();
  QFont font(QString::fromStdString(face));
  // Windows: lfHeight = -MulDiv(points, 96, 72), a character height in pixels.
  font.setPixelSize((points * 96 + 36) / 72);
  font.setStyleStrategy(QFont::PreferDefault);
  return font;
}

// The average letter width is taken over 52 letters and rounded to the nearest pixel. An advance
// of 416 gives 416 / 26 = 16, then 17 / 2 = 8; an advance of 338 gives 13, then 14 / 2 = 7.
// Integer division by 26 first and by 2 last keeps one extra bit for the rounding.
BaseUnits DialogBaseUnits(const QFont& font) {
  const QFontMetrics fm(font);
  const int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return BaseUnits{(width / 26 + 1) / 2, fm.height()};
}

namespace {

// MulDiv: a * b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
  // The product is formed in 64 bits so that it cannot overflow int. The divisor must be positive.
  // With c = 4, a product of 42 gives (42 + 2) / 4 = 11 and -42 gives (-42 - 2) / 4 = -11.
  const long long p = static_cast<long long>(a) * b;
  return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
}

// Expects bare line feeds, as Qt's text widgets return them. Each one gets a carriage return in
// front without a look at the character before it, so text that already has "\r\n" must not be
// passed in.
std::string WithCrLf(const QString& text) {
  std::string out;
  for (char ch : text.toStdString()) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

// Only the carriage return of a "\r\n" pair is dropped: "a\r\nb" becomes "a\nb". A lone one, also
// at the very end of the text, is kept.
QString WithoutCr(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return QString::fromStdString(out);
}

// Only the horizontal part depends on the argument; list cells and headings are centred vertically
// in all three cases.
Qt::Alignment ToQt(Align align) {
  switch (align) {
    case Align::Center: return Qt::AlignHCenter | Qt::AlignVCenter;
    case Align::Right: return Qt::AlignRight | Qt::AlignVCenter;
    case Align::Left: break;
  }
  return Qt::AlignLeft | Qt::AlignVCenter;
}

// Returned by reference so that SetLanguage can write the flag that Translate and English() read.
// Being a local static, it is ready even when first used during static initialisation.
bool& EnglishFlag() {
  static bool english = false;
  return english;
}

// Our texts not tied to one window are in this context; a window's own
// texts first try the context of its template ("dialog102"), where a word
// can be shorter for a small control.
constexpr const char* kTextContext = "vx340";

// Looks the text up in up to two contexts and falls back to the source text, so a missing
// translation shows the Chinese original and not an empty string.
QString Translate(const std::string& context, const std::string& text) {
  const QString source = QString::fromStdString(text);
  // Chinese is shown as written, byte for byte.
  if (!EnglishFlag() || text.empty()) return source;
  if (!context.empty()) {
    const QString t = QCoreApplication::translate(context.c_str(), text.c_str());
    // Qt returns the source text when a context has no entry, so equality means "not found here"
    // and the common context is tried next. An entry that equals its source is treated the same
    // way.
    if (t != source) return t;
  }
  return QCoreApplication::translate(kTextContext, text.c_str());
}

// An empty function means that real message boxes are shown. A set one replaces them in
// MessageBox, Notify and AskYesNo.
MessageBoxHandler& CurrentHandler() {
  static MessageBoxHandler handler;
  return handler;
}

std::string& ProgramNameStorage() {
  static std::string name = "vx340";
  return name;
}

}  // namespace

// --------------------------------------------------------------- language

bool SetLanguage(const std::string& code) {
  // An unknown code is refused before anything is touched, so the current language stays in force.
  if (code != "en" && code != "zh") return false;
  // These keep the installed translators between calls, so the next call can take them out again.
  // Null means that none is installed.
  static QTranslator* own = nullptr;
  static QTranslator* qt = nullptr;
  // The loop runs over the addresses of the two pointers so that it can reset the pointers
  // themselves. Both translators go before new ones are installed, so languages do not pile up on
  // each other.
  for (QTranslator** t : {&own, &qt}) {
    if (*t == nullptr) continue;
    QCoreApplication::removeTranslator(*t);
    delete *t;
    *t = nullptr;
  }
  const bool english = code == "en";
  EnglishFlag() = english;
  bool ok = true;
  if (english) {
    (void)ReadResourceFile(":/i18n/vx340_en.qm");  // makes sure resources are registered
    own = new QTranslator;
    if (own->load(QStringLiteral(":/i18n/vx340_en.qm"))) {
      QCoreApplication::installTranslator(own);
    } else {
      // The English flag stays set when the file does not load. Translate then finds no entries
      // and gives the source texts back, and the caller learns of it from the false result.
      delete own;
      own = nullptr;
      ok = false;
    }
  }
  // Qt's own texts (an edit field's menu, standard buttons) in the same
  // language. Qt's built-in texts are English: only the Chinese file must load.
  qt = new QTranslator;
  // Qt's own translation files are read from the directory the Qt library reports, not from this
  // program's resources.
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (qt->load(english ? QStringLiteral("qtbase_en") : QStringLiteral("qtbase_zh_CN"), dir)) {
    QCoreApplication::installTranslator(qt);
  } else {
    delete qt;
    qt = nullptr;
    if (!english) ok = false;
  }
  return ok;
}

bool English() { return EnglishFlag(); }

std::string Tr(const std::string& source) { return Translate({}, source).toStdString(); }

// Replaces "%1" to "%9" by the matching argument, counted from 1. Inserted text is not scanned
// again: Arg("%1 of %2", {"3", "%1"}) gives "3 of %1". Only one digit is read, so "%12" is
// argument 1 followed by a "2".
std::string Arg(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9') {
      const size_t n = static_cast<size_t>(format[i + 1] - '1');
      // A placeholder without a matching argument falls through and is copied as it stands,
      // percent sign included.
      if (n < args.size()) {
        out += args[n];
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

// ----------------------------------------------------------- message boxes

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  // The old handler is moved out before the new one goes in and is handed back, so a caller can
  // put it back later.
  MessageBoxHandler previous = std::move(CurrentHandler());
  CurrentHandler() = std::move(handler);
  return previous;
}

namespace {
// Carries the detail text from the three-argument MessageBox to the two-argument one and to a
// handler, whose signature has no room for it.
std::string& DetailStorage() {
  static std::string detail;
  return detail;
}
}  // namespace

// Holds text only while a MessageBox call with a detail is in progress; a handler has to read it
// before it returns.
const std::string& MessageDetail() { return DetailStorage(); }

int MessageBox(const std::string& text, MessageKind kind, const std::string& detail) {
  // The detail must be stored before the inner call and cleared after it, or the next plain
  // message would show it too.
  DetailStorage() = detail;
  const int result = MessageBox(text, kind);
  DetailStorage().clear();
  return result;
}

int MessageBox(const std::string& text, MessageKind kind) {
  // With a handler no window appears. It gets the untranslated text, and its return value becomes
  // the result.
  if (CurrentHandler()) return CurrentHandler()(text, ProgramName(), kind);
  QMessageBox::Icon icon = QMessageBox::Warning;
  if (kind == MessageKind::Information) icon = QMessageBox::Information;
  if (kind == MessageKind::Error) icon = QMessageBox::Critical;
  // A modal window comes first, since that is the one the user is working in. If the program has
  // no active window either, the box gets no parent.
  QWidget* parent = QApplication::activeModalWidget();
  if (parent == nullptr) parent = QApplication::activeWindow();
  QMessageBox box(icon, QString::fromStdString(ProgramName()), Translate({}, text), QMessageBox::Ok, parent);
  // "确定" as the windows' own buttons say it; "OK" in English.
  box.button(QMessageBox::Ok)->setText(Translate({}, "确定"));
  if (!DetailStorage().empty()) box.setInformativeText(Translate({}, DetailStorage()));
  box.exec();
  // The box has a single button, so the result is the same however it is closed.
  return IDOK;
}

void SetProgramName(const std::string& name) { ProgramNameStorage() = name; }
const std::string& ProgramName() { return ProgramNameStorage(); }

// ----------------------------------------------------------------- dialog

namespace {

// Turns Qt's ways of ending or commanding a window into command ids for the owning Dialog. The
// window does not close itself on accept or reject: it stays open until the owner calls EndDialog,
// which lets validation or an overridden OnCancel keep it up.
class DialogWindow : public QDialog {
 public:
  DialogWindow(Dialog& owner, QWidget* parent) : QDialog(parent), owner_(owner) {}
  // Esc and the window's close button both come here.
  void reject() override { owner_.Click(IDCANCEL); }
  // Goes through Click, so a disabled OK button also blocks this path.
  void accept() override { owner_.Click(IDOK); }
  void keyPressEvent(QKeyEvent* event) override;
  // A focused button takes Enter itself, before the window sees it.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
#ifdef _WIN32
  // Only ids registered by AddSystemMenuItem are taken. The system's own commands, such as moving
  // or closing the window, go on to Qt. Returning true tells Qt that the message is finished.
  bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override {
    const int command = win::SystemMenuCommand(message);
    if (command != -1) {
      for (int id : systemMenu) {
        if (id == command) {
          owner_.Click(id);
          *result = 0;
          return true;
        }
      }
    }
    return QDialog::nativeEvent(type, message, result);
  }
  std::vector<int> systemMenu;
#endif

  // Command id and untranslated text of each entry, in menu order. Translation happens when the
  // menu is opened or its texts are read.
  std::vector<std::pair<int, QString>> menu;

 private:
  // Not owned. The Dialog deletes this window in its destructor, so the reference holds as long as
  // the window exists.
  Dialog& owner_;
};

}  // namespace

// A check box with its text on the left of the box. The text is clipped on
// its right when it does not fit, and a click anywhere in the control
// toggles it, as users know it from Windows. (A right-to-left layout would
// move a trailing blank to the front and clip the text's first character.)
class LeftTextCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionButton option;
    // Fills in the checked, partial, hover and disabled state, which the indicator copy below then
    // inherits.
    initStyleOption(&option);
    const int indicatorWidth = style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this);
    const int indicatorHeight = style()->pixelMetric(QStyle::PM_IndicatorHeight, &option, this);
    QStyleOptionButton indicator = option;
    // The box sits at the right edge, centred vertically.
    indicator.rect = QRect(width() - indicatorWidth, (height() - indicatorHeight) / 2, indicatorWidth, indicatorHeight);
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, indicator);
    // Three pixels separate text and box: a control 80 wide with a 13 pixel box leaves 64 for the
    // text. The lower bound of 0 covers controls narrower than the box.
    const QRect textRect(0, 0, std::max(0, width() - indicatorWidth - 3), height());
    // Set only after the box is drawn, since the box lies outside the text area and would be
    // clipped away.
    painter.setClipRect(textRect);
    painter.drawItemText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, option.palette,
                         isEnabled(), text(), QPalette::WindowText);
    if (hasFocus()) {
      QStyleOptionFocusRect focus;
      focus.initFrom(this);
      // The focus frame fits the text plus two pixels, but ends at the text area when the text is
      // longer than that.
      focus.rect = textRect.intersected(QRect(0, 0, fontMetrics().horizontalAdvance(text()) + 2, height()));
      painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
  }
  // QCheckBox would take clicks only where its own style places box and text, which is not where
  // this class draws them.
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// Kept beside the tree widget because inserting a column rewrites the whole header and new rows
// need the alignment of every column.
struct ColumnInfo {
  QString heading;
  Align align;
  int width;
};

// State of one Dialog, which exists from construction on, while the window and its widgets appear
// only with Build(). Methods that may run earlier must therefore cope with a null window and an
// empty control map.
struct Dialog::Impl {
  Dialog* owner = nullptr;
  Dialog* parent = nullptr;
  // Not owned. The control entries point into this template as well, so it has to outlive the
  // dialog.
  const DialogTemplate* tmpl = nullptr;
  // Guarded: a parent dialog's window deletes this one if it goes first.
  QPointer<DialogWindow> window;
  // Placeholder until Build() measures the real font; conversions made before that use 8 x 16.
  BaseUnits base{8, 16};
  // Pairs a template entry with the widget made from it. The widget belongs to the Qt window.
  struct Control {
    const ControlTemplate* t;
    QWidget* widget;
  };
  std::map<int, Control> controls;
  std::vector<QWidget*> statics;
  // One timer per id, made on first use as a child of the window. Stopping leaves it in the map so
  // that it can be started again.
  std::map<int, QTimer*> timers;
  std::map<int, std::string> multiLineText;  // as set, with "\r\n"
  std::map<int, std::vector<ColumnInfo>> columns;
  // A control's text as the window set it and as shown: the window reads
  // back what it set, whatever the language.
  std::map<int, std::pair<std::string, std::string>> sources;
  std::string context;  // translation context of the template's own texts
  // Key text and command id. The list is kept so that shortcuts added before the window exists can
  // be made by Build().
  std::vector<std::pair<std::string, int>> shortcuts;
  QIcon icon;
  bool running = false;
  // Set by EndDialog and cleared by Run. It lets Run notice that OnInitDialog has already ended
  // the dialog.
  bool ended = false;
  // The value Run returns if the window goes away without a call to EndDialog.
  int result = IDCANCEL;

  // Null for an unknown id. Qt's cast accepts null, so callers can cast the result at once and
  // test only the outcome.
  QWidget* Find(int id) const {
    auto it = controls.find(id);
    return it == controls.end() ? nullptr : it->second.widget;
  }
  // Null both when the id is unknown and when the control is of another kind, so the calls built
  // on it ignore a wrong id.
  template <typename W>
  W* As(int id) const {
    return qobject_cast<W*>(Find(id));
  }
  // A linear search from widget to id. The answer is -1 for null, for controls without an id and
  // for the inner widgets Qt adds to its own controls.
  int IdOf(const QWidget* w) const {
    for (const auto& [id, c] : controls) {
      if (c.widget == w) return id;
    }
    return -1;
  }
  QString Tr(const std::string& text) const { return Translate(context, text); }
  // A horizontal unit is a quarter of the base width, a vertical unit an eighth of the base
  // height. With a base of 8 x 16, 7 units across are 14 pixels and 7 down are 14. With a base
  // width of 7, 50 units are 87.5, rounded to 88.
  Rect Map(int x, int y, int cx, int cy) const {
    return Rect{MulDiv(x, base.x, 4), MulDiv(y, base.y, 8), MulDiv(cx, base.x, 4), MulDiv(cy, base.y, 8)};
  }
  void Build();
  QWidget* MakeControl(const ControlTemplate& t);
};

void DialogWindow::contextMenuEvent(QContextMenuEvent* event) {
  if (menu.empty()) {
    QDialog::contextMenuEvent(event);
    return;
  }
  // The menu can live on the stack because exec() blocks until it closes. Its actions are its
  // children and go with it.
  QMenu popup(this);
  for (const auto& [command, text] : menu) {
    QAction* action = popup.addAction(owner_.impl().Tr(text.toStdString()));
    // The init capture is needed because a structured binding cannot be captured by name in C++17.
    QObject::connect(action, &QAction::triggered, this, [this, command = command] { owner_.impl().owner->Click(command); });
  }
  popup.exec(event->globalPos());
}

// Makes one child widget of the window, wires its signals to the owner's virtual methods and
// applies size and style flags. It does not register the widget; Build() does that.
QWidget* Dialog::Impl::MakeControl(const ControlTemplate& t) {
  // An icon's text is a resource number, so it must not go through translation.
  const QString text = t.kind == ControlKind::Icon ? QString::fromStdString(t.text) : Tr(t.text);
  QWidget* w = nullptr;
  Rect r = Map(t.x, t.y, t.cx, t.cy);
  switch (t.kind) {
    case ControlKind::GroupBox: {
      auto* g = new QGroupBox(text, window);
      g->setFocusPolicy(Qt::NoFocus);
      w = g;
      break;
    }
    case ControlKind::Label: {
      auto* l = new QLabel(text, window);
      // Without this QLabel guesses the format, and a text that looks like markup would be shown
      // as rich text.
      l->setTextFormat(Qt::PlainText);
      l->setAlignment(((t.style & kRightAlign) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
      w = l;
      break;
    }
    case ControlKind::Icon: {
      auto* l = new QLabel(window);
      // toInt() gives 0 for a text that is not a number, so such a text, like zero or a negative
      // number, selects icon 128.
      l->setPixmap(ResourceIcon(text.toInt() > 0 ? text.toInt() : 128).pixmap(32, 32));
      r.width = r.height = 32;  // an icon control takes the icon's size
      w = l;
      break;
    }
    case ControlKind::ComboList: {
      auto* c = new QComboBox(window);
      c->setEditable(false);
      for (const std::string& item : t.items) c->addItem(Tr(item));
      // Qt selects the first item added to an empty list. The list has to start without a
      // selection.
      c->setCurrentIndex(-1);
      // The template height is the dropped-down height; the closed box takes
      // the height the font needs, and the list shows as many rows as fit.
      const int closed = std::min(r.height, c->sizeHint().height());
      const int rowHeight = std::max(1, QFontMetrics(window->font()).height() + 2);
      // A template height of 100 pixels with a closed height of 22 and rows of 18 gives (100 - 22)
      // / 18 = 4 rows. At least one row is shown even if the template leaves no room.
      c->setMaxVisibleItems(std::max(1, (r.height - closed) / rowHeight));
      r.height = closed;
      // This signal comes only from a choice by the user, not from setCurrentIndex. Code that sets
      // a selection therefore does not trigger OnSelChange.
      QObject::connect(c, &QComboBox::activated, window, [this, id = t.id](int) { owner->OnSelChange(id); });
      w = c;
      break;
    }
    case ControlKind::CheckBox: {
      auto* c = (t.style & kLeftText) ? new LeftTextCheckBox(text, window) : new QCheckBox(text, window);
      // A click on a box in the "unknown" state makes it ticked and two-state again.
      QObject::connect(c, &QCheckBox::clicked, window, [this, c, id = t.id](bool) {
        // By the time this runs Qt has already moved the box from partial to checked, so only the
        // third state has to be switched off. It is done before OnCommand so that the owner sees a
        // plain two-state box.
        if (c->isTristate()) c->setTristate(false);
        owner->OnCommand(id);
      });
      w = c;
      break;
    }
    case ControlKind::Button: {
      auto* b = new QPushButton(text, window);
      // A focused button takes Enter, otherwise the default button does.
      b->setAutoDefault(true);
      if (t.style & kDefaultButton) b->setDefault(true);
      // Gives the owner's EnterKey a chance to refuse Enter while this button has the focus.
      b->installEventFilter(window);
      // OK and Cancel buttons take this path too; the base OnCommand turns their ids into OnOK and
      // OnCancel.
      QObject::connect(b, &QPushButton::clicked, window, [this, id = t.id](bool) { owner->OnCommand(id); });
      w = b;
      break;
    }
    case ControlKind::Edit: {
      if (t.style & kMultiLine) {
        auto* e = new QPlainTextEdit(window);
        // Otherwise Tab would be typed into the text and the keyboard could not leave the field.
        e->setTabChangesFocus(true);
        e->setPlainText(WithoutCr(text.toStdString()));
        e->setReadOnly(t.style & kReadOnly);
        e->setLineWrapMode(QPlainTextEdit::NoWrap);
        e->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        e->document()->setDocumentMargin(1);
        w = e;
      } else {
        auto* e = new QLineEdit(text, window);
        e->setReadOnly(t.style & kReadOnly);
        e->setTextMargins(1, 0, 1, 0);
        w = e;
      }
      if (t.style & kReadOnly) {
        // Read-only fields look grey, as users know them from Windows.
        QPalette p = w->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Window));
        w->setPalette(p);
      }
      // Read-only fields can take the focus as well. Build() later reduces this to clicks for
      // fields outside the tab order.
      w->setFocusPolicy(Qt::StrongFocus);
      break;
    }
    case ControlKind::ListView: {
      auto* v = new QTreeWidget(window);
      v->setRootIsDecorated(false);
      v->setUniformRowHeights(true);
      v->setAllColumnsShowFocus(true);
      // A new QTreeWidget starts with one column; ListInsertColumn sets the count as columns are
      // added.
      v->setColumnCount(0);
      v->setHeaderLabels({});
      // Column widths are given in pixels and must hold, however narrow.
      v->header()->setMinimumSectionSize(1);
      v->header()->setStretchLastSection(false);
      v->header()->setSectionsMovable(false);
      v->setSelectionMode(QAbstractItemView::SingleSelection);
      w = v;
      break;
    }
  }
  // Done after the switch because combo boxes and icons change the height or width taken from the
  // template.
  w->setGeometry(r.x, r.y, r.width, r.height);
  if (t.style & kNoTabStop) {
    // The flag can only take focus away: a control that accepts none must not become clickable
    // into focus.
    w->setFocusPolicy(w->focusPolicy() == Qt::NoFocus ? Qt::NoFocus : Qt::ClickFocus);
  }
  if (t.style & kDisabled) w->setEnabled(false);
  if (t.style & kHidden) w->setVisible(false);
  // The wanted state is kept in a property because isVisible() is false for each child as long as
  // the window itself is not shown.
  w->setProperty("vx340_hidden", bool(t.style & kHidden));
  return w;
}

// Creates the window and its controls from the template. Steps depend on each other: the font
// before the base units, the base units before any placement, and all controls before the tab
// order.
void Dialog::Impl::Build() {
  // Passing the parent's window makes Qt keep this one above it and delete it with it. If the
  // parent has not been created yet, this becomes a top-level window.
  window = new DialogWindow(*owner, parent != nullptr ? parent->impl().window.data() : nullptr);
  // Closing only hides the window, so the controls can still be read after a run. The Dialog's
  // destructor deletes it.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setFont(DialogFont(tmpl->fontFace, tmpl->fontPoints));
  // Must follow setFont and come before the first Map call, since the control positions depend on
  // it.
  base = DialogBaseUnits(window->font());
  window->setWindowTitle(Tr(tmpl->caption));
  const Rect client = Map(0, 0, tmpl->cx, tmpl->cy);
  window->resize(client.width, client.height);
  if (tmpl->resizable) {
    window->setSizeGripEnabled(false);
  } else {
    // A dialog that is not resizable is pinned to the client size computed from the template.
    window->setFixedSize(client.width, client.height);
  }
  window->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  if (tmpl->resizable) window->setWindowFlag(Qt::WindowMinMaxButtonsHint, true);

  for (const ControlTemplate& t : tmpl->controls) {
    QWidget* w = MakeControl(t);
    if (t.kind == ControlKind::GroupBox) w->lower();  // frames stay behind what they group
    if (t.id == -1) {
      statics.push_back(w);
    } else {
      // Stores the address of the template's entry, not of a copy, so the loop variable has to
      // stay a reference. If an id occurs twice, the later control is the one found by it.
      controls[t.id] = Control{&t, w};
      // Records source and shown text from the start, so GetDlgItemText gives back the template's
      // wording even before SetDlgItemText is called.
      if (!t.text.empty() && t.kind != ControlKind::Icon) sources[t.id] = {t.text, Tr(t.text).toStdString()};
    }
  }
  // Controls that are not in the tab order take the focus only by click.
  for (auto& [id, c] : controls) {
    if (std::find(tmpl->tabOrder.begin(), tmpl->tabOrder.end(), id) == tmpl->tabOrder.end() &&
        c.widget->focusPolicy() != Qt::NoFocus) {
      c.widget->setFocusPolicy(Qt::ClickFocus);
    }
  }
  QWidget* previous = nullptr;
  for (int id : tmpl->tabOrder) {
    QWidget* w = Find(id);
    // An id in the tab order without a control is passed over, and the chain joins its neighbours.
    if (w == nullptr) continue;
    if (previous != nullptr) QWidget::setTabOrder(previous, w);
    previous = w;
  }
  for (const auto& [key, command] : shortcuts) {
    auto* s = new QShortcut(QKeySequence(QString::fromStdString(key)), window);
    QObject::connect(s, &QShortcut::activated, window, [this, command = command] { owner->Click(command); });
  }
  if (!icon.isNull()) window->setWindowIcon(icon);
}

// Only prepares state. The window is made in Create(), because OnInitDialog is virtual and a call
// from this constructor would not reach a derived class.
Dialog::Dialog(int templateId, Dialog* parent) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->parent = parent;
  impl_->tmpl = &LoadDialogTemplate(templateId);
  impl_->context = "dialog" + std::to_string(templateId);
}

Dialog::~Dialog() {
  for (auto& [id, timer] : impl_->timers) timer->stop();
  delete impl_->window.data();
}

void Dialog::Create() {
  // Does nothing while a window exists, so methods that need one can call it freely and
  // OnInitDialog is not run again.
  if (impl_->window != nullptr) return;
  impl_->Build();
  // Comes after Build() so that the override can find, fill and disable controls.
  OnInitDialog();
}

namespace {
// The keypad's Enter arrives with the keypad modifier and counts too. Enter with Ctrl, Shift or
// Alt does not.
bool IsEnter(const QKeyEvent* event) {
  return (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) &&
         (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter);
}
}  // namespace

bool DialogWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && IsEnter(static_cast<QKeyEvent*>(event))) {
    // EnterKey returning false means that the key must not press the button; true from this filter
    // then swallows the event before the button sees it.
    if (auto* b = qobject_cast<QPushButton*>(watched); b != nullptr && !owner_.EnterKey(owner_.impl().IdOf(b))) {
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
  if (IsEnter(event)) {
    // The button QDialog would click: the default one.
    for (QPushButton* b : findChildren<QPushButton*>()) {
      // Here the focus is not on a button that took the key. If the owner refuses Enter for the
      // default button, the event is accepted and nothing is clicked; otherwise QDialog handles it
      // below.
      if (b->isDefault() && !owner_.EnterKey(owner_.impl().IdOf(b))) {
        event->accept();
        return;
      }
    }
  }
  QDialog::keyPressEvent(event);
}

int Dialog::RunAsMainWindow() { return Run(true); }
int Dialog::DoModal() { return Run(false); }

// Shows the window and returns only when it has ended, with the value given to EndDialog. The
// window survives, so the same dialog can be run again with its contents kept.
int Dialog::Run(bool mainWindow) {
  Create();
  // The dialog was ended before it was shown, for instance by OnInitDialog. The flag is cleared so
  // that a later run is not cut short as well.
  if (impl_->ended) {
    impl_->ended = false;
    return impl_->result;
  }
  impl_->running = true;
  if (mainWindow) {
    // Modal to nothing: the program's other windows take input beside it.
    impl_->window->setWindowModality(Qt::NonModal);
    QEventLoop loop;
    // EndDialog calls done(), which emits this signal and so ends the local loop.
    QObject::connect(impl_->window.data(), &QDialog::finished, &loop, &QEventLoop::quit);
    // Ends the wait as well when the window is deleted without being finished, as happens when a
    // parent window goes.
    QObject::connect(impl_->window.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
    impl_->window->show();
    loop.exec(QEventLoop::DialogExec);
  } else {
    // Modal to its owner only: the owner waits, and windows of their own
    // (the traffic window) stay usable beside it.
    impl_->window->setWindowModality(impl_->window->parentWidget() != nullptr ? Qt::WindowModal
                                                                               : Qt::ApplicationModal);
    impl_->window->exec();
  }
  impl_->running = false;
  impl_->ended = false;
  for (auto& [id, timer] : impl_->timers) timer->stop();  // timers die with the window
  return impl_->result;
}

// Stores the result first, because done() ends the loop in which Run is waiting to return it.
void Dialog::EndDialog(int result) {
  impl_->result = result;
  impl_->ended = true;
  // Before the window exists only the result and the flag are recorded.
  if (impl_->window == nullptr) return;
  if (impl_->running) {
    impl_->window->done(result);
  } else {
    impl_->window->hide();  // a window shown without a modal run just goes away
  }
}

bool Dialog::IsRunning() const { return impl_->running; }

// With true the values go from the controls to the variables, with false the other way. False
// comes back when a field was refused; the user has then already been told.
bool Dialog::UpdateData(bool saveAndValidate) {
  DataExchange dx(*this, saveAndValidate);
  DoDataExchange(dx);
  return !dx.failed();
}

bool Dialog::HasControl(int id) const { return impl_->Find(id) != nullptr; }

void Dialog::SetDlgItemText(int id, const std::string& source) {
  QWidget* w = impl_->Find(id);
  // What a user types is not translated; everything the window shows is.
  auto* edit = qobject_cast<QLineEdit*>(w);
  // Text in an editable single-line field belongs to the user and stays as it is. Other controls,
  // read-only fields included, get the translation.
  const std::string text = edit != nullptr && !edit->isReadOnly() ? source : impl_->Tr(source).toStdString();
  if (text != source) {
    impl_->sources[id] = {source, text};
  } else {
    // Shown and source text are equal now, so an entry from an earlier text must not remain.
    impl_->sources.erase(id);
  }
  const QString q = QString::fromStdString(text);
  if (edit != nullptr) {
    edit->setText(q);
  } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
    // Keeps the text with its original line ends, because the widget stores only bare line feeds.
    impl_->multiLineText[id] = text;
    const QString shown = WithoutCr(text);
    // Equal text is not set again, which leaves caret, selection and scroll position alone.
    if (p->toPlainText() != shown) {
      // Read-only displays change on every tick; the document's own setter
      // skips the caret and format reset, which cost more than the text.
      if (p->isReadOnly()) {
        p->document()->setPlainText(shown);
      } else {
        p->setPlainText(shown);
      }
    }
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    b->setText(q);
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    l->setText(q);
  } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
    g->setTitle(q);
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    // The items were translated when added, so the translated text is what has to match. Without a
    // match the index is -1 and the selection is cleared.
    c->setCurrentIndex(c->findText(q, Qt::MatchExactly));
  }
}

// Gives back the source text only while the control still shows its translation. A button set to
// "确定" and shown as "OK" reads as "确定"; once the shown text differs, the shown text is returned.
std::string Dialog::GetDlgItemText(int id) const {
  std::string shown = ShownText(id);
  auto it = impl_->sources.find(id);
  if (it != impl_->sources.end() && it->second.second == shown) return it->second.first;
  return shown;
}

std::string Dialog::ShownText(int id) const {
  QWidget* w = impl_->Find(id);
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
  if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
    auto it = impl_->multiLineText.find(id);
    const QString shown = p->toPlainText();
    // If the text is still the one that was set, the stored form is returned with its exact line
    // ends. Edited text is converted instead, so each line feed gets a carriage return.
    if (it != impl_->multiLineText.end() && WithoutCr(it->second) == shown) return it->second;
    return WithCrLf(shown);
  }
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title().toStdString();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
  return {};
}

void Dialog::EnableControl(int id, bool enable) {
  if (QWidget* w = impl_->Find(id)) w->setEnabled(enable);
}

bool Dialog::IsControlEnabled(int id) const {
  QWidget* w = impl_->Find(id);
  return w != nullptr && w->isEnabled();
}

void Dialog::ShowControl(int id, bool show) {
  if (QWidget* w = impl_->Find(id)) {
    w->setVisible(show);
    w->setProperty("vx340_hidden", !show);
  }
}

// Tells whether the control is meant to be visible, which can be true before the window has been
// shown.
bool Dialog::IsControlVisible(int id) const {
  QWidget* w = impl_->Find(id);
  return w != nullptr && !w->property("vx340_hidden").toBool();
}

void Dialog::SetCheck(int id, bool checked) {
  // Leaves the "unknown" state first, so the box is two-state again. The second line also serves
  // checkable buttons that are not check boxes.
  if (auto* c = impl_->As<QCheckBox>(id)) c->setTristate(false);
  if (auto* b = impl_->As<QAbstractButton>(id)) b->setChecked(checked);
}

void Dialog::SetCheckState(int id, CheckState state) {
  auto* c = impl_->As<QCheckBox>(id);
  if (c == nullptr) return;
  if (state == CheckState::Unknown) {
    // The third state lasts until a click or another set call; both switch it off again.
    c->setTristate(true);
    c->setCheckState(Qt::PartiallyChecked);
  } else {
    c->setTristate(false);
    c->setCheckState(state == CheckState::Checked ? Qt::Checked : Qt::Unchecked);
  }
}

CheckState Dialog::GetCheckState(int id) const {
  auto* c = impl_->As<QCheckBox>(id);
  if (c == nullptr) return CheckState::Unchecked;
  switch (c->checkState()) {
    case Qt::Checked: return CheckState::Checked;
    case Qt::PartiallyChecked: return CheckState::Unknown;
    default: return CheckState::Unchecked;
  }
}

bool Dialog::GetCheck(int id) const {
  // A box in the "unknown" look counts as checked to Qt; it is not ticked.
  if (auto* c = impl_->As<QCheckBox>(id)) return c->checkState() == Qt::Checked;
  auto* b = impl_->As<QAbstractButton>(id);
  return b != nullptr && b->isChecked();
}

// Moves the focus and selects the text, so that typing replaces it. DataExchange uses this to lead
// the user to a refused field.
void Dialog::GotoDlgCtrl(int id) {
  QWidget* w = impl_->Find(id);
  if (w == nullptr) return;
  w->setFocus(Qt::OtherFocusReason);
  if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
  if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->selectAll();
}

// Qt remembers the focus widget of a window even while another window is active, so this works
// then too. The answer is -1 if that widget has no id.
int Dialog::FocusedControl() const {
  if (impl_->window == nullptr) return -1;
  return impl_->IdOf(impl_->window->focusWidget());
}

void Dialog::ComboResetContent(int id) {
  if (auto* c = impl_->As<QComboBox>(id)) c->clear();
}

// Returns the index of the new item, which is the last one, or -1 if the id is not a combo box.
int Dialog::ComboAddString(int id, const std::string& text) {
  auto* c = impl_->As<QComboBox>(id);
  if (c == nullptr) return -1;
  const int selected = c->currentIndex();
  c->addItem(impl_->Tr(text));
  c->setCurrentIndex(selected);  // adding never selects, as with Windows lists
  return c->count() - 1;
}

int Dialog::ComboGetCount(int id) const {
  auto* c = impl_->As<QComboBox>(id);
  return c == nullptr ? 0 : c->count();
}

int Dialog::ComboGetCurSel(int id) const {
  auto* c = impl_->As<QComboBox>(id);
  return c == nullptr ? -1 : c->currentIndex();
}

void Dialog::ComboSetCurSel(int id, int index) {
  auto* c = impl_->As<QComboBox>(id);
  if (c == nullptr) return;
  // An index outside the list clears the selection instead of being ignored.
  c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
}

// Returns the item as shown, in the current language; unlike GetDlgItemText it does not map back
// to the source text.
std::string Dialog::ComboGetItemText(int id, int index) const {
  auto* c = impl_->As<QComboBox>(id);
  if (c == nullptr || index < 0 || index >= c->count()) return {};
  return c->itemText(index).toStdString();
}

void Dialog::ComboSetItemTip(int id, int index, const std::string& tip) {
  auto* c = impl_->As<QComboBox>(id);
  if (c == nullptr || index < 0 || index >= c->count()) return;
  c->setItemData(index, impl_->Tr(tip), Qt::ToolTipRole);
}

std::string Dialog::ComboGetItemTip(int id, int index) const {
  auto* c = impl_->As<QComboBox>(id);
  if (c == nullptr || index < 0 || index >= c->count()) return {};
  return c->itemData(index, Qt::ToolTipRole).toString().toStdString();
}

void Dialog::ListInsertColumn(int id, int column, const std::string& heading, Align align, int widthPixels) {
  auto* v = impl_->As<QTreeWidget>(id);
  if (v == nullptr) return;
  auto& cols = impl_->columns[id];
  // A position outside the range is moved to the nearest end, so a large number appends.
  column = std::clamp(column, 0, static_cast<int>(cols.size()));
  cols.insert(cols.begin() + column, ColumnInfo{impl_->Tr(heading), align, widthPixels});
  // The count has to grow before the new section can be given a text and a width.
  v->setColumnCount(static_cast<int>(cols.size()));
  QTreeWidgetItem* header = v->headerItem();
  // All columns are written again because those to the right of the new one have moved: an insert
  // at 1 turns the old column 1 into column 2.
  for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
    header->setText(i, cols[i].heading);
    header->setTextAlignment(i, ToQt(cols[i].align));
    v->header()->resizeSection(i, cols[i].width);
  }
}

int Dialog::ListInsertItem(int id, int row, const std::string& text) {
  auto* v = impl_->As<QTreeWidget>(id);
  if (v == nullptr) return -1;
  // A row of -1 becomes 0 and one past the end appends. The row actually used is returned, so
  // callers should go by that.
  row = std::clamp(row, 0, v->topLevelItemCount());
  auto* item = new QTreeWidgetItem();
  const auto& cols = impl_->columns[id];
  // Alignment is copied into the row when it is made, so the columns have to be in place before
  // rows are added.
  for (int i = 0; i < static_cast<int>(cols.size()); ++i) item->setTextAlignment(i, ToQt(cols[i].align));
  item->setText(0, impl_->Tr(text));
  v->insertTopLevelItem(row, item);
  return row;
}

void Dialog::ListSetItemText(int id, int row, int column, const std::string& text) {
  auto* v = impl_->As<QTreeWidget>(id);
  if (v == nullptr || row < 0 || row >= v->topLevelItemCount() || column < 0 || column >= v->columnCount()) return;
  QTreeWidgetItem* item = v->topLevelItem(row);
  const QString q = impl_->Tr(text);
  // Lists can be refreshed often; writing only changed cells avoids needless repaints.
  if (item->text(column) != q) item->setText(column, q);
}

std::string Dialog::ListGetItemText(int id, int row, int column) const {
  auto* v = impl_->As<QTreeWidget>(id);
  if (v == nullptr || row < 0 || row >= v->topLevelItemCount() || column < 0 || column >= v->columnCount()) return {};
  return v->topLevelItem(row)->text(column).toStdString();
}

int Dialog::ListGetItemCount(int id) const {
  auto* v = impl_->As<QTreeWidget>(id);
  return v == nullptr ? 0 : v->topLevelItemCount();
}

int Dialog::ListGetColumnCount(int id) const {
  auto* v = impl_->As<QTreeWidget>(id);
  return v == nullptr ? 0 : v->columnCount();
}

int Dialog::ListGetColumnWidth(int id, int column) const {
  auto* v = impl_->As<QTreeWidget>(id);
  return v == nullptr ? 0 : v->header()->sectionSize(column);
}

std::string Dialog::ListGetColumnHeading(int id, int column) const {
  auto* v = impl_->As<QTreeWidget>(id);
  if (v == nullptr || column < 0 || column >= v->columnCount()) return {};
  return v->headerItem()->text(column).toStdString();
}

Align Dialog::ListGetColumnAlign(int id, int column) const {
  auto it = impl_->columns.find(id);
  if (it == impl_->columns.end() || column < 0 || column >= static_cast<int>(it->second.size())) return Align::Left;
  return it->second[column].align;
}

void Dialog::SetTimer(int id, int periodMs) {
  // Timers belong to the window, so a request before Create() has no effect.
  if (impl_->window == nullptr) return;
  // A reference into the map: the first use of an id makes a null slot, and the assignment below
  // fills it. The signal is connected only then, so a restart does not make OnTimer fire twice per
  // tick.
  QTimer*& timer = impl_->timers[id];
  if (timer == nullptr) {
    timer = new QTimer(impl_->window);
    QObject::connect(timer, &QTimer::timeout, impl_->window, [this, id] { OnTimer(id); });
  }
  // Setting a running timer again replaces its period, as on Windows.
  timer->start(periodMs);
}

void Dialog::KillTimer(int id) {
  auto it = impl_->timers.find(id);
  if (it != impl_->timers.end()) it->second->stop();
}

bool Dialog::IsTimerRunning(int id) const {
  auto it = impl_->timers.find(id);
  return it != impl_->timers.end() && it->second->isActive();
}

// The period in milliseconds, or 0 for a timer that is stopped or was never set.
int Dialog::TimerPeriod(int id) const { return IsTimerRunning(id) ? impl_->timers.at(id)->interval() : 0; }

// The actual geometry in the window. For a combo box the height is the closed one, while
// TemplateRect gives the dropped-down height.
Dialog::Rect Dialog::ControlRect(int id) const {
  QWidget* w = impl_->Find(id);
  if (w == nullptr) return Rect{0, 0, 0, 0};
  const QRect g = w->geometry();
  return Rect{g.x(), g.y(), g.width(), g.height()};
}

Dialog::Rect Dialog::TemplateRect(int id) const {
  auto it = impl_->controls.find(id);
  if (it == impl_->controls.end()) return Rect{0, 0, 0, 0};
  const ControlTemplate& t = *it->second.t;
  Rect r = impl_->Map(t.x, t.y, t.cx, t.cy);
  // Has to match the fixed icon size used in MakeControl.
  if (t.kind == ControlKind::Icon) r.width = r.height = 32;
  return r;
}

// Before Create() this works with the default base units, not with those of the template's font.
Dialog::Rect Dialog::MapDialogRect(int x, int y, int cx, int cy) const { return impl_->Map(x, y, cx, cy); }

Dialog::Rect Dialog::ClientRect() const {
  if (impl_->window == nullptr) return Rect{0, 0, 0, 0};
  return Rect{0, 0, impl_->window->width(), impl_->window->height()};
}

std::vector<int> Dialog::TabOrder() const {
  std::vector<int> order;
  if (impl_->window == nullptr) return order;
  // Walk the focus chain once around, keeping the controls Tab stops at.
  QWidget* start = impl_->window;
  // The chain is circular and also holds inner widgets of Qt's controls; those have no id and are
  // left out. The loop ends when it is back at the window.
  for (QWidget* w = start->nextInFocusChain(); w != nullptr && w != start; w = w->nextInFocusChain()) {
    const int id = impl_->IdOf(w);
    // Click-only controls lack the Tab bit and are left out, which covers those Build() found
    // outside the template's tab order.
    if (id != -1 && (w->focusPolicy() & Qt::TabFocus)) order.push_back(id);
  }
  return order;
}

// Without a window the template's caption is returned untranslated; afterwards it is the
// translated title.
std::string Dialog::Caption() const {
  return impl_->window != nullptr ? impl_->window->windowTitle().toStdString() : impl_->tmpl->caption;
}

// grab() renders the widgets into an image without the window having to be on screen, so Create()
// is enough.
bool Dialog::SaveScreenshot(const std::string& pngPath) {
  Create();
  return impl_->window->grab().save(QString::fromStdString(pngPath), "PNG");
}

void Dialog::AddContextMenuItem(int commandId, const std::string& text) {
  // The menu list is a member of the window, so the window has to exist first.
  Create();
  impl_->window->menu.emplace_back(commandId, QString::fromStdString(text));
}

void Dialog::SetContextMenuItemText(int commandId, const std::string& text) {
  Create();
  for (auto& [command, t] : impl_->window->menu) {
    if (command == commandId) t = QString::fromStdString(text);
  }
}

// Recorded in any case, and also made at once if the window already exists.
void Dialog::AddShortcut(const std::string& key, int commandId) {
  impl_->shortcuts.emplace_back(key, commandId);
  if (impl_->window == nullptr) return;  // Build() adds it
  auto* s = new QShortcut(QKeySequence(QString::fromStdString(key)), impl_->window);
  QObject::connect(s, &QShortcut::activated, impl_->window, [this, commandId] { Click(commandId); });
}

bool Dialog::AddSystemMenuItem(int commandId, const std::string& text) {
#ifdef _WIN32
  Create();
  // winId() makes Qt create the native window if there is none yet; the system menu belongs to
  // that handle.
  void* hwnd = reinterpret_cast<void*>(impl_->window->winId());
  // The id is registered only after the entry was added, so nativeEvent does not listen for a
  // command the menu does not have.
  if (!win::AppendSystemMenuItem(hwnd, commandId, impl_->Tr(text).toStdWString())) return false;
  impl_->window->systemMenu.push_back(commandId);
  return true;
#else
  (void)commandId;
  (void)text;
  return false;
#endif
}

std::vector<std::string> Dialog::ContextMenuTexts() const {
  std::vector<std::string> texts;
  if (impl_->window == nullptr) return texts;
  for (const auto& [command, text] : impl_->window->menu) texts.push_back(impl_->Tr(text.toStdString()).toStdString());
  return texts;
}

void Dialog::SetWindowIcon(const std::string& resourcePath) {
  // A text of digits only, such as "128", names an icon by resource number; anything else is taken
  // as a path.
  const bool isId = !resourcePath.empty() && resourcePath.find_first_not_of("0123456789") == std::string::npos;
  impl_->icon = isId ? ResourceIcon(std::stoi(resourcePath)) : QIcon(QString::fromStdString(resourcePath));
  // Without a window the icon is just kept, and Build() applies it.
  if (impl_->window != nullptr) impl_->window->setWindowIcon(impl_->icon);
}

const DialogTemplate& Dialog::Template() const { return *impl_->tmpl; }
Dialog* Dialog::Parent() const { return impl_->parent; }

// Handles only the two standard commands. Other ids do nothing here, so a derived class overrides
// this and passes on what it does not use.
void Dialog::OnCommand(int id) {
  if (id == IDOK) OnOK();
  if (id == IDCANCEL) OnCancel();
}

void Dialog::OnOK() {
  // When a field is refused the dialog stays open with the focus on that field.
  if (!UpdateData(true)) return;
  EndDialog(IDOK);
}

void Dialog::OnCancel() { EndDialog(IDCANCEL); }

// Single entry for clicks made by code, menus, shortcuts, Esc and Enter. A button is really
// clicked, so its signal leads to OnCommand just as with the mouse. An id without a control goes
// to OnCommand directly, and an id of some other control does nothing.
void Dialog::Click(int id) {
  QWidget* w = impl_->Find(id);
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    // A disabled control takes no click; a check box toggles, then reports.
    if (!b->isEnabled()) return;
    b->click();
    return;
  }
  // Commands without a control: Esc (IDCANCEL), menu items, shortcuts.
  if (w == nullptr) OnCommand(id);
}

// Setting the index by code does not emit the signal that a user's choice does, so OnSelChange is
// called here explicitly. A disabled list is left alone, as it would be for a user.
void Dialog::SelectByUser(int id, int index) {
  auto* c = impl_->As<QComboBox>(id);
  if (c == nullptr || !c->isEnabled()) return;
  c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
  OnSelChange(id);
}

// ------------------------------------------------------------- Qt access

QDialog* Window(const Dialog& dialog) { return dialog.impl().window; }
QWidget* ControlWidget(const Dialog& dialog, int id) { return dialog.impl().Find(id); }

// A dynamic_cast, because the class has no Q_OBJECT macro and Qt's own cast cannot tell it from
// QCheckBox.
bool IsLeftTextCheckBox(const QWidget* widget) { return dynamic_cast<const LeftTextCheckBox*>(widget) != nullptr; }

QIcon ResourceIcon(int resourceId) {
  (void)ReadResourceFile(":/icons/" + std::to_string(resourceId) + ".png");  // makes sure resources are registered
  QIcon icon;
  // Collects the sizes that exist, such as ":/icons/128-32.png", and lets Qt choose among them. If
  // none exists the icon stays null.
  for (int size : {16, 24, 32, 48, 64, 256}) {
    const QString path = QStringLiteral(":/icons/%1-%2.png").arg(resourceId).arg(size);
    if (QFile::exists(path)) icon.addFile(path, QSize(size, size));
  }
  return icon;
}

// ----------------------------------------------------------- data exchange

bool ParseUnsignedField(const std::string& text, uint32_t& value) {
  // As scanf("%u"): blanks skipped, an optional sign, then at least one
  // decimal digit; the number ends at the first non-digit. The arithmetic is
  // modulo 2^32, so a minus wraps around and long numbers wrap.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // A sign alone, an empty text or one that starts with a letter is refused, and the caller's
  // value is left untouched.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  uint32_t result = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Unsigned arithmetic wraps by definition: "4294967297" ends as 1.
    result = result * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  // "-1" becomes 4294967295, and "12ab" gives 12.
  value = negative ? 0u - result : result;
  return true;
}

// The focus moves after the box has closed, since the box takes the focus while open. The flag
// makes later fields skip themselves, so the user sees one message per pass.
void DataExchange::Fail(int id, const std::string& message) {
  MessageBox(message, MessageKind::Warning);
  dialog_.GotoDlgCtrl(id);
  failed_ = true;
}

// Writing a text equal to the shown one is skipped: setting it again would
// drop the user's selection and caret on every timer tick.
void DataExchange::Put(int id, const std::string& text) {
  // The comparison uses the source text, so a translated control also counts as unchanged.
  if (dialog_.GetDlgItemText(id) != text) dialog_.SetDlgItemText(id, text);
}

void DataExchange::Text(int id, std::string& value) {
  // After a failure the remaining variables keep their old values; those handled earlier in the
  // same pass have already been written.
  if (failed_) return;
  if (save_) {
    value = dialog_.GetDlgItemText(id);
  } else {
    Put(id, value);
  }
}

void DataExchange::UInt(int id, uint32_t& value) {
  if (failed_) return;
  if (save_) {
    // Parsed into a local first, so a refused text leaves the variable as it was.
    uint32_t parsed = 0;
    if (!ParseUnsignedField(dialog_.GetDlgItemText(id), parsed)) {
      Fail(id, "请输入一个正整数。");
      return;
    }
    value = parsed;
  } else {
    Put(id, std::to_string(value));
  }
}

void DataExchange::Check(int id, int& value) {
  if (failed_) return;
  if (save_) {
    // The variable becomes exactly 0 or 1; the "unknown" state is saved as 0.
    value = dialog_.GetCheck(id) ? 1 : 0;
  } else {
    dialog_.SetCheck(id, value != 0);
  }
}

// An index of -1 stands for no selection in both directions.
void DataExchange::ComboIndex(int id, int& index) {
  if (failed_) return;
  if (save_) {
    index = dialog_.ComboGetCurSel(id);
  } else {
    dialog_.ComboSetCurSel(id, index);
  }
}

// ------------------------------------------------------------ questions

void Notify(const std::string& text, MessageKind kind) {
  // The handler's answer is dropped, since a notice has nothing to report back.
  if (CurrentHandler()) {
    CurrentHandler()(text, ProgramName(), kind);
    return;
  }
  QMessageBox::Icon icon = QMessageBox::Warning;
  if (kind == MessageKind::Information) icon = QMessageBox::Information;
  if (kind == MessageKind::Error) icon = QMessageBox::Critical;
  // On the heap, because the function returns while the box is still open.
  auto* box = new QMessageBox(icon, QString::fromStdString(ProgramName()), Translate({}, text), QMessageBox::Ok,
                              QApplication::activeWindow());
  box->button(QMessageBox::Ok)->setText(Translate({}, "确定"));
  // Nobody keeps a pointer to the box, so it has to delete itself when it is closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

bool AskYesNo(const std::string& text) {
  if (CurrentHandler()) return CurrentHandler()(text, ProgramName(), MessageKind::Question) == IDYES;
  QWidget* parent = QApplication::activeModalWidget();
  if (parent == nullptr) parent = QApplication::activeWindow();
  QMessageBox box(QMessageBox::Question, QString::fromStdString(ProgramName()), Translate({}, text),
                  QMessageBox::Yes | QMessageBox::No, parent);
  // Enter on a box just opened means No, so agreeing takes a deliberate choice.
  box.setDefaultButton(QMessageBox::No);
  // Closing the box with Esc counts as No.
  return box.exec() == QMessageBox::Yes;
}

}  // namespace vx340::dlg
