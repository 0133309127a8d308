/*
 * Shows the link's traffic in a window: a filtered table of rows above a text of statistics and
 * hints, with controls to pause, clear and save. The log is attached to the engine, and its onRow
 * callback starts a one-shot timer; when that fires, Refresh lets the row model take in what is
 * new and rewrites the text if it changed. The model holds sequence numbers only and looks the
 * rows up in the log, so it must be updated or reset after the log drops rows. Refresh returns
 * early when the newest row is the one it saw last, so code that changes the view sets
 * refreshedSeq to UINT64_MAX to force the next run.
 */
#include "traffic/traffic_window.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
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
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>

#include "module/safe_file.h"
#include "module/printable.h"
#include "module/frame_text.h"
#include "module/link_text.h"

namespace vx340 {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The window's texts in the program's language (Chinese is the source).
QString Tr(const char* text) { return QCoreApplication::translate("TrafficWindow", text); }
std::string S(const char* text) { return Tr(text).toStdString(); }

// The order must match Cells, and the count of 6 is repeated in the model's columnCount and
// headerData and in the window's column widths. The source texts are kept here and translated when
// a header is asked for.
const char* kColumns[] = {"时间 (ms)", "方向", "字节", "含义", "结果", "延迟 (ms)"};

// The filter's choices in the order of its list. The answer filters take
// their words from the one table of outcome words (VerdictWord).
struct FilterChoice {
  TrafficWindow::Filter filter;
  const char* text;  // nullptr: the verdict's word
  // Matches reads this only for filters it does not decide earlier, so for All, Requests and Stray
  // the value has no effect.
  AnswerVerdict verdict;
};
// A position in this table is also the position in the combo box: the constructor adds the items
// in this order, and both the activated handler and FilterIndex rely on it.
const FilterChoice kFilters[] = {
    {TrafficWindow::Filter::All, "全部", AnswerVerdict::Answered},
    {TrafficWindow::Filter::Requests, "发送", AnswerVerdict::Answered},
    {TrafficWindow::Filter::Answered, nullptr, AnswerVerdict::Answered},
    {TrafficWindow::Filter::Timeout, nullptr, AnswerVerdict::Timeout},
    {TrafficWindow::Filter::WrongSize, nullptr, AnswerVerdict::WrongSize},
    {TrafficWindow::Filter::Exception, nullptr, AnswerVerdict::Exception},
    {TrafficWindow::Filter::BadCrc, nullptr, AnswerVerdict::BadCrc},
    {TrafficWindow::Filter::OtherAddress, nullptr, AnswerVerdict::OtherAddress},
    {TrafficWindow::Filter::EchoDiffers, nullptr, AnswerVerdict::EchoDiffers},
    {TrafficWindow::Filter::Incomplete, nullptr, AnswerVerdict::Incomplete},
    {TrafficWindow::Filter::OtherFunction, nullptr, AnswerVerdict::OtherFunction},
    {TrafficWindow::Filter::Rejected, nullptr, AnswerVerdict::Invalid},
    {TrafficWindow::Filter::PortLost, nullptr, AnswerVerdict::PortLost},
    {TrafficWindow::Filter::Stray, "无主", AnswerVerdict::Answered},
};

QString FilterText(const FilterChoice& f) {
  if (f.text != nullptr) return Tr(f.text);
  QString word = Q(VerdictWord(f.verdict));
  // An empty word has no first character to change.
  if (!word.isEmpty()) word[0] = word[0].toUpper();  // a list item of its own in English
  return word;
}

// A filter the table lacks gives 0, the entry for All.
int FilterIndex(TrafficWindow::Filter filter) {
  for (size_t i = 0; i < std::size(kFilters); ++i) {
    if (kFilters[i].filter == filter) return static_cast<int>(i);
  }
  return 0;
}

// Verdicts count on received rows only. With the Timeout filter a received row whose verdict is
// Timeout passes, while a sent row fails whatever its verdict field holds.
bool Matches(const TrafficRow& r, TrafficWindow::Filter f) {
  using F = TrafficWindow::Filter;
  const bool ended = r.direction == TrafficDirection::Received;
  switch (f) {
    case F::All: return true;
    case F::Requests: return r.direction == TrafficDirection::Sent;
    case F::Stray: return r.direction == TrafficDirection::Stray;
    case F::PortLost:
      // Event rows pass whatever their verdict, next to requests that ended because the port was
      // lost.
      return (r.direction == TrafficDirection::Event) || (ended && r.verdict == AnswerVerdict::PortLost);
    default: break;
  }
  // The verdict comes from the table because names can differ: Rejected looks for
  // AnswerVerdict::Invalid.
  return ended && r.verdict == kFilters[FilterIndex(f)].verdict;
}

// One text per column, in the order of kColumns. A negative latency means there is none and gives
// an empty cell, while 0 is shown as a number.
std::vector<std::string> Cells(const TrafficRow& r) {
  return {std::to_string(r.timeMs),
          DirectionWord(r.direction),
          r.bytes.empty() ? std::string() : RowHex(r),
          RowMeaning(r),
          RowOutcome(r),
          r.latencyMs >= 0 ? std::to_string(r.latencyMs) : std::string()};
}

// The rows the filter lets through, by their sequence numbers in the record.
class RowModel : public QAbstractTableModel {
 public:
  explicit RowModel(TrafficLog& log) : log_(log) {}

