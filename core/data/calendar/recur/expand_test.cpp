#include "core/data/calendar/recur/expand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/model/json.h"
#include "core/data/calendar/series/series.h"
#include "tests/support/calendar_times.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"

namespace vorel::calendar::recur {
namespace {

using model::Date;
using model::EventData;
using model::EventStatus;
using model::Instant;
using model::Local;
using model::Moment;
using model::Span;
using model::WallTime;
using model::Zone;
using vorel::testing::cal_at;
using vorel::testing::cal_day;
using vorel::testing::cal_moment;
using vorel::testing::cal_text;
using vorel::testing::cal_timed;
using vorel::testing::cal_utc;
using vorel::testing::cal_wall;
using vorel::testing::cal_zone;
using vorel::testing::command_output;

EventData ex_series(Span span, std::vector<std::string> rules) {
  EventData e;
  e.uid = "u1";
  e.span = span;
  e.recurrence = model::Recurrence{std::move(rules), {}, {}};
  return e;
}

EventData ex_override(Moment id, Span span, int64_t sequence = 0) {
  EventData e;
  e.uid = "u1";
  e.recurrence_id = id;
  e.span = span;
  e.sequence = sequence;
  return e;
}

// Start walls of the occurrences, each with the override position or "-".
std::string ex_starts(const std::vector<Occurrence>& found) {
  std::string out;
  for (const auto& o : found) {
    if (!out.empty()) out += ' ';
    if (const auto* t = std::get_if<Span::Timed>(&o.span.value)) {
      out += cal_text(t->start.wall).substr(4, 9);  // MMDDTHHMM
    } else {
      out += cal_text(WallTime{std::get<Span::AllDay>(o.span.value).start}).substr(0, 8);
    }
    if (o.event) out += "@" + std::to_string(*o.event);
  }
  return out;
}

const Window kRecurMay{cal_utc("20240501"), cal_utc("20240601")};

TEST(RecurExpand, WindowEdgesDecideForSingleEvents) {
  const Zone utc = cal_zone("UTC");
  struct Case {
    const char* start;
    const char* end;
    bool in;
  } cases[] = {
      {"20240430T230000", "20240501T000000", false},  // ends as the window starts
      {"20240501T000000", "20240501T000000", true},   // zero length at its start
      {"20240430T230000", "20240501T000100", true},
      {"20240601T000000", "20240601T010000", false},  // starts as it ends
      {"20240420T090000", "20240420T100000", false},
  };
  for (const auto& c : cases) {
    EventData single;
    single.span = cal_timed(c.start, c.end, utc);
    const auto found = expand(single, {}, kRecurMay, utc);
    EXPECT_EQ(found.size(), c.in ? 1u : 0u) << c.start;
    if (!found.empty()) {
      EXPECT_EQ(found[0], (Occurrence{std::nullopt, single.span}));
    }
  }
}

TEST(RecurExpand, OldWeeklySeriesReachTheWindowUnlessTheirCountEndsBefore) {
  const Zone amsterdam = cal_zone("Europe/Amsterdam");
  const Window window{cal_utc("20240101"), cal_utc("20240301")};
  const Span monday = cal_timed("20140106T090000", "20140106T100000", amsterdam);
  const std::string mondays =
      "0101T0900 0108T0900 0115T0900 0122T0900 0129T0900 0205T0900 0212T0900 0219T0900 0226T0900";
  EXPECT_EQ(ex_starts(expand(ex_series(monday, {"FREQ=WEEKLY"}), {}, window, amsterdam)), mondays);
  EXPECT_EQ(ex_starts(expand(ex_series(monday, {"FREQ=WEEKLY;COUNT=600"}), {}, window, amsterdam)),
            mondays);
  EXPECT_EQ(ex_starts(expand(ex_series(monday, {"FREQ=WEEKLY;COUNT=100"}), {}, window, amsterdam)),
            "");
}

// An RDATE given as a period takes its own length; a plain one the series' length.
TEST(RecurExpand, RdatePeriodsKeepTheirOwnEnds) {
  const Zone ny = cal_zone("America/New_York");
  const Zone utc = cal_zone("UTC");
  EventData series = ex_series(cal_timed("20240501T090000", "20240501T100000", ny), {});
  const Local later{cal_wall("20240515T120000"), utc};
  series.recurrence->rdates = {cal_at("20240510T140000", ny), Moment{later},
                               cal_at("20240520T090000", ny)};
  series.recurrence->periods = {
      {Local{cal_wall("20240510T140000"), ny}, Local{cal_wall("20240510T170000"), ny}},
      {later, Local{cal_wall("20240515T130000"), utc}}};
  std::vector<std::string> spans;
  for (const auto& o : expand(series, {}, kRecurMay, ny)) {
    const auto& t = std::get<Span::Timed>(o.span.value);
    spans.push_back(cal_text(t.start.wall) + "-" + cal_text(t.end.wall) + " " +
                    std::string(t.end.zone.name()));
  }
  EXPECT_EQ(spans, (std::vector<std::string>{
                       "20240501T090000-20240501T100000 America/New_York",
                       "20240510T140000-20240510T170000 America/New_York",
                       "20240515T080000-20240515T130000 UTC",
                       "20240520T090000-20240520T100000 America/New_York",
                   }));
}

// Steps of centuries: the fast-forward to the window must not wrap around 64 bits.
TEST(RecurExpand, HugeWeeklyIntervalsLandOnTheirOwnWeeks) {
  const Zone utc = cal_zone("UTC");
  struct Case {
    const char* rule;
    const char* start;
    const char* window;  // a month from this day
    const char* starts;
  } cases[] = {
      {"FREQ=WEEKLY;INTERVAL=20000", "10010101T090000", "17670801", "0813T0900"},
      {"FREQ=WEEKLY;INTERVAL=65535", "05070103T090000", "17630101", "0103T0900"},
  };
  for (const auto& c : cases) {
    const Instant from = cal_utc(c.window);
    const Window month{from, Instant{from.seconds + 31 * 86400, 0}};
    const auto series = ex_series(cal_timed(c.start, c.start, utc), {c.rule});
    EXPECT_EQ(ex_starts(expand(series, {}, month, utc)), c.starts) << c.rule;
  }
}

// A series keeps its real length across daylight-saving changes: each start keeps its wall time,
// and the end is the instant that length after it, shown on the clock there. An end in the hour
// that a change repeats is given in UTC, since the zone's wall time would read as its first pass.
TEST(RecurExpand, SeriesKeepTheirRealLengthAcrossDaylightSavingChanges) {
  struct Case {
    const char* zone;
    const char* start;
    const char* end;
    const char* rule;
    const char* day;        // the occurrence looked at
    const char* start_utc;  // its start instant
    const char* end_utc;    // its end instant
    const char* end_local;  // its end's wall time and zone
  } cases[] = {
      // 02:30 does not exist that day: it starts at 03:30 on the clock and lasts an hour.
      {"America/New_York", "20240308T023000", "20240308T033000", "FREQ=DAILY", "20240310",
       "20240310T073000", "20240310T083000", "20240310T043000 America/New_York"},
      {"Europe/Amsterdam", "20240329T090000", "20240329T100000", "FREQ=DAILY", "20240331",
       "20240331T070000", "20240331T080000", "20240331T100000 Europe/Amsterdam"},
      {"Europe/Amsterdam", "20241025T090000", "20241025T100000", "FREQ=DAILY", "20241027",
       "20241027T080000", "20241027T090000", "20241027T100000 Europe/Amsterdam"},
      // Overnight across the change: eight hours of real time, as the first one lasted.
      {"Europe/Amsterdam", "20240323T220000", "20240324T060000", "FREQ=WEEKLY", "20240330",
       "20240330T210000", "20240331T050000", "20240331T070000 Europe/Amsterdam"},
      {"Europe/Amsterdam", "20241019T220000", "20241020T060000", "FREQ=WEEKLY", "20241026",
       "20241026T200000", "20241027T040000", "20241027T050000 Europe/Amsterdam"},
      // Three hours, not the four the clock shows when it goes back at 02:00.
      {"America/New_York", "20251026T013000", "20251026T043000", "FREQ=WEEKLY", "20251102",
       "20251102T053000", "20251102T083000", "20251102T033000 America/New_York"},
      // One hour on both days the clocks change; in autumn it ends in the repeated hour.
      {"Europe/Amsterdam", "20250301T013000", "20250301T023000", "FREQ=DAILY", "20250330",
       "20250330T003000", "20250330T013000", "20250330T033000 Europe/Amsterdam"},
      {"Europe/Amsterdam", "20251001T023000", "20251001T033000", "FREQ=DAILY", "20251026",
       "20251026T003000", "20251026T013000", "20251026T013000 UTC"},
      {"Europe/Amsterdam", "20251001T020000", "20251001T030000", "FREQ=DAILY", "20251026",
       "20251026T000000", "20251026T010000", "20251026T010000 UTC"},
  };
  for (const auto& c : cases) {
    const Zone zone = cal_zone(c.zone);
    const EventData series = ex_series(cal_timed(c.start, c.end, zone), {c.rule});
    const int64_t from = cal_utc(c.start).seconds - 86400;
    const auto found =
        expand(series, {}, Window{Instant{from, 0}, Instant{from + 400 * 86400, 0}}, zone);
    const auto it = std::find_if(found.begin(), found.end(), [&](const Occurrence& o) {
      return std::get<Span::Timed>(o.span.value).start.wall.date == cal_wall(c.day).date;
    });
    ASSERT_NE(it, found.end()) << c.start;
    const auto& t = std::get<Span::Timed>(it->span.value);
    EXPECT_EQ(t.start.wall.hour, cal_wall(c.start).hour) << c.start;
    EXPECT_EQ(t.start.zone, zone) << c.start;
    EXPECT_EQ(placed(it->span, zone), std::pair(cal_utc(c.start_utc), cal_utc(c.end_utc)))
        << c.start << " " << c.day;
    EXPECT_EQ(cal_text(t.end.wall) + " " + std::string(t.end.zone.name()), c.end_local)
        << c.start << " " << c.day;
    // The single occurrence, as the detail, an answer or a copy builds it, is the same.
    const auto single = series::occurrence({series}, Moment{t.start}, zone);
    ASSERT_TRUE(single) << c.start << " " << c.day;
    EXPECT_EQ(single->span, it->span) << c.start << " " << c.day;
  }
}

// A series whose end is a DURATION lasts it from each occurrence's own start: its hours, minutes
// and seconds in real time, its days on the calendar, whatever the first start's clock showed. A
// series with a DTEND keeps the real length of its first occurrence. An end in the hour that a
// change repeats is the instant the length gives, never the first pass of its wall time; so is a
// single event's.
TEST(RecurExpand, DurationSeriesLastTheirDurationFromEachStart) {
  struct Case {
    const char* zone;
    const char* start;
    const char* end;  // "DURATION:…" or "DTEND…:…"
    const char* rule;
    const char* day;        // the occurrence looked at, by its start's date
    const char* start_utc;  // its start instant
    const char* end_utc;    // its end instant
  } cases[] = {
      // The first start falls in the spring gap; every later one still lasts an hour.
      {"America/New_York", "20250309T020000", "DURATION:PT60M", "FREQ=WEEKLY", "20250309",
       "20250309T070000", "20250309T080000"},
      {"America/New_York", "20250309T020000", "DURATION:PT60M", "FREQ=WEEKLY", "20250316",
       "20250316T060000", "20250316T070000"},
      // The first one spans the change; the next day's lasts 90 minutes.
      {"Europe/Berlin", "20240331T003000", "DURATION:PT90M", "FREQ=DAILY", "20240401",
       "20240331T223000", "20240401T000000"},
      // One that spans the change lasts four real hours.
      {"Europe/Berlin", "20250301T230000", "DURATION:PT4H", "FREQ=WEEKLY;BYDAY=SA", "20250329",
       "20250329T220000", "20250330T020000"},
      // A day is a calendar day: 23 real hours across the change.
      {"Europe/Berlin", "20250322T120000", "DURATION:P1D", "FREQ=WEEKLY", "20250329",
       "20250329T110000", "20250330T100000"},
      {"Europe/Berlin", "20250322T120000", "DURATION:P1DT1H", "FREQ=WEEKLY", "20250329",
       "20250329T110000", "20250330T110000"},
      // With a DTEND its real length stays: four hours, 23:00 to 04:00 on the clock.
      {"Europe/Berlin", "20250301T230000", "DTEND;TZID=Europe/Berlin:20250302T030000",
       "FREQ=WEEKLY;BYDAY=SA", "20250329", "20250329T220000", "20250330T020000"},
      // Ends in the first and in the second pass of the hour the clocks repeat.
      {"Europe/Berlin", "20251026T020000", "DURATION:PT30M", "FREQ=DAILY", "20251026",
       "20251026T000000", "20251026T003000"},
      {"Europe/Berlin", "20251026T023000", "DURATION:PT30M", "FREQ=DAILY", "20251026",
       "20251026T003000", "20251026T010000"},
      {"Europe/Berlin", "20251019T023000", "DURATION:PT45M", "FREQ=WEEKLY", "20251026",
       "20251026T003000", "20251026T011500"},
      {"Europe/Berlin", "20251019T023000", "DTEND;TZID=Europe/Berlin:20251019T030000",
       "FREQ=WEEKLY", "20251026", "20251026T003000", "20251026T010000"},
      // Lord Howe sets its clocks back half an hour, from 02:00 to 01:30.
      {"Australia/Lord_Howe", "20250406T014500", "DURATION:PT15M", "FREQ=DAILY", "20250406",
       "20250405T144500", "20250405T150000"},
      {"Australia/Lord_Howe", "20250406T014500", "DURATION:PT30M", "FREQ=DAILY", "20250406",
       "20250405T144500", "20250405T151500"},
      // A single event.
      {"Europe/Berlin", "20251026T023000", "DURATION:PT30M", "", "20251026", "20251026T003000",
       "20251026T010000"},
      {"Australia/Lord_Howe", "20250406T014500", "DURATION:PT15M", "", "20250406",
       "20250405T144500", "20250405T150000"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:d@x\r\n") +
                             "DTSTART;TZID=" + c.zone + ":" + c.start + "\r\n" + c.end + "\r\n" +
                             (*c.rule ? std::string("RRULE:") + c.rule + "\r\n" : "") +
                             "END:VEVENT\r\nEND:VCALENDAR\r\n";
    const auto read = ical::read(text, {});
    ASSERT_TRUE(read && read->size() == 1) << c.start << " " << c.end;
    // As the store keeps it.
    const auto events = model::events_from_json(model::to_json(std::span(*read)));
    ASSERT_TRUE(events && *events == *read) << c.start << " " << c.end;
    const Zone zone = cal_zone(c.zone);
    const auto found =
        expand(events->front(), {}, Window{cal_utc("20250101"), cal_utc("20260101")}, zone);
    const auto found_2024 =
        expand(events->front(), {}, Window{cal_utc("20240101"), cal_utc("20250101")}, zone);
    std::vector<Occurrence> all = found_2024;
    all.insert(all.end(), found.begin(), found.end());
    const auto it = std::find_if(all.begin(), all.end(), [&](const Occurrence& o) {
      return std::get<Span::Timed>(o.span.value).start.wall.date == cal_wall(c.day).date;
    });
    ASSERT_NE(it, all.end()) << c.start << " " << c.end;
    const auto [start, end] = placed(it->span, zone);
    EXPECT_EQ(start, cal_utc(c.start_utc)) << c.start << " " << c.end << " " << c.day;
    EXPECT_EQ(end, cal_utc(c.end_utc)) << c.start << " " << c.end << " " << c.day;
    if (!*c.rule) continue;
    // The single occurrence, as answering or the detail builds it, agrees.
    const Moment at{Local{std::get<Span::Timed>(it->span.value).start.wall, zone}};
    const auto single = series::occurrence(*events, at, zone);
    ASSERT_TRUE(single) << c.start;
    EXPECT_EQ(placed(single->span, zone), std::pair(start, end)) << c.start << " " << c.end;
  }
}

TEST(RecurExpand, StartsComeFromDtstartRdatesAndRulesLessExdates) {
  const Zone new_york = cal_zone("America/New_York");
  const Zone amsterdam = cal_zone("Europe/Amsterdam");
  const Span nine = cal_timed("20240501T090000", "20240501T100000", new_york);
  struct Case {
    const char* what;
    EventData series;
    const char* starts;
  };
  EventData with_dates = ex_series(nine, {"FREQ=DAILY;COUNT=5"});
  with_dates.recurrence->exdates = {cal_day("20240502"), cal_at("20240503T150000", amsterdam)};
  with_dates.recurrence->rdates = {cal_at("20240504T090000", new_york),
                                   cal_at("20240510T090000", new_york)};
  EventData dtstart_excluded = ex_series(nine, {"FREQ=DAILY;COUNT=3"});
  dtstart_excluded.recurrence->exdates = {cal_at("20240501T130000", cal_zone("UTC"))};
  // The rule gives only Tuesdays and counts only them; the Monday start is one more start.
  const Span monday = cal_timed("20240506T090000", "20240506T100000", new_york);
  // A numbered and a plain weekday each add days (dateutil keeps only days that are both).
  const Span first = cal_timed("20240501T090000", "20240501T100000", new_york);
  Case cases[] = {
      {"exdates and rdates", with_dates, "0501T0900 0504T0900 0505T0900 0510T0900"},
      {"dtstart excluded", dtstart_excluded, "0502T0900 0503T0900"},
      {"start off the rule", ex_series(monday, {"FREQ=WEEKLY;BYDAY=TU;COUNT=3"}),
       "0506T0900 0507T0900 0514T0900 0521T0900"},
      {"numbered and plain days", ex_series(first, {"FREQ=MONTHLY;BYDAY=1TU,FR;COUNT=6"}),
       "0501T0900 0503T0900 0507T0900 0510T0900 0517T0900 0524T0900 0531T0900"},
      {"an unreadable rule beside a good one",
       ex_series(first, {"FREQ=SOMETIMES", "FREQ=MONTHLY;BYWEEKNO=3", "FREQ=DAILY;COUNT=2"}),
       "0501T0900 0502T0900"},
  };
  testing::LogCapture log;
  for (auto& c : cases) {
    EXPECT_EQ(ex_starts(expand(c.series, {}, kRecurMay, new_york)), c.starts) << c.what;
  }
  EXPECT_NE(log.text().find("unreadable repeat rule rule=\"FREQ=SOMETIMES\""), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("invalid repeat rule rule=\"FREQ=MONTHLY;BYWEEKNO=3\""),
            std::string::npos)
      << log.text();
}

TEST(RecurExpand, OverridesReplaceTheirOccurrenceByKeyAndSequence) {
  const Zone utc = cal_zone("UTC");
  EventData master =
      ex_series(cal_timed("20240501T090000", "20240501T100000", utc), {"FREQ=DAILY;COUNT=4"});
  master.recurrence->exdates = {cal_day("20240504")};
  EventData cancelled = ex_override(cal_at("20240503T090000", utc),
                                    cal_timed("20240503T090000", "20240503T100000", utc));
  cancelled.status = EventStatus::Cancelled;
  const std::vector<EventData> overrides = {
      ex_override(cal_at("20240502T090000", utc),
                  cal_timed("20240502T110000", "20240502T120000", utc), 2),
      ex_override(cal_day("20240502"), cal_timed("20240502T120000", "20240502T130000", utc), 3),
      cancelled,
      // Its own occurrence though the EXDATE removes the day.
      ex_override(cal_at("20240504T090000", utc),
                  cal_timed("20240504T070000", "20240504T080000", utc)),
      // Matches no instance.
      ex_override(cal_at("20240520T100000", utc),
                  cal_timed("20240520T100000", "20240520T110000", utc)),
      // Equal sequences: the later one wins.
      ex_override(cal_at("20240501T090000", utc),
                  cal_timed("20240501T080000", "20240501T083000", utc)),
      ex_override(cal_at("20240501T090000", utc),
                  cal_timed("20240501T081500", "20240501T083000", utc)),
  };
  EXPECT_EQ(ex_starts(expand(master, overrides, kRecurMay, utc)),
            "0501T0815@6 0502T1200@1 0504T0700@3 0520T1000@4");
}

TEST(RecurExpand, ThisAndFutureOverridesGovernUntilTheNext) {
  const Zone utc = cal_zone("UTC");
  const EventData master =
      ex_series(cal_timed("20240501T090000", "20240501T100000", utc), {"FREQ=DAILY;COUNT=8"});
  EventData later = ex_override(cal_at("20240503T090000", utc),
                                cal_timed("20240503T100000", "20240503T103000", utc));
  later.this_and_future = true;
  EventData latest = ex_override(cal_at("20240506T090000", utc),
                                 cal_timed("20240506T080000", "20240506T090000", utc));
  latest.this_and_future = true;
  const auto found = expand(master, {latest, later}, kRecurMay, utc);
  EXPECT_EQ(ex_starts(found),
            "0501T0900 0502T0900 0503T1000@1 0504T1000@1 0505T1000@1 0506T0800@0 0507T0800@0 "
            "0508T0800@0");
  // The moved ones take the override's length.
  EXPECT_EQ(std::get<Span::Timed>(found[3].span.value).end.wall, cal_wall("20240504T103000"));

  latest.status = EventStatus::Cancelled;
  EXPECT_EQ(ex_starts(expand(master, {latest, later}, kRecurMay, utc)),
            "0501T0900 0502T0900 0503T1000@1 0504T1000@1 0505T1000@1");
}

TEST(RecurExpand, UntilIsReadInTheSeriesClock) {
  const Zone new_york = cal_zone("America/New_York");
  // A date UNTIL before the start leaves DTSTART alone.
  EXPECT_EQ(ex_starts(expand(ex_series(cal_timed("20240501T090000", "20240501T100000", new_york),
                                       {"FREQ=DAILY;UNTIL=20200101"}),
                             {}, kRecurMay, new_york)),
            "0501T0900");
  // 00:00 UTC on 10 March is 9 March in New York; the all-day series ends that day.
  EventData all_day;
  all_day.span = Span{Span::AllDay{cal_wall("20240305").date, cal_wall("20240306").date}};
  all_day.recurrence = model::Recurrence{{"FREQ=DAILY;UNTIL=20240310T000000Z"}, {}, {}};
  EXPECT_EQ(
      ex_starts(expand(all_day, {}, Window{cal_utc("20240301"), cal_utc("20240401")}, new_york)),
      "20240305 20240306 20240307 20240308 20240309");
  // A floating UNTIL is a wall time of the series' clock.
  EXPECT_EQ(ex_starts(expand(ex_series(cal_timed("20240501T090000", "20240501T100000", new_york),
                                       {"FREQ=DAILY;UNTIL=20240503T090000"}),
                             {}, kRecurMay, new_york)),
            "0501T0900 0502T0900 0503T0900");
}

// Whole weeks skipped from an old start would begin a partial week whose BYSETPOS picks another
// day; such rules run from their real start.
TEST(RecurExpand, WeeklyPositionsCountWholeWeeksFromAnOldStart) {
  const Zone utc = cal_zone("UTC");
  const EventData first_of_week = ex_series(cal_timed("20140101T090000", "20140101T100000", utc),
                                            {"FREQ=WEEKLY;BYDAY=MO,FR;BYSETPOS=1"});
  EXPECT_EQ(
      ex_starts(expand(first_of_week, {}, Window{cal_utc("20240105"), cal_utc("20240120")}, utc)),
      "0108T0900 0115T0900");
}

TEST(RecurExpand, WorkIsBoundedAndSaysSoWhenItStops) {
  const Zone utc = cal_zone("UTC");
  const Window horizon{cal_utc("20240101"), cal_utc("20260101")};
  testing::LogCapture log;

  // Every minute for two years: the earliest 5000.
  const auto minutes =
      expand(ex_series(cal_timed("20240101T000000", "20240101T000100", utc), {"FREQ=MINUTELY"}), {},
             horizon, utc);
  ASSERT_EQ(minutes.size(), kMaxOccurrences);
  EXPECT_EQ(std::get<Span::Timed>(minutes.back().span.value).start.wall,
            cal_wall("20240104T111900"));
  EXPECT_NE(log.text().find("repeat rule stopped after 5000 occurrences"), std::string::npos);

  // Every second from before the window spends the steps in the margin before it.
  const auto seconds =
      expand(ex_series(cal_timed("20231231T000000", "20231231T000001", utc), {"FREQ=SECONDLY"}), {},
             horizon, utc);
  EXPECT_TRUE(seconds.empty());
  EXPECT_NE(log.text().find("repeat rule stopped after 50000 steps rule=\"FREQ=SECONDLY\""),
            std::string::npos)
      << log.text();

  // Rules that match rarely or never end within the window's reach.
  struct Case {
    const char* rule;
    std::size_t count;
  } cases[] = {
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", 1},
      {"FREQ=SECONDLY;BYHOUR=0;BYMINUTE=0;BYSECOND=0", 731},
      {"FREQ=MINUTELY;INTERVAL=7;BYHOUR=3;BYMINUTE=5", 105},  // with DTSTART
      {"FREQ=DAILY;BYMONTH=2;BYMONTHDAY=31", 1},
  };
  for (const auto& c : cases) {
    const auto found =
        expand(ex_series(cal_timed("20240101T000000", "20240101T000001", utc), {c.rule}), {},
               horizon, utc);
    EXPECT_EQ(found.size(), c.count) << c.rule;
  }
}

TEST(RecurExpand, LengthOverlapsAndMidnightPlaceAllDayAndFloatingInHere) {
  const Zone amsterdam = cal_zone("Europe/Amsterdam");
  const Span day{Span::AllDay{cal_wall("20240331").date, cal_wall("20240401").date}};
  EXPECT_EQ(placed(day, amsterdam),
            std::make_pair(cal_utc("20240330T230000"), cal_utc("20240331T220000")));
  EXPECT_EQ(length(day, amsterdam), 23LL * 3600 * 1'000'000'000);
  EXPECT_EQ(midnight(cal_wall("20240331").date, amsterdam), cal_utc("20240330T230000"));
  const Span backwards = cal_timed("20240501T100000", "20240501T090000", Zone::floating());
  EXPECT_EQ(length(backwards, amsterdam), 0);
  EXPECT_TRUE(overlaps(day, Window{cal_utc("20240331T210000"), cal_utc("20240402")}, amsterdam));
  EXPECT_FALSE(overlaps(day, Window{cal_utc("20240331T220000"), cal_utc("20240402")}, amsterdam));
}

// Generated series with EXDATEs (some written in other zones), RDATEs (some equal to rule
// instances) and moved occurrences give the occurrences python-recurring-ical-events gives them.
TEST(RecurExpand, GeneratedSeriesMatchRecurringIcalEvents) {
  const auto script = vorel::testing::source_root() / "tests/calendar/series_oracle.py";
  if (!std::filesystem::exists("/usr/bin/python3") ||
      command_output(
          "/usr/bin/python3 -c 'import recurring_ical_events, icalendar; print(1)' 2>&1") !=
          "1\n") {
    VOREL_PEER_MISSING("python3 with python3-recurring-ical-events, the series oracle, is missing");
  }
  const std::string out = command_output("/usr/bin/python3 '" + script.string() + "' 2>&1");
  const Window window{cal_utc("20240101"), cal_utc("20270101")};
  std::istringstream lines(out);
  std::string line;
  EventData master;
  std::vector<EventData> overrides;
  Zone zone;
  std::size_t cases = 0, mismatches = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "S") {
      std::string name, start, end, rule;
      ASSERT_TRUE(fields >> name >> start >> end >> rule) << line;
      zone = cal_zone(name);
      master = ex_series(cal_timed(start, end, zone), {rule});
      overrides.clear();
    } else if (tag == "X" || tag == "R") {
      auto& list = tag == "X" ? master.recurrence->exdates : master.recurrence->rdates;
      for (std::string m; fields >> m;) {
        if (m != "-") list.push_back(cal_moment(m));
      }
    } else if (tag == "O") {
      std::string id, start, end;
      ASSERT_TRUE(fields >> id >> start >> end) << line;
      overrides.push_back(ex_override(cal_at(id, zone), cal_timed(start, end, zone)));
    } else if (tag == "=") {
      std::vector<std::pair<int64_t, int64_t>> theirs, ours;
      for (std::string pair; fields >> pair;) {
        const auto comma = pair.find(',');
        theirs.emplace_back(std::stoll(pair.substr(0, comma)), std::stoll(pair.substr(comma + 1)));
      }
      for (const auto& o : expand(master, overrides, window, zone)) {
        const auto [s, e] = placed(o.span, zone);
        ours.emplace_back(s.seconds, e.seconds);
      }
      std::sort(ours.begin(), ours.end());
      ++cases;
      if (ours != theirs && ++mismatches <= 5) {
        ADD_FAILURE() << "case " << cases << ": " << ours.size() << " occurrences, oracle "
                      << theirs.size();
      }
    } else {
      FAIL() << out.substr(0, 2000);
    }
  }
  EXPECT_GE(cases, 100u) << out.substr(0, 2000);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace vorel::calendar::recur
