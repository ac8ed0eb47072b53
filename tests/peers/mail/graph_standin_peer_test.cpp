// The Graph mail client against a stand-in Graph endpoint on loopback
// (tests/peers/servers/graph-standin) that answers with Graph's documented JSON shapes from a
// script each test writes, and records every request. Throttling waits are recorded instead of
// slept.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/base/runtime/clock.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/accounts/graph.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/ops.h"
#include "core/data/store/mail/outbox.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"
#include "core/protocols/graph/convert.h"
#include "core/protocols/graph/graph.h"
#include "core/protocols/graph/provider.h"
#include "core/protocols/oauth/oauth.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::graph {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::MailboxId;
using model::MessageId;
using store::Connection;
using testing::run_sync;

// The suffix of a folder's first delta query, the one without a token. The field list comes from
// the client's own kDeltaFields, so the scripted routes still match when that list changes. Later
// queries carry a $skiptoken or $deltatoken in its place.
const std::string kDelta = fmt::format("/messages/delta?$select={}", kDeltaFields);

// A wait that is over as soon as it is awaited. The sleep hook returns it, so a retry follows at
// once and a test of two-minute waits takes no real time.
asio::awaitable<void> no_wait() { co_return; }

using testing::StandIn;

// One scripted answer with a JSON body. Answers whose body is empty, malformed or plain text can't
// be built here, so tests write those out with a "text" key.
json answer(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }
json ok(json body) { return answer(200, std::move(body)); }
// The path is given without the version prefix, which is added here, and includes the query
// string. Answers are served in order and the last one repeats: the throttling test scripts a
// single 429 and expects five requests to get it.
json route(std::string method, std::string path, std::vector<json> answers) {
  return {{"method", std::move(method)}, {"path", "/v1.0" + path}, {"answers", answers}};
}
// A delta page (Graph's shape) with the items and a nextLink or deltaLink back to the stand-in.
json page(std::vector<json> items, std::string next, bool final) {
  json p = {{"@odata.context", "{base}/v1.0/$metadata#Collection(message)"}, {"value", items}};
  // A nextLink says that more pages of this round follow. A deltaLink ends the round and is what
  // the client stores for the next sync, so a page carries one or the other.
  p[final ? "@odata.deltaLink" : "@odata.nextLink"] = "{base}/v1.0" + next;
  return p;
}
json message(std::string id, std::string received = "2024-03-05T09:30:00Z") {
  return {{"@odata.type", "#microsoft.graph.message"},
          {"@odata.etag", "W/\"CQAAABYAAAA\""},
          {"id", id},
          {"subject", "About " + id},
          {"from", {{"emailAddress", {{"name", "Ann"}, {"address", "ann@example.com"}}}}},
          {"toRecipients", json::array()},
          {"ccRecipients", json::array()},
          {"receivedDateTime", received},
          {"isRead", false},
          {"isDraft", false},
          {"flag", {{"flagStatus", "notFlagged"}}},
          {"hasAttachments", false},
          {"internetMessageId", "<" + id + "@example.com>"},
          {"conversationId", "conv-" + id},
          {"bodyPreview", "Hello from " + id}};
}
// The delta entry for a message that left the folder. It has an id and the @removed mark but no
// message fields, so the client has to act on the id alone.
json removed(std::string id) {
  return {{"@odata.type", "#microsoft.graph.message"},
          {"id", id},
          {"@removed", {{"reason", "deleted"}}}};
}
// The MIME source for a wildcard route. {1} stands for the part of the path that the * matched, so
// one route serves every message, and the Message-ID agrees with the one message() gives the same
// id.
json raw_source() {
  return {{"status", 200},
          {"text",
           "From: ann@example.com\r\nSubject: {1}\r\nMessage-ID: <{1}@example.com>\r\n\r\n"
           "Hello\r\n"}};
}

class GraphStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new StandIn;
    failure_ = standin_->start("graph-standin");
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  // The order matters: the endpoint is set before the client is made, and the account is stored
  // before its token is remembered, because the token is filed under the secret_ref of the stored
  // account.
  void SetUp() override {
    if (!failure_.empty()) VOREL_PEER_MISSING(failure_);
    fs::remove(standin_->dir / "requests.jsonl");
    context_->endpoints.graph = fmt::format("http://127.0.0.1:{}/v1.0", standin_->port);
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    auto made = store().write([](Connection& c) {
      store::accounts::NewAccount n;
      n.kind = model::AccountKind::Graph;
      n.address = "alice@contoso.example";
      n.username = n.address;
      return store::accounts::insert_account(c, n);
    });
    ASSERT_TRUE(made) << made.error().text();
    account_ = *made;
    // With a token already in the cache the client needs no sign-in. The same text is expected
    // later in the Authorization header.
    context_->tokens->remember(account_.secret_ref, "tok-graph", 3600);
    Options options;
    // Records how long the client wanted to wait, in seconds, and lets it go on at once. The
    // lambda holds this, so the client must not be used after the fixture is gone.
    options.sleep = [this](std::chrono::seconds s) {
      sleeps_.push_back(s.count());
      return no_wait();
    };
    graph_.emplace(Graph::make(account_, pool_, context_, options).value());
    // The folders are written straight to the store, so a test can sync a chosen scope without
    // scripting a folder list. Their remote ids are the ones that appear in the scripted paths.
    inbox_ = mailbox("INBOX-ID", "Inbox", "inbox");
    archive_ = mailbox("ARCH-ID", "Archive", "archive");
  }

  const store::Store& store() const { return vorel_->store(); }

  // Stores a folder for the test's account and returns its row id. An absent role is stored as
  // NULL. The id is read on the same connection right after the insert, since last_insert_rowid
  // reports that connection's latest insert.
  MailboxId mailbox(std::string remote, std::string name, std::optional<std::string> role) {
    return store()
        .write([&](Connection& c) -> Result<MailboxId> {
          VOREL_TRY(c.execute(
              "INSERT INTO mailbox (account_id, remote_id, name, role) VALUES (?1, ?2, ?3, ?4)",
              account_.id, remote, name, role));
          return MailboxId{c.last_insert_rowid()};
        })
        .value();
  }

  // Replaces the stand-in's script; answer counts start again.
  void script(std::vector<json> routes) {
    static int generation = 0;
    const json s = {{"id", ++generation}, {"routes", routes}};
    std::ofstream(standin_->dir / "script.tmp") << s.dump();
    fs::rename(standin_->dir / "script.tmp", standin_->dir / "script.json");
  }
  // Returns what was logged since the last call and deletes the log, so some tests call it just to
  // drop earlier requests. Call it when the client is idle: a request logged between the read and
  // the removal would be lost.
  std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(standin_->dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    fs::remove(standin_->dir / "requests.jsonl");
    return out;
  }
  // Reduces requests to "METHOD path" for comparing order and count. The path keeps its query and
  // percent-encoding as sent, for example "PATCH /v1.0/me/messages/B%2B2".
  static std::vector<std::string> lines(const std::vector<json>& requests) {
    std::vector<std::string> out;
    for (const json& r : requests)
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  // Syncs just the given folders, which skips the folder list. Tests that want the list call
  // graph_->sync with no scope instead. Progress events add up in events_ over several calls.
  Result<sync::SessionReport> sync(std::vector<MailboxId> scope) {
    const std::optional<sync::Scope> s = sync::Scope{std::move(scope)};
    const sync::ProgressFn progress = [this](sync::SyncEvent e) { events_.push_back(e); };
    return run_sync(graph_->sync(*vorel_, s, progress));
  }
  int64_t scalar(std::string_view sql) {
    return store().read([&](Connection& c) { return c.query_one<int64_t>(sql); }).value();
  }
  // The folder's stored delta link, or nullopt when no round of that folder has completed yet.
  std::optional<std::string> link(MailboxId id) {
    return store().read([&](Connection& c) { return store::graph::delta_link(c, id); }).value();
  }
  // Looks a message up by its Graph id. A missing row surfaces as an exception from value(), which
  // the restart test relies on when it wraps this call in EXPECT_NO_THROW.
  MessageId id_of(std::string_view remote) {
    return store()
        .read([&](Connection& c) {
          return c.query_one<MessageId>("SELECT id FROM message WHERE remote_id = ?1", remote);
        })
        .value();
  }

  // Static because the suite shares them: they are set before the first test and stay the same
  // between tests.
  static inline StandIn* standin_ = nullptr;
  static inline std::string failure_;
  // Members are destroyed in reverse order, so the client goes before the store and the thread
  // pool it works with, and the store goes before the directory it was opened in. Keep that order
  // when adding members.
  testing::TempDir dir_;
  asio::thread_pool pool_{2};
  std::shared_ptr<context::Context> context_ = testing::test_context();
  std::optional<root::Vorel> vorel_;
  model::Account account_;
  std::optional<Graph> graph_;
  MailboxId inbox_, archive_;
  std::vector<int64_t> sleeps_;
  std::vector<sync::SyncEvent> events_;
};

// The first query leads to skiptoken p2, then p3, and the last page carries deltatoken d1. Each
// page has its own route, so the messages m1 to m4 can all arrive only if the client follows every
// link.
TEST_F(GraphStandIn, ThreeDeltaPagesStoreMessagesAndTheLink) {
  const std::string folder = "/me/mailFolders/INBOX-ID";
  script({
      route("GET", folder + kDelta,
            {ok(page({message("m1"), message("m2")}, folder + "/messages/delta?$skiptoken=p2",
                     false))}),
      route("GET", folder + "/messages/delta?$skiptoken=p2",
            {ok(page({message("m3")}, folder + "/messages/delta?$skiptoken=p3", false))}),
      route("GET", folder + "/messages/delta?$skiptoken=p3",
            {ok(page({message("m4")}, folder + "/messages/delta?$deltatoken=d1", true))}),
      route("GET", "/me/messages/*/$value", {raw_source()}),
  });
  auto report = sync({inbox_});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 4u);
  EXPECT_EQ(report->new_ids.size(), 4u);
  EXPECT_EQ(report->bodies, 4u);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NOT NULL"), 4);
  // What is stored is the complete link as received, host included, not just the token.
  EXPECT_EQ(link(inbox_), fmt::format("http://127.0.0.1:{}/v1.0{}/messages/delta?$deltatoken=d1",
                                      standin_->port, folder));
  // Besides the subject and sender, this checks that the Message-ID is stored without its angle
  // brackets.
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE subject = 'About m3' AND from_addr = "
                   "'ann@example.com' AND message_id = 'm3@example.com'"),
            1);

  auto sent = requests();
  // Three delta pages and four message sources.
  ASSERT_EQ(sent.size(), 7u);
  for (const json& r : sent) {
    EXPECT_EQ(r["authorization"], "Bearer tok-graph");
    // Both preferences must go with every request, downloads included. Immutable ids keep a
    // message's id the same when it moves between folders, and the stored remote ids depend on
    // that.
    EXPECT_EQ(r["prefer"], "IdType=\"ImmutableId\", odata.maxpagesize=100");
  }
  ASSERT_FALSE(events_.empty());
  auto* done = std::get_if<sync::SyncEvent::MailboxDone>(&events_.back().event);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->name, "Inbox");
  EXPECT_EQ(done->new_count, 4u);

  // The next sync starts from the stored link.
  script({route("GET", folder + "/messages/delta?$deltatoken=d1",
                {ok(page({}, folder + "/messages/delta?$deltatoken=d2", true))})});
  ASSERT_TRUE(sync({inbox_}));
  EXPECT_EQ(lines(requests()),
            (std::vector<std::string>{"GET /v1.0" + folder + "/messages/delta?$deltatoken=d1"}));
  EXPECT_TRUE(link(inbox_)->ends_with("d2"));
}

