// The Google calendar source against a loopback stand-in of the Google Calendar API v3
// (tests/peers/servers/google-calendar-standin), which keeps calendars and events, pages and sync
// tokens as Google does and refuses what Google refuses. Rate-limit waits run on a virtual
// clock and are noted instead of slept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/invitations.h"
#include "core/protocols/calendar/sources/google/google.h"
#include "core/protocols/calendar/sources/google/google_add.h"
#include "tests/support/added_copy_flow.h"
#include "tests/support/calendar_batch.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_time.h"

namespace vorel::calendar::sources::google {
namespace {

using namespace std::chrono_literals;

json timed(std::string start, std::string end) {
  return {{"start", {{"dateTime", start}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", end}, {"timeZone", "UTC"}}}};
}

json event(std::string id, int day, std::string summary = "") {
  const std::string d = fmt::format("2025-03-{:02}", 1 + day % 28);
  json e = {{"id", id},
            {"iCalUID", id + "@example.com"},
            {"summary", summary.empty() ? "Event " + id : summary},
            {"organizer", {{"email", "org@example.com"}}}};
  e.update(timed(d + "T09:00:00Z", d + "T10:00:00Z"));
  return e;
}

class GoogleCalendarStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = standin_.start("google-calendar-standin"); !why.empty())
      VOREL_PEER_MISSING(why);
    base_ = fmt::format("http://127.0.0.1:{}", standin_.port);
    account_.address = "ann@example.com";
    control(
        "calendar",
        {{"id", "ann@example.com"}, {"summary", "Ann"}, {"primary", true}, {"timeZone", "UTC"}});
    calendar_.remote_id = "ann@example.com";
    calendar_.source = model::CalendarSource::Google;
    calendar_.access = model::Access::Owner;
    calendar_.zone = "UTC";
  }

  // The user's Gmail account in the store, holding this calendar as "Ann".
  Result<vorel::model::AccountId> add_account(const root::Vorel& root) const {
    return root.store().write([&](store::Connection& c) -> Result<vorel::model::AccountId> {
      store::accounts::NewAccount n;
      n.kind = vorel::model::AccountKind::Gmail;
      n.address = account_.address;
      n.username = n.address;
      VOREL_ASSIGN(auto account, store::accounts::insert_account(c, n));
      store::calendar::RemoteCalendar r;
      r.remote_id = calendar_.remote_id;
      r.name = "Ann";
      r.zone = "UTC";
      r.shown = true;
      r.access = model::Access::Owner;
      VOREL_TRY(store::calendar::upsert_calendar(c, account.id, model::CalendarSource::Google, r));
      return account.id;
    });
  }

  // Syncs a calendar of the store from the stand-in and applies what it sent.
  remove::SyncCalendar syncing(const root::Vorel& root) {
    return [this, &root, horizon = series::Horizon::now()](
               model::CalendarId id) -> asio::awaitable<Result<void>> {
      auto known =
          root.store().read([&](store::Connection& c) -> Result<std::pair<model::Calendar, Known>> {
            VOREL_ASSIGN(auto calendar, store::calendar::calendar(c, id));
            VOREL_ASSIGN(auto rows, store::calendar::known_items(c, id));
            return std::pair(std::move(calendar), Known(rows.begin(), rows.end()));
          });
      if (!known) co_return std::unexpected(known.error());
      Google g = google();
      auto batch = co_await g.sync(known->first, known->second);
      if (!batch) co_return std::unexpected(batch.error());
      auto applied = testing::apply_batch(root.store(), id, *batch, horizon);
      if (!applied) co_return std::unexpected(applied.error());
      co_return Result<void>{};
    };
  }

  // A store of its own with the user's account holding this calendar, and the flow that adds
  // invitations to it through the stand-in.
  struct Flowing {
    testing::TempDir dir;
    root::Vorel root = root::Vorel::open(dir / "data").value();
    std::optional<testing::AddedCopyFlow> flow;
  };
  std::unique_ptr<Flowing> flowing() {
    auto out = std::make_unique<Flowing>();
    auto made = add_account(out->root);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return nullptr;
    out->flow.emplace(testing::AddedCopyFlow{
        out->root, *made, "Ann",
        [this](const model::Calendar&) -> asio::awaitable<Result<Source>> { co_return source(); },
        syncing(out->root)});
    return out;
  }
  // Runs one step of a flow on the virtual clock.
  auto runner() {
    return [this](auto task) { return run(std::move(task)); };
  }

  Google google() {
    TokenSource tokens = [this]() -> asio::awaitable<Result<std::string>> {
      ++tokens_asked_;
      co_return token_;
    };
    auto client = http_client(true, pool_);
    EXPECT_TRUE(client.has_value());
    client->timeout_seconds = 60;
    return Google(account_, tokens, *client, clock_, base_ + "/calendar/v3");
  }

  // A control request to the stand-in, without sign-in.
  json control(std::string what, json body) {
    auto client = http_client(true, pool_);
    HttpRequest req{
        "POST", base_ + "/_standin/" + what, {{"Content-Type", "application/json"}}, body.dump()};
    asio::io_context io;
    auto done = asio::co_spawn(io, client->send(req), asio::use_future);
    io.run();
    auto answer = done.get();
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body);
  }
  json seed(std::vector<json> events) {
    return control("events", {{"calendar", calendar_.remote_id}, {"events", events}});
  }

