#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>
#include <QtMath>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_layout.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/key_router.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/testing/calendar_core.h"
#include "app/views/calendar/calendar_colours.h"
#include "app/views/calendar/pages/agenda_view.h"
#include "app/views/calendar/pages/event_block.h"
#include "app/views/calendar/pages/month_view.h"
#include "app/views/calendar/pages/week_grid.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/calendar_sample.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {
namespace views_test {

using app::testing::CalendarCore;

// A plain window in the theme's background colour, as calendar mode hosts its bodies.
class Backdrop : public QWidget {
 public:
  explicit Backdrop(const app::ThemeStore& theme) : theme_(theme) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), tokenColor(theme_, &app::ThemeTokens::bg));
  }

 private:
  const app::ThemeStore& theme_;
};

class CalendarViewsTest : public app::testing::AppFixture {
 protected:
  CalendarViewsTest() {
    auto core = std::make_shared<CalendarCore>();
    core->occurrences = testing::calendarSample();
    core_ = core.get();
    start(core);
    theme_ = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
  }

  app::CalendarModel& cal() { return model().calendar(); }

  template <class View>
  View& show(std::unique_ptr<View> view, int width = 1000, int height = 720) {
    window_ = std::make_unique<Backdrop>(*theme_);
    auto* column = new QVBoxLayout(window_.get());
    column->setContentsMargins(0, 0, 0, 0);
    View& shown = *view;
    column->addWidget(view.release());
    window_->resize(width, height);
    window_->show();
    settle();
    return shown;
  }

  // Runs the model's queued work and the toolkit's, deferred reports included.
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
    QApplication::processEvents();
  }

  bool key(app::KeyPress press) {
    const bool taken = model().handleCalendarKey(press);
    settle();
    return taken;
  }

  static app::KeyPress arrow(app::Key key) {
    app::KeyPress press;
    press.key = key;
    return press;
  }

  // Where the grid draws an event: its bar in the strip, else its first block in the visible
  // slice of the hour grid, moved below the strip; none when neither shows it.
  static std::optional<QRectF> expectedFrame(WeekGrid& view, const std::string& id) {
    for (const auto& lane : view.strip().content().lanes) {
      if (lane.event.id == id) return view.strip().box(lane);
    }
    auto& canvas = view.hours().canvas();
    for (const auto& placed : canvas.content().placed) {
      if (placed.event.id != id) continue;
      const QRectF block = canvas.blockRect(placed).translated(0, -canvas.offset());
      if (!block.intersects(QRectF(canvas.rect()))) return std::nullopt;
      return block.translated(0, view.hours().y());
    }
    return std::nullopt;
  }

  std::unique_ptr<WeekGrid> grid() { return std::make_unique<WeekGrid>(cal(), *theme_); }

  CalendarCore* core_ = nullptr;
  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<QWidget> window_;
};

TEST_F(CalendarViewsTest, TheWeekGridShowsThePageLaidOut) {
  auto& view = show(grid());
  const auto& days = *cal().days;
  ASSERT_EQ(days.size(), 7u);
  const auto& canvas = view.hours().canvas();
  EXPECT_EQ(canvas.content().placed, app::calendar_layout::timed(*cal().events, days));
  EXPECT_EQ(canvas.content().weekends,
            (std::vector<bool>{false, false, false, false, false, true, true}));
  EXPECT_EQ(canvas.content().today, 4);  // Friday
  EXPECT_EQ(canvas.content().todayStart, days[4].start);
  EXPECT_EQ(view.strip().content().days, days);
  // The offsite, the quarter close and the ski trip: two lanes, so the strip is 37 + 2 × 23 + 8
  // high.
  EXPECT_EQ(view.strip().height(), 91);
  EXPECT_EQ(view.hours().geometry().top(), 91);
  // The hour grid opened at 07:30.
  EXPECT_EQ(canvas.offset(), 360);
  EXPECT_GT(canvas.paints(), 0);
}

TEST_F(CalendarViewsTest, KeysPageAndMoveTheSelectionInTheGrid) {
  model().setMode(app::AppMode::calendar);
  auto& view = show(grid());
  std::vector<std::optional<QRectF>> frames;
  view.selectedFrame = [&](std::optional<QRectF> frame) { frames.push_back(frame); };
  const auto monday = cal().days->front().key;
  auto& canvas = view.hours().canvas();

  // j draws the next week in the same turn as the key.
  const int paints = canvas.paints();
  ASSERT_TRUE(model().handleCalendarKey(app::KeyPress::typed("j")));
  EXPECT_GT(canvas.paints(), paints);
  EXPECT_EQ(view.strip().content().days.front().key, "2027-01-18");
  settle();
  ASSERT_TRUE(key(app::KeyPress::typed("k")));
  EXPECT_EQ(view.strip().content().days.front().key, monday);

  // The arrows move the selection, and the grid rings and reports the selected event's frame.
  ASSERT_TRUE(key(arrow(app::Key::down)));
  ASSERT_TRUE(cal().selectedID.get());
  const auto first = *cal().selectedID.get();
  EXPECT_EQ(canvas.content().selectedID, first);
  EXPECT_EQ(view.strip().content().selectedID, first);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), expectedFrame(view, first));
  ASSERT_TRUE(key(arrow(app::Key::down)));
  ASSERT_TRUE(cal().selectedID.get());
  EXPECT_NE(*cal().selectedID.get(), first);
  EXPECT_EQ(frames.back(), expectedFrame(view, *cal().selectedID.get()));
  // Escape drops the selection and the host hears none.
  ASSERT_TRUE(key(arrow(app::Key::escape)));
  EXPECT_FALSE(frames.back());
}

