// Answers written into stored calendar objects: the user's lines change, every other line comes
// back byte for byte, an occurrence without an override gets one, and an answer the object
// cannot take fails with the user's words.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/calendar/answer_ical/rsvp.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::rsvp {
namespace {

// Runs literal calendar texts through answer_in_ical, is_me and prop_moment and compares what
// comes back with literal text, flags or moments. The answer tests start from one weekly series
// and derive both their variant inputs and their expected outputs from it by text replacement, so
// a byte the replacement leaves alone must come back unchanged. The cases sit in tables, and a
// failing check prints the case's name, line or expected error. The tests share constants and
// small helpers but no mutable state, so their order doesn't matter.
constexpr std::string_view kWeekly =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Loopback test//EN\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:weekly@example.org\r\n"
    "DTSTAMP:20261101T120000Z\r\n"
    "DTSTART;TZID=Europe/Amsterdam:20261105T100000\r\n"
    "DTEND;TZID=Europe/Amsterdam:20261105T110000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10\r\n"
    "SUMMARY:Weekly\\, planning\r\n"
    "ORGANIZER;CN=\"Olga O\":mailto:olga@example.org\r\n"
    "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bob:mailto:bob@example.org\r\n"
    "SEQUENCE:2\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Has to equal the line in kWeekly byte for byte, line break included: with() looks for this text
// when it builds the expected output.
constexpr std::string_view kAnnLine =
    "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ann@example.com\r\n";

// The lookup is dereferenced unchecked, so pass only names that the zone data holds.
model::Zone zone(std::string_view name) { return *tz::zone(name); }

// A full hour in November 2026. Amsterdam is one hour ahead of UTC then, so at_utc(12, 9) is 10:00
// there on the 12th, the start of the series' second occurrence.
model::Moment at_utc(int d, int h) {
  return model::Moment{model::Local{
      *model::WallTime::from_fields({2026, 11, static_cast<uint8_t>(d)}, h, 0, 0), zone("UTC")}};
}

// Replaces each match, so `from` must be long enough to occur once when a single line is meant.
std::string with(std::string_view text, std::string_view from, std::string_view to) {
  return text::replace_all(text, from, to);
}

// The override of 12 November as a user's answer adds it, with the answer in it.
std::string override_of_12th(std::string_view partstat) {
  // Differs from the series in three ways besides the answer: RRULE is gone, start and end lie
  // seven days later with the hour's length kept, and RECURRENCE-ID comes last. That line is in
  // the series' zone although the test names the occurrence in UTC.
  return std::string(
             "BEGIN:VEVENT\r\n"
             "UID:weekly@example.org\r\n"
             "DTSTAMP:20261101T120000Z\r\n"
             "DTSTART;TZID=Europe/Amsterdam:20261112T100000\r\n"
             "DTEND;TZID=Europe/Amsterdam:20261112T110000\r\n"
             "SUMMARY:Weekly\\, planning\r\n"
             "ORGANIZER;CN=\"Olga O\":mailto:olga@example.org\r\n"
             "ATTENDEE;CN=Ann;PARTSTAT=") +
         std::string(partstat) +
         ";RSVP=TRUE:mailto:ann@example.com\r\n"
         "ATTENDEE;CN=Bob:mailto:bob@example.org\r\n"
         "SEQUENCE:2\r\n"
         "RECURRENCE-ID;TZID=Europe/Amsterdam:20261112T100000\r\n"
         "END:VEVENT\r\n";
}

TEST(AnswerInIcal, WritesOnlyTheUsersLinesAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::optional<model::Moment> occurrence;
    std::vector<std::string> own;
    Rsvp rsvp;
    Result<std::string> want;
  };
  // Left at its defaults, which the first case expects to be written as ACCEPTED.
  Rsvp accept;
  Rsvp quiet_decline;
  quiet_decline.answer = Answer::Decline;
  quiet_decline.notify = false;
  // The comma and the CRLF test two encodings of one note. In the quoted parameter CR and LF each
  // become a space, hence two spaces before "away"; in the property the comma is escaped and the
  // pair becomes a single \n.
  quiet_decline.note = "Sorry,\r\naway";
  Rsvp tentative;
  tentative.answer = Answer::Tentative;
  // Anchors the expected private comment between the last property and END:VEVENT, where a newly
  // added property belongs.
  const std::string after_end = "SEQUENCE:2\r\nEND:VEVENT\r\n";
  const Case cases[] = {
      {"accept, the own address in capitals",
       std::nullopt,
       {"ANN@EXAMPLE.COM"},
       accept,
       with(kWeekly, kAnnLine,
            "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:ann@example.com\r\n")},
      {"decline with a note, organizer not told",
       std::nullopt,
       {"ann@example.com"},
       quiet_decline,
       with(with(with(kWeekly,
                      "ORGANIZER;CN=\"Olga O\":", "ORGANIZER;CN=\"Olga O\";SCHEDULE-AGENT=CLIENT:"),
                 kAnnLine,
                 // Folded at 75 octets.
                 "ATTENDEE;CN=Ann;PARTSTAT=DECLINED;RSVP=TRUE;X-RESPONSE-COMMENT=\"Sorry,  awa\r\n"
                 " y\":mailto:ann@example.com\r\n"),
            after_end,
            "SEQUENCE:2\r\nX-CALENDARSERVER-PRIVATE-COMMENT:Sorry\\,\\naway\r\n"
            "END:VEVENT\r\n")},
      {"one occurrence, given in UTC, gets its own override",
       at_utc(12, 9),
       {"ann@example.com"},
       tentative,
       with(kWeekly, "END:VEVENT\r\n", "END:VEVENT\r\n" + override_of_12th("TENTATIVE"))},
      {"someone else's address",
       std::nullopt,
       {"zed@example.com", "ann@example.com.evil"},
       accept,
       std::unexpected(Error::other(
           "zed@example.com isn't on this meeting's guest list, so Vorel can't answer for it."))},
  };
  for (const Case& c : cases) {
    auto got = answer_in_ical(kWeekly, "weekly@example.org", c.occurrence, c.own, c.rsvp,
                              zone("Europe/Amsterdam"));
    // Must come before the comparisons: it ends the test on a mismatch, so neither side is read as
    // a value when it holds an error.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got)
      EXPECT_EQ(*got, *c.want) << c.name;
    else
      EXPECT_EQ(got.error().text(), c.want.error().text()) << c.name;
  }
}

