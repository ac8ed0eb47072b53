// Tests of the calendars table against a real store: provider lists and what re-listing keeps,
// the guard against empty listings, the user's switches, cursors, the account's switches and
// the working-hours setting.
#include "core/data/store/calendar/calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::calendar {
namespace {

using model::AccountId;

RemoteCalendar cal_remote(std::string id, std::string name, bool shown = false) {
  RemoteCalendar r;
  r.remote_id = std::move(id);
  r.name = std::move(name);
  r.shown = shown;
  return r;
}

// Accounts 1 and 2 exist; neither has calendars.
class CalendarStoreTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@a.org', 'me', 'r1', 0), (2, 'imap', 'me@b.org', 'me', 'r2', 0);");
  }
  template <class F>
  auto must_write(F&& f) {
    auto got = write(std::forward<F>(f));
    EXPECT_TRUE(got) << got.error().text();
    return got;
  }
  CalendarId upsert(std::optional<int64_t> account, CalendarSource source,
                    const RemoteCalendar& r) {
    std::optional<AccountId> acc;
    if (account) acc = AccountId{*account};
    auto got = must_write([&](Connection& c) { return upsert_calendar(c, acc, source, r); });
    return got.value_or(CalendarId{-1});
  }
  Result<std::vector<Calendar>> sync_list(int64_t account, CalendarSource source,
                                          const Listing& listing) {
    return write(
        [&](Connection& c) { return sync_calendar_list(c, AccountId{account}, source, listing); });
  }
  Calendar get(CalendarId id) {
    auto got = read([&](Connection& c) { return calendar(c, id); });
    EXPECT_TRUE(got) << got.error().text();
    return got.value_or(Calendar{});
  }
  // An event row and an added copy hanging on the calendar.
  void hang_on(CalendarId id, const std::string& uid) {
    auto done = must_write([&](Connection& c) -> Result<void> {
      VOREL_TRY(
          c.execute("INSERT INTO event (calendar_id, remote_id, uid, data, title, status) "
                    "VALUES (?1, ?2, ?2, '{}', 't', 'confirmed')",
                    id, uid));
      VOREL_TRY(
          c.execute("INSERT INTO added_copy (account_id, uid, calendar_id, remote_id, "
                    "organizer, written) VALUES (1, ?2, ?1, ?2, 'o@x.org', '')",
                    id, uid));
      return {};
    });
  }
  std::vector<std::string> remote_ids(const std::vector<Calendar>& list) {
    std::vector<std::string> ids;
    for (const auto& c : list) ids.push_back(c.remote_id);
    return ids;
  }
};

TEST_F(CalendarStoreTest, RelistingRefreshesProviderFieldsAndKeepsUserChoices) {
  RemoteCalendar first = cal_remote("work", "Work", true);
  first.color = "#111111";
  first.zone = "Europe/Paris";
  first.refresh = 600;
  first.access = Access::Owner;
  CalendarId id = upsert(1, CalendarSource::CalDav, first);
  must_write([&](Connection& c) -> Result<void> {
    VOREL_TRY(set_calendar_cursor(c, id, std::string("c1"), std::nullopt));
    VOREL_TRY(set_calendar_shown(c, id, false));
    VOREL_TRY(set_calendar_busy(c, id, false));
    VOREL_TRY(set_calendar_notify(c, id, false));
    return set_calendar_color(c, id, std::string("#ff0000"));
  });
  Calendar before = get(id);

  RemoteCalendar again = cal_remote("work", "Work (renamed)", true);
  again.color = "#222222";
  again.access = Access::Read;  // no refresh and no zone this time
  EXPECT_EQ(upsert(1, CalendarSource::CalDav, again), id);
  Calendar after = get(id);
  EXPECT_EQ(after.name, "Work (renamed)");
  EXPECT_EQ(after.access, Access::Read);
  EXPECT_EQ(after.zone, std::nullopt);
  EXPECT_EQ(after.refresh, 600) << "a listing without an interval keeps the stored one";
  EXPECT_EQ(after.color, "#ff0000") << "the user's colour wins over the server's";
  EXPECT_FALSE(after.shown);
  EXPECT_FALSE(after.counts_as_busy);
  EXPECT_FALSE(after.notify);
  EXPECT_EQ(after.cursor, "c1");
  EXPECT_EQ(after.synced, before.synced);

  again.refresh = 60;
  upsert(1, CalendarSource::CalDav, again);
  must_write([&](Connection& c) { return set_calendar_color(c, id, std::nullopt); });
  Calendar cleared = get(id);
  EXPECT_EQ(cleared.refresh, 60);
  EXPECT_EQ(cleared.color, "#222222") << "clearing the user's colour shows the server's again";
}

