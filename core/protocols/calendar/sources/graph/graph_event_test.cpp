/*
 * Checks the reading and writing of Microsoft 365 events against fixed examples. Most tests walk a
 * table of cases and tag each with SCOPED_TRACE, so a failure names its case. The recurrence tests
 * take Graph JSON through read_recurrence and rrule to an RRULE, and through add::pattern back to
 * JSON; the round trip compares expanded spans rather than rule text. The UID and record tests go
 * through read_event and read_event_text and set accepted input beside refused input. The tests
 * share only the small builders at the top and keep no state between them.
 */
#include "core/protocols/calendar/sources/graph/graph_event.h"

#include <gtest/gtest.h>

#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::sources::graph {
namespace {

using model::Date;
using model::Local;
using model::Moment;
using model::Span;
using model::WallTime;
using model::Zone;

Zone named_zone(std::string_view name) { return tz::named(name).value(); }
Date day(int y, int m, int d) { return Date::from_ymd(y, m, d).value(); }
WallTime at(Date d, int h, int mi = 0) { return WallTime::from_fields(d, h, mi, 0).value(); }
// Puts both ends in the same zone, so a case never mixes zones within one span.
Span timed(Zone z, WallTime start, WallTime end) {
  return Span{Span::Timed{Local{start, z}, Local{end, z}}};
}
// A one-day span is given as its first day and the day after: 14 March 2026 becomes the pair 14
// and 15 March.
Span all_day(Date first) {
  return Span{Span::AllDay{first, Date::from_days(first.days() + 1).value()}};
}

// Wraps the rule in an otherwise empty event, so the spans returned depend only on the rule, the
// first span and the zone. The comparisons rely on the order recur::expand returns, since the
// vectors are compared element by element.
std::vector<Span> expand_rule(const std::string& rule, const Span& span, Zone here) {
  model::EventData e;
  e.span = span;
  e.recurrence = model::Recurrence{.rules = {rule}};
  const model::Instant from = tz::instant(at(day(2026, 1, 1), 0), here);
  // 2 * 366 days is 732, two more than 2026 and 2027 hold together, so the window runs from
  // midnight on 1 January 2026 into the first days of 2028. An end date such as 31 December 2027
  // therefore falls inside it, and a rule that ran past its end would show extra spans.
  recur::Window window{from, {from.seconds + 2 * 366 * 86400, 0}};
  std::vector<Span> out;
  for (const auto& o : recur::expand(e, {}, window, here)) out.push_back(o.span);
  return out;
}

// Each Graph pattern read into an RRULE, written back from that RRULE, and both expanded over
// two years: the same occurrences every way round.
TEST(GraphRecurrence, PatternsGoBothWaysWithTheSameOccurrences) {
  const Zone ams = named_zone("Europe/Amsterdam");
  struct Case {
    const char* name;
    json recurrence;
    Span span;
    const char* rule;
  };
  // The first spans must fit their patterns, because a start off the pattern would blur what the
  // expansion proves. 5 January 2026 is a Monday.
  const Span monday = timed(ams, at(day(2026, 1, 5), 9), at(day(2026, 1, 5), 10));
  // 30 January 2026 is the last Friday of its month, as the "last" index needs.
  const Span friday = timed(ams, at(day(2026, 1, 30), 16), at(day(2026, 1, 30), 17));
  // An interval of 1 is left out of the rule, and 3 is written. A timed series ends at 23:59:59
  // local time on its end date: 30 June 2027 in Amsterdam is in summer time, two hours ahead,
  // hence UNTIL=20270630T215959Z. An all-day series keeps the bare date, hence UNTIL=20271231.
  const Case cases[] = {
      {"daily",
       {{"pattern", {{"type", "daily"}, {"interval", 3}}},
        {"range", {{"type", "numbered"}, {"numberOfOccurrences", 40}}}},
       monday,
       "FREQ=DAILY;INTERVAL=3;COUNT=40"},
      {"weekly, several days",
       {{"pattern",
         {{"type", "weekly"},
          {"interval", 1},
          {"daysOfWeek", {"monday", "wednesday", "friday"}},
          {"firstDayOfWeek", "monday"}}},
        {"range",
         {{"type", "endDate"},
          {"endDate", "2027-06-30"},
          {"recurrenceTimeZone", "Europe/Amsterdam"}}}},
       monday,
       "FREQ=WEEKLY;BYDAY=MO,WE,FR;WKST=MO;UNTIL=20270630T215959Z"},
      {"absoluteMonthly",
       {{"pattern", {{"type", "absoluteMonthly"}, {"interval", 2}, {"dayOfMonth", 15}}},
        {"range", {{"type", "noEnd"}}}},
       timed(ams, at(day(2026, 1, 15), 8), at(day(2026, 1, 15), 9)),
       "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=15"},
      {"relativeMonthly, last",
       {{"pattern",
         {{"type", "relativeMonthly"},
          {"interval", 1},
          {"index", "last"},
          {"daysOfWeek", {"friday"}}}},
        {"range", {{"type", "numbered"}, {"numberOfOccurrences", 12}}}},
       friday,
       "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1;COUNT=12"},
      {"absoluteYearly",
       {{"pattern",
         {{"type", "absoluteYearly"}, {"interval", 1}, {"month", 3}, {"dayOfMonth", 14}}},
        {"range", {{"type", "noEnd"}}}},
       all_day(day(2026, 3, 14)),
       "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=14"},
      {"relativeYearly",
       {{"pattern",
         {{"type", "relativeYearly"},
          {"interval", 1},
          {"month", 11},
          {"index", "fourth"},
          {"daysOfWeek", {"thursday"}}}},
        {"range", {{"type", "endDate"}, {"endDate", "2027-12-31"}}}},
       all_day(day(2026, 11, 26)),
       "FREQ=YEARLY;BYMONTH=11;BYDAY=TH;BYSETPOS=4;UNTIL=20271231"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = read_recurrence(c.recurrence);
    ASSERT_TRUE(record) << record.error();
    const Zone zone = ams;
    auto rule = rrule(*record, c.span.is_all_day(), zone);
    ASSERT_TRUE(rule);
    EXPECT_EQ(*rule, c.rule);
    const std::vector<Span> from_graph = expand_rule(*rule, c.span, ams);
    // Without this check, two empty expansions would compare equal further down and the round trip
    // would pass without proving anything.
    ASSERT_FALSE(from_graph.empty());

    model::Recurrence recurrence{.rules = {*rule}};
    auto written = add::pattern(recurrence, c.span, ams);
    ASSERT_TRUE(written) << *rule;
    auto back = read_recurrence(*written);
    ASSERT_TRUE(back) << back.error();
    auto again = rrule(*back, c.span.is_all_day(), zone);
    ASSERT_TRUE(again);
    // Only the spans are compared here, not the text of the two rules, so a rule that comes back
    // spelled differently still passes if it repeats on the same times.
    EXPECT_EQ(expand_rule(*again, c.span, ams), from_graph) << *again;
  }
}

TEST(GraphRecurrence, ReadingFollowsTheTables) {
  const Zone utc = named_zone("UTC");
  // Etc zone names carry the opposite sign to the offset, so "GMT-2" is ahead. With it, the end of
  // 10 June 2015 becomes 21:59:59 UTC.
  const Zone plus2 = named_zone("Etc/GMT-2");  // two hours ahead of UTC
  struct Case {
    json recurrence;
    bool all_day;
    Zone zone;
    std::optional<std::string> rule;
  };
  // Day names match in any letter case and an unknown one is dropped, as is an unknown first day.
  // Pattern types and the index are case-sensitive: "Daily" gives no rule, and "First" falls to
  // -1, while an absent index counts as 1. Monthly day 31 becomes 31,-1 with BYSETPOS=1, which
  // picks the 31st or, in a 30-day month, the 30th; yearly 29 February gets no such fallback. An
  // absent interval, a null end date and a count of 0 add nothing to the rule.
  const Case cases[] = {
      {{{"pattern",
         {{"type", "weekly"},
          {"interval", 1},
          {"daysOfWeek", {"Monday", "wednesday", "FRIDAY", "someday"}},
          {"firstDayOfWeek", "sunday"}}},
        {"range", {{"type", "noEnd"}}}},
       false,
       utc,
       "FREQ=WEEKLY;BYDAY=MO,WE,FR;WKST=SU"},
      {{{"pattern", {{"type", "weekly"}, {"daysOfWeek", {"monday"}}, {"firstDayOfWeek", "x"}}}},
       false,
       utc,
       "FREQ=WEEKLY;BYDAY=MO"},
      {{{"pattern", {{"type", "absoluteMonthly"}, {"interval", 2}, {"dayOfMonth", 31}}}},
       false,
       utc,
       "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=31,-1;BYSETPOS=1"},
      {{{"pattern", {{"type", "absoluteYearly"}, {"month", 2}, {"dayOfMonth", 29}}}},
       false,
       utc,
       "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29"},
      {{{"pattern", {{"type", "relativeMonthly"}, {"daysOfWeek", {"friday"}}}}},
       false,
       utc,
       "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=1"},
      {{{"pattern", {{"type", "relativeMonthly"}, {"index", "First"}, {"daysOfWeek", {"friday"}}}}},
       false,
       utc,
       "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1"},
      {{{"pattern", {{"type", "daily"}, {"interval", 1}, {"daysOfWeek", {"monday"}}}}},
       false,
       utc,
       "FREQ=DAILY"},
      {{{"pattern", {{"type", "Daily"}}}}, false, utc, std::nullopt},
      {{{"pattern", {{"type", "hourly"}}}}, false, utc, std::nullopt},
      {json::object(), false, utc, std::nullopt},
      {{{"pattern", {{"type", "daily"}}},
        {"range", {{"type", "endDate"}, {"endDate", "2015-06-10"}, {"startDate", "2001-01-01"}}}},
       true,
       utc,
       "FREQ=DAILY;UNTIL=20150610"},
      {{{"pattern", {{"type", "daily"}}},
        {"range", {{"type", "endDate"}, {"endDate", "2015-06-10"}}}},
       false,
       plus2,
       "FREQ=DAILY;UNTIL=20150610T215959Z"},
      {{{"pattern", {{"type", "daily"}}}, {"range", {{"type", "endDate"}, {"endDate", nullptr}}}},
       false,
       utc,
       "FREQ=DAILY"},
      {{{"pattern", {{"type", "daily"}}},
        {"range", {{"type", "numbered"}, {"numberOfOccurrences", 0}}}},
       false,
       utc,
       "FREQ=DAILY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recurrence.dump());
    auto record = read_recurrence(c.recurrence);
    // Reading has to succeed even for an unknown pattern type or an empty object; it is rrule that
    // then answers with no rule.
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(rrule(*record, c.all_day, c.zone), c.rule);
  }
}

TEST(GraphRecurrence, RulesMicrosoftCannotStateAreRefused) {
  const Zone ams = named_zone("Europe/Amsterdam");
  const Span monday = timed(ams, at(day(2026, 1, 5), 9), at(day(2026, 1, 5), 10));
  struct Case {
    std::vector<std::string> rules;
    bool written;
  };
  // Lower-case rules and empty parts between semicolons are accepted. BYDAY=FR in a monthly rule
  // means every Friday, and 1MO,1TU means two days a month, while a single index picks one day.
  // The 31,-1 rule that rrule writes for monthly day 31 is refused too, so that pattern does not
  // go both ways. COUNT together with UNTIL, a part without a value, a rule without FREQ and a
  // second rule are refused as well.
  const Case cases[] = {
      {{"FREQ=WEEKLY;BYDAY=MO,WE"}, true},
      {{"freq=weekly;byday=mo"}, true},
      {{"FREQ=WEEKLY;;BYDAY=MO"}, true},
      {{"FREQ=MONTHLY;BYDAY=1MO"}, true},
      {{"FREQ=MONTHLY;BYDAY=FR"}, false},
      {{"FREQ=MONTHLY;BYDAY=5MO"}, false},
      {{"FREQ=MONTHLY;BYDAY=1MO,1TU"}, false},
      {{"FREQ=MONTHLY;BYMONTHDAY=31,-1;BYSETPOS=1"}, false},
      {{"FREQ=MONTHLY;BYMONTHDAY=-1"}, false},
      {{"FREQ=MONTHLY;BYMONTHDAY=32"}, false},
      {{"FREQ=YEARLY;BYMONTH=13"}, false},
      {{"FREQ=DAILY;BYDAY=MO"}, false},
      {{"FREQ=DAILY;COUNT=3;UNTIL=20260110"}, false},
      {{"FREQ=DAILY;BYHOUR=9"}, false},
      {{"FREQ=DAILY;INTERVAL"}, false},
      {{"INTERVAL=2"}, false},
      {{"FREQ=DAILY;UNTIL=2026-01-10"}, false},
      {{"FREQ=DAILY", "FREQ=WEEKLY"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules.front());
    model::Recurrence r{.rules = c.rules};
    EXPECT_EQ(add::pattern(r, monday, ams).has_value(), c.written);
  }
  // An added date has no place in a repeat pattern, so it refuses the whole series, whereas an
  // excluded date leaves the pattern itself writable.
  model::Recurrence with_rdate{.rules = {"FREQ=DAILY"}, .rdates = {Moment{day(2026, 2, 1)}}};
  EXPECT_FALSE(add::pattern(with_rdate, monday, ams));
  model::Recurrence with_exdate{.rules = {"FREQ=DAILY"}, .exdates = {Moment{day(2026, 2, 1)}}};
  EXPECT_TRUE(add::pattern(with_exdate, monday, ams));
}

TEST(GraphRecurrence, WritingNamesTheDaysZoneAndStart) {
  const Zone ams = named_zone("Europe/Amsterdam");
  const Span monday = timed(ams, at(day(2026, 1, 5), 9), at(day(2026, 1, 5), 10));
  auto weekly = add::pattern({.rules = {"FREQ=WEEKLY;BYDAY=MO,WE"}}, monday, ams);
  ASSERT_TRUE(weekly);
  // The rule names no WKST, so the week starts on Monday, the iCalendar default. The start date
  // and the zone come from the span.
  EXPECT_EQ(*weekly, json::parse(R"({"pattern":{"type":"weekly","interval":1,
    "daysOfWeek":["monday","wednesday"],"firstDayOfWeek":"monday"},
    "range":{"type":"noEnd","startDate":"2026-01-05","recurrenceTimeZone":"Europe/Amsterdam"}})"));
  auto plain = add::pattern({.rules = {"FREQ=WEEKLY"}}, monday, ams);
  ASSERT_TRUE(plain);
  // Without BYDAY the day is taken from the start, and 5 January 2026 is a Monday.
  EXPECT_EQ((*plain)["pattern"]["daysOfWeek"], json::array({"monday"}));
  auto last_friday =
      add::pattern({.rules = {"FREQ=MONTHLY;BYDAY=-1FR"}},
                   timed(ams, at(day(2026, 1, 30), 9), at(day(2026, 1, 30), 10)), ams);
  ASSERT_TRUE(last_friday);
  EXPECT_EQ((*last_friday)["pattern"]["index"], "last");
  const Zone tokyo = named_zone("Asia/Tokyo");
  // Zone{} makes the times floating, so the range has to name the fallback zone, here Tokyo.
  auto floating = add::pattern({.rules = {"FREQ=DAILY;COUNT=5"}},
                               Span{Span::Timed{Local{at(day(2026, 1, 5), 9), Zone{}},
                                                Local{at(day(2026, 1, 5), 10), Zone{}}}},
                               tokyo);
  ASSERT_TRUE(floating);
  EXPECT_EQ((*floating)["range"]["recurrenceTimeZone"], "Asia/Tokyo");
  EXPECT_EQ((*floating)["range"]["numberOfOccurrences"], 5);
}

TEST(GraphRecurrence, UntilValuesBecomeTheLastDay) {
  const Zone plus1 = named_zone("Africa/Lagos");  // UTC+1, no daylight saving
  struct Case {
    const char* value;
    std::optional<Date> last;
  };
  // A UTC value is moved into the zone before its date is taken: 23:00Z on 10 March is midnight on
  // 11 March at UTC+1. Without the "Z" the time is already local and the 10th stands.
  const Case cases[] = {
      {"20260310", day(2026, 3, 10)},
      {"20260310T230000Z", day(2026, 3, 11)},
      {"20260310T230000", day(2026, 3, 10)},
      {"2026-03-10", std::nullopt},
      {"2026031", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(add::until_date(c.value, plus1), c.last);
  }
}

// Global Object IDs as Outlook writes them: a UID that Outlook made itself is the whole id in
// hexadecimal; one from another iCalendar producer is wrapped after "vCal-Uid".
TEST(GraphUid, WrappedUidsAreUnpackedAndOthersKept) {
  struct Case {
    std::string ical_uid;
    std::optional<std::string> unpacked;
  };
  const Case cases[] = {
      {wrap_uid("abc"), "abc"},
      {wrap_uid("7f0c4b1e-2d3a-4c5b-9e8f-0a1b2c3d4e5f@example.com"),
       "7f0c4b1e-2d3a-4c5b-9e8f-0a1b2c3d4e5f@example.com"},
      {wrap_uid("occurrence@example.com", day(2026, 3, 9)), "occurrence@example.com"},
      // An id Outlook made itself: class id, no instance date, creation time, its own bytes.
      {"040000008200E00074C5B7101A82E00800000000B0E2D9C5F1A4DA010000000000000000100000009B3C4F"
       "1D2E6A8B4C9D0E1F2A3B4C5D6E",
       std::nullopt},
      {"not hex at all", std::nullopt},
      {"ABC", std::nullopt},
      {"", std::nullopt},
      // The marker in the last 8 bytes with nothing after it.
      {"7643616C2D556964", std::nullopt},
      // Marker and the four bytes, then a zero byte at once: an empty UID.
      {"7643616C2D5569640100000000", std::nullopt},
      // The UID bytes are not UTF-8.
      {"7643616C2D55696401000000FF00", std::nullopt},
      {"7643616C2D5569640100000061626300", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ical_uid);
    EXPECT_EQ(unpack_uid(c.ical_uid), c.unpacked);
    auto record = read_event(json{{"iCalUId", c.ical_uid}});
    ASSERT_TRUE(record);
    // When nothing can be unpacked the record keeps the text it was sent, so even a wrapper around
    // an empty UID leaves the event with its hexadecimal id, not an empty one.
    EXPECT_EQ(record->ical_uid, c.unpacked.value_or(c.ical_uid));
  }
  // A wrapped id as Outlook lays it out: class id, date, creation time, reserved, size, data.
  const std::string wrapped = wrap_uid("abc", day(2026, 3, 9));
  // Offsets count hexadecimal digits, two to a byte, so these 32 digits are the 16 bytes of the
  // class id.
  EXPECT_EQ(wrapped.substr(0, 32), "040000008200E00074C5B7101A82E008");
  // The year is written high byte first: 07EA is 2026, then month 03 and day 09.
  EXPECT_EQ(wrapped.substr(32, 8), "07EA0309");
  // The size is written low byte first. It counts 8 bytes of "vCal-Uid", 4 marker bytes, 3 for
  // "abc" and the closing zero, 16 in all.
  EXPECT_EQ(wrapped.substr(72, 8), "10000000");  // 16 bytes of data
  EXPECT_EQ(wrapped.substr(80), "7643616C2D5569640100000061626300");
}

TEST(GraphEventRecord, ReadingIsLenientAboutMissingAndStrictAboutWrong) {
  struct Case {
    const char* item;
    bool reads;
  };
  // Null is accepted only where the field is optional; for a plain string, flag or list it fails
  // the record. Minutes must be a whole number that fits int64_t, so 15.0 is refused, and so is
  // 9223372036854775808, one above the largest value. A negative interval fails because the field
  // is unsigned. An array reads as a record, a bare number does not.
  const Case cases[] = {
      {R"({})", true},
      {R"({"subject":null,"body":null})", true},
      {R"({"id":null})", false},
      {R"({"isAllDay":null})", false},
      {R"({"attendees":null})", false},
      {R"({"reminderMinutesBeforeStart":15})", true},
      {R"({"reminderMinutesBeforeStart":-5})", true},
      {R"({"reminderMinutesBeforeStart":15.0})", false},
      {R"({"reminderMinutesBeforeStart":9223372036854775808})", false},
      {R"({"iCalUId":5})", false},
      {R"({"onlineMeeting":{"joinUrl":null}})", true},
      {R"({"onlineMeeting":{"phones":null}})", false},
      {R"({"originalStart":"2026-03-09T09:00:00+02:00"})", true},
      {R"({"originalStart":"yesterday"})", false},
      {R"({"unknown":[1,{"x":null}],"id":"a"})", true},
      {R"(["id-1","ck"])", true},
      {R"(5)", false},
      {R"({"recurrence":{"pattern":{"interval":-1}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(read_event(json::parse(c.item)).has_value(), c.reads);
  }
  const GraphEvent all = read_event(json::parse(R"({
    "id":"AAMk","changeKey":"ck1","type":"exception","seriesMasterId":"M","iCalUId":"u1",
    "responseStatus":{"response":"accepted","time":"2026-01-01T00:00:00Z"},
    "attendees":[{"type":"required"}],"reminderMinutesBeforeStart":-5,
    "originalStart":"2026-03-09T09:00:00.1234567+02:00","@removed":{}})"))
                             .value();
  EXPECT_EQ(all.id, "AAMk");
  EXPECT_EQ(all.response_status, Status{"accepted"});
  // An attendee without an address still reads and gets an empty one.
  EXPECT_EQ(all.attendees.front().email_address, Address{});
  EXPECT_EQ(all.reminder_minutes_before_start, -5);
  ASSERT_TRUE(all.original_start);
  EXPECT_EQ(all.original_start->offset, 7200);
  // 09:00 at two hours ahead of UTC is 07:00 UTC, and the seven-digit fraction .1234567 is kept as
  // 123456700 nanoseconds.
  EXPECT_EQ(all.original_start->instant().utc(),
            WallTime::from_fields(day(2026, 3, 9), 7, 0, 0, 123456700).value());
  EXPECT_TRUE(all.removed);
  // A null "@removed" counts as absent, so it does not mark a removal.
  EXPECT_FALSE(read_event(json::parse(R"({"@removed":null})"))->removed);
  // An empty object must equal a default-made record, which pins down the default of every field.
  EXPECT_EQ(read_event(json::object()).value(), GraphEvent{});
}

TEST(GraphEventRecord, StoredTextReadsBackAndRefusesRepeatsAndTrailingValues) {
  // The keys are given out of order on purpose, at both levels, so that the compact text proves
  // they are sorted inside nested objects too.
  const json item = json::parse(R"({"subject":"S","id":"a","start":{"timeZone":"UTC",
    "dateTime":"2026-01-05T09:00:00.0000000"}})");
  const std::string raw = compact(item);
  EXPECT_EQ(
      raw,
      R"({"id":"a","start":{"dateTime":"2026-01-05T09:00:00.0000000","timeZone":"UTC"},"subject":"S"})");
  EXPECT_EQ(read_event_text(raw + " \r\n\t").value(), read_event(item).value());
  // Only the text reader can notice a repeat: json::parse keeps one value per key, so the second
  // "id" has already replaced the first before read_event runs.
  EXPECT_EQ(read_event_text(R"({"id":"a","id":"b"})").error(), "duplicate field `id`");
  EXPECT_TRUE(read_event_text(R"({"x":1,"x":2})"));
  // Inside a sub-record as at the top; a key the record does not know may come twice.
  EXPECT_EQ(
      read_event_text(R"({"start":{"dateTime":"2026-01-05T09:00:00","dateTime":"x"}})").error(),
      "duplicate field `dateTime`");
  EXPECT_EQ(read_event_text(R"({"recurrence":{"pattern":{"type":"daily","interval":1,)"
                            R"("interval":2}}})")
                .error(),
            "duplicate field `interval`");
  EXPECT_EQ(read_event_text(R"({"attendees":[{"type":"required","type":"optional"}]})").error(),
            "duplicate field `type`");
  EXPECT_TRUE(read_event_text(R"({"start":{"x":1,"x":2,"dateTime":"2026-01-05T09:00:00",)"
                              R"("timeZone":"UTC"}})"));
  EXPECT_FALSE(read_event_text(R"({"id":"a"} {})"));
  EXPECT_FALSE(read_event_text(R"({"id":)"));
  // From a parsed value a repeated key counts once, with its last value.
  EXPECT_EQ(read_event(json::parse(R"({"id":"a","id":"b"})"))->id, "b");
}

}  // namespace
}  // namespace vorel::calendar::sources::graph
