// The band above the hour grid: the weekday names and day numbers of the page, and the all-day
// and day-long occurrences as bars in up to three lanes. Clicks select and open; the selected
// bar's frame goes to the host for the detail card.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_layout.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/event_detail/event_access.h"
#include "app/views/calendar/pages/hour_canvas.h"

namespace vorel::views {

// A day's short weekday name in the user's language, and its day of the month.
QString shortWeekday(const app::CalendarDay& day);
int dayOfMonth(const app::CalendarDay& day);

struct DayStripContent {
  std::vector<app::CalendarDay> days;
  std::vector<app::LaneEvent> lanes;
  std::optional<std::string> selectedID;
  int64_t now = 0;
  int64_t revision = -1;
};

class DayStrip : public QWidget, public DrawnEvents {
 public:
  static constexpr int kMaxLanes = 3;

  DayStrip(const app::ThemeStore& theme, const app::CalendarZone& zone, double gutter,
           bool showsNames, bool showsEmptyLane, QWidget* parent);

  const DayStripContent& content() const { return content_; }
  // Redraws and reports only when the revision, selection, now or days changed.
  // True when it will redraw.
  bool setContent(DayStripContent content);
  // The height the strip wants: the names row and the lane band; and with another content.
  int preferredHeight() const;
  int preferredHeight(const DayStripContent& content) const;
  // A lane event's bar in the strip's coordinates.
  QRectF box(const app::LaneEvent& event) const;
  // Per visible day, how many of its events lie below the lanes drawn.
  static std::vector<int> hiddenPerDay(const DayStripContent& content);
  // Where a day's count of hidden events is written, under the third lane.
  QRectF moreBox(size_t day) const;
  // Where the selected event is drawn: its bar, or for an event below the third lane its first
  // day's count of hidden events.
  std::optional<QRectF> selectedBox() const;
  void reportSelection();

  EventAction select = [](const app::CalEvent&) {};
  // A click on a day's count of hidden events; the host shows that day's events.
  std::function<void(const app::CalendarDay&)> showDay = [](const app::CalendarDay&) {};
  EventAction open = [](const app::CalEvent&) {};
  FrameReport selectedFrame = [](std::optional<QRectF>) {};

  // The bars of the three lanes drawn.
  std::vector<DrawnEvent> drawnEvents() const override;
  int64_t drawnRevision() const override { return drawnRevision_; }
  void openDrawn(const app::CalEvent& event) override { open(event); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  static int laneCount(const DayStripContent& content);
  static bool hidesSome(const DayStripContent& content);
  double columnWidth() const;
  std::optional<app::CalEvent> eventAt(QPointF point) const;
  bool hidesSelected() const;

  const app::ThemeStore& theme_;
  const app::CalendarZone& zone_;
  const double gutter_;
  const bool showsNames_;
  const bool showsEmptyLane_;
  DayStripContent content_;
  bool reported_ = false;
  std::optional<QRectF> lastReported_;
  int64_t drawnRevision_ = 0;
};

}  // namespace vorel::views
