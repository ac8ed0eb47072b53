/*
 * Words and small painted widgets shared by the calendar views. The text functions work from their
 * arguments alone, turning days, events and meeting details into display strings, with day numbers
 * and Unix times going through dayDate() and localDate() to become dates. The widgets measure and
 * paint with the same fonts and gaps, so a change to one side has to be made to the other. Theme
 * colours are looked up at each paint and not stored.
 */
#include "app/views/calendar/calendar_kit.h"

#include "app/views/calendar/calendar_colours.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <functional>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::CalendarSpan;
using app::ThemeTokens;

namespace {

// In seconds, the unit of event times.
constexpr int64_t kDay = 86400;

QString formatted(const QDate& date, const char* pattern) { return dateTemplate(date, pattern); }

}  // namespace

// Day 0 is 1 January 1970, so day 31 is 1 February 1970; negative numbers give earlier dates.
QDate dayDate(int64_t day) { return QDate(1970, 1, 1).addDays(day); }

QDate localDate(int64_t unix, const app::CalendarZone& zone) { return dayDate(zone.dayOf(unix)); }

// Gives the heading and the smaller note beside it. The note stays empty for a day or a month, and
// both are empty for a page without days.
std::pair<QString, QString> calendarTitle(CalendarSpan span,
                                          const std::vector<app::CalendarDay>& days) {
  if (days.empty()) return {};
  // The day key is the day in the user's zone; reading it back avoids a second zone sum.
  auto date = [](const app::CalendarDay& day) {
    return QDate::fromString(QString::fromStdString(day.key), Qt::ISODate);
  };
  const QDate first = date(days.front());
  switch (span) {
    case CalendarSpan::day:
      return {formatted(first, "EEEE d MMMM y"), {}};
    case CalendarSpan::workWeek:
    case CalendarSpan::week: {
      // The week is the one that holds most of the page's days, its Thursday: a page that starts
      // on Sunday belongs to the ISO week of the Monday after.
      const QDate thursday = first.addDays((4 - first.dayOfWeek() + 7) % 7);
      // Qt numbers Monday 1 to Sunday 7, so a Monday page adds (4 - 1 + 7) % 7 = 3 days to reach
      // Thursday and a Sunday page (4 - 7 + 7) % 7 = 4. The month still comes from the first day:
      // a week starting on 29 June is headed June.
      return {formatted(first, "MMMM y"), "Week " + QString::number(thursday.weekNumber())};
    }
    // On a page of 42 days the middle one is index 21, three weeks in and so past any leading
    // days.
    case CalendarSpan::month:
      // A month page starts with days of the month before: its middle day names it.
      return {formatted(date(days[days.size() / 2]), "MMMM y"), {}};
    case CalendarSpan::agenda:
      // "Next" only while the page starts today: a page ahead or behind is another fortnight.
      return {formatted(first, "MMMM y"), days.front().isToday ? "Next 14 days" : "14 days"};
  }
  return {};
}

QString spanLabel(CalendarSpan span) {
  switch (span) {
    case CalendarSpan::day:
      return "Day";
    case CalendarSpan::workWeek:
      return "Work week";
    case CalendarSpan::week:
      return "Week";
    case CalendarSpan::month:
      return "Month";
    case CalendarSpan::agenda:
      return "Agenda";
  }
  return {};
}

QString spanKey(CalendarSpan span) {
  switch (span) {
    case CalendarSpan::day:
      return "D";
    case CalendarSpan::workWeek:
      return "X";
    case CalendarSpan::week:
      return "W";
    case CalendarSpan::month:
      return "M";
    case CalendarSpan::agenda:
      return "A";
  }
  return {};
}

QString pagingWord(CalendarSpan span) {
  if (span == CalendarSpan::day) return "day";
  if (span == CalendarSpan::month) return "month";
  // The agenda pages by 14 days, which "week" would misstate.
  if (span == CalendarSpan::agenda) return "14 days";
  // Week and work week both page by a week.
  return "week";
}

