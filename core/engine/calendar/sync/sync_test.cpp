// Syncing one calendar, turning an account's calendars on and off and subscribing to feeds, over a
// real store with stand-in providers; and a feed's password kept in the keyring.
#include "core/engine/calendar/sync/sync.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/fakes/fake_calendar_source.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::sync {
namespace {

using model::CalendarSource;

TEST(CalendarFeedSecret, OnlyThePasswordLeavesTheAddress) {
  struct Case {
    std::string address;
    FeedSecret want;
  };
  const Case cases[] = {
      {"https://ann:s3cret@feeds.example.com/cal.ics",
       {"https://ann@feeds.example.com/cal.ics", "s3cret"}},
      {"https://ann:a:b@feeds.example.com:8443/x?y=1",
       {"https://ann@feeds.example.com:8443/x?y=1", "a:b"}},
      {"https://ann@feeds.example.com/cal.ics", {"https://ann@feeds.example.com/cal.ics", {}}},
      {"https://feeds.example.com/a:b@c.ics", {"https://feeds.example.com/a:b@c.ics", {}}},
      {"https://feeds.example.com/cal.ics", {"https://feeds.example.com/cal.ics", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_feed_secret(c.address), c.want) << c.address;
    if (c.want.password) {
      EXPECT_EQ(with_password(c.want.address, *c.want.password), c.address);
    }
  }
}

class CalendarSync : public ::testing::Test {
 protected:
  template <class F>
  auto write(F f) {
    auto done = root_->store().write(f);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    if constexpr (!std::is_void_v<typename decltype(done)::value_type>) return std::move(*done);
  }
  template <class F>
  auto read(F f) {
    auto done = root_->store().read(f);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    return std::move(*done);
  }
  Env env() { return Env{*root_, &pool_, std::make_shared<testing::FakeSources>(fake_), keyring_}; }

  CalendarId calendar(const std::string& remote_id) {
    return write([&](store::Connection& c) {
      store::calendar::RemoteCalendar remote;
      remote.remote_id = remote_id;
      remote.name = remote_id;
      remote.shown = true;
      return store::calendar::upsert_calendar(c, account_, CalendarSource::CalDav, remote);
    });
  }
  int64_t events_in(CalendarId id) {
    auto counts = read([](store::Connection& c) { return store::calendar::event_counts(c); });
    return counts.contains(id) ? counts[id] : 0;
  }
  static sources::Upsert item(const std::string& remote_id, std::optional<std::string> etag) {
    sources::Upsert up{remote_id, {}, std::move(etag), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"};
    up.events.resize(1);
    up.events[0].uid = remote_id + "@example.com";
    up.events[0].title = "Item " + remote_id;
    up.events[0].span =
        model::Span{model::Span::AllDay{model::Date{2026, 12, 1}, model::Date{2026, 12, 2}}};
    return up;
  }

  void SetUp() override {
    root_.emplace(root::Vorel::open(dir_ / "data").value());
    fake_->clock = clock_;
    account_ = write([](store::Connection& c) {
                 store::accounts::NewAccount n;
                 n.address = "ann@example.com";
                 n.username = "ann";
                 n.imap_host = "imap.example.com";
                 return store::accounts::insert_account(c, n);
               }).id;
  }

  testing::TempDir dir_;
  std::optional<root::Vorel> root_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<testing::FakeCalendars> fake_ = std::make_shared<testing::FakeCalendars>();
  std::shared_ptr<secrets::Store> keyring_ = platform::secrets::memory_store();
  asio::thread_pool pool_{2};
  vorel::model::AccountId account_;
};

TEST_F(CalendarSync, RemovalsGoFirstAndUnchangedItemsCountNothing) {
  const CalendarId id = calendar("cal");
  fake_->script("cal", {.changes = {item("a", "1"), item("b", "1")}, .cursor = "c1"});
  auto first = testing::run_sync(sync_calendar(env(), id));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->written, 2u);
  EXPECT_EQ(events_in(id), 2);

  // "a" is removed and stored again in one batch; "b" comes unchanged; "gone" was never stored.
  fake_->script("cal", {.changes = {item("a", "2"), sources::Remove{"a"}, item("b", "1"),
                                    sources::Remove{"gone"}}});
  auto second = testing::run_sync(sync_calendar(env(), id));
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->written, 1u);
  EXPECT_EQ(second->removed, 1u);
  EXPECT_EQ(events_in(id), 2);
  const auto stored = read([&](store::Connection& c) { return store::calendar::calendar(c, id); });
  EXPECT_EQ(stored.cursor, std::nullopt);  // a batch without a cursor clears it
  EXPECT_TRUE(stored.synced.has_value());
}

// A calendar deleted while its provider answers keeps nothing; one hidden meanwhile stores the
// batch, its cursor and the time, as hiding deletes nothing.
TEST_F(CalendarSync, ACalendarDeletedWhileItsProviderAnswersKeepsNothingAndAHiddenOneAll) {
  struct Case {
    std::string name;
    bool deleted;
  };
  for (const Case& c : {Case{"hidden", false}, Case{"deleted", true}}) {
    const CalendarId id = calendar(c.name);
    fake_->script(
        c.name,
        {.changes = {item("x", "1")}, .cursor = "c", .meanwhile = [&, id, deleted = c.deleted] {
           write([&](store::Connection& conn) {
             return deleted ? store::calendar::delete_calendar(conn, id)
                            : store::calendar::set_calendar_shown(conn, id, false);
           });
         }});
    auto done = testing::run_sync(sync_calendar(env(), id));
    if (c.deleted) {
      EXPECT_EQ(events_in(id), 0) << c.name;
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind(), Error::Kind::NotFound);
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(done->written, 1u);
    EXPECT_EQ(events_in(id), 1);
    const auto stored =
        read([&](store::Connection& conn) { return store::calendar::calendar(conn, id); });
    EXPECT_EQ(stored.cursor, "c");
    EXPECT_TRUE(stored.synced.has_value());
    EXPECT_FALSE(stored.shown);
  }
}

TEST_F(CalendarSync, LocalCalendarsAreNotSynced) {
  const CalendarId id = write([](store::Connection& c) {
    store::calendar::RemoteCalendar remote;
    remote.remote_id = "mine";
    remote.name = "Mine";
    return store::calendar::upsert_calendar(c, std::nullopt, CalendarSource::Local, remote);
  });
  auto done = testing::run_sync(sync_calendar(env(), id));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "syncing local calendars isn't built yet");
}

