// Tests of the iCalendar reader: how each field is read from a VEVENT, the zones guessed for
// VTIMEZONE blocks, bounded and badly nested input, and the instants against python-icalendar.
#include "core/content/calendar/ical/ical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/heap_growth.h"
#include "tests/support/peers.h"

namespace vorel::calendar::ical {
namespace {

using model::EventData;

// One VCALENDAR around `body` (VTIMEZONEs and VEVENTs), optionally with a METHOD.
// A megabyte of `unit` written again and again.
[[maybe_unused]] std::string megabyte_of(std::string_view unit) {
  std::string out;
  while (out.size() < (1u << 20)) out += unit;
  return out;
}

std::string ics_calendar(std::string_view body, std::string_view method = "") {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n";
  if (!method.empty()) out += "METHOD:" + std::string(method) + "\r\n";
  out += body;
  out += "END:VCALENDAR\r\n";
  return out;
}

// One VEVENT with UID "e" holding the given lines.
std::string ics_event(std::string_view lines) {
  return ics_calendar("BEGIN:VEVENT\r\nUID:e\r\n" + std::string(lines) + "END:VEVENT\r\n");
}

Sent ics_only(const std::string& text, const std::vector<std::string>& me = {}) {
  auto read = read_all(text, me);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text());
  if (!read || read->size() != 1) {
    ADD_FAILURE() << "expected one event in\n" << text;
    return {};
  }
  return read->front();
}

model::Zone ics_zone(std::string_view name) { return *tz::named(name); }

model::Local ics_local(int y, int mo, int d, int h, int mi, std::string_view zone = "") {
  return {*model::WallTime::from_fields(*model::Date::from_ymd(y, mo, d), h, mi, 0),
          zone.empty() ? model::Zone::floating() : ics_zone(zone)};
}

model::Span ics_days(int y, int mo, int d, int y2, int mo2, int d2) {
  return {
      model::Span::AllDay{*model::Date::from_ymd(y, mo, d), *model::Date::from_ymd(y2, mo2, d2)}};
}

TEST(IcalReader, SpansFromStartEndAndDuration) {
  const struct {
    const char* lines;
    model::Span span;
  } cases[] = {
      {"DTSTART;VALUE=DATE:20240501\r\n", ics_days(2024, 5, 1, 2024, 5, 2)},
      {"DTSTART;VALUE=DATE:20240501\r\nDURATION:PT1H\r\n", ics_days(2024, 5, 1, 2024, 5, 2)},
      {"DTSTART;VALUE=DATE:20240501\r\nDURATION:P2D\r\n", ics_days(2024, 5, 1, 2024, 5, 3)},
      {"DTSTART;VALUE=DATE:20240501\r\nDTEND;VALUE=DATE:20240501\r\n",
       ics_days(2024, 5, 1, 2024, 5, 2)},
      {"DTSTART;VALUE=DATE:20240501\r\nDTEND:20240503T100000\r\n",
       ics_days(2024, 5, 1, 2024, 5, 3)},
      // An end before the start in the same zone becomes the start; another zone's is kept.
      {"DTSTART;TZID=Europe/Paris:20240501T100000\r\nDTEND;TZID=Europe/Paris:20240501T090000\r\n",
       {model::Span::Timed{ics_local(2024, 5, 1, 10, 0, "Europe/Paris"),
                           ics_local(2024, 5, 1, 10, 0, "Europe/Paris")}}},
      {"DTSTART;TZID=Europe/Paris:20240501T100000\r\nDTEND;TZID=Europe/London:20240501T090000\r\n",
       {model::Span::Timed{ics_local(2024, 5, 1, 10, 0, "Europe/Paris"),
                           ics_local(2024, 5, 1, 9, 0, "Europe/London")}}},
      {"DTSTART;TZID=Europe/Paris:20240501T100000\r\nDTEND;VALUE=DATE:20240503\r\n",
       {model::Span::Timed{ics_local(2024, 5, 1, 10, 0, "Europe/Paris"),
                           ics_local(2024, 5, 3, 0, 0, "Europe/Paris")}}},
      // Days of a duration count on the calendar, hours and minutes in real time: across the
      // change to summer time a day is 23 hours, and 25 hours end at 14:00 on the clock.
      {"DTSTART;TZID=Europe/Paris:20240330T120000\r\nDURATION:P1DT30M\r\n",
       {model::Span::Timed{ics_local(2024, 3, 30, 12, 0, "Europe/Paris"),
                           ics_local(2024, 3, 31, 12, 30, "Europe/Paris")}}},
      {"DTSTART;TZID=Europe/Paris:20240330T120000\r\nDURATION:PT25H\r\n",
       {model::Span::Timed{ics_local(2024, 3, 30, 12, 0, "Europe/Paris"),
                           ics_local(2024, 3, 31, 14, 0, "Europe/Paris")}}},
      {"DTSTART:20240330T120000\r\nDURATION:PT25H\r\n",
       {model::Span::Timed{ics_local(2024, 3, 30, 12, 0), ics_local(2024, 3, 31, 13, 0)}}},
      {"DTSTART:20240501T100000\r\nDURATION:-PT1H\r\n",
       {model::Span::Timed{ics_local(2024, 5, 1, 10, 0), ics_local(2024, 5, 1, 10, 0)}}},
      {"DTSTART:20240501T100000Z\r\n",
       {model::Span::Timed{ics_local(2024, 5, 1, 10, 0, "UTC"),
                           ics_local(2024, 5, 1, 10, 0, "UTC")}}},
      // A duration past the last representable day is held there, never wrapped.
      {"DTSTART:20240501T100000\r\nDURATION:P99999999999999999999W\r\n",
       {model::Span::Timed{ics_local(2024, 5, 1, 10, 0),
                           {model::kLatestInstant.utc(), model::Zone::floating()}}}},
      {"DTSTART;VALUE=DATE:20240501\r\nDURATION:P999999999999W\r\n",
       ics_days(2024, 5, 1, model::kLastYear, 12, 31)},
  };
  for (const auto& c : cases) {
    const Sent s = ics_only(ics_event(c.lines));
    EXPECT_TRUE(s.has_start) << c.lines;
    EXPECT_EQ(s.event.span, c.span) << c.lines;
  }
}

// An RDATE period keeps its end, written or as a duration; a plain RDATE has none.
TEST(IcalReader, RdatePeriodsKeepTheirEnds) {
  const Sent s =
      ics_only(ics_event("DTSTART;TZID=America/New_York:20240501T090000\r\n"
                         "DTEND;TZID=America/New_York:20240501T100000\r\n"
                         "RDATE;VALUE=PERIOD;TZID=America/New_York:20240510T140000/20240510T170000,"
                         "20240512T080000/PT30M\r\n"
                         "RDATE;VALUE=PERIOD:20240515T120000Z/20240515T130000Z\r\n"
                         "RDATE;TZID=America/New_York:20240520T090000\r\n"));
  ASSERT_TRUE(s.event.recurrence);
  const auto ny = [](int d, int h, int mi) {
    return ics_local(2024, 5, d, h, mi, "America/New_York");
  };
  const auto utc = [](int d, int h) { return ics_local(2024, 5, d, h, 0, "UTC"); };
  EXPECT_EQ(
      s.event.recurrence->rdates,
      (std::vector<model::Moment>{{ny(10, 14, 0)}, {ny(12, 8, 0)}, {utc(15, 12)}, {ny(20, 9, 0)}}));
  EXPECT_EQ(s.event.recurrence->periods, (std::vector<model::Period>{{ny(10, 14, 0), ny(10, 17, 0)},
                                                                     {ny(12, 8, 0), ny(12, 8, 30)},
                                                                     {utc(15, 12), utc(15, 13)}}));
}

// A megabyte of dates in one RDATE, of an event or of a zone's observance, is read a date at a
// time: what it costs is the text read and the dates kept, about ten bytes a byte, not a parsed
// value of a few hundred bytes for each date (twenty-seven bytes a byte).
TEST(IcalReader, AMegabyteOfDatesHoldsAFewTimesItsSize) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "the heap is counted only where the address sanitizer's hooks exist";
#else
  std::string dates;
  while (dates.size() < (1u << 20)) dates += "20260103T100000,";
  dates += "20260104T100000";
  const std::string in_event =
      ics_event("DTSTAMP:20260101T000000Z\r\nDTSTART:20260102T100000Z\r\nRDATE:" + dates + "\r\n");
  const std::string in_zone = ics_calendar(
      "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRDATE:" +
      dates +
      "\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:e\r\n"
      "DTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Z:20260102T100000\r\nEND:VEVENT\r\n");
  for (const auto& [name, text] : {std::pair{"event", in_event}, std::pair{"zone", in_zone}}) {
    SCOPED_TRACE(name);
    int64_t peak = 0;
    size_t events = 0;
    {
      testing::HeapGrowth growth;
      auto read = read_all(text, {});
      ASSERT_TRUE(read) << read.error().text();
      events = read->size();
      peak = growth.peak();
    }
    EXPECT_EQ(events, 1u);
    EXPECT_LT(peak, static_cast<int64_t>(12 * text.size())) << peak;
  }
#endif
}

