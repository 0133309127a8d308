/*
 * Polls a list of modules on one serial line and shows their latest values in a table, with relay
 * commands, recording and a trend per module. Start checks the settings, opens the shared line and
 * builds a poller whose sample callback feeds the trend data and the recorder and marks the table
 * dirty. Drive is the one step that moves all this on: it pumps the poller, ticks the recorder,
 * redraws when due and sets the next wake-up. It is entered from the waker, the deadline timer,
 * the backstop timer and directly after user actions. Table rows index model_, so the handlers
 * check a row against its size before using it.
 */
#include "linewin/line_window.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <optional>

#include "commission/address.h"
#include "dialog/dialog.h"
#include "dialog/io_watch.h"
#include "link/port.h"
#include "module/encodings.h"
#include "module/link_text.h"
#include "module/names.h"
#include "monitor/link_waker.h"
#include "record/recorder.h"
#include "trend/trend_data.h"
#include "trend/trend_window.h"

namespace vx340 {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
// The Chinese source text is the lookup key, in the context "LineWindow"; without a translation Qt
// returns it unchanged.
QString Tr(const char* text) { return QCoreApplication::translate("LineWindow", text); }
std::string S(const char* text) { return Tr(text).toStdString(); }

// A module's trend keeps about a day at one sample a second.
constexpr size_t kTrendCapacity = 100'000;

// Columns in display order; the header list in the constructor must follow the same order and
// length. The channels take 3 to 11, so kCounter is 12 and kColumns comes to 17.
enum Column : int {
  kAddress = 0,
  kModel,
  kHealth,
  kChannel1,  // 9 channels
  kCounter = kChannel1 + 9,
  kRelays,
  kAge,
  kTimeouts,
  kLatency,
  kColumns
};

// Unknown leaves the switch and shares the final "等待" with any value that has no case of its own.
QString HealthText(poller::Health h) {
  switch (h) {
    case poller::Health::Answering: return Tr("正常");
    case poller::Health::Degraded: return Tr("降级");
    case poller::Health::Offline: return Tr("离线");
    case poller::Health::Unknown: break;
  }
  return Tr("等待");
}

// Fitted to what the columns hold, the values wide enough for any.
void FitColumns(QTableWidget& t) {
  t.resizeColumnsToContents();
  // The channels and the counter lie side by side, so one loop covers both. The maximum keeps a
  // column whose heading is already wider than the sample number.
  const int wide = t.fontMetrics().horizontalAdvance(QStringLiteral("-32768")) + 12;
  for (int c = kChannel1; c <= kCounter; ++c) t.setColumnWidth(c, std::max(t.columnWidth(c), wide));
}

// A label's new text lays the window out again: only when it changed.
void SetIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

}  // namespace

// Owns the window and all that lives with it. The raw widget pointers are owned by `window`
// through Qt's parent tree once the layouts are set, so they are never deleted here. `shared` and
// `waker` belong to the caller and must outlive this object.
struct LineWindow::Impl {
  SharedState& shared;
  EventLoopWaker* waker;
  QDialog window;
  QComboBox* port = nullptr;
  QComboBox* baud = nullptr;
  QComboBox* parity = nullptr;
  QLineEdit* addresses = nullptr;
  QSpinBox* period = nullptr;
  QPushButton* start = nullptr;
  QPushButton* record = nullptr;
  QPushButton* trendButton = nullptr;
  QLabel* budget = nullptr;
  QLabel* cycle = nullptr;
  QLabel* status = nullptr;
  QTableWidget* table = nullptr;
  QMenu* relayMenu = nullptr;
  // The question before a relay command: in the window, so the poller
  // keeps polling while it is up.
  QFrame* question = nullptr;
  QLabel* questionText = nullptr;
  QPushButton* questionYes = nullptr;
  QPushButton* questionNo = nullptr;
  // A relay command waiting for its answer. It holds the address and not the row, so a table that
  // changes meanwhile cannot turn it to another module.
  struct Pending {
    unsigned address = 0;
    int relay = 0;
    bool on = false;
  };
  // Set by the relay menu; emptied by either answer and by Stop.
  std::optional<Pending> pending;
  // The module whose row the relay menu was opened on; 0 until the first time, and the menu's
  // actions then do nothing.
  unsigned menuAddress = 0;

