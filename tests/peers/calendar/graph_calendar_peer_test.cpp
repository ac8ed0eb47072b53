// The Microsoft 365 calendar source against the Graph stand-in on loopback
// (tests/peers/servers/graph-standin): its calendar half keeps calendars in memory from a state
// file each test writes, and answers the calendar view, its delta query and JSON batches as Graph
// does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "core/base/text/unicode.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/invitations.h"
#include "core/protocols/calendar/answer_actions/add_to_calendar.h"
#include "core/protocols/calendar/answer_actions/remove_cancelled.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/calendar/sources/graph/graph_add.h"
#include "core/protocols/calendar/sources/graph/graph_calendar.h"
#include "core/protocols/graph/graph.h"
#include "core/protocols/net/http.h"
#include "tests/support/added_copy_flow.h"
#include "tests/support/calendar_batch.h"
#include "tests/support/context.h"
#include "tests/support/files.h"
#include "tests/support/meeting_mails.h"
#include "tests/support/peers.h"
#include "tests/support/peers/closed_port.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/support/stored_message.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::sources::graph {
namespace {

namespace fs = std::filesystem;
using store::Connection;
using testing::run_sync;

asio::awaitable<void> skip_wait() { co_return; }

// Builds a month of calendar items in Graph's shape; all in UTC as the Prefer header asks.
struct Items {
  static json when(std::string day, int hour) {
    return {{"dateTime", fmt::format("{}T{:02}:00:00.0000000", day, hour)}, {"timeZone", "UTC"}};
  }
  static std::string day_of(int n) {
    // Days of 2026 from 5 January onwards, 28 a month, so every date exists.
    return fmt::format("2026-{:02}-{:02}", 1 + (n / 28) % 12, 1 + n % 28);
  }
  static json single(int n, std::string subject = "") {
    const std::string day = day_of(n);
    return {{"id", fmt::format("S{:05}", n)},
            {"changeKey", "ck1"},
            {"type", "singleInstance"},
            {"iCalUId", fmt::format("single-{}@example.com", n)},
            {"subject", subject.empty() ? fmt::format("Single {}", n) : subject},
            {"start", when(day, 9)},
            {"end", when(day, 10)},
            {"originalStartTimeZone", "UTC"},
            {"responseStatus", {{"response", "organizer"}}},
            {"isOrganizer", true}};
  }
  static json master(int s) {
    const std::string day = day_of(s % 28);
    return {
        {"id", fmt::format("M{:03}", s)},
        {"changeKey", "mck1"},
        {"type", "seriesMaster"},
        {"iCalUId", wrap_uid(fmt::format("series-{}@example.com", s))},
        {"subject", fmt::format("Series {}", s)},
        {"start", when(day, 8)},
        {"end", when(day, 9)},
        {"originalStartTimeZone", "UTC"},
        {"recurrence",
         {{"pattern", {{"type", "daily"}, {"interval", 1}}},
          {"range",
           {{"type", "numbered"}, {"numberOfOccurrences", 10}, {"recurrenceTimeZone", "UTC"}}}}},
        {"cancelledOccurrences", json::array()}};
  }
  // Instance k of series s: an exception (moved an hour later) or a plain occurrence.
  static json instance(int s, int k, bool exception) {
    const std::string day = day_of(s % 28 + k);
    return {{"id", fmt::format("M{:03}-{}", s, k)},
            {"changeKey", "ick1"},
            {"type", exception ? "exception" : "occurrence"},
            {"seriesMasterId", fmt::format("M{:03}", s)},
            {"iCalUId", wrap_uid(fmt::format("series-{}@example.com", s))},
            {"subject", fmt::format("Series {}", s)},
            {"start", when(day, exception ? 9 : 8)},
            {"end", when(day, exception ? 10 : 9)},
            {"originalStart", day + "T08:00:00Z"},
            {"originalStartTimeZone", "UTC"}};
  }
};

class GraphCalendarStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new testing::StandIn;
    failure_ = standin_->start("graph-standin");
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    if (!failure_.empty()) VOREL_PEER_MISSING(failure_);
    fs::remove(standin_->dir / "requests.jsonl");
    fs::remove(standin_->dir / "script.json");
    context_->endpoints.graph = fmt::format("http://127.0.0.1:{}/v1.0", standin_->port);
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    account_ = store()
                   .write([](Connection& c) {
                     store::accounts::NewAccount n;
                     n.kind = vorel::model::AccountKind::Graph;
                     n.address = "alice@contoso.example";
                     n.username = n.address;
                     return store::accounts::insert_account(c, n);
                   })
                   .value();
    context_->tokens->remember(account_.secret_ref, "tok-graph", 3600);
    vorel::graph::Options options;
    options.sleep = [this](std::chrono::seconds s) {
      sleeps_.push_back(s.count());
      return skip_wait();
    };
    auto graph = vorel::graph::Graph::make(account_, pool_, context_, options).value();
    provider_.emplace(GraphCalendar(std::move(graph), tz::named("Europe/Amsterdam").value()));
  }

  const store::Store& store() const { return vorel_->store(); }

  model::Calendar calendar(std::string remote_id) {
    return store()
        .write([&](Connection& c) -> Result<model::Calendar> {
          store::calendar::RemoteCalendar r;
          r.remote_id = remote_id;
          r.name = remote_id;
          r.access = model::Access::Owner;
          VOREL_ASSIGN(auto id, store::calendar::upsert_calendar(c, account_.id,
                                                                 model::CalendarSource::Graph, r));
          return store::calendar::calendar(c, id);
        })
        .value();
  }

  // Replaces the stand-in's calendars.
  void state(const json& s) {
    std::ofstream(standin_->dir / "calendar.tmp") << s.dump();
    fs::rename(standin_->dir / "calendar.tmp", standin_->dir / "calendar.json");
  }

  // Replaces the stand-in's scripted routes, which answer before its calendars do.
  void write_script(const json& s) {
    std::ofstream(standin_->dir / "script.tmp") << s.dump();
    fs::rename(standin_->dir / "script.tmp", standin_->dir / "script.json");
  }

  // One round of the calendar as the calendar sync runs it: known items, sync, store.
  // The stand-in with one empty calendar "main", and the store holding it as "Calendar".
  Result<model::CalendarId> add_empty_main_calendar() {
    state({{"generation", 1},
           {"default", "main"},
           {"calendars", {{"main", {{"events", json::array()}}}}}});
    return store().write([&](Connection& c) -> Result<model::CalendarId> {
      store::calendar::RemoteCalendar r;
      r.remote_id = "main";
      r.name = "Calendar";
      r.zone = "UTC";
      r.shown = true;
      r.access = model::Access::Owner;
      return store::calendar::upsert_calendar(c, account_.id, model::CalendarSource::Graph, r);
    });
  }

  // The flow that adds invitations to the stand-in's empty "main" calendar, held as "Calendar",
  // syncing it by delta rounds.
  std::optional<testing::AddedCopyFlow> main_flow(
      std::function<void(testing::AddedCopyFlow::Step)> after = [](testing::AddedCopyFlow::Step) {
      }) {
    auto made = add_empty_main_calendar();
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return std::nullopt;
    return testing::AddedCopyFlow{
        *vorel_,
        account_.id,
        "Calendar",
        [this](const model::Calendar&) -> asio::awaitable<Result<Source>> { co_return source(); },
        syncing(),
        std::move(after)};
  }

  // Syncs a calendar of the store by one delta round.
  remove::SyncCalendar syncing() {
    return [this](model::CalendarId id) -> asio::awaitable<Result<void>> {
      auto cal = store().read([&](Connection& c) { return store::calendar::calendar(c, id); });
      if (!cal) co_return std::unexpected(cal.error());
      auto synced = round(*cal);
      if (!synced) co_return std::unexpected(synced.error());
      co_return Result<void>{};
    };
  }

  Result<SyncBatch> round(model::Calendar& cal) {
    auto known_rows =
        store().read([&](Connection& c) { return store::calendar::known_items(c, cal.id); });
    if (!known_rows) return std::unexpected(known_rows.error());
    const Known known(known_rows->begin(), known_rows->end());
    auto batch = run_sync(provider_->sync(cal, known));
    if (!batch) return batch;
    auto applied = testing::apply_batch(store(), cal.id, *batch, horizon_);
    if (!applied) return std::unexpected(applied.error());
    cal = store().read([&](Connection& c) { return store::calendar::calendar(c, cal.id); }).value();
    return batch;
  }

  int64_t scalar(std::string_view sql) {
    return store().read([&](Connection& c) { return c.query_one<int64_t>(sql); }).value();
  }
  std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(standin_->dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    fs::remove(standin_->dir / "requests.jsonl");
    return out;
  }
  static size_t count_of(const std::vector<json>& sent, std::string_view method,
                         std::string_view path_part) {
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const json& r) {
      return r["method"] == method &&
             r["path"].get<std::string>().find(path_part) != std::string::npos;
    }));
  }

  static inline testing::StandIn* standin_ = nullptr;
  static inline std::string failure_;
  testing::TempDir dir_;
  asio::thread_pool pool_{2};
  std::shared_ptr<context::Context> context_ = testing::test_context();
  std::optional<root::Vorel> vorel_;
  vorel::model::Account account_;
  std::optional<GraphProvider> provider_;

  // The source the invitation flows reach Microsoft 365 through.
  Source source() const {
    return Source(Source::Kind::Graph, std::make_unique<GraphProvider>(*provider_));
  }
  std::vector<int64_t> sleeps_;
  const series::Horizon horizon_ = series::Horizon::now();
};