// Texts of a megabyte of short lines, read through the line editor's tree: a line holds the size
// of a line, not of a component, and the repair of badly nested text lets the first tree go
// before it reads the closed text.
TEST(IcalReader, AMegabyteOfShortLinesHoldsItsTreeOnce) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "the heap is counted only where the address sanitizer's hooks exist";
#else
  struct Case {
    const char* name;
    std::string text;
    int64_t bytes_a_byte;  // what the tree may hold per byte of text
  };
  const Case cases[] = {
      // Lines past the depth, kept unread in the innermost component.
      {"nested", ics_calendar(megabyte_of("BEGIN:X\r\n")), 40},
      // Each event ended by the next, then closed and read again.
      {"unclosed", ics_calendar(megabyte_of("BEGIN:VEVENT\r\n")), 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t once = 0, repaired = 0;
    {
      testing::HeapGrowth growth;
      EXPECT_FALSE(parse(c.text).complete);
      once = growth.peak();
    }
    {
      testing::HeapGrowth growth;
      auto read = read_all(c.text, {});
      ASSERT_TRUE(read) << read.error().text();
      repaired = growth.peak();
    }
    EXPECT_LT(repaired, once * 3 / 2) << once << " " << repaired;
    EXPECT_LT(repaired, c.bytes_a_byte * static_cast<int64_t>(c.text.size())) << repaired;
  }
#endif
}

