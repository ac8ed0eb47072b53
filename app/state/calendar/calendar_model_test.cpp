#include "app/state/calendar/calendar_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/state/calendar/up_next.h"
#include "app/state/testing/calendar_core.h"

namespace vorel::app {
namespace {

using testing::CalendarCore;
using testing::kCalMonday;
using testing::kCalOffset;
using testing::kCalStart;

constexpr int64_t kHour = 3600;
constexpr int64_t kDaySeconds = 86400;

class CalendarModelTest : public ::testing::Test {
 protected:
  CalendarModelTest()
      : time(std::chrono::system_clock::time_point(std::chrono::seconds(kCalStart))) {
    core->occurrences = CalendarCore::syntheticWeek(kCalMonday);
  }

  CalendarModel& make(CalendarZone zone = CalendarZone::fixed(kCalOffset)) {
    CalendarEnvironment env;
    env.main = &time;
    env.clock = &time;
    env.defaults = &defaults;
    env.zone = std::move(zone);
    env.openURL = [this](const std::string& url) { opened.push_back(url); };
    model = std::make_unique<CalendarModel>(core, std::move(env));
    time.runUntilIdle();
    return *model;
  }

  // The ids of the occurrences in a page's day, in page order.
  std::vector<std::string> idsOn(size_t day) {
    std::vector<std::string> out;
    for (const auto& event : model->dayEvents(model->days->at(day))) out.push_back(event.id);
    return out;
  }

