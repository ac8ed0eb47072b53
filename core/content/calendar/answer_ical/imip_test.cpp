// iTIP replies as the organizer receives them.
#include "core/content/calendar/answer_ical/imip.h"

#include <gtest/gtest.h>

#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::rsvp {
namespace {

// Puts a CR before every LF, so the fixtures can be written with bare "\n" and still end their
// lines the way iCalendar does. Text that already holds CRLF would come out with two CRs.
std::string crlf_ics(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Builds a one-event invitation for 5 January 2030, 09:00 to 10:00 in Brussels. The organizer line
// comes without its line break, while the attendees must bring one after the last line, because
// END:VEVENT is appended straight behind them. Two zones are declared but the event's times name
// only Brussels, which lets a test see whether the unused one is dropped.
std::string request_with(std::string_view organizer_line, std::string_view attendees,
                         std::string_view method = "REQUEST") {
  return crlf_ics(
      "BEGIN:VCALENDAR\nVERSION:2.0\nMETHOD:" + std::string(method) +
      "\nBEGIN:VTIMEZONE\nTZID:Europe/Brussels\nEND:VTIMEZONE\nBEGIN:VTIMEZONE\n"
      "TZID:America/New_York\nEND:VTIMEZONE\nBEGIN:VEVENT\nUID:u-1\nSEQUENCE:3\n"
      "DTSTART;TZID=Europe/Brussels:20300105T090000\nDTEND;TZID=Europe/Brussels:20300105T100000\n"
      "SUMMARY:Plan, review\nLOCATION:Room 1\n" +
      std::string(organizer_line) + "\n" + std::string(attendees) + "END:VEVENT\nEND:VCALENDAR\n");
}

constexpr std::string_view kOrganizer = "ORGANIZER;CN=Olga Org:mailto:olga@example.com";
constexpr std::string_view kGuests =
    "ATTENDEE;CN=Olga Org;PARTSTAT=ACCEPTED:mailto:olga@example.com\n"
    "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION;CN=Me Myself:mailto:Me@Example.org\n"
    "ATTENDEE;RSVP=TRUE;CN=Other:mailto:other@example.net\n";

// Answers for an account owning two addresses, with no recurrence id, so the answer covers the
// whole event. The Result goes back unchecked, for the tests to look at either the message or the
// error.
Result<compose::Built> reply(const std::string& calendar, Answer answer,
                             std::optional<std::string> comment = std::nullopt) {
  const std::vector<std::string> own = {"me@example.org", "me@work.example"};
  ReplyRequest request{comment, calendar, "me@example.org", own, std::nullopt, answer};
  return imip_reply(request, *tz::zone("UTC"));
}

// Restarts one character after the previous hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ImipReply, NamesOnlyTheUserAndGoesOnlyToTheOrganizer) {
  auto built = reply(request_with(kOrganizer, kGuests), Answer::Tentative);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->recipients, std::vector<std::string>{"olga@example.com"});
  EXPECT_EQ(built->sender, "me@example.org");
  const std::string& raw = built->raw;
  EXPECT_EQ(occurrences(raw, "ATTENDEE"), 1u);
  // The user's own line as the invitation wrote it, with only PARTSTAT changed and RSVP gone.
  EXPECT_NE(raw.find("ATTENDEE;PARTSTAT=TENTATIVE;CN=Me Myself:mailto:Me@Example.org\r\n"),
            std::string::npos)
      << raw;
  EXPECT_EQ(raw.find("other@example.net"), std::string::npos);
  EXPECT_NE(raw.find("Subject: Tentative: Plan, review"), std::string::npos);
  EXPECT_NE(raw.find("method=REPLY; charset=utf-8"), std::string::npos) << raw;
  // The invitation has no PRODID, so the reply writes this line itself, whereas SEQUENCE:3 repeats
  // the invitation's number and ties the answer to that revision.
  EXPECT_NE(raw.find("PRODID:-//Vorel//Vorel 0.1.0//EN\r\n"), std::string::npos);
  EXPECT_NE(raw.find("METHOD:REPLY\r\n"), std::string::npos);
  EXPECT_NE(raw.find("SEQUENCE:3\r\n"), std::string::npos);
  // Only the zone the times name travels with it.
  EXPECT_NE(raw.find("TZID:Europe/Brussels"), std::string::npos);
  EXPECT_EQ(raw.find("America/New_York"), std::string::npos);
  EXPECT_EQ(raw.find("Content-Disposition"), std::string::npos);
  EXPECT_NE(raw.find("Me@Example.org has tentatively accepted this invitation."),
            std::string::npos);
}

