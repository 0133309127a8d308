#pragma once
// A small dialog layer over Qt Widgets: windows built from dialog templates in
// dialog units, controls addressed by numeric id, data exchange between
// controls and members, window timers by id, modal runs and the warning box.
// Window code includes this header only; no Qt type appears in it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx340::dlg {

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// ---------------------------------------------------------------- templates
enum class ControlKind {
  GroupBox,   // "group"
  Label,      // "label"
  ComboList,  // "combo": drop-down list to pick from, no typing
  CheckBox,   // "check": automatic check box
  Edit,       // "edit"
  Button,     // "button"
  ListView,   // "listview": report-style list
  Icon,       // "icon": shows the application icon
};

enum Style : uint32_t {
  kHidden = 1u << 0,
  kDisabled = 1u << 1,
  kReadOnly = 1u << 2,
  kMultiLine = 1u << 3,
  kLeftText = 1u << 4,       // check box text on the left of the box
  kDefaultButton = 1u << 5,
  kRightAlign = 1u << 6,     // label text aligned right
  kNoTabStop = 1u << 7,
};

struct ControlTemplate {
  int id = -1;  // -1 for static controls without an id
  ControlKind kind = ControlKind::Label;
  std::string text;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  uint32_t style = 0;
  std::vector<std::string> items;  // initial list items (combo)
};

struct DialogTemplate {
  int id = 0;
  int cx = 0, cy = 0;  // dialog units
  std::string caption;
  std::string fontFace;
  int fontPoints = 9;
  bool resizable = false;
  std::vector<ControlTemplate> controls;
  std::vector<int> tabOrder;  // control ids in tab order
};

// Loads dialog template `id` from the templates shipped in resources/.
// A template that is missing or malformed is a defect of the build: throws.
const DialogTemplate& LoadDialogTemplate(int id);
// Parses one template's JSON text (the format of resources/dialogs/*.json).
DialogTemplate ParseDialogTemplate(const std::string& json, int expectedId);
// Makes `t` the template LoadDialogTemplate(t.id) returns from now on (tests,
// tools). Dialogs already built keep the template they were built from.
void RegisterDialogTemplate(DialogTemplate t);

// String resource `id` (resources/strings.json); empty when there is none.
std::string LoadString(int id);

// --------------------------------------------------------------- language
// Chinese is the source language of every text. English is a translation
// looked up when a text is shown: template texts, control texts, list items
// and headings, tips, menu items, captions and message boxes. A text with no
// translation is shown as it is (numbers, names).
// Loads the program's translations and Qt's own for "en" or "zh" (needs a
// QApplication); false for another code or a translation that did not load.
bool SetLanguage(const std::string& code);
bool English();
// A text in the shown language, for texts a window puts together itself:
// translate the format or the pieces, then fill in or join them.
std::string Tr(const std::string& source);
// `format` with %1 to %9 replaced by `args`.
std::string Arg(const std::string& format, const std::vector<std::string>& args);

// ------------------------------------------------------------ message boxes
enum class MessageKind { Warning, Information, Error, Question };

// Every message box goes through this one function, so tests can answer
// boxes without a modal loop. Returns the button pressed (IDOK).
using MessageBoxHandler = std::function<int(const std::string& text, const std::string& caption, MessageKind kind)>;
// Installs a handler; returns the previous one. An empty handler restores the real box.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
// Shows a box with a single OK button and the program's name as caption.
int MessageBox(const std::string& text, MessageKind kind = MessageKind::Warning);
// The same box with a detail line under the text (why it failed). Handlers see
// the text as before; the detail is in MessageDetail() while they run.
int MessageBox(const std::string& text, MessageKind kind, const std::string& detail);
const std::string& MessageDetail();
void SetProgramName(const std::string& name);
const std::string& ProgramName();
// A notice that does not wait: the box is shown and the call returns, so
// whatever runs the line goes on while it is up. Through the same handler.
void Notify(const std::string& text, MessageKind kind = MessageKind::Warning);
// A question with Yes and No buttons (No is the default), through the same
// handler as the other boxes with kind Question; the handler answers IDYES or
// IDNO. True for yes.
bool AskYesNo(const std::string& text);

// ------------------------------------------------------------- list views
enum class Align { Left, Center, Right };

class Dialog;

// The exchange between controls and members, one call per control in
// DoDataExchange. When saving, the first field that fails shows its message,
// takes the focus, and stops the exchange: later calls do nothing.
class DataExchange {
 public:
  DataExchange(Dialog& dialog, bool saveAndValidate) : dialog_(dialog), save_(saveAndValidate) {}
  bool saving() const { return save_; }
  bool failed() const { return failed_; }

  void Text(int id, std::string& value);
  // Unsigned 32-bit number: leading blanks skipped, an optional sign, digits
  // up to the first non-digit (a minus wraps around, more digits than fit
  // wrap modulo 2^32); no digit at all fails with "请输入一个正整数。".
  void UInt(int id, uint32_t& value);
  void Check(int id, int& value);
  void ComboIndex(int id, int& index);  // -1 for no selection

 private:
  void Fail(int id, const std::string& message);
  void Put(int id, const std::string& text);
  Dialog& dialog_;
  bool save_;
  bool failed_ = false;
};

// The parse rule of DataExchange::UInt, on its own for tests and fuzzing.
bool ParseUnsignedField(const std::string& text, uint32_t& value);

// A check box's three looks: "unknown" is the partly checked box.
enum class CheckState { Unchecked, Checked, Unknown };

