// Tests of the calendar vocabularies' text forms and the calendar record's decisions.
#include "core/data/calendar/model/calendar.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/data/calendar/model/event.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::calendar::model {
namespace {

// Every case from the first to `last`, through its text and back.
template <class Enum>
std::vector<std::string> round_trip(Enum last) {
  std::vector<std::string> texts;
  // Walks the cases by number from 0, which relies on the enum having no gaps or explicit values.
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    const auto value = static_cast<Enum>(i);
    const std::string t(text(value));
    // An expected equals a plain value only when it holds one, so a failed parse also fails this
    // check.
    EXPECT_EQ(parse<Enum>(t), value) << t;
    texts.push_back(t);
  }
  // The caller compares the collected texts with a literal list, because a misspelt text would
  // still survive the round trip.
  return texts;
}

// Each call names the last case of its enum. A case added after it is not visited until the
// argument here is changed too.
TEST(CalendarTextForms, EachCaseHasExactlyOneText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(round_trip(Role::Fyi), (V{"required", "optional", "chair", "room", "resource", "fyi"}));
  EXPECT_EQ(round_trip(Response::Delegated),
            (V{"needs-action", "accepted", "tentative", "declined", "delegated"}));
  EXPECT_EQ(round_trip(ShowAs::Elsewhere), (V{"free", "tentative", "busy", "oof", "elsewhere"}));
  EXPECT_EQ(round_trip(Visibility::Confidential),
            (V{"default", "public", "private", "confidential"}));
  EXPECT_EQ(round_trip(EventStatus::Cancelled), (V{"confirmed", "tentative", "cancelled"}));
  EXPECT_EQ(round_trip(MeetingProvider::Other),
            (V{"zoom", "teams", "meet", "webex", "goto", "whereby", "jitsi", "chime", "slack",
               "facetime", "ringcentral", "zoho", "other"}));
  EXPECT_EQ(round_trip(Access::FreeBusy), (V{"owner", "write", "read", "freebusy"}));
  EXPECT_EQ(round_trip(CalendarSource::System),
            (V{"graph", "google", "caldav", "webcal", "local", "system"}));
}

TEST(CalendarTextForms, OnlyTheExactTextReads) {
  // Each text must fail to parse, since error() may be called only on a failed result. The message
  // repeats the input unchanged, which is why one expected text has two spaces, one ends in a
  // space, and the empty input leaves nothing after the colon.
  struct Case {
    std::string error;  // what reading the text gives
    std::string got;
  } cases[] = {
      {"unknown Response: Tentative", parse<Response>("Tentative").error()},
      {"unknown ShowAs: TENTATIVE", parse<ShowAs>("TENTATIVE").error()},
      {"unknown EventStatus:  tentative", parse<EventStatus>(" tentative").error()},
      {"unknown Response: Accepted", parse<Response>("Accepted").error()},
      {"unknown ShowAs: out-of-office", parse<ShowAs>("out-of-office").error()},
      {"unknown Response: needs_action", parse<Response>("needs_action").error()},
      {"unknown Role: ", parse<Role>("").error()},
      {"unknown Role: attendee", parse<Role>("attendee").error()},
      {"unknown Visibility: default ", parse<Visibility>("default ").error()},
      {"unknown MeetingProvider: Zoom", parse<MeetingProvider>("Zoom").error()},
      {"unknown Access: free-busy", parse<Access>("free-busy").error()},
      {"unknown CalendarSource: CalDAV", parse<CalendarSource>("CalDAV").error()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.error);
  // The accepted spellings of two cases whose near misses, "out-of-office" and "needs_action", are
  // refused above.
  EXPECT_EQ(parse<ShowAs>("oof"), ShowAs::OutOfOffice);
  EXPECT_EQ(parse<Response>("needs-action"), Response::NeedsAction);
}

// The store binds the calendar's enums and ids like the mail side's: texts and integers, read
// back strictly.
TEST(CalendarTextForms, SqlColumnsHoldTheTextsAndReadThemStrictly) {
  auto conn = store::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn) << conn.error().text();
  // Column v has no declared type, so SQLite keeps each value as it was bound, text or integer.
  // The inserts below reuse key 1 and replace the row, so each query finds a single row.
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v)"));
  for (int i = 0; i <= static_cast<int>(MeetingProvider::Other); ++i) {
    const auto p = static_cast<MeetingProvider>(i);
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO t VALUES (1, ?1)", p));
    // Reading the column as a plain string first shows that the text itself is stored, not the
    // case's number.
    EXPECT_EQ(conn->query_one<std::string>("SELECT v FROM t"), std::string(text(p)));
    EXPECT_EQ(conn->query_one<MeetingProvider>("SELECT v FROM t"), p);
  }
  // An empty optional is stored as NULL and reads back as empty.
  ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO t VALUES (1, ?1)", std::optional<Response>()));
  EXPECT_EQ(conn->query_one<std::optional<Response>>("SELECT v FROM t"), std::nullopt);
  // Only NULL reads as no value: an unknown text is an error even when the target is optional.
  ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO t VALUES (1, 'maybe')"));
  auto maybe = conn->query_one<std::optional<Response>>("SELECT v FROM t");
  ASSERT_FALSE(maybe);
  EXPECT_EQ(maybe.error().text(), "database: unknown Response: maybe");
  // 3 is the number of ShowAs::OutOfOffice, yet an integer in the column is refused, as only texts
  // are read as cases.
  ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO t VALUES (1, 3)"));
  EXPECT_FALSE(conn->query_one<ShowAs>("SELECT v FROM t"));
  // The desktop's own calendars were once stored under the name of another system's store.
  ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO t VALUES (1, 'eventkit')"));
  // The former text is accepted both through the store and by parse directly.
  EXPECT_EQ(conn->query_one<CalendarSource>("SELECT v FROM t"), CalendarSource::System);
  EXPECT_EQ(parse<CalendarSource>("eventkit"), CalendarSource::System);
  // Ids: 0 and negative numbers are ordinary ids; NULL is no id.
  for (int64_t id : {int64_t{0}, int64_t{-7}}) {
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO t VALUES (1, ?1)", CalendarId{id}));
    EXPECT_EQ(conn->query_one<CalendarId>("SELECT v FROM t"), CalendarId{id});
  }
  ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO t VALUES (1, NULL)"));
  // EventId is read here without an optional around it, so NULL has nothing to map to and the read
  // fails.
  EXPECT_FALSE(conn->query_one<EventId>("SELECT v FROM t"));
}

