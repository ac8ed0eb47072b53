// Finding a time, checked case by case and against a minute-by-minute count over a week that
// crosses a change of summer time.
#include "core/data/calendar/availability/free.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <asio/thread_pool.hpp>

#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/engine/calendar/sync/freebusy.h"
#include "tests/support/fakes/stub_provider.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::availability {
namespace {

using model::Instant;
using std::chrono::hours;
using std::chrono::minutes;

// The look-up is dereferenced unchecked, so a name passed here must be one that tz knows.
model::Zone zone_named(std::string_view name) { return *tz::named(name); }

// Reads the fields on the clock of the named zone and gives the UTC instant: 09:00 on 4 November
// 2026 in Amsterdam is 08:00 UTC. Both the date and the time are dereferenced unchecked, so the
// fields have to form a valid date and time.
Instant local(std::string_view zone, int y, int mo, int d, int h, int mi) {
  return tz::instant(*model::WallTime::from_fields(*model::Date::from_ymd(y, mo, d), h, mi, 0),
                     zone_named(zone));
}

// The days are a bit mask with Monday as bit 0: the default 31 is Monday to Friday, 96 (32 + 64)
// is Saturday and Sunday, and 0 names no day.
WorkingHours nine_to_five(std::string zone, uint8_t days = 31) {
  return WorkingHours{days, std::chrono::seconds(9 * 3600), std::chrono::seconds(17 * 3600),
                      std::move(zone)};
}

constexpr std::string_view kAms = "Europe/Amsterdam";

// Adds elapsed time on the UTC count, not steps of the wall clock, so a walk over a change of
// summer time neither skips nor repeats a minute.
Instant minutes_after(Instant t, int64_t n) { return Instant{t.seconds + n * 60, t.nanos}; }

TEST(FindATime, WorkingWindowsCountTheDaysStillAhead) {
  struct Case {
    std::string name;
    WorkingHours hours;
    Instant from;
    uint32_t count;
    std::vector<int> days;  // day of the month of each window (November 2026)
  };
  // The night shift starts at 17:00 and ends at 09:00 of the same date, which counts as empty
  // hours and gives no windows, just as a mask without days does. The weekend case starts on
  // Wednesday the 4th and has to pass over the rest of the week to reach the 7th and 8th.
  const std::vector<Case> cases = {
      // Friday 6 November at 18:00: next week's five working days.
      {"after Friday's work",
       nine_to_five(std::string(kAms)),
       local(kAms, 2026, 11, 6, 18, 0),
       5,
       {9, 10, 11, 12, 13}},
      // Wednesday at 11:00: Wednesday counts, whole.
      {"during the day",
       nine_to_five(std::string(kAms)),
       local(kAms, 2026, 11, 4, 11, 0),
       2,
       {4, 5}},
      {"a night shift",
       WorkingHours{31, std::chrono::seconds(17 * 3600), std::chrono::seconds(9 * 3600),
                    std::string(kAms)},
       local(kAms, 2026, 11, 4, 11, 0),
       3,
       {}},
      {"no days", nine_to_five(std::string(kAms), 0), local(kAms, 2026, 11, 4, 11, 0), 3, {}},
      {"weekends", nine_to_five(std::string(kAms), 96), local(kAms, 2026, 11, 4, 11, 0), 2, {7, 8}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (const auto& w : windows(c.hours, c.from, c.count)) got.push_back(w.day.day);
    EXPECT_EQ(got, c.days) << c.name;
  }
  // A day already under way keeps its full window, from 09:00 although the search starts at 11:00.
  // Cutting off the part that has passed is left to gaps, which returns the same day from 11:00.
  const auto wednesday =
      windows(nine_to_five(std::string(kAms)), local(kAms, 2026, 11, 4, 11, 0), 1);
  ASSERT_EQ(wednesday.size(), 1u);
  EXPECT_EQ(wednesday[0].start, local(kAms, 2026, 11, 4, 9, 0));
  // With no busy intervals the whole rest of the window is free.
  const auto free = gaps({}, nine_to_five(std::string(kAms)), local(kAms, 2026, 11, 4, 11, 0), 1);
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].first, local(kAms, 2026, 11, 4, 11, 0));
}