  // A valid parent is a cell, and cells of a table have no children, hence 0 here and in
  // columnCount.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : static_cast<int>(seqs_.size()); }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 6; }

  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (role != Qt::DisplayRole || o != Qt::Horizontal || section < 0 || section >= 6) return {};
    return Tr(kColumns[section]);
  }

  QVariant data(const QModelIndex& index, int role) const override {
    // An invalid index has row -1, for which Row gives nullptr, so the column is used only with an
    // existing row.
    const TrafficRow* r = Row(index.row());
    if (r == nullptr) return {};
    if (role == Qt::DisplayRole) return Q(Cells(*r)[static_cast<size_t>(index.column())]);
    if (role == Qt::ToolTipRole && index.column() == 0) return Q(WallText(*r));
    // The tooltip repeats the bytes in full, as the column may be too narrow for them.
    if (role == Qt::ToolTipRole && index.column() == 2 && !r->bytes.empty()) return Q(RowHex(*r));
    if (role == Qt::TextAlignmentRole && (index.column() == 0 || index.column() == 5)) {
      return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
  }

  // Relies on the log's sequence numbers having no gaps, so the distance from the front is the
  // position: with front 100, number 103 is rows()[3]. Returns nullptr for a row out of range and
  // for one the log has dropped while the model still lists it, as happens during a pause. The
  // pointer leads into the log, so use it before the log changes.
  const TrafficRow* Row(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= seqs_.size() || log_.rows().empty()) return nullptr;
    const uint64_t front = log_.rows().front().seq;
    const uint64_t seq = seqs_[static_cast<size_t>(row)];
    if (seq < front || seq - front >= log_.rows().size()) return nullptr;
    return &log_.rows()[static_cast<size_t>(seq - front)];
  }

  static std::string WallText(const TrafficRow& r) { return WallTimeText(r.wallMs); }

