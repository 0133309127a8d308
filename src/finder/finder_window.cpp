/*
 * Searches a serial line for modules: the form's settings become a scan plan, a scanner turns the
 * plan into steps, and each step is carried out on the shared line. Start checks the plan and the
 * line, then Advance opens the port or sends a probe; the reply arrives in OnOutcome, which feeds
 * the scanner, updates the table and calls Advance again until Finish. While a scan runs it holds
 * the shared line and port and overrides the port's echo setting, so each way out must drop the
 * request, close the port and put the echo back. A chosen find leaves through the callbacks
 * onChoose and onMonitorFinds.
 */
#include "finder/finder_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "dialog/dialog.h"
#include "link/port.h"
#include "link/port_binding.h"
#include "link/port_name.h"
#include "module/encodings.h"
#include "module/link_text.h"
#include "module/names.h"

namespace vx340 {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The window's texts are written in Chinese and looked up in English.
QString Tr(const char* text) { return QCoreApplication::translate("FinderWindow", text); }
std::string S(const char* text) { return Tr(text).toStdString(); }

// The list words; their translations are under this window's context.
std::string ParityText(int parityIndex) {
  // The range check keeps a bad index out of the text table; "?" then stands in the cell or label.
  return parityIndex >= 0 && parityIndex < kParityCount ? S(kParityListTexts[static_cast<size_t>(parityIndex)]) : "?";
}

// Starting text of the rate field; it is parsed only when the list choice is selected.
const char* const kDefaultBaudList = "9600,19200,38400,57600,115200";

}  // namespace

// Reads rates separated by commas, blanks or tabs, in the order typed. Runs of separators are
// skipped, so "9600,,19200" gives two rates. False for an empty list or at the first entry that is
// not in the rate table; `bauds` then holds whatever was read before it.
bool ParseBaudList(const std::string& text, std::vector<uint32_t>& bauds) {
  bauds.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      // Capping at 10000000 in each round keeps a long number from wrapping in the cast to 32 bits
      // below. Without it 4294976896, which is 2^32 + 9600, would be taken for 9600; here it ends
      // as 10000000.
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), 10'000'000);
    }
    // No digit means a character that is neither separator nor number. Returning here also ends
    // the loop, since `i` has not moved: "9600x" stores 9600, then fails at the x.
    if (digits == 0 || BaudIndexOf(static_cast<uint32_t>(value)) < 0) return false;
    // A rate typed twice is kept once, so its addresses are not probed twice.
    if (std::find(bauds.begin(), bauds.end(), value) == bauds.end()) bauds.push_back(static_cast<uint32_t>(value));
  }
  return !bauds.empty();
}

// The widgets and the state of one scan. The widget pointers do not own: Build puts the widgets
// into layouts of `window`, which deletes them. `shared` is a reference and must outlive this
// object.
struct FinderWindow::Impl {
  SharedState& shared;
  QDialog window;
  QComboBox* port = nullptr;
  QSpinBox* first = nullptr;
  QSpinBox* last = nullptr;
  QComboBox* baud = nullptr;
  QLineEdit* baudList = nullptr;
  QComboBox* parity = nullptr;
  QComboBox* echo = nullptr;  // items in EchoMode order
  QCheckBox* firstOnly = nullptr;
  QCheckBox* thorough = nullptr;
  QPushButton* start = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  QTableWidget* table = nullptr;
  QPushButton* use = nullptr;
  QPushButton* monitorFinds = nullptr;

  // The line's own echo setting, given back when a scan ends.
  EchoMode lineEcho = EchoMode::Auto;
  // Index into BaudTable, not a rate. SetCurrent replaces it and Plan checks its range before use.
  int currentBaudIndex = 3;
  int currentParity = 0;
  // Start replaces it and Finish leaves it in place, so its presence does not mean that a scan is
  // on; `running` tells that.
  std::optional<commission::Scanner> scanner;
  // Taken from the port list at Start, so that each reopening for a new rate or parity uses the
  // same port even if SetPort is called meanwhile.
  int scanPort = 0;
  bool running = false;
  // The scan's finds, kept after the scanner is gone.
  std::vector<commission::ScanFind> finds;
  std::string statusText;
  // Why the scan ended early, in the window's words.
  std::string failure;
  // The line owner's callback ended a step while Advance was on the stack.
  bool advancing = false;
  std::function<bool(int, unsigned, uint32_t, int)>* onChoose = nullptr;

