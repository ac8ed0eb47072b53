// Tests of the event record's JSON form.
#include "core/data/calendar/model/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::model {
namespace {

// Holds the event record's JSON form, and the time texts inside it, to fixed bytes. Two complete
// records anchor the tests: kHoliday, with its optional fields null and its lists empty, and
// kFull. `holiday` builds the value that kHoliday must equal, `holiday_with` makes variants by
// replacing a piece of that text, and `error_of` turns a refused variant into its message. The
// texts must stay compact and in the writer's key order, since tests compare them with written
// output and find places in them by exact substring.
const std::string kHoliday =
    R"({"uid":"a1","recurrence_id":null,"this_and_future":false,)"
    R"("span":{"AllDay":{"start":"2025-03-01","end":"2025-03-02"}},"recurrence":null,)"
    R"("title":"Holiday","location":"","description":"","description_html":false,"url":null,)"
    R"("status":"confirmed","show_as":"free","visibility":"default","organizer":null,)"
    R"("attendees":[],"sequence":0,"alarms":[],"meeting":null,"categories":[],"color":null})";

// Every field set, times in zones, floating and in UTC with fractions, and texts to escape.
const std::string kFull =
    R"({"uid":"u-2","recurrence_id":{"Time":{"wall":"2026-03-14T09:30:00","zone":{"Tz":"Europe/Amsterdam"}}},)"
    R"("this_and_future":true,)"
    R"("span":{"Timed":{"start":{"wall":"2026-03-14T09:30:00.250","zone":{"Tz":"Europe/Amsterdam"}},)"
    R"("end":{"wall":"2026-03-14T10:30:00.000001","zone":"Floating"}}},)"
    R"("recurrence":{"rules":["FREQ=WEEKLY;BYDAY=SA"],"rdates":[{"Date":"2026-04-01"}],)"
    R"("exdates":[{"Time":{"wall":"2026-03-21T09:30:00","zone":"Floating"}}],)"
    R"("periods":[{"start":{"wall":"2026-04-02T09:30:00","zone":{"Tz":"<+0915>-9:15"}},)"
    R"("end":{"wall":"2026-04-02T11:00:00","zone":{"Tz":"<+0915>-9:15"}}}]},)"
    R"("title":"Q\"uote\\ \n é/ \u001f","location":"Room\t1","description":"<p>x</p>",)"
    R"("description_html":true,"url":"https://example.org/a","status":"tentative",)"
    R"("show_as":"oof","visibility":"private","organizer":{"address":"boss@example.org","name":"Boss"},)"
    R"("attendees":[{"person":{"address":"me@example.org","name":""},"role":"chair",)"
    R"("response":"needs-action","comment":"late","is_me":true}],"sequence":-1,)"
    R"("alarms":[{"trigger":{"MinutesBefore":-5},"email":true},)"
    R"({"trigger":{"At":"2026-03-14T08:00:00.123456789Z"},"email":false}],)"
    R"("meeting":{"provider":"zoom","join_url":"https://zoom.us/j/1","meeting_id":"1",)"
    R"("passcode":null,"phones":["+1 555"],"other_links":[]},"categories":["a","b"],)"
    R"("color":"#ff0000","master_id":"m1"})";

// Sets only the fields that differ from a default EventData. The rest of kHoliday, such as
// "confirmed", sequence 0 and the nulls, comes from the defaults, so changing a default breaks the
// comparisons with kHoliday. The span's end is exclusive: 1 to 2 March is a single day.
EventData holiday() {
  EventData e;
  e.uid = "a1";
  e.span = Span{Span::AllDay{*Date::from_ymd(2025, 3, 1), *Date::from_ymd(2025, 3, 2)}};
  e.title = "Holiday";
  e.show_as = ShowAs::Free;
  return e;
}

// Gives "(read)" when the text is accepted, so a case that should have failed shows up as a
// message without the expected words.
std::string error_of(std::string_view text) {
  auto read = event_from_json(text);
  return read ? std::string("(read)") : read.error().text();
}