// The blocks are given out of order on purpose, since merged has to sort them before it can join
// neighbours.
TEST(FindATime, BusyBlocksMergeAndWorkingElsewhereIsFree) {
  auto t = [](int h) { return local(kAms, 2026, 11, 4, h, 0); };
  // 10 to 11 and 11 to 12 touch and become one interval. The block from 13 to 15 is spent working
  // elsewhere and must be dropped before joining, or the out-of-office block inside it would grow
  // to 13 to 15. The block from 16 to 16 has no length and leaves no interval.
  const std::vector<Busy> busy = {{t(11), t(12), BusyKind::Busy},
                                  {t(10), t(11), BusyKind::Tentative},
                                  {t(13), t(15), BusyKind::Elsewhere},
                                  {t(16), t(16), BusyKind::Busy},
                                  {t(14), t(15), BusyKind::OutOfOffice}};
  EXPECT_EQ(merged(busy), (std::vector<Interval>{{t(10), t(12)}, {t(14), t(15)}}));
}

TEST(FindATime, RoundingAndStridesPlaceSlots) {
  const auto ams = zone_named(kAms);
  auto t = [](int h, int m) { return local(kAms, 2026, 11, 4, h, m); };
  EXPECT_EQ(round_up(t(10, 7), 15, ams), t(10, 15));
  EXPECT_EQ(round_up(t(10, 7), 30, ams), t(10, 30));
  EXPECT_EQ(round_up(t(10, 30), 30, ams), t(10, 30));
  // Rounding past the last half hour of a day carries into the next date: 23:50 becomes 00:00 on
  // the 5th.
  EXPECT_EQ(round_up(t(23, 50), 30, ams), local(kAms, 2026, 11, 5, 0, 0));

  struct Case {
    std::string name;
    std::chrono::nanoseconds length;
    Instant free_from;
    Instant free_until;
    std::vector<std::pair<int, int>> starts;
  };
  // Starts are as far apart as the meeting is long, but at least an hour. Half an hour in 09:00 to
  // 12:00 gives 9, 10 and 11, while ninety minutes from 09:10 round to 09:30 and go on at 11:00; a
  // third at 12:30 would end after 13:00. The quarter-hour meeting may start on a quarter, and its
  // slot at 10:15 fits because it ends exactly at 10:30. A length of zero gives no slots.
  const std::vector<Case> cases = {
      {"half an hour", minutes(30), t(9, 0), t(12, 0), {{9, 0}, {10, 0}, {11, 0}}},
      {"ninety minutes", minutes(90), t(9, 10), t(13, 0), {{9, 30}, {11, 0}}},
      {"a quarter", minutes(15), t(9, 5), t(10, 30), {{9, 15}, {10, 15}}},
      {"two hours", hours(2), t(9, 0), t(13, 0), {{9, 0}, {11, 0}}},
      {"nothing", minutes(0), t(9, 0), t(13, 0), {}},
  };
  for (const auto& c : cases) {
    // Busy all Wednesday but the free stretch.
    const std::vector<Busy> busy = {{t(0, 0), c.free_from, BusyKind::Busy},
                                    {c.free_until, t(23, 0), BusyKind::Busy}};
    // Someone whose look-up failed does not block a slot; the address is carried in the missing
    // list of each slot instead.
    const std::vector<Schedule> others = {
        {"failed@example.com", Unknown{Unknown::Kind::Failed, "timeout"}}};
    std::vector<std::pair<int, int>> got;
    for (const auto& s :
         suggest(busy, others, nine_to_five(std::string(kAms)), c.length, t(8, 0), 1)) {
      const auto wall = tz::wall(s.start, ams, ams);
      got.emplace_back(wall.hour, wall.minute);
      EXPECT_EQ(s.missing, std::vector<std::string>{"failed@example.com"}) << c.name;
    }
    EXPECT_EQ(got, c.starts) << c.name;
  }
  // A free stretch from 10:07 starts at 10:30, and goes when too short.
  const std::vector<Busy> busy = {{t(9, 0), t(10, 7), BusyKind::Busy},
                                  {t(11, 0), t(17, 0), BusyKind::Busy}};
  // The length is measured after rounding. The raw gap from 10:07 to 11:00 is 53 minutes, but from
  // 10:30 just 30 are left: enough for a minimum of exactly 30, too short for 31.
  EXPECT_EQ(free_times(busy, nine_to_five(std::string(kAms)), t(8, 0), 1, minutes(30)),
            (std::vector<Interval>{{t(10, 30), t(11, 0)}}));
  EXPECT_TRUE(free_times(busy, nine_to_five(std::string(kAms)), t(8, 0), 1, minutes(31)).empty());
}

