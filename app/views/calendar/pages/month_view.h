// The month page's body: a weekday header over the page's weeks, each day a cell listing as many
// of its occurrences as fit (a dot and start time for timed ones, a filled bar for all-day and
// day-long ones) and "N more" for the rest. Drawn in one widget; clicks select and open in the
// model, a click on a day number opens that day.
#pragma once

#include <QRectF>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/event_detail/event_access.h"
#include "app/views/calendar/pages/hour_canvas.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class MonthView : public QWidget, public DrawnEvents {
 public:
  MonthView(app::CalendarModel& model, const app::ThemeStore& theme, QWidget* parent = nullptr);

  // The selected line's rectangle in this view's coordinates, or none; reported on change.
  FrameReport selectedFrame = [](std::optional<QRectF>) {};

  // One drawn day: its cell, its day number's box, the lines shown and how many are hidden.
  struct Line {
    app::CalEvent event;
    QRectF rect;
    bool timed = false;
  };
  struct Cell {
    app::CalendarDay day;
    QRectF rect;
    QRectF number;
    std::vector<Line> lines;
    int hidden = 0;
    // The events behind "N more", and where that count is written.
    std::vector<std::string> hiddenIDs;
    QRectF more;
  };
  const std::vector<Cell>& cells() const { return cells_; }
  double headerHeight() const;

  // How many event lines a row of `height` points holds.
  static int linesFitting(double height);

  // Lays the page out again from the model.
  void rebuild();

  // The event lines the cells show.
  std::vector<DrawnEvent> drawnEvents() const override;
  int64_t drawnRevision() const override { return drawnRevision_; }
  void openDrawn(const app::CalEvent& event) override { model_.openDetail(event); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void layOut();
  void paintLine(QPainter& painter, const Line& line);
  void reportSelection();
  bool hidesSelected(const Cell& cell) const;
  // Where the selected event is drawn: its first line, else the first count of hidden events
  // that holds it.
  std::optional<QRectF> selectedBox() const;
  const Line* lineAt(QPointF point) const;

  app::CalendarModel& model_;
  const app::ThemeStore& theme_;
  std::vector<Cell> cells_;
  bool reported_ = false;
  std::optional<QRectF> lastReported_;
  int64_t drawnRevision_ = 0;
  platform::Signal::Connection changed_;
  platform::Signal::Connection redraw_;
};

}  // namespace vorel::views