TEST_F(GraphCalendarStandIn, DeltaSyncOfFiveThousandEventsThenChangesThenAnExpiredLink) {
  // 300 series of ten instances (two of them exceptions) and 2,000 single events.
  json events = json::array(), masters = json::array();
  for (int s = 0; s < 300; ++s) {
    masters.push_back(Items::master(s));
    for (int k = 0; k < 10; ++k) events.push_back(Items::instance(s, k, k == 3 || k == 6));
  }
  for (int n = 0; n < 2000; ++n) events.push_back(Items::single(n));
  ASSERT_EQ(events.size(), 5000u);
  json s = {{"generation", 1},
            {"default", "main"},
            {"throttle", {{"M042", 1}}},
            {"calendars", {{"main", {{"delta", true}, {"events", events}, {"masters", masters}}}}}};
  state(s);
  model::Calendar main = calendar("main");

  auto first = round(main);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM event"), 300 + 600 + 2000);
  EXPECT_EQ(scalar("SELECT count(*) FROM event WHERE uid = 'series-42@example.com'"), 3);
  auto cursor = Cursor::read(main.cursor.value());
  ASSERT_TRUE(cursor);
  const auto& delta = std::get<Cursor::Delta>(cursor->value);
  EXPECT_EQ(delta.masters.size(), 300u);
  EXPECT_TRUE(delta.link.ends_with("$deltatoken=1")) << delta.link;
  auto sent = requests();
  EXPECT_EQ(count_of(sent, "GET", "/calendarView/delta"), 25u);  // 5,000 in pages of 200
  EXPECT_EQ(count_of(sent, "POST", "/$batch"), 16u);  // 15 of 20, and the throttled master
  for (const json& r : sent) {
    EXPECT_EQ(r["authorization"], "Bearer tok-graph");
    EXPECT_EQ(r["prefer"], std::string(kPrefer));
  }
  std::vector<std::string> retried;
  for (const json& r : sent)
    if (r["method"] == "POST") {
      const json body = json::parse(r["body"].get<std::string>());
      if (body["requests"].size() == 1) retried.push_back(body["requests"][0]["url"]);
    }
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_TRUE(retried[0].starts_with("/me/calendars/main/events/M042?")) << retried[0];

  // 40 changes and 5 deletions since the delta link.
  json changed = json::array(), removed = json::array();
  for (int n = 0; n < 40; ++n) {
    events[3000 + n] = Items::single(n, fmt::format("Moved {}", n));
    events[3000 + n]["changeKey"] = "ck2";
    changed.push_back(events[3000 + n]["id"]);
  }
  for (int n = 100; n < 105; ++n) removed.push_back(fmt::format("S{:05}", n));
  json kept = json::array();
  for (const json& e : events)
    if (std::find(removed.begin(), removed.end(), e["id"]) == removed.end()) kept.push_back(e);
  s["generation"] = 2;
  s["calendars"]["main"]["events"] = kept;
  s["calendars"]["main"]["changed"] = changed;
  s["calendars"]["main"]["removed"] = removed;
  s["throttle"] = json::object();
  state(s);
  auto second = round(main);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM event"), 2895);
  EXPECT_EQ(scalar("SELECT count(*) FROM event WHERE title LIKE 'Moved %'"), 40);
  EXPECT_EQ(scalar("SELECT count(*) FROM event WHERE remote_id = 'S00100'"), 0);
  sent = requests();
  EXPECT_EQ(count_of(sent, "GET", "$deltatoken=1"), 1u);
  EXPECT_TRUE(
      std::get<Cursor::Delta>(Cursor::read(*main.cursor)->value).link.ends_with("$deltatoken=2"));

  // The delta link has expired: the whole window is listed again and nothing is lost.
  s["generation"] = 3;
  s["expired"] = true;
  state(s);
  auto third = round(main);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM event"), 2895);
  EXPECT_EQ(scalar("SELECT count(*) FROM event WHERE title LIKE 'Moved %'"), 40);
  sent = requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent[0]["path"].get<std::string>().find("$deltatoken=2"), std::string::npos);
  EXPECT_NE(sent[1]["path"].get<std::string>().find("startDateTime="), std::string::npos);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(GraphCalendarStandIn, ASharedCalendarWithoutDeltaIsPolled) {
  json events = {Items::single(1), Items::single(2), Items::single(3)};
  json s = {{"generation", 1},
            {"default", "main"},
            {"calendars",
             {{"main", {{"events", json::array()}}},
              {"shared/one", {{"delta", false}, {"events", events}}}}}};
  state(s);
  model::Calendar shared = calendar("shared/one");
  auto first = round(shared);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(shared.cursor, R"({"mode":"poll"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM event"), 3);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(
      sent[0]["path"].get<std::string>().find("/me/calendars/shared%2Fone/calendarView/delta?"),
      std::string::npos);
  EXPECT_EQ(sent[1]["path"], "/v1.0/me/calendar?$select=id");
  EXPECT_NE(sent[2]["path"].get<std::string>().find("/me/calendars/shared%2Fone/calendarView?"),
            std::string::npos);

  // Later rounds list the window again; what it no longer holds is removed.
  s["calendars"]["shared/one"]["events"] = {Items::single(1), Items::single(3, "Renamed")};
  s["calendars"]["shared/one"]["events"][1]["changeKey"] = "ck2";
  state(s);
  auto second = round(shared);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM event"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM event WHERE title = 'Renamed'"), 1);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(GraphCalendarStandIn, ARoundCutShortKeepsTheStoredCursorAndEvents) {
  json events = json::array();
  for (int n = 0; n < 450; ++n) events.push_back(Items::single(n));
  json s = {
      {"generation", 1}, {"default", "main"}, {"calendars", {{"main", {{"events", events}}}}}};
  state(s);
  model::Calendar main = calendar("main");
  ASSERT_TRUE(round(main));
  const std::optional<std::string> stored = main.cursor;

  // The changes since the link fail on their second page.
  s["generation"] = 2;
  json changed = json::array();
  for (int n = 0; n < 300; ++n) changed.push_back(fmt::format("S{:05}", n));
  s["calendars"]["main"]["changed"] = changed;
  state(s);
  const json broken = {
      {"id", 1},
      {"routes",
       {{{"method", "GET"},
         {"path",
          "/v1.0/me/calendars/main/calendarView/delta?$deltatoken=1&"
          "$skiptoken=200"},
         {"answers",
          {{{"status", 503},
            {"headers", {{"Retry-After", "1"}}},
            {"json",
             {{"error", {{"code", "ServiceUnavailable"}, {"message", "Try later."}}}}}}}}}}}};
  write_script(broken);
  auto cut = round(main);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "Microsoft Graph 503: Try later.");
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(main.cursor, stored);
  EXPECT_EQ(scalar("SELECT count(*) FROM event"), 450);
}

