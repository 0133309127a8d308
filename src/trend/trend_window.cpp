/*
 * Shows stored samples as a Qt chart in a window of its own, either live from a TrendData that
 * belongs to the caller or from a recording whose samples the window owns. User input and the
 * timer change fields of Impl, and Redraw() turns them into a PlotState, axis ranges and label
 * texts; PlotItem paints from that state. Two running counts, shownAdded and clearedAdded, bound
 * the samples in view, so pausing and clearing leave the store untouched. The callbacks made in
 * Build() refer to this object and its Impl, so both must stay in place while the window lives.
 */
#include "trend/trend_window.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsItem>
#include <QHBoxLayout>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRubberBand>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>

#include "dialog/dialog.h"
#include "module/safe_file.h"
#include "module/printable.h"
#include "module/encodings.h"
#include "module/link_text.h"
#include "record/recording.h"

namespace vx340 {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The window's texts in the program's language (Chinese is the source).
QString Tr(const char* text) { return QCoreApplication::translate("TrendWindow", text); }
std::string S(const char* text) { return Tr(text).toStdString(); }

const char* const kSeriesNames[kTrendSeries] = {"通道1", "通道2", "通道3", "通道4", "通道5",
                                                "通道6", "通道7", "通道8", "通道9", "计数"};
const QColor kSeriesColors[kTrendSeries] = {
    QColor(0x1f, 0x77, 0xb4), QColor(0xff, 0x7f, 0x0e), QColor(0x2c, 0xa0, 0x2c), QColor(0xd6, 0x27, 0x28),
    QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b), QColor(0xe3, 0x77, 0xc2), QColor(0xbc, 0xbd, 0x22),
    QColor(0x17, 0xbe, 0xcf), QColor(0x40, 0x40, 0x40)};

struct SpanChoice {
  TrendWindow::Span span;
  const char* text;
};
// Build() fills the span box in this order, so the box's index is an index into this array; the
// preset index 1 there has to agree with Impl's starting span, TenMinutes.
const SpanChoice kSpans[] = {{TrendWindow::Span::Minute, "1 分钟"},
                             {TrendWindow::Span::TenMinutes, "10 分钟"},
                             {TrendWindow::Span::Hour, "1 小时"},
                             {TrendWindow::Span::All, "全部"}};

std::string TimeText(int64_t ms, const char* format = "yyyy-MM-dd HH:mm:ss.zzz") {
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QString::fromLatin1(format)).toStdString();
}

// What the plot item draws, worked out by the window before each repaint.
struct PlotState {
  TrendView view;
  int64_t x0 = 0;
  int64_t x1 = 1;
  double channelMin = 0, channelMax = 1;
  double counterMin = 0, counterMax = 1;
  std::array<bool, kTrendSeries> visible{};
  std::optional<int64_t> cursor;
};

// The series, the gaps and the cursor, drawn straight into the chart's plot
// area. A QLineSeries cannot leave a gap in its line, and one series per
// unbroken piece would make a flaky hour cost hundreds of series; it also
// strokes its whole path for hit-testing on every change.
class PlotItem : public QGraphicsItem {
 public:
  // Holds a reference to the state, not a copy: the PlotState must outlive the item, and a change
  // to it is announced through Changed().
  PlotItem(QChart* chart, const PlotState& state) : QGraphicsItem(chart), chart_(chart), state_(state) {
    setZValue(5);  // above the grid, below the limit lines
    setAcceptedMouseButtons(Qt::NoButton);
  }

  QRectF boundingRect() const override { return chart_->plotArea(); }

  void Changed() {
    prepareGeometryChange();
    update();
  }

  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    const QRectF area = chart_->plotArea();
    if (area.width() <= 0 || area.height() <= 0 || state_.x1 <= state_.x0) return;
    painter->save();
    painter->setClipRect(area);
    // Pixels per millisecond: 600000 ms across 1000 pixels give 1/600, so a sample 3000 ms after
    // x0 lands 5 pixels from the left edge.
    const double xScale = area.width() / static_cast<double>(state_.x1 - state_.x0);
    auto px = [&](int64_t x) { return area.left() + static_cast<double>(x - state_.x0) * xScale; };

    // Where the module gave no values: a band over the whole height, at
    // least a pixel wide however short. The bands go into one row of
    // pixels stretched over the plot: hundreds of fills would cost more than
    // all the lines.
    if (!state_.view.gaps.empty()) {
      const int width = static_cast<int>(std::ceil(area.width()));
      gapRow_ = QImage(width, 1, QImage::Format_ARGB32_Premultiplied);
      gapRow_.fill(Qt::transparent);
      auto* row = reinterpret_cast<QRgb*>(gapRow_.scanLine(0));
      const QRgb band = qPremultiply(qRgba(235, 70, 70, 55));
      for (const auto& [from, to] : state_.view.gaps) {
        // floor and ceil take in each pixel the gap touches: for 5.2 to 5.6 pixels, a is 5 and b
        // is 6. The a + 1 keeps one pixel for a gap of no length, and the limits 0 and width keep
        // the writes inside the row. Overlapping gaps set the same pixel again rather than
        // blending, so the band stays one shade.
        const int a = std::max(0, static_cast<int>(std::floor(px(from) - area.left())));
        const int b = std::min(width, std::max(a + 1, static_cast<int>(std::ceil(px(to) - area.left()))));
        for (int x = a; x < b; ++x) row[x] = band;
      }
      painter->drawImage(QRectF(area.left(), area.top(), width, area.height()), gapRow_);
    }

    // Decimated lines zigzag between each column's lowest and highest value:
    // a wide or smoothed pen turns them into one huge polygon to fill, which
    // takes seconds; a one-pixel cosmetic pen draws them as plain lines.
    const bool plain = state_.view.decimated;
    painter->setRenderHint(QPainter::Antialiasing, !plain);
    // A one-pixel cosmetic pen has a fast smoothed path too; wider ones are
    // kept for sparse lines, where they cost little and read better.
    const bool dense = static_cast<double>(state_.view.samples) > area.width() / 2;
    for (int s = 0; s < kTrendSeries; ++s) {
      if (!state_.visible[static_cast<size_t>(s)]) continue;
      const bool counter = s == kCounterSeries;
      const double lo = counter ? state_.counterMin : state_.channelMin;
      const double hi = counter ? state_.counterMax : state_.channelMax;
      if (hi <= lo) continue;
      const double yScale = area.height() / (hi - lo);
      QPen pen(kSeriesColors[s], plain || dense ? 1.0 : 1.5);
      pen.setCosmetic(true);
      painter->setPen(pen);
      const auto& points = state_.view.points[static_cast<size_t>(s)];
      const auto& starts = state_.view.runStarts[static_cast<size_t>(s)];
      for (size_t k = 0; k < starts.size(); ++k) {
        const size_t from = starts[k];
        const size_t to = k + 1 < starts.size() ? starts[k + 1] : points.size();
        polygon_.resize(static_cast<qsizetype>(to - from));
        for (size_t i = from; i < to; ++i) {
          // Screen y grows downwards, so values are measured up from the bottom: with lo 0, hi
          // 20000 and a height of 400, a value of 5000 is drawn 100 pixels above it.
          polygon_[static_cast<qsizetype>(i - from)] =
              QPointF(px(points[i].x), area.bottom() - (points[i].y - lo) * yScale);
        }
        if (polygon_.size() == 1) {
          // A lone value between gaps still shows.
          painter->drawEllipse(polygon_[0], 1.5, 1.5);
        } else {
          painter->drawPolyline(polygon_);
        }
      }
    }