// These strings are compared whole, so a change of wording in reason has to be made here too. Of
// the four kinds, Failed is the one checked with a detail, which follows the colon.
TEST(FindATime, UnknownTimesAreWordedForThePanel) {
  using K = Unknown::Kind;
  EXPECT_EQ(reason({K::NotShared, ""}), "Doesn't share free/busy with you");
  EXPECT_EQ(reason({K::NotFound, ""}),
            "Outside your organization, or doesn't share free/busy with you");
  EXPECT_EQ(reason({K::NotSupported, ""}),
            "This account's calendar can't look up other people yet");
  EXPECT_EQ(reason({K::Failed, "timeout"}), "Couldn't be looked up: timeout");
}

// The texts for a mail carry the zone's abbreviation at each start, on both sides of a change.
TEST(FindATime, ProposalAndAvailabilityTexts) {
  const auto ams = zone_named(kAms);
  const auto la = zone_named("America/Los_Angeles");
  struct Case {
    Instant start, end;
    model::Zone zone;
    const char* expected;
  };
  // Summer time ends in Amsterdam on 25 October 2026, so the slot on the 26th reads CET. In Los
  // Angeles the clock jumps from 02:00 to 03:00 on 8 March, so 01:00 to 04:00 lasts two hours and
  // ends in PDT, yet the sentence says PST.
  const std::vector<Case> cases = {
      {local(kAms, 2026, 6, 9, 14, 0), local(kAms, 2026, 6, 9, 15, 0), ams,
       "Would Tuesday 9 June, 14:00 to 15:00 (CEST) work for you?"},
      {local(kAms, 2026, 6, 9, 23, 30), local(kAms, 2026, 6, 10, 0, 30), ams,
       "Would Tuesday 9 June, 23:30 to Wednesday 10 June, 00:30 (CEST) work for you?"},
      {local(kAms, 2026, 10, 26, 9, 0), local(kAms, 2026, 10, 26, 9, 30), ams,
       "Would Monday 26 October, 09:00 to 09:30 (CET) work for you?"},
      {local("America/Los_Angeles", 2026, 12, 1, 9, 0),
       local("America/Los_Angeles", 2026, 12, 1, 10, 0), la,
       "Would Tuesday 1 December, 09:00 to 10:00 (PST) work for you?"},
      // Named by the zone at the start, though the change falls inside the slot.
      {local("America/Los_Angeles", 2026, 3, 8, 1, 0),
       local("America/Los_Angeles", 2026, 3, 8, 4, 0), la,
       "Would Sunday 8 March, 01:00 to 04:00 (PST) work for you?"},
  };
  for (const auto& c : cases) EXPECT_EQ(proposal_line(c.start, c.end, c.zone), c.expected);

  const std::vector<Interval> june = {
      {local(kAms, 2026, 6, 8, 9, 0), local(kAms, 2026, 6, 8, 10, 30)},
      {local(kAms, 2026, 6, 8, 14, 0), local(kAms, 2026, 6, 8, 17, 0)},
      {local(kAms, 2026, 6, 9, 9, 0), local(kAms, 2026, 6, 9, 17, 0)}};
  // Two stretches on one date share a line, separated by a comma. Lines are separated by a
  // newline, with none after the last.
  EXPECT_EQ(availability_text(june, ams),
            "Mon 8 Jun (CEST): 09:00 to 10:30, 14:00 to 17:00\nTue 9 Jun (CEST): 09:00 to 17:00");
  // Across the end of summer time; an end on the next day shows its clock time only.
  const std::vector<Interval> october = {
      {local(kAms, 2026, 10, 23, 16, 0), local(kAms, 2026, 10, 23, 17, 0)},
      {local(kAms, 2026, 10, 26, 9, 0), local(kAms, 2026, 10, 26, 12, 0)},
      {local(kAms, 2026, 10, 26, 22, 0), local(kAms, 2026, 10, 27, 1, 0)}};
  // The stretch that runs to 01:00 on the 27th stays under the 26th, because a stretch belongs to
  // the date of its start.
  EXPECT_EQ(availability_text(october, ams),
            "Fri 23 Oct (CEST): 16:00 to 17:00\nMon 26 Oct (CET): 09:00 to 12:00, 22:00 to 01:00");
  EXPECT_EQ(availability_text({}, ams), "");
}

