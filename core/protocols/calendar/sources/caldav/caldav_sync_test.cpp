/*
 * Checks CalDAV sync at two levels. The first tests call the cursor's reading and writing, the
 * sorting of report responses and the collection check directly, on values built in memory. The
 * rest run a whole sync through CalDavSyncServer, which sorts each request into a kind by its body
 * and gives the next scripted answer for that kind, while multigets are by default answered from a
 * map of objects. A test scripts the replies and adds objects first, then runs sync with a cursor
 * and the known versions, and last compares the requests seen, the changes and the new cursor.
 */
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/content/calendar/dav/dav.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers/scripted_http.h"
#include "tests/support/run.h"

namespace vorel::calendar::sources::caldav {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::SeenRequest;

// An empty `want` stands for text that is rejected as a whole. The rows that keep a value show
// that a missing key reads as none, that unknown keys are ignored, and that a "token" nested
// inside another object does not count as a repeat of the outer one.
TEST(CalDavSyncCursor, ReadsWhatItWritesAndForgivesTheRest) {
  struct Case {
    std::optional<std::string> text;
    Cursor want;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"not json", {}},
      {"{}", {}},
      {"[]", {}},
      {R"({"token":"t1","ctag":null})", {"t1", std::nullopt}},
      {R"({"ctag":"c","token":null})", {std::nullopt, "c"}},
      {R"({"ctag":"c"})", {std::nullopt, "c"}},
      {R"({"token":"t","extra":{"token":"inner"},"more":[1]})", {"t", std::nullopt}},
      {R"({"token":"a","token":"b"})", {}},  // a repeated key makes the text unreadable
      {R"({"token":"a","x":1,"x":2})", {}},
      {R"({"token":5})", {}},
      {R"({"token":"t","ctag":"c"} trailing)", {}},
      {"{\"token\":\"\xff\"}", {}},  // not UTF-8
      // the form an older version stored, with its list of skipped objects
      {R"({"token":"t","ctag":null,"skipped":{"/cal/x.ics":"\"1\""}})", {"t", std::nullopt}},
      {R"({"skipped":[],"ctag":"c"})", {std::nullopt, "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Cursor::read(c.text), c.want) << c.text.value_or("(none)");
}

TEST(CalDavSyncCursor, WritesBothKeysTokenFirstCompact) {
  // The quotes inside the token must come out escaped, or the stored text would not parse on the
  // next run.
  EXPECT_EQ((Cursor{"http://x/t?a=\"1\"", std::nullopt}).write(),
            R"({"token":"http://x/t?a=\"1\"","ctag":null})");
  EXPECT_EQ(Cursor{}.write(), R"({"token":null,"ctag":null})");
  // A character outside ASCII has to survive the round trip unchanged, since the server compares
  // the token it gets back with the one it gave.
  const Cursor both{"tok\u00e9n", "3"};
  EXPECT_EQ(Cursor::read(both.write()), both);
}

// Builds a response without going through XML. No `etag` leaves the property out altogether, while
// a blank one adds a property with blank text; absorb must read both as no ETag.
dav::Response caldav_sync_response(std::string href, std::optional<uint16_t> status,
                                   std::optional<std::string> etag) {
  dav::Response r;
  r.href = std::move(href);
  r.status = status;
  if (etag) {
    dav::Node node;
    node.ns = dav::kDav;
    node.name = "getetag";
    node.text = *etag;
    r.props.push_back(node);
  }
  return r;
}

TEST(CalDavSyncAbsorb, SortsEachResponseByWhatItSays) {
  Listing listing;
  // An item from an earlier page, there to show that absorb adds to the listing and does not
  // replace it.
  listing.items.push_back({"/cal/old.ics", "\"0\""});
  const std::vector<dav::Response> reply = {
      caldav_sync_response("/cal/a.ics", std::nullopt, " \"1\" "),
      caldav_sync_response("http://h/cal/", 507, std::nullopt),  // the collection itself
      caldav_sync_response("/cal/gone.ics", 404, std::nullopt),
      caldav_sync_response("/cal/sub/", std::nullopt, "\"x\""),
      caldav_sync_response("/cal/b%2Fc.ics", std::nullopt, "  "),
  };
  EXPECT_TRUE(listing.absorb(reply, "/cal/"));
  using Item = std::pair<std::string, std::optional<std::string>>;
  // The ETag loses its surrounding blanks, the blank one becomes none, and %2F stays encoded
  // because items hold the href as sent. /cal/sub/ is missing on account of its trailing slash.
  EXPECT_EQ(listing.items, (std::vector<Item>{{"/cal/old.ics", "\"0\""},
                                              {"/cal/a.ics", "\"1\""},
                                              {"/cal/b%2Fc.ics", std::nullopt}}));
  EXPECT_EQ(listing.removed, std::vector<std::string>{"/cal/gone.ics"});

  // Only a 507 on the collection's own response truncates; on a member it is just a member.
  Listing other;
  EXPECT_FALSE(other.absorb({caldav_sync_response("/cal/", 200, std::nullopt),
                             caldav_sync_response("/cal/m.ics", 507, "\"2\"")},
                            "/cal/"));
  // The member with the 507 is kept as an item; the collection's own response, here with a 200, is
  // not.
  EXPECT_EQ(other.items.size(), 1u);
}

TEST(CalDavSyncAbsorb, IsCollectionReadsOnlyTheFirstResourceType) {
  // Each inner list becomes one resourcetype property and each name in it one child element. The
  // name "other" gives an element also called collection but in a foreign namespace, so the check
  // has to look at both parts.
  auto with_types = [](std::vector<std::vector<std::string>> types) {
    dav::Response r;
    r.href = "/x/";
    for (const auto& children : types) {
      dav::Node type;
      type.ns = dav::kDav;
      type.name = "resourcetype";
      for (const auto& name : children) {
        dav::Node child;
        child.ns = name == "other" ? "urn:other" : std::string(dav::kDav);
        child.name = name == "other" ? "collection" : name;
        type.children.push_back(child);
      }
      r.props.push_back(type);
    }
    return r;
  };
  EXPECT_TRUE(is_collection(with_types({{"collection"}})));
  EXPECT_FALSE(is_collection(with_types({})));
  EXPECT_FALSE(is_collection(with_types({{"other"}})));
  // The first resourcetype is empty and the second one names a collection. The answer is false
  // because only the first is looked at.
  EXPECT_FALSE(is_collection(with_types({{}, {"collection"}})));
}

// ---- Against a scripted server ----

std::string caldav_sync_ics(const std::string& uid) {
  // The uid serves as the title too, so one argument identifies the event in either field. The
  // start time matters: sync drops events without one.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250601T090000Z\r\n"
         "DTEND:20250601T100000Z\r\nSUMMARY:" +
         uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// `inner` and `token` go in as they are, so callers write XML text: a token t&2 has to be passed
// as t&amp;2. Without a token the element is left out, which sync_collection takes as a server
// without usable reports.
std::string caldav_sync_multistatus(const std::string& inner,
                                    std::optional<std::string> token = std::nullopt) {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
         "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:cs=\"http://calendarserver.org/ns/\">" +
         inner + (token ? "<d:sync-token>" + *token + "</d:sync-token>" : "") + "</d:multistatus>";
}

// Properties go into a propstat with its own 200, while `status` is put on the response itself.
// The two are separate: a member with properties but no `status` reads as having no response
// status. Either part is left out when its argument is empty.
std::string caldav_sync_member(const std::string& href, const std::string& props,
                               const std::string& status = "") {
  return "<d:response><d:href>" + href + "</d:href>" +
         (props.empty() ? ""
                        : "<d:propstat><d:prop>" + props +
                              "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>") +
         (status.empty() ? "" : "<d:status>HTTP/1.1 " + status + "</d:status>") + "</d:response>";
}

std::string caldav_sync_etag(const std::string& href, const std::string& etag) {
  return caldav_sync_member(href, "<d:getetag>" + etag + "</d:getetag>");
}

ScriptedReply caldav_sync_207(const std::string& body) {
  return ScriptedReply::answer("207 Multi-Status", body,
                               "Content-Type: application/xml; charset=utf-8\r\n");
}

// Which request of the sync a server saw.
std::string caldav_sync_kind(const SeenRequest& r) {
  // The bodies have to tell the kinds apart, because the method can't: the sync report and the
  // multiget are both REPORT, the ctag check and the listing both PROPFIND. Each of these four
  // bodies holds just one of the words looked for.
  if (r.body.find("sync-collection") != std::string::npos) return "sync";
  if (r.body.find("calendar-multiget") != std::string::npos) return "multiget";
  if (r.body.find("getctag") != std::string::npos) return "ctag";
  if (r.body.find("resourcetype") != std::string::npos) return "list";
  return "other";
}

// The hrefs a multiget asked for, in order.
std::vector<std::string> caldav_sync_asked(const SeenRequest& r) {
  std::vector<std::string> out;
  auto doc = dav::parse(r.body);
  // A body that does not parse gives an empty list, so the comparison in the test fails with a
  // readable difference.
  if (!doc) return out;
  for (const dav::Node& n : doc->all(dav::kDav, "href")) out.push_back(n.text);
  return out;
}

// A collection at /cal/ on a scripted server: each kind of request gets the next of its scripted
// answers (the last one repeats); multigets are answered from `objects` unless scripted; the
// account's own discovery gets 404, so its own addresses fall back to the account's address.
class CalDavSyncServer {
 public:
  using Answer = std::function<ScriptedReply(const SeenRequest&)>;

  // Stores a password under the same reference that source() puts in the account, so that the
  // source made there can find it.
  CalDavSyncServer() : keychain_(platform::secrets::memory_store()) {
    EXPECT_TRUE(secrets::set_password(*keychain_, "ann-ref", "pw"));
  }

  CalDav source() {
    vorel::model::Account account;
    account.address = "ann@example.com";
    account.username = "ann";
    account.imap_host = "imap.example.com";
    account.secret_ref = "ann-ref";
    auto made = CalDav::make(account, server_.url("/"), *keychain_, pool_, runtime::system_clock());
    EXPECT_TRUE(made) << made.error().text();
    return std::move(*made);
  }

  // Makes a new source for each run, so a second sync knows only the cursor and the versions the
  // test hands it, as after a restart.
  Result<SyncBatch> sync(std::optional<std::string> cursor, const Known& known = {}) {
    CalDav dav = source();
    return sync_with(dav, std::move(cursor), known);
  }
  // For tests that must set limits on the source before it runs; sync() gives no access to the one
  // it makes.
  Result<SyncBatch> sync_with(CalDav& dav, std::optional<std::string> cursor, const Known& known) {
    model::Calendar calendar;
    calendar.source = model::CalendarSource::CalDav;
    calendar.remote_id = collection();
    calendar.cursor = std::move(cursor);
    return testing::run_sync(dav.sync(calendar, known));
  }

  std::string collection() const { return server_.url("/cal/"); }
  // Counts every request, discovery included, unlike kinds(). A test that expects one request
  // thereby also shows that no discovery took place.
  std::size_t requests() const { return server_.seen().size(); }

  // The kinds of the requests seen, in order, discovery's left out.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const SeenRequest& r : server_.seen())
      if (caldav_sync_kind(r) != "other") out.push_back(caldav_sync_kind(r));
    return out;
  }
  std::vector<SeenRequest> seen(const std::string& kind) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : server_.seen())
      if (caldav_sync_kind(r) == kind) out.push_back(r);
    return out;
  }

  // The event's UID is the last segment of the href, still encoded: /cal/b%2Fc.ics gives
  // b%2Fc.ics. The map is keyed by the href exactly as a multiget must ask for it, so a respelled
  // href finds nothing.
  void add_object(const std::string& href, const std::string& etag) {
    std::lock_guard lock(mutex_);
    objects_[href] = caldav_sync_member(
        href, "<d:getetag>" + etag + "</d:getetag><c:calendar-data>" +
                  caldav_sync_ics(href.substr(href.rfind('/') + 1)) + "</c:calendar-data>");
  }
  // Takes a complete response element, for objects that are gone, unreadable or hold a calendar
  // written by the test.
  void set_object(const std::string& href, const std::string& response) {
    std::lock_guard lock(mutex_);
    objects_[href] = response;
  }
  // Replaces the answers of this kind but not the count of those already used, so answers scripted
  // after a request of the kind do not start from the first.
  void script(const std::string& kind, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    script_[kind] = std::move(answers);
  }

 private:
  ScriptedReply answer(const SeenRequest& r) {
    // The server's handler and the test's own calls share these maps, so each takes the lock. It
    // is held while the scripted answer runs, so an answer must not call add_object, set_object or
    // script: the mutex is not recursive.
    std::lock_guard lock(mutex_);
    const std::string kind = caldav_sync_kind(r);
    if (kind == "multiget" && !script_.contains("multiget")) {
      std::string inner;
      for (const std::string& href : caldav_sync_asked(r))
        if (objects_.contains(href)) inner += objects_[href];
      return caldav_sync_207(caldav_sync_multistatus(inner));
    }
    auto& answers = script_[kind];
    // Kinds without a script end here with a 404. The check also guards the subtraction below,
    // which would wrap round on an empty list.
    if (answers.empty()) return ScriptedReply::answer("404 Not Found");
    // With two answers, the first three requests of a kind take the answers 0, 1 and 1.
    const std::size_t n = std::min(counts_[kind]++, answers.size() - 1);
    return answers[n](r);
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<Answer>> script_;
  std::map<std::string, std::string> objects_;  // multiget responses by the href asked for
  std::map<std::string, std::size_t> counts_;
  std::unique_ptr<platform::secrets::Store> keychain_;
  asio::thread_pool pool_{2};
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  ScriptedHttpServer server_{[this](const SeenRequest& r, int) { return answer(r); }};
};

// Wraps a fixed reply as an answer that takes no notice of the request.
CalDavSyncServer::Answer caldav_sync_reply(ScriptedReply reply) {
  return [reply](const SeenRequest&) { return reply; };
}

// Returns the first upsert under that key, or null. The pointer reaches into `batch`, which must
// outlive it.
const Upsert* caldav_sync_upsert(const SyncBatch& batch, const std::string& key) {
  for (const Change& c : batch.changes)
    if (const auto* u = std::get_if<Upsert>(&c); u && u->remote_id == key) return u;
  return nullptr;
}

// Writes the changes as short strings in their order: "+" for an upsert, "x" for a removal marked
// Cancelled and "-" for any other removal. So "x" shows that the server named the object as gone,
// and "-" that a full listing no longer held it.
std::vector<std::string> caldav_sync_keys(const SyncBatch& batch) {
  std::vector<std::string> out;
  for (const Change& c : batch.changes) {
    if (const auto* u = std::get_if<Upsert>(&c)) out.push_back("+" + u->remote_id);
    if (const auto* r = std::get_if<Remove>(&c))
      out.push_back((r->removal == Removal::Cancelled ? "x" : "-") + r->remote_id);
  }
  return out;
}

// Takes one full listing through each choice sync can make: a.ics is known with the same ETag and
// left alone, b%2Fc.ics is new, n.ics is known without a version and so fetched, the nested
// collection is passed over, and old.ics is known but not listed, so it goes.
TEST(CalDavSyncScripted, FirstSyncFetchesWhatChangedAndDropsWhatVanished) {
  CalDavSyncServer server;
  server.script(
      "sync",
      {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
          caldav_sync_etag("/cal/a.ics", "\"1\"") + caldav_sync_etag("/cal/b%2Fc.ics", "\"2\"") +
              caldav_sync_etag("/cal/sub/", "\"9\"") + caldav_sync_etag("/cal/n.ics", "\"3\""),
          "http://example.com/sync/1")))});
  server.add_object("/cal/b%2Fc.ics", "\"2\"");
  server.add_object("/cal/n.ics", "\"3\"");
  const Known known = {{"/cal/a.ics", "\"1\""},  // unchanged: not fetched
                       {"/cal/n.ics", std::nullopt},
                       {"/cal/old.ics", "\"0\""}};
  auto batch = server.sync(std::nullopt, known);
  ASSERT_TRUE(batch) << batch.error().text();

  EXPECT_EQ(server.kinds(), (std::vector<std::string>{"sync", "multiget"}));
  const SeenRequest report = server.seen("sync").front();
  EXPECT_EQ(report.method, "REPORT");
  EXPECT_EQ(report.target, "/cal/");
  EXPECT_EQ(report.header("Depth"), "0");
  EXPECT_EQ(report.body,
            "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token></d:sync-token>"
            "<d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>");
  // The href goes back as the server wrote it: %2F is neither decoded nor escaped again.
  const SeenRequest multiget = server.seen("multiget").front();
  EXPECT_EQ(multiget.header("Depth"), "1");
  EXPECT_EQ(multiget.body,
            "<c:calendar-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
            "<d:prop><d:getetag/><c:calendar-data/></d:prop><d:href>/cal/b%2Fc.ics</d:href>"
            "<d:href>/cal/n.ics</d:href></c:calendar-multiget>");

  // Fetched objects come first and vanished ones last, the order in which sync appends them.
  EXPECT_EQ(caldav_sync_keys(*batch),
            (std::vector<std::string>{"+/cal/b/c.ics", "+/cal/n.ics", "-/cal/old.ics"}));
  // Stored under its decoded path.
  const Upsert* b = caldav_sync_upsert(*batch, "/cal/b/c.ics");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->etag, "\"2\"");
  ASSERT_EQ(b->events.size(), 1u);
  // The UID comes from the encoded href, so it keeps %2F even though the object's key is decoded.
  EXPECT_EQ(b->events[0].uid, "b%2Fc.ics");
  // The object's text as the XML reader gives it: line ends read as LF.
  std::string raw = caldav_sync_ics("b%2Fc.ics");
  std::erase(raw, '\r');
  EXPECT_EQ(b->raw, raw);
  EXPECT_EQ(batch->cursor, R"({"token":"http://example.com/sync/1","ctag":null})");
  EXPECT_FALSE(batch->refresh);
}