  // Runs a task; every wait it starts on the clock is noted and passed at once.
  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::on_virtual_time(*clock_, std::move(task), waits_);
  }

  // The API requests the stand-in received, in order.
  std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(standin_.dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> requests_to(std::string_view method, std::string_view part) {
    std::vector<json> out;
    for (json& r : requests())
      if (r["method"] == method && r["path"].get<std::string>().find(part) != std::string::npos)
        out.push_back(r);
    return out;
  }

  SyncBatch sync(Known known = {}) {
    Google g = google();
    auto b = run(g.sync(calendar_, known));
    EXPECT_TRUE(b.has_value()) << b.error().text();
    return b ? std::move(*b) : SyncBatch{};
  }

  // The source the invitation flows reach Google through.
  Source source() { return Source(Source::Kind::Google, std::make_unique<Google>(google())); }

  // What the store would hold after applying a batch: remote id to etag.
  static void apply(Known& known, const SyncBatch& b) {
    for (const Change& c : b.changes)
      if (auto* r = std::get_if<Remove>(&c)) known.erase(r->remote_id);
    for (const Change& c : b.changes)
      if (auto* u = std::get_if<Upsert>(&c)) known[u->remote_id] = u->etag;
  }

  testing::StandIn standin_;
  std::string base_;
  std::string token_ = "standin-token";
  int tokens_asked_ = 0;
  vorel::model::Account account_;
  model::Calendar calendar_;
  asio::thread_pool pool_{2};
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::vector<std::chrono::seconds> waits_;
};

TEST_F(GoogleCalendarStandIn, FirstSyncInPagesThenExactlyTheChanges) {
  std::vector<json> events;
  for (int i = 0; i < 1999; ++i) events.push_back(event(fmt::format("e{:04}", i), i));
  json series = event("series", 5, "Weekly");
  series["recurrence"] = {"RRULE:FREQ=WEEKLY;COUNT=10"};
  events.push_back(series);
  seed(events);

  SyncBatch first = sync();
  EXPECT_EQ(first.changes.size(), 2000u);
  ASSERT_TRUE(first.cursor);
  EXPECT_EQ(requests_to("GET", "/events?").size(), 8u);
  Known known;
  apply(known, first);

  json changed = event("e0007", 7, "Moved to the afternoon");
  json moved = event("series_20250306T090000Z", 6, "Weekly, moved");
  moved.erase("iCalUID");
  moved["recurringEventId"] = "series";
  moved["originalStartTime"] = {{"dateTime", "2025-03-06T09:00:00Z"}, {"timeZone", "UTC"}};
  seed({changed, moved});
  control("delete", {{"calendar", calendar_.remote_id}, {"id", "e0011"}});
  control("delete", {{"calendar", calendar_.remote_id}, {"id", "e0012"}});

  calendar_.cursor = first.cursor;
  SyncBatch next = sync(known);
  std::map<std::string, std::string> got;
  for (const Change& c : next.changes) {
    if (auto* u = std::get_if<Upsert>(&c)) got[u->remote_id] = "upsert";
    if (auto* r = std::get_if<Remove>(&c)) got[r->remote_id] = "remove";
  }
  const std::map<std::string, std::string> want = {{"e0007", "upsert"},
                                                   {"series_20250306T090000Z", "upsert"},
                                                   {"e0011", "remove"},
                                                   {"e0012", "remove"}};
  EXPECT_EQ(got, want);
  for (const Change& c : next.changes)
    if (auto* u = std::get_if<Upsert>(&c); u && u->remote_id == "series_20250306T090000Z") {
      EXPECT_EQ(u->events[0].uid, "series@example.com");  // from the listed master
      EXPECT_EQ(u->events[0].master_id, "series");
    }
  EXPECT_NE(next.cursor, first.cursor);
  for (const json& r : requests_to("GET", "/events?"))
    EXPECT_EQ(r["authorization"], "Bearer standin-token");
}

TEST_F(GoogleCalendarStandIn, ARefusedTokenRelistsWithoutLosingUnchangedEvents) {
  std::vector<json> events;
  for (int i = 0; i < 300; ++i) events.push_back(event(fmt::format("r{:03}", i), i));
  seed(events);
  SyncBatch first = sync();
  Known known;
  apply(known, first);
  known["vanished-meanwhile"] = "\"1\"";

  control("expire", json::object());
  calendar_.cursor = first.cursor;
  SyncBatch again = sync(known);
  Known after = known;
  apply(after, again);
  EXPECT_EQ(after.size(), 300u);
  EXPECT_FALSE(after.contains("vanished-meanwhile"));
  size_t unchanged = 0;
  for (const Change& c : again.changes)
    if (auto* u = std::get_if<Upsert>(&c); u && known[u->remote_id] == u->etag) ++unchanged;
  EXPECT_EQ(unchanged, 300u);  // the store skips them all
  ASSERT_TRUE(again.cursor);
  EXPECT_NE(again.cursor, first.cursor);
}

TEST_F(GoogleCalendarStandIn, AListingCutShortOrPagedForEverStoresNothing) {
  std::vector<json> events;
  for (int i = 0; i < 300; ++i) events.push_back(event(fmt::format("c{:03}", i), i));
  seed(events);
  struct Case {
    json setup;  // what the stand-in is told first
    std::string what;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {{{"faults",
         {{{"method", "GET"},
           {"path", "/calendar/v3/calendars/"},
           {"status", 400},
           {"after", 1}}}}},
       "faults",
       "Google Calendar 400: Bad Request"},
      {{{"repeat_token", true}}, "paging", "same next page twice"},
  };
  for (const Case& c : cases) {
    control(c.what, c.setup);
    Google g = google();
    auto b = run(g.sync(calendar_, {}));
    ASSERT_FALSE(b.has_value()) << c.what;
    EXPECT_NE(b.error().text().find(c.error_part), std::string::npos) << b.error().text();
    control("paging", json::object());
  }
}

TEST_F(GoogleCalendarStandIn, RateLimitsWaitAsGoogleAsks) {
  seed({event("a", 1)});
  control("faults",
          {{"faults",
            {{{"path", "/calendar/v3/calendars/"},
              {"status", 403},
              {"reason", "rateLimitExceeded"},
              {"retry_after", "3"}},
             {{"path", "/calendar/v3/calendars/"},
              {"status", 403},
              {"reason", "userRateLimitExceeded"}},
             {{"path", "/calendar/v3/calendars/"}, {"status", 429}, {"retry_after", "120"}},
             {{"path", "/calendar/v3/calendars/"}, {"status", 503}}}}});
  SyncBatch b = sync();
  EXPECT_EQ(b.changes.size(), 1u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{3s, 4s, 60s, 16s}));
  EXPECT_EQ(tokens_asked_, 5);  // a fresh token for every attempt
}