// Three people over a week that crosses the end of summer time, working hours in one zone and
// busy times written in another: free times and slots agree with a count minute by minute.
TEST(FindATime, FreeTimesAndSlotsMatchAMinuteByMinuteCount) {
  struct Case {
    std::string hours_zone;
    std::string busy_zone;
    int change_day;  // October 2026 day the week starts
  };
  // Amsterdam leaves summer time on 25 October 2026 and New York on 1 November. Both weeks start
  // on a Thursday, so five working days reach over the weekend of the change in the zone of the
  // working hours.
  const std::vector<Case> cases = {{"Europe/Amsterdam", "America/New_York", 22},
                                   {"America/New_York", "Europe/Amsterdam", 29}};
  for (const auto& c : cases) {
    const auto zone = zone_named(c.hours_zone);
    // The end at 17:45 is off the half hour, so a free stretch at the end of a day has to stop at
    // the closing time itself and not at a rounded one.
    const WorkingHours hours{31, std::chrono::seconds(8 * 3600 + 30 * 60),
                             std::chrono::seconds(17 * 3600 + 45 * 60), c.hours_zone};
    // The search starts before work on an odd minute, so the first day counts in full and the
    // minute walk below starts outside working hours.
    const Instant from = local(c.hours_zone, 2026, 10, c.change_day, 7, 13);
    // Seeded with the day of the case, so a failure comes back on the next run. The lambda below
    // holds the generator by reference: each call continues the sequence, and the people get
    // different blocks.
    std::mt19937 random(static_cast<uint32_t>(c.change_day));
    auto blocks = [&](int n) {
      std::vector<Busy> out;
      for (int i = 0; i < n; ++i) {
        const int day = c.change_day + static_cast<int>(random() % 9);
        // A quarter hour plus 0, 5 or 10 minutes, at most 23:55. Many blocks thus end off the half
        // hour and make the rounding matter, while each edge still falls on a whole minute that
        // the count can hit.
        const int start =
            static_cast<int>(random() % (24 * 4)) * 15 + static_cast<int>(random() % 3) * 5;
        // From 15 minutes to three hours, so blocks can overlap, and late ones can run past
        // midnight.
        const int length = 15 + static_cast<int>(random() % 12) * 15;
        const Instant s = minutes_after(local(c.busy_zone, 2026, 10, day, 0, 0), start);
        out.push_back({s, minutes_after(s, length), static_cast<BusyKind>(random() % 4)});
      }
      return out;
    };
    const std::vector<Busy> mine = blocks(14);
    const std::vector<Schedule> others = {{"bo@example.com", blocks(14)},
                                          {"cy@example.com", blocks(14)},
                                          {"di@example.com", Unknown{Unknown::Kind::NotFound, ""}}};
    // The user's blocks and those of everyone known, in one list. The person with unknown times
    // adds nothing, which matches suggest: unknown times do not block a slot.
    std::vector<Busy> everyone = mine;
    for (const auto& s : others)
      if (const auto* known = std::get_if<std::vector<Busy>>(&s.availability))
        everyone.insert(everyone.end(), known->begin(), known->end());

    // A minute is free when it lies in working hours on a working day and no block holds it.
    auto free_minute = [&](const std::vector<Busy>& busy, Instant m) {
      const auto wall = tz::wall(m, zone, zone);
      // Gives Monday 0 to Sunday 6, matching the bits of the days mask. The 10 is 3, the weekday
      // number of a day count divisible by 7 (a Thursday), plus 7, which keeps the sum positive
      // when the remainder is negative.
      const int dow = static_cast<int>(((wall.date.days() % 7) + 10) % 7);
      const std::chrono::seconds of_day(wall.hour * 3600 + wall.minute * 60);
      // The start belongs to the working day and the end does not, as in Interval: 08:30 counts,
      // 17:45 no longer.
      if (!((hours.days >> dow) & 1) || of_day < hours.start || of_day >= hours.end) return false;
      for (const auto& b : busy)
        if (b.kind != BusyKind::Elsewhere && b.start <= m && m < b.end) return false;
      return true;
    };
    const auto week = windows(hours, from, 5);
    // Stops the test here if windows are lacking, because the next line reads the last one.
    ASSERT_EQ(week.size(), 5u);
    const Instant last = week.back().end;

    // The user's free runs, each started on the next half hour, kept when 45 minutes are left.
    std::vector<Interval> want;
    std::optional<Instant> run;
    // The walk includes the last instant itself, where free is forced to false. That closes a run
    // still open at the end of the final window; with m < last that run would be lost.
    for (Instant m = from; m <= last; m = minutes_after(m, 1)) {
      const bool free = m < last && free_minute(mine, m);
      if (free && !run) run = m;
      if (!free && run) {
        Instant start = *run;
        // Steps minute by minute until the clock in the zone of the working hours shows :00 or
        // :30, without calling round_up, so the expected times do not depend on the code under
        // test. A run from 10:05 starts at 10:30.
        while (true) {
          const auto wall = tz::wall(start, zone, zone);
          if (wall.minute % 30 == 0 && wall.second == 0) break;
          start = Instant{start.seconds + 60 - wall.second, 0};
        }
        // The run ends at m, its first minute that is not free. A run from 09:05 to 10:10 starts
        // at 09:30, has 40 minutes left and is dropped; rounding may even move the start past m,
        // which fails the same test.
        if (start.seconds + 45 * 60 <= m.seconds) want.emplace_back(start, m);
        run.reset();
      }
    }
    EXPECT_EQ(free_times(mine, hours, from, 5, minutes(45)), want) << c.hours_zone;

    // Every slot is free for everyone known, starts on a half hour, and no two are within the
    // hour; each free stretch of an hour or more has at least one.
    const auto slots = suggest(mine, others, hours, minutes(60), from, 5);
    // Without this an empty result would pass the loop below unchecked.
    ASSERT_FALSE(slots.empty());
    for (size_t i = 0; i < slots.size(); ++i) {
      const auto& s = slots[i];
      EXPECT_EQ(s.missing, std::vector<std::string>{"di@example.com"});
      EXPECT_EQ(tz::wall(s.start, zone, zone).minute % 30, 0);
      // Uses the joined list, so a slot that suits the user but not one of the others fails here.
      for (Instant m = s.start; m < s.end; m = minutes_after(m, 1))
        ASSERT_TRUE(free_minute(everyone, m)) << c.hours_zone << " slot " << i;
      // The signed difference also proves the order: a slot that started before its predecessor
      // would give a negative number.
      if (i > 0) {
        EXPECT_GE(s.start.seconds - slots[i - 1].start.seconds, 3600);
      }
    }
    // Stricter than having some slot in the stretch: one must start exactly where the rounded
    // stretch starts.
    for (const auto& [start, end] : free_times(everyone, hours, from, 5, minutes(60)))
      EXPECT_TRUE(std::ranges::any_of(slots, [&](const Slot& s) { return s.start == start; }))
          << c.hours_zone;
  }
}

