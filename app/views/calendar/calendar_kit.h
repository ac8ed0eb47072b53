// Calendar mode's views (this folder): the mode view with its sidebar, mini month, header,
// footer, agenda and event detail card, and the today panel beside mail. The drawn week grid and
// month view join them through CalendarModeView::setSpanView.
//
// What they share: the texts the header, footer, agenda and detail card show, worked out from the
// calendar model's values so they are tested without widgets, the calendar's bar colour, and the
// small join button and key hint the strips draw.
#pragma once

#include <QColor>
#include <QDate>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/theme/theme_store.h"

namespace vorel::views {

// The header's title and its secondary text for a page.
std::pair<QString, QString> calendarTitle(app::CalendarSpan span,
                                          const std::vector<app::CalendarDay>& days);
// The span switcher's label and key letter.
QString spanLabel(app::CalendarSpan span);
QString spanKey(app::CalendarSpan span);
// What the footer's paging hint names: "day", "month", "14 days" or "week".
QString pagingWord(app::CalendarSpan span);

// The style of the calendar's thin vertical scrollers, in the theme's colours.
QString scrollerStyle(const app::ThemeStore& theme);
// The city of a zone's identifier: "Europe/Amsterdam" gives "Amsterdam", "America/Argentina/
// Buenos_Aires" "Buenos Aires".
QString zoneCity(const QString& zoneId);
// The date of a day key's day; the day number of the calendar zone.
QDate dayDate(int64_t day);
QDate localDate(int64_t unix, const app::CalendarZone& zone);
// A day key as "Monday 12 January"; the key unchanged when it is no date.
QString spokenDay(const std::string& key);
// "Join" with the service's short name.
QString joinTitle(client::MeetingProvider provider);
// Whether a meeting from start to end is about to start or running at `now`.
bool meetingLive(int64_t start, int64_t end, int64_t now);
// The countdown to a meeting: "now", "in 5 min", "at 14:00", else its weekday and time within
// six days, else its date.
QString meetingCountdown(int64_t start, int64_t end, int64_t now, const app::CalendarZone& zone);
// A timed occurrence shorter than a day, which the views place by time rather than by day keys.
bool shortTimed(const app::CalEvent& event);

// The detail card's lines.
QString detailWhen(const client::EventDetail& detail, const app::CalendarZone& zone);
std::optional<QString> detailStatus(const client::EventDetail& detail);
std::optional<QString> remindersText(const std::vector<client::AlarmInfo>& alarms);
QString calendarRowText(const client::EventDetail& detail, uint32_t copies);
// A "tel:" entry's visible label.
QString phoneLabel(const std::string& entry);
// The attendee lines of the expanded people list.
std::vector<QString> attendeeLines(const client::EventDetail& detail);

// A calendar's "#rrggbb" colour, or the theme's accent when it has none.
QColor calendarBar(const app::ThemeStore& theme, const std::optional<std::string>& color);

// The small rounded button that opens an online meeting; strong while the meeting is live.
class JoinButton : public QWidget {
 public:
  JoinButton(const app::ThemeStore& theme, QWidget* parent);
  void set(QString title, bool live, std::function<void()> action);
  bool live() const { return live_; }
  const QString& title() const { return title_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  const app::ThemeStore& theme_;
  QString title_;
  bool live_ = false;
  std::function<void()> action_;
};

// The join button's look in `box`, for views that draw their rows themselves.
void paintJoinButton(QPainter& painter, const QRectF& box, const QString& title, bool live,
                     const app::ThemeStore& theme);
double joinButtonWidth(const QString& title, bool live);

// Key caps followed by a label, as the footers list keys.
class KeyHint : public QWidget {
 public:
  KeyHint(const app::ThemeStore& theme, std::vector<QString> keys, QString label, QWidget* parent);
  QSize sizeHint() const override;
  const QString& label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  std::vector<QString> keys_;
  QString label_;
};

// A widget filled with one theme colour, with an optional 1 pt rule along an edge.
class ThemedPane : public QWidget {
 public:
  ThemedPane(const app::ThemeStore& theme, app::Token fill, QWidget* parent, Qt::Edges rules = {});

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  app::Token fill_;
  Qt::Edges rules_;
};

}  // namespace vorel::views