  Impl(SharedState& s, QWidget* parent) : shared(s), window(parent) {}
  ~Impl() {
    if (running) shared.line.Drop();
  }

  void Build();
  void ShowStatus(const std::string& text) {
    statusText = text;
    status->setText(Q(text));
  }
  // Derives the enabled states from `running`, the rate choice, the current row and the finds, so
  // it has to run after a change to one of them. The start button is never disabled because it
  // doubles as the stop button.
  void RefreshLook() {
    start->setText(Tr(running ? "停止" : "开始查找"));
    for (QWidget* w : std::initializer_list<QWidget*>{port, first, last, baud, parity, echo, firstOnly, thorough}) {
      w->setEnabled(!running);
    }
    baudList->setEnabled(!running && baud->currentIndex() == static_cast<int>(BaudChoice::List));
    use->setEnabled(!running && table->currentRow() >= 0);
    // Needs no selected row, unlike `use`: MonitorFinds falls back to the first find.
    monitorFinds->setEnabled(!running && !finds.empty());
  }
  void Advance();
  void OnOutcome(const TransactionResult& r);
  void TakeFinds();
  void Finish();
};

// Called once, from the constructor. The form's labels are translated here, so they keep the
// language that was loaded at that moment. Widgets are created without a parent and get one when
// their layout joins `top`.
void FinderWindow::Impl::Build() {
  window.setWindowTitle(Tr("查找模块"));
  // Beside its parent, not modal to it.
  window.setWindowModality(Qt::NonModal);
  auto* form = new QFormLayout;
  port = new QComboBox;
  // Item index is the port number minus one: index 0 is COM1. Start adds the one back when it
  // looks up the port's binding.
  for (int i = 1; i <= 16; ++i) port->addItem(QString("COM%1").arg(i));
  form->addRow(Tr("串口"), port);

  auto* range = new QHBoxLayout;
  first = new QSpinBox;
  last = new QSpinBox;
  // The range must be set before the values: a spin box starts with 0 to 99 and would cut 247 down
  // to 99.
  for (QSpinBox* s : {first, last}) s->setRange(1, 247);
  first->setValue(1);
  last->setValue(247);
  range->addWidget(first);
  range->addWidget(new QLabel(Tr("到")));
  range->addWidget(last);
  range->addStretch();
  form->addRow(Tr("地址"), range);

  auto* rates = new QHBoxLayout;
  baud = new QComboBox;
  // The item index is cast to BaudChoice in RefreshLook and Plan, so the items must stay in the
  // order of that enum.
  baud->addItem(Tr("当前波特率"));
  baud->addItem(Tr("列表"));
  baud->addItem(Tr("全部波特率"));
  baudList = new QLineEdit(QString::fromUtf8(kDefaultBaudList));
  rates->addWidget(baud);
  rates->addWidget(baudList, 1);
  form->addRow(Tr("波特率"), rates);

  parity = new QComboBox;
  // Cast to ParityChoice by index as well. SetCurrent rewrites the text of item 0 with the parity
  // in use.
  parity->addItem(Tr("当前校验"));
  parity->addItem(Tr("全部校验（无、偶、奇）"));
  form->addRow(Tr("校验"), parity);

  // Whether the line hears its own requests (an RS-485 adapter's echo).
  echo = new QComboBox;
  echo->addItem(Tr("自动识别"));
  echo->addItem(Tr("有回声"));
  echo->addItem(Tr("无回声"));
  echo->setCurrentIndex(static_cast<int>(shared.port.echo));
  form->addRow(Tr("回声"), echo);

  firstOnly = new QCheckBox(Tr("找到第一个模块即停止"));
  form->addRow(QString(), firstOnly);
  // Some slaves, after a request for another address, wait for its answer
  // and take the next probe for it: each probe then gets time for that.
  thorough = new QCheckBox(Tr("彻底扫描（较慢）"));
  thorough->setObjectName("thorough");
  thorough->setToolTip(Tr("每个地址等待 650 毫秒，可找到在其他地址的请求之后会漏听下一帧的从站"));
  form->addRow(QString(), thorough);

  auto* run = new QHBoxLayout;
  start = new QPushButton(Tr("开始查找"));
  progress = new QProgressBar;
  progress->setRange(0, 100);
  progress->setValue(0);
  run->addWidget(start);
  run->addWidget(progress, 1);

  status = new QLabel;
  status->setWordWrap(true);

  // Row i shows finds[i], and the selection is resolved through that index. Sorting the table or
  // removing single rows would make a row stand for another module.
  table = new QTableWidget(0, 5);
  table->setHorizontalHeaderLabels({Tr("地址"), Tr("波特率"), Tr("校验"), Tr("型号"), Tr("编号")});
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->verticalHeader()->hide();
  table->horizontalHeader()->setStretchLastSection(true);

  auto* buttons = new QHBoxLayout;
  use = new QPushButton(Tr("使用所选模块"));
  auto* close = new QPushButton(Tr("关闭"));
  monitorFinds = new QPushButton(Tr("监视找到的模块"));
  monitorFinds->setObjectName("monitorFinds");
  buttons->addStretch();
  buttons->addWidget(monitorFinds);
  buttons->addWidget(use);
  buttons->addWidget(close);

  auto* top = new QVBoxLayout(&window);
  top->addLayout(form);
  top->addLayout(run);
  top->addWidget(status);
  top->addWidget(table, 1);
  top->addLayout(buttons);
  window.resize(560, 440);

  // Connected only now because RefreshLook touches nearly every widget, and an earlier signal
  // would reach pointers that are still null.
  QObject::connect(baud, &QComboBox::currentIndexChanged, [this](int) { RefreshLook(); });
  QObject::connect(table, &QTableWidget::currentCellChanged, [this](int, int, int, int) { RefreshLook(); });
  QObject::connect(close, &QPushButton::clicked, [this] { window.close(); });
  // A scan does not outlive its window.
  QObject::connect(&window, &QDialog::finished, [this](int) {
    // Stop has to come before Finish, which reads the scanner's stopped flag to choose the closing
    // text.
    if (running) {
      shared.line.Drop();
      if (scanner) scanner->Stop();
      Finish();
    }
  });
  RefreshLook();
}