TEST(ImipReply, AUserInvitedThroughAListAnswersForTheAccount) {
  auto built = reply(request_with(kOrganizer, "ATTENDEE:mailto:team@example.com\n"),
                     Answer::Decline, "Sorry, away;\nnext week");
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_NE(built->raw.find("ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.org\r\n"),
            std::string::npos)
      << built->raw;
  // iCalendar text escapes commas, semicolons and line breaks with a backslash, so the note's real
  // line break arrives as a backslash and an n and can't end the property early.
  EXPECT_NE(built->raw.find("COMMENT:Sorry\\, away\\;\\nnext week"), std::string::npos);
}

TEST(ImipReply, RefusesWhatItCannotAnswer) {
  struct Case {
    const char* name;
    std::string calendar;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a cancellation", request_with(kOrganizer, kGuests, "CANCEL"),
       "this calendar mail is a CANCEL, not an invitation"},
      {"no organizer", request_with("", kGuests), "the invitation names no organizer"},
      // An organizer naming several addresses must not make the reply go to more than one.
      {"an address list as organizer",
       request_with("ORGANIZER:mailto:olga@example.com,eve@example.net", kGuests),
       "the invitation's organizer has no address"},
      {"a display name in the address",
       request_with("ORGANIZER:mailto:Olga <olga@example.com>", kGuests),
       "the invitation's organizer has no address"},
      {"no calendar", "hello", "the invitation holds no calendar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = reply(c.calendar, Answer::Accept);
    // The error may be read only from a failed Result, hence the assertion before it. A case that
    // unexpectedly succeeds ends the whole test, and SCOPED_TRACE puts its name in the failure.
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), c.error);
  }
}

// One occurrence of a series the invitation holds no VEVENT for is built from the series: moved
// to its start with its length kept, and named by a RECURRENCE-ID in the series' zone.
TEST(ImipReply, AnOccurrenceOfTheSeriesIsBuiltFromIt) {
  std::string weekly = request_with(kOrganizer, kGuests);
  // A replace of length zero is an insertion: the rule lands in front of the SUMMARY line. It
  // carries its own CRLF because request_with has already converted the text.
  weekly.replace(weekly.find("SUMMARY"), 0, "RRULE:FREQ=WEEKLY;COUNT=4\r\n");
  const auto brussels = *tz::zone("Europe/Brussels");
  // The weekly rule starts on 5 January, so 12 January at 09:00 is its second occurrence. The
  // start moves by seven days, 604800 seconds, and the same shift takes DTEND from 5 January 10:00
  // to 12 January 10:00.
  const model::Moment second{model::Local{
      *model::WallTime::from_fields(*model::Date::from_ymd(2030, 1, 12), 9, 0, 0), brussels}};
  const std::vector<std::string> own = {"me@example.org"};
  ReplyRequest request{std::nullopt, weekly, "me@example.org", own, second, Answer::Accept};
  auto built = imip_reply(request, *tz::zone("UTC"));
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_NE(built->raw.find("RECURRENCE-ID;TZID=Europe/Brussels:20300112T090000\r\n"),
            std::string::npos)
      << built->raw;
  EXPECT_NE(built->raw.find("DTSTART;TZID=Europe/Brussels:20300112T090000\r\n"), std::string::npos);
  EXPECT_NE(built->raw.find("DTEND;TZID=Europe/Brussels:20300112T100000\r\n"), std::string::npos);
  EXPECT_EQ(built->raw.find("RRULE"), std::string::npos);
}

