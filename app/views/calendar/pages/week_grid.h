// The day, work-week and week pages' body: the all-day strip over the scrolling hour grid,
// filled from the calendar model through the event layout on every change the model announces,
// and drawn in the same turn so a page key shows its page at once. Clicks select and open in the
// model; the selected event's frame goes to the host to anchor the detail card.
#pragma once

#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/state/calendar/calendar_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/pages/all_day_strip.h"
#include "app/views/calendar/pages/hour_canvas.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class WeekGrid : public QWidget {
 public:
  // The model's page (calendar mode), or today alone (the day panel: no names, no empty lane,
  // never a selection).
  enum class Source { period, today };

  WeekGrid(app::CalendarModel& model, const app::ThemeStore& theme, Source source = Source::period,
           double gutter = 64, double firstHour = 7.5, QWidget* parent = nullptr);

  // The selected event's rectangle in this view's coordinates, or none; the first rebuild
  // always reports, later ones only changes.
  FrameReport selectedFrame = [](std::optional<QRectF>) {};
  // What a click and a double click on an event do; the model's select and openDetail unless
  // the host says otherwise.
  EventAction select;
  EventAction open;
  // A click on a day's count of all-day events the strip has no lane for: that day's agenda
  // unless the host says otherwise.
  std::function<void(const app::CalendarDay&)> showDay;
  // The hour the grid opens on each time it is shown; unset, the one given when it was made.
  std::function<double()> firstHourOnShow;

  // Rebuilds both parts from the model and draws what changed.
  void rebuild();
  // The colour the grid sits on; with it, the pages beside the one shown are drawn ahead in idle
  // time, so a page key shows a ready page.
  void setBackdrop(app::Token backdrop);

  DayStrip& strip() { return *strip_; }
  HourScrollView& hours() { return *hours_; }

  QSize sizeHint() const override { return {400, 400}; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  struct Contents {
    HourGridContent grid;
    DayStripContent strip;
  };
  Contents contents(const std::vector<app::CalendarDay>& days,
                    const std::vector<app::CalEvent>& events, std::optional<std::string> selected,
                    int64_t revision) const;
  void place();
  void reportSelection();
  // Scrolls the hour grid to a newly selected timed event out of sight, or, `opened`, to show the
  // selected one whole.
  void revealSelected(bool opened = false);
  // Draws one page beside the shown one that is not ready yet, the one in the last paging
  // direction first; runs again until both are ready.
  void prepareNear();

  app::CalendarModel& model_;
  const Source source_;
  const double firstHour_;
  DayStrip* strip_;
  HourScrollView* hours_;
  std::optional<QRectF> stripFrame_;
  std::optional<QRectF> gridFrame_;
  bool reported_ = false;
  std::optional<QRectF> lastReported_;
  platform::Signal::Connection changed_;
  platform::Signal::Connection redraw_;
  platform::Signal::Connection arrived_;
  platform::Signal::Connection detailShown_;
  std::optional<std::string> revealed_;  // the selection last scrolled into view
  QTimer prepare_;
  bool drawsAhead_ = false;
  int direction_ = 1;
};

}  // namespace vorel::views