// Carries out steps until one waits on the line or the scan ends. The
// line owner's callback comes back here for the next.
void FinderWindow::Impl::Advance() {
  if (advancing) return;
  advancing = true;
  while (running && scanner) {
    const commission::ScanStep& step = scanner->Next();
    if (step.kind == commission::ScanStep::Kind::SetLine) {
      const OpenResult opened = shared.line.Open(scanPort, step.line.baud, step.line.parityIndex);
      // A failed opening does not end the scan here. The reason is kept in the window's language
      // for Finish, and the scanner is told the result and decides on the next step.
      if (!opened.ok) {
        const std::string why = OpenFailureText(opened);
        failure = why.empty() ? S("串口打开失败") : Tr("串口打开失败（%1）").arg(Q(why)).toStdString();
      }
      scanner->OnLineSet(opened.ok, opened.reason);
      continue;
    }
    if (step.kind == commission::ScanStep::Kind::Done) {
      Finish();
      break;
    }
    // True means that the reply will come through the callback, so the loop is left and the event
    // loop stays free; OnOutcome resumes the scan. The callback holds `this`, which is why the
    // line is dropped before the window goes away.
    if (shared.line.Send({step.request, step.policy, 256, RequestPriority::Poll,
                          [this](const LineReply& r) { OnOutcome(r.result()); }})) {
      break;
    }
    // Not sent: the port is gone (or someone else's request is open).
    TransactionResult r;
    // The scanner waits for an outcome to the step it gave out, so a request that could not be
    // sent is reported to it as a lost port. The loop then asks for the step that follows.
    r.outcome = LinkOutcome::PortLost;
    failure = S("串口断开");
    scanner->OnOutcome(r);
  }
  advancing = false;
}