  // Wakes Drive at the poller's next deadline; set anew at the end of each pass while polling
  // runs.
  dlg::IoWatch timer;
  QTimer backstop;  // redraws a change that came while no deadline is due
  // News not yet drawn. Only a redraw clears it, so a change that comes too soon after the last
  // one is kept for a later pass.
  bool dirty = false;
  // Set to false to let the next pass redraw without waiting out kRefreshEveryMs, as Start and
  // Stop do.
  bool haveRedrawn = false;
  uint64_t lastRedrawMs = 0;
  // True while Drive is on the stack; a nested call returns at once.
  bool driving = false;
  std::unique_ptr<Recorder> recorder;
  // Samples by address. They stay through Stop and a new Start, so a module's curve goes on. The
  // unique_ptr keeps each object in place for the trend window that refers to it.
  std::map<unsigned, std::unique_ptr<TrendData>> trendData;
  // Declared after trendData so that the windows are destroyed before the data they refer to.
  std::map<unsigned, std::unique_ptr<TrendWindow>> trends;
  std::string statusText;

  Impl(SharedState& s, EventLoopWaker* w, QWidget* parent) : shared(s), waker(w), window(parent) {}

  // Keeps a copy of the text beside the label, which is what StatusLine returns.
  void ShowStatus(const QString& text) {
    statusText = text.toStdString();
    status->setText(text);
  }
};