  platform::VirtualTime time;
  platform::MemoryDefaults defaults;
  std::shared_ptr<CalendarCore> core = std::make_shared<CalendarCore>();
  std::unique_ptr<CalendarModel> model;
  std::vector<std::string> opened;
};

TEST_F(CalendarModelTest, TheWeekendIsTheRegionsOwn) {
  // 1 Sunday to 7 Saturday, by what each region's calendar rests on.
  const std::pair<const char*, std::set<int>> regions[] = {
      {"en_GB", {1, 7}}, {"de_DE", {1, 7}}, {"he_IL", {6, 7}}, {"en_IN", {1}}, {"fa_IR", {6}},
  };
  for (const auto& [locale, weekdays] : regions) {
    std::set<int> found;
    const uint8_t days = CalendarZone::weekendOf(locale);
    for (int w = 1; w <= 7; ++w) {
      if (days >> (w - 1) & 1) found.insert(w);
    }
    EXPECT_EQ(found, weekdays) << locale;
  }
  // A Friday and Saturday weekend: the week's Friday and Saturday cells, not its Sunday.
  auto zone = CalendarZone::fixed(kCalOffset);
  zone.weekendDays = CalendarZone::weekendOf("he_IL");
  auto& m = make(zone);
  ASSERT_EQ(m.days->size(), 7u);  // Monday 11 to Sunday 17 January
  std::vector<bool> weekend;
  for (const auto& day : *m.days) weekend.push_back(day.isWeekend);
  EXPECT_EQ(weekend, (std::vector<bool>{false, false, false, false, true, true, false}));
}

// Times of day are the clock's: after the clocks went forward, 8:20 is nearer 9:00 than 9:45 is,
// though 9:45 is only 7 h 45 min after its midnight.
TEST_F(CalendarModelTest, TheNearestOccurrenceIsByClockTime) {
  const int64_t monday = CalendarZone::fixed(kCalOffset).dayOf(kCalMonday);
  const int64_t wednesday = (monday + 2) * kDaySeconds - kCalOffset;  // its midnight
  auto zone = CalendarZone::fixed(kCalOffset);
  zone.offsetAt = [wednesday](int64_t at) {
    return at < wednesday + kHour ? kCalOffset : kCalOffset + 3600;
  };
  auto& m = make(zone);
  const auto at = [](int64_t day, int hour, int minute) {
    return day * kDaySeconds + hour * kHour + minute * 60 - (kCalOffset + 3600);
  };
  const auto event = [](int64_t id, int64_t start) {
    return CalEvent::from(testing::timedOccurrence(id, start, start + 1800, "E"));
  };
  const auto target = event(1, kCalMonday + 9 * kHour);
  const std::vector<CalEvent> thursday = {event(2, at(monday + 3, 9, 45)),
                                          event(3, at(monday + 3, 8, 20))};
  ASSERT_EQ(zone.minuteOfDay(thursday[1].start.value()), 8 * 60 + 20);
  const auto found = m.nearest(thursday, target);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, thursday[1].id);
}

TEST_F(CalendarModelTest, AWeekOfTheSyntheticCalendarsLoads) {
  auto& m = make();
  EXPECT_EQ(m.span().get(), CalendarSpan::week);
  ASSERT_EQ(m.days->size(), 7u);
  EXPECT_EQ(m.days->front().key, "2027-01-11");
  EXPECT_EQ(m.days->front().start, kCalMonday);
  EXPECT_EQ(m.days->back().key, "2027-01-17");
  EXPECT_TRUE(m.days->back().isWeekend);
  EXPECT_FALSE(m.days->front().isWeekend);
  EXPECT_TRUE(m.days->at(4).isToday);
  EXPECT_EQ(m.events->size(), core->occurrences.size());
  EXPECT_EQ(m.events->front().id, "100@" + std::to_string(kCalMonday + 9 * kHour + 1800));
  EXPECT_EQ(m.revision.get(), 1);
  EXPECT_FALSE(m.lastError.get());
  // Today's panel has Friday's stand-up, review and lunch.
  ASSERT_TRUE(m.today.get());
  EXPECT_EQ(m.today.get()->key, "2027-01-15");
  EXPECT_EQ(m.todayEvents->size(), 4u);  // with the trip, which the fake lists on every page
  EXPECT_EQ(idsOn(2), (std::vector<std::string>{
                          "100@" + std::to_string(kCalMonday + 2 * kDaySeconds + 9 * kHour + 1800),
                          "202@" + std::to_string(kCalMonday + 2 * kDaySeconds + 14 * kHour),
                          "300@2027-01-13"}));
  // The mini month's busy days came from the background: every working day of the week.
  for (const auto* key : {"2027-01-11", "2027-01-13", "2027-01-15"}) {
    EXPECT_TRUE(m.busyDays->contains(key)) << key;
  }
  EXPECT_FALSE(m.busyDays->contains("2027-01-16"));
}

TEST_F(CalendarModelTest, PagingReadsBothNeighboursAheadFromEachNewPage) {
  auto& m = make();
  const auto week = [](int n) {
    return CalendarCore::Range{kCalMonday + n * 7 * kDaySeconds,
                               kCalMonday + (n + 1) * 7 * kDaySeconds};
  };
  auto asked = core->takeAsked();
  // The page, today, the mini month, then the weeks before and after in the background.
  EXPECT_EQ(asked.front(), week(0));
  EXPECT_NE(std::find(asked.begin(), asked.end(), week(-1)), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), week(1)), asked.end());

  // j, j, j: each page comes from the cache; the cache keeps only it, so the page left behind is
  // fetched again with the next one.
  for (int n = 1; n <= 3; ++n) {
    m.shift(1);
    EXPECT_EQ(m.days->front().start, week(n).from);
    time.runUntilIdle();
    const auto after = core->takeAsked();
    EXPECT_EQ(std::count(after.begin(), after.end(), week(n)), 0) << n;
    EXPECT_EQ(std::count(after.begin(), after.end(), week(n + 1)), 1) << n;
    EXPECT_EQ(std::count(after.begin(), after.end(), week(n - 1)), 1) << n;
    EXPECT_LE(m.cachedPages().size(), 3u);
  }
  // k: back a page without asking the core on the spot.
  m.shift(-1);
  EXPECT_EQ(m.days->front().start, week(2).from);
  EXPECT_EQ(m.cachedPages(), std::vector<std::string>{"week/2027-01-25"});
  const auto onTheSpot = core->takeAsked();
  EXPECT_EQ(std::count(onTheSpot.begin(), onTheSpot.end(), week(2)), 0);
}

// A neighbour the read-ahead holds is given as the page key would load it; one it does not hold,
// none. Arrivals are announced, so a view can draw the page ahead.
TEST_F(CalendarModelTest, ANearPageIsWhatThePageKeyWouldShow) {
  auto& m = make();
  int arrivals = 0;
  const auto connection = m.aheadArrived.connect([&] { ++arrivals; });
  m.shift(1);
  EXPECT_FALSE(m.nearPage(2));  // asked for, not arrived yet
  time.runUntilIdle();
  EXPECT_EQ(arrivals, 1);
  EXPECT_FALSE(m.nearPage(3));
  for (const int steps : {1, -1}) {
    const auto near = m.nearPage(steps);
    ASSERT_TRUE(near) << steps;
    m.shift(steps);
    EXPECT_EQ(near->days, *m.days) << steps;
    EXPECT_EQ(near->events, *m.events) << steps;
    m.shift(-steps);
    time.runUntilIdle();
  }
}

TEST_F(CalendarModelTest, AReadAheadOfAnOldPositionNeverArrives) {
  auto& m = make();
  core->takeAsked();
  m.shift(1);
  m.shift(1);  // the first read-ahead is still queued: cancelled before it stores anything
  time.runUntilIdle();
  const auto pages = m.cachedPages();
  for (const auto& key : pages) {
    EXPECT_TRUE(key == "week/2027-01-18" || key == "week/2027-01-25" || key == "week/2027-02-01")
        << key;
  }
}

