// Tests of the copies of invitations added to calendars: the stored list of written versions,
// replacing and forgetting copies, finding the event a copy stands for, and the remembered
// calendar of Add to calendar.
#include "core/data/store/invitations/added_copies.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::added {
namespace {

namespace cm = ::vorel::calendar::model;
using model::AccountId;

// Accounts 1 and 2; shown CalDAV calendars 5 (account 1) and 6 (account 2).
class AddedCopyTest : public testing::StoreFixture {
 protected:
  // The tests name these ids as plain numbers, so a changed id here has to be changed in every row
  // and expectation below.
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@a.org', 'me', 'r1', 0), (2, 'imap', 'me@b.org', 'me', 'r2', 0);"
        "INSERT INTO calendar (id, account_id, source, remote_id, name, shown) VALUES "
        "(5, 1, 'caldav', 'c5', 'Work', 1), (6, 2, 'caldav', 'c6', 'Home', 1);");
  }

  // An unknown zone name leaves nothing to unwrap, so a misspelt one stops the test instead of
  // comparing moments in a wrong zone.
  static Zone zone(std::string_view name) { return ::vorel::calendar::tz::named(name).value(); }
  static Moment time_in(int y, int m, int d, int hour, std::string_view zone_name) {
    auto wall = cm::WallTime::from_fields(cm::Date::from_ymd(y, m, d).value(), hour, 0, 0);
    return {cm::Local{wall.value(), zone(zone_name)}};
  }
  // The tests use 1773136800 throughout, which is 2026-03-10T10:00:00Z; nanos adds the fraction of
  // a second on top.
  static Instant stamp(int64_t seconds, int64_t nanos = 0) {
    return Instant::from_unix(seconds, nanos).value();
  }

  // A row without a recurrence id stands for the series, or for a single event. The master id goes
  // only into the JSON of the data column, not into a column of its own.
  void event_row(int64_t calendar, std::string_view remote_id, std::string_view uid,
                 std::string title, std::optional<Moment> recurrence_id = std::nullopt,
                 std::optional<std::string> master_id = std::nullopt) {
    cm::EventData e;
    e.uid = uid;
    e.recurrence_id = recurrence_id;
    e.title = std::move(title);
    e.master_id = std::move(master_id);
    auto done = write([&](Connection& c) {
      // The title column is left empty on purpose of the checks below: a title read back can only
      // have come from the JSON in data. The recurrence id is stored twice, in its column and
      // inside data, and the column holds an empty text, not NULL, for a series.
      return c.execute(
          "INSERT INTO event (calendar_id, remote_id, uid, recurrence_id, data, title, status) "
          "VALUES (?1, ?2, ?3, ?4, ?5, '', 'confirmed')",
          calendar, remote_id, uid, recurrence_id ? cm::to_json(*recurrence_id) : "",
          cm::to_json(e));
    });
    // A fatal assertion in a helper leaves only the helper; the calling test runs on with the row
    // missing, so look at the first failure reported.
    ASSERT_TRUE(done) << done.error().text();
  }

  // Two layers come back: the outer one is a failed read, the inner one is empty when the account
  // has no copy under the uid.
  Result<std::optional<AddedCopy>> copy_of(int64_t account, std::string_view uid) {
    return read([&](Connection& c) { return added_copy(c, AccountId{account}, uid); });
  }
  void remember(int64_t account, std::string_view uid, const AddedCopy& copy) {
    auto done =
        write([&](Connection& c) { return remember_added(c, AccountId{account}, uid, copy); });
    ASSERT_TRUE(done) << done.error().text();
  }
  // Reads the raw column past the parser, so tests can compare the stored text byte for byte even
  // when it cannot be parsed. A failed read gives "no row", which matches none of the expected
  // texts.
  std::string written_text(int64_t account, std::string_view uid) {
    return read([&](Connection& c) {
             return c.query_one<std::string>(
                 "SELECT written FROM added_copy WHERE account_id = ?1 AND uid = ?2",
                 AccountId{account}, uid);
           })
        .value_or("no row");
  }
};