// Handles one probe's result. The scanner must take it first, because the finds, the next step and
// the progress read below all depend on it.
void FinderWindow::Impl::OnOutcome(const TransactionResult& r) {
  // Ignores a reply that comes in after Finish has ended the scan.
  if (!running || !scanner) return;
  if (r.outcome == LinkOutcome::PortLost) failure = S("串口断开");
  scanner->OnOutcome(r);
  TakeFinds();
  // Only looks ahead for the status line. Advance calls Next() again to carry the step out, so
  // Next() has to return the same step until its outcome is reported.
  const commission::ScanStep& next = scanner->Next();
  if (next.kind == commission::ScanStep::Kind::Send) {
    ShowStatus(Tr("正在查找：地址 %1，%2")
                   .arg(QString::number(next.address), Q(commission::LineSettingText(next.line)))
                   .toStdString());
  }
  // Turns a fraction into a rounded percentage: 0.426 becomes 42.6, plus 0.5 is 43.1, cut to 43.
  progress->setValue(static_cast<int>(scanner->Progress() * 100.0 + 0.5));
  // The next probe goes out from here; a callback run inside Advance (a
  // step that ended at once) is picked up by its loop.
  if (!advancing) Advance();
}

// Mirrors the scanner's finds into `finds` and the table by position, which relies on the scanner
// only appending to its list and keeping its order.
void FinderWindow::Impl::TakeFinds() {
  const auto& now = scanner->Finds();
  // Rows for new finds; a find's model name may come in later.
  for (size_t i = 0; i < now.size(); ++i) {
    // The loop rises by one, so here i equals finds.size() and both the entry and the row are
    // appended at the end.
    if (i >= finds.size()) {
      finds.push_back(now[i]);
      table->insertRow(static_cast<int>(i));
    } else {
      finds[i] = now[i];
    }
    const commission::ScanFind& f = finds[i];
    // A known model name wins over the exception note, while the number column shows "-" for an
    // exception answer in either case.
    const std::string cells[5] = {std::to_string(f.address), std::to_string(f.line.baud), ParityText(f.line.parityIndex),
                                  f.modelKnown ? f.model : (f.exception ? S("（异常应答）") : std::string("-")),
                                  f.exception ? std::string("-") : std::to_string(f.modelNumber)};
    // The table owns its items and deletes the one that is replaced, so refilling known rows does
    // not leak.
    for (int c = 0; c < 5; ++c) table->setItem(static_cast<int>(i), c, new QTableWidgetItem(Q(cells[c])));
  }
  // Selects the first find so that the buttons have a target when the scan ends; a row the user
  // has already picked is left alone.
  if (table->currentRow() < 0 && !finds.empty()) table->setCurrentCell(0, 0);
}

// The common end of a scan, whether completed, failed or stopped. A second call returns at once.
void FinderWindow::Impl::Finish() {
  if (!running) return;
  // Cleared before the line is dropped and the port closed, so that a callback arriving during the
  // cleanup is ignored by OnOutcome.
  running = false;
  if (scanner) {
    TakeFinds();
    // Whole sentences, so that each language keeps its own word order.
    const QString count = QString::number(finds.size());
    QString text;
    if (!scanner->error().empty()) {
      // The window's own translated reason is preferred; the scanner's error text serves when none
      // was recorded.
      const QString why = Q(failure.empty() ? scanner->error() : failure);
      text = finds.empty() ? Tr("查找中止：%1，未找到模块。").arg(why)
                           : Tr("查找中止：%1，找到 %2 个模块。").arg(why, count);
    } else if (scanner->stopped() && !(scanner->plan().firstOnly && !finds.empty())) {
      // A first-only scan that has its find counts as complete even when the scanner reports
      // itself stopped: with one find the text says completed and the bar goes to 100.
      text = finds.empty() ? Tr("已停止，未找到模块。") : Tr("已停止，找到 %1 个模块。").arg(count);
    } else {
      text = finds.empty() ? Tr("查找完成，未找到模块。") : Tr("查找完成，找到 %1 个模块。").arg(count);
      if (finds.empty() && !scanner->plan().thorough) text += "\n" + Tr("可勾选“彻底扫描（较慢）”再试。");
      progress->setValue(100);
    }
    ShowStatus(text.toStdString());
  }
  // The request is dropped before its port is closed, and the echo setting goes back once the scan
  // no longer uses the port. RefreshLook comes last because it reads `running` and `finds`.
  shared.line.Drop();
  ClosePort(shared.port);
  shared.port.echo = lineEcho;
  RefreshLook();
}