// --- The look-up ---------------------------------------------------------------------------------

TEST(FindATimeRecorded, TheRecordedFileReadsAndAnswersWithoutLetterCase) {
  // The input mixes the forms that must read: fields the reader does not know (extra, other), and
  // an unknown answer as a bare word, as an object with null, or as an object with a detail text.
  const auto read = freebusy::recorded_from_json(R"({
    "people": {
      "Bo@Example.com": {"known": [{"start": "2026-11-04T10:00:00Z", "end": "2026-11-04T11:00:00Z",
                                    "kind": "tentative", "extra": 1}]},
      "cy@example.com": {"unknown": "notShared"},
      "di@example.com": {"unknown": {"notFound": null}},
      "ed@example.com": {"unknown": {"failed": "timeout"}}
    },
    "workingHours": {"days": 96, "start": "10:00:00", "end": "12:00:00", "zone": "Asia/Tokyo"},
    "other": true})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->working_hours, (WorkingHours{96, std::chrono::seconds(36000),
                                               std::chrono::seconds(43200), "Asia/Tokyo"}));
  using K = Unknown::Kind;
  struct Case {
    std::string address;
    Availability want;
  };
  const std::vector<Case> cases = {
      {"bo@example.com",
       std::vector<Busy>{{local("UTC", 2026, 11, 4, 10, 0), local("UTC", 2026, 11, 4, 11, 0),
                          BusyKind::Tentative}}},
      {"CY@example.com", Unknown{K::NotShared, ""}},
      {"di@example.com", Unknown{K::NotFound, ""}},
      {"ed@example.com", Unknown{K::Failed, "timeout"}},
      {"fay@example.com", Unknown{K::NotFound, ""}},
  };
  // Case is ignored in both directions, in the file's key and in the address asked, but the answer
  // carries the address as it was asked. An address that is not in the file, such as fay's, is
  // NotFound and not an error.
  for (const auto& c : cases)
    EXPECT_EQ(freebusy::recorded_answer(read->people, c.address), (Schedule{c.address, c.want}));

  // In order: broken JSON, a top level that is no object, a start that is no time, an unknown word
  // for the reason, working hours with fields left out, and a zone that does not exist. Each error
  // has to begin with the file name.
  const std::string_view unreadable[] = {
      "[",
      "[]",
      R"({"people": {"a@x": {"known": [{"start": "x"}]}}})",
      R"({"people": {"a@x": {"unknown": "gone"}}})",
      R"({"workingHours": {"days": 31}})",
      R"({"workingHours": {"days": 31, "start": "09:00:00", "end": "17:00:00", "zone": "Mars"}})",
  };
  for (std::string_view bad : unreadable) {
    auto failed = freebusy::recorded_from_json(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().text().starts_with("free-busy.json: ")) << failed.error().text();
  }
}