// The handle's colour is written into the returned string, so the style has to be built and set
// again after a theme change. The zero-height line rules remove the arrow buttons.
QString scrollerStyle(const app::ThemeStore& theme) {
  return QStringLiteral(
             "QScrollBar:vertical{background:transparent;width:8px;margin:0}"
             "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:24px;"
             "margin:2px 2px 2px 0}"
             "QScrollBar::add-line,QScrollBar::sub-line{height:0}"
             "QScrollBar::add-page,QScrollBar::sub-page{background:transparent}")
      .arg(css(tokenColor(theme, &app::ThemeTokens::line)));
}

// Keeps the last part of the zone's name: "America/Argentina/Buenos_Aires" gives "Buenos Aires",
// and "UTC", having no slash, stays whole.
QString zoneCity(const QString& zoneId) {
  const QStringList parts = zoneId.split('/', Qt::SkipEmptyParts);
  QString city = parts.isEmpty() ? zoneId : parts.back();
  return city.replace('_', ' ');
}

QString spokenDay(const std::string& key) {
  const auto day = app::CalendarZone::dayNamed(key);
  // A key that names no day is shown as it is, so the text is not left blank.
  if (!day) return QString::fromStdString(key);
  return formatted(dayDate(*day), "EEEE d MMMM");
}

QString joinTitle(client::MeetingProvider provider) {
  const auto name = app::providerShort(provider);
  return name.empty() ? QString("Join") : "Join " + QString::fromStdString(name);
}

// Live from 300 seconds before the start up to, but not including, the end: a meeting from 10:00
// to 10:30 is live at 9:55:00 and no longer at 10:30:00.
bool meetingLive(int64_t start, int64_t end, int64_t now) {
  return now >= start - 300 && now < end;
}

QString meetingCountdown(int64_t start, int64_t end, int64_t now, const app::CalendarZone& zone) {
  // A later day's meeting reads as the snoozed list's wake times do.
  const auto later = [now, &zone](int64_t at) {
    return wakeText(at, now, zone.offsetAt).toStdString();
  };
  return QString::fromStdString(app::countdown(start, end, now, zone, later));
}

// Judged by length, not by date: 23:00 to 01:00 counts although it crosses midnight, while exactly
// 24 hours does not. An event lacking a start or an end gives false.
bool shortTimed(const app::CalEvent& event) {
  return event.start && event.end && *event.end - *event.start < kDay;
}

QString detailWhen(const client::EventDetail& detail, const app::CalendarZone& zone) {
  QString when;
  if (const auto* timed = std::get_if<client::EventTime::Timed>(&detail.time.value)) {
    const QString text = QString::fromStdString(timed->text);
    // Over several days the core's text begins with the start's own day ("Thu 24 Dec 09:00 to
    // Sun 27 Dec 09:00"); a day before it would say the date twice.
    when = timed->namesDays ? text
                            : formatted(localDate(timed->start, zone), "EEE d MMM") + " · " + text;
  } else if (const auto* days = std::get_if<client::EventTime::AllDay>(&detail.time.value)) {
    when = spokenDay(days->firstDay);
    // `lastDay` is the last day itself, not the day after, so a one-day event has equal keys and
    // is named once.
    if (days->firstDay != days->lastDay) when += " to " + spokenDay(days->lastDay);
  }
  if (detail.repeat) when += " · " + QString::fromStdString(*detail.repeat);
  return when;
}

// The order of the tests is the precedence, as only one status is returned: a cancelled event the
// user had declined reads "Cancelled". Nothing is returned when there is nothing to point out.
std::optional<QString> detailStatus(const client::EventDetail& detail) {
  if (detail.status == client::EventStatus::cancelled) return "Cancelled";
  if (detail.myResponse == client::EventResponse::declined) return "You declined";
  if (detail.status == client::EventStatus::tentative || detail.showAs == client::ShowAs::tentative)
    return "Tentative";
  if (detail.showAs == client::ShowAs::free) return "Shows as free";
  return std::nullopt;
}