TEST_F(GoogleCalendarStandIn, RefusalsAreWordedForTheUser) {
  struct Case {
    json fault;
    std::string token;
    Error::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json(), "expired", Error::Kind::SignInFailed,
       "Google refused the sign-in for ann@example.com. Sign in again."},
      {{{"status", 403}, {"reason", "insufficientPermissions"}},
       "standin-token",
       Error::Kind::SignInFailed,
       "Google gave Vorel no calendar access for ann@example.com. Turn calendar off and on again "
       "for it to ask."},
      {{{"status", 403}, {"reason", "forbidden"}},
       "standin-token",
       Error::Kind::Other,
       "Google Calendar 403: Forbidden"},
      {{{"status", 503}, {"times", 5}},
       "standin-token",
       Error::Kind::Other,
       "Google Calendar 503: Backend Error"},
  };
  for (const Case& c : cases) {
    if (!c.fault.is_null()) control("faults", {{"faults", {c.fault}}});
    token_ = c.token;
    Google g = google();
    auto listed = run(g.list_calendars());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), c.kind);
    EXPECT_EQ(listed.error().detail(), c.text);
  }
}

model::EventData invitation_event(std::string uid) {
  model::EventData ev;
  ev.uid = std::move(uid);
  ev.title = "Budget review";
  const auto day = *model::Date::from_ymd(2025, 3, 20);
  const model::Zone utc = *tz::zone("UTC");
  ev.span = model::Span{
      model::Span::Timed{model::Local{*model::WallTime::from_fields(day, 14, 0, 0), utc},
                         model::Local{*model::WallTime::from_fields(day, 15, 0, 0), utc}}};
  ev.organizer = model::Person{"org@example.com", "Org"};
  ev.attendees.push_back({{"ann@example.com", "Ann"}});
  ev.sequence = 1;
  return ev;
}

