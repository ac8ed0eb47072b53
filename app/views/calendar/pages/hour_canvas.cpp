/*
 * Draws one scrollable slice of a day grid and turns clicks, scrolls and swipes into callbacks.
 * The scroll view's vertical bar holds the position; follow() fits the canvas to the viewport and
 * hands it that value as its offset, so the canvas stays put and repaints. With a backdrop set, a
 * paint copies a kept page image or draws and keeps a new one; without one it paints straight onto
 * the widget. Both ways go through paintPage, which works in day coordinates, while clicks and
 * reported frames are in canvas coordinates and differ by the offset.
 */
#include "app/views/calendar/pages/hour_canvas.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "app/views/calendar/calendar_bench.h"
#include "app/views/calendar/calendar_colours.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/calendar/pages/event_block.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using app::calendar_layout::kDayHeight;
using app::calendar_layout::kHourHeight;

// nowPill measures the time in this font and drawNow draws it, so both have to use the same one
// for the text to fit its pill.
const QFont& nowFont() {
  static const QFont font = monoFont(10.5, QFont::DemiBold);
  return font;
}

// Pages kept as images: the one shown and the two beside it, within a memory bound.
constexpr size_t kKeptPages = 3;
// 48 MiB, or 50,331,648 bytes. A page of 1000 by 700 points at pixel ratio 2 and 32 bits a pixel
// takes 2000 * 1400 * 4 = 11,200,000 bytes, so three of them fit.
constexpr qint64 kKeptBytes = 48LL << 20;

}  // namespace

HourCanvas::HourCanvas(const app::ThemeStore& theme, const app::CalendarZone& zone, QWidget* parent)
    : QWidget(parent), theme_(theme), zone_(zone) {
  // Until a backdrop is set, paintPage leaves the space between lines and blocks unpainted, so
  // whatever lies under the canvas has to be painted first.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setAccessibleName(QStringLiteral("Events"));
  installEventAccessibility();
}

// Because the revision is left out, a page prepared under another revision number still serves
// when everything drawn is equal. `now` has to match exactly, as it places the now line and also
// decides how blocks are dimmed. The list of blocks is compared last, after the cheaper tests have
// had their chance to fail.
bool drawsSame(const HourGridContent& a, const HourGridContent& b) {
  return a.now == b.now && a.today == b.today && a.todayStart == b.todayStart &&
         a.gutter == b.gutter && a.selectedID == b.selectedID && a.weekends == b.weekends &&
         a.placed == b.placed;
}

// `placed` itself is not compared here: its revision stands for it, so a changed list under an old
// revision would be stored without a repaint.
bool HourCanvas::setContent(HourGridContent content) {
  const bool same = content.revision == content_.revision &&
                    content.selectedID == content_.selectedID &&
                    content.weekends == content_.weekends && content.now == content_.now &&
                    content.today == content_.today;
  // The comparison has to come before this move, which replaces the old content. The new content
  // is stored even when the result is false.
  content_ = std::move(content);
  if (same) return false;
  ++drawnRevision_;
  drawnEventsChanged(this);
  update();
  reportSelection();
  return true;
}

void HourCanvas::setOffset(double offset) {
  if (offset == offset_) return;
  offset_ = offset;
  ++drawnRevision_;
  update();
  reportSelection();
}

// Pages already kept were filled with the earlier backdrop, so they are dropped. No repaint is
// requested here.
void HourCanvas::setBackdrop(app::Token backdrop) {
  backdrop_ = backdrop;
  // Every page covers the canvas, so what lies under it need not be painted first.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  forgetPages();
}

void HourCanvas::forgetPages() { pages_.clear(); }

// Counts device pixels, not points, so the same page at pixel ratio 2 weighs four times what it
// does at 1.
qint64 HourCanvas::keptBytes() const {
  qint64 total = 0;
  for (const auto& page : pages_) {
    total += qint64{page.image.width()} * page.image.height() * page.image.depth() / 8;
  }
  return total;
}

