/*
 * Checks the series functions mostly through tables of cases, with times written as compact
 * strings and Amsterdam as the usual zone. The se_ helpers build masters and overrides, which the
 * tests then vary by status, dates or recurrence. Occurrence spans are compared with what
 * recur::expand itself gives, so that the two ways of placing cannot drift apart. The last test
 * replays cases printed by a Python script and needs python3 with its calendar modules.
 */
#include "core/data/calendar/series/series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/calendar/tz/tz.h"
#include "tests/support/calendar_times.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"

namespace vorel::calendar::series {
namespace {

using model::Attendee;
using model::CalendarId;
using model::CalendarSource;
using model::Date;
using model::EventData;
using model::EventStatus;
using model::Instant;
using model::Local;
using model::Moment;
using model::Response;
using model::ShowAs;
using model::Span;
using model::WallTime;
using model::Zone;
using recur::Occurrence;
using vorel::testing::cal_at;
using vorel::testing::cal_day;
using vorel::testing::cal_moment;
using vorel::testing::cal_timed;
using vorel::testing::cal_utc;
using vorel::testing::cal_wall;
using vorel::testing::cal_zone;
using vorel::testing::command_output;

// The end date is exclusive, so "20240603" to "20240605" covers two days.
Span se_days(std::string_view start, std::string_view end) {
  return Span{Span::AllDay{cal_wall(start).date, cal_wall(end).date}};
}

// Builds a repeating event from one rule, with no excluded or extra dates; tests that need those
// add them afterwards.
EventData se_master(Span span, std::string rule) {
  EventData e;
  e.uid = "s1";
  e.span = std::move(span);
  e.recurrence = model::Recurrence{{std::move(rule)}, {}, {}};
  return e;
}

// `id` is the start the series gave the occurrence and `span` is where it stands now, so the two
// differ for a moved one.
EventData se_override(Moment id, Span span, EventStatus status = EventStatus::Confirmed) {
  EventData e;
  e.uid = "s1";
  e.recurrence_id = std::move(id);
  e.span = std::move(span);
  e.status = status;
  return e;
}

// A fixed instant keeps the expected placements independent of the day the tests run.
Horizon se_june() { return Horizon::around(cal_utc("20240601"), cal_zone("Europe/Amsterdam")); }

TEST(SeriesHorizon, ReachesAYearBackAndTwoAhead) {
  const Zone amsterdam = cal_zone("Europe/Amsterdam");
  // 365 days before 1 June 2024 is 2 June 2023, because 29 February lies between; 730 days after
  // it is 1 June 2026.
  EXPECT_EQ(se_june(), (Horizon{cal_utc("20230602"), cal_utc("20260601"), amsterdam}));
  const Horizon now = Horizon::now();
  EXPECT_EQ(now.zone, tz::here_zone());
  // The present cannot be written down as an expected value, so only the length is checked: 365 +
  // 730 = 1095 days.
  EXPECT_EQ(now.end.seconds - now.start.seconds, 1095 * 86400);
  // Near the ends of time the window stops there.
  EXPECT_EQ(Horizon::around(model::kLatestInstant, amsterdam).end, model::kLatestInstant);
}

TEST(SeriesPlace, CancelledMastersAndLoneOverrides) {
  const Zone ams = cal_zone("Europe/Amsterdam");
  EventData master =
      se_master(cal_timed("20240603T090000", "20240603T100000", ams), "FREQ=DAILY;COUNT=3");
  const EventData moved = se_override(cal_at("20240604T090000", ams),
                                      cal_timed("20240604T140000", "20240604T150000", ams));
  const EventData cancelled =
      se_override(cal_at("20240605T090000", ams),
                  cal_timed("20240605T090000", "20240605T100000", ams), EventStatus::Cancelled);
  // June 2030 lies past the window's end in June 2026, so this override drops out while still
  // taking up a position in the list.
  const EventData far = se_override(cal_at("20300605T090000", ams),
                                    cal_timed("20300605T090000", "20300605T100000", ams));
  EventData repeating = moved;  // its repeat is the master's business
  repeating.recurrence = master.recurrence;
  EventData cancelled_master = master;
  cancelled_master.status = EventStatus::Cancelled;
  // In `expected`, nullopt marks an occurrence of the master itself and a number is the position
  // of its override. In the first case the rule gives 3, 4 and 5 June; the 4th is replaced by the
  // moved override and the 5th is cancelled, which leaves the 3rd and override 0.
  struct Case {
    const char* what;
    std::optional<EventData> master;
    std::vector<EventData> overrides;
    std::vector<Occurrence> expected;
  } cases[] = {
      {"confirmed master",
       master,
       {moved, cancelled},
       {{std::nullopt, cal_timed("20240603T090000", "20240603T100000", ams)}, {0, moved.span}}},
      {"cancelled master keeps its moved confirmed occurrence",
       cancelled_master,
       {moved, cancelled},
       {{0, moved.span}}},
      {"only a cancelled override", std::nullopt, {cancelled}, {}},
      {"only a confirmed override", std::nullopt, {moved}, {{0, moved.span}}},
      {"overrides alone keep their positions",
       std::nullopt,
       {cancelled, far, moved},
       {{2, moved.span}}},
      {"an override alone does not repeat", std::nullopt, {repeating}, {{0, moved.span}}},
  };
  for (const auto& c : cases) {
    // The optional master goes through the overload that passes on its address, so both forms of
    // place() are run.
    EXPECT_EQ(place(c.master, c.overrides, se_june()), c.expected) << c.what;
  }
}

TEST(SeriesBusy, ShowAsStatusAndTheUsersOwnAnswerDecide) {
  const auto with = [](ShowAs show_as, EventStatus status, std::vector<Attendee> attendees) {
    EventData e;
    e.show_as = show_as;
    e.status = status;
    e.attendees = std::move(attendees);
    return e;
  };
  // `is_me` marks the user's own entry among the attendees; other people's answers must not change
  // the result.
  const auto person = [](Response response, bool is_me) {
    Attendee a;
    a.response = response;
    a.is_me = is_me;
    return a;
  };
  const auto ok = EventStatus::Confirmed;
  // Each row that expects false has a single cause, so dropping one of the checks in busy() fails
  // a row that names it. With two entries for the user, declined then accepted, the first one
  // counts.
  struct Case {
    const char* what;
    EventData event;
    bool busy;
  } cases[] = {
      {"no attendees", with(ShowAs::Busy, ok, {}), true},
      {"free", with(ShowAs::Free, ok, {}), false},
      {"cancelled", with(ShowAs::Busy, EventStatus::Cancelled, {}), false},
      {"tentative show-as", with(ShowAs::Tentative, EventStatus::Tentative, {}), true},
      {"accepted", with(ShowAs::Busy, ok, {person(Response::Accepted, true)}), true},
      {"declined", with(ShowAs::Busy, ok, {person(Response::Declined, true)}), false},
      {"someone else declined",
       with(ShowAs::Busy, ok,
            {person(Response::Declined, false), person(Response::Tentative, true)}),
       true},
      {"the first of the user's decides",
       with(ShowAs::Busy, ok, {person(Response::Declined, true), person(Response::Accepted, true)}),
       false},
      {"not answered", with(ShowAs::Busy, ok, {person(Response::NeedsAction, true)}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(busy(c.event), c.busy) << c.what;
}

TEST(SeriesOccurrence, OverrideOrMovedCopyOfTheMaster) {
  const Zone ams = cal_zone("Europe/Amsterdam");
  const Zone utc = cal_zone("UTC");
  // A two-day event, so the moved copy has a length to keep: 10 June must end on the 12th.
  EventData weekly = se_master(se_days("20240603", "20240605"), "FREQ=WEEKLY");
  weekly.title = "offsite";
  const EventData moved_day = se_override(cal_day("20240617"), se_days("20240618", "20240619"));
  // The override stands before the master to show that the order of the list does not matter.
  const std::vector<EventData> days = {moved_day, weekly};

  const auto copy = occurrence(days, cal_day("20240610"), ams);
  ASSERT_TRUE(copy);
  EventData expected = weekly;
  expected.span = se_days("20240610", "20240612");
  expected.recurrence_id = cal_day("20240610");
  expected.recurrence.reset();
  EXPECT_EQ(*copy, expected);
  // Midnight on the right day is still a time, and an all-day series takes only dates.
  EXPECT_EQ(occurrence(days, cal_at("20240610T000000", ams), ams), std::nullopt);
  EXPECT_EQ(occurrence(days, cal_day("20240617"), ams), moved_day);
  EXPECT_EQ(occurrence({moved_day}, cal_day("20240610"), ams), std::nullopt);  // no master

  const EventData master =
      se_master(cal_timed("20240603T090000", "20240603T100000", ams), "FREQ=DAILY");
  const EventData by_time = se_override(cal_at("20240604T090000", ams),
                                        cal_timed("20240604T110000", "20240604T120000", ams));
  // An override of a timed series whose recurrence id is only a date; it must still be found by
  // the full start, 09:00 on that day.
  const EventData by_date =
      se_override(cal_day("20240605"), cal_timed("20240605T130000", "20240605T140000", ams));
  const std::vector<EventData> timed = {master, by_time, by_date};
  struct Case {
    Moment start;
    // An empty value here does not mean that nothing is found: it means that no override matches
    // and a moved copy of the master is expected.
    std::optional<EventData> expected;
  } cases[] = {
      {cal_at("20240604T070000", utc), by_time},  // the same instant written in UTC
      {cal_day("20240604"), by_time},
      {cal_at("20240605T090000", ams), by_date},
      {cal_at("20240604T080000", utc), std::nullopt},  // 10:00, which no override names
  };
  for (const auto& c : cases) {
    const auto found = occurrence(timed, c.start, ams);
    if (c.expected) {
      EXPECT_EQ(found, c.expected);
    } else {
      ASSERT_TRUE(found);
      // 08:00 UTC is 10:00 in Amsterdam. The daily rule starts at 09:00, yet a copy comes back,
      // because occurrence() does not check the rule; the span is on the series' clock.
      EXPECT_EQ(found->span, cal_timed("20240604T100000", "20240604T110000", ams));
      // The id stays as asked for, in UTC, and is not rewritten to the series' zone.
      EXPECT_EQ(found->recurrence_id, c.start);
    }
  }
}

// A date is the series' only where its dates put one: moved an hour, the old start is gone.
TEST(SeriesHasOccurrence, OnlyAtTheStartsOfTheSeriesDates) {
  const Zone ams = cal_zone("Europe/Amsterdam");
  const Zone utc = cal_zone("UTC");
  // The rule gives the Mondays 3, 10, 17 and 24 June and so on. The lines below take out the 17th,
  // add Wednesday the 5th at 15:00 and move the 10th to the next day.
  EventData weekly = se_master(cal_timed("20240603T090000", "20240603T100000", ams), "FREQ=WEEKLY");
  weekly.recurrence->exdates = {cal_at("20240617T090000", ams)};
  weekly.recurrence->rdates = {cal_at("20240605T150000", ams)};
  const EventData moved = se_override(cal_at("20240610T090000", ams),
                                      cal_timed("20240611T120000", "20240611T130000", ams));
  const std::vector<EventData> series = {weekly, moved};
  // An event without recurrence, which takes the branch that compares only its own start.
  EventData single;
  single.uid = "s2";
  single.span = cal_timed("20240603T090000", "20240603T100000", ams);
  const EventData all_day = se_master(se_days("20240603", "20240604"), "FREQ=DAILY;COUNT=3");
  // The row for 1 June 2026 is a Monday 104 weeks after the first; it is found because the search
  // window is built around the start asked for, not around the present. The all-day rule counts
  // three days, 3 to 5 June, so the 6th is not one of them.
  const struct {
    std::vector<EventData> events;
    Moment start;
    bool has;
  } cases[] = {
      {series, cal_at("20240603T090000", ams), true},
      {series, cal_at("20240603T070000", utc), true},  // the same instant written in UTC
      {series, cal_at("20240603T100000", ams), false},
      {series, cal_at("20240604T090000", ams), false},
      {series, cal_at("20240624T090000", ams), true},
      {series, cal_at("20240617T090000", ams), false},  // excluded
      {series, cal_at("20240605T150000", ams), true},   // an extra date
      {series, cal_at("20240610T090000", ams), true},   // moved, still named by its old start
      {series, cal_at("20240611T120000", ams), false},  // where it moved to is no start
      {series, cal_at("20260601T090000", ams), true},
      {{single}, cal_at("20240603T090000", ams), true},
      {{single}, cal_at("20240610T090000", ams), false},
      {{all_day}, cal_day("20240605"), true},
      {{all_day}, cal_day("20240606"), false},
      {{moved}, cal_at("20240610T090000", ams), true},
      {{moved}, cal_at("20240603T090000", ams), false},
  };
  for (const auto& c : cases) {
    // The trace carries the row's index, since these rows have no text of their own.
    SCOPED_TRACE(&c - cases);
    EXPECT_EQ(has_occurrence(c.events, c.start, ams), c.has);
  }
}

// One length for a series, its real one: a single occurrence gets the span the expansion gives it,
// across daylight-saving changes and whichever zone its start is written in.
TEST(SeriesOccurrenceSpan, KeepsTheExpansionsTimesAcrossDaylightSaving) {
  const Zone ams = cal_zone("Europe/Amsterdam");
  const Zone new_york = cal_zone("America/New_York");
  const Zone utc = cal_zone("UTC");
  // Each series starts before a clock change and is looked at on or after it. In the repeated
  // hour, 02:30 on 27 October is first 00:30 UTC, and one hour later is 01:30 UTC, hence the end
  // "0130". In New York 02:30 on 10 March does not exist; read with the offset before the change
  // it is 07:30 UTC, and an hour later the clock shows 04:30.
  struct Case {
    Zone zone;
    const char* start;
    const char* end;
    const char* day;       // the occurrence looked at, after a change
    const char* expected;  // its span on the clock
  } cases[] = {
      {ams, "20240325T090000", "20240325T103000", "20240408", "0900-1030"},
      {ams, "20241021T090000", "20241021T103000", "20241104", "0900-1030"},
      {new_york, "20240304T090000", "20240304T103000", "20240311", "0900-1030"},
      // Overnight across the change itself: eight hours still, so the clock shows 07:00 or 05:00.
      {ams, "20240324T220000", "20240325T060000", "20240330", "2200-0700"},
      {ams, "20241020T220000", "20241021T060000", "20241026", "2200-0500"},
      // An hour that ends in the hour the clocks repeat: its end is named in UTC.
      {ams, "20241020T023000", "20241020T033000", "20241027", "0230-0130"},
      {new_york, "20240308T023000", "20240308T033000", "20240310", "0230-0430"},  // skipped start
  };
  // Prints each end's own wall time and leaves out its zone, which is why an end held in UTC shows
  // its UTC hour.
  const auto clock = [](const Span& span) {
    const auto& t = std::get<Span::Timed>(span.value);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d%02d-%02d%02d", t.start.wall.hour,
                  t.start.wall.minute, t.end.wall.hour, t.end.wall.minute);
    return std::string(buffer);
  };
  for (const auto& c : cases) {
    const Span series = cal_timed(c.start, c.end, c.zone);
    // The expected span is first taken from the expansion, over the whole of 2024 and without
    // overrides.
    const auto found =
        recur::expand(se_master(series, "FREQ=DAILY"), {},
                      recur::Window{cal_utc("20240101"), cal_utc("20250101")}, c.zone);
    // The search goes by the date on which an occurrence starts, so an overnight one is found
    // under its evening and not its morning.
    const auto it = std::find_if(found.begin(), found.end(), [&](const Occurrence& o) {
      return std::get<Span::Timed>(o.span.value).start.wall.date == cal_wall(c.day).date;
    });
    ASSERT_NE(it, found.end()) << c.start;
    EXPECT_EQ(clock(it->span), c.expected) << c.start;

    const Local start = std::get<Span::Timed>(it->span.value).start;
    // `here` is UTC although the series has its own zone: the series' zone must win, or the span
    // would land hours away.
    EXPECT_EQ(occurrence_span(series, Moment{start}, utc), it->span) << c.start;
    // Written in another zone: the same instants.
    const auto in_utc =
        occurrence_span(series, Moment{Local{tz::wall(start.instant(utc), utc, utc), utc}}, utc);
    ASSERT_TRUE(in_utc) << c.start;
    // Only the instants are compared. The skipped 02:30 in New York is 07:30 UTC, which the clock
    // there calls 03:30, so the wall times need not agree with the expansion's.
    EXPECT_EQ(in_utc->bounds(utc), it->span.bounds(utc)) << c.start;
  }
  // Two days from 1 March stay two days from 1 April. The checks after it mix the kinds both ways,
  // a time for an all-day span and a date for a timed one.
  const Span days = se_days("20240301", "20240303");
  EXPECT_EQ(occurrence_span(days, cal_day("20240401"), ams), se_days("20240401", "20240403"));
  EXPECT_EQ(occurrence_span(days, cal_at("20240401T090000", ams), ams), std::nullopt);
  EXPECT_EQ(occurrence_span(cal_timed("20240301T090000", "20240301T100000", ams),
                            cal_day("20240401"), ams),
            std::nullopt);
}

TEST(SeriesShownOccurrence, TheFirstNotEndedElseTheLast) {
  const Zone ams = cal_zone("Europe/Amsterdam");
  // Ends at 10:00 in Amsterdam, which is 08:00 UTC in June; the rows below sit on either side of
  // that instant.
  const EventData daily =
      se_master(cal_timed("20240603T090000", "20240603T100000", ams), "FREQ=DAILY;COUNT=3");
  const EventData days = se_master(se_days("20240603", "20240604"), "FREQ=DAILY;COUNT=3");
  EventData cancelled = daily;
  cancelled.status = EventStatus::Cancelled;
  const EventData moved = se_override(cal_at("20240604T090000", ams),
                                      cal_timed("20240604T150000", "20240604T160000", ams));
  // 07:59:59 UTC is one second before the first end, and 08:00 is the end itself, which already
  // counts as over. For the all-day series 21:59:59 UTC is the last second of 4 June in Amsterdam
  // and 22:00 is midnight there, so the next day is shown.
  struct Case {
    const char* what;
    const EventData& master;
    std::vector<EventData> overrides;
    const char* at;     // UTC
    const char* shown;  // its start on the clock, "" for none
  } cases[] = {
      {"before the series", daily, {}, "20240101T000000", "20240603T090000"},
      {"during the first", daily, {}, "20240603T075959", "20240603T090000"},
      {"after the first ended", daily, {}, "20240603T080000", "20240604T090000"},
      {"on the last day, ended", daily, {}, "20240605T090000", "20240605T090000"},
      {"long after", daily, {}, "20250101T000000", "20240605T090000"},
      {"all-day, on its day", days, {}, "20240604T215959", "20240604"},
      {"all-day, the next day there", days, {}, "20240604T220000", "20240605"},
      {"all-day, over", days, {}, "20240606T000000", "20240605"},
      {"cancelled master", cancelled, {moved}, "20240101T000000", "20240604T150000"},
      {"cancelled master, no override", cancelled, {}, "20240101T000000", ""},
  };
  for (const auto& c : cases) {
    const auto shown = shown_occurrence(c.master, c.overrides, cal_utc(c.at), ams);
    // Rows that expect no occurrence stop here, before the span is read.
    if (*c.shown == '\0') {
      EXPECT_EQ(shown, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(shown) << c.what;
    const Span& s = shown->span;
    // All-day rows give a date alone, so only the start date is compared; timed rows compare the
    // full wall time.
    if (s.is_all_day()) {
      EXPECT_EQ(std::get<Span::AllDay>(s.value).start, cal_wall(c.shown).date) << c.what;
    } else {
      EXPECT_EQ(std::get<Span::Timed>(s.value).start.wall, cal_wall(c.shown)) << c.what;
    }
  }
}

TEST(SeriesGroup, ByFirstAppearanceKeepingOrder) {
  const auto event = [](std::string uid, std::string title) {
    EventData e;
    e.uid = std::move(uid);
    e.title = std::move(title);
    return e;
  };
  // "b" comes first and returns after "a", so its second event must join the first group without
  // moving it. An empty UID is a key like the others and gets its own group.
  const auto groups = group({event("b", "1"), event("a", "2"), event("b", "3"), event("", "4")});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, "b");
  ASSERT_EQ(groups[0].second.size(), 2u);
  // Joining the titles checks the order inside the group as well: "13", not "31".
  EXPECT_EQ(groups[0].second[0].title + groups[0].second[1].title, "13");
  EXPECT_EQ(groups[1].first, "a");
  EXPECT_EQ(groups[2].first, "");
  EXPECT_TRUE(group({}).empty());
}

TEST(SeriesCopyRank, TheCreatingProviderThenTheDefaultCalendarThenTheLowestId) {
  // Written in lower case while the constant it is compared with is in upper case, so the match
  // has to ignore case.
  const std::string outlook =
      "040000008200e00074c5b7101a82e00800000000d0a1b2c3d4e5f601000000000000000010000000";
  // The suffix must end the UID and include the "@". Cutting the Outlook id to 31 characters
  // leaves it one short of the 32 compared. An Outlook id that ends in the Google suffix belongs
  // to Google alone.
  struct Case {
    std::string uid;
    CalendarSource source;
    bool native;
  } cases[] = {
      {"abc123@google.com", CalendarSource::Google, true},
      {"ABC123@GOOGLE.COM", CalendarSource::Google, true},
      {"ABC123@GOOGLE.COM", CalendarSource::Graph, false},
      {"abc123@google.com.evil", CalendarSource::Google, false},
      {"abc123google.com", CalendarSource::Google, false},
      {outlook, CalendarSource::Graph, true},
      {outlook, CalendarSource::Google, false},
      {outlook, CalendarSource::CalDav, false},
      {outlook + "@google.com", CalendarSource::Graph, false},
      {outlook + "@google.com", CalendarSource::Google, true},
      {outlook.substr(0, 31), CalendarSource::Graph, false},
      {"short-uid", CalendarSource::Google, false},
      {"short-uid", CalendarSource::Graph, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native(c.uid, c.source), c.native) << c.uid << " " << model::text(c.source);
    // The copy is given as in the default calendar, so the second flag is false in each row and
    // only the first follows the table.
    EXPECT_EQ(copy_rank(c.uid, c.source, true, CalendarId{7}),
              (CopyRank{!c.native, false, CalendarId{7}}))
        << c.uid;
  }
  // Native first, then the default calendar, then the lowest id.
  const std::string uid = "x@google.com";
  // Only the copy with the Google source is native to this UID. It has the highest id and is not
  // in a default calendar, yet it must come first; the default one follows, and the last two are
  // settled by id, 0 before 1.
  std::vector<CopyRank> ranks = {
      copy_rank(uid, CalendarSource::CalDav, false, CalendarId{1}),
      copy_rank(uid, CalendarSource::Graph, true, CalendarId{2}),
      copy_rank(uid, CalendarSource::Google, false, CalendarId{9}),
      copy_rank(uid, CalendarSource::Local, false, CalendarId{0}),
  };
  std::sort(ranks.begin(), ranks.end());
  EXPECT_EQ(ranks.front().calendar, CalendarId{9});
  EXPECT_EQ(ranks[1].calendar, CalendarId{2});
  EXPECT_EQ(ranks[2].calendar, CalendarId{0});
}

// Cancelled series with moved occurrences place what python-recurring-ical-events gives less what
// it marks cancelled. The same script checks the expansion of confirmed series.
TEST(SeriesPlace, CancelledSeriesMatchRecurringIcalEvents) {
  const auto script = vorel::testing::source_root() / "tests/calendar/series_oracle.py";
  // The probe imports both modules and prints 1. Errors go into the same output, so a failed
  // import makes the text differ.
  if (!std::filesystem::exists("/usr/bin/python3") ||
      command_output(
          "/usr/bin/python3 -c 'import recurring_ical_events, icalendar; print(1)' 2>&1") !=
          "1\n") {
    VOREL_PEER_MISSING("python3 with python3-recurring-ical-events, the series oracle, is missing");
  }
  // Error output is merged in, so a Python traceback reaches the branch for unknown lines below
  // and is printed with the failure.
  const std::string out =
      command_output("/usr/bin/python3 '" + script.string() + "' cancelled 2>&1");
  // The bounds are set directly, not through around(), and the empty zone is replaced for each
  // case.
  const Horizon horizon{cal_utc("20240101"), cal_utc("20270101"), Zone{}};
  std::istringstream lines(out);
  std::string line;
  EventData master;
  std::vector<EventData> overrides;
  Zone zone;
  std::size_t cases = 0, placed = 0;
  // The first word of a line says what it holds. S starts a case with its master, X and R add
  // excluded and extra dates, O adds an override, and = gives the expected result and runs the
  // comparison. S has to come first, since X and R write into the recurrence it sets.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "S") {
      std::string name, start, end, rule;
      // Fields are split at white space, so the rule must be written without any.
      ASSERT_TRUE(fields >> name >> start >> end >> rule) << line;
      zone = cal_zone(name);
      master = se_master(cal_timed(start, end, zone), rule);
      master.status = EventStatus::Cancelled;
      // The new master brings empty date lists of its own; the overrides live outside it and must
      // be cleared, or they would leak into the next case.
      overrides.clear();
    } else if (tag == "X" || tag == "R") {
      auto& list = tag == "X" ? master.recurrence->exdates : master.recurrence->rdates;
      for (std::string m; fields >> m;) {
        // A lone "-" stands for an empty list.
        if (m != "-") list.push_back(cal_moment(m));
      }
    } else if (tag == "O") {
      std::string id, start, end;
      ASSERT_TRUE(fields >> id >> start >> end) << line;
      overrides.push_back(se_override(cal_at(id, zone), cal_timed(start, end, zone)));
    } else if (tag == "=") {
      std::vector<std::pair<int64_t, int64_t>> theirs, ours;
      for (std::string pair; fields >> pair;) {
        const auto comma = pair.find(',');
        // Each pair is "start,end" in whole seconds, split at the comma.
        theirs.emplace_back(std::stoll(pair.substr(0, comma)), std::stoll(pair.substr(comma + 1)));
      }
      Horizon in_zone = horizon;
      in_zone.zone = zone;
      // The master is cancelled, so only overrides can be placed here.
      for (const auto& o : place(master, overrides, in_zone)) {
        const auto [s, e] = recur::placed(o.span, zone);
        ours.emplace_back(s.seconds, e.seconds);
      }
      // Only our side is sorted, so the script has to print its pairs in ascending order of start,
      // then end.
      std::sort(ours.begin(), ours.end());
      ++cases;
      placed += ours.size();
      EXPECT_EQ(ours, theirs) << "case " << cases;
    } else {
      // A line with an unknown first word, or a blank one, ends the test and shows the start of
      // the output.
      FAIL() << out.substr(0, 2000);
    }
  }
  // Without these two checks a script that printed nothing, or only cases with empty results,
  // would pass.
  EXPECT_GE(cases, 20u) << out.substr(0, 2000);
  EXPECT_GT(placed, 0u);
}

}  // namespace
}  // namespace vorel::calendar::series
