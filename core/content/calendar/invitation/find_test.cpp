// Invitations read from mail as calendar services and RFC 5546's examples write them.
#include "core/content/calendar/invitation/find.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::invitation {
namespace {

using model::Instant;

// Resolves the folder from this source file: four levels up from core/content/calendar/invitation
// is the root that holds tests/. A file that can't be opened gives an empty string, not an error.
std::string invitation_fixture(const std::string& name) {
  auto path = std::filesystem::path(__FILE__).parent_path() /
              "../../../../tests/fixtures/invitations" / name;
  // Binary mode keeps the line ends of the mail as they are stored on every platform.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expects bare LF line ends; text that already has CRLF would come out with a doubled CR.
std::string lf_to_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A mail whose body is the calendar text alone, as RFC 6047 section 4.1 shows it.
std::string calendar_mail(std::string_view from, std::string_view method, std::string_view ics) {
  // `method` goes into the Content-Type header only. The reader takes the method from the METHOD
  // line of the calendar text, so the two may differ, which MethodsAndStarts makes use of.
  return lf_to_crlf("From: " + std::string(from) +
                    "\nTo: b@example.com\nSubject: x\nMIME-Version: 1.0\n"
                    "Content-Type: text/calendar; method=" +
                    std::string(method) + "; charset=UTF-8\n\n" + std::string(ics));
}

// RFC 5546 section 4.2: A invites B and C to a meeting, and what follows.
constexpr std::string_view kRfcRequest =
    "BEGIN:VCALENDAR\nPRODID:-//Example/ExampleCalendarClient//EN\nMETHOD:REQUEST\nVERSION:2.0\n"
    "BEGIN:VEVENT\nORGANIZER:mailto:a@example.com\n"
    "ATTENDEE;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:a@example.com\n"
    "ATTENDEE;RSVP=TRUE;TYPE=INDIVIDUAL:mailto:b@example.com\n"
    "ATTENDEE;RSVP=TRUE;TYPE=INDIVIDUAL:mailto:c@example.com\n"
    "DTSTAMP:19970611T190000Z\nDTSTART:19970701T200000Z\nDTEND:19970701T210000Z\n"
    "SUMMARY:Conference\nUID:calsrv.example.com-873970198738777@example.com\nSEQUENCE:0\n"
    "STATUS:CONFIRMED\nEND:VEVENT\nEND:VCALENDAR\n";
// Has no DTSTART, so it is kept only because Reply is among the methods that count without one.
constexpr std::string_view kRfcReply =
    "BEGIN:VCALENDAR\nPRODID:-//Example/ExampleCalendarClient//EN\nMETHOD:REPLY\nVERSION:2.0\n"
    "BEGIN:VEVENT\nATTENDEE;PARTSTAT=ACCEPTED:mailto:b@example.com\n"
    "ORGANIZER:mailto:a@example.com\nUID:calsrv.example.com-873970198738777@example.com\n"
    "SEQUENCE:0\nREQUEST-STATUS:2.0;Success\nDTSTAMP:19970612T190000Z\nEND:VEVENT\n"
    "END:VCALENDAR\n";
// Again without DTSTART, and with SEQUENCE 1, one above the request it cancels.
constexpr std::string_view kRfcCancel =
    "BEGIN:VCALENDAR\nPRODID:-//Example/ExampleCalendarClient//EN\nMETHOD:CANCEL\nVERSION:2.0\n"
    "BEGIN:VEVENT\nORGANIZER:mailto:a@example.com\nATTENDEE:mailto:b@example.com\n"
    "UID:calsrv.example.com-873970198738777@example.com\nCOMMENT:Mr. B cannot attend.\n"
    "SEQUENCE:1\nSTATUS:CANCELLED\nDTSTAMP:19970613T190000Z\nEND:VEVENT\nEND:VCALENDAR\n";
// Proposes 19:00 to 20:00 UTC, an hour before the request's time. It needs its DTSTART: a counter
// without one would be dropped.
constexpr std::string_view kRfcCounter =
    "BEGIN:VCALENDAR\nPRODID:-//Example/ExampleCalendarClient//EN\nMETHOD:COUNTER\nVERSION:2.0\n"
    "BEGIN:VEVENT\nATTENDEE;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:a@example.com\n"
    "ATTENDEE;RSVP=TRUE;TYPE=INDIVIDUAL:mailto:b@example.com\nORGANIZER:mailto:a@example.com\n"
    "DTSTART:19970701T190000Z\nDTEND:19970701T200000Z\nSUMMARY:Conference\n"
    "UID:calsrv.example.com-873970198738777@example.com\nSEQUENCE:0\n"
    "DTSTAMP:19970614T190000Z\nEND:VEVENT\nEND:VCALENDAR\n";
// Refuses the proposal without repeating any time, so no end can be derived from it.
constexpr std::string_view kRfcDeclineCounter =
    "BEGIN:VCALENDAR\nPRODID:-//Example/ExampleCalendarClient//EN\nMETHOD:DECLINECOUNTER\n"
    "VERSION:2.0\nBEGIN:VEVENT\nATTENDEE;RSVP=TRUE;TYPE=INDIVIDUAL:mailto:b@example.com\n"
    "ORGANIZER:mailto:a@example.com\nUID:calsrv.example.com-873970198738777@example.com\n"
    "SEQUENCE:0\nDTSTAMP:19970614T200000Z\nEND:VEVENT\nEND:VCALENDAR\n";
// Has neither DTSTART nor SEQUENCE; the case below expects the missing sequence to read as 0.
constexpr std::string_view kRfcRefresh =
    "BEGIN:VCALENDAR\nPRODID:-//Example/ExampleCalendarClient//EN\nMETHOD:REFRESH\nVERSION:2.0\n"
    "BEGIN:VEVENT\nORGANIZER:mailto:a@example.com\nATTENDEE:mailto:b@example.com\n"
    "UID:calsrv.example.com-873970198738777@example.com\nDTSTAMP:19970614T190000Z\n"
    "END:VEVENT\nEND:VCALENDAR\n";
// A reply as this program writes it.
constexpr std::string_view kOwnReply =
    "BEGIN:VCALENDAR\nPRODID:-//Vorel//Vorel 0.1.0//EN\nVERSION:2.0\nCALSCALE:GREGORIAN\n"
    "METHOD:REPLY\nBEGIN:VEVENT\nUID:own-1\nSEQUENCE:0\nDTSTART:20300101T100000Z\n"
    "DTEND:20300101T110000Z\nDTSTAMP:20291201T100000Z\nORGANIZER:mailto:o@example.com\n"
    "ATTENDEE;PARTSTAT=DECLINED:mailto:b@example.com\nEND:VEVENT\nEND:VCALENDAR\n";

// What one invitation must look like after find and rows. The cases fill it by position, so the
// order of the fields matters.
struct Expected {
  std::string uid;
  Method method;
  int64_t sequence;
  std::string organizer;
  // Also decides whether the stored row has a timing: with false the timing must be empty.
  bool has_start;
  bool takes_proposals;
  bool occurrence;  // carries a recurrence id
  // Zero stands for the row's default, which rows leaves in place when the event has no start.
  int64_t ends;     // unix seconds; 0 for none
};

// Sends whole mails through may_hold, find and rows, so one table covers the byte scan, the
// parsing and the stored form.
TEST(InvitationFind, RealWorldMails) {
  // The ends in the table are computed in UTC, which matters for the all-day case, whose end is a
  // midnight in this zone.
  const model::Zone utc = *tz::zone("UTC");
  struct Case {
    const char* name;
    std::string raw;
    std::vector<Expected> expected;
  };
  const std::string rfc_uid = "calsrv.example.com-873970198738777@example.com";
  // The request's 867790800 is 21:00 UTC on 1 July 1997, and the counter's 867787200 is 3,600
  // seconds less, for its end at 20:00. Each expected end can be checked this way against the
  // DTEND in the texts above.
  const std::vector<Case> cases = {
      // The text/calendar alternative and the invite.ics attachment carry one event: the earlier
      // part and its method win.
      {"google",
       invitation_fixture("google-request.eml"),
       {{"7kukuqrfedlm2f9t2vr42q2vc0@google.com", Method::Request, 0, "ann@example.com", true, true,
         false, 1772532000}}},
      // Base64, a Windows zone name, a counted weekly series and no counter-proposals.
      {"exchange",
       invitation_fixture("exchange-request.eml"),
       {{"040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5D901000000000000000010000000"
         "ABCDEF",
         Method::Request, 2, "carol@example.net", true, false, false, 1777984200}}},
      // An .ics attachment sent as application/octet-stream, quoted-printable, with a METHOD in
      // lower case and an all-day event.
      {"apple",
       invitation_fixture("apple-request.eml"),
       {{"5B1F7C2E-9D3A-4F6B-8E2C-1A2B3C4D5E6F", Method::Request, 0, "dan@example.com", true, true,
         false, 1772841600}}},
      {"rfc request",
       calendar_mail("a@example.com", "REQUEST", kRfcRequest),
       {{rfc_uid, Method::Request, 0, "a@example.com", true, true, false, 867790800}}},
      {"rfc reply",
       calendar_mail("b@example.com", "REPLY", kRfcReply),
       {{rfc_uid, Method::Reply, 0, "a@example.com", false, true, false, 0}}},
      {"rfc cancel",
       calendar_mail("a@example.com", "CANCEL", kRfcCancel),
       {{rfc_uid, Method::Cancel, 1, "a@example.com", false, true, false, 0}}},
      {"rfc counter",
       calendar_mail("b@example.com", "COUNTER", kRfcCounter),
       {{rfc_uid, Method::Counter, 0, "a@example.com", true, true, false, 867787200}}},
      {"rfc declinecounter",
       calendar_mail("a@example.com", "DECLINECOUNTER", kRfcDeclineCounter),
       {{rfc_uid, Method::DeclineCounter, 0, "a@example.com", false, true, false, 0}}},
      {"rfc refresh",
       calendar_mail("b@example.com", "REFRESH", kRfcRefresh),
       {{rfc_uid, Method::Refresh, 0, "a@example.com", false, true, false, 0}}},
      {"own reply",
       calendar_mail("b@example.com", "REPLY", kOwnReply),
       {{"own-1", Method::Reply, 0, "o@example.com", true, true, false, 1893495600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scan must never turn away a mail that find can read, so it is asserted for every case
    // before find runs.
    ASSERT_TRUE(may_hold(c.raw));
    const auto found = find(c.raw, {"bob@example.org"});
    // Has to be an ASSERT: the loop below indexes `expected` by the positions of `found`.
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& f = found[i];
      const auto& e = c.expected[i];
      EXPECT_EQ(f.event.uid, e.uid);
      EXPECT_EQ(f.method, e.method);
      EXPECT_EQ(f.event.sequence, e.sequence);
      // Stops the test before the next line dereferences an organizer that isn't there.
      ASSERT_TRUE(f.event.organizer);
      EXPECT_EQ(f.event.organizer->address, e.organizer);
      EXPECT_EQ(f.has_start, e.has_start);
      EXPECT_EQ(f.takes_proposals, e.takes_proposals);
      EXPECT_EQ(f.event.recurrence_id.has_value(), e.occurrence);
      // Rows keep the order of the invitations, so position i in both is the same event.
      const auto row = rows(found, utc).at(i);
      EXPECT_EQ(row.ends, e.ends);
      EXPECT_EQ(row.method, text(e.method));
      EXPECT_EQ(row.timing.empty(), !e.has_start);
    }
  }
}

// The address is given in another letter case than a mail would usually write it, so this also
// holds the matching to ignore case.
TEST(InvitationFind, TheUsersOwnAttendeeIsMarked) {
  const auto found = find(invitation_fixture("google-request.eml"), {"BOB@example.org"});
  ASSERT_EQ(found.size(), 1u);
  // Fixes the number of attendees before the two are read by index.
  ASSERT_EQ(found[0].event.attendees.size(), 2u);
  EXPECT_FALSE(found[0].event.attendees[0].is_me);
  EXPECT_TRUE(found[0].event.attendees[1].is_me);
}

// What a part's METHOD and the presence of a start make of its VEVENTs.
TEST(InvitationFind, MethodsAndStarts) {
  // UID "s" has a start and so must survive under every known method.
  const std::string with_start =
      "BEGIN:VEVENT\nUID:s\nDTSTART:20300101T100000Z\nDTEND:20300101T110000Z\nEND:VEVENT\n";
  // UID "n" has no start and must survive only where the method allows that, here for CANCEL.
  const std::string without_start = "BEGIN:VEVENT\nUID:n\nEND:VEVENT\n";
  struct Case {
    const char* method_line;  // the METHOD line, or "" for none
    std::vector<std::string> uids;
    // Empty where nothing is found. The comparison loop then has no rounds, so the value is never
    // looked at.
    std::optional<Method> method;
  };
  // "METHOD:request " in lower case with a trailing space still gives Request, although
  // method_from_text refuses "request": the text is put right while the calendar is read. X-FOO is
  // declared but unknown and drops both events, while no METHOD line at all gives Publish.
  const std::vector<Case> cases = {
      {"METHOD:request \n", {"s"}, Method::Request},
      {"", {"s"}, Method::Publish},
      {"METHOD:X-FOO\n", {}, std::nullopt},
      {"METHOD:CANCEL\n", {"s", "n"}, Method::Cancel},
      {"METHOD:ADD\n", {"s"}, Method::Add},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_line);
    // Both events stand in every calendar, "s" before "n", and the results are compared in that
    // order.
    const std::string ics = "BEGIN:VCALENDAR\nVERSION:2.0\n" + std::string(c.method_line) +
                            with_start + without_start + "END:VCALENDAR\n";
    // The header says REQUEST in every case, so a result of Cancel or Add proves that the METHOD
    // line in the text decides.
    const auto found = find(calendar_mail("a@example.com", "REQUEST", ics), {});
    ASSERT_EQ(found.size(), c.uids.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].event.uid, c.uids[i]);
      EXPECT_EQ(found[i].method, c.method);
    }
  }
}

TEST(InvitationFind, SeriesAndChangedOccurrenceAreTwo) {
  // Three events share the UID "w". Their keys are w with no recurrence id, w with 14 January
  // 10:00, and the same pair again, so the third is dropped and the 12:00 version stays rather
  // than the 15:00 one.
  const std::string ics =
      "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:w\nDTSTART:20300107T100000Z\n"
      "DTEND:20300107T110000Z\nRRULE:FREQ=WEEKLY\nEND:VEVENT\nBEGIN:VEVENT\nUID:w\n"
      "RECURRENCE-ID:20300114T100000Z\nDTSTART:20300114T120000Z\nDTEND:20300114T130000Z\n"
      "END:VEVENT\nBEGIN:VEVENT\nUID:w\nRECURRENCE-ID:20300114T100000Z\n"
      "DTSTART:20300114T150000Z\nEND:VEVENT\nEND:VCALENDAR\n";
  const auto found = find(calendar_mail("a@example.com", "REQUEST", ics), {});
  ASSERT_EQ(found.size(), 2u);
  // Document order is kept: the series comes first and its changed occurrence second.
  EXPECT_FALSE(found[0].event.recurrence_id);
  EXPECT_TRUE(found[1].event.recurrence_id);
  const auto stored = rows(found, *tz::zone("UTC"));
  // A series without UNTIL or COUNT never ends.
  EXPECT_EQ(stored[0].ends, model::kLatestInstant.seconds);
  // The occurrence's row carries its recurrence id as text; without it, the row could not be told
  // from that of the series.
  EXPECT_NE(stored[1].recurrence_id, "");
}

// The work one mail can cause is bounded before anything of it is kept.
TEST(InvitationFind, MailCalendarsAreBounded) {
  const model::Zone utc = *tz::zone("UTC");
  // A part past the size limit is not read; exactly at it, it is.
  const std::string head =
      "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:big\nDTSTART:20300101T100000Z\n"
      "DTEND:20300101T110000Z\nX-PAD:";
  // Ends the X-PAD line first, so the padding is one long property inside a complete event.
  const std::string tail = "\nEND:VEVENT\nEND:VCALENDAR\n";
  // Written with its own CRLFs instead of through calendar_mail, which would add a CR to each line
  // of the calendar and so change the size being measured.
  const std::string mail_head =
      "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/calendar; "
      "method=REQUEST\r\n\r\n";
  // Pads head and tail to exactly `bytes`; the mail headers come on top, as the limit counts the
  // decoded part only. `bytes` must not be less than head and tail together, or the unsigned
  // subtraction wraps.
  auto sized = [&](std::size_t bytes) {
    return mail_head + head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  // The limit itself is still accepted, because the reader refuses only content larger than it.
  // One byte more, in the next check, yields nothing.
  EXPECT_EQ(find(sized(kMaxPartBytes), {}).size(), 1u);
  EXPECT_TRUE(find(sized(kMaxPartBytes + 1), {}).empty());

  // Thousands of events keep only the first kMaxInvitations.
  std::string many = "BEGIN:VCALENDAR\nMETHOD:REQUEST\n";
  // Writes 1,050 distinct UIDs, u0 to u1049. The reader keeps u0 to u999 and stops when u1000
  // arrives.
  for (std::size_t i = 0; i < kMaxInvitations + 50; ++i)
    many += "BEGIN:VEVENT\nUID:u" + std::to_string(i) + "\nDTSTART:20300101T100000Z\nEND:VEVENT\n";
  many += "END:VCALENDAR\n";
  // Distinct UIDs matter here: repeated ones would be skipped as duplicates and never reach the
  // count.
  EXPECT_EQ(find(calendar_mail("a@example.com", "REQUEST", many), {}).size(), kMaxInvitations);

  // A counted series longer than one expansion may go is taken as never ending.
  const std::string endless =
      "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:c\nDTSTART:20300101T100000Z\n"
      "DTEND:20300101T100100Z\nRRULE:FREQ=MINUTELY;COUNT=100000000\nEND:VEVENT\nEND:VCALENDAR\n";
  // The rule has a COUNT, so the quick test for endless rules doesn't catch it. 100,000,000
  // minutes are about 190 years, and the expansion reaches its bound long before that.
  const auto found = find(calendar_mail("a@example.com", "REQUEST", endless), {});
  ASSERT_EQ(found.size(), 1u);
  // The result must come from the number of occurrences reaching the bound; the end of the last
  // one expanded would be too early.
  EXPECT_EQ(found[0].ends(utc), model::kLatestInstant);
}

// Covers each pairing: none with none, date with none, date with time, and time with time.
TEST(InvitationFind, SameOccurrence) {
  const model::Zone utc = *tz::zone("UTC");
  const model::Zone brussels = *tz::zone("Europe/Brussels");
  // Dereferences the parsed date unchecked, so only real calendar dates may be passed.
  auto date = [](int y, int m, int d) { return model::Moment{*model::Date::from_ymd(y, m, d)}; };
  // Builds a time on the full hour `h` in zone `z`; date and hour must be valid, as both results
  // are dereferenced.
  auto at = [](int y, int m, int d, int h, model::Zone z) {
    return model::Moment{
        model::Local{*model::WallTime::from_fields(*model::Date::from_ymd(y, m, d), h, 0, 0), z}};
  };
  EXPECT_TRUE(same_occurrence(std::nullopt, std::nullopt, utc));
  // A missing id names the series itself and must not match one of its occurrences.
  EXPECT_FALSE(same_occurrence(date(2030, 1, 1), std::nullopt, utc));
  // One side has no time, so only the dates are compared and the hour 23 plays no part.
  EXPECT_TRUE(same_occurrence(date(2030, 1, 1), at(2030, 1, 1, 23, brussels), utc));
  // Brussels is an hour ahead of UTC in January, so 10:00 there and 9:00 UTC are one instant.
  EXPECT_TRUE(same_occurrence(at(2030, 1, 1, 10, brussels), at(2030, 1, 1, 9, utc), utc));
  // The same clock reading in two zones is not the same occurrence: 10:00 in Brussels is 9:00 UTC.
  EXPECT_FALSE(same_occurrence(at(2030, 1, 1, 10, brussels), at(2030, 1, 1, 10, utc), utc));
}

TEST(InvitationFind, PartTexts) {
  const std::string raw = calendar_mail("a@example.com", "COUNTER", kRfcCounter);
  const std::string uid = "calsrv.example.com-873970198738777@example.com";
  const model::Zone utc = *tz::zone("UTC");
  // calendar_text asks for the UID alone and ignores the method.
  EXPECT_TRUE(calendar_text(raw, uid));
  EXPECT_FALSE(calendar_text(raw, "other"));
  // Matches because the counter has a DTSTART, declares its method and has no recurrence id.
  EXPECT_TRUE(part_text(raw, Method::Counter, uid, std::nullopt, utc));
  // The UID is right but the part declares COUNTER, so the method alone rules it out.
  EXPECT_FALSE(part_text(raw, Method::Request, uid, std::nullopt, utc));
  // Parsing is exact about case; reading a calendar's METHOD line, as MethodsAndStarts shows, is
  // more lenient.
  EXPECT_FALSE(method_from_text("request"));
  EXPECT_EQ(method_from_text("request").error().text(), "unknown Method: request");
}

}  // namespace
}  // namespace vorel::calendar::invitation
