#include "app/views/calendar/pages/week_grid.h"

#include <QShowEvent>

#include <algorithm>

#include "app/state/calendar/calendar_layout.h"
#include "app/views/calendar/calendar_bench.h"

namespace vorel::views {

namespace {

// About one frame at 60 Hz and a little more.
constexpr int kSettleMs = 20;

using app::calendar_layout::kDayHeight;

}  // namespace

WeekGrid::WeekGrid(app::CalendarModel& model, const app::ThemeStore& theme, Source source,
                   double gutter, double firstHour, QWidget* parent)
    : QWidget(parent),
      model_(model),
      source_(source),
      firstHour_(firstHour),
      strip_(new DayStrip(theme, model.zone(), gutter, source == Source::period,
                          source == Source::period, this)),
      hours_(new HourScrollView(theme, model.zone(), this)) {
  hours_->firstHour = firstHour;
  hours_->canvas().gutter = gutter;
  // The strip lies above the hour grid.
  strip_->raise();
  select = [this](const app::CalEvent& event) { model_.select(event); };
  open = [this](const app::CalEvent& event) { model_.openDetail(event); };
  showDay = [this](const app::CalendarDay& day) {
    const int64_t start = day.start;
    model_.setSpan(app::CalendarSpan::agenda);
    model_.go(start);
  };
  strip_->showDay = [this](const app::CalendarDay& day) { showDay(day); };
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
  // An event opened by the keyboard (Return) shows in the grid, also after the person scrolled
  // it away.
  detailShown_ = model_.detailEvent.changed().connect([this] {
    if (model_.detailEvent.get()) revealSelected(true);
  });
  redraw_ = theme.onRedraw([this] {
    hours_->restyle();
    hours_->canvas().forgetPages();
    strip_->update();
    hours_->canvas().update();
  });
  prepare_.setSingleShot(true);
  QObject::connect(&prepare_, &QTimer::timeout, this, [this] { prepareNear(); });
  rebuild();
}

void WeekGrid::setBackdrop(app::Token backdrop) {
  hours_->canvas().setBackdrop(backdrop);
  if (source_ != Source::period || drawsAhead_) return;
  drawsAhead_ = true;
  // Drawing ahead waits a frame after the page shown was drawn, so it never holds that frame back.
  hours_->canvas().drewAfresh = [this] { prepare_.start(kSettleMs); };
  arrived_ = model_.aheadArrived.connect([this] { prepare_.start(kSettleMs); });
}

void WeekGrid::prepareNear() {
  if (!isVisible()) return;
  auto& canvas = hours_->canvas();
  for (const int steps : {direction_, -direction_}) {
    auto near = model_.nearPage(steps);
    if (!near) continue;
    auto made = contents(near->days, near->events, std::nullopt, -1);
    // The hour grid as it will be on that page: its strip may have more or fewer lanes, and the
    // scroll position is kept within the day.
    const int height = std::max(this->height() - strip_->preferredHeight(made.strip), 0);
    const double offset = std::min(canvas.offset(), std::max(0.0, kDayHeight - height));
    if (!canvas.prepare(made.grid, QSize(width(), height), offset)) continue;
    // One page per turn, so keys and frames waiting in between are not held up by both.
    prepare_.start(0);
    return;
  }
}

WeekGrid::Contents WeekGrid::contents(const std::vector<app::CalendarDay>& days,
                                      const std::vector<app::CalEvent>& events,
                                      std::optional<std::string> selected, int64_t revision) const {
  std::optional<int> today;
  for (size_t i = 0; i < days.size(); ++i) {
    if (days[i].isToday) {
      today = static_cast<int>(i);
      break;
    }
  }
  Contents out;
  auto& grid = out.grid;
  grid.placed = app::calendar_layout::timed(events, days);
  grid.weekends.reserve(days.size());
  for (const auto& day : days) grid.weekends.push_back(day.isWeekend);
  grid.today = today;
  grid.todayStart = today ? std::optional<int64_t>(days[*today].start) : std::nullopt;
  grid.selectedID = selected;
  grid.now = *model_.now;
  grid.gutter = hours_->canvas().gutter;
  grid.revision = revision;
  auto& strip = out.strip;
  strip.lanes = app::calendar_layout::lanes(events, days, model_.zone());
  strip.days = days;
  strip.selectedID = std::move(selected);
  strip.now = *model_.now;
  strip.revision = revision;
  return out;
}

void WeekGrid::rebuild() {
  if (auto* bench = CalendarBench::shared()) bench->mark("grid update");
  const bool period = source_ == Source::period;
  std::vector<app::CalendarDay> todayOnly;
  if (!period && model_.today.get()) todayOnly = {*model_.today.get()};
  const auto& days = period ? *model_.days : todayOnly;
  if (days.empty()) return;
  const auto& events = period ? *model_.events : *model_.todayEvents;
  const int64_t revision = period ? *model_.revision : *model_.todayRevision;
  std::optional<std::string> selected;
  if (period) selected = *model_.selectedID;
  if (!strip_->content().days.empty() &&
      strip_->content().days.front().start != days.front().start) {
    direction_ = days.front().start > strip_->content().days.front().start ? 1 : -1;
  }
  auto [grid, strip] = contents(days, events, std::move(selected), revision);
  const bool stripChanged = strip_->setContent(std::move(strip));
  const bool gridChanged = hours_->canvas().setContent(std::move(grid));
  if (strip_->height() != strip_->preferredHeight()) place();
  // An event the keys selected above or below the hours in view is scrolled to.
  revealSelected();
  // A page key's page is drawn in the turn that handled the key. One synchronous paint draws
  // both: it flushes every update pending in the window, so a second one would draw the hour
  // grid twice.
  if (!isVisible()) return;
  if (gridChanged && drawsAhead_) prepare_.start(kSettleMs);
  if (gridChanged) {
    hours_->canvas().repaint();
  } else if (stripChanged) {
    strip_->repaint();
  }
}

void WeekGrid::revealSelected(bool opened) {
  const auto& selected = hours_->canvas().content().selectedID;
  if (!opened && selected == revealed_) return;
  revealed_ = selected;
  if (!selected) return;
  for (const auto& placed : hours_->canvas().content().placed) {
    if (placed.event.id != *selected) continue;
    const QRectF block = hours_->canvas().blockRect(placed);
    // A newly selected block that shows in part was clicked, or is in sight: the grid stays, so
    // that a second click of a double click lands where the first did. An opened one shows whole.
    const double top = hours_->canvas().offset();
    const bool inSight = block.bottom() > top && block.top() < top + hours_->viewport()->height();
    if (opened || !inSight) hours_->reveal(block.top(), block.bottom());
    return;
  }
}

void WeekGrid::resizeEvent(QResizeEvent*) { place(); }

void WeekGrid::showEvent(QShowEvent* event) {
  // A window brought back from the taskbar shows the grid as it was left.
  if (event->spontaneous()) return;
  // Each time the grid comes back (from mail, the month or the agenda) it opens at its first
  // hour, as a newly made one would. Day, work week and week share it, so switching among them
  // keeps the scroll.
  hours_->placeFirstHour(firstHourOnShow ? firstHourOnShow() : firstHour_);
}

void WeekGrid::place() {
  const int stripHeight = strip_->preferredHeight();
  strip_->setGeometry(0, 0, width(), stripHeight);
  hours_->setGeometry(0, stripHeight, width(), std::max(height() - stripHeight, 0));
}

void WeekGrid::reportSelection() {
  std::optional<QRectF> frame;
  if (stripFrame_) {
    frame = stripFrame_->translated(strip_->pos());
  } else if (gridFrame_) {
    frame = gridFrame_->translated(hours_->pos() + hours_->viewport()->pos());
  }
  if (reported_ && frame == lastReported_) return;
  reported_ = true;
  lastReported_ = frame;
  selectedFrame(frame);
}

}  // namespace vorel::views