TEST_F(CalendarModelTest, AFailedPageEmptiesItAndSaysWhy) {
  core->failOccurrences = true;
  auto& m = make();
  EXPECT_EQ(m.days->size(), 7u);
  EXPECT_TRUE(m.events->empty());
  EXPECT_EQ(m.lastError.get(), "The calendar store is locked");
  EXPECT_TRUE(m.todayEvents->empty());
  core->failOccurrences = false;
  m.refresh();
  EXPECT_FALSE(m.lastError.get());
  EXPECT_FALSE(m.events->empty());
}

TEST_F(CalendarModelTest, PagesOfEachSpan) {
  struct Case {
    const char* name;
    CalendarSpan span;
    const char* around;
    int firstWeekday;
    const char* first;
    size_t count;
  };
  const Case cases[] = {
      {"week, Monday first", CalendarSpan::week, "2027-01-15", 2, "2027-01-11", 7},
      {"week, Sunday first", CalendarSpan::week, "2027-01-15", 1, "2027-01-10", 7},
      {"work week, Sunday first", CalendarSpan::workWeek, "2027-01-15", 1, "2027-01-11", 5},
      {"work week, Saturday first", CalendarSpan::workWeek, "2027-01-15", 7, "2027-01-11", 5},
      {"day", CalendarSpan::day, "2027-01-15", 2, "2027-01-15", 1},
      {"agenda", CalendarSpan::agenda, "2027-01-15", 2, "2027-01-15", 14},
      // February 2021 starts on a Monday and has 28 days.
      {"four-week month", CalendarSpan::month, "2021-02-10", 2, "2021-02-01", 28},
      {"five-week month", CalendarSpan::month, "2027-01-15", 2, "2026-12-28", 35},
      {"six-week month", CalendarSpan::month, "2026-08-15", 2, "2026-07-27", 42},
  };
  for (const auto& c : cases) {
    const auto zone = CalendarZone::fixed(kCalOffset, c.firstWeekday);
    const int64_t around = zone.dayStart(*CalendarZone::dayNamed(c.around)) + 9 * kHour;
    const auto pageDays = CalendarModel::daysFor(c.span, around, kCalStart, zone);
    ASSERT_EQ(pageDays.size(), c.count) << c.name;
    EXPECT_EQ(pageDays.front().key, c.first) << c.name;
    if (c.span == CalendarSpan::workWeek) {
      EXPECT_EQ(CalendarZone::weekday(zone.dayOf(pageDays.front().start)), 2) << c.name;
    }
    for (const auto& day : pageDays) {
      const bool inMonth = day.key.substr(0, 7) == std::string(c.around).substr(0, 7);
      EXPECT_EQ(day.outside, c.span == CalendarSpan::month && !inMonth) << c.name << day.key;
    }
  }
}

TEST_F(CalendarModelTest, TheSpanIsKeptAndAnUnknownOneStartsOnWeek) {
  defaults.set("CalendarSpan", std::string("fortnight"));
  auto& m = make();
  EXPECT_EQ(m.span().get(), CalendarSpan::week);
  int changes = 0;
  auto c = m.span().observe([&] { ++changes; });
  const auto revision = m.revision.get();
  m.setSpan(CalendarSpan::week);  // the same span: nobody told, but saved and reloaded
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(m.revision.get(), revision + 1);
  EXPECT_EQ(defaults.text("CalendarSpan"), "week");
  m.setSpan(CalendarSpan::month);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(defaults.text("CalendarSpan"), "month");
  EXPECT_EQ(m.days->size(), 35u);
}

// Another span shows the same event: an open card stays open.
TEST_F(CalendarModelTest, AnOpenCardStaysOpenInAnotherSpan) {
  auto& m = make();
  m.openSelected();
  ASSERT_TRUE(m.detail.get());
  const auto open = m.detailEvent.get()->record.eventId;
  m.setSpan(CalendarSpan::month);
  ASSERT_TRUE(m.detail.get());
  EXPECT_EQ(m.detailEvent.get()->record.eventId, open);
}