// Roles have to come from the folder ids that the well-known lookups return and from the place in
// the tree, not from display names alone. That is why two folders are named "Snoozed", one at the
// top and one under the Inbox.
TEST_F(GraphStandIn, FullSyncListsFoldersWithRoles) {
  const std::string fields = "?$top=100&$select=id,displayName,childFolderCount";
  // The child count decides whether the client asks for a folder's children. INBOX-ID and CH-ID
  // have one child each and a childFolders route; the folders with a count of 0 have none.
  auto folder = [](std::string id, std::string name, int children) {
    return json{{"id", id}, {"displayName", name}, {"childFolderCount", children}};
  };
  script({
      route("GET", "/me/mailFolders/inbox?$select=id", {ok({{"id", "INBOX-ID"}})}),
      route("GET", "/me/mailFolders/conversationhistory?$select=id", {ok({{"id", "CH-ID"}})}),
      route("GET", "/me/mailFolders" + fields,
            {ok({{"value",
                  {folder("INBOX-ID", "Inbox", 1), folder("CH-ID", "Conversation History", 1)}},
                 {"@odata.nextLink", "{base}/v1.0/me/mailFolders?$skip=2"}})}),
      route("GET", "/me/mailFolders?$skip=2", {ok({{"value", {folder("SN-ID", "Snoozed", 0)}}})}),
      route("GET", "/me/mailFolders/INBOX-ID/childFolders" + fields,
            {ok({{"value", {folder("SUB-ID", "Snoozed", 0)}}})}),
      route("GET", "/me/mailFolders/CH-ID/childFolders" + fields,
            {ok({{"value", {folder("TEAM-ID", "Team Chat", 0)}}})}),
      route("GET", "/me/mailFolders/*" + kDelta, {ok(page({}, "/d/{1}", true))}),
  });
  // Without a scope the sync lists the account's folders first and then reads them. The null
  // progress function shows that reporting is optional.
  auto report = run_sync(graph_->sync(*vorel_, std::nullopt, nullptr));
  ASSERT_TRUE(report) << report.error().text();

  auto boxes = store()
                   .read([&](Connection& c) { return store::accounts::mailboxes(c, account_.id); })
                   .value();
  std::map<std::string, std::pair<std::string, std::optional<model::MailboxRole>>> got;
  for (const auto& m : boxes) got[m.remote_id] = {m.name, m.role};
  using R = model::MailboxRole;
  // A child's stored name is its path, such as "Inbox/Snoozed". The System role passes from CH-ID
  // to its child TEAM-ID, while the nested Snoozed folder gets no role. The fixture's ARCH-ID is
  // absent because the server's list left it out.
  EXPECT_EQ(got, (decltype(got){
                     {"INBOX-ID", {"Inbox", R::Inbox}},
                     {"CH-ID", {"Conversation History", R::System}},
                     {"TEAM-ID", {"Conversation History/Team Chat", R::System}},
                     {"SN-ID", {"Snoozed", R::Snoozed}},
                     {"SUB-ID", {"Inbox/Snoozed", std::nullopt}},
                 }));
  // System folders are never read; the others are, the Snoozed one included.
  std::vector<std::string> deltas;
  for (const auto& line : lines(requests()))
    if (line.find("/messages/delta") != std::string::npos) deltas.push_back(line);
  // The three are INBOX-ID, SN-ID and SUB-ID. The loop below looks for CH-ID alone; a query for
  // its child TEAM-ID would show up here as a fourth.
  EXPECT_EQ(deltas.size(), 3u);
  for (const auto& line : deltas) EXPECT_EQ(line.find("CH-ID"), std::string::npos) << line;
}

// A folder list without the Inbox, or one that keeps none of the stored folders, is a broken
// answer: the sync fails before any folder is read, and the stored folders stay.
TEST_F(GraphStandIn, AFolderListThatCannotBeTheWholeListChangesNothing) {
  const std::string fields = "?$top=100&$select=id,displayName,childFolderCount";
  auto folder = [](std::string id, std::string name) {
    return json{{"id", id}, {"displayName", name}, {"childFolderCount", 0}};
  };
  struct Case {
    const char* name;
    json inbox;  // the answer to the Inbox lookup
    json listed;
    std::string error;
  };
  // Each case trips one check. In the first, both stored folders are listed but the Inbox lookup
  // fails. In the second, the lookup works but the list shares no id with the store. Both run on
  // the same store, so the second also needs the first to have changed nothing.
  const Case cases[] = {
      {"no Inbox",
       answer(404, {{"error", {{"code", "ErrorItemNotFound"}}}}),
       {folder("INBOX-ID", "Inbox"), folder("ARCH-ID", "Archive")},
       "Microsoft Graph's folder list has no Inbox, so it was not used; the folders stay as "
       "they were"},
      {"none kept",
       ok({{"id", "NEW-ID"}}),
       {folder("NEW-ID", "Inbox")},
       "Microsoft Graph's folder list has none of the stored folders, so it was not used; the "
       "folders stay as they were"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The delta route is scripted although it must not be used: a sync that wrongly went on would
    // get a good answer and then fail the checks below.
    script({
        route("GET", "/me/mailFolders/inbox?$select=id", {c.inbox}),
        route("GET", "/me/mailFolders" + fields, {ok({{"value", c.listed}})}),
        route("GET", "/me/mailFolders/*" + kDelta, {ok(page({}, "/d/{1}", true))}),
    });
    auto report = run_sync(graph_->sync(*vorel_, std::nullopt, nullptr));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), c.error);
    // The first count shows that the stored folders are still there, the second that nothing was
    // added, such as NEW-ID from the second case.
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox WHERE remote_id IN ('INBOX-ID', 'ARCH-ID')"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox"), 2);
    for (const auto& line : lines(requests()))
      EXPECT_EQ(line.find("/messages/delta"), std::string::npos) << line;
  }
}