// A megabyte of many small items read straight from the text: the events one at a time, so
// that what is held is the text, the events read and one event's lines, and a line past the
// editor's limits fails with the editor's own reason without its tree.
TEST(IcalReader, AMegabyteOfSmallItemsHoldsAFewTimesItsSize) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "the heap is counted only where the address sanitizer's hooks exist";
#else
  std::string events;
  size_t count = 0;
  for (; events.size() < (1u << 20); ++count)
    events += "BEGIN:VEVENT\r\nUID:u" + std::to_string(count) +
              "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260102T100000Z\r\n"
              "DTEND:20260102T110000Z\r\nSUMMARY:s\r\nEND:VEVENT\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> events;  // read, or none for a text past a limit
    int64_t bytes_a_byte;          // the most held per byte of text
  };
  const Case cases[] = {
      {"events", ics_calendar(events), count, 8},
      {"attendees", ics_event(megabyte_of("ATTENDEE;CN=A:mailto:a@b.c\r\n")), 1, 9},
      {"periods", ics_event("RDATE;VALUE=PERIOD:" + megabyte_of("20260103T100000Z/PT1H,") + "\r\n"),
       1, 6},
      {"observances",
       ics_calendar(
           "BEGIN:VTIMEZONE\r\nTZID:Z\r\n" +
           megabyte_of("BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\n"
                       "TZOFFSETTO:+0100\r\nEND:STANDARD\r\n") +
           "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:e\r\n"
           "DTSTART;TZID=Z:20260102T100000\r\nEND:VEVENT\r\n"),
       1, 8},
      {"parameters", ics_event("ATTENDEE" + megabyte_of(";X-A=b") + ":mailto:a@b.c\r\n"),
       std::nullopt, 1},
      // Badly nested: repaired as the editor repairs it, without its tree.
      {"nested components", ics_calendar(megabyte_of("BEGIN:X\r\n")), 0, 3},
      {"unclosed events", ics_calendar(megabyte_of("BEGIN:VEVENT\r\n")), 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t peak = 0;
    std::optional<Result<std::vector<Sent>>> read = read_all(c.text, {});
    read.reset();  // the zones' tables are loaded once, whatever the text
    {
      testing::HeapGrowth growth;
      read = read_all(c.text, {});
      peak = growth.peak();
    }
    if (!c.events) {
      ASSERT_FALSE(*read);
      const Parsed parsed = parse(c.text);
      ASSERT_TRUE(parsed.cut);
      EXPECT_EQ(read->error().text(), parsed.cut->text());
    } else {
      ASSERT_TRUE(*read) << read->error().text();
      EXPECT_EQ((*read)->size(), *c.events);
    }
    EXPECT_LT(peak, c.bytes_a_byte * static_cast<int64_t>(c.text.size())) << peak;
  }
#endif
}

TEST(IcalReader, UnreadableStartsKeepTheEventWithoutAStart) {
  for (const char* lines : {"", "DTSTART:garbage\r\n", "DTSTART:20240230T100000\r\n",
                            "DTSTART:20240501T240000\r\n", "DTSTART:20240501T106000\r\n"}) {
    const std::string text = ics_event(lines);
    const Sent s = ics_only(text);
    EXPECT_FALSE(s.has_start) << lines;
    EXPECT_EQ(s.event.span, ics_days(1970, 1, 1, 1970, 1, 2)) << lines;
    EXPECT_TRUE(read(text, {})->empty()) << lines;
  }
  // A leap second is read as the second before it.
  EXPECT_EQ(ics_only(ics_event("DTSTART:20240501T235960Z\r\n")).event.span,
            (model::Span{model::Span::Timed{
                {*model::WallTime::from_fields(*model::Date::from_ymd(2024, 5, 1), 23, 59, 59),
                 ics_zone("UTC")},
                {*model::WallTime::from_fields(*model::Date::from_ymd(2024, 5, 1), 23, 59, 59),
                 ics_zone("UTC")}}}));
}

