// The calendar through the Core: the calendar list and its switches, turning calendar on and off,
// feeds, filing replies, occurrences of a range, an event's detail, reminders and the next
// meeting, over events stored and placed through the store's item writer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "bridge/testing/test_core.h"
#include "core/content/calendar/event_detail/event_detail.h"
#include "core/content/calendar/synth/synth.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/added_copies.h"
#include "core/engine/calendar/scheduler/scheduler.h"
#include "tests/support/bridge_core.h"
#include "tests/support/fakes/fake_calendar_source.h"

namespace vorel::bridge {
namespace {

namespace m = ::vorel::calendar::model;
using testing::FakeCalendars;
using testing::FakeSources;

constexpr int64_t kDay = 86'400;
// 2027-01-15T00:00:00Z, a Friday.
constexpr int64_t kMidnight = 1'800'000'000 - 1'800'000'000 % kDay;

using fixture::message_of;

// TZ for the length of a test; the zone of "here" is read afresh on every call.
class ZoneHere {
 public:
  explicit ZoneHere(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
  }
  ~ZoneHere() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

m::Instant at(int64_t seconds) { return m::Instant{seconds, 0}; }

m::EventData timed(std::string uid, int64_t start, int64_t length, const char* zone = "UTC") {
  m::EventData e;
  e.uid = std::move(uid);
  e.title = "Meeting " + e.uid;
  const m::Zone z = calendar::tz::named(zone).value();
  e.span = m::Span{m::Span::Timed{{calendar::tz::wall(at(start), z, z), z},
                                  {calendar::tz::wall(at(start + length), z, z), z}}};
  return e;
}

m::EventData all_day(std::string uid, int64_t first_day, int64_t days) {
  m::EventData e;
  e.uid = std::move(uid);
  e.title = "Day " + e.uid;
  e.span = m::Span{
      m::Span::AllDay{*m::Date::from_days(first_day), *m::Date::from_days(first_day + days)}};
  return e;
}

class BridgeCalendar : public testing::BridgeCoreFixture {
 protected:
  void SetUp() override {
    BridgeCoreFixture::SetUp();
    core_->set_calendar_sources(std::make_shared<FakeSources>(fake_));
  }

  m::CalendarId calendar(std::optional<int64_t> account, m::CalendarSource source,
                         std::string remote_id, std::string name, bool shown = true) {
    return store_
        ->write([&](store::Connection& c) {
          store::calendar::RemoteCalendar remote;
          remote.remote_id = std::move(remote_id);
          remote.name = std::move(name);
          remote.shown = shown;
          remote.access = m::Access::Owner;
          remote.color = "#112233";
          std::optional<model::AccountId> owner;
          if (account) owner = model::AccountId{*account};
          return store::calendar::upsert_calendar(c, owner, source, remote);
        })
        .value();
  }