// Reminders of 10, 1440 and 60 minutes come out as "1 day before", "1 h before" and "10 min
// before", joined as a list. Email reminders and kinds not given in minutes are not listed.
std::optional<QString> remindersText(const std::vector<client::AlarmInfo>& alarms) {
  std::vector<int64_t> minutes;
  for (const auto& alarm : alarms) {
    if (const auto* before = std::get_if<client::AlarmInfo::Before>(&alarm.value)) {
      if (!before->email) minutes.push_back(before->minutes);
    }
  }
  if (minutes.empty()) {
    if (alarms.empty()) return std::nullopt;
    // There are alarms, but none that can be put in minutes, so only their existence is told.
    return "reminder set";
  }
  // Largest first, which is the order in which they go off.
  std::sort(minutes.begin(), minutes.end(), std::greater<>());
  QStringList texts;
  for (const int64_t m : minutes) {
    // Zero and negative values are handled before the divisions: 0 % 1440 is 0 and would read "0
    // days before", and -60 would read "-1 h before".
    if (m == 0) {
      texts << "at the start";
    } else if (m < 0) {
      texts << QString::number(-m) + " min after";
    } else if (m % 1440 == 0) {
      // Days are tried before hours because 1440 divides by 60 as well and would read "24 h
      // before". A value that fits neither, such as 90, stays in minutes.
      texts << QString::number(m / 1440) + " day" + (m == 1440 ? "" : "s") + " before";
    } else if (m % 60 == 0) {
      texts << QString::number(m / 60) + " h before";
    } else {
      texts << QString::number(m) + " min before";
    }
  }
  // Joined as the user's language writes a list ("a, b and c", "a, b, and c").
  return (minutes.size() == 1 ? "reminder " : "reminders ") + QLocale().createSeparatedList(texts);
}

QString calendarRowText(const client::EventDetail& detail, uint32_t copies) {
  QString text = QString::fromStdString(detail.calendarName);
  // `copies` includes the calendar already named: 3 gives "also in 2 other calendars", while 0 and
  // 1 add nothing.
  if (copies >= 2) {
    text +=
        " · also in " + QString::number(copies - 1) + " other calendar" + (copies == 2 ? "" : "s");
  }
  if (const auto reminders = remindersText(detail.alarms)) text += " · " + *reminders;
  return text;
}

// Expects a four-character prefix such as "tel:" and drops it, then keeps what stands before the
// first comma, so "tel:+3120,,55#" shows "+3120". Percent escapes are decoded for reading. An
// entry with nothing left after the prefix is shown whole.
QString phoneLabel(const std::string& entry) {
  const QString rest = QString::fromStdString(entry.size() >= 4 ? entry.substr(4) : "");
  const QStringList pieces = rest.split(',', Qt::SkipEmptyParts);
  const QString first = pieces.isEmpty() ? QString::fromStdString(entry) : pieces.front();
  const QString decoded = QUrl::fromPercentEncoding(first.toUtf8());
  return decoded.isEmpty() ? first : decoded;
}

// One line per response group in the order given, with the user as "you" and others by name, or by
// address when the name is empty. Rooms follow on a last line of their own.
std::vector<QString> attendeeLines(const client::EventDetail& detail) {
  auto word = [](client::EventResponse response) { return QString(app::responseWord(response)); };
  auto person = [](const std::string& name, const std::string& address) {
    return QString::fromStdString(name.empty() ? address : name);
  };
  std::vector<QString> lines;
  for (const auto& group : detail.attendees) {
    QStringList people;
    for (const auto& p : group.people)
      people << (p.isMe ? QString("you") : person(p.name, p.address));
    lines.push_back(word(group.response) + ": " + people.join(", "));
  }
  if (!detail.rooms.empty()) {
    QStringList rooms;
    for (const auto& room : detail.rooms) rooms << person(room.name, room.address);
    lines.push_back("Rooms: " + rooms.join(", "));
  }
  return lines;
}

QColor calendarBar(const app::ThemeStore& theme, const std::optional<std::string>& color) {
  return calendarColour(theme, color, CalendarUse::bar);
}

// ---- JoinButton.

JoinButton::JoinButton(const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), theme_(theme) {
  setToolTip("Join the online meeting");
  setCursor(Qt::PointingHandCursor);
  // Layouts take the size from sizeHint() and do not stretch it, which is why set() has to
  // announce a changed width.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void JoinButton::set(QString title, bool live, std::function<void()> action) {
  // Compared before the members are overwritten. `live` matters to the width because it changes
  // the font's weight.
  const bool resized = title != title_ || live != live_;
  title_ = std::move(title);
  live_ = live;
  action_ = std::move(action);
  setAccessibleName(title_);
  if (resized) updateGeometry();
  update();
}