// Selection on a page made for it: Monday has a morning, a noon and an afternoon meeting;
// Tuesday is empty; Wednesday has one at 11:40 and one at 12:20; an all-day trip runs Thursday
// and Friday, with a 10:00 meeting on Friday.
class CalendarSelection : public CalendarModelTest {
 protected:
  CalendarSelection() {
    const auto at = [](int day, int hour, int minute = 0) {
      return kCalMonday + day * kDaySeconds + hour * kHour + minute * 60;
    };
    using testing::allDayOccurrence;
    using testing::timedOccurrence;
    core->occurrences = {
        timedOccurrence(1, at(0, 9), at(0, 10)),
        timedOccurrence(2, at(0, 12), at(0, 13)),
        timedOccurrence(3, at(0, 16), at(0, 17)),
        timedOccurrence(4, at(2, 11, 40), at(2, 12)),
        timedOccurrence(5, at(2, 12, 20), at(2, 13)),
        allDayOccurrence(6, "2027-01-14", "2027-01-15"),
        timedOccurrence(7, at(4, 10), at(4, 11)),
    };
  }
  std::string id(int64_t event) {
    for (const auto& e : *model->events) {
      if (e.record.eventId == event) return e.id;
    }
    return "";
  }
  void pick(int64_t event) {
    for (const auto& e : *model->events) {
      if (e.record.eventId == event) model->select(e);
    }
  }
};

TEST_F(CalendarSelection, KeysMoveTheSelectionAcrossDaysAndAllDayRows) {
  auto& m = make();
  struct Case {
    const char* name;
    std::optional<int64_t> from;
    SelectionMove move;
    std::optional<int64_t> to;
  };
  const Case cases[] = {
      {"down, nothing selected: first that has not ended", std::nullopt, SelectionMove::down, 7},
      {"down within a day", 1, SelectionMove::down, 2},
      {"up within a day", 2, SelectionMove::up, 1},
      {"up on the first stays", 1, SelectionMove::up, 1},
      {"down on the last stays", 3, SelectionMove::down, 3},
      // From 12:00, 11:40 and 12:20 are both 20 minutes away: the earlier in the list wins.
      {"right skips an empty day to the nearest time", 2, SelectionMove::right, 4},
      {"left back to the nearest time", 5, SelectionMove::left, 2},
      {"right into the all-day row's first day takes its first", 5, SelectionMove::right, 6},
      {"left from an all-day row takes the day's first", 6, SelectionMove::left, 4},
  };
  for (const auto& c : cases) {
    m.selectedID.set(std::nullopt);
    if (c.from) pick(*c.from);
    m.moveSelection(c.move);
    EXPECT_EQ(m.selectedID.get(), c.to ? std::optional(id(*c.to)) : std::nullopt) << c.name;
    EXPECT_EQ(m.days->front().key, "2027-01-11") << c.name;
  }
}

TEST_F(CalendarSelection, LeavingThePageSelectsTheNearestOnTheNextOne) {
  auto& m = make();
  // Right with nothing selected pages without selecting.
  m.moveSelection(SelectionMove::right);
  EXPECT_EQ(m.days->front().key, "2027-01-18");
  EXPECT_FALSE(m.selectedID.get());
  m.shift(-1);
  // From Friday's 10:00 meeting, right: no later day has any, so the next week opens and its
  // first day with occurrences gets the one nearest 10:00.
  core->occurrences.push_back(testing::timedOccurrence(8, kCalMonday + 8 * kDaySeconds + 8 * kHour,
                                                       kCalMonday + 8 * kDaySeconds + 9 * kHour));
  core->occurrences.push_back(testing::timedOccurrence(9, kCalMonday + 8 * kDaySeconds + 11 * kHour,
                                                       kCalMonday + 8 * kDaySeconds + 12 * kHour));
  m.refresh();
  pick(7);
  m.moveSelection(SelectionMove::right);
  EXPECT_EQ(m.days->front().key, "2027-01-18");
  EXPECT_EQ(m.selectedID.get(), "9@" + std::to_string(kCalMonday + 8 * kDaySeconds + 11 * kHour));
}