// Builds the controls and connects them; no port is touched before Start. The cast from void*
// adjusts nothing, so the caller must pass a pointer that was converted to QWidget* first.
LineWindow::LineWindow(SharedState& shared, EventLoopWaker* waker, void* parentWidget)
    : impl_(std::make_unique<Impl>(shared, waker, static_cast<QWidget*>(parentWidget))) {
  Impl& d = *impl_;
  d.window.setWindowTitle(Tr("总线监视"));
  d.window.setWindowModality(Qt::NonModal);

  // One line of settings: port, rate, parity, the addresses and the period.
  auto* form = new QHBoxLayout;
  d.port = new QComboBox;
  // Index 0 is COM1; the index, not the text, is what Start passes to Open.
  for (int i = 1; i <= 16; ++i) d.port->addItem(QString("COM%1").arg(i));
  d.baud = new QComboBox;
  // Filled in the order of BaudTable, because Start uses the list's index to read the rate back
  // from that table.
  for (uint32_t b : BaudTable) d.baud->addItem(QString::number(b));
  d.baud->setCurrentIndex(3);
  d.parity = new QComboBox;
  for (int p = 0; p < kParityCount; ++p) d.parity->addItem(Tr(kParityListTexts[static_cast<size_t>(p)]));
  d.addresses = new QLineEdit(QStringLiteral("1"));
  d.addresses->setObjectName("addresses");
  d.addresses->setPlaceholderText(Tr("例如 1-10,17"));
  d.period = new QSpinBox;
  d.period->setObjectName("period");
  d.period->setRange(0, 60000);
  d.period->setSingleStep(100);
  d.period->setValue(static_cast<int>(kDefaultPeriodMs));
  d.period->setSuffix(Tr(" 毫秒"));
  d.period->setToolTip(Tr("0：按线路允许的最快速度轮询"));
  form->addWidget(new QLabel(Tr("串口")));
  form->addWidget(d.port);
  form->addWidget(d.baud);
  form->addWidget(d.parity);
  form->addSpacing(12);
  form->addWidget(new QLabel(Tr("地址")));
  form->addWidget(d.addresses, 1);
  form->addSpacing(12);
  form->addWidget(new QLabel(Tr("周期")));
  form->addWidget(d.period);

  auto* buttons = new QHBoxLayout;
  d.start = new QPushButton(Tr("开始监视"));
  d.start->setObjectName("start");
  d.record = new QPushButton(Tr("开始记录…"));
  d.record->setObjectName("record");
  d.trendButton = new QPushButton(Tr("趋势图"));
  d.trendButton->setObjectName("trend");
  auto* close = new QPushButton(Tr("关闭"));
  buttons->addWidget(d.start);
  buttons->addWidget(d.record);
  buttons->addWidget(d.trendButton);
  buttons->addStretch();
  buttons->addWidget(close);

  d.budget = new QLabel;
  d.cycle = new QLabel;
  // Their changing texts never resize the window.
  d.cycle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  d.status = new QLabel;
  d.status->setWordWrap(true);

  d.question = new QFrame;
  d.question->setFrameShape(QFrame::StyledPanel);
  auto* q = new QHBoxLayout(d.question);
  d.questionText = new QLabel;
  d.questionYes = new QPushButton(Tr("发送"));
  d.questionYes->setObjectName("questionYes");
  d.questionNo = new QPushButton(Tr("取消"));
  d.questionNo->setObjectName("questionNo");
  q->addWidget(d.questionText, 1);
  q->addWidget(d.questionYes);
  q->addWidget(d.questionNo);
  d.question->hide();

  d.table = new QTableWidget(0, kColumns);
  QStringList heads = {Tr("地址"), Tr("型号"), Tr("状态")};
  for (int k = 1; k <= 9; ++k) heads << Tr("通道%1 (µA)").arg(k);
  heads << Tr("计数") << Tr("继电器 1-4") << Tr("上次应答") << Tr("超时") << Tr("延迟 (ms)");
  d.table->setHorizontalHeaderLabels(heads);
  d.table->setSelectionBehavior(QAbstractItemView::SelectRows);
  d.table->setSelectionMode(QAbstractItemView::SingleSelection);
  d.table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  d.table->verticalHeader()->hide();
  // Widths fitted once to the first rows: fitting them on every change
  // would lay out every cell's text again at each redraw.
  d.table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  FitColumns(*d.table);
  d.table->setContextMenuPolicy(Qt::CustomContextMenu);

  d.relayMenu = new QMenu(&d.window);
  for (int relay = 1; relay <= 4; ++relay) {
    for (bool on : {true, false}) {
      QAction* a = d.relayMenu->addAction(Tr(on ? "继电器 %1 接通" : "继电器 %1 断开").arg(relay));
      // `relay` and `on` are captured by value, so each of the eight actions keeps its own pair.
      // Nothing is sent here: the action only fills `pending` and shows the question. A second
      // choice before the answer replaces both the command and its text.
      QObject::connect(a, &QAction::triggered, [this, relay, on] {
        Impl& i = *impl_;
        if (i.menuAddress == 0) return;
        i.pending = Impl::Pending{i.menuAddress, relay, on};
        i.questionText->setText(Tr(on ? "向地址 %1 发送：继电器 %2 接通？" : "向地址 %1 发送：继电器 %2 断开？")
                                    .arg(i.menuAddress)
                                    .arg(relay));
        i.question->show();
        i.questionYes->setFocus();
      });
    }
  }

  // Setting this layout on the window gives it ownership of the widgets created above without a
  // parent.
  auto* top = new QVBoxLayout(&d.window);
  top->addLayout(form);
  top->addLayout(buttons);
  top->addWidget(d.budget);
  top->addWidget(d.cycle);
  top->addWidget(d.question);
  top->addWidget(d.table, 1);
  top->addWidget(d.status);
  d.window.resize(1180, 520);

  QObject::connect(d.start, &QPushButton::clicked, [this] {
    if (running()) {
      Stop();
    } else {
      Start();
    }
  });
  // A new period reaches a running poller without a restart. Marking the table dirty also brings
  // the budget and cycle lines up to date at the next redraw.
  QObject::connect(d.period, &QSpinBox::valueChanged, [this](int value) {
    if (poller_ != nullptr) poller_->SetPeriodMs(static_cast<uint32_t>(value));
    impl_->dirty = true;
  });
  QObject::connect(d.record, &QPushButton::clicked, [this] {
    if (recording()) {
      StopRecording();
      return;
    }
    // With no chooser set, or when it returns an empty path, nothing is started.
    const std::string path = chooseRecordFile ? chooseRecordFile() : std::string();
    if (path.empty()) return;
    if (!StartRecording(path, true)) {
      // A failed StartRecording leaves its recorder in place just so the reason can be read here;
      // only then is it dropped.
      dlg::MessageBox(S("无法开始记录：") + impl_->recorder->error(), dlg::MessageKind::Warning);
      impl_->recorder.reset();
    }
  });
  QObject::connect(d.trendButton, &QPushButton::clicked, [this] {
    const int row = impl_->table->currentRow();
    // currentRow is -1 when nothing is selected, and model_ is empty before the first Start.
    if (row >= 0 && row < static_cast<int>(model_.size())) ShowTrend(model_[static_cast<size_t>(row)].address);
  });
  QObject::connect(d.table, &QTableWidget::cellActivated, [this](int row, int) {
    if (row >= 0 && row < static_cast<int>(model_.size())) ShowTrend(model_[static_cast<size_t>(row)].address);
  });
  // An open trend follows the selection: another row shows its module's.
  QObject::connect(d.table, &QTableWidget::currentCellChanged, [this](int row, int, int previous, int) {
    // Moving between cells of one row changes nothing. If no trend is visible, `shown` stays false
    // and selecting a row opens none.
    if (row == previous || row < 0 || row >= static_cast<int>(model_.size())) return;
    bool shown = false;
    for (auto& [address, t] : impl_->trends) {
      if (t->IsVisible()) {
        shown = true;
        t->Hide();
      }
    }
    if (shown) ShowTrend(model_[static_cast<size_t>(row)].address);
  });
  QObject::connect(d.table, &QWidget::customContextMenuRequested, [this](const QPoint& at) {
    Impl& i = *impl_;
    const int row = i.table->rowAt(at.y());
    // Relay commands go through the poller, so the menu is offered only while it runs. rowAt gives
    // -1 below the last row.
    if (!running() || row < 0 || row >= static_cast<int>(model_.size())) return;
    i.table->selectRow(row);
    // The address is stored before the menu opens, because popup returns at once and the choice
    // arrives later.
    i.menuAddress = model_[static_cast<size_t>(row)].address;
    i.relayMenu->popup(i.table->viewport()->mapToGlobal(at));
  });
  QObject::connect(d.questionNo, &QPushButton::clicked, [this] {
    impl_->pending.reset();
    impl_->question->hide();
  });
  QObject::connect(d.questionYes, &QPushButton::clicked, [this] {
    Impl& i = *impl_;
    i.question->hide();
    // Stop may have emptied the command. Otherwise it is copied and cleared before sending, so one
    // question sends at most one command.
    if (!i.pending) return;
    const Impl::Pending p = *i.pending;
    i.pending.reset();
    const QString what = Tr(p.on ? "地址 %1 继电器 %2 接通" : "地址 %1 继电器 %2 断开").arg(p.address).arg(p.relay);
    // An id of 0 means that no command was taken, which is also the result without a poller. The
    // callback later replaces the "发送中" text with the outcome.
    const uint64_t id =
        poller_ != nullptr
            ? poller_->SwitchRelay(p.address, p.relay, p.on,
                                   [this, what](const poller::CommandResult& r) {
                                     impl_->ShowStatus(r.confirmed ? Tr("%1：已确认").arg(what)
                                                                   : Tr("%1：未确认（%2）")
                                                                         .arg(what, Q(OutcomeWord(r.outcome))));
                                   })
            : 0;
    i.ShowStatus(id != 0 ? Tr("%1：发送中…").arg(what) : Tr("%1：未发送（未在监视）").arg(what));
    // Pumps at once, so the command need not wait for the next timer.
    Drive();
  });
  QObject::connect(close, &QPushButton::clicked, [this] { impl_->window.close(); });
  // Sampling does not outlive the window's showing.
  QObject::connect(&d.window, &QDialog::finished, [this](int) { Stop(); });
  d.backstop.setInterval(static_cast<int>(kRefreshEveryMs));
  QObject::connect(&d.backstop, &QTimer::timeout, [this] { Drive(); });
  // The lambda holds `this`, so the destructor has to take it back from the waker.
  if (d.waker != nullptr) d.waker->afterPump = [this] { Drive(); };
  // There is no poller yet, so this shows the placeholder text.
  d.budget->setText(Q(BudgetLine()));
}