    if (state_.cursor) {
      const double x = px(*state_.cursor);
      painter->setRenderHint(QPainter::Antialiasing, false);
      painter->setPen(QPen(QColor(60, 60, 60), 1, Qt::DashLine));
      painter->drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    }
    painter->restore();
  }

 private:
  QChart* chart_;
  const PlotState& state_;
  QPolygonF polygon_;
  QImage gapRow_;
};

// The chart view with the plot's mouse: wheel zooms the time around the
// pointer, dragging pans, Shift+drag zooms into a box, a click places the
// cursor and a double click goes back to the chosen span.
class ChartView : public QChartView {
 public:
  explicit ChartView(QChart* chart) : QChartView(chart), band_(QRubberBand::Rectangle, this) {
    setMouseTracking(false);
  }

  std::function<void(double factor, QPointF at)> onWheel;
  std::function<void(QPointF delta)> onDrag;
  std::function<void(QRectF box)> onBox;
  std::function<void(QPointF at)> onClick;
  std::function<void()> onDoubleClick;

  QPointF ToChart(QPoint p) const { return chart()->mapFromScene(mapToScene(p)); }

 protected:
  void wheelEvent(QWheelEvent* e) override {
    // A common wheel notch is 120 units. One notch up gives a factor of 0.8 and so a narrower
    // range, one down gives 1.25, and two up give 0.64.
    const double notches = e->angleDelta().y() / 120.0;
    if (notches != 0 && onWheel) onWheel(std::pow(1.25, -notches), ToChart(e->position().toPoint()));
    e->accept();
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    press_ = e->pos();
    last_ = e->pos();
    moved_ = false;
    boxing_ = (e->modifiers() & Qt::ShiftModifier) != 0;
    if (boxing_) {
      band_.setGeometry(QRect(press_, QSize()));
      band_.show();
    }
    e->accept();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!(e->buttons() & Qt::LeftButton)) return;
    // Up to 3 pixels of movement still count as a click, so a shaky hand places the cursor instead
    // of panning. Once set, moved_ stays set until the next press, even if the pointer comes back
    // to where it began.
    if ((e->pos() - press_).manhattanLength() > 3) moved_ = true;
    if (boxing_) {
      band_.setGeometry(QRect(press_, e->pos()).normalized());
    } else if (moved_ && onDrag) {
      onDrag(ToChart(e->pos()) - ToChart(last_));
    }
    last_ = e->pos();
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    if (boxing_) {
      band_.hide();
      boxing_ = false;
      if (moved_ && onBox) onBox(QRectF(ToChart(press_), ToChart(e->pos())).normalized());
    } else if (!moved_ && onClick) {
      onClick(ToChart(e->pos()));
    }
    e->accept();
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && onDoubleClick) onDoubleClick();
    e->accept();
  }

 private:
  QRubberBand band_;
  QPoint press_, last_;
  bool moved_ = false;
  bool boxing_ = false;
};

struct AxisRange {
  double lo = 0, hi = 1;
  int ticks = 0;  // 0: as it is
};

// Widens a range to whole steps of 1, 2, 2.5 or 5 × 10^n, at most eight of
// them, with a tick on every step.
AxisRange NiceRange(double lo, double hi) {
  // An empty range, or one with a NaN, is returned as it is: the logarithm below needs a positive
  // width.
  if (!(hi > lo)) return {lo, hi, 0};
  // Starts at the power of ten at or below an eighth of the width and takes the first step that
  // covers the range in at most eight. For 130 to 970 the decade is 100: a step of 100 needs nine
  // steps from 100 to 1000, a step of 200 needs five from 0 to 1000, so the result is 0 to 1000
  // with six ticks. The loop ends because the steps get fewer as the decade grows.
  for (double decade = std::pow(10.0, std::floor(std::log10((hi - lo) / 8)));; decade *= 10) {
    for (double m : {1.0, 2.0, 2.5, 5.0}) {
      const double step = m * decade;
      const double from = std::floor(lo / step) * step, to = std::ceil(hi / step) * step;
      const int steps = static_cast<int>(std::lround((to - from) / step));
      if (steps <= 8) return {from, to, steps + 1};
    }
  }
}

// Sets an axis once, and only when it changes: every change lays the chart
// out again.
void SetAxis(QValueAxis& axis, const AxisRange& r) {
  if (axis.min() != r.lo || axis.max() != r.hi) axis.setRange(r.lo, r.hi);
  if (r.ticks > 0 && axis.tickCount() != r.ticks) axis.setTickCount(r.ticks);
}

// The window, telling when it is shown, hidden (closed, minimised) and
// resized.
class Window : public QWidget {
 public:
  // Qt hides a closed widget and deletes it only if WA_DeleteOnClose is set, which is not done
  // here; the settings and samples are still there at the next Show().
  Window() : QWidget(nullptr, Qt::Window) {}
  std::function<void()> onShow;
  std::function<void()> onHide;
  std::function<void()> onResize;

 protected:
  void showEvent(QShowEvent*) override {
    if (onShow) onShow();
  }
  void hideEvent(QHideEvent*) override {
    if (onHide) onHide();
  }
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    if (onResize) onResize();
  }
};

QIcon Swatch(const QColor& color) {
  QPixmap p(12, 12);
  p.fill(color);
  return QIcon(p);
}

}  // namespace

// Everything behind the window. The raw widget and chart pointers do not own what they point at:
// Qt's parents do, and it goes when `window` goes. `data` points at `owned` for a recording and at
// the caller's store otherwise, so a live window must not outlive the store it was given, nor the
// rule table.
struct TrendWindow::Impl {
  const TrendData* data = nullptr;
  std::unique_ptr<TrendData> owned;  // a recording's samples
  const MonitorRuleTable* rules = nullptr;
  std::string name;  // a recording's file name; empty: live
  std::string skippedNote;  // a recording's damaged rows, after the counts