TEST_F(GraphCalendarStandIn, ClientAnswersAndErrorsAsTheUserSeesThem) {
  struct Case {
    int status;
    json body;
    std::string error;
  };
  const Case cases[] = {
      {401,
       {{"error", {{"code", "InvalidAuthenticationToken"}}}},
       "sign-in failed: Microsoft refused the sign-in for alice@contoso.example. Sign in again."},
      {403,
       {{"error", {{"code", "ErrorAccessDenied"}, {"message", "Access is denied."}}}},
       "sign-in failed: Microsoft gave Vorel no calendar access for alice@contoso.example. Turn "
       "calendar off and on again for it to ask."},
      {403, {{"error", {{"code", "Forbidden"}, {"message", "No."}}}}, "Microsoft Graph 403: No."},
      {500, {{"error", {{"code", "generalException"}}}}, "Microsoft Graph 500: generalException"},
      {500, json::object(), "Microsoft Graph 500: "},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const json script = {{"id", ++id},
                         {"routes",
                          {{{"method", "GET"},
                            {"path", "/v1.0/me/calendar?$select=id"},
                            {"answers", {{{"status", c.status}, {"json", c.body}}}}}}}};
    write_script(script);
    auto got = run_sync(get_ok(provider_->client(), "/me/calendar?$select=id"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A link to another host is refused before the token leaves, in the stand-in's case and in
  // Graph's own, whose links must be https on its host and default port.
  fs::remove(standin_->dir / "requests.jsonl");
  auto elsewhere = run_sync(get_ok(provider_->client(), "https://graph.example.net/v1.0/me"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(),
            "Vorel sends this account's sign-in only to https://127.0.0.1, not to "
            "https://graph.example.net/v1.0/me.");
  EXPECT_TRUE(requests().empty());
  // A method that is no HTTP token never reaches the wire.
  const std::pair<std::string, std::string> methods[] = {
      {"GE T", "HTTP method GE T: byte 0x20 at 2 is not a token character"},
      {"PATCH\r\nX-Extra: 1",
       "HTTP method PATCH\r\nX-Extra: 1: byte 0x0d at 5 is not a token "
       "character"},
      {"", "HTTP method : empty"},
  };
  for (const auto& [method, error] : methods) {
    auto refused =
        run_sync(provider_->client().request(method, "/me/calendar?$select=id", {}, nullptr));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), error);
  }
  EXPECT_TRUE(requests().empty());
  auto client_at = [&](std::string base) {
    vorel::graph::Options options;
    options.base = std::move(base);
    return GraphCalendar(vorel::graph::Graph::make(account_, pool_, context_, options).value(),
                         tz::named("UTC").value());
  };
  const GraphCalendar real = client_at("https://graph.microsoft.com/v1.0");
  for (std::string link :
       {"https://graph.example.net/v1.0/me", "http://graph.microsoft.com/v1.0/me",
        "https://graph.microsoft.com:8443/v1.0/me"}) {
    auto refused = run_sync(get_ok(real, link));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("Vorel sends this account's sign-in only to https://graph.microsoft.com, "
                          "not to {}.",
                          link));
  }
  // A server that cannot be reached is a failed calendar request.
  const GraphCalendar unreachable =
      client_at(fmt::format("http://127.0.0.1:{}/v1.0", testing::closed_port()));
  auto down = run_sync(get_ok(unreachable, "/me/calendar?$select=id"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("calendar request failed: ")) << down.error().text();
}

// The calendar's requests go out as every calendar provider's do: with Vorel's user agent, and
// redirects followed (at most 8) with the same method and body, each hop only to the token's
// own host.
TEST_F(GraphCalendarStandIn, RedirectsAreFollowedOnlyOnTheTokensHost) {
  const std::string base = fmt::format("http://127.0.0.1:{}", standin_->port);
  auto moved = [](int status, std::string to) {
    return json{{"status", status}, {"headers", {{"Location", std::move(to)}}}, {"text", ""}};
  };
  const json script = {
      {"id", 1},
      {"routes",
       {{{"method", "GET"},
         {"path", "/v1.0/me/old"},
         {"answers", {moved(302, base + "/v1.0/me/new")}}},
        {{"method", "GET"},
         {"path", "/v1.0/me/new"},
         {"answers", {{{"status", 200}, {"json", {{"ok", true}}}}}}},
        {{"method", "POST"}, {"path", "/v1.0/me/post"}, {"answers", {moved(307, "posted")}}},
        {{"method", "POST"},
         {"path", "/v1.0/me/posted"},
         {"answers", {{{"status", 201}, {"json", {{"made", 1}}}}}}},
        {{"method", "GET"},
         {"path", "/v1.0/me/away"},
         {"answers", {moved(302, fmt::format("http://localhost:{}/v1.0/me/new", standin_->port))}}},
        {{"method", "GET"},
         {"path", "/v1.0/me/loop"},
         {"answers", {moved(301, "/v1.0/me/loop")}}}}}};
  write_script(script);

  auto got = run_sync(provider_->client().request("GET", "/me/old", {}, nullptr));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, (json{{"ok", true}}));
  const json body = {{"subject", "x"}};
  auto posted = run_sync(provider_->client().request("POST", "/me/post", {}, &body));
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(posted->status, 201);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<std::string> paths = {"/v1.0/me/old", "/v1.0/me/new", "/v1.0/me/post",
                                          "/v1.0/me/posted"};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i]["path"], paths[i]);
    EXPECT_EQ(sent[i]["authorization"], "Bearer tok-graph");
    EXPECT_EQ(sent[i]["user_agent"], "Vorel/0.1.0");
  }
  EXPECT_EQ(sent[3]["method"], "POST");
  EXPECT_EQ(json::parse(sent[3]["body"].get<std::string>()), body);

  // A hop to another host is refused before anything goes there.
  auto away = run_sync(provider_->client().request("GET", "/me/away", {}, nullptr));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text(),
            fmt::format("Vorel sends this account's sign-in only to https://127.0.0.1, not to "
                        "http://localhost:{}/v1.0/me/new.",
                        standin_->port));
  EXPECT_EQ(requests().size(), 1u);
  // A redirect that never ends stops after the eighth hop.
  auto loop = run_sync(provider_->client().request("GET", "/me/loop", {}, nullptr));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "calendar request failed: too many redirects");
  EXPECT_EQ(requests().size(), 9u);
}