TEST_F(CalendarViewsTest, ClicksSelectAndDoubleClicksOpen) {
  auto& view = show(grid());
  auto& canvas = view.hours().canvas();
  // Tuesday's planning meeting at 11:00, in view below 07:30.
  const app::PlacedEvent* planning = nullptr;
  for (const auto& placed : canvas.content().placed) {
    if (placed.event.record.title == "Quarterly planning with finance" && placed.day == 1) {
      planning = &placed;
    }
  }
  ASSERT_TRUE(planning);
  const std::string id = planning->event.id;
  const QPoint at = canvas.blockRect(*planning).translated(0, -canvas.offset()).center().toPoint();
  QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, at);
  settle();
  EXPECT_EQ(cal().selectedID.get(), id);
  EXPECT_TRUE(core_->detailsAsked.empty());
  QTest::mouseDClick(&canvas, Qt::LeftButton, Qt::NoModifier, at);
  settle();
  ASSERT_EQ(core_->detailsAsked.size(), 1u);
  EXPECT_TRUE(cal().detail.get());

  // A click on an all-day bar selects it, and the strip's frame wins.
  std::optional<QRectF> frame;
  view.selectedFrame = [&](std::optional<QRectF> f) { frame = f; };
  const auto& lanes = view.strip().content().lanes;
  ASSERT_FALSE(lanes.empty());
  QTest::mouseClick(&view.strip(), Qt::LeftButton, Qt::NoModifier,
                    view.strip().box(lanes.front()).center().toPoint());
  settle();
  EXPECT_EQ(cal().selectedID.get(), lanes.front().event.id);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, view.strip().box(lanes.front()));
}

TEST_F(CalendarViewsTest, ScrollingTheSelectionAwayReportsNoFrameOnce) {
  auto& view = show(grid(), 1000, 400);
  std::vector<std::optional<QRectF>> frames;
  view.selectedFrame = [&](std::optional<QRectF> frame) { frames.push_back(frame); };
  for (const auto& event : *cal().events) {
    if (event.record.title == "Quarterly planning with finance") cal().select(event);
  }
  settle();
  const std::string id = *cal().selectedID.get();
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames.back());
  auto* bar = view.hours().verticalScrollBar();
  bar->setValue(bar->maximum());  // 17:34 to midnight
  settle();
  EXPECT_FALSE(frames.back());
  const size_t reports = frames.size();
  bar->setValue(bar->maximum() - 24);
  settle();
  EXPECT_EQ(frames.size(), reports);
  bar->setValue(360);
  settle();
  ASSERT_TRUE(frames.back());
  EXPECT_EQ(frames.back(), expectedFrame(view, id));
}

// An event the keys select above the hours in view is scrolled to, and Return on it after the
// person scrolled it away brings it back whole.
TEST_F(CalendarViewsTest, TheKeysBringTheSelectedEventIntoView) {
  using app::testing::kCalMonday;
  auto early =
      app::testing::timedOccurrence(1, kCalMonday + 4 * 86400 + 5 * 3600,
                                    kCalMonday + 4 * 86400 + 5 * 3600 + 45 * 60, "Early train");
  early.calendarId = 1;
  early.color = testing::kSampleColours[0];
  core_->occurrences.insert(core_->occurrences.begin(), early);
  model().setMode(app::AppMode::calendar);
  auto& view = show(grid(), 1000, 400);
  ASSERT_TRUE(key(app::KeyPress::typed("d")));
  ASSERT_EQ(cal().days->size(), 1u);
  auto& canvas = view.hours().canvas();
  const auto block = [&]() -> std::optional<QRectF> {
    for (const auto& placed : canvas.content().placed)
      if (placed.event.record.title == "Early train") return canvas.blockRect(placed);
    return std::nullopt;
  };
  ASSERT_TRUE(block());
  const auto wholeInView = [&] {
    const QRectF b = *block();
    return b.top() >= canvas.offset() && b.bottom() <= canvas.offset() + canvas.height();
  };
  // The grid opens at 07:30: the early train is above it.
  EXPECT_FALSE(wholeInView());
  const auto selectedTitle = [&]() -> std::string {
    for (const auto& e : *cal().events)
      if (cal().selectedID.get() == e.id) return e.record.title.str();
    return {};
  };
  ASSERT_TRUE(key(arrow(app::Key::down)));
  for (int i = 0; i < 20 && selectedTitle() != "Early train"; ++i) key(arrow(app::Key::up));
  ASSERT_EQ(selectedTitle(), "Early train");
  EXPECT_TRUE(wholeInView()) << canvas.offset();
  // Scrolled away by the person, then opened by Return: in view again.
  auto* bar = view.hours().verticalScrollBar();
  bar->setValue(bar->maximum());
  settle();
  EXPECT_FALSE(wholeInView());
  app::KeyPress enter;
  enter.key = app::Key::returnKey;
  ASSERT_TRUE(key(enter));
  ASSERT_TRUE(cal().detail.get());
  EXPECT_TRUE(wholeInView()) << canvas.offset();
}

