// Tests for time phrases and snooze presets at fixed moments, east and west of UTC. Expected
// moments come from timegm, independent of the day arithmetic under test.
#include "core/data/when/when.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::when {
namespace {

// Runs tables of phrases, moments and words through the time-phrase functions and compares each
// answer with a value worked out separately. Rows hold wall times, which unix_at turns into unix
// seconds both for the `now` passed in and for the expected moment. The fixed-offset tables run
// once per entry of kOffsets, while the daylight-saving tests load named zones and pair each wall
// time with its own offset. The tests share only constants and stateless helpers, so they can run
// in any order.
struct Local {
  // Months count from 1 here. The clock fields default to zero, so a row can stop early: {2026, 3,
  // 12, 8} is 08:00:00 on 12 March.
  int year, month, day, hour = 0, minute = 0, second = 0;
};

// Local wall time Local at `offset` as unix seconds.
int64_t unix_at(Local l, int32_t offset) {
  // Zeroed first, because the fields not assigned below would otherwise hold indeterminate values
  // when timegm reads the struct.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2026 goes in as 126 and 2.
  tm.tm_year = l.year - 1900;
  tm.tm_mon = l.month - 1;
  tm.tm_mday = l.day;
  tm.tm_hour = l.hour;
  tm.tm_min = l.minute;
  tm.tm_sec = l.second;
  // timegm reads the fields as UTC whatever the machine's own zone is. Taking off the eastward
  // offset then gives the real moment: 10:00 at 3600 is 09:00 UTC, and at -28800 it is 18:00 UTC.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

// East and west of Greenwich, whole and half hours, and the far ends of the offset range.
constexpr int32_t kOffsets[] = {0, 3600, 19800, -5 * 3600, -28800, 14 * 3600, -12 * 3600};

// Chosen mid-week and mid-morning, so that rows can name weekdays and times on both sides of the
// current one.
constexpr Local kWednesday{2026, 3, 11, 10, 0, 0};

// A zone of the zone database; a name it lacks fails the test.
Zone zone(std::string_view name) {
  // Zone::named reads the zone database on disk, under TZDIR when that is set, so tests using this
  // helper depend on the machine having one.
  auto z = Zone::named(name);
  // ADD_FAILURE records the failure and carries on. The fatal FAIL returns from the function
  // without a value, which a function returning a Zone cannot do.
  if (!z) ADD_FAILURE() << "no zone " << name;
  return z.value_or(Zone::fixed(0));
}

// `want` is empty when the phrase must give nothing. Both times are wall times without an offset,
// which lets one row serve every entry of kOffsets.
struct Case {
  Local now;
  const char* phrase;
  std::optional<Local> want;
};

// A day without a time means 08:00. A time without a day means its next occurrence, so at 10:00
// "9" moves to tomorrow, whereas "today 9am" names a passed moment and gives nothing.
TEST(WhenParse, DayAndTimePhrases) {
  // Some neighbouring rows differ on purpose. From Wednesday the 11th "friday" is the 13th and
  // "next friday" the 20th, but from Friday the 13th both are the 20th. "tonight 22:30" keeps the
  // stated time, while in "9pm evening" the later word wins and gives 19:00.
  const Case cases[] = {
      {kWednesday, "tomorrow", Local{2026, 3, 12, 8}},
      {kWednesday, "tomorrow 9pm", Local{2026, 3, 12, 21}},
      {kWednesday, "Tomorrow at 9PM", Local{2026, 3, 12, 21}},
      {kWednesday, "9pm tomorrow", Local{2026, 3, 12, 21}},
      {kWednesday, "  tmrw   9:15am ", Local{2026, 3, 12, 9, 15}},
      {kWednesday, "tomorrow 9 pm", std::nullopt},
      {kWednesday, "9", Local{2026, 3, 12, 9}},
      {kWednesday, "10", Local{2026, 3, 12, 10}},  // the current second means tomorrow
      {kWednesday, "10:01", Local{2026, 3, 11, 10, 1}},
      {kWednesday, "noon", Local{2026, 3, 11, 12}},
      {kWednesday, "midnight", Local{2026, 3, 12, 0}},
      {kWednesday, "today", std::nullopt},
      {kWednesday, "today 9am", std::nullopt},
      {kWednesday, "today 11am", Local{2026, 3, 11, 11}},
      {kWednesday, "at the", std::nullopt},
      {kWednesday, "", std::nullopt},
      {kWednesday, "tonight", Local{2026, 3, 11, 19}},
      {kWednesday, "tonight 22:30", Local{2026, 3, 11, 22, 30}},
      {kWednesday, "22:30 tonight", Local{2026, 3, 11, 22, 30}},
      {kWednesday, "9pm evening", Local{2026, 3, 11, 19}},
      {kWednesday, "morning", Local{2026, 3, 12, 8}},
      {kWednesday, "friday", Local{2026, 3, 13, 8}},
      {kWednesday, "thurs 5pm", Local{2026, 3, 12, 17}},
      {kWednesday, "wednesday", Local{2026, 3, 18, 8}},  // a weekday never means today
      {kWednesday, "next friday", Local{2026, 3, 20, 8}},
      {kWednesday, "next wednesday", Local{2026, 3, 18, 8}},
      {kWednesday, "next month", Local{2026, 3, 23, 8}},  // "mon" names Monday
      {kWednesday, "next week", Local{2026, 3, 16, 8}},
      {kWednesday, "next", std::nullopt},
      {kWednesday, "weekend", Local{2026, 3, 14, 8}},
      {kWednesday, "this weekend", Local{2026, 3, 14, 8}},
      {kWednesday, "this evening", std::nullopt},
      {kWednesday, "12/25", Local{2026, 12, 25, 8}},
      {kWednesday, "25th dec", Local{2026, 12, 25, 8}},
      {kWednesday, "dec 25", Local{2026, 12, 25, 8}},
      {kWednesday, "December 25th 6pm", Local{2026, 12, 25, 18}},
      {kWednesday, "12 march", Local{2026, 3, 12, 8}},
      {kWednesday, "3/10", Local{2027, 3, 10, 8}},  // passed this year
      {kWednesday, "3/11", std::nullopt},           // today counts, but 08:00 has passed
      {kWednesday, "3/11 11am", Local{2026, 3, 11, 11}},
      {kWednesday, "13/1", std::nullopt},
      {kWednesday, "1/32", std::nullopt},
      {kWednesday, "32 dec", std::nullopt},
      {kWednesday, "dec 0", std::nullopt},
      {kWednesday, "mar/5 5th", std::nullopt},
      {kWednesday, "2026-10-30", Local{2026, 10, 30, 8}},
      {kWednesday, "2026-10-30 17:30", Local{2026, 10, 30, 17, 30}},
      {kWednesday, "2026-04-31", Local{2026, 5, 1, 8}},  // not range-checked
      {kWednesday, "2027-02-29", Local{2027, 3, 1, 8}},
      {kWednesday, "2026-13-01", Local{2027, 1, 1, 8}},
      {kWednesday, "2025-12-01", std::nullopt},
      {kWednesday, "2026-10", std::nullopt},
      {kWednesday, "2026-10-3-0", std::nullopt},
      {kWednesday, "2026-10--1", std::nullopt},
      {kWednesday, "12am", Local{2026, 3, 12, 0}},
      {kWednesday, "12pm", Local{2026, 3, 11, 12}},
      {kWednesday, "13pm", std::nullopt},
      {kWednesday, "0am", std::nullopt},
      {kWednesday, "24:00", std::nullopt},
      {kWednesday, "9:60", std::nullopt},
      {kWednesday, "9h30", Local{2026, 3, 12, 9, 30}},
      {kWednesday, "9.", Local{2026, 3, 12, 9}},
      {kWednesday, "pm", std::nullopt},
      {kWednesday, "the 12th", std::nullopt},
      {kWednesday, "in the morning", std::nullopt},
      {kWednesday, "9 tomorrow", Local{2026, 3, 12, 9}},
      {kWednesday, "friday 25:00", std::nullopt},
      {kWednesday, "πm", std::nullopt},
      // Month ends, leap days and the year's end.
      {Local{2027, 3, 5, 10}, "feb 29th", Local{2028, 2, 29, 8}},
      {Local{2027, 3, 5, 10}, "this weekend", Local{2027, 3, 6, 8}},
      {Local{2028, 2, 28, 10}, "tomorrow", Local{2028, 2, 29, 8}},
      {Local{2028, 2, 28, 10}, "2/29", Local{2028, 2, 29, 8}},
      {Local{2028, 2, 28, 10}, "2/30", Local{2028, 3, 1, 8}},
      {Local{2026, 1, 31, 10}, "tomorrow", Local{2026, 2, 1, 8}},
      {Local{2026, 12, 31, 23, 30}, "tomorrow", Local{2027, 1, 1, 8}},
      {Local{2026, 12, 31, 23, 30}, "midnight", Local{2027, 1, 1, 0}},
      {Local{2026, 12, 31, 23, 30}, "23:45", Local{2026, 12, 31, 23, 45}},
      {Local{2026, 12, 31, 23, 30}, "12/31", std::nullopt},
      {Local{2026, 12, 31, 23, 30}, "1/1", Local{2027, 1, 1, 8}},
      {Local{2026, 12, 31, 23, 30}, "next week", Local{2027, 1, 4, 8}},
      {Local{2026, 12, 25, 7}, "dec 25", Local{2026, 12, 25, 8}},
      {Local{2026, 12, 25, 7}, "12/25", Local{2026, 12, 25, 8}},
      {Local{2026, 12, 25, 9}, "12/25", std::nullopt},  // today counts, but has passed
      {Local{2026, 12, 26, 9}, "12/25", Local{2027, 12, 25, 8}},
      // Fridays and Saturdays.
      {Local{2026, 3, 13, 10}, "friday", Local{2026, 3, 20, 8}},
      {Local{2026, 3, 13, 10}, "next friday", Local{2026, 3, 20, 8}},
      {Local{2026, 3, 14, 7}, "this weekend", Local{2026, 3, 14, 8}},
      {Local{2026, 3, 14, 9}, "this weekend", std::nullopt},
      {Local{2026, 3, 14, 9}, "weekend", Local{2026, 3, 21, 8}},
      {Local{2026, 3, 14, 7}, "today", Local{2026, 3, 14, 8}},
  };
  for (int32_t offset : kOffsets) {
    for (const auto& c : cases) {
      // `now` is built with the same offset the zone gets, so the local clock reads the same in
      // each round. Wednesday 10:00 is 04:30 UTC at 19800 and 15:00 UTC at -18000.
      int64_t now = unix_at(c.now, offset);
      auto got = parse(c.phrase, now, Zone::fixed(offset));
      std::optional<int64_t> want;
      // Without an expected time `want` stays empty, and the comparison below then demands that
      // parse gives nothing.
      if (c.want) want = unix_at(*c.want, offset);
      EXPECT_EQ(got, want) << '"' << c.phrase << "\" at offset " << offset << " on " << c.now.year
                           << '-' << c.now.month << '-' << c.now.day;
    }
  }
}

// Around daylight-saving changes a wall time on the target day keeps its meaning there: the
// offset is the one in force on that day, not today's. Offsets below are written out by hand.
TEST(WhenParse, WallTimesAcrossDaylightSavingChanges) {
  // The offset belongs to the row because a wall time alone can be ambiguous: on 25 October 02:30
  // in Berlin is 00:30 UTC at kCest but 01:30 UTC at kCet.
  struct At {
    Local local;
    int32_t offset;
  };
  struct DstCase {
    const char* zone;
    At now;
    const char* phrase;
    std::optional<At> want;
  };
  // Seconds east of UTC, the sign Zone uses; the POSIX rule text in zone files counts the other
  // way.
  constexpr int32_t kCet = 3600, kCest = 7200, kEst = -5 * 3600, kEdt = -4 * 3600;
  // Traced for the first row: 09:00 on 29 March less 7200 is 07:00 UTC. Using the offset of the
  // day before would give 08:00 UTC, which Berlin clocks show as 10:00. In the last row 01:00
  // comes twice, and the first one, already half an hour past, is the one that counts, so nothing
  // is left to return.
  const DstCase cases[] = {
      // Berlin springs forward on 2026-03-29 at 02:00 and falls back on 2026-10-25 at 03:00.
      {"Europe/Berlin", {{2026, 3, 28, 10}, kCet}, "tomorrow 9am", At{{2026, 3, 29, 9}, kCest}},
      {"Europe/Berlin", {{2026, 3, 28, 10}, kCet}, "tomorrow", At{{2026, 3, 29, 8}, kCest}},
      {"Europe/Berlin", {{2026, 3, 28, 10}, kCet}, "next week", At{{2026, 3, 30, 8}, kCest}},
      {"Europe/Berlin", {{2026, 3, 28, 10}, kCet}, "9am", At{{2026, 3, 29, 9}, kCest}},
      {"Europe/Berlin", {{2026, 3, 11, 10}, kCet}, "2026-07-01", At{{2026, 7, 1, 8}, kCest}},
      {"Europe/Berlin", {{2026, 3, 29, 0, 30}, kCet}, "noon", At{{2026, 3, 29, 12}, kCest}},
      // 02:30 does not exist that night: it reads as 03:30 summer time.
      {"Europe/Berlin", {{2026, 3, 29, 1, 30}, kCet}, "2:30", At{{2026, 3, 29, 2, 30}, kCet}},
      // A count of days is elapsed time, not wall time.
      {"Europe/Berlin", {{2026, 3, 28, 10}, kCet}, "in 1 day", At{{2026, 3, 29, 11}, kCest}},
      {"Europe/Berlin", {{2026, 10, 24, 12}, kCest}, "tomorrow 9am", At{{2026, 10, 25, 9}, kCet}},
      {"Europe/Berlin", {{2026, 10, 24, 12}, kCest}, "dec 25", At{{2026, 12, 25, 8}, kCet}},
      // 02:30 happens twice that night: the first one counts.
      {"Europe/Berlin", {{2026, 10, 25, 0, 30}, kCest}, "2:30", At{{2026, 10, 25, 2, 30}, kCest}},
      // New York springs forward on 2026-03-08 and falls back on 2026-11-01, both at 02:00.
      {"America/New_York", {{2026, 3, 7, 10}, kEst}, "tomorrow 9am", At{{2026, 3, 8, 9}, kEdt}},
      {"America/New_York", {{2026, 3, 7, 23}, kEst}, "sunday 5pm", At{{2026, 3, 8, 17}, kEdt}},
      {"America/New_York", {{2026, 10, 31, 20}, kEdt}, "tomorrow 9am", At{{2026, 11, 1, 9}, kEst}},
      {"America/New_York", {{2026, 10, 31, 20}, kEdt}, "11/2", At{{2026, 11, 2, 8}, kEst}},
      {"America/New_York", {{2026, 11, 1, 0, 30}, kEdt}, "1:30", At{{2026, 11, 1, 1, 30}, kEdt}},
      {"America/New_York", {{2026, 11, 1, 1, 30}, kEdt}, "today 1am", std::nullopt},
  };
  for (const auto& c : cases) {
    const Zone z = zone(c.zone);
    // The offset comes from the row and not from the zone, so an error in the zone lookup cannot
    // shift both `now` and the expected moment alike.
    const int64_t now = unix_at(c.now.local, c.now.offset);
    std::optional<int64_t> want;
    if (c.want) want = unix_at(c.want->local, c.want->offset);
    EXPECT_EQ(parse(c.phrase, now, z), want) << '"' << c.phrase << "\" in " << c.zone << " on "
                                             << c.now.local.month << '-' << c.now.local.day;
  }
}

TEST(WhenPresets, DaysAfterADaylightSavingChangeKeepTheirWallTime) {
  // Friday before Berlin's spring change: the weekend preset equals tomorrow and goes; Monday
  // 08:00 is summer time.
  const int64_t now = unix_at({2026, 3, 27, 10}, 3600);
  // Monday 08:00 at 7200 is 06:00 UTC. With Friday's offset of 3600 it would be 07:00 UTC, which
  // is 09:00 on Berlin clocks that day.
  const std::vector<Preset> want = {{"Later today", now + 10800},
                                    {"This evening", unix_at({2026, 3, 27, 19}, 3600)},
                                    {"Tomorrow", unix_at({2026, 3, 28, 8}, 3600)},
                                    {"Next week", unix_at({2026, 3, 30, 8}, 7200)}};
  // Preset's defaulted equality compares label and moment, and vector equality adds order and
  // length, so an extra or misplaced entry fails too.
  EXPECT_EQ(presets(now, zone("Europe/Berlin")), want);
}

// Counts are elapsed seconds added to `now`, so the expected distance is the same at each offset.
TEST(WhenParse, RelativeCounts) {
  struct Rel {
    const char* phrase;
    // Distance from `now`, empty when the phrase must be refused. Zero is a real answer here and
    // differs from empty.
    std::optional<int64_t> seconds;
  };
  // "in 0 hours" returns `now` itself, the one kind of phrase allowed to do so. The refused rows
  // cover a count in words, left-over text after the unit, an unknown unit and a negative count.
  const Rel cases[] = {
      {"in 90 minutes", 5400},
      {"90 minutes", 5400},
      {"90min", 5400},
      {"in 0 hours", 0},
      {"2 h", 7200},
      {"in 3 weeks", 3 * 604800},
      {"1d", 86400},
      {"in 1 WK", 604800},
      {"two hours", std::nullopt},
      {"in 2 hours 5", std::nullopt},
      {"2 fortnights", std::nullopt},
      {"-5 minutes", std::nullopt},
  };
  for (int32_t offset : kOffsets) {
    int64_t now = unix_at(kWednesday, offset);
    for (const auto& c : cases) {
      std::optional<int64_t> want;
      if (c.seconds) want = now + *c.seconds;
      EXPECT_EQ(parse(c.phrase, now, Zone::fixed(offset)), want) << c.phrase;
    }
  }
}

TEST(WhenParse, AbsurdInputGivesNothing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t now = unix_at(kWednesday, 0);
  // A fixed zone only subtracts its offset. Berlin also goes through the transition search, the
  // yearly rule and the probing in moment_of, each with range limits of its own.
  const Zone berlin = zone("Europe/Berlin");
  // The largest 64-bit second falls on 4 December 292277026596 at 15:30:07 UTC, which is why 23:00
  // on that day is out of reach. The rows with twenty nines already fail as numbers, before any
  // multiplication.
  const char* phrases[] = {
      "in 9223372036854775807 minutes",
      "in 153722867280912931 minutes",  // the product fits, now plus it does not
      "99999999999999999999 hours",
      "9223372036854775807-1-1",
      "-9223372036854775808-1-1",
      "1-9223372036854775807-1",
      "1-1-9223372036854775807",
      "1-1--9223372036854775808",
      "292277026596-12-4 23:00",  // midnight fits, the time of day does not
      "292277026596-12-5",
      "99999999999999999999:00",
      "99999999999999999999 dec",
  };
  for (const char* p : phrases) {
    EXPECT_EQ(parse(p, now, Zone::fixed(0)), std::nullopt) << p;
    // A western offset moves the moment later, since subtracting -43200 adds twelve hours. This
    // pushes dates near the upper end further out.
    EXPECT_EQ(parse(p, now, Zone::fixed(-43200)), std::nullopt) << p;
    EXPECT_EQ(parse(p, now, berlin), std::nullopt) << p;
  }
  // Moments at the very ends of the range.
  EXPECT_EQ(parse("in 1 minute", kMax, Zone::fixed(0)), std::nullopt);
  // A zero count needs no later moment, so it still works at the last second there is.
  EXPECT_EQ(parse("in 0 minutes", kMax, Zone::fixed(0)), kMax);
  // Merely shifting `now` to local time would pass the upper end here, before any day is added.
  EXPECT_EQ(parse("tomorrow", kMax, Zone::fixed(3600)), std::nullopt);
  EXPECT_EQ(parse("tomorrow", kMax - 10, Zone::fixed(0)), std::nullopt);
  // The mirror case at the lower end: local time an hour west of the smallest moment does not fit.
  EXPECT_EQ(parse("9am", kMin, Zone::fixed(-3600)), std::nullopt);
  // A full date does not depend on `now` except for having to lie after it, so it must be read
  // even from the far past.
  EXPECT_EQ(parse("2026-10-30", kMin + 5, Zone::fixed(0)), unix_at({2026, 10, 30, 8}, 0));
  EXPECT_EQ(parse("tomorrow", kMax, berlin), std::nullopt);
  // Here it is past 15:00 in Berlin on the last representable day, so 9am moves to the next day,
  // which is out of range.
  EXPECT_EQ(parse("9am", kMax - 3600, berlin), std::nullopt);
  // An empty result becomes kMax and passes. The check only demands that a moment, if there is
  // one, lies after `now`.
  EXPECT_GT(parse("tomorrow", kMin, berlin).value_or(kMax), kMin);
  // By 30 October Berlin is back on 3600, so 08:00 is 07:00 UTC.
  EXPECT_EQ(parse("2026-10-30", kMin + 5, berlin), unix_at({2026, 10, 30, 8}, 3600));
}

TEST(WhenPresets, ListedInOrderWithoutRepeats) {
  struct PresetCase {
    Local now;
    std::vector<std::pair<std::string, Local>> want;  // "Later today" is always now + 3 h
  };
  // The two Friday rows pin the evening cut-off: at 17:59:59 "This evening" is still offered, at
  // 18:00:00 it is gone.
  const PresetCase cases[] = {
      {kWednesday,
       {{"This evening", {2026, 3, 11, 19}},
        {"Tomorrow", {2026, 3, 12, 8}},
        {"This weekend", {2026, 3, 14, 8}},
        {"Next week", {2026, 3, 16, 8}}}},
      // Friday: the weekend preset equals tomorrow and goes.
      {Local{2026, 3, 13, 17, 59, 59},
       {{"This evening", {2026, 3, 13, 19}},
        {"Tomorrow", {2026, 3, 14, 8}},
        {"Next week", {2026, 3, 16, 8}}}},
      {Local{2026, 3, 13, 18}, {{"Tomorrow", {2026, 3, 14, 8}}, {"Next week", {2026, 3, 16, 8}}}},
      // At 16:00 "This evening" equals "Later today".
      {Local{2026, 3, 11, 16},
       {{"Tomorrow", {2026, 3, 12, 8}},
        {"This weekend", {2026, 3, 14, 8}},
        {"Next week", {2026, 3, 16, 8}}}},
      // Sunday at a year's end: next week is tomorrow but not the entry just before it.
      {Local{2028, 12, 31, 20},
       {{"Tomorrow", {2029, 1, 1, 8}},
        {"This weekend", {2029, 1, 6, 8}},
        {"Next week", {2029, 1, 1, 8}}}},
  };
  for (int32_t offset : kOffsets) {
    for (const auto& c : cases) {
      int64_t now = unix_at(c.now, offset);
      std::vector<Preset> want = {{"Later today", now + 10800}};
      // Appended in row order, because the comparison below is sensitive to order.
      for (const auto& [label, at] : c.want) want.push_back({label, unix_at(at, offset)});
      EXPECT_EQ(presets(now, Zone::fixed(offset)), want)
          << "offset " << offset << " day " << c.now.day;
    }
  }
}

TEST(WhenPresets, AbsurdNowLeavesOutWhatCannotBeRepresented) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Zone berlin = zone("Europe/Berlin");
  // The first value leaves no room for later moments and the second leaves three days, so some
  // presets fit and others do not. A sum that wrapped round would turn negative and fail the
  // comparison with `now`.
  for (int64_t now : {kMax, kMax - 3 * 86400, kMin}) {
    // Fourteen hours either way, so that shifting kMax east or kMin west leaves the range before a
    // preset is even computed.
    for (int32_t offset : {-50400, 0, 50400}) {
      for (const auto& p : presets(now, Zone::fixed(offset))) EXPECT_GT(p.at, now) << p.label;
    }
    for (const auto& p : presets(now, berlin)) EXPECT_GT(p.at, now) << p.label;
  }
}

// Each word goes through both functions, so a weekday accepted as a month, or the reverse, fails
// as well.
TEST(WhenWords, WeekdaysAndMonthsByFirstThreeLetters) {
  struct WordCase {
    const char* word;
    std::optional<int> weekday;
    std::optional<int> month;
  };
  // Weekdays count from 0 and months from 1. Two letters are too few, and letters after the third
  // are ignored, so "marching" is March. In UTF-8 the "é" takes two bytes, so "maé" has enough
  // bytes but its first three match no month.
  const WordCase cases[] = {
      {"mon", 0, std::nullopt},
      {"thu", 3, std::nullopt},
      {"thurs", 3, std::nullopt},
      {"thursday", 3, std::nullopt},
      {"sunday", 6, std::nullopt},
      {"th", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"jan", std::nullopt, 1},
      {"march", std::nullopt, 3},
      {"marching", std::nullopt, 3},
      {"december", std::nullopt, 12},
      {"ma", std::nullopt, std::nullopt},
      {"maé", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weekday(c.word), c.weekday) << c.word;
    EXPECT_EQ(date::month(c.word), c.month) << c.word;
  }
}

TEST(WhenDays, CivilConversionRoundTripsAndRollsOver) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 10957 days lead to 1 January 2000, then 31 and 29 more. The 29 holds because 2000 is divisible
  // by 400 and so is a leap year.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2026, 2, 30), days_from_civil(2026, 3, 2));
  EXPECT_EQ(days_from_civil(2026, 13, 1), days_from_civil(2027, 1, 1));
  // Month 0 is the December before, and likewise day 0 below is the last day of the previous
  // month, 29 February in the leap year 2028.
  EXPECT_EQ(days_from_civil(2026, 0, 1), days_from_civil(2025, 12, 1));
  EXPECT_EQ(days_from_civil(2028, 3, 0), days_from_civil(2028, 2, 29));
  // Covers roughly 2,700 years either side of 1970. The step of 97 shares no factor with 7 or 365,
  // so the samples spread over weekdays and times of year.
  for (int64_t day = -1'000'000; day <= 1'000'000; day += 97) {
    int64_t year = year_of_day(day);
    // Together the two bounds admit exactly one year for a day. They are ASSERTs so that a broken
    // conversion stops at the first bad day and does not report thousands.
    ASSERT_LE(*days_from_civil(year, 1, 1), day) << day;
    ASSERT_GT(*days_from_civil(year + 1, 1, 1), day) << day;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Days outrun years: at about 365 days each, years past roughly 25 quadrillion no longer have a
  // 64-bit day number.
  EXPECT_EQ(days_from_civil(kMax, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(kMin, 3, 1), std::nullopt);
  // A huge month rolls over into years first. Divided by 12 it is still some 770 quadrillion
  // years, too many to count in days.
  EXPECT_EQ(days_from_civil(1, kMax, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(1, kMin, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(1, 1, kMin), std::nullopt);
  EXPECT_EQ(days_from_civil(1, 1, kMax), std::nullopt);
}

TEST(WhenFormatDate, FormatsLocalDayAndTime) {
  struct Case {
    // The offset is added to the seconds before the date is read: 1772701620 is 09:07 UTC, and
    // with 3600 it reads 10:07. The row at -1 needs division that rounds down, giving day -1 at
    // 23:59 and not day 0.
    int64_t seconds, offset;
    const char* text;
  } cases[] = {
      {0, 0, "1 Jan 1970, 00:00"},
      {1772701620, 0, "5 Mar 2026, 09:07"},
      {1772701620, 3600, "5 Mar 2026, 10:07"},
      // Just after midnight UTC on New Year's Day, five hours behind: the old year's last day.
      {1767225660, -5 * 3600, "31 Dec 2025, 19:01"},
      {951782400, 0, "29 Feb 2000, 00:00"},
      {-1, 0, "31 Dec 1969, 23:59"},
      {-86400 * 365, 0, "1 Jan 1969, 00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(c.seconds, c.offset), c.text) << c.seconds;
  // The ends of the range give a text, not a wrapped date or a crash.
  EXPECT_FALSE(format_date(INT64_MAX, 3600).empty());
  // Here the offset would carry the sum below the 64-bit range. The test asks only for some text
  // and leaves open which date it shows.
  EXPECT_FALSE(format_date(INT64_MIN, -3600).empty());
}

TEST(WhenFormatDate, ReplyDates) {
  // 5 Dec 2026, 08:05 UTC; shown at UTC+1.
  constexpr int64_t kDate = 1796457900;
  constexpr int64_t kOffset = 3600;
  struct Case {
    int64_t at, offset;
    std::string want;
  };
  // 1709251140 is 29 February 2024, 23:59 UTC. Sixty seconds east tips it into 1 March, and a
  // whole day west gives 28 February at the same clock time.
  const std::vector<Case> cases = {
      {kDate, 0, "5 Dec 2026, 08:05"},       {kDate, kOffset, "5 Dec 2026, 09:05"},
      {1709251140, 60, "1 Mar 2024, 00:00"}, {1709251140, -86400, "28 Feb 2024, 23:59"},
      {0, 0, "1 Jan 1970, 00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(c.at, c.offset), c.want);
}

}  // namespace
}  // namespace vorel::when