// The source's error reaches the user as the source gave it.
TEST_F(CalendarSync, TheSourcesErrorIsTheSyncsUnchanged) {
  const CalendarId id = calendar("huge");
  for (const std::string error :
       {"WebDAV reply: more than 500000 elements and attributes", "the server answered 500"}) {
    fake_->script("huge", {.failures = 1, .error = error});
    auto done = testing::run_sync(sync_calendar(env(), id));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), error);
  }
}

// The sample account has no server: turning its calendar on says so rather than ask the keyring
// for a password it never had, unless a calendar address was typed for it.
TEST_F(CalendarSync, TheSampleAccountHasNoCalendarServerToTurnOn) {
  const auto sample = write([](store::Connection& c) {
                        store::accounts::NewAccount n;
                        n.address = "robin@sample.example";
                        n.username = "robin";
                        return store::accounts::insert_account(c, n);
                      }).id;
  fake_->listing = {store::calendar::RemoteCalendar{.remote_id = "work", .name = "Work"}};
  auto refused = testing::run_sync(enable(env(), sample));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "The sample account has no calendar server: its calendars are made on this computer.");
  EXPECT_FALSE(
      read([&](store::Connection& c) { return store::calendar::account_calendar_on(c, sample); }));
  write([&](store::Connection& c) {
    return store::calendar::set_caldav_url(c, sample, "https://dav.example.com/");
  });
  auto typed = testing::run_sync(enable(env(), sample));
  ASSERT_TRUE(typed.has_value()) << typed.error().text();
}

TEST_F(CalendarSync, TurningCalendarsOnKeepsTheUsersChoicesAndOffRemovesEverything) {
  store::calendar::RemoteCalendar work{.remote_id = "work", .name = "Work", .shown = true};
  store::calendar::RemoteCalendar home{.remote_id = "home", .name = "Home"};
  fake_->listing = {work, home};
  auto first = testing::run_sync(enable(env(), account_));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].name, "Home");
  EXPECT_FALSE((*first)[0].shown);
  EXPECT_TRUE((*first)[1].shown);
  EXPECT_TRUE(read(
      [&](store::Connection& c) { return store::calendar::account_calendar_on(c, account_); }));
  write([&](store::Connection& c) {
    return store::calendar::set_calendar_shown(c, (*first)[0].id, true);
  });
  fake_->script("work", {.changes = {item("w", "1")}});
  ASSERT_TRUE(testing::run_sync(sync_calendar(env(), (*first)[1].id)).has_value());

  fake_->listing = {work};
  auto again = testing::run_sync(enable(env(), account_));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].id, (*first)[1].id);
  EXPECT_EQ(events_in((*first)[1].id), 1);

  // An empty answer that does not say it is whole is not taken as "delete them all".
  fake_->listing = {};
  fake_->listed_in_full = false;
  EXPECT_FALSE(testing::run_sync(enable(env(), account_)).has_value());
  EXPECT_EQ(events_in((*first)[1].id), 1);

  ASSERT_TRUE(disable(env(), account_).has_value());
  EXPECT_TRUE(read([&](store::Connection& c) {
                return store::calendar::account_calendars(c, account_);
              }).empty());
  EXPECT_EQ(events_in((*first)[1].id), 0);
  EXPECT_FALSE(read(
      [&](store::Connection& c) { return store::calendar::account_calendar_on(c, account_); }));
}