bool HourCanvas::Page::shows(const HourGridContent& shown, const Slice& at, double ratio) const {
  // A window moved to a screen of another pixel density draws its pages anew.
  return slice.size == at.size && slice.offset == at.offset && image.devicePixelRatio() == ratio &&
         drawsSame(content, shown);
}

bool HourCanvas::isReady(const HourGridContent& content, QSize size, double offset) const {
  return std::any_of(pages_.begin(), pages_.end(), [&](const Page& page) {
    return page.shows(content, {size, offset}, devicePixelRatioF());
  });
}

// The page drawn goes in at the most recent place and may push out the oldest. A page that is
// already kept stays where it is in the order; only showing it, through kept(), moves it.
bool HourCanvas::prepare(const HourGridContent& content, QSize size, double offset) {
  if (!backdrop_ || size.isEmpty() || isReady(content, size, offset)) return false;
  keep(content, {size, offset});
  return true;
}

// The rotation leaves the other pages in order: with A, B, C kept, showing A gives B, C, A, and B
// is the next to go. The pointer holds only until pages_ next changes.
const HourCanvas::Page* HourCanvas::kept(const HourGridContent& content) {
  const auto found = std::find_if(pages_.begin(), pages_.end(), [&](const Page& page) {
    return page.shows(content, {size(), offset_}, devicePixelRatioF());
  });
  if (found == pages_.end()) return nullptr;
  std::rotate(found, found + 1, pages_.end());
  return &pages_.back();
}

// Needs a backdrop, which both callers check before coming here. The reference returned points
// into pages_, so it lasts only until the next page is kept or the pages are forgotten.
const HourCanvas::Page& HourCanvas::keep(const HourGridContent& content, const Slice& slice) {
  const double ratio = devicePixelRatioF();
  Page page{content, slice, {}, {}};
  // While scrolling every position is a new page: the oldest one's image is drawn over.
  if (pages_.size() >= kKeptPages && pages_.front().image.size() == slice.size * ratio) {
    page.image = std::move(pages_.front().image);
    pages_.erase(pages_.begin());
  } else {
    page.image = QPixmap(slice.size * ratio);
  }
  // Set on a reused image too, since equal pixel sizes can come from different ratios. With it the
  // painter below works in points.
  page.image.setDevicePixelRatio(ratio);
  // Opaque, as the window's own surface is, so text is antialiased the same way on both.
  page.image.fill(tokenColor(theme_, *backdrop_));
  {
    // The painter lives in its own scope so that it has finished with the image before the page is
    // moved into the list.
    QPainter painter(&page.image);
    paintPage(painter, page.content, page.slice, page.labels);
  }
  pages_.push_back(std::move(page));
  ++pagesDrawn_;
  // The newest page stays even when it alone exceeds the byte bound, because the caller is about
  // to use it.
  while (pages_.size() > 1 && (pages_.size() > kKeptPages || keptBytes() > kKeptBytes)) {
    pages_.erase(pages_.begin());
  }
  return pages_.back();
}

// Blocks scrolled out of sight are listed as well, with rectangles outside the canvas: one at y
// 200 with the offset at 500 is given at y -300.
std::vector<DrawnEvent> HourCanvas::drawnEvents() const {
  std::vector<DrawnEvent> out;
  out.reserve(content_.placed.size());
  for (const auto& placed : content_.placed) {
    out.push_back({placed.event, blockRect(placed).translated(0, -offset_),
                   QString::fromStdString(placed.event.accessibilityLabel(zone_))});
  }
  return out;
}

// Counting at least one day avoids dividing by zero when the content has no columns. A width of
// 764 with a gutter of 64 and seven days gives columns of 100.
double HourCanvas::columnWidth(const HourGridContent& content, double width) {
  const auto days = std::max<size_t>(content.weekends.size(), 1);
  return (width - content.gutter) / static_cast<double>(days);
}