// `parentWidget` is cast straight back to QWidget*, so the caller must convert to QWidget* before
// passing it as void*; null gives a window without a parent.
FinderWindow::FinderWindow(SharedState& shared, void* parentWidget)
    : impl_(std::make_unique<Impl>(shared, static_cast<QWidget*>(parentWidget))) {
  impl_->onChoose = &onChoose;
  impl_->Build();
  QObject::connect(impl_->start, &QPushButton::clicked, [this] {
    if (running()) {
      Stop();
    } else {
      Start();
    }
  });
  QObject::connect(impl_->use, &QPushButton::clicked, [this] { UseSelected(); });
  QObject::connect(impl_->monitorFinds, &QPushButton::clicked, [this] { MonitorFinds(); });
  QObject::connect(impl_->table, &QTableWidget::cellDoubleClicked, [this](int row, int) {
    // UseSelected works on the current row, so the clicked row has to become current first.
    SelectRow(row);
    UseSelected();
  });
}

// Gives the line, the port and the echo setting back without going through Finish, as nobody will
// read a closing text. Clearing `running` keeps the handlers and Impl's destructor from repeating
// the cleanup.
FinderWindow::~FinderWindow() {
  if (impl_->running) {
    impl_->shared.line.Drop();
    ClosePort(impl_->shared.port);
    impl_->shared.port.echo = impl_->lineEcho;
    impl_->running = false;
  }
}

void FinderWindow::Show() {
  impl_->window.show();
  impl_->window.raise();
  impl_->window.activateWindow();
}
// Hiding does not emit QDialog::finished, so a running scan goes on in the background; closing the
// window ends it.
void FinderWindow::Hide() { impl_->window.hide(); }
bool FinderWindow::IsVisible() const { return impl_->window.isVisible(); }

// Takes over the main window's settings as the "current" choices. A port outside the list leaves
// the selection as it is. A bad rate or parity index is stored all the same and shown as "?"; Plan
// refuses it if that choice is used.
void FinderWindow::SetCurrent(int portIndex, int baudIndex, int parityIndex) {
  impl_->currentBaudIndex = baudIndex;
  impl_->currentParity = parityIndex;
  if (portIndex >= 0 && portIndex < impl_->port->count()) impl_->port->setCurrentIndex(portIndex);
  const bool listed = baudIndex >= 0 && baudIndex < static_cast<int>(BaudTable.size());
  impl_->baud->setItemText(
      0, Tr("当前波特率（%1）").arg(listed ? QString::number(BaudTable[static_cast<size_t>(baudIndex)]) : "?"));
  impl_->parity->setItemText(0, Tr("当前校验（%1）").arg(Q(ParityText(parityIndex))));
}

void FinderWindow::SetPort(int portIndex) { impl_->port->setCurrentIndex(portIndex); }
// The spin boxes clamp to their range: 0 becomes 1 and 300 becomes 247. The order of the two is
// checked later, in Plan.
void FinderWindow::SetAddressRange(unsigned first, unsigned last) {
  impl_->first->setValue(static_cast<int>(first));
  impl_->last->setValue(static_cast<int>(last));
}
void FinderWindow::SetBaudChoice(BaudChoice choice) { impl_->baud->setCurrentIndex(static_cast<int>(choice)); }
void FinderWindow::SetBaudList(const std::string& text) { impl_->baudList->setText(Q(text)); }
void FinderWindow::SetParityChoice(ParityChoice choice) { impl_->parity->setCurrentIndex(static_cast<int>(choice)); }
void FinderWindow::SetEcho(EchoMode mode) { impl_->echo->setCurrentIndex(static_cast<int>(mode)); }
void FinderWindow::SetFirstOnly(bool firstOnly) { impl_->firstOnly->setChecked(firstOnly); }

