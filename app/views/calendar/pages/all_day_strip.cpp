/*
 * Paints the day names and all-day bars above a calendar page and passes clicks to callbacks the
 * host sets. The host hands over a whole content value at a time; if it differs from the last, the
 * strip repaints, announces its drawn events and reports the selected event's frame. Positions are
 * worked out from the content and the current width when needed, by the same functions for
 * painting, clicks and accessibility. Events past the third lane have no bar and are counted per
 * day instead.
 */
#include "app/views/calendar/pages/all_day_strip.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>

#include "app/views/calendar/calendar_colours.h"
#include "app/views/calendar/pages/event_block.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

// The names' part ends with the one-point line that paintEvent draws at 36.
constexpr double kNamesHeight = 37;
// A 20-point bar and the 3-point gap beneath it.
constexpr double kLanePitch = 23;
// The row under the third lane that counts, per day, the events no lane shows.
constexpr int kMoreHeight = 16;

const QFont& weekdayFont() {
  static const QFont font = uiFont(12);
  return font;
}

// Monospaced digits, so the numbers of a week stand in even columns.
const QFont& dayFont() {
  static const QFont font = monoFont(17, QFont::DemiBold);
  return font;
}

const QFont& laneFont() {
  static const QFont font = uiFont(11.5);
  return font;
}

}  // namespace

// The short weekday and the day of the month of a day's key, in the user's language.
QString shortWeekday(const app::CalendarDay& day) {
  const QDate date = QDate::fromString(QString::fromStdString(day.key), Qt::ISODate);
  return QLocale().dayName(date.dayOfWeek(), QLocale::ShortFormat);
}

int dayOfMonth(const app::CalendarDay& day) {
  return QDate::fromString(QString::fromStdString(day.key), Qt::ISODate).day();
}

DayStrip::DayStrip(const app::ThemeStore& theme, const app::CalendarZone& zone, double gutter,
                   bool showsNames, bool showsEmptyLane, QWidget* parent)
    : QWidget(parent),
      theme_(theme),
      zone_(zone),
      gutter_(gutter),
      showsNames_(showsNames),
      showsEmptyLane_(showsEmptyLane) {
  setAccessibleName(QStringLiteral("All-day events"));
  // Seconds since the epoch; event ends are compared with this number, so the host's now must use
  // the same unit.
  content_.now = static_cast<int64_t>(QDateTime::currentSecsSinceEpoch());
  installEventAccessibility();
}

// Lanes count from 0 and empty ones between are included: lanes 0 and 2 need three. No events give
// 0, and lane 4 alone gives the limit of three.
int DayStrip::laneCount(const DayStripContent& content) {
  int highest = -1;
  for (const auto& lane : content.lanes) highest = std::max(highest, lane.lane);
  return std::min(highest + 1, kMaxLanes);
}

bool DayStrip::hidesSome(const DayStripContent& content) {
  return std::ranges::any_of(content.lanes,
                             [](const app::LaneEvent& lane) { return lane.lane >= kMaxLanes; });
}

std::vector<int> DayStrip::hiddenPerDay(const DayStripContent& content) {
  std::vector<int> hidden(content.days.size(), 0);
  for (const auto& lane : content.lanes) {
    if (lane.lane < kMaxLanes) continue;
    // The span is clipped to the days shown: on a seven-day page a hidden event from day -1 to day
    // 1 adds one to days 0 and 1.
    for (int day = std::max(lane.first, 0);
         day <= lane.last && day < static_cast<int>(hidden.size()); ++day)
      ++hidden[static_cast<size_t>(day)];
  }
  return hidden;
}

int DayStrip::preferredHeight() const { return preferredHeight(content_); }

int DayStrip::preferredHeight(const DayStripContent& content) const {
  // With names, two lanes give 37 + 2 * 23 + 8 = 91, and more than three give 37 + 77 + 16 = 130.
  // With no events the band is dropped, unless the strip keeps an empty lane: 37 + 31 = 68.
  const int lanes = laneCount(content);
  int band = lanes > 0 || showsEmptyLane_ ? std::max(lanes, 1) * 23 + 8 : 0;
  // Three lanes at most; what lies below them is counted, not left out without a word.
  if (hidesSome(content)) band += kMoreHeight;
  return (showsNames_ ? static_cast<int>(kNamesHeight) : 0) + band;
}

