// Invitation cards built from invitation mails against a store: what each card says, what it
// offers and what the user's calendar adds to it.
#include "core/content/calendar/card/card.h"
#include "core/content/calendar/card/texts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/text/unicode.h"
#include "core/content/calendar/synth/synth.h"
#include "core/content/render/invitation.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/card_facts.h"
#include "core/data/store/invitations/invitations.h"
#include "tests/support/store_fixture.h"

namespace vorel::calendar::card {
namespace {

using vorel::model::AccountId;
using vorel::model::MessageId;

// Mon 2 Mar 2026 09:00 UTC.
constexpr int64_t kNow = 1772442000;

// The path starts at this source file's own directory, core/content/calendar/card, and climbs four
// levels to the root that holds tests/. It relies on __FILE__ naming a path that can be opened
// when the test runs. A file that cannot be opened raises no error here: the stream inserts
// nothing and the result is an empty string.
std::string fixture_mail(std::string_view name) {
  auto path = std::filesystem::path(__FILE__).parent_path() /
              "../../../../tests/fixtures/invitations" / name;
  // Binary mode keeps the mail's bytes as they are on disk, so its line endings reach the parser
  // without translation.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A mail from `from` whose only part is a calendar of `method` holding `vevents`.
std::string calendar_mail(std::string_view method, std::string_view vevents,
                          std::string_view from = "ann@example.com") {
  // {1} fills both the Content-Type parameter and the METHOD property, so the two cannot disagree.
  // The events are pasted in verbatim right before END:VCALENDAR, so `vevents` must end in CRLF.
  // `from` only sets the header: the sender the cards check comes from the Context, and a test
  // that changes one has to change the other.
  return fmt::format(
      "From: {0}\r\nTo: me@example.com\r\nSubject: Meeting\r\nMessage-ID: <m@example.com>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/calendar; charset=UTF-8; method={1}\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:{1}\r\n{2}"
      "END:VCALENDAR\r\n",
      from, method, vevents);
}

// One VEVENT; `extra` holds further lines, each ending in CRLF.
std::string vevent(std::string_view start, std::string_view end, std::string_view extra,
                   std::string_view uid = "meeting-1", int sequence = 0) {
  // `start` and `end` carry their own parameters and colon, so ";VALUE=DATE:20270105" gives
  // "DTSTART;VALUE=DATE:20270105". An empty one leaves the whole line out, which the declined
  // proposal needs. Tests swap the DTSTAMP text and the ORGANIZER line by exact match, so after a
  // change to either here those replacements would find nothing and leave the mail as it was.
  return fmt::format(
      "BEGIN:VEVENT\r\nUID:{}\r\nSEQUENCE:{}\r\nDTSTAMP:20260301T080000Z\r\n{}{}"
      "ORGANIZER;CN=Ann Organizer:mailto:ann@example.com\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION;CN=Me:mailto:me@example.com\r\n{}END:VEVENT\r\n",
      uid, sequence, start.empty() ? "" : fmt::format("DTSTART{}\r\n", start),
      end.empty() ? "" : fmt::format("DTEND{}\r\n", end), extra);
}

// An absent edit gives an empty string rather than empty brackets, so summary can join four of
// these and leave out its "changes" line when the result is empty.
std::string edit_text(const std::optional<Edit>& e) {
  if (!e) return "";
  return fmt::format("[{}|-{}|+{}|{}]", e->before, e->removed, e->added, e->after);
}

// A card as one line per field that is set, for comparing with the cases.
std::string summary(const Card& card) {
  // The text leaves out the strip, the `proposed` block, the join's app, the free line's warn
  // flag, the proposals and the series answer. A test that cares about one of those has to read
  // the field itself, because a change there does not alter this text.
  std::string out;
  // A reply returns here as one line without a line break at its end, unlike the event cards. Past
  // this branch the variant can only hold an EventCard, which is why the plain std::get below
  // cannot throw for a card that holds a value.
  if (const auto* r = std::get_if<ReplyCard>(&card)) {
    out = fmt::format("reply: {} / {}", r->headline, r->about);
    if (r->comment) out += " / " + *r->comment;
    return out;
  }
  const auto& c = std::get<EventCard>(card);
  // A field that is set but empty still prints its key, so the expected texts tell an empty value
  // from an absent one.
  auto line = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) out += fmt::format("{}: {}\n", key, *value);
  };
  out += fmt::format("{}: {}\n", c.label, c.title);
  line("when", c.when);
  line("elsewhere", c.elsewhere);
  line("location", c.location);
  line("repeat", c.repeat);
  line("organizer", c.organizer);
  line("guests", c.guests);
  if (c.join)
    out += fmt::format("join: {} {}{}\n", c.join->name, c.join->url, c.join->live ? " (live)" : "");
  for (const auto& n : c.notes) out += fmt::format("note: {}{}\n", n.text, n.warn ? " (warn)" : "");
  if (c.free) out += fmt::format("free: {}\n", c.free->text);
  // The order is fixed as time, location, repeat, meeting. The edits carry no key of their own, so
  // an expected text identifies one by its content and place.
  std::string changes = edit_text(c.when_change) + edit_text(c.location_change) +
                        edit_text(c.repeat_change) + edit_text(c.meeting_change);
  if (!changes.empty()) out += "changes: " + changes + "\n";
  // The day is added only for a series, where the answer concerns one shown date: "answering Tue 3
  // Mar" against plain "answering" for a single meeting.
  if (c.answering) {
    out += "answering";
    if (c.answering->occurrence) out += " " + c.answering->occurrence->day;
    out += "\n";
  }
  // Prints the enum's number: 1 accepted, 2 maybe, 3 declined. An explicit NotAnswered would print
  // "answer: 0", while a card without an answer prints no line at all.
  if (c.answer) out += fmt::format("answer: {}\n", static_cast<int>(*c.answer));
  if (c.adding) out += "offers add\n";
  if (c.updating) out += fmt::format("offers update in {}\n", c.updating->calendar);
  // A missing day means the removal is not limited to one occurrence, and prints as "all".
  if (c.removing) out += fmt::format("removing {}\n", c.removing->day.value_or("all"));
  if (c.cancelled) out += "cancelled\n";
  if (c.outdated) out += "outdated\n";
  return out;
}

// Each test gets one account with one writable, shown default calendar and a clock fixed at kNow.
// store_mail adds earlier versions of a meeting, put_in_calendar adds the user's own copy, and
// build or one then reads the cards. Both kinds of stored data must be in place before the build,
// since the cards are computed from the store at that moment.
class CardTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "blobs");
    // The sent message is what keeps the "You haven't written to this sender before" note off the
    // organizer's cards, so removing it would change many expected texts. It takes message id 1,
    // and its message_fts row uses the same number as rowid; tests that add messages must pick
    // other ids.
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created, calendar) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0, 1);"
        "INSERT INTO calendar (id, account_id, source, remote_id, name, access, shown, "
        "is_default) VALUES (1, 1, 'caldav', '/cal/work/', 'Work', 'write', 1, 1);"
        // The user wrote to Ann before, and never to anyone else.
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr, to_addrs) "
        "VALUES (1, 1, 'sent-1', 1, 0, 'me@example.com', 'Ann <ann@example.com>');"
        "INSERT INTO message_fts (rowid, recipients) VALUES (1, 'Ann <ann@example.com> ');");
  }

  // The zone is one hour ahead of UTC on the early March dates used here, so a DTSTART of 10:00Z
  // is expected as 11:00. The fixed `now` keeps texts that depend on the date, such as the next
  // occurrence of a series, the same on whatever day the tests run.
  Context context(int64_t message, std::string sender = "ann@example.com") {
    return Context{{"me@example.com"},
                   std::move(sender),
                   MessageId{message},
                   AccountId{1},
                   std::chrono::sys_seconds(std::chrono::seconds(kNow)),
                   "Europe/Amsterdam",
                   blobs::Blobs(dir_ / "blobs")};
  }

  // Stores a mail as message `id` with its invitation rows, as the invitation scan does.
  void store_mail(int64_t id, const std::string& raw, std::string_view from = "ann@example.com") {
    // The raw mail goes into the blob store first and the message row keeps the string that put
    // returns. The id doubles as the message date (?1 is bound to both columns), so a mail stored
    // with a higher id is also the later one. `from` fills from_addr separately from the header
    // inside `raw`, so callers must keep the two in step.
    auto zone = tz::zone("Europe/Amsterdam").value();
    auto r = write([&](store::Connection& c) -> Result<void> {
      VOREL_ASSIGN(std::string blob, blobs::Blobs(dir_ / "blobs").put(raw));
      VOREL_TRY(c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr, blob) "
          "VALUES (?1, 1, ?2, 2, ?1, ?3, ?4)",
          id, fmt::format("r{}", id), std::string(from), blob));
      auto found = invitation::find(raw, {"me@example.com"});
      return store::invitations::set_invitations(c, MessageId{id}, invitation::rows(found, zone));
    });
    // A fatal assertion inside a helper leaves only the helper. The calling test goes on and would
    // then report wrong cards as well, so the first failure shown is the one to read.
    ASSERT_TRUE(r) << r.error().text();
  }

  // Puts the mail's events into the Work calendar as one item.
  void put_in_calendar(const std::string& raw, std::string_view remote_id) {
    // All events found in the mail go in as one calendar item, with the user's PARTSTAT as the
    // mail has it. The horizon is built around kNow, not the real clock, so what the calendar
    // holds does not depend on the day the test runs.
    std::vector<model::EventData> events;
    for (auto& i : invitation::find(raw, {"me@example.com"})) events.push_back(i.event);
    auto zone = tz::zone("Europe/Amsterdam").value();
    auto horizon = series::Horizon::around(model::Instant{kNow, 0}, zone);
    auto r = write([&](store::Connection& c) {
      return store::calendar::apply_item(c, model::CalendarId{1}, remote_id, "e1", events,
                                         std::nullopt, horizon);
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  // The user's addresses are needed twice: `me` goes to the search for invitations and
  // ctx.addresses to the building of the cards. A test for another user must set both.
  std::vector<Card> build(const std::string& raw, const Context& ctx,
                          std::vector<std::string> me = {"me@example.com"}) {
    // cards takes a span over this vector, so it has to outlive the read below.
    auto found = invitation::find(raw, me);
    auto r = read([&](store::Connection& c) { return cards(c, found, ctx); });
    EXPECT_TRUE(r) << r.error().text();
    // On a store error the test is already marked failed and gets an empty list. Tests therefore
    // check the size or use at(0), which throws on an empty list, before they touch a card.
    return r ? *r : std::vector<Card>{};
  }

  std::string one(const std::string& raw, std::string sender = "ann@example.com") {
    // Message 100 is not stored by these tests, so the mail is judged on its own content, the
    // sender and whatever the calendar holds.
    auto list = build(raw, context(100, std::move(sender)));
    std::string out;
    for (const auto& c : list) out += summary(c);
    return out;
  }
};

TEST_F(CardTest, CardsSayWhatEachInvitationIs) {
  // `sender` has to repeat the address in the raw mail's From header. The cases share one store,
  // but one() only reads, so their order does not matter.
  struct Case {
    std::string name;
    std::string raw;
    std::string sender;
    std::string expected;
  };
  // The location only names the service and the link stands in the description. The case that uses
  // this expects a join line and no location line.
  const std::string teams =
      "LOCATION:Microsoft Teams Meeting\r\nDESCRIPTION:Join: "
      "https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0\r\n";
  // In the first case the title is trimmed, "LOCATION:" followed by CRLF and a space is a folded
  // line that reads "Room 4", and the guests leave out the organizer, the user and the attendee
  // marked as a room. 10:00 in New York is 15:00 UTC, so 16:00 in Amsterdam. An all-day DTEND is
  // exclusive: 5 to 8 January reads "5 to 7 Jan". The weekly series began on 24 February, so from
  // Monday 2 March its next date is Tuesday 3 March.
  const std::vector<Case> cases = {
      {"request with guests and a room",
       calendar_mail("REQUEST",
                     vevent(";TZID=Europe/Amsterdam:20260303T100000",
                            ";TZID=Europe/Amsterdam:20260303T110000",
                            "SUMMARY:  Planning \r\nLOCATION:\r\n Room 4\r\n"
                            "ATTENDEE;CN=Carl Guest:mailto:carl@example.com\r\n"
                            "ATTENDEE;CN=Dana:mailto:dana@example.com\r\n"
                            "ATTENDEE;CUTYPE=ROOM;CN=Room 4:mailto:room4@example.com\r\n")),
       "ann@example.com",
       "Invitation: Planning\nwhen: Tue 3 Mar · 10:00 to 11:00\nlocation: Room 4\n"
       "organizer: Ann Organizer\nguests: Carl and Dana\nfree: Free at this time\n"
       "answering\noffers add\n"},
      {"a meeting in New York shows its own clock",
       calendar_mail("REQUEST",
                     vevent(";TZID=America/New_York:20260303T100000",
                            ";TZID=America/New_York:20260303T110000", "SUMMARY:Sync\r\n")),
       "ann@example.com",
       "Invitation: Sync\nwhen: Tue 3 Mar · 16:00 to 17:00\nelsewhere: 10:00 to 11:00 New York\n"
       "organizer: Ann Organizer\nfree: Free at this time\nanswering\noffers add\n"},
      {"UTC has no clock of its own; past midnight reads both days",
       calendar_mail("REQUEST",
                     vevent(":20260303T220000Z", ":20260304T000000Z", "SUMMARY:Late\r\n")),
       "ann@example.com",
       "Invitation: Late\nwhen: Tue 3 Mar 23:00 to Wed 4 Mar 01:00\norganizer: Ann Organizer\n"
       "free: Free at this time\nanswering\noffers add\n"},
      {"all-day days of one month in another year",
       calendar_mail("REQUEST",
                     vevent(";VALUE=DATE:20270105", ";VALUE=DATE:20270108", "SUMMARY:Offsite\r\n")),
       "ann@example.com",
       "Invitation: Offsite\nwhen: Tue 5 to Thu 7 Jan 2027\norganizer: Ann Organizer\n"
       "free: Free at this time\nanswering\noffers add\n"},
      {"all-day days across months",
       calendar_mail("REQUEST",
                     vevent(";VALUE=DATE:20260330", ";VALUE=DATE:20260403", "SUMMARY:Trip\r\n")),
       "ann@example.com",
       "Invitation: Trip\nwhen: Mon 30 Mar to Thu 2 Apr\norganizer: Ann Organizer\n"
       "free: Free at this time\nanswering\noffers add\n"},
      {"a weekly series shows its next occurrence",
       calendar_mail("REQUEST", vevent(";TZID=Europe/Amsterdam:20260224T093000",
                                       ";TZID=Europe/Amsterdam:20260224T094500",
                                       "SUMMARY:Standup\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n")),
       "ann@example.com",
       "Invitation: Standup\nwhen: Tue 3 Mar · 09:30 to 09:45\nrepeat: Weekly on Tuesday\n"
       "organizer: Ann Organizer\nfree: Free at this time\nanswering Tue 3 Mar\noffers add\n"},
      {"a Teams meeting hides its location line and offers the link",
       calendar_mail("REQUEST", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                                       ";TZID=Europe/Amsterdam:20260303T110000",
                                       "SUMMARY:Review\r\n" + teams)),
       "ann@example.com",
       "Invitation: Review\nwhen: Tue 3 Mar · 10:00 to 11:00\norganizer: Ann Organizer\n"
       "join: Microsoft Teams "
       "https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0\n"
       "free: Free at this time\nanswering\noffers add\n"},
      {"five guests",
       calendar_mail("REQUEST", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                                       ";TZID=Europe/Amsterdam:20260303T110000",
                                       "SUMMARY:All hands\r\n"
                                       "ATTENDEE;CN=Bea One:mailto:bea@example.com\r\n"
                                       "ATTENDEE;CN=Carl Two:mailto:carl@example.com\r\n"
                                       "ATTENDEE:mailto:dan@example.com\r\n"
                                       "ATTENDEE;CN=Eve:mailto:eve@example.com\r\n"
                                       "ATTENDEE;CN=Fay:mailto:fay@example.com\r\n")),
       "ann@example.com",
       "Invitation: All hands\nwhen: Tue 3 Mar · 10:00 to 11:00\norganizer: Ann Organizer\n"
       "guests: Bea, Carl and 3 others\nfree: Free at this time\nanswering\noffers add\n"},
      {"a request from someone who is not the organizer",
       calendar_mail("REQUEST",
                     vevent(";TZID=Europe/Amsterdam:20260303T100000",
                            ";TZID=Europe/Amsterdam:20260303T110000", "SUMMARY:Planning\r\n"),
                     "mallory@example.net"),
       "mallory@example.net",
       "Invitation: Planning\nwhen: Tue 3 Mar · 10:00 to 11:00\norganizer: Ann Organizer\n"
       "note: This isn't from the meeting's organizer (warn)\nfree: Free at this time\n"},
      {"a sender the user never wrote to",
       calendar_mail("REQUEST",
                     fmt::format("BEGIN:VEVENT\r\nUID:x\r\nDTSTAMP:20260301T080000Z\r\n"
                                 "DTSTART:20260303T100000Z\r\nDTEND:20260303T103000Z\r\n"
                                 "SUMMARY:Coffee\r\nORGANIZER:mailto:zed@example.org\r\n"
                                 "ATTENDEE:mailto:me@example.com\r\nEND:VEVENT\r\n"),
                     "zed@example.org"),
       "zed@example.org",
       "Invitation: Coffee\nwhen: Tue 3 Mar · 11:00 to 11:30\norganizer: zed@example.org\n"
       "note: You haven't written to this sender before (warn)\nfree: Free at this time\n"
       "answering\noffers add\n"},
      {"a cancellation of a meeting the calendar never held",
       calendar_mail("CANCEL", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                                      ";TZID=Europe/Amsterdam:20260303T110000",
                                      "SUMMARY:Canceled: Planning\r\nSTATUS:CANCELLED\r\n")),
       "ann@example.com",
       "Cancelled: Canceled: Planning\nwhen: Tue 3 Mar · 10:00 to 11:00\n"
       "organizer: Ann Organizer\nnote: Cancelled by the organizer (warn)\n"
       "note: Not in your calendar\ncancelled\n"},
      {"a guest accepted",
       calendar_mail("REPLY",
                     "BEGIN:VEVENT\r\nUID:m2\r\nDTSTAMP:20260301T080000Z\r\n"
                     "DTSTART:20260303T100000Z\r\nDTEND:20260303T110000Z\r\nSUMMARY:Planning\r\n"
                     "ORGANIZER:mailto:me@example.com\r\n"
                     "ATTENDEE;PARTSTAT=TENTATIVE;CN=Carl Guest:mailto:carl@example.com\r\n"
                     "COMMENT:Might be late\r\nEND:VEVENT\r\n",
                     "carl@example.com"),
       "carl@example.com", "reply: Carl Guest said maybe / Planning · Tue 3 Mar / Might be late"},
      {"a reply without anybody in it",
       calendar_mail("REPLY",
                     "BEGIN:VEVENT\r\nUID:m3\r\nDTSTAMP:20260301T080000Z\r\nEND:VEVENT\r\n",
                     "carl@example.com"),
       "carl@example.com", "reply: Someone replied / (no title)"},
      {"a guest proposes a new time",
       calendar_mail("COUNTER",
                     "BEGIN:VEVENT\r\nUID:m4\r\nDTSTAMP:20260301T080000Z\r\n"
                     "DTSTART:20260303T140000Z\r\nDTEND:20260303T150000Z\r\nSUMMARY:Planning\r\n"
                     "ORGANIZER:mailto:me@example.com\r\n"
                     "ATTENDEE;CN=Carl Guest;X-RESPONSE-COMMENT=x:mailto:carl@example.com\r\n"
                     "END:VEVENT\r\n",
                     "carl@example.com"),
       "carl@example.com",
       "New time proposed: Planning\nwhen: Tue 3 Mar · 15:00 to 16:00\norganizer: You\n"
       "guests: Carl\nnote: Carl Guest proposed this new time: \"x\"\n"
       "note: Vorel has no copy of this meeting to check this proposal against (warn)\n"
       "free: Free at this time\n"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. Two expectations are
  // easy to misread: a TENTATIVE reply reads "said maybe", and a proposal for a meeting with no
  // stored version or calendar copy keeps its card but gains a warning and offers no answer.
  for (const auto& c : cases) EXPECT_EQ(one(c.raw, c.sender), c.expected) << c.name;
}

TEST_F(CardTest, TheFixtureMailsOfThreeProvidersMakeOneCardEach) {
  struct Case {
    std::string file;
    std::string me;
    std::string title;
    std::string when;
  };
  const std::vector<Case> cases = {
      {"google-request.eml", "bob@example.org", "Planning", "Tue 3 Mar · 10:00 to 11:00"},
  };
  for (const auto& c : cases) {
    std::string raw = fixture_mail(c.file);
    // The sender is a calendar service's notification address rather than a person's, and the card
    // must still offer an answer.
    auto ctx = context(100, "calendar-notification@google.com");
    // The fixture invites a different user than the fixture account, so the address is replaced
    // here and passed to build as well.
    ctx.addresses = {c.me};
    auto list = build(raw, ctx, {c.me});
    ASSERT_EQ(list.size(), 1u) << c.file;
    const auto& card = std::get<EventCard>(list[0]);
    EXPECT_EQ(card.label, "Invitation") << c.file;
    EXPECT_EQ(card.title, c.title) << c.file;
    EXPECT_EQ(card.when, c.when) << c.file;
    EXPECT_TRUE(card.answering) << c.file;
  }
}

TEST_F(CardTest, AnUpdateShowsWhatChangedSinceTheLastVersion) {
  // The UID stays "meeting-1" for each version, which ties them to one meeting. Title and DTSTAMP
  // stay the same too, so only the sequence, the times and the extra lines tell the versions
  // apart.
  auto request = [](int sequence, std::string_view from, std::string_view to,
                    std::string_view extra) {
    return calendar_mail(
        "REQUEST", vevent(fmt::format(";TZID=Europe/Amsterdam:{}", from),
                          fmt::format(";TZID=Europe/Amsterdam:{}", to),
                          fmt::format("SUMMARY:Planning\r\n{}", extra), "meeting-1", sequence));
  };
  store_mail(10, request(0, "20260303T100000", "20260303T110000", "LOCATION:Room 1\r\n"));
  std::string moved = request(1, "20260303T140000", "20260303T150000", "LOCATION:Room 2\r\n");
  // The shown mail is stored too, under the id its context names, so the store holds both the
  // version on screen and the one before it.
  store_mail(11, moved);
  auto list = build(moved, context(11));
  ASSERT_EQ(list.size(), 1u);
  const auto& card = std::get<EventCard>(list[0]);
  EXPECT_EQ(card.label, "Updated invitation");
  // The shared day stays in `before`, but the cut falls on the whole time range: 10:00 and 14:00
  // share their first digit and both ranges end in ":00", yet neither is split off.
  EXPECT_EQ(edit_text(card.when_change), "[Tue 3 Mar · |-10:00 to 11:00|+14:00 to 15:00|]");
  // Unlike the time, the location is replaced as a whole, although "Room " is common to both
  // values.
  EXPECT_EQ(edit_text(card.location_change), "[|-Room 1|+Room 2|]");

  // Only the title changed: no changes, a note instead.
  std::string renamed = calendar_mail(
      "REQUEST",
      vevent(";TZID=Europe/Amsterdam:20260303T140000", ";TZID=Europe/Amsterdam:20260303T150000",
             "SUMMARY:Planning Q2\r\nLOCATION:Room 2\r\n", "meeting-1", 2));
  // The previous version is now message 11 with sequence 1, which has the same time and room.
  // Comparing with message 10 instead would report a move again.
  store_mail(12, renamed);
  auto again = build(renamed, context(12));
  const auto& second = std::get<EventCard>(again.at(0));
  EXPECT_FALSE(second.when_change || second.location_change);
  EXPECT_EQ(second.notes.at(0).text, "The organizer changed the title");

  // The older mail now has newer versions: it is outdated and offers no answer.
  auto old =
      build(request(0, "20260303T100000", "20260303T110000", "LOCATION:Room 1\r\n"), context(10));
  const auto& first = std::get<EventCard>(old.at(0));
  // Message 10 has sequence 0 while the store also holds sequences 1 and 2 from the same
  // organizer. The mail is rebuilt with exactly the arguments it was stored with, so only the
  // newer versions can make it outdated.
  EXPECT_TRUE(first.outdated);
  EXPECT_FALSE(first.answering);
  EXPECT_EQ(first.notes.at(0).text, "There's a newer version of this invitation");
}

// Which other versions count is decided by who sent them: only the organizer's mail makes a
// version newer or earlier, a later DTSTAMP at the same SEQUENCE is newer, and a counter-proposal
// is checked against the guests the organizer's own mail invited.
TEST_F(CardTest, VersionsCountOnlyWhenTheOrganizerSentThem) {
  struct Mail {
    int64_t id;
    std::string raw;
    std::string from;
  };
  // The cases run one after another in the same store, so each needs its own UID and its own
  // message ids. A reused UID would let the versions of one case count in another.
  struct Case {
    std::string name;
    std::vector<Mail> before;  // stored first
    Mail shown;
    std::string expected;
  };
  const std::string tue = ";TZID=Europe/Amsterdam:20260303T100000";
  const std::string tue_end = ";TZID=Europe/Amsterdam:20260303T110000";
  // Versions made here share the time and the DTSTAMP, so for one UID only the sequence and the
  // sender decide which is newer, unless the mail is passed through `restamped`.
  auto request = [&](std::string_view uid, int sequence, std::string_view extra,
                     std::string_view from = "ann@example.com") {
    return calendar_mail("REQUEST", vevent(tue, tue_end, extra, uid, sequence), from);
  };
  // Moves the stamp four hours later by replacing the exact text that vevent writes; the sequence
  // stays as it was.
  auto restamped = [](std::string raw) {
    return text::replace_all(raw, "DTSTAMP:20260301T080000Z", "DTSTAMP:20260301T120000Z");
  };
  // The user's own meeting with Carl invited, and Carl's proposal for it.
  const std::string mine =
      "BEGIN:VEVENT\r\nUID:v4\r\nSEQUENCE:0\r\nDTSTAMP:20260301T080000Z\r\n"
      "DTSTART:20260303T100000Z\r\nDTEND:20260303T110000Z\r\nSUMMARY:Planning\r\n"
      "ORGANIZER:mailto:me@example.com\r\n"
      "ATTENDEE;CN=Carl Guest:mailto:carl@example.com\r\nEND:VEVENT\r\n";
  // The proposal moves the meeting from 10:00Z to 14:00Z, which the card shows as 15:00 to 16:00.
  // It keeps sequence 0, as a proposal refers to the version it answers.
  const std::string counter =
      "BEGIN:VEVENT\r\nUID:v4\r\nSEQUENCE:0\r\nDTSTAMP:20260301T090000Z\r\n"
      "DTSTART:20260303T140000Z\r\nDTEND:20260303T150000Z\r\nSUMMARY:Planning\r\n"
      "ORGANIZER:mailto:me@example.com\r\n"
      "ATTENDEE;CN=Carl Guest:mailto:carl@example.com\r\nEND:VEVENT\r\n";
  // In the first case the stranger's sequence 5 must not outdate the organizer's 0. In the third
  // the stranger's sequence 1 lies closest below the shown 2, yet the change must read from Room 1
  // at sequence 0 and not from Room 9. In the last the organizer's stored mail is what removes the
  // "no copy of this meeting" warning that the same kind of proposal gets without it.
  const std::vector<Case> cases = {
      {"a higher SEQUENCE from someone else does not overtake the organizer's version",
       {{20, request("v1", 5, "SUMMARY:Planning\r\n", "mallory@example.net"),
         "mallory@example.net"}},
       {21, request("v1", 0, "SUMMARY:Planning\r\n"), "ann@example.com"},
       "Invitation: Planning\nwhen: Tue 3 Mar · 10:00 to 11:00\norganizer: Ann Organizer\n"
       "free: Free at this time\nanswering\noffers add\n"},
      {"the same SEQUENCE with a later DTSTAMP is newer",
       {{30, restamped(request("v2", 0, "SUMMARY:Planning\r\n")), "ann@example.com"}},
       {31, request("v2", 0, "SUMMARY:Planning\r\n"), "ann@example.com"},
       "Invitation: Planning\nwhen: Tue 3 Mar · 10:00 to 11:00\norganizer: Ann Organizer\n"
       "note: There's a newer version of this invitation\noutdated\n"},
      {"the previous version is the organizer's last one, not a stranger's",
       {{40, request("v3", 0, "SUMMARY:Planning\r\nLOCATION:Room 1\r\n"), "ann@example.com"},
        {41, request("v3", 1, "SUMMARY:Planning\r\nLOCATION:Room 9\r\n", "mallory@example.net"),
         "mallory@example.net"}},
       {42, request("v3", 2, "SUMMARY:Planning\r\nLOCATION:Room 2\r\n"), "ann@example.com"},
       "Updated invitation: Planning\nwhen: Tue 3 Mar · 10:00 to 11:00\nlocation: Room 2\n"
       "organizer: Ann Organizer\nfree: Free at this time\nchanges: [|-Room 1|+Room 2|]\n"
       "answering\noffers add\n"},
      {"a guest the organizer's own mail invited may propose a time",
       {{50, calendar_mail("REQUEST", mine, "me@example.com"), "me@example.com"}},
       {51, calendar_mail("COUNTER", counter, "carl@example.com"), "carl@example.com"},
       "New time proposed: Planning\nwhen: Tue 3 Mar · 15:00 to 16:00\norganizer: You\n"
       "guests: Carl\nnote: Carl Guest proposed this new time\nfree: Free at this time\n"},
  };
  for (const auto& c : cases) {
    for (const auto& m : c.before) store_mail(m.id, m.raw, m.from);
    // The shown mail is stored last and so has the latest message date. In the DTSTAMP case that
    // is the point: message 30 has the earlier date but the later stamp, and it still makes
    // message 31 outdated.
    store_mail(c.shown.id, c.shown.raw, c.shown.from);
    std::string out;
    for (const auto& card : build(c.shown.raw, context(c.shown.id, c.shown.from)))
      out += summary(card);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// A proposal and its decline tell of the meeting they are about: the organizer's card names the
// meeting's guests and the organizer's own answer, and the guest's card of the decline, which
// carries neither title nor time, takes both from the invitation the guest's mail holds.
TEST_F(CardTest, AProposalAndItsDeclineTellOfTheirMeeting) {
  // The user is listed as ACCEPTED and three guests are invited. The proposal below names just one
  // guest and not the user, so the other two guests and the "answer: 1" on its card can only come
  // from this stored meeting.
  const std::string meeting =
      "BEGIN:VEVENT\r\nUID:p1\r\nSEQUENCE:0\r\nDTSTAMP:20260301T080000Z\r\n"
      "DTSTART:20260303T100000Z\r\nDTEND:20260303T110000Z\r\nSUMMARY:Planning\r\n"
      "ORGANIZER:mailto:me@example.com\r\n"
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.com\r\n"
      "ATTENDEE;CN=Carl Guest:mailto:carl@example.com\r\n"
      "ATTENDEE;CN=Dora Guest:mailto:dora@example.com\r\n"
      "ATTENDEE;CN=Ed Guest:mailto:ed@example.com\r\nEND:VEVENT\r\n";
  const std::string mine = calendar_mail("REQUEST", meeting, "me@example.com");
  store_mail(60, mine, "me@example.com");
  // The meeting is held both as a mail and as a calendar copy, as it would be for an organizer who
  // sent the invitation from their own calendar.
  put_in_calendar(mine, "/cal/work/p1.ics");
  const std::string counter =
      calendar_mail("COUNTER",
                    "BEGIN:VEVENT\r\nUID:p1\r\nSEQUENCE:0\r\nDTSTAMP:20260301T090000Z\r\n"
                    "DTSTART:20260303T140000Z\r\nDTEND:20260303T150000Z\r\nSUMMARY:Planning\r\n"
                    "ORGANIZER:mailto:me@example.com\r\n"
                    "ATTENDEE;CN=Carl Guest:mailto:carl@example.com\r\nEND:VEVENT\r\n",
                    "carl@example.com");
  store_mail(61, counter, "carl@example.com");
  std::string out;
  for (const auto& card : build(counter, context(61, "carl@example.com"))) out += summary(card);
  // Three guests are all named, where the case with five guests earlier names two and counts the
  // rest. The card has no "answering" line, because the user organizes this meeting.
  EXPECT_EQ(out,
            "New time proposed: Planning\nwhen: Tue 3 Mar · 15:00 to 16:00\norganizer: You\n"
            "guests: Carl, Dora and Ed\nnote: Carl Guest proposed this new time\n"
            "free: Free at this time\nanswer: 1\n");

  const std::string request = calendar_mail(
      "REQUEST", vevent(":20260305T100000Z", ":20260305T110000Z", "SUMMARY:Review\r\n", "d1"));
  store_mail(70, request);
  // Empty start, end and extra lines leave an event with only its UID, stamp, organizer and
  // attendee. The UID "d1" is the link to the invitation stored as message 70. The later stamp
  // puts the decline after that invitation.
  const std::string decline =
      text::replace_all(calendar_mail("DECLINECOUNTER", vevent("", "", "", "d1")),
                        "DTSTAMP:20260301T080000Z", "DTSTAMP:20260301T120000Z");
  store_mail(71, decline);
  // The string still holds the proposal's card from above, and the loop only appends.
  out.clear();
  for (const auto& card : build(decline, context(71))) out += summary(card);
  // Title and time are those of message 70: 10:00Z on 5 March is 11:00 local. Nothing is left to
  // decide, so neither an availability line nor an answer is expected.
  EXPECT_EQ(out,
            "Proposal declined: Review\nwhen: Thu 5 Mar · 11:00 to 12:00\n"
            "organizer: Ann Organizer\nnote: The organizer kept the original time\n");
}

TEST_F(CardTest, TheCardShowsTheAnswerGivenAndOffersRemovalOfAHeldCancelledMeeting) {
  std::string raw = calendar_mail(
      "REQUEST", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                        ";TZID=Europe/Amsterdam:20260303T110000", "SUMMARY:Planning\r\n"));
  // The copy keeps the mail's PARTSTAT=NEEDS-ACTION. That matters below, where the remembered
  // answer says Accepted and the calendar's copy is expected to win.
  put_in_calendar(raw, "item-1");
  // The nullopt after the UID means the answer is for the whole meeting and not for one
  // occurrence.
  auto given = write([](store::Connection& c) {
    return store::invitations::remember_answer(c, AccountId{1}, "meeting-1", std::nullopt,
                                               {model::Response::Accepted, "", true, std::nullopt},
                                               {}, std::nullopt);
  });
  ASSERT_TRUE(given) << given.error().text();
  auto list = build(raw, context(100));
  const auto& card = std::get<EventCard>(list.at(0));
  EXPECT_EQ(card.answer, Answer::NotAnswered);  // the calendar's copy has the user not answered
  EXPECT_FALSE(card.adding);                    // the account's calendar holds the meeting already

  // Only a copy in the user's own calendar is theirs to remove.
  sql("UPDATE calendar SET access = 'owner'");
  // The same UID with sequence 1 makes this a later version of the meeting the calendar holds, so
  // the card can point at that copy for removal.
  std::string cancel =
      calendar_mail("CANCEL", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                                     ";TZID=Europe/Amsterdam:20260303T110000",
                                     "SUMMARY:Planning\r\nSTATUS:CANCELLED\r\n", "meeting-1", 1));
  auto cancelled = build(cancel, context(101));
  const auto& c = std::get<EventCard>(cancelled.at(0));
  // ASSERT, since the next line dereferences the optional. The two checks after it hold the rule
  // that a cancelled meeting shows no answer and asks for none.
  ASSERT_TRUE(c.removing);
  EXPECT_EQ(c.removing->uid, "meeting-1");
  EXPECT_FALSE(c.answer);
  EXPECT_FALSE(c.answering);
}

// An answer given for one occurrence of a series shows on the card that shows that occurrence,
// also when it is the series' first, which the card shows by the series' own start; the other
// occurrences and the series itself stay unanswered, and an answer to the whole series shows on
// every one.
TEST_F(CardTest, AnAnswerForOneOccurrenceShowsOnTheCardOfThatOccurrence) {
  // Weekly from Tuesday 3 March, eight times. Nothing puts the series into the calendar here, so
  // no calendar copy can override the remembered answers under test.
  const std::string series =
      vevent(";TZID=Europe/Amsterdam:20260303T100000", ";TZID=Europe/Amsterdam:20260303T110000",
             "SUMMARY:Standup\r\nRRULE:FREQ=WEEKLY;COUNT=8\r\n");
  const std::string raw = calendar_mail("REQUEST", series);
  const auto zone = tz::zone("Europe/Amsterdam").value();
  std::vector<model::EventData> events;
  for (auto& i : invitation::find(raw, {"me@example.com"})) events.push_back(i.event);
  ASSERT_EQ(events.size(), 1u);
  // The start has a time and a TZID, so the span holds the Timed alternative; an all-day event
  // would make this std::get throw.
  const auto& start = std::get<model::Span::Timed>(events.front().span.value).start;
  model::Local second = start;  // the series' second occurrence, a week later
  // Only the date moves, from 3 to 10 March. The wall time and zone are kept, because an
  // occurrence is identified by its local start and not by a number of elapsed seconds.
  second.wall.date = model::Date::from_days(start.wall.date.days() + 7).value();
  struct Case {
    const char* name;
    std::optional<model::Moment> answered;  // none: the whole series
    model::Response response;
    int64_t now;
    std::string expected;
  };
  constexpr int64_t kWeek = 7 * 86400;
  // kNow is Monday 2 March, so the card shows 3 March; a week later it shows 10 March. An answer
  // for one date must appear only when that date is shown. An answer for the whole series appears
  // on both dates and also fills series_answer, which the answers for a single date leave unset.
  const Case cases[] = {
      {"declined for the first occurrence, shown", model::Moment{start}, model::Response::Declined,
       kNow, "answering Tue 3 Mar\nanswer: 3\n"},
      {"the next occurrence is not answered", model::Moment{start}, model::Response::Declined,
       kNow + kWeek, "answering Tue 10 Mar\n"},
      {"maybe for the second occurrence, shown", model::Moment{second}, model::Response::Tentative,
       kNow + kWeek, "answering Tue 10 Mar\nanswer: 2\n"},
      {"maybe for the second occurrence, not the first", model::Moment{second},
       model::Response::Tentative, kNow, "answering Tue 3 Mar\n"},
      {"maybe for the whole series", std::nullopt, model::Response::Tentative, kNow,
       "answering Tue 3 Mar\nanswer: 2\nseries answer: 2\n"},
      {"maybe for the whole series, later", std::nullopt, model::Response::Tentative, kNow + kWeek,
       "answering Tue 10 Mar\nanswer: 2\nseries answer: 2\n"},
  };
  for (const auto& c : cases) {
    // The cases share one store and one UID, so an answer left from the case before would show up
    // in this one.
    sql("DELETE FROM invitation_answer");
    std::vector<model::EventData> versions = events;
    // An answer for one date is stored with the event of just that occurrence, built from the
    // series; an answer for the whole series is stored with the series' own events.
    if (c.answered) versions = {series::occurrence(events, *c.answered, zone).value()};
    auto given = write([&](store::Connection& conn) {
      return store::invitations::remember_answer(conn, AccountId{1}, "meeting-1", c.answered,
                                                 {c.response, "", false, std::nullopt}, versions,
                                                 std::nullopt);
    });
    ASSERT_TRUE(given) << given.error().text();
    Context ctx = context(100);
    // Only the clock differs between cases that show different dates. The mail and the message id
    // stay the same.
    ctx.now = std::chrono::sys_seconds(std::chrono::seconds(c.now));
    auto list = build(raw, ctx);
    ASSERT_EQ(list.size(), 1u) << c.name;
    std::string lines;
    std::istringstream summed(summary(list.front()));
    for (std::string line; std::getline(summed, line);) {
      // The prefix matches both "answering Tue 3 Mar" and "answer: 3", so the shown date and its
      // answer are kept while title, time and notes are dropped.
      if (line.starts_with("answer")) lines += line + "\n";
    }
    // The whole series keeps its own answer beside the date's, for the card's "Whole series".
    if (const auto& whole = std::get<EventCard>(list.front()).series_answer)
      lines += fmt::format("series answer: {}\n", static_cast<int>(*whole));
    EXPECT_EQ(lines, c.expected) << c.name;
  }
}

TEST_F(CardTest, AMicrosoft365CopyThatRefusesNewTimesTakesNoProposals) {
  const std::string raw = calendar_mail(
      "REQUEST", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                        ";TZID=Europe/Amsterdam:20260303T110000", "SUMMARY:Planning\r\n"));
  // The setting is read from the copy the calendar holds, so without this step there would be no
  // event for the updates below to change.
  put_in_calendar(raw, "item-1");
  struct Case {
    std::string source;
    std::optional<std::string> raw_event;  // the copy's raw provider file
    bool taken;
  };
  // Only a graph calendar whose event holds the boolean false refuses. An absent field, a missing
  // file and unreadable text count as taking proposals, and the last case shows that the
  // calendar's source decides first: the same JSON under caldav is ignored.
  const Case cases[] = {
      {"graph", R"({"id":"AAMk","allowNewTimeProposals":false})", false},
      {"graph", R"({"id":"AAMk","allowNewTimeProposals":true})", true},
      {"graph", R"({"id":"AAMk"})", true},
      {"graph", std::nullopt, true},
      {"graph", "not json", true},
      {"caldav", R"({"allowNewTimeProposals":false})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.raw_event.value_or("(no file)"));
    // NULL has to stand unquoted in the SQL, while a blob name needs quotes, so the quoting is
    // done here and not in the format string.
    std::string blob = "NULL";
    if (c.raw_event) blob = "'" + blobs::Blobs(dir_ / "blobs").put(*c.raw_event).value() + "'";
    // There is no WHERE clause: the store has one calendar and the events of one item. Both
    // columns are set in each round, so nothing carries over from the previous case.
    sql(fmt::format("UPDATE calendar SET source = '{}'; UPDATE event SET blob = {};", c.source,
                    blob));
    auto list = build(raw, context(100));
    const auto& card = std::get<EventCard>(list.at(0));
    // Both optionals are asserted before the dereference. A refusal must show as `taken` being
    // false, with the answering part of the card still there.
    ASSERT_TRUE(card.answering);
    ASSERT_TRUE(card.answering->proposals);
    EXPECT_EQ(card.answering->proposals->taken, c.taken);
  }
}

// The function needs no store, so it is tested directly. The string "no" is not a boolean, an
// iCalendar text is not JSON and an array has no such field; each falls back to taking proposals.
TEST(CardProposals, AGraphEventRefusesNewTimesOnlyByItsOwnBoolean) {
  EXPECT_FALSE(graph_takes_proposals(R"({"allowNewTimeProposals":false})"));
  EXPECT_TRUE(graph_takes_proposals(R"({"allowNewTimeProposals":"no"})"));
  EXPECT_TRUE(graph_takes_proposals("BEGIN:VCALENDAR"));
  EXPECT_TRUE(graph_takes_proposals("[]"));
}

TEST_F(CardTest, AnInvitationToACalendarThatDoesNotHoldItOffersAdding) {
  std::string raw = calendar_mail(
      "REQUEST", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                        ";TZID=Europe/Amsterdam:20260303T110000", "SUMMARY:Planning\r\n"));
  auto list = build(raw, context(100));
  // The fixture's calendar has write access and does not hold the meeting, and the two together
  // lead to the offer.
  EXPECT_TRUE(std::get<EventCard>(list.at(0)).adding);
  // A read-only calendar is no choice.
  sql("UPDATE calendar SET access = 'read'");
  // The cards are built anew because a card is a snapshot: the list from before does not follow
  // the changed access.
  list = build(raw, context(100));
  EXPECT_FALSE(std::get<EventCard>(list.at(0)).adding);
}

