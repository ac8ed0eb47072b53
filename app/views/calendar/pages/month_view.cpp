/*
 * Lays the model's days out as weeks of seven cells and paints them, keeping the geometry in
 * cells_ so that painting, hit testing and the selection frame agree. A model change or a resize
 * runs layOut(), which empties and refills cells_, and then reportSelection(), which reads them; a
 * theme change just repaints. Pointers and references into cells_ die with the next layout, so the
 * mouse handlers copy what they need before calling the model. The selection lives in the model
 * and is matched here by event id.
 */
#include "app/views/calendar/pages/month_view.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "app/views/calendar/calendar_colours.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/calendar/pages/all_day_strip.h"
#include "app/views/calendar/pages/event_block.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

// Height and gap add up to the 18-point step that linesFitting() divides by; a change to either
// needs that literal changed too.
constexpr double kLineHeight = 16;
constexpr double kLineGap = 2;

const QFont& headerFont() {
  static const QFont font = uiFont(12);
  return font;
}

// Today's number is heavier and can be wider, so measuring and painting must pass the same flag.
const QFont& numberFont(bool today) {
  static const auto make = [](QFont::Weight weight) {
    QFont f = uiFont(12, weight);
    return f;
  };
  static const QFont medium = make(QFont::Medium);
  static const QFont bold = make(QFont::DemiBold);
  return today ? bold : medium;
}

const QFont& moreFont() {
  static const QFont font = uiFont(11);
  return font;
}

const QFont& lineTitleFont() {
  static const QFont font = uiFont(11.5);
  return font;
}

}  // namespace

// The model and theme are held by reference and must outlive the view.
MonthView::MonthView(app::CalendarModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  changed_ = model_.gridsChanged.connect([this] { rebuild(); });
  // Colours play no part in the layout, so the existing cells are simply painted again.
  redraw_ = theme.onRedraw([this] { update(); });
  installEventAccessibility();
  rebuild();
}

// Takes off 30 points for the space around the lines and divides the rest by the 18-point step,
// dropping the fraction: a height of 130 gives 100 / 18, so 5 lines. Heights too small for a line,
// negative ones included, give 0.
int MonthView::linesFitting(double height) {
  return std::max(0, static_cast<int>(std::trunc((height - 30) / 18)));
}

double MonthView::headerHeight() const {
  return std::ceil(QFontMetricsF(headerFont()).height()) + 16;
}

// The layout comes first because the selection frame is read from the new cells.
void MonthView::rebuild() {
  layOut();
  update();
  reportSelection();
}

// Needs no update(): Qt sends a paint event after a resize.
void MonthView::resizeEvent(QResizeEvent*) {
  layOut();
  reportSelection();
}

void MonthView::layOut() {
  cells_.clear();
  // Raised before the announcement, so that a listener comparing drawnRevision() finds a new
  // number.
  ++drawnRevision_;
  drawnEventsChanged(this);
  const auto& days = *model_.days;
  const auto& events = *model_.events;
  const size_t rows = days.size() / 7;
  const double top = headerHeight();
  // With less than a whole week the divisor is 1 instead of 0, and the cell loop below does not
  // run.
  const double rowHeight = (height() - top) / static_cast<double>(std::max<size_t>(rows, 1));
  const double cellWidth = width() / 7.0;
  // Each event's day keys once, not once per cell.
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(events.size());
  for (const auto& event : events) keys.push_back(event.dayKeys(model_.zone()));
  const int fit = linesFitting(rowHeight);
  // The regular weight is measured for today's cell too, so event lines start at the same height
  // across a row.
  const double numberHeight = std::ceil(QFontMetricsF(numberFont(false)).height());
  // Days past the last whole week get no cell.
  for (size_t i = 0; i < rows * 7; ++i) {
    Cell cell;
    cell.day = days[i];
    const auto row = i / 7;
    cell.rect = QRectF(static_cast<double>(i % 7) * cellWidth,
                       top + static_cast<double>(row) * rowHeight, cellWidth, rowHeight);
    const double inner = cell.rect.left() + 3;
    const double innerWidth = cellWidth - 6;
    const QString number = QString::number(dayOfMonth(cell.day));
    // Leaves 6 points on each side of the number, matching the offset in paintEvent(). The box is
    // also the click target that opens the day.
    cell.number = QRectF(inner, cell.rect.top() + 6,
                         QFontMetricsF(numberFont(cell.day.isToday)).horizontalAdvance(number) + 12,
                         numberHeight + 2);
    std::vector<size_t> mine;
    for (size_t e = 0; e < events.size(); ++e) {
      const auto& event = events[e];
      // Timed events use a half-open overlap, so one ending exactly at midnight is not listed on
      // the next day. The others compare day keys with both ends included.
      const bool on = shortTimed(event)
                          ? *event.start<cell.day.end&& * event.end> cell.day.start
                          : keys[e].first <= cell.day.key && cell.day.key <= keys[e].second;
      if (on) mine.push_back(e);
    }
    const int count = static_cast<int>(mine.size());
    // When the events do not all fit, one line is given up for the count: with room for 5 and 7
    // events, 4 are listed and 3 hidden. With room for none, shown stays at 0 and the count covers
    // them all.
    const int shown = count <= fit ? count : std::max(fit - 1, 0);
    double y = cell.number.bottom() + kLineGap;
    for (int n = 0; n < shown; ++n) {
      const auto& event = events[mine[n]];
      cell.lines.push_back({event, QRectF(inner, y, innerWidth, kLineHeight), shortTimed(event)});
      y += kLineHeight + kLineGap;
    }
    cell.hidden = count - shown;
    for (int n = shown; n < count; ++n) cell.hiddenIDs.push_back(events[mine[n]].id);
    // y now stands just past the last listed line, which is the slot given up for the count.
    cell.more = QRectF(inner, y, innerWidth, kLineHeight);
    cells_.push_back(std::move(cell));
  }
}