// Every hour label is drawn wherever now is; the now time's pill paints over the one it runs
// into, so none of that label's ink shows through it.
TEST_F(CalendarViewsTest, TheNowPillPaintsOverTheHourLabelItMeets) {
  auto& view = show(grid());
  auto& canvas = view.hours().canvas();
  const auto base = canvas.content();
  ASSERT_TRUE(base.todayStart);
  const QColor label = tokenColor(*theme_, &app::ThemeTokens::text3);
  const auto labelInk = [&](const QRectF& area) {
    const QImage shot = canvas.grab().toImage();
    const double scale = shot.devicePixelRatio();
    int ink = 0;
    for (int y = qCeil(area.top() * scale); y < qFloor(area.bottom() * scale); ++y) {
      for (int x = qCeil(area.left() * scale); x < qFloor(area.right() * scale); ++x) {
        if (shot.pixelColor(x, y).rgb() == label.rgb()) ++ink;
      }
    }
    return ink;
  };
  struct Case {
    int minutes;  // after midnight of today
    bool today;
  };
  const Case cases[] = {
      {13 * 60 + 58, true}, {14 * 60, true}, {13 * 60 + 30, true}, {13 * 60 + 58, false}};
  // Where the pill of 13:58 lies on screen, over the label of 14:00.
  const double y = (13 + 58.0 / 60) * app::calendar_layout::kHourHeight - canvas.offset();
  const double w = QFontMetricsF(hourLabelFont()).horizontalAdvance("13:58");
  const QRectF pill(base.gutter - 10 - w - 4, y - 8, w + 8, 16);
  for (const auto& c : cases) {
    auto content = base;
    content.now = *base.todayStart + c.minutes * 60;
    if (!c.today) content.today.reset();
    canvas.setContent(content);
    canvas.repaint();
    const auto& drawn = canvas.hourLabels();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(static_cast<int>(drawn.size()), drawn.back() - drawn.front() + 1) << c.minutes;
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), 14), drawn.end()) << c.minutes;
    if (c.minutes == 13 * 60 + 58) {
      if (c.today) {
        EXPECT_EQ(labelInk(pill.adjusted(1, 1, -1, -1)), 0);
      } else {
        EXPECT_GT(labelInk(pill.adjusted(1, 1, -1, -1)), 0);  // the label itself, unhidden
      }
    }
  }
}