QSize JoinButton::sizeHint() const {
  return {static_cast<int>(std::ceil(joinButtonWidth(title_, live_))), 22};
}

// Uses the font paintJoinButton() draws with, and the two must stay alike or the title no longer
// fits. The title is centred, so the extra 20 leaves 10 on each side.
double joinButtonWidth(const QString& title, bool live) {
  const QFont font = uiFont(12, live ? QFont::DemiBold : QFont::Medium);
  return QFontMetricsF(font).horizontalAdvance(title) + 20;
}

void paintJoinButton(QPainter& painter, const QRectF& box, const QString& title, bool live,
                     const app::ThemeStore& theme) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (live) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(theme, &ThemeTokens::accent));
  } else {
    painter.setPen(QPen(tokenColor(theme, &ThemeTokens::line), 1));
    painter.setBrush(Qt::NoBrush);
  }
  // Half a pixel inward on each side keeps the one-pixel outline wholly inside the box.
  painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
  painter.setFont(uiFont(12, live ? QFont::DemiBold : QFont::Medium));
  painter.setPen(tokenColor(theme, live ? &ThemeTokens::raise : &ThemeTokens::text2));
  painter.drawText(box, Qt::AlignCenter, title);
  painter.restore();
}

void JoinButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintJoinButton(painter, QRectF(rect()), title_, live_, theme_);
}

void JoinButton::mouseReleaseEvent(QMouseEvent* event) {
  // Acts on release and only inside the button, so dragging off before letting go cancels. An
  // empty action is passed over.
  if (rect().contains(event->position().toPoint()) && action_) action_();
}

// ---- KeyHint.

constexpr double kHintGap = 5;  // between caps, and between the last cap and the label

KeyHint::KeyHint(const app::ThemeStore& theme, std::vector<QString> keys, QString label,
                 QWidget* parent)
    : QWidget(parent), theme_(theme), keys_(std::move(keys)), label_(std::move(label)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Reads the member, since the parameter `label` has been moved from by now.
  setObjectName(label_);
}

// Adds up what paintEvent() lays out: two caps 18 wide take 2 × (18 + 5) = 46 before the label.
// Rounded up so that the label is not cut.
QSize KeyHint::sizeHint() const {
  double width = 0;
  for (const auto& key : keys_)
    width += keyCapSize(app::keyCap(key.toStdString(), false)).width() + kHintGap;
  width += QFontMetricsF(uiFont(11.5)).horizontalAdvance(label_);
  return {static_cast<int>(std::ceil(width)), 20};
}

void KeyHint::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  double x = 0;
  for (const auto& key : keys_) {
    const auto look = app::keyCap(key.toStdString(), false);
    const QSizeF size = keyCapSize(look);
    paintKeyCap(painter, {x, (height() - size.height()) / 2}, look, theme_);
    x += size.width() + kHintGap;
  }
  painter.setFont(uiFont(11.5));
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  // `x` already includes the gap after the last cap, and without keys the label starts at the left
  // edge.
  painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, label_);
}

// ---- ThemedPane.

ThemedPane::ThemedPane(const app::ThemeStore& theme, app::Token fill, QWidget* parent,
                       Qt::Edges rules)
    : QWidget(parent), theme_(theme), fill_(fill), rules_(rules) {}

// The fill goes first, as it covers the whole pane; the rules are then drawn over it, one pixel
// wide and inside the edges, so they take no room from the layout and child widgets can cover
// them.
void ThemedPane::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), tokenColor(theme_, fill_));
  const QColor rule = tokenColor(theme_, &ThemeTokens::line2);
  if (rules_ & Qt::TopEdge) painter.fillRect(QRectF(0, 0, width(), 1), rule);
  if (rules_ & Qt::BottomEdge) painter.fillRect(QRectF(0, height() - 1, width(), 1), rule);
  if (rules_ & Qt::LeftEdge) painter.fillRect(QRectF(0, 0, 1, height()), rule);
  if (rules_ & Qt::RightEdge) painter.fillRect(QRectF(width() - 1, 0, 1, height()), rule);
}

}  // namespace vorel::views