// One stored item as the sync read it back.
rsvp::Stored stored_of(const Upsert& up) {
  return rsvp::Stored{{}, up.remote_id, up.etag, up.events.at(0), up.raw};
}

TEST_F(GoogleCalendarStandIn, AnInvitationBecomesAPrivateCopyOnce) {
  model::EventData ev = invitation_event("invite-1@example.org");
  NewCopy copy{ev.uid, "", std::span(&ev, 1), "ann@example.com", CopyAnswer::Tentative};
  Google g = google();
  auto made = run(g.create(calendar_, copy));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const std::string id = made->stored.remote_id;

  SyncBatch b = sync();
  ASSERT_EQ(b.changes.size(), 1u);
  const Upsert& up = std::get<Upsert>(b.changes[0]);
  EXPECT_EQ(up.remote_id, id);
  EXPECT_EQ(up.events[0].uid, "invite-1@example.org");
  EXPECT_EQ(up.events[0].my_response(), model::Response::Tentative);

  auto again = run(g.create(calendar_, copy));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->stored.remote_id, id);
  EXPECT_EQ(requests_to("POST", "/events/import").size(), 1u);  // the second found the first
}

// An invitation to two occurrences of a series the user was never sent: each goes to the import
// call, and Google's refusal of an occurrence without its series comes back as it said it.
TEST_F(GoogleCalendarStandIn, WithoutItsSeriesTheOccurrencesGoToTheImport) {
  std::vector<model::EventData> two = {invitation_event("invite-occ@example.org"),
                                       invitation_event("invite-occ@example.org")};
  for (size_t i = 0; i < two.size(); ++i)
    two[i].recurrence_id = model::Moment{std::get<model::Span::Timed>(two[i].span.value).start};
  two[1].title = "The second";
  NewCopy copy{two[0].uid, "", two, "ann@example.com", std::nullopt};
  auto made = run(google().create(calendar_, copy));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(),
            "Google Calendar 400: Cannot import an exception without its series.");
  EXPECT_EQ(requests_to("POST", "/events/import").size(), 1u);

  NewCopy none{"nothing@example.org", "", {}, "ann@example.com", std::nullopt};
  auto refused = run(google().create(calendar_, none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The invitation has no event to add.");
}

TEST_F(GoogleCalendarStandIn, ACopyIsUpdatedUnderItsTagAndNeverOverANewerOne) {
  model::EventData ev = invitation_event("invite-2@example.org");
  NewCopy copy{ev.uid, "", std::span(&ev, 1), "ann@example.com", CopyAnswer::Accept};
  Source google_source = source();
  ASSERT_TRUE(run(google_source.create(calendar_, copy)).has_value());
  SyncBatch b = sync();
  const Upsert& up = std::get<Upsert>(b.changes.at(0));
  const rsvp::Stored stored = stored_of(up);

  model::EventData newer = ev;
  newer.sequence = 2;
  newer.title = "Budget review (moved)";
  NewCopy next{ev.uid, "", std::span(&newer, 1), "ann@example.com", CopyAnswer::Accept};
  auto written = run(google_source.replace(calendar_, stored, std::span(&stored, 1), next));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(*written, ReplaceOutcome{Written{}});
  auto imports = requests_to("POST", "/events/import");
  EXPECT_EQ(imports.back()["if_match"], *up.etag);
  b = sync();
  EXPECT_EQ(std::get<Upsert>(b.changes.at(0)).events[0].title, "Budget review (moved)");

  // The stored tag is now stale: the copy changed in Google. Nothing is written.
  const size_t before = requests_to("POST", "/events/import").size();
  auto stale = run(google_source.replace(calendar_, stored, std::span(&stored, 1), next));
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(*stale, ReplaceOutcome{Changed{}});
  EXPECT_EQ(requests_to("POST", "/events/import").size(), before);

  // A change that lands between the read and the write: Google answers the import 412.
  const rsvp::Stored current = stored_of(std::get<Upsert>(b.changes.at(0)));
  control(
      "faults",
      {{"faults", {{{"method", "POST"}, {"path", "/calendar/v3/calendars/"}, {"status", 412}}}}});
  auto raced = run(google_source.replace(calendar_, current, std::span(&current, 1), next));
  ASSERT_TRUE(raced.has_value());
  EXPECT_EQ(*raced, ReplaceOutcome{Changed{}});

  // A copy the sync has not read back yet has no tag to guard the write with.
  rsvp::Stored untagged = current;
  untagged.etag.reset();
  auto early = run(google_source.replace(calendar_, untagged, std::span(&untagged, 1), next));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(),
            "Vorel hasn't read this copy back from Google yet. Try again in a minute.");
}