  std::unique_ptr<Window> window;
  QChart* chart = nullptr;
  ChartView* view = nullptr;
  QDateTimeAxis* axisX = nullptr;
  QValueAxis* axisChannels = nullptr;
  QValueAxis* axisCounter = nullptr;
  QLineSeries* upperLine = nullptr;
  QLineSeries* lowerLine = nullptr;
  QAbstractAxis* limitAxis = nullptr;  // the axis the limit lines hang on
  PlotItem* plot = nullptr;
  QPushButton* pause = nullptr;
  QPushButton* clear = nullptr;
  QCheckBox* follow = nullptr;
  QComboBox* spanBox = nullptr;
  QComboBox* limitBox = nullptr;
  std::array<QCheckBox*, kTrendSeries> seriesBoxes{};
  QLabel* cursorLabel = nullptr;
  QLabel* limitLabel = nullptr;
  QLabel* countLabel = nullptr;
  QTimer refresh;

  PlotState state;
  Span span = Span::TenMinutes;
  bool following = true;
  bool paused = false;
  int limitRelay = 0;
  Limits limits;
  std::string limitText;
  std::array<uint32_t, 3> drawnRule{};  // the rule triple the limits were drawn from
  // Set by a box with some height and taken back by SetSpan(); while true, Redraw() uses yChannels
  // and yCounter instead of fitting the axes.
  bool yManual = false;
  std::pair<double, double> yChannels{0, 1}, yCounter{0, 1};
  uint64_t shownAdded = 0;    // samples taken in, as data->added() counts
  uint64_t clearedAdded = 0;  // data->added() at "清除"
  uint64_t countedAdded = 0;  // samples since "清除" counted into withoutSince
  size_t withoutSince = 0;
  int drawnColumns = 0;
  int redraws = 0;
  int areaRedraws = 0;  // redraws in a row for a changed plot area alone
  bool areaRedraw = false;
  std::array<double, 4> limitLine{};  // the limit lines' ends as last set
  uint64_t drawnAdded = UINT64_MAX;
  std::optional<int64_t> drawnNewest;  // the newest sample drawn
  bool redrawing = false;
  bool redrawQueued = false;
  std::vector<std::unique_ptr<TrendWindow>> opened;

  // Samples the plot may use: all but those that came while paused, up to
  // this index.
  size_t ShownCount() const { return Index(shownAdded); }
  // The first one: none from before "清除".
  size_t FirstShown() const { return Index(clearedAdded); }
  // Turns a running count into an index in the store, whose oldest samples may have been dropped.
  // With 1500 added and 1000 kept, 500 are gone: a count of 700 is index 200, and a count of 400
  // is index 0, as that sample has left. The counts do not move when samples drop out, so the
  // pause and clear marks need no upkeep.
  size_t Index(uint64_t addedCount) const {
    const uint64_t dropped = data->added() - data->size();
    return addedCount <= dropped ? 0 : static_cast<size_t>(std::min<uint64_t>(addedCount - dropped, data->size()));
  }
  // Counts what the store holds since the last clear, samples that came while paused included.
  // With nothing hidden by a clear, the store's own total serves. Otherwise failed samples are
  // added to withoutSince, each once: countedAdded marks how far the count has got, so a call
  // looks at the newcomers alone. The running count stays right because, while FirstShown() is
  // above zero, no sample taken since the clear has been dropped.
  std::string CountText() {
    size_t without = data->withoutValues();
    if (FirstShown() > 0) {
      for (size_t i = std::max(FirstShown(), Index(countedAdded)); i < data->size(); ++i) {
        withoutSince += !(*data)[i].valid();
      }
      countedAdded = data->added();
      without = withoutSince;
    }
    return S("样本 ") + std::to_string(data->size() - FirstShown()) + S("，无应答 ") + std::to_string(without) +
           skippedNote;
  }
  int Columns() const {
    const int w = static_cast<int>(chart->plotArea().width());
    return w >= 10 ? w : 1000;  // not laid out yet
  }
  double MsPerPixel() const {
    const double w = chart->plotArea().width();
    return static_cast<double>(state.x1 - state.x0) / (w > 0 ? w : 1000.0);
  }
  int64_t TimeAt(double chartX) const {
    const QRectF area = chart->plotArea();
    const double w = area.width() > 0 ? area.width() : 1;
    // The inverse of px() in PlotItem. A position outside the plot gives a time outside the range,
    // so a box dragged past the edge reaches further than the view.
    return state.x0 +
           static_cast<int64_t>(std::llround((chartX - area.left()) / w * static_cast<double>(state.x1 - state.x0)));
  }
};

int64_t TrendWindow::SpanMs(Span span) {
  switch (span) {
    case Span::Minute: return 60'000;
    case Span::TenMinutes: return 600'000;
    case Span::Hour: return 3'600'000;
    case Span::All: return 0;
  }
  return 0;
}

TrendWindow::TrendWindow(const TrendData& data, const MonitorRuleTable* rules)
    : TrendWindow(nullptr, &data, rules, std::string()) {}

// Built in two steps: the delegated constructor makes an empty store and the widgets, and the
// samples go in afterwards. The first Redraw() in Build() therefore finds nothing, and shownAdded
// and the span have to be set here once the samples are in. The capacity is the sample count, so
// none is dropped, and at least one for an empty recording.
TrendWindow::TrendWindow(const RecordingRead& recording, const std::string& name)
    : TrendWindow(std::make_unique<TrendData>(std::max<size_t>(recording.samples.size(), 1)), nullptr, nullptr, name) {
  for (const StatusSample& s : recording.samples) impl_->owned->Add(s);
  if (recording.skippedRows > 0) {
    // Damaged rows were left out: how many here, which ones in the tip.
    impl_->skippedNote = S("，跳过损坏的行 ") + std::to_string(recording.skippedRows);
    impl_->countLabel->setToolTip(Tr("跳过的行：") + Q(SkippedRowsText(recording)));
    impl_->countLabel->setText(Q(impl_->CountText()));
  }
  // Must come before SetSpan(), which redraws: with the count still at zero the plot would stay
  // empty.
  impl_->shownAdded = impl_->data->added();
  SetSpan(Span::All);
}

TrendWindow::TrendWindow(std::unique_ptr<TrendData> owned, const TrendData* data, const MonitorRuleTable* rules,
                         const std::string& name)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.owned = std::move(owned);
  d.data = d.owned != nullptr ? d.owned.get() : data;
  d.rules = rules;
  d.name = name;
  d.shownAdded = d.data->added();
  Build();
  if (!name.empty()) {
    d.window->setWindowTitle(Q(S("趋势图 - ") + name));
    d.limitBox->setEnabled(false);
    d.limitBox->setToolTip(Tr("记录中没有继电器规则"));
    d.clear->setEnabled(false);  // the file is what it is
  }
}

TrendWindow::~TrendWindow() {
  // The handlers refer to this object and its Impl, so they are cut off before either begins to
  // come apart. The timer is stopped for the same reason, and then the recording windows opened
  // from here go.
  impl_->window->onShow = nullptr;
  impl_->window->onHide = nullptr;
  impl_->window->onResize = nullptr;
  impl_->refresh.stop();
  impl_->opened.clear();
}