TEST(FindATimeRecorded, ARepeatedKeyOfABusyBlockOrTheWorkingHoursIsAnError) {
  const std::string block = R"("start": "2026-11-04T10:00:00Z", "end": "2026-11-04T11:00:00Z")";
  const std::string hours = R"("days": 31, "start": "09:00:00", "end": "17:00:00")";
  struct Case {
    std::string text;
    std::optional<std::string> repeated;  // none: the file reads
  };
  // In the second case the first block reads well and the second holds start twice, so the check
  // has to cover each block of the list.
  const std::vector<Case> cases = {
      {R"({"people": {"a@x": {"known": [{)" + block + R"(, "kind": "busy", "kind": "busy"}]}}})",
       "kind"},
      {R"({"people": {"a@x": {"known": [{"kind": "busy", )" + block +
           R"(}, {"start": "2026-11-04T12:00:00Z", )" + block + R"(, "kind": "busy"}]}}})",
       "start"},
      {R"({"workingHours": {)" + hours + R"(, "zone": "UTC", "zone": "Asia/Tokyo"}})", "zone"},
      // The people map keeps the later answer; keys repeated in separate blocks are no repeat.
      {R"({"people": {"a@x": {"unknown": "notShared"}, "a@x": {"known": [{)" + block +
           R"(, "kind": "busy"}, {)" + block + R"(, "kind": "tentative"}]}}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = freebusy::recorded_from_json(c.text);
    if (!c.repeated) {
      ASSERT_TRUE(read) << read.error().text();
      // std::get throws if the earlier notShared answer was kept; the two blocks belong to the
      // later one.
      const auto& known = std::get<std::vector<Busy>>(read->people.at("a@x"));
      EXPECT_EQ(known.size(), 2u);
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), "free-busy.json: duplicate field `" + *c.repeated + "`");
  }
}

TEST(FindATimeRecorded, StoredOccurrencesBecomeBusyBlocks) {
  const auto ams = zone_named(kAms);
  store::calendar::OccurrenceRow all_day;
  // An all-day entry holds day numbers without a zone, the end day excluded. The zone passed to
  // stored_busy turns 4 to 5 November into local midnight to local midnight, one whole day.
  all_day.time = model::Bounds{
      model::Bounds::Days{static_cast<int32_t>(model::Date::from_ymd(2026, 11, 4)->days()),
                          static_cast<int32_t>(model::Date::from_ymd(2026, 11, 5)->days())}};
  all_day.busy = true;
  auto busy = freebusy::stored_busy(all_day, ams);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->start, local(kAms, 2026, 11, 4, 0, 0));
  EXPECT_EQ(busy->end, local(kAms, 2026, 11, 5, 0, 0));
  EXPECT_EQ(busy->kind, BusyKind::Busy);

  struct Case {
    model::ShowAs show_as;
    std::optional<model::Response> mine;
    bool busy;
    std::optional<BusyKind> want;
  };
  using model::ShowAs;
  // A tentative response makes the block Tentative even when the entry shows as Free. A row whose
  // busy flag is off gives no block, though it shows as Busy.
  const std::vector<Case> cases = {
      {ShowAs::Busy, std::nullopt, true, BusyKind::Busy},
      {ShowAs::Free, model::Response::Tentative, true, BusyKind::Tentative},
      {ShowAs::Tentative, std::nullopt, true, BusyKind::Tentative},
      {ShowAs::OutOfOffice, std::nullopt, true, BusyKind::OutOfOffice},
      {ShowAs::Elsewhere, std::nullopt, true, BusyKind::Elsewhere},
      {ShowAs::Busy, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    store::calendar::OccurrenceRow row;
    row.time = model::Bounds{
        model::Bounds::Instants{local(kAms, 2026, 11, 4, 9, 0), local(kAms, 2026, 11, 4, 10, 0)}};
    row.show_as = c.show_as;
    row.my_response = c.mine;
    row.busy = c.busy;
    auto got = freebusy::stored_busy(row, ams);
    EXPECT_EQ(got ? std::optional(got->kind) : std::nullopt, c.want);
  }
}