TEST_F(AddedCopyTest, WrittenVersionsAreStoredCompactlyWithUtcStampsAndReadBack) {
  // The versions cover each kind of recurrence id (none, a date, a time in a zone), a negative
  // sequence and a missing stamp. The stamps have fractions of 0, 500,000,000, 1,000 and 7
  // nanoseconds, to exercise each printed length.
  const AddedCopy copy{
      CalendarId{5},
      "obj-1",
      "boss@x.org",
      {
          {std::nullopt, 3, stamp(1773136800)},
          {Moment{cm::Date::from_ymd(2026, 3, 10).value()}, 4, stamp(1773136800, 500'000'000)},
          {time_in(2026, 3, 11, 9, "Europe/Amsterdam"), 4, stamp(1773136800, 1'000)},
          {std::nullopt, 5, stamp(1773136800, 7)},
          {std::nullopt, -1, std::nullopt},
      }};
  remember(1, "u1", copy);
  // The exact text fixes the key order, the absence of white space and the explicit nulls.
  // Fractions take the shortest of 0, 3, 6 or 9 digits that loses nothing: 500,000,000 ns prints
  // as .500, 1,000 ns as .000001 and 7 ns as .000000007.
  EXPECT_EQ(written_text(1, "u1"),
            "[{\"recurrence_id\":null,\"sequence\":3,\"stamp\":\"2026-03-10T10:00:00Z\"},"
            "{\"recurrence_id\":{\"Date\":\"2026-03-10\"},\"sequence\":4,"
            "\"stamp\":\"2026-03-10T10:00:00.500Z\"},"
            "{\"recurrence_id\":{\"Time\":{\"wall\":\"2026-03-11T09:00:00\",\"zone\":{\"Tz\":"
            "\"Europe/Amsterdam\"}}},\"sequence\":4,\"stamp\":\"2026-03-10T10:00:00.000001Z\"},"
            "{\"recurrence_id\":null,\"sequence\":5,\"stamp\":\"2026-03-10T10:00:00.000000007Z\"},"
            "{\"recurrence_id\":null,\"sequence\":-1,\"stamp\":null}]");
  auto back = copy_of(1, "u1");
  ASSERT_TRUE(back) << back.error().text();
  // Nothing may be lost on the way back: the order of the versions, the nanoseconds and the zone
  // name of a timed recurrence id all take part in the comparison.
  EXPECT_EQ(*back, copy);
}

TEST_F(AddedCopyTest, StoredVersionListsReadLeniently) {
  struct Case {
    std::string_view name;
    std::string_view written;
    std::vector<WrittenVersion> want;
  };
  // A version may also be an array, read by position as recurrence id, sequence, stamp. A stamp
  // with an offset is turned into UTC: 11:00 at +01:00 is 10:00Z, the same 1773136800 as
  // elsewhere.
  const Case cases[] = {
      {"empty list", "[]", {}},
      {"keys in any order, unknown keys skipped",
       R"([{"stamp":"2026-03-10T10:00:00Z","extra":[1,{"a":2}],"sequence":2,"recurrence_id":null}])",
       {{std::nullopt, 2, stamp(1773136800)}}},
      {"missing recurrence id and stamp", R"([{"sequence":7}])", {{std::nullopt, 7, std::nullopt}}},
      {"a version as three values",
       R"([[{"Date":"2026-03-10"},1,null]])",
       {{Moment{cm::Date::from_ymd(2026, 3, 10).value()}, 1, std::nullopt}}},
      {"a stamp with an offset",
       R"([[null,0,"2026-03-10T11:00:00+01:00"]])",
       {{std::nullopt, 0, stamp(1773136800)}}},
      {"white space around", " [ {\"sequence\" : 1} ] \n", {{std::nullopt, 1, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its row under the same account and uid, so the row of the previous case has
    // to go first.
    sql("DELETE FROM added_copy;");
    // The row is inserted directly because remember_added takes parsed versions and could not
    // store these spellings.
    auto done = write([&](Connection& conn) {
      return conn.execute("INSERT INTO added_copy VALUES (1, 'u', 5, 'obj', 'o@x', ?1)", c.written);
    });
    ASSERT_TRUE(done) << done.error().text();
    auto got = copy_of(1, "u");
    ASSERT_TRUE(got) << got.error().text();
    // The read can succeed and still find no row; this guards the dereference in the next check.
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->written, c.want);
  }
}

TEST_F(AddedCopyTest, DamagedVersionListsFailNamingTheUidAndStayStored) {
  struct Case {
    std::string_view written;
    std::string_view reason;  // what the message names after the uid
  };
  // The near misses matter most here: 1.0 is refused although it is whole, 9223372036854775808 is
  // one above the largest 64-bit integer, and an empty text is a syntax error while "[]" is a
  // valid empty list. Text after the closing bracket is refused too, even when it is itself valid
  // JSON.
  const Case cases[] = {
      {R"([{"recurrence_id":null,"stamp":null}])", "missing field `sequence`"},
      {R"([{"sequence":1,"sequence":2}])", "duplicate field `sequence`"},
      {R"([{"sequence":1,"recurrence_id":{"Date":"2026-03-10","Date":"2026-03-11"}}])",
       "duplicate field `Date`"},
      {R"([] [])", "syntax error"},
      {R"([{"sequence":1}]x)", "syntax error"},
      {R"([{"sequence":"1"}])", "invalid type: string, expected i64"},
      {R"([{"sequence":1.0}])", "invalid type: number, expected i64"},
      {R"([{"sequence":9223372036854775808}])", "expected i64"},
      {R"([{"sequence":1,"stamp":12}])", "invalid type: number"},
      {R"([{"sequence":1,"stamp":"yesterday"}])", "invalid date"},
      {R"([{"sequence":1,"recurrence_id":"2026-03-10"}])", "unknown variant"},
      {R"([[null,1]])", "invalid length 2, expected 3 elements"},
      {R"([[null,1,null,null]])", "invalid length 4"},
      {R"({"sequence":1})", "invalid type: object, expected a sequence"},
      {R"([3])", "invalid type: number, expected a written version"},
      {"", "syntax error"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "nested too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    sql("DELETE FROM added_copy;");
    auto done = write([&](Connection& conn) {
      return conn.execute("INSERT INTO added_copy VALUES (1, 'u9', 5, 'obj', 'o@x', ?1)",
                          c.written);
    });
    ASSERT_TRUE(done) << done.error().text();
    auto got = copy_of(1, "u9");
    // Must be fatal, since the checks below read the error, which exists only when the read
    // failed.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Other);
    // The prefix carries the uid, so the message alone tells which stored row is damaged.
    EXPECT_TRUE(got.error().text().starts_with("added copy of u9: ")) << got.error().text();
    EXPECT_NE(got.error().text().find(c.reason), std::string::npos) << got.error().text();
    // Reading must neither repair nor drop the row: the text has to be the same after the failed
    // read.
    EXPECT_EQ(written_text(1, "u9"), c.written);
  }
}

TEST_F(AddedCopyTest, OneCopyPerAccountAndUidThatRememberReplacesAndForgetRemoves) {
  EXPECT_EQ(copy_of(1, "u").value(), std::nullopt);
  remember(1, "u", {CalendarId{5}, "obj-1", "a@x", {{std::nullopt, 1, std::nullopt}}});
  // Differs from the first copy in every field, so an update that missed a column would show. Its
  // calendar belongs to account 2 while the copy is account 1's: the two need not match.
  const AddedCopy second{CalendarId{6}, "obj-2", "b@x", {}};
  remember(1, "u", second);
  remember(2, "u", {CalendarId{5}, "obj-3", "c@x", {}});
  // Three calls leave two rows: the second replaced the first, and the third has the same uid but
  // another account.
  EXPECT_EQ(count("added_copy"), 2);
  EXPECT_EQ(copy_of(1, "u").value(), second);

  for (int round = 0; round < 2; ++round) {  // a missing row is no error
    auto done = write([&](Connection& c) { return forget_added(c, AccountId{1}, "u"); });
    ASSERT_TRUE(done) << done.error().text();
  }
  EXPECT_EQ(copy_of(1, "u").value(), std::nullopt);
  // Forgetting is bound to the account, so the copy of account 2 under the same uid stays.
  EXPECT_TRUE(copy_of(2, "u").value());
}

TEST_F(AddedCopyTest, IsAddedCopyAnswersForAnyAccountInThatCalendarOnly) {
  // The copy is remembered for account 2 but lies in calendar 5, which belongs to account 1. The
  // answer must follow the calendar of the copy: true for 5, false for account 2's own calendar 6.
  remember(2, "u", {CalendarId{5}, "obj", "o@x", {}});
  auto is_copy = [&](int64_t calendar, std::string_view uid) {
    return read([&](Connection& c) { return is_added_copy(c, CalendarId{calendar}, uid); }).value();
  };
  EXPECT_TRUE(is_copy(5, "u"));
  EXPECT_FALSE(is_copy(6, "u"));
  EXPECT_FALSE(is_copy(5, "other"));
}

TEST_F(AddedCopyTest, AddedEventIsTheCopysObjectOrAnOccurrenceStoredUnderItsMaster) {
  // The provider keeps the copy's object under a uid of its own; one occurrence is a row of the
  // object itself, another an object of its own that names the copy's object as its master.
  remember(1, "inv", {CalendarId{5}, "obj-1", "o@x", {}});
  // The rows have the uid "prov" while the copy is remembered under "inv", so a search by the
  // invitation's uid would find none of them; the link is the remote id "obj-1".
  event_row(5, "obj-1", "prov", "series");
  event_row(5, "obj-1", "prov", "moved", time_in(2026, 3, 10, 9, "Europe/Amsterdam"));
  event_row(5, "obj-7", "prov", "detached", time_in(2026, 3, 17, 9, "Europe/Amsterdam"), "obj-1");
  // Same calendar and uid as the others but another master, so a match on uid and recurrence id
  // alone would wrongly return it.
  event_row(5, "obj-8", "prov", "stranger", time_in(2026, 3, 24, 9, "Europe/Amsterdam"), "obj-9");

  struct Case {
    std::string_view name;
    std::optional<Moment> asked;
    std::string_view want;
  };
  // Recurrence ids are matched as points in time, not as text: on 17 March Amsterdam is one hour
  // ahead of UTC, so 08:00 UTC finds the row stored as 09:00 Amsterdam. An occurrence without a
  // row of its own gives nothing; the series is not returned in its place.
  const Case cases[] = {
      {"no recurrence id: the series", std::nullopt, "series"},
      {"an occurrence of the object", time_in(2026, 3, 10, 9, "Europe/Amsterdam"), "moved"},
      {"an object naming the copy as master, asked in another zone", time_in(2026, 3, 17, 8, "UTC"),
       "detached"},
      {"an object with another master", time_in(2026, 3, 24, 9, "Europe/Amsterdam"), "none"},
      {"no changed-occurrence row", time_in(2026, 3, 31, 9, "Europe/Amsterdam"), "none"},
  };
  // Folds the three outcomes into one text, so that an error shows its message in the comparison
  // and cannot pass for "none".
  auto title = [&](const std::optional<Moment>& asked) -> std::string {
    auto got = read([&](Connection& c) {
      return added_event(c, AccountId{1}, "inv", asked, zone("Europe/Amsterdam"));
    });
    if (!got) return "error: " + got.error().text();
    if (!*got) return "none";
    EXPECT_EQ((*got)->calendar, CalendarId{5});
    EXPECT_EQ((*got)->source, cm::CalendarSource::CalDav);
    return (*got)->event.title;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(title(c.asked), c.want);
  }
  // Account 2 never remembered "inv", so the copy of account 1 must not be found for it.
  EXPECT_EQ(read([&](Connection& c) {
              return added_event(c, AccountId{2}, "inv", std::nullopt, Zone::floating());
            }).value(),
            std::nullopt);

  // The event and the remembered copy are both still there; hiding the calendar alone takes the
  // copy out of reach.
  sql("UPDATE calendar SET shown = 0 WHERE id = 5;");
  EXPECT_EQ(title(std::nullopt), "none");
  // Shown again, but now the rows of the object are gone while the remembered copy stays. A copy
  // whose event was deleted counts as not found, not as an error.
  sql("UPDATE calendar SET shown = 1 WHERE id = 5; DELETE FROM event WHERE remote_id = 'obj-1';");
  EXPECT_EQ(title(std::nullopt), "none");
}

TEST_F(AddedCopyTest, TheAccountsOwnEventWinsOverItsAddedCopy) {
  sql("INSERT INTO calendar (id, account_id, source, remote_id, name, shown) VALUES "
      "(7, 1, 'google', 'c7', 'Own', 1);");
  remember(1, "m", {CalendarId{5}, "obj-copy", "o@x", {}});
  // Here the copy's event has the invitation's own uid, so once the second event is added both
  // rows match "m" and only the preference can decide.
  event_row(5, "obj-copy", "m", "copy");
  auto title = [&] {
    auto got = read([&](Connection& c) {
      return own_or_added(c, "m", std::nullopt, AccountId{1}, Zone::floating());
    });
    EXPECT_TRUE(got) << got.error().text();
    // EXPECT_TRUE does not stop the test, so the result is tested again before it is dereferenced.
    return got && *got ? (*got)->event.title : "none";
  };
  // With no event of the account's own, the lookup falls back to the added copy.
  EXPECT_EQ(title(), "copy");
  event_row(7, "obj-own", "m", "own");
  EXPECT_EQ(title(), "own");
}

TEST_F(AddedCopyTest, LastAddedCalendarReadsOnlyPlainDecimalNumbers) {
  auto last = [&] { return read([](Connection& c) { return last_added_calendar(c); }).value(); };
  EXPECT_EQ(last(), std::nullopt);
  struct Case {
    std::string_view value;
    std::optional<int64_t> want;
  };
  // One sign is allowed and leading zeros stay decimal, so "007" is 7. Both ends of the 64-bit
  // range are read, and one above the top is refused, not wrapped or clamped.
  const Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1 2", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {"0x1F", std::nullopt},
      {"１２", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The setting has a single key, so each case replaces the value of the one before it.
    auto done = write([&](Connection& conn) {
      return conn.execute(
          "INSERT OR REPLACE INTO setting (key, value) VALUES ('add_to_calendar', ?1)", c.value);
    });
    ASSERT_TRUE(done) << done.error().text();
    std::optional<CalendarId> want;
    if (c.want) want = CalendarId{*c.want};
    EXPECT_EQ(last(), want);
  }

  // The row still holds the last case's unreadable value, so reading 42 back shows that the setter
  // replaces an existing value.
  auto done = write([](Connection& c) { return set_last_added_calendar(c, CalendarId{42}); });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(last(), CalendarId{42});
}

}  // namespace
}  // namespace vorel::store::added