// A 410 answer means that the stored link no longer works. The client then reads the folder again
// from the first query, and the result replaces what it had.
TEST_F(GraphStandIn, RefusedDeltaLinkRestartsTheFolder) {
  const std::string folder = "/me/mailFolders/INBOX-ID";
  script({route("GET", folder + kDelta,
                {ok(page({message("old")}, folder + "/messages/delta?$deltatoken=stale", true))})});
  ASSERT_TRUE(sync({inbox_}));
  ASSERT_EQ(scalar("SELECT count(*) FROM message"), 1);

  script({
      route("GET", folder + "/messages/delta?$deltatoken=stale",
            {answer(410, {{"error",
                           {{"code", "SyncStateNotFound"},
                            {"message", "The sync state generation is not valid."}}}})}),
      route("GET", folder + kDelta,
            {ok(page({message("fresh")}, folder + "/messages/delta?$deltatoken=new", true))}),
  });
  auto report = sync({inbox_});
  ASSERT_TRUE(report) << report.error().text();
  // One row, not two: "old" is missing from the fresh listing, so the restart has to drop it as
  // well as add "fresh".
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 1);
  EXPECT_NO_THROW(id_of("fresh"));
  EXPECT_TRUE(link(inbox_)->ends_with("deltatoken=new"));

  // A folder whose fresh query is refused as well gives up with the error.
  script({route("GET", folder + "/messages/delta?$deltatoken=new",
                {answer(410, {{"error", {{"message", "gone"}}}})}),
          route("GET", folder + kDelta, {answer(410, {{"error", {{"message", "gone again"}}}})})});
  // The stored link gets "gone" and the fresh query "gone again". The second text is the one
  // returned, so the restart happens once and does not loop on a folder that keeps refusing.
  auto failed = sync({inbox_});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Microsoft Graph 410: gone again");
}

// Each case lists the answers in order, the waits they must lead to and the number of requests,
// the first attempt included. Answers 429, 503 and 504 are retried; 500 and 502 fail at once.
TEST_F(GraphStandIn, ThrottledAnswersWaitAndRetry) {
  const json busy = {{"error", {{"code", "TooManyRequests"}, {"message", "Slow down."}}}};
  // Without a value the Retry-After header is left out, which makes the client fall back on its
  // own waits.
  auto throttled = [&](int status, std::optional<std::string> after) {
    json a = answer(status, busy);
    if (after) a["headers"] = {{"Retry-After", *after}};
    return a;
  };
  struct Case {
    std::vector<json> answers;
    std::vector<int64_t> sleeps;
    size_t requests;
    std::string error;  // empty: success
  };
  // In the first case 7 is taken as asked, 300 is cut to 120, and an HTTP date is not read as a
  // number of seconds, so the third wait is the client's own third step, 8. Without the header the
  // steps are 2, 4, 8 and 16, and the fifth refusal is final.
  const Case cases[] = {
      {{throttled(429, "7"), throttled(503, "300"), throttled(504, "Wed, 21 Oct 2015 07:28:00 GMT"),
        ok({{"mail", "a@x"}})},
       {7, 120, 8},
       4,
       ""},
      {{throttled(429, std::nullopt)}, {2, 4, 8, 16}, 5, "Microsoft Graph 429: Slow down."},
      {{answer(500, busy)}, {}, 1, "Microsoft Graph 500: Slow down."},
      {{answer(502, busy)}, {}, 1, "Microsoft Graph 502: Slow down."},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the waits recorded by the previous case must go first.
    sleeps_.clear();
    script({route("GET", "/me?$select=mail,userPrincipalName", c.answers)});
    auto got = run_sync(graph_->get("/me?$select=mail,userPrincipalName"));
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(requests().size(), c.requests);
    if (c.error.empty())
      EXPECT_TRUE(got) << got.error().text();
    else
      EXPECT_EQ(got ? std::string("success") : got.error().text(), c.error);
  }
}

