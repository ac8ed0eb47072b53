/*
 * Checks the comparison and the wording of repeats with tables of rules, each paired with the span
 * it starts from. The first two tests cover equality, first of single normal forms and then of
 * whole recurrences with RDATEs and EXDATEs. The last covers the English text, including the
 * repeats that must give none. Spans are built by two small helpers, and since defaults come from
 * the start date, changing a span changes what its rows should expect.
 */
#include "core/data/calendar/recur/describe.h"

#include <gtest/gtest.h>

#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::recur {
namespace {

using model::Date;
using model::Local;
using model::Recurrence;
using model::Span;
using model::WallTime;
using model::Zone;

Span desc_timed(int y, int m, int d, int hour, Zone zone) {
  const WallTime start = *WallTime::from_fields(*Date::from_ymd(y, m, d), hour, 0, 0);
  const WallTime end = *WallTime::from_fields(*Date::from_ymd(y, m, d), hour + 1, 0, 0);
  return Span{Span::Timed{Local{start, zone}, Local{end, zone}}};
}

// The end of an all-day span is the following date, because the end is exclusive.
Span desc_day(int y, int m, int d) {
  const Date start = *Date::from_ymd(y, m, d);
  return Span{Span::AllDay{start, *Date::from_days(start.days() + 1)}};
}

TEST(RecurDescribe, NormalFormsIgnoreHowARuleIsWritten) {
  const Zone utc = *tz::named("UTC");
  const Span tuesday = desc_timed(2026, 3, 3, 9, utc);  // a Tuesday
  // Both rules are normalised with the same span, and `same` says whether the forms must be equal.
  // Several rows differ in one detail to pin a boundary: WKST=SU counts with INTERVAL=2 but not
  // without it, and an UNTIL at 08:59:59 loses the 09:00 occurrence that one at 09:00:00 keeps, so
  // its form ends on 19 March.
  struct Case {
    const char* a;
    const char* b;
    Span span;
    bool same;
  } cases[] = {
      {"RRULE:FREQ=WEEKLY;BYDAY=TU", " freq = weekly ; byday = tu ", tuesday, true},
      {"FREQ=WEEKLY;INTERVAL=1;WKST=MO", "FREQ=WEEKLY", tuesday, true},
      {"FREQ=WEEKLY", "FREQ=WEEKLY;BYDAY=TU;X-SOURCE=x", tuesday, true},
      {"FREQ=WEEKLY;INTERVAL=2;WKST=SU", "FREQ=WEEKLY;INTERVAL=2", tuesday, false},
      {"FREQ=WEEKLY;WKST=SU", "FREQ=WEEKLY", tuesday, true},
      {"FREQ=WEEKLY;BYDAY=MO,MO,TU", "FREQ=WEEKLY;BYDAY=TU,MO", tuesday, true},
      {"FREQ=MONTHLY", "FREQ=MONTHLY;BYMONTHDAY=31", desc_day(2026, 1, 31), true},
      {"FREQ=YEARLY;BYMONTH=3", "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=14", desc_day(2026, 5, 14), true},
      // Both end after the same occurrence: that day's 09:00 in UTC.
      {"FREQ=DAILY;UNTIL=20260320", "FREQ=DAILY;UNTIL=20260320T235959Z", tuesday, true},
      {"FREQ=DAILY;UNTIL=20260320", "FREQ=DAILY;UNTIL=20260320T090000Z", tuesday, true},
      {"FREQ=DAILY;UNTIL=20260320", "FREQ=DAILY;UNTIL=20260320T085959Z", tuesday, false},
      {"FREQ=DAILY;UNTIL=20260310", "FREQ=DAILY;UNTIL=20260310T120000", desc_day(2026, 3, 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normal_rule(c.a, c.span, utc) == normal_rule(c.b, c.span, utc), c.same)
        << c.a << " / " << c.b;
  }
  // Equality alone would also hold if both sides were wrong in the same way, so the exact value is
  // checked: the date alone becomes the 09:00 start on that day.
  EXPECT_EQ(normal_rule("FREQ=DAILY;UNTIL=20260320", tuesday, utc).at("UNTIL"), "20260320T090000Z");
  // An UNTIL that cannot be read stays in the form, changed only to upper case.
  EXPECT_EQ(normal_rule("FREQ=DAILY;UNTIL=soon", tuesday, utc).at("UNTIL"), "SOON");
}

TEST(RecurDescribe, SameRepeatComparesRulesAndRdatesNotExdates) {
  const Zone utc = *tz::named("UTC");
  const Span span = desc_timed(2026, 3, 3, 9, utc);
  const model::Moment day1{*Date::from_ymd(2026, 3, 10)};
  const model::Moment day2{*Date::from_ymd(2026, 3, 11)};
  // The three lists are the rules, the RDATEs and the EXDATEs, in that order.
  const Recurrence weekly{{"FREQ=WEEKLY"}, {day1, day2}, {}};
  Recurrence other_exdates = weekly;
  other_exdates.exdates = {day1};
  Recurrence swapped = weekly;
  // RDATEs are compared in list order, so the same two days swapped count as a different repeat.
  std::swap(swapped.rdates[0], swapped.rdates[1]);
  const Recurrence only_exdates{{}, {}, {day1}};
  const Recurrence reordered{{"FREQ=DAILY;COUNT=3", "FREQ=WEEKLY;BYDAY=TU"}, {}, {}};
  // Differs from `reordered` in rule order, in case and in the missing BYDAY, which the Tuesday
  // start fills in, so this needs both the normal form and the sorting of forms.
  const Recurrence reordered_back{{"freq=weekly", "FREQ=DAILY;COUNT=3"}, {}, {}};
  EXPECT_TRUE(same_repeat(weekly, span, other_exdates, span, utc));
  EXPECT_FALSE(same_repeat(weekly, span, swapped, span, utc));
  // EXDATEs without a rule or RDATE are no repeat, and so equal an absent recurrence.
  EXPECT_TRUE(same_repeat(only_exdates, span, std::nullopt, span, utc));
  EXPECT_FALSE(same_repeat(weekly, span, std::nullopt, span, utc));
  EXPECT_TRUE(same_repeat(reordered, span, reordered_back, span, utc));
}

TEST(RecurDescribe, DescribesTheRepeatsItHasWordsFor) {
  const Zone amsterdam = *tz::named("Europe/Amsterdam");
  // 3 March 2026 is a Tuesday, which gives "Weekly on Tuesday" for the rule without BYDAY.
  const Span tuesday = desc_timed(2026, 3, 3, 9, amsterdam);
  const Span late = desc_timed(2026, 3, 3, 23, amsterdam);
  // `text` is the full expected phrase, or none where describe must decline. The row with
  // BYMONTHDAY=15,1 expects "1st and 15th" although day_in_period and join keep the order they
  // get, so it relies on the parsed rule holding its days in ascending order.
  struct Case {
    const char* rule;
    Span span;
    std::optional<std::string> text;
  } cases[] = {
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", tuesday, "Every weekday"},
      {"FREQ=DAILY;INTERVAL=2;BYDAY=MO,TU,WE,TH,FR", tuesday, std::nullopt},
      {"FREQ=DAILY;INTERVAL=3", tuesday, "Every 3 days"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TU,WE,TH,FR", tuesday, "Every 2 weeks on weekdays"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH", tuesday, "Every 2 weeks on Tuesday and Thursday"},
      {"FREQ=WEEKLY", tuesday, "Weekly on Tuesday"},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", tuesday, "Monthly on the last weekday"},
      {"FREQ=MONTHLY;BYDAY=MO", tuesday, std::nullopt},
      {"FREQ=MONTHLY;BYDAY=-1FR", tuesday, "Monthly on the last Friday"},
      {"FREQ=MONTHLY;BYMONTHDAY=-1", tuesday, "Monthly on the last day"},
      {"FREQ=MONTHLY;BYMONTHDAY=15,1", tuesday, "Monthly on the 1st and 15th"},
      {"FREQ=MONTHLY;INTERVAL=3", desc_day(2026, 1, 22), "Every 3 months on the 22nd"},
      {"FREQ=YEARLY;COUNT=1", desc_day(2026, 3, 14), "Every year on 14 March, once"},
      {"FREQ=YEARLY;INTERVAL=2;BYMONTH=3;BYDAY=1MO", tuesday,
       "Every 2 years on the first Monday of March"},
      {"FREQ=YEARLY;BYMONTH=3,4", tuesday, std::nullopt},
      {"FREQ=DAILY;COUNT=5;UNTIL=20260401", tuesday, std::nullopt},
      {"FREQ=WEEKLY;BYHOUR=9", tuesday, std::nullopt},
      {"FREQ=HOURLY;INTERVAL=4;COUNT=12", tuesday, "Every 4 hours, 12 times"},
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;UNTIL=20260314", tuesday,
       "Every weekday, until 14 March 2026"},
      // 23:30 UTC is already the next day in Amsterdam.
      {"FREQ=DAILY;UNTIL=20260314T233000Z", late, "Daily, until 15 March 2026"},
      {"FREQ=DAILY;UNTIL=20260314T233000Z", desc_day(2026, 3, 1), "Daily, until 14 March 2026"},
      {"FREQ=DAILY;UNTIL=soon", tuesday, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(Recurrence{{c.rule}, {}, {}}, c.span), c.text) << c.rule;
  }
  // The rule alone would read "Daily"; the added RDATE is what makes the result none.
  EXPECT_EQ(describe(Recurrence{{"FREQ=DAILY"}, {model::Moment{*Date::from_ymd(2026, 3, 5)}}, {}},
                     tuesday),
            std::nullopt);
  EXPECT_EQ(join({"Monday", "Wednesday", "Friday"}), "Monday, Wednesday and Friday");
  // 13 and 22 cover both sides of the suffix choice: a teen takes "th" whatever its last digit,
  // while 22 follows its last digit.
  EXPECT_EQ(month_day(13), "13th");
  EXPECT_EQ(month_day(22), "22nd");
  EXPECT_EQ(month_day(-2), "second to last day");
  // Zero is neither a day counted from the start of a month nor one from its end.
  EXPECT_EQ(month_day(0), std::nullopt);
}

}  // namespace
}  // namespace vorel::calendar::recur