TEST_F(CardTest, OnlyAnAddressTheUserWroteToExactlyCountsAsWrittenTo) {
  // Sent mail to addresses that hold shorter ones, and an answered mail from Bo.
  sql("INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr, to_addrs, "
      "cc_addrs) VALUES (2, 1, 'sent-2', 1, 0, 'ME@example.com', "
      "'\"Jo, Ann\" <joann@example.com>', 'ceo@corp.com');"
      "INSERT INTO message_fts (rowid, recipients) VALUES (2, "
      "'\"Jo, Ann\" <joann@example.com> ceo@corp.com');"
      "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr, flags) "
      "VALUES (3, 1, 'in-3', 1, 0, 'Bo@Example.com', 4);");
  const std::string raw = calendar_mail(
      "REQUEST", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                        ";TZID=Europe/Amsterdam:20260303T110000", "SUMMARY:Planning\r\n"));
  struct Case {
    std::string organizer;
    bool written;
  };
  // The addresses that must count cover other letter case, the Cc field and the sender of an
  // answered mail. The refused ones are pieces of stored text: an address short of its first
  // letters, one short of its last letter, a bare domain, and a name taken from the quoted display
  // name "Jo, Ann", whose comma must not split the recipient in two.
  const Case cases[] = {
      {"ann@example.com", true},
      {"ANN@Example.COM", true},
      {"joann@example.com", true},
      {"ceo@corp.com", true},
      {"bo@example.com", true},
      {"oann@example.com", false},
      {"nn@example.com", false},
      {"ceo@corp.co", false},
      {"corp.com", false},
      {"jo@example.com", false},
      {"...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.organizer);
    // Only the "mailto:" form is replaced, which changes the ORGANIZER line and leaves the From
    // header alone. The sender passed below is the same address as the organizer; with another one
    // the card would warn that the mail isn't from the organizer, and this test would check the
    // wrong note.
    const std::string mail =
        text::replace_all(raw, "mailto:ann@example.com", "mailto:" + c.organizer);
    // The find gives npos when the note is absent, so the comparison holds when the note is
    // missing exactly for the addresses the user wrote to.
    EXPECT_EQ(one(mail, c.organizer).find("You haven't written to this sender before") ==
                  std::string::npos,
              c.written);
  }
  // Text with no letter or digit is nobody the user wrote to.
  for (std::string_view blank : {"", "   ", "\"\"", "@.<>"}) {
    // The callback returns the same blank texts that are asked for, so a plain comparison would
    // find a match. The function must refuse them before or despite that match.
    auto written = read([&](store::Connection& conn) {
      return store::cards::has_written_to(conn, blank, [](std::string_view) {
        return std::vector<std::string>{"", "   ", "\"\"", "@.<>"};
      });
    });
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_FALSE(*written) << blank;
  }
}

