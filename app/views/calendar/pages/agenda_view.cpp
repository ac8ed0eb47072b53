/*
 * Shows a calendar's days as a scrolling list of headings and event rows, and turns clicks into
 * calls on the calendar model. The model's day, event and clock signals make the scroll area
 * rebuild the inner list, which lays the sections out as items with fixed tops and heights.
 * Painting, hit testing, scrolling and the accessibility rectangles read those same items, so they
 * agree on where a row is. The selection lives in the model: a click hands it the event, and a
 * changed id comes back as a repaint and a scroll.
 */
#include "app/views/calendar/pages/agenda_view.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStringList>

#include "app/state/calendar/calendar_layout.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

// Space above the heading's text, its line, and space below; paintEvent repeats the 18 and the 16,
// so they change together.
constexpr double kHeading = 18 + 16 + 6;
constexpr double kRow = 40;
constexpr double kOuter = 12;  // the row's inset, and its content's inset within it
constexpr double kTimeWidth = 92;

bool declined(const app::CalEvent& event) {
  return event.record.myResponse == client::EventResponse::declined;
}
bool dimmedOut(const app::CalEvent& event) {
  return declined(event) || event.record.status == client::EventStatus::cancelled;
}

}  // namespace

// ---- AgendaView.

AgendaView::AgendaView(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent)
    : QScrollArea(parent), cal_(cal) {
  setObjectName("agenda");
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new AgendaList(cal_, theme, this);
  setWidget(list_);
  // A thin scroller in the theme's colours, as the hour grid's; the desktop's own is a light box
  // in the dark theme.
  auto restyle = [this, &theme] {
    // A connection below keeps a copy of this closure, which holds the theme by reference, so the
    // theme must outlive the view.
    setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }" +
                  scrollerStyle(theme));
  };
  restyle();
  // The clock is among the signals because the Join button and the fading of ended events depend
  // on the time; rebuild ends in the repaint that shows them.
  auto again = [this] { list_->rebuild(); };
  for (platform::Signal* change :
       {&cal_.days.changed(), &cal_.events.changed(), &cal_.now.changed()})
    connections_.push_back(change->connect(again));
  connections_.push_back(theme.onRedraw([this, restyle] {
    restyle();
    list_->update();
  }));
  // Another page of days opens at its first day (a selection on it scrolls there after).
  connections_.push_back(cal_.days.changed().connect([this] { verticalScrollBar()->setValue(0); }));
  // The selection the view starts with counts as seen, so a notification with the same id repaints
  // but does not scroll.
  lastSelected_ = cal_.selectedID.get();
  connections_.push_back(cal_.selectedID.observe([this] {
    list_->update();
    const auto now = cal_.selectedID.get();
    if (now == lastSelected_) return;
    lastSelected_ = now;
    if (now) scrollToSelection();
  }));
}

// Days without events are dropped, so a section's index is not its day's index in the model.
std::vector<AgendaView::Section> AgendaView::sections(const app::CalendarModel& cal) {
  std::vector<Section> out;
  for (const auto& day : *cal.days) {
    auto events = cal.dayEvents(day);
    if (!events.empty()) out.push_back({day, std::move(events)});
  }
  return out;
}

QString AgendaView::heading(const app::CalendarDay& day) {
  const QString date =
      dateTemplate(QDate::fromString(QString::fromStdString(day.key), Qt::ISODate), "EEEE d MMMM");
  return day.isToday ? "Today, " + date : date;
}

QString AgendaView::timeText(const app::CalEvent& event, const app::CalendarZone& zone) {
  // The dereferences below have no check of their own: they rely on shortTimed holding for events
  // that have both times.
  if (!shortTimed(event)) return "all day";
  return QString::fromStdString(app::clockTime(*event.start, zone)) + QChar(0x2013) +
         QString::fromStdString(app::clockTime(*event.end, zone));
}

QString AgendaView::timeText(const app::CalEvent& event, const app::CalendarZone& zone,
                             const app::CalendarDay& day) {
  // A timed meeting of a day or more is not all day on the days it begins and ends: "all day"
  // on a Sunday for one from Sunday 15:00 would say the morning is taken. Those days give the
  // hour it begins, or ends, beside the dash; the days between, and an event that runs from
  // midnight to midnight, are all day.
  if (shortTimed(event) || !event.start || !event.end) return timeText(event, zone);
  // Both comparisons are strict, so a start exactly at day.start or an end exactly at day.end does
  // not count. For an event from Sunday 15:00 to Tuesday 10:00, Sunday gives 15:00 and a dash,
  // Monday reads all day, and Tuesday gives a dash and 10:00.
  const bool begins = *event.start > day.start && *event.start < day.end;
  const bool ends = *event.end > day.start && *event.end < day.end;
  const QChar dash(0x2013);
  if (begins && ends) return timeText(event, zone);
  if (begins) return QString::fromStdString(app::clockTime(*event.start, zone)) + dash;
  if (ends) return dash + QString::fromStdString(app::clockTime(*event.end, zone));
  return "all day";
}