// The waker is detached first, as it may live longer than this window. Stop still uses the widgets
// and runs a last Drive, which may refresh the trends, so they are cleared only after it.
LineWindow::~LineWindow() {
  if (impl_->waker != nullptr) impl_->waker->afterPump = nullptr;
  Stop();
  impl_->trends.clear();
}

void LineWindow::Show() {
  impl_->window.show();
  impl_->window.raise();
  impl_->window.activateWindow();
}
void LineWindow::Hide() { impl_->window.hide(); }
bool LineWindow::IsVisible() const { return impl_->window.isVisible(); }

// An index outside its list leaves that list as it is, so -1 can stand for no change.
void LineWindow::SetLine(int portIndex, int baudIndex, int parityIndex) {
  Impl& d = *impl_;
  if (portIndex >= 0 && portIndex < d.port->count()) d.port->setCurrentIndex(portIndex);
  if (baudIndex >= 0 && baudIndex < d.baud->count()) d.baud->setCurrentIndex(baudIndex);
  if (parityIndex >= 0 && parityIndex < d.parity->count()) d.parity->setCurrentIndex(parityIndex);
}
void LineWindow::SetAddresses(const std::string& text) { impl_->addresses->setText(Q(text)); }
// The spin box limits the value to its range, so 90000 becomes 60000. A changed value goes through
// valueChanged and so reaches a running poller too.
void LineWindow::SetPeriodMs(uint32_t periodMs) { impl_->period->setValue(static_cast<int>(periodMs)); }