// A provider that must not be asked while a recorded file is there.
struct FreeBusyAsked {
  // How often a source was opened for an account; the test reads it to tell a provider answer from
  // a recorded one.
  int sources = 0;
};
class FreeBusyProvider final : public testing::StubProvider {
 public:
  // Answers each address with an empty list, which means known and free, unlike an Unknown.
  asio::awaitable<Result<std::vector<Schedule>>> free_busy(std::vector<std::string> addresses,
                                                           model::Instant,
                                                           model::Instant) override {
    std::vector<Schedule> out;
    for (auto& a : addresses) out.push_back(Schedule{a, std::vector<Busy>{}});
    co_return out;
  }
};
class FreeBusySources final : public sync::Sources {
 public:
  // The counter is shared because this object is handed over to the Env, while the test goes on
  // reading the number through its own pointer.
  explicit FreeBusySources(std::shared_ptr<FreeBusyAsked> asked) : asked_(std::move(asked)) {}
  Result<sources::Source> account(const vorel::model::Account&,
                                  std::optional<std::string>) override {
    ++asked_->sources;
    return sources::Source(sources::Source::Kind::Google, std::make_unique<FreeBusyProvider>());
  }
  Result<sources::Source> feed(std::string_view) override {
    return std::unexpected(Error::other("no feeds"));
  }

 private:
  std::shared_ptr<FreeBusyAsked> asked_;
};

TEST(FindATimeRecorded, TheRecordedFileReplacesEveryProviderCall) {
  testing::TempDir dir;
  auto root = root::Vorel::open(dir / "data");
  ASSERT_TRUE(root) << root.error().text();
  // Declared after the root, so it is destroyed first: its threads are joined before the store and
  // the temporary folder go away.
  asio::thread_pool pool(2);
  auto asked = std::make_shared<FreeBusyAsked>();
  sync::Env env{*root, &pool, std::make_shared<FreeBusySources>(asked), nullptr};
  // The calendar has to be switched on for this account, or look_up answers CalendarOff for anyone
  // but the user, as checked further down.
  auto account = root->store().write([](store::Connection& c) -> Result<vorel::model::AccountId> {
    store::accounts::NewAccount n;
    n.kind = vorel::model::AccountKind::Gmail;
    n.address = "me@example.com";
    n.username = "me";
    VOREL_ASSIGN(auto made, store::accounts::insert_account(c, n));
    VOREL_TRY(store::calendar::set_account_calendar(c, made.id, true));
    return made.id;
  });
  ASSERT_TRUE(account) << account.error().text();
  // A Wednesday before the recorded working day starts at 08:00 UTC, so that day is the first of
  // the five windows.
  const Instant now = local("UTC", 2026, 11, 4, 6, 0);
  auto look = [&](std::vector<std::string> people) {
    return testing::run_sync(freebusy::look_up(env, *account, std::move(people), now, 5));
  };

  // Without the file the provider answers, for everyone asked and the user last.
  auto live = look({"bo@example.com"});
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(asked->sources, 1);

  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the next look-up reads it. No reopening of the root is needed for it to take effect.
  std::ofstream(dir / "data" / "free-busy.json") << R"({
    "people": {"BO@example.com": {"known": [
                 {"start": "2026-11-04T10:00:00Z", "end": "2026-11-04T11:00:00Z", "kind": "busy"}]},
               "me@example.com": {"known": [
                 {"start": "2026-11-05T10:00:00Z", "end": "2026-11-05T11:00:00Z", "kind": "busy"}]}},
    "workingHours": {"days": 31, "start": "08:00:00", "end": "16:00:00", "zone": "UTC"}})";
  // The user's own address is asked for too, in other letter case. It must not appear among the
  // schedules; its block comes back in busy.
  auto recorded = look({"bo@example.com", "ME@example.com", "cy@example.com"});
  ASSERT_TRUE(recorded) << recorded.error().text();
  // Still one, from the live look-up above: with the file in place no source was opened.
  EXPECT_EQ(asked->sources, 1);
  const auto* found = std::get_if<freebusy::Found>(&*recorded);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hours.start, std::chrono::seconds(8 * 3600));
  ASSERT_EQ(found->windows.size(), 5u);
  ASSERT_EQ(found->schedules.size(), 2u);
  EXPECT_EQ(found->schedules[0].address, "bo@example.com");
  EXPECT_TRUE(std::holds_alternative<std::vector<Busy>>(found->schedules[0].availability));
  EXPECT_EQ(found->schedules[1],
            (Schedule{"cy@example.com", Unknown{Unknown::Kind::NotFound, ""}}));
  EXPECT_EQ(found->busy, (std::vector<Busy>{{local("UTC", 2026, 11, 5, 10, 0),
                                             local("UTC", 2026, 11, 5, 11, 0), BusyKind::Busy}}));

  // The calendar off: nobody else can be looked up, even with the file.
  ASSERT_TRUE(root->store().write([&](store::Connection& c) {
    return store::calendar::set_account_calendar(c, *account, false);
  }));
  auto off = look({"bo@example.com"});
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(std::get<freebusy::CalendarOff>(*off),
            (freebusy::CalendarOff{*account, "me@example.com", true}));
  // Asking just for the user's own address needs nobody else's calendar, so it succeeds with the
  // calendar off.
  auto alone = look({"me@example.com"});
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_TRUE(std::holds_alternative<freebusy::Found>(*alone));

  // The sample account has no calendar switch: the stored calendars are its own, and others
  // are not known.
  auto sample = root->store().write([](store::Connection& c) -> Result<vorel::model::AccountId> {
    store::accounts::NewAccount n;
    n.kind = vorel::model::AccountKind::Imap;
    n.address = "sample@synthetic.example.com";
    n.username = "sample";
    VOREL_ASSIGN(auto made, store::accounts::insert_account(c, n));
    return made.id;
  });
  ASSERT_TRUE(sample) << sample.error().text();
  // The file has to go first, or it would answer for the sample account too and bo would come back
  // with recorded times.
  std::filesystem::remove(dir / "data" / "free-busy.json");
  auto sampled = testing::run_sync(freebusy::look_up(env, *sample, {"bo@example.com"}, now, 5));
  ASSERT_TRUE(sampled) << sampled.error().text();
  const auto* sampleFound = std::get_if<freebusy::Found>(&*sampled);
  ASSERT_TRUE(sampleFound);
  EXPECT_EQ(sampleFound->schedules,
            (std::vector<Schedule>{{"bo@example.com", Unknown{Unknown::Kind::NotSupported, ""}}}));
  EXPECT_EQ(asked->sources, 1);

  // A file that cannot be read is an error; look_up does not fall back to the provider or the
  // stored calendars.
  std::ofstream(dir / "data" / "free-busy.json") << "{";
  auto broken = look({"me@example.com"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("free-busy.json: "));
}