// Builds a plan from the form without touching the line or the scan state. On false `error` holds
// the text to show, and `plan` may be partly filled and must not be used.
bool FinderWindow::Plan(commission::ScanPlan& plan, std::string& error) const {
  const Impl& d = *impl_;
  const int first = d.first->value();
  const int last = d.last->value();
  if (first > last) {
    error = S("地址范围无效：起始地址大于结束地址。");
    return false;
  }
  plan = commission::ScanPlan{};
  // Both ends are included: 1 to 247 gives 247 addresses, and equal ends give one.
  for (int a = first; a <= last; ++a) plan.addresses.push_back(static_cast<unsigned>(a));
  std::vector<uint32_t> bauds;
  switch (static_cast<BaudChoice>(d.baud->currentIndex())) {
    case BaudChoice::Current:
      if (d.currentBaudIndex < 0 || d.currentBaudIndex >= static_cast<int>(BaudTable.size())) {
        error = S("当前波特率无效。");
        return false;
      }
      bauds = {BaudTable[static_cast<size_t>(d.currentBaudIndex)]};
      break;
    case BaudChoice::List:
      if (!ParseBaudList(d.baudList->text().toStdString(), bauds)) {
        error = S("波特率列表无效：请填写以逗号分隔的波特率，例如 9600,19200。");
        return false;
      }
      break;
    case BaudChoice::All: bauds = commission::ScanBaudOrder(); break;
  }
  // The parity in use is checked only when it is the one to scan with; the choice of all parities
  // replaces it, so a bad index does no harm there.
  std::vector<int> parities = {d.currentParity};
  if (static_cast<ParityChoice>(d.parity->currentIndex()) == ParityChoice::All) {
    parities = commission::ScanParityOrder();
  } else if (d.currentParity < 0 || d.currentParity > 2) {
    error = S("当前校验无效。");
    return false;
  }
  plan.lines = commission::LineSettings(bauds, parities);
  plan.firstOnly = d.firstOnly->isChecked();
  plan.thorough = d.thorough->isChecked();
  plan.readHeader = true;
  return true;
}

// Runs all checks before changing anything, so a refused start leaves the previous finds and
// status on view.
bool FinderWindow::Start() {
  Impl& d = *impl_;
  if (d.running) return false;
  commission::ScanPlan plan;
  std::string error;
  if (!Plan(plan, error)) {
    dlg::MessageBox(error, dlg::MessageKind::Warning);
    return false;
  }
  // A port bound to tcp:// or modbus-tcp:// reaches a remote line whose rate
  // and parity cannot be set from here: every setting would find the same
  // modules again.
  if (plan.lines.size() > 1) {
    const int number = d.port->currentIndex() + 1;
    const std::optional<std::string> bound = PortEnvironment::System().setting(PortSettingName(number));
    const ParsedPortName parsed = ParsePortName(bound.value_or(std::string()));
    if (bound && parsed.ok &&
        (parsed.address.kind == PortKind::RawTcp || parsed.address.kind == PortKind::ModbusTcp)) {
      dlg::MessageBox(Tr("%1 连接的是网络地址 %2，无法设置远端串口的波特率和校验：请只选一个波特率和一种校验。")
                          .arg(Q(PortName(number)), Q(*bound))
                          .toStdString(),
                      dlg::MessageKind::Warning);
      return false;
    }
  }
  // Behind a Modbus TCP gateway each probe waits for the gateway's own answer.
  {
    const std::optional<std::string> bound =
        PortEnvironment::System().setting(PortSettingName(d.port->currentIndex() + 1));
    const ParsedPortName parsed = ParsePortName(bound.value_or(std::string()));
    // True only for a plan with a single line setting, since several settings on such a port were
    // refused above.
    plan.gateway = bound && parsed.ok && parsed.address.kind == PortKind::ModbusTcp;
  }
  // The monitor samples on it, or the line is busy: the scan would take
  // the line from under them.
  if (d.shared.port.isOpen == 1 || !d.shared.line.idle()) {
    dlg::MessageBox(S("串口正在使用中，请先停止采样再查找模块。"), dlg::MessageKind::Warning);
    return false;
  }
  d.finds.clear();
  d.failure.clear();
  d.table->setRowCount(0);
  d.progress->setValue(0);
  d.scanPort = d.port->currentIndex();
  // The old echo setting must be saved before the next line overwrites it; Finish and the
  // destructor restore it from here.
  d.lineEcho = d.shared.port.echo;
  d.shared.port.echo = static_cast<EchoMode>(d.echo->currentIndex());
  d.scanner.emplace(std::move(plan));
  // Must be set before Advance, whose loop does nothing while it is false.
  d.running = true;
  d.ShowStatus(S("正在查找…"));
  d.RefreshLook();
  d.Advance();
  // True says that the scan was started. It may be over already, for example when the port did not
  // open, so callers should ask running() for the present state.
  return true;
}