TEST(ImipCounter, ProposesANewTimeWithTheSameMessageIdEachTime) {
  const std::string calendar = request_with(kOrganizer, kGuests);
  const std::vector<std::string> own = {"me@example.org"};
  // The instants are 3600 seconds apart, so the proposal runs from 08:30 to 09:30 UTC. The
  // calendar part is expected to hold it in UTC form, and the readable sentence in Brussels time,
  // one hour ahead in January: 09:30 to 10:30.
  const model::Instant start{1894091400, 0};  // 2030-01-08 08:30 UTC
  const model::Instant end{1894095000, 0};
  ReplyRequest request{"Later?", calendar, "me@example.org", own, std::nullopt, Answer::Decline};
  auto built = imip_counter(request, start, end, *tz::zone("Europe/Brussels"));
  ASSERT_TRUE(built) << built.error().text();
  const std::string& raw = built->raw;
  EXPECT_NE(raw.find("METHOD:COUNTER\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("DTSTART:20300108T083000Z\r\nDTEND:20300108T093000Z\r\n"), std::string::npos);
  EXPECT_NE(raw.find("LOCATION:Room 1"), std::string::npos);
  EXPECT_NE(raw.find("Subject: New time proposed: Plan, review"), std::string::npos);
  EXPECT_NE(raw.find("Me Myself proposes a new time: Tue 8 Jan 2030, 09:30 to 10:30 "
                     "(Europe/Brussels)."),
            std::string::npos)
      << raw;
  EXPECT_EQ(occurrences(raw, "ATTENDEE"), 1u);
  // A second call with the same request, times and zone must arrive at the same message id, so
  // that a proposal sent again can be recognised as the same mail.
  EXPECT_EQ(imip_counter(request, start, end, *tz::zone("Europe/Brussels"))->message_id,
            built->message_id);

  struct Case {
    Answer answer;
    model::Instant end;
    std::string calendar;
    std::string error;
  };
  std::string all_day = calendar;
  // Only the text of the DTSTART line is swapped, its exact length taken from the same string.
  // DTEND keeps its timed value, so the refusal below rests on the start being a date.
  all_day.replace(all_day.find("DTSTART;TZID=Europe/Brussels:20300105T090000"),
                  std::string("DTSTART;TZID=Europe/Brussels:20300105T090000").size(),
                  "DTSTART;VALUE=DATE:20300105");
  // The first case pairs Accept with text that isn't a calendar and still expects the complaint
  // about Accept, so the answer has to be judged before the calendar is read. In the second the
  // end equals the start: a proposal of zero length is refused too.
  const std::vector<Case> cases = {
      {Answer::Accept, end, "not even a calendar",
       "A new time goes with Maybe or Decline, not with Accept."},
      {Answer::Tentative, start, calendar, "The proposed meeting ends before it starts."},
      {Answer::Tentative, end, all_day,
       "This meeting lasts all day; Vorel proposes new times for meetings with a start and an "
       "end time."},
  };
  for (const auto& c : cases) {
    ReplyRequest r{std::nullopt, c.calendar, "me@example.org", own, std::nullopt, c.answer};
    auto refused = imip_counter(r, start, c.end, *tz::zone("UTC"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

// The organizer's refusal goes to the proposing guest alone, whose line loses its PARTSTAT; a
// proposal that names its guest by something other than one address is refused, so that the
// refusal can never be addressed to a list.
TEST(ImipDeclineCounter, GoesToTheOneGuestWhoProposed) {
  auto counter = [](std::string_view guest) {
    return crlf_ics(
        "BEGIN:VCALENDAR\nVERSION:2.0\nMETHOD:COUNTER\nBEGIN:VEVENT\nUID:u-1\n"
        "SEQUENCE:3\nDTSTART:20300108T083000Z\nDTEND:20300108T093000Z\n"
        "ORGANIZER:mailto:olga@example.com\nATTENDEE;CN=Bo;PARTSTAT=TENTATIVE:mailto:" +
        std::string(guest) + "\nEND:VEVENT\nEND:VCALENDAR\n");
  };
  const auto utc = *tz::zone("UTC");
  // The title is passed with spaces around it. The Subject check below has a single space after
  // the colon, so it fails if the leading one isn't trimmed.
  auto built = imip_decline_counter(counter("bo@example.net"), "u-1", std::nullopt,
                                    "olga@example.com", "bo@example.net", " Plan ", utc);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->recipients, std::vector<std::string>{"bo@example.net"});
  EXPECT_NE(built->raw.find("METHOD:DECLINECOUNTER\r\n"), std::string::npos);
  EXPECT_NE(built->raw.find("ATTENDEE;CN=Bo:mailto:bo@example.net\r\n"), std::string::npos)
      << built->raw;
  EXPECT_NE(built->raw.find("Subject: New time declined: Plan"), std::string::npos);
  EXPECT_EQ(built->raw.find("DTSTART"), std::string::npos);

  struct Case {
    std::string text;
    std::string proposer;
    std::string error;
  };
  // In the first case the guest line and the requested proposer are the same text, so comparing
  // strings alone would accept it; the comma-separated list must still make it fail. The last case
  // is a REQUEST and not a COUNTER.
  const std::vector<Case> cases = {
      {counter("bo@example.net,eve@example.org"), "bo@example.net,eve@example.org",
       "the proposal doesn't name bo@example.net,eve@example.org as a guest"},
      {counter("bo@example.net"), "cy@example.net",
       "the proposal doesn't name cy@example.net as a guest"},
      {request_with(kOrganizer, kGuests), "bo@example.net",
       "this calendar mail isn't a proposal for a new time"},
  };
  for (const auto& c : cases) {
    auto refused = imip_decline_counter(c.text, "u-1", std::nullopt, "olga@example.com", c.proposer,
                                        "Plan", utc);
    ASSERT_FALSE(refused) << c.proposer;
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

// A proposal for one occurrence whose RECURRENCE-ID names a zone the proposal defines itself is
// found by the instant that zone gives it.
TEST(ImipDeclineCounter, FindsAnOccurrenceInTheProposalsOwnZone) {
  // "Custom Brussels" is not a time zone database name, so its offset has to come from the
  // VTIMEZONE: standard time, +01:00, from the last Sunday in October. On 8 November 2030 the
  // RECURRENCE-ID's 09:00 is therefore 08:00 UTC, the same instant as 09:00 in Europe/Brussels.
  const std::string counter = crlf_ics(
      "BEGIN:VCALENDAR\nVERSION:2.0\nMETHOD:COUNTER\nBEGIN:VTIMEZONE\nTZID:Custom Brussels\n"
      "BEGIN:STANDARD\nDTSTART:19701025T030000\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\n"
      "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nEND:STANDARD\nBEGIN:DAYLIGHT\n"
      "DTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nTZOFFSETFROM:+0100\n"
      "TZOFFSETTO:+0200\nEND:DAYLIGHT\nEND:VTIMEZONE\nBEGIN:VEVENT\nUID:u-1\nSEQUENCE:2\n"
      "RECURRENCE-ID;TZID=Custom Brussels:20301108T090000\n"
      "DTSTART;TZID=Custom Brussels:20301108T100000\nDTEND;TZID=Custom Brussels:20301108T110000\n"
      "ORGANIZER:mailto:olga@example.com\nATTENDEE;CN=Bo;PARTSTAT=TENTATIVE:mailto:bo@example.net\n"
      "END:VEVENT\nEND:VCALENDAR\n");
  const auto brussels = *tz::zone("Europe/Brussels");
  struct Case {
    int hour;
    bool found;
  };
  // 09:00 is the RECURRENCE-ID and 10:00 the newly proposed DTSTART. Asking for 10:00 must find
  // nothing: the lookup goes by the occurrence's original time, not by where the proposal moves
  // it.
  for (const Case c : {Case{9, true}, Case{10, false}}) {
    const model::Moment at{model::Local{
        model::WallTime::from_fields(model::Date::from_ymd(2030, 11, 8).value(), c.hour, 0, 0)
            .value(),
        brussels}};
    auto built = imip_decline_counter(counter, "u-1", at, "olga@example.com", "bo@example.net",
                                      "Plan", brussels);
    if (!c.found) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().text(), "the proposal holds no event");
      continue;
    }
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_NE(built->raw.find("RECURRENCE-ID;TZID=Custom Brussels:20301108T090000"),
              std::string::npos)
        << built->raw;
  }
}

// The copied lines keep the names, parameters and values the organizer's text wrote; only the
// first line of each name is copied.
TEST(ImipEcho, CopiesEachFirstLineAsWritten) {
  const std::string text = crlf_ics(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nuid:u-1\nSummary;Language=en:Plan\\, review\n"
      "SUMMARY:second\nSequence:4\nEND:VEVENT\nEND:VCALENDAR\n");
  const auto object = ical_edit::Object::parse(text);
  const Component* source = object.event("u-1", std::nullopt);
  ASSERT_NE(source, nullptr);
  // LOCATION is asked for but absent from the source, so nothing is written for it. The source has
  // no DTSTAMP either; echo adds that line itself, and the check stops before its value.
  const Component out = echo(*source, {"UID", "SUMMARY", "SEQUENCE", "LOCATION"});
  std::string written;
  ical_edit::write_nodes(out.children, "\r\n", written);
  ASSERT_TRUE(written.starts_with(
      "uid:u-1\r\nSummary;Language=en:Plan\\, review\r\nSequence:4\r\nDTSTAMP:"))
      << written;
  // SEQUENCE is found whatever its case, so no second one is added.
  EXPECT_EQ(written.find("SEQUENCE"), std::string::npos) << written;
  // SEQUENCE is missing from the names here, so the source's 4 isn't copied and echo adds
  // SEQUENCE:0. A caller that wants the real number must ask for it.
  const Component bare = echo(*source, {"UID"});
  std::string plain;
  ical_edit::write_nodes(bare.children, "\r\n", plain);
  EXPECT_TRUE(plain.starts_with("uid:u-1\r\nSEQUENCE:0\r\nDTSTAMP:")) << plain;
}

TEST(ImipMail, MessageIdFollowsTheSeed) {
  auto mail = [](std::optional<std::string> seed, std::string_view sender) {
    return imip_mail(ImipMessage{"s", "t", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", std::nullopt,
                                 "o@example.com", std::move(seed), sender, "REPLY"})
        .value()
        .message_id;
  };
  EXPECT_EQ(mail("x", "a@b@example.com"), mail("x", "a@b@example.com"));
  EXPECT_TRUE(mail("x", "a@b@example.com").ends_with("@example.com"));
  // A sender without an @ offers no domain, so the id ends in vorel.invalid instead, a name under
  // the reserved .invalid top level.
  EXPECT_TRUE(mail("x", "nobody").ends_with("@vorel.invalid"));
  EXPECT_NE(mail(std::nullopt, "a@example.com"), mail(std::nullopt, "a@example.com"));
}

}  // namespace
}  // namespace vorel::calendar::rsvp