TEST_F(GraphCalendarStandIn, CalendarListAcrossPages) {
  const json script = {
      {"id", 100},
      {"routes",
       {{{"method", "GET"},
         {"path",
          "/v1.0/me/calendars?$select=id,name,hexColor,isDefaultCalendar,canEdit,owner&$top=100"},
         {"answers",
          {{{"status", 200},
            {"json",
             {{"value",
               {{{"id", "c1"},
                 {"name", "Calendar"},
                 {"hexColor", "#A1b2C3"},
                 {"isDefaultCalendar", true},
                 {"owner", {{"address", "ALICE@contoso.example"}}}},
                {{"id", "c2"},
                 {"name", "Team"},
                 {"hexColor", ""},
                 {"canEdit", true},
                 {"owner", {{"address", "bob@contoso.example"}}}}}},
              {"@odata.nextLink", "{base}/v1.0/me/calendars?$skip=2"}}}}}}},
        {{"method", "GET"},
         {"path", "/v1.0/me/calendars?$skip=2"},
         {"answers",
          {{{"status", 200},
            {"json",
             {{"value",
               {{{"id", "c3"},
                 {"name", "Holidays"},
                 {"hexColor", "blue"},
                 {"owner", {{"address", "carol@contoso.example"}}}}}}}}}}}}}}};
  write_script(script);
  auto listed = run_sync(provider_->list_calendars());
  ASSERT_TRUE(listed) << listed.error().text();
  const auto& got = listed->calendars();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].color, "#A1b2C3");
  EXPECT_TRUE(got[0].shown);
  EXPECT_EQ(got[0].access, model::Access::Owner);
  EXPECT_EQ(got[1].access, model::Access::Write);
  EXPECT_FALSE(got[1].color);
  EXPECT_EQ(got[2].access, model::Access::Read);
  EXPECT_FALSE(got[2].color);
  EXPECT_FALSE(listed->is_reported_none());
  fs::remove(standin_->dir / "requests.jsonl");
}

// An empty list says the account has no calendars only when every page carried its list.
TEST_F(GraphCalendarStandIn, AnEmptyCalendarListIsNoneOnlyWhenWhole) {
  const struct {
    json first_page;
    bool none;
  } cases[] = {
      {{{"value", json::array()}}, true},
      {json::object(), false},
      {{{"value", "nothing"}}, false},
  };
  int id = 200;
  for (const auto& c : cases) {
    write_script(
        {{"id", ++id},
         {"routes",
          {{{"method", "GET"},
            {"path",
             "/v1.0/me/"
             "calendars?$select=id,name,hexColor,isDefaultCalendar,canEdit,owner&$top=100"},
            {"answers", {{{"status", 200}, {"json", c.first_page}}}}}}}});
    auto listed = run_sync(provider_->list_calendars());
    ASSERT_TRUE(listed) << c.first_page.dump() << ": " << listed.error().text();
    EXPECT_TRUE(listed->calendars().empty()) << c.first_page.dump();
    EXPECT_EQ(listed->is_reported_none(), c.none) << c.first_page.dump();
  }
  fs::remove(standin_->dir / "requests.jsonl");
}

}  // namespace
}  // namespace vorel::calendar::sources::graph

