/*
 * Checks the layout functions against tables of cases, with events placed by minutes in one fixed
 * week. Results are turned into short strings, so a case reads as a picture of the grid and a
 * failure prints both pictures. The helpers build real CalEvent values through CalEvent::from, so
 * ids and day keys come from the model's own code. Zone and week are fixed, which keeps the
 * results independent of the machine's clock and locale.
 */
#include "app/state/calendar/calendar_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state/testing/calendar_core.h"

namespace vorel::app {
namespace {
// Its own namespace: the unity batches put these helpers beside other tests' helpers.
namespace layout_test {

using testing::allDayOccurrence;
using testing::kCalMonday;
using testing::kCalOffset;
using testing::timedOccurrence;

constexpr int64_t kMinute = 60;
constexpr int64_t kHourSeconds = 3600;
constexpr int64_t kDay = 86400;

// One fixed offset for the whole file, with no clock changes. That is why at() may step from day
// to day by 86400 seconds.
const CalendarZone& zone() {
  static const CalendarZone z = CalendarZone::fixed(kCalOffset);
  return z;
}

// The week of 2027-01-11 (Monday) in the tests' zone.
std::vector<CalendarDay> week() {
  return CalendarModel::daysFor(CalendarSpan::week, kCalMonday, kCalMonday, zone());
}

// A timed event on day `day` of the week, from `from` to `to` minutes after its midnight.
CalEvent at(int64_t id, int day, int64_t from, int64_t to) {
  // Minutes may run past 1440 to reach into later days: from 22 * 60 to 26 * 60 is 22:00 until
  // 02:00 on the next day.
  const int64_t midnight = kCalMonday + day * kDay;
  return CalEvent::from(timedOccurrence(id, midnight + from * kMinute, midnight + to * kMinute));
}

CalEvent allDay(int64_t id, std::string first, std::string last) {
  return CalEvent::from(allDayOccurrence(id, std::move(first), std::move(last)));
}

// A placed block as "event id:day top-bottom column/columns".
std::string describe(const PlacedEvent& p) {
  // Uses the record's number and not the event's id, which also holds the start time and would
  // make the expected strings hard to read. Minutes are cut to whole numbers.
  return std::to_string(p.event.record.eventId) + ":" + std::to_string(p.day) + " " +
         std::to_string(static_cast<int>(p.top)) + "-" +
         std::to_string(static_cast<int>(p.bottom)) + " " + std::to_string(p.column) + "/" +
         std::to_string(p.columns);
}

TEST(CalendarLayout, OverlapsGiveTheirSubColumnsAndWidths) {
  struct Case {
    const char* name;
    std::vector<CalEvent> events;
    std::vector<std::string> placed;
  };
  // In the case of five overlaps the fifth event starts at 550. Column 0 is taken until 720 and
  // column 1 was freed at 540, so it goes into column 1. All five blocks still report 4 columns,
  // the most that the group needed, even where fewer stand side by side.
  const std::vector<Case> cases = {
      {"touching events stay in groups of one",
       {at(1, 0, 540, 600), at(2, 0, 600, 660)},
       {"1:0 540-600 0/1", "2:0 600-660 0/1"}},
      {"two overlaps",
       {at(1, 0, 540, 600), at(2, 0, 570, 630)},
       {"1:0 540-600 0/2", "2:0 570-630 1/2"}},
      {"three overlaps, the third reusing a freed column",
       {at(1, 0, 540, 660), at(2, 0, 570, 600), at(3, 0, 600, 630)},
       {"1:0 540-660 0/2", "2:0 570-600 1/2", "3:0 600-630 1/2"}},
      {"equal starts: the longer first",
       {at(2, 0, 540, 570), at(1, 0, 540, 600), at(3, 0, 585, 630)},
       {"1:0 540-600 0/2", "2:0 540-570 1/2", "3:0 585-630 1/2"}},
      {"three at once",
       {at(1, 0, 600, 660), at(2, 0, 600, 660), at(3, 0, 630, 690)},
       {"1:0 600-660 0/3", "2:0 600-660 1/3", "3:0 630-690 2/3"}},
      {"five overlaps, no widening",
       {at(1, 1, 480, 720), at(2, 1, 490, 540), at(3, 1, 500, 560), at(4, 1, 510, 580),
        at(5, 1, 550, 600)},
       {"1:1 480-720 0/4", "2:1 490-540 1/4", "3:1 500-560 2/4", "4:1 510-580 3/4",
        "5:1 550-600 1/4"}},
      {"short events overlap through the 20-minute floor",
       {at(1, 2, 600, 605), at(2, 2, 610, 615)},
       {"1:2 600-620 0/2", "2:2 610-630 1/2"}},
      {"a zero-length event is 20 minutes tall", {at(1, 3, 720, 720)}, {"1:3 720-740 0/1"}},
      {"across midnight: one block a day",
       {at(1, 0, 22 * 60, 26 * 60)},
       {"1:0 1320-1440 0/1", "1:1 0-120 0/1"}},
      {"the floor stops at the day's end", {at(1, 4, 1430, 1435)}, {"1:4 1430-1440 0/1"}},
      {"a full day goes to the lanes, a minute less is timed",
       {at(1, 5, 0, 1440), at(2, 5, 0, 1439)},
       {"2:5 0-1439 0/1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& placed : calendar_layout::timed(c.events, week())) {
      got.push_back(describe(placed));
    }
    // The vectors are compared in order, so these cases also fix the order of the blocks: by day,
    // then by start, with the longer first on a tie.
    EXPECT_EQ(got, c.placed) << c.name;
  }
}

TEST(CalendarLayout, IdentitiesTellTheDaysOfOneEventApart) {
  const auto placed = calendar_layout::timed({at(7, 2, 22 * 60, 26 * 60)}, week());
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].id(), placed[0].event.id + "#2");
  // Both blocks carry the same event id, and only the day after "#" tells them apart; it is the
  // index in the page, not the day of the month.
  EXPECT_EQ(placed[1].id(), placed[0].event.id + "#3");
}

TEST(CalendarLayout, NoDaysOrNoEventsLayOutNothing) {
  EXPECT_TRUE(calendar_layout::timed({at(1, 0, 540, 600)}, {}).empty());
  EXPECT_TRUE(calendar_layout::lanes({allDay(1, "2027-01-11", "2027-01-11")}, {}, zone()).empty());
  EXPECT_TRUE(calendar_layout::timed({}, week()).empty());
  EXPECT_TRUE(calendar_layout::lanes({}, week(), zone()).empty());
}

TEST(CalendarLayout, ShortDaysKeepTheirMinutes) {
  // A 23-hour day (the clocks went forward): blocks stop at minute 1380.
  std::vector<CalendarDay> days = {week()[0]};
  // The zone here has no clock changes, so the short day is made by moving its end: 23 * 3600
  // seconds are 1380 minutes.
  days[0].end = days[0].start + 23 * kHourSeconds;
  const auto placed = calendar_layout::timed({at(1, 0, 1370, 1375)}, days);
  ASSERT_EQ(placed.size(), 1u);
  // The 20-minute floor would take the block from 1370 to 1390; the shorter day cuts it at 1380,
  // not at 1440.
  EXPECT_EQ(placed[0].bottom, 1380);
}

TEST(CalendarLayout, LanesSpanTheirDaysAcrossWeeks) {
  struct Case {
    const char* name;
    std::vector<CalEvent> events;
    std::vector<std::string> lanes;  // "id first-last lane"
  };
  // Days are covered to the end, so bars that meet on a day cannot share a lane. In the chained
  // case event 1 covers days 0 and 1, event 2 starts on day 1 and needs lane 1, and event 3 starts
  // on day 2, where lane 0 is free again. Bars from other weeks are cut to the indices 0 to 6.
  const std::vector<Case> cases = {
      {"chained all-day events",
       {allDay(1, "2027-01-11", "2027-01-12"), allDay(2, "2027-01-12", "2027-01-13"),
        allDay(3, "2027-01-13", "2027-01-14")},
       {"1 0-1 0", "2 1-2 1", "3 2-3 0"}},
      {"from the week before into this one", {allDay(1, "2027-01-04", "2027-01-12")}, {"1 0-1 0"}},
      {"from this week into the next", {allDay(1, "2027-01-16", "2027-01-20")}, {"1 5-6 0"}},
      {"over the whole week and both ends",
       {allDay(1, "2027-01-01", "2027-01-31"), allDay(2, "2027-01-15", "2027-01-15")},
       {"1 0-6 0", "2 4-4 1"}},
      {"other weeks stay out",
       {allDay(1, "2027-01-04", "2027-01-10"), allDay(2, "2027-01-18", "2027-01-19")},
       {}},
      {"a long timed event ends on the day before its midnight end",
       {at(1, 0, 20 * 60, 2 * 1440)},
       {"1 0-1 0"}},
      {"exactly 24 hours is a lane, shorter is not",
       {at(1, 2, 0, 1440), at(2, 3, 60, 1439)},
       {"1 2-2 0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& lane : calendar_layout::lanes(c.events, week(), zone())) {
      got.push_back(std::to_string(lane.event.record.eventId) + " " + std::to_string(lane.first) +
                    "-" + std::to_string(lane.last) + " " + std::to_string(lane.lane));
    }
    EXPECT_EQ(got, c.lanes) << c.name;
  }
}

TEST(CalendarLayout, BlockRectanglesSplitTheDayWidth) {
  struct Case {
    const char* name;
    PlacedEvent placed;
    double width;
    int days;
    BlockRect rect;
  };
  // The event's own times play no part in rect(), which reads only the placed minutes and columns;
  // one event therefore serves all cases.
  const CalEvent any = at(1, 0, 0, 60);
  // The expected numbers follow from 48 points an hour. Minute 540 is hour 9, so y is 9 * 48 + 1 =
  // 433, and an hour is 48 - 2 = 46 high. Twenty minutes give 16 - 2 = 14, which is raised to 16.
  // Five columns in 20 points are 4 wide each, and the gaps would leave 2, which is raised to 4.
  const std::vector<Case> cases = {
      {"alone in day 2 of 7", {any, 2, 540, 600, 0, 1}, 700, 7, {203, 433, 93, 46}},
      {"first of two", {any, 0, 540, 600, 0, 2}, 700, 7, {3, 433, 46, 46}},
      {"second of two", {any, 0, 540, 600, 1, 2}, 700, 7, {51, 433, 45, 46}},
      {"middle of three", {any, 0, 540, 600, 1, 3}, 300, 1, {101, 433, 98, 46}},
      {"10 minutes is raised to 16 points", {any, 0, 600, 620, 0, 1}, 700, 7, {3, 481, 93, 16}},
      {"narrow columns keep 4 points", {any, 0, 0, 60, 1, 5}, 20, 1, {5, 1, 4, 46}},
      {"no days count as one", {any, 0, 0, 60, 0, 1}, 100, 0, {3, 1, 93, 46}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar_layout::rect(c.placed, c.width, c.days), c.rect) << c.name;
  }
}

TEST(CalendarLayout, SubtitlesNameTheServiceElseThePlace) {
  auto event = at(1, 0, 0, 60);
  event.record.location = "Room 4";
  EXPECT_EQ(calendar_layout::subtitle(event), "Room 4");
  event.record.meetingProvider = client::MeetingProvider::teams;
  EXPECT_EQ(calendar_layout::subtitle(event), "Microsoft Teams");
  // An `other` provider has no service name worth showing, so the place comes back although a
  // provider is set.
  event.record.meetingProvider = client::MeetingProvider::other;
  EXPECT_EQ(calendar_layout::subtitle(event), "Room 4");
  event.record.location.clear();
  event.record.meetingProvider.reset();
  EXPECT_EQ(calendar_layout::subtitle(event), "");
}

}  // namespace layout_test
}  // namespace
}  // namespace vorel::app
