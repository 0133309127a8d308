/*
 * Shows a record of line traffic as a filtered table with a diagnostics pane below it, and writes
 * it to a file. The engine feeds the attached log whether or not the window is visible; a timer
 * that Show starts and Hide stops calls Refresh, which lets RowModel take in the new rows and
 * rebuilds the diagnostics. RowModel holds sequence numbers, not rows, and looks them up in the
 * log for display, so the log has to outlive it. Pausing stops the table from following, while the
 * log and diagnostics go on.
 */
#include "traffic/traffic_window.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <deque>
#include <fstream>

#include "module/frame_text.h"
#include "module/link_text.h"

namespace vx340 {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The window's texts in the program's language (Chinese is the source).
QString Tr(const char* text) { return QCoreApplication::translate("TrafficWindow", text); }
std::string S(const char* text) { return Tr(text).toStdString(); }

// Cells returns its texts in this order, and the widths, the tool tips and the column count of 6
// in RowModel depend on it too; change them together.
const char* kColumns[] = {"时间 (ms)", "方向", "字节", "含义", "结果", "延迟 (ms)"};

struct FilterChoice {
  TrafficWindow::Filter filter;
  const char* text;
};
// The combo box is filled in this order and its index looks the filter up here, so the order need
// not follow the enum.
const FilterChoice kFilters[] = {
    {TrafficWindow::Filter::All, "全部"},          {TrafficWindow::Filter::Requests, "发送"},
    {TrafficWindow::Filter::Answered, "应答"},     {TrafficWindow::Filter::Timeout, "超时"},
    {TrafficWindow::Filter::BadCrc, "CRC错误"},    {TrafficWindow::Filter::Exception, "异常"},
    {TrafficWindow::Filter::OtherAddress, "地址不符"}, {TrafficWindow::Filter::Rejected, "应答无效"},
    {TrafficWindow::Filter::PortLost, "串口断开"}, {TrafficWindow::Filter::Stray, "无主"},
};

bool Matches(const TrafficRow& r, TrafficWindow::Filter f) {
  using F = TrafficWindow::Filter;
  // An outcome is looked at on Received rows alone; a Sent or Stray row never matches an outcome
  // filter, whatever its outcome field holds.
  const bool ended = r.direction == TrafficDirection::Received;
  switch (f) {
    case F::All: return true;
    case F::Requests: return r.direction == TrafficDirection::Sent;
    case F::Stray: return r.direction == TrafficDirection::Stray;
    case F::PortLost:
      // Event rows count here without regard to their outcome, next to requests that ended because
      // the port was lost.
      return (r.direction == TrafficDirection::Event) || (ended && r.outcome == LinkOutcome::PortLost);
    case F::Answered: return ended && r.outcome == LinkOutcome::Answered;
    case F::Timeout: return ended && r.outcome == LinkOutcome::Timeout;
    case F::BadCrc: return ended && r.outcome == LinkOutcome::BadCrc;
    case F::Exception: return ended && r.outcome == LinkOutcome::Exception;
    case F::OtherAddress: return ended && r.outcome == LinkOutcome::OtherAddress;
    case F::Rejected: return ended && r.outcome == LinkOutcome::Rejected;
  }
  return true;
}

// One text per column. A negative latency means there is none and gives an empty cell, whereas 0
// is shown as "0".
std::vector<std::string> Cells(const TrafficRow& r) {
  return {std::to_string(r.timeMs),
          DirectionWord(r.direction),
          r.bytes.empty() ? std::string() : FrameHex(r.bytes.data(), r.bytes.size()),
          RowMeaning(r),
          RowOutcome(r),
          r.latencyMs >= 0 ? std::to_string(r.latencyMs) : std::string()};
}

// The rows the filter lets through, by their sequence numbers in the record.
class RowModel : public QAbstractTableModel {
 public:
  explicit RowModel(TrafficLog& log) : log_(log) {}

  // Qt asks for the children of a cell through a valid parent; a flat table has none, so both
  // counts are 0 there.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : static_cast<int>(seqs_.size()); }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 6; }

  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (role != Qt::DisplayRole || o != Qt::Horizontal || section < 0 || section >= 6) return {};
    return Tr(kColumns[section]);
  }