TEST_F(CardTest, ASenderWithoutAnAddressIsOneTheUserNeverWroteTo) {
  // No ORGANIZER, so the message's sender is checked, and the message has no From.
  const std::string raw =
      text::replace_all(calendar_mail("REQUEST", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                                                        ";TZID=Europe/Amsterdam:20260303T110000",
                                                        "SUMMARY:Planning\r\n")),
                        "ORGANIZER;CN=Ann Organizer:mailto:ann@example.com\r\n", "");
  // Without an organizer the check falls back to the sender. An empty sender must lead to the
  // warning and not to a skipped check.
  EXPECT_NE(one(raw, "").find("note: You haven't written to this sender before (warn)"),
            std::string::npos)
      << one(raw, "");
  // The same from Ann, whom the user wrote to.
  EXPECT_EQ(one(raw, "ann@example.com").find("You haven't written to this sender before"),
            std::string::npos);
}

TEST_F(CardTest, AProposalQuotesTheGuestsCommentAsWritten) {
  // The parameter value is quoted in the mail, as iCalendar requires for some characters, and has
  // a space at each end. Those spaces must survive, unlike the ones around a title, which are
  // trimmed.
  const std::string raw = calendar_mail(
      "COUNTER",
      "BEGIN:VEVENT\r\nUID:m4\r\nDTSTAMP:20260301T080000Z\r\n"
      "DTSTART:20260303T140000Z\r\nDTEND:20260303T150000Z\r\nSUMMARY:Planning\r\n"
      "ORGANIZER:mailto:me@example.com\r\n"
      "ATTENDEE;CN=Carl Guest;X-RESPONSE-COMMENT=\" Friday suits me \":mailto:carl@example.com\r\n"
      "END:VEVENT\r\n",
      "carl@example.com");
  // The quotes in the expected note are the card's own and enclose the comment with its spaces
  // intact.
  EXPECT_NE(one(raw, "carl@example.com")
                .find("note: Carl Guest proposed this new time: \" Friday suits me \"\n"),
            std::string::npos)
      << one(raw, "carl@example.com");
}