  // Takes in rows added to the record since the last call, and lets go of
  // rows that dropped off its front. Returns how many it let go of.
  size_t Update(TrafficWindow::Filter filter) {
    const auto& rows = log_.rows();
    // With no front row to compare against, the whole list goes, and lastSeq_ returns to 0.
    if (rows.empty()) {
      const size_t gone = seqs_.size();
      Reset(filter);
      return gone;
    }
    const uint64_t front = rows.front().seq;
    // The numbers ascend, so dropped rows form a prefix: with 5, 7, 9 listed and front 8, gone
    // becomes 2.
    size_t gone = 0;
    while (gone < seqs_.size() && seqs_[gone] < front) ++gone;
    if (gone > 0) {
      // Qt takes the last row inclusively, hence the minus 1, and the check for 0 above keeps the
      // range from ending at -1. The begin and end calls must enclose the change to seqs_ so that
      // the view stays in step.
      beginRemoveRows({}, 0, static_cast<int>(gone) - 1);
      seqs_.erase(seqs_.begin(), seqs_.begin() + static_cast<std::ptrdiff_t>(gone));
      endRemoveRows();
    }
    std::vector<uint64_t> added;
    // Rows may have come and been dropped between two calls. With lastSeq_ 40 and front 60 the
    // loop starts at 60; starting at 41 would make seq - front wrap around and index far outside
    // the log.
    const uint64_t from = std::max(lastSeq_ + 1, front);
    for (uint64_t seq = from; seq <= rows.back().seq; ++seq) {
      if (Matches(rows[static_cast<size_t>(seq - front)], filter)) added.push_back(seq);
    }
    // Moves on even when the filter let nothing through, so rejected rows are not tested again.
    lastSeq_ = rows.back().seq;
    if (added.empty()) return gone;
    beginInsertRows({}, static_cast<int>(seqs_.size()), static_cast<int>(seqs_.size() + added.size()) - 1);
    seqs_.insert(seqs_.end(), added.begin(), added.end());
    endInsertRows();
    return gone;
  }

  // Rebuilds the list from the whole log, as a new filter or a cleared log requires. lastSeq_ ends
  // at the newest row, so the next Update adds only later ones. A model reset also clears the
  // view's selection.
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
  // Held by reference, so the log must outlive the model.
  TrafficLog& log_;
  // Ascending, which Update needs to find dropped rows at the front.
  std::deque<uint64_t> seqs_;
  // The newest row examined, whether or not the filter let it through.
  uint64_t lastSeq_ = 0;
};

// Limits the timer to about four refreshes a second, however fast rows come in.
constexpr int kRefreshDelayMs = 250;

// Shows and hides, however they come (Show(), the title bar's close, the
// window manager), start and stop the window's taking in of rows.
class VisibilityWatch : public QObject {
 public:
  VisibilityWatch(std::function<void()> shown, std::function<void()> hidden)
      : shown_(std::move(shown)), hidden_(std::move(hidden)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) shown_();
    if (event->type() == QEvent::Hide) hidden_();
    // The base class returns false, so the window still handles the event itself.
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> shown_, hidden_;
};

}  // namespace

// The order of members matters: model is built from log and must follow it, and window comes after
// model so that the table is destroyed before the model it shows.
struct TrafficWindow::Impl {
  Impl(LinkEngine& e, size_t capacity) : engine(e), log(capacity), model(log) {}
  LinkEngine& engine;
  TrafficLog log;
  RowModel model;
  Filter filter = Filter::All;
  // Holds back the table only; the log goes on recording and the diagnostics go on changing.
  bool paused = false;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<VisibilityWatch> watch;
  // The plain pointers from here on belong to the window through Qt's parent links and are not to
  // be deleted.
  QTableView* table = nullptr;
  QPlainTextEdit* diagnostics = nullptr;
  QPushButton* pause = nullptr;
  QComboBox* filterList = nullptr;
  QLabel* saveStatus = nullptr;
  // One shot, started by the first row after a refresh: rows are taken in a
  // few times a second, never once per frame, and nothing runs while the
  // line is quiet or the window is hidden.
  QTimer refresh;
  // The text last put in the diagnostics box, kept to tell whether it has to be set again.
  std::string diagnosticsText;
  // UINT64_MAX matches no row and so forces the next refresh; an empty log counts as 0.
  uint64_t refreshedSeq = UINT64_MAX;  // the record's newest row at the last refresh
};