TEST(IcalReader, AlarmsAndTheirTriggers) {
  using Before = model::AlarmTrigger::MinutesBefore;
  const struct {
    const char* alarm;
    std::optional<model::Alarm> read;
  } cases[] = {
      {"ACTION:DISPLAY\r\nTRIGGER:-PT90S\r\n", model::Alarm{{Before{2}}, false}},
      {"ACTION:DISPLAY\r\nTRIGGER:PT90S\r\n", model::Alarm{{Before{-1}}, false}},
      {"ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT15M\r\n", model::Alarm{{Before{-45}}, false}},
      {"ACTION:email\r\nTRIGGER:-P1W\r\n", model::Alarm{{Before{10080}}, true}},
      {"ACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240501T083000Z\r\n",
       model::Alarm{{model::AlarmTrigger::At{*model::Instant::from_unix(1714552200)}}, false}},
      {"ACTION:none\r\nTRIGGER:-PT5M\r\n", std::nullopt},
      {"ACTION:DISPLAY\r\n", std::nullopt},
      {"ACTION:DISPLAY\r\nTRIGGER:soon\r\n", std::nullopt},
      {"ACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240501T250000Z\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const Sent s =
        ics_only(ics_event("DTSTART:20240501T100000Z\r\nDTEND:20240501T110000Z\r\n"
                           "BEGIN:VALARM\r\n" +
                           std::string(c.alarm) + "END:VALARM\r\n"));
    if (c.read) {
      EXPECT_EQ(s.event.alarms, std::vector<model::Alarm>{*c.read}) << c.alarm;
    } else {
      EXPECT_TRUE(s.event.alarms.empty()) << c.alarm;
    }
  }
  // Half an hour that ends in the hour the clocks repeat: the alarm at its end still comes after
  // half an hour.
  const Sent folded = ics_only(
      ics_event("DTSTART;TZID=Europe/Berlin:20251026T023000\r\nDURATION:PT30M\r\n"
                "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:PT0M\r\nEND:VALARM\r\n"));
  const std::vector<model::Alarm> at_its_end = {model::Alarm{{Before{-30}}, false}};
  EXPECT_EQ(folded.event.alarms, at_its_end);
}

TEST(IcalReader, PeopleRolesAndAnswers) {
  const Sent s = ics_only(
      ics_calendar("BEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240501T100000Z\r\n"
                   "ORGANIZER;CN=Boss:MAILTO:boss@example.com\r\n"
                   "ATTENDEE;CN=ANN@example.com;PARTSTAT=accepted:mailto:ann@example.com\r\n"
                   "ATTENDEE;EMAIL=bob@example.com;CN=Bob;ROLE=OPT-PARTICIPANT:urn:uuid:1\r\n"
                   "ATTENDEE;CUTYPE=ROOM;ROLE=CHAIR;PARTSTAT=DECLINED:mailto:room@example.com\r\n"
                   "ATTENDEE;ROLE=NON-PARTICIPANT;X-RESPONSE-COMMENT=\"Late, sorry\":"
                   "mailto:Me@Example.com\r\n"
                   "ATTENDEE;CN=Nobody:mailto:\r\n"
                   "END:VEVENT\r\n"),
      {"me@example.com"});
  EXPECT_EQ(s.event.organizer, (model::Person{"boss@example.com", "Boss"}));
  using model::Response;
  using model::Role;
  const std::vector<model::Attendee> expected = {
      {{"ann@example.com", ""}, Role::Required, Response::Accepted, "", false},
      {{"bob@example.com", "Bob"}, Role::Optional, Response::NeedsAction, "", false},
      {{"room@example.com", ""}, Role::Room, Response::Declined, "", false},
      {{"Me@Example.com", ""}, Role::Fyi, Response::NeedsAction, "Late, sorry", true},
  };
  EXPECT_EQ(s.event.attendees, expected);
}

TEST(IcalReader, AReplysCommentGoesToItsOneAttendee) {
  const std::string body =
      "BEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240501T100000Z\r\nCOMMENT:Running late\r\n"
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@example.com\r\nEND:VEVENT\r\n";
  EXPECT_EQ(ics_only(ics_calendar(body, " reply ")).event.attendees[0].comment, "Running late");
  EXPECT_EQ(ics_only(ics_calendar(body, "REQUEST")).event.attendees[0].comment, "");
}

TEST(IcalReader, SingleFieldsAndTheirDefaults) {
  const struct {
    const char* lines;
    std::function<bool(const Sent&)> check;
  } cases[] = {
      {"SEQUENCE:+3\r\n", [](const Sent& s) { return s.event.sequence == 3; }},
      {"SEQUENCE:abc\r\n", [](const Sent& s) { return s.event.sequence == 0; }},
      {"SEQUENCE:-\r\n", [](const Sent& s) { return s.event.sequence == 0; }},
      {"SEQUENCE: 12 \r\n", [](const Sent& s) { return s.event.sequence == 12; }},
      {"SEQUENCE:99999999999999999999\r\n", [](const Sent& s) { return s.event.sequence == 0; }},
      {"TRANSP:TRANSPARENT\r\nX-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n",
       [](const Sent& s) { return s.event.show_as == model::ShowAs::OutOfOffice; }},
      {"TRANSP:TRANSPARENT\r\nX-MICROSOFT-CDO-BUSYSTATUS:UNKNOWN\r\n",
       [](const Sent& s) { return s.event.show_as == model::ShowAs::Free; }},
      {"TRANSP:\r\nx-microsoft-cdo-busystatus:workingElsewhere\r\n",
       [](const Sent& s) { return s.event.show_as == model::ShowAs::Elsewhere; }},
      {"STATUS: cancelled\r\nCLASS:private\r\n",
       [](const Sent& s) {
         return s.event.status == model::EventStatus::Cancelled &&
                s.event.visibility == model::Visibility::Private;
       }},
      {"STATUS:DONE\r\nCLASS:X-SECRET\r\n",
       [](const Sent& s) {
         return s.event.status == model::EventStatus::Confirmed &&
                s.event.visibility == model::Visibility::Default;
       }},
      {"RECURRENCE-ID;RANGE=THISANDFUTURE:20240501T100000Z\r\n",
       [](const Sent& s) { return s.event.this_and_future && s.event.recurrence_id; }},
      {"RECURRENCE-ID;VALUE=DATE:20240501\r\n",
       [](const Sent& s) {
         return !s.event.this_and_future &&
                s.event.recurrence_id == model::Moment{*model::Date::from_ymd(2024, 5, 1)};
       }},
      {"DESCRIPTION:Plain\\, text\r\nX-ALT-DESC;FMTTYPE=text/html: \r\n",
       [](const Sent& s) {
         return s.event.description == "Plain, text" && !s.event.description_html;
       }},
      {"DESCRIPTION:Plain\r\nX-ALT-DESC:<i>no "
       "type</i>\r\nX-ALT-DESC;FMTTYPE=TEXT/HTML:<b>Bold</b>\r\n",
       [](const Sent& s) {
         return s.event.description == "<b>Bold</b>" && s.event.description_html;
       }},
      {"CATEGORIES:Work, Travel ,\r\nCATEGORIES:a\\,b\r\n",
       [](const Sent& s) {
         return s.event.categories == std::vector<std::string>{"Work", "Travel", "a,b"};
       }},
      {"URL:\r\nCOLOR:\r\nSUMMARY:Line\\nbreak\r\nLOCATION:Room 1\r\n",
       [](const Sent& s) {
         return !s.event.url && !s.event.color && s.event.title == "Line\nbreak" &&
                s.event.location == "Room 1";
       }},
      {"DTSTAMP:20240101T120000Z\r\nX-MICROSOFT-DISALLOW-COUNTER:false\r\n"
       "X-MICROSOFT-DISALLOW-COUNTER: true\r\n",
       [](const Sent& s) {
         return s.stamp == model::Instant::from_unix(1704110400) && !s.counter_allowed;
       }},
      // Blank lines before a continuation are folded away with it.
      {"SUMMARY\r\n\r\n\n :After blank lines\r\n",
       [](const Sent& s) { return s.event.title == "After blank lines"; }},
      {"DTSTAMP:garbage\r\n", [](const Sent& s) { return !s.stamp && s.counter_allowed; }},
      {"RRULE:FREQ=WEEKLY;BYDAY=MO,TU\r\nEXDATE;VALUE=DATE:20240506,20240513\r\n"
       "RDATE;VALUE=PERIOD:20240601T100000Z/PT1H,bad\r\n",
       [](const Sent& s) {
         return s.event.recurrence ==
                model::Recurrence{
                    {"FREQ=WEEKLY;BYDAY=MO,TU"},
                    {model::Moment{ics_local(2024, 6, 1, 10, 0, "UTC")}},
                    {model::Moment{*model::Date::from_ymd(2024, 5, 6)},
                     model::Moment{*model::Date::from_ymd(2024, 5, 13)}},
                    {{ics_local(2024, 6, 1, 10, 0, "UTC"), ics_local(2024, 6, 1, 11, 0, "UTC")}}};
       }},
      {"CONFERENCE;VALUE=URI;FEATURE=PHONE:tel:+1-555-0100\r\n"
       "X-GOOGLE-CONFERENCE:https://meet.google.com/abc-defg-hij\r\n",
       [](const Sent& s) {
         return s.event.meeting && s.event.meeting->provider == model::MeetingProvider::Meet;
       }},
  };
  for (const auto& c : cases) {
    const Sent s = ics_only(ics_event("DTSTART:20240501T100000Z\r\n" + std::string(c.lines)));
    EXPECT_TRUE(c.check(s)) << c.lines;
  }
}

TEST(IcalReader, WhatHoldsNoCalendarFailsAndEventsWithoutUidAreSkipped) {
  for (const char* text : {"", "hello", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n",
                           "BEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n"}) {
    const auto r = read_all(text, {});
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), "no iCalendar data found");
  }
  EXPECT_TRUE(read_all(ics_calendar(""), {})->empty());
  const auto r = read_all(ics_calendar("BEGIN:VEVENT\r\nDTSTART:20240501T100000Z\r\nEND:VEVENT\r\n"
                                       "BEGIN:VEVENT\r\nUID:\r\nEND:VEVENT\r\n"
                                       "BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n"
                                       "BEGIN:VEVENT\r\nUID:kept\r\nEND:VEVENT\r\n"),
                          {});
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().event.uid, "kept");
}