// The listing made with a token is not full, so a.ics, known but not named, must not be removed.
// With nothing to fetch, the run is over after the report.
TEST(CalDavSyncScripted, StoredTokenWithNothingChangedCostsOneReport) {
  CalDavSyncServer server;
  server.script("sync",
                {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus("", "t&amp;2")))});
  auto batch = server.sync(R"({"token":"t<1>","ctag":null})", {{"/cal/a.ics", "\"1\""}});
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_TRUE(batch->changes.empty());
  EXPECT_EQ(server.requests(), 1u);  // no discovery of own addresses either
  // The tokens show both directions of escaping: t<1> from the cursor goes out as t&lt;1&gt;, and
  // the reply's t&amp;2 is stored as t&2.
  EXPECT_NE(server.seen("sync").front().body.find("<d:sync-token>t&lt;1&gt;</d:sync-token>"),
            std::string::npos);
  EXPECT_EQ(batch->cursor, R"({"token":"t&2","ctag":null})");
}

// The 507 on /cal/ marks the first page as truncated, so its token page-1 goes into a second
// report. Nothing is fetched until the last page is in, and the cursor then holds that page's
// token.
TEST(CalDavSyncScripted, TruncatedReportsAreFollowedAndFetchedTogether) {
  CalDavSyncServer server;
  server.script(
      "sync",
      {caldav_sync_reply(caldav_sync_207(
           caldav_sync_multistatus(caldav_sync_etag("/cal/a.ics", "\"1\"") +
                                       caldav_sync_member("/cal/", "", "507 Insufficient Storage"),
                                   "page-1"))),
       caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
           caldav_sync_etag("/cal/b.ics", "\"2\"") + caldav_sync_etag("/cal/a.ics", "\"1\""),
           "page-2")))});
  server.add_object("/cal/a.ics", "\"1\"");
  server.add_object("/cal/b.ics", "\"2\"");
  auto batch = server.sync(R"({"token":"start"})");
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(server.kinds(), (std::vector<std::string>{"sync", "sync", "multiget"}));
  EXPECT_NE(server.seen("sync")[1].body.find("<d:sync-token>page-1</d:sync-token>"),
            std::string::npos);
  // a.ics, named on both pages, is asked for as often as it is listed.
  EXPECT_EQ(caldav_sync_asked(server.seen("multiget").front()),
            (std::vector<std::string>{"/cal/a.ics", "/cal/b.ics", "/cal/a.ics"}));
  // Both fetches of a.ics end up in the batch; sync does not merge changes with the same key.
  EXPECT_EQ(caldav_sync_keys(*batch),
            (std::vector<std::string>{"+/cal/a.ics", "+/cal/b.ics", "+/cal/a.ics"}));
  EXPECT_EQ(batch->cursor, R"({"token":"page-2","ctag":null})");
}