QString AgendaView::detailLine(const app::CalEvent& event) {
  const auto& record = event.record;
  QStringList parts;
  // The meeting's service, else the place.
  if (const std::string sub = app::calendar_layout::subtitle(event); !sub.empty())
    parts << QString::fromStdString(sub);
  // Three separate fields can mark an event tentative; the word is added once however many do.
  if (record.status == client::EventStatus::tentative ||
      record.myResponse == client::EventResponse::tentative ||
      record.showAs == client::ShowAs::tentative)
    parts << "tentative";
  if (declined(event)) parts << "declined";
  return parts.join(" · ");
}

std::optional<QRect> AgendaView::selectedFrame() const {
  const auto& id = cal_.selectedID.get();
  if (!id) return std::nullopt;
  const auto row = list_->rowRect(*id);
  if (!row) return std::nullopt;
  // Mapping through the list's position brings in the scroll offset. The viewport's geometry is in
  // this view's coordinates too, so the two compare directly; a row partly out of sight still
  // gives its whole frame.
  const QRect frame = row->toAlignedRect().translated(list_->mapTo(this, QPoint(0, 0)));
  if (!viewport()->geometry().intersects(frame)) return std::nullopt;
  return frame;
}

void AgendaView::scrollToSelection() {
  const auto& id = cal_.selectedID.get();
  if (!id) return;
  if (const auto row = list_->rowRect(*id)) {
    // Asks for the row's middle with a vertical margin of half its height, 20 for a 40-point row,
    // which brings in the whole row and not just its centre line.
    ensureVisible(static_cast<int>(row->center().x()), static_cast<int>(row->center().y()), 0,
                  static_cast<int>(row->height() / 2));
  }
}

// ---- AgendaList.

AgendaList::AgendaList(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), cal_(cal), theme_(theme) {
  setObjectName("agendaList");
  installEventAccessibility();
  rebuild();
}

// A day with two events and then a day with one give tops 0, 40, 80, 120 and 160, and a height of
// 200 + 20. Items name their section by index, so sections_ and items_ must be replaced together;
// pointers from itemAt do not outlast this call.
void AgendaList::rebuild() {
  sections_ = AgendaView::sections(cal_);
  items_.clear();
  double y = 0;
  for (size_t s = 0; s < sections_.size(); ++s) {
    items_.push_back({y, kHeading, s, std::nullopt, {}});
    y += kHeading;
    for (const auto& event : sections_[s].events) {
      items_.push_back(
          {y, kRow, s, event, QString::fromStdString(sections_[s].day.key + "/" + event.id)});
      y += kRow;
    }
  }
  // With no sections there must still be room for the message paintEvent writes at 80 to 100.
  setMinimumHeight(static_cast<int>(sections_.empty() ? 200 : y + 20));
  ++drawnRevision_;
  drawnEventsChanged(this);
  update();
}

// The rectangles depend on the widget's width, which is why resizeEvent raises the revision too.
std::vector<DrawnEvent> AgendaList::drawnEvents() const {
  std::vector<DrawnEvent> out;
  for (const auto& item : items_) {
    if (!item.event) continue;
    out.push_back({*item.event, QRectF(kOuter, item.top, width() - 2 * kOuter, item.height),
                   QString::fromStdString(item.event->accessibilityLabel(cal_.zone()))});
  }
  return out;
}

// joinRect and the live check dereference both times, so this must hold before either is used. At
// the moment the event ends the button is gone.
bool AgendaList::hasJoin(const app::CalEvent& event) const {
  return event.start && event.end && event.record.joinUrl && *event.end > cal_.now.get();
}

// Painting and clicking both take the button's place from here, since its width changes with
// whether the meeting is live. Its 22 points sit centred in the 40-point row, 9 from the top.
QRectF AgendaList::joinRect(const Item& item) const {
  const auto& event = *item.event;
  const bool live = meetingLive(*event.start, *event.end, cal_.now.get());
  const double width = joinButtonWidth("Join", live);
  return {this->width() - 2 * kOuter - width, item.top + (kRow - 22) / 2, width, 22};
}

// An event listed under several days has a row for each; the topmost is returned, so that is where
// scrolling goes.
std::optional<QRectF> AgendaList::rowRect(const std::string& eventID) const {
  for (const auto& item : items_) {
    if (item.event && item.event->id == eventID)
      return QRectF(kOuter, item.top, width() - 2 * kOuter, item.height);
  }
  return std::nullopt;
}

// The row's outer inset takes clicks too: the whole width is the row's.
const AgendaList::Item* AgendaList::itemAt(QPointF point) const {
  if (point.x() < 0 || point.x() >= width()) return nullptr;
  // A row owns its top edge but not its bottom one, so a point on the border of two rows belongs
  // to the lower. Headings give null.
  for (const auto& item : items_) {
    if (item.event && point.y() >= item.top && point.y() < item.top + item.height) return &item;
  }
  return nullptr;
}