namespace vorel::calendar::sources::graph {
namespace {

model::EventData invitation_event(std::string uid) {
  const model::Zone paris = tz::named("Europe/Paris").value();
  const model::Date day = model::Date::from_ymd(2026, 3, 2).value();  // a Monday
  model::EventData e;
  e.uid = std::move(uid);
  e.title = "Design review";
  e.location = "Room 2";
  e.description = "Agenda";
  e.span =
      model::Span{model::Span::Timed{{model::WallTime::from_fields(day, 10, 0, 0).value(), paris},
                                     {model::WallTime::from_fields(day, 11, 0, 0).value(), paris}}};
  return e;
}

model::EventData moved(const model::EventData& master, int day_of_march, int hour) {
  const model::Zone paris = tz::named("Europe/Paris").value();
  const model::Date day = model::Date::from_ymd(2026, 3, day_of_march).value();
  model::EventData o = master;
  o.recurrence.reset();
  o.recurrence_id =
      model::Moment{model::Local{model::WallTime::from_fields(day, 10, 0, 0).value(), paris}};
  o.span = model::Span{
      model::Span::Timed{{model::WallTime::from_fields(day, hour, 0, 0).value(), paris},
                         {model::WallTime::from_fields(day, hour + 1, 0, 0).value(), paris}}};
  return o;
}

TEST_F(GraphCalendarStandIn, AnInvitationIsAddedReplacedAnsweredAndRemoved) {
  state({{"generation", 1},
         {"default", "main"},
         {"calendars", {{"main", {{"events", json::array()}}}}}});
  const model::Calendar main = calendar("main");
  const std::string uid = "040000008200E00074C5B7101A82E008-review@example.com";

  // A weekly series whose second meeting moved an hour later and whose third was cancelled.
  model::EventData master = invitation_event(uid);
  master.recurrence = model::Recurrence{.rules = {"FREQ=WEEKLY;BYDAY=MO;COUNT=6"}};
  model::EventData later = moved(master, 9, 11);
  model::EventData cancelled = moved(master, 16, 10);
  cancelled.status = model::EventStatus::Cancelled;
  std::vector<model::EventData> events = {master, later, cancelled};
  NewCopy copy{.uid = uid,
               .text = "",
               .events = events,
               .address = "alice@contoso.example",
               .answer = CopyAnswer::Tentative};
  auto created = run_sync(provider_->create(main, copy));
  ASSERT_TRUE(created) << created.error().text();
  const std::string id = created->stored.remote_id;
  auto sent = requests();
  ASSERT_GE(sent.size(), 1u);
  const json posted = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(posted["transactionId"], add::transaction_id("main", uid));
  EXPECT_EQ(posted["singleValueExtendedProperties"][0]["value"], add::global_object_id(uid));
  EXPECT_EQ(posted["showAs"], "tentative");
  EXPECT_EQ(posted["start"],
            (json{{"dateTime", "2026-03-02T10:00:00"}, {"timeZone", "Europe/Paris"}}));
  EXPECT_EQ(posted["recurrence"]["pattern"]["type"], "weekly");
  // Lookup and PATCH of the moved meeting, lookup and DELETE of the cancelled one.
  EXPECT_EQ(count_of(sent, "PATCH", "/me/events/" + id + "_20260309"), 1u);
  EXPECT_EQ(count_of(sent, "DELETE", "/me/events/" + id + "_20260316"), 1u);
  EXPECT_EQ(count_of(sent, "GET", "/instances?"), 2u);

  // The copy as a sync reads it back, with its change key, then a newer version over it.
  auto stored = run_sync(get_ok(provider_->client(), "/me/events/" + id));
  ASSERT_TRUE(stored) << stored.error().text();
  requests();  // the read-back is not part of the replacement
  const rsvp::Stored copy_of{
      {}, id, (*stored)["changeKey"].get<std::string>(), master, compact(*stored)};
  model::EventData newer = master;
  newer.title = "Design review (new room)";
  std::vector<model::EventData> newer_events = {newer};
  NewCopy second{.uid = uid,
                 .text = "",
                 .events = newer_events,
                 .address = "alice@contoso.example",
                 .answer = CopyAnswer::Accept};
  Source graph = source();
  auto replaced = run_sync(graph.replace(main, copy_of, std::span(&copy_of, 1), second));
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(*replaced, ReplaceOutcome{Written{}});
  sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["if_match"], add::if_match(*copy_of.etag));
  // The same stale change key again: the copy changed on the server.
  auto stale = run_sync(graph.replace(main, copy_of, std::span(&copy_of, 1), second));
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_EQ(*stale, ReplaceOutcome{Changed{}});
  requests();
  // A copy no sync has read back has no change key: refused before anything is sent.
  rsvp::Stored unread = copy_of;
  unread.etag.reset();
  auto early = run_sync(graph.replace(main, unread, std::span(&unread, 1), second));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(),
            "Vorel hasn't read this copy back from Microsoft 365 yet. Try again in a minute.");
  EXPECT_TRUE(requests().empty());

  // One occurrence answered with a comment and a proposed time, known by its recurrence id.
  rsvp::Rsvp maybe;
  maybe.answer = rsvp::Answer::Tentative;
  maybe.note = "Could we start later?";
  maybe.new_time = std::make_pair(model::Instant{1774184400, 0}, model::Instant{1774188000, 0});
  const rsvp::Target fourth{copy_of, "alice@contoso.example", rsvp::Unstored{},
                            *moved(master, 23, 10).recurrence_id};
  auto answered = run_sync(graph.answer(main, fourth, maybe));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->remote_id, id + "_20260323");
  EXPECT_FALSE(answered->change.has_value());
  sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["path"], "/v1.0/me/events/" + id + "_20260323/tentativelyAccept");
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>()),
            json::parse(R"({"sendResponse":true,"comment":"Could we start later?",
              "proposedNewTime":{"start":{"dateTime":"2026-03-22T13:00:00","timeZone":"UTC"},
                                 "end":{"dateTime":"2026-03-22T14:00:00","timeZone":"UTC"}}})"));
  // Following changes only what the copy shows; the series is answered nowhere else.
  const rsvp::Target whole{copy_of, "alice@contoso.example", rsvp::Whole{}, {}};
  auto followed = run_sync(graph.follow(main, whole, maybe));
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->remote_id, id);
  sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "PATCH");
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), json({{"showAs", "tentative"}}));

  // One occurrence removed, then the whole copy; a second removal finds it gone.
  const rsvp::Target fifth{copy_of, "alice@contoso.example", rsvp::Unstored{},
                           *moved(master, 30, 10).recurrence_id};
  auto one = run_sync(graph.remove(main, fifth));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(std::holds_alternative<Removed>(*one));
  EXPECT_EQ(count_of(requests(), "DELETE", "/me/events/" + id + "_20260330"), 1u);
  auto twice = run_sync(graph.remove(main, fifth));
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(std::get<Gone>(*twice).kind, Gone::Kind::AlreadyGone);
  auto all = run_sync(graph.remove(main, whole));
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(std::holds_alternative<Removed>(*all));
  auto again = run_sync(graph.remove(main, whole));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(std::get<Gone>(*again).kind, Gone::Kind::AlreadyGone);
  requests();
}

// An invitation mail's meeting added to the user's Microsoft 365 calendar, updated to its
// organizer's newer SEQUENCE, then one cancelled occurrence and the whole meeting removed: each
// step through Graph and back into the store by delta rounds, the stand-in's event holding
// exactly the edit, and Graph never given anything that tells anybody.
TEST_F(GraphCalendarStandIn, AnInvitationMailIsAddedUpdatedAndRemovedTellingNobody) {
  const std::string uid = "lunch-graph@example.net";
  // The copy as the stand-in holds it, read the way a client reads it.
  std::string id;
  auto held = [&]() -> Result<json> {
    return run_sync(get_ok(provider_->client(), "/me/events/" + id));
  };
  json before;
  const testing::MeetingMails lunch{uid, testing::day_from_today(30), account_.address};
  auto step = [&](testing::AddedCopyFlow::Step done) {
    using Step = testing::AddedCopyFlow::Step;
    if (done == Step::Added) {
      auto ids = store().read([&](Connection& c) {
        return c.query_one<std::string>("SELECT remote_id FROM added_copy WHERE uid = ?1", uid);
      });
      ASSERT_TRUE(ids) << ids.error().text();
      id = *ids;
    }
    auto now = held();
    if (done == Step::Removed) {
      EXPECT_FALSE(now) << now->dump();
      return;
    }
    ASSERT_TRUE(now) << now.error().text();
    if (done == Step::Added) {
      EXPECT_EQ(unpack_uid((*now)["iCalUId"].get<std::string>()), uid) << now->dump();
      EXPECT_EQ((*now)["location"]["displayName"], "Cafe");
      EXPECT_EQ((*now)["recurrence"]["range"]["numberOfOccurrences"], 4);
      EXPECT_FALSE(now->contains("attendees"));
      before = *now;
      return;
    }
    // Only the edit and the change key differ from the copy as it was.
    json want = before;
    want["changeKey"] = (*now)["changeKey"];
    EXPECT_NE(want["changeKey"], before["changeKey"]);
    if (done == Step::Updated) want["location"]["displayName"] = "Canteen";
    if (done == Step::OccurrenceRemoved) {
      // The second meeting, the one the cancellation names.
      const std::string day = lunch.day(1);
      want["cancelledOccurrences"] = json::array({fmt::format(
          "OID.{}.{}-{}-{}", id, day.substr(0, 4), day.substr(4, 2), day.substr(6, 2))});
    }
    EXPECT_EQ(*now, want);
    before = *now;
  };
  auto flow = main_flow(step);
  ASSERT_TRUE(flow);
  flow->add_update_and_remove(lunch, [](auto task) { return run_sync(std::move(task)); });

  // No write names a guest, answers, forwards or cancels: Graph has nobody to tell.
  size_t writes = 0;
  for (const json& r : requests()) {
    const std::string path = r["path"].get<std::string>();
    for (std::string_view telling :
         {"/accept", "/tentativelyAccept", "/decline", "/forward", "/cancel", "/sendMail"})
      EXPECT_EQ(path.find(telling), std::string::npos) << r.dump();
    if ((r["method"] != "POST" && r["method"] != "PATCH") || path.ends_with("/$batch")) continue;
    ++writes;
    const json body = json::parse(r["body"].get<std::string>());
    EXPECT_FALSE(body.contains("attendees")) << r.dump();
  }
  EXPECT_EQ(writes, 2u);  // the copy made, then the newer version over it
}