// A throttled answer that outlasts the retries leaves the wait Graph asked for with its error.
TEST_F(GraphStandIn, ThrottlingThatLastsKeepsTheAskedWait) {
  json busy = answer(429, {{"error", {{"code", "TooManyRequests"}, {"message", "Slow down."}}}});
  busy["headers"] = {{"Retry-After", "7"}};
  script({route("GET", "/me", {busy})});
  auto got = run_sync(graph_->get("/me"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Microsoft Graph 429: Slow down.");
  // Status, code and wait are readable apart from the text, so a caller can act on them without
  // parsing the message.
  EXPECT_EQ(got.error().http_status(), 429);
  EXPECT_EQ(got.error().code(), "TooManyRequests");
  EXPECT_EQ(got.error().retry_after(), 7s);
}

// The engine hands its clock in; on a virtual clock the wait passes when the test moves time.
TEST_F(GraphStandIn, ThrottlingWaitsOnTheEngineClock) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  Options options;
  // This client gets a sleep bound to the virtual clock in place of the fixture's recording hook,
  // so its wait really blocks until the clock is moved.
  options.sleep = clock_sleep(clock);
  const Graph graph = Graph::make(account_, pool_, context_, options).value();
  json busy = answer(429, {{"error", {{"message", "Slow down."}}}});
  busy["headers"] = {{"Retry-After", "7"}};
  script({route("GET", "/me", {busy, ok({{"mail", "a@x"}})})});

  asio::io_context io;
  // The path needs a name because the coroutine runs later, inside io.poll(), when a temporary
  // from the spawning line would be gone.
  const std::string path = "/me";
  auto done = asio::co_spawn(io, graph.get(path), asio::use_future);
  std::vector<int64_t> waits;
  // Each turn runs what is ready on io. If the client is waiting on the clock, time jumps to the
  // end of that wait; if not, the request is still under way and the loop gives it a real
  // millisecond. The limit on turns makes a stuck request fail the test instead of hanging it.
  for (int spins = 0; spins < 10000 && done.wait_for(0ms) != std::future_status::ready; ++spins) {
    io.poll();
    if (auto due = clock->next_due()) {
      waits.push_back(due->count());
      clock->advance(*due);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(done.wait_for(0ms), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // One wait, counted in milliseconds: the 7 seconds of Retry-After.
  EXPECT_EQ(waits, (std::vector<int64_t>{7000}));
}

TEST_F(GraphStandIn, RequestShapesAndFailures) {
  // Three answers without usable JSON. An error status with plain text reports that text, a
  // success with broken JSON is an error of its own, and an empty body on success gives a null
  // value.
  script({
      route("GET", "/me/notjson", {{{"status", 404}, {"text", "no such thing"}}}),
      route("GET", "/me/garbled", {{{"status", 200}, {"text", "{not json"}}}),
      route("POST", "/me/empty", {{{"status", 202}, {"text", ""}}}),
  });
  auto missing = run_sync(graph_->get("/me/notjson"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Microsoft Graph 404: no such thing");
  auto garbled = run_sync(graph_->get("/me/garbled"));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text().starts_with("Microsoft Graph: ")) << garbled.error().text();
  auto empty = run_sync(graph_->post_json("/me/empty", json{{"a", 1}}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->is_null());

  // A paging link to any other host is never requested, so the token stays home.
  const std::string folder = "/me/mailFolders/INBOX-ID";
  // The link names localhost while the endpoint is 127.0.0.1. Both reach the same machine and
  // port, so the refusal has to come from comparing the host as written.
  script({route(
      "GET", folder + kDelta,
      {ok({{"value", json::array()},
           {"@odata.nextLink", fmt::format("http://localhost:{}/v1.0/steal", standin_->port)}})})});
  // Drops the three requests made above, so the list below holds just this sync.
  requests();
  auto refused = sync({inbox_});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Microsoft Graph: refusing to follow a link to another host: localhost");
  EXPECT_EQ(lines(requests()), (std::vector<std::string>{"GET /v1.0" + folder + kDelta}));
  // The round broke off before a deltaLink arrived, so no link is stored and the next sync starts
  // over.
  EXPECT_EQ(link(inbox_), std::nullopt);
}

// Delta queries run per folder, so a move shows up as a removal in one and an item with the same
// id in the other. The removal is read first here, and the message must still end as one row, in
// the archive.
TEST_F(GraphStandIn, MoveAcrossFoldersLeavesOneRow) {
  const std::string in = "/me/mailFolders/INBOX-ID";
  const std::string arch = "/me/mailFolders/ARCH-ID";
  script({
      route("GET", in + kDelta,
            {ok(page({message("M")}, in + "/messages/delta?$deltatoken=1", true))}),
      route("GET", arch + kDelta, {ok(page({}, arch + "/messages/delta?$deltatoken=1", true))}),
  });
  ASSERT_TRUE(sync({inbox_, archive_}));
  script({
      route("GET", in + "/messages/delta?$deltatoken=1",
            {ok(page({removed("M")}, in + "/messages/delta?$deltatoken=2", true))}),
      route("GET", arch + "/messages/delta?$deltatoken=1",
            {ok(page({message("M")}, arch + "/messages/delta?$deltatoken=2", true))}),
  });
  auto report = sync({inbox_, archive_});
  ASSERT_TRUE(report) << report.error().text();
  // The message counts as removed from the Inbox and as changed, not as new.
  EXPECT_EQ(report->removed, 1u);
  EXPECT_EQ(report->changed, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 1);
  EXPECT_EQ(scalar("SELECT mailbox_id FROM message_mailbox"), archive_.value);
}

TEST_F(GraphStandIn, AtMostTwoHundredBodiesNewestFirst) {
  std::vector<json> items;
  // Number i becomes minute i / 60 and second i % 60, so n249 is received at 09:04:09 and higher
  // numbers are newer. The zero-padded ids sort as text in the same order, which the query on
  // 'n050' needs.
  for (int i = 0; i < 250; ++i)
    items.push_back(message(fmt::format("n{:03}", i),
                            fmt::format("2024-03-05T09:{:02}:{:02}Z", i / 60, i % 60)));
  const std::string folder = "/me/mailFolders/INBOX-ID";
  script({route("GET", folder + kDelta,
                {ok(page(items, folder + "/messages/delta?$deltatoken=1", true))}),
          route("GET", "/me/messages/*/$value", {raw_source()})});
  auto report = sync({inbox_});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 250u);
  EXPECT_EQ(report->bodies, 200u);
  // The 50 oldest wait for the next sync.
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NULL AND remote_id < 'n050'"), 50);
  // Together with the count above this proves that the messages without a body are exactly n000 to
  // n049, with no gap among the newer ones.
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NULL"), 50);
}

TEST_F(GraphStandIn, UndownloadableBodiesAreSkipped) {
  const std::string folder = "/me/mailFolders/INBOX-ID";
  // The routes for "gone" and "huge" stand before the wildcard that would match them too. The huge
  // body is one byte over kMaxBodySize, the smallest size that must be refused.
  script({
      route("GET", folder + kDelta,
            {ok(page({message("good"), message("gone"), message("huge")},
                     folder + "/messages/delta?$deltatoken=1", true))}),
      route("GET", "/me/messages/gone/$value",
            {answer(404, {{"error", {{"code", "ErrorItemNotFound"}, {"message", "Not found."}}}})}),
      route("GET", "/me/messages/huge/$value",
            {{{"status", 200}, {"repeat", {"x", kMaxBodySize + 1}}}}),
      route("GET", "/me/messages/*/$value", {raw_source()}),
  });
  auto report = sync({inbox_});
  // A body that can't be fetched does not fail the sync: the rows are stored, and just "good" has
  // its source.
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->bodies, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NOT NULL AND remote_id = 'good'"),
            1);

  // The next sync tries the missing one again, but not the one known to be too large.
  script({route("GET", folder + "/messages/delta?$deltatoken=1",
                {ok(page({}, folder + "/messages/delta?$deltatoken=2", true))}),
          route("GET", "/me/messages/*/$value", {raw_source()})});
  requests();
  report = sync({inbox_});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->bodies, 1u);
  auto sent = lines(requests());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET /v1.0/me/messages/gone/$value"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET /v1.0/me/messages/huge/$value"), 0);
}

TEST_F(GraphStandIn, ReplaysFlagsMovesAndEmptying) {
  const std::string folder = "/me/mailFolders/INBOX-ID";
  // The ids contain /, =, and +, which would change the meaning of a URL if sent as they are. The
  // expected paths have them as %2F, %3D and %2B.
  script(
      {route("GET", folder + kDelta, {ok(page({message("A/1="), message("B+2")}, "/d", true))})});
  ASSERT_TRUE(sync({inbox_}));
  const MessageId a = id_of("A/1=");
  const MessageId b = id_of("B+2");
  // This folder exists in the store but not yet on the server, and its remote id is a placeholder.
  // The first move into it has to create the server folder.
  const MailboxId snoozed = mailbox("snoozed", "Snoozed", "snoozed");
  script({
      route("PATCH", "/me/messages/*", {{{"status", 200}, {"json", message("x")}}}),
      route("POST", "/me/mailFolders",
            {answer(201, {{"id", "SNZ=1"}, {"displayName", "Snoozed"}})}),
      route("POST", "/me/messages/*/move", {answer(201, message("moved"))}),
  });
  requests();
  // The same two messages serve every operation, so each one should produce one request per
  // message, in this order.
  auto op = [&](store::ops::OpKind kind) {
    return store::ops::Op{.id = 1,
                          .account_id = account_.id,
                          .kind = kind,
                          .messages = {{a, std::nullopt}, {b, std::nullopt}}};
  };
  using Flags = store::ops::OpKind::Flags;
  using Move = store::ops::OpKind::Move;

  auto flags =
      run_sync(graph_->apply_op(store(), op(Flags{model::flag::kSeen | model::flag::kFlagged, 0})));
  ASSERT_TRUE(flags) << flags.error().text();
  EXPECT_TRUE(flags->empty());
  // The answered flag succeeds without a request: the list below has two PATCH lines, both from
  // the operation before.
  auto answered = run_sync(graph_->apply_op(store(), op(Flags{model::flag::kAnswered, 0})));
  ASSERT_TRUE(answered);
  auto moved = run_sync(graph_->apply_op(store(), op(Move{inbox_, snoozed})));
  ASSERT_TRUE(moved) << moved.error().text();
  // The result names the folders that the move touched, source and destination.
  EXPECT_EQ(*moved, (std::vector<MailboxId>{inbox_, snoozed}));
  // The second move must use the id stored by the first, so the list below has a single POST to
  // /me/mailFolders.
  auto again = run_sync(graph_->apply_op(store(), op(Move{inbox_, snoozed})));
  ASSERT_TRUE(again);

  std::vector<std::string> bodies;
  auto sent = requests();
  for (const json& r : sent) bodies.push_back(r["body"].get<std::string>());
  EXPECT_EQ(lines(sent), (std::vector<std::string>{
                             "PATCH /v1.0/me/messages/A%2F1%3D",
                             "PATCH /v1.0/me/messages/B%2B2",
                             "POST /v1.0/me/mailFolders",
                             "POST /v1.0/me/messages/A%2F1%3D/move",
                             "POST /v1.0/me/messages/B%2B2/move",
                             "POST /v1.0/me/messages/A%2F1%3D/move",
                             "POST /v1.0/me/messages/B%2B2/move",
                         }));
  // Both flags travel in one PATCH per message. Comparing the body as text works because
  // nlohmann::json writes object keys in sorted order.
  const std::string patch = R"({"flag":{"flagStatus":"flagged"},"isRead":true})";
  const std::string move = R"({"destinationId":"SNZ=1"})";
  EXPECT_EQ(bodies, (std::vector<std::string>{patch, patch, R"({"displayName":"Snoozed"})", move,
                                              move, move, move}));
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  // The id that the server gave the new folder has replaced the placeholder in the store.
  EXPECT_EQ(
      store().read([&](Connection& c) { return store::graph::folder(c, snoozed); })->remote_id,
      "SNZ=1");

  // A later flag change that both sets and clears keeps the clearing.
  auto both =
      store::ops::OpKind::Flags{model::flag::kSeen, model::flag::kSeen | model::flag::kFlagged};
  ASSERT_TRUE(run_sync(graph_->apply_op(store(), op(both))));
  EXPECT_EQ(requests()[0]["body"], R"({"flag":{"flagStatus":"notFlagged"},"isRead":false})");

  // Emptying: pages of ids until none is left; a message already gone is passed over.
  script({
      route("GET", "/me/mailFolders/ARCH-ID/messages?$select=id&$top=100",
            {ok({{"value", {{{"id", "x1"}}, {{"id", "x2"}}}}}), ok({{"value", json::array()}})}),
      route("DELETE", "/me/messages/x1", {{{"status", 404}, {"text", "gone"}}}),
      route("DELETE", "/me/messages/x2", {{{"status", 204}}}),
  });
  auto emptied = run_sync(graph_->apply_op(
      store(),
      store::ops::Op{.account_id = account_.id, .kind = store::ops::OpKind::Empty{archive_}}));
  ASSERT_TRUE(emptied) << emptied.error().text();
  EXPECT_EQ(*emptied, (std::vector<MailboxId>{archive_}));
  // Two listings and two deletions. The second listing comes back empty and ends the loop, and the
  // 404 for x1 does not stop the deletion of x2.
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(GraphStandIn, SendsAndFetchesRawMessages) {
  const std::string raw =
      "From: alice@contoso.example\r\nTo: bob@example.com\r\nSubject: Hi\r\n\r\nHello\r\n";
  script({
      route("POST", "/me/sendMail", {{{"status", 202}, {"text", ""}}}),
      route("GET", "/me/messages/src/$value", {{{"status", 200}, {"text", raw}}}),
  });
  ASSERT_TRUE(run_sync(graph_->send_mail(raw)));
  // Graph accepts a MIME message as base64 text with the type text/plain, so the expected body is
  // the encoded form of raw, line ends included.
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/v1.0/me/sendMail");
  EXPECT_EQ(sent[0]["content_type"], "text/plain");
  EXPECT_EQ(
      sent[0]["body"],
      "RnJvbTogYWxpY2VAY29udG9zby5leGFtcGxlDQpUbzogYm9iQGV4YW1wbGUuY29tDQpTdWJqZWN0OiBIaQ0KDQpI"
      "ZWxsbw0K");

  // The message source's download stores what it fetched as the message's body.
  ASSERT_TRUE(store().write([&](Connection& c) -> Result<void> {
    // Stores the row through the client's own conversion but without a sync, so the message has no
    // body yet and fetch_source must download it.
    auto items = delta_items(page({message("src")}, "/d", true), account_.id, inbox_);
    VOREL_TRY(store::graph::apply_delta(c, account_.id, inbox_, items));
    return {};
  }));
  const MessageId id = id_of("src");
  auto source = run_sync(graph_->fetch_source(*vorel_, id));
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ(*source, raw);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NOT NULL"), 1);
  auto gone = run_sync(graph_->fetch_source(*vorel_, MessageId{42}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "not found: message 42");
}

// One light round of the engine on a Microsoft 365 account: it checks the account, sends what is
// due, replaces a changed draft's server copy and syncs the inbox, all through Graph.
TEST_F(GraphStandIn, AnEngineRoundSendsKeepsDraftsAndSyncsThroughGraph) {
  const std::string in = "/me/mailFolders/INBOX-ID";
  // The apostrophe in the Message-ID is doubled, as OData requires inside a quoted string, and the
  // whole filter is then URL-encoded. A single one would end the string early.
  const std::string filter = urlencode("internetMessageId eq '<it''s@contoso.example>'");
  const std::string drafts = "/me/mailFolders/drafts/messages?$select=id&$filter=" + filter;
  script({
      route("GET", "/me?$select=mail,userPrincipalName",
            {ok({{"mail", "alice@contoso.example"}, {"userPrincipalName", "alice"}})}),
      route("POST", "/me/sendMail", {{{"status", 202}, {"text", ""}}}),
      route("GET", drafts, {ok({{"value", {{{"id", "D 1"}}}}})}),
      route("DELETE", "/me/messages/D%201", {{{"status", 204}}}),
      route("POST", "/me/messages", {answer(201, {{"id", "D2"}})}),
      route("GET", in + kDelta,
            {ok(page({message("m1")}, in + "/messages/delta?$deltatoken=1", true))}),
      route("GET", "/me/messages/*/$value", {raw_source()}),
  });
  const std::string raw =
      "From: alice@contoso.example\r\nTo: bob@example.com\r\nSubject: Due\r\n"
      "Message-ID: <due@contoso.example>\r\n\r\nNow.\r\n";
  // The source goes into the blob store first, because the outbox entry refers to it by the
  // returned name.
  const std::string blob = vorel_->blobs().put(raw).value();
  model::Compose draft;
  draft.account_id = account_.id;
  draft.to = "bob@example.com";
  draft.subject = "Later";
  const int64_t draft_id =
      store()
          .write([&](Connection& c) -> Result<int64_t> {
            std::vector<std::string> to{"bob@example.com"};
            VOREL_TRY(store::outbox::queue_outbox(c, account_.id, std::nullopt, blob,
                                                  "due@contoso.example", "alice@contoso.example",
                                                  to, std::nullopt, 0, 0));
            VOREL_ASSIGN(int64_t id, store::outbox::save_draft(c, draft, 0));
            // Makes the draft look as if an earlier copy were on the server. The round must find
            // that copy by its Message-ID, delete it and upload the new one.
            VOREL_TRY(c.execute("UPDATE draft SET server_message_id = ?2 WHERE id = ?1", id,
                                "it's@contoso.example"));
            return id;
          })
          .value();

  asio::io_context io;
  auto clock = std::make_shared<runtime::VirtualClock>(1'700'000'000);
  std::vector<engine::Event> events;
  engine::Options options;
  // The fixture's token cache, on the test's clock.
  auto with_clock = std::make_shared<context::Context>(*context_);
  with_clock->clock = clock;
  options.context = with_clock;
  auto engine = std::make_shared<engine::Engine>(
      *vorel_, [&](const engine::Event& e) { events.push_back(e); }, io.get_executor(), pool_,
      options);
  engine::Wake wake;
  // A round that is not full skips the folder list and syncs the folders named in the wake, here
  // the Inbox.
  wake.full = false;
  wake.mailboxes.insert(inbox_);
  std::unique_ptr<sync::Provider> link;
  // Runs one round directly, without starting the engine's workers. The link begins empty and the
  // round fills it; the cast below shows that the account's kind led to the Graph provider.
  auto done = run_sync(io, engine::Steps(*engine).round(account_, wake, link, 0));
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_TRUE(dynamic_cast<graph::Provider*>(link.get()));

  auto sent = lines(requests());
  // This has to be an ASSERT: the next check takes the first six elements and would run past the
  // end of a shorter list. Those six are compared in order, while later requests such as body
  // downloads are left open.
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 6),
            (std::vector<std::string>{"GET /v1.0/me?$select=mail,userPrincipalName",
                                      "POST /v1.0/me/sendMail", "GET /v1.0" + drafts,
                                      "DELETE /v1.0/me/messages/D%201", "POST /v1.0/me/messages",
                                      "GET /v1.0" + in + kDelta}));
  EXPECT_EQ(scalar("SELECT count(*) FROM outbox WHERE state = 'sent'"), 1);
  // The uploaded draft is no longer marked as changed, so the next round would not send it again,
  // and it still has a Message-ID to find its server copy by.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM draft WHERE id = {} AND dirty = 0 AND "
                               "server_message_id IS NOT NULL",
                               draft_id)),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE remote_id = 'm1'"), 1);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const engine::Event& e) {
    return std::holds_alternative<engine::event::Sent>(e);
  }));
}