  // Stores one item (a master with its overrides, or one event), placed around kMidnight.
  void keep(m::CalendarId id, const std::vector<m::EventData>& events) {
    auto done = store_->write([&](store::Connection& c) {
      return store::calendar::apply_item(
          c, id, events.front().uid, std::nullopt, events, std::nullopt,
          calendar::series::Horizon::around(at(kMidnight), calendar::tz::here_zone()));
    });
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  m::EventId event_id(std::string_view uid) {
    return all<m::EventId>("SELECT id FROM event WHERE uid = ?1 ORDER BY id", std::string(uid))
        .front();
  }

  template <class T>
  T wait(asio::awaitable<T> task) {
    return asio::co_spawn(core_->executor(), std::move(task), asio::use_future).get();
  }

  // The bytes the C entry sends for a range are the records the core answers, lowered.
  void expect_encoded_as_lowered(int64_t from, int64_t to) {
    auto records = core_->calendar_occurrences(from, to);
    auto encoded = core_->calendar_occurrences_encoded(from, to);
    ASSERT_TRUE(records && encoded);
    Writer lowered;
    write(lowered, *records);
    EXPECT_TRUE(std::ranges::equal(encoded->written(), lowered.written()));
  }

  // The CalendarChanged events heard since the last look, each as its ids.
  std::vector<std::vector<int64_t>> changes() {
    std::vector<std::vector<int64_t>> out;
    for (auto& h : listener_->take())
      if (auto* c = std::get_if<CoreEvent::CalendarChanged>(&h.event.value))
        out.push_back(c->calendar_ids);
    return out;
  }

  std::shared_ptr<FakeCalendars> fake_ = [this] {
    auto fake = std::make_shared<FakeCalendars>();
    fake->clock = clock_;
    return fake;
  }();
};

// --- The calendar list and its settings ---------------------------------------------------------

TEST_F(BridgeCalendar, ListGroupsCalendarsByAccountWithFeedsApart) {
  sql("INSERT INTO account (id, kind, address, username, secret_ref, created, calendar) VALUES "
      "(1, 'imap', 'me@example.org', 'me', 'r1', 0, 1), "
      "(2, 'gmail', 'g@example.org', 'g', 'r2', 0, 0), "
      "(3, 'graph', 'o@example.org', 'o', 'r3', 0, 1)");
  const auto google = calendar(1, m::CalendarSource::Google, "g1", "Alpha");
  const auto dav = calendar(1, m::CalendarSource::CalDav, "d1", "Zulu");
  const auto feed = calendar(std::nullopt, m::CalendarSource::Webcal, "https://f.example/x.ics",
                             "Holidays", false);
  keep(dav, {timed("a", kMidnight, 3600)});
  keep(dav, {timed("b", kMidnight + kDay, 3600)});

  auto list = core_->calendars();
  ASSERT_TRUE(list) << message_of(list.error());
  ASSERT_EQ(list->accounts.size(), 3u);
  const auto& first = list->accounts[0];
  EXPECT_EQ(first.account.address, "me@example.org");
  EXPECT_TRUE(first.calendar_on);
  EXPECT_FALSE(first.needs_consent);
  ASSERT_EQ(first.calendars.size(), 2u);
  // By source text, then name: "caldav" before "google".
  EXPECT_EQ(first.calendars[0], (CalendarInfo{dav.value, 1, "Zulu", "#112233", CalendarKind::CalDav,
                                              CalendarAccess::Owner, true, true, true, false, 2,
                                              std::nullopt, std::nullopt}));
  EXPECT_EQ(first.calendars[1].id, google.value);
  EXPECT_EQ(first.calendars[1].events, 0u);
  // A Google account with calendar off needs the consent; a Microsoft one with it on does not.
  EXPECT_TRUE(list->accounts[1].needs_consent);
  EXPECT_FALSE(list->accounts[2].needs_consent);
  EXPECT_TRUE(list->accounts[1].calendars.empty());
  ASSERT_EQ(list->other_calendars.size(), 1u);
  EXPECT_EQ(list->other_calendars[0].id, feed.value);
  EXPECT_EQ(list->other_calendars[0].account_id, std::nullopt);
  EXPECT_EQ(list->other_calendars[0].kind, CalendarKind::Webcal);
  EXPECT_FALSE(list->other_calendars[0].counts_as_busy);
}

TEST_F(BridgeCalendar, SwitchesAreStoredAndAnnouncedAndUnknownCalendarsAreNotFound) {
  const auto id = calendar(std::nullopt, m::CalendarSource::Local, "local-1", "Home");
  struct Case {
    const char* name;
    std::function<std::expected<void, CoreError>(int64_t)> set;
    std::function<bool(const CalendarInfo&)> holds;
  };
  const Case cases[] = {
      {"busy", [&](int64_t c) { return core_->set_calendar_busy(c, false); },
       [](const CalendarInfo& c) { return !c.counts_as_busy; }},
      {"colour", [&](int64_t c) { return core_->set_calendar_color(c, "#abcdef"); },
       [](const CalendarInfo& c) { return c.color == "#abcdef"; }},
      {"colour cleared", [&](int64_t c) { return core_->set_calendar_color(c, std::nullopt); },
       [](const CalendarInfo& c) { return c.color == "#112233"; }},
      {"notify", [&](int64_t c) { return core_->set_calendar_notify(c, false); },
       [](const CalendarInfo& c) { return !c.notify; }},
      {"hidden", [&](int64_t c) { return core_->set_calendar_shown(c, false); },
       [](const CalendarInfo& c) { return !c.shown; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changes();
    auto set = c.set(id.value);
    ASSERT_TRUE(set) << message_of(set.error());
    EXPECT_EQ(changes(), (std::vector<std::vector<int64_t>>{{id.value}}));
    EXPECT_TRUE(c.holds(core_->calendars().value().other_calendars.at(0)));

    // An id that names nothing changes nothing and says so.
    auto unknown = c.set(id.value + 100);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(std::holds_alternative<CoreError::NotFound>(unknown.error().value));
    EXPECT_EQ(message_of(unknown.error()), "not found: calendar " + std::to_string(id.value + 100));
    EXPECT_TRUE(changes().empty());
  }
}

TEST_F(BridgeCalendar, OnlyCalendarsOfNoAccountAreRemoved) {
  sql("INSERT INTO account (id, kind, address, username, secret_ref, created, calendar) VALUES "
      "(1, 'imap', 'me@example.org', 'me', 'r1', 0, 1)");
  const auto own = calendar(1, m::CalendarSource::CalDav, "d1", "Work");
  const auto feed =
      calendar(std::nullopt, m::CalendarSource::Webcal, "https://f.example/x.ics", "Holidays");
  keep(feed, {all_day("h", kMidnight / kDay, 1)});

  auto refused = core_->remove_calendar(own.value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (CoreError{CoreError::Failed{
                "Work belongs to an account; hide it or turn calendar off for the account"}}));
  auto unknown = core_->remove_calendar(feed.value + 100);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(std::holds_alternative<CoreError::NotFound>(unknown.error().value));
  changes();

  ASSERT_TRUE(core_->remove_calendar(feed.value));
  EXPECT_EQ(changes(), (std::vector<std::vector<int64_t>>{{feed.value}}));
  auto list = core_->calendars().value();
  EXPECT_TRUE(list.other_calendars.empty());
  EXPECT_EQ(list.accounts.at(0).calendars.size(), 1u);
  EXPECT_EQ(all<int64_t>("SELECT count(*) FROM event").front(), 0);
}

TEST_F(BridgeCalendar, FileResponsesTurnsOnAndOff) {
  EXPECT_FALSE(core_->file_responses().value());
  ASSERT_TRUE(core_->set_file_responses(true));
  EXPECT_TRUE(core_->file_responses().value());
  ASSERT_TRUE(core_->set_file_responses(false));
  EXPECT_FALSE(core_->file_responses().value());
}

TEST_F(BridgeCalendar, TurningCalendarOnListsTheAccountsCalendarsAndOffForgetsThem) {
  // Accounts with a mail server: one without is the sample's, which has no calendar server.
  sql("INSERT INTO account (id, kind, address, username, secret_ref, created, imap_host) VALUES "
      "(1, 'imap', 'me@example.org', 'me', 'r1', 0, 'imap.example.org'), "
      "(2, 'imap', 'x@example.org', 'x', 'r2', 0, 'imap.example.org')");
  store::calendar::RemoteCalendar work, home;
  work.remote_id = "/dav/work/";
  work.name = "Work";
  work.shown = true;
  home.remote_id = "/dav/home/";
  home.name = "Home";
  fake_->listing = {work, home};

  auto on = wait(core_->set_calendar_enabled(1, true));
  ASSERT_TRUE(on) << message_of(on.error());
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ((*on)[0].name, "Home");
  EXPECT_FALSE((*on)[0].shown);
  EXPECT_EQ((*on)[1].name, "Work");
  EXPECT_TRUE((*on)[1].shown);
  auto list = core_->calendars().value();
  EXPECT_TRUE(list.accounts[0].calendar_on);
  EXPECT_TRUE(list.accounts[1].calendars.empty());
  changes();

  auto off = wait(core_->set_calendar_enabled(1, false));
  ASSERT_TRUE(off) << message_of(off.error());
  EXPECT_TRUE(off->empty());
  EXPECT_EQ(changes(), (std::vector<std::vector<int64_t>>{{(*on)[0].id, (*on)[1].id}}));
  list = core_->calendars().value();
  EXPECT_FALSE(list.accounts[0].calendar_on);
  EXPECT_TRUE(list.accounts[0].calendars.empty());

  // An account that is not there is not found, and no other account's calendars are touched.
  for (bool turn : {true, false}) {
    auto unknown = wait(core_->set_calendar_enabled(9, turn));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), (CoreError{CoreError::NotFound{"not found: account 9"}}));
  }
  EXPECT_TRUE(changes().empty());
}

// The CalDAV address typed for an IMAP account: kept as an absolute http(s) address without a
// user name or password; anything else refused in the core's words, leaving the stored one.
TEST_F(BridgeCalendar, ACalDavAddressIsKeptOnlyAsAnAbsoluteWebAddressAndEmptyClearsIt) {
  sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
      "(1, 'imap', 'me@example.org', 'me', 'r1', 0), (2, 'gmail', 'g@gmail.com', 'g', 'r2', 0)");
  EXPECT_EQ(core_->caldav_url(1).value(), std::nullopt);
  struct Case {
    std::string typed;
    std::optional<std::string> kept;  // none: refused with `refused`
    std::string refused;
  };
  const std::vector<Case> cases = {
      {" https://dav.example.org/cal/ ", "https://dav.example.org/cal/", ""},
      {"http://127.0.0.1:5232", "http://127.0.0.1:5232/", ""},
      {"https://me:secret@dav.example.org/", "https://dav.example.org/", ""},
      {"dav.example.org", std::nullopt, "CalDAV address dav.example.org: "},
      {"ftp://me:secret@dav.example.org/", std::nullopt,
       "CalDAV address ftp://dav.example.org/: only http and https addresses are used"},
      {"https://", std::nullopt, "CalDAV address https://: "},
  };
  std::optional<std::string> stored;
  for (const auto& c : cases) {
    auto set = core_->set_caldav_url(1, c.typed);
    if (c.kept) {
      ASSERT_TRUE(set) << c.typed << ": " << message_of(set.error());
      EXPECT_EQ(*set, c.kept) << c.typed;
      stored = c.kept;
    } else {
      ASSERT_FALSE(set) << c.typed;
      EXPECT_TRUE(message_of(set.error()).starts_with(c.refused))
          << c.typed << ": " << message_of(set.error());
      EXPECT_EQ(message_of(set.error()).find("secret"), std::string::npos);
    }
    EXPECT_EQ(core_->caldav_url(1).value(), stored) << c.typed;
  }
  auto cleared = core_->set_caldav_url(1, "  ");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  EXPECT_FALSE(core_->caldav_url(1).value());