// Early or late in the day the now time's line can run along the grid's top edge, under the
// all-day strip, or along its bottom: the time stays whole inside the grid. An hour label the
// pill half meets gives way to it instead of showing half hidden beside it.
TEST_F(CalendarViewsTest, TheNowTimeStaysWholeAtTheGridsEdges) {
  auto& view = show(grid());
  auto& canvas = view.hours().canvas();
  const auto base = canvas.content();
  ASSERT_TRUE(base.todayStart);
  const double hour = app::calendar_layout::kHourHeight;
  // How much of a colour the canvas shows in the hour-label gutter, or in `area`.
  const auto ink = [&](const QColor& colour, std::optional<QRectF> area = std::nullopt) {
    const QImage shot = canvas.grab().toImage();
    const double scale = shot.devicePixelRatio();
    const QRectF in = area.value_or(QRectF(0, 0, base.gutter - 4, canvas.height()));
    int count = 0;
    for (int y = std::max(0, qCeil(in.top() * scale)); y < qFloor(in.bottom() * scale); ++y) {
      for (int x = qCeil(in.left() * scale); x < qFloor(in.right() * scale); ++x) {
        if (y < shot.height() && shot.pixelColor(x, y).rgb() == colour.rgb()) ++count;
      }
    }
    return count;
  };
  // Glyphs are smoothed: the pixels of a label's colour or close to it.
  const auto near = [&](const QColor& colour, const QRectF& area) {
    const QImage shot = canvas.grab().toImage();
    const double scale = shot.devicePixelRatio();
    int count = 0;
    for (int y = qCeil(area.top() * scale); y < qFloor(area.bottom() * scale); ++y) {
      for (int x = qCeil(area.left() * scale); x < qFloor(area.right() * scale); ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                std::abs(c.blue() - colour.blue()) <
            60)
          ++count;
      }
    }
    return count;
  };
  const auto showAt = [&](int minutes, int top) {
    view.hours().verticalScrollBar()->setValue(top);
    settle();
    auto content = base;
    content.now = *base.todayStart + minutes * 60;
    canvas.setContent(content);
    canvas.repaint();
    EXPECT_EQ(canvas.offset(), top);
  };
  const QColor time = tokenColor(*theme_, &app::ThemeTokens::accentText);
  const int height = canvas.height();
  ASSERT_GT(height, 200);
  const struct {
    const char* name;
    int minutes;
    int middle;  // a scroll position that shows the line well inside the grid
    int edge;    // one that puts it by an edge
  } cases[] = {
      {"06:50 along the top", 6 * 60 + 50, static_cast<int>(5 * hour),
       static_cast<int>(6 * hour + 40 - 2)},
      {"06:50 just above the top", 6 * 60 + 50, static_cast<int>(5 * hour),
       static_cast<int>(6 * hour + 40 + 4)},
      {"22:00 along the bottom", 22 * 60, static_cast<int>(24 * hour) - height,
       static_cast<int>(22 * hour) - height + 2},
  };
  for (const auto& c : cases) {
    showAt(c.minutes, c.middle);
    const int whole = ink(time);
    ASSERT_GT(whole, 0) << c.name;
    showAt(c.minutes, c.edge);
    EXPECT_EQ(ink(time), whole) << c.name;
  }
  // 06:50 meets the top of the 07:00 label, which gives way; at 06:30 the label shows.
  const QColor label = tokenColor(*theme_, &app::ThemeTokens::text3);
  const double w = QFontMetricsF(hourLabelFont()).horizontalAdvance("07:00");
  for (const auto& [minutes, shown] :
       {std::pair{6 * 60 + 50, false}, std::pair{6 * 60 + 30, true}}) {
    showAt(minutes, static_cast<int>(5 * hour));
    // The lower part of the label's glyphs, below where the pill of 06:50 ends.
    const QRectF seven(base.gutter - 10 - w, 7 * hour - 5 * hour + 1, w, 4);
    EXPECT_EQ(near(label, seven) > 0, shown) << minutes;
  }
  for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    theme_->setSystemMode(mode);
    auto& shown = show(grid(), 1000, 760);
    shown.hours().verticalScrollBar()->setValue(static_cast<int>(6 * hour + 40 - 2));
    settle();
    auto content = shown.hours().canvas().content();
    content.now = *content.todayStart + (6 * 60 + 50) * 60;
    shown.hours().canvas().setContent(content);
    settle();
    EXPECT_TRUE(testing::writeScreenshot(
        *window_, QString("calendar-now-early-%1").arg(QString::fromStdString(app::text(mode)))));
  }
}

// The floating scroller is out of the way until the grid scrolls, and goes again once it rests.
TEST_F(CalendarViewsTest, TheScrollerShowsOnlyWhileTheGridScrolls) {
  auto& view = show(grid(), 1000, 400);
  QScrollBar* scroller = view.hours().scroller();
  EXPECT_FALSE(scroller->isVisible());
  auto* rest = view.hours().findChild<QTimer*>("hideScroller");
  ASSERT_TRUE(rest);
  rest->setInterval(0);  // rest at once once the wheel stops
  auto& canvas = view.hours().canvas();
  const int before = canvas.offset();
  const QPointF at = QRectF(canvas.rect()).center();
  QWheelEvent wheel(at, canvas.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  // The canvas leaves the wheel to the scroller's viewport under it, as the window system would.
  if (!QApplication::sendEvent(&canvas, &wheel) || !wheel.isAccepted())
    QApplication::sendEvent(view.hours().viewport(), &wheel);
  EXPECT_GT(canvas.offset(), before);
  EXPECT_TRUE(scroller->isVisible());
  settle();
  EXPECT_FALSE(scroller->isVisible());
}

// With a backdrop, the pages beside the shown one are drawn ahead in idle time, and a page key
// shows one as a copy, with the pixels the grid draws on the spot; a theme change drops them.
TEST_F(CalendarViewsTest, PagesBesideAreDrawnAheadAndLookAsIfDrawnOnTheSpot) {
  model().setMode(app::AppMode::calendar);
  // The next page drawn straight onto the window, in each look.
  std::map<app::ThemeMode, QImage> spot;
  for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    theme_->setSystemMode(mode);
    show(grid(), 1000, 760);
    ASSERT_TRUE(key(app::KeyPress::typed("j")));
    spot[mode] = window_->grab().toImage();
    ASSERT_TRUE(key(app::KeyPress::typed("k")));
  }
  theme_->setSystemMode(app::ThemeMode::light);
  auto ahead = grid();
  ahead->setBackdrop(&app::ThemeTokens::bg);
  auto& view = show(std::move(ahead), 1000, 760);
  auto& canvas = view.hours().canvas();
  // The page shown and both beside it.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        settle();
        return canvas.keptPages() == 3;
      },
      60'000));
  const int drawn = canvas.pagesDrawn();
  const int stripHeight = view.strip().height();
  ASSERT_TRUE(key(app::KeyPress::typed("j")));
  // The next week's strip has another number of lanes: its page was drawn at the height it has.
  EXPECT_NE(view.strip().height(), stripHeight);
  EXPECT_EQ(canvas.pagesDrawn(), drawn);
  EXPECT_TRUE(window_->grab().toImage() == spot[app::ThemeMode::light]);

  theme_->setSystemMode(app::ThemeMode::dark);
  settle();
  EXPECT_TRUE(window_->grab().toImage() == spot[app::ThemeMode::dark]);

  // However far it pages, it keeps three pages at most.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(key(app::KeyPress::typed("j")));
    QTest::qWait(30);
    settle();
  }
  EXPECT_LE(canvas.keptPages(), 3);
  // None is larger than the grid, four bytes a pixel.
  EXPECT_LE(canvas.keptBytes(), 3LL * view.width() * view.height() * 4);
}