// A weekly meeting declined for its second date alone, then added to the user's Microsoft 365
// calendar: the series goes in as not yet answered and only that date's instance shows free.
TEST_F(GraphCalendarStandIn, AnAnswerForOneDateGoesOntoThatInstanceOfTheAddedCopy) {
  auto flow = main_flow();
  ASSERT_TRUE(flow);
  const testing::MeetingMails lunch{"lunch-date-graph@example.net", testing::day_from_today(30),
                                    account_.address};
  const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n";
  ASSERT_NO_FATAL_FAILURE(flow->store(20, lunch.mail("REQUEST", 0, weekly)));
  ASSERT_NO_FATAL_FAILURE(flow->decline_date(lunch, weekly));
  requests();

  asio::thread_pool pool(1);
  const calendar::add::Mail mail{*vorel_, &pool, testing::test_context()};
  auto added = run_sync(calendar::add::add(mail, vorel::model::MessageId{20}, std::nullopt,
                                           flow->source_for, flow->sync));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->text, "Added to Calendar.");
  std::vector<json> shows;
  for (const json& r : requests()) {
    if (r["method"] != "POST" && r["method"] != "PATCH") continue;
    const json body = json::parse(r["body"].get<std::string>(), nullptr, false);
    if (body.is_object() && body.contains("showAs")) shows.push_back(r);
  }
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_EQ(shows[0]["method"], "POST");
  EXPECT_EQ(json::parse(shows[0]["body"].get<std::string>())["showAs"], "tentative");
  EXPECT_EQ(shows[1]["method"], "PATCH");
  EXPECT_EQ(json::parse(shows[1]["body"].get<std::string>())["showAs"], "free");
  // The PATCH names an instance of the series, never the series itself.
  auto series = store().read([&](Connection& c) {
    return c.query_one<std::string>("SELECT remote_id FROM added_copy WHERE uid = ?1", lunch.uid);
  });
  ASSERT_TRUE(series) << series.error().text();
  std::string path = shows[1]["path"].get<std::string>();
  path = path.substr(0, path.find('?'));
  const auto at = path.find("/me/events/");
  ASSERT_NE(at, std::string::npos) << path;
  EXPECT_NE(path.substr(at + 11), *series) << path;
}

// Two dates answered alone and added while Microsoft 365 refuses the write of one or both of
// their instances: the copy stands with every date written, and adding says how many answers are
// missing.
TEST_F(GraphCalendarStandIn, DatesMicrosoftRefusesAreCountedAndTheRestAreWritten) {
  auto flow = main_flow();
  ASSERT_TRUE(flow);
  const struct {
    int refused;
    std::string_view text;
  } cases[] = {
      {1,
       "Added to Calendar. Vorel couldn't write your answer to 1 of its dates there; answer "
       "that date again."},
      {2,
       "Added to Calendar. Vorel couldn't write your answers to 2 of its dates there; answer "
       "those dates again."},
  };
  int64_t message = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    const testing::MeetingMails lunch{fmt::format("lunch-refused-{}@example.net", c.refused),
                                      testing::day_from_today(30), account_.address};
    const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n";
    ASSERT_NO_FATAL_FAILURE(flow->store(++message, lunch.mail("REQUEST", 0, weekly)));
    ASSERT_NO_FATAL_FAILURE(flow->decline_date(lunch, weekly, 1));
    ASSERT_NO_FATAL_FAILURE(flow->decline_date(lunch, weekly, 2));
    json routes = json::array();
    for (int week = 1; week <= c.refused; ++week)
      routes.push_back(
          {{"method", "PATCH"},
           {"path", "/v1.0/me/events/*_" + lunch.day(week)},
           {"answers",
            {{{"status", 400},
              {"json",
               {{"error", {{"code", "ErrorInvalidRequest"}, {"message", "Refused."}}}}}}}}});
    write_script({{"id", c.refused}, {"routes", routes}});
    asio::thread_pool pool(1);
    const calendar::add::Mail mail{*vorel_, &pool, testing::test_context()};
    auto added = run_sync(calendar::add::add(mail, vorel::model::MessageId{message}, std::nullopt,
                                             flow->source_for, flow->sync));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->text, c.text);
    EXPECT_EQ(flow->count("SELECT count(*) FROM added_copy WHERE uid = ?1", lunch.uid), 1);
    // The date written shows free; a refused one keeps the series' state.
    auto series = store().read([&](Connection& conn) {
      return conn.query_one<std::string>("SELECT remote_id FROM added_copy WHERE uid = ?1",
                                         lunch.uid);
    });
    ASSERT_TRUE(series) << series.error().text();
    for (int week = 1; week <= 2; ++week) {
      auto held =
          run_sync(get_ok(provider_->client(), "/me/events/" + *series + "_" + lunch.day(week)));
      ASSERT_TRUE(held) << held.error().text();
      EXPECT_EQ((*held)["showAs"], week <= c.refused ? "tentative" : "free") << week;
    }

    // Olga's newer version in another room, written over the copy while the same dates are
    // refused again: the series is updated, and Update counts them the same way.
    ASSERT_NO_FATAL_FAILURE(flow->store(
        ++message, lunch.mail("REQUEST", 1, weekly + std::string("LOCATION:Canteen\r\n"))));
    auto updated = run_sync(calendar::add::update(mail, vorel::model::MessageId{message},
                                                  flow->source_for, flow->sync));
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->text, "Updated in Calendar." + std::string(c.text.substr(18)));
    auto series_now = run_sync(get_ok(provider_->client(), "/me/events/" + *series));
    ASSERT_TRUE(series_now) << series_now.error().text();
    EXPECT_EQ((*series_now)["location"]["displayName"], "Canteen");
  }
}