TEST(CalDavSyncScripted, EndlessTruncationFailsTheRun) {
  // The counter is shared because the answer is a std::function and gets copied; each copy must go
  // on counting from the same number. As every page has a new token, the run can't end by the
  // check for a repeated one.
  CalDavSyncServer server;
  // Each page a new token, for ever: the hundredth ends the run.
  auto page = std::make_shared<int>(0);
  server.script("sync", {[page](const SeenRequest&) {
                  return caldav_sync_207(caldav_sync_multistatus(
                      caldav_sync_member("/cal/", "", "507 Insufficient Storage"),
                      "p" + std::to_string(++*page)));
                }});
  auto batch = server.sync(std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text(),
            "CalDAV sync of " + server.collection() + ": the server kept truncating");
  EXPECT_EQ(server.seen("sync").size(), 100u);
}

// The cursor's token and the reply's are equal, so asking again would bring the same page. One
// report is enough to see that, long before the limit of a hundred.
TEST(CalDavSyncScripted, TruncationThatNeverMovesTheTokenStopsAtOnce) {
  CalDavSyncServer server;
  server.script("sync",
                {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
                    caldav_sync_member("/cal/", "", "507 Insufficient Storage"), "same")))});
  auto batch = server.sync(R"({"token":"same"})");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text(),
            "CalDAV sync of " + server.collection() + ": the server kept truncating");
  EXPECT_EQ(server.seen("sync").size(), 1u);
}