// Returns null on failure. A choice the user cancelled also gives null but clears `error`, which
// is how OpenRecordingWindow() knows to stay quiet. A file without addresses is shown whole, and
// `module` is not looked at. Otherwise 0 means no module was asked for: a single address is taken
// as it stands, several go to `chooseModule`, and the result has to be among the recording's
// addresses.
std::unique_ptr<TrendWindow> TrendWindow::OpenRecording(const std::string& path, std::string* error, unsigned module,
                                                        const ModuleChooser& chooseModule) {
  RecordingRead recording;
  if (!ReadRecordingFile(path, recording, error)) return nullptr;
  const std::string name = QFileInfo(Q(path)).fileName().toStdString();
  if (!recording.hasAddress) return std::make_unique<TrendWindow>(recording, name);
  const std::vector<unsigned> addresses = recording.addresses();
  QStringList listed;
  for (unsigned a : addresses) listed << QString::number(a);
  const QString held = addresses.empty() ? Tr("无") : listed.join(", ");
  if (module == 0 && addresses.size() == 1) module = addresses.front();
  if (module == 0 && addresses.size() > 1) {
    if (!chooseModule) {
      if (error != nullptr) *error = Tr("记录中有多个模块（地址 %1），请选择一个").arg(held).toStdString();
      return nullptr;
    }
    module = chooseModule(addresses);
    if (module == 0) {
      if (error != nullptr) error->clear();
      return nullptr;
    }
  }
  if (std::find(addresses.begin(), addresses.end(), module) == addresses.end()) {
    if (error != nullptr) {
      *error = Tr("记录中没有地址 %1 的模块（有：%2）").arg(QString::number(module), held).toStdString();
    }
    return nullptr;
  }
  // Both parts go in through one arg() call: chained calls would also replace a %2 that is part of
  // the file name.
  return std::make_unique<TrendWindow>(recording.OnlyModule(module),
                                       Tr("%1，地址 %2").arg(Q(name), QString::number(module)).toStdString());
}

unsigned TrendWindow::AskModule(const std::vector<unsigned>& addresses) {
  QStringList items;
  for (unsigned a : addresses) items << Tr("地址 %1").arg(a);
  bool ok = false;
  const QString picked = QInputDialog::getItem(QApplication::activeWindow(), Tr("选择模块"),
                                               Tr("记录中有多个模块，显示哪一个？"), items, 0, false, &ok);
  if (!ok) return 0;
  const qsizetype at = items.indexOf(picked);
  return at >= 0 ? addresses[static_cast<size_t>(at)] : 0;
}