QRectF HourCanvas::blockRect(const app::PlacedEvent& placed) const {
  return blockRect(placed, content_, width());
}

// The layout knows nothing of the gutter: it gets the width left beside it, and its result is
// shifted right by the gutter afterwards.
QRectF HourCanvas::blockRect(const app::PlacedEvent& placed, const HourGridContent& content,
                             double width) {
  const auto r = app::calendar_layout::rect(placed, width - content.gutter,
                                            static_cast<int>(content.weekends.size()));
  return QRectF(r.x + content.gutter, r.y, r.width, r.height);
}

// Searches backwards because paintPage draws the list forwards, so the last block containing the
// point is the one on top. With the offset at 540, a click at y 40 is looked up at y 580 of the
// day.
std::optional<app::CalEvent> HourCanvas::eventAt(QPointF point) const {
  const QPointF day(point.x(), point.y() + offset_);
  for (auto it = content_.placed.rbegin(); it != content_.placed.rend(); ++it) {
    if (blockRect(*it).contains(day)) return it->event;
  }
  return std::nullopt;
}

// Only the first placed block with the selected id counts; if that one is outside the canvas, the
// frame is none. reported_ lets the very first call through even when its frame is none, which
// would otherwise equal the initial lastReported_.
void HourCanvas::reportSelection() {
  std::optional<QRectF> frame;
  if (content_.selectedID) {
    for (const auto& placed : content_.placed) {
      if (placed.event.id != *content_.selectedID) continue;
      const QRectF r = blockRect(placed).translated(0, -offset_);
      if (r.intersects(QRectF(rect()))) frame = r;
      break;
    }
  }
  if (reported_ && frame == lastReported_) return;
  reported_ = true;
  lastReported_ = frame;
  // Waiting for the event loop keeps the host's callback from running in the middle of a content
  // change, scroll or resize. With `this` as context, the call is dropped if the canvas is
  // destroyed first.
  QTimer::singleShot(0, this, [this, frame] { selectedFrame(frame); });
}

// drewAfresh runs after the painting is done, and not when a kept page was merely copied, so a
// page drawn ahead by prepare() appears without it. Without a backdrop each paint counts as
// afresh.
void HourCanvas::paintEvent(QPaintEvent*) {
  auto* bench = CalendarBench::shared();
  if (bench) bench->mark("draw start");
  bool afresh = true;
  auto paint = [&] {
    if (backdrop_) {
      const Page* page = kept(content_);
      afresh = !page;
      if (!page) page = &keep(content_, {size(), offset_});
      QPainter(this).drawPixmap(0, 0, page->image);
      // Copying the page's labels keeps hourLabels() true to what is shown even when nothing was
      // laid out in this paint.
      labels_ = page->labels;
    } else {
      QPainter painter(this);
      paintPage(painter, content_, {size(), offset_}, labels_);
    }
    ++paints_;
  };
  if (!bench) {
    paint();
  } else {
    bench->time("draw (hour grid)", paint);
    bench->drawn();
  }
  if (afresh) drewAfresh();
}

// The translation lets everything below use day coordinates. The pill is worked out once, before
// the grid, because drawGrid must know which hour label it covers and drawNow must draw it at that
// same place. The now line comes last so that it lies over the blocks.
void HourCanvas::paintPage(QPainter& painter, const HourGridContent& content, const Slice& slice,
                           std::vector<int>& labels) const {
  painter.translate(0, -slice.offset);
  const auto pill = nowPill(content, slice);
  drawGrid(painter, content, slice, pill, labels);
  const QRectF visible(0, slice.offset, slice.size.width(), slice.size.height());
  for (const auto& placed : content.placed) {
    const QRectF r = blockRect(placed, content, slice.size.width());
    if (!r.intersects(visible)) continue;
    event_style::paintBlock(painter, placed.event, r, content.now, content.selectedID, theme_,
                            zone_);
  }
  drawNow(painter, content, slice.size.width(), pill);
}