// An event of several days is left by Right from its last day and by Left from its first, so
// Right never goes back to it, whether it is all-day or timed over more than a day.
TEST_F(CalendarModelTest, SidewaysMovesLeaveAnEventOfSeveralDays) {
  const auto at = [](int day, int hour) { return kCalMonday + day * kDaySeconds + hour * kHour; };
  struct Case {
    const char* name;
    client::OccurrenceRecord longEvent;
  };
  const Case cases[] = {
      {"all-day Monday to Wednesday", testing::allDayOccurrence(2, "2027-01-11", "2027-01-13")},
      {"timed Monday 09:00 to Wednesday 17:00", testing::timedOccurrence(2, at(0, 9), at(2, 17))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core->occurrences = {testing::timedOccurrence(1, at(0, 8), at(0, 9)), c.longEvent,
                         testing::timedOccurrence(3, at(3, 10), at(3, 11)),
                         testing::timedOccurrence(4, at(4, 10), at(4, 11))};
    auto& m = make();
    const auto eventOf = [&]() -> int64_t {
      for (const auto& e : *m.events)
        if (m.selectedID.get() == e.id) return e.record.eventId;
      return 0;
    };
    const auto pick = [&](int64_t event) {
      for (const auto& e : *m.events)
        if (e.record.eventId == event) m.select(e);
    };
    pick(2);
    m.moveSelection(SelectionMove::right);
    EXPECT_EQ(eventOf(), 3);
    m.moveSelection(SelectionMove::left);  // Thursday back to Wednesday: the long event
    EXPECT_EQ(eventOf(), 2);
    m.moveSelection(SelectionMove::left);  // from Monday on back: the week before
    EXPECT_EQ(m.days->front().key, "2027-01-04");
    m.shift(1);
    // From Friday, Left goes back in time and Right on to the next week.
    pick(4);
    m.moveSelection(SelectionMove::left);
    EXPECT_EQ(eventOf(), 3);
    pick(4);
    m.moveSelection(SelectionMove::right);
    EXPECT_EQ(m.days->front().key, "2027-01-18");
    m.shift(-1);
    // Six Rights from Monday morning: each goes forward, none comes back to the long event.
    pick(1);
    std::vector<int64_t> seen;
    for (int i = 0; i < 6; ++i) {
      m.moveSelection(SelectionMove::right);
      seen.push_back(eventOf());
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 1);
    EXPECT_EQ(std::vector<int64_t>(seen.begin(), seen.begin() + 3),
              (std::vector<int64_t>{2, 3, 4}));
    EXPECT_GT(m.days->front().key, "2027-01-11");
    model.reset();
  }
}

TEST_F(CalendarSelection, DayMembershipOfLongTimedOccurrences) {
  core->occurrences = {
      // Exactly a day, 10:00 to 10:00: by its day keys, Monday and Tuesday.
      testing::timedOccurrence(1, kCalMonday + 10 * kHour, kCalMonday + 34 * kHour),
      // A minute short of a day: every day it overlaps.
      testing::timedOccurrence(2, kCalMonday + 2 * kDaySeconds + 10 * kHour,
                               kCalMonday + 3 * kDaySeconds + 10 * kHour - 60),
      // Ending at midnight: not in the next day.
      testing::timedOccurrence(3, kCalMonday + 5 * kDaySeconds + 9 * kHour,
                               kCalMonday + 6 * kDaySeconds),
  };
  auto& m = make();
  EXPECT_EQ(idsOn(0).size(), 1u);
  EXPECT_EQ(idsOn(1).size(), 1u);
  EXPECT_EQ(idsOn(2).size(), 1u);
  EXPECT_EQ(idsOn(3).size(), 1u);
  EXPECT_EQ(idsOn(5).size(), 1u);
  EXPECT_TRUE(idsOn(6).empty());
  const auto keys = m.events->at(2).dayKeys(m.zone());
  EXPECT_EQ(keys.first, keys.second);
}

TEST_F(CalendarSelection, DetailFollowsTheSelectionAndEscapeClosesInTwoSteps) {
  auto& m = make();
  m.openSelected();  // nothing selected: the first not yet ended opens
  ASSERT_TRUE(m.detail.get());
  EXPECT_EQ(m.detailEvent.get()->record.eventId, 7);
  EXPECT_EQ(core->detailsAsked.back().second, CalendarModel::detailCss());
  m.moveSelection(SelectionMove::left);  // the card shows the new selection
  EXPECT_EQ(m.detailEvent.get()->record.eventId, 6);
  m.close();
  EXPECT_FALSE(m.detail.get());
  EXPECT_FALSE(m.detailEvent.get());
  EXPECT_TRUE(m.selectedID.get());
  m.close();
  EXPECT_FALSE(m.selectedID.get());
}

TEST_F(CalendarModelTest, RevealOpensTheExactOccurrence) {
  // The stand-up repeats every day: revealing Wednesday's opens Wednesday's.
  auto& m = make();
  m.go(kCalStart + 30 * kDaySeconds);
  const int64_t wednesday = kCalMonday + 2 * kDaySeconds + 9 * kHour + 1800;
  m.reveal(100, client::OccurrenceTime{client::OccurrenceTime::Timed{wednesday, wednesday + 1800}});
  ASSERT_TRUE(m.detailEvent.get());
  EXPECT_EQ(m.detailEvent.get()->id, "100@" + std::to_string(wednesday));
  EXPECT_EQ(m.days->front().key, "2027-01-11");
  // A time that matches none: the first occurrence of the event on the page.
  m.reveal(100, client::OccurrenceTime{client::OccurrenceTime::Timed{wednesday + 60, wednesday}});
  EXPECT_EQ(m.detailEvent.get()->id, "100@" + std::to_string(kCalMonday + 9 * kHour + 1800));
  // An event that is not there: the page opens with nothing selected.
  m.reveal(999, std::nullopt);
  EXPECT_FALSE(m.selectedID.get());
  EXPECT_FALSE(m.detail.get());
}

TEST_F(CalendarModelTest, JoiningOpensTheMeetingsHttpsLinkOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> detailLink;
    std::optional<std::string> recordLink;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"the detail's https link", "https://meet.example.com/abc", "https://other.example/x",
       "https://meet.example.com/abc"},
      {"the record's link without a meeting", std::nullopt, "https://zoom.example/j/1",
       "https://zoom.example/j/1"},
      {"a file link is not opened", "file:///home/me/.ssh/id_rsa", std::nullopt, std::nullopt},
      {"a program's scheme is not opened", std::nullopt, "zoommtg://zoom.us/join?c=1",
       std::nullopt},
      {"plain http is not opened", "http://meet.example.com/abc", std::nullopt, std::nullopt},
      {"a link with a space is not opened", "https://a.example/x y", std::nullopt, std::nullopt},
      {"capitals in the scheme", "HTTPS://meet.example.com/abc", std::nullopt,
       "HTTPS://meet.example.com/abc"},
  };
  auto& m = make();
  for (const auto& c : cases) {
    opened.clear();
    core->meetings.clear();
    if (c.detailLink) {
      client::MeetingInfo meeting;
      meeting.provider = client::MeetingProvider::meet;
      meeting.joinUrl = *c.detailLink;
      meeting.appUrl = "zoommtg://zoom.us/join";
      core->meetings[400] = meeting;
    }
    auto event = m.events->back();
    event.record.joinUrl = c.recordLink;
    m.join(event);
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{})
        << c.name;
  }
}

