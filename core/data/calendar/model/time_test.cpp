// Tests of dates, instants, moments and spans.
#include "core/data/calendar/model/time.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::model {
namespace {

// Checks the time values at the edges of their range and in real zones. The helpers here build
// dates, zones and local times from literals; `ymd` and `zone` use value(), which throws on a bad
// literal, so a mistake in a test cannot pass as a default value. The tests go from single dates
// through day numbers to spans and moments, and the zone cases rely on calendar::tz knowing the
// named zones.
Date ymd(int64_t y, int64_t m, int64_t d) { return Date::from_ymd(y, m, d).value(); }
Zone zone(std::string_view name) { return tz::named(name).value(); }
Local at(Date date, int h, int m, Zone z) {
  return Local{*WallTime::from_fields(date, h, m, 0), z};
}

// Covers the century rule: 1900 divides by 100 but not by 400 and has no 29 February, while 2000
// divides by 400 and has one.
TEST(CalendarDates, OnlyRealDatesInTheRangeExist) {
  EXPECT_TRUE(Date::from_ymd(2024, 2, 29));
  EXPECT_FALSE(Date::from_ymd(2023, 2, 29));
  EXPECT_FALSE(Date::from_ymd(1900, 2, 29));
  EXPECT_TRUE(Date::from_ymd(2000, 2, 29));
  EXPECT_FALSE(Date::from_ymd(2024, 13, 1));
  EXPECT_FALSE(Date::from_ymd(2024, 4, 31));
  EXPECT_TRUE(Date::from_ymd(kLastYear, 12, 31));
  EXPECT_FALSE(Date::from_ymd(kLastYear + 1, 1, 1));
  EXPECT_TRUE(Date::from_ymd(kFirstYear, 1, 1));
  EXPECT_FALSE(Date::from_ymd(kFirstYear - 1, 12, 31));
  // Far outside: no wrap into the range.
  EXPECT_FALSE(Date::from_ymd(int64_t{1} << 40, 1, 1));
  // Cut to 32 bits, 1 << 40 is 0, a valid year and a valid day number, so only a check made before
  // narrowing refuses it.
  EXPECT_FALSE(Date::from_days(int64_t{1} << 40));
  EXPECT_FALSE(Instant::from_unix(kLatestInstant.seconds + 1));
  EXPECT_FALSE(Instant::from_unix(kEarliestInstant.seconds - 1));
  EXPECT_FALSE(Instant::from_unix(0, 1'000'000'000));
  EXPECT_FALSE(WallTime::from_fields(ymd(2024, 1, 1), 23, 59, 60));
}

// Runs each pair both ways. The last two rows tie the constants for the first and last instant to
// the day count; the division drops the 86399 seconds of the last day.
TEST(CalendarDates, DayNumbersCountFrom1970) {
  struct Case {
    Date date;
    int64_t days;
  } cases[] = {{ymd(1970, 1, 1), 0},
               {ymd(1969, 12, 31), -1},
               {ymd(2000, 3, 1), 11017},
               {ymd(-1, 12, 31), -719529},
               {ymd(kLastYear, 12, 31), kLatestInstant.seconds / 86400},
               {ymd(kFirstYear, 1, 1), kEarliestInstant.seconds / 86400}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.date.days(), c.days) << c.date.year;
    EXPECT_EQ(Date::from_days(c.days), c.date) << c.days;
  }
}

TEST(CalendarSpans, BoundsAreDayNumbersOrInstants) {
  const Zone amsterdam = zone("Europe/Amsterdam");
  const Zone tokyo = zone("Asia/Tokyo");
  const Bounds first_day{Bounds::Days{0, 1}};
  const Bounds day_before{Bounds::Days{-1, 0}};
  // Tokyo is nine hours ahead of UTC, yet the day numbers do not move: all-day spans ignore the
  // zone.
  EXPECT_EQ((Span{Span::AllDay{ymd(1970, 1, 1), ymd(1970, 1, 2)}}.bounds(tokyo)), first_day);
  EXPECT_EQ((Span{Span::AllDay{ymd(1969, 12, 31), ymd(1970, 1, 1)}}.bounds(tokyo)), day_before);
  // A floating end is read in the local zone, the other end in its own.
  const Span timed{Span::Timed{at(ymd(2026, 1, 5), 9, 0, amsterdam),
                               at(ymd(2026, 1, 5), 18, 0, Zone::floating())}};
  // 09:00 in Amsterdam in January is 08:00 UTC. The floating 18:00 is read in Tokyo and gives
  // 09:00 UTC.
  const auto bounds = std::get<Bounds::Instants>(timed.bounds(tokyo).value);
  EXPECT_EQ(bounds.start.utc(), *WallTime::from_fields(ymd(2026, 1, 5), 8, 0, 0));
  EXPECT_EQ(bounds.end.utc(), *WallTime::from_fields(ymd(2026, 1, 5), 9, 0, 0));
}

TEST(CalendarMoments, SamePointByInstantOrByDate) {
  const Zone amsterdam = zone("Europe/Amsterdam");
  const Zone london = zone("Europe/London");
  const Zone here = zone("America/New_York");
  const Date day = ymd(2026, 3, 14);
  struct Case {
    Moment a;
    Moment b;
    bool same;
  } cases[] = {
      {Moment{day}, Moment{at(day, 23, 30, Zone::floating())}, true},
      {Moment{at(day, 9, 0, amsterdam)}, Moment{at(day, 8, 0, london)}, true},
      {Moment{at(day, 9, 0, amsterdam)}, Moment{at(day, 9, 0, london)}, false},
      // A time names its wall date, not the date of its instant.
      {Moment{ymd(2026, 3, 15)}, Moment{at(day, 23, 30, amsterdam)}, false},
      {Moment{day}, Moment{ymd(2026, 3, 15)}, false},
  };
  // Asked from both sides, since the answer must not depend on which moment comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.names(c.b, here), c.same);
    EXPECT_EQ(c.b.names(c.a, here), c.same);
  }
}

TEST(CalendarMoments, ValuesHashByAllTheirFields) {
  const Date day = ymd(2026, 3, 14);
  std::unordered_set<Moment> moments{Moment{day}, Moment{at(day, 9, 0, Zone::floating())},
                                     Moment{at(day, 9, 0, zone("Europe/London"))},
                                     Moment{at(day, 9, 1, zone("Europe/London"))}};
  // The size counts unequal values, so a mere hash collision would not lower it. The lookup below
  // uses a freshly built moment, which is found only if equal values also hash equally.
  EXPECT_EQ(moments.size(), 4u);
  EXPECT_TRUE(moments.contains(Moment{at(day, 9, 0, zone("Europe/London"))}));
}

}  // namespace
}  // namespace vorel::calendar::model