// An event spanning several days yields one entry for each cell that lists it; events behind the
// count are left out.
std::vector<DrawnEvent> MonthView::drawnEvents() const {
  std::vector<DrawnEvent> out;
  for (const auto& cell : cells_) {
    for (const auto& line : cell.lines) {
      out.push_back({line.event, line.rect,
                     QString::fromStdString(line.event.accessibilityLabel(model_.zone()))});
    }
  }
  return out;
}

void MonthView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor line2 = tokenColor(theme_, &app::ThemeTokens::line2);
  const auto& days = *model_.days;
  const double top = headerHeight();
  const double cellWidth = width() / 7.0;
  const QFontMetricsF headerMetrics(headerFont());
  painter.setFont(headerFont());
  painter.setPen(tokenColor(theme_, &app::ThemeTokens::text3));
  // The first week supplies the weekday names; the bound guards against a page of fewer than seven
  // days.
  for (size_t i = 0; i < std::min<size_t>(days.size(), 7); ++i) {
    painter.drawText(QPointF(static_cast<double>(i) * cellWidth + 10, 8 + headerMetrics.ascent()),
                     shortWeekday(days[i]));
  }
  painter.fillRect(QRectF(0, top - 1, width(), 1), line2);
  const QColor shade = offHoursColour(theme_);
  for (const auto& cell : cells_) {
    painter.save();
    // Keeps long text from running into the next cell; the restore() at the end of the loop lifts
    // the clip again.
    painter.setClipRect(cell.rect);
    if (cell.day.isWeekend || cell.day.outside) painter.fillRect(cell.rect, shade);
    const auto& day = cell.day;
    painter.setFont(numberFont(day.isToday));
    // Today wins over outside, so today keeps its accent even on a neighbouring month's page.
    painter.setPen(tokenColor(theme_, day.isToday   ? &app::ThemeTokens::accentText
                                      : day.outside ? &app::ThemeTokens::text3
                                                    : &app::ThemeTokens::text2));
    painter.drawText(QPointF(cell.number.left() + 6,
                             cell.number.top() + QFontMetricsF(numberFont(day.isToday)).ascent()),
                     QString::number(dayOfMonth(day)));
    for (const auto& line : cell.lines) paintLine(painter, line);
    if (cell.hidden > 0) {
      painter.setFont(moreFont());
      painter.setPen(tokenColor(theme_, &app::ThemeTokens::text3));
      painter.drawText(
          QPointF(cell.more.left() + 6, cell.more.top() + QFontMetricsF(moreFont()).ascent() + 1),
          QString::number(cell.hidden) + QStringLiteral(" more"));
      // A selected event among those counted has no line: the count wears its ring.
      if (hidesSelected(cell) && selectedBox() == cell.more) {
        painter.setRenderHint(QPainter::Antialiasing);
        event_style::paintRing(painter, cell.more, 4, theme_);
      }
    }
    // Each cell draws its left and bottom edges, so neighbours share a single rule instead of
    // doubling it.
    painter.fillRect(QRectF(cell.rect.left(), cell.rect.top(), 1, cell.rect.height()), line2);
    painter.fillRect(QRectF(cell.rect.left(), cell.rect.bottom() - 1, cell.rect.width(), 1), line2);
    painter.restore();
  }
}