TEST_F(GoogleCalendarStandIn, AnAnswerThatMeetsANewerVersionReadsItAgain) {
  json meeting = event("m1", 3);
  meeting["attendees"] = {{{"email", "ann@example.com"}, {"self", true}},
                          {{"email", "bob@example.com"}, {"responseStatus", "accepted"}}};
  seed({meeting});
  const rsvp::Stored stored = stored_of(std::get<Upsert>(sync().changes.at(0)));
  control("faults", {{"faults", {{{"method", "PATCH"}, {"status", 412}}}}});
  rsvp::Rsvp decline;
  decline.answer = rsvp::Answer::Decline;
  decline.note = "away";
  decline.notify = false;
  const rsvp::Target whole{stored, "ann@example.com", rsvp::Whole{}, {}};
  auto done = run(source().answer(calendar_, whole, decline));
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->remote_id, "m1");
  EXPECT_FALSE(done->change.has_value());  // the caller syncs to read Google's new version
  auto patches = requests_to("PATCH", "/events/m1");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_NE(patches[1]["path"].get<std::string>().find("sendUpdates=none"), std::string::npos);
  SyncBatch b = sync();
  const auto& people = std::get<Upsert>(b.changes.at(0)).events[0].attendees;
  EXPECT_EQ(people[0].response, model::Response::Declined);
  EXPECT_EQ(people[0].comment, "away");
  EXPECT_EQ(people[1].response, model::Response::Accepted);

  // Three 412s in a row: Google's own failure, and the meeting is left as it was.
  control("faults", {{"faults",
                      {{{"method", "PATCH"}, {"status", 412}},
                       {{"method", "PATCH"}, {"status", 412}},
                       {{"method", "PATCH"}, {"status", 412}}}}});
  auto lost = run(source().answer(calendar_, whole, rsvp::Rsvp{}));
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().text().starts_with("Google Calendar 412")) << lost.error().text();
}