// kHoliday with `from` replaced by `to`.
std::string holiday_with(std::string_view from, std::string_view to) {
  // Works on a copy, as kHoliday is shared by the tests.
  std::string s = kHoliday;
  const auto at = s.find(from);
  // A non-fatal check, because gtest's ASSERT macros return without a value and so cannot be used
  // in a function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws when the position is npos. A missing piece is reported above and
  // the text comes back unchanged.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Fixes the bytes for a plain record and for three records that each differ from it in one field,
// so a change in key order, spacing or the handling of unset fields shows here.
TEST(CalendarEventJson, TheHolidayIsWrittenByteForByte) {
  EXPECT_EQ(to_json(holiday()), kHoliday);
  EventData moved = holiday();
  moved.master_id = "m1";
  // A set `master_id` is written as the last key and an unset one leaves no key at all, unlike
  // `url` or `color`, which are written as null. The expected text drops the closing brace and
  // adds the key with a new one.
  EXPECT_EQ(to_json(moved), kHoliday.substr(0, kHoliday.size() - 1) + R"(,"master_id":"m1"})");
  // A repeat without periods is written as it always was.
  EventData yearly = holiday();
  // The three empty lists are treated differently: "rdates" and "exdates" appear as [], while
  // "periods" is left out.
  yearly.recurrence = Recurrence{{"FREQ=YEARLY"}, {}, {}, {}};
  EXPECT_EQ(to_json(yearly),
            holiday_with(R"("recurrence":null)",
                         R"("recurrence":{"rules":["FREQ=YEARLY"],"rdates":[],"exdates":[]})"));
  EventData reminded = holiday();
  // The trigger becomes an object with one key that names the alternative held.
  reminded.alarms.push_back(Alarm{AlarmTrigger{AlarmTrigger::MinutesBefore{15}}, false});
  EXPECT_EQ(to_json(reminded),
            holiday_with(R"("alarms":[])",
                         R"("alarms":[{"trigger":{"MinutesBefore":15},"email":false}])"));
}

// The round trip alone would miss an error that reading and writing share, so parsed values are
// also checked directly.
TEST(CalendarEventJson, ReadingThenWritingGivesTheSameBytes) {
  for (const std::string& text : {kHoliday, kFull}) {
    auto event = event_from_json(text);
    ASSERT_TRUE(event) << event.error().text();
    EXPECT_EQ(to_json(*event), text);
  }
  EXPECT_EQ(event_from_json(kHoliday), holiday());
  auto full = event_from_json(kFull);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "Q\"uote\\ \n \xc3\xa9/ \x1f");
  EXPECT_EQ(full->sequence, -1);
  // Fraction digits count from the left: ".250" is 250 milliseconds, so 250'000'000 nanoseconds
  // and not 250.
  EXPECT_EQ(std::get<Span::Timed>(full->span.value).start.wall.nanosecond, 250'000'000u);
  EXPECT_EQ(full->meeting->passcode, std::nullopt);
}

// A list is its records' own texts joined by commas, so the expected text can be put together from
// the two constants.
TEST(CalendarEventJson, ListsAreArraysOfRecords) {
  EXPECT_EQ(to_json(std::vector<EventData>{}), "[]");
  const std::vector<EventData> two{holiday(), *event_from_json(kFull)};
  const std::string text = to_json(two);
  EXPECT_EQ(text, "[" + kHoliday + "," + kFull + "]");
  EXPECT_EQ(events_from_json(text), two);
  EXPECT_EQ(events_from_json("[]"), std::vector<EventData>{});
  // One bad record fails the whole list, even after a good one. The message is the record's own
  // and does not say which element failed.
  auto bad = events_from_json("[" + kHoliday + ",{}]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing field `uid`");
}

// Tries five kinds of value in eight objects. The nested ones check that a skipped value is passed
// over whole, up to its own closing bracket.
TEST(CalendarEventJson, UnknownKeysAreSkippedAtEveryLevel) {
  const std::string values[] = {"1", "[1,[2]]", R"({"a":{"b":null}})", "null", R"("x")"};
  // Places inside kFull where an object opens, each followed by an unknown key.
  const std::string places[] = {
      R"({"uid")",      R"({"address":"boss)", R"({"person")", R"({"trigger")",
      R"({"provider")", R"({"rules")",         R"({"wall")",   R"({"start":"2025)",
  };
  for (const auto& place : places) {
    for (const auto& value : values) {
      // kFull has no all-day span, so the last place is found only in the appended holiday. The
      // other places are found in kFull because it comes first.
      std::string text = kFull + kHoliday;
      const auto at = text.find(place);
      ASSERT_NE(at, std::string::npos) << place;
      // Inserts just after the opening brace; the trailing comma joins the new key to the one that
      // used to be first.
      text.insert(at + 1, R"("extra":)" + value + ",");
      // The holiday appended above only lends its all-day span to the search; cut it off again.
      text.resize(text.size() - kHoliday.size());
      // For this place the insertion fell in the holiday part, so the cut above left a broken
      // text. It is replaced by a holiday with the extra key in its span.
      if (place == R"({"start":"2025)") {
        text = holiday_with(R"({"start")", R"({"extra":)" + value + R"(,"start")");
      }
      auto event = event_from_json(text);
      ASSERT_TRUE(event) << text << "\n" << event.error().text();
      // Unknown keys are dropped and not carried along: writing gives the text as it was before
      // the insertion.
      EXPECT_EQ(to_json(*event), place == R"({"start":"2025)" ? kHoliday : kFull) << place;
    }
  }
}