// Runs every check before opening the port, so a refusal leaves the last run's poller and table as
// they were. A call while already running returns false without a box; the other failures tell the
// user why.
bool LineWindow::Start() {
  Impl& d = *impl_;
  if (running()) return false;
  std::string error;
  const std::vector<unsigned> list = commission::ParseAddressList(d.addresses->text().toStdString(), &error);
  if (list.empty()) {
    dlg::MessageBox(Tr("地址列表无效：%1").arg(Q(error)).toStdString(), dlg::MessageKind::Warning);
    return false;
  }
  // The hook may be unset, and calling an empty std::function throws, hence the test before the
  // call.
  if (monitorSampling && monitorSampling()) {
    dlg::MessageBox(S("主窗口正在采样：请先停止采样，再开始总线监视。"), dlg::MessageKind::Warning);
    return false;
  }
  // The port and line are shared with the other windows: an open port or a line that is not idle
  // means one of them is using it.
  if ((finderRunning && finderRunning()) || d.shared.port.isOpen == 1 || !d.shared.line.idle()) {
    dlg::MessageBox(S("串口正在使用中，请等查找模块结束后再开始总线监视。"), dlg::MessageKind::Warning);
    return false;
  }
  // currentIndex can be -1, which would turn into a huge index when cast; the maximum falls back
  // to the first rate.
  const uint32_t baud = BaudTable[static_cast<size_t>(std::max(0, d.baud->currentIndex()))];
  const int parity = d.parity->currentIndex();
  const OpenResult opened = d.shared.line.Open(d.port->currentIndex(), baud, parity);
  if (!opened.ok) {
    dlg::MessageBox("串口打开失败！", dlg::MessageKind::Warning, OpenFailureText(opened));
    return false;
  }
  poller::PollerOptions options;
  options.baud = baud;
  options.parityIndex = parity;
  options.periodMs = static_cast<uint32_t>(d.period->value());
  // Destroys the old poller first. Assigning alone would build the new one while the old one still
  // held the same line.
  poller_.reset();
  poller_ = std::make_unique<poller::LinePoller>(d.shared.line, d.shared.port, options);
  for (unsigned a : list) poller_->Add(a);
  // Set before the poller starts, so the first sample already finds its receiver.
  poller_->SetCallbacks({.onSample =
                             [this](const poller::SampleEvent& e) {
                               Impl& i = *impl_;
                               i.dirty = true;
                               StatusSample s;
                               s.monoMs = i.shared.engine.Now();
                               s.wallMs = e.wallMs;
                               s.outcome = e.outcome;
                               // Values are copied only when they are fresh; otherwise the sample
                               // carries the outcome without them, so a poll that failed still
                               // reaches the trend and the recorder.
                               if (e.fresh) s.status = e.values;
                               s.address = e.address;
                               // The first sample from an address creates its store, unless
                               // ShowTrend has done so already.
                               auto& data = i.trendData[e.address];
                               if (data == nullptr) data = std::make_unique<TrendData>(kTrendCapacity);
                               data->Add(s);
                               // A write that fails ends the recording but not the sampling. The
                               // reason is copied out before the reset destroys the recorder that
                               // holds it.
                               if (i.recorder != nullptr && !i.recorder->Add(s)) {
                                 const std::string why = i.recorder->error();
                                 i.recorder.reset();
                                 i.record->setText(Tr("开始记录…"));
                                 dlg::Notify(dlg::Arg(dlg::Tr("记录已停止：%1。采样继续进行。"), {why}),
                                             dlg::MessageKind::Warning);
                               }
                             },
                         .onHealth = [this](const poller::HealthEvent&) { impl_->dirty = true; }});
  // Gives model_ the new modules before the first redraw, which then sizes the table from its own
  // snapshot.
  model_ = poller_->Snapshot();
  poller_->Start();
  // These settings are fixed for the run; the period stays enabled because the poller takes a new
  // one at any time.
  for (QWidget* w : std::initializer_list<QWidget*>{d.port, d.baud, d.parity, d.addresses}) w->setEnabled(false);
  d.start->setText(Tr("停止"));
  d.ShowStatus(Tr("正在监视 %1 个模块").arg(list.size()));
  d.dirty = true;
  d.haveRedrawn = false;
  d.backstop.start();
  Drive();
  return true;
}