// The drawn events as assistive technology reads them: one button per block, bar and month line,
// named by the event's spoken label, where it is drawn; pressing one opens the event.
TEST_F(CalendarViewsTest, DrawnEventsAreButtonsForAssistiveTechnology) {
  struct Element {
    QString name;
    QRect rect;
  };
  auto elements = [](QWidget& view) {
    std::vector<Element> out;
    auto* group = QAccessible::queryAccessibleInterface(&view);
    EXPECT_TRUE(group);
    if (!group) return out;
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    for (int i = 0; i < group->childCount(); ++i) {
      auto* child = group->child(i);
      EXPECT_EQ(child->role(), QAccessible::Button);
      EXPECT_EQ(child->parent(), group);
      EXPECT_EQ(group->indexOfChild(child), i);
      out.push_back({child->text(QAccessible::Name), child->rect()});
    }
    return out;
  };
  auto names = [](const std::vector<Element>& all) {
    std::vector<std::string> out;
    for (const auto& e : all) out.push_back(e.name.toStdString());
    return out;
  };
  auto has = [](const std::vector<std::string>& all, const std::string& name) {
    return std::find(all.begin(), all.end(), name) != all.end();
  };
  auto press = [](QWidget& view, int index) {
    auto* child = QAccessible::queryAccessibleInterface(&view)->child(index);
    child->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  };

  auto& view = show(grid());
  auto& canvas = view.hours().canvas();
  auto blocks = elements(canvas);
  ASSERT_EQ(blocks.size(), canvas.content().placed.size());
  const auto spoken = names(blocks);
  EXPECT_TRUE(has(spoken, "Quarterly planning with finance, 11:00 to 12:30"));
  EXPECT_TRUE(has(spoken, "Vendor demo, 12:00 to 13:00, declined"));
  EXPECT_TRUE(has(spoken, "(no title), 10:30 to 10:40"));
  // Each block is identified by its title.
  std::vector<std::string> ids;
  auto* group = QAccessible::queryAccessibleInterface(&canvas);
  for (int i = 0; i < group->childCount(); ++i)
    ids.push_back(group->child(i)->text(QAccessible::UserText).toStdString());
  EXPECT_TRUE(has(ids, "event-Vendor demo"));
  EXPECT_TRUE(has(ids, "event-(no title)"));
  // Where the block is drawn, on the screen.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const QRect drawn = canvas.blockRect(canvas.content().placed[i])
                            .translated(0, -canvas.offset())
                            .toAlignedRect();
    EXPECT_EQ(blocks[i].rect, QRect(canvas.mapToGlobal(drawn.topLeft()), drawn.size()));
  }
  press(canvas, 0);
  settle();
  ASSERT_TRUE(cal().detailEvent.get());
  EXPECT_EQ(cal().detailEvent.get()->id, canvas.content().placed[0].event.id);

  const auto bars = names(elements(view.strip()));
  EXPECT_EQ(bars.size(), view.strip().content().lanes.size());
  EXPECT_TRUE(
      has(bars, "Offsite in Lisbon, all day, Wednesday, January 13 to Thursday, January 14"))
      << (bars.empty() ? "" : bars.front());

  cal().close();
  cal().setSpan(app::CalendarSpan::month);
  settle();
  auto& month = show(std::make_unique<MonthView>(cal(), *theme_), 1000, 760);
  size_t lines = 0;
  for (const auto& cell : month.cells()) lines += cell.lines.size();
  const auto monthLines = names(elements(month));
  ASSERT_EQ(monthLines.size(), lines);
  ASSERT_GT(lines, 0u);
  EXPECT_TRUE(has(monthLines, "Stand-up, 9:30 to 9:45, Google Meet meeting")) << monthLines.front();
  press(month, 0);
  settle();
  ASSERT_TRUE(cal().detailEvent.get());
  EXPECT_EQ(cal().detailEvent.get()->id, month.drawnEvents().front().event.id);

  cal().close();
  cal().setSpan(app::CalendarSpan::agenda);
  settle();
  auto& agenda = show(std::make_unique<AgendaView>(cal(), *theme_, nullptr), 1000, 760);
  size_t rows = 0;
  for (const auto& section : AgendaView::sections(cal())) rows += section.events.size();
  const auto agendaRows = names(elements(*agenda.list()));
  ASSERT_EQ(agendaRows.size(), rows);
  EXPECT_TRUE(has(agendaRows, "Lunch, 12:00 to 13:00")) << agendaRows.front();
}