TEST(AnswerInIcal, RefusesWhatTheObjectCannotTake) {
  // Start and end change together, because a date start with a timed end would be no valid event.
  // The end date is exclusive, so 5 to 6 November is one day.
  const std::string all_day = with(
      with(kWeekly, "DTSTART;TZID=Europe/Amsterdam:20261105T100000", "DTSTART;VALUE=DATE:20261105"),
      "DTEND;TZID=Europe/Amsterdam:20261105T110000", "DTEND;VALUE=DATE:20261106");
  // One case for an unknown UID, one for a timed occurrence of an all-day series, and one for a
  // series without DTSTART, from which no override can be placed.
  struct Case {
    std::string text;
    std::string uid;
    std::optional<model::Moment> occurrence;
    std::string error;
  } cases[] = {
      {std::string(kWeekly), "other@example.org", std::nullopt,
       "the calendar object has no event other@example.org"},
      {all_day, "weekly@example.org", at_utc(12, 9),
       "the occurrence and its series disagree on whether they are all-day"},
      {with(kWeekly, "DTSTART;TZID=Europe/Amsterdam:20261105T100000\r\n", ""), "weekly@example.org",
       at_utc(12, 9), "the series has no start"},
  };
  for (const auto& c : cases) {
    auto got = answer_in_ical(c.text, c.uid, c.occurrence, {"ann@example.com"}, Rsvp{},
                              zone("Europe/Amsterdam"));
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(AnswerInIcal, AnAllDayOccurrenceMovesByWholeDays) {
  const std::string all_day = with(
      with(kWeekly, "DTSTART;TZID=Europe/Amsterdam:20261105T100000", "DTSTART;VALUE=DATE:20261105"),
      "DTEND;TZID=Europe/Amsterdam:20261105T110000", "DTEND;VALUE=DATE:20261106");
  // The occurrence is a plain date seven days after the series' start, so the start goes from the
  // 5th to the 12th and the exclusive end from the 6th to the 13th.
  auto got = answer_in_ical(all_day, "weekly@example.org", model::Moment{model::Date{2026, 11, 12}},
                            {"ann@example.com"}, Rsvp{}, zone("Europe/Amsterdam"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Searching for both lines as one string also checks that DTEND still directly follows DTSTART.
  EXPECT_NE(got->find("DTSTART;VALUE=DATE:20261112\r\nDTEND;VALUE=DATE:20261113\r\n"),
            std::string::npos)
      << *got;
  EXPECT_NE(got->find("RECURRENCE-ID;VALUE=DATE:20261112\r\n"), std::string::npos) << *got;
}

// A mailto: value decides when there is one, whatever EMAIL says: the third and fourth cases swap
// the two addresses to show it. EMAIL counts when the value is another kind of URI.
TEST(AnswerInIcal, AttendeesAreTheUsersByMailtoOrEmail) {
  struct Case {
    std::string line;
    bool mine;
  } cases[] = {
      {"ATTENDEE:mailto:Ann@Example.com", true},
      {"ATTENDEE;EMAIL=ann@example.com:urn:uuid:5e1f", true},
      {"ATTENDEE;EMAIL=bob@example.org:mailto:ann@example.com", true},
      {"ATTENDEE;EMAIL=ann@example.com:mailto:bob@example.org", false},
      {"ATTENDEE:urn:uuid:5e1f", false},
  };
  for (const auto& c : cases) {
    // The event stands without a VCALENDAR around it, so it is node 0. `object` must outlive
    // `prop`, which points into it.
    const auto object =
        ical_edit::Object::parse("BEGIN:VEVENT\r\n" + c.line + "\r\nEND:VEVENT\r\n");
    const ical_edit::Prop* prop = object.nodes.at(0).component()->prop("ATTENDEE");
    ASSERT_NE(prop, nullptr) << c.line;
    EXPECT_EQ(is_me(*prop, {"ann@example.com"}), c.mine) << c.line;
  }
}

// Eight digits read as a date even without VALUE=DATE, and a time with neither Z nor TZID keeps an
// empty zone. An unknown zone, month 13 and the dashed form give no moment instead of a guessed
// one.
TEST(AnswerInIcal, DateTimePropertiesReadAsMoments) {
  struct Case {
    std::string line;
    std::optional<model::Moment> want;
  } cases[] = {
      {"DTSTART;VALUE=DATE:20261105", model::Moment{model::Date{2026, 11, 5}}},
      {"DTSTART:20261105", model::Moment{model::Date{2026, 11, 5}}},
      {"DTSTART:20261105T100000Z", at_utc(5, 10)},
      {"DTSTART:20261105T100000",
       model::Moment{model::Local{*model::WallTime::from_fields({2026, 11, 5}, 10, 0, 0), {}}}},
      {"DTSTART;TZID=Europe/Amsterdam:20261105T100000",
       model::Moment{model::Local{*model::WallTime::from_fields({2026, 11, 5}, 10, 0, 0),
                                  zone("Europe/Amsterdam")}}},
      {"DTSTART;TZID=Nowhere/Atlantis:20261105T100000", std::nullopt},
      {"DTSTART;VALUE=DATE:20261305", std::nullopt},
      {"DTSTART:2026-11-05", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto object =
        ical_edit::Object::parse("BEGIN:VEVENT\r\n" + c.line + "\r\nEND:VEVENT\r\n");
    EXPECT_EQ(prop_moment(*object.nodes.at(0).component()->prop("DTSTART")), c.want) << c.line;
  }
}

}  // namespace
}  // namespace vorel::calendar::rsvp