TEST(CalDavSyncScripted, ReportStatusesChooseTheNextListing) {
  // Names a.ics with the ETag already known below, so of the two only b.ics is ever asked for in a
  // multiget.
  const std::string everything =
      caldav_sync_etag("/cal/a.ics", "\"1\"") + caldav_sync_etag("/cal/b.ics", "\"2\"");
  struct Case {
    const char* what;
    std::optional<std::string> cursor;
    std::vector<CalDavSyncServer::Answer> sync, ctag, list;
    std::vector<std::string> kinds;
    std::vector<std::string> changes;
    std::string cursor_after;
  } cases[] = {
      {"a refused token lists everything again",
       R"({"token":"bogus","ctag":"c0"})",
       {caldav_sync_reply(ScriptedReply::answer("403 Forbidden")),
        caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(everything, "fresh")))},
       {},
       {},
       {"sync", "sync", "multiget"},
       {"+/cal/b.ics", "-/cal/old.ics"},
       R"({"token":"fresh","ctag":null})"},
      {"no report and the same ctag: nothing to do",
       R"({"token":null,"ctag":"c1"})",
       {caldav_sync_reply(ScriptedReply::answer("501 Not Implemented"))},
       {caldav_sync_reply(caldav_sync_207(
           caldav_sync_multistatus(caldav_sync_member("/cal/", "<cs:getctag> c1 </cs:getctag>"))))},
       {},
       {"sync", "ctag"},
       {},
       R"({"token":null,"ctag":"c1"})"},
      {"no report and another ctag: the ETag listing",
       R"({"token":null,"ctag":"c1"})",
       {caldav_sync_reply(ScriptedReply::answer("501 Not Implemented"))},
       {caldav_sync_reply(caldav_sync_207(
           caldav_sync_multistatus(caldav_sync_member("/cal/", "<cs:getctag>c2</cs:getctag>"))))},
       {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
           caldav_sync_member("/cal/", "<d:resourcetype><d:collection/></d:resourcetype>") +
           caldav_sync_member("/cal/inner/", "<d:resourcetype><d:collection/></d:resourcetype>") +
           everything)))},
       {"sync", "ctag", "list", "multiget"},
       {"+/cal/b.ics", "-/cal/old.ics"},
       R"({"token":null,"ctag":"c2"})"},
      {"a 207 without a sync token: the ETag listing, though it listed items",
       std::nullopt,
       {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(everything)))},
       {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus("")))},
       {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(everything)))},
       {"sync", "ctag", "list", "multiget"},
       {"+/cal/b.ics", "-/cal/old.ics"},
       R"({"token":null,"ctag":null})"},
      {"a refused token and no report at all",
       R"({"token":"bogus","ctag":"c1"})",
       {caldav_sync_reply(ScriptedReply::answer("412 Precondition Failed")),
        caldav_sync_reply(ScriptedReply::answer("405 Method Not Allowed"))},
       {caldav_sync_reply(caldav_sync_207(
           caldav_sync_multistatus(caldav_sync_member("/cal/", "<cs:getctag>c1</cs:getctag>"))))},
       {},
       {"sync", "sync", "ctag"},
       {},
       R"({"token":null,"ctag":"c1"})"},
      {"a cursor that is not JSON: a full listing",
       "garbage",
       {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(everything, "t")))},
       {},
       {},
       {"sync", "multiget"},
       {"+/cal/b.ics", "-/cal/old.ics"},
       R"({"token":"t","ctag":null})"},
  };
  // The rows with an unchanged ctag expect no changes at all: old.ics stays, since without a
  // listing nobody can tell that it is gone. The ctag c0 of the first row does not come back
  // either, because a listing by report stores the token alone.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CalDavSyncServer fresh;  // each case on its own server
    fresh.script("sync", c.sync);
    fresh.script("ctag", c.ctag);
    fresh.script("list", c.list);
    fresh.add_object("/cal/b.ics", "\"2\"");
    auto batch = fresh.sync(c.cursor, {{"/cal/a.ics", "\"1\""}, {"/cal/old.ics", "\"0\""}});
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ(fresh.kinds(), c.kinds);
    EXPECT_EQ(caldav_sync_keys(*batch), c.changes);
    EXPECT_EQ(batch->cursor, c.cursor_after);
    const auto reports = fresh.seen("sync");
    // In these rows a second report is sent only after a refused token; a truncated listing would
    // be the other cause, and none is scripted here.
    if (reports.size() == 2) {  // the repeat goes out without a token
      EXPECT_NE(reports[1].body.find("<d:sync-token></d:sync-token>"), std::string::npos);
    }
    for (const SeenRequest& r : fresh.seen("ctag")) {
      EXPECT_EQ(r.method, "PROPFIND");
      EXPECT_EQ(r.header("Depth"), "0");
      EXPECT_EQ(r.body,
                "<d:propfind xmlns:d=\"DAV:\" xmlns:cs=\"http://calendarserver.org/ns/\">"
                "<d:prop><cs:getctag/></d:prop></d:propfind>");
    }
    for (const SeenRequest& r : fresh.seen("list")) {
      EXPECT_EQ(r.header("Depth"), "1");
      EXPECT_EQ(r.body,
                "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getetag/></d:prop>"
                "</d:propfind>");
    }
  }
}