TEST_F(GoogleCalendarStandIn, OneOccurrenceIsAnsweredFoundAndRemoved) {
  json series = event("weekly", 3, "Standup");
  series["recurrence"] = {"RRULE:FREQ=WEEKLY;COUNT=5"};
  series["attendees"] = {{{"email", "ann@example.com"}, {"self", true}}};
  seed({series});
  const rsvp::Stored stored = stored_of(std::get<Upsert>(sync().changes.at(0)));
  const model::Zone utc = *tz::zone("UTC");
  const model::Moment second{model::Local{
      *model::WallTime::from_fields(*model::Date::from_ymd(2025, 3, 11), 9, 0, 0), utc}};
  Google g = google();
  auto id = run(g.instance(calendar_, "weekly", second));
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, "weekly_20250311T090000Z");

  // An occurrence the store has no row for is looked up, then answered on its own id.
  const rsvp::Target occurrence{stored, "ann@example.com", rsvp::Unstored{}, second};
  rsvp::Rsvp maybe;
  maybe.answer = rsvp::Answer::Tentative;
  auto answered = run(source().answer(calendar_, occurrence, maybe));
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  EXPECT_EQ(answered->remote_id, "weekly_20250311T090000Z");
  EXPECT_EQ(requests_to("PATCH", "/events/weekly_20250311T090000Z").size(), 1u);
  EXPECT_TRUE(requests_to("PATCH", "/events/weekly?").empty());

  auto removed = run(source().remove(calendar_, occurrence));
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_TRUE(std::holds_alternative<Removed>(*removed));
  auto deletes = requests_to("DELETE", "/events/weekly_20250311T090000Z");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_FALSE(deletes[0]["if_match"].is_null());
  EXPECT_TRUE(requests_to("DELETE", "/events/weekly?").empty());  // the series stays

  auto twice = run(source().remove(calendar_, occurrence));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(std::get<Gone>(*twice).kind, Gone::Kind::AlreadyGone);

  const model::Moment none{model::Local{
      *model::WallTime::from_fields(*model::Date::from_ymd(2025, 3, 12), 9, 0, 0), utc}};
  auto missing = run(g.instance(calendar_, "weekly", none));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "not found: Google has no occurrence of this series at that time");
  const rsvp::Target nowhere{stored, "ann@example.com", rsvp::Unstored{}, none};
  auto unanswered = run(source().answer(calendar_, nowhere, maybe));
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().text(), missing.error().text());

  // The whole series goes with one DELETE of the series itself.
  const rsvp::Target whole{stored, "ann@example.com", rsvp::Whole{}, {}};
  auto all = run(source().remove(calendar_, whole));
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_TRUE(std::holds_alternative<Removed>(*all));
  EXPECT_EQ(requests_to("DELETE", "/events/weekly?").size(), 1u);
}

// An invitation mail's meeting added to the user's Google calendar, updated to its organizer's
// newer SEQUENCE, then one cancelled occurrence and the whole meeting removed: each step through
// Google and back into the store, and Google is never asked to tell anybody.
TEST_F(GoogleCalendarStandIn, AnInvitationMailIsAddedUpdatedAndRemovedTellingNobody) {
  auto f = flowing();
  ASSERT_TRUE(f);
  f->flow->add_update_and_remove(
      testing::MeetingMails{"lunch-google@example.net", testing::day_from_today(30),
                            account_.address},
      runner());

  // Imports never notify; every other write says so itself.
  for (const json& r : requests()) {
    const std::string path = r["path"].get<std::string>();
    if (r["method"] == "GET" || path.find("/events/import") != std::string::npos) continue;
    EXPECT_NE(path.find("sendUpdates=none"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(requests_to("DELETE", "/events/").size(), 2u);
}

// A weekly meeting answered for its second date alone, then added to the user's Google
// calendar: the series goes in unanswered and the second date's occurrence takes the answer,
// telling nobody.
TEST_F(GoogleCalendarStandIn, AnAnswerForOneDateGoesOntoThatOccurrenceOfTheAddedCopy) {
  auto f = flowing();
  ASSERT_TRUE(f);
  const testing::AddedCopyFlow& flow = *f->flow;
  const testing::MeetingMails lunch{"lunch-date@example.net", testing::day_from_today(30),
                                    account_.address};
  const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n";
  ASSERT_NO_FATAL_FAILURE(flow.store(20, lunch.mail("REQUEST", 0, weekly)));
  ASSERT_NO_FATAL_FAILURE(flow.decline_date(lunch, weekly));
  const std::string day = lunch.day(1);

  asio::thread_pool pool(1);
  const calendar::add::Mail mail{f->root, &pool, testing::test_context()};
  auto added = run(calendar::add::add(mail, vorel::model::MessageId{20}, std::nullopt,
                                      flow.source_for, flow.sync));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->text, "Added to Ann.");
  // The series goes in unanswered, then the date as its own occurrence, declined.
  const auto imports = requests_to("POST", "/events/import");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0]["body"].get<std::string>().find("declined"), std::string::npos);
  const json dated = json::parse(imports[1]["body"].get<std::string>());
  EXPECT_EQ(dated["originalStartTime"]["dateTime"].get<std::string>().substr(0, 10),
            fmt::format("{}-{}-{}", day.substr(0, 4), day.substr(4, 2), day.substr(6, 2)))
      << dated.dump();
  EXPECT_NE(imports[1]["body"].get<std::string>().find("\"declined\""), std::string::npos)
      << imports[1].dump();
  EXPECT_EQ(
      flow.count("SELECT count(*) FROM event WHERE uid = ?1 AND recurrence_id <> ''", lunch.uid), 1)
      << flow.events();
}