TEST_F(CalendarStoreTest, CalendarsAreUniqueByAccountSourceAndRemoteId) {
  struct Case {
    std::optional<int64_t> account;
    CalendarSource source;
  };
  const Case cases[] = {{1, CalendarSource::CalDav},
                        {2, CalendarSource::CalDav},
                        {std::nullopt, CalendarSource::CalDav},
                        {1, CalendarSource::Google},
                        {1, CalendarSource::CalDav},
                        {std::nullopt, CalendarSource::CalDav}};
  std::vector<CalendarId> ids;
  for (const auto& c : cases) ids.push_back(upsert(c.account, c.source, cal_remote("same", "S")));
  EXPECT_EQ(count("calendar"), 4);
  EXPECT_EQ(ids[4], ids[0]);
  EXPECT_EQ(ids[5], ids[2]);
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_NE(ids[3], ids[0]);
}

TEST_F(CalendarStoreTest, ListsOrderAccountCalendarsBySourceThenNameAndFeedsLast) {
  upsert(std::nullopt, CalendarSource::Webcal, cal_remote("https://feed/a.ics", "A feed"));
  upsert(2, CalendarSource::CalDav, cal_remote("b1", "B"));
  upsert(1, CalendarSource::Google, cal_remote("g-z", "Zed"));
  upsert(1, CalendarSource::CalDav, cal_remote("c-y", "Yew"));
  upsert(1, CalendarSource::Google, cal_remote("g-a", "Ash"));
  auto all = read([](Connection& c) { return calendars(c); });
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(remote_ids(*all),
            (std::vector<std::string>{"c-y", "g-a", "g-z", "b1", "https://feed/a.ics"}));
  auto mine = read([](Connection& c) { return account_calendars(c, AccountId{1}); });
  ASSERT_TRUE(mine);
  EXPECT_EQ(remote_ids(*mine), (std::vector<std::string>{"g-a", "c-y", "g-z"}));
}