TEST_F(CalendarViewsTest, TheStripKeepsOneEmptyLaneAndDrawsThreeAtMost) {
  DayStrip strip(*theme_, cal().zone(), 64, true, true, nullptr);
  strip.resize(764, 120);
  DayStripContent content;
  content.days = app::CalendarModel::daysFor(app::CalendarSpan::week, app::testing::kCalMonday,
                                             app::testing::kCalStart, cal().zone());
  content.revision = 1;
  strip.setContent(content);
  EXPECT_EQ(strip.preferredHeight(), 68);
  DayStrip oneDay(*theme_, cal().zone(), 48, false, false, nullptr);
  EXPECT_EQ(oneDay.preferredHeight(), 0);

  std::vector<app::CalEvent> events;
  for (int i = 0; i < 4; ++i) {
    events.push_back(
        app::CalEvent::from(app::testing::allDayOccurrence(i + 1, "2027-01-12", "2027-01-14")));
  }
  content.lanes = app::calendar_layout::lanes(events, content.days, cal().zone());
  content.selectedID = events[3].id;
  content.revision = 2;
  std::optional<std::optional<QRectF>> reported;
  strip.selectedFrame = [&](std::optional<QRectF> f) { reported = f; };
  strip.setContent(content);
  // Three lanes and the row that counts the fourth event on each of its days.
  EXPECT_EQ(strip.preferredHeight(), 37 + 77 + 16);
  EXPECT_EQ(DayStrip::hiddenPerDay(content), (std::vector<int>{0, 1, 1, 1, 0, 0, 0}));
  // The fourth lane is not drawn: its first day's count stands for it, wears the selection's
  // ring and is the frame the detail card opens beside.
  settle();
  ASSERT_TRUE(reported && *reported);
  EXPECT_EQ(**reported, strip.moreBox(1));
  EXPECT_EQ(**reported, QRectF(64 + 100 + 3, 41 + 3 * 23 - 1, 100 - 6, 16));
  const auto ringed = [&](const DayStripContent& shown) {
    strip.setContent(shown);
    const QImage image = strip.grab().toImage();
    const QColor accent = tokenColor(*theme_, &app::ThemeTokens::accent);
    const QRectF more = strip.moreBox(1);
    int hits = 0;
    for (int x = static_cast<int>(more.left()); x < static_cast<int>(more.right()); ++x) {
      const QColor c = image.pixelColor(x, static_cast<int>(more.top()) - 2);
      hits += std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                  std::abs(c.blue() - accent.blue()) <
              60;
    }
    return hits > 20;
  };
  EXPECT_TRUE(ringed(content));
  content.selectedID = events[0].id;
  content.revision = 3;
  EXPECT_FALSE(ringed(content));
  // An event over columns 1 to 3 of a 764-point strip: x from 167 to 461.
  EXPECT_EQ(strip.box(content.lanes[0]), QRectF(167, 41, 294, 20));
}