void HourCanvas::drawGrid(QPainter& painter, const HourGridContent& content, const Slice& slice,
                          const std::optional<QRectF>& pill, std::vector<int>& labels) const {
  const double gutter = content.gutter;
  const double width = slice.size.width();
  const double height = slice.size.height();
  const double column = columnWidth(content, width);
  const QColor shade = offHoursColour(theme_);
  for (size_t i = 0; i < content.weekends.size(); ++i) {
    const double x = gutter + static_cast<double>(i) * column;
    if (content.weekends[i]) {
      painter.fillRect(QRectF(x, 0, column, kDayHeight), shade);
    } else {
      // Weekdays are shaded from 0 to 9 and from 18 to 24, leaving nine hours clear; weekend
      // columns are shaded whole.
      painter.fillRect(QRectF(x, 0, column, 9 * kHourHeight), shade);
      painter.fillRect(QRectF(x, 18 * kHourHeight, column, 6 * kHourHeight), shade);
    }
  }
  const QColor line = tokenColor(theme_, &app::ThemeTokens::line2);
  for (size_t i = 0; i < content.weekends.size(); ++i) {
    painter.fillRect(QRectF(gutter + static_cast<double>(i) * column, slice.offset, 1, height),
                     line);
  }
  // Takes in one hour beyond each edge, since a label reaches a little above and below its line. A
  // slice from 7.5 hours that is 10 hours tall gives 7 to 18. Hours 0 and 24, the day's own edges,
  // get neither line nor label.
  const int first = std::max(1, static_cast<int>(slice.offset / kHourHeight));
  const int last = std::min(23, static_cast<int>((slice.offset + height) / kHourHeight) + 1);
  painter.setFont(hourLabelFont());
  const QFontMetricsF metrics(hourLabelFont());
  const QColor label = tokenColor(theme_, &app::ThemeTokens::text3);
  // Every label is laid out; one the now time's pill runs into gives way to it, so that no
  // half-hidden hour shows beside the pill.
  labels.clear();
  for (int h = first; h <= last; ++h) {
    const double y = kHourHeight * h;
    painter.fillRect(QRectF(gutter, y, width - gutter, 1), line);
    const QString text = QString::asprintf("%02d:00", h);
    // Right-aligned to end 10 points before the gutter's edge. The baseline 4 points below the
    // line sets the digits about level with it.
    const QPointF at(gutter - 10 - metrics.horizontalAdvance(text), y + 4);
    const QRectF ink(at.x(), at.y() - metrics.capHeight(), metrics.horizontalAdvance(text),
                     metrics.capHeight());
    labels.push_back(h);
    if (pill && pill->intersects(ink)) continue;
    painter.setPen(label);
    painter.drawText(at, text);
  }
}

// The elapsed seconds become a height: 34,200 after todayStart is 9.5 hours down. The text has 4
// points of room on either side and ends where the hour labels end: with a gutter of 64 and text
// 30 wide, the pill runs from 20 to 58 and its text from 24 to 54.
std::optional<QRectF> HourCanvas::nowPill(const HourGridContent& content,
                                          const Slice& slice) const {
  if (!content.today || !content.todayStart) return std::nullopt;
  const double y = static_cast<double>(content.now - *content.todayStart) / 3600 * kHourHeight;
  const double w = QFontMetricsF(nowFont()).horizontalAdvance(
      QString::fromStdString(app::clockTime(content.now, zone_)));
  QRectF pill(content.gutter - 10 - w - 4, y - 8, w + 8, 16);
  // A line at or just past the top or bottom edge keeps its time whole inside the grid instead
  // of half under the all-day strip or below the window.
  const double top = slice.offset;
  const double bottom = slice.offset + slice.size.height();
  const double reach = pill.height() / 2;
  if (y >= top - reach && y <= bottom + reach && bottom - top >= pill.height())
    pill.moveTop(std::clamp(pill.top(), top + 1, bottom - 1 - pill.height()));
  return pill;
}