// Builds the widgets, connects them and makes a first Redraw(). The controls get their starting
// state before their signals are connected; the other way round, a handler would reach Redraw()
// while labels it writes to do not exist yet.
void TrendWindow::Build() {
  Impl& d = *impl_;
  TrendWindow& w = *this;
  // A member, looked up at each click, so a later replacement takes effect; an empty function or
  // an empty path means nothing was chosen.
  chooseFile = [this](FileUse use) {
    QWidget* parent = impl_->window.get();
    switch (use) {
      case FileUse::OpenRecording:
        return QFileDialog::getOpenFileName(parent, Tr("打开记录"), QString(), Tr("记录 (*.csv);;所有文件 (*)"))
            .toStdString();
      case FileUse::SaveData:
        return QFileDialog::getSaveFileName(parent, Tr("保存数据"), Tr("趋势数据.csv"), QString::fromUtf8("CSV (*.csv)"))
            .toStdString();
      case FileUse::SavePicture:
        return QFileDialog::getSaveFileName(parent, Tr("保存图片"), Tr("趋势图.png"), QString::fromUtf8("PNG (*.png)"))
            .toStdString();
    }
    return std::string();
  };
  const auto choose = [this](FileUse use) { return chooseFile ? chooseFile(use) : std::string(); };
  const auto openRecording = [this, choose] {
    const std::string path = choose(FileUse::OpenRecording);
    if (!path.empty()) OpenRecordingWindow(path);
  };
  const auto saveData = [this, choose] {
    const std::string path = choose(FileUse::SaveData);
    std::string error;
    if (!path.empty() && !SaveData(path, &error)) {
      dlg::MessageBox(S("保存数据失败：") + error, dlg::MessageKind::Warning);
    }
  };
  const auto savePng = [this, choose] {
    const std::string path = choose(FileUse::SavePicture);
    if (!path.empty() && !SavePng(path)) {
      dlg::MessageBox(S("保存图片失败：无法写入 ") + path, dlg::MessageKind::Warning);
    }
  };
  d.window = std::make_unique<Window>();
  d.window->setWindowTitle(Tr("趋势图"));
  d.window->resize(1100, 660);

  d.chart = new QChart;
  d.chart->legend()->hide();
  d.chart->setMargins(QMargins(6, 6, 6, 6));
  d.axisX = new QDateTimeAxis;
  d.axisX->setTickCount(7);
  d.axisChannels = new QValueAxis;
  d.axisChannels->setTitleText(Tr("电流 (µA)"));
  d.axisChannels->setLabelFormat("%d");
  d.axisCounter = new QValueAxis;
  d.axisCounter->setTitleText(Tr("计数"));
  d.axisCounter->setLabelFormat("%d");
  d.axisCounter->setGridLineVisible(false);
  d.chart->addAxis(d.axisX, Qt::AlignBottom);
  d.chart->addAxis(d.axisChannels, Qt::AlignLeft);
  d.chart->addAxis(d.axisCounter, Qt::AlignRight);
  d.upperLine = new QLineSeries;
  d.lowerLine = new QLineSeries;
  d.upperLine->setName(Tr("上限"));
  d.lowerLine->setName(Tr("下限"));
  d.upperLine->setPen(QPen(QColor(0xc0, 0x00, 0x00), 2, Qt::DashLine));
  d.lowerLine->setPen(QPen(QColor(0x00, 0x50, 0xc0), 2, Qt::DashLine));
  for (QLineSeries* line : {d.upperLine, d.lowerLine}) {
    d.chart->addSeries(line);
    line->attachAxis(d.axisX);
    line->attachAxis(d.axisChannels);
    line->setVisible(false);
  }
  d.limitAxis = d.axisChannels;
  d.plot = new PlotItem(d.chart, d.state);
  d.view = new ChartView(d.chart);
  d.view->setRenderHint(QPainter::Antialiasing, true);
  d.view->setMinimumSize(480, 280);

  auto* top = new QHBoxLayout;
  d.pause = new QPushButton(Tr("暂停"));
  d.clear = new QPushButton(Tr("清除"));
  d.follow = new QCheckBox(Tr("跟随最新"));
  d.follow->setChecked(true);
  d.spanBox = new QComboBox;
  for (const SpanChoice& s : kSpans) d.spanBox->addItem(Tr(s.text));
  d.spanBox->setCurrentIndex(1);
  d.limitBox = new QComboBox;
  d.limitBox->addItem(Tr("无"));
  for (int k = 1; k <= 4; ++k) d.limitBox->addItem(Q(S("继电器") + std::to_string(k)));
  auto* open = new QPushButton(Tr("打开记录…"));
  auto* saveDataButton = new QPushButton(Tr("保存数据…"));
  auto* savePngButton = new QPushButton(Tr("保存图片…"));
  top->addWidget(d.pause);
  top->addWidget(d.clear);
  top->addWidget(d.follow);
  top->addSpacing(12);
  top->addWidget(new QLabel(Tr("时间范围:")));
  top->addWidget(d.spanBox);
  top->addSpacing(12);
  top->addWidget(new QLabel(Tr("限值:")));
  top->addWidget(d.limitBox);
  top->addStretch(1);
  top->addWidget(open);
  top->addWidget(saveDataButton);
  top->addWidget(savePngButton);

  auto* seriesRow = new QHBoxLayout;
  for (int s = 0; s < kTrendSeries; ++s) {
    auto* box = new QCheckBox(Tr(kSeriesNames[s]));
    box->setIcon(Swatch(kSeriesColors[s]));
    box->setChecked(true);
    d.seriesBoxes[static_cast<size_t>(s)] = box;
    d.state.visible[static_cast<size_t>(s)] = true;
    seriesRow->addWidget(box);
    QObject::connect(box, &QCheckBox::toggled, [&w, s](bool on) { w.SetSeriesVisible(s, on); });
  }
  seriesRow->addStretch(1);

  d.cursorLabel = new QLabel(Tr("单击图中放置光标，读出该时刻的数值"));
  d.cursorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long read-out is cut at the window's edge: it must not widen the
  // window, and with it the plot.
  d.cursorLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  d.limitLabel = new QLabel;
  d.countLabel = new QLabel;
  auto* hint = new QLabel(Tr("滚轮：缩放时间　拖动：平移　Shift+拖动：框选放大　双击：恢复"));
  hint->setStyleSheet("color: gray");
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(d.limitLabel);
  bottom->addStretch(1);
  bottom->addWidget(d.countLabel);
  bottom->addSpacing(12);
  bottom->addWidget(hint);

  auto* layout = new QVBoxLayout(d.window.get());
  layout->addLayout(top);
  layout->addLayout(seriesRow);
  layout->addWidget(d.view, 1);
  layout->addWidget(d.cursorLabel);
  layout->addLayout(bottom);

  QObject::connect(d.pause, &QPushButton::clicked, [&w, &d] { w.SetPaused(!d.paused); });
  QObject::connect(d.clear, &QPushButton::clicked, [&w] { w.Clear(); });
  QObject::connect(d.follow, &QCheckBox::toggled, [&w](bool on) { w.SetFollow(on); });
  // activated comes from the user's choice alone; setCurrentIndex() in SetSpan() does not raise
  // it, so the two do not call each other in a circle.
  QObject::connect(d.spanBox, qOverload<int>(&QComboBox::activated), [&w](int i) {
    if (i >= 0 && i < static_cast<int>(std::size(kSpans))) w.SetSpan(kSpans[i].span);
  });
  QObject::connect(d.limitBox, qOverload<int>(&QComboBox::activated), [&w](int i) { w.SetLimitRelay(i); });
  QObject::connect(open, &QPushButton::clicked, openRecording);
  QObject::connect(saveDataButton, &QPushButton::clicked, saveData);
  QObject::connect(savePngButton, &QPushButton::clicked, savePng);

  d.view->onWheel = [&w, &d](double factor, QPointF at) { w.ZoomTime(factor, d.TimeAt(at.x())); };
  d.view->onDrag = [&w, &d](QPointF delta) {
    // After a box has set the value axes, dragging moves them too. Dragging down raises both
    // ranges, so the curves follow the pointer: 40 pixels of a 400-pixel plot add a tenth of each
    // range. This goes before Pan(), which redraws with the new ranges.
    if (d.yManual) {
      const QRectF area = d.chart->plotArea();
      auto shift = [&](std::pair<double, double>& r) {
        const double dy = delta.y() / std::max(1.0, area.height()) * (r.second - r.first);
        r.first += dy;
        r.second += dy;
      };
      shift(d.yChannels);
      shift(d.yCounter);
    }
    // The minus sign makes the picture follow the hand: at 600 ms per pixel, a drag of 10 pixels
    // to the right moves the view 6000 ms back.
    w.Pan(-static_cast<int64_t>(std::llround(delta.x() * d.MsPerPixel())));
  };
  d.view->onBox = [&w, &d](QRectF box) {
    const QRectF area = d.chart->plotArea();
    if (box.width() < 2 || area.height() <= 0) return;
    auto valueAt = [&](double y, std::pair<double, double> r) {
      return r.first + (area.bottom() - y) / area.height() * (r.second - r.first);
    };
    const auto channels = std::make_pair(d.state.channelMin, d.state.channelMax);
    const auto counter = std::make_pair(d.state.counterMin, d.state.counterMax);
    // A box flatter than 2 pixels zooms the time alone and leaves the value axes in their current
    // mode. Otherwise both get fixed ranges, set before SetView() because that redraws from them.
    if (box.height() >= 2) {
      d.yManual = true;
      d.yChannels = {valueAt(box.bottom(), channels), valueAt(box.top(), channels)};
      d.yCounter = {valueAt(box.bottom(), counter), valueAt(box.top(), counter)};
    }
    w.SetView(d.TimeAt(box.left()), d.TimeAt(box.right()));
  };
  d.view->onClick = [&w, &d](QPointF at) {
    if (d.chart->plotArea().contains(at)) w.SetCursor(d.TimeAt(at.x()));
  };
  d.view->onDoubleClick = [&w, &d] { w.SetSpan(d.span); };

  // The plot area changes with the window's size and the axis labels' width.
  // Only a new number of columns needs the plot worked out again; a redraw
  // whose own axes move the area gets at most two more, so the window never
  // keeps itself busy.
  QObject::connect(d.chart, &QChart::plotAreaChanged, [&w, &d](const QRectF&) {
    d.plot->Changed();
    if (d.redrawQueued || d.Columns() == d.drawnColumns || d.areaRedraws >= 2) return;
    d.redrawQueued = true;
    // Put off to the event loop, because this signal can come from the middle of Redraw(), where
    // the `redrawing` guard would swallow the call. redrawQueued keeps one request waiting at a
    // time, and the columns are compared again in case another redraw has caught up meanwhile.
    QTimer::singleShot(0, d.window.get(), [&w, &d] {
      d.redrawQueued = false;
      if (d.Columns() == d.drawnColumns) return;
      ++d.areaRedraws;
      d.areaRedraw = true;
      w.Redraw();
      d.areaRedraw = false;
    });
  });
  // A hidden window takes nothing in; shown again it catches up.
  d.window->onShow = [&w, &d] {
    if (!d.paused) d.shownAdded = d.data->added();
    w.Redraw();
    if (d.name.empty()) d.refresh.start();
  };
  d.window->onHide = [&d] { d.refresh.stop(); };
  // A new size is a cause of its own: the plot follows it however often.
  d.window->onResize = [&d] { d.areaRedraws = 0; };
  // New samples are taken in twice a second, never once per sample.
  d.refresh.setInterval(500);
  QObject::connect(&d.refresh, &QTimer::timeout, [&w] { w.Refresh(); });
  w.Redraw();
}