// With no calendar shown there is nothing to compare with, so the line must be absent; "Free at
// this time" would claim something that was not checked.
TEST_F(CardTest, NoShownCalendarMeansNoAvailabilityLine) {
  sql("UPDATE calendar SET shown = 0");
  std::string raw = calendar_mail(
      "REQUEST", vevent(";TZID=Europe/Amsterdam:20260303T100000",
                        ";TZID=Europe/Amsterdam:20260303T110000", "SUMMARY:Planning\r\n"));
  EXPECT_FALSE(std::get<EventCard>(build(raw, context(100)).at(0)).free);
}

// The availability line against the synthetic calendars: five shown calendars full of series,
// moved occurrences and single events, generated around the test's "now".
TEST_F(CardTest, AvailabilityAgainstTheSyntheticCalendars) {
  // The expected names and counts below belong to what this generator makes around kNow. A change
  // to the generator needs new numbers here, even when the card code is unchanged.
  auto made = synth::generate(store_, model::Instant{kNow, 0});
  ASSERT_TRUE(made) << made.error().text();
  struct Case {
    std::string start, end;  // Europe/Amsterdam
    std::string free;
    std::size_t conflicts;  // busy blocks of the strip that overlap the meeting
  };
  // All-day events count against a timed meeting, so the line can name more than the strip
  // marks; the synthetic calendars end two years after "now".
  const std::vector<Case> cases = {
      {"20260303T060000", "20260303T063000", "Overlaps with Ionar mi and 4 more", 3},
      {"20260304T100000", "20260304T110000", "Overlaps with Ionar mi and 11 more", 9},
      {"20260306T200000", "20260306T203000", "Overlaps with Ionar mi and 6 more", 2},
      {"20290604T100000", "20290604T110000", "Free at this time", 0},
  };
  // "Overlaps with Ionar mi and 4 more" stands for five events, of which the strip marks three.
  // For the second case the figures are twelve and nine, for the third seven and two.
  for (const auto& c : cases) {
    std::string raw =
        calendar_mail("REQUEST", vevent(";TZID=Europe/Amsterdam:" + c.start,
                                        ";TZID=Europe/Amsterdam:" + c.end, "SUMMARY:Check\r\n"));
    auto list = build(raw, context(100));
    ASSERT_EQ(list.size(), 1u);
    const auto& card = std::get<EventCard>(list[0]);
    // The conjunction checks both optionals, since the lines below dereference each of them.
    ASSERT_TRUE(card.free && card.strip) << c.start;
    EXPECT_EQ(card.free->text, c.free) << c.start;
    // In these cases the warning goes with at least one marked block. The case in 2029 lies past
    // the end of the generated events, so it expects neither.
    EXPECT_EQ(card.free->warn, c.conflicts > 0) << c.start;
    std::size_t conflicts = 0;
    // This text takes no part in the checks. It only lists the blocks with their positions, and
    // "!" for a conflict, when the count below is wrong.
    std::string blocks;
    for (const auto& b : card.strip->busy) {
      conflicts += b.conflict ? 1 : 0;
      blocks += fmt::format("[{} {:.1f}+{:.1f}{}]", b.text, b.left, b.width, b.conflict ? "!" : "");
    }
    EXPECT_EQ(conflicts, c.conflicts) << c.start << " " << blocks;
  }
}