// --------------------------------------------------------------- dialogs
class Dialog {
 public:
  Dialog(int templateId, Dialog* parent = nullptr);
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Builds the window and its controls and calls OnInitDialog, without
  // showing it. DoModal does this itself when it has not happened yet.
  void Create();
  // Shows the window and runs it until EndDialog; returns the result.
  int DoModal();
  // The same run as the program's main window: modal to nothing, so the
  // program's other windows take input beside it.
  int RunAsMainWindow();
  void EndDialog(int result);
  bool IsRunning() const;  // inside DoModal

  // Copies controls into members (true) or members into controls (false).
  bool UpdateData(bool saveAndValidate = true);

  // Controls by id.
  bool HasControl(int id) const;
  void SetDlgItemText(int id, const std::string& text);
  // The text as the window set it (the source text, in any language), or
  // as the user typed it.
  std::string GetDlgItemText(int id) const;
  // The text on the screen, translated.
  std::string ShownText(int id) const;
  void EnableControl(int id, bool enable);
  bool IsControlEnabled(int id) const;
  void ShowControl(int id, bool show);
  bool IsControlVisible(int id) const;  // the control's own flag, not its window's
  void SetCheck(int id, bool checked);
  bool GetCheck(int id) const;  // true only when ticked
  void SetCheckState(int id, CheckState state);
  CheckState GetCheckState(int id) const;
  void GotoDlgCtrl(int id);  // focus
  int FocusedControl() const;  // id of the control with the focus, -1 if none

  // Drop-down lists.
  void ComboResetContent(int id);
  int ComboAddString(int id, const std::string& text);
  int ComboGetCount(int id) const;
  int ComboGetCurSel(int id) const;
  void ComboSetCurSel(int id, int index);
  std::string ComboGetItemText(int id, int index) const;
  // The tip shown when the pointer rests on an item of the dropped list.
  void ComboSetItemTip(int id, int index, const std::string& tip);
  std::string ComboGetItemTip(int id, int index) const;

  // Report-style list views.
  void ListInsertColumn(int id, int column, const std::string& heading, Align align, int widthPixels);
  int ListInsertItem(int id, int row, const std::string& text);
  void ListSetItemText(int id, int row, int column, const std::string& text);
  std::string ListGetItemText(int id, int row, int column) const;
  int ListGetItemCount(int id) const;
  int ListGetColumnCount(int id) const;
  int ListGetColumnWidth(int id, int column) const;
  std::string ListGetColumnHeading(int id, int column) const;
  Align ListGetColumnAlign(int id, int column) const;

  // Window timers by id; one OnTimer(id) handler. Tests call OnTimer directly.
  void SetTimer(int id, int periodMs);
  void KillTimer(int id);
  bool IsTimerRunning(int id) const;
  int TimerPeriod(int id) const;  // 0 when not running

  // Window geometry and looks, in pixels, for tests and screenshots.
  struct Rect { int x, y, width, height; };
  Rect ControlRect(int id) const;  // client coordinates
  // The control's template rectangle converted from dialog units with the
  // window font's base units. Equals ControlRect except for drop-down lists
  // (their template height is the dropped-down height) and icons (32 x 32).
  Rect TemplateRect(int id) const;
  // Dialog units to pixels, rounded as Windows does.
  Rect MapDialogRect(int x, int y, int cx, int cy) const;
  Rect ClientRect() const;
  std::vector<int> TabOrder() const;  // ids of the controls in focus-chain order
  std::string Caption() const;
  bool SaveScreenshot(const std::string& pngPath);

  // A context menu (right click) and a key shortcut that send a command id to
  // OnCommand. Where the platform has no window menu to extend.
  void AddContextMenuItem(int commandId, const std::string& text);
  // Renames an item (a menu item that follows a state: start or stop).
  void SetContextMenuItemText(int commandId, const std::string& text);
  // Appends a separator and an item to the window's system menu where the
  // platform lets a program extend it (Windows); its choice goes to
  // OnCommand. Returns false where there is no such menu.
  bool AddSystemMenuItem(int commandId, const std::string& text);
  void AddShortcut(const std::string& key, int commandId);
  std::vector<std::string> ContextMenuTexts() const;
  // A resource path (":/icons/...png") or an icon resource id ("128").
  void SetWindowIcon(const std::string& resourcePath);

  const DialogTemplate& Template() const;
  Dialog* Parent() const;

 protected:
  virtual bool OnInitDialog() { return true; }
  virtual void DoDataExchange(DataExchange&) {}
  // Button or check box clicked, or a context-menu command.
  virtual void OnCommand(int id);
  // Drop-down list selection changed by the user.
  virtual void OnSelChange(int) {}
  virtual void OnTimer(int) {}
  // Button 1 / Enter: copy controls into members; close only if that worked.
  virtual void OnOK();
  // Esc / the window's close: close without copying.
  virtual void OnCancel();
  // Enter would click button `id` (the focused or the default one); false
  // swallows the key.
  virtual bool OnEnterKey(int) { return true; }

 public:
  // Sends a control notification as if the user had done it (tests, and the
  // layer's own signal wiring).
  void Click(int id);           // a button or check box click (toggles a check box first)
  void SelectByUser(int id, int index);  // a user's selection in a drop-down list
  void Timer(int id) { OnTimer(id); }
  bool EnterKey(int id) { return OnEnterKey(id); }

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  friend class DataExchange;
  int Run(bool mainWindow);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx340::dlg