void TrendWindow::Show() {
  impl_->window->show();  // catches up when it was hidden
  impl_->window->raise();
  impl_->window->activateWindow();
}

void TrendWindow::Hide() { impl_->window->hide(); }

bool TrendWindow::IsVisible() const { return impl_->window->isVisible(); }
std::string TrendWindow::Title() const { return impl_->window->windowTitle().toStdString(); }
void TrendWindow::SetTitle(const std::string& title) { impl_->window->setWindowTitle(Q(title)); }

// The timer's step: takes in new samples and redraws only when the picture would change. The count
// label is brought up to date even if the plot is not.
void TrendWindow::Refresh() {
  Impl& d = *impl_;
  if (!d.window->isVisible()) return;
  if (!d.paused) d.shownAdded = d.data->added();
  d.countLabel->setText(Q(d.CountText()));
  bool changed = d.shownAdded != d.drawnAdded;
  // Following a long span, new samples move the plot by less than a pixel
  // most of the time (a day on a screen moves once a minute): the redraw
  // waits until they would move it by one.
  if (changed && d.following && d.drawnNewest) {
    const size_t shown = d.ShownCount();
    const int64_t newest = shown > d.FirstShown() ? (*d.data)[shown - 1].xMs : *d.drawnNewest;
    // An hour over 1000 columns is 3600 ms per column: with samples 600 ms apart, five new ones
    // change nothing and the sixth redraws. The distance is taken from the newest sample drawn, so
    // small steps add up instead of being lost.
    const double msPerColumn = static_cast<double>(d.state.x1 - d.state.x0) / d.Columns();
    changed = static_cast<double>(newest - *d.drawnNewest) >= msPerColumn;
  }
  // The monitor reads the rules again after a time-out; the lines follow.
  if (d.rules != nullptr && d.limitRelay > 0) {
    const size_t k = static_cast<size_t>(d.limitRelay - 1);
    const std::array<uint32_t, 3> rule = {d.rules->ruleWords[k], d.rules->upper[k], d.rules->lower[k]};
    // This can only switch a redraw on, so a changed rule is drawn even when the samples alone
    // would wait.
    changed = changed || rule != d.drawnRule;
  }
  if (changed) Redraw();
}