// A meeting opens in its own application where the desktop has one for its address, else in
// the browser; a join that nothing opens, at once or later, says so.
TEST_F(CalendarModelTest, AMeetingOpensInItsAppWhereTheDesktopHasOneAndSaysWhenNothingOpens) {
  struct Case {
    const char* name;
    std::optional<std::string> appUrl;
    std::set<std::string> handled;  // the schemes the desktop has a program for
    std::set<std::string> refused;  // the addresses no program opens
    bool failsLater;                // refused after starting, not at once
    std::vector<std::string> tried;
    std::vector<std::string> said;
  };
  const std::string web = "https://zoom.us/j/123?pwd=abc";
  const std::string app = "zoommtg://zoom.us/join?confno=123&pwd=abc";
  const Case cases[] = {
      {"the app where the desktop has one", app, {"zoommtg"}, {}, false, {app}, {}},
      {"the browser without one", app, {"msteams"}, {}, false, {web}, {}},
      {"the browser without an app address", std::nullopt, {"zoommtg"}, {}, false, {web}, {}},
      {"a scheme the core never makes", "file:///home/me/run.sh", {"file"}, {}, false, {web}, {}},
      {"the browser when the app does not open", app, {"zoommtg"}, {app}, false, {app, web}, {}},
      {"no browser", std::nullopt, {}, {web}, false, {web}, {kCannotJoin}},
      {"no browser, found out later", std::nullopt, {}, {web}, true, {web}, {kCannotJoin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tried;
    std::vector<std::string> said;
    CalendarEnvironment env;
    env.main = &time;
    env.clock = &time;
    env.defaults = &defaults;
    env.zone = CalendarZone::fixed(kCalOffset);
    env.openBrowser = [&](const std::string& url, std::function<void()> failed) {
      tried.push_back(url);
      if (!c.refused.contains(url)) return true;
      if (!c.failsLater) return false;
      time.post(std::move(failed));
      return true;
    };
    env.handlesScheme = [&](const std::string& scheme) { return c.handled.contains(scheme); };
    env.say = [&](const std::string& text) { said.push_back(text); };
    model = std::make_unique<CalendarModel>(core, std::move(env));
    time.runUntilIdle();
    client::MeetingInfo meeting;
    meeting.provider = client::MeetingProvider::zoom;
    meeting.joinUrl = web;
    meeting.appUrl = c.appUrl;
    model->join(meeting);
    time.runUntilIdle();
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(said, c.said);
    model.reset();
  }
}

TEST_F(CalendarModelTest, GroupsNumberTheFirstNineCalendars) {
  auto calendar = [](int64_t id, client::CalendarKind kind) {
    client::CalendarInfo info;
    info.id = id;
    info.name = "Calendar " + std::to_string(id);
    info.kind = kind;
    info.shown = true;
    return info;
  };
  using client::CalendarKind;
  for (int64_t account = 1; account <= 2; ++account) {
    client::CalendarAccount entry;
    entry.account = {account,
                     client::AccountKind::imap,
                     client::AccountProvider::google,
                     "Google",
                     "user" + std::to_string(account) + "@example.com",
                     "",
                     false};
    entry.calendarOn = true;
    for (int64_t n = 0; n < 4; ++n) {
      entry.calendars.push_back(calendar(account * 10 + n, CalendarKind::google));
    }
    core->list.accounts.push_back(entry);
  }
  client::CalendarAccount off;
  off.account.id = 3;
  off.calendars = {calendar(99, CalendarKind::calDav)};
  core->list.accounts.push_back(off);
  core->list.otherCalendars = {calendar(50, CalendarKind::webcal),
                               calendar(60, CalendarKind::local)};
  auto& m = make();
  const auto groups = m.groups();
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].id, "account-1");
  EXPECT_EQ(groups[0].title, "user1@example.com");
  EXPECT_EQ(groups[0].detail, "Google");
  EXPECT_EQ(groups[1].calendars.back().number, 8);
  EXPECT_EQ(groups[2].id, "feeds");
  EXPECT_EQ(groups[2].title, "Subscriptions");
  EXPECT_EQ(groups[2].calendars[0].number, 9);
  EXPECT_EQ(groups[3].title, "On this computer only");
  EXPECT_EQ(groups[3].calendars[0].number, std::nullopt);
  EXPECT_FALSE(m.hasNoCalendars());

  m.toggleCalendar(5);
  EXPECT_EQ(core->switched, (std::vector<std::pair<int64_t, bool>>{{20, false}}));
  const auto revision = m.revision.get();
  m.toggleCalendar(0);  // no such entry: nothing asked, nothing reloaded
  EXPECT_EQ(core->switched.size(), 1u);
  EXPECT_EQ(m.revision.get(), revision);

  core->list = {};
  core->list.otherCalendars = {calendar(50, CalendarKind::webcal)};
  m.reloadCalendars();
  EXPECT_EQ(m.groups().size(), 1u);
  EXPECT_FALSE(m.hasNoCalendars());
  core->list = {};
  m.reloadCalendars();
  EXPECT_TRUE(m.hasNoCalendars());
}