// Ends a running scan and keeps the finds made so far; does nothing when none runs.
void FinderWindow::Stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  d.shared.line.Drop();
  if (d.scanner) d.scanner->Stop();
  d.Finish();
}

bool FinderWindow::running() const { return impl_->running; }
int FinderWindow::ProgressPercent() const { return impl_->progress->value(); }
std::string FinderWindow::StatusText() const { return impl_->statusText; }
const std::vector<commission::ScanFind>& FinderWindow::Finds() const { return impl_->finds; }
int FinderWindow::RowCount() const { return impl_->table->rowCount(); }

// A cell without an item gives an empty string, so the result has one entry per column even for a
// row that does not exist.
std::vector<std::string> FinderWindow::RowTexts(int row) const {
  std::vector<std::string> cells;
  for (int c = 0; c < impl_->table->columnCount(); ++c) {
    const QTableWidgetItem* item = impl_->table->item(row, c);
    cells.push_back(item != nullptr ? item->text().toStdString() : std::string());
  }
  return cells;
}

bool FinderWindow::IsStartEnabled() const { return impl_->start->isEnabled(); }
std::string FinderWindow::StartText() const { return impl_->start->text().toStdString(); }

void FinderWindow::SelectRow(int row) { impl_->table->setCurrentCell(row, 0); }

// Offers the selected find to the main window through onChoose, passing the rate itself but the
// parity as an index. Refused during a scan, without a valid row, or while the main window
// samples.
bool FinderWindow::UseSelected() {
  Impl& d = *impl_;
  const int row = d.table->currentRow();
  if (d.running || row < 0 || row >= static_cast<int>(d.finds.size())) return false;
  const commission::ScanFind& f = d.finds[static_cast<size_t>(row)];
  if (monitorSampling && monitorSampling()) {
    dlg::MessageBox(S("主窗口正在采样：请先停止采样，再使用所选模块。"), dlg::MessageKind::Warning);
    return false;
  }
  if (!onChoose || !onChoose(d.port->currentIndex(), f.address, f.line.baud, f.line.parityIndex)) {
    dlg::MessageBox(Tr("主窗口的波特率列表中没有 %1，无法选用该模块。").arg(f.line.baud).toStdString(),
                    dlg::MessageKind::Warning);
    return false;
  }
  d.ShowStatus(Tr("已选用：地址 %1，%2，%3")
                   .arg(QString::number(f.address), QString::number(f.line.baud), Q(ParityText(f.line.parityIndex)))
                   .toStdString());
  return true;
}

bool FinderWindow::IsMonitorFindsEnabled() const { return impl_->monitorFinds->isEnabled(); }

// Hands over the finds that can be monitored together. The callback takes one rate and one parity,
// so only finds sharing those of the selected row, or of the first find when no row is selected,
// are passed on.
bool FinderWindow::MonitorFinds() {
  Impl& d = *impl_;
  if (d.running || d.finds.empty() || !onMonitorFinds) return false;
  const int row = d.table->currentRow();
  const commission::ScanFind& at = d.finds[row >= 0 && row < static_cast<int>(d.finds.size()) ? static_cast<size_t>(row) : 0];
  std::vector<unsigned> addresses;
  // With address 5 and 1 found at 9600, 7 at 19200, equal parity and a 9600 row selected, the
  // result is 1, 5 after sorting. An address found twice at that setting is listed once.
  for (const commission::ScanFind& f : d.finds) {
    if (f.line.baud == at.line.baud && f.line.parityIndex == at.line.parityIndex &&
        std::find(addresses.begin(), addresses.end(), f.address) == addresses.end()) {
      addresses.push_back(f.address);
    }
  }
  std::sort(addresses.begin(), addresses.end());
  onMonitorFinds(d.port->currentIndex(), addresses, at.line.baud, at.line.parityIndex);
  return true;
}

// Renders the window into an image, which also works while it is hidden; false when the file could
// not be written.
bool FinderWindow::SaveScreenshot(const std::string& pngPath) {
  return impl_->window.grab().save(Q(pngPath), "PNG");
}

// The void* holds a QDialog*, so it should be cast back to that type first.
void* FinderWindow::widget() { return &impl_->window; }

}  // namespace vx340