  QVariant data(const QModelIndex& index, int role) const override {
    const TrafficRow* r = Row(index.row());
    if (r == nullptr) return {};
    if (role == Qt::DisplayRole) return Q(Cells(*r)[static_cast<size_t>(index.column())]);
    if (role == Qt::ToolTipRole && index.column() == 0) return Q(WallText(*r));
    if (role == Qt::ToolTipRole && index.column() == 2 && !r->bytes.empty()) {
      return Q(FrameHex(r->bytes.data(), r->bytes.size()));
    }
    if (role == Qt::TextAlignmentRole && (index.column() == 0 || index.column() == 5)) {
      return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
  }

  // Finds a row by arithmetic, which needs sequence numbers without gaps in the log: with 101 at
  // the front, 105 is at offset 4. Null when the row has already dropped off the front, as can
  // happen between updates or during a pause; data() then leaves the cell blank. The pointer leads
  // into the log, so use it before the log changes.
  const TrafficRow* Row(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= seqs_.size() || log_.rows().empty()) return nullptr;
    const uint64_t front = log_.rows().front().seq;
    const uint64_t seq = seqs_[static_cast<size_t>(row)];
    if (seq < front || seq - front >= log_.rows().size()) return nullptr;
    return &log_.rows()[static_cast<size_t>(seq - front)];
  }

  static std::string WallText(const TrafficRow& r) {
    // wallMs counts milliseconds since the epoch; Qt turns it into local time here.
    return QDateTime::fromMSecsSinceEpoch(r.wallMs).toString("yyyy-MM-dd HH:mm:ss.zzz").toStdString();
  }

  // Takes in rows added to the record since the last call, and lets go of
  // rows that dropped off its front.
  void Update(TrafficWindow::Filter filter) {
    const auto& rows = log_.rows();
    if (rows.empty()) {
      Reset(filter);
      return;
    }
    const uint64_t front = rows.front().seq;
    size_t gone = 0;
    while (gone < seqs_.size() && seqs_[gone] < front) ++gone;
    if (gone > 0) {
      // Qt wants the last row included: with 3 rows gone, the range is 0 to 2.
      beginRemoveRows({}, 0, static_cast<int>(gone) - 1);
      seqs_.erase(seqs_.begin(), seqs_.begin() + static_cast<std::ptrdiff_t>(gone));
      endRemoveRows();
    }
    std::vector<uint64_t> added;
    // Rows may have come and gone since the last call. With lastSeq_ 50 and 81 now at the front,
    // the scan starts at 81; starting at 51 would make seq - front wrap below zero.
    const uint64_t from = std::max(lastSeq_ + 1, front);
    for (uint64_t seq = from; seq <= rows.back().seq; ++seq) {
      if (Matches(rows[static_cast<size_t>(seq - front)], filter)) added.push_back(seq);
    }
    // Moves on even when no new row matched, so rows the filter refused are not tested again.
    lastSeq_ = rows.back().seq;
    if (added.empty()) return;
    // Another inclusive range: 3 rows added to 10 become rows 10 to 12. An empty range is not
    // allowed, hence the return above.
    beginInsertRows({}, static_cast<int>(seqs_.size()), static_cast<int>(seqs_.size() + added.size()) - 1);
    seqs_.insert(seqs_.end(), added.begin(), added.end());
    endInsertRows();
  }

  // Rebuilds the list from the whole log, needed when the filter changes, since older rows may
  // then come or go. lastSeq_ ends at the newest row, matching or not, so the next Update
  // continues behind it.
  void Reset(TrafficWindow::Filter filter) {
    beginResetModel();
    seqs_.clear();
    lastSeq_ = 0;
    for (const TrafficRow& r : log_.rows()) {
      if (Matches(r, filter)) seqs_.push_back(r.seq);
      lastSeq_ = r.seq;
    }
    endResetModel();
  }

 private:
  TrafficLog& log_;
  std::deque<uint64_t> seqs_;
  uint64_t lastSeq_ = 0;
};

}  // namespace

// Member order matters: model refers to log and is built after it, and window is destroyed before
// both. The raw widget pointers belong to the window through Qt's parent tree.
struct TrafficWindow::Impl {
  Impl(LinkEngine& e, size_t capacity) : engine(e), log(capacity), model(log) {}
  LinkEngine& engine;
  TrafficLog log;
  RowModel model;
  Filter filter = Filter::All;
  bool paused = false;
  std::unique_ptr<QWidget> window;
  QTableView* table = nullptr;
  QPlainTextEdit* diagnostics = nullptr;
  QPushButton* pause = nullptr;
  QTimer refresh;
  std::string diagnosticsText;
  // UINT64_MAX stands for "refresh in any case". 0 would not do, because Refresh uses it for an
  // empty record and would then skip the first diagnostics text.
  uint64_t refreshedSeq = UINT64_MAX;  // the record's newest row at the last refresh
};