// Each row names the stage that goes wrong and the exact text that must come out. The address of
// the collection differs from server to server, so {} holds its place.
TEST(CalDavSyncScripted, FailuresNameTheCollection) {
  CalDavSyncServer server;
  struct Case {
    // `sync` is the status of the report, and `multiget` picks the broken reply below by name. It
    // is empty where the run never gets as far as a multiget.
    std::string sync, multiget, want;
  } cases[] = {
      {"500", "", "Couldn't sync the calendar at {}: the server answered 500."},
      {"207", "502", "CalDAV multiget on {}: 502"},
      {"207", "no-data", "CalDAV multiget on {}: no data for /cal/b.ics (Some(200))"},
      {"207", "no-data-no-status", "CalDAV multiget on {}: no data for /cal/b.ics (None)"},
      {"207", "html", "WebDAV reply: expected multistatus, got html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.multiget);
    CalDavSyncServer fresh;
    // When the report succeeds it names b.ics as new, which is what makes sync send the multiget
    // under test.
    fresh.script(
        "sync",
        {caldav_sync_reply(c.sync == "500" ? ScriptedReply::answer("500 Oops")
                                           : caldav_sync_207(caldav_sync_multistatus(
                                                 caldav_sync_etag("/cal/b.ics", "\"2\""), "t")))});
    if (c.multiget == "502")
      fresh.script("multiget", {caldav_sync_reply(ScriptedReply::answer("502 Bad Gateway"))});
    // The 200 sits on the response itself, so the message shows it as Some(200). The next variant
    // leaves it out and must show None, although its propstat still says 200.
    if (c.multiget == "no-data")
      fresh.script("multiget",
                   {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(caldav_sync_member(
                       "/cal/b.ics", "<d:getetag>\"2\"</d:getetag>", "200 OK"))))});
    if (c.multiget == "no-data-no-status")
      fresh.script("multiget",
                   {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
                       caldav_sync_member("/cal/b.ics", "<d:getetag>\"2\"</d:getetag>"))))});
    // Well-formed markup with the wrong root element, sent with a 207, so that the reader has to
    // refuse it and not the status check.
    if (c.multiget == "html")
      fresh.script("multiget",
                   {caldav_sync_reply(caldav_sync_207("<html><body>hello</body></html>"))});
    auto batch = fresh.sync(std::nullopt);
    ASSERT_FALSE(batch);
    std::string want = c.want;
    // The message about the html reply does not name the collection, so that row has no {} and is
    // compared as it stands.
    if (const auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, fresh.collection());
    EXPECT_EQ(batch.error().text(), want);
  }

  // An address that can't be parsed ends the run in absolute_url, before any request is sent. Only
  // the beginning of the message is compared, as the rest is curl's own wording.
  model::Calendar bad;
  bad.remote_id = "not a url";
  CalDav dav = server.source();
  auto batch = testing::run_sync(dav.sync(bad, {}));
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().text().starts_with("calendar address not a url: "))
      << batch.error().text();
}

