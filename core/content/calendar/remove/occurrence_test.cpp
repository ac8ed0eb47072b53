// Taking one occurrence out of a stored series, on the forms of start a server holds.
#include "core/content/calendar/remove/occurrence.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::remove {
namespace {

// A series of `start` with extra lines in the master, then extra components after it.
std::string series(std::string_view start, std::string_view master_lines = "",
                   std::string_view after = "") {
  // `start` comes without a line end, while `master_lines` and `after` must bring their own CRLF.
  // The ORGANIZER has no SCHEDULE-AGENT, so quieting always has a line to change.
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:s@x\r\n{}\r\n{}"
      "ORGANIZER:mailto:o@x\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:a@x\r\nEND:VEVENT\r\n{}"
      "END:VCALENDAR\r\n",
      start, master_lines, after);
}

// 09:00 on a day of November 2026 on the clocks of `zone`. Paris is an hour ahead of UTC then, so
// day 7 there means 08:00Z. The results are dereferenced unchecked: `day` must be 1 to 30.
model::Moment at_nine(int day, model::Zone zone) {
  return model::Moment{model::Local{
      *model::WallTime::from_fields(*model::Date::from_ymd(2026, 11, day), 9, 0, 0), zone}};
}

// Runs a table of stored series through `without_occurrence`, with UTC as the zone for floating
// times. A case ends in one of three ways: an error, nothing to write, or a new text that holds
// the expected EXDATE line.
TEST(RemoveOccurrence, WritesTheSeriesBackWithoutIt) {
  const model::Zone utc = *tz::zone("UTC");
  const model::Zone paris = *tz::zone("Europe/Paris");
  // Moves the occurrence of the 7th from 09:00Z to 10:00Z. Its RECURRENCE-ID keeps the old time,
  // and that is what the removal has to match, not the new DTSTART.
  const std::string override_7 =
      "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID:20261107T090000Z\r\n"
      "DTSTART:20261107T100000Z\r\nEND:VEVENT\r\n";
  struct Case {
    std::string name;
    std::string text;
    model::Moment at;
    // A line the result holds, or "" when nothing is to be written.
    std::string want;
    // When set, the call must fail with exactly this text and `want` is not looked at.
    std::string error = "";
  } cases[] = {
      {"utc", series("DTSTART:20261105T090000Z", "RRULE:FREQ=DAILY\r\n"), at_nine(7, utc),
       "EXDATE:20261107T090000Z"},
      {"override dropped", series("DTSTART:20261105T090000Z", "RRULE:FREQ=DAILY\r\n", override_7),
       at_nine(7, utc), "EXDATE:20261107T090000Z"},
      {"zone of the start",
       series("DTSTART;TZID=Europe/Paris:20261105T100000", "RRULE:FREQ=DAILY\r\n"), at_nine(7, utc),
       "EXDATE;TZID=Europe/Paris:20261107T100000"},
      {"all day", series("DTSTART;VALUE=DATE:20261105", "RRULE:FREQ=DAILY\r\n"),
       model::Moment{*model::Date::from_ymd(2026, 11, 7)}, "EXDATE;VALUE=DATE:20261107"},
      {"every parameter of the start, in its order",
       series("DTSTART;X-ORIGIN=\"Room 1, east\";TZID=Europe/Paris;x-n=a,b:20261105T100000",
              "RRULE:FREQ=DAILY\r\n"),
       at_nine(7, utc),
       "EXDATE;X-ORIGIN=\"Room 1, east\";TZID=Europe/Paris;x-n=a,b:20261107T100000"},
      {"excluded already",
       series("DTSTART:20261105T090000Z", "RRULE:FREQ=DAILY\r\nEXDATE:20261107T090000Z\r\n"),
       at_nine(7, paris) /* 08:00 UTC: another time */, "EXDATE:20261107T080000Z"},
      {"same instant excluded",
       series("DTSTART:20261105T090000Z", "RRULE:FREQ=DAILY\r\nEXDATE:20261107T090000Z\r\n"),
       at_nine(7, utc), ""},
      {"no repeat", series("DTSTART:20261105T090000Z"), at_nine(5, utc), ""},
      {"cancelled override",
       series("DTSTART:20261105T090000Z", "RRULE:FREQ=DAILY\r\n",
              "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID:20261107T090000Z\r\n"
              "DTSTART:20261107T090000Z\r\nSTATUS:CANCELLED\r\nEND:VEVENT\r\n"),
       at_nine(7, utc), ""},
      {"day of a timed series", series("DTSTART:20261105T090000Z", "RRULE:FREQ=DAILY\r\n"),
       model::Moment{*model::Date::from_ymd(2026, 11, 7)}, "",
       "the occurrence and its series disagree on whether they are all-day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = without_occurrence(c.text, "s@x", c.at, utc);
    // Checked before `want`, because an error case leaves `want` empty too and would otherwise be
    // taken for one with nothing to write.
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
      // names the one that failed.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    if (c.want.empty()) {
      // None is expected here, which is not the same as an empty text: it tells the caller that
      // there is nothing to write back.
      EXPECT_EQ(*got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got->has_value());
    // The first star opens the Result, the second the optional inside it.
    const std::string& text = **got;
    // The added line end makes the match run to the end of the line, so an EXDATE with more after
    // the expected value fails.
    EXPECT_NE(text.find(c.want + "\r\n"), std::string::npos) << text;
    // Holds for the whole text because the only override in the cases that write one is the one
    // being removed.
    EXPECT_EQ(text.find("RECURRENCE-ID"), std::string::npos) << text;
    EXPECT_NE(text.find("SCHEDULE-AGENT=CLIENT"), std::string::npos) << text;
    // The guest list has to stay: quieting marks the organizer's line and leaves the attendees
    // alone.
    EXPECT_NE(text.find("ATTENDEE"), std::string::npos) << text;
  }
}

// The object is sound and repeats, but its only UID is s@x, so the lookup of the master fails and
// the error names the UID asked for.
TEST(RemoveOccurrence, AnObjectWithoutTheSeriesFails) {
  const model::Zone utc = *tz::zone("UTC");
  auto got = without_occurrence(series("DTSTART:20261105T090000Z", "RRULE:FREQ=DAILY\r\n"),
                                "other@x", at_nine(7, utc), utc);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "the calendar object has no series other@x");
}