TEST(IcalReader, BadlyNestedTextIsRepairedOnce) {
  // Cut off inside its last event.
  const std::string cut_off =
      "BEGIN:VCALENDAR\r\nMETHOD:request\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240501T100000Z\r\n"
      "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART:20240502T100000Z\r\nBEGIN:VALARM\r\n";
  EXPECT_FALSE(parse(cut_off).complete);
  const auto r = read_all(cut_off, {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].event.uid, "b");
  EXPECT_EQ(method(cut_off), "REQUEST");
  // An END that matches nothing, and one closing two components at once.
  const std::string stray = ics_calendar(
      "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20240501T100000Z\r\nEND:VTODO\r\nBEGIN:VALARM\r\n"
      "TRIGGER:-PT5M\r\nEND:VEVENT\r\n");
  EXPECT_FALSE(parse(stray).complete);
  const auto s = read_all(stray, {});
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ(s->front().event.alarms.size(), 1u);
  EXPECT_TRUE(parse(ics_event("DTSTART:20240501T100000Z\r\n")).complete);
  EXPECT_EQ(producer("BEGIN:VCALENDAR\r\nPRODID: -//A//B \r\n"), " -//A//B ");
}

// Whole texts are read straight, broken ones through the editor's tree and its repair: both give
// the first calendar's answer that has one.
TEST(IcalReader, MethodAndProducerReadWholeAndBrokenTextsAlike) {
  const std::string two =
      "BEGIN:VCALENDAR\r\nX-A:1\r\nEND:VCALENDAR\r\n"
      "BEGIN:VCALENDAR\r\nMethod: publish \r\nprodid:-//Second//EN\r\nMETHOD:REPLY\r\n"
      "END:VCALENDAR\r\n";
  struct Case {
    std::string text;
    bool whole;
    std::optional<std::string> method, producer;
  };
  const Case cases[] = {
      {two, true, "PUBLISH", "-//Second//EN"},
      // The same, its second calendar cut off: repaired.
      {two.substr(0, two.size() - 15), false, "PUBLISH", "-//Second//EN"},
      {"BEGIN:VCALENDAR\r\nMETHOD:\r\nEND:VCALENDAR\r\n", true, std::nullopt, std::nullopt},
      {"BEGIN:VEVENT\r\nMETHOD:REQUEST\r\nEND:VEVENT\r\n", true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text).complete, c.whole) << c.text;
    EXPECT_EQ(method(c.text), c.method) << c.text;
    EXPECT_EQ(producer(c.text), c.producer) << c.text;
  }
}

