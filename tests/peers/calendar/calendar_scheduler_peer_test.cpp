// The calendar scheduler with the program's own providers against real peers on loopback: an
// account's calendars turned on at the Google Calendar stand-in, the Graph stand-in and Radicale
// are listed and then synced by the scheduler's rounds, a feed subscribed at the feed server is
// downloaded at once and again at its own interval, and turning an account's calendars off
// leaves nothing of them behind. Time is virtual; the peers answer in real time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"
#include "core/engine/calendar/scheduler/scheduler.h"
#include "core/protocols/calendar/sources/google/google.h"
#include "core/protocols/graph/graph.h"
#include "core/protocols/net/http.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Synced = engine::event::CalendarSynced;

// A POST of JSON, or any request with ann's Radicale password, to a loopback peer.
long call_peer(std::string method, std::string url, std::optional<std::string> body,
               std::vector<std::string> headers) {
  // The request is sent and awaited on the calling thread, so when this returns the peer has
  // already answered and the next step of a test can build on it. An absent body is not set on the
  // request at all, which is how the plain MKCALENDAR goes out.
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (body) r.body = *body;
  auto answer = net::perform(r);
  EXPECT_TRUE(answer && answer->code == CURLE_OK) << r.url;
  // Without any answer the result is 0, which equals none of the statuses the callers expect, so
  // their own check fails next to the one above.
  return answer ? answer->status : 0;
}