// Seven all-day events on Wednesday: the day and week pages draw three lanes and write, under
// them, how many more that day has; a click on that count shows the day's agenda.
TEST_F(CalendarViewsTest, ADayWithMoreAllDayEventsThanLanesSaysHowManyMore) {
  const std::string wednesday = "2027-01-13";
  for (int i = 0; i < 7; ++i) {
    core_->occurrences.push_back(app::testing::allDayOccurrence(
        900 + i, wednesday, wednesday, "Holiday " + std::to_string(i + 1)));
  }
  testing::sortLikeTheCore(core_->occurrences);
  cal().refresh();
  settle();
  struct Case {
    app::CalendarSpan span;
    size_t column;
    const char* shot;
  };
  for (const auto& c : {Case{app::CalendarSpan::week, 2, "calendar-all-day-more-week"},
                        Case{app::CalendarSpan::day, 0, "calendar-all-day-more-day"}}) {
    cal().setSpan(c.span);
    cal().go(app::testing::kCalMonday + 2 * 86400 + 12 * 3600);
    settle();
    auto& view = show(grid(), 1000, 760);
    const auto& content = view.strip().content();
    int covering = 0, drawn = 0;
    for (const auto& lane : content.lanes) {
      if (lane.first > static_cast<int>(c.column) || lane.last < static_cast<int>(c.column))
        continue;
      ++covering;
      drawn += lane.lane < DayStrip::kMaxLanes;
    }
    const auto hidden = DayStrip::hiddenPerDay(content);
    ASSERT_GT(hidden.size(), c.column);
    // Every event of the day is either drawn or counted.
    EXPECT_GE(covering, 7);
    EXPECT_EQ(drawn + hidden[c.column], covering);
    EXPECT_GE(hidden[c.column], 4);
    EXPECT_EQ(view.strip().height(), 37 + 77 + 16);
    for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
      theme_->setSystemMode(mode);
      settle();
      EXPECT_TRUE(testing::writeScreenshot(
          *window_, QString("%1-%2").arg(c.shot).arg(QString::fromStdString(app::text(mode)))));
    }
    theme_->setSystemMode(app::ThemeMode::light);
    QTest::mouseClick(&view.strip(), Qt::LeftButton, Qt::NoModifier,
                      view.strip().moreBox(c.column).center().toPoint());
    settle();
    EXPECT_EQ(cal().span().get(), app::CalendarSpan::agenda);
    ASSERT_FALSE(cal().days.get().empty());
    EXPECT_EQ(cal().days.get().front().key, wednesday);
  }
}

TEST_F(CalendarViewsTest, MonthCellsShowWhatFitsAndCountTheRest) {
  struct Case {
    double height;
    int fit;
  };
  for (const auto& c : std::vector<Case>{{100, 3}, {48, 1}, {47, 0}, {20, 0}, {300, 15}}) {
    EXPECT_EQ(MonthView::linesFitting(c.height), c.fit) << c.height;
  }
  cal().setSpan(app::CalendarSpan::month);
  auto& month = show(std::make_unique<MonthView>(cal(), *theme_), 1000, 760);
  const auto& cells = month.cells();
  ASSERT_EQ(cells.size(), cal().days->size());
  const double rowHeight = cells.front().rect.height();
  const int fit = MonthView::linesFitting(rowHeight);
  for (const auto& cell : cells) {
    const auto all = static_cast<int>(cell.lines.size()) + cell.hidden;
    if (all <= fit) {
      EXPECT_EQ(cell.hidden, 0) << cell.day.key;
    } else {
      EXPECT_EQ(static_cast<int>(cell.lines.size()), std::max(fit - 1, 0)) << cell.day.key;
    }
  }
  // The release night from Thursday 20:00 to Friday 02:00 shows on both days, at 20:00.
  int releaseDays = 0;
  for (const auto& cell : cells) {
    for (const auto& line : cell.lines) {
      if (line.event.record.title == "Release night" && cell.day.key >= "2027-01-14" &&
          cell.day.key <= "2027-01-15") {
        EXPECT_TRUE(line.timed);
        ++releaseDays;
      }
    }
  }
  EXPECT_EQ(releaseDays, 2);

  // A click on a line selects it; a click on a day number opens that day.
  const auto& friday = *std::find_if(cells.begin(), cells.end(),
                                     [](const auto& c) { return c.day.key == "2027-01-15"; });
  ASSERT_FALSE(friday.lines.empty());
  const std::string id = friday.lines.front().event.id;
  QTest::mouseClick(&month, Qt::LeftButton, Qt::NoModifier,
                    friday.lines.front().rect.center().toPoint());
  settle();
  EXPECT_EQ(cal().selectedID.get(), id);
  const QPoint number = friday.number.center().toPoint();
  QTest::mouseClick(&month, Qt::LeftButton, Qt::NoModifier, number);
  settle();
  EXPECT_EQ(cal().span().get(), app::CalendarSpan::day);
  ASSERT_EQ(cal().days->size(), 1u);
  EXPECT_EQ(cal().days->front().key, "2027-01-15");
}