TEST(FindATimePeople, AConversationsPeopleLeaveTheUserOut) {
  testing::TempDir dir;
  auto root = root::Vorel::open(dir / "data");
  ASSERT_TRUE(root) << root.error().text();
  ASSERT_TRUE(root->store().write([](store::Connection& c) {
    // The user has two accounts and writes from both. Message 3 belongs to account 2 although the
    // thread row names account 1, bo and cy recur in different letter case and with different
    // names, and "no-at" is not an address.
    return c.execute_batch(
        "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0), (2, 'imap', 'me@work.example', 'me', "
        "'r2', 0);"
        "INSERT INTO thread (id, account_id) VALUES (1, 1);"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr, from_name, "
        "to_addrs, cc_addrs) VALUES "
        "(1, 1, 'a', 1, 0, 'me@example.com', 'Me', 'Bo <BO@example.net>, no-at', 'cy@example.org'),"
        "(2, 1, 'b', 1, 0, 'bo@example.net', 'Bo B.', 'ME@work.example', "
        "'Cy <cy@example.org>, me@example.com'),"
        "(3, 2, 'c', 1, 0, 'me@work.example', 'Me', 'bo@example.net, cy@example.org', '');");
  }));
  auto people = root->store().read(
      [](store::Connection& c) { return freebusy::thread_people(c, vorel::model::ThreadId{1}); });
  ASSERT_TRUE(people) << people.error().text();
  // The account is that of message 3, not the one in the thread row.
  EXPECT_EQ(people->first, vorel::model::AccountId{2});
  // Both of the user's addresses are left out, whichever account a message belongs to. Others are
  // joined by lower-cased address and keep what message 1 gives: "Bo" and not the later "Bo B.",
  // and no name for cy although message 2 has one.
  EXPECT_EQ(people->second,
            (std::vector<model::Person>{{"bo@example.net", "Bo"}, {"cy@example.org", ""}}));
  auto to = root->store().read([](store::Connection& c) {
    return freebusy::proposal_recipients(c, vorel::model::ThreadId{1});
  });
  ASSERT_TRUE(to) << to.error().text();
  // The pair holds the To and the Cc line. A person with a name is written with the address in
  // angle brackets, one without as the bare address.
  EXPECT_EQ(*to, (std::pair<std::string, std::string>{"Bo <bo@example.net>", "cy@example.org"}));
  auto none = root->store().read(
      [](store::Connection& c) { return freebusy::thread_people(c, vorel::model::ThreadId{9}); });
  // A conversation that does not exist is an error, not an empty list of people.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not found: conversation 9");
}

}  // namespace
}  // namespace vorel::calendar::availability