// The UTC date that many days from now, as "YYYY-MM-DD": on 30 June 2025, 1 gives "2025-07-01".
// tm_year counts from 1900 and tm_mon from 0, hence the two additions. Test events are dated this
// way because the virtual clock starts at the real present; fixed dates would drift into the past.
std::string today_plus(int days) {
  const std::time_t at = std::time(nullptr) + days * 86400;
  std::tm utc{};
  gmtime_r(&at, &utc);
  return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

// Runs the scheduler on one thread of its own through io_, gives the providers pool_ for their
// work, and keeps the test body on the main thread. The two sides meet in events_, which is
// touched only under mutex_. Each test starts its peer, points context_ at it, turns calendars on
// and only then calls start(), so the first round already finds something to do.
class CalendarSchedulerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.emplace(root::Vorel::open(dir_ / "data").value());
    // The thread starts before anything is queued on io_; guard_ keeps run() from returning at
    // once for lack of work.
    runner_ = std::thread([this] { io_.run(); });
  }
  // Dropping the guard alone would not end run() while the scheduler still has a wait pending, so
  // io_ is stopped as well. The join has to come before the members are destroyed: the thread uses
  // io_, and destroying a std::thread that is still joinable ends the process.
  void TearDown() override {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  // Each call makes a new set of provider sources over the same context, store and secrets, so
  // what enable() stored through one Env is there for the scheduler started with another.
  sync::Env env() {
    return sync::Env{*root_, &pool_, sync::provider_sources(context_, pool_), context_->secrets};
  }
  const store::Store& store() const { return root_->store(); }

  // Stores an account and returns it with the id and secret_ref the tests need to file its token
  // or password. An Imap account gets the user name "ann" whatever its address, since that is who
  // the Radicale requests sign in as; the other kinds use their address.
  vorel::model::Account account(vorel::model::AccountKind kind, std::string address) {
    return store()
        .write([&](store::Connection& c) {
          store::accounts::NewAccount n;
          n.kind = kind;
          n.address = address;
          n.username = kind == vorel::model::AccountKind::Imap ? "ann" : address;
          n.imap_host = "127.0.0.1";
          return store::accounts::insert_account(c, n);
        })
        .value();
  }

  void start() {
    scheduler_ = Scheduler::start(
        env(),
        [this](const engine::Event& e) {
          // Events arrive on the thread that runs io_, while the test reads the list from its own.
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        },
        clock_, io_.get_executor());
  }

  // Picks the events of one type, in the order they were reported. The result is a copy made under
  // the lock, so a test may index into it while the scheduler goes on adding events.
  template <class T>
  std::vector<T> events() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  // Waits (in real time, at most a minute) until `n` syncs have been reported.
  ::testing::AssertionResult synced(std::size_t n) {
    for (int i = 0; i < 6000; ++i) {
      // The number counts from the start of the test and more than `n` also passes, so a test that
      // needs an exact number checks it afterwards. Asking for parked() too keeps a test from
      // reading the store in the middle of a round.
      if (events<Synced>().size() >= n && scheduler_->parked())
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "no " << n << " calendar syncs within a minute";
  }
  // Waits until the scheduler has ended `n` loops and its wait is on the clock: it counts itself
  // parked just before the wait is set, and time moved in between would be lost to that wait.
  ::testing::AssertionResult loops(uint64_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (scheduler_->rounds() >= n && scheduler_->parked() && clock_->waiting() >= 1)
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "no scheduler loop within a minute";
  }
  // Moves virtual time on and lets the scheduler's next loop run to its wait.
  ::testing::AssertionResult after(std::chrono::milliseconds by) {
    // The count has to be read before time moves. Read afterwards, it could already include the
    // loop that the move set off, and the wait would be for one more that may never come. With one
    // loop done, this waits for the second.
    const uint64_t done = scheduler_->rounds();
    clock_->advance(by);
    return loops(done + 1);
  }

  int64_t count(std::string_view sql) {
    return store().read([&](store::Connection& c) { return c.query_one<int64_t>(sql); }).value();
  }
  // One title for each stored event, not for each occurrence, sorted so that a comparison does not
  // depend on the order in which the server sent them.
  std::vector<std::string> titles(CalendarId id) {
    return store()
        .read([&](store::Connection& c) {
          return c.query_all<std::string>(
              "SELECT title FROM event WHERE calendar_id = ?1 ORDER BY title", id);
        })
        .value();
  }

  testing::TempDir dir_;
  std::optional<root::Vorel> root_;
  // Members are initialised in the order they are declared, so the clock has to stand before the
  // context that shares it, and io_ before the guard made from it.
  std::shared_ptr<runtime::VirtualClock> clock_ =
      std::make_shared<runtime::VirtualClock>(std::time(nullptr));
  std::shared_ptr<context::Context> context_ = testing::test_context(clock_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::thread runner_;
  std::shared_ptr<Scheduler> scheduler_;
  std::mutex mutex_;
  std::vector<engine::Event> events_;
};

// Two calendars are listed, and the one that comes back as shown must be the primary; that is the
// one whose sync is then awaited and whose events are seeded.
TEST_F(CalendarSchedulerPeer, AGoogleAccountsCalendarsAreListedAndSyncedWithItsOAuthToken) {
  testing::StandIn google;
  if (std::string why = google.start("google-calendar-standin"); !why.empty())
    VOREL_PEER_MISSING(why);
  const std::string base = fmt::format("http://127.0.0.1:{}", google.port);
  // The endpoint has to be replaced before enable(), which already asks the provider for the
  // calendar list.
  context_->endpoints.google_calendar = base + "/calendar/v3";
  const auto control = [&](std::string what, json body) {
    EXPECT_EQ(call_peer("POST", base + "/_standin/" + what, body.dump(),
                        {"Content-Type: application/json"}),
              200);
  };
  control("calendar",
          {{"id", "ann@example.com"}, {"summary", "Ann"}, {"primary", true}, {"timeZone", "UTC"}});
  control("calendar", {{"id", "team@example.com"}, {"summary", "Team"}, {"timeZone", "UTC"}});
  json seeded = json::array();
  for (int n = 1; n <= 2; ++n) {
    // Counting from 1 puts the events on tomorrow and the day after, so they lie ahead whatever
    // the hour of the test run.
    const std::string day = today_plus(n);
    seeded.push_back({{"id", fmt::format("ev{}", n)},
                      {"iCalUID", fmt::format("ev{}@example.com", n)},
                      {"summary", fmt::format("Planning {}", n)},
                      {"start", {{"dateTime", day + "T09:00:00Z"}, {"timeZone", "UTC"}}},
                      {"end", {{"dateTime", day + "T10:00:00Z"}, {"timeZone", "UTC"}}}});
  }
  control("events", {{"calendar", "ann@example.com"}, {"events", seeded}});

  const auto ann = account(vorel::model::AccountKind::Gmail, "ann@example.com");
  // The token the account's mail sign-in keeps in the cache.
  context_->tokens->remember(ann.secret_ref, "standin-token", 3600);
  auto on = testing::run_sync(sync::enable(env(), ann.id));
  ASSERT_TRUE(on.has_value()) << on.error().text();
  ASSERT_EQ(on->size(), 2u);
  const auto primary = std::find_if(on->begin(), on->end(), [](const auto& c) { return c.shown; });
  // find_if gives end() when no calendar is shown, and the lines below dereference the result, so
  // this check has to stop the test.
  ASSERT_NE(primary, on->end());
  EXPECT_EQ(primary->remote_id, "ann@example.com");

  start();
  ASSERT_TRUE(synced(1));
  const auto reports = events<Synced>();
  EXPECT_EQ(reports[0], (Synced{primary->id.value, std::nullopt}));
  EXPECT_EQ(titles(primary->id), (std::vector<std::string>{"Planning 1", "Planning 2"}));
  const auto changed = events<engine::event::CalendarChanged>();
  ASSERT_FALSE(changed.empty());
  // Only the last change notice is compared; how many came before it is left open.
  EXPECT_EQ(changed.back().calendar_ids, std::vector<int64_t>{primary->id.value});
}

TEST_F(CalendarSchedulerPeer, AMicrosoftAccountsCalendarsAreListedAndSyncedWithItsOAuthToken) {
  testing::StandIn graph;
  if (std::string why = graph.start("graph-standin"); !why.empty()) VOREL_PEER_MISSING(why);
  context_->endpoints.graph = fmt::format("http://127.0.0.1:{}/v1.0", graph.port);
  // The braces carry the structure: nlohmann::json reads a list of pairs that each begin with a
  // string as an object, and a further pair of braces around it as an array holding that object.
  // The same path is written out again in the test of accounts without calendars, so a change to
  // the listing's query has to be made in both places.
  const json listing = {
      {"id", 1},
      {"routes",
       {{{"method", "GET"},
         {"path",
          "/v1.0/me/calendars?$select=id,name,hexColor,isDefaultCalendar,canEdit,owner&$top=100"},
         {"answers",
          {{{"status", 200},
            {"json",
             {{"value",
               {{{"id", "main"}, {"name", "Calendar"}, {"isDefaultCalendar", true}},
                {{"id", "other"}, {"name", "Birthdays"}}}}}}}}}}}}};
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
  // the script is complete on disk before the first request is made.
  std::ofstream(graph.dir / "script.json") << listing.dump();
  json items = json::array();
  for (int n = 1; n <= 3; ++n) {
    const std::string day = today_plus(n);
    items.push_back({{"id", fmt::format("S{}", n)},
                     {"changeKey", "ck1"},
                     {"type", "singleInstance"},
                     {"iCalUId", fmt::format("single-{}@example.com", n)},
                     {"subject", fmt::format("Review {}", n)},
                     {"start", {{"dateTime", day + "T09:00:00.0000000"}, {"timeZone", "UTC"}}},
                     {"end", {{"dateTime", day + "T10:00:00.0000000"}, {"timeZone", "UTC"}}},
                     {"originalStartTimeZone", "UTC"},
                     {"responseStatus", {{"response", "organizer"}}},
                     {"isOrganizer", true}});
  }
  const json state = {{"generation", 1},
                      {"default", "main"},
                      {"calendars",
                       {{"main", {{"delta", true}, {"events", items}}},
                        {"other", {{"delta", true}, {"events", json::array()}}}}}};
  std::ofstream(graph.dir / "calendar.json") << state.dump();

  const auto alice = account(vorel::model::AccountKind::Graph, "alice@contoso.example");
  context_->tokens->remember(alice.secret_ref, "tok-graph", 3600);
  auto on = testing::run_sync(sync::enable(env(), alice.id));
  ASSERT_TRUE(on.has_value()) << on.error().text();
  ASSERT_EQ(on->size(), 2u);
  const auto main = std::find_if(on->begin(), on->end(), [](const auto& c) { return c.shown; });
  ASSERT_NE(main, on->end());
  EXPECT_EQ(main->remote_id, "main");

  start();
  ASSERT_TRUE(synced(1));
  EXPECT_EQ(events<Synced>()[0], (Synced{main->id.value, std::nullopt}));
  EXPECT_EQ(titles(main->id), (std::vector<std::string>{"Review 1", "Review 2", "Review 3"}));
  // Every request carried the account's token.
  std::istringstream lines(testing::read_file(graph.dir / "requests.jsonl"));
  int sent = 0;
  for (std::string line; std::getline(lines, line); ++sent)
    EXPECT_EQ(json::parse(line)["authorization"], "Bearer tok-graph") << line;
  // The loop above would pass on an empty log, so a minimum is needed: at least one request for
  // the calendar list and one for the events.
  EXPECT_GE(sent, 2);
}

TEST_F(CalendarSchedulerPeer, RadicaleCalendarsTurnedOnAreSyncedAndTurnedOffLeaveNothing) {
  testing::StandIn radicale;
  if (std::string why = radicale.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
  const std::string server = fmt::format("http://127.0.0.1:{}/", radicale.port);
  // The header carries ann:pw, the same name and password that the account and the secret store
  // are given below, so the test's own requests and the program's reach the same user's
  // collections.
  const std::vector<std::string> auth = {"Authorization: Basic YW5uOnB3",
                                         "Content-Type: text/calendar; charset=utf-8"};
  ASSERT_EQ(call_peer("MKCALENDAR", server + "ann/work/", std::nullopt, auth), 201);
  const std::string day = today_plus(1);
  std::string compact = day;
  // iCalendar writes dates without dashes: "2025-06-02" becomes "20250602" and then the start
  // "20250602T090000Z".
  std::erase(compact, '-');
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:one@radicale\r\n"
      "DTSTAMP:20260101T000000Z\r\nDTSTART:" +
      compact + "T090000Z\r\nDTEND:" + compact +
      "T100000Z\r\nSUMMARY:Retro\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_EQ(call_peer("PUT", server + "ann/work/one.ics", ics, auth), 201);

  const auto ann = account(vorel::model::AccountKind::Imap, "ann@example.com");
  ASSERT_TRUE(secrets::set_password(*context_->secrets, ann.secret_ref, "pw").has_value());
  ASSERT_TRUE(store()
                  .write([&](store::Connection& c) {
                    return store::calendar::set_caldav_url(c, ann.id, server);
                  })
                  .has_value());
  auto on = testing::run_sync(sync::enable(env(), ann.id));
  ASSERT_TRUE(on.has_value()) << on.error().text();
  ASSERT_EQ(on->size(), 1u);
  const CalendarId work = on->front().id;
  // The test shows the calendar itself, where the Google and Graph tests look for one that
  // enable() already returned as shown.
  ASSERT_TRUE(store()
                  .write([&](store::Connection& c) {
                    return store::calendar::set_calendar_shown(c, work, true);
                  })
                  .has_value());

  start();
  ASSERT_TRUE(synced(1));
  EXPECT_EQ(events<Synced>()[0], (Synced{work.value, std::nullopt}));
  EXPECT_EQ(titles(work), std::vector<std::string>{"Retro"});
  // Shows that there were occurrences to remove; otherwise the empty table checked after disable()
  // would prove nothing.
  EXPECT_GT(count("SELECT count(*) FROM occurrence"), 0);

  ASSERT_TRUE(sync::disable(env(), ann.id).has_value());
  for (std::string_view table : {"calendar", "event", "occurrence", "series_built"})
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
  // The next round finds nothing to sync and drops what it knew of the calendar.
  const uint64_t done = scheduler_->rounds();
  // Sets off a round without moving virtual time. The number of finished rounds was read before
  // this call, so the wait that follows cannot be satisfied by an earlier one.
  scheduler_->sync_now();
  ASSERT_TRUE(loops(done + 1));
  EXPECT_EQ(events<Synced>().size(), 1u);
  EXPECT_EQ(scheduler_->error(work), std::nullopt);
}

// A server that answers in full with no calendars (a task list is no calendar) is believed:
// the switch goes on with nothing listed, where before it stayed off with a complaint.
TEST_F(CalendarSchedulerPeer, AnAccountWithoutCalendarsCanBeTurnedOn) {
  testing::StandIn google;
  if (std::string why = google.start("google-calendar-standin"); !why.empty())
    VOREL_PEER_MISSING(why);
  context_->endpoints.google_calendar = fmt::format("http://127.0.0.1:{}/calendar/v3", google.port);
  testing::StandIn graph;
  if (std::string why = graph.start("graph-standin"); !why.empty()) VOREL_PEER_MISSING(why);
  context_->endpoints.graph = fmt::format("http://127.0.0.1:{}/v1.0", graph.port);
  const json listing = {
      {"id", 1},
      {"routes",
       {{{"method", "GET"},
         {"path",
          "/v1.0/me/calendars?$select=id,name,hexColor,isDefaultCalendar,canEdit,owner&$top=100"},
         {"answers", {{{"status", 200}, {"json", {{"value", json::array()}}}}}}}}}};
  std::ofstream(graph.dir / "script.json") << listing.dump();
  testing::StandIn radicale;
  if (std::string why = radicale.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
  const std::string server = fmt::format("http://127.0.0.1:{}/", radicale.port);
  // The collection is created to hold VTODO only, so the server has something to list for ann, yet
  // nothing that enable() may return as a calendar.
  ASSERT_EQ(call_peer("MKCALENDAR", server + "ann/tasks/",
                      "<?xml version=\"1.0\"?><c:mkcalendar xmlns:d=\"DAV:\" "
                      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop>"
                      "<c:supported-calendar-component-set><c:comp name=\"VTODO\"/>"
                      "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>",
                      {"Authorization: Basic YW5uOnB3", "Content-Type: application/xml"}),
            201);

  const auto gmail = account(vorel::model::AccountKind::Gmail, "ann@example.com");
  context_->tokens->remember(gmail.secret_ref, "standin-token", 3600);
  const auto microsoft = account(vorel::model::AccountKind::Graph, "alice@contoso.example");
  context_->tokens->remember(microsoft.secret_ref, "tok-graph", 3600);
  const auto dav = account(vorel::model::AccountKind::Imap, "ann@dav.example");
  ASSERT_TRUE(secrets::set_password(*context_->secrets, dav.secret_ref, "pw").has_value());
  ASSERT_TRUE(store()
                  .write([&](store::Connection& c) {
                    return store::calendar::set_caldav_url(c, dav.id, server);
                  })
                  .has_value());

  for (const auto& [name, id] :
       {std::pair{"Google", gmail.id}, std::pair{"Microsoft 365", microsoft.id},
        std::pair{"CalDAV", dav.id}}) {
    auto on = testing::run_sync(sync::enable(env(), id));
    ASSERT_TRUE(on.has_value()) << name << ": " << on.error().text();
    EXPECT_TRUE(on->empty()) << name;
    // An empty list alone would not show that the switch went on, so the flag is read back from
    // the store.
    auto flag = store().read(
        [&](store::Connection& c) { return store::calendar::account_calendar_on(c, id); });
    ASSERT_TRUE(flag.has_value()) << name;
    EXPECT_TRUE(*flag) << name;
  }
}

TEST_F(CalendarSchedulerPeer, AFeedIsDownloadedWhenSubscribedAndAgainAtItsOwnInterval) {
  testing::StandIn feed;
  if (std::string why = feed.start("webcal-feed"); !why.empty()) VOREL_PEER_MISSING(why);
  context_->ca_file = (feed.dir / "ca.pem").string();
  std::string compact = today_plus(2);
  std::erase(compact, '-');
  std::ofstream(feed.dir / "feed.ics", std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//feed//EN\r\nX-WR-CALNAME:Team feed\r\n"
         "REFRESH-INTERVAL;VALUE=DURATION:PT2H\r\nBEGIN:VEVENT\r\nUID:talk@feed\r\n"
         "DTSTAMP:20260101T000000Z\r\nDTSTART:"
      << compact << "T120000Z\r\nDTEND:" << compact
      << "T130000Z\r\nSUMMARY:Talk\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Reads the peer's request log afresh on each call and counts only requests for the feed itself.
  const auto downloads = [&] {
    std::istringstream lines(testing::read_file(feed.dir / "requests.jsonl"));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      if (json::parse(line)["path"] == "/feed.ics") ++n;
    return n;
  };

  auto subscribed = testing::run_sync(
      sync::subscribe_and_download(env(), fmt::format("https://127.0.0.1:{}/feed.ics", feed.port)));
  ASSERT_TRUE(subscribed.has_value()) << subscribed.error().text();
  // The subscription and its first download report separately: the outer result can hold a
  // calendar while `first` holds an error, so both are checked.
  ASSERT_TRUE(subscribed->first.has_value()) << subscribed->first.error().text();
  const CalendarId id = subscribed->calendar.id;
  EXPECT_EQ(titles(id), std::vector<std::string>{"Talk"});
  // Kept as a baseline, since subscribing may ask for the feed more than once; the checks below
  // compare against it and not against 1.
  const int at_subscription = downloads();
  EXPECT_GE(at_subscription, 1);

  // Synced just now, the feed waits out its two hours.
  start();
  // The first loop must have set its wait on the clock before time is moved, or the move would be
  // lost to it.
  ASSERT_TRUE(loops(1));
  // PT2H is 7200 seconds. This step goes to 7080, two minutes short of the interval, and the next
  // adds 240 to reach 7320, two minutes past it.
  ASSERT_TRUE(after(std::chrono::seconds(7200 - 120)));
  EXPECT_EQ(downloads(), at_subscription);
  // The download made while subscribing ran before the scheduler existed, so it left no event
  // here; the first one comes from the scheduler's own sync.
  EXPECT_TRUE(events<Synced>().empty());
  ASSERT_TRUE(after(std::chrono::seconds(240)));
  ASSERT_TRUE(synced(1));
  // Exactly one more request: passing the interval once must not download the feed twice.
  EXPECT_EQ(downloads(), at_subscription + 1);
  EXPECT_EQ(events<Synced>()[0], (Synced{id.value, std::nullopt}));
  EXPECT_EQ(titles(id), std::vector<std::string>{"Talk"});
}

}  // namespace
}  // namespace vorel::calendar::scheduler