TEST_F(CalendarModelTest, TheTickerFollowsTheClockAndTheDay) {
  auto& m = make();
  const auto todayRevision = m.todayRevision.get();
  client::NextMeetingRecord meeting;
  meeting.title = "Sync";
  core->next = meeting;
  time.advance(std::chrono::seconds(30));
  EXPECT_EQ(m.now.get(), kCalStart + 30);
  EXPECT_EQ(m.nextMeeting.get(), meeting);
  EXPECT_EQ(m.todayRevision.get(), todayRevision);  // the same day: no refresh
  time.advance(std::chrono::hours(15));             // past local midnight
  EXPECT_EQ(m.today.get()->key, "2027-01-16");
  EXPECT_GT(m.todayRevision.get(), todayRevision);
}

TEST_F(CalendarModelTest, TheTodayPanelShowsWhatIsOnNowOrNext) {
  const auto zone = CalendarZone::fixed(kCalOffset);
  const int64_t now = kCalStart;  // 09:00 there
  struct Line {
    int64_t before;
    const char* text;
  };
  const Line lines[] = {{30, "In 1 min"},
                        {61, "In 2 min"},
                        {3599, "In 60 min"},
                        {3600, "Next, 10:00"},
                        {0, "Now, until 09:30"}};
  for (const auto& l : lines) {
    EXPECT_EQ(UpNext::statusLine(now + l.before, now + l.before + 1800, now, zone), l.text)
        << l.before;
  }
  EXPECT_EQ(todayFirstHour(kCalMonday + 3 * kHour + 600, zone), 7.5);
  EXPECT_EQ(todayFirstHour(kCalMonday + 10 * kHour + 2400, zone), 9);
  EXPECT_EQ(todayFirstHour(kCalMonday + 18 * kHour, zone), 14);

  // Friday 09:00: the stand-up at 09:30 comes next; it is live from 09:25.
  auto& m = make();
  auto next = UpNext::make(m);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->title, "Stand-up");
  EXPECT_EQ(next->label, "In 30 min");
  EXPECT_FALSE(next->live);
  EXPECT_FALSE(next->join);

  // Declined, cancelled and untitled: the first two are passed over.
  const int64_t friday = kCalMonday + 4 * kDaySeconds;
  core->occurrences = {testing::timedOccurrence(1, friday + 9 * kHour + 120, friday + 10 * kHour),
                       testing::timedOccurrence(2, friday + 9 * kHour + 180, friday + 10 * kHour),
                       testing::timedOccurrence(3, friday + 9 * kHour + 240, friday + 10 * kHour)};
  core->occurrences[0].myResponse = client::EventResponse::declined;
  core->occurrences[1].status = client::EventStatus::cancelled;
  core->occurrences[2].title.clear();
  core->occurrences[2].joinUrl = "https://meet.example.com/x";
  m.refresh();
  next = UpNext::make(m);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->title, "(no title)");
  EXPECT_TRUE(next->live);  // four minutes ahead
  ASSERT_TRUE(next->join);
  core->meetings.clear();
  next->join();
  EXPECT_EQ(opened, std::vector<std::string>{"https://meet.example.com/x"});

  // A meeting of tomorrow is not today's: the event still shows. Today's meeting wins.
  client::NextMeetingRecord meeting;
  meeting.title = "Planning";
  meeting.start = friday + kDaySeconds + 9 * kHour;
  meeting.end = meeting.start + 1800;
  meeting.meeting.provider = client::MeetingProvider::zoom;
  core->next = meeting;
  m.refresh();
  EXPECT_EQ(UpNext::make(m)->title, "(no title)");
  core->next->start = friday + 11 * kHour;
  core->next->end = friday + 12 * kHour;
  m.refresh();
  next = UpNext::make(m);
  EXPECT_EQ(next->title, "Planning");
  EXPECT_EQ(next->detail, "Zoom");
  EXPECT_EQ(next->label, "Next, 11:00");

  core->occurrences.clear();
  core->next.reset();
  m.refresh();
  EXPECT_FALSE(UpNext::make(m));
}