// Ends polling and gives the port back; does nothing when not running, so the destructor and the
// close signal may both call it. The poller is stopped before the line is dropped and the port
// closed, so it cannot start a request on a closed port. It is kept afterwards, so the last values
// and the budget stay on show.
void LineWindow::Stop() {
  Impl& d = *impl_;
  if (!running()) return;
  poller_->Stop();
  d.timer.WakeIn(-1, nullptr);
  d.backstop.stop();
  d.shared.line.Drop();
  ClosePort(d.shared.port);
  d.question->hide();
  // A question still open would belong to a line that is no longer polled.
  d.pending.reset();
  for (QWidget* w : std::initializer_list<QWidget*>{d.port, d.baud, d.parity, d.addresses}) w->setEnabled(true);
  d.start->setText(Tr("开始监视"));
  d.ShowStatus(Tr("已停止"));
  d.dirty = true;
  d.haveRedrawn = false;
  Drive();
}

// One pass: pump, tick the recorder, redraw if due, set the next wake-up. Pump runs the callbacks,
// and what they set off, such as a notice, can lead back here; the guard keeps such a call from
// pumping or redrawing inside the first.
void LineWindow::Drive() {
  Impl& d = *impl_;
  if (d.driving) return;
  d.driving = true;
  const bool live = running();
  if (live) poller_->Pump();
  // Read after the pump, so the redraw's ages count from the moment its answers were handled.
  const uint64_t now = d.shared.engine.Now();
  // A recorder that fails its tick is dropped and the button goes back to its start text; polling
  // goes on.
  if (d.recorder != nullptr && !d.recorder->Tick(now)) {
    d.recorder.reset();
    d.record->setText(Tr("开始记录…"));
  }
  // At most a few redraws a second, and none without news.
  const bool due = !d.haveRedrawn || now >= d.lastRedrawMs + kRefreshEveryMs;
  if (d.dirty && due && poller_ != nullptr) {
    // The snapshot and the table rows are renewed together, which keeps row r equal to model_[r]
    // for the handlers.
    model_ = poller_->Snapshot();
    ++redraws_;
    d.dirty = false;
    d.haveRedrawn = true;
    d.lastRedrawMs = now;
    QTableWidget& t = *d.table;
    const bool newRows = t.rowCount() != static_cast<int>(model_.size());
    if (newRows) t.setRowCount(static_cast<int>(model_.size()));
    bool newNames = false;
    for (size_t r = 0; r < model_.size(); ++r) {
      const poller::ModuleModel& m = model_[r];
      QString cells[kColumns];
      cells[kAddress] = QString::number(m.address);
      // The name if it was read, else the model number from the header, else "-".
      cells[kModel] = m.haveName ? Q(m.modelName) : (m.haveHeader ? QString::number(m.modelNumber) : QString("-"));
      cells[kHealth] = HealthText(m.health);
      for (int k = 0; k < 9; ++k) {
        cells[kChannel1 + k] = m.haveStatus ? QString::number(m.status.channels[static_cast<size_t>(k)]) : "-";
      }
      cells[kCounter] = m.haveStatus ? QString::number(m.status.counter) : "-";
      if (m.haveStatus) {
        QString relays;
        // Relays 1 and 3 on gives "1 0 1 0".
        for (int k = 1; k <= 4; ++k) relays += QString(k > 1 ? " %1" : "%1").arg(m.status.relay(k) ? 1 : 0);
        cells[kRelays] = relays;
      } else {
        cells[kRelays] = "-";
      }
      // The minimum keeps the unsigned difference from wrapping if an answer is stamped later than
      // `now`: the age is then 0.0. With now 5300 and the last answer at 3000 the cell reads "2.3
      // 秒前".
      cells[kAge] = m.lastAnswerMs ? Tr("%1 秒前").arg(static_cast<double>(now - std::min(now, *m.lastAnswerMs)) / 1000.0,
                                                      0, 'f', 1)
                                   : QString("-");
      cells[kTimeouts] = QString::number(m.timeouts);
      // A negative latency means that none has been measured.
      cells[kLatency] = m.lastLatencyMs >= 0 ? QString::number(m.lastLatencyMs) : QString("-");
      for (int c = 0; c < kColumns; ++c) {
        // Cells are made once and reused, and only a changed text is written, so an unchanged cell
        // costs no repaint.
        QTableWidgetItem* item = t.item(static_cast<int>(r), c);
        if (item == nullptr) {
          item = new QTableWidgetItem(cells[c]);
          if (c >= kChannel1 && c <= kCounter) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
          t.setItem(static_cast<int>(r), c, item);
        } else if (item->text() != cells[c]) {
          // Only the model and the health ask for a new fit here; the measured values change too
          // often for that, and their columns already have a minimum width.
          newNames = newNames || c == kModel || c == kHealth;
          item->setText(cells[c]);
        }
      }
    }
    if (newRows || newNames) FitColumns(t);
    SetIfChanged(d.budget, Q(BudgetLine()));
    SetIfChanged(d.cycle, Q(CycleLine()));
    for (auto& [address, w] : d.trends) {
      if (w->IsVisible()) w->Refresh();
    }
  }
  // The next time the poller has something to do; a pending redraw waits
  // for the backstop.
  if (running()) {
    if (const auto deadline = poller_->NextDeadline()) {
      // A deadline already past gives 0, a wake-up as soon as possible, and not a wrapped
      // difference.
      const uint64_t after = *deadline > now ? *deadline - now : 0;
      // Capped at a minute, which also fits an int: for a deadline 90 seconds away Drive wakes
      // after 60, finds 30 left and sets the timer again.
      d.timer.WakeIn(static_cast<int>(std::min<uint64_t>(after, 60000)), [this] { Drive(); });
    } else {
      d.timer.WakeIn(-1, nullptr);
    }
  }
  d.driving = false;
}