// Leaving out a nullable key must read the same as giving it as null.
TEST(CalendarEventJson, OptionalKeysMayBeMissing) {
  std::string text = kHoliday;
  // Five pieces take the comma after them. "color" is the last key, so its piece takes the comma
  // before it; either way the text stays valid JSON.
  for (const char* key : {R"("recurrence_id":null,)", R"("recurrence":null,)", R"("url":null,)",
                          R"("organizer":null,)", R"("meeting":null,)", R"(,"color":null)"}) {
    text.erase(text.find(key), std::string_view(key).size());
  }
  EXPECT_EQ(event_from_json(text), holiday());
  // Inside a meeting, the id and passcode only.
  auto meeting = event_from_json(holiday_with(
      R"("meeting":null)",
      R"("meeting":{"provider":"teams","join_url":"u","phones":[],"other_links":[]})"));
  ASSERT_TRUE(meeting) << meeting.error().text();
  EXPECT_EQ(meeting->meeting->meeting_id, std::nullopt);
  EXPECT_EQ(meeting->meeting->passcode, std::nullopt);
}

// Each case damages one thing in an otherwise good text. Several sit just past a limit:
// 9223372036854775808 is one more than the largest int64_t, +262143 is the year after the last,
// and +262142-12-31T23:59:59-01:00 has a valid local date but falls at 00:59:59 UTC on the next
// day, outside the range.
TEST(CalendarEventJson, ErrorsNameWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;  // contained in the error's text
  } cases[] = {
      {"{}", "missing field `uid`"},
      {holiday_with(R"(,"categories":[])", ""), "missing field `categories`"},
      {holiday_with(R"("meeting":null)",
                    R"("meeting":{"provider":"zoom","join_url":"u","other_links":[]})"),
       "missing field `phones`"},
      {holiday_with(R"("title":"Holiday")", R"("title":"Holiday","title":"Again")"),
       "duplicate field `title`"},
      {holiday_with(R"("confirmed")", R"("Confirmed")"), "unknown EventStatus: Confirmed"},
      {holiday_with(R"("title":"Holiday")", R"("title":null)"), "invalid type: null"},
      {holiday_with(R"("organizer":null)", R"("organizer":"boss")"), "struct Person"},
      {holiday_with(R"("attendees":[])",
                    R"("attendees":[{"person":{"address":"a","name":""},"role":1,)"
                    R"("response":"accepted","comment":"","is_me":false}])"),
       "invalid type: integer `1`"},
      {holiday_with(R"("attendees":[])",
                    R"("attendees":[{"person":{"address":"a","name":""},"role":"attendee",)"
                    R"("response":"accepted","comment":"","is_me":false}])"),
       "unknown Role: attendee"},
      {holiday_with(R"("sequence":0)", R"("sequence":1.5)"), "invalid type: floating point"},
      {holiday_with(R"("sequence":0)", R"("sequence":9223372036854775808)"), "expected i64"},
      {holiday_with(R"("sequence":0)", R"("sequence":"0")"), "invalid type: string"},
      {kHoliday + " x", "syntax error"},
      {"[" + kHoliday + "]", "struct EventData"},
      {holiday_with(R"("2025-03-01")", R"("+262143-01-01")"), "date out of range"},
      {holiday_with(R"("2025-03-01")", R"("2025-02-29")"), "invalid date"},
      {holiday_with(R"("2025-03-01")", R"("99999999999999999999-01-01")"), "invalid date"},
      {holiday_with(R"("AllDay")", R"("Weekly")"),
       "unknown variant `Weekly`, expected `AllDay` or `Timed`"},
      {holiday_with(R"({"AllDay":{"start":"2025-03-01","end":"2025-03-02"}})", R"("AllDay")"),
       "invalid type: unit variant, expected struct variant"},
      {holiday_with(R"({"start":"2025-03-01",)", R"({)"), "missing field `start`"},
      {holiday_with(R"("recurrence_id":null)",
                    R"("recurrence_id":{"Time":{"wall":"2026-03-14T09:00:00"}})"),
       "missing field `zone`"},
      {holiday_with(
           R"("recurrence_id":null)",
           R"("recurrence_id":{"Time":{"wall":"2026-03-14T09:00:00","zone":{"Tz":"europe/amsterdam"}}})"),
       "unknown time zone `europe/amsterdam`"},
      {holiday_with(
           R"("alarms":[])",
           R"("alarms":[{"trigger":{"At":"+262142-12-31T23:59:59-01:00"},"email":false}])"),
       "date-time out of range"},
      // Values nested without end must not reach the stack, skipped or not.
      {holiday_with(R"("title")", R"("deep":)" + std::string(100000, '[') + R"(,"title")"),
       "nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // Looks for a part of the message only, so the wording around it may change. None of the
    // expected parts occurs in "(read)", so accepted text fails too.
    EXPECT_NE(error_of(c.text).find(c.error), std::string::npos)
        << c.error << "\n  got: " << error_of(c.text);
  }
}