void MonthView::paintLine(QPainter& painter, const Line& line) {
  const auto& event = line.event;
  const auto& colour = event.record.color;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Applies to the bar, dot and text alike until the restore() below.
  painter.setOpacity(event_style::opacity(event, *model_.now));
  const QRectF r = line.rect;
  if (!line.timed) {
    QPainterPath bar;
    bar.addRoundedRect(r, 4, 4);
    painter.fillPath(bar, calendarColour(theme_, colour, CalendarUse::allDay));
  }
  double x = r.left() + 5;
  const double right = r.right() - 5;
  const double middle = r.center().y();
  if (line.timed) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(calendarColour(theme_, colour, CalendarUse::bar));
    painter.drawEllipse(QRectF(x, middle - 3, 6, 6));
    // Steps over the 6-point dot and a 5-point gap: in a line starting at 3, the dot spans 8 to 14
    // and the time starts at 19.
    x += 6 + 5;
    const QString time = QString::fromStdString(app::clockTime(*event.start, model_.zone()));
    const QFontMetricsF metrics(event_style::timeFont());
    painter.setFont(event_style::timeFont());
    painter.setPen(tokenColor(theme_, &app::ThemeTokens::text3));
    painter.drawText(QPointF(x, middle + (metrics.ascent() - metrics.descent()) / 2), time);
    x += metrics.horizontalAdvance(time) + 5;
  }
  const QString title = event.record.title.empty() ? QStringLiteral("(no title)")
                                                   : QString::fromStdString(event.record.title);
  const QFontMetricsF metrics(lineTitleFont());
  const QColor text = tokenColor(theme_, &app::ThemeTokens::text);
  painter.setPen(text);
  // Centres the text's full height on the line: with ascent 12, descent 3 and middle 50, the
  // baseline is 54.5 and the text spans 42.5 to 57.5.
  const double baseline = middle + (metrics.ascent() - metrics.descent()) / 2;
  // A narrow cell can leave the time past the right inset; the title then gets zero width, not a
  // negative one.
  const double room = std::max(right - x, 0.0);
  const double drawn =
      event_style::drawLine(painter, QPointF(x, baseline), {{title, lineTitleFont()}}, room);
  if (event_style::struckThrough(event)) {
    painter.fillRect(QRectF(x, middle, std::min(drawn, room), 1), text);
  }
  // Restored before the ring is painted, so the event's opacity does not fade it.
  painter.restore();
  // A 2-point ring from 1 inside the line to 1 outside it.
  if (model_.selectedID.get() == event.id) event_style::paintRing(painter, r, 4, theme_);
}

// The result points into cells_ and holds until the next layOut(); null means the point is on no
// event line.
const MonthView::Line* MonthView::lineAt(QPointF point) const {
  for (const auto& cell : cells_) {
    if (!cell.rect.contains(point)) continue;
    for (const auto& line : cell.lines) {
      if (line.rect.contains(point)) return &line;
    }
  }
  return nullptr;
}

bool MonthView::hidesSelected(const Cell& cell) const {
  const auto& selected = model_.selectedID.get();
  return selected && std::ranges::find(cell.hiddenIDs, *selected) != cell.hiddenIDs.end();
}

// Lines in every cell are searched before any count, so an event hidden on Monday but listed on
// Tuesday is framed on Tuesday.
std::optional<QRectF> MonthView::selectedBox() const {
  const auto& selected = model_.selectedID.get();
  if (!selected) return std::nullopt;
  for (const auto& cell : cells_) {
    for (const auto& line : cell.lines) {
      if (line.event.id == *selected) return line.rect;
    }
  }
  // Shown in no cell's lines: the first cell that counts it under "N more" anchors the card.
  for (const auto& cell : cells_) {
    if (hidesSelected(cell)) return cell.more;
  }
  return std::nullopt;
}

void MonthView::reportSelection() {
  const std::optional<QRectF> frame = selectedBox();
  // Without reported_, a first result of no selection would equal the empty lastReported_ and
  // never be sent.
  if (reported_ && frame == lastReported_) return;
  reported_ = true;
  lastReported_ = frame;
  // Sent from the event loop, so a host that sets selectedFrame just after construction still gets
  // the first report. Passing this as context drops the call if the view is destroyed first.
  QTimer::singleShot(0, this, [this, frame] { selectedFrame(frame); });
}

void MonthView::mousePressEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  // Copied: selecting lays the page out again.
  if (const auto* line = lineAt(at)) {
    const app::CalEvent hit = line->event;
    return model_.select(hit);
  }
  for (const auto& cell : cells_) {
    if (cell.number.contains(at)) {
      // Read before the model is called: a change announced by setSpan() would empty cells_ and
      // leave cell dangling. The return below keeps the loop from going on over those cells.
      const int64_t start = cell.day.start;
      model_.setSpan(app::CalendarSpan::day);
      model_.go(start);
      return;
    }
  }
  // The base class ignores the press, which lets Qt offer it to the parent widget.
  QWidget::mousePressEvent(event);
}

// Qt delivers the first click as an ordinary press, so the event has already gone through select()
// when this opens it.
void MonthView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (const auto* line = lineAt(event->position())) {
    const app::CalEvent hit = line->event;
    return model_.openDetail(hit);
  }
  QWidget::mouseDoubleClickEvent(event);
}

}  // namespace vorel::views