// Covers the ways an object can end besides an ordinary upsert. The multiget answers a.ics with a
// 404, bad.ics has data that is no calendar, and removed.ics is already reported gone by the sync
// report and is not asked for.
TEST(CalDavSyncScripted, MultigetRemovesGoneObjectsAndSkipsUnreadableOnes) {
  CalDavSyncServer server;
  server.script(
      "sync",
      {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
          caldav_sync_etag("/cal/a.ics", "\"1\"") + caldav_sync_etag("/cal/bad.ics", "\"2\"") +
              caldav_sync_etag("/cal/c.ics", "\"3\"") +
              caldav_sync_member("/cal/removed.ics", "", "404 Not Found"),
          "t")))});
  server.set_object("/cal/a.ics", caldav_sync_member("/cal/a.ics", "", "404 Not Found"));
  server.set_object(
      "/cal/bad.ics",
      caldav_sync_member("/cal/bad.ics",
                         "<d:getetag>\"2\"</d:getetag><c:calendar-data>no calendar here"
                         "</c:calendar-data>"));
  server.add_object("/cal/c.ics", "\"3\"");
  testing::LogCapture log;
  auto batch = server.sync(R"({"token":"t0"})");
  ASSERT_TRUE(batch) << batch.error().text();
  // bad.ics gives neither an upsert nor a removal, so whatever is stored for it stays. removed.ics
  // comes last although the report named it before any fetch, because sync appends reported
  // removals after the fetched changes.
  EXPECT_EQ(caldav_sync_keys(*batch),
            (std::vector<std::string>{"x/cal/a.ics", "+/cal/c.ics", "x/cal/removed.ics"}));
  EXPECT_NE(log.text().find("skipping /cal/bad.ics: "), std::string::npos) << log.text();
  // Every object was answered for, so the position moves on.
  EXPECT_EQ(batch->cursor, R"({"token":"t","ctag":null})");
}

// Sets whole VEVENT blocks in a calendar. Each block must bring its own final line end, since
// END:VCALENDAR follows at once.
std::string caldav_sync_calendar(const std::string& vevents) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\n" + vevents + "END:VCALENDAR\r\n";
}