TEST_F(CalendarStoreTest, SyncedListDeletesDroppedCalendarsOfItsSourceOnly) {
  CalendarId keep = upsert(1, CalendarSource::Google, cal_remote("keep", "Keep"));
  CalendarId drop = upsert(1, CalendarSource::Google, cal_remote("drop", "Drop"));
  CalendarId other = upsert(1, CalendarSource::CalDav, cal_remote("dav", "Dav"));
  CalendarId elsewhere = upsert(2, CalendarSource::Google, cal_remote("drop", "Drop"));
  hang_on(drop, "u-drop");
  hang_on(keep, "u-keep");

  auto got = sync_list(1, CalendarSource::Google,
                       Listing::listed({cal_remote("keep", "Keep"), cal_remote("new", "New")}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(remote_ids(*got), (std::vector<std::string>{"dav", "keep", "new"}));
  EXPECT_EQ(got->back().source, CalendarSource::Google);
  EXPECT_EQ(count("event"), 1) << "the dropped calendar's events go with it";
  EXPECT_EQ(count("added_copy"), 1);
  for (CalendarId id : {keep, other, elsewhere}) EXPECT_EQ(get(id).id, id);
  auto gone = read([&](Connection& c) { return calendar(c, drop); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "not found: calendar " + drop.to_string());
}

// An empty answer deletes nothing unless the server said outright that there are none.
TEST_F(CalendarStoreTest, EmptyListingDeletesOnlyWhenTheServerReportedNone) {
  CalendarId id = upsert(1, CalendarSource::CalDav, cal_remote("home", "Home"));
  hang_on(id, "u1");

  auto failed = sync_list(1, CalendarSource::CalDav, Listing::listed({}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Other);
  EXPECT_EQ(failed.error().text(),
            "The calendar server sent an empty list without saying the account has no "
            "calendars, so Vorel kept the calendars it has. Try again later.");
  EXPECT_EQ(count("calendar"), 1);
  EXPECT_EQ(count("event"), 1);
  EXPECT_EQ(count("added_copy"), 1);

  auto none = sync_list(1, CalendarSource::CalDav, Listing::reported_none());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count("calendar"), 0);
  EXPECT_EQ(count("event"), 0);
  EXPECT_EQ(count("added_copy"), 0);
}

// With nothing of the source stored, even a doubtful empty answer loses nothing, so an
// account without calendars can still be turned on.
TEST_F(CalendarStoreTest, EmptyListingIsTakenWhenNothingOfTheSourceIsStored) {
  upsert(1, CalendarSource::Google, cal_remote("me@a.org", "Me"));
  EXPECT_EQ(Listing::answered({}, true).is_reported_none(), true);
  EXPECT_EQ(Listing::answered({}, false).is_reported_none(), false);
  EXPECT_EQ(Listing::answered({cal_remote("x", "X")}, true).calendars().size(), 1u);

  auto got = write([](Connection& c) -> Result<std::vector<Calendar>> {
    VOREL_TRY(set_account_calendar(c, AccountId{1}, true));
    return sync_calendar_list(c, AccountId{1}, CalendarSource::CalDav, Listing::listed({}));
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(remote_ids(*got), std::vector<std::string>{"me@a.org"});
  auto on = read([](Connection& c) { return account_calendar_on(c, AccountId{1}); });
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
}

// A failed listing inside the write that turns the calendar on undoes that write too.
TEST_F(CalendarStoreTest, EmptyListingRollsBackTheCallersWrite) {
  upsert(1, CalendarSource::Google, cal_remote("me@a.org", "Me"));
  auto got = write([](Connection& c) -> Result<std::vector<Calendar>> {
    VOREL_TRY(set_account_calendar(c, AccountId{1}, true));
    return sync_calendar_list(c, AccountId{1}, CalendarSource::Google, Listing::listed({}));
  });
  ASSERT_FALSE(got);
  auto on = read([](Connection& c) { return account_calendar_on(c, AccountId{1}); });
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  EXPECT_EQ(count("calendar"), 1);
}

TEST_F(CalendarStoreTest, FeedsAreShownFreeTimeAndResubscribingReturnsTheSameRow) {
  RemoteCalendar feed = cal_remote("https://example.org/team.ics", "Team", true);
  feed.refresh = 21600;
  auto first =
      must_write([&](Connection& c) { return add_calendar(c, CalendarSource::Webcal, feed); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, std::nullopt);
  EXPECT_TRUE(first->shown);
  EXPECT_FALSE(first->counts_as_busy);
  EXPECT_EQ(first->refresh, 21600);
  feed.name = "Team feed";
  auto second =
      must_write([&](Connection& c) { return add_calendar(c, CalendarSource::Webcal, feed); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->name, "Team feed");
  EXPECT_EQ(count("calendar"), 1);
  // A CalDAV calendar counts as busy.
  EXPECT_TRUE(get(upsert(1, CalendarSource::CalDav, cal_remote("x", "X"))).counts_as_busy);
}

// A feed's address may carry a password; it never becomes the calendar's name.
TEST_F(CalendarStoreTest, FeedNameNeverShowsThePasswordOfItsAddress) {
  struct Case {
    std::string address;
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"https://ann:s3cret@cal.example.org/a.ics", "https://ann:s3cret@cal.example.org/a.ics",
       "https://cal.example.org/a.ics"},
      {"webcal://ann:s3cret@cal.example.org/b.ics", "s3cret", "webcal://cal.example.org/b.ics"},
      {"https://ann:p%40ss@cal.example.org/c.ics", "feed of ann:p@ss",
       "https://cal.example.org/c.ics"},
      {"https://ann:s3cret@cal.example.org/d.ics", "Ann's holidays", "Ann's holidays"},
      {"https://ann@cal.example.org/e.ics", "https://ann@cal.example.org/e.ics",
       "https://ann@cal.example.org/e.ics"},
      {"https://cal.example.org/f.ics?key=a@b", "Keyed", "Keyed"},
  };
  for (const auto& c : cases) {
    auto got = must_write([&](Connection& conn) {
      return add_calendar(conn, CalendarSource::Webcal, cal_remote(c.address, c.name, true));
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, c.shown) << c.address;
    EXPECT_EQ(got->remote_id, c.address) << "the address itself is kept to fetch with";
  }
}

// Outside text is bound: quotes and SQL in names, ids and cursors are stored as they are.
TEST_F(CalendarStoreTest, OutsideTextIsStoredVerbatim) {
  const std::string hostile = "x'); DROP TABLE calendar; --\"";
  RemoteCalendar r = cal_remote(hostile, hostile);
  r.color = hostile;
  r.zone = hostile;
  CalendarId id = upsert(1, CalendarSource::CalDav, r);
  must_write([&](Connection& c) -> Result<void> {
    VOREL_TRY(set_calendar_cursor(c, id, hostile, std::nullopt));
    return set_caldav_url(c, AccountId{1}, hostile);
  });
  Calendar got = get(id);
  EXPECT_EQ(got.remote_id, hostile);
  EXPECT_EQ(got.name, hostile);
  EXPECT_EQ(got.color, hostile);
  EXPECT_EQ(got.cursor, hostile);
  auto url = read([](Connection& c) { return caldav_url(c, AccountId{1}); });
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, hostile);
}

TEST_F(CalendarStoreTest, StoredTextOutsideItsEnumFailsTheRead) {
  CalendarId id = upsert(1, CalendarSource::CalDav, cal_remote("x", "X"));
  struct Case {
    const char* column;
    const char* value;
    const char* detail;
  };
  const Case cases[] = {{"access", "Owner", "unknown Access: Owner"},
                        {"source", "CalDAV", "unknown CalendarSource: CalDAV"}};
  for (const auto& c : cases) {
    sql("UPDATE calendar SET source = 'caldav', access = 'read'");
    must_write([&](Connection& conn) {
      return conn.execute("UPDATE calendar SET " + std::string(c.column) + " = ?2 WHERE id = ?1",
                          id, c.value);
    });
    auto one = read([&](Connection& conn) { return calendar(conn, id); });
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), std::string("database: ") + c.detail);
    EXPECT_FALSE(read([](Connection& conn) { return calendars(conn); }));
  }
}

TEST_F(CalendarStoreTest, CursorStoresTheSyncTimeAndKeepsRefreshWhenNoneIsGiven) {
  RemoteCalendar r = cal_remote("x", "X");
  r.refresh = 300;
  CalendarId id = upsert(1, CalendarSource::CalDav, r);
  EXPECT_EQ(get(id).synced, std::nullopt);
  must_write([&](Connection& c) { return set_calendar_cursor(c, id, std::string("t1"), {}); });
  Calendar got = get(id);
  EXPECT_EQ(got.cursor, "t1");
  EXPECT_EQ(got.refresh, 300);
  ASSERT_TRUE(got.synced);
  EXPECT_GT(*got.synced, 1'700'000'000);
  must_write([&](Connection& c) { return set_calendar_cursor(c, id, std::nullopt, 900); });
  EXPECT_EQ(get(id).cursor, std::nullopt);
  EXPECT_EQ(get(id).refresh, 900);
  // Switches and cursors on a missing row change nothing and do not fail.
  must_write([](Connection& c) -> Result<void> {
    VOREL_TRY(set_calendar_shown(c, CalendarId{999}, true));
    return set_calendar_cursor(c, CalendarId{999}, std::string("t"), 1);
  });
}

TEST_F(CalendarStoreTest, TurningAnAccountsCalendarOffForgetsItsCalendars) {
  CalendarId mine = upsert(1, CalendarSource::Google, cal_remote("me@a.org", "Me"));
  CalendarId theirs = upsert(2, CalendarSource::Google, cal_remote("me@b.org", "Me"));
  CalendarId feed = upsert(std::nullopt, CalendarSource::Webcal, cal_remote("https://f/x", "F"));
  hang_on(mine, "u1");
  must_write([](Connection& c) { return set_account_calendar(c, AccountId{1}, true); });
  auto on = read([](Connection& c) { return account_calendar_on(c, AccountId{1}); });
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);

  must_write([](Connection& c) { return set_account_calendar(c, AccountId{1}, false); });
  must_write([](Connection& c) { return set_account_calendar(c, AccountId{1}, true); });
  auto left = read([](Connection& c) { return calendars(c); });
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].id, theirs);
  EXPECT_EQ((*left)[1].id, feed);
  EXPECT_EQ(count("event"), 0);

  auto missing = read([](Connection& c) { return account_calendar_on(c, AccountId{9}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "database: query returned no rows");
  EXPECT_FALSE(read([](Connection& c) { return caldav_url(c, AccountId{9}); }));
}

TEST_F(CalendarStoreTest, CaldavUrlIsSetAndCleared) {
  auto url = [&] { return read([](Connection& c) { return caldav_url(c, AccountId{2}); }); };
  EXPECT_EQ(url().value(), std::nullopt);
  must_write([](Connection& c) {
    return set_caldav_url(c, AccountId{2}, std::string("https://dav.b.org/"));
  });
  EXPECT_EQ(url().value(), "https://dav.b.org/");
  must_write([](Connection& c) { return set_caldav_url(c, AccountId{2}, std::nullopt); });
  EXPECT_EQ(url().value(), std::nullopt);
}

TEST_F(CalendarStoreTest, EventCountsCoverCalendarsWithEventsOnly) {
  CalendarId a = upsert(1, CalendarSource::CalDav, cal_remote("a", "A"));
  CalendarId b = upsert(1, CalendarSource::CalDav, cal_remote("b", "B"));
  upsert(1, CalendarSource::CalDav, cal_remote("c", "C"));
  hang_on(a, "u1");
  hang_on(a, "u2");
  hang_on(b, "u3");
  // A date of u1's series stored on its own is no further meeting.
  must_write([&](Connection& c) {
    return c.execute(
        "INSERT INTO event (calendar_id, remote_id, uid, recurrence_id, data, title, status) "
        "VALUES (?1, 'u1', 'u1', '20261201T100000Z', '{}', 't', 'confirmed')",
        a);
  });
  auto counts = read([](Connection& c) { return event_counts(c); });
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::unordered_map<CalendarId, int64_t>{{a, 2}, {b, 1}}));
}

TEST_F(CalendarStoreTest, WorkingHoursRoundTripAndDamagedValuesReadAsUnset) {
  auto stored = [&] { return read([](Connection& c) { return working_hours(c); }).value(); };
  EXPECT_EQ(stored(), std::nullopt);
  WorkingHours hours;
  hours.days = 0b0011111;
  hours.start = std::chrono::hours(8) + std::chrono::minutes(30);
  hours.end = std::chrono::hours(17);
  hours.zone = "Europe/Berlin";
  must_write([&](Connection& c) { return set_working_hours(c, hours); });
  EXPECT_EQ(stored(), hours);
  auto text = read([](Connection& c) {
    return c.query_one<std::string>("SELECT value FROM setting WHERE key = 'working_hours'");
  });
  EXPECT_EQ(text.value(),
            R"({"days":31,"start":"08:30:00","end":"17:00:00","zone":"Europe/Berlin"})");

  for (const char* damaged :
       {"{not json", R"({"days":31,"start":"08:30:00","end":"17:00:00","zone":"Europe/Nowhere"})",
        R"({"days":31,"start":"08:30:00","start":"08:30:00","end":"17:00:00","zone":"UTC"})"}) {
    sql(std::string("UPDATE setting SET value = '") + damaged + "' WHERE key = 'working_hours'");
    EXPECT_EQ(stored(), std::nullopt) << damaged;
  }
  must_write([](Connection& c) { return set_working_hours(c, std::nullopt); });
  EXPECT_EQ(count("setting"), 0);

  hours.end = std::chrono::hours(24);
  auto refused = write([&](Connection& c) { return set_working_hours(c, hours); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("working hours: ")) << refused.error().text();
}

}  // namespace
}  // namespace vorel::store::calendar