// Two dates answered alone and added while Google refuses the import of one or both of them: the
// copy stands with every date Google took, and adding says how many answers are missing.
TEST_F(GoogleCalendarStandIn, DatesGoogleRefusesAreCountedAndTheRestAreWritten) {
  auto f = flowing();
  ASSERT_TRUE(f);
  const testing::AddedCopyFlow& flow = *f->flow;
  const struct {
    int refused;
    std::string_view text;
  } cases[] = {
      {1,
       "Added to Ann. Vorel couldn't write your answer to 1 of its dates there; answer that "
       "date again."},
      {2,
       "Added to Ann. Vorel couldn't write your answers to 2 of its dates there; answer those "
       "dates again."},
  };
  int64_t message = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    const testing::MeetingMails lunch{fmt::format("lunch-refused-{}@example.net", c.refused),
                                      testing::day_from_today(30), account_.address};
    const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n";
    ASSERT_NO_FATAL_FAILURE(flow.store(++message, lunch.mail("REQUEST", 0, weekly)));
    ASSERT_NO_FATAL_FAILURE(flow.decline_date(lunch, weekly, 1));
    ASSERT_NO_FATAL_FAILURE(flow.decline_date(lunch, weekly, 2));
    // The series' import goes through; the dates' imports after it are refused.
    control("faults", {{"faults",
                        {{{"method", "POST"},
                          {"path", "/calendar/v3/calendars/"},
                          {"status", 400},
                          {"after", 1},
                          {"times", c.refused}}}}});
    asio::thread_pool pool(1);
    const calendar::add::Mail mail{f->root, &pool, testing::test_context()};
    auto added = run(calendar::add::add(mail, vorel::model::MessageId{message}, std::nullopt,
                                        flow.source_for, flow.sync));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->text, c.text);
    EXPECT_EQ(
        flow.count("SELECT count(*) FROM event WHERE uid = ?1 AND recurrence_id <> ''", lunch.uid),
        2 - c.refused)
        << flow.events();
    EXPECT_EQ(flow.count("SELECT count(*) FROM added_copy WHERE uid = ?1", lunch.uid), 1);

    // Olga's newer version in another room, written over the copy while Google refuses the
    // same dates again: the series is updated, and Update counts them the same way.
    ASSERT_NO_FATAL_FAILURE(flow.store(
        ++message, lunch.mail("REQUEST", 1, weekly + std::string("LOCATION:Canteen\r\n"))));
    control("faults", {{"faults",
                        {{{"method", "POST"},
                          {"path", "/calendar/v3/calendars/"},
                          {"status", 400},
                          {"after", 1},
                          {"times", c.refused}}}}});
    auto updated = run(
        calendar::add::update(mail, vorel::model::MessageId{message}, flow.source_for, flow.sync));
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->text, "Updated in Ann." + std::string(c.text.substr(13)));
    EXPECT_EQ(flow.count("SELECT count(*) FROM event WHERE uid = ?1 AND location = 'Canteen' "
                         "AND recurrence_id = ''",
                         lunch.uid),
              1)
        << flow.events();
  }
}

