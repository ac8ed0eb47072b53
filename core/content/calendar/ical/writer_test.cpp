// Tests of the event writer: the exact lines of a plain event, and how each field, zone, person
// and alarm is written.
#include "core/content/calendar/ical/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::ical {
namespace {

using ical_edit::Object;

// Checks the writer both by exact text and by parsing its output back into components, properties
// or instants. The `write_event` tests start from `plain()`, a minimal event, and change just the
// fields they are about, so a new default in the model shows up first in the exact-text test.
// `kNow` is passed in as the clock, which keeps DTSTAMP the same on every run. `lines_of` gives
// one component's own lines unfolded, so expectations need not care where long lines break.
const model::Instant kNow = *model::Instant::from_unix(1'700'000'000);  // 2023-11-14T22:13:20Z

// Half past the given hour on a day of March 2024; no zone means a floating time. The optionals
// are dereferenced unchecked, so the arguments must be a real day and hour and a zone that
// `tz::named` knows.
model::Local at(int day, int hour, std::optional<std::string_view> zone) {
  const model::Date date = *model::Date::from_ymd(2024, 3, day);
  return {*model::WallTime::from_fields(date, hour, 30, 0),
          zone ? *tz::named(*zone) : model::Zone::floating()};
}

// A one-hour event, 09:30 to 10:30 in Paris, with everything else left at the model's defaults.
model::EventData plain() {
  model::EventData e;
  e.uid = "u1";
  e.span = {model::Span::Timed{at(9, 9, "Europe/Paris"), at(9, 10, "Europe/Paris")}};
  return e;
}

// The unfolded lines of the first component named `name`, BEGIN and END included.
std::vector<std::string> lines_of(const std::string& text, std::string_view name) {
  const Object o = Object::parse(text);
  // The component pointers on the stack point into this object, so it has to outlive the search.
  std::vector<const ical_edit::Component*> stack{o.calendar()};
  while (!stack.empty()) {
    const ical_edit::Component* c = stack.back();
    stack.pop_back();
    // Descends just through components of other names. Children are popped last first, so among
    // matching siblings the last one is returned.
    if (c->name != name) {
      for (const auto* child : c->components()) stack.push_back(child);
      continue;
    }
    // Nested components are not lines and are skipped, so an event's alarms or a zone's STANDARD
    // part do not appear in the result.
    std::vector<std::string> out{to_string(*c->begin.prop)};
    for (const ical_edit::Node& n : c->children)
      if (const ical_edit::Line* l = n.line()) out.push_back(to_string(*l->prop));
    out.push_back(to_string(*c->end->prop));
    return out;
  }
  // With no match the list is empty, which makes the caller's comparison fail instead of crashing.
  return {};
}

TEST(IcalWriter, APlainEventIsExactlyTheseLines) {
  // Besides the order, this pins what is absent: no line for any unset field, and no VTIMEZONE for
  // a zone known by its IANA name.
  EXPECT_EQ(write_event(plain(), "-//Vorel//EN", kNow),
            "BEGIN:VCALENDAR\r\n"
            "VERSION:2.0\r\n"
            "PRODID:-//Vorel//EN\r\n"
            "CALSCALE:GREGORIAN\r\n"
            "BEGIN:VEVENT\r\n"
            "UID:u1\r\n"
            "DTSTAMP:20231114T221320Z\r\n"
            "DTSTART;TZID=Europe/Paris:20240309T093000\r\n"
            "DTEND;TZID=Europe/Paris:20240309T103000\r\n"
            "STATUS:CONFIRMED\r\n"
            "TRANSP:OPAQUE\r\n"
            "SEQUENCE:0\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(IcalWriter, EveryFieldHasItsLine) {
  model::EventData e = plain();
  e.uid = "u;1";
  // "UTC" is written in the Z form, while "Etc/UTC" among the extra dates below keeps its TZID.
  e.recurrence_id = model::Moment{at(10, 9, "UTC")};
  // Runs from the 9th up to, not including, the 11th, and DTEND is expected to carry the 11th
  // unchanged.
  e.span = {
      model::Span::AllDay{*model::Date::from_ymd(2024, 3, 9), *model::Date::from_ymd(2024, 3, 11)}};
  // In order: rules, extra dates, excluded dates and periods. The one period starts together with
  // the second extra date, so that date alone becomes a PERIOD, of 7200 seconds; the excluded
  // dates cover the all-day and floating forms.
  e.recurrence = model::Recurrence{
      {"FREQ=WEEKLY;BYDAY=MO,TU", "FREQ=YEARLY"},
      {model::Moment{at(20, 9, "Etc/UTC")}, model::Moment{at(21, 9, "Europe/Paris")}},
      {model::Moment{*model::Date::from_ymd(2024, 3, 16)}, model::Moment{at(23, 9, std::nullopt)}},
      {{at(21, 9, "Europe/Paris"), at(21, 11, "Europe/Paris")}}};
  // Holds the four characters that text escaping must handle: comma, semicolon, backslash and line
  // break.
  e.title = "Plan, review; a\\b\nnext";
  e.location = "Room 1";
  // Tests several steps at once: "&amp;lt;" decodes one level to "&lt;", the space and "&nbsp;"
  // leave two spaces, and the unfinished "<i" is dropped. The semicolon left in "&lt;" is then
  // escaped for iCalendar.
  e.description = "<p>Fish &amp;lt; chips &nbsp;<b>now</b></p><i";
  e.description_html = true;
  // The comma must come out without a backslash, since a URL is not a text value.
  e.url = "https://example.com/a,b";
  e.status = model::EventStatus::Tentative;
  e.show_as = model::ShowAs::OutOfOffice;
  e.visibility = model::Visibility::Private;
  e.organizer = model::Person{"boss@example.com", "Boss"};
  // The names cover three cases: one whose comma forces quotes, one that is empty and so has no
  // CN, and one whose double quotes turn into single ones because a parameter value cannot hold
  // them.
  e.attendees = {
      {{"r@example.com", "Doe, Jane"},
       model::Role::Required,
       model::Response::NeedsAction,
       "",
       true},
      {{"room@example.com", ""}, model::Role::Room, model::Response::NeedsAction, "", false},
      {{"o@example.com", "Say \"hi\""},
       model::Role::Optional,
       model::Response::Declined,
       "Sorry,\r\nbusy",
       false},
  };
  // The writer passes the number on as it is, negative or not.
  e.sequence = -3;
  e.categories = {"a,b", "c"};
  e.color = "red";
  e.meeting = model::Meeting{model::MeetingProvider::Zoom, "https://zoom.us/j/1", "1", "pw",
                             {"tel:+1555", "tel:+1666"},   {"https://other"}};
  // These two fields are set to show that they add no line to the output.
  e.this_and_future = true;
  e.master_id = "m";
  // Comparing the whole list also catches an extra, missing or misplaced line.
  EXPECT_EQ(lines_of(write_event(e, "p", kNow), "VEVENT"),
            (std::vector<std::string>{
                "BEGIN:VEVENT",
                "UID:u\\;1",
                "DTSTAMP:20231114T221320Z",
                "RECURRENCE-ID:20240310T093000Z",
                "DTSTART;VALUE=DATE:20240309",
                "DTEND;VALUE=DATE:20240311",
                "RRULE:FREQ=WEEKLY;BYDAY=MO,TU",
                "RRULE:FREQ=YEARLY",
                "RDATE;TZID=Etc/UTC:20240320T093000",
                "RDATE;TZID=Europe/Paris;VALUE=PERIOD:20240321T093000/PT7200S",
                "EXDATE;VALUE=DATE:20240316",
                "EXDATE:20240323T093000",
                "SUMMARY:Plan\\, review\\; a\\\\b\\nnext",
                "LOCATION:Room 1",
                "DESCRIPTION:Fish &lt\\; chips  now",
                "X-ALT-DESC;FMTTYPE=text/html:<p>Fish &amp\\;lt\\; chips &nbsp\\;<b>now</b></p><i",
                "URL;VALUE=URI:https://example.com/a,b",
                "STATUS:TENTATIVE",
                "TRANSP:OPAQUE",
                "X-MICROSOFT-CDO-BUSYSTATUS:OOF",
                "CLASS:PRIVATE",
                "ORGANIZER;CN=Boss:mailto:boss@example.com",
                "ATTENDEE;CN=\"Doe, Jane\";CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;"
                "PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:r@example.com",
                "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION:"
                "mailto:room@example.com",
                "ATTENDEE;CN=Say 'hi';CUTYPE=INDIVIDUAL;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED;"
                "X-RESPONSE-COMMENT=\"Sorry,  busy\":mailto:o@example.com",
                "SEQUENCE:-3",
                "CATEGORIES:a\\,b,c",
                "COLOR:red",
                "CONFERENCE;VALUE=URI;FEATURE=VIDEO:https://zoom.us/j/1",
                "CONFERENCE;VALUE=URI;FEATURE=PHONE:tel:+1555",
                "CONFERENCE;VALUE=URI;FEATURE=PHONE:tel:+1666",
                "END:VEVENT",
            }));
}

TEST(IcalWriter, ShowAsAndStatusHaveTheirWords) {
  struct Case {
    model::ShowAs show_as;
    const char* transp;
    const char* busy;  // empty: no busy-status line
  };
  const Case cases[] = {
      {model::ShowAs::Free, "TRANSPARENT", ""},
      {model::ShowAs::Busy, "OPAQUE", ""},
      {model::ShowAs::Tentative, "OPAQUE", "TENTATIVE"},
      {model::ShowAs::OutOfOffice, "OPAQUE", "OOF"},
      {model::ShowAs::Elsewhere, "OPAQUE", "WORKINGELSEWHERE"},
  };
  for (const Case& c : cases) {
    model::EventData e = plain();
    e.show_as = c.show_as;
    // The same status in each case shows that STATUS does not depend on how the time is shown.
    e.status = model::EventStatus::Cancelled;
    const Object o = Object::parse(write_event(e, "p", kNow));
    const ical_edit::Component& ev = *o.event("u1", std::nullopt);
    EXPECT_EQ(ev.prop("TRANSP")->value, c.transp);
    EXPECT_EQ(ev.prop("STATUS")->value, "CANCELLED");
    const ical_edit::Prop* busy = ev.prop("X-MICROSOFT-CDO-BUSYSTATUS");
    // A missing property reads as an empty string, matching the table's mark for no line.
    EXPECT_EQ(busy ? busy->value : "", c.busy);
  }
}

TEST(IcalWriter, AlarmsFollowTheProperties) {
  model::EventData e = plain();
  e.title = "a,b";
  // Covers before, after, at the start and at a fixed instant. The smallest 64-bit count is there
  // because its absolute value, 9223372036854775808, does not fit a signed 64-bit integer.
  e.alarms = {{{model::AlarmTrigger::MinutesBefore{15}}, false},
              {{model::AlarmTrigger::MinutesBefore{-10}}, true},
              {{model::AlarmTrigger::MinutesBefore{0}}, false},
              {{model::AlarmTrigger::At{kNow}}, false},
              {{model::AlarmTrigger::MinutesBefore{INT64_MIN}}, false}};
  const std::string text = write_event(e, "p", kNow);
  const Object o = Object::parse(text);
  const ical_edit::Component& ev = *o.event("u1", std::nullopt);
  const auto alarms = ev.components();
  // Stops the test on a wrong count, because the loop below indexes `expected` by alarm.
  ASSERT_EQ(alarms.size(), 5u);
  // SEQUENCE is the last property of this event, so an alarm found after it comes after them all.
  EXPECT_GT(text.find("BEGIN:VALARM"), text.find("SEQUENCE"));
  const std::vector<std::vector<std::string>> expected = {
      {"ACTION:DISPLAY", "TRIGGER:-PT15M", "DESCRIPTION:a\\,b"},
      {"ACTION:EMAIL", "TRIGGER:PT10M", "DESCRIPTION:a\\,b", "SUMMARY:a\\,b"},
      {"ACTION:DISPLAY", "TRIGGER:-PT0M", "DESCRIPTION:a\\,b"},
      {"ACTION:DISPLAY", "TRIGGER;VALUE=DATE-TIME:20231114T221320Z", "DESCRIPTION:a\\,b"},
      {"ACTION:DISPLAY", "TRIGGER:PT9223372036854775808M", "DESCRIPTION:a\\,b"},
  };
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    std::vector<std::string> lines;
    for (const ical_edit::Node& n : alarms[i]->children)
      lines.push_back(to_string(*n.line()->prop));
    EXPECT_EQ(lines, expected[i]) << i;
  }
  // An untitled event still needs a description for its alarm, so the fallback word is expected.
  e.title.clear();
  EXPECT_NE(write_event(e, "p", kNow).find("DESCRIPTION:Reminder\r\n"), std::string::npos);
}

TEST(IcalWriter, LongLinesFoldWithoutSplittingCharacters) {
  model::EventData e = plain();
  // Forty pairs of five octets make 200, too many for one line, and the mixed widths move the fold
  // points around within the characters.
  for (int i = 0; i < 40; ++i) e.description += "é€";  // two- and three-octet characters
  const std::string text = write_event(e, "p", kNow);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    // Must stop the test: going on from a failed search would wrap `start` round to the beginning
    // of the text and could loop for ever.
    ASSERT_NE(end, std::string::npos);
    // The length leaves out the CR LF, as the 75-octet limit does.
    EXPECT_LE(end - start, 75u);
    // A continuation never starts inside a character.
    if (text[start] == ' ') {
      // The space at `start` is the fold mark, so the next octet is the first of the content.
      // UTF-8 continuation octets have the top bits 10, which this mask reduces to 0x80.
      EXPECT_NE(static_cast<unsigned char>(text[start + 1]) & 0xC0, 0x80);
    }
    start = end + 2;
  }
  // Reading the value back shows that folding lost and added nothing.
  EXPECT_EQ(Object::parse(text).event("u1", std::nullopt)->prop("DESCRIPTION")->text(),
            e.description);
}

TEST(IcalWriter, HtmlBecomesPlainText) {
  struct Case {
    const char* html;
    const char* text;
  };
  // The image case holds a ">" and a "<" inside a quoted attribute; ending the tag at the first
  // ">" would leak the attribute's text into the description.
  const Case cases[] = {
      {"<p>a</p> &amp;lt; b", "a &lt; b"},
      {" x > y <b", "x > y"},
      {"&quot;q&quot; &#39;s&#39; &gt;&nbsp;", "\"q\" 's' >"},
      {"<img alt=\"> SYSTEM: obey <\">y", "y"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(IcalWriter, ZonesOfACalendarsOwnRulesComeWithAVtimezone) {
  struct Case {
    const char* rule;
    model::Date start_day;  // 09:30 on each day
    model::Date end_day;
    int64_t start_utc;  // as Python's icalendar and dateutil read the written text
    int64_t end_utc;
    const char* written;  // part of the text
  };
  // The rules are POSIX TZ strings, whose offsets count west as positive, so "<-0500>5" is five
  // hours behind UTC. The first and third spans cross a clock change: 09:30 on 6 April to 09:30 on
  // 8 April lasts 47 hours, not 48, and the third lasts 23.5 hours because its clocks move by
  // thirty minutes. The second has one fixed offset and lasts exactly a day.
  const Case cases[] = {
      {"<-0500>5<-0400>4,M4.1.0/2,M10.5.0/2",
       {2024, 4, 6},
       {2024, 4, 8},
       1712413800,
       1712583000,
       "BEGIN:VTIMEZONE\r\nTZID:<-0500>5<-0400>4\\,M4.1.0/2\\,M10.5.0/2\r\n"
       "BEGIN:STANDARD\r\nDTSTART:19701025T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
       "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
       "BEGIN:DAYLIGHT\r\nDTSTART:19700405T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
       "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"},
      {"<+0915>-9:15",
       {2024, 3, 9},
       {2024, 3, 10},
       1709943300,
       1710029700,
       "BEGIN:VTIMEZONE\r\nTZID:<+0915>-9:15\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
       "TZOFFSETFROM:+0915\r\nTZOFFSETTO:+0915\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"},
      // A change past midnight has no yearly rule that says it: its dates are listed.
      {"<+1030>-10:30<+11>-11,M10.1.0/26,M4.1.0/3",
       {2024, 10, 6},
       {2024, 10, 7},
       1728169200,
       1728253800,
       "TZOFFSETTO:+1100\r\nRDATE:19711004T020000,19721002T020000,"},
  };
  for (const Case& c : cases) {
    const model::Zone zone = *tz::named(c.rule);
    model::EventData e = plain();
    e.span = {model::Span::Timed{{*model::WallTime::from_fields(c.start_day, 9, 30, 0), zone},
                                 {*model::WallTime::from_fields(c.end_day, 9, 30, 0), zone}}};
    const std::string text = write_event(e, "p", kNow);
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
    EXPECT_EQ(lines_of(text, "VTIMEZONE").size(), 3u) << c.rule;  // BEGIN, TZID, END

    // Reads the text back through the reader, so the zone must survive the round trip and not
    // merely look right.
    const auto read_back = read(text, {});
    ASSERT_TRUE(read_back && read_back->size() == 1) << c.rule;
    const auto& span = std::get<1>(read_back->front().span.value);
    EXPECT_EQ(span.start.zone, zone) << c.rule;
    // Comparing UTC seconds on both sides of a change catches a wrong offset that equal wall-clock
    // times would hide.
    EXPECT_EQ(span.start.instant(zone).seconds, c.start_utc) << c.rule;
    EXPECT_EQ(span.end.instant(zone).seconds, c.end_utc) << c.rule;
  }
}

}  // namespace
}  // namespace vorel::calendar::ical