int LineWindow::RowCount() const { return impl_->table->rowCount(); }

// A cell without an item gives an empty string, so a row that does not exist returns one empty
// string per column.
std::vector<std::string> LineWindow::RowTexts(int row) const {
  std::vector<std::string> cells;
  for (int c = 0; c < impl_->table->columnCount(); ++c) {
    const QTableWidgetItem* item = impl_->table->item(row, c);
    cells.push_back(item != nullptr ? item->text().toStdString() : std::string());
  }
  return cells;
}

// The poller's budget with its period warning, if there is one, on a second line. The poller
// outlives Stop, so the placeholder shows only before the first successful Start.
std::string LineWindow::BudgetLine() const {
  if (poller_ != nullptr) {
    std::string text = poller::BudgetText(poller_->budget());
    const std::string warning = poller_->periodWarning();
    if (!warning.empty()) text += "\n" + warning;
    return text;
  }
  return S("线路时间：开始监视后显示");
}

std::string LineWindow::CycleLine() const {
  // Until one cycle is complete there are no times to show, so the line reads "-".
  if (poller_ == nullptr || poller_->cycles().cycles == 0) return S("实测周期：-");
  const poller::CycleStats c = poller_->cycles();
  return Tr("实测周期：上次 %1 ms，平均 %2 ms，最长 %3 ms（%4 轮）")
      .arg(c.lastMs)
      .arg(c.meanMs, 0, 'f', 0)
      .arg(c.maxMs)
      .arg(c.cycles)
      .toStdString();
}