// Works the picture out anew from the fields of Impl, in steps that build on each other: the range
// decides what Decimate() returns, its points and the limits decide the value axes, and the
// results are stored in `state` for the painter. Handlers therefore change a field and call this.
void TrendWindow::Redraw() {
  Impl& d = *impl_;
  if (d.redrawing) return;
  d.redrawing = true;
  ++d.redraws;
  if (!d.areaRedraw) d.areaRedraws = 0;
  const TrendData& data = *d.data;
  const size_t shown = d.ShownCount();
  const size_t first = d.FirstShown();
  // After a clear during a pause, `first` lies beyond `shown`; that counts as nothing to show, as
  // it does in Decimate().
  const bool any = shown > first;
  d.drawnAdded = d.shownAdded;
  d.drawnColumns = d.Columns();
  d.drawnNewest.reset();
  if (any) d.drawnNewest = data[shown - 1].xMs;

  // 1. The time range: the chosen span up to the newest sample while following.
  if (d.following) {
    const int64_t newest = any ? data[shown - 1].xMs : QDateTime::currentMSecsSinceEpoch();
    if (d.span == Span::All) {
      const int64_t oldest = any ? data[first].xMs : newest - 60'000;
      d.state.x0 = oldest;
      // At least one second wide, as a single sample would give an empty range, for which
      // Decimate() returns nothing.
      d.state.x1 = std::max(newest, oldest + 1000);
    } else {
      d.state.x1 = newest;
      d.state.x0 = newest - SpanMs(d.span);
    }
  }

  // 2. What is drawn of it.
  d.state.view = data.Decimate(d.state.x0, d.state.x1, d.drawnColumns, shown, first);

  // 3. The limits of the chosen relay, from the monitor's rule table.
  d.limits = Limits{};
  d.limitText.clear();
  if (d.rules != nullptr && d.limitRelay > 0) {
    const size_t k = static_cast<size_t>(d.limitRelay - 1);
    d.drawnRule = {d.rules->ruleWords[k], d.rules->upper[k], d.rules->lower[k]};
    const RuleFields rule = DecodeRuleWord(static_cast<uint16_t>(d.rules->ruleWords[k]));
    const std::string relay = S("继电器") + std::to_string(d.limitRelay);
    if (rule.function > 3) {
      d.limitText = relay + S("：保留，没有限值");
    } else {
      d.limits.shown = true;
      d.limits.series = rule.channel == 0 ? kCounterSeries : static_cast<int>(rule.channel) - 1;
      // As the rule line says them: the smaller number is the lower limit.
      d.limits.upper = static_cast<int>(std::max(d.rules->upper[k], d.rules->lower[k]));
      d.limits.lower = static_cast<int>(std::min(d.rules->upper[k], d.rules->lower[k]));
      d.limitText = relay + (rule.channel == 0 ? S(" 关联计数") : S(" 关联通道") + std::to_string(rule.channel)) +
                    S("：上限 ") + std::to_string(d.limits.upper) + S("，下限 ") + std::to_string(d.limits.lower);
    }
  }
  QAbstractAxis* wanted = d.limits.series == kCounterSeries ? static_cast<QAbstractAxis*>(d.axisCounter)
                                                            : static_cast<QAbstractAxis*>(d.axisChannels);
  // The limits have to be scaled like the series they belong to, so both lines move to that
  // series' value axis. limitAxis remembers where they hang, and they are detached from it first
  // so that they do not stay bound to two vertical axes.
  if (wanted != d.limitAxis) {
    for (QLineSeries* line : {d.upperLine, d.lowerLine}) {
      line->detachAxis(d.limitAxis);
      line->attachAxis(wanted);
    }
    d.limitAxis = wanted;
  }
  const qreal lx0 = static_cast<qreal>(d.state.x0), lx1 = static_cast<qreal>(d.state.x1);
  const std::array<double, 4> limitLine = {lx0, lx1, double(d.limits.upper), double(d.limits.lower)};
  if (d.limits.shown && limitLine != d.limitLine) {
    d.upperLine->replace(QList<QPointF>{{lx0, double(d.limits.upper)}, {lx1, double(d.limits.upper)}});
    d.lowerLine->replace(QList<QPointF>{{lx0, double(d.limits.lower)}, {lx1, double(d.limits.lower)}});
    d.limitLine = limitLine;
  }
  for (QLineSeries* line : {d.upperLine, d.lowerLine}) {
    if (line->isVisible() != d.limits.shown) line->setVisible(d.limits.shown);
  }

  // 4. The value axes fit what is drawn (and the limits), widened to round
  // steps, unless a box set them.
  AxisRange channels, counter;
  if (d.yManual) {
    channels = {d.yChannels.first, d.yChannels.second, 0};
    counter = {d.yCounter.first, d.yCounter.second, 0};
  } else {
    // Index 0 is the channel axis, 1 the counter's. The lows start above the highs, so an axis
    // without visible points or limits is recognised by l > h in fit().
    double lo[2] = {1e18, 1e18}, hi[2] = {-1e18, -1e18};
    for (int s = 0; s < kTrendSeries; ++s) {
      if (!d.state.visible[static_cast<size_t>(s)]) continue;
      const int axis = s == kCounterSeries ? 1 : 0;
      for (const PlotPoint& p : d.state.view.points[static_cast<size_t>(s)]) {
        lo[axis] = std::min(lo[axis], double(p.y));
        hi[axis] = std::max(hi[axis], double(p.y));
      }
    }
    if (d.limits.shown) {
      const int axis = d.limits.series == kCounterSeries ? 1 : 0;
      lo[axis] = std::min(lo[axis], double(d.limits.lower));
      hi[axis] = std::max(hi[axis], double(d.limits.upper));
    }
    auto fit = [](double l, double h, double fallbackLo, double fallbackHi) {
      if (l > h) return std::make_pair(fallbackLo, fallbackHi);
      // Five percent of room on both sides, at least 1, so a flat line still gets a range. Values
      // from 1000 to 3000 give 900 to 3100, which NiceRange() widens to 500 to 3500 with seven
      // ticks.
      const double margin = std::max(1.0, (h - l) * 0.05);
      return std::make_pair(std::floor(l - margin), std::ceil(h + margin));
    };
    const auto c = fit(lo[0], hi[0], 0, 20000);
    const auto k = fit(lo[1], hi[1], 0, 100);
    channels = NiceRange(c.first, c.second);
    counter = NiceRange(k.first, k.second);
  }
  d.state.channelMin = channels.lo;
  d.state.channelMax = channels.hi;
  d.state.counterMin = counter.lo;
  d.state.counterMax = counter.hi;

  // 5. The axes, each set once and only when it changes; the labels say the
  // date only when the range is long.
  const int64_t width = d.state.x1 - d.state.x0;
  const QString format = QString::fromLatin1(width > 12 * 3'600'000LL ? "MM-dd HH:mm"
                                             : width > 600'000        ? "HH:mm"
                                                                      : "HH:mm:ss");
  if (d.axisX->format() != format) d.axisX->setFormat(format);
  const QDateTime x0 = QDateTime::fromMSecsSinceEpoch(d.state.x0), x1 = QDateTime::fromMSecsSinceEpoch(d.state.x1);
  if (d.axisX->min() != x0 || d.axisX->max() != x1) d.axisX->setRange(x0, x1);
  SetAxis(*d.axisChannels, channels);
  SetAxis(*d.axisCounter, counter);

  // 6. The texts under the plot.
  d.limitLabel->setText(Q(d.limitText));
  d.countLabel->setText(Q(d.CountText()));
  d.cursorLabel->setText(d.state.cursor ? Q(CursorText()) : Tr("单击图中放置光标，读出该时刻的数值"));
  d.plot->Changed();
  d.redrawing = false;
}

void TrendWindow::SetSeriesVisible(int series, bool visible) {
  if (series < 0 || series >= kTrendSeries) return;
  Impl& d = *impl_;
  d.state.visible[static_cast<size_t>(series)] = visible;
  QCheckBox* box = d.seriesBoxes[static_cast<size_t>(series)];
  if (box->isChecked() != visible) {
    const QSignalBlocker block(box);
    box->setChecked(visible);
  }
  Redraw();
}

bool TrendWindow::seriesVisible(int series) const {
  return series >= 0 && series < kTrendSeries && impl_->state.visible[static_cast<size_t>(series)];
}

// Pausing only stops shownAdded from moving; the store goes on taking samples. Resuming takes the
// missed ones in at once through Refresh() or, if the window is hidden, when it is next shown.
void TrendWindow::SetPaused(bool paused) {
  Impl& d = *impl_;
  d.paused = paused;
  d.pause->setText(Tr(paused ? "继续" : "暂停"));
  if (!paused) Refresh();
}

bool TrendWindow::paused() const { return impl_->paused; }

void TrendWindow::SetFollow(bool follow) {
  Impl& d = *impl_;
  d.following = follow;
  if (d.follow->isChecked() != follow) {
    const QSignalBlocker block(d.follow);
    d.follow->setChecked(follow);
  }
  // Switching it off leaves the range as it stands, so there is nothing to redraw; SetView()
  // counts on this and draws once itself.
  if (follow) Redraw();
}

bool TrendWindow::following() const { return impl_->following; }

void TrendWindow::SetSpan(Span span) {
  Impl& d = *impl_;
  d.span = span;
  d.yManual = false;
  for (int i = 0; i < static_cast<int>(std::size(kSpans)); ++i) {
    if (kSpans[i].span == span) d.spanBox->setCurrentIndex(i);
  }
  // Redraws even if following was already on, so this also brings the new span and the refitted
  // value axes to the screen.
  SetFollow(true);
}

TrendWindow::Span TrendWindow::span() const { return impl_->span; }

void TrendWindow::SetLimitRelay(int relay) {
  Impl& d = *impl_;
  // 0 stands for no limits and is also the box's first entry, so the relay number and the box
  // index are the same. Without a rule table, or with a number out of range, the choice falls back
  // to it.
  d.limitRelay = d.rules != nullptr && relay >= 1 && relay <= 4 ? relay : 0;
  if (d.limitBox->currentIndex() != d.limitRelay) d.limitBox->setCurrentIndex(d.limitRelay);
  Redraw();
}

int TrendWindow::limitRelay() const { return impl_->limitRelay; }
int64_t TrendWindow::viewStart() const { return impl_->state.x0; }
int64_t TrendWindow::viewEnd() const { return impl_->state.x1; }