// The line and dot stay at the exact time even where nowPill has shifted the pill away from an
// edge.
void HourCanvas::drawNow(QPainter& painter, const HourGridContent& content, double width,
                         const std::optional<QRectF>& pill) const {
  if (!content.today || !content.todayStart) return;
  const double y = static_cast<double>(content.now - *content.todayStart) / 3600 * kHourHeight;
  const double column = columnWidth(content, width);
  const double x = content.gutter + *content.today * column;
  const QColor accent = tokenColor(theme_, &app::ThemeTokens::accent);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(QRectF(x, y - 0.75, column, 1.5), accent);
  painter.setPen(Qt::NoPen);
  painter.setBrush(accent);
  painter.drawEllipse(QRectF(x - 3.5, y - 3.5, 7, 7));
  const QString text = QString::fromStdString(app::clockTime(content.now, zone_));
  // Set whenever this point is reached, as nowPill returns none under the same condition that ends
  // this method early. A caller has to pass the pill made from this same content.
  const QRectF pillRect = *pill;
  QPainterPath shape;
  shape.addRoundedRect(pillRect, 8, 8);
  painter.fillPath(shape, tokenColor(theme_, &app::ThemeTokens::bg));
  painter.setFont(nowFont());
  painter.setPen(tokenColor(theme_, &app::ThemeTokens::accentText));
  painter.drawText(QPointF(pillRect.left() + 4, pillRect.center().y() + 4), text);
  painter.restore();
}

// eventAt gives a copy, so the callback may replace the canvas's content while it holds the event.
// A press that hits no block goes to QWidget, which lets it pass on to the parent.
void HourCanvas::mousePressEvent(QMouseEvent* event) {
  const auto hit = eventAt(event->position());
  if (!hit) return QWidget::mousePressEvent(event);
  select(*hit);
}

// Qt delivers the first press of a double click as an ordinary press, so select has already run
// for the block before open does.
void HourCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
  const auto hit = eventAt(event->position());
  if (!hit) return QWidget::mouseDoubleClickEvent(event);
  open(*hit);
}

HourScrollView::HourScrollView(const app::ThemeStore& theme, const app::CalendarZone& zone,
                               QWidget* parent)
    : QAbstractScrollArea(parent),
      theme_(theme),
      canvas_(new HourCanvas(theme, zone, viewport())),
      overlay_(new QScrollBar(Qt::Vertical, this)) {
  setFrameShape(QFrame::NoFrame);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  // The scroller floats over the canvas, so the hour columns line up with the strip's.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The hidden bar still holds the position and range; one step is half an hour.
  verticalScrollBar()->setSingleStep(static_cast<int>(kHourHeight / 2));
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, overlay_, &QScrollBar::setRange);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, overlay_, &QScrollBar::setValue);
  // The two bars drive each other without looping, because setValue emits valueChanged only when
  // the value really changes.
  connect(overlay_, &QScrollBar::valueChanged, verticalScrollBar(), &QScrollBar::setValue);
  // The scroller shows while the grid scrolls and goes once it rests, unless the pointer holds
  // it.
  overlay_->hide();
  hideScroller_ = new QTimer(this);
  hideScroller_->setObjectName("hideScroller");
  hideScroller_->setSingleShot(true);
  hideScroller_->setInterval(kScrollerRest);
  connect(hideScroller_, &QTimer::timeout, this, [this] {
    if (overlay_->underMouse() || overlay_->isSliderDown()) {
      hideScroller_->start();
      return;
    }
    overlay_->hide();
  });
  restyle();
}

void HourScrollView::restyle() { overlay_->setStyleSheet(scrollerStyle(theme_)); }