std::string LineWindow::StatusLine() const { return impl_->statusText; }

// Ends any recording in progress before opening the new file, so that one is gone even if Open
// fails. On failure the unopened recorder stays, for its error text; recording() is false all the
// same because it also asks isOpen.
bool LineWindow::StartRecording(const std::string& path, bool replace) {
  Impl& d = *impl_;
  d.recorder = std::make_unique<Recorder>();
  if (!d.recorder->Open(path, replace, true)) return false;
  d.record->setText(Tr("停止记录"));
  return true;
}

void LineWindow::StopRecording() {
  impl_->recorder.reset();
  impl_->record->setText(Tr("开始记录…"));
}

bool LineWindow::recording() const { return impl_->recorder != nullptr && impl_->recorder->isOpen(); }
uint64_t LineWindow::recordedRows() const { return impl_->recorder != nullptr ? impl_->recorder->rows() : 0; }

// Creates the data store even for a module without samples, so the window refers to the same
// object that the sample callback fills later. A second call for the address shows the same window
// again.
TrendWindow* LineWindow::ShowTrend(unsigned address) {
  Impl& d = *impl_;
  auto& data = d.trendData[address];
  if (data == nullptr) data = std::make_unique<TrendData>(kTrendCapacity);
  auto& w = d.trends[address];
  if (w == nullptr) {
    w = std::make_unique<TrendWindow>(*data, nullptr);
    w->SetTitle(Tr("趋势图 - 地址 %1").arg(address).toStdString());
  }
  w->Show();
  w->Refresh();
  return w.get();
}

// Looks up without creating: null until ShowTrend has been called for this address. The window
// stays owned here.
TrendWindow* LineWindow::trend(unsigned address) const {
  const auto it = impl_->trends.find(address);
  return it != impl_->trends.end() ? it->second.get() : nullptr;
}

bool LineWindow::SaveScreenshot(const std::string& pngPath) { return impl_->window.grab().save(Q(pngPath), "PNG"); }
void* LineWindow::widget() { return &impl_->window; }
void* LineWindow::table() { return impl_->table; }

}  // namespace vx340