TrafficWindow::TrafficWindow(LinkEngine& engine, size_t capacity) : impl_(std::make_unique<Impl>(engine, capacity)) {
  Impl& d = *impl_;
  // Recording begins here, whether or not the window is ever shown.
  d.engine.Attach(&d.log);
  d.window = std::make_unique<QWidget>(nullptr, Qt::Window);
  d.window->setWindowTitle(Tr("通信记录"));
  d.window->resize(1000, 560);

  auto* top = new QHBoxLayout;
  d.pause = new QPushButton(Tr("暂停"));
  auto* clear = new QPushButton(Tr("清除"));
  d.filterList = new QComboBox;
  for (const FilterChoice& f : kFilters) d.filterList->addItem(FilterText(f));
  d.filterList->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  auto* save = new QPushButton(Tr("保存…"));
  d.saveStatus = new QLabel;
  // With the width ignored, a long file name or error text cannot force the window wider.
  d.saveStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  d.saveStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  top->addWidget(d.pause);
  top->addWidget(clear);
  top->addSpacing(12);
  top->addWidget(new QLabel(Tr("筛选:")));
  top->addWidget(d.filterList);
  top->addSpacing(12);
  top->addWidget(d.saveStatus, 1);
  top->addWidget(save);

  d.table = new QTableView;
  // The view does not take ownership of the model; the destructor unhooks it.
  d.table->setModel(&d.model);
  d.table->setSelectionBehavior(QAbstractItemView::SelectRows);
  d.table->setSelectionMode(QAbstractItemView::SingleSelection);
  // The scroll bar then counts in rows, which Refresh needs when it subtracts dropped rows from
  // its value: at 120 with 30 rows gone it goes to 90.
  d.table->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  d.table->verticalHeader()->setVisible(false);
  d.table->verticalHeader()->setDefaultSectionSize(d.table->fontMetrics().height() + 4);
  d.table->horizontalHeader()->setStretchLastSection(false);
  d.table->setWordWrap(false);
  const int widths[] = {90, 44, 300, 330, 96, 70};
  for (int c = 0; c < 6; ++c) d.table->setColumnWidth(c, widths[c]);
  // The meaning column takes the spare width, so its 330 above does not hold once the table is
  // laid out.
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
  // activated comes only from the user's choice, not from setCurrentIndex, so SetFilter does not
  // call itself through the list.
  QObject::connect(d.filterList, qOverload<int>(&QComboBox::activated), [this](int i) {
    if (i >= 0 && i < static_cast<int>(std::size(kFilters))) SetFilter(kFilters[i].filter);
  });
  QObject::connect(save, &QPushButton::clicked, [this] {
    // Window-modal and asynchronous: the line, the monitor and this
    // record go on while the name is chosen.
    auto* dialog = new QFileDialog(impl_->window.get(), Tr("保存通信记录"), Tr("通信记录.csv"),
                                   Tr("CSV (*.csv);;文本 (*.txt)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix("csv");
    // Save picks the format from the file's ending, so the default ending has to follow the type
    // chosen in the dialog.
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog, [dialog](const QString& filter) {
      dialog->setDefaultSuffix(filter.contains("*.txt") ? "txt" : "csv");
    });
    // The window as context object ends this connection when the window is destroyed.
    QObject::connect(dialog, &QFileDialog::fileSelected, impl_->window.get(), [this](const QString& path) {
      std::string error;
      const std::string name = QFileInfo(path).fileName().toStdString();
      if (Save(path.toStdString(), &error)) {
        impl_->saveStatus->setText(Tr("已保存：") + Q(name));
        impl_->saveStatus->setToolTip(path);
      } else {
        impl_->saveStatus->setText(Tr("保存失败：") + Q(error));
        impl_->saveStatus->setToolTip(Q(error));
      }
    });
    dialog->open();
  });
  d.refresh.setSingleShot(true);
  d.refresh.setInterval(kRefreshDelayMs);
  QObject::connect(&d.refresh, &QTimer::timeout, [this] { Refresh(); });
  // A running timer is left alone: restarting it for each row would put the refresh off for as
  // long as traffic keeps coming. Rows that arrive while the window is hidden start nothing and
  // are taken in by the refresh on the next Show event.
  d.log.onRow = [this](const TrafficRow&) {
    if (!impl_->refresh.isActive() && impl_->window->isVisible()) impl_->refresh.start();
  };
  d.watch = std::make_unique<VisibilityWatch>([this] { Refresh(); }, [this] { impl_->refresh.stop(); });
  d.window->installEventFilter(d.watch.get());
  // refreshedSeq is still UINT64_MAX, so this fills in the diagnostics even with an empty log.
  Refresh();
}

// Cuts each path back into this object before the members go: the engine lets go of the log, onRow
// and the event filter hold callbacks that capture this, and the table lets go of the model.
TrafficWindow::~TrafficWindow() {
  impl_->engine.Detach(&impl_->log);
  impl_->log.onRow = nullptr;
  impl_->refresh.stop();
  impl_->window->removeEventFilter(impl_->watch.get());
  impl_->table->setModel(nullptr);
}

void TrafficWindow::Show() {
  impl_->window->show();
  impl_->window->raise();
  impl_->window->activateWindow();
  // A window already on screen gets no Show event, so it is refreshed here. After a Show event
  // this call returns early unless a row came in between.
  Refresh();
}

void TrafficWindow::Hide() { impl_->window->hide(); }

bool TrafficWindow::IsVisible() const { return impl_->window->isVisible(); }

void TrafficWindow::SetPaused(bool paused) {
  impl_->paused = paused;
  impl_->pause->setText(Tr(paused ? "继续" : "暂停"));
  // Refreshes during a pause move refreshedSeq on without updating the model. If the pause began
  // at row 50 and the newest is 80, resuming without this line would return early and leave out
  // rows 51 to 80 until another row came.
  impl_->refreshedSeq = UINT64_MAX;
  if (!paused) Refresh();
}

bool TrafficWindow::paused() const { return impl_->paused; }

void TrafficWindow::Clear() {
  impl_->log.Clear();
  // Reset directly, because Refresh leaves the model alone during a pause and the table would keep
  // numbers of rows that are gone.
  impl_->model.Reset(impl_->filter);
  impl_->refreshedSeq = UINT64_MAX;
  Refresh();
}

void TrafficWindow::SetFilter(Filter filter) {
  impl_->filter = filter;
  const QSignalBlocker quiet(impl_->filterList);
  impl_->filterList->setCurrentIndex(FilterIndex(filter));
  // Works during a pause too, and then also brings in the rows recorded since it began.
  impl_->model.Reset(filter);
  impl_->table->scrollToBottom();
  // The next Refresh runs in full even without new rows. None is needed at once, as Reset has
  // filled the table and the diagnostics do not depend on the filter.
  impl_->refreshedSeq = UINT64_MAX;
}

void TrafficWindow::Refresh() {
  Impl& d = *impl_;
  // Nothing new since the last refresh: nothing to do.
  const uint64_t newest = d.log.rows().empty() ? 0 : d.log.rows().back().seq;
  // Also makes repeated calls cheap, so callers need not check whether something changed.
  if (newest == d.refreshedSeq) return;
  d.refreshedSeq = newest;
  if (!d.paused) {
    QScrollBar* bar = d.table->verticalScrollBar();
    // Must be read before Update: new rows raise the maximum, and a table that was at its end
    // would no longer seem to be there.
    const bool atEnd = bar->value() >= bar->maximum();
    const int before = bar->value();
    // A row the user picked and can see stays in sight.
    const QModelIndexList picked = d.table->selectionModel()->selectedRows();
    // Checked before the update moves anything; a picked row the user has scrolled away from must
    // not pull the view back.
    const bool pickedInSight =
        !picked.empty() && d.table->viewport()->rect().intersects(d.table->visualRect(picked.front()));
    const size_t gone = d.model.Update(d.filter);
    if (atEnd) {
      d.table->scrollToBottom();
    } else if (gone > 0) {
      // Rows that dropped off the front do not move what the user scrolled to.
      bar->setValue(std::max(0, before - static_cast<int>(gone)));
    }
    // Asked for again because Update shifts row numbers and may have removed the picked row, in
    // which case the list is empty.
    const QModelIndexList still = d.table->selectionModel()->selectedRows();
    if (pickedInSight && !still.empty()) d.table->scrollTo(still.front(), QAbstractItemView::EnsureVisible);
  }
  const std::string text = DiagnosticsText();
  // Setting the text anew would throw away the user's scroll position and selection in the box, so
  // an unchanged text is left alone.
  if (text != d.diagnosticsText) {
    d.diagnosticsText = text;
    d.diagnostics->setPlainText(Q(text));
  }
}

int TrafficWindow::RowCount() const { return impl_->model.rowCount({}); }

// Gives an empty list for a row out of range or already dropped from the log.
std::vector<std::string> TrafficWindow::RowTexts(int row) const {
  const TrafficRow* r = impl_->model.Row(row);
  return r == nullptr ? std::vector<std::string>{} : Cells(*r);
}

std::string TrafficWindow::TimeTip(int row) const {
  const TrafficRow* r = impl_->model.Row(row);
  return r == nullptr ? std::string() : RowModel::WallText(*r);
}

// Covers the whole log, whatever the filter and even during a pause.
std::string TrafficWindow::DiagnosticsText() const {
  const TrafficStats s = impl_->log.Stats();
  auto n = [](uint64_t v) { return std::to_string(v); };
  // The usual outcomes always, the rarer ones once they occur; each by the
  // word its rows carry.
  std::string t = S("请求 ") + n(s.requests);
  // These are listed even at 0, so their places in the line stay the same.
  for (AnswerVerdict v : {AnswerVerdict::Answered, AnswerVerdict::Timeout, AnswerVerdict::BadCrc,
                          AnswerVerdict::Exception, AnswerVerdict::OtherAddress}) {
    t += "   " + VerdictWord(v) + " " + n(s.Count(v));
  }
  // Port losses are in neither list, as they have their own count further down.
  for (AnswerVerdict v : {AnswerVerdict::WrongSize, AnswerVerdict::EchoDiffers, AnswerVerdict::Incomplete,
                          AnswerVerdict::OtherFunction, AnswerVerdict::Invalid}) {
    if (s.Count(v) > 0) t += "   " + VerdictWord(v) + " " + n(s.Count(v));
  }
  t += "\n";
  if (!s.exceptions.empty()) {
    t += S("异常码:");
    for (const auto& [code, count] : s.exceptions) t += "  " + ExceptionText(code) + " ×" + n(count);
    t += "\n";
  }
  // A negative median means no latency has been measured, and a dash takes the place of the four
  // figures.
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

// Writes the log's rows that pass the current filter, not the rows on display, so a save during a
// pause includes what came in since. Returns false on failure and fills `error` if the caller gave
// one.
bool TrafficWindow::Save(const std::string& path, std::string* error) const {
  // The ending alone decides the format, in upper or lower case; a name without .csv gives the
  // text form.
  const bool csv = QString::fromStdString(path).endsWith(".csv", Qt::CaseInsensitive);
  const auto& rows = impl_->log.rows();
  std::string out;
  if (csv) {
    out += TrafficCsvHeader() + "\n";
  } else if (!rows.empty()) {
    // The zone the times are in, as the first row had it.
    out += S("时间为本地时间，UTC") + WallTimeIso(rows.front().wallMs).substr(23) + "\n\n";
  }
  for (const TrafficRow& r : rows) {
    if (!Matches(r, impl_->filter)) continue;
    out += (csv ? TrafficRowCsv(r) : TrafficRowSavedText(r)) + "\n";
  }
  // Only the text form ends with the diagnostics, since lines without the CSV columns would break
  // the table. They count the whole log, also when the filter left rows out.
  if (!csv) out += "\n" + DiagnosticsText();
  // Whole or not at all, through a temporary of its own: a file planted
  // beside the target in a shared folder cannot redirect it.
  const SafeWrite w = WriteFileWhole(path, out);
  if (!w.ok) {
    if (error != nullptr) {
      *error = PrintableText(path) + (w.step == "write" ? S("：写入失败") : S("：无法写入")) + " (" + std::strerror(w.error) + ")";
    }
    return false;
  }
  return true;
}

std::string TrafficWindow::SaveStatus() const { return impl_->saveStatus->text().toStdString(); }

TrafficLog& TrafficWindow::log() { return impl_->log; }

bool TrafficWindow::SaveScreenshot(const std::string& pngPath) {
  // grab draws the widget itself, not the screen, so the window can be covered or hidden.
  return impl_->window->grab().save(QString::fromStdString(pngPath), "PNG");
}

// The window stays owned by Impl. The pointer was a QWidget* and has to be cast back to exactly
// that type.
void* TrafficWindow::widget() { return impl_->window.get(); }

}  // namespace vx340