void HourScrollView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  const int visible = viewport()->height();
  verticalScrollBar()->setPageStep(visible);
  // At the largest value the day's end meets the bottom of the view; a view taller than the day
  // cannot scroll. The range has to be set before scrollToFirstHour, whose value would otherwise
  // be cut to the old one.
  verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(kDayHeight) - visible));
  overlay_->setGeometry(width() - 8, 0, 8, height());
  overlay_->raise();
  if (!placedFirstHour_ && visible > 0) scrollToFirstHour();
  // Needed even when the scroll value did not change, because the canvas must take the viewport's
  // new size.
  follow();
}

// With no height yet, the cleared flag leaves the scrolling to the first resizeEvent that has one.
void HourScrollView::placeFirstHour(double hour) {
  firstHour = hour;
  placedFirstHour_ = false;
  if (viewport()->height() > 0) scrollToFirstHour();
}

void HourScrollView::scrollToFirstHour() {
  const int visible = viewport()->height();
  // Stops where the day's end meets the view's bottom: hour 20 in a view 10 hours tall scrolls to
  // 14.
  const double top = std::max(0.0, std::min(kDayHeight - visible, firstHour * kHourHeight));
  verticalScrollBar()->setValue(static_cast<int>(top));
  // Set only after the value, so that scrollContentsBy, which runs during setValue, does not show
  // the scroller for this placement.
  placedFirstHour_ = true;
}

// The top is tested last and so wins for a tall span. In a view of 400 scrolled to 0, a span from
// 500 to 560 scrolls to 168; one from 100 to 700 first gives 308, then 92. A span already in view
// with its room moves nothing.
void HourScrollView::reveal(double top, double bottom) {
  // A little room around the block, so that its edges do not sit on the view's.
  constexpr double kRoom = 8;
  QScrollBar* bar = verticalScrollBar();
  const double visible = viewport()->height();
  double value = bar->value();
  if (bottom + kRoom > value + visible) value = bottom + kRoom - visible;
  if (top - kRoom < value) value = top - kRoom;
  bar->setValue(static_cast<int>(std::clamp(value, 0.0, static_cast<double>(bar->maximum()))));
}

void HourScrollView::scrollContentsBy(int, int) {
  follow();
  if (!placedFirstHour_) return;
  overlay_->show();
  overlay_->raise();
  hideScroller_->start();
}

void HourScrollView::follow() {
  const QRect bounds = viewport()->rect();
  if (canvas_->geometry() != bounds) {
    canvas_->setGeometry(bounds);
    // A new size can move the selected block while the offset stays the same, and setOffset would
    // then return without reporting.
    canvas_->reportSelection();
  }
  canvas_->setOffset(verticalScrollBar()->value());
}

void HourScrollView::wheelEvent(QWheelEvent* event) {
  const QPoint delta = event->pixelDelta();
  // A mouse wheel has no precise deltas and always scrolls.
  if (delta.isNull()) return QAbstractScrollArea::wheelEvent(event);
  // Once a sideways movement has been counted, later events that are mostly vertical stay with the
  // swipe instead of scrolling the day. Equal amounts both ways count as vertical.
  if (std::abs(delta.x()) <= std::abs(delta.y()) && swiped_ == 0 && !fired_) {
    return QAbstractScrollArea::wheelEvent(event);
  }
  if (event->phase() == Qt::ScrollBegin) {
    swiped_ = 0;
    fired_ = false;
  }
  // Sideways deltas add up until they pass 80 either way: 50 and then 40 make 90 and call
  // swipe(-1), while leftward movement calls swipe(1). While fired_ is set, further deltas are
  // swallowed, so a long swipe does not page again.
  if (!fired_) {
    swiped_ += delta.x();
    if (std::abs(swiped_) > 80) {
      fired_ = true;
      swipe(swiped_ > 0 ? -1 : 1);
    }
  }
  if (event->phase() == Qt::ScrollEnd || event->phase() == Qt::NoScrollPhase) {
    swiped_ = 0;
    fired_ = false;
  }
  event->accept();
}

}  // namespace vorel::views