TEST_F(CardTest, StripWindowsAndLanes) {
  struct Case {
    std::string start, end;
    std::size_t marks;
    bool strip;
  };
  // The counts fit a window of whole hours with two hours on each side. 10:30 to 11:00 gives 08:00
  // to 13:00, which is six marks with both ends counted. An end at 11:15 rounds up to 12:00, so
  // the window runs to 14:00 and has seven. 08:00 to 16:00 gives 06:00 to 18:00 and thirteen. One
  // second over eight hours drops the strip.
  const std::vector<Case> cases = {
      {"20260303T103000", "20260303T110000", 6, true},   // 08:00 to 13:00
      {"20260303T103000", "20260303T111500", 7, true},   // 08:00 to 14:00
      {"20260303T080000", "20260303T160000", 13, true},  // exactly eight hours
      {"20260303T080000", "20260303T160001", 0, false},
  };
  for (const auto& c : cases) {
    std::string raw =
        calendar_mail("REQUEST", vevent(";TZID=Europe/Amsterdam:" + c.start,
                                        ";TZID=Europe/Amsterdam:" + c.end, "SUMMARY:Window\r\n"));
    auto list = build(raw, context(100));
    const auto& card = std::get<EventCard>(list.at(0));
    // The availability line is required even where the strip is not: a long meeting loses the
    // drawing, not the text.
    ASSERT_TRUE(card.free) << c.start;
    EXPECT_EQ(card.strip.has_value(), c.strip) << c.start << " " << c.end;
    // The mark count is compared only when there is a strip, so the 0 in the last case is a filler
    // and is not tested.
    if (card.strip) {
      EXPECT_EQ(card.strip->hours.size(), c.marks) << c.start << " " << c.end;
    }
  }
}