// A weekly meeting declined for its second date alone and added; Olga's newer version then comes
// and the user presses Update. In another room the date is where it was and its instance shows
// free again after the series is written; moved an hour, the date is a new one the answer was not
// given to: the instance kept at the old start takes the series' new time and state, so each
// date shows once, at the new hour.
TEST_F(GraphCalendarStandIn, UpdateCarriesADatesAnswerOnlyWhileTheSeriesHasTheDate) {
  auto flow = main_flow();
  ASSERT_TRUE(flow);
  const struct {
    int hour;
    std::string_view room;
    std::string_view date_shows;  // what the answered date's instance is written with
  } cases[] = {{12, "Canteen", "free"}, {13, "Cafe", "tentative"}};
  int64_t message = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hour);
    const testing::MeetingMails lunch{fmt::format("lunch-update-{}@example.net", c.hour),
                                      testing::day_from_today(30), account_.address};
    const std::string text = flow->decline_a_date_add_and_update(
        lunch, message += 2, c.hour != 12, c.room,
        [](auto task) { return run_sync(std::move(task)); }, [this] { requests(); });
    EXPECT_EQ(text, "Updated in Calendar.");
    auto series = store().read([&](Connection& conn) {
      return conn.query_one<std::string>("SELECT remote_id FROM added_copy WHERE uid = ?1",
                                         lunch.uid);
    });
    ASSERT_TRUE(series) << series.error().text();
    std::vector<std::pair<std::string, std::string>> shows;  // the id written, its showAs
    for (const json& r : requests()) {
      if (r["method"] != "PATCH") continue;
      const json body = json::parse(r["body"].get<std::string>(), nullptr, false);
      if (!body.is_object() || !body.contains("showAs")) continue;
      std::string path = r["path"].get<std::string>();
      path = path.substr(0, path.find('?'));
      shows.emplace_back(path.substr(path.rfind('/') + 1), body["showAs"].get<std::string>());
    }
    const std::vector<std::pair<std::string, std::string>> want = {
        {*series, "tentative"}, {*series + "_" + lunch.day(1), std::string(c.date_shows)}};
    EXPECT_EQ(shows, want);
    // One occurrence a week, each at the series' hour.
    const std::vector<int64_t> starts = flow->starts(lunch.uid);
    ASSERT_EQ(starts.size(), 4u) << flow->events();
    for (size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i] % 86400, c.hour * 3600) << i;
      if (i > 0) {
        EXPECT_EQ(starts[i] - starts[i - 1], 7 * 86400) << i;
      }
    }
  }
}

// A weekly meeting Olga invited the user to, held in the user's Microsoft 365 calendar; Olga then
// moves the second meeting and mails an update of that occurrence alone. Its card offers no
// scope, so the answer goes to that occurrence's instance, never to the series.
TEST_F(GraphCalendarStandIn, AnUpdateOfOneOccurrenceIsAnsweredOnItsInstance) {
  auto made = add_empty_main_calendar();
  ASSERT_TRUE(made) << made.error().text();
  const std::string uid = "standup-graph@example.net";
  const testing::MeetingMails standup{uid, testing::day_from_today(10), account_.address};
  auto found = invitation::find(
      standup.mail("REQUEST", 0, "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Standup\r\n"),
      {account_.address});
  ASSERT_EQ(found.size(), 1u);
  const std::vector<model::EventData> series = {found[0].event};
  model::Calendar main =
      store().read([&](Connection& c) { return store::calendar::calendar(c, *made); }).value();
  auto created = run_sync(provider_->create(main, NewCopy{.uid = uid,
                                                          .text = "",
                                                          .events = series,
                                                          .address = account_.address,
                                                          .answer = std::nullopt}));
  ASSERT_TRUE(created) << created.error().text();
  const std::string id = created->stored.remote_id;
  // As Microsoft 365 holds an invitation it received: Olga organizes it, the user is a guest.
  net::Request patch;
  patch.method = "PATCH";
  patch.url = context_->endpoints.graph + "/me/events/" + id;
  patch.headers = {"Authorization: Bearer tok-graph", "Content-Type: application/json"};
  const std::string guest =
      json{{"isOrganizer", false},
           {"responseStatus", {{"response", "notResponded"}}},
           {"organizer",
            {{"emailAddress", {{"name", "Olga Organizer"}, {"address", "olga@example.net"}}}}},
           {"attendees", json::array({{{"type", "required"},
                                       {"status", {{"response", "none"}}},
                                       {"emailAddress", {{"address", account_.address}}}}})}}
          .dump();
  patch.body = guest;
  auto patched = net::perform(patch);
  ASSERT_TRUE(patched && patched->status == 200);
  ASSERT_TRUE(round(main));
  requests();

  const std::string second = standup.day(1);
  const std::string update = text::replace_all(
      standup.mail("REQUEST", 1, "SUMMARY:Standup\r\n"),
      fmt::format("DTSTART:{0}T120000Z\r\nDTEND:{0}T130000Z\r\n", standup.first),
      fmt::format("RECURRENCE-ID:{0}T120000Z\r\nDTSTART:{0}T130000Z\r\nDTEND:{0}T140000Z\r\n",
                  second));
  const testing::AddedCopyFlow mails{*vorel_, account_.id, "Calendar", {}, {}};
  ASSERT_NO_FATAL_FAILURE(mails.store(7, update));

  const respond::SourceFor source_for =
      [this](const model::Calendar&) -> asio::awaitable<Result<Source>> { co_return source(); };
  const remove::SyncCalendar sync = [&](model::CalendarId) -> asio::awaitable<Result<void>> {
    auto synced = round(main);
    if (!synced) co_return std::unexpected(synced.error());
    co_return Result<void>{};
  };
  const respond::Request accept{vorel::model::MessageId{7}, std::nullopt, rsvp::Answer::Accept, "",
                                true};
  auto done =
      run_sync(respond::answer_at(*vorel_, pool_, accept, *tz::zone("UTC"), std::time(nullptr),
                                  source_for, sync, testing::stored_message(*vorel_)));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->told.starts_with("Accepted for ")) << done->told;
  EXPECT_TRUE(done->told.ends_with(". Microsoft 365 told Olga.")) << done->told;
  const auto sent = requests();
  EXPECT_EQ(count_of(sent, "POST", "/me/events/" + id + "_" + second + "/accept"), 1u)
      << json(sent).dump();
  EXPECT_EQ(count_of(sent, "POST", "/me/events/" + id + "/accept"), 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM invitation_answer WHERE recurrence_id <> '' AND "
                   "answer = 'accepted'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM invitation_answer WHERE recurrence_id = ''"), 0);
}