TEST(CalendarEventJson, StringsAreEscapedMinimally) {
  EventData e = holiday();
  e.title = "\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
  const std::string text = to_json(e);
  // The expected text needs two literals: the raw one keeps the backslashes the writer must
  // produce, and the ordinary one spells the bytes 7f, c3 and a9, which a raw literal cannot do
  // with escapes.
  EXPECT_NE(text.find(R"("title":"\"\\/\b\f\n\r\t\u0001\u001f)"
                      "\x7f\xc3\xa9\""),
            std::string::npos)
      << text;
  EXPECT_EQ(event_from_json(text), e);
}

TEST(CalendarTimeJson, TextsOfTimesReadBackToTheSameValue) {
  // The date and time stay fixed at 14 March, 09:30:00, so only the year and the fraction vary
  // between cases. Both must be in range, because the results are dereferenced unchecked.
  const auto wall = [](int64_t y, int64_t nanos) {
    return *WallTime::from_fields(*Date::from_ymd(y, 3, 14), 9, 30, 0, nanos);
  };
  struct Case {
    WallTime wall;
    std::string text;
  } cases[] = {
      {wall(2026, 250'000'000), "2026-03-14T09:30:00.250"},
      {wall(2026, 1'000), "2026-03-14T09:30:00.000001"},
      {wall(2026, 1), "2026-03-14T09:30:00.000000001"},
      {wall(2026, 0), "2026-03-14T09:30:00"},
      {wall(10000, 0), "+10000-03-14T09:30:00"},
      {wall(-1, 0), "-0001-03-14T09:30:00"},
      {wall(0, 0), "0000-03-14T09:30:00"},
      {wall(kLastYear, 0), "+262142-03-14T09:30:00"},
  };
  // Fractions are written with three, six or nine digits, the fewest that lose nothing: 1'000
  // nanoseconds gives ".000001". Zero gives no fraction.
  for (const auto& c : cases) {
    EXPECT_EQ(wall_text(c.wall), c.text);
    EXPECT_EQ(parse_wall_text(c.text), c.wall) << c.text;
  }
  EXPECT_EQ(instant_text(kLatestInstant), "+262142-12-31T23:59:59.999999999Z");
  EXPECT_EQ(parse_instant_text("+262142-12-31T23:59:59.999999999Z"), kLatestInstant);
  // The offset is subtracted to reach UTC: 10:30 at +01:00 is 09:30Z.
  EXPECT_EQ(parse_instant_text("2026-03-14T10:30:00+01:00"), Instant::at_utc(wall(2026, 0)));
  // Refused in turn: no "Z" or offset, hour 24, a one-digit month, a point without digits, and a
  // five-digit year without its sign.
  for (const char* bad : {"2026-03-14T09:30:00", "2026-03-14T24:00:00Z", "2026-3-14T09:30:00Z",
                          "2026-03-14T09:30:00.Z", "10000-03-14T09:30:00Z"}) {
    EXPECT_FALSE(parse_instant_text(bad)) << bad;
  }
}

TEST(CalendarTimeJson, ZonesAndMoments) {
  const Zone amsterdam = *tz::named("Europe/Amsterdam");
  const Date day = *Date::from_ymd(2026, 3, 14);
  const Local floating{*WallTime::from_fields(day, 9, 30, 0), Zone::floating()};
  EXPECT_EQ(to_json(Moment{floating}),
            R"({"Time":{"wall":"2026-03-14T09:30:00","zone":"Floating"}})");
  EXPECT_EQ(to_json(Moment{day}), R"({"Date":"2026-03-14"})");
  // Floating is written as a bare string, but the object form with a null value is read as well.
  EXPECT_EQ(moment_from_json(R"({"Time":{"wall":"2026-03-14T09:30:00","zone":{"Floating":null}}})"),
            Moment{floating});
  // Keys may come in a different order than the writer uses, with unknown ones between them.
  EXPECT_EQ(
      moment_from_json(
          R"({"Time":{"zone":{"Tz":"Europe/Amsterdam"},"x":1,"wall":"2026-03-14T09:30:00"}})"),
      (Moment{Local{floating.wall, amsterdam}}));
  // "Tz" needs a zone name, so the bare string is refused.
  EXPECT_FALSE(moment_from_json(R"({"Time":{"wall":"2026-03-14T09:30:00","zone":"Tz"}})"));
  // A moment is exactly one alternative; a second known key is refused even when its value is
  // null.
  EXPECT_FALSE(moment_from_json(R"({"Date":"2026-03-14","Time":null})"));
}

}  // namespace
}  // namespace vorel::calendar::model