TrafficWindow::TrafficWindow(LinkEngine& engine, size_t capacity) : impl_(std::make_unique<Impl>(engine, capacity)) {
  Impl& d = *impl_;
  d.engine.Attach(&d.log);
  d.window = std::make_unique<QWidget>(nullptr, Qt::Window);
  d.window->setWindowTitle(Tr("通信记录"));
  d.window->resize(1000, 560);

  auto* top = new QHBoxLayout;
  d.pause = new QPushButton(Tr("暂停"));
  auto* clear = new QPushButton(Tr("清除"));
  auto* filter = new QComboBox;
  for (const FilterChoice& f : kFilters) filter->addItem(Tr(f.text));
  auto* save = new QPushButton(Tr("保存…"));
  top->addWidget(d.pause);
  top->addWidget(clear);
  top->addSpacing(12);
  top->addWidget(new QLabel(Tr("筛选:")));
  top->addWidget(filter);
  top->addStretch(1);
  top->addWidget(save);

  d.table = new QTableView;
  d.table->setModel(&d.model);
  d.table->setSelectionBehavior(QAbstractItemView::SelectRows);
  d.table->verticalHeader()->setVisible(false);
  d.table->verticalHeader()->setDefaultSectionSize(d.table->fontMetrics().height() + 4);
  d.table->horizontalHeader()->setStretchLastSection(false);
  d.table->setWordWrap(false);
  const int widths[] = {90, 44, 300, 330, 70, 70};
  for (int c = 0; c < 6; ++c) d.table->setColumnWidth(c, widths[c]);
  // The meaning column takes whatever width the others leave, so its 330 above does not hold.
  d.table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);

  d.diagnostics = new QPlainTextEdit;
  d.diagnostics->setReadOnly(true);
  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(d.table);
  split->addWidget(d.diagnostics);
  split->setStretchFactor(0, 4);
  split->setStretchFactor(1, 1);

  auto* layout = new QVBoxLayout(d.window.get());
  layout->addLayout(top);
  layout->addWidget(split);

  QObject::connect(d.pause, &QPushButton::clicked, [this] { SetPaused(!impl_->paused); });
  QObject::connect(clear, &QPushButton::clicked, [this] { Clear(); });
  // Connected after the items were added, so selecting the first one during the filling does not
  // call SetFilter. The index is -1 when nothing is selected.
  QObject::connect(filter, qOverload<int>(&QComboBox::currentIndexChanged), [this](int i) {
    if (i >= 0 && i < static_cast<int>(std::size(kFilters))) SetFilter(kFilters[i].filter);
  });
  QObject::connect(save, &QPushButton::clicked, [this] {
    const QString path = QFileDialog::getSaveFileName(impl_->window.get(), Tr("保存通信记录"),
                                                      Tr("通信记录.csv"),
                                                      Tr("CSV (*.csv);;文本 (*.txt)"));
    if (path.isEmpty()) return;
    std::string error;
    if (!Save(path.toStdString(), &error)) {
      // Stays in the pane until the diagnostics text next changes, when Refresh replaces the whole
      // contents.
      impl_->diagnostics->appendPlainText(Tr("保存失败：") + Q(error));
    }
  });
  // Rows are taken in a few times a second, never once per frame.
  d.refresh.setInterval(250);
  QObject::connect(&d.refresh, &QTimer::timeout, [this] { Refresh(); });
  // Fills the pane before the window is first shown; the timer is set up but does not run until
  // Show.
  Refresh();
}

TrafficWindow::~TrafficWindow() {
  // Detached first, so that the engine no longer holds the log when Impl frees it.
  impl_->engine.Detach(&impl_->log);
  impl_->refresh.stop();
  impl_->table->setModel(nullptr);
}

void TrafficWindow::Show() {
  // The timer rests while hidden, so the table catches up before it appears.
  Refresh();
  impl_->window->show();
  impl_->window->raise();
  impl_->window->activateWindow();
  impl_->refresh.start();
}

void TrafficWindow::Hide() {
  impl_->window->hide();
  impl_->refresh.stop();
}

bool TrafficWindow::IsVisible() const { return impl_->window->isVisible(); }

void TrafficWindow::SetPaused(bool paused) {
  impl_->paused = paused;
  impl_->pause->setText(Tr(paused ? "继续" : "暂停"));
  // While paused, Refresh still notes the newest row. If it noted 55 and nothing came after,
  // resuming would find 55 again and return early, leaving the rows of the pause out of the table.
  impl_->refreshedSeq = UINT64_MAX;
  if (!paused) Refresh();
}

bool TrafficWindow::paused() const { return impl_->paused; }

void TrafficWindow::Clear() {
  // The log goes first: Reset reads it, and would otherwise list the old rows again.
  impl_->log.Clear();
  impl_->model.Reset(impl_->filter);
  impl_->refreshedSeq = UINT64_MAX;
  Refresh();
}

void TrafficWindow::SetFilter(Filter filter) {
  impl_->filter = filter;
  impl_->model.Reset(filter);
  impl_->refreshedSeq = UINT64_MAX;
}