// Lies just under the third lane: with names its top is 41 + 69 - 1 = 109, and that lane's bars
// end at 107.
QRectF DayStrip::moreBox(size_t day) const {
  const double column = columnWidth();
  return QRectF(gutter_ + column * static_cast<double>(day) + 3,
                (showsNames_ ? 41 : 4) + kMaxLanes * kLanePitch - 1, column - 6, kMoreHeight);
}

double DayStrip::columnWidth() const {
  // Before any content there are no days; counting at least one avoids a division by zero.
  return (width() - gutter_) / static_cast<double>(std::max<size_t>(content_.days.size(), 1));
}

// Bars stand 3 points in from the columns they span, both end days included. With a gutter of 50
// and columns of 100, days 1 to 2 give a left of 153 and a width of 194.
QRectF DayStrip::box(const app::LaneEvent& event) const {
  const double column = columnWidth();
  return QRectF(gutter_ + column * event.first + 3,
                (showsNames_ ? 41 : 4) + event.lane * kLanePitch,
                column * (event.last - event.first + 1) - 6, 20);
}

bool DayStrip::setContent(DayStripContent content) {
  // Compared before the move empties the argument. The lanes are not compared, so a caller that
  // changes them must change the revision too, or no repaint is asked for.
  const bool same = content.revision == content_.revision &&
                    content.selectedID == content_.selectedID && content.now == content_.now &&
                    content.days == content_.days;
  content_ = std::move(content);
  if (same) return false;
  ++drawnRevision_;
  drawnEventsChanged(this);
  update();
  reportSelection();
  return true;
}

std::vector<DrawnEvent> DayStrip::drawnEvents() const {
  std::vector<DrawnEvent> out;
  for (const auto& lane : content_.lanes) {
    if (lane.lane >= kMaxLanes) continue;
    out.push_back(
        {lane.event, box(lane), QString::fromStdString(lane.event.accessibilityLabel(zone_))});
  }
  return out;
}

std::optional<QRectF> DayStrip::selectedBox() const {
  if (!content_.selectedID) return std::nullopt;
  for (const auto& lane : content_.lanes) {
    if (lane.event.id != *content_.selectedID) continue;
    if (lane.lane < kMaxLanes) return box(lane);
    // Below the third lane the event has no bar: its day's count stands for it, so the selection
    // shows and the detail card has a place to open beside.
    const int day = std::max(lane.first, 0);
    // An event that begins before the page stands at its first day; one that begins past the last
    // day has no place.
    if (day >= static_cast<int>(content_.days.size())) return std::nullopt;
    return moreBox(static_cast<size_t>(day));
  }
  return std::nullopt;
}

void DayStrip::reportSelection() {
  const std::optional<QRectF> frame = selectedBox();
  // The flag lets the first report go out even when nothing is selected; after that an unchanged
  // frame is not repeated.
  if (reported_ && frame == lastReported_) return;
  reported_ = true;
  lastReported_ = frame;
  // Reported from the event loop, once the current call has finished. With the strip as the
  // timer's context, the report is dropped if the strip is destroyed first.
  QTimer::singleShot(0, this, [this, frame] { selectedFrame(frame); });
}

