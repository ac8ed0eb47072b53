// The scrolling 24-hour grid under the all-day strip: hour lines and labels, the shading of the
// hours outside the working day, one drawn block per placed occurrence, the now line in today's
// column, clicks that select and open, and the selected block's frame for the detail card.
// The canvas only ever covers the visible slice of the day; scrolling moves what it paints.
#pragma once

#include <QAbstractScrollArea>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_layout.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/event_access.h"

class QScrollBar;

namespace vorel::views {

// What the canvas shows. A change of `placed` comes with a new `revision`.
struct HourGridContent {
  std::vector<app::PlacedEvent> placed;
  std::vector<bool> weekends;  // one per day column
  std::optional<int> today;
  std::optional<int64_t> todayStart;
  std::optional<std::string> selectedID;
  int64_t now = 0;
  double gutter = 64;
  int64_t revision = -1;
};

// A frame reported to the host; none when nothing selected is drawn.
using FrameReport = std::function<void(std::optional<QRectF>)>;
using EventAction = std::function<void(const app::CalEvent&)>;

class HourCanvas : public QWidget, public DrawnEvents {
 public:
  HourCanvas(const app::ThemeStore& theme, const app::CalendarZone& zone, QWidget* parent);

  const HourGridContent& content() const { return content_; }
  // Redraws and reports only when the revision, selection, day columns, today or now changed.
  // True when it will redraw.
  bool setContent(HourGridContent content);
  // Where the visible slice begins, in points from the start of the day.
  void setOffset(double offset);
  double offset() const { return offset_; }

  EventAction select = [](const app::CalEvent&) {};
  EventAction open = [](const app::CalEvent&) {};
  FrameReport selectedFrame = [](std::optional<QRectF>) {};
  double gutter = 64;

  // A placed block's rectangle in day coordinates (y from the start of the day).
  QRectF blockRect(const app::PlacedEvent& placed) const;
  // The occurrence drawn topmost at a point of the canvas, if any.
  std::optional<app::CalEvent> eventAt(QPointF point) const;
  // Works out the selected block's frame and, when it changed, reports it on the next turn.
  void reportSelection();
  // How many times the canvas has painted.
  int paints() const { return paints_; }
  // The hours whose labels the last paint drew.
  const std::vector<int>& hourLabels() const { return labels_; }

  // Every placed block, where it is in the visible slice.
  std::vector<DrawnEvent> drawnEvents() const override;
  int64_t drawnRevision() const override { return drawnRevision_; }
  void openDrawn(const app::CalEvent& event) override { open(event); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  double columnWidth() const;
  void drawGrid(QPainter& painter);
  void drawNow(QPainter& painter);
  // Where the now time's pill goes, in day coordinates; none without today on the page.
  std::optional<QRectF> nowPill() const;

  const app::ThemeStore& theme_;
  const app::CalendarZone& zone_;
  HourGridContent content_;
  double offset_ = 0;
  bool reported_ = false;
  std::optional<QRectF> lastReported_;
  int paints_ = 0;
  std::vector<int> labels_;
  int64_t drawnRevision_ = 0;
};

// The canvas in a vertical scroller one day tall; sideways trackpad swipes page instead.
class HourScrollView : public QAbstractScrollArea {
 public:
  HourScrollView(const app::ThemeStore& theme, const app::CalendarZone& zone, QWidget* parent);

  HourCanvas& canvas() { return *canvas_; }
  // Paints the floating scroller in the theme's colours again.
  void restyle();
  double firstHour = 7.5;
  std::function<void(int)> swipe = [](int) {};

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void follow();

  const app::ThemeStore& theme_;
  HourCanvas* canvas_;
  QScrollBar* overlay_;
  bool placedFirstHour_ = false;
  double swiped_ = 0;
  bool fired_ = false;
};

}  // namespace vorel::views