// The RRULE matters: without it the call would stop early with nothing to write and never reach
// the check for DTSTART.
TEST(RemoveOccurrence, ASeriesWithoutAStartFails) {
  const model::Zone utc = *tz::zone("UTC");
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:s@x\r\nRRULE:FREQ=DAILY\r\n"
      "SUMMARY:Daily\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto got = without_occurrence(text, "s@x", at_nine(7, utc), utc);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "the series has no start");
}

// Only the cancelled occurrence's lines change: the EXDATE comes in, its override and the
// organizer's quieting go or change, and every other byte (folded lines, unknown properties,
// other meetings, the time zone) is written back as it was read.
TEST(RemoveOccurrence, EverythingElseStaysByteForByte) {
  const model::Zone utc = *tz::zone("UTC");
  // Holds a series with two moved overrides, the 7th to 11:00 and the 8th to 12:00, and an
  // unrelated meeting. The folded SUMMARY and the quoted semicolon in X-OTHER would show any
  // rewriting of lines that should only be copied.
  const std::string before =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Server//EN\r\nX-WR-CALNAME:Work\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261105T100000\r\n"
      "RRULE:FREQ=DAILY;COUNT=10\r\nSUMMARY:A long title that the server folded at seventy-fiv\r\n"
      " e octets\r\nX-OTHER;P=\"a;b\":value\r\n"
      "ORGANIZER;CN=O:mailto:o@x\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:a@x\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20261107T100000\r\n"
      "DTSTART;TZID=Europe/Paris:20261107T110000\r\nORGANIZER;CN=O:mailto:o@x\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20261108T100000\r\n"
      "DTSTART;TZID=Europe/Paris:20261108T120000\r\nORGANIZER;CN=O:mailto:o@x\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:other@x\r\nDTSTART:20261109T090000Z\r\n"
      "ORGANIZER;CN=O:mailto:o@x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The override of the 7th is gone and the EXDATE stands last in the master, with the TZID of its
  // DTSTART. SCHEDULE-AGENT follows CN in the master and in the override of the 8th, since both
  // share the UID; the organizer line of other@x stays as it was.
  const std::string after =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Server//EN\r\nX-WR-CALNAME:Work\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261105T100000\r\n"
      "RRULE:FREQ=DAILY;COUNT=10\r\nSUMMARY:A long title that the server folded at seventy-fiv\r\n"
      " e octets\r\nX-OTHER;P=\"a;b\":value\r\n"
      "ORGANIZER;CN=O;SCHEDULE-AGENT=CLIENT:mailto:o@x\r\n"
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@x\r\n"
      "EXDATE;TZID=Europe/Paris:20261107T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20261108T100000\r\n"
      "DTSTART;TZID=Europe/Paris:20261108T120000\r\n"
      "ORGANIZER;CN=O;SCHEDULE-AGENT=CLIENT:mailto:o@x\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:other@x\r\nDTSTART:20261109T090000Z\r\n"
      "ORGANIZER;CN=O:mailto:o@x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The original time of the occurrence, 10:00 in Paris, as its RECURRENCE-ID gives it, not the
  // 11:00 it was moved to.
  const model::Moment seventh{
      model::Local{*model::WallTime::from_fields(*model::Date::from_ymd(2026, 11, 7), 10, 0, 0),
                   *tz::zone("Europe/Paris")}};
  auto got = without_occurrence(before, "s@x", seventh, utc);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  // Compares the whole text, so a moved property or a changed fold fails as well.
  EXPECT_EQ(**got, after);
}

}  // namespace
}  // namespace vorel::calendar::remove