void DayStrip::paintEvent(QPaintEvent*) {
  if (content_.days.empty()) return;
  QPainter painter(this);
  const double column = columnWidth();
  const QColor line2 = tokenColor(theme_, &app::ThemeTokens::line2);
  const QColor text = tokenColor(theme_, &app::ThemeTokens::text);
  const int height = preferredHeight();
  if (showsNames_) {
    const QFontMetricsF weekdayMetrics(weekdayFont());
    for (size_t i = 0; i < content_.days.size(); ++i) {
      const auto& day = content_.days[i];
      const double x = gutter_ + column * static_cast<double>(i) + 10;
      const QString name = shortWeekday(day);
      painter.setFont(weekdayFont());
      painter.setPen(day.isToday ? text : tokenColor(theme_, &app::ThemeTokens::text3));
      painter.drawText(QPointF(x, 26), name);
      painter.setFont(dayFont());
      painter.setPen(tokenColor(
          theme_, day.isToday ? &app::ThemeTokens::accentText : &app::ThemeTokens::text2));
      painter.drawText(QPointF(x + weekdayMetrics.horizontalAdvance(name) + 6, 26),
                       QString::number(dayOfMonth(day)));
    }
    painter.fillRect(QRectF(0, 36, width(), 1), line2);
    // Without a band the names are all there is, and the line just drawn closes the strip.
    if (height <= kNamesHeight) return;
  } else if (height == 0) {
    return;
  }
  const QString label = QStringLiteral("all day");
  const double labelWidth = QFontMetricsF(hourLabelFont()).horizontalAdvance(label);
  // The label ends 10 points before the gutter's edge and needs 4 more on its left; a narrower
  // gutter goes without it.
  if (labelWidth + 14 <= gutter_) {
    painter.setFont(hourLabelFont());
    painter.setPen(tokenColor(theme_, &app::ThemeTokens::text3));
    painter.drawText(QPointF(gutter_ - 10 - labelWidth, showsNames_ ? 52 : 15), label);
  }
  for (const auto& lane : content_.lanes) {
    if (lane.lane >= kMaxLanes) continue;
    const QRectF bar = box(lane);
    const auto& event = lane.event;
    // Keeps the event's opacity to its own bar; the selection ring comes after the restore, at
    // full strength.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(event_style::opacity(event, content_.now));
    QPainterPath shape;
    shape.addRoundedRect(bar, 5, 5);
    painter.fillPath(shape, calendarColour(theme_, event.record.color, CalendarUse::allDay));
    const QString title = event.record.title.empty() ? QStringLiteral("(no title)")
                                                     : QString::fromStdString(event.record.title);
    const double room = std::max(bar.width() - 14, 0.0);
    painter.setPen(text);
    const double drawn = event_style::drawLine(painter, QPointF(bar.left() + 7, bar.top() + 14),
                                               {{title, laneFont()}}, room);
    // The title may have been cut, so the line follows the width drawn, not the full text's.
    if (event_style::struckThrough(event)) {
      painter.fillRect(QRectF(bar.left() + 7, bar.center().y(), std::min(drawn, room), 1), text);
    }
    painter.restore();
    if (content_.selectedID && *content_.selectedID == event.id) {
      event_style::paintRing(painter, bar.adjusted(-1.5, -1.5, 1.5, 1.5), 6.5, theme_);
    }
  }
  // Past the third lane a day's other all-day events would be hidden with no sign of them: the
  // count of those left out says they are there.
  const auto hidden = hiddenPerDay(content_);
  painter.setFont(uiFont(11));
  painter.setPen(tokenColor(theme_, &app::ThemeTokens::text3));
  for (size_t day = 0; day < hidden.size(); ++day) {
    if (hidden[day] == 0) continue;
    painter.drawText(moreBox(day).adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::number(hidden[day]) + " more");
  }
  // A selected event with a bar got its ring in the loop above; here the ring goes round the day's
  // count.
  if (const auto selected = selectedBox(); selected && hidesSelected()) {
    painter.setRenderHint(QPainter::Antialiasing);
    event_style::paintRing(painter, selected->adjusted(-1.5, -1.5, 1.5, 1.5), 6.5, theme_);
  }
  painter.fillRect(QRectF(0, this->height() - 1, width(), 1), line2);
}

bool DayStrip::hidesSelected() const {
  return content_.selectedID &&
         std::ranges::any_of(content_.lanes, [this](const app::LaneEvent& lane) {
           return lane.event.id == *content_.selectedID && lane.lane >= kMaxLanes;
         });
}

std::optional<app::CalEvent> DayStrip::eventAt(QPointF point) const {
  // Searched from last to first, so where bars overlap the one painted on top is hit.
  for (auto it = content_.lanes.rbegin(); it != content_.lanes.rend(); ++it) {
    // Hidden lanes must be passed over: box would place lane 3 across the counts and take their
    // clicks.
    if (it->lane >= kMaxLanes) continue;
    if (box(*it).contains(point)) return it->event;
  }
  return std::nullopt;
}

void DayStrip::mousePressEvent(QMouseEvent* event) {
  const auto hit = eventAt(event->position());
  // The hit is a copy, so it stays whole even if the host replaces the content while handling it.
  if (hit) return select(*hit);
  const auto hidden = hiddenPerDay(content_);
  for (size_t day = 0; day < hidden.size(); ++day) {
    if (hidden[day] > 0 && moreBox(day).contains(event->position())) {
      // A copy: showing the day gives the strip new content.
      const app::CalendarDay shown = content_.days[day];
      return showDay(shown);
    }
  }
  QWidget::mousePressEvent(event);
}

void DayStrip::mouseDoubleClickEvent(QMouseEvent* event) {
  const auto hit = eventAt(event->position());
  // Qt's default for a double click calls mousePressEvent, so one away from the bars acts as
  // another press.
  if (!hit) return QWidget::mouseDoubleClickEvent(event);
  open(*hit);
}

}  // namespace vorel::views