// A series whose moved occurrence Microsoft 365 refuses to take: the copy stays, is recorded
// with no version written, says so, and its card offers Update at once.
TEST_F(GraphCalendarStandIn, AnOccurrenceRefusedWhileAddingLeavesACopyToUpdate) {
  state({{"generation", 1},
         {"default", "main"},
         {"calendars", {{"main", {{"events", json::array()}}}}}});
  write_script(
      {{"id", 41},
       {"routes",
        {{{"method", "PATCH"},
          {"path", "/v1.0/me/events/*"},
          {"answers",
           {{{"status", 412},
             {"json",
              {{"error",
                {{"code", "ErrorIrresolvableConflict"},
                 {"message", "The change key passed in the request does not match."}}}}}}}}}}}});
  auto made = store().write([&](Connection& c) -> Result<model::CalendarId> {
    store::calendar::RemoteCalendar r;
    r.remote_id = "main";
    r.name = "Calendar";
    r.zone = "UTC";
    r.shown = true;
    r.access = model::Access::Owner;
    return store::calendar::upsert_calendar(c, account_.id, model::CalendarSource::Graph, r);
  });
  ASSERT_TRUE(made) << made.error().text();
  const testing::MeetingMails lunch{"moved-graph@example.net", testing::day_from_today(30),
                                    account_.address};
  // The series, and its second meeting an hour later.
  std::string raw = lunch.mail("REQUEST", 0, "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Lunch\r\n");
  const std::string moved = fmt::format(
      "BEGIN:VEVENT\r\nUID:{}\r\nSEQUENCE:0\r\nDTSTAMP:20261208T100000Z\r\n"
      "RECURRENCE-ID:{}T120000Z\r\nDTSTART:{}T130000Z\r\nDTEND:{}T140000Z\r\n"
      "SUMMARY:Lunch\r\nORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION:mailto:{}\r\nEND:VEVENT\r\n",
      lunch.uid, lunch.day(1), lunch.day(1), lunch.day(1), account_.address);
  raw.insert(raw.rfind("END:VCALENDAR"), moved);
  const std::string blob = vorel_->blobs().put(raw).value();
  ASSERT_TRUE(store().write([&](Connection& c) -> Result<void> {
    VOREL_TRY(c.execute("INSERT INTO thread (id, account_id) VALUES (40, ?1)", account_.id));
    VOREL_TRY(c.execute(
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
        "VALUES (40, ?1, 'r40', 40, 40, ?2, 'olga@example.net')",
        account_.id, blob));
    return {};
  }));
  const remove::SyncCalendar sync = [&](model::CalendarId id) -> asio::awaitable<Result<void>> {
    auto cal = store().read([&](Connection& c) { return store::calendar::calendar(c, id); });
    if (!cal) co_return std::unexpected(cal.error());
    auto synced = round(*cal);
    if (!synced) co_return std::unexpected(synced.error());
    co_return Result<void>{};
  };
  const respond::SourceFor source_for =
      [this](const model::Calendar&) -> asio::awaitable<Result<Source>> { co_return source(); };
  const calendar::add::Mail mail{*vorel_, &pool_, context_};
  auto added = run_sync(
      calendar::add::add(mail, vorel::model::MessageId{40}, std::nullopt, source_for, sync));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->text,
            "Added to Calendar, but the meeting changed there while Vorel added it. Use Update in "
            "your calendar.");
  EXPECT_EQ(count_of(requests(), "PATCH", "/me/events/"), 1u);
  auto written = store().read([&](Connection& c) {
    return c.query_one<std::string>("SELECT written FROM added_copy WHERE uid = ?1", lunch.uid);
  });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, "[]");
  auto offer = run_sync(calendar::add::offered(mail, vorel::model::MessageId{40}));
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_TRUE(offer->card.updating.has_value());
  EXPECT_FALSE(offer->card.adding.has_value());
  write_script({{"id", 42}, {"routes", json::array()}});
}

TEST_F(GraphCalendarStandIn, ARepeatMicrosoftCannotStateIsRefusedBeforeSending) {
  state({{"generation", 1},
         {"default", "main"},
         {"calendars", {{"main", {{"events", json::array()}}}}}});
  const model::Calendar main = calendar("main");
  model::EventData master = invitation_event("odd@example.com");
  master.recurrence = model::Recurrence{.rules = {"FREQ=MONTHLY;BYMONTHDAY=31,-1;BYSETPOS=1"}};
  std::vector<model::EventData> events = {master};
  NewCopy copy{.uid = "odd@example.com",
               .text = "",
               .events = events,
               .address = "alice@contoso.example",
               .answer = std::nullopt};
  auto created = run_sync(provider_->create(main, copy));
  ASSERT_FALSE(created);
  EXPECT_EQ(
      created.error().text(),
      "Microsoft 365 can't repeat this meeting the same way, so pick another calendar for it.");
  EXPECT_TRUE(requests().empty());
}

TEST_F(GraphCalendarStandIn, FreeBusyOfThreePeopleAndTheWorkingHours) {
  const json busy_item = {
      {"status", "busy"},
      {"start", {{"dateTime", "2026-03-02T09:00:00.0000000"}, {"timeZone", "UTC"}}},
      {"end", {{"dateTime", "2026-03-02T10:00:00.0000000"}, {"timeZone", "UTC"}}}};
  state({{"generation", 1},
         {"default", "main"},
         {"calendars", {{"main", {{"events", json::array()}}}}},
         {"schedules",
          {{"Bob@Contoso.example",
            {{"availabilityView", "0220"}, {"scheduleItems", json::array({busy_item})}}},
           {"carol@contoso.example",
            {{"error", {{"responseCode", "ErrorNoFreeBusyAccess"}, {"message", "No access"}}}}}}},
         {"workingHours",
          {{"daysOfWeek", {"monday", "Tuesday", "wednesday", "thursday", "Friday"}},
           {"startTime", "08:30:00.0000000"},
           {"endTime", "17:00:00.0000000"},
           {"timeZone", {{"name", "W. Europe Standard Time"}}}}}});
  const std::vector<std::string> people = {"bob@contoso.example", "carol@contoso.example",
                                           "dave@fabrikam.example"};
  auto got = run_sync(
      provider_->free_busy(people, model::Instant{1772409600, 0}, model::Instant{1772496000, 0}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].address, "bob@contoso.example");
  const auto& blocks = std::get<std::vector<availability::Busy>>((*got)[0].availability);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].start, (model::Instant{1772442000, 0}));
  EXPECT_EQ(std::get<availability::Unknown>((*got)[1].availability).kind,
            availability::Unknown::Kind::NotShared);
  EXPECT_EQ(
      std::get<availability::Unknown>((*got)[2].availability),
      (availability::Unknown{availability::Unknown::Kind::Failed, "Microsoft gave no answer"}));
  const json body = json::parse(requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["startTime"], (json{{"dateTime", "2026-03-02T00:00:00"}, {"timeZone", "UTC"}}));
  EXPECT_EQ(body["availabilityViewInterval"], 15);

  auto hours = run_sync(provider_->working_hours());
  ASSERT_TRUE(hours) << hours.error().text();
  ASSERT_TRUE(*hours);
  EXPECT_EQ((*hours)->days, 31);
  EXPECT_EQ((*hours)->start, std::chrono::seconds(8 * 3600 + 30 * 60));
  EXPECT_EQ((*hours)->zone, "Europe/Berlin");
  requests();
}

}  // namespace
}  // namespace vorel::calendar::sources::graph