  auto gmail = core_->set_caldav_url(2, "https://dav.example.org/");
  ASSERT_FALSE(gmail);
  EXPECT_EQ(message_of(gmail.error()),
            "g@gmail.com finds its calendars itself; only IMAP accounts take a CalDAV address");
  EXPECT_FALSE(core_->set_caldav_url(9, "https://dav.example.org/"));
  EXPECT_FALSE(core_->caldav_url(9));
}

TEST_F(BridgeCalendar, AFeedWhoseFirstSyncFailsStaysWithItsError) {
  store::calendar::RemoteCalendar feed;
  feed.remote_id = "https://feeds.example/holidays.ics";
  feed.name = "Holidays";
  fake_->listing = {feed};
  fake_->script(feed.remote_id,
                testing::CalendarScript{.failures = 1'000'000, .error = "the feed answered 500"});
  auto subscribed = wait(core_->subscribe_calendar("webcal://feeds.example/holidays.ics"));
  ASSERT_TRUE(subscribed) << message_of(subscribed.error());
  EXPECT_EQ(subscribed->name, "Holidays");
  EXPECT_EQ(subscribed->kind, CalendarKind::Webcal);
  EXPECT_EQ(subscribed->sync_error, "the feed answered 500");
  bool synced = false;
  for (auto& h : listener_->take())
    if (auto* s = std::get_if<CoreEvent::CalendarSynced>(&h.event.value)) {
      EXPECT_EQ(s->calendar_id, subscribed->id);
      EXPECT_EQ(s->error, "the feed answered 500");
      synced = true;
    }
  EXPECT_TRUE(synced);
  EXPECT_EQ(core_->calendars().value().other_calendars.size(), 1u);
}

// Subscribed again, a feed says its own first download's outcome, in the record returned and in
// the list read after it, whatever the scheduler recorded for the feed before: none once the
// download works, the new text when it fails anew.
TEST_F(BridgeCalendar, SubscribingAgainSaysTheFirstDownloadsOwnOutcome) {
  store::calendar::RemoteCalendar feed;
  feed.remote_id = "https://feeds.example/holidays.ics";
  feed.name = "Holidays";
  feed.shown = true;
  fake_->listing = {feed};
  fake_->script(feed.remote_id,
                testing::CalendarScript{.failures = 1'000'000, .error = "the feed answered 500"});
  ASSERT_TRUE(core_->start());
  const auto listed_error = [&]() -> std::optional<std::string> {
    return core_->calendars().value().other_calendars.at(0).sync_error;
  };
  auto first = wait(core_->subscribe_calendar("webcal://feeds.example/holidays.ics"));
  ASSERT_TRUE(first) << message_of(first.error());
  // The scheduler's own try fails too and is recorded as the feed's.
  core_->calendar_scheduler()->sync(m::CalendarId{first->id});
  ASSERT_TRUE(testing::eventually([&] { return fake_->times_of(feed.remote_id).size() >= 2; }));
  std::size_t synced = 0;
  ASSERT_TRUE(testing::eventually([&] {
    for (auto& h : listener_->take())
      synced += std::holds_alternative<CoreEvent::CalendarSynced>(h.event.value) ? 1 : 0;
    return synced >= 2;
  }));
  EXPECT_EQ(listed_error(), "the feed answered 500");

  struct Case {
    std::string name;
    testing::CalendarScript script;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"the download works now", {}, std::nullopt},
      {"it fails anew",
       testing::CalendarScript{.failures = 1'000'000, .error = "the feed answered 404"},
       "the feed answered 404"},
      {"it works again", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->script(feed.remote_id, c.script);
    auto again = wait(core_->subscribe_calendar("webcal://feeds.example/holidays.ics"));
    ASSERT_TRUE(again) << message_of(again.error());
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->sync_error, c.error);
    EXPECT_EQ(listed_error(), c.error);
  }
}

// --- Occurrences --------------------------------------------------------------------------------

// The rows the store's range query gives, as the bridge must pass them on.
OccurrenceRecord expected_record(const store::calendar::OccurrenceRow& r) {
  OccurrenceRecord out;
  out.event_id = r.event_id.value;
  out.calendar_id = r.calendar_id.value;
  out.uid = r.uid;
  out.color = r.color;
  out.title = r.title;
  out.location = r.location;
  if (const auto* t = std::get_if<m::Bounds::Instants>(&r.time.value)) {
    out.time = OccurrenceTime{OccurrenceTime::Timed{t->start.seconds, t->end.seconds}};
  } else {
    const auto& d = std::get<m::Bounds::Days>(r.time.value);
    out.time = OccurrenceTime{OccurrenceTime::AllDay{
        calendar::detail::day_text(*m::Date::from_days(d.start)),
        calendar::detail::day_text(*m::Date::from_days(std::max(d.end - 1, d.start)))}};
  }
  out.status = static_cast<EventStatus>(static_cast<int>(r.status) + 1);
  out.show_as = static_cast<ShowAs>(static_cast<int>(r.show_as) + 1);
  if (r.my_response)
    out.my_response = static_cast<EventResponse>(static_cast<int>(*r.my_response) + 1);
  if (r.meeting_provider && r.join_url) {
    out.meeting_provider = static_cast<MeetingProvider>(static_cast<int>(*r.meeting_provider) + 1);
    out.join_url = r.join_url;
  }
  out.has_attendees = r.has_attendees;
  out.busy = r.busy;
  out.copies = r.copies;
  return out;
}

TEST_F(BridgeCalendar, AWeekOfTheSyntheticCalendarsEqualsTheStoresRangeQuery) {
  ZoneHere zone("Europe/Amsterdam");
  const m::Zone here = calendar::tz::here_zone();
  ASSERT_TRUE(calendar::synth::generate(*store_, at(kMidnight)));
  // A week from a Monday's local midnight, as the week view asks for it.
  const m::Date monday = *m::Date::from_ymd(2027, 1, 11);
  const int64_t from = calendar::tz::instant(m::WallTime{monday}, here).seconds;
  const m::Date next = *m::Date::from_days(monday.days() + 7);
  const int64_t to = calendar::tz::instant(m::WallTime{next}, here).seconds;

  auto week = core_->calendar_occurrences(from, to);
  ASSERT_TRUE(week) << message_of(week.error());
  auto rows = store_->read(
      [&](store::Connection& c) { return store::calendar::occurrences(c, monday, next, here); });
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_GT(week->size(), 100u);
  ASSERT_EQ(week->size(), rows->size());
  for (size_t i = 0; i < rows->size(); ++i)
    ASSERT_EQ((*week)[i], expected_record((*rows)[i])) << "row " << i;
  expect_encoded_as_lowered(from, to);
}

TEST_F(BridgeCalendar, OccurrencesCoverTheDaysOfTheRangeHereAndAYearAtMost) {
  ZoneHere zone("UTC");
  const auto id = calendar(std::nullopt, m::CalendarSource::Local, "local-1", "Home");
  auto meeting = timed("meeting", kMidnight + 9 * 3600, 3600);
  meeting.meeting =
      m::Meeting{m::MeetingProvider::Zoom, "https://zoom.us/j/1", "1", std::nullopt, {}, {}};
  keep(id, {meeting});
  keep(id, {timed("late", kMidnight + 23 * 3600, 3600)});  // ends at the next midnight
  keep(id, {all_day("today", kMidnight / kDay, 1)});
  keep(id, {all_day("empty", kMidnight / kDay + 1, 0)});
  keep(id, {timed("next-year", kMidnight + 400 * kDay, 3600)});

  struct Case {
    const char* name;
    int64_t from, to;
    std::vector<std::string> uids;
  };
  const Case cases[] = {
      {"nothing", kMidnight, kMidnight, {}},
      {"backwards", kMidnight + kDay, kMidnight, {}},
      {"one day", kMidnight, kMidnight + kDay, {"today", "meeting", "late"}},
      {"an hour past midnight adds the day",
       kMidnight,
       kMidnight + kDay + 3600,
       {"today", "meeting", "late", "empty"}},
      {"a call for all time",
       std::numeric_limits<int64_t>::min() + 1,
       std::numeric_limits<int64_t>::max(),
       {"today", "meeting", "late", "empty", "next-year"}},
      {"from today on",
       kMidnight,
       std::numeric_limits<int64_t>::max(),
       {"today", "meeting", "late", "empty", "next-year"}},
      {"more than a year, answered whole",
       kMidnight,
       kMidnight + 401 * kDay,
       {"today", "meeting", "late", "empty", "next-year"}},
      {"the next year alone", kMidnight + 300 * kDay, kMidnight + 500 * kDay, {"next-year"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = core_->calendar_occurrences(c.from, c.to);
    ASSERT_TRUE(got) << message_of(got.error());
    std::vector<std::string> uids;
    for (const auto& r : *got) uids.push_back(r.uid);
    EXPECT_EQ(uids, c.uids);
    expect_encoded_as_lowered(c.from, c.to);
  }
  const auto day = core_->calendar_occurrences(kMidnight, kMidnight + 2 * kDay).value();
  EXPECT_EQ(day[0].time, (OccurrenceTime{OccurrenceTime::AllDay{"2027-01-15", "2027-01-15"}}));
  EXPECT_EQ(day[1].meeting_provider, MeetingProvider::Zoom);
  EXPECT_EQ(day[1].join_url, "https://zoom.us/j/1");
  EXPECT_EQ(day[1].time,
            (OccurrenceTime{OccurrenceTime::Timed{kMidnight + 9 * 3600, kMidnight + 10 * 3600}}));
  EXPECT_EQ(day[2].meeting_provider, std::nullopt);
  EXPECT_EQ(day[3].uid, "empty");
  EXPECT_EQ(day[3].time, (OccurrenceTime{OccurrenceTime::AllDay{"2027-01-16", "2027-01-16"}}));
}

// --- The detail card ----------------------------------------------------------------------------

TEST_F(BridgeCalendar, DetailShowsTheOccurrenceWithItsPeopleRepeatAndMeeting) {
  ZoneHere zone("Europe/Amsterdam");
  sql("INSERT INTO account (id, kind, address, username, secret_ref, created, calendar) VALUES "
      "(1, 'imap', 'me@example.org', 'me', 'r1', 0, 1)");
  const auto id = calendar(1, m::CalendarSource::CalDav, "d1", "Work");
  // Weekly at 10:00 in New York, from Friday 15 January 2027.
  auto series = timed("standup", kMidnight + 15 * 3600, 3600, "America/New_York");
  series.recurrence = m::Recurrence{{"FREQ=WEEKLY;BYDAY=FR"}, {}, {}, {}};
  series.location = "Room 4";
  series.description = "Agenda";
  series.organizer = m::Person{"boss@example.org", "Boss"};
  series.attendees = {
      {{"me@example.org", "Me"}, m::Role::Required, m::Response::NeedsAction, "", true},
      {{"ann@example.org", "Ann"}, m::Role::Required, m::Response::Accepted, "", false},
      {{"room@example.org", "Room 4"}, m::Role::Room, m::Response::Declined, "", false},
      {{"bo@example.org", "Bo"}, m::Role::Optional, m::Response::Accepted, "Late", false},
      {{"cy@example.org", ""}, m::Role::Optional, m::Response::Tentative, "", false}};
  series.alarms = {{{m::AlarmTrigger::MinutesBefore{-15}}, false},
                   {{m::AlarmTrigger::At{at(kMidnight)}}, true}};
  series.meeting = m::Meeting{m::MeetingProvider::Zoom, "https://zoom.us/j/42",   "42", "pw",
                              {"tel:+15550100,,42#"},   {"https://zoom.us/other"}};
  keep(id, {series});
  const int64_t event = event_id("standup").value;

  const OccurrenceTime second{
      OccurrenceTime::Timed{kMidnight + 7 * kDay + 15 * 3600, kMidnight + 7 * kDay + 16 * 3600}};
  auto detail = core_->calendar_event(event, second, "body{}");
  ASSERT_TRUE(detail) << message_of(detail.error());
  EXPECT_EQ(detail->calendar_name, "Work");
  EXPECT_EQ(detail->calendar_access, CalendarAccess::Owner);
  EXPECT_EQ(detail->time,
            (EventTime{EventTime::Timed{kMidnight + 7 * kDay + 15 * 3600,
                                        kMidnight + 7 * kDay + 16 * 3600, "America/New_York",
                                        "10:00 to 11:00 New York (16:00 to 17:00 here)", false}}));
  EXPECT_EQ(detail->repeat, "Weekly on Friday");
  EXPECT_NE(detail->description_html.find("Agenda"), std::string::npos);
  EXPECT_EQ(detail->my_response, EventResponse::NeedsAction);
  EXPECT_TRUE(detail->can_answer);
  EXPECT_EQ(detail->organizer, (PersonRecord{"Boss", "boss@example.org"}));
  ASSERT_EQ(detail->attendees.size(), 3u);
  EXPECT_EQ(detail->attendees[0].response, EventResponse::Accepted);
  EXPECT_EQ(detail->attendees[0].people.size(), 2u);
  EXPECT_EQ(detail->attendees[0].people[1],
            (AttendeeRecord{"Bo", "bo@example.org", AttendeeRole::Optional, "Late", false}));
  EXPECT_EQ(detail->attendees[1].response, EventResponse::Tentative);
  EXPECT_EQ(detail->attendees[2].response, EventResponse::NeedsAction);
  EXPECT_EQ(detail->rooms, (std::vector<PersonRecord>{{"Room 4", "room@example.org"}}));
  EXPECT_EQ(detail->responses, "2 accepted, 1 maybe, 1 no answer");
  ASSERT_TRUE(detail->meeting);
  EXPECT_EQ(detail->meeting->provider, MeetingProvider::Zoom);
  EXPECT_EQ(detail->meeting->phones, std::vector<std::string>{"tel:+15550100,,42#"});
  EXPECT_TRUE(detail->meeting->app_url.has_value());
  EXPECT_EQ(detail->alarms, (std::vector<AlarmInfo>{AlarmInfo{AlarmInfo::Before{-15, false}},
                                                    AlarmInfo{AlarmInfo::At{kMidnight, true}}}));

  // Without a time, the event's own; an added copy of an invitation is not answered here.
  sql("INSERT INTO added_copy (account_id, uid, calendar_id, remote_id, organizer, written) "
      "VALUES (1, 'standup', " +
      std::to_string(id.value) +
      ", 'standup', 'boss@example.org', "
      "'[]')");
  auto own = core_->calendar_event(event, std::nullopt, "");
  ASSERT_TRUE(own) << message_of(own.error());
  EXPECT_EQ(std::get<EventTime::Timed>(own->time.value).start, kMidnight + 15 * 3600);
  EXPECT_FALSE(own->can_answer);
}

TEST_F(BridgeCalendar, DetailOfNothingIsNotFoundAndABadDayIsAQueryError) {
  auto unknown = core_->calendar_event(12345, std::nullopt, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (CoreError{CoreError::NotFound{"not found: event 12345"}}));
  auto bad = core_->calendar_event(
      12345, OccurrenceTime{OccurrenceTime::AllDay{"2027-01-15", "15 January"}}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (CoreError{CoreError::Query{"15 January is not a day like 2026-11-09"}}));
}

// --- Reminders and the next meeting
// ---------------------------------------------------------------

TEST_F(BridgeCalendar, RemindersGoOffBeforeTheirEventAndGoWhenItMoves) {
  ZoneHere zone("UTC");
  const auto id = calendar(std::nullopt, m::CalendarSource::Local, "local-1", "Home");
  auto event = timed("call", kMidnight + 10 * 3600, 1800);
  event.alarms = {{{m::AlarmTrigger::MinutesBefore{15}}, false}};
  event.location = "Phone";
  keep(id, {event});
  const int64_t fires = kMidnight + 10 * 3600 - 15 * 60;

  auto listed = core_->calendar_reminders(fires, fires + 1);
  ASSERT_TRUE(listed) << message_of(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  const ReminderRecord& r = listed->front();
  EXPECT_TRUE(r.id.starts_with("vorel-calendar-")) << r.id;
  EXPECT_EQ(r.fire_at, fires);
  EXPECT_EQ(r.calendar_id, id.value);
  EXPECT_EQ(r.title, "Meeting call");
  EXPECT_EQ(r.location, "Phone");
  EXPECT_EQ(r.time,
            (OccurrenceTime{OccurrenceTime::Timed{kMidnight + 10 * 3600, kMidnight + 37800}}));
  EXPECT_EQ(core_->calendar_reminders(fires + 60, fires + 3600).value().size(), 0u);
  EXPECT_EQ(core_->calendar_reminders(fires, fires).value().size(), 0u);
  EXPECT_EQ(core_->calendar_reminder(r.id, fires).value(), r);

  // A call for all time, or one longer than a year, still finds it.
  EXPECT_EQ(core_->calendar_reminders(fires, std::numeric_limits<int64_t>::max()).value().size(),
            1u);
  EXPECT_EQ(core_->calendar_reminders(fires - 400 * kDay, fires + 400 * kDay).value().size(), 1u);
  EXPECT_EQ(
      core_->calendar_reminders(std::numeric_limits<int64_t>::min(), fires + 1).value().size(), 1u);

  event.span = timed("call", kMidnight + 11 * 3600, 1800).span;
  keep(id, {event});
  EXPECT_EQ(core_->calendar_reminder(r.id, fires).value(), std::nullopt);
  EXPECT_EQ(core_->calendar_reminder(r.id, std::numeric_limits<int64_t>::max()).value(),
            std::nullopt);
}

// A reminder whose moment passed before anyone could show it comes once, late; one the front end
// showed at its moment does not come again.
TEST_F(BridgeCalendar, LateRemindersComeOnceUnlessShownAtTheirMoment) {
  ZoneHere zone("UTC");
  const auto id = calendar(std::nullopt, m::CalendarSource::Local, "local-1", "Home");
  auto call = timed("call", kMidnight + 10 * 3600, 1800);
  auto review = timed("review", kMidnight + 11 * 3600, 1800);
  call.alarms = review.alarms = {{{m::AlarmTrigger::MinutesBefore{15}}, false}};
  keep(id, {call});
  keep(id, {review});
  const int64_t call_fires = kMidnight + 10 * 3600 - 15 * 60;
  const int64_t review_fires = call_fires + 3600;

  EXPECT_EQ(core_->late_reminders(call_fires - 1).value().size(), 0u);
  auto late = core_->late_reminders(call_fires + 300);
  ASSERT_TRUE(late) << message_of(late.error());
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ(late->front(), core_->calendar_reminder(late->front().id, call_fires).value().value());
  EXPECT_EQ(core_->late_reminders(call_fires + 301).value().size(), 0u);

  const auto review_reminder = core_->calendar_reminder(
      core_->calendar_reminders(review_fires, review_fires + 1).value().at(0).id, review_fires);
  ASSERT_TRUE(review_reminder.value());
  ASSERT_TRUE(core_->note_reminder_shown(review_reminder.value()->id, review_fires));
  EXPECT_EQ(core_->late_reminders(review_fires + 60).value().size(), 0u);
}

TEST_F(BridgeCalendar, NextMeetingPrefersOneStartingSoonOverOneRunning) {
  ZoneHere zone("UTC");
  const auto id = calendar(std::nullopt, m::CalendarSource::Local, "local-1", "Home");
  const int64_t now = kMidnight + 12 * 3600;
  auto running = timed("running", now - 1800, 3600);
  running.meeting = m::Meeting{
      m::MeetingProvider::Teams, "https://teams.example/r", std::nullopt, std::nullopt, {}, {}};
  auto soon = timed("soon", now + 300, 1800);
  soon.meeting = m::Meeting{m::MeetingProvider::Meet,
                            "https://meet.google.com/abc-defg-hij",
                            std::nullopt,
                            std::nullopt,
                            {},
                            {}};
  keep(id, {running});
  keep(id, {soon});

  auto next = core_->next_meeting(now);
  ASSERT_TRUE(next) << message_of(next.error());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->title, "Meeting soon");
  EXPECT_EQ((*next)->start, now + 300);
  EXPECT_EQ((*next)->end, now + 2100);
  EXPECT_EQ((*next)->color, "#112233");
  EXPECT_EQ((*next)->meeting.provider, MeetingProvider::Meet);
  EXPECT_EQ((*next)->meeting.join_url, "https://meet.google.com/abc-defg-hij");
  // Ten minutes before the later one, the running one is offered; a week later, none.
  EXPECT_EQ(core_->next_meeting(now - 600).value()->title, "Meeting running");
  EXPECT_EQ(core_->next_meeting(now + 8 * kDay).value(), std::nullopt);
}

}  // namespace
}  // namespace vorel::bridge