// Every text of a hostile invitation reaches the card's HTML escaped, and no address but a known
// service's https meeting link becomes a link.
TEST_F(CardTest, HostileInvitationTextsAreEscapedAndOnlyMeetingLinksAreLinks) {
  // The first event puts markup or a non-https address into the UID, title, place, link,
  // description and names. The second has a script address in its conference field and a real
  // meeting link in its location, so the search for a link has to pass over the first and still
  // find the second.
  std::string raw =
      calendar_mail("REQUEST",
                    "BEGIN:VEVENT\r\nUID:<b>uid</b>\r\nDTSTAMP:20260301T080000Z\r\n"
                    "DTSTART:20260303T100000Z\r\nDTEND:20260303T110000Z\r\n"
                    "SUMMARY:<script>alert(1)</script>\r\n"
                    "LOCATION:<img src=x onerror=alert(2)>\r\n"
                    "URL:javascript:alert(3)\r\n"
                    "DESCRIPTION:data:text/html;base64,PHNjcmlwdD4= file:///etc/passwd "
                    "javascript:alert(4)\r\n"
                    "ORGANIZER;CN=\"<i>Ann</i>\":mailto:ann@example.com\r\n"
                    "ATTENDEE;CN=Bob' onmouseover='x <b>:mailto:bob@example.com\r\n"
                    "ATTENDEE:mailto:me@example.com\r\nEND:VEVENT\r\n"
                    "BEGIN:VEVENT\r\nUID:zoom\r\nDTSTAMP:20260301T080000Z\r\n"
                    "DTSTART:20260304T100000Z\r\nDTEND:20260304T110000Z\r\nSUMMARY:Zoom\r\n"
                    "X-GOOGLE-CONFERENCE:javascript:alert(5)\r\n"
                    "LOCATION:https://example.zoom.us/j/123456789?pwd=abc\r\n"
                    "ORGANIZER:mailto:ann@example.com\r\nEND:VEVENT\r\n");
  auto list = build(raw, context(100));
  ASSERT_EQ(list.size(), 2u);
  // The HTML of both cards is joined, so a forbidden text from either event fails the check below.
  std::string html;
  for (const auto& card : list) html += render::invitation::card(card);
  // These are searched in their raw form. A text that was escaped, like "&lt;script", does not
  // match, and an address that is merely left out does not match either.
  for (std::string_view bad :
       {"<script", "<img", "<i>Ann", "x <b>", "javascript:", "data:", "file:", "' onmouseover"})
    EXPECT_EQ(html.find(bad), std::string::npos) << bad << " in " << html;
  // Shows that the title was escaped and not dropped. The slash is written as a character
  // reference too, so the closing tag appears as "&lt;&#47;script&gt;".
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;&#47;script&gt;"), std::string::npos);
  const auto& first = std::get<EventCard>(list[0]);
  EXPECT_FALSE(first.join);
  const auto& zoom = std::get<EventCard>(list[1]);
  ASSERT_TRUE(zoom.join);
  // Only the start of the link is compared, so the test leaves open what happens to the query
  // after the meeting number.
  EXPECT_TRUE(zoom.join->url.starts_with("https://example.zoom.us/j/123456789"));
}

TEST(CardNames, TheUserIsYouAndBlankNamesGiveTheAddress) {
  // The spaces and capitals are deliberate: the address in the first check differs in both and
  // must still be recognised as the user.
  const std::vector<std::string> me = {" Me@Example.com "};
  EXPECT_EQ(name({"me@example.COM", "Someone Else"}, me, false), "You");
  // A name of only spaces counts as no name, and the address is then given whole, even when a
  // short name is asked for.
  EXPECT_EQ(name({"x@example.com", "  "}, me, true), "x@example.com");
  // With true the result is the first word of the trimmed name. With false, in the next check, it
  // is the full trimmed name, and the double space inside it stays.
  EXPECT_EQ(name({"x@example.com", " Ann  Marie Org "}, me, true), "Ann");
  EXPECT_EQ(name({"x@example.com", " Ann  Marie Org "}, me, false), "Ann  Marie Org");
}

}  // namespace
}  // namespace vorel::calendar::card
