// Tests of finding the user's calendar copy of an invitation's event: which calendar's copy
// counts, which calendars are searched, masters against overrides, and damaged rows that must
// not hide a good copy.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/db/store.h"
#include "core/data/store/invitations/invitations.h"
#include "tests/support/store_fixture.h"

namespace vorel::store::invitations {
namespace {

namespace cm = ::vorel::calendar::model;
using model::AccountId;

// The tests store this uid in a Google calendar and a Microsoft 365 one at once, so only its form
// can tell the lookup which of the two is the provider's own copy.
constexpr std::string_view kOutlookUid =
    "040000008200E00074C5B7101A82E00800000000D0A1B2C3D4E5F601000000000000000010000000";

// Accounts 1 (me@a.org) and 2 (me@b.org); the tests add calendars and events.
class StoredEventsTest : public testing::StoreFixture {
 protected:
  // The accounts go in before anything else because calendar.account_id references account(id).
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@a.org', 'me', 'r1', 0), (2, 'imap', 'me@b.org', 'me', 'r2', 0);");
  }

  // value() throws for an unknown zone name, so a mistyped name fails the test instead of quietly
  // using some other zone. The date helpers below rely on the same for impossible dates.
  static cm::Zone zone(std::string_view name) { return ::vorel::calendar::tz::named(name).value(); }
  // A moment that is a date alone, as a whole-day event has; at() makes the other form, a full
  // hour on the wall clock of a named zone.
  static cm::Moment on(int y, int m, int d) { return {cm::Date::from_ymd(y, m, d).value()}; }
  static cm::Moment at(int y, int m, int d, int hour, std::string_view zone_name) {
    auto wall = cm::WallTime::from_fields(cm::Date::from_ymd(y, m, d).value(), hour, 0, 0);
    return {cm::Local{wall.value(), zone(zone_name)}};
  }

  // The remote id is derived from the id, giving "cal-2" for 2, so several calendars of one
  // account and source don't collide in the unique index calendar_remote.
  void calendar(int64_t id, std::optional<int64_t> account, std::string_view source,
                bool is_default = false, bool shown = true) {
    auto done = write([&](Connection& c) {
      return c.execute(
          "INSERT INTO calendar (id, account_id, source, remote_id, name, shown, is_default) "
          "VALUES (?1, ?2, ?3, ?4, 'c', ?5, ?6)",
          id, account, source, "cal-" + std::to_string(id), shown, is_default);
    });
    // ASSERT needs a void function and returns only from this helper; the calling test records the
    // failure but goes on.
    ASSERT_TRUE(done) << done.error().text();
  }

  // Stores an event row with `data` as given; returns its id. Only whether the recurrence-id
  // column is empty matters to the lookups, so an override's holds its JSON.
  int64_t raw_event(int64_t calendar, std::string_view remote_id, std::string_view uid,
                    std::string_view recurrence_id, std::string_view data) {
    auto id = write([&](Connection& c) -> Result<int64_t> {
      VOREL_TRY(c.execute(
          "INSERT INTO event (calendar_id, remote_id, uid, recurrence_id, data, title, status) "
          "VALUES (?1, ?2, ?3, ?4, ?5, '', 'confirmed')",
          calendar, remote_id, uid, recurrence_id, data));
      // SQLite keeps the last rowid per connection, so it is read in the same write and on the
      // same connection as the insert.
      return c.last_insert_rowid();
    });
    // EXPECT rather than ASSERT, because this function returns a value; a failed insert is
    // reported here and gives id 0.
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }

  // Stores an event named by its title; an override when it has a recurrence id.
  int64_t event(int64_t calendar, std::string_view uid, std::string title,
                std::optional<cm::Moment> recurrence_id = std::nullopt) {
    cm::EventData e;
    e.uid = uid;
    e.recurrence_id = recurrence_id;
    e.title = std::move(title);
    // A master and its overrides share one remote id, for example "obj-s" for uid "s", and differ
    // by the recurrence id alone. A second event with the same uid and the same recurrence id in
    // one calendar would therefore break the table's UNIQUE constraint.
    return raw_event(calendar, "obj-" + std::string(uid), uid,
                     recurrence_id ? cm::to_json(*recurrence_id) : "", cm::to_json(e));
  }

  // The title and calendar of what stored_event finds, "none" when nothing.
  std::string found(std::string_view uid, std::optional<cm::Moment> rid = std::nullopt,
                    std::optional<int64_t> account = std::nullopt) {
    std::optional<AccountId> acc;
    // Without an account the lookup gets an empty optional and isn't limited to one account's
    // calendars.
    if (account) acc = AccountId{*account};
    auto got = read(
        [&](Connection& c) { return stored_event(c, uid, rid, acc, zone("Europe/Amsterdam")); });
    // A failed read and an empty result become different strings, so a test that expects "none"
    // can't pass because of an error.
    if (!got) return "error: " + got.error().text();
    if (!*got) return "none";
    return (*got)->event.title + " in " + (*got)->calendar.to_string();
  }