// The same date's answer across Olga's newer version, pressed with Update: in another room the
// date is where it was and goes in again declined; moved an hour, the date is a new one the
// answer was not given to: nothing declines it, and the exception Google kept at the old start
// is deleted, so each date shows once, at the new hour.
TEST_F(GoogleCalendarStandIn, UpdateCarriesADatesAnswerOnlyWhileTheSeriesHasTheDate) {
  auto f = flowing();
  ASSERT_TRUE(f);
  const struct {
    int hour;
    std::string_view room;
    bool followed;
  } cases[] = {{12, "Canteen", true}, {13, "Cafe", false}};
  int64_t message = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hour);
    const testing::MeetingMails lunch{fmt::format("lunch-update-{}@example.net", c.hour),
                                      testing::day_from_today(30), account_.address};
    size_t before = 0;
    size_t deletes = 0;
    const std::string text = f->flow->decline_a_date_add_and_update(
        lunch, message += 2, c.hour != 12, c.room, runner(), [&] {
          before = requests_to("POST", "/events/import").size();
          deletes = requests_to("DELETE", "/events/").size();
        });
    EXPECT_EQ(text, "Updated in Ann.");
    const auto imports = requests_to("POST", "/events/import");
    ASSERT_EQ(imports.size(), before + (c.followed ? 2 : 1));
    const std::string series = imports[before]["body"].get<std::string>();
    EXPECT_EQ(json::parse(series)["location"], std::string(c.room)) << series;
    EXPECT_EQ(series.find("declined"), std::string::npos) << series;
    if (c.followed) {
      EXPECT_NE(imports[before + 1]["body"].get<std::string>().find("\"declined\""),
                std::string::npos)
          << imports[before + 1].dump();
    }
    // The old start's exception goes under its own tag, telling nobody.
    const auto gone = requests_to("DELETE", "/events/");
    EXPECT_EQ(gone.size(), deletes + (c.followed ? 0 : 1));
    if (!c.followed && gone.size() > deletes) {
      EXPECT_NE(gone.back()["path"].get<std::string>().find("sendUpdates=none"), std::string::npos);
      EXPECT_FALSE(gone.back()["if_match"].is_null());
    }
    // One occurrence a week, each at the series' hour.
    const std::vector<int64_t> starts = f->flow->starts(lunch.uid);
    ASSERT_EQ(starts.size(), 4u) << f->flow->events();
    for (size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i] % 86400, c.hour * 3600) << i;
      if (i > 0) {
        EXPECT_EQ(starts[i] - starts[i - 1], 7 * 86400) << i;
      }
    }
  }
}

TEST_F(GoogleCalendarStandIn, FreeBusyForThreePeopleOneUnknown) {
  control("calendar", {{"id", "bob@example.com"}});
  seed({event("busy1", 9)});
  const std::vector<std::string> people = {"ann@example.com", "Bob@example.com",
                                           "nobody@example.com"};
  const model::Instant from{1741564800, 0};  // 2025-03-10T00:00:00Z
  const model::Instant to{1741651200, 0};
  // Asked through the dispatch, as finding a time asks every source.
  Source source(Source::Kind::Google, std::make_unique<Google>(google()));
  auto s = run(source.free_busy(people, from, to));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->size(), 3u);
  const auto& ann = std::get<std::vector<availability::Busy>>((*s)[0].availability);
  ASSERT_EQ(ann.size(), 1u);
  EXPECT_EQ(ann[0].start.seconds, 1741597200);
  EXPECT_TRUE(std::get<std::vector<availability::Busy>>((*s)[1].availability).empty());
  EXPECT_EQ((*s)[1].address, "Bob@example.com");
  EXPECT_EQ(std::get<availability::Unknown>((*s)[2].availability).kind,
            availability::Unknown::Kind::NotFound);
}

}  // namespace
}  // namespace vorel::calendar::sources::google