// Graph has no IDLE: a Microsoft 365 worker with nothing else to do looks at the inbox every
// 30 s, in a light round that syncs only the inbox.
TEST_F(GraphStandIn, AnIdleWorkerPollsTheInboxEveryThirtySeconds) {
  const std::string in = "/me/mailFolders/INBOX-ID";
  // The last route answers with the same deltatoken that it was asked with, so every later poll
  // asks for the same path and can be counted.
  script({
      route("GET", "/me?$select=mail,userPrincipalName", {ok({{"mail", "alice@contoso.example"}})}),
      route("GET", "/me/mailFolders/inbox?$select=id", {ok({{"id", "INBOX-ID"}})}),
      route("GET", "/me/mailFolders?$top=100&$select=id,displayName,childFolderCount",
            {ok({{"value", {{{"id", "INBOX-ID"}, {"displayName", "Inbox"}}}}})}),
      route("GET", in + kDelta, {ok(page({}, in + "/messages/delta?$deltatoken=1", true))}),
      route("GET", in + "/messages/delta?$deltatoken=1",
            {ok(page({}, in + "/messages/delta?$deltatoken=1", true))}),
  });
  asio::io_context io;
  // Without the guard, io.run() would return as soon as it had nothing to do, and the engine's
  // later work would have no thread to run on.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto clock = std::make_shared<runtime::VirtualClock>(1'700'000'000);
  std::mutex mutex;
  std::vector<engine::Event> events;
  engine::Options options;
  // The fixture's token cache, on the test's clock.
  auto with_clock = std::make_shared<context::Context>(*context_);
  with_clock->clock = clock;
  options.context = with_clock;
  // Far beyond 30 seconds, so the wait for blob collection can't be the next one due. The checks
  // on next_due() below then see the worker's poll.
  options.blob_collection_delay = std::chrono::seconds(1'000'000);
  // Counts under the lock, because the event callback adds to the list from another thread.
  auto count_finished = [&] {
    std::lock_guard lock(mutex);
    return std::count_if(events.begin(), events.end(), [](const engine::Event& e) {
      return std::holds_alternative<engine::event::SyncFinished>(e);
    });
  };
  // Waits in real time, up to 2000 steps of 10 ms or about 20 seconds, for something done on
  // another thread. The condition is tested once more at the end, so the result reflects the
  // latest state.
  auto eventually = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  // Reads the log without deleting it, unlike requests(), so it can be called repeatedly while the
  // engine runs. The first sync uses the query without a token and is not counted.
  auto polls = [&] {
    size_t n = 0;
    std::istringstream lines(testing::read_file(standin_->dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);)
      n += line.find("deltatoken=1") != std::string::npos;
    return n;
  };
  {
    // The engine lives in this inner block, so the test lets go of it before io is stopped and
    // before the events and mutex its callback uses are destroyed.
    auto engine = engine::Engine::start(
        *vorel_,
        [&](const engine::Event& e) {
          std::lock_guard lock(mutex);
          events.push_back(e);
        },
        io.get_executor(), pool_, options);
    ASSERT_TRUE(engine) << engine.error().text();
    ASSERT_TRUE(eventually([&] { return count_finished() == 1; }));
    // The worker must have begun its wait before time moves. If the clock were advanced earlier,
    // the 30 seconds would start from the new time and the poll would not come.
    ASSERT_TRUE(eventually([&] { return clock->next_due() == 30s; }));
    EXPECT_EQ(polls(), 0u);
    clock->advance(30s);
    EXPECT_TRUE(eventually([&] { return polls() == 1; }));
    // A new 30-second wait shows that the polling round is over, so a finish event from it would
    // already have been counted by the next check.
    ASSERT_TRUE(eventually([&] { return clock->next_due() == 30s; }));
    EXPECT_EQ(count_finished(), 1);  // a light round, not a full one
  }
  // With the guard gone and io stopped, run() returns and the thread can be joined. A std::thread
  // that is still joinable when destroyed ends the program.
  guard.reset();
  io.stop();
  runner.join();
  // A store write the last round left running on the fixture's pool hands its result to io, so
  // the pool's work ends before io goes.
  pool_.join();
}

}  // namespace
}  // namespace vorel::graph