  // Titles keep the order stored_series returns. A failure becomes a single "error: ..." element,
  // so it can't be mistaken for an empty series.
  std::vector<std::string> series_titles(std::string_view uid,
                                         std::optional<int64_t> account = std::nullopt) {
    std::optional<AccountId> acc;
    if (account) acc = AccountId{*account};
    auto got = read([&](Connection& c) { return stored_series(c, uid, acc); });
    if (!got) return {"error: " + got.error().text()};
    std::vector<std::string> out;
    for (const auto& e : *got) out.push_back(e.title);
    return out;
  }
};

// Each case stores the same uid in two calendars and names the one that must win. The cases set
// the rules against each other: the uid's own provider beats the default flag, the default flag
// beats a lower id, and the lowest id decides when nothing else does.
TEST_F(StoredEventsTest, TheProvidersCopyThenTheDefaultCalendarThenTheLowestIdWins) {
  struct Cal {
    int64_t id;
    std::string_view source;
    bool is_default;
  };
  struct Case {
    std::string_view name;
    std::string uid;
    std::vector<Cal> calendars;  // in insertion order
    int64_t winner;
  };
  const Case cases[] = {
      {"Google's uid in Google beats the default CalDAV calendar",
       "m1@google.com",
       {{1, "caldav", true}, {2, "google", false}},
       2},
      {"Google's uid is native in upper case too",
       "m1@GOOGLE.COM",
       {{1, "caldav", true}, {2, "google", false}},
       2},
      {"two CalDAV calendars: the default one",
       "m2",
       {{1, "caldav", false}, {2, "caldav", true}},
       2},
      {"neither default: the lower id, whatever the row order",
       "m3",
       {{2, "caldav", false}, {1, "caldav", false}},
       1},
      {"an Outlook uid in Microsoft 365 beats Google's default calendar",
       std::string(kOutlookUid),
       {{1, "google", true}, {2, "graph", false}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse calendar ids 1 and 2, so the rows of the previous case must go first or the
    // inserts would break the primary key.
    sql("DELETE FROM calendar;");
    for (const auto& cal : c.calendars) {
      // Both calendars belong to account 1 and are shown, which leaves source, default flag and id
      // as the only differences.
      calendar(cal.id, 1, cal.source, cal.is_default);
      event(cal.id, c.uid, "in" + std::to_string(cal.id));
    }
    // The title names the calendar the event was stored in, so winner 2 must give "in2 in 2": the
    // event's data and the reported calendar have to agree.
    const auto title = "in" + std::to_string(c.winner);
    EXPECT_EQ(found(c.uid), title + " in " + std::to_string(c.winner));
    EXPECT_EQ(series_titles(c.uid), std::vector<std::string>{title});
  }
}

TEST_F(StoredEventsTest, HiddenCalendarsOtherAccountsAndAddedCopiesAreLeftOutAsDocumented) {
  calendar(1, 1, "caldav", false, /*shown=*/false);
  event(1, "hidden", "h");
  EXPECT_EQ(found("hidden"), "none");
  EXPECT_EQ(series_titles("hidden"), std::vector<std::string>{});

  calendar(2, 2, "caldav");
  event(2, "theirs", "t");
  // Calendar 2 belongs to account 2, so a search limited to account 1 misses it, while the next
  // one, with no account, finds it.
  EXPECT_EQ(found("theirs", std::nullopt, 1), "none");
  EXPECT_EQ(found("theirs"), "t in 2");

  // A copy the user added to account 1's calendar: by its uid, and by its object's id when the
  // provider stored it under a uid of its own.
  calendar(3, 1, "google");
  event(3, "added", "a");
  event(3, "renamed", "r");
  // Each row can match in one way only. The first has the event's uid but a remote id that no
  // event here has; the second has a uid that no event here has but the remote id "obj-renamed",
  // which event() gave the second event.
  sql("INSERT INTO added_copy VALUES (1, 'added', 3, 'elsewhere', 'o@x', '[]'),"
      "(1, 'invitation-uid', 3, 'obj-renamed', 'o@x', '[]');");
  for (const auto* uid : {"added", "renamed"}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(found(uid, std::nullopt, 1), "none");
    EXPECT_EQ(series_titles(uid, 1), std::vector<std::string>{});
    // The copies are left out for the account that added them; a search without an account still
    // finds them.
    EXPECT_NE(found(uid), "none");
  }
}

TEST_F(StoredEventsTest, MastersAndOverridesAreKeptApartAndOccurrencesMatchAcrossForms) {
  calendar(1, 1, "caldav");
  event(1, "s", "master");
  // Amsterdam is one hour ahead of UTC on 10 March 2026, so this 09:00 is the instant 08:00 UTC
  // that a case below asks for.
  event(1, "s", "moved", at(2026, 3, 10, 9, "Europe/Amsterdam"));
  event(1, "s", "whole day", on(2026, 4, 1));
  struct Case {
    std::string_view name;
    std::optional<cm::Moment> asked;
    std::string_view want;
  };
  // An override is found by instant, or by date when either side holds only a date. An occurrence
  // without a stored override gives nothing rather than the master, so the caller can tell the two
  // apart.
  const Case cases[] = {
      {"no recurrence id: the master", std::nullopt, "master in 1"},
      {"the same time", at(2026, 3, 10, 9, "Europe/Amsterdam"), "moved in 1"},
      {"the same instant in another zone", at(2026, 3, 10, 8, "UTC"), "moved in 1"},
      {"the date of a stored time", on(2026, 3, 10), "moved in 1"},
      {"a time on a stored date", at(2026, 4, 1, 15, "Europe/Amsterdam"), "whole day in 1"},
      {"an occurrence kept only in the series", at(2026, 3, 17, 9, "Europe/Amsterdam"), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found("s", c.asked), c.want);
  }
}

// A single occurrence is looked for calendar by calendar in rank order until one has it, whereas a
// series is never pieced together from several calendars.
TEST_F(StoredEventsTest, AWorseRankedCalendarSuppliesTheOverrideTheBestOneLacks) {
  calendar(1, 1, "caldav", /*is_default=*/true);
  calendar(2, 1, "caldav");
  event(1, "w", "master");
  event(1, "w", "first", on(2026, 5, 1));
  event(2, "w", "master 2");
  event(2, "w", "first 2", on(2026, 5, 1));
  // Only the second calendar holds 8 May, so finding it proves that the search goes on past the
  // default calendar.
  event(2, "w", "second 2", on(2026, 5, 8));

  EXPECT_EQ(found("w", on(2026, 5, 1)), "first in 1");
  EXPECT_EQ(found("w", on(2026, 5, 8)), "second 2 in 2");
  // The series is the best calendar's alone, though the other holds more of it.
  EXPECT_EQ(series_titles("w"), (std::vector<std::string>{"master", "first"}));
}

TEST_F(StoredEventsTest, DamagedJsonFailsTheLookupOnlyWhereItsRowWouldWin) {
  calendar(1, 1, "caldav", /*is_default=*/true);
  calendar(2, 1, "caldav");
  // The damaged copy comes first in the table, but ranks below the good one.
  const auto damaged = raw_event(2, "obj-d", "d", "", "{\"uid\":");
  event(1, "d", "good");
  EXPECT_EQ(found("d"), "good in 1");
  EXPECT_EQ(series_titles("d"), std::vector<std::string>{"good"});

  // A filter that refuses the good copy's calendar leaves the damaged one to win.
  auto refused = read([&](Connection& c) {
    // Both lookup limits are left open here, so the predicate alone removes calendar 1.
    return stored_event_in(c, "d", std::nullopt, std::nullopt, cm::Zone::floating(),
                           [](const cm::Calendar& cal) { return cal.id.value != 1; });
  });
  ASSERT_FALSE(refused);
  // The error starts with the id of the row that couldn't be read, which is how a damaged event
  // can be traced.
  EXPECT_TRUE(refused.error().text().starts_with("stored event " + std::to_string(damaged) + ": "))
      << refused.error().text();

  // Hiding the good calendar has the same effect as the filter above, now through the ordinary
  // lookups.
  sql("UPDATE calendar SET shown = 0 WHERE id = 1;");
  EXPECT_TRUE(found("d").starts_with("error: stored event " + std::to_string(damaged) + ": "));
  // The prefix is exactly 20 characters long: 7 for "error: " and 13 for "stored event ".
  EXPECT_EQ(series_titles("d").at(0).substr(0, 20), "error: stored event ");
}

TEST_F(StoredEventsTest, TheFilterPassesOverCalendarsWithoutReadingTheirEvents) {
  calendar(1, 1, "caldav", /*is_default=*/true);
  calendar(2, 1, "caldav");
  // This row sits in the default calendar and would win, so parsing it would fail the lookup.
  // Success shows that the filter is applied before the calendar's events are parsed.
  raw_event(1, "obj-f", "f", "", "not json");
  event(2, "f", "kept");
  auto got = read([&](Connection& c) {
    return stored_event_in(c, "f", std::nullopt, AccountId{1}, cm::Zone::floating(),
                           [](const cm::Calendar& cal) { return !cal.is_default; });
  });
  ASSERT_TRUE(got) << got.error().text();
  // The first check covers the read itself, this one that an event was found; both must hold
  // before the result is dereferenced.
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->event.title, "kept");
  EXPECT_EQ((*got)->source, cm::CalendarSource::CalDav);
}

}  // namespace
}  // namespace vorel::store::invitations