// An object that gives no event is warned about whenever it is fetched; it stores no version, so
// every listing that names it fetches it again, and the cursor holds the token alone.
TEST(CalDavSyncScripted, AnObjectWithoutEventsIsWarnedAboutAndFetchedByEveryListing) {
  // The first three texts can be read as a calendar but leave no usable event, so an upsert with
  // an empty event list goes in. The last can't be read at all, so nothing goes in.
  struct Case {
    const char* what;
    std::string text;
    std::string warning;
    bool upsert;  // an emptied object still goes in, so that events it held before go
  } cases[] = {
      {"no UID", caldav_sync_calendar("BEGIN:VEVENT\r\nDTSTART:20250601T090000Z\r\nEND:VEVENT\r\n"),
       "skipping /cal/x.ics: it holds no readable event with a UID", true},
      {"empty UID",
       caldav_sync_calendar("BEGIN:VEVENT\r\nUID:\r\nDTSTART:20250601T090000Z\r\nEND:VEVENT\r\n"),
       "skipping /cal/x.ics: it holds no readable event with a UID", true},
      {"no start", caldav_sync_calendar("BEGIN:VEVENT\r\nUID:u\r\nEND:VEVENT\r\n"),
       "skipping /cal/x.ics: no event in it has a start", true},
      {"not iCalendar", "hello", "skipping /cal/x.ics: no iCalendar data found", false},
  };
  const auto listing = [](const std::string& member, const char* token) {
    return caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(member, token)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalDavSyncServer server;
    // Three answers for two runs: the first run takes the listing with t1, the second has t1
    // refused with a 403 and then gets the full listing with t2.
    server.script("sync", {listing(caldav_sync_etag("/cal/x.ics", "\"1\""), "t1"),
                           caldav_sync_reply(ScriptedReply::answer("403 Forbidden")),
                           listing(caldav_sync_etag("/cal/x.ics", "\"1\""), "t2")});
    server.set_object(
        "/cal/x.ics",
        caldav_sync_member("/cal/x.ics", "<d:getetag>\"1\"</d:getetag><c:calendar-data>" + c.text +
                                             "</c:calendar-data>"));
    testing::LogCapture log;
    const std::vector<std::string> upserted =
        c.upsert ? std::vector<std::string>{"+/cal/x.ics"} : std::vector<std::string>{};
    // No known versions are passed to either run, which stands for a store that kept none for this
    // object. With one, the second listing would find the ETag unchanged and skip the fetch.
    auto first = server.sync(std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(caldav_sync_keys(*first), upserted);
    if (c.upsert) {
      EXPECT_TRUE(caldav_sync_upsert(*first, "/cal/x.ics")->events.empty());
    }
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    EXPECT_EQ(first->cursor, R"({"token":"t1","ctag":null})");

    // The token refused, the full listing names it again unchanged: with no stored version it
    // is fetched and warned about once more.
    auto second = server.sync(first->cursor);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(server.seen("multiget").size(), 2u);
    EXPECT_EQ(caldav_sync_keys(*second), upserted);
    // The first and the last place of the warning differ only if it was logged at least twice,
    // once by each run.
    EXPECT_NE(log.text().find(c.warning), log.text().rfind(c.warning)) << log.text();
    EXPECT_EQ(second->cursor, R"({"token":"t2","ctag":null})");
  }
}

// The store keeps one row per recurrence id of an object: of two events that would share one,
// the one with the higher SEQUENCE stays, else the first, as for feeds, and a warning says so.
TEST(CalDavSyncScripted, TwoEventsForOneRowKeepTheHigherSequenceElseTheFirst) {
  // Leaves the RECURRENCE-ID line out when none is given; such an event takes the object's row
  // without a recurrence id.
  const auto vevent = [](const std::string& uid, const std::string& title, int sequence,
                         const std::string& recurrence_id = "") {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSEQUENCE:" + std::to_string(sequence) +
           (recurrence_id.empty() ? "" : "\r\nRECURRENCE-ID:" + recurrence_id) +
           "\r\nDTSTART:20250601T090000Z\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\n";
  };
  // `titles` are the events that stay, in order, and `warning` is the end of the message. The
  // second and third rows swap the two events, to show that the higher SEQUENCE wins wherever it
  // stands. In the fourth the UIDs differ, yet the events still compete for one row.
  struct Case {
    std::string vevents;
    std::vector<std::string> titles;
    std::string warning;
  } cases[] = {
      {vevent("u", "first", 0) + vevent("u", "second", 0), {"first"}, "no recurrence id"},
      {vevent("u", "older", 1) + vevent("u", "newer", 2), {"newer"}, "no recurrence id"},
      {vevent("u", "newer", 2) + vevent("u", "older", 1), {"newer"}, "no recurrence id"},
      {vevent("u", "first", 0) + vevent("v", "other", 0), {"first"}, "no recurrence id"},
      {vevent("u", "master", 0) + vevent("u", "moved", 0, "20250602T090000Z") +
           vevent("u", "moved again", 1, "20250602T090000Z"),
       {"master", "moved again"},
       "the recurrence id 20250602T090000"},
  };
  for (const Case& c : cases) {
    CalDavSyncServer server;
    server.script("sync", {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
                              caldav_sync_etag("/cal/d.ics", "\"1\""), "t")))});
    server.set_object(
        "/cal/d.ics",
        caldav_sync_member("/cal/d.ics", "<d:getetag>\"1\"</d:getetag><c:calendar-data>" +
                                             caldav_sync_calendar(c.vevents) +
                                             "</c:calendar-data>"));
    testing::LogCapture log;
    auto batch = server.sync(std::nullopt);
    ASSERT_TRUE(batch) << batch.error().text();
    const Upsert* d = caldav_sync_upsert(*batch, "/cal/d.ics");
    // Ends the test here if the object is missing, as the loop below reads through the pointer.
    ASSERT_TRUE(d) << c.vevents;
    std::vector<std::string> titles;
    for (const auto& e : d->events) titles.push_back(e.title);
    EXPECT_EQ(titles, c.titles) << c.vevents;
    EXPECT_NE(log.text().find("/cal/d.ics has two events with " + c.warning), std::string::npos)
        << log.text();
  }
}

// An object the multiget leaves out is not lost: a later token would never name it again, so
// the cursor stays where the listing started and the next run lists it once more.
TEST(CalDavSyncScripted, AnObjectLeftOutOfTheMultigetIsFetchedNextRun) {
  CalDavSyncServer server;
  // A single answer serves both runs, since the last one repeats. Both therefore list a.ics and
  // b.ics with token t2; what differs is whether the server has b.ics to give.
  server.script(
      "sync", {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
                  caldav_sync_etag("/cal/a.ics", "\"1\"") + caldav_sync_etag("/cal/b.ics", "\"2\""),
                  "t2")))});
  server.add_object("/cal/a.ics", "\"1\"");
  auto first = server.sync(R"({"token":"t1"})");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(caldav_sync_keys(*first), (std::vector<std::string>{"+/cal/a.ics"}));
  // The cursor stays at t1 although the report gave t2, because b.ics was listed, asked for and
  // not answered.
  EXPECT_EQ(first->cursor, R"({"token":"t1","ctag":null})");

  server.add_object("/cal/b.ics", "\"2\"");
  // Passing a.ics as known is what keeps it out of the second multiget; b.ics alone is asked for,
  // and now that it is answered the cursor may move to t2.
  auto second = server.sync(first->cursor, {{"/cal/a.ics", "\"1\""}});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(server.seen("sync")[1].body.find("<d:sync-token>t1</d:sync-token>"), std::string::npos);
  EXPECT_EQ(caldav_sync_asked(server.seen("multiget")[1]), std::vector<std::string>{"/cal/b.ics"});
  EXPECT_EQ(caldav_sync_keys(*second), (std::vector<std::string>{"+/cal/b.ics"}));
  EXPECT_EQ(second->cursor, R"({"token":"t2","ctag":null})");
}