TEST(IcalReader, TextPastTheParsersLimitsFailsWithItsReason) {
  std::string crowded = "BEGIN:VCALENDAR\r\nX-P";
  for (int i = 0; i < 1001; ++i) crowded += ";A=1";
  crowded += ":v\r\n";
  const auto r =
      read_all(crowded + "BEGIN:VEVENT\r\nUID:late\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("more than 1000 parameters"), std::string::npos)
      << r.error().text();
  EXPECT_TRUE(parse(crowded).cut.has_value());
}

// One bad event costs only itself: an unclosed VEVENT ends where the next begins, and an event
// whose components nest past the parser's depth is left out while the events around it stay.
TEST(IcalReader, UnclosedAndTooDeepEventsLeaveTheOthersRead) {
  const auto event = [](std::string_view uid, std::string_view inside = "",
                        std::string_view end = "END:VEVENT\r\n") {
    return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nDTSTART:20240501T100000Z\r\n" +
           std::string(inside) + std::string(end);
  };
  const auto nested = [](int depth, bool closed) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "BEGIN:X-DEEP\r\n";
    if (closed)
      for (int i = 0; i < depth; ++i) out += "END:X-DEEP\r\n";
    return out;
  };
  struct Case {
    std::string label;
    std::string body;
    std::vector<std::string> uids;
  };
  const Case cases[] = {
      {"unclosed event", event("a", "", "") + event("b"), {"a", "b"}},
      {"unclosed event and alarm",
       event("a", "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\n", "") + event("b"),
       {"a", "b"}},
      {"too deep", event("a") + event("deep", nested(40, true)) + event("c"), {"a", "c"}},
      {"too deep, never closed",
       event("a") + event("deep", nested(40, false), "") + event("c"),
       {"a", "c"}},
      {"deep but within the limit", event("a", nested(25, true)), {"a"}},
  };
  for (const Case& c : cases) {
    const auto r = read_all(ics_calendar(c.body), {});
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().text();
    std::vector<std::string> uids;
    for (const Sent& s : *r) uids.push_back(s.event.uid);
    EXPECT_EQ(uids, c.uids) << c.label;
  }
  // The alarm of the unclosed event stays its own.
  const auto alarmed = read_all(ics_calendar(cases[1].body), {});
  ASSERT_EQ(alarmed->size(), 2u);
  EXPECT_EQ((*alarmed)[0].event.alarms.size(), 1u);
  EXPECT_TRUE((*alarmed)[1].event.alarms.empty());
}

TEST(IcalReader, StripMailtoAndUtc) {
  EXPECT_EQ(strip_mailto("MAILTO: a@b "), "a@b");
  EXPECT_EQ(strip_mailto("mailto"), std::nullopt);
  EXPECT_EQ(strip_mailto(" mailto:a@b"), std::nullopt);
  const struct {
    DateTime value;
    std::optional<int64_t> seconds;
  } cases[] = {
      {{2024, 5, 1, 10, 0, 0, std::nullopt}, 1714557600},
      {{2024, 5, 1, 10, 0, 75, 0}, 1714557659},
      {{2024, 5, 1, 10, 0, std::nullopt, 2 * 3600}, 1714550400},
      {{2024, 5, 1, 10, 0, 0, -(5 * 3600 + 30 * 60)}, 1714577400},
      {{2024, 5, 1, 24, 0, 0, 0}, std::nullopt},
      {{2024, 5, 1, std::nullopt, std::nullopt, std::nullopt, 0}, std::nullopt},
      {{2023, 2, 29, 10, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = utc(c.value);
    EXPECT_EQ(got ? std::optional<int64_t>(got->seconds) : std::nullopt, c.seconds);
  }
}

// Zones.

// A VTIMEZONE of one or two observances; `rule` empty for none.
std::string ics_observance(std::string_view kind, std::string_view start, std::string_view from,
                           std::string_view to, std::string_view rule) {
  std::string out = "BEGIN:" + std::string(kind) + "\r\nDTSTART:" + std::string(start) + "\r\n";
  if (!rule.empty()) out += "RRULE:FREQ=YEARLY;" + std::string(rule) + "\r\n";
  out += "TZOFFSETFROM:" + std::string(from) + "\r\nTZOFFSETTO:" + std::string(to) + "\r\n";
  return out + "END:" + std::string(kind) + "\r\n";
}

std::string ics_timezone(std::string_view tzid, std::string_view observances) {
  return "BEGIN:VTIMEZONE\r\nTZID:" + std::string(tzid) + "\r\n" + std::string(observances) +
         "END:VTIMEZONE\r\n";
}

// The zone of the first event's start.
std::string ics_start_zone(const std::string& text) {
  const Sent s = ics_only(text);
  const auto& t = std::get<model::Span::Timed>(s.event.span.value);
  return t.start.zone.is_floating() ? "floating" : std::string(t.start.zone.name());
}

TEST(IcalZones, VtimezoneBlocksAreMatchedToZones) {
  const std::string europe =
      ics_observance("DAYLIGHT", "19810329T020000", "+0100", "+0200", "BYMONTH=3;BYDAY=-1SU") +
      ics_observance("STANDARD", "19961027T030000", "+0200", "+0100", "BYMONTH=10;BYDAY=-1SU");
  std::string monthly_europe = europe;
  for (std::size_t at; (at = monthly_europe.find("FREQ=YEARLY")) != std::string::npos;)
    monthly_europe.replace(at, 11, "FREQ=MONTHLY");
  const struct {
    const char* observances;
    std::string tzid_in_event;
    const char* zone;
  } cases[] = {
      {"", "Europe/Paris", "Europe/Paris"},
      {"", "Not A Zone", "floating"},
      {"", "(UTC+05:30) Chennai, Kolkata", "Asia/Kolkata"},
      {"", "GMT-0400", "Etc/GMT+4"},
      {"", "W. Europe Standard Time", "Europe/Berlin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        ics_start_zone(ics_event("DTSTART;TZID=\"" + c.tzid_in_event + "\":20240610T120000\r\n")),
        c.zone)
        << c.tzid_in_event;
  }
  const struct {
    std::string observances;
    const char* date;
    const char* zone;
  } guesses[] = {
      {europe, "20240610", "Europe/Brussels"},
      {europe, "20241215", "Europe/Brussels"},
      // The rules decide, not the name a producer writes beside them.
      {"X-LIC-LOCATION:Europe/Amsterdam\r\n" + europe, "20240610", "Europe/Brussels"},
      {ics_observance("STANDARD", "16010101T000000", "+0530", "+0530", ""), "20240610",
       "Asia/Kolkata"},
      // An onset written in UTC is still an onset.
      {ics_observance("STANDARD", "19700101T000000Z", "+0530", "+0530", ""), "20240610",
       "Asia/Kolkata"},
      // A rule of another frequency that names a month and a weekday changes once a year.
      {monthly_europe, "20240610", "Europe/Brussels"},
      {ics_observance("STANDARD", "19700101T000000", "+0845", "+0845", ""), "20240610",
       "Australia/Eucla"},
      // No zone has it: a zone of the block's own rule.
      {ics_observance("STANDARD", "19700101T000000", "+0915", "+0915", ""), "20240610",
       "<+0915>-9:15"},
      // Changes on the third Sundays of March and October: no zone has them, but every 15th of a
      // month of 2024 agrees with Brussels.
      {ics_observance("DAYLIGHT", "20000319T020000", "+0100", "+0200", "BYMONTH=3;BYDAY=3SU") +
           ics_observance("STANDARD", "20001015T030000", "+0200", "+0100", "BYMONTH=10;BYDAY=3SU"),
       "20240610", "Europe/Brussels"},
      // US rules, second Sunday of March and first of November.
      {ics_observance("DAYLIGHT", "20070311T020000", "-0500", "-0400", "BYMONTH=3;BYDAY=2SU") +
           ics_observance("STANDARD", "20071104T020000", "-0400", "-0500", "BYMONTH=11;BYDAY=1SU"),
       "20240610", "America/New_York"},
      {"BEGIN:STANDARD\r\nDTSTART:garbage\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
       "BEGIN:DAYLIGHT\r\nDTSTART:19700101T000000\r\nTZOFFSETTO:soon\r\nEND:DAYLIGHT\r\n",
       "20240610", "floating"},
  };
  for (const auto& g : guesses) {
    const std::string text = ics_calendar(
        ics_timezone("Made Up", g.observances) +
        "BEGIN:VEVENT\r\nUID:e\r\nDTSTART;TZID=Made Up:" + g.date + "T120000\r\nEND:VEVENT\r\n");
    EXPECT_EQ(ics_start_zone(text), g.zone) << g.observances;
  }
}