// Selecting an event that a month cell counts under "N more" (by the keys, which may move onto
// it) rings that count and anchors the detail card there.
TEST_F(CalendarViewsTest, AMonthEventUnderTheCountIsSelectedThere) {
  const std::string wednesday = "2027-01-13";
  for (int i = 0; i < 9; ++i) {
    core_->occurrences.push_back(app::testing::allDayOccurrence(
        900 + i, wednesday, wednesday, "Holiday " + std::to_string(i + 1)));
  }
  testing::sortLikeTheCore(core_->occurrences);
  cal().setSpan(app::CalendarSpan::month);
  cal().refresh();
  settle();
  auto& month = show(std::make_unique<MonthView>(cal(), *theme_), 1000, 760);
  std::optional<std::optional<QRectF>> reported;
  month.selectedFrame = [&](std::optional<QRectF> f) { reported = f; };
  const auto& cells = month.cells();
  const auto cell = std::find_if(cells.begin(), cells.end(),
                                 [&](const auto& c) { return c.day.key == wednesday; });
  ASSERT_NE(cell, cells.end());
  ASSERT_FALSE(cell->hiddenIDs.empty());
  const std::string hidden = cell->hiddenIDs.back();
  const QRectF more = cell->more;
  for (const auto& event : *cal().events) {
    if (event.id == hidden) cal().select(event);
  }
  settle();
  ASSERT_TRUE(reported && *reported);
  EXPECT_EQ(**reported, more);
  const QImage image = month.grab().toImage();
  const QColor accent = tokenColor(*theme_, &app::ThemeTokens::accent);
  int hits = 0;
  for (int x = static_cast<int>(more.left()) + 4; x < static_cast<int>(more.right()) - 4; ++x) {
    const QColor c = image.pixelColor(x, static_cast<int>(more.top()));
    hits += std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                std::abs(c.blue() - accent.blue()) <
            60;
  }
  EXPECT_GT(hits, 20);
  for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    theme_->setSystemMode(mode);
    settle();
    EXPECT_TRUE(testing::writeScreenshot(
        *window_,
        QString("calendar-month-more-selected-%1").arg(QString::fromStdString(app::text(mode)))));
  }
}

TEST(CalendarColours, ColourTextsParseAsTheCalendarsWriteThem) {
  struct Case {
    const char* text;
    std::optional<app::Color> value;
  };
  const std::vector<Case> cases = {
      {"#3b82f6", 0x3b82f6},     {"3B82F6", 0x3b82f6},   {"##3b82f6#", 0x3b82f6},
      {"+3b82f6", 0x3b82f6},     {"fff", 0x000fff},      {"ff3b82f6", 0x3b82f6},
      {"", std::nullopt},        {"#", std::nullopt},    {"1ff3b82f6", std::nullopt},
      {"3b 82f6", std::nullopt}, {"blue", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(calendarColourValue(c.text), c.value) << c.text;
}

TEST(CalendarColours, BarsKeepTheirContrastWithTheBackground) {
  const auto& light = app::ThemePalette::graphiteLight().tokens;
  // White on a light background is moved toward the text until it reaches 3:1.
  const auto white = calendarColour(0xffffff, CalendarUse::bar, light, false);
  EXPECT_GE(app::contrast(white, light.bg), 3);
  EXPECT_LT(app::contrast(app::mix(0xffffff, light.text, 0.0), light.bg), 3);
  // A colour that already stands out stays as it is; fills blend it into the background.
  const app::Color deep = 0x1d4ed8;
  ASSERT_GE(app::contrast(deep, light.bg), 3);
  EXPECT_EQ(calendarColour(deep, CalendarUse::bar, light, false), deep);
  EXPECT_EQ(calendarColour(deep, CalendarUse::fill, light, false), app::mix(light.bg, deep, 0.16));
  EXPECT_EQ(calendarColour(deep, CalendarUse::allDay, light, false),
            app::mix(light.bg, deep, 0.22));
  EXPECT_GE(app::contrast(calendarColour(deep, CalendarUse::text, light, false), light.bg), 4.5);
  // No colour: the theme's faintest text, moved to 3:1 as well.
  const auto none = calendarColour(std::nullopt, CalendarUse::bar, light, false);
  EXPECT_EQ(none, app::approach(light.text3, light.text, light.bg, app::atLeast(3)));
  const auto& dark = app::ThemePalette::graphiteDark().tokens;
  EXPECT_EQ(calendarColour(deep, CalendarUse::fill, dark, true),
            app::mix(dark.bg, calendarColour(deep, CalendarUse::bar, dark, true), 0.2));
}

// Screenshots of every span in both appearances, to be looked at.
TEST_F(CalendarViewsTest, ScreenshotsOfEverySpan) {
  for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    theme_->setSystemMode(mode);
    const std::string look = app::text(mode);
    struct Span {
      app::CalendarSpan span;
      const char* name;
    };
    for (const auto& s :
         {Span{app::CalendarSpan::day, "day"}, Span{app::CalendarSpan::workWeek, "work-week"},
          Span{app::CalendarSpan::week, "week"}}) {
      cal().setSpan(s.span);
      cal().go(app::testing::kCalStart);
      settle();
      // Tuesday's planning meeting selected where the page has it.
      for (const auto& event : *cal().events) {
        if (event.record.title == "Quarterly planning with finance") cal().select(event);
      }
      auto& view = show(grid(), 1000, 760);
      EXPECT_TRUE(testing::writeScreenshot(
          *window_, QString("calendar-%1-%2").arg(s.name).arg(QString::fromStdString(look))));
      (void)view;
    }
    cal().setSpan(app::CalendarSpan::month);
    settle();
    show(std::make_unique<MonthView>(cal(), *theme_), 1000, 760);
    EXPECT_TRUE(testing::writeScreenshot(
        *window_, QString("calendar-month-%1").arg(QString::fromStdString(look))));
  }
}

}  // namespace views_test
}  // namespace
}  // namespace vorel::views