void TrendWindow::SetView(int64_t start, int64_t end) {
  Impl& d = *impl_;
  // No narrower than 100 ms (nothing more to see below that) and no wider
  // than a year (zooming out keeps going otherwise).
  constexpr int64_t kNarrowest = 100, kWidest = 366LL * 24 * 3'600'000;
  // The range is resized about its middle: 1000 to 1040 is 40 ms wide, so mid is 1020, half is 50
  // and the view becomes 970 to 1070. An end before the start has a negative width and is treated
  // as too narrow.
  if (end - start < kNarrowest || end - start > kWidest) {
    const int64_t mid = start + (end - start) / 2;
    const int64_t half = (end - start < kNarrowest ? kNarrowest : kWidest) / 2;
    start = mid - half;
    end = mid + half;
  }
  // Has to come before Redraw(): while following, Redraw() would replace the range just asked for
  // with the span up to the newest sample.
  SetFollow(false);
  d.state.x0 = start;
  d.state.x1 = end;
  Redraw();
}

void TrendWindow::ZoomTime(double factor, int64_t aroundMs) {
  const Impl& d = *impl_;
  // Both sides shrink or grow by the same factor, which keeps `aroundMs` at its place on the
  // screen. A view of 0 to 1000 zoomed by 0.8 around 250 becomes 50 to 850, where 250 is still a
  // quarter of the way in.
  const double left = static_cast<double>(aroundMs - d.state.x0) * factor;
  const double right = static_cast<double>(d.state.x1 - aroundMs) * factor;
  SetView(aroundMs - static_cast<int64_t>(std::llround(left)), aroundMs + static_cast<int64_t>(std::llround(right)));
}

void TrendWindow::Pan(int64_t deltaMs) { SetView(impl_->state.x0 + deltaMs, impl_->state.x1 + deltaMs); }

void TrendWindow::SetCursor(int64_t ms) {
  // Range and axes do not change, so the label and a repaint are enough and the samples need not
  // be worked through again.
  impl_->state.cursor = ms;
  impl_->cursorLabel->setText(Q(CursorText()));
  impl_->plot->Changed();
}

void TrendWindow::ClearCursor() {
  impl_->state.cursor.reset();
  Redraw();
}

std::string TrendWindow::CursorText() const {
  const Impl& d = *impl_;
  if (!d.state.cursor) return "";
  const int64_t t = *d.state.cursor;
  const ptrdiff_t i = d.data->IndexAt(t);
  // No data if there is no sample before the time (IndexAt() gives -1), if the sample was cleared
  // or arrived during the pause, or if it lies more than 5000 ms before the cursor. The signed
  // comparison comes first, so the cast to size_t never sees -1.
  if (i < static_cast<ptrdiff_t>(d.FirstShown()) || static_cast<size_t>(i) >= d.ShownCount() ||
      t - (*d.data)[static_cast<size_t>(i)].xMs > TrendData::kHoleMs) {
    return TimeText(t) + S("  无数据");
  }
  const TrendPoint& p = (*d.data)[static_cast<size_t>(i)];
  std::string text = TimeText(p.xMs);
  if (!p.valid()) {
    return text + S("  无数值（") + (p.outcome == LinkOutcome::Timeout ? S("模块未应答") : OutcomeWord(p.outcome)) +
           S("）");
  }
  for (int s = 0; s < kTrendSeries; ++s) {
    if (!d.state.visible[static_cast<size_t>(s)]) continue;
    text += std::string("  ") + S(kSeriesNames[s]) + " " + std::to_string(p.values[static_cast<size_t>(s)]);
    if (s != kCounterSeries) text += " µA";
  }
  text += S("  继电器1–4:");
  // Bit 0 is relay 1: relayBits 5 is written as 1 0 1 0.
  for (int k = 0; k < 4; ++k) text += ((p.relayBits >> k) & 1u) ? " 1" : " 0";
  return text;
}

const TrendView& TrendWindow::drawn() const { return impl_->state.view; }
TrendWindow::Limits TrendWindow::DrawnLimits() const { return impl_->limits; }
std::string TrendWindow::LimitText() const { return impl_->limitText; }
std::pair<double, double> TrendWindow::ChannelAxisRange() const {
  return {impl_->axisChannels->min(), impl_->axisChannels->max()};
}
std::pair<double, double> TrendWindow::CounterAxisRange() const {
  return {impl_->axisCounter->min(), impl_->axisCounter->max()};
}

bool TrendWindow::SavePng(const std::string& path) { return impl_->view->grab().save(Q(path), "PNG"); }

// Writes the samples the store holds since the last clear, not just the visible range or series,
// and those that came during a pause as well. The text is put together in memory and handed over
// in one piece.
bool TrendWindow::SaveData(const std::string& path, std::string* error) {
  const TrendData& data = *impl_->data;
  std::string out = RecordingCsvHeader() + "\n";
  const size_t first = impl_->FirstShown();
  const uint64_t start = first < data.size() ? data.Sample(first).monoMs : 0;
  for (size_t i = first; i < data.size(); ++i) out += RecordingCsvRow(data.Sample(i), start) + "\n";
  // Through a temporary of its own, renamed into place.
  const SafeWrite w = WriteFileWhole(path, out);
  if (!w.ok) {
    const std::string shown = PrintableText(path);
    if (error != nullptr) *error = w.step == "write" ? S("写入 ") + shown + S(" 出错") : S("无法写入 ") + shown;
    return false;
  }
  return true;
}

TrendWindow* TrendWindow::OpenRecordingWindow(const std::string& path) {
  std::string error;
  std::unique_ptr<TrendWindow> w = OpenRecording(path, &error, 0, chooseModule ? chooseModule : ModuleChooser(AskModule));
  if (w == nullptr) {
    // An empty reason means the user gave up the choice of module, so no message appears.
    if (!error.empty()) dlg::MessageBox(S("打开记录失败：") + error, dlg::MessageKind::Warning);
    return nullptr;
  }
  w->Show();
  // This window keeps the recording's window until it is destroyed itself; closing the other only
  // hides it. The pointer returned stays good while the vector grows, because only the unique_ptr
  // moves.
  impl_->opened.push_back(std::move(w));
  return impl_->opened.back().get();
}

const TrendData& TrendWindow::data() const { return *impl_->data; }
size_t TrendWindow::firstSample() const { return impl_->FirstShown(); }
int TrendWindow::redrawCount() const { return impl_->redraws; }

// Moves the mark and leaves the store alone, so the samples can still be read by others.
// withoutSince goes back to zero with it, otherwise failures counted after an earlier clear would
// stay in the count.
void TrendWindow::Clear() {
  Impl& d = *impl_;
  d.clearedAdded = d.data->added();
  d.countedAdded = d.clearedAdded;
  d.withoutSince = 0;
  d.state.cursor.reset();
  Redraw();
}

bool TrendWindow::SaveScreenshot(const std::string& pngPath) { return impl_->window->grab().save(Q(pngPath), "PNG"); }

void* TrendWindow::widget() { return impl_->window.get(); }

}  // namespace vx340