// Zones that a calendar's VTIMEZONE defines: an Outlook display name, changes given as dates,
// and rules no zone of the database has any more. Instants from python-icalendar.
TEST(IcalZones, VtimezoneObservancesAreFollowed) {
  std::ifstream in(vorel::testing::source_root() / "tests/calendar/ical/observances.ics",
                   std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto read = read_all(text, {});
  ASSERT_TRUE(read.has_value());
  const std::string old_us = "<-0500>5<-0400>4,M4.1.0/2,M10.5.0/2";
  const std::map<std::string, std::pair<std::string, int64_t>> expected = {
      {"outlook-summer", {"America/New_York", 1720616400}},
      {"outlook-winter", {"America/New_York", 1704895200}},
      {"dates-summer", {"America/New_York", 1720616400}},
      {"dates-winter", {"America/New_York", 1733839200}},
      {"old-march", {old_us, 1710954000}},
      {"old-july", {old_us, 1720627200}},
      {"old-october", {old_us, 1730307600}},
      {"old-april-2025", {old_us, 1743526800}},
      // Lord Howe's own rules, whose first name in name order is a link.
      {"lord-howe-january", {"Australia/LHI", 1704848400}},
      {"lord-howe-june", {"Australia/LHI", 1717983000}},
      {"quarter", {"<+0915>-9:15", 1717987500}},
  };
  ASSERT_EQ(read->size(), expected.size());
  for (const Sent& s : *read) {
    const auto& start = std::get<model::Span::Timed>(s.event.span.value).start;
    const auto& [zone, at] = expected.at(s.event.uid);
    EXPECT_EQ(start.zone.name(), zone) << s.event.uid;
    EXPECT_EQ(start.instant(model::Zone::floating()).seconds, at) << s.event.uid;
  }
}

TEST(IcalZones, EachYearOfATzidIsGuessedOnItsOwn) {
  // Summer time from 2026 on: 2024 keeps +01:00 all year, 2026 changes like Brussels.
  const std::string zone = ics_timezone(
      "Changes Later",
      ics_observance("STANDARD", "19700101T000000", "+0100", "+0100", "") +
          ics_observance("DAYLIGHT", "20260329T020000", "+0100", "+0200", "BYMONTH=3;BYDAY=-1SU") +
          ics_observance("STANDARD", "20261025T030000", "+0200", "+0100", "BYMONTH=10;BYDAY=-1SU"));
  std::string events;
  for (const char* start : {"20240610", "20260610", "20240611"}) {
    events += "BEGIN:VEVENT\r\nUID:" + std::string(start) +
              "\r\nDTSTART;TZID=Changes Later:" + start + "T120000\r\nEND:VEVENT\r\n";
  }
  const auto read = read_all(ics_calendar(zone + events), {});
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> zones;
  for (const Sent& s : *read)
    zones.emplace_back(std::get<model::Span::Timed>(s.event.span.value).start.zone.name());
  EXPECT_EQ(zones, (std::vector<std::string>{"Africa/Lagos", "Europe/Brussels", "Africa/Lagos"}));
}

TEST(IcalZones, ResolverAnswersAndTheCachePerTzidAndYear) {
  int asked = 0;
  const Resolver minus_four = [&](std::string_view) -> std::optional<tz::Resolved> {
    ++asked;
    return tz::FixedOffset{-4 * 3600};
  };
  ical_edit::Component empty = ical_edit::Component::make("VCALENDAR");
  ZoneContext zones(empty, minus_four);
  EXPECT_EQ(zones.zone("X", 2024).name(), "Etc/GMT+4");
  EXPECT_EQ(zones.zone("X", 2024).name(), "Etc/GMT+4");
  EXPECT_EQ(zones.zone("X", 2026).name(), "Etc/GMT+4");
  EXPECT_EQ(asked, 2);
  ZoneContext half_hours(empty, [](std::string_view) -> std::optional<tz::Resolved> {
    return tz::FixedOffset{9 * 3600 + 1800};
  });
  EXPECT_EQ(half_hours.zone("Y", 2024).name(), "Australia/Darwin");
  ZoneContext odd(empty, [](std::string_view) -> std::optional<tz::Resolved> {
    return tz::FixedOffset{-(2 * 3600 + 1234)};
  });
  EXPECT_EQ(odd.zone("Z", 2024).name(), "Etc/GMT+2");
}

TEST(IcalZones, EtcZonesRoundHalvesAwayFromZero) {
  const struct {
    int32_t seconds;
    const char* zone;
  } cases[] = {
      {0, "UTC"},
      {1799, "UTC"},
      {3 * 3600, "Etc/GMT-3"},
      {-5 * 3600, "Etc/GMT+5"},
      {19800, "Etc/GMT-6"},
      {-9000, "Etc/GMT+3"},
      {14 * 3600, "Etc/GMT-14"},
      {15 * 3600, "UTC"},
      {-12 * 3600, "Etc/GMT+12"},
      {-13 * 3600, "UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(etc_zone(c.seconds).name(), c.zone) << c.seconds;
}

// Against python-icalendar.

std::string ics_form(const model::Moment& m) {
  if (const auto* d = std::get_if<model::Date>(&m.value)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "D:%04d-%02d-%02d", d->year, d->month, d->day);
    return buf;
  }
  const auto& l = std::get<model::Local>(m.value);
  if (l.zone.is_floating()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "F:%04d-%02d-%02dT%02d:%02d:%02d", l.wall.date.year,
                  l.wall.date.month, l.wall.date.day, l.wall.hour, l.wall.minute, l.wall.second);
    return buf;
  }
  return "I:" + std::to_string(tz::instant(l.wall, l.zone).seconds);
}

struct IcalOracleEvent {
  std::string uid;
  std::set<std::string> lines;
};

std::vector<IcalOracleEvent> ics_our_events(const std::string& text) {
  std::vector<IcalOracleEvent> out;
  const auto read = read_all(text, {});
  if (!read) return out;
  for (const Sent& s : *read) {
    IcalOracleEvent e{s.event.uid, {}};
    if (s.has_start) {
      if (const auto* d = std::get_if<model::Span::AllDay>(&s.event.span.value)) {
        e.lines.insert("START " + ics_form({d->start}));
        e.lines.insert("END " + ics_form({d->end}));
      } else {
        const auto& t = std::get<model::Span::Timed>(s.event.span.value);
        e.lines.insert("START " + ics_form({t.start}));
        e.lines.insert("END " + ics_form({t.end}));
      }
    }
    if (s.event.recurrence_id) e.lines.insert("RID " + ics_form(*s.event.recurrence_id));
    if (s.event.recurrence) {
      for (const auto& m : s.event.recurrence->rdates) e.lines.insert("RDATE " + ics_form(m));
      for (const auto& m : s.event.recurrence->exdates) e.lines.insert("EXDATE " + ics_form(m));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::filesystem::path ics_source_dir() { return vorel::testing::source_root(); }

TEST(IcalOracle, InstantsAgreeWithPythonIcalendar) {
  const std::filesystem::path root = ics_source_dir();
  const std::filesystem::path debian = "/usr/lib/python3/dist-packages/icalendar/tests";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& dir : {debian, root / "tests/calendar/ical"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().extension() == ".ics") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (!std::filesystem::exists("/usr/bin/python3") || !std::filesystem::exists(debian)) {
    VOREL_PEER_MISSING("python3 with python3-icalendar, the reader's oracle, is not installed");
  }
  std::string command =
      "/usr/bin/python3 '" + (root / "tests/calendar/ical_oracle.py").string() + "'";
  for (const auto& f : files) command += " '" + f.string() + "'";
  command += " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;

  // The oracle's events per file.
  std::map<std::string, std::vector<IcalOracleEvent>> theirs;
  std::set<std::string> unreadable;
  std::string file;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("FILE ")) {
      file = line.substr(5);
      theirs[file];
    } else if (line.starts_with("UNREADABLE")) {
      unreadable.insert(file);
    } else if (line.starts_with("EVENT ")) {
      theirs[file].push_back({line.substr(6), {}});
    } else if (!theirs[file].empty()) {
      theirs[file].back().lines.insert(line);
    } else {
      ADD_FAILURE() << "unexpected oracle output: " << line << "\n" << out;
    }
  }
  ASSERT_EQ(theirs.size(), files.size()) << out;
  std::size_t compared = 0;
  for (const auto& f : files) {
    if (unreadable.contains(f.string())) continue;
    std::ifstream in(f, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<IcalOracleEvent> ours = ics_our_events(text);
    const std::vector<IcalOracleEvent>& expected = theirs[f.string()];
    ASSERT_EQ(ours.size(), expected.size()) << f;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].uid, expected[i].uid) << f;
      for (const std::string& l : expected[i].lines) {
        EXPECT_TRUE(ours[i].lines.contains(l)) << f << " " << ours[i].uid << ": " << l;
        ++compared;
      }
      const auto has_start = [](const IcalOracleEvent& e) {
        return std::any_of(e.lines.begin(), e.lines.end(),
                           [](const std::string& l) { return l.starts_with("START "); });
      };
      EXPECT_EQ(has_start(ours[i]), has_start(expected[i])) << f << " " << ours[i].uid;
    }
  }
  EXPECT_GE(compared, 40u) << out;
}

}  // namespace
}  // namespace vorel::calendar::ical