void AgendaList::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (sections_.empty()) {
    painter.setFont(uiFont(13));
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
    painter.drawText(QRectF(0, 80, width(), 20), Qt::AlignHCenter | Qt::AlignTop,
                     "Nothing in these " + QString::number(14) + " days");
    return;
  }
  const auto& zone = cal_.zone();
  const int64_t now = cal_.now.get();
  const auto& selected = cal_.selectedID.get();
  for (const auto& item : items_) {
    const auto& day = sections_[item.section].day;
    if (!item.event) {
      painter.setFont(uiFont(12, QFont::DemiBold));
      painter.setPen(
          tokenColor(theme_, day.isToday ? &ThemeTokens::accentText : &ThemeTokens::text2));
      painter.drawText(QRectF(24, item.top + 18, width() - 48, 16),
                       Qt::AlignLeft | Qt::AlignVCenter, AgendaView::heading(day));
      continue;
    }
    const auto& event = *item.event;
    const auto& record = event.record;
    const bool isSelected = selected && *selected == event.id;
    // Declined or cancelled wins over ended, so a cancelled event keeps 0.45 after its end.
    painter.setOpacity(dimmedOut(event) ? 0.45 : event.end && *event.end <= now ? 0.55 : 1);
    const QRectF row(kOuter, item.top, width() - 2 * kOuter, kRow);
    if (isSelected) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(tokenColor(theme_, &ThemeTokens::fill));
      painter.drawPath(continuousRect(row, 8));
      painter.setBrush(tokenColor(theme_, &ThemeTokens::accent));
      painter.drawPath(continuousRect(QRectF(row.left() + 1, row.center().y() - 9, 2, 18), 1));
    }
    double x = row.left() + kOuter;
    painter.setFont(monoFont(11.5, QFont::Medium));
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
    painter.drawText(QRectF(x, row.top(), kTimeWidth, kRow), Qt::AlignRight | Qt::AlignVCenter,
                     AgendaView::timeText(event, zone, day));
    x += kTimeWidth + 12;
    const QColor bar = calendarBar(theme_, record.color);
    const QRectF barRect(x, row.center().y() - 11, 3, 22);
    if (record.showAs == client::ShowAs::free) {
      // An event shown as free gets a hollow bar; half a point off each side keeps the outline
      // within it.
      painter.setPen(QPen(bar, 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(continuousRect(barRect.adjusted(0.5, 0.5, -0.5, -0.5), 1));
    } else {
      painter.setPen(Qt::NoPen);
      painter.setBrush(bar);
      painter.drawPath(continuousRect(barRect, 1.5));
    }
    x += 3 + 12;
    // The text's right limit: the row's inner edge, or 8 points before the Join button, so a long
    // title is elided and not drawn under it.
    double right = row.right() - kOuter;
    if (hasJoin(event)) {
      const QRectF join = joinRect(item);
      paintJoinButton(painter, join, "Join", meetingLive(*event.start, *event.end, now), theme_);
      right = join.left() - 8;
    }
    const QString detail = AgendaView::detailLine(event);
    QFont title = uiFont(13);
    title.setStrikeOut(dimmedOut(event));
    const QFontMetricsF titleMetrics(title);
    const QFont small = uiFont(11.5);
    const QFontMetricsF smallMetrics(small);
    const double textHeight =
        titleMetrics.height() + (detail.isEmpty() ? 0 : 1 + smallMetrics.height());
    double y = row.center().y() - textHeight / 2;
    painter.setFont(title);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text));
    const QString name = record.title.empty() ? "(no title)" : QString::fromStdString(record.title);
    painter.drawText(QRectF(x, y, right - x, titleMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(name, Qt::ElideRight, right - x));
    if (!detail.isEmpty()) {
      y += titleMetrics.height() + 1;
      painter.setFont(small);
      painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
      painter.drawText(QRectF(x, y, right - x, smallMetrics.height()),
                       Qt::AlignLeft | Qt::AlignVCenter,
                       smallMetrics.elidedText(detail, Qt::ElideRight, right - x));
    }
    // Headings set no opacity, so without this one that follows a faded row would be faded too.
    painter.setOpacity(1);
  }
}

void AgendaList::mousePressEvent(QMouseEvent* event) {
  const Item* item = itemAt(event->position());
  if (!item) return;
  // The button is tested first, so a click on it joins and does not go on to select the row.
  if (hasJoin(*item->event) && joinRect(*item).contains(event->position())) {
    cal_.join(*item->event);
    return;
  }
  cal_.select(*item->event);
}

void AgendaList::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt sends a press for the first click before this event, so the row's selection has been asked
  // for by then.
  if (const Item* item = itemAt(event->position())) cal_.openDetail(*item->event);
}

}  // namespace vorel::views