TEST(CalendarRecord, OwnCalendars) {
  // Sets just the three fields that is_own looks at; the others keep their defaults.
  const auto calendar = [](CalendarSource source, Access access, std::string remote_id) {
    Calendar c;
    c.source = source;
    c.access = access;
    c.remote_id = std::move(remote_id);
    return c;
  };
  using enum CalendarSource;
  using enum Access;
  // For Google the id must match and the access must be Owner: Write fails even with an equal id,
  // and one extra character fails on length. For CalDav and Graph the access alone decides, so an
  // unrelated id or an empty address still counts as own.
  struct Case {
    Calendar calendar;
    std::string address;
    bool own;
  } cases[] = {
      {calendar(Google, Owner, "Me@Example.COM"), "me@example.com", true},
      {calendar(Google, Write, "me@example.com"), "me@example.com", false},
      {calendar(Google, Owner, "you@example.com"), "me@example.com", false},
      {calendar(Google, Owner, "me@example.comx"), "me@example.com", false},
      // Only ASCII letters fold: other bytes compare exactly.
      {calendar(Google, Owner, "\xc3\x89@example.com"), "\xc3\xa9@example.com", false},
      {calendar(CalDav, Owner, "anything"), "", true},
      {calendar(CalDav, Read, "anything"), "me@example.com", false},
      {calendar(Graph, Owner, "AAMk"), "me@example.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.calendar.is_own(c.address), c.own) << c.calendar.remote_id << " " << c.address;
  }
}

TEST(CalendarRecord, MyResponseIsTheFirstAttendeeMarkedAsMe) {
  const auto attendee = [](Response response, bool me) {
    Attendee a;
    a.response = response;
    a.is_me = me;
    return a;
  };
  EventData event;
  // An event without attendees has no response.
  EXPECT_EQ(event.my_response(), std::nullopt);
  event.attendees = {attendee(Response::Accepted, false), attendee(Response::Declined, true)};
  EXPECT_EQ(event.my_response(), Response::Declined);
  // A second attendee marked as the user, with a different answer, does not change the result: the
  // first in list order wins.
  event.attendees.push_back(attendee(Response::Tentative, true));
  EXPECT_EQ(event.my_response(), Response::Declined);
  // Attendees are present but none is the user, so another person's acceptance is not taken for
  // the user's.
  event.attendees = {attendee(Response::Accepted, false)};
  EXPECT_EQ(event.my_response(), std::nullopt);
}

}  // namespace
}  // namespace vorel::calendar::model