TEST(CalendarTexts, ClockCountdownAndSpokenLabels) {
  const auto zone = CalendarZone::fixed(kCalOffset);
  const int64_t midnight = kCalMonday;
  EXPECT_EQ(clockTime(midnight + 5 * 60, zone), "00:05");
  EXPECT_EQ(clockTime(midnight + 13 * kHour + 7 * 60, zone), "13:07");

  struct Case {
    int64_t before;  // seconds from now to the start
    const char* text;
  };
  const int64_t now = midnight + 9 * kHour;
  const auto later = [](int64_t) { return std::string("Tue 09:00"); };
  const Case cases[] = {{1, "in 1 min"},     {60, "in 1 min"},        {61, "in 2 min"},
                        {3540, "in 59 min"}, {3541, "at 09:59"},      {0, "now"},
                        {-600, "now"},       {2 * 86400, "Tue 09:00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(countdown(now + c.before, now + c.before + 1800, now, zone, later), c.text)
        << c.before;
  }
  EXPECT_EQ(countdown(now - 7200, now - 3600, now, zone, later), "now");

  auto untitled = CalEvent::from(testing::allDayOccurrence(1, "2027-01-11", "2027-01-11", ""));
  untitled.record.title.clear();
  untitled.record.myResponse = client::EventResponse::accepted;
  EXPECT_EQ(untitled.accessibilityLabel(zone), "(no title), all day, accepted");
  untitled.record.showAs = client::ShowAs::free;
  EXPECT_EQ(untitled.accessibilityLabel(zone), "(no title), all day, accepted, free");

  auto meeting = CalEvent::from(
      testing::timedOccurrence(2, midnight + 9 * kHour, midnight + 9 * kHour + 1800, "Sync"));
  meeting.record.location = "https://meet.example.com/abc";
  meeting.record.meetingProvider = client::MeetingProvider::meet;
  meeting.record.status = client::EventStatus::tentative;
  EXPECT_EQ(meeting.accessibilityLabel(zone), "Sync, 9:00 to 9:30, Google Meet meeting, tentative");
  meeting.record.meetingProvider.reset();
  EXPECT_EQ(meeting.accessibilityLabel(zone),
            "Sync, 9:00 to 9:30, https://meet.example.com/abc, tentative");

  auto trip = CalEvent::from(testing::allDayOccurrence(3, "2027-01-13", "2027-01-14", "Trip"));
  EXPECT_EQ(trip.accessibilityLabel(zone),
            "Trip, all day, Wednesday, January 13 to Thursday, January 14");
  EXPECT_EQ(providerShort(client::MeetingProvider::teams), "Teams");
  EXPECT_EQ(providerShort(client::MeetingProvider::other), "");
  EXPECT_EQ(providerName(client::MeetingProvider::goTo), "GoTo Meeting");
}

}  // namespace
}  // namespace vorel::app
