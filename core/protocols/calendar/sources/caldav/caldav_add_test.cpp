// Objects of invitation copies for CalDAV calendars: names, texts kept line for line but for the
// few edits a copy needs, updates that touch only the occurrences they name, and the checks of
// a stored copy against the server's object.
#include "core/protocols/calendar/sources/caldav/caldav_add.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/tz/tz.h"
#include "tests/support/peers/caldav_source.h"
#include "tests/support/peers/scripted_http.h"

namespace vorel::calendar::sources::caldav {
namespace {

// Feeds one invitation through the copy functions and compares the results with whole expected
// texts, then drives the answer, replace and remove calls of a CalDAV source against scripted
// servers. The invitation holds another meeting's event, a weekly master and an override that
// moves 12 November from 10:00 to 14:00. Tests parse it with events_of, pass the parsed events
// along with the raw text in a NewCopy, and derive most server texts and expectations from this
// same constant by exact replacement. Changing a line, the event order or a CRLF here therefore
// also means checking the patterns in the tests.
constexpr std::string_view kInvitation =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Loopback organizer//EN\r\n"
    "METHOD:REQUEST\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:Europe/Amsterdam\r\n"
    "BEGIN:STANDARD\r\n"
    "DTSTART:19701025T030000\r\n"
    "TZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:other@example.org\r\n"
    "DTSTAMP:20261101T120000Z\r\n"
    "DTSTART:20261106T090000Z\r\n"
    "SUMMARY:Someone else's\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:weekly@example.org\r\n"
    "DTSTAMP:20261101T120000Z\r\n"
    "DTSTART;TZID=Europe/Amsterdam:20261105T100000\r\n"
    "DTEND;TZID=Europe/Amsterdam:20261105T110000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10\r\n"
    "SUMMARY:Weekly\r\n"
    "X-LOOPBACK-KEEP;X-P=\"a;b\":kept as sent\r\n"
    "ORGANIZER:mailto:olga@example.org\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:ann@example.com\r\n"
    "SEQUENCE:1\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:weekly@example.org\r\n"
    "RECURRENCE-ID;TZID=Europe/Amsterdam:20261112T100000\r\n"
    "DTSTAMP:20261101T120000Z\r\n"
    "DTSTART;TZID=Europe/Amsterdam:20261112T140000\r\n"
    "DTEND;TZID=Europe/Amsterdam:20261112T150000\r\n"
    "SUMMARY:Weekly (moved)\r\n"
    "ORGANIZER:mailto:olga@example.org\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:ann@example.com\r\n"
    "SEQUENCE:1\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// In November this zone is one hour ahead of UTC, so 10:00 local is 09:00Z. The tests that match a
// local recurrence id with one in UTC rest on that.
model::Zone amsterdam() { return *tz::zone("Europe/Amsterdam"); }

// Parses the text and keeps the events of one UID in the order the reader gives them. Tests take
// index 0 as the master and index 1 as the override, so that order matters.
std::vector<model::EventData> events_of(std::string_view text, std::string_view uid) {
  auto read = ical::read(text, {});
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed read is recorded
  // here and an empty list comes back. Callers check the size or use at(0) before relying on an
  // event.
  EXPECT_TRUE(read.has_value());
  std::vector<model::EventData> out;
  if (read)
    for (auto& e : *read)
      if (e.uid == uid) out.push_back(e);
  return out;
}

// Expected both when the read finds no object and when the write does; the user gets the same
// message either way.
constexpr std::string_view kGoneText = "The meeting is no longer in your calendar.";

// Removes every match, not just the first, so a part must be long enough to name one place. A lone
// "SEQUENCE:1" line, for example, would go from both weekly events.
std::string cut(std::string_view text, std::string_view part) {
  return text::replace_all(text, part, "");
}

TEST(CalDavCopies, ResourceNamesFollowTheUidAlone) {
  EXPECT_EQ(add::resource_name("weekly@example.org"), add::resource_name("weekly@example.org"));
  // Case is not folded: a UID that differs in one capital is another meeting and gets another
  // name.
  EXPECT_NE(add::resource_name("weekly@example.org"), add::resource_name("Weekly@example.org"));
  // SHA-256 of the three bytes "abc" (FIPS 180-2, appendix B.1).
  EXPECT_EQ(add::resource_name("abc"),
            "vorel-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.ics");
}

TEST(CalDavCopies, ACopyKeepsTheInvitationButItsMethodAndOtherMeetings) {
  const auto events = events_of(kInvitation, "weekly@example.org");
  const std::string kept =
      cut(cut(kInvitation, "METHOD:REQUEST\r\n"),
          "BEGIN:VEVENT\r\nUID:other@example.org\r\nDTSTAMP:20261101T120000Z\r\n"
          "DTSTART:20261106T090000Z\r\nSUMMARY:Someone else's\r\nEND:VEVENT\r\n");
  struct Case {
    std::string name;
    std::optional<CopyAnswer> answer;
    std::string address;
    std::string want;
  } cases[] = {
      {"accepted", CopyAnswer::Accept, "ann@example.com",
       text::replace_all(text::replace_all(kept, "ATTENDEE;PARTSTAT=NEEDS-ACTION:",
                                           "ATTENDEE;PARTSTAT=ACCEPTED:"),
                         "ORGANIZER:mailto", "ORGANIZER;SCHEDULE-AGENT=CLIENT:mailto")},
      {"not answered", std::nullopt, "ann@example.com",
       text::replace_all(kept, "ORGANIZER:mailto", "ORGANIZER;SCHEDULE-AGENT=CLIENT:mailto")},
      {"answered for an address not invited", CopyAnswer::Decline, "zed@example.com",
       text::replace_all(kept, "ORGANIZER:mailto", "ORGANIZER;SCHEDULE-AGENT=CLIENT:mailto")},
  };
  for (const auto& c : cases) {
    const NewCopy copy{"weekly@example.org", kInvitation, events, c.address, c.answer};
    auto got = add::resource(copy, amsterdam());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    // Comparing the full text also proves that line order, CRLF endings and the unknown X-
    // property with its quoted semicolon come through untouched.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CalDavCopies, ACopyNeedsItsCalendarAndItsEvent) {
  const auto events = events_of(kInvitation, "weekly@example.org");
  // The first text has an event but no VCALENDAR around it. The second loses the master's UID; the
  // cut does not touch the override, where RECURRENCE-ID stands between UID and DTSTAMP. An
  // override with the right UID is expected not to stand in for the missing master.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"BEGIN:VEVENT\r\nUID:weekly@example.org\r\nEND:VEVENT\r\n",
       "The invitation has no calendar to add."},
      {cut(kInvitation, "UID:weekly@example.org\r\nDTSTAMP:20261101T120000Z\r\nDTSTART;"),
       "the invitation has no event weekly@example.org"},
  };
  for (const auto& c : cases) {
    const NewCopy copy{"weekly@example.org", c.text, events, "ann@example.com", std::nullopt};
    auto got = add::resource(copy, amsterdam());
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(CalDavCopies, AnUpdateOfOneOccurrenceLeavesTheRestAsTheServerHasIt) {
  // The server's copy: the master with a line of its own, and an override the update leaves.
  const std::string server =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Loopback server//EN\r\n"
      "BEGIN:VEVENT\r\nUID:weekly@example.org\r\n"
      "DTSTART;TZID=Europe/Amsterdam:20261105T100000\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n"
      "X-SERVER-MARK:master\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:weekly@example.org\r\nRECURRENCE-ID:20261119T090000Z\r\n"
      "DTSTART:20261119T090000Z\r\nX-SERVER-MARK:kept\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:weekly@example.org\r\nRECURRENCE-ID:20261112T090000Z\r\n"
      "DTSTART:20261112T090000Z\r\nX-SERVER-MARK:old\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Only the override goes into the copy, although the invitation text also has the master. The
  // events in the copy decide what is replaced, so the server's master must come out with its own
  // lines.
  std::vector<model::EventData> overrides;
  for (auto& e : events_of(kInvitation, "weekly@example.org"))
    if (e.recurrence_id) overrides.push_back(e);
  ASSERT_EQ(overrides.size(), 1u);
  const NewCopy copy{"weekly@example.org", kInvitation, overrides, "ann@example.com",
                     CopyAnswer::Accept};
  auto got = add::with_occurrences(server, copy, amsterdam());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The override as it should be written: the invitation's lines with the answer and the organizer
  // mark applied. Its id, 10:00 in Amsterdam, is the same moment as the server's 20261112T090000Z,
  // so it replaces that event even though the two ids are spelled differently.
  const std::string moved =
      "BEGIN:VEVENT\r\nUID:weekly@example.org\r\n"
      "RECURRENCE-ID;TZID=Europe/Amsterdam:20261112T100000\r\nDTSTAMP:20261101T120000Z\r\n"
      "DTSTART;TZID=Europe/Amsterdam:20261112T140000\r\n"
      "DTEND;TZID=Europe/Amsterdam:20261112T150000\r\nSUMMARY:Weekly (moved)\r\n"
      "ORGANIZER;SCHEDULE-AGENT=CLIENT:mailto:olga@example.org\r\n"
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\nSEQUENCE:1\r\nEND:VEVENT\r\n";
  // The new override follows the master directly, ahead of the one for 19 November, while the old
  // 12 November event is gone from its place at the end. The server's PRODID and X-SERVER-MARK
  // lines stay.
  const std::string want =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Loopback server//EN\r\n"
      "BEGIN:VEVENT\r\nUID:weekly@example.org\r\n"
      "DTSTART;TZID=Europe/Amsterdam:20261105T100000\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n"
      "X-SERVER-MARK:master\r\nEND:VEVENT\r\n" +
      moved +
      "BEGIN:VEVENT\r\nUID:weekly@example.org\r\nRECURRENCE-ID:20261119T090000Z\r\n"
      "DTSTART:20261119T090000Z\r\nX-SERVER-MARK:kept\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(*got, want);

  // Leaves the two overrides without a series, so there is no master to place the new occurrence
  // after.
  const std::string no_master =
      cut(server,
          "BEGIN:VEVENT\r\nUID:weekly@example.org\r\n"
          "DTSTART;TZID=Europe/Amsterdam:20261105T100000\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n"
          "X-SERVER-MARK:master\r\nEND:VEVENT\r\n");
  // Without its RECURRENCE-ID the event in the text no longer names an occurrence, while the
  // copy's parsed overrides still ask for 12 November.
  const std::string no_occurrence =
      cut(kInvitation, "RECURRENCE-ID;TZID=Europe/Amsterdam:20261112T100000\r\n");
  struct Case {
    std::string server;
    std::string invitation;
    std::string error;
  } cases[] = {
      {no_master, std::string(kInvitation), "Your calendar's copy has no series to update."},
      {server, no_occurrence, "The update has no occurrence to write."},
  };
  for (const auto& c : cases) {
    const NewCopy broken{"weekly@example.org", c.invitation, overrides, "ann@example.com",
                         CopyAnswer::Accept};
    auto failed = add::with_occurrences(c.server, broken, amsterdam());
    ASSERT_FALSE(failed.has_value()) << c.error;
    EXPECT_EQ(failed.error().text(), c.error);
  }
}

// Each case edits the server's text and compares it with an event parsed from the unedited
// invitation. A new title alone does not count as a new version. The pattern for the cancelled
// case runs on into the next event's UID so that STATUS lands in the master and not in the
// override. The last override case needs ids compared as moments: 10:00 local equals 09:00Z.
TEST(CalDavCopies, TheSameVersionIsTheSameSequenceAndStatus) {
  auto master = events_of(kInvitation, "weekly@example.org");
  ASSERT_EQ(master.size(), 2u);
  const model::EventData stored_master = master[0];
  const model::EventData stored_override = master[1];
  struct Case {
    std::string name;
    model::EventData stored;
    std::string server;
    bool same;
  } cases[] = {
      {"unchanged", stored_master, std::string(kInvitation), true},
      {"only the title differs", stored_master,
       text::replace_all(kInvitation, "SUMMARY:Weekly\r\n", "SUMMARY:Weekly sync\r\n"), true},
      {"the sequence went up", stored_master,
       text::replace_all(kInvitation, "SEQUENCE:1\r\n", "SEQUENCE:2\r\n"), false},
      {"cancelled since", stored_master,
       text::replace_all(
           kInvitation, "SEQUENCE:1\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:weekly",
           "SEQUENCE:1\r\nSTATUS:CANCELLED\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:weekly"),
       false},
      {"the override, named in UTC on the server", stored_override,
       text::replace_all(kInvitation, "RECURRENCE-ID;TZID=Europe/Amsterdam:20261112T100000",
                         "RECURRENCE-ID:20261112T090000Z"),
       true},
      {"not iCalendar", stored_master, "<html>moved</html>", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_version(c.stored, c.server, amsterdam()), c.same) << c.name;
}

TEST(CalDavCopies, OnlyAStoredObjectWithItsVersionIsCached) {
  // The item gains and loses its parts in turn: text alone, then text and ETag, then ETag alone.
  // Only the middle state may give a pair.
  rsvp::Stored item;
  // The byte 0xFF is not valid in UTF-8, so it must come back as U+FFFD. The ETag keeps its
  // quotes, which belong to the value sent in If-Match.
  item.raw = "BEGIN:VCALENDAR\r\n\xff";
  EXPECT_EQ(cached(item), std::nullopt);
  item.etag = "\"7\"";
  EXPECT_EQ(cached(item),
            (std::pair<std::string, std::string>{"BEGIN:VCALENDAR\r\n\uFFFD", "\"7\""}));
  item.raw.reset();
  EXPECT_EQ(cached(item), std::nullopt);
}

// Writes against a scripted loopback server for what a real one will not do on cue: lose every
// race, vanish between a read and a write, or refuse with an odd status.
class CalDavCopyWrites : public testing::CalDavSource {
 protected:
  // An object of the weekly meeting at the sequence given, as a server holds it.
  static std::string weekly_at(int sequence) {
    // Both weekly events get the sequence, so the master and its override stay at one version.
    return text::replace_all(cut(kInvitation, "METHOD:REQUEST\r\n"), "SEQUENCE:1\r\n",
                             "SEQUENCE:" + std::to_string(sequence) + "\r\n");
  }
  // With both an ETag and a text, an answer can be written without reading first. A null text
  // leaves the item without a usable cached object.
  static rsvp::Stored stored_master(std::optional<std::string> etag,
                                    std::optional<std::string> raw) {
    rsvp::Stored item;
    item.remote_id = "/cal/x.ics";
    // Uses at(0) so that a failed parse throws instead of reading past an empty list.
    item.data = events_of(kInvitation, "weekly@example.org").at(0);
    item.etag = std::move(etag);
    item.raw = std::move(raw);
    return item;
  }
  // Lists requests in order as method and If-Match, leaving out PROPFIND. Reads are kept too, and
  // one without the header shows up as "GET " with a trailing space.
  static std::vector<std::string> writes(const std::vector<testing::SeenRequest>& seen) {
    std::vector<std::string> out;
    for (const auto& r : seen)
      if (r.method != "PROPFIND") out.push_back(r.method + " " + r.header("If-Match"));
    return out;
  }
};

TEST_F(CalDavCopyWrites, AnAnswerThatLosesTwiceNeverOverwrites) {
  // Each read hands out an ETag made from the request index and each write is refused, so the
  // source can never win the race.
  testing::ScriptedHttpServer server([](const testing::SeenRequest& r, int index) {
    if (r.method == "GET")
      return testing::ScriptedReply::answer("200 OK", weekly_at(3),
                                            "ETag: \"v" + std::to_string(index) + "\"\r\n");
    if (r.method == "PUT")
      return testing::ScriptedReply::answer("412 Precondition Failed", " changed\n");
    return testing::ScriptedReply::answer("404 Not Found");
  });
  CalDav dav = source(server.url("/"));
  model::Calendar calendar;
  calendar.remote_id = server.url("/cal/");
  rsvp::Target target;
  target.stored = stored_master("\"v0\"", weekly_at(1));
  target.address = "ann@example.com";
  // A default Rsvp is an acceptance, which the PARTSTAT=ACCEPTED check on the request bodies
  // relies on.
  auto got = on_virtual_time(dav.answer(calendar, target, rsvp::Rsvp{}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "CalDAV PUT " + server.url("/cal/x.ics") + ": 412 changed");
  const auto seen = server.seen();
  // One write from the stored text, one fresh read, one more write, then the 412 is reported. The
  // read returns SEQUENCE 3 against the stored 1, yet the answer is still tried again; a replace
  // stops in that situation.
  ASSERT_EQ(writes(seen).size(), 3u);
  EXPECT_EQ(writes(seen)[0], "PUT \"v0\"");
  EXPECT_EQ(writes(seen)[1], "GET ");
  // The number in the fresh tag depends on how many requests came before, so just its prefix is
  // checked, and then that it is no longer the stale "v0".
  EXPECT_EQ(writes(seen)[2].substr(0, 6), "PUT \"v");
  EXPECT_NE(writes(seen)[2], "PUT \"v0\"");
  for (const auto& r : seen)
    if (r.method == "PUT") {
      EXPECT_EQ(r.header("Content-Type"), "text/calendar; charset=utf-8");
      EXPECT_NE(r.body.find("PARTSTAT=ACCEPTED"), std::string::npos);
    }
}

TEST_F(CalDavCopyWrites, AReplaceReportsAChangedOrVanishedCopy) {
  using Outcome = std::variant<std::string, bool>;  // an error text, or whether it wrote
  // The order of steps is read, compare versions, write. A newer SEQUENCE stops before any PUT and
  // a 412 stops at it, both reported as changed; a 404 at either step is an error with the gone
  // text, and another refusal passes on its status and body.
  struct Case {
    std::string name;
    std::string get;  // the status of the read
    int sequence;     // the server's SEQUENCE
    std::string put;  // the status of the write, empty when none may come
    Outcome want;
  } cases[] = {
      {"the organizer's newer version is there", "200 OK", 2, "", Outcome{false}},
      {"gone before the read", "404 Not Found", 1, "", Outcome{std::string(kGoneText)}},
      {"gone before the write", "200 OK", 1, "404 Not Found", Outcome{std::string(kGoneText)}},
      {"changed before the write", "200 OK", 1, "412 Precondition Failed", Outcome{false}},
      {"refused", "200 OK", 1, "507 Insufficient Storage",
       Outcome{std::string("CalDAV PUT {}: 507 full")}},
      {"written", "200 OK", 1, "204 No Content", Outcome{true}},
  };
  for (const auto& c : cases) {
    testing::ScriptedHttpServer server([&](const testing::SeenRequest& r, int) {
      if (r.method == "GET")
        return testing::ScriptedReply::answer(c.get, weekly_at(c.sequence), "ETag: \"s1\"\r\n");
      if (r.method == "PUT")
        return testing::ScriptedReply::answer(c.put, c.put.starts_with("507") ? "full" : "",
                                              "ETag: \"s2\"\r\n");
      return testing::ScriptedReply::answer("404 Not Found");
    });
    CalDav dav = source(server.url("/"));
    model::Calendar calendar;
    calendar.remote_id = server.url("/cal/");
    const auto events = events_of(kInvitation, "weekly@example.org");
    const NewCopy copy{"weekly@example.org", kInvitation, events, "ann@example.com",
                       CopyAnswer::Tentative};
    // The stored event has SEQUENCE 1, so a server object at 2 counts as changed and one at 1 may
    // be overwritten.
    const rsvp::Stored master = stored_master("\"s1\"", std::nullopt);
    auto got = on_virtual_time(dav.replace(calendar, master, std::span(&master, 1), copy));
    std::size_t puts = 0;
    for (const auto& r : server.seen())
      if (r.method == "PUT") {
        ++puts;
        EXPECT_EQ(r.header("If-Match"), "\"s1\"") << c.name;
      }
    EXPECT_EQ(puts, c.put.empty() ? 0u : 1u) << c.name;
    if (const auto* error = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // The server's address is known only once it runs, so the table holds "{}" and the URL is
      // filled in here. The gone text has no placeholder and stays as it is.
      EXPECT_EQ(got.error().text(), text::replace_all(*error, "{}", server.url("/cal/x.ics")))
          << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    if (!std::get<bool>(c.want)) {
      // A lost race is a successful result holding Changed, not an error, so callers must look at
      // the alternative before taking the copy as written.
      EXPECT_TRUE(std::holds_alternative<Changed>(*got)) << c.name;
      continue;
    }
    const auto* written = std::get_if<Written>(&*got);
    // The stored item is optional within Written, so it is checked before the lines below reach
    // through it.
    ASSERT_TRUE(written && written->stored) << c.name;
    EXPECT_EQ(written->stored->remote_id, "/cal/x.ics");
    // The new ETag comes from the PUT reply, not from the earlier read's "s1"; the next
    // conditional write needs this one.
    EXPECT_EQ(written->stored->etag, "\"s2\"");
    EXPECT_NE(written->stored->raw->find("PARTSTAT=TENTATIVE"), std::string::npos);
  }
}

TEST_F(CalDavCopyWrites, AnItemKeyLeadsBackToItsObject) {
  // What the sync stores as an item's key is what removing or answering it escapes again.
  for (const std::string href :
       {"/cal/100%25.ics", "/cal/a%3Fb%23c.ics", "/cal/caf%C3%A9.ics", "/cal/two%20words.ics"}) {
    testing::ScriptedHttpServer server([](const testing::SeenRequest&, int) {
      return testing::ScriptedReply::answer("404 Not Found");
    });
    CalDav dav = source(server.url("/"));
    model::Calendar calendar;
    calendar.remote_id = server.url("/cal/");
    auto got = on_virtual_time(dav.remove(calendar, dav::href_key(href)));
    ASSERT_TRUE(got.has_value()) << href << ": " << got.error().text();
    // A 404 on the read means the goal is already met, so removal succeeds as AlreadyGone and no
    // DELETE follows; the single request seen below confirms it.
    const RemoveOutcome already_gone = Gone{Gone::Kind::AlreadyGone, std::nullopt};
    EXPECT_EQ(*got, already_gone) << href;
    ASSERT_EQ(server.seen().size(), 1u) << href;
    EXPECT_EQ(server.seen()[0].method, "GET") << href;
    // The target must equal the original href byte for byte, which shows that the key was neither
    // escaped twice nor left unescaped.
    EXPECT_EQ(server.seen()[0].target, href);
  }
}

}  // namespace
}  // namespace vorel::calendar::sources::caldav