TEST_F(CalendarSync, ASubscribedFeedsPasswordGoesToTheKeyringAndBackIntoEachRequest) {
  const std::string typed = "https://ann:s3cret@feeds.example.com/team.ics";
  fake_->listing = {{.refresh = 3600, .remote_id = typed, .name = "Team", .shown = true}};
  fake_->script("https://ann@feeds.example.com/team.ics", {.changes = {item("t", "1")}});
  auto done = testing::run_sync(subscribe_and_download(env(), typed));
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->calendar.remote_id, "https://ann@feeds.example.com/team.ics");
  ASSERT_TRUE(done->first.has_value()) << done->first.error().text();
  EXPECT_EQ(done->first->written, 1u);
  EXPECT_EQ(secrets::password(*keyring_, feed_secret_ref(done->calendar.remote_id)).value(),
            "s3cret");
  // Both the listing and the first sync asked with the password.
  EXPECT_EQ(fake_->feeds_made, (std::vector<std::string>{typed, typed}));
  // Subscribing again finds the same calendar.
  auto again = testing::run_sync(subscribe(env(), typed));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, done->calendar.id);
}

TEST_F(CalendarSync, AFeedWhoseFirstSyncFailsStaysSubscribed) {
  const std::string address = "https://feeds.example.com/flaky.ics";
  fake_->listing = {{.remote_id = address, .name = "Flaky", .shown = true}};
  fake_->script(address, {.failures = 1, .error = "the feed answered 500"});
  auto done = testing::run_sync(subscribe_and_download(env(), address));
  ASSERT_TRUE(done.has_value()) << done.error().text();
  ASSERT_FALSE(done->first.has_value());
  EXPECT_EQ(done->first.error().text(), "the feed answered 500");
  EXPECT_EQ(read([](store::Connection& c) { return store::calendar::calendars(c); }).size(), 1u);
  fake_->listing = {};
  auto empty = testing::run_sync(subscribe(env(), "https://feeds.example.com/none.ics"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "the feed has no calendar");
}

TEST_F(CalendarSync, StoredFeedPasswordsMoveToTheKeyringWithoutLosingTheSubscription) {
  const auto add = [&](const std::string& address) {
    return write([&](store::Connection& c) {
             return store::calendar::add_calendar(
                 c, CalendarSource::Webcal, {.remote_id = address, .name = "Feed", .shown = true});
           })
        .id;
  };
  const CalendarId old = add("https://ann:pw1@one.example.com/a.ics");
  write([&](store::Connection& c) {
    return store::calendar::apply_item(c, old, "e", std::string("1"), item("e", "1").events,
                                       std::nullopt, series::Horizon::now());
  });
  // A second row for an address already stored without its password: the older row goes.
  add("https://bob@two.example.com/b.ics");
  add("https://bob:pw2@two.example.com/b.ics");

  auto moved = move_feed_secrets(root_->store(), *keyring_);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(*moved, 2u);
  const auto all = read([](store::Connection& c) { return store::calendar::calendars(c); });
  std::vector<std::string> addresses;
  for (const auto& c : all) addresses.push_back(c.remote_id);
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"https://ann@one.example.com/a.ics",
                                                 "https://bob@two.example.com/b.ics"}));
  EXPECT_EQ(events_in(old), 1);
  EXPECT_EQ(
      secrets::password(*keyring_, feed_secret_ref("https://ann@one.example.com/a.ics")).value(),
      "pw1");
  EXPECT_EQ(move_feed_secrets(root_->store(), *keyring_).value(), 0u);
}

}  // namespace
}  // namespace vorel::calendar::sync