// One row for each way a listing can start, with b.ics never delivered. The cursor must be the
// starting point and not the new position: no token on a first sync, no token instead of the
// refused one, and the old ctag c1 instead of c2.
TEST(CalDavSyncScripted, LeftOutObjectsKeepTheStartingPointOfEveryListing) {
  const std::string listed =
      caldav_sync_etag("/cal/a.ics", "\"1\"") + caldav_sync_etag("/cal/b.ics", "\"2\"");
  struct Case {
    const char* what;
    std::optional<std::string> cursor;
    std::vector<CalDavSyncServer::Answer> sync, ctag;
    std::string cursor_after;
  } cases[] = {
      {"first sync",
       std::nullopt,
       {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(listed, "t")))},
       {},
       R"({"token":null,"ctag":null})"},
      {"refused token",
       R"({"token":"old"})",
       {caldav_sync_reply(ScriptedReply::answer("403 Forbidden")),
        caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(listed, "t")))},
       {},
       R"({"token":null,"ctag":null})"},
      {"ETag listing",
       R"({"token":null,"ctag":"c1"})",
       {caldav_sync_reply(ScriptedReply::answer("501 Not Implemented"))},
       {caldav_sync_reply(caldav_sync_207(
           caldav_sync_multistatus(caldav_sync_member("/cal/", "<cs:getctag>c2</cs:getctag>"))))},
       R"({"token":null,"ctag":"c1"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CalDavSyncServer fresh;
    fresh.script("sync", c.sync);
    fresh.script("ctag", c.ctag);
    // Scripted for all rows, but only the one whose report is turned down with a 501 gets as far
    // as asking for it.
    fresh.script("list", {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(listed)))});
    fresh.add_object("/cal/a.ics", "\"1\"");
    // b.ics is known with an older ETag, so it counts as changed and is asked for. As these are
    // full listings, it would show up as a removal if sync went by the fetched objects instead of
    // the listed ones.
    auto batch = fresh.sync(c.cursor, {{"/cal/b.ics", "\"0\""}});
    ASSERT_TRUE(batch) << batch.error().text();
    // b stays stored: it is in the listing, only its fetch fell through.
    EXPECT_EQ(caldav_sync_keys(*batch), std::vector<std::string>{"+/cal/a.ics"});
    EXPECT_EQ(batch->cursor, c.cursor_after);
  }
}

// 120 is chosen so that two multigets are full and the last is not, which checks both the size of
// a batch and the remainder.
TEST(CalDavSyncScripted, ManyObjectsGoInMultigetsOfFifty) {
  CalDavSyncServer server;
  std::string listed;
  for (int i = 0; i < 120; ++i) {
    const std::string href = "/cal/e" + std::to_string(i) + ".ics";
    listed += caldav_sync_etag(href, "\"1\"");
    server.add_object(href, "\"1\"");
  }
  server.script("sync", {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(listed, "t")))});
  auto batch = server.sync(std::nullopt);
  ASSERT_TRUE(batch) << batch.error().text();
  const auto multigets = server.seen("multiget");
  ASSERT_EQ(multigets.size(), 3u);
  std::vector<std::string> asked;
  std::vector<std::size_t> sizes;
  for (const SeenRequest& r : multigets) {
    const auto hrefs = caldav_sync_asked(r);
    sizes.push_back(hrefs.size());
    asked.insert(asked.end(), hrefs.begin(), hrefs.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  ASSERT_EQ(asked.size(), 120u);
  // The hrefs of all batches put end to end must be the listing in its own order, with none lost
  // or repeated where two batches meet.
  for (int i = 0; i < 120; ++i) EXPECT_EQ(asked[i], "/cal/e" + std::to_string(i) + ".ics");
  EXPECT_EQ(batch->changes.size(), 120u);
}

TEST(CalDavSyncScripted, AnItemWithoutETagIsFetchedEveryRun) {
  CalDavSyncServer server;
  // The empty getetag element is read as no ETag. The stored "1" then has nothing to be compared
  // with, so the object is fetched although the server's copy still has that same version.
  server.script("sync", {caldav_sync_reply(caldav_sync_207(caldav_sync_multistatus(
                            caldav_sync_member("/cal/a.ics", "<d:getetag/>"), "t")))});
  server.add_object("/cal/a.ics", "\"1\"");
  auto batch = server.sync(R"({"token":"t"})", {{"/cal/a.ics", "\"1\""}});
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(caldav_sync_keys(*batch), std::vector<std::string>{"+/cal/a.ics"});
}

// Impolite servers: a reply nested past the reader's depth, one that pours bytes past the
// client's bound, and one that stops sending half-way. Each ends in an error.
TEST(CalDavSyncScripted, ImpoliteRepliesEndInAnError) {
  // The opening tags are never closed; all the reader has to do is give an error and not bring the
  // test down.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<d:x>";
  // The first row sends a complete reply whose content is at fault, so the error comes from the
  // WebDAV reader. In the other two the transfer itself fails, so the error comes from the
  // request. `error_part` tells these two sources apart.
  struct Case {
    const char* what;
    ScriptedReply reply;
    std::string error_part;
  } cases[] = {
      {"deep", caldav_sync_207(caldav_sync_multistatus(deep)), "WebDAV reply: "},
      {"flood",
       {ScriptedReply::answer("207 Multi-Status", "", "", 1L << 40).bytes, false, 8u << 20},
       "calendar request failed: "},
      {"stall",
       {ScriptedReply::answer("207 Multi-Status", "<d:multi", "", 100000).bytes, true, 0},
       "calendar request failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CalDavSyncServer fresh;
    fresh.script("sync", {caldav_sync_reply(c.reply)});
    CalDav dav = fresh.source();
    // The bound of 1 << 20 is 1,048,576, and the flood's 8u << 20 is eight times that, so the
    // bound is passed well before the server is done. The short timeout keeps the stalled reply
    // from holding up the test. Both must be set before sync_with runs.
    dav.client().max_body = 1 << 20;
    dav.client().timeout_seconds = 2;
    auto batch = fresh.sync_with(dav, std::nullopt, {});
    ASSERT_FALSE(batch);
    EXPECT_NE(batch.error().text().find(c.error_part), std::string::npos) << batch.error().text();
  }
}

}  // namespace
}  // namespace vorel::calendar::sources::caldav