void TrafficWindow::Refresh() {
  Impl& d = *impl_;
  // Most timer rounds find nothing new: then nothing is done.
  const uint64_t newest = d.log.rows().empty() ? 0 : d.log.rows().back().seq;
  if (newest == d.refreshedSeq) return;
  d.refreshedSeq = newest;
  if (!d.paused) {
    QScrollBar* bar = d.table->verticalScrollBar();
    // Read before Update, since new rows raise the maximum. A user who has scrolled up keeps the
    // place; one at the end follows the new rows.
    const bool atEnd = bar->value() >= bar->maximum();
    d.model.Update(d.filter);
    if (atEnd) d.table->scrollToBottom();
  }
  const std::string text = DiagnosticsText();
  // Setting equal text again would needlessly lose the pane's selection and scroll position.
  if (text != d.diagnosticsText) {
    d.diagnosticsText = text;
    d.diagnostics->setPlainText(Q(text));
  }
}

int TrafficWindow::RowCount() const { return impl_->model.rowCount({}); }

std::vector<std::string> TrafficWindow::RowTexts(int row) const {
  const TrafficRow* r = impl_->model.Row(row);
  return r == nullptr ? std::vector<std::string>{} : Cells(*r);
}

std::string TrafficWindow::TimeTip(int row) const {
  const TrafficRow* r = impl_->model.Row(row);
  return r == nullptr ? std::string() : RowModel::WallText(*r);
}

std::string TrafficWindow::DiagnosticsText() const {
  // The figures come from the log as a whole, so neither the filter nor a pause changes them.
  const TrafficStats s = impl_->log.Stats();
  auto n = [](uint64_t v) { return std::to_string(v); };
  std::string t = S("请求 ") + n(s.requests) + S("   应答 ") + n(s.Count(LinkOutcome::Answered)) + S("   超时 ") +
                  n(s.Count(LinkOutcome::Timeout)) + S("   CRC错误 ") + n(s.Count(LinkOutcome::BadCrc)) +
                  S("   异常 ") + n(s.Count(LinkOutcome::Exception)) + S("   地址不符 ") +
                  n(s.Count(LinkOutcome::OtherAddress)) + S("   应答无效 ") + n(s.Count(LinkOutcome::Rejected)) + "\n";
  if (!s.exceptions.empty()) {
    t += S("异常码:");
    for (const auto& [code, count] : s.exceptions) t += "  " + ExceptionText(code) + " ×" + n(count);
    t += "\n";
  }
  // A negative median means no latency was measured; a dash then replaces the four figures.
  if (s.latencyMedian >= 0) {
    t += S("延迟 (ms): 最小 ") + std::to_string(s.latencyMin) + S("   中位 ") + std::to_string(s.latencyMedian) +
         "   95% " + std::to_string(s.latency95) + S("   最大 ") + std::to_string(s.latencyMax) + "\n";
  } else {
    t += S("延迟 (ms): -") + "\n";
  }
  t += S("无主字节 ") + n(s.strayBytes) + S("   串口断开 ") + n(s.portLosses) + S("   重新打开 ") + n(s.reopens) + "\n";
  const auto hints = impl_->log.Hints();
  if (!hints.empty()) {
    t += S("提示:") + "\n";
    for (const std::string& h : hints) t += "• " + h + "\n";
  }
  return t;
}

bool TrafficWindow::Save(const std::string& path, std::string* error) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    if (error != nullptr) *error = path + ": cannot be written";
    return false;
  }
  // The size test keeps size() - 4 from wrapping on short names. The match is case-sensitive:
  // "a.csv" gives CSV, "a.CSV" gives text.
  const bool csv = path.size() >= 4 && path.compare(path.size() - 4, 4, ".csv") == 0;
  if (csv) out << TrafficCsvHeader() << "\n";
  // Goes through the log rather than the model, so rows that arrived during a pause are saved
  // although the table does not show them yet.
  for (const TrafficRow& r : impl_->log.rows()) {
    if (!Matches(r, impl_->filter)) continue;
    out << (csv ? TrafficRowCsv(r) : TrafficRowText(r)) << "\n";
  }
  if (!csv) out << "\n" << DiagnosticsText();
  // Buffered bytes may fail only when they reach the disk, so the stream is flushed before its
  // state is tested.
  out.flush();
  if (!out) {
    if (error != nullptr) *error = path + ": write failed";
    return false;
  }
  return true;
}

TrafficLog& TrafficWindow::log() { return impl_->log; }

bool TrafficWindow::SaveScreenshot(const std::string& pngPath) {
  return impl_->window->grab().save(QString::fromStdString(pngPath), "PNG");
}

// Passed as void* to keep Qt types out of the header. The window stays owned by Impl; the caller
// must not delete it.
void* TrafficWindow::widget() { return impl_->window.get(); }

}  // namespace vx340
