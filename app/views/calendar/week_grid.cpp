/*
 * Stacks an all-day strip over a scrolling hour grid and feeds both from one calendar model. A
 * model change runs rebuild(), which computes the content for both parts, hands it over, moves
 * them if the strip's height changed and paints at once. Clicks travel the other way, through the
 * select and open hooks to the model. Each part reports its selected frame in its own coordinates,
 * and reportSelection() merges the two into one frame for the host.
 */
#include "app/views/calendar/week_grid.h"

#include <algorithm>

#include "app/state/calendar/calendar_layout.h"
#include "app/views/calendar/calendar_bench.h"

namespace vorel::views {

WeekGrid::WeekGrid(app::CalendarModel& model, const app::ThemeStore& theme, Source source,
                   double gutter, double firstHour, QWidget* parent)
    : QWidget(parent),
      model_(model),
      source_(source),
      strip_(new DayStrip(theme, model.zone(), gutter, source == Source::period,
                          source == Source::period, this)),
      hours_(new HourScrollView(theme, model.zone(), this)) {
  hours_->firstHour = firstHour;
  hours_->canvas().gutter = gutter;
  // The strip lies above the hour grid.
  strip_->raise();
  select = [this](const app::CalEvent& event) { model_.select(event); };
  open = [this](const app::CalEvent& event) { model_.openDetail(event); };
  // Both parts call through the select member, not the model, so a handler the host assigns later
  // takes effect without rewiring.
  strip_->select = hours_->canvas().select = [this](const app::CalEvent& e) { select(e); };
  strip_->open = hours_->canvas().open = [this](const app::CalEvent& e) { open(e); };
  hours_->swipe = [this](int steps) { model_.shift(steps); };
  strip_->selectedFrame = [this](std::optional<QRectF> frame) {
    stripFrame_ = frame;
    reportSelection();
  };
  hours_->canvas().selectedFrame = [this](std::optional<QRectF> frame) {
    gridFrame_ = frame;
    reportSelection();
  };
  changed_ = model_.gridsChanged.connect([this] { rebuild(); });
  // A theme change leaves the content as it is, so the parts are restyled and repainted without a
  // rebuild.
  redraw_ = theme.onRedraw([this] {
    hours_->restyle();
    strip_->update();
    hours_->canvas().update();
  });
  rebuild();
}

void WeekGrid::rebuild() {
  if (auto* bench = CalendarBench::shared()) bench->mark("grid update");
  const bool period = source_ == Source::period;
  std::vector<app::CalendarDay> days;
  if (period) {
    days = *model_.days;
  } else if (model_.today.get()) {
    days = {*model_.today.get()};
  }
  // With no days to show, both parts keep the content they had.
  if (days.empty()) return;
  const auto& events = period ? *model_.events : *model_.todayEvents;
  const int64_t revision = period ? *model_.revision : *model_.todayRevision;
  // Stays empty for the today source, which therefore shows no selection.
  std::optional<std::string> selected;
  if (period) selected = *model_.selectedID;
  std::optional<int> today;
  // The index of today's column: 2 when today is the third day shown, unset when it is not on the
  // page.
  for (size_t i = 0; i < days.size(); ++i) {
    if (days[i].isToday) {
      today = static_cast<int>(i);
      break;
    }
  }
  const std::optional<int64_t> todayStart =
      today ? std::optional<int64_t>(days[*today].start) : std::nullopt;
  HourGridContent grid;
  grid.placed = app::calendar_layout::timed(events, days);
  grid.weekends.reserve(days.size());
  for (const auto& day : days) grid.weekends.push_back(day.isWeekend);
  grid.today = today;
  grid.todayStart = todayStart;
  grid.selectedID = selected;
  grid.now = *model_.now;
  grid.gutter = hours_->canvas().gutter;
  grid.revision = revision;
  DayStripContent strip;
  strip.lanes = app::calendar_layout::lanes(events, days, model_.zone());
  // Moves days away, so the columns, weekends, today's start and lanes must be computed before
  // this.
  strip.days = std::move(days);
  strip.selectedID = selected;
  strip.now = *model_.now;
  strip.revision = revision;
  const bool stripChanged = strip_->setContent(std::move(strip));
  const bool gridChanged = hours_->canvas().setContent(std::move(grid));
  // New lanes can change the strip's height; placing the parts before painting gives the hour grid
  // the space that is left.
  if (strip_->height() != strip_->preferredHeight()) place();
  // A page key's page is drawn in the turn that handled the key. One synchronous paint draws
  // both: it flushes every update pending in the window, so a second one would draw the hour
  // grid twice.
  if (!isVisible()) return;
  if (gridChanged) {
    hours_->canvas().repaint();
  } else if (stripChanged) {
    strip_->repaint();
  }
}

void WeekGrid::resizeEvent(QResizeEvent*) { place(); }

void WeekGrid::place() {
  const int stripHeight = strip_->preferredHeight();
  strip_->setGeometry(0, 0, width(), stripHeight);
  // A strip taller than the widget leaves the hour grid a height of 0, not a negative one.
  hours_->setGeometry(0, stripHeight, width(), std::max(height() - stripHeight, 0));
}

void WeekGrid::reportSelection() {
  std::optional<QRectF> frame;
  // The strip's frame wins if both parts hold one.
  if (stripFrame_) {
    frame = stripFrame_->translated(strip_->pos());
  } else if (gridFrame_) {
    // The frame is relative to the scroll view's viewport, so both offsets are added: with the
    // view at y 60 and its viewport at 0, a frame at y 100 is reported at 160.
    frame = gridFrame_->translated(hours_->pos() + hours_->viewport()->pos());
  }
  // reported_ lets the first report through even when nothing is selected; after that, an
  // unchanged frame is not sent again.
  if (reported_ && frame == lastReported_) return;
  reported_ = true;
  lastReported_ = frame;
  selectedFrame(frame);
}

}  // namespace vorel::views
